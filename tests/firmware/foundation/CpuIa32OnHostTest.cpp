// The firmware backend's reads that a user process can make: PUSHFD is unprivileged, and the
// interrupt flag is always set in ring 3, so the backend must report interrupts enabled here.
// (CLI, STI and IN fault outside ring 0; the image tests run them under the runner.)
#include "firmware/foundation/Cpu.h"

#include <gtest/gtest.h>

namespace {

TEST(CpuIa32OnHost, InterruptsEnabled_InAUserProcess_ReadsTheFlagSet) {
  EXPECT_EQ(CpuInterruptsEnabled(), TRUE);
}

} // namespace
