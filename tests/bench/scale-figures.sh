#!/usr/bin/env bash
# Boot time of `kovdb boot` against the number of blobs: boards of 100, 1,000 and 1,768 blobs
# (the last close to the largest board that publishes) made by MakeBoard.py, booted on the image
# (default) and with --native, wall-clock seconds of the whole command. A figure, not a test.
#
#   tests/bench/scale-figures.sh [BUILD_DIR] [COUNT...]     (default: build/debug 100 1000 1768)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/debug}
shift || true
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(100 1000 1768)
KOVDB=$BUILD/kovdb/kovdb
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

seconds() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null || { echo "failed: $*" >&2; return 1; }
  end=$EPOCHREALTIME
  awk "BEGIN { print $end - $start }"
}

printf '%8s %12s %12s\n' blobs "image (s)" "native (s)"
for count in "${COUNTS[@]}"; do
  python3 "$ROOT/tests/bench/MakeBoard.py" "$count" "$WORK/board-$count.json"
  image=$(seconds "$KOVDB" boot "$WORK/board-$count.json")
  native=$(seconds "$KOVDB" boot --native "$WORK/board-$count.json")
  printf '%8s %12.2f %12.2f\n' "$count" "$image" "$native"
done
