// The CPU facade's string moves, divide and bit scan against references that perform the
// steps the facade states, one at a time. The same file is built against each backend (the
// host's portable one and the firmware's inline assembly run on the host processor), so both
// give the same results on every case here.
#include "firmware/foundation/Cpu.h"

#include "tests/firmware/foundation/GuardedMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

using kov::test::FirstDifference;
using kov::test::GuardedPage;

constexpr size_t MAX_COUNT = 40;
constexpr size_t ARENA_SIZE = 136;
constexpr size_t SOURCE_BASE = 44;
constexpr long MAX_SHIFT = 44;
constexpr UINT32 EFLAGS_DF = 0x400u;

UINT32 ReadEflags() {
  UINT32 Flags;
  __asm__ __volatile__("pushfl\n\tpopl %0" : "=r"(Flags));
  return Flags;
}

std::vector<UINT8> DistinctBytes(size_t Count) {
  std::vector<UINT8> Bytes(Count);
  for (size_t Index = 0; Index < Count; Index++) {
    Bytes[Index] = static_cast<UINT8>(Index * 37 + 11);
  }
  return Bytes;
}

// The upward copy as stated: ByteCount / 4 words, each read after the previous one is
// written, then the remaining bytes. On overlapping ranges this is not memmove.
void ReferenceCopyUp(UINT8 *To, const UINT8 *From, size_t Count) {
  size_t Index = 0;
  for (; Index + 4 <= Count; Index += 4) {
    UINT8 Word[4];
    std::memcpy(Word, From + Index, 4);
    std::memcpy(To + Index, Word, 4);
  }
  for (; Index < Count; Index++) {
    To[Index] = From[Index];
  }
}

void ReferenceCopyDown(UINT8 *To, const UINT8 *From, size_t Count) {
  for (size_t Index = Count; Index > 0; Index--) {
    To[Index - 1] = From[Index - 1];
  }
}

using MOVE = VOID (*)(VOID *, const VOID *, UINTN);
using REFERENCE = void (*)(UINT8 *, const UINT8 *, size_t);

// Every count, source alignment and distance (both directions, overlapping or not) in one
// arena of distinct bytes; the direction flag is clear after every call.
void SweepMoves(MOVE Move, REFERENCE Reference, const char *Name) {
  const std::vector<UINT8> Initial = DistinctBytes(ARENA_SIZE);
  for (size_t Count = 0; Count <= MAX_COUNT; Count++) {
    for (size_t SourceOffset = SOURCE_BASE; SourceOffset < SOURCE_BASE + 4; SourceOffset++) {
      for (long Shift = -MAX_SHIFT; Shift <= MAX_SHIFT; Shift++) {
        const size_t DestinationOffset =
            static_cast<size_t>(static_cast<long>(SourceOffset) + Shift);
        std::vector<UINT8> Arena = Initial;
        std::vector<UINT8> Expected = Initial;
        Reference(&Expected[DestinationOffset], &Expected[SourceOffset], Count);

        Move(&Arena[DestinationOffset], &Arena[SourceOffset], Count);
        const UINT32 Flags = ReadEflags();

        ASSERT_EQ(FirstDifference(Arena.data(), Expected.data(), ARENA_SIZE), -1)
            << Name << ": count " << Count << " source " << SourceOffset << " shift " << Shift;
        ASSERT_EQ(Flags & EFLAGS_DF, 0u) << Name << ": direction flag set after count " << Count;
      }
    }
  }
}

TEST(CpuFacade, CopyUp_EveryCountAlignmentAndOverlap_MatchesWordsThenBytes) {
  ASSERT_NO_FATAL_FAILURE(SweepMoves(CpuCopyUp, ReferenceCopyUp, "CpuCopyUp"));
}

TEST(CpuFacade, CopyDown_EveryCountAlignmentAndOverlap_MatchesBytesFromTheLast) {
  ASSERT_NO_FATAL_FAILURE(SweepMoves(CpuCopyDown, ReferenceCopyDown, "CpuCopyDown"));
}

// Ranges against the fences of a guarded page: a move that touches one byte outside its
// range, in either direction, faults. A count of 0 touches nothing at all.
TEST(CpuFacade, MovesAgainstFences_AccessOnlyTheirBytes) {
  GuardedPage From;
  GuardedPage To;
  const std::vector<UINT8> Bytes = DistinctBytes(MAX_COUNT);
  CpuCopyUp(To.Fence(), From.Fence(), 0);
  CpuCopyDown(To.Fence(), From.Fence(), 0);
  CpuZeroUp(To.Fence(), 0);
  for (size_t Count = 1; Count <= MAX_COUNT; Count++) {
    for (MOVE Move : {CpuCopyUp, CpuCopyDown}) {
      std::memcpy(From.Tail(Count), Bytes.data(), Count);
      Move(To.Tail(Count), From.Tail(Count), Count);
      ASSERT_EQ(FirstDifference(To.Tail(Count), Bytes.data(), Count), -1) << "count " << Count;
      std::memcpy(From.Head(), Bytes.data(), Count);
      Move(To.Head(), From.Head(), Count);
      ASSERT_EQ(FirstDifference(To.Head(), Bytes.data(), Count), -1) << "count " << Count;
    }
    const std::vector<UINT8> Zeroes(Count, 0);
    std::memset(To.Tail(Count), 0x5A, Count);
    CpuZeroUp(To.Tail(Count), Count);
    ASSERT_EQ(FirstDifference(To.Tail(Count), Zeroes.data(), Count), -1) << "count " << Count;
    std::memset(To.Head(), 0x5A, Count);
    CpuZeroUp(To.Head(), Count);
    ASSERT_EQ(FirstDifference(To.Head(), Zeroes.data(), Count), -1) << "count " << Count;
  }
}

