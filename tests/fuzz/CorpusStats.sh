#!/usr/bin/env bash
# Runs every input of sequence corpora once and prints how long their sequences are:
#   CorpusStats.sh BINARY CORPUSDIR...
# BINARY is fuzz_sequence or fuzz_sequence_image; each input's operation count comes from the
# harness (KOV_FUZZ_STEPS=1). Prints the number of inputs, the longest and the mean sequence;
# fails when an input fails.
set -euo pipefail
binary=$1
shift
find "$@" -type f ! -name '*.md' -print0 |
  KOV_FUZZ_STEPS=1 xargs -0 -n 500 "$binary" -detect_leaks=0 2>&1 |
  awk '/^MISMATCH|ERROR: /{bad=1; print} /^sequence steps: /{n++; s+=$3; if ($3>m) m=$3}
       END {if (n) printf "inputs %d, longest sequence %d steps, mean %.1f steps\n", n, m, s/n;
            exit bad}'
