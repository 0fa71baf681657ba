#!/usr/bin/env bash
# Runs of several boots and the image cache: the wall time of `kovdb boot --all-skus` and
# `--every-id` of examples/family-board.json and of a 64-SKU family (MakeFamily.py, fw_cfg) on
# both platforms (QEMU: on to the application, the machine's cores side by side, from an
# empty image cache), one QEMU boot for comparison; then a repeated `kovdb boot --platform
# qemu --phase pei` of unchanged inputs (the image from the cache) side by side with QEMU and
# the firmware alone reaching the probe's last line on the same image. Figures, not tests.
#
#   tests/bench/boot-figures.sh [BUILD_DIR]     (default: build/debug)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/debug}
KOVDB=$BUILD/kovdb/kovdb
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export KOVDB_CACHE_DIR=$WORK/cache

seconds() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  end=$EPOCHREALTIME
  awk "BEGIN { printf \"%.2f\", $end - $start }"
}

python3 "$ROOT/tests/bench/MakeFamily.py" 64 32 "$WORK/family64.json" --source fw-cfg
FAMILY=$ROOT/examples/family-board.json
echo "boots of a family (wall time, s; qemu: $(nproc) cores, the image cache empty at first)"
printf '  %-28s %10s %10s %10s %10s\n' family "emu all" "emu every" "qemu all" "qemu every"
for family in "$FAMILY" "$WORK/family64.json"; do
  rm -rf "$KOVDB_CACHE_DIR"
  name=$(basename "$family")
  emu_all=$(seconds "$KOVDB" boot "$family" --all-skus)
  emu_every=$(seconds "$KOVDB" boot "$family" --every-id)
  qemu_all=$(seconds "$KOVDB" boot "$family" --all-skus --platform qemu)
  qemu_every=$(seconds "$KOVDB" boot "$family" --every-id --platform qemu)
  printf '  %-28s %10s %10s %10s %10s\n' "$name" "$emu_all" "$emu_every" "$qemu_all" "$qemu_every"
done
boots_all=$("$KOVDB" boot "$FAMILY" --all-skus --json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["boots"]))')
rm -rf "$KOVDB_CACHE_DIR"
one_cold=$(seconds "$KOVDB" boot "$FAMILY" --platform qemu --no-cache)
rm -rf "$KOVDB_CACHE_DIR"
all_cold=$(seconds "$KOVDB" boot "$FAMILY" --all-skus --platform qemu)
echo "  one boot of family-board.json on qemu (image built): $one_cold s; --all-skus ($boots_all boots," \
     "image built once): $all_cold s, $(awk "BEGIN { printf \"%.2f\", $all_cold / $one_cold }") times one boot"

# A repeated boot: the image comes from the cache; QEMU alone boots the same image, given the
# default board's blob count as kovdb gives it.
BLOBS=$("$KOVDB" validate "$ROOT/examples/default-board.json" >/dev/null &&
        python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["blobs"]))' "$ROOT/examples/default-board.json")
"$KOVDB" boot --platform qemu --phase pei --keep "$WORK/keep" >/dev/null
qemu_alone() {
  local log=$WORK/alone-debug.log start end pid
  rm -f "$log"
  cp /usr/share/OVMF/OVMF32_VARS_4M.fd "$WORK/alone-vars.fd"
  start=$EPOCHREALTIME
  qemu-system-i386 -machine q35,smm=on,accel=tcg -m 256 -nographic -no-reboot -net none \
    -monitor none -global driver=cfi.pflash01,property=secure,value=on \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$WORK/keep/image.fd" \
    -drive if=pflash,format=raw,unit=1,file="$WORK/alone-vars.fd" \
    -debugcon file:"$log" -global isa-debugcon.iobase=0x402 -serial null \
    -fw_cfg name=opt/kovdb/probe-blobs,string="$BLOBS" >/dev/null 2>&1 &
  pid=$!
  until grep -q '^kovprobe: end$' "$log" 2>/dev/null; do sleep 0.02; done
  end=$EPOCHREALTIME
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  awk "BEGIN { printf \"%.2f\", $end - $start }"
}
echo "a repeated kovdb boot --platform qemu --phase pei (s), side by side with QEMU alone to the probe's last line"
printf '  %6s %12s %12s %8s\n' run kovdb "QEMU alone" ratio
for run in 1 2 3; do
  repeated=$(seconds "$KOVDB" boot --platform qemu --phase pei)
  alone=$(qemu_alone)
  printf '  %6s %12s %12s %8s\n' "$run" "$repeated" "$alone" "$(awk "BEGIN { printf \"%.2f\", $repeated / $alone }")"
done
