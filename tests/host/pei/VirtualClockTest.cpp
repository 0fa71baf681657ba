// The virtual clock: exact PM timer arithmetic against an independent reference, the 24-bit
// wrap and the upper bits, scripted reads, a stopped timer, a frozen TSC, and the costs,
// counters and trace of every event.
#include "host/pei/VirtualClock.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kov::host::ACPI_PM_TIMER_HZ;
using kov::host::ACPI_PM_TIMER_PORT;
using kov::host::FROZEN_TSC_COST_HZ;
using kov::host::VirtualClock;

// floor(Ticks x 3,579,545 / Hz) modulo 2^24, computed by splitting Ticks into whole seconds
// and the rest (no 128-bit intermediate, unlike the clock). Hz must stay below 5e12.
UINT32 ReferencePmTicks(UINT64 Ticks, UINT64 Hz) {
  const UINT64 Seconds = Ticks / Hz;
  const UINT64 Rest = Ticks % Hz;
  return static_cast<UINT32>(Seconds * ACPI_PM_TIMER_HZ + Rest * ACPI_PM_TIMER_HZ / Hz) & 0xFFFFFFu;
}

TEST(VirtualClockTest, Advance_ManySmallSteps_CarriesFractionsExactly) {
  struct CASE {
    UINT64 Hz;
    UINT64 Cost;
    UINT32 Steps;
  };
  const CASE Cases[] = {
      {3000000000ull, 1, 100000}, {3000000000ull, 838, 50000},   {3000000000ull, 1000, 12345},
      {1000000000ull, 7, 100000}, {2958300000ull, 300000, 3000}, {ACPI_PM_TIMER_HZ, 1, 5000},
      {1000000ull, 3, 40000},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(::testing::Message() << Case.Hz << " Hz, cost " << Case.Cost);
    VirtualClock Clock;
    Clock.TscHz = Case.Hz;
    for (UINT32 Step = 1; Step <= Case.Steps; Step++) {
      Clock.Advance(Case.Cost);
      if (Step % 997 == 0 || Step == Case.Steps) {
        ASSERT_EQ(Clock.PmTimerNow(), ReferencePmTicks(Step * Case.Cost, Case.Hz))
            << "step " << Step;
      }
    }
    EXPECT_EQ(Clock.Tsc(), Case.Steps * Case.Cost);
  }
}

TEST(VirtualClockTest, Advance_HugeStep_UsesFullPrecision) {
  for (const UINT64 Ticks : {1ull << 40, 1ull << 62, ~0ull}) {
    SCOPED_TRACE(Ticks);
    VirtualClock Clock;
    Clock.Advance(Ticks);
    EXPECT_EQ(Clock.PmTimerNow(), ReferencePmTicks(Ticks, Clock.TscHz));
    EXPECT_EQ(Clock.Tsc(), Ticks);
  }
  // A slow TSC: each tick is several PM ticks.
  VirtualClock Slow;
  Slow.TscHz = 1000;
  Slow.Advance(1ull << 50);
  EXPECT_EQ(Slow.PmTimerNow(), ReferencePmTicks(1ull << 50, 1000));
}

TEST(VirtualClockTest, ReadPort32_PmTimer_WrapsAt24BitsWithUpperBits) {
  VirtualClock Clock;
  Clock.PortReadCost = 0;
  Clock.Reset(0, 0xFFFFF0);
  EXPECT_EQ(Clock.ReadPort32(ACPI_PM_TIMER_PORT), 0xFFFFF0u);
  // 0x20 PM ticks at 3 GHz.
  Clock.Advance(0x20 * 3000000000ull / ACPI_PM_TIMER_HZ + 1);
  EXPECT_EQ(Clock.PmTimerNow(), 0x000010u);
  Clock.PmUpperBits = 0xAB;
  EXPECT_EQ(Clock.ReadPort32(ACPI_PM_TIMER_PORT), 0xAB000010u);
  EXPECT_EQ(Clock.PmTimerNow(), 0x000010u);
  // Reset takes only the low 24 bits of the start.
  Clock.Reset(0, 0x12FFFFFE);
  EXPECT_EQ(Clock.PmTimerNow(), 0xFFFFFEu);
}

