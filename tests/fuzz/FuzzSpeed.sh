#!/usr/bin/env bash
# Speed of a libFuzzer binary per worker: a fixed number of executions (fixed mutation seed)
# from a scratch copy of a corpus, in one process; prints executions per second (elapsed time,
# corpus loading included), the best of REPEAT runs:
#   FuzzSpeed.sh BINARY CORPUSDIR RUNS [REPEAT] [libFuzzer options...]
# Sequence inputs are as long as libFuzzer lets them grow: pass -max_len=4096 as make fuzz does.
# Bad arguments exit 2 with the reason; a fault the run finds exits 1 with libFuzzer's log.
set -euo pipefail
refuse() {
  echo "FuzzSpeed.sh: $*" >&2
  exit 2
}
(($# >= 3)) || refuse "usage: FuzzSpeed.sh BINARY CORPUSDIR RUNS [REPEAT] [libFuzzer options...]"
binary=$1 corpus=$2 runs=$3
repeat=${4:-2}
[[ -f $binary && -x $binary ]] || refuse "$binary: not an executable file"
[[ -d $corpus ]] || refuse "$corpus: not a directory"
[[ $runs =~ ^[1-9][0-9]{0,9}$ ]] || refuse "RUNS: $runs is not a count of executions"
[[ $repeat =~ ^[1-9][0-9]{0,2}$ ]] || refuse "REPEAT: $repeat is not a count of runs"
shift $(($# < 4 ? 3 : 4))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
best=
for ((attempt = 0; attempt < repeat; attempt++)); do
  rm -rf "$work/corpus" && mkdir "$work/corpus"
  find "$corpus" -type f ! -name '*.md' -exec cp {} "$work/corpus/" \;
  start=$(date +%s%N)
  "$binary" -seed=7 -runs="$runs" -detect_leaks=0 -artifact_prefix="$work/" "$@" \
    "$work/corpus" > "$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
  elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
  if [[ -z $best || $elapsed -lt $best ]]; then best=$elapsed; fi
done
inputs=$(find "$corpus" -type f ! -name '*.md' | wc -l)
echo "$(basename "$binary"): $runs executions from $inputs inputs in $best ms:" \
  "$(( runs * 1000 / best )) executions/s"
