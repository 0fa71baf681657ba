#!/usr/bin/env bash
# How the cost of a sequence grows with its length: runs prefixes of one input (PARTS of them,
# the whole input last) REPEAT times each and prints, per prefix, its operations, its host
# time per run and the time per operation:
#   SequenceScale.sh BINARY INPUT [PARTS [REPEAT]]
# BINARY is fuzz_sequence or fuzz_sequence_image (the harness prints each run's length and
# host time: KOV_FUZZ_STEPS, KOV_FUZZ_TIME). A cost per operation that rises from prefix to
# prefix says that a step costs more the longer the sequence has run. The best of the REPEAT
# runs counts (the machine may be busy). Bad arguments exit 2; a failing input exits 1.
set -euo pipefail
refuse() {
  echo "SequenceScale.sh: $*" >&2
  exit 2
}
(($# >= 2)) || refuse "usage: SequenceScale.sh BINARY INPUT [PARTS [REPEAT]]"
binary=$1 input=$2 parts=${3:-8} repeat=${4:-20}
[[ -f $binary && -x $binary ]] || refuse "$binary: not an executable file"
[[ -f $input && -s $input ]] || refuse "$input: not a non-empty file"
[[ $parts =~ ^[1-9][0-9]{0,2}$ ]] || refuse "PARTS: $parts is not a count"
[[ $repeat =~ ^[1-9][0-9]{0,3}$ ]] || refuse "REPEAT: $repeat is not a count"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
size=$(stat -c %s "$input")
printf '%8s %10s %12s %10s\n' bytes operations "us per run" "ns per op"
for ((part = 1; part <= parts; part++)); do
  bytes=$((size * part / parts))
  head -c "$bytes" "$input" > "$work/prefix"
  KOV_FUZZ_STEPS=1 KOV_FUZZ_TIME=1 "$binary" -detect_leaks=0 -runs="$repeat" "$work/prefix" \
    > "$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
  awk -v bytes="$bytes" '/^sequence steps: /{steps=$3}
       /^sequence time: /{if (best == "" || $3 < best) best=$3}
       END {printf "%8d %10d %12.1f %10.0f\n", bytes, steps, best / 1000,
                   steps ? best / steps : 0}' "$work/log"
done
