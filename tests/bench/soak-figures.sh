#!/usr/bin/env bash
# The soak: `kovdb boot --every-id` of a family of 1,000 IDs (999 SKUs of 32 blobs, fw_cfg,
# MakeFamily.py, and the ID no SKU holds) in one kovdb process, the image and the native
# build, with the peak memory of the process (its maximum resident set, as getrusage reports
# it for a child) and the wall time at 10, 100 and 1,000 boots. The 10 and 100 boots are the
# shards --shard 1/100 and 1/10 of the same family, so that the three runs differ only in the
# number of boots: a peak that grows with them is memory kept from boot to boot. Figures, not
# tests; every boot must pass.
#
#   tests/bench/soak-figures.sh [BUILD_DIR]     (default: build/debug)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/debug}
KOVDB=$BUILD/kovdb/kovdb
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

IDS=1000
python3 "$ROOT/tests/bench/MakeFamily.py" $((IDS - 1)) 32 "$WORK/family.json" --source fw-cfg

# Runs kovdb with the arguments given; prints "PEAK_KIB SECONDS" (the child's ru_maxrss and
# its wall time); fails unless every boot passed.
measure() {
  python3 - "$WORK/out.txt" "$KOVDB" "$@" <<'EOF'
import resource, subprocess, sys, time
out, command = sys.argv[1], sys.argv[2:]
start = time.monotonic()
with open(out, "w") as text:
    code = subprocess.run(command, stdout=text, stderr=subprocess.STDOUT).returncode
seconds = time.monotonic() - start
if code != 0:
    sys.exit("failed (exit %d): %s (see its output above)" % (code, " ".join(command)))
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, "%.3f" % seconds)
EOF
}

echo "soak: kovdb boot --every-id of a family of $IDS IDs in one process (10 and 100: its" \
     "shards 1/100 and 1/10)"
printf '  %-7s %6s %15s %9s %8s %10s\n' module boots "peak RSS (MiB)" "wall (s)" boots/s "vs 100"
for module in image native; do
  flags=()
  [ "$module" = native ] && flags=(--native)
  peak100=0
  for boots in 10 100 $IDS; do
    shard=()
    [ "$boots" -lt "$IDS" ] && shard=(--shard "1/$((IDS / boots))")
    read -r peak seconds < <(measure boot "${flags[@]}" "$WORK/family.json" --every-id \
                               "${shard[@]}") || { cat "$WORK/out.txt" >&2; exit 1; }
    grep -q "^Summary: $boots of $boots boots passed" "$WORK/out.txt" ||
      { cat "$WORK/out.txt" >&2; echo "soak: not every one of $boots boots passed" >&2; exit 1; }
    versus=-
    if [ "$boots" = 100 ]; then
      peak100=$peak
      seconds100=$seconds
    elif [ "$boots" = "$IDS" ]; then
      versus=$(awk "BEGIN { printf \"%+.1f %%\", 100 * ($peak - $peak100) / $peak100 }")
      each=$(awk "BEGIN { printf \"%.1f\", 1000 * ($seconds - $seconds100) / ($IDS - 100) }")
    fi
    printf '  %-7s %6s %15.1f %9.2f %8.0f %10s\n' "$module" "$boots" \
           "$(awk "BEGIN { print $peak / 1024 }")" "$seconds" \
           "$(awk "BEGIN { print $boots / $seconds }")" "$versus"
  done
  echo "  $module: $each ms a boot past the first 100 (the process's start and the family's" \
       "reading left out)"
done