TEST(CpuFacade, ZeroUp_EveryCountAndAlignment_ZeroesExactlyTheRange) {
  const std::vector<UINT8> Initial = DistinctBytes(ARENA_SIZE);
  for (size_t Count = 0; Count <= MAX_COUNT; Count++) {
    for (size_t Offset = 8; Offset < 16; Offset++) {
      std::vector<UINT8> Arena = Initial;
      std::vector<UINT8> Expected = Initial;
      std::memset(&Expected[Offset], 0, Count);
      CpuZeroUp(&Arena[Offset], Count);
      ASSERT_EQ(FirstDifference(Arena.data(), Expected.data(), ARENA_SIZE), -1)
          << "count " << Count << " offset " << Offset;
      ASSERT_EQ(ReadEflags() & EFLAGS_DF, 0u);
    }
  }
}

// Equal runs of 1 to 5 words at every alignment, then each byte of each word changed in turn
// (and one byte past the run, which must not matter).
TEST(CpuFacade, WordsEqual_EveryCountAlignmentAndDifference_ComparesOnlyItsWords) {
  const std::vector<UINT8> Initial = DistinctBytes(64);
  for (size_t Count = 1; Count <= 5; Count++) {
    for (size_t LeftOffset = 0; LeftOffset < 4; LeftOffset++) {
      for (size_t RightOffset = 0; RightOffset < 4; RightOffset++) {
        std::vector<UINT8> Left(Initial.begin(), Initial.begin() + 32);
        std::vector<UINT8> Right(40, 0);
        std::copy(Left.begin() + LeftOffset, Left.begin() + LeftOffset + 4 * Count + 1,
                  Right.begin() + RightOffset);
        Right[RightOffset + 4 * Count] ^= 0xFF;
        ASSERT_EQ(CpuWordsEqual(&Left[LeftOffset], &Right[RightOffset], Count), TRUE)
            << "count " << Count << " offsets " << LeftOffset << "/" << RightOffset;
        for (size_t Byte = 0; Byte < 4 * Count; Byte++) {
          Right[RightOffset + Byte] ^= 0x80;
          ASSERT_EQ(CpuWordsEqual(&Left[LeftOffset], &Right[RightOffset], Count), FALSE)
              << "count " << Count << " byte " << Byte;
          ASSERT_EQ(CpuWordsEqual(&Right[RightOffset], &Left[LeftOffset], Count), FALSE)
              << "count " << Count << " byte " << Byte;
          Right[RightOffset + Byte] ^= 0x80;
        }
        ASSERT_EQ(ReadEflags() & EFLAGS_DF, 0u);
      }
    }
  }
}

// The comparison stops at the first pair that differs: words after it are never read.
TEST(CpuFacade, WordsEqual_FirstDifference_ReadsNoFurther) {
  GuardedPage Page;
  UINT8 *Left = Page.Tail(8);
  UINT8 Right[16] = {};
  std::memset(Left, 0, 8);
  Right[5] = 1;
  // Left's third word would lie past the fence.
  EXPECT_EQ(CpuWordsEqual(Left, Right, 4), FALSE);
}

TEST(CpuFacade, Divide64By32_EdgesAndRandomOperands_MatchNativeDivision) {
  struct CASE {
    UINT32 High;
    UINT32 Low;
    UINT32 Divisor;
  };
  std::vector<CASE> Cases = {{0, 0, 1},
                             {0, 0xFFFFFFFFu, 1},
                             {0, 10, 3},
                             {0, 5, 0xFFFFFFFFu},
                             {1, 5, 2},
                             {0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFFFFu},
                             {0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u},
                             {0, 0x80000000u, 0x80000001u}};
  std::mt19937_64 Random(0x5EED0010);
  for (int Index = 0; Index < 200000; Index++) {
    const UINT32 Width = static_cast<UINT32>(Random() % 32) + 1;
    UINT32 Divisor = static_cast<UINT32>(Random()) >> (32 - Width);
    Divisor = Divisor == 0 ? 1 : Divisor;
    // The largest high half a divide takes (Divisor - 1) every fourth case.
    const UINT32 High = Index % 4 == 0 ? Divisor - 1 : static_cast<UINT32>(Random() % Divisor);
    Cases.push_back({High, static_cast<UINT32>(Random()), Divisor});
  }
  for (const CASE &Case : Cases) {
    const UINT64 Dividend = (static_cast<UINT64>(Case.High) << 32) | Case.Low;
    UINT32 Remainder = 0xDEADBEEFu;
    const UINT32 Quotient = CpuDivide64By32(Case.High, Case.Low, Case.Divisor, &Remainder);
    ASSERT_EQ(Quotient, Dividend / Case.Divisor) << std::hex << Dividend << " / " << Case.Divisor;
    ASSERT_EQ(Remainder, Dividend % Case.Divisor) << std::hex << Dividend << " / " << Case.Divisor;
  }
}

TEST(CpuFacade, HighestBit32_EveryBitWithAnyLowerBits_GivesItsIndex) {
  std::mt19937 Random(0x5EED0011);
  for (UINT32 Bit = 0; Bit < 32; Bit++) {
    const UINT32 Top = 1u << Bit;
    const UINT32 Below = Top - 1;
    for (const UINT32 Lower : {0u, Below, static_cast<UINT32>(Random()) & Below}) {
      ASSERT_EQ(CpuHighestBit32(Top | Lower), Bit) << std::hex << (Top | Lower);
    }
  }
}

} // namespace
