#!/usr/bin/env bash
# Runs .clusterfuzzlite/build.sh here as ClusterFuzzLite runs it in its build image, then runs
# every fuzzer it built briefly on its seed corpus:
#   scripts/clusterfuzzlite-local.sh [--reuse] [--targets "NAME..."] [SECONDS]
# The engine's variables are set as the engine sets them for a libFuzzer AddressSanitizer build
# of i386 (clang, -fsanitize=fuzzer-no-link,address, LIB_FUZZING_ENGINE=-fsanitize=fuzzer),
# with SRC, WORK and OUT under build/clusterfuzzlite/ (the project is this checkout, KOV_SOURCE:
# a link to it inside its own build tree would make CMake's source paths loop).
# --reuse takes the image tools and the firmware volume from the build tree (make firmware)
# instead of building them again: only the fuzzers are compiled. --targets builds and runs only
# the fuzz targets named (all by default). make test runs --reuse --targets with the sequence
# targets and hob_reader, a third of the build: the other targets compile from the same
# sources in the fuzz preset already.
# Each fuzzer then runs for SECONDS (default 2) from its unpacked seed corpus with the options
# of its .options file. Exits non-zero when the build fails, a fuzzer is missing its seeds, or
# a fuzzer fails (its log is printed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
reuse=0
targets=
while (($# > 0)); do
  case $1 in
    --reuse) reuse=1; shift ;;
    --targets) (($# >= 2)) || { echo "clusterfuzzlite-local.sh: --targets needs names" >&2; exit 2; }
      targets=$2; shift 2 ;;
    *) break ;;
  esac
done
for name in $targets; do
  [[ -d $root/tests/fuzz/corpus/$name ]] ||
    { echo "clusterfuzzlite-local.sh: no fuzz target named $name" >&2; exit 2; }
done
export KOV_FUZZ_TARGETS=$targets
seconds=${1:-2}
[[ $seconds =~ ^[1-9][0-9]{0,4}$ ]] || { echo "clusterfuzzlite-local.sh: SECONDS: $seconds is not a count" >&2; exit 2; }

base=$root/build/clusterfuzzlite
export SRC=$base/src WORK=$base/work OUT=$base/out
mkdir -p "$SRC" "$WORK" "$OUT"
export KOV_SOURCE=$root
cp "$root/.clusterfuzzlite/build.sh" "$SRC/build.sh"

export CC=clang CXX=clang++ SANITIZER=address ARCHITECTURE=i386 FUZZING_ENGINE=libfuzzer
# The engine's flags of an i386 AddressSanitizer libFuzzer build (its libc++ left out: the
# base image brings a 32-bit one, Debian's clang here links libstdc++).
export CFLAGS="-O1 -fno-omit-frame-pointer -gline-tables-only -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION -fsanitize=address -fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link -m32"
export CXXFLAGS=$CFLAGS
export LIB_FUZZING_ENGINE=-fsanitize=fuzzer
export KOV_BUILD_JOBS=${JOBS:-$(nproc)}
if ((reuse)); then
  export KOV_HOST_TOOLS=$root/build/debug/tools
  export KOV_FIRMWARE_VOLUME=$root/build/firmware/KovConfigDatabase.fv
  for need in "$KOV_HOST_TOOLS/kov-fv" "$KOV_FIRMWARE_VOLUME"; do
    [[ -f $need ]] || { echo "clusterfuzzlite-local.sh: --reuse needs $need (make firmware)" >&2; exit 2; }
  done
fi

start=$(date +%s)
(cd "$root" && bash -eu "$SRC/build.sh") > "$WORK/build.log" 2>&1 ||
  { tail -40 "$WORK/build.log" >&2; echo "clusterfuzzlite-local.sh: build.sh failed (log: $WORK/build.log)" >&2; exit 1; }
echo "clusterfuzzlite-local.sh: build.sh built $(grep -c '^build.sh: /' "$WORK/build.log") fuzzers in $(($(date +%s) - start)) s"

status=0
# Only what this build made ($OUT may hold fuzzers of an earlier run).
built=$(sed -n 's|^build.sh: '"$OUT"'/||p' "$WORK/build.log")
for name in $built; do
  fuzzer=$OUT/$name
  [[ -f $fuzzer && -x $fuzzer ]] || { echo "clusterfuzzlite-local.sh: $fuzzer missing" >&2; status=1; continue; }
  run=$WORK/run/$name
  rm -rf "$run" && mkdir -p "$run/corpus" "$run/artifacts"
  if [[ ! -f $OUT/${name}_seed_corpus.zip ]]; then
    echo "clusterfuzzlite-local.sh: $name has no seed corpus" >&2
    status=1
    continue
  fi
  unzip -q "$OUT/${name}_seed_corpus.zip" -d "$run/corpus"
  options=()
  if [[ -f $OUT/$name.options ]]; then
    while IFS='=' read -r key value; do
      key=${key// /} value=${value// /}
      [[ -n $key && $key != \[* ]] && options+=("-$key=$value")
    done < "$OUT/$name.options"
  fi
  # From the service's own folder, as the service runs it.
  # A sequence_image that finds no firmware volume beside it says so and runs nothing.
  if (cd "$OUT" && "./$name" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$run/artifacts/" "${options[@]}" "$run/corpus") > "$run/log" 2>&1 &&
     ! grep -q 'target unavailable' "$run/log"; then
    echo "clusterfuzzlite-local.sh: $name: $(ls "$run/corpus" | wc -l) inputs," \
      "$(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$run/log" | grep -o '[0-9]*$') executions"
  else
    tail -30 "$run/log" >&2
    echo "clusterfuzzlite-local.sh: $name FAILED (log: $run/log)" >&2
    status=1
  fi
done
exit $status
