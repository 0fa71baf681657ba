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

// Short allocation stacks: the harness allocates on every input, and full stacks for each
// allocation would cost more than the code under test. A quarantine of 16 MiB instead of the
// default 256: freed blocks still wait far longer than one input runs (an input frees well
// under a megabyte), and recycling them while they are still mapped saves most of the page
// faults of always new memory (8 % of a sequence run's time).
// The image target keeps the emulator's translated code and caches from input to input, which
// a leak check after each input would scan through for nothing.
extern "C" const char *__asan_default_options() {
#ifdef KOV_FUZZ_NO_LEAK_CHECK
  return "malloc_context_size=4:quarantine_size_mb=16:detect_leaks=0";
#else
  return "malloc_context_size=4:quarantine_size_mb=16";
#endif
}
