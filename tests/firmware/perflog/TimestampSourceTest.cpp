// The calibration against the emulator's virtual clock, and the conversion to nanoseconds.
//
// Scripted PM timer reads (VirtualClock::PmScript) fix exactly which poll ends the wait; the
// clock's event trace shows the order of CLI/STI, timer reads, PAUSEs and counter reads.
#include "firmware/perflog/TimestampSource.h"

#include "host/pei/PeiEmulator.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using kov::host::PeiEmulator;
using kov::host::VirtualClock;

constexpr UINT64 TWO_33 = 1ull << 33;
constexpr UINT64 TWO_34 = 1ull << 34;

// Clock costs used wherever a test predicts the counter difference over the wait.
constexpr UINT64 TSC_READ_COST = 20;
constexpr UINT64 PORT_READ_COST = 900;
constexpr UINT64 PAUSE_COST = 100;

// The events of one calibration whose wait takes Polls timer reads and ends normally.
std::string CalibrationTrace(unsigned Polls, bool InterruptsWereEnabled) {
  std::string Trace = "CRTR";
  for (unsigned Poll = 1; Poll < Polls; Poll++) {
    Trace += "PR";
  }
  Trace += 'T';
  Trace += InterruptsWereEnabled ? 'S' : 'C';
  return Trace;
}

// The events of one calibration that gives up after Polls timer reads.
std::string StalledTrace(unsigned Polls, bool InterruptsWereEnabled) {
  std::string Trace = "CRTR";
  for (unsigned Poll = 1; Poll < Polls; Poll++) {
    Trace += "PR";
  }
  Trace += InterruptsWereEnabled ? 'S' : 'C';
  return Trace;
}

// Counter ticks between the two counter reads of a wait of Polls timer reads.
UINT64 CounterTicksOverWait(unsigned Polls) {
  return TSC_READ_COST + Polls * PORT_READ_COST + (Polls - 1) * PAUSE_COST;
}

class TimestampSourceTest : public ::testing::Test {
protected:
  void SetUp() override {
    Clock.TscReadCost = TSC_READ_COST;
    Clock.PortReadCost = PORT_READ_COST;
    Clock.PauseCost = PAUSE_COST;
    Clock.TraceEvents = true;
    Clock.ResetCounters();
    Clock.Trace.clear();
  }

  // Scripts a wait: the start read, then the polls.
  void Script(UINT32 Start, const std::vector<UINT32> &Polls) {
    Clock.PmScript.clear();
    Clock.PmScript.push_back(Start);
    Clock.PmScript.insert(Clock.PmScript.end(), Polls.begin(), Polls.end());
  }

  // Makes the next calibration measure exactly Frequency = Difference x 9861: every cost but
  // the one timer poll's is 0, and the poll ends the wait.
  void ScriptFrequencyOf(UINT64 Difference) {
    Clock.TscReadCost = 0;
    Clock.PauseCost = 0;
    Clock.PortReadCost = Difference;
    Script(0x1234, {0x1234 + 364});
  }

  PeiEmulator Emu;
  VirtualClock &Clock = Emu.Clock();
};

TEST_F(TimestampSourceTest, MeasureTscFrequency_ScriptedTimer_EndsAtFirstReadPast363Ticks) {
  struct CASE {
    const char *Name;
    UINT32 Start;              // the first read, upper bits included
    std::vector<UINT32> Polls; // the reads after it
    unsigned ExpectedPolls;    // the read that ends the wait
  };
  const CASE Cases[] = {
      {"363 ticks on continues, 364 ends",
       0x1000,
       {0x1001, 0x1000 + 363, 0x1000 + 364, 0x1000 + 365},
       3},
      {"the first poll can end the wait", 0x10, {0x10 + 1000, 0x10 + 1001}, 1},
      {"wrap: 0x00015B continues, 0x00015C ends",
       0xFFFFF0,
       {0xFFFFF8, 0x000005, 0x00015B, 0x00015C, 0x00015D},
       4},
      {"wrap: a later count ends", 0xFFFFF0, {0x00015B, 0x000200}, 2},
      {"wrap: 364 ticks on is exactly 0", 0xFFFE94, {0xFFFFFF, 0x000000}, 2},
      {"a read behind Start continues", 0x2000, {0x1FFF, 0x2000 + 364}, 2},
      {"2^23 or more past the end looks early",
       0x100,
       {0x100 + 364 + 0x800000, 0x100 + 363 + 0x800000},
       2},
      {"upper 8 bits ignored", 0xAB000500, {0xFF000500 + 363, 0x01000500 + 364}, 2},
      {"upper 8 bits ignored across the wrap", 0x5AFFFFF0, {0xFF00015B, 0x0000015C}, 2},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    Script(Case.Start, Case.Polls);
    const UINT64 Frequency = MeasureTscFrequency();
    EXPECT_EQ(Frequency, CounterTicksOverWait(Case.ExpectedPolls) * 9861);
    EXPECT_EQ(Clock.PmTimerReads, 1 + Case.ExpectedPolls);
    EXPECT_EQ(Clock.PmScript.size(), Case.Polls.size() - Case.ExpectedPolls);
    EXPECT_EQ(Clock.Pauses, Case.ExpectedPolls - 1);
    EXPECT_EQ(Clock.TscReads, 2u);
    EXPECT_EQ(Clock.Trace, CalibrationTrace(Case.ExpectedPolls, true));
  }
}

