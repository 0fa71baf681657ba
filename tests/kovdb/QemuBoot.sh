#!/usr/bin/env bash
# One boot on the real platform (Debian's OVMF under QEMU) as CTest runs it:
#   QemuBoot.sh KOVDB CASE WORKDIR FIRMWAREDIR
# CASE is ia32-live, ia32-dead (the 32-bit build, timer live or dead), x64-live (the build whose
# later phase is X64) or no-board (the 32-bit build without the board module), each booting on
# to our UEFI application and stopping at its last line; or os-ia32, os-x64 and os-no-board, the
# same on to Linux (--phase os), which reads the OS table with kovdb dump --os. The image and the
# logs are kept in WORKDIR. With the board, the HOB list the probe reported is saved and read back with kovdb
# dump, and the console must show the board's SKU; without it, the application must say that
# nothing was published. On a failure the report (or the logs' last lines) is on the output.
set -u
kovdb=$1 case=$2 work=$3 firmware=${4:-}
# Without the firmware build there is nothing to boot: skipped, as the other image tests.
for file in KovConfigDatabasePeim.ffs KovBoardLoaderPeimFixed.te KovPlatformProbe.te KovPmTimerShim.te \
            KovDbDump.efi KovDbDumpX64.efi; do
  if [ -n "$firmware" ] && [ ! -f "$firmware/$file" ]; then
    echo "skipped: $firmware/$file does not exist (make firmware)"
    exit 77
  fi
done
case $case in
  ia32-live) args=(--firmware ovmf-ia32 --timer live) ;;
  ia32-dead) args=(--firmware ovmf-ia32 --timer dead) ;;
  x64-live) args=(--firmware ovmf-x64 --timer live) ;;
  no-board) args=(--firmware ovmf-ia32 --no-board) ;;
  os-ia32) args=(--firmware ovmf-ia32 --phase os) ;;
  os-x64) args=(--firmware ovmf-x64 --phase os) ;;
  os-no-board) args=(--firmware ovmf-ia32 --phase os --no-board) ;;
  *) echo "QemuBoot.sh: unknown case $case"; exit 2 ;;
esac
# The OS phase boots the kernel scripts/install-deps.sh unpacks into build/linux/ (make deps).
if [ "${case#os-}" != "$case" ] && [ -n "$firmware" ] &&
   ! compgen -G "$firmware/../linux/boot/vmlinuz-*" >/dev/null; then
  echo "skipped: no kernel in $firmware/../linux/boot (scripts/install-deps.sh unpacks it)"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
status=0
"$kovdb" boot --platform qemu "${args[@]}" --timeout 150 --keep "$work" \
  --save "$work/hobs.kovhobs" > "$work/report.txt" || status=$?
if [ $status -ne 0 ]; then
  cat "$work/report.txt"
  for log in debug.log serial.log qemu.log disk.log; do
    [ -f "$work/$log" ] && { echo "---- last lines of $work/$log"; tail -n 20 "$work/$log" | cut -c1-200; }
  done
  exit $status
fi
grep -E "built|last line|TSC ticks|from start to end|Later phase|Operating system|exited|Result" "$work/report.txt"
case $case in
  os-no-board)
    grep -q "PASS  without a database the OS side reports no table" "$work/report.txt" ||
      { echo "the report lacks the OS side's refusal"; exit 1; }
    exit 0 ;;
  os-*)
    for check in "it carries the database HOB byte for byte as at End of PEI" \
                 "its items are the board's, item by item" \
                 "its identification HOB is the one at End of PEI, byte for byte"; do
      grep -q "PASS  $check" "$work/report.txt" || { echo "the report lacks: $check"; exit 1; }
    done
    exit 0 ;;
esac
if [ "$case" = no-board ]; then
  grep -q "PASS  it reports that no database was published (EFI_NOT_FOUND)" "$work/report.txt" ||
    { echo "the report lacks the application's EFI_NOT_FOUND"; exit 1; }
  exit 0
fi
grep -q "PASS  the database HOB it found is byte-identical to the one at End of PEI" "$work/report.txt" ||
  { echo "the report lacks the later phase's comparison"; exit 1; }
"$kovdb" dump "$work/hobs.kovhobs" > "$work/dump.txt" || { echo "kovdb dump failed"; cat "$work/dump.txt"; exit 1; }
grep -q "KovEvb-A2" "$work/dump.txt" || { echo "kovdb dump does not show the board's SKU"; exit 1; }
echo "kovdb dump reads the saved HOB list"
