#!/usr/bin/env bash
# Records what kovdb verify reads on a running system, from one boot of an OVMF code image
# under QEMU with a software TPM (swtpm) and Linux: the event log
# (binary_bios_measurements), the TPM's PCR 1 (pcr-sha256/1) and every UEFI* ACPI table.
#
#   record.sh CODE.fd VARS.fd KERNEL OUT-PREFIX
#
# CODE.fd is an OVMF code image, stock or with our modules (kovdb boot --platform qemu --phase
# os --keep DIR leaves one as DIR/image.fd); VARS.fd its variable store (copied, never written);
# KERNEL the amd64 Linux kernel (scripts/install-deps.sh unpacks one into build/linux/boot/).
# Writes OUT-PREFIX.log, OUT-PREFIX.pcr1 and OUT-PREFIX.UEFI (or .UEFI1, ...), one per table.
# The initramfs is this script's own: busybox-static's busybox and an init that prints each file
# in base64 between marker lines on the serial console, then powers off. Needs
# qemu-system-x86_64, swtpm and busybox-static; run as root (the initramfs holds /dev/console).
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 CODE.fd VARS.fd KERNEL OUT-PREFIX" >&2
  exit 2
fi
code=$1 vars=$2 kernel=$3 out=$4
work=$(mktemp -d)
swtpm_pid=
cleanup() {
  [ -n "$swtpm_pid" ] && kill "$swtpm_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root/bin" "$work/root/dev" "$work/root/proc" "$work/root/sys" "$work/tpm"
cp /bin/busybox "$work/root/bin/busybox"
mknod "$work/root/dev/console" c 5 1
cat >"$work/root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t securityfs securityfs /sys/kernel/security
for file in /sys/kernel/security/tpm0/binary_bios_measurements /sys/class/tpm/tpm0/pcr-sha256/1 \
  /sys/firmware/acpi/tables/UEFI*; do
  [ -f "$file" ] || continue
  echo "kvrec-begin ${file##*/}"
  base64 "$file"
  echo "kvrec-end"
done
poweroff -f
INIT
chmod 755 "$work/root/init"
(cd "$work/root" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -n -1) >"$work/initrd.gz"
cp "$vars" "$work/vars.fd"

swtpm socket --tpm2 --tpmstate dir="$work/tpm" --ctrl type=unixio,path="$work/tpm/sock" &
swtpm_pid=$!
for _ in $(seq 100); do [ -S "$work/tpm/sock" ] && break; sleep 0.1; done

timeout 300 qemu-system-x86_64 -machine q35,smm=on,accel=tcg -m 512 -nographic -no-reboot \
  -net none -monitor none -global driver=cfi.pflash01,property=secure,value=on \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$code" \
  -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
  -chardev socket,id=chrtpm,path="$work/tpm/sock" -tpmdev emulator,id=tpm0,chardev=chrtpm \
  -device tpm-tis,tpmdev=tpm0 \
  -kernel "$kernel" -initrd "$work/initrd.gz" -append "console=ttyS0 quiet panic=-1" \
  -serial file:"$work/serial.log" >/dev/null 2>"$work/qemu.log"

# Each file's base64 lines, between its markers (carriage returns of the console dropped).
extract() {
  tr -d '\r' <"$work/serial.log" |
    awk -v name="$1" '$0 == "kvrec-begin " name {on = 1; next} /^kvrec-end/ {on = 0} on' |
    base64 -d
}
extract binary_bios_measurements >"$out.log"
extract 1 >"$out.pcr1"
for table in $(tr -d '\r' <"$work/serial.log" | sed -n 's/^kvrec-begin \(UEFI[0-9]*\)$/\1/p'); do
  extract "$table" >"$out.$table"
done
ls -l "$out.log" "$out.pcr1" "$out".UEFI*
