#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Runs apt-get as root, or through sudo for other users.
set -euo pipefail

NATIVE_PACKAGES=(
  cmake make g++ g++-multilib clang lld llvm
  libgtest-dev:i386 libunicorn-dev:i386 libclang-rt-14-dev
  nlohmann-json3-dev liblzma-dev:i386 libssl-dev:i386
  python3 python3-pefile python3-jsonschema uefitool-cli
  ovmf-ia32 ovmf qemu-system-x86 mtools dosfstools
  qemu-efi-aarch64 qemu-efi-arm
  busybox-static swtpm swtpm-tools
  valgrind
  zip unzip
)

# libssl-dev:i386: libcrypto, the host side's SHA-256 (host/support/Sha256.h), with which kovdb
# verify checks the measurement of the OS table.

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

# swtpm (with swtpm-tools, its state folder's setup) is the TPM 2.0 that kovdb boot --platform
# qemu --phase os --tpm gives QEMU, so that the firmware measures the boot and our DXE driver the
# OS table; the OS-phase tests boot with it.

# The operating system phase (kovdb boot --platform qemu --phase os) boots Debian's amd64 Linux
# kernel on both OVMF builds (its EFI stub starts from 32-bit firmware too, and it runs the
# 32-bit kovdb through IA-32 emulation) with an initramfs kovdb writes itself around
# busybox-static's /bin/busybox. The kernel package is unpacked into build/linux/, never
# installed: its install hooks (initramfs, boot loader) are not for a build machine. The package
# name is the one linux-image-amd64 currently depends on; nothing is fetched when a kernel is
# already unpacked there.
KERNEL_DIR="$(cd "$(dirname "$0")/.." && pwd)/build/linux"

# The versioned kernel package linux-image-amd64 depends on ("linux-image-6.1.0-61-amd64"); ""
# when apt knows none.
kernel_package() {
  { apt-cache depends linux-image-amd64 2>/dev/null || true; } |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1 || true
}

fetch_kernel() {
  if compgen -G "$KERNEL_DIR/boot/vmlinuz-*" >/dev/null; then
    return 0
  fi
  local package download
  package=$(kernel_package)
  if [ -z "$package" ]; then
    # No package lists yet (a fresh machine): fetch them once.
    "${SUDO[@]}" apt-get update -q
    package=$(kernel_package)
  fi
  if [ -z "$package" ]; then
    echo "install-deps: cannot tell which kernel package linux-image-amd64 depends on" >&2
    return 1
  fi
  echo "fetching $package into $KERNEL_DIR (unpacked, not installed)"
  download=$(mktemp -d)
  # apt-get download writes into the current folder, as its sandbox user when run as root.
  chmod 777 "$download"
  (cd "$download" && apt-get download -q "$package") || { rm -rf "$download"; return 1; }
  # Only boot/ is kept (the kernel, its configuration); its modules (400 MB) are not needed.
  rm -rf "$download/unpacked" "$KERNEL_DIR"
  dpkg-deb -x "$download"/"$package"_*.deb "$download/unpacked"
  mkdir -p "$KERNEL_DIR"
  mv "$download/unpacked/boot" "$KERNEL_DIR/boot"
  rm -rf "$download"
  # The kernel image is mode 0600 in the package; QEMU reads it as whoever runs the boot.
  chmod a+r "$KERNEL_DIR"/boot/vmlinuz-*
}

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
else
  SUDO=(sudo)
fi

missing=()
for pkg in "${NATIVE_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  check_ovmf_image
  fetch_kernel
  exit 0
fi

echo "installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${SUDO[@]}" dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
check_ovmf_image
fetch_kernel
