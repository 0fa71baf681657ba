#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Runs apt-get as root, or through sudo for other users.
set -euo pipefail

NATIVE_PACKAGES=(
  cmake make g++ g++-multilib clang lld llvm
  libgtest-dev:i386 libunicorn-dev:i386 libclang-rt-14-dev
  nlohmann-json3-dev liblzma-dev:i386
  python3 python3-pefile python3-jsonschema uefitool-cli
  ovmf-ia32 ovmf qemu-system-x86 mtools dosfstools
  qemu-efi-aarch64 qemu-efi-arm
  valgrind
  zip unzip
)

# qemu-efi-aarch64 and qemu-efi-arm (and ovmf's 2 MiB X64 image) are firmware images of other
# processors, which kovdb insert must refuse our IA-32 modules for (OvmfInsertTest; 4 MB to
# download).

# The real platform: Debian's OVMF code images (ovmf-ia32's 32-bit build, and ovmf's build whose
# PEI phase is IA-32 and DXE phase X64), which kovdb boot --platform qemu and the qemu tests put
# our modules into; mtools and dosfstools make the FAT disk holding our UEFI application.
# Another build of an image still boots (its layout is read from the image itself), but the
# figures and facts in docs/ were taken on these.
OVMF_IMAGES=(
  "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd d068b51430d3063b6063836a4c633c3e807c9629d3431910a9f4a2a9334da4b7"
  "/usr/share/OVMF/OVMF_CODE_4M.fd b157d97b1f69729514feb7f201d2cbe4957f23ab77920e361fe9f822ba49ca4c"
)

check_ovmf_image() {
  local entry image expected sum
  for entry in "${OVMF_IMAGES[@]}"; do
    image=${entry%% *} expected=${entry##* }
    [ -f "$image" ] || continue
    sum=$(sha256sum "$image" | cut -d' ' -f1)
    if [ "$sum" != "$expected" ]; then
      echo "note: $image has sha256 $sum; the image this project was checked on has" \
           "sha256 $expected. kovdb boot --platform qemu reads the layout from the image" \
           "itself and may still work; figures may differ." >&2
    fi
  done
}

missing=()
for pkg in "${NATIVE_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  check_ovmf_image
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
check_ovmf_image
