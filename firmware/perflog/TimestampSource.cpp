#include "firmware/perflog/TimestampSource.h"

#include "firmware/foundation/Cpu.h"
#include "firmware/perflog/Arithmetic64.h"

namespace {

constexpr UINT32 PM_TIMER_BIT23 = 0x00800000u;

// TRUE once Current has advanced by more than TSC_CALIBRATION_TICKS past Start, counted
// modulo 2^24. Carries in a subtraction run only upward, so bit 23 of the 32-bit difference
// depends only on the low 24 bits of each operand: garbage in the upper 8 bits of a read is
// harmless, and a wrap of the 24-bit counter during the wait is handled. The answer stays
// TRUE for the next 2^23 ticks.
inline BOOLEAN WaitIsOver(UINT32 Start, UINT32 Current) {
  return ((Start + TSC_CALIBRATION_TICKS - Current) & PM_TIMER_BIT23) != 0 ? TRUE : FALSE;
}

inline VOID RestoreInterrupts(BOOLEAN WereEnabled) {
  if (WereEnabled) {
    CpuEnableInterrupts();
  } else {
    CpuDisableInterrupts();
  }
}

} // namespace

UINT64 MeasureTscFrequency(VOID) {
  const BOOLEAN InterruptsWereEnabled = CpuInterruptsEnabled();
  CpuDisableInterrupts();

  const UINT32 Start = CpuReadPort32(PM_TIMER_PORT) & PM_TIMER_MASK;
  const UINT64 T0 = CpuReadTimeStampCounter();

  // The wait is bounded so that a PM timer that does not run cannot hang the boot. A running
  // timer changes every 279.4 ns; to show one value for TSC_CALIBRATION_STALL_POLLS (65,536)
  // polls in a row, each poll would have to take under 4.3 ps, while one port input takes
  // hundreds of nanoseconds. So that many consecutive polls whose low 24 bits equal the
  // previous read mean a dead timer, which at about 1 us per poll is detected in about 65 ms.
  UINT32 Previous = Start;
  UINT32 UnchangedPolls = 0;
  for (;;) {
    const UINT32 Current = CpuReadPort32(PM_TIMER_PORT);
    if (WaitIsOver(Start, Current)) {
      break;
    }
    const UINT32 Counted = Current & PM_TIMER_MASK;
    if (Counted == Previous) {
      UnchangedPolls++;
      if (UnchangedPolls == TSC_CALIBRATION_STALL_POLLS) {
        RestoreInterrupts(InterruptsWereEnabled);
        return 0;
      }
    } else {
      UnchangedPolls = 0;
      Previous = Counted;
    }
    CpuPause();
  }
  const UINT64 T1 = CpuReadTimeStampCounter();

  const UINT64 Frequency = (T1 - T0) * TSC_CALIBRATION_MULTIPLIER;
  RestoreInterrupts(InterruptsWereEnabled);
  return Frequency;
}

UINT64 ConvertTicksToNanoseconds(UINT64 Ticks, UINT64 Frequency) {
  if (Frequency == 0) {
    return 0;
  }
  UINT64 Remainder = 0;
  const UINT64 Quotient = DivRem64(Ticks, Frequency, &Remainder);
  const UINT64 Whole = Quotient * NANOSECONDS_PER_SECOND;

  INT32 Shift = HighestSetBit64(Remainder) - TSC_SHIFT_THRESHOLD;
  if (Shift < 0) {
    Shift = 0;
  }
  // Remainder >> Shift is below 2^34, so its product with 10^9 fits 64 bits; with Shift > 0
  // the shifted frequency is still at least 2^33, because Frequency > Remainder.
  const UINT64 Fraction =
      DivRem64((Remainder >> Shift) * NANOSECONDS_PER_SECOND, Frequency >> Shift, nullptr);
  return Whole + Fraction;
}

UINT64 TscTicksToNanoseconds(UINT64 Ticks) {
  return ConvertTicksToNanoseconds(Ticks, MeasureTscFrequency());
}
