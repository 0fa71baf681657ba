#!/usr/bin/env bash
# Board data versions 2 and 3 side by side (kov_board_data_figures): the example family, 64 SKUs
# x 32 defaults of 64 bytes replacing one and ten of them per SKU, 8 SKUs of 32 blobs that
# share nothing, and the 64 x 32 typed family (whose metadata is held to a tenth of its board
# data). Figures, not tests.
#
#   tests/bench/board-data-figures.sh [BUILD_DIR] [FIRMWARE_DIR]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/debug}
FIRMWARE=${2:-$ROOT/build/firmware}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

MAKE_FAMILY=$ROOT/tests/bench/MakeFamily.py
python3 "$MAKE_FAMILY" 64 32 "$WORK/one.json" --bytes 64
python3 "$MAKE_FAMILY" 64 32 "$WORK/ten.json" --bytes 64 --replace 10
python3 "$MAKE_FAMILY" 8 32 "$WORK/nothing.json" --bytes 64 --share-nothing
python3 "$MAKE_FAMILY" 64 32 "$WORK/typed.json" --typed
"$BUILD/tests/bench/kov_board_data_figures" "$FIRMWARE" "$ROOT/examples/family-board.json" \
  "$WORK/one.json" "$WORK/ten.json" "$WORK/nothing.json" "$WORK/typed.json"
echo "(bytes; loader: instructions in the guest for the last SKU; goal: 1.25 x the distinct blob"
echo " bytes + 64 per SKU; by sets: the same family with items that carry the set of SKUs)"
