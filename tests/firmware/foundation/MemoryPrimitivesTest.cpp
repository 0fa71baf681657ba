// Byte copy and fill swept over sizes, alignments and overlaps against a copy through a
// separate buffer; GUID copy and comparison; signed ASCII comparison.
#include "firmware/foundation/MemoryPrimitives.h"

#include "tests/firmware/foundation/GuardedMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using kov::test::FirstDifference;
using kov::test::GuardedPage;

constexpr size_t MAX_COUNT = 40;
constexpr size_t ARENA_SIZE = 136;
// Source offsets 44..47 with destinations up to 44 bytes below or above reach every
// overlap in both directions, at every alignment, inside the arena.
constexpr size_t SOURCE_BASE = 44;
constexpr long MAX_SHIFT = 44;

// Every byte of the arena differs from every other, so a byte taken from the wrong place
// or written to the wrong place shows.
std::vector<UINT8> DistinctBytes(size_t Count) {
  std::vector<UINT8> Bytes(Count);
  for (size_t Index = 0; Index < Count; Index++) {
    Bytes[Index] = static_cast<UINT8>(Index * 37 + 11);
  }
  return Bytes;
}

TEST(MemoryPrimitives, CopyBytes_SizesOffsetsAndOverlaps_MatchCopyThroughSeparateBuffer) {
  const std::vector<UINT8> Initial = DistinctBytes(ARENA_SIZE);
  for (size_t Count = 0; Count <= MAX_COUNT; Count++) {
    for (size_t SourceOffset = SOURCE_BASE; SourceOffset < SOURCE_BASE + 4; SourceOffset++) {
      for (long Shift = -MAX_SHIFT; Shift <= MAX_SHIFT; Shift++) {
        const size_t DestinationOffset =
            static_cast<size_t>(static_cast<long>(SourceOffset) + Shift);
        std::vector<UINT8> Arena = Initial;
        std::vector<UINT8> Expected = Initial;
        const std::vector<UINT8> Through(Initial.begin() + SourceOffset,
                                         Initial.begin() + SourceOffset + Count);
        std::copy(Through.begin(), Through.end(), Expected.begin() + DestinationOffset);

        VOID *Result = CopyBytes(&Arena[DestinationOffset], &Arena[SourceOffset], Count);

        ASSERT_EQ(Result, &Arena[DestinationOffset])
            << "count " << Count << " source " << SourceOffset << " shift " << Shift;
        ASSERT_EQ(FirstDifference(Arena.data(), Expected.data(), ARENA_SIZE), -1)
            << "count " << Count << " source " << SourceOffset << " shift " << Shift;
      }
    }
  }
}

TEST(MemoryPrimitives, CopyBytes_OneByteApart_CopiesAsThroughSeparateBuffer) {
  struct {
    long Shift;
    const char *Expected;
  } const Cases[] = {{+1, "aabcd"}, {-1, "bcdee"}};
  for (const auto &Case : Cases) {
    char Text[] = "abcde";
    char *Source = Case.Shift > 0 ? Text : Text + 1;
    CopyBytes(Source + Case.Shift, Source, 4);
    EXPECT_STREQ(Text, Case.Expected) << "shift " << Case.Shift;
  }
}

// Ranges that end at a fence or begin right after one: a word move that rounds past either
// end of the range, or a downward copy that steps one byte too far, faults.
TEST(MemoryPrimitives, CopyBytes_RangesAgainstFences_AccessOnlyTheirBytes) {
  GuardedPage From;
  GuardedPage To;
  const std::vector<UINT8> Bytes = DistinctBytes(MAX_COUNT + 8);
  for (size_t Count = 0; Count <= MAX_COUNT; Count++) {
    std::memcpy(From.Tail(Count), Bytes.data(), Count);
    CopyBytes(To.Tail(Count), From.Tail(Count), Count);
    ASSERT_EQ(FirstDifference(To.Tail(Count), Bytes.data(), Count), -1) << "count " << Count;

    std::memcpy(From.Head(), Bytes.data(), Count);
    CopyBytes(To.Head(), From.Head(), Count);
    ASSERT_EQ(FirstDifference(To.Head(), Bytes.data(), Count), -1) << "count " << Count;

    for (size_t Shift = 1; Shift < 4 && Count > 0; Shift++) {
      // Destination above the source, ending at the fence: the downward copy.
      std::memcpy(From.Tail(Count + Shift), Bytes.data(), Count);
      CopyBytes(From.Tail(Count), From.Tail(Count + Shift), Count);
      ASSERT_EQ(FirstDifference(From.Tail(Count), Bytes.data(), Count), -1)
          << "count " << Count << " shift " << Shift;
      // Destination below the source, starting at the front fence.
      std::memcpy(From.Head() + Shift, Bytes.data(), Count);
      CopyBytes(From.Head(), From.Head() + Shift, Count);
      ASSERT_EQ(FirstDifference(From.Head(), Bytes.data(), Count), -1)
          << "count " << Count << " shift " << Shift;
    }
  }
}

TEST(MemoryPrimitives, CopyBytes_SameAddressOrZeroCount_TouchesNoMemory) {
  GuardedPage Page;
  // Every access to Fence() faults, so any read or write here ends the test.
  EXPECT_EQ(CopyBytes(Page.Fence(), Page.Fence(), 64), Page.Fence());
  EXPECT_EQ(CopyBytes(Page.Fence(), Page.Fence() + 16, 0), Page.Fence());
  EXPECT_EQ(CopyBytes(Page.Fence() + 16, Page.Fence(), 0), Page.Fence() + 16);
}

