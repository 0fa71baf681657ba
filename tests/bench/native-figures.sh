#!/usr/bin/env bash
# Native instruction counts of the module's operations, under callgrind: the native build of the
# module (optimised for size, as the image is) runs the same operations as kov_module_figures
# does on the image, each between callgrind client requests, and this prints, per operation,
# the instructions executed in the module's own code (firmware/database/, firmware/foundation/, firmware/perflog/, firmware/reader/),
# excluding the emulator's services and the host CPU backend, beside the whole call's count.
#
#   tests/bench/native-figures.sh [BUILD_DIR]     (default: build/bench-native)
#
# Native counts are x86 code from g++, the image's are clang's: compare shapes, not numbers.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/bench-native}
command -v valgrind >/dev/null || { echo "valgrind is not installed (scripts/install-deps.sh)" >&2; exit 1; }

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Os -g -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Os -g -DNDEBUG" \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null
cmake --build "$BUILD" -j2 --target kov_module_figures >/dev/null

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$OUT/callgrind.out" \
  "$BUILD/tests/bench/kov_module_figures" --native >"$OUT/log" 2>&1 || { cat "$OUT/log" >&2; exit 1; }

python3 - "$OUT" <<'PY'
import glob, os, re, subprocess, sys

out = sys.argv[1]
MODULE = ("firmware/database/", "firmware/foundation/", "firmware/perflog/", "firmware/reader/")
rows = []
for path in sorted(glob.glob(os.path.join(out, "callgrind.out.*")), key=lambda p: int(p.rsplit(".", 1)[1])):
    text = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", path],
                          capture_output=True, text=True, check=True).stdout
    trigger = re.search(r"^Trigger: Client Request: (.*)$", text, re.M)
    if not trigger:
        continue
    total = int(re.search(r"^\s*([\d,]+) .*PROGRAM TOTALS", text, re.M).group(1).replace(",", ""))
    module = 0
    for line in text.splitlines():
        match = re.match(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+(\S+?):", line)
        if match and match.group(2).startswith(MODULE):
            module += int(match.group(1).replace(",", ""))
    rows.append((trigger.group(1), module, total))

print("%-34s %14s %14s" % ("operation (native)", "module", "whole call"))
for name, module, total in rows:
    print("%-34s %14d %14d" % (name, module, total))
PY
