// The virtual clock of the emulated platform: a time-stamp counter with a set frequency and
// the ACPI PM timer (3,579,545 Hz, 24 bits, wrapping) that advances with it, plus the
// interrupt flag and counts of the facilities the module used.
//
// Time advances only when the module touches the clock: every port read, PAUSE and RDTSC
// costs a set number of TSC ticks, so a run is exactly repeatable. The model is exact integer
// arithmetic: the PM timer advances by Cost x 3,579,545 / TscHz ticks per event, with the
// fraction carried to the next event, so no time is lost to rounding.
//
// A TscHz of 0 freezes only the TSC: the costs are then taken at FROZEN_TSC_COST_HZ and the
// PM timer keeps running, so a wait on the PM timer still ends.
#ifndef KOV_HOST_PEI_VIRTUAL_CLOCK_H
#define KOV_HOST_PEI_VIRTUAL_CLOCK_H

#include "firmware/foundation/PiTypes.h"

#include <deque>
#include <stdexcept>
#include <string>

namespace kov::host {

// Thrown by VirtualClock::ReadPort32 when a wait overruns PollBudget; what() names the wait.
class BusyWaitOverrun : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

constexpr UINT16 ACPI_PM_TIMER_PORT = 0x508;
constexpr UINT64 ACPI_PM_TIMER_HZ = 3579545;
// The rate at which costs turn into PM timer time while the TSC is frozen (TscHz = 0).
constexpr UINT64 FROZEN_TSC_COST_HZ = 3000000000ull;

class VirtualClock {
public:
  // ---- Settings (change at any time) ------------------------------------------------------
  UINT64 TscHz = 3000000000ull; // TSC ticks per second; 0 freezes the TSC
  UINT64 PortReadCost = 900;    // TSC ticks one port read takes
  UINT64 PortWriteCost = 900;   // TSC ticks one port write takes
  UINT64 PauseCost = 100;       // TSC ticks one PAUSE takes
  UINT64 TscReadCost = 20;      // TSC ticks one RDTSC takes
  bool PmTimerRunning = true;   // false: the PM timer reads the same value forever
  // Bits 24..31 of every computed PM timer read (garbage on some boards): the low 8 bits of
  // this value are placed there, e.g. 0xAB gives reads of 0xABxxxxxx.
  UINT32 PmUpperBits = 0;
  // Reads to return, oldest first, before the computed timer takes over again. Each entry is
  // returned as is (all 32 bits).
  std::deque<UINT32> PmScript;
  // Value ReadPort32 returns for any port other than the PM timer (the emulator serves those
  // ports from its devices instead, through ChargePortRead).
  UINT32 OtherPortValue = 0xFFFFFFFFu;
  // A broken counter for fault tests: when not 0, the PM timer reads count from 0 to
  // PmTimerPeriod - 1 and start again (instead of wrapping at 2^24), so a wait for more ticks
  // than the period sees the timer move but never arrive.
  UINT32 PmTimerPeriod = 0;
  // The longest busy wait the clock serves: port reads in a row without a TSC read between
  // them. A calibration wait polls a few hundred times (some 305,000 at a 1-tick read cost and
  // a 3 GHz TSC); a wait that reaches the budget never ends, and the next read throws
  // BusyWaitOverrun naming the wait instead of letting the caller spin until a test timeout.
  // 0: no budget.
  UINT64 PollBudget = 1000000;
  bool TraceEvents = false; // record Trace (see below)

  // Sets the TSC to Tsc and the PM timer so that it reads PmStart (low 24 bits) now. The
  // script, the settings and the counters are left as they are.
  void Reset(UINT64 Tsc, UINT32 PmStart);

  // ---- What the CPU facade sees ------------------------------------------------------------
  // Each samples first, then lets its cost pass.
  UINT64 ReadTsc(); // returns the TSC, then advances it by TscReadCost
  // The PM timer at ACPI_PM_TIMER_PORT; advances by PortReadCost. Throws BusyWaitOverrun
  // when PollBudget reads have been made since the last ReadTsc.
  UINT32 ReadPort32(UINT16 Port);
  // The time and counts of a read of a port other than the PM timer, whose value a device
  // gives: what ReadPort32 charges (budget check, PortReads, PortReadCost); may throw as it.
  void ChargePortRead(UINT16 Port);
  // The time and counts of a port write: advances by PortWriteCost; never throws.
  void ChargePortWrite();
  void Pause();             // advances by PauseCost
  void DisableInterrupts(); // counted even when interrupts are already disabled
  void EnableInterrupts();  // counted even when interrupts are already enabled
  bool InterruptsEnabled() const { return InterruptFlag; }
  void SetInterruptsEnabled(bool Enabled) { InterruptFlag = Enabled; }

  // ---- State and counters -------------------------------------------------------------------
  UINT64 Tsc() const { return TscNow; }
  // Lets Ticks TSC ticks of time pass, exactly as an event of that cost would (the TSC stays
  // put when TscHz is 0; the PM timer advances unless it is stopped).
  void Advance(UINT64 Ticks);
  UINT32 PmTimerNow() const; // the 24-bit counter value now (without the upper bits)
  unsigned PortReads = 0;
  unsigned PortWrites = 0;
  unsigned PmTimerReads = 0;
  unsigned Pauses = 0;
  unsigned TscReads = 0;
  unsigned Clis = 0;
  unsigned Stis = 0;
  UINT64 PollsSinceTscRead = 0; // port reads since the last ReadTsc
  // With TraceEvents set: one letter per event, in order: T rdtsc, R port read, W port write,
  // P pause, C cli, S sti.
  std::string Trace;
  void ResetCounters(); // zeroes every counter and clears Trace

private:
  void BeginPortRead(UINT16 Port); // the budget check and the counters of a port read

  UINT64 TscNow = 0;
  UINT32 PmCount = 0;      // PM timer ticks so far, modulo 2^32 (the low 24 bits are read)
  UINT64 PmFraction = 0;   // carried part of a PM tick, in units of 1 / PmFractionHz
  UINT64 PmFractionHz = 0; // the rate PmFraction was carried at (a change drops it)
  bool InterruptFlag = true;
};

} // namespace kov::host

#endif
