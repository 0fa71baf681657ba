#!/usr/bin/env bash
# Runs one libFuzzer binary for a set time on a scratch corpus seeded with the checked-in one:
#   RunFuzz.sh BINARY SECONDS WORKDIR SEEDDIR [libFuzzer options...]
# New inputs go to WORKDIR/corpus (the checked-in seeds are never written), crashes to
# WORKDIR/artifacts/. The final statistics (executions, speed, coverage) go to stderr.
set -euo pipefail
binary=$1 seconds=$2 work=$3 seeds=$4
shift 4
mkdir -p "$work/corpus" "$work/artifacts"
exec "$binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$seeds"
