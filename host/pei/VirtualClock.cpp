#include "host/pei/VirtualClock.h"

#include <cstdio>

namespace kov::host {
namespace {

// An unsigned 128-bit value: there is no native 128-bit type on i386.
struct Uint128 {
  UINT64 Hi;
  UINT64 Lo;
};

Uint128 Multiply64x64(UINT64 Left, UINT64 Right) {
  const UINT64 L0 = Left & 0xFFFFFFFFu;
  const UINT64 L1 = Left >> 32;
  const UINT64 R0 = Right & 0xFFFFFFFFu;
  const UINT64 R1 = Right >> 32;
  const UINT64 P00 = L0 * R0;
  const UINT64 P01 = L0 * R1;
  const UINT64 P10 = L1 * R0;
  const UINT64 P11 = L1 * R1;
  const UINT64 Middle = (P00 >> 32) + (P01 & 0xFFFFFFFFu) + (P10 & 0xFFFFFFFFu);
  Uint128 Product;
  Product.Lo = (P00 & 0xFFFFFFFFu) | (Middle << 32);
  Product.Hi = P11 + (P01 >> 32) + (P10 >> 32) + (Middle >> 32);
  return Product;
}

Uint128 Add128(Uint128 Value, UINT64 Addend) {
  const UINT64 Lo = Value.Lo + Addend;
  Value.Hi += Lo < Value.Lo ? 1 : 0;
  Value.Lo = Lo;
  return Value;
}

// Long division of a 128-bit dividend by a non-zero 64-bit divisor, one bit at a time.
// Returns the low 64 bits of the quotient; the remainder is exact.
UINT64 Divide128By64(Uint128 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  UINT64 Partial = 0;
  UINT64 Quotient = 0;
  for (int Bit = 127; Bit >= 0; Bit--) {
    const UINT64 Incoming = Bit >= 64 ? (Dividend.Hi >> (Bit - 64)) & 1 : (Dividend.Lo >> Bit) & 1;
    const bool Carry = (Partial >> 63) != 0;
    Partial = (Partial << 1) | Incoming;
    // With a carry the true partial value is at least 2^64 > Divisor; the subtraction
    // modulo 2^64 gives the right (smaller than Divisor) result.
    if (Carry || Partial >= Divisor) {
      Partial -= Divisor;
      if (Bit < 64) {
        Quotient |= 1ull << Bit;
      }
    }
  }
  *Remainder = Partial;
  return Quotient;
}

} // namespace

void VirtualClock::Reset(UINT64 Tsc, UINT32 PmStart) {
  TscNow = Tsc;
  PmCount = PmStart & 0xFFFFFFu;
  PmFraction = 0;
}

void VirtualClock::Advance(UINT64 Ticks) {
  UINT64 Hz = TscHz;
  if (Hz != 0) {
    TscNow += Ticks;
  } else {
    // A zero TscHz freezes the TSC, yet costs still move the PM timer, at this rate.
    Hz = FROZEN_TSC_COST_HZ;
  }
  if (!PmTimerRunning) {
    return;
  }
  if (Hz != PmFractionHz) {
    // The fraction is a numerator over the old rate and means nothing over a new one.
    PmFraction = 0;
    PmFractionHz = Hz;
  }
  // PM ticks = (Ticks x PM rate + carried fraction) / TSC rate; the remainder is carried.
  UINT64 Whole;
  UINT64 Fraction;
  // Tests by division so that the scaled sum cannot wrap 64 bits. If Hz is three times the PM
  // rate, three one-tick advances carry Hz/3, then 2Hz/3, then give one whole PM tick.
  if (Ticks <= (~0ull - PmFraction) / ACPI_PM_TIMER_HZ) {
    const UINT64 Scaled = Ticks * ACPI_PM_TIMER_HZ + PmFraction;
    Whole = Scaled / Hz;
    Fraction = Scaled % Hz;
  } else {
    Whole =
        Divide128By64(Add128(Multiply64x64(Ticks, ACPI_PM_TIMER_HZ), PmFraction), Hz, &Fraction);
  }
  PmCount += static_cast<UINT32>(Whole);
  PmFraction = Fraction;
}

UINT32 VirtualClock::PmTimerNow() const {
  return PmTimerPeriod != 0 ? PmCount % PmTimerPeriod : PmCount & 0xFFFFFFu;
}

UINT64 VirtualClock::ReadTsc() {
  TscReads++;
  PollsSinceTscRead = 0;
  if (TraceEvents) {
    Trace += 'T';
  }
  const UINT64 Value = TscNow;
  Advance(TscReadCost);
  return Value;
}

void VirtualClock::BeginPortRead(UINT16 Port) {
  // Checked before counting: with a budget of 3, three reads pass and the fourth throws, uncounted
  // and uncharged. A budget of 0 disables the check.
  if (PollBudget != 0 && PollsSinceTscRead >= PollBudget) {
    char Message[256];
    std::snprintf(Message, sizeof(Message),
                  "virtual clock: a busy wait on port 0x%04X never ends: %llu port reads without "
                  "a TSC read between them (PollBudget); the ACPI PM timer reads 0x%06X",
                  Port, static_cast<unsigned long long>(PollsSinceTscRead), PmTimerNow());
    throw BusyWaitOverrun(Message);
  }
  PollsSinceTscRead++;
  PortReads++;
  if (TraceEvents) {
    Trace += 'R';
  }
}

void VirtualClock::ChargePortRead(UINT16 Port) {
  BeginPortRead(Port);
  Advance(PortReadCost);
}

UINT32 VirtualClock::ReadPort32(UINT16 Port) {
  BeginPortRead(Port);
  UINT32 Value = OtherPortValue;
  if (Port == ACPI_PM_TIMER_PORT) {
    PmTimerReads++;
    if (!PmScript.empty()) {
      // A scripted value is returned as it stands, without PmUpperBits, while the clock still
      // advances.
      Value = PmScript.front();
      PmScript.pop_front();
    } else {
      Value = (PmUpperBits << 24) | PmTimerNow();
    }
  }
  Advance(PortReadCost);
  return Value;
}

void VirtualClock::ChargePortWrite() {
  PortWrites++;
  if (TraceEvents) {
    Trace += 'W';
  }
  Advance(PortWriteCost);
}

// Leaves PollsSinceTscRead alone, so a polling loop that pauses still meets PollBudget.
void VirtualClock::Pause() {
  Pauses++;
  if (TraceEvents) {
    Trace += 'P';
  }
  Advance(PauseCost);
}

void VirtualClock::DisableInterrupts() {
  Clis++;
  if (TraceEvents) {
    Trace += 'C';
  }
  InterruptFlag = false;
}

void VirtualClock::EnableInterrupts() {
  Stis++;
  if (TraceEvents) {
    Trace += 'S';
  }
  InterruptFlag = true;
}

// Leaves time, settings and the interrupt flag alone; clearing the poll tally also starts a fresh
// PollBudget.
void VirtualClock::ResetCounters() {
  PortReads = 0;
  PortWrites = 0;
  PmTimerReads = 0;
  Pauses = 0;
  TscReads = 0;
  Clis = 0;
  Stis = 0;
  PollsSinceTscRead = 0;
  Trace.clear();
}

} // namespace kov::host
