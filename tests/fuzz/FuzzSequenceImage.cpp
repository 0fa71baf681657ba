// The same sequences on the IA-32 image in the runner: each run is compared with the model
// step by step, and then with the native module's run of the same input, value for value.
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"
#include "tests/fuzz/SequenceHarness.h"

#include <cstdio>
#include <cstdlib>

namespace kov::fuzz {

int FuzzSequenceImage(const uint8_t *Data, size_t Size) {
  const SequenceRun Image = RunSequence(Data, Size, "Image");
  if (Image.Skipped) {
    static bool Told = false;
    if (!Told) {
      std::fprintf(stderr, "image target unavailable: %s\n", Image.SkipReason.c_str());
      Told = true;
    }
    return 0;
  }
  ReportSteps(Image);
  const SequenceRun Native = RunSequence(Data, Size, "Native");
  if (Native.Log.size() != Image.Log.size()) {
    Mismatch("native and image runs differ in length: %zu and %zu values", Native.Log.size(),
             Image.Log.size());
  }
  for (size_t Index = 0; Index < Native.Log.size(); Index++) {
    if (Native.Log[Index] != Image.Log[Index]) {
      Mismatch("native and image runs differ at value %zu: 0x%X and 0x%X", Index,
               Native.Log[Index], Image.Log[Index]);
    }
  }
  return 0;
}

} // namespace kov::fuzz
