// The libFuzzer entry of one target, named by KOV_FUZZ_ENTRY at compile time.
#include "tests/fuzz/FuzzTargets.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  return kov::fuzz::KOV_FUZZ_ENTRY(Data, Size);
}

// Short allocation stacks: the harness allocates on every input, and full stacks for each
// allocation would cost more than the code under test.
// The image target keeps the emulator's translated code and caches from input to input, which
// a leak check after each input would scan through for nothing.
extern "C" const char *__asan_default_options() {
#ifdef KOV_FUZZ_NO_LEAK_CHECK
  return "malloc_context_size=4:detect_leaks=0";
#else
  return "malloc_context_size=4";
#endif
}
