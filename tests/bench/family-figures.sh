#!/usr/bin/env bash
# Board families: the RAW section of examples/family-board.json against one board module per
# SKU, and the wall-clock time of `kovdb boot --all-skus` on the emulated platform for families
# of 8 to 64 SKUs of 32 blobs (MakeFamily.py), image and native. Figures, not tests.
#
#   tests/bench/family-figures.sh [BUILD_DIR] [SKUS...]     (default: build/debug 8 16 32 64)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/debug}
shift || true
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(8 16 32 64)
KOVDB=$BUILD/cli/kovdb
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

seconds() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null || { echo "failed: $*" >&2; return 1; }
  end=$EPOCHREALTIME
  awk "BEGIN { print $end - $start }"
}

# The board data of a module: the size kovdb board reports.
data_bytes() {
  "$KOVDB" board "$1" -o "$WORK/m.ffs" | sed -n 's/.* in \([0-9]*\) bytes of board data.*/\1/p'
}

family=$(data_bytes "$ROOT/examples/family-board.json")
separate=0
skus=$("$KOVDB" dump --json "$ROOT/examples/family-board.json" |
       python3 -c 'import json,sys; print(" ".join(s["name"] for s in json.load(sys.stdin)["skus"]))')
for sku in $skus; do
  # One version-1 description per SKU: what that SKU stores, as its own board module.
  "$KOVDB" dump --json "$ROOT/examples/family-board.json" | python3 -c '
import json, sys
family = json.load(sys.stdin)
sku = next(s for s in family["skus"] if s["name"] == sys.argv[1])
record = {"value": sku["value"], "name": sku["name"]}
if sku["guid"]:
    record["guid"] = sku["guid"]
print(json.dumps({"format": "kovdb-board", "version": 1, "sku": record,
                  "blobs": [{"guid": b["guid"], "hex": b["hex"]} for b in sku["blobs"]]}))' "$sku" \
    > "$WORK/$sku.json"
  separate=$((separate + $(data_bytes "$WORK/$sku.json")))
done
echo "examples/family-board.json: $family bytes of board data in one module; $separate bytes in one module per SKU"

printf '%6s %6s %6s %12s %14s %12s\n' skus blobs boots "data (B)" "image (s)" "native (s)"
for count in "${COUNTS[@]}"; do
  python3 "$ROOT/tests/bench/MakeFamily.py" "$count" 32 "$WORK/family-$count.json"
  bytes=$(data_bytes "$WORK/family-$count.json")
  boots=$((count + 1))
  image=$(seconds "$KOVDB" boot "$WORK/family-$count.json" --all-skus)
  native=$(seconds "$KOVDB" boot --native "$WORK/family-$count.json" --all-skus)
  printf '%6s %6s %6s %12s %14.2f %12.2f\n' "$count" 32 "$boots" "$bytes" "$image" "$native"
done
