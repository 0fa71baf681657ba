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

# The board data of a module (the RAW section's body) and the whole FFS file (the loader's TE
# image, the depex, the UI name and the headers included): the sizes kovdb board reports.
data_bytes() {
  "$KOVDB" board "$1" -o "$WORK/m.ffs" | sed -n 's/.* in \([0-9]*\) bytes of board data.*/\1/p'
}
module_bytes() {
  "$KOVDB" board "$1" -o "$WORK/m.ffs" | sed -n 's/.*), \([0-9]*\) bytes: .*/\1/p'
}

# One version-1 description per SKU of family $1 (what that SKU stores, as its own board
# module) in $WORK/sku-N.json; prints their board data bytes and module bytes, summed.
separate_bytes() {
  local data=0 modules=0 file
  rm -f "$WORK"/sku-*.json
  "$KOVDB" dump --json "$1" | python3 -c '
import json, sys
family = json.load(sys.stdin)
for index, sku in enumerate(family["skus"]):
    record = {"value": sku["value"]}
    for member in ("guid", "name"):
        if sku.get(member):
            record[member] = sku[member]
    with open("%s/sku-%d.json" % (sys.argv[1], index), "w") as out:
        json.dump({"format": "kovdb-board", "version": 1, "sku": record,
                   "blobs": [{"guid": b["guid"], "hex": b["hex"]} for b in sku["blobs"]]}, out)' "$WORK"
  for file in "$WORK"/sku-*.json; do
    data=$((data + $(data_bytes "$file")))
    modules=$((modules + $(module_bytes "$file")))
  done
  echo "$data $modules"
}

example=$ROOT/examples/family-board.json
read -r separate separate_modules < <(separate_bytes "$example")
echo "examples/family-board.json: one module: $(data_bytes "$example") bytes of board data," \
     "$(module_bytes "$example") bytes of module"
echo "  one module per SKU ($(ls "$WORK"/sku-*.json | wc -l) modules): $separate bytes of board" \
     "data, $separate_modules bytes of modules"

# data: the family's board data; per SKU: the board data of one version-1 module per SKU.
printf '%6s %6s %6s %10s %12s %11s %11s\n' skus blobs boots "data (B)" "per SKU (B)" \
       "image (s)" "native (s)"
for count in "${COUNTS[@]}"; do
  python3 "$ROOT/tests/bench/MakeFamily.py" "$count" 32 "$WORK/family-$count.json"
  bytes=$(data_bytes "$WORK/family-$count.json")
  read -r separate _ < <(separate_bytes "$WORK/family-$count.json")
  boots=$((count + 1))
  image=$(seconds "$KOVDB" boot "$WORK/family-$count.json" --all-skus)
  native=$(seconds "$KOVDB" boot --native "$WORK/family-$count.json" --all-skus)
  printf '%6s %6s %6s %10s %12s %11.2f %11.2f\n' "$count" 32 "$boots" "$bytes" "$separate" \
         "$image" "$native"
done
