// Operation sequences on the native module in the emulator, against the reference model.
#include "tests/fuzz/FuzzTargets.h"
#include "tests/fuzz/SequenceHarness.h"

namespace kov::fuzz {

int FuzzSequence(const uint8_t *Data, size_t Size) {
  ReportSteps(RunSequence(Data, Size, "Native", false));
  return 0;
}

} // namespace kov::fuzz
