#!/usr/bin/env bash
# make coverage: line and branch coverage of the module code (firmware/database/, firmware/perflog/, firmware/foundation/,
# firmware/reader/, firmware/board-loader/) by the native suites of make test, built with clang's source-based
# coverage (the coverage preset). Runs the suites, merges the profiles, prints llvm-cov's
# summary and every line and branch of the module code that no test reached; the listing
# stays in build/coverage/uncovered.txt and the annotated sources in build/coverage/show.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/coverage
jobs=${JOBS:-2}

rm -rf "$build/profiles"
mkdir -p "$build/profiles"
LLVM_PROFILE_FILE="$build/profiles/%p-%m.profraw" ctest --preset coverage -j "$jobs" >"$build/ctest.log" 2>&1 ||
  { tail -n 30 "$build/ctest.log"; echo "coverage: a test failed (see $build/ctest.log)"; exit 1; }
# A program killed while it wrote its profile (tests that stop a hanging child) leaves a
# truncated file: it is skipped with a warning rather than failing the merge.
llvm-profdata merge -sparse -failure-mode=all "$build"/profiles/*.profraw -o "$build/kov.profdata"

# Every instrumented program the suites run (tests, kovdb, the tools).
objects=()
while IFS= read -r -d '' file; do
  if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = "177ELF" ]; then
    objects+=("$file")
  fi
done < <(find "$build" -path "$build/CMakeFiles" -prune -o -type f -perm -u+x -print0 | sort -z)
arguments=("${objects[0]}")
for object in "${objects[@]:1}"; do
  arguments+=(-object "$object")
done

sources=()
for dir in database perflog foundation reader board-loader; do
  sources+=("$root/firmware/$dir")
done

llvm-cov report -instr-profile "$build/kov.profdata" "${arguments[@]}" -show-branch-summary \
  "${sources[@]}" | sed "s|$root/||" | tee "$build/report.txt"
llvm-cov show -instr-profile "$build/kov.profdata" "${arguments[@]}" -show-branches=count \
  -show-line-counts -show-expansions=false "${sources[@]}" >"$build/show.txt"
{
  # Module sources that no instrumented program contains: none of their lines ran.
  while IFS= read -r file; do
    grep -q "^${file#"$root"/} " "$build/report.txt" || echo "${file#"$root"/}: no test runs any of it"
  done < <(find "${sources[@]}" -name '*.cpp' | sort)
  python3 "$root/scripts/coverage_uncovered.py" "$build/show.txt" "$root"
} | tee "$build/uncovered.txt"
