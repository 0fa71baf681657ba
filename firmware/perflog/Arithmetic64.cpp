#include "firmware/perflog/Arithmetic64.h"

#include "firmware/foundation/Cpu.h"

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

} // namespace

INT32 HighestSetBit32(UINT32 Value) {
  if (Value == 0) {
    return -1;
  }
  return static_cast<INT32>(CpuHighestBit32(Value));
}

INT32 HighestSetBit64(UINT64 Value) {
  const UINT32 High = HighHalf(Value);
  if (High != 0) {
    return 32 + HighestSetBit32(High);
  }
  return HighestSetBit32(LowHalf(Value));
}

UINT64 DivRem64By32(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
  // 0 < Divisor, and the first remainder is below Divisor: neither divide overflows.
  UINT32 Carried = 0;
  const UINT32 QuotientHigh = CpuDivide64By32(0, HighHalf(Dividend), Divisor, &Carried);
  UINT32 Rest = 0;
  const UINT32 QuotientLow = CpuDivide64By32(Carried, LowHalf(Dividend), Divisor, &Rest);
  if (Remainder != nullptr) {
    *Remainder = Rest;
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
  // Divisor >= 2^32: the quotient is below 2^32. The divisor is normalised so that its top bit
  // is set (shifted left by Shift, 0 to 31) and the halved dividend is divided by the high word
  // of the result: the halved dividend's high word is below 2^31, so below that word, and one
  // divide gives a 32-bit estimate. Scaled back ((Estimate << Shift) >> 31, here one right
  // shift by 31 - Shift) and lowered by one, the estimate is the true quotient or one below it;
  // one comparison of the remainder fixes it.
  const UINT32 High = HighHalf(Divisor);
  const UINT32 Back = CpuHighestBit32(High); // 31 - Shift
  const UINT32 DivisorTop = (High << (31 - Back)) | ((LowHalf(Divisor) >> 1) >> Back);
  const UINT32 DividendHigh = HighHalf(Dividend);
  UINT32 Unused = 0;
  UINT32 Estimate =
      CpuDivide64By32(DividendHigh >> 1, (DividendHigh << 31) | (LowHalf(Dividend) >> 1),
                      DivisorTop, &Unused) >>
      Back;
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
