#!/usr/bin/env bash
# Runs one libFuzzer binary for a set time on a scratch corpus seeded with the checked-in one:
#   RunFuzz.sh BINARY SECONDS WORKDIR SEEDDIR [JOBS [libFuzzer options...]]
# New inputs go to WORKDIR/corpus (the checked-in seeds are never written), crashes to
# WORKDIR/artifacts/. JOBS (default 1) above 1 runs that many workers side by side, each for
# SECONDS, sharing WORKDIR/corpus (libFuzzer's -jobs and -workers; each worker's log is kept
# as WORKDIR/fuzz-N.log and printed when the worker ends). The final statistics (executions,
# speed, coverage) go to stderr; the exit status is libFuzzer's (non-zero when a worker found a
# fault).
set -euo pipefail
binary=$1 seconds=$2 work=$3 seeds=$4
jobs=${5:-1}
shift $(($# < 5 ? 4 : 5))
[[ $jobs =~ ^[1-9][0-9]{0,3}$ ]] || { echo "RunFuzz.sh: JOBS: $jobs is not a count" >&2; exit 2; }
mkdir -p "$work/corpus" "$work/artifacts"
binary=$(realpath "$binary") work=$(realpath "$work") seeds=$(realpath "$seeds")
common=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
  -artifact_prefix="$work/artifacts/" "$@")
if ((jobs == 1)); then
  exec "$binary" "${common[@]}" "$work/corpus" "$seeds"
fi
# The workers write their logs into the current folder; libFuzzer prints each one when its
# worker ends.
cd "$work"
rm -f fuzz-*.log
exec "$binary" -jobs="$jobs" -workers="$jobs" "${common[@]}" "$work/corpus" "$seeds"