TEST_F(TimestampSourceTest, MeasureTscFrequency_CounterDifference_GivesDifferenceTimes9861) {
  ScriptFrequencyOf(300000);
  EXPECT_EQ(MeasureTscFrequency(), 2958300000ull);

  // The difference is taken modulo 2^64: a counter that wraps during the wait still counts.
  ScriptFrequencyOf(300000);
  Clock.Reset(~0ull - 1000, 0x1234);
  Script(0x1234, {0x1234 + 364});
  EXPECT_EQ(MeasureTscFrequency(), 2958300000ull);

  ScriptFrequencyOf(0);
  EXPECT_EQ(MeasureTscFrequency(), 0u);
}

TEST_F(TimestampSourceTest, MeasureTscFrequency_RunningTimerAcrossWrap_MeasuresTheCounterRate) {
  for (const UINT64 TscHz : {1000000000ull, 3000000000ull, 5000000000ull}) {
    SCOPED_TRACE(TscHz);
    SetUp();
    Clock.TscHz = TscHz;
    Clock.Reset(123456789, 0xFFFF00);
    const UINT64 Frequency = MeasureTscFrequency();
    // The wait lasts between 364 and 365 timer ticks plus one poll, which 9861 per tick
    // scales to slightly above the counter rate.
    EXPECT_GT(Frequency, TscHz);
    EXPECT_LT(Frequency, TscHz + TscHz / 100);
    EXPECT_EQ(Frequency % 9861, 0u);
    EXPECT_EQ(Clock.Trace, CalibrationTrace(Clock.PmTimerReads - 1, true));
  }
}

TEST_F(TimestampSourceTest, MeasureTscFrequency_AnyInterruptState_IsRestoredOnEveryPath) {
  for (const bool Enabled : {true, false}) {
    for (const bool TimerRuns : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << "interrupts " << Enabled << ", timer runs " << TimerRuns);
      SetUp();
      Clock.SetInterruptsEnabled(Enabled);
      Clock.PmTimerRunning = TimerRuns;
      const UINT64 Frequency = MeasureTscFrequency();
      EXPECT_EQ(Frequency != 0, TimerRuns);
      EXPECT_EQ(Clock.InterruptsEnabled(), Enabled);
      ASSERT_FALSE(Clock.Trace.empty());
      EXPECT_EQ(Clock.Trace.front(), 'C');
      EXPECT_EQ(Clock.Trace.back(), Enabled ? 'S' : 'C');
      EXPECT_EQ(Clock.Stis, Enabled ? 1u : 0u);
      EXPECT_EQ(Clock.Clis, Enabled ? 1u : 2u);
    }
  }
}

TEST_F(TimestampSourceTest, MeasureTscFrequency_FrozenTimer_GivesZeroAfterExactlyTheBound) {
  for (const bool Enabled : {true, false}) {
    SetUp();
    Clock.SetInterruptsEnabled(Enabled);
    Clock.PmTimerRunning = false;
    EXPECT_EQ(MeasureTscFrequency(), 0u);
    EXPECT_EQ(Clock.PmTimerReads, 1 + TSC_CALIBRATION_STALL_POLLS);
    EXPECT_EQ(Clock.Pauses, TSC_CALIBRATION_STALL_POLLS - 1);
    EXPECT_EQ(Clock.TscReads, 1u);
    EXPECT_EQ(Clock.InterruptsEnabled(), Enabled);
    EXPECT_EQ(Clock.Trace, StalledTrace(TSC_CALIBRATION_STALL_POLLS, Enabled));
  }
}

