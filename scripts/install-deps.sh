#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Runs apt-get as root, or through sudo for other users.
set -euo pipefail

NATIVE_PACKAGES=(
  cmake make g++ g++-multilib clang lld llvm
  libgtest-dev:i386 libunicorn-dev:i386 libclang-rt-14-dev
  nlohmann-json3-dev liblzma-dev:i386
  python3 python3-pefile uefitool-cli
  ovmf-ia32 qemu-system-x86
  valgrind
)

missing=()
for pkg in "${NATIVE_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
else
  SUDO=(sudo)
fi

echo "installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${SUDO[@]}" dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
