// The 64-bit routines against the compiler's native 64-bit arithmetic: boundary values, then
// a large sweep of random operands of every width (fixed seed, so a failure repeats).
#include "firmware/perflog/Arithmetic64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr UINT64 TWO_32 = 0x100000000ull;
constexpr UINT64 ALL_ONES = ~0ull;

INT32 ReferenceHighestSetBit(UINT64 Value) {
  INT32 Index = -1;
  for (INT32 Bit = 0; Bit < 64; Bit++) {
    if (((Value >> Bit) & 1) != 0) {
      Index = Bit;
    }
  }
  return Index;
}

// Values that sit on the edges the routines care about: 0, 1, every power of two and its
// neighbours, the 32-bit boundary and the top of the range.
std::vector<UINT64> BoundaryValues() {
  std::vector<UINT64> Values = {0,
                                1,
                                2,
                                3,
                                5,
                                7,
                                10,
                                0xFFFFFFFFull,
                                TWO_32,
                                TWO_32 + 1,
                                TWO_32 + 5,
                                ALL_ONES,
                                ALL_ONES - 1,
                                0x8000000000000000ull,
                                0x7FFFFFFFFFFFFFFFull,
                                0xFFFFFFFF00000000ull,
                                0x00000000FFFFFFFFull,
                                0x123456789ABCDEF0ull};
  for (int Bit = 1; Bit < 64; Bit++) {
    const UINT64 Power = 1ull << Bit;
    Values.push_back(Power - 1);
    Values.push_back(Power);
    Values.push_back(Power + 1);
  }
  return Values;
}

// A random value whose width is itself random, so small and large operands are equally common.
UINT64 RandomOfRandomWidth(std::mt19937_64 &Random) {
  const unsigned Width = static_cast<unsigned>(Random() % 64) + 1;
  const UINT64 Value = Random();
  return Width == 64 ? Value : Value & ((1ull << Width) - 1);
}

