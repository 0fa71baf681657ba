// The libFuzzer entry of one target, named by KOV_FUZZ_ENTRY at compile time.
#include "tests/fuzz/FuzzTargets.h"

#include <cstddef>
#include <cstdint>

#ifdef KOV_FUZZ_VOLUME_BESIDE_BINARY
#include "tests/fuzz/SequenceHarness.h"

#include <fstream>
#include <string>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  return kov::fuzz::KOV_FUZZ_ENTRY(Data, Size);
}

#ifdef KOV_FUZZ_VOLUME_BESIDE_BINARY
// A fuzzing service runs the binary from its own folder, where the build puts the firmware
// volume (.clusterfuzzlite/build.sh): a KovConfigDatabase.fv beside the binary is the image
// to run; without one, the build tree's (make firmware).
extern "C" int LLVMFuzzerInitialize(int *Argc, char ***Argv) {
  if (*Argc > 0) {
    const std::string Binary = (*Argv)[0];
    const size_t Slash = Binary.rfind('/');
    const std::string Beside =
        (Slash == std::string::npos ? std::string(".") : Binary.substr(0, Slash)) +
        "/KovConfigDatabase.fv";
    if (std::ifstream(Beside).good()) {
      kov::fuzz::UseImageVolume(Beside);
    }
  }
  return 0;
}
#endif

// No allocation stacks: the harness allocates on every input, and recording a stack for
// each allocation and free (unwinding, hashing into the stack depot) cost a quarter of a
// sequence run. Every check stays: a report still gives the stack of the bad access and the
// block it touched; replaying the input through the sanitize build (or with
// ASAN_OPTIONS=malloc_context_size=30) adds where the block was allocated and freed. A
// quarantine of 16 MiB instead of the default 256: freed blocks still wait far longer than
// one input runs (an input frees well under a megabyte), and recycling them while they are
// still mapped saves most of the page faults of always new memory (8 % of a sequence run's
// time).
extern "C" const char *__asan_default_options() {
#ifdef KOV_FUZZ_NO_LEAK_CHECK
  return "malloc_context_size=0:quarantine_size_mb=16:detect_leaks=0";
#else
  return "malloc_context_size=0:quarantine_size_mb=16";
#endif
}