TEST(MemoryPrimitives, ZeroBytes_SizesAndOffsets_ZeroExactlyTheRange) {
  const std::vector<UINT8> Initial = DistinctBytes(ARENA_SIZE);
  for (size_t Count = 0; Count <= MAX_COUNT; Count++) {
    for (size_t Offset = 8; Offset < 16; Offset++) {
      std::vector<UINT8> Arena = Initial;
      std::vector<UINT8> Expected = Initial;
      std::fill(Expected.begin() + Offset, Expected.begin() + Offset + Count, 0);

      EXPECT_EQ(ZeroBytes(&Arena[Offset], Count), &Arena[Offset]);
      ASSERT_EQ(FirstDifference(Arena.data(), Expected.data(), ARENA_SIZE), -1)
          << "count " << Count << " offset " << Offset;
    }
  }
}

TEST(MemoryPrimitives, ZeroBytes_RangesAgainstFences_WriteOnlyTheirBytes) {
  GuardedPage Page;
  const std::vector<UINT8> Zeroes(MAX_COUNT, 0);
  EXPECT_EQ(ZeroBytes(Page.Fence(), 0), Page.Fence());
  for (size_t Count = 1; Count <= MAX_COUNT; Count++) {
    std::memset(Page.Tail(Count), 0x5A, Count);
    ZeroBytes(Page.Tail(Count), Count);
    ASSERT_EQ(FirstDifference(Page.Tail(Count), Zeroes.data(), Count), -1) << "count " << Count;
    std::memset(Page.Head(), 0x5A, Count);
    ZeroBytes(Page.Head(), Count);
    ASSERT_EQ(FirstDifference(Page.Head(), Zeroes.data(), Count), -1) << "count " << Count;
  }
}

const EFI_GUID SAMPLE_GUID = {
    0x03020100, 0x0504, 0x0706, {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}};

TEST(MemoryPrimitives, CopyGuidValue_UnalignedDestination_CopiesSixteenBytesOnly) {
  for (size_t Offset = 0; Offset < 4; Offset++) {
    const std::vector<UINT8> Initial = DistinctBytes(40);
    std::vector<UINT8> Arena = Initial;
    std::vector<UINT8> Expected = Initial;
    std::memcpy(&Expected[8 + Offset], &SAMPLE_GUID, sizeof(EFI_GUID));
    EFI_GUID *Destination = reinterpret_cast<EFI_GUID *>(&Arena[8 + Offset]);

    EXPECT_EQ(CopyGuidValue(Destination, &SAMPLE_GUID), Destination);
    EXPECT_EQ(FirstDifference(Arena.data(), Expected.data(), Arena.size()), -1)
        << "offset " << Offset;
  }
}

TEST(MemoryPrimitives, GuidEquals_DifferInAnyOneByte_ReturnsFalse) {
  // Unaligned copies at distinct addresses, so equality cannot come from the address.
  alignas(4) UINT8 Storage[2 * sizeof(EFI_GUID) + 2];
  const EFI_GUID *Left = reinterpret_cast<const EFI_GUID *>(&Storage[1]);
  EFI_GUID *Right = reinterpret_cast<EFI_GUID *>(&Storage[1 + sizeof(EFI_GUID)]);
  std::memcpy(&Storage[1], &SAMPLE_GUID, sizeof(EFI_GUID));
  std::memcpy(Right, &SAMPLE_GUID, sizeof(EFI_GUID));
  EXPECT_EQ(GuidEquals(Left, Right), TRUE);
  EXPECT_EQ(GuidEquals(Left, Left), TRUE);

  for (size_t Position = 0; Position < sizeof(EFI_GUID); Position++) {
    for (UINT8 Flip : {UINT8{0x01}, UINT8{0x80}}) {
      std::memcpy(Right, &SAMPLE_GUID, sizeof(EFI_GUID));
      reinterpret_cast<UINT8 *>(Right)[Position] ^= Flip;
      EXPECT_EQ(GuidEquals(Left, Right), FALSE) << "byte " << Position << " flip " << +Flip;
      EXPECT_EQ(GuidEquals(Right, Left), FALSE) << "byte " << Position << " flip " << +Flip;
    }
  }
}

TEST(MemoryPrimitives, AsciiCompare_CaseTable_ReturnsSignedDifference) {
  struct {
    const char *Left;
    const char *Right;
    INT32 Expected;
  } const Cases[] = {
      {"PEI", "PEI", 0},
      {"", "", 0},
      {"PEI", "PEIM", -77},
      {"PEIM", "PEI", 77},
      {"", "a", -97},
      {"abc", "abd", -1},
      {"abd", "abc", 1},
      {"abc", "xbc", 'a' - 'x'},
      // Characters are signed: 0x80 is -128, 0xFF is -1.
      {"\x80", "a", -225},
      {"a", "\x80", 225},
      {"\xFF", "\x01", -2},
      {"\x7F", "\x80", 255},
      {"x\xFF", "x", -1},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(AsciiCompare(Case.Left, Case.Right), Case.Expected)
        << "\"" << Case.Left << "\" against \"" << Case.Right << "\"";
  }
}

} // namespace
