// The virtual clock of the emulated platform: a time-stamp counter with a set frequency and
// the ACPI PM timer (3,579,545 Hz, 24 bits, wrapping) that advances with it, plus the
// interrupt flag and counts of the facilities the module used.
//
// Time advances only when the module touches the clock: every port read, PAUSE and RDTSC
// costs a set number of TSC ticks, so a run is exactly repeatable.
#ifndef KOV_HOST_PEI_VIRTUAL_CLOCK_H
#define KOV_HOST_PEI_VIRTUAL_CLOCK_H

#include "foundation/PiTypes.h"

#include <deque>
#include <string>

namespace kov::host {

constexpr UINT16 ACPI_PM_TIMER_PORT = 0x508;
constexpr UINT64 ACPI_PM_TIMER_HZ = 3579545;

class VirtualClock {
public:
  // ---- Settings (change at any time) ------------------------------------------------------
  UINT64 TscHz = 3000000000ull;  // TSC ticks per second; 0 freezes the TSC
  UINT64 PortReadCost = 900;     // TSC ticks one port read takes
  UINT64 PauseCost = 100;        // TSC ticks one PAUSE takes
  UINT64 TscReadCost = 20;       // TSC ticks one RDTSC takes
  bool PmTimerRunning = true;    // false: the PM timer reads the same value forever
  UINT32 PmUpperBits = 0;        // bits 24..31 of every PM timer read (garbage on some boards)
  // Reads to return, oldest first, before the computed timer takes over again. Each entry is
  // returned as is (all 32 bits).
  std::deque<UINT32> PmScript;
  // Value returned by a 32-bit read of any port other than the PM timer.
  UINT32 OtherPortValue = 0xFFFFFFFFu;
  bool TraceEvents = false;      // record Trace (see below)

  // Sets the TSC to Tsc and the PM timer so that it reads Start (low 24 bits) now.
  void Reset(UINT64 Tsc, UINT32 PmStart);

  // ---- What the CPU facade sees ------------------------------------------------------------
  UINT64 ReadTsc();               // returns the TSC, then advances it by TscReadCost
  UINT32 ReadPort32(UINT16 Port); // PM timer at ACPI_PM_TIMER_PORT; advances by PortReadCost
  void Pause();                   // advances by PauseCost
  void DisableInterrupts();
  void EnableInterrupts();
  bool InterruptsEnabled() const { return InterruptFlag; }
  void SetInterruptsEnabled(bool Enabled) { InterruptFlag = Enabled; }

  // ---- State and counters -------------------------------------------------------------------
  UINT64 Tsc() const { return TscNow; }
  void Advance(UINT64 Ticks) { TscNow += Ticks; }
  UINT32 PmTimerNow() const;      // the 24-bit counter value at the current TSC
  unsigned PortReads = 0;
  unsigned PmTimerReads = 0;
  unsigned Pauses = 0;
  unsigned TscReads = 0;
  unsigned Clis = 0;
  unsigned Stis = 0;
  // With TraceEvents set: one letter per event, in order: T rdtsc, R port read, P pause,
  // C cli, S sti.
  std::string Trace;
  void ResetCounters();

private:
  UINT64 TscNow = 0;
  UINT64 TscAtPmZero = 0; // TSC at which the (unwrapped) PM count was PmBase
  UINT32 PmBase = 0;
  UINT32 FrozenPm = 0;
  bool InterruptFlag = true;
};

} // namespace kov::host

#endif
