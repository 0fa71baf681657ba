#!/usr/bin/env bash
# Typed configuration: for a family of SKUS SKUs x 32 typed blobs (MakeFamily.py --typed, each
# blob a structure of its own, each SKU overriding two fields with "set"), the wall-clock time
# of kovdb validate (reading and encoding every value), kovdb board (the board module) and
# kovdb header, and the generated header's compile time with each compiler, target and
# language it must compile for; the offset and size checks it carries hold in every one of
# them. Figures, not tests.
#
#   tests/bench/typed-figures.sh [BUILD_DIR] [SKUS]     (default: build/debug 64)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/debug}
SKUS=${2:-64}
KOVDB=$BUILD/kovdb/kovdb
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# The median wall-clock seconds of five runs of a command.
median() {
  local runs=() start end
  for _ in 1 2 3 4 5; do
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>"$WORK/err" || { echo "failed: $* ($(cat "$WORK/err"))" >&2; return 1; }
    end=$EPOCHREALTIME
    runs+=("$(awk "BEGIN { print $end - $start }")")
  done
  printf '%s\n' "${runs[@]}" | sort -g | sed -n 3p
}

BOARD=$WORK/typed.json
python3 "$ROOT/tests/bench/MakeFamily.py" "$SKUS" 32 "$BOARD" --typed
echo "family: $SKUS SKUs x 32 typed blobs, $(wc -c <"$BOARD") bytes of description ($KOVDB)"
validate=$(median "$KOVDB" validate "$BOARD")
board=$(median "$KOVDB" board "$BOARD" -o "$WORK/typed.ffs")
header=$(median "$KOVDB" header "$BOARD" -o "$WORK/typed.h")
printf '  %-32s %8.3f s\n' "kovdb validate" "$validate" "kovdb board" "$board" \
  "kovdb header" "$header"
"$KOVDB" board "$BOARD" -o "$WORK/typed.ffs" | sed 's/^/  /'
checks=$(grep -c '^KOVDB_STATIC_ASSERT(' "$WORK/typed.h")
echo "  header: $(wc -l <"$WORK/typed.h") lines, $(wc -c <"$WORK/typed.h") bytes, $checks compile-time checks (offsets, sizes, widths)"

printf '#include "typed.h"\n' >"$WORK/unit.c"
cp "$WORK/unit.c" "$WORK/unit.cpp"
FLAGS="-Wall -Wextra -Werror -pedantic -ffreestanding -c -o /dev/null"
printf '\n  %-34s %10s\n' "compiler, target, language" "compile (s)"
while read -r name command language; do
  program=${command%%:*}
  command -v "$program" >/dev/null || { printf '  %-34s %10s\n' "$name" "missing"; continue; }
  source=$WORK/unit.c
  [ "$language" = c++ ] && source=$WORK/unit.cpp
  # shellcheck disable=SC2086
  seconds=$(median ${command//:/ } $FLAGS -I"$WORK" "$source")
  printf '  %-34s %10.3f\n' "$name" "$seconds"
done <<'LIST'
gcc-i386-C11 gcc:-m32:-std=c11 c
gcc-x86_64-C11 gcc:-m64:-std=c11 c
g++-i386-C++17 g++:-m32:-std=c++17 c++
g++-x86_64-C++17 g++:-m64:-std=c++17 c++
clang-i386-C11 clang:--target=i386-linux-gnu:-std=c11 c
clang-x86_64-C11 clang:--target=x86_64-linux-gnu:-std=c11 c
clang-i686-windows-C11 clang:--target=i686-unknown-windows:-std=c11 c
clang++-i386-C++17 clang++:--target=i386-linux-gnu:-std=c++17 c++
clang++-x86_64-C++17 clang++:--target=x86_64-linux-gnu:-std=c++17 c++
clang++-i686-windows-C++17 clang++:--target=i686-unknown-windows:-std=c++17 c++
LIST
echo "  (each compile passed all $checks checks: the layouts agree with kovdb's on every line above)"
