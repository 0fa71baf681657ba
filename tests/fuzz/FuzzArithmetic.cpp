// The 64-bit arithmetic of the performance log against wide host arithmetic.
//
// DivRem64, DivRem64By32 and the bit scans are compared with the host's own 64-bit operators
// and a plain bit loop. The nanosecond conversion is compared twice: step by step with the
// documented algorithm, and with the exact floor(Ticks * 10^9 / Frequency) computed in
// 128 bits made of 32-bit limbs (there is no __int128 on i386): equal while no shift is
// needed, within one otherwise.
#include "firmware/perflog/Arithmetic64.h"
#include "firmware/perflog/TimestampSource.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"

namespace kov::fuzz {
namespace {

// An unsigned 128-bit value as four 32-bit limbs, the lowest first.
struct Wide {
  uint32_t Limb[4];
};

Wide MultiplyWide(uint64_t Value, uint32_t Factor) {
  Wide Result = {{0, 0, 0, 0}};
  uint64_t Carry = 0;
  for (int Index = 0; Index < 2; Index++) {
    const uint64_t Part = static_cast<uint32_t>(Value >> (32 * Index));
    const uint64_t Product = Part * Factor + Carry;
    Result.Limb[Index] = static_cast<uint32_t>(Product);
    Carry = Product >> 32;
  }
  Result.Limb[2] = static_cast<uint32_t>(Carry);
  return Result;
}

bool WideBit(const Wide &Value, int Bit) {
  return (Value.Limb[Bit / 32] >> (Bit % 32)) & 1;
}

// floor(Dividend / Divisor) modulo 2^64, by shift and subtract over the 128 bits.
uint64_t DivideWide(const Wide &Dividend, uint64_t Divisor) {
  uint64_t Remainder = 0; // always below Divisor; the 65th bit is held in Overflow
  uint32_t Quotient[4] = {0, 0, 0, 0};
  for (int Bit = 127; Bit >= 0; Bit--) {
    const bool Overflow = (Remainder >> 63) != 0;
    Remainder = (Remainder << 1) | (WideBit(Dividend, Bit) ? 1 : 0);
    if (Overflow || Remainder >= Divisor) {
      Remainder -= Divisor;
      Quotient[Bit / 32] |= 1u << (Bit % 32);
    }
  }
  return Quotient[0] | (static_cast<uint64_t>(Quotient[1]) << 32);
}

int RefHighestSetBit(uint64_t Value) {
  int Index = -1;
  for (int Bit = 0; Bit < 64; Bit++) {
    if ((Value >> Bit) & 1) {
      Index = Bit;
    }
  }
  return Index;
}

// A value of one of the shapes where 64-bit arithmetic goes wrong.
uint64_t PickValue(ByteReader &In) {
  const uint8_t Kind = In.U8();
  const uint8_t Shift = In.U8() % 64;
  switch (Kind % 8) {
  case 0: return In.U8();
  case 1: return In.U32();
  case 2: return (1ull << Shift) + static_cast<int8_t>(In.U8());
  case 3: return ~0ull - In.U8();
  case 4: return (static_cast<uint64_t>(In.U32()) << 32) | In.U8();
  case 5: return 9861ull * In.U32(); // a calibrated frequency
  default: return In.U64();
  }
}

void CheckConversion(uint64_t Ticks, uint64_t Frequency) {
  const uint64_t Got = ConvertTicksToNanoseconds(Ticks, Frequency);
  if (Frequency == 0) {
    ExpectEqual(0, Got, "ConvertTicksToNanoseconds with frequency 0");
    return;
  }
  const uint64_t Quotient = Ticks / Frequency;
  const uint64_t Remainder = Ticks % Frequency;
  int Shift = RefHighestSetBit(Remainder) - 33;
  if (Shift < 0) {
    Shift = 0;
  }
  const uint64_t Fraction = ((Remainder >> Shift) * 1000000000ull) / (Frequency >> Shift);
  ExpectEqual(Quotient * 1000000000ull + Fraction, Got, "ConvertTicksToNanoseconds steps");

  const uint64_t Exact = DivideWide(MultiplyWide(Ticks, 1000000000u), Frequency);
  if (Shift == 0) {
    ExpectEqual(Exact, Got, "ConvertTicksToNanoseconds exact floor");
  } else if (Got != Exact && Got != Exact + 1 && Got + 1 != Exact) {
    ExpectEqual(Exact, Got, "ConvertTicksToNanoseconds within one of the floor");
  }
}

} // namespace

int FuzzArithmetic(const uint8_t *Data, size_t Size) {
  ByteReader In(Data, Size);
  while (!In.Empty()) {
    const uint8_t Operation = In.U8() % 4;
    const uint64_t A = PickValue(In);
    uint64_t B = PickValue(In);
    switch (Operation) {
    case 0: {
      if (B == 0) {
        B = 1;
      }
      UINT64 Remainder = 0xDEADBEEFDEADBEEFull;
      ExpectEqual(A / B, DivRem64(A, B, &Remainder), "DivRem64 quotient");
      ExpectEqual(A % B, Remainder, "DivRem64 remainder");
      ExpectEqual(A / B, DivRem64(A, B, nullptr), "DivRem64 quotient without remainder");
      break;
    }
    case 1: {
      UINT32 Divisor = static_cast<UINT32>(B);
      if (Divisor == 0) {
        Divisor = 1;
      }
      UINT32 Remainder = 0xDEADBEEF;
      ExpectEqual(A / Divisor, DivRem64By32(A, Divisor, &Remainder), "DivRem64By32 quotient");
      ExpectEqual(A % Divisor, Remainder, "DivRem64By32 remainder");
      break;
    }
    case 2:
      ExpectEqual(static_cast<uint64_t>(RefHighestSetBit(A)),
                  static_cast<uint64_t>(HighestSetBit64(A)), "HighestSetBit64");
      ExpectEqual(static_cast<uint64_t>(RefHighestSetBit(static_cast<uint32_t>(B))),
                  static_cast<uint64_t>(HighestSetBit32(static_cast<UINT32>(B))),
                  "HighestSetBit32");
      break;
    default:
      CheckConversion(A, B);
      break;
    }
  }
  return 0;
}

} // namespace kov::fuzz