// Checks one division routine against the compiler's 64-bit arithmetic: the quotient with and
// without a remainder pointer, and the remainder written through it.
template <typename DIVISOR, typename REMAINDER>
::testing::AssertionResult DivisionMatches(UINT64 (*Divide)(UINT64, DIVISOR, REMAINDER *),
                                           UINT64 Dividend, DIVISOR Divisor) {
  REMAINDER Remainder = static_cast<REMAINDER>(0xDEADBEEFDEADBEEFull);
  const UINT64 Quotient = Divide(Dividend, Divisor, &Remainder);
  const UINT64 Unreported = Divide(Dividend, Divisor, nullptr);
  if (Quotient != Dividend / Divisor || Remainder != Dividend % Divisor || Unreported != Quotient) {
    return ::testing::AssertionFailure()
           << std::hex << Dividend << " / " << Divisor << ": got " << Quotient << " rem "
           << Remainder << " (without remainder " << Unreported << "), want " << Dividend / Divisor
           << " rem " << Dividend % Divisor;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DivRem64Matches(UINT64 Dividend, UINT64 Divisor) {
  return DivisionMatches<UINT64, UINT64>(DivRem64, Dividend, Divisor);
}

::testing::AssertionResult DivRem64By32Matches(UINT64 Dividend, UINT32 Divisor) {
  return DivisionMatches<UINT32, UINT32>(DivRem64By32, Dividend, Divisor);
}

TEST(HighestSetBit, KnownValues_GiveIndex) {
  struct CASE {
    UINT64 Value;
    INT32 Expected;
  };
  const CASE Cases[] = {{0, -1},
                        {1, 0},
                        {2, 1},
                        {3, 1},
                        {0xFFFFFFFFull, 31},
                        {TWO_32, 32},
                        {TWO_32 + 1, 32},
                        {0x8000000000000000ull, 63},
                        {ALL_ONES, 63}};
  for (const CASE &Case : Cases) {
    EXPECT_EQ(HighestSetBit64(Case.Value), Case.Expected) << std::hex << Case.Value;
  }
  EXPECT_EQ(HighestSetBit32(0), -1);
  EXPECT_EQ(HighestSetBit32(1), 0);
  EXPECT_EQ(HighestSetBit32(0x80000000u), 31);
  EXPECT_EQ(HighestSetBit32(0xFFFFFFFFu), 31);
}

TEST(HighestSetBit, BoundaryAndRandomValues_MatchBitByBitScan) {
  std::vector<UINT64> Values = BoundaryValues();
  std::mt19937_64 Random(0x5EED0001);
  for (int Index = 0; Index < 200000; Index++) {
    Values.push_back(RandomOfRandomWidth(Random));
  }
  for (const UINT64 Value : Values) {
    ASSERT_EQ(HighestSetBit64(Value), ReferenceHighestSetBit(Value)) << std::hex << Value;
    const UINT32 Low = static_cast<UINT32>(Value);
    ASSERT_EQ(HighestSetBit32(Low), ReferenceHighestSetBit(Low)) << std::hex << Low;
  }
}

TEST(DivRem64By32, KnownValues_GiveQuotientAndRemainder) {
  UINT32 Remainder = 0;
  EXPECT_EQ(DivRem64By32(TWO_32 + 5, 2, &Remainder), (1ull << 31) + 2);
  EXPECT_EQ(Remainder, 1u);
  EXPECT_EQ(DivRem64By32(ALL_ONES, 1, &Remainder), ALL_ONES);
  EXPECT_EQ(Remainder, 0u);
  EXPECT_EQ(DivRem64By32(ALL_ONES, 0xFFFFFFFFu, &Remainder), 0x100000001ull);
  EXPECT_EQ(Remainder, 0u);
  EXPECT_EQ(DivRem64By32(ALL_ONES - 1, 0xFFFFFFFFu, &Remainder), 0x100000000ull);
  EXPECT_EQ(Remainder, 0xFFFFFFFEu);
}

TEST(DivRem64By32, BoundaryAndRandomOperands_MatchNativeDivision) {
  const std::vector<UINT64> Values = BoundaryValues();
  for (const UINT64 Dividend : Values) {
    for (const UINT64 Divisor : Values) {
      if (Divisor != 0 && Divisor < TWO_32) {
        ASSERT_TRUE(DivRem64By32Matches(Dividend, static_cast<UINT32>(Divisor)));
      }
    }
  }
  std::mt19937_64 Random(0x5EED0002);
  for (int Index = 0; Index < 1000000; Index++) {
    const UINT64 Dividend = RandomOfRandomWidth(Random);
    const UINT32 Divisor = static_cast<UINT32>(RandomOfRandomWidth(Random)) | 1u << (Index & 31);
    ASSERT_TRUE(DivRem64By32Matches(Dividend, Divisor));
  }
}

// The largest high half a step can carry (Divisor - 1) and divisors whose low 16 bits are
// all ones or all zeros make the 16-bit quotient digit estimates need their corrections.
TEST(DivRem64By32, LargestCarriedRemainders_MatchNativeDivision) {
  std::mt19937_64 Random(0x5EED0005);
  const UINT32 Shapes[] = {0x80000000u, 0x80000001u, 0xFFFFFFFFu, 0x8000FFFFu, 0xFFFF0000u,
                           0x0001FFFFu, 0x00010000u, 0x0000FFFFu, 0x00008000u, 3u};
  for (int Index = 0; Index < 500000; Index++) {
    UINT32 Divisor = static_cast<UINT32>(RandomOfRandomWidth(Random));
    switch (Index % 4) {
    case 0:
      Divisor |= 0xFFFFu;
      break;
    case 1:
      Divisor &= 0xFFFF0000u;
      break;
    case 2:
      Divisor = Shapes[Index / 4 % (sizeof(Shapes) / sizeof(Shapes[0]))];
      break;
    default:
      break;
    }
    if (Divisor == 0) {
      Divisor = 1;
    }
    const UINT64 High = Index % 3 == 0 ? Divisor - 1 : Random() % Divisor;
    const UINT64 Low = Index % 5 == 0 ? 0xFFFFFFFFull : Random() & 0xFFFFFFFFull;
    // A high half of any size on top, so the first step's quotient is not always 0.
    const UINT64 Dividend = ((High + (Random() & 0xFFFF0000ull) * (Index % 2)) << 32) | Low;
    ASSERT_TRUE(DivRem64By32Matches(Dividend, Divisor));
    ASSERT_TRUE(DivRem64By32Matches((High << 32) | Low, Divisor));
  }
}

TEST(DivRem64, KnownValues_GiveQuotientAndRemainder) {
  UINT64 Remainder = ALL_ONES;
  EXPECT_EQ(DivRem64(10, 3, &Remainder), 3u);
  EXPECT_EQ(Remainder, 1u); // the high half of a small divisor's remainder is written as 0
  EXPECT_EQ(DivRem64(ALL_ONES, TWO_32 + 1, &Remainder), 0xFFFFFFFFull);
  EXPECT_EQ(Remainder, 0u);
  EXPECT_EQ(DivRem64(ALL_ONES, ALL_ONES, &Remainder), 1u);
  EXPECT_EQ(Remainder, 0u);
  EXPECT_EQ(DivRem64(ALL_ONES - 1, ALL_ONES, &Remainder), 0u);
  EXPECT_EQ(Remainder, ALL_ONES - 1);
  EXPECT_EQ(DivRem64(ALL_ONES, TWO_32, &Remainder), 0xFFFFFFFFull);
  EXPECT_EQ(Remainder, 0xFFFFFFFFull);
}

TEST(DivRem64, BoundaryAndRandomOperands_MatchNativeDivision) {
  const std::vector<UINT64> Values = BoundaryValues();
  for (const UINT64 Dividend : Values) {
    for (const UINT64 Divisor : Values) {
      if (Divisor != 0) {
        ASSERT_TRUE(DivRem64Matches(Dividend, Divisor));
      }
    }
  }
  std::mt19937_64 Random(0x5EED0003);
  for (int Index = 0; Index < 1000000; Index++) {
    const UINT64 Dividend = RandomOfRandomWidth(Random);
    const UINT64 Divisor = RandomOfRandomWidth(Random) | 1ull << (Index & 63);
    ASSERT_TRUE(DivRem64Matches(Dividend, Divisor));
  }
}

// Dividends just below, at and above a multiple of a wide divisor are where a quotient
// estimate that is one off would show.
TEST(DivRem64, NearMultiplesOfWideDivisors_MatchNativeDivision) {
  std::mt19937_64 Random(0x5EED0004);
  for (int Index = 0; Index < 200000; Index++) {
    const UINT64 Divisor = RandomOfRandomWidth(Random) | TWO_32;
    const UINT64 Quotient = Random() % (ALL_ONES / Divisor + 1);
    const UINT64 Multiple = Quotient * Divisor;
    for (const UINT64 Delta : {0ull, 1ull, Divisor - 1}) {
      if (Multiple + Delta >= Multiple) {
        ASSERT_TRUE(DivRem64Matches(Multiple + Delta, Divisor));
      }
      if (Multiple >= Delta) {
        ASSERT_TRUE(DivRem64Matches(Multiple - Delta, Divisor));
      }
    }
  }
}

} // namespace
