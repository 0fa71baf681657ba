#!/usr/bin/env bash
# One boot on the real platform (Debian's 32-bit OVMF under QEMU) as CTest runs it:
#   QemuBoot.sh KOVDB TIMER WORKDIR FIRMWAREDIR
# Boots the default board with the timer live or dead, keeping the image and the logs in
# WORKDIR, saves the HOB list the probe reported and reads it back with kovdb dump. On a
# failure the report (or the logs' last lines) is on the output; the full logs stay in WORKDIR.
set -u
kovdb=$1 timer=$2 work=$3 firmware=${4:-}
# Without the firmware build there is nothing to boot: skipped, as the other image tests.
for file in KovConfigDatabasePeim.ffs KovBoardLoaderPeim.te KovPlatformProbe.te KovPmTimerShim.te; do
  if [ -n "$firmware" ] && [ ! -f "$firmware/$file" ]; then
    echo "skipped: $firmware/$file does not exist (make firmware)"
    exit 77
  fi
done
rm -rf "$work"
mkdir -p "$work"
status=0
"$kovdb" boot --platform qemu --timer "$timer" --timeout 150 --keep "$work" \
  --save "$work/hobs.kovhobs" > "$work/report.txt" || status=$?
if [ $status -ne 0 ]; then
  cat "$work/report.txt"
  for log in debug.log serial.log qemu.log insert.log; do
    [ -f "$work/$log" ] && { echo "---- last lines of $work/$log"; tail -n 20 "$work/$log" | cut -c1-200; }
  done
  exit $status
fi
grep -E "built|last line|TSC ticks|from start to end|Result" "$work/report.txt"
"$kovdb" dump "$work/hobs.kovhobs" > "$work/dump.txt" || { echo "kovdb dump failed"; cat "$work/dump.txt"; exit 1; }
grep -q "KovEvb-A2" "$work/dump.txt" || { echo "kovdb dump does not show the board's SKU"; exit 1; }
echo "kovdb dump reads the saved HOB list"
