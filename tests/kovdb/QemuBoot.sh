#!/usr/bin/env bash
# One boot on the real platform (Debian's OVMF under QEMU) as CTest runs it:
#   QemuBoot.sh KOVDB CASE WORKDIR FIRMWAREDIR
# CASE is ia32-live, ia32-dead (the 32-bit build, timer live or dead), x64-live (the build whose
# later phase is X64) or no-board (the 32-bit build without the board module), each booting on
# to our UEFI application and stopping at its last line; or os-ia32, os-x64 and os-no-board, the
# same on to Linux (--phase os), which reads the OS table with kovdb dump --os; where swtpm is
# installed, the OS-phase boots run with a TPM (--tpm: our driver measures the table, Linux
# verifies it with kovdb verify --os). The image and the logs are kept in WORKDIR. With the board, the HOB list the probe reported is saved and read back with kovdb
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
# The OS phase with a TPM wherever swtpm is installed: the same boots, none added.
tpm=no
if [ "${case#os-}" != "$case" ]; then
  if command -v swtpm >/dev/null; then
    args+=(--tpm)
    tpm=yes
  else
    echo "note: swtpm is not installed: the OS phase boots without a TPM (scripts/install-deps.sh)"
  fi
fi
rm -rf "$work"
mkdir -p "$work"
status=0
# --no-cache: every run builds its image, as a first boot does (QemuFamily.sh tests the cache).
"$kovdb" boot --platform qemu "${args[@]}" --no-cache --timeout 150 --keep "$work" \
  --save "$work/hobs.kovhobs" > "$work/report.txt" || status=$?
if [ $status -ne 0 ]; then
  cat "$work/report.txt"
  for log in debug.log serial.log qemu.log disk.log; do
    [ -f "$work/$log" ] && { echo "---- last lines of $work/$log"; tail -n 20 "$work/$log" | cut -c1-200; }
  done
  exit $status
fi
grep -E "built|last line|TSC ticks|from start to end|Later phase|Operating system|exited|measured|Result" "$work/report.txt"
case $case in
  os-no-board)
    checks=("without a database the OS side reports no table")
    [ $tpm = yes ] && checks+=("without a database kovdb verify --os refuses likewise")
    for check in "${checks[@]}"; do
      grep -q "PASS  $check" "$work/report.txt" || { echo "the report lacks: $check"; exit 1; }
    done
    exit 0 ;;
  os-*)
    checks=("it carries the database HOB byte for byte as at End of PEI"
            "its items are the board's, item by item"
            "its identification HOB is the one at End of PEI, byte for byte")
    if [ $tpm = yes ]; then
      checks+=("our DXE driver measured the table's data into PCR 1"
               "the table the OS read says it was measured"
               "kovdb verify --os verified the measurement"
               "the measured digest is the SHA-256 of the table data rebuilt from End of PEI's HOBs")
    else
      checks+=("without a TPM our DXE driver did not measure the table")
    fi
    for check in "${checks[@]}"; do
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