TEST(VirtualClockTest, ReadPort32_Script_ReturnsEntriesAsIsThenTheTimer) {
  VirtualClock Clock;
  Clock.Reset(0, 0x100);
  Clock.PmUpperBits = 0x01;
  Clock.PmScript = {0xDEADBEEF, 0x00000005};
  EXPECT_EQ(Clock.ReadPort32(ACPI_PM_TIMER_PORT), 0xDEADBEEFu);
  EXPECT_EQ(Clock.ReadPort32(ACPI_PM_TIMER_PORT), 0x00000005u);
  EXPECT_TRUE(Clock.PmScript.empty());
  // Time passed during the scripted reads as well.
  EXPECT_EQ(Clock.Tsc(), 2 * Clock.PortReadCost);
  const UINT32 Expected =
      (0x100 + ReferencePmTicks(2 * Clock.PortReadCost, Clock.TscHz)) | 0x01000000u;
  EXPECT_EQ(Clock.ReadPort32(ACPI_PM_TIMER_PORT), Expected);
  EXPECT_EQ(Clock.PmTimerReads, 3u);
  // Another port: its fixed value, not the script.
  Clock.PmScript = {7};
  EXPECT_EQ(Clock.ReadPort32(0x60), 0xFFFFFFFFu);
  Clock.OtherPortValue = 0x12;
  EXPECT_EQ(Clock.ReadPort32(0x60), 0x12u);
  EXPECT_EQ(Clock.PmScript.size(), 1u);
  EXPECT_EQ(Clock.PortReads, 5u);
  EXPECT_EQ(Clock.PmTimerReads, 3u);
}

TEST(VirtualClockTest, PmTimerRunning_False_FreezesAndResumesWithoutAJump) {
  VirtualClock Clock;
  Clock.Reset(0, 0x500);
  Clock.Advance(3000000);
  const UINT32 AtStop = Clock.PmTimerNow();
  EXPECT_GT(AtStop, 0x500u);
  Clock.PmTimerRunning = false;
  for (int Read = 0; Read < 100; Read++) {
    EXPECT_EQ(Clock.ReadPort32(ACPI_PM_TIMER_PORT), AtStop);
  }
  Clock.Advance(3000000000ull);
  EXPECT_EQ(Clock.PmTimerNow(), AtStop);
  const UINT64 TscAtResume = Clock.Tsc();
  EXPECT_EQ(TscAtResume, 3000000 + 100 * Clock.PortReadCost + 3000000000ull);
  Clock.PmTimerRunning = true;
  Clock.Advance(3000000);
  // The part of a tick carried at the stop still counts.
  EXPECT_EQ(Clock.PmTimerNow(), (0x500 + ReferencePmTicks(6000000, Clock.TscHz)) & 0xFFFFFFu);
}

TEST(VirtualClockTest, PollBudget_ReadsWithoutATscRead_ThrowNamingTheWait) {
  VirtualClock Clock;
  Clock.PollBudget = 5;
  for (int Round = 0; Round < 3; Round++) {
    // A TSC read ends a wait: the next five reads are a new one.
    Clock.ReadTsc();
    for (int Read = 0; Read < 5; Read++) {
      Clock.ReadPort32(ACPI_PM_TIMER_PORT);
    }
  }
  const unsigned Reads = Clock.PortReads;
  try {
    Clock.ReadPort32(ACPI_PM_TIMER_PORT);
    FAIL() << "the sixth read of a wait did not throw";
  } catch (const kov::host::BusyWaitOverrun &Overrun) {
    EXPECT_NE(std::string(Overrun.what()).find("busy wait on port 0x0508 never ends: 5 port reads"),
              std::string::npos)
        << Overrun.what();
  }
  EXPECT_EQ(Clock.PortReads, Reads) << "the refused read was served";
  Clock.PollBudget = 0; // no budget
  for (int Read = 0; Read < 100; Read++) {
    Clock.ReadPort32(ACPI_PM_TIMER_PORT);
  }
}

TEST(VirtualClockTest, PmTimerPeriod_CounterRestartsEveryPeriodTicks) {
  VirtualClock Clock;
  Clock.PortReadCost = 0;
  Clock.PmTimerPeriod = 300;
  Clock.Reset(0, 0);
  const UINT64 TicksPerPm = 3000000000ull / ACPI_PM_TIMER_HZ + 1; // a little over one PM tick
  UINT32 Highest = 0;
  unsigned Changes = 0;
  UINT32 Last = Clock.ReadPort32(ACPI_PM_TIMER_PORT);
  for (int Step = 0; Step < 2000; Step++) {
    Clock.Advance(TicksPerPm);
    const UINT32 Now = Clock.ReadPort32(ACPI_PM_TIMER_PORT);
    Highest = Now > Highest ? Now : Highest;
    Changes += Now != Last ? 1 : 0;
    Last = Now;
  }
  EXPECT_EQ(Highest, 299u);
  EXPECT_GT(Changes, 1900u) << "the broken counter must keep moving";
}

