#include "perf/Arithmetic64.h"

namespace {

inline UINT32 LowHalf(UINT64 Value) {
  return static_cast<UINT32>(Value);
}
inline UINT32 HighHalf(UINT64 Value) {
  return static_cast<UINT32>(Value >> 32);
}
inline UINT64 Join(UINT32 High, UINT32 Low) {
  return (static_cast<UINT64>(High) << 32) | Low;
}

// (High:Low) div Divisor where High < Divisor, so the quotient fits 32 bits. Schoolbook
// division in base 2^16 (Knuth's algorithm D): the divisor is normalised so that its top bit
// is set, and each of the two 16-bit quotient digits is estimated from a 32-bit by 16-bit
// division and corrected at most twice. *Remainder receives the remainder, below Divisor.
UINT32 DivideNarrow(UINT32 High, UINT32 Low, UINT32 Divisor, UINT32 *Remainder) {
  constexpr UINT32 DIGIT = 0x10000u;
  const INT32 Shift = 31 - HighestSetBit64(Divisor);
  const UINT32 Normalised = Divisor << Shift;
  const UINT32 DivisorHigh = Normalised >> 16;
  const UINT32 DivisorLow = Normalised & 0xFFFFu;
  // High < Divisor, so the shifted-out bits of High are zero and Top holds all of it.
  const UINT32 Top = Shift == 0 ? High : (High << Shift) | (Low >> (32 - Shift));
  const UINT32 Bottom = Low << Shift;
  const UINT32 BottomHigh = Bottom >> 16;
  const UINT32 BottomLow = Bottom & 0xFFFFu;

  UINT32 Digit1 = Top / DivisorHigh;
  UINT32 Rest = Top - Digit1 * DivisorHigh;
  while (Digit1 >= DIGIT || Digit1 * DivisorLow > ((Rest << 16) | BottomHigh)) {
    Digit1--;
    Rest += DivisorHigh;
    if (Rest >= DIGIT) {
      break;
    }
  }
  // Top:BottomHigh minus Digit1 x Normalised; the true value is below Normalised, so the
  // 32-bit wrap-around arithmetic gives it exactly.
  const UINT32 Middle = (Top << 16) + BottomHigh - Digit1 * Normalised;

  UINT32 Digit0 = Middle / DivisorHigh;
  Rest = Middle - Digit0 * DivisorHigh;
  while (Digit0 >= DIGIT || Digit0 * DivisorLow > ((Rest << 16) | BottomLow)) {
    Digit0--;
    Rest += DivisorHigh;
    if (Rest >= DIGIT) {
      break;
    }
  }
  *Remainder = ((Middle << 16) + BottomLow - Digit0 * Normalised) >> Shift;
  return (Digit1 << 16) + Digit0;
}

} // namespace

INT32 HighestSetBit32(UINT32 Value) {
  if (Value == 0) {
    return -1;
  }
  INT32 Index = 0;
  if ((Value & 0xFFFF0000u) != 0) {
    Value >>= 16;
    Index += 16;
  }
  if ((Value & 0xFF00u) != 0) {
    Value >>= 8;
    Index += 8;
  }
  if ((Value & 0xF0u) != 0) {
    Value >>= 4;
    Index += 4;
  }
  if ((Value & 0xCu) != 0) {
    Value >>= 2;
    Index += 2;
  }
  if ((Value & 0x2u) != 0) {
    Index += 1;
  }
  return Index;
}

INT32 HighestSetBit64(UINT64 Value) {
  const UINT32 High = HighHalf(Value);
  if (High != 0) {
    return 32 + HighestSetBit32(High);
  }
  return HighestSetBit32(LowHalf(Value));
}

UINT64 DivRem64By32(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
  const UINT32 High = HighHalf(Dividend);
  const UINT32 QuotientHigh = High / Divisor;
  UINT32 Partial = 0;
  const UINT32 QuotientLow = DivideNarrow(High % Divisor, LowHalf(Dividend), Divisor, &Partial);
  if (Remainder != nullptr) {
    *Remainder = Partial;
  }
  return Join(QuotientHigh, QuotientLow);
}

UINT64 DivRem64(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  if (HighHalf(Divisor) == 0) {
    UINT32 Partial = 0;
    const UINT64 Quotient = DivRem64By32(Dividend, LowHalf(Divisor), &Partial);
    if (Remainder != nullptr) {
      *Remainder = Partial;
    }
    return Quotient;
  }
  // Divisor >= 2^32: the quotient is below 2^32. Normalising the divisor so that its top bit
  // is set and dividing by its high word gives an estimate at most one above the true
  // quotient once lowered by one; one comparison then fixes it.
  const INT32 Shift = 63 - HighestSetBit64(Divisor);
  const UINT32 DivisorTop = HighHalf(Divisor << Shift);
  UINT64 Estimate = DivRem64By32(Dividend >> 1, DivisorTop, nullptr);
  Estimate = (Estimate << Shift) >> 31;
  if (Estimate != 0) {
    Estimate--;
  }
  UINT64 Rest = Dividend - Estimate * Divisor;
  if (Rest >= Divisor) {
    Estimate++;
    Rest -= Divisor;
  }
  if (Remainder != nullptr) {
    *Remainder = Rest;
  }
  return Estimate;
}