TEST_F(TimestampSourceTest, MeasureTscFrequency_StallBound_CountsConsecutiveEqualLowBits) {
  const UINT32 S = 0x400;
  struct CASE {
    const char *Name;
    UINT32 Start;
    std::vector<UINT32> Polls;
    bool GivesUp;
    unsigned ExpectedPolls;
  };
  std::vector<CASE> Cases;
  {
    // One poll short of the bound, then the timer moves on: the count starts again.
    CASE Case{"one short of the bound, twice", S, {}, false, 0};
    Case.Polls.insert(Case.Polls.end(), TSC_CALIBRATION_STALL_POLLS - 1, S);
    Case.Polls.push_back(S + 1);
    Case.Polls.insert(Case.Polls.end(), TSC_CALIBRATION_STALL_POLLS - 1, S + 1);
    Case.Polls.push_back(S + 364);
    Case.ExpectedPolls = static_cast<unsigned>(Case.Polls.size());
    Cases.push_back(Case);
  }
  {
    // Equal to the previous read, not to Start, is what counts.
    CASE Case{"stuck after one tick", S, {S + 5}, true, 0};
    Case.Polls.insert(Case.Polls.end(), TSC_CALIBRATION_STALL_POLLS, S + 5);
    Case.Polls.push_back(S + 364);
    Case.ExpectedPolls = 1 + TSC_CALIBRATION_STALL_POLLS;
    Cases.push_back(Case);
  }
  {
    // Changing garbage in the upper 8 bits, the start read's included, does not make a stuck
    // timer look alive.
    CASE Case{
        "stuck with changing upper bits", 0xEE000000u | S, {}, true, TSC_CALIBRATION_STALL_POLLS};
    for (UINT32 Poll = 0; Poll < TSC_CALIBRATION_STALL_POLLS; Poll++) {
      Case.Polls.push_back((Poll << 24) | S);
    }
    Case.Polls.push_back(S + 364);
    Cases.push_back(Case);
  }
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    Script(Case.Start, Case.Polls);
    const UINT64 Frequency = MeasureTscFrequency();
    EXPECT_EQ(Clock.PmTimerReads, 1 + Case.ExpectedPolls);
    EXPECT_EQ(Clock.Pauses, Case.ExpectedPolls - 1);
    if (Case.GivesUp) {
      EXPECT_EQ(Frequency, 0u);
      EXPECT_EQ(Clock.TscReads, 1u);
    } else {
      EXPECT_EQ(Frequency, CounterTicksOverWait(Case.ExpectedPolls) * 9861);
      EXPECT_EQ(Clock.TscReads, 2u);
    }
    EXPECT_TRUE(Clock.InterruptsEnabled());
  }
}

// ---- Conversion ----------------------------------------------------------------------------

// 64 x 64 -> 128-bit product as (High, Low), from 32-bit parts.
struct WIDE {
  UINT64 High;
  UINT64 Low;
};

WIDE Multiply(UINT64 A, UINT64 B) {
  const UINT64 A0 = A & 0xFFFFFFFFu, A1 = A >> 32, B0 = B & 0xFFFFFFFFu, B1 = B >> 32;
  const UINT64 P00 = A0 * B0, P01 = A0 * B1, P10 = A1 * B0, P11 = A1 * B1;
  const UINT64 Middle = (P00 >> 32) + (P01 & 0xFFFFFFFFu) + (P10 & 0xFFFFFFFFu);
  return {P11 + (P01 >> 32) + (P10 >> 32) + (Middle >> 32), (Middle << 32) | (P00 & 0xFFFFFFFFu)};
}

bool LessOrEqual(const WIDE &Left, const WIDE &Right) {
  return Left.High < Right.High || (Left.High == Right.High && Left.Low <= Right.Low);
}

// Exact floor(T x 10^9 / F) modulo 2^64 where the remainder's product fits 64 bits.
UINT64 ExactNanoseconds(UINT64 Ticks, UINT64 Frequency) {
  const UINT64 Remainder = Ticks % Frequency;
  return (Ticks / Frequency) * 1000000000ull + Remainder * 1000000000ull / Frequency;
}