TEST(VirtualClockTest, TscHzZero_FreezesTheTscOnly) {
  VirtualClock Clock;
  Clock.Reset(5000, 0);
  Clock.TscHz = 0;
  EXPECT_EQ(Clock.ReadTsc(), 5000u);
  EXPECT_EQ(Clock.ReadTsc(), 5000u);
  Clock.Pause();
  Clock.ReadPort32(ACPI_PM_TIMER_PORT);
  Clock.Advance(FROZEN_TSC_COST_HZ); // one second at the frozen-cost rate
  EXPECT_EQ(Clock.Tsc(), 5000u);
  const UINT64 Spent =
      2 * Clock.TscReadCost + Clock.PauseCost + Clock.PortReadCost + FROZEN_TSC_COST_HZ;
  EXPECT_EQ(Clock.PmTimerNow(), ReferencePmTicks(Spent, FROZEN_TSC_COST_HZ));
  Clock.TscHz = 3000000000ull;
  EXPECT_EQ(Clock.ReadTsc(), 5000u);
  EXPECT_EQ(Clock.Tsc(), 5000u + Clock.TscReadCost);
}

TEST(VirtualClockTest, Events_EachCostCounterAndTraceLetter) {
  VirtualClock Clock;
  Clock.TscReadCost = 3;
  Clock.PortReadCost = 50;
  Clock.PauseCost = 7;
  Clock.TraceEvents = true;
  Clock.Reset(100, 0);
  EXPECT_EQ(Clock.ReadTsc(), 100u); // sampled before its cost
  EXPECT_EQ(Clock.ReadTsc(), 103u);
  Clock.DisableInterrupts();
  EXPECT_FALSE(Clock.InterruptsEnabled());
  Clock.DisableInterrupts();
  Clock.ReadPort32(ACPI_PM_TIMER_PORT);
  Clock.Pause();
  Clock.ReadPort32(0x80);
  Clock.EnableInterrupts();
  EXPECT_TRUE(Clock.InterruptsEnabled());
  Clock.SetInterruptsEnabled(false); // not an event
  EXPECT_EQ(Clock.Tsc(), 100u + 2 * 3 + 2 * 50 + 7);
  EXPECT_EQ(Clock.Trace, "TTCCRPRS");
  EXPECT_EQ(Clock.TscReads, 2u);
  EXPECT_EQ(Clock.Clis, 2u);
  EXPECT_EQ(Clock.Stis, 1u);
  EXPECT_EQ(Clock.Pauses, 1u);
  EXPECT_EQ(Clock.PortReads, 2u);
  EXPECT_EQ(Clock.PmTimerReads, 1u);
  Clock.ResetCounters();
  EXPECT_EQ(Clock.TscReads + Clock.Clis + Clock.Stis + Clock.Pauses + Clock.PortReads +
                Clock.PmTimerReads,
            0u);
  EXPECT_EQ(Clock.Trace, "");
  Clock.TraceEvents = false;
  Clock.Pause();
  EXPECT_EQ(Clock.Trace, "");
  EXPECT_EQ(Clock.Pauses, 1u);
}

TEST(VirtualClockTest, Defaults_CalibrationWait_TakesAFewHundredPolls) {
  // The calibration's wait: read, then poll (PAUSE, read) until 364 PM ticks have passed.
  VirtualClock Clock;
  Clock.Reset(0, 0xFFFF00); // across the wrap
  const UINT32 Start = Clock.ReadPort32(ACPI_PM_TIMER_PORT) & 0xFFFFFFu;
  const UINT64 T0 = Clock.ReadTsc();
  unsigned Polls = 0;
  for (;;) {
    Polls++;
    const UINT32 Current = Clock.ReadPort32(ACPI_PM_TIMER_PORT);
    if (((Start + 363 - Current) & 0x800000u) != 0) {
      break;
    }
    Clock.Pause();
    ASSERT_LT(Polls, 100000u);
  }
  const UINT64 Ticks = Clock.ReadTsc() - T0;
  EXPECT_GE(Polls, 200u);
  EXPECT_LE(Polls, 600u);
  // 364 PM ticks are 101.69 us, 305,067 TSC ticks at 3 GHz; the wait overshoots by at most
  // one poll and starts one timer read before T0.
  const UINT64 Exact = 364 * 3000000000ull / ACPI_PM_TIMER_HZ;
  const UINT64 Poll = Clock.PortReadCost + Clock.PauseCost;
  EXPECT_GE(Ticks + Clock.PortReadCost, Exact);
  EXPECT_LE(Ticks, Exact + Poll + Clock.TscReadCost);
}

} // namespace
