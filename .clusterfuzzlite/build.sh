#!/bin/bash -eu
# Builds every fuzz target of this project into $OUT, as ClusterFuzzLite and OSS-Fuzz run it
# (in the Dockerfile's image) and as scripts/clusterfuzzlite-local.sh runs it here. It honours
# the engine's variables: CC, CXX, CFLAGS, CXXFLAGS (the sanitizer and coverage flags),
# LIB_FUZZING_ENGINE (how a fuzzer is linked), OUT, SRC, WORK, SANITIZER, ARCHITECTURE
# (FUZZING_ENGINE when set). The project is found at $SRC/kovconfigdb, or at KOV_SOURCE.
#
# The module and everything that runs it are IA-32 code (their types assert 4-byte pointers),
# so every fuzzer is a 32-bit program: i386 is the architecture that matters, and an x86_64
# build adds -m32 and produces the same 32-bit fuzzers (the engines' runners execute them).
#
# Steps: the host image tools (a plain 32-bit build, none of the engine's flags), the firmware
# volume they make (what sequence_image runs), then the fuzzers with the engine's flags. For
# each target TARGET: $OUT/TARGET, $OUT/TARGET_seed_corpus.zip (tests/fuzz/corpus/TARGET and
# tests/fuzz/regressions/TARGET) and, where useful, $OUT/TARGET.options; the volume goes to
# $OUT/KovConfigDatabase.fv, where sequence_image looks for it (beside itself).
#
# Set by the local script only: KOV_HOST_TOOLS (a folder holding the built image tools) and
# KOV_FIRMWARE_VOLUME (a built volume) skip the first two steps; KOV_BUILD_JOBS (default: the
# number of cores) bounds the build; KOV_FUZZ_TARGETS (names, default all) picks the fuzzers.
project=${KOV_SOURCE:-$SRC/kovconfigdb}
jobs=${KOV_BUILD_JOBS:-$(nproc)}
engine=${FUZZING_ENGINE:-libfuzzer}
arch=${ARCHITECTURE:-x86_64}
sanitizer=${SANITIZER:-address}

case "$sanitizer" in
  memory) echo "build.sh: MemorySanitizer has no i386 runtime; build with address or undefined" >&2
          exit 1 ;;
esac
case " $CFLAGS " in *" -m32 "*) ;; *) CFLAGS="$CFLAGS -m32" ;; esac
case " $CXXFLAGS " in *" -m32 "*) ;; *) CXXFLAGS="$CXXFLAGS -m32" ;; esac
# Coverage feedback from the module code only, as in the project's own fuzz builds.
case "$CFLAGS" in *fuzzer-no-link*)
  allow="-fsanitize-coverage-allowlist=$project/tests/fuzz/CoverageAllowlist.txt"
  CFLAGS="$CFLAGS $allow" CXXFLAGS="$CXXFLAGS $allow" ;;
esac
echo "build.sh: $engine, $sanitizer, $arch (32-bit code), $jobs jobs"

# 1. The image tools: the firmware build runs them. A plain build with the host compiler.
tools=${KOV_HOST_TOOLS:-}
if [ -z "$tools" ]; then
  env -u CFLAGS -u CXXFLAGS -u LDFLAGS cmake -S "$project" -B "$WORK/host" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
    > "$WORK/host-configure.log"
  cmake --build "$WORK/host" -j "$jobs" --target kov-pe2te kov-rebase kov-ffs kov-fv kov-imagecheck
  tools=$WORK/host/tools
fi

# 2. The firmware volume (clang for PE/COFF and lld-link; no sanitizer, no instrumentation).
volume=${KOV_FIRMWARE_VOLUME:-}
if [ -z "$volume" ]; then
  env -u CFLAGS -u CXXFLAGS -u LDFLAGS cmake -S "$project" -B "$WORK/firmware-obj" \
    --toolchain "$project/cmake/FirmwareToolchain.cmake" -DKOV_FIRMWARE=ON \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DKOV_HOST_TOOLS_DIR="$tools" \
    -DKOV_FIRMWARE_OUTPUT_DIR="$WORK/firmware" > "$WORK/firmware-configure.log"
  cmake --build "$WORK/firmware-obj" -j "$jobs"
  volume=$WORK/firmware/KovConfigDatabase.fv
fi

# 3. The fuzzers, with the engine's compilers, flags and link.
cmake -S "$project" -B "$WORK/fuzz" -DKOV_FUZZ=ON -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DKOV_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" > "$WORK/fuzz-configure.log"
goals=kov_fuzz_all
if [ -n "${KOV_FUZZ_TARGETS:-}" ]; then
  goals=
  for target in $KOV_FUZZ_TARGETS; do goals="$goals fuzz_$target"; done
fi
rm -f "$WORK"/fuzz/tests/fuzz/fuzz_*
# shellcheck disable=SC2086
cmake --build "$WORK/fuzz" -j "$jobs" --target $goals

built=0
for binary in "$WORK"/fuzz/tests/fuzz/fuzz_*; do
  [ -x "$binary" ] && [ -f "$binary" ] || continue
  target=${binary##*/fuzz_}
  cp "$binary" "$OUT/$target"
  rm -f "$OUT/${target}_seed_corpus.zip"
  seeds=$(find "$project/tests/fuzz/corpus/$target" "$project/tests/fuzz/regressions/$target" \
            -type f ! -name '*.md' 2>/dev/null || true)
  if [ -n "$seeds" ]; then
    # Inputs of the same name in both folders get a prefix (zip -j keeps base names).
    stage=$(mktemp -d)
    for seed in $seeds; do
      name=${seed##*/}
      case "$seed" in */regressions/*) name=regression-$name ;; esac
      cp "$seed" "$stage/$name"
    done
    (cd "$stage" && zip -q -X "$OUT/${target}_seed_corpus.zip" ./*)
    rm -rf "$stage"
  fi
  case $target in
    sequence)
      printf '[libfuzzer]\nmax_len = 4096\n' > "$OUT/$target.options" ;;
    sequence_image)
      # The runner keeps its translations from input to input: no leak check after each.
      printf '[libfuzzer]\nmax_len = 4096\ndetect_leaks = 0\ntimeout = 25\n' > "$OUT/$target.options"
      cp "$volume" "$OUT/KovConfigDatabase.fv" ;;
  esac
  built=$((built + 1))
  echo "build.sh: $OUT/$target"
done
[ "$built" -gt 0 ] || { echo "build.sh: no fuzz target was built" >&2; exit 1; }