TEST(ConvertTicksToNanoseconds, KnownValues_GiveNanoseconds) {
  struct CASE {
    UINT64 Ticks;
    UINT64 Frequency;
    UINT64 Expected;
  };
  const CASE Cases[] = {
      {0, 2958300000ull, 0},
      {2958300000ull, 2958300000ull, 1000000000ull},
      {2958300000ull - 1, 2958300000ull, 999999999ull},
      {3 * 2958300000ull + 1479150000ull, 2958300000ull, 3500000000ull},
      {1, 1, 1000000000ull},
      {~0ull, 1, ~0ull * 1000000000ull}, // the whole part wraps modulo 2^64
      {~0ull, ~0ull, 1000000000ull},
      // Shifted paths: the dropped low bits lift the result one above the exact floor
      // (999,999,999 in both): S = 2 here, and S = 30 for the widest remainder.
      {1ull << 35, (1ull << 35) + 1, 1000000000ull},
      {~0ull - 1, ~0ull, 1000000000ull},
      {TWO_34 - 1, TWO_34, 999999999ull}, // remainder just below 2^34: not shifted
      // A frequency of 0 converts everything to 0 instead of dividing by zero.
      {0, 0, 0},
      {123456789, 0, 0},
      {~0ull, 0, 0},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(ConvertTicksToNanoseconds(Case.Ticks, Case.Frequency), Case.Expected)
        << Case.Ticks << " ticks at " << Case.Frequency << " Hz";
  }
}

TEST(ConvertTicksToNanoseconds, RemainderBelow2To34_IsExactFloor) {
  std::mt19937_64 Random(0x5EED0101);
  for (int Index = 0; Index < 300000; Index++) {
    // Frequencies up to 2^33 keep every remainder below 2^34; wider ones are tried with
    // counter values whose remainder happens to stay below it.
    const UINT64 Frequency = Index % 2 == 0 ? Random() % TWO_33 + 1 : Random() >> (Random() % 64);
    const UINT64 Ticks = Index % 3 == 0 ? Random() : Random() >> (Random() % 64);
    if (Frequency == 0 || Ticks % Frequency >= TWO_34) {
      continue;
    }
    ASSERT_EQ(ConvertTicksToNanoseconds(Ticks, Frequency), ExactNanoseconds(Ticks, Frequency))
        << Ticks << " ticks at " << Frequency << " Hz";
  }
}

TEST(ConvertTicksToNanoseconds, ShiftedRemainder_IsWithinOneOfExactFloor) {
  std::mt19937_64 Random(0x5EED0102);
  unsigned Checked = 0;
  while (Checked < 300000) {
    const UINT64 Frequency = (Random() >> (Random() % 30)) | TWO_34;
    const UINT64 Ticks = Random();
    const UINT64 Remainder = Ticks % Frequency;
    if (Remainder < TWO_34) {
      continue;
    }
    Checked++;
    const UINT64 Result = ConvertTicksToNanoseconds(Ticks, Frequency);
    const UINT64 Fraction = Result - (Ticks / Frequency) * 1000000000ull;
    ASSERT_LT(Fraction, 1000000001ull);
    // |Fraction - floor(X / F)| <= 1 with X = Remainder x 10^9:
    // (Fraction - 1) x F <= X < (Fraction + 2) x F.
    const WIDE Scaled = Multiply(Remainder, 1000000000ull);
    if (Fraction > 0) {
      ASSERT_TRUE(LessOrEqual(Multiply(Fraction - 1, Frequency), Scaled))
          << Ticks << " ticks at " << Frequency << " Hz gave " << Result;
    }
    ASSERT_FALSE(LessOrEqual(Multiply(Fraction + 2, Frequency), Scaled))
        << Ticks << " ticks at " << Frequency << " Hz gave " << Result;
  }
}

TEST_F(TimestampSourceTest, TscTicksToNanoseconds_CalibratedFrequency_ConvertsWithIt) {
  struct CASE {
    UINT64 Ticks;
    UINT64 Expected;
  };
  const CASE Cases[] = {{0, 0},
                        {2958300000ull, 1000000000ull},
                        {2958300000ull - 1, 999999999ull},
                        {10 * 2958300000ull + 2958300, 10001000000ull}};
  for (const CASE &Case : Cases) {
    SetUp();
    ScriptFrequencyOf(300000);
    EXPECT_EQ(TscTicksToNanoseconds(Case.Ticks), Case.Expected) << Case.Ticks;
    // One calibration per conversion, and nothing cached from the one before.
    EXPECT_EQ(Clock.PmTimerReads, 2u);
    EXPECT_EQ(Clock.TscReads, 2u);
  }
}

TEST_F(TimestampSourceTest, TscTicksToNanoseconds_NoFrequency_GivesZero) {
  Clock.PmTimerRunning = false;
  EXPECT_EQ(TscTicksToNanoseconds(1ull << 40), 0u);
  EXPECT_TRUE(Clock.InterruptsEnabled());

  SetUp();
  ScriptFrequencyOf(0); // the counter does not advance during the wait
  EXPECT_EQ(TscTicksToNanoseconds(~0ull), 0u);
  EXPECT_TRUE(Clock.InterruptsEnabled());
}

} // namespace
