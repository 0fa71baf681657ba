// Bounded measuring and copying: the length never reads past its limit, the overlap test,
// and the two bounded copies' checks, their order and statuses, and that nothing is written
// unless they succeed.
#include "firmware/foundation/SafeString.h"

#include "tests/firmware/foundation/GuardedMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kov::test::FirstDifference;
using kov::test::GuardedPage;

// Characters with the top bit set as well as clear: none of them ends a string.
std::string Characters(size_t Count) {
  static const char Cycle[] = {'a', '\x80', '\xFF', '\x01', 'Z'};
  std::string Text;
  for (size_t Index = 0; Index < Count; Index++) {
    Text.push_back(Cycle[Index % sizeof(Cycle)]);
  }
  return Text;
}

// The string sits against the fence, cut after Text[Limit - 1]: any read of Text[Limit]
// or beyond faults.
TEST(SafeString, AsciiBoundedLength_LengthAndLimitSweep_ReadsOnlyWithinTheLimit) {
  GuardedPage Page;
  for (size_t Length = 0; Length <= 40; Length++) {
    const std::string Text = Characters(Length);
    for (UINTN Limit = 0; Limit <= 45; Limit++) {
      const size_t Placed = Limit < Length + 1 ? Limit : Length + 1;
      const CHAR8 *Placement =
          reinterpret_cast<const CHAR8 *>(Page.PlaceAtTail(Text.c_str(), Placed));
      const UINTN Expected = Limit < Length ? Limit : Length;
      ASSERT_EQ(AsciiBoundedLength(Placement, Limit), Expected)
          << "length " << Length << " limit " << Limit;
    }
  }
}

TEST(SafeString, AsciiBoundedLength_NullText_ReturnsZero) {
  EXPECT_EQ(AsciiBoundedLength(nullptr, 0), 0u);
  EXPECT_EQ(AsciiBoundedLength(nullptr, 16), 0u);
  EXPECT_EQ(AsciiBoundedLength(nullptr, SAFE_STRING_MAX), 0u);
}

TEST(SafeString, RangesOverlap_CaseTable_TrueOnlyWhenAStartLiesInsideTheOther) {
  struct {
    UINTN StartA;
    UINTN SizeA;
    UINTN StartB;
    UINTN SizeB;
    BOOLEAN Expected;
  } const Cases[] = {
      {10, 4, 14, 4, FALSE},                   // A ends where B begins
      {14, 4, 10, 4, FALSE},                   // B ends where A begins
      {10, 4, 13, 4, TRUE},                    // last byte of A is the first of B
      {13, 4, 10, 4, TRUE},                    // last byte of B is the first of A
      {10, 8, 12, 2, TRUE},                    // B inside A
      {12, 2, 10, 8, TRUE},                    // A inside B
      {10, 4, 10, 4, TRUE},                    // same range
      {10, 0, 10, 0, FALSE},                   // same start, both empty
      {10, 1, 10, 0, TRUE},                    // same start, B empty
      {10, 0, 10, 1, TRUE},                    // same start, A empty
      {12, 0, 10, 4, TRUE},                    // empty A starting inside B
      {14, 0, 10, 4, FALSE},                   // empty A at B's end
      {10, 4, 14, 0, FALSE},                   // empty B at A's end
      {0x1000, 0xFFFFF000, 0x10, 4, FALSE},    // A reaching the top, B below it
      {0xFFFFFFF8, 4, 0xFFFFFFF0, 0x10, TRUE}, // B ending at the top of the address space
      {0xFFFFFFF0, 0x10, 0, 4, FALSE},         // the top range does not wrap around to 0
      {0x10, 0xFFFFFFF0, 0xFFFFFFFF, 1, TRUE}, // the last byte of the address space
  };
  for (const auto &Case : Cases) {
    const VOID *A = reinterpret_cast<const VOID *>(Case.StartA);
    const VOID *B = reinterpret_cast<const VOID *>(Case.StartB);
    EXPECT_EQ(RangesOverlap(A, Case.SizeA, B, Case.SizeB), Case.Expected)
        << std::hex << "A " << Case.StartA << "+" << Case.SizeA << " B " << Case.StartB << "+"
        << Case.SizeB;
  }
}

// ---- The bounded copies against one arena ------------------------------------------------

constexpr size_t NONE = SIZE_MAX;            // the argument is a null pointer
constexpr size_t FAR = SAFE_STRING_MAX + 64; // past a maximal destination at offset 0
constexpr size_t ARENA_SIZE = SAFE_STRING_MAX + 128;
constexpr UINT8 FILL = 0xA5;

struct COPY_CASE {
  const char *Name;
  size_t Destination; // arena offset, or NONE
  UINTN DestinationSize;
  size_t Source; // arena offset where Text and its NUL are placed, or NONE
  const char *Text;
  EFI_STATUS Expected;
  const char *Written; // on success: what Destination holds before its NUL
};

// Runs Copy on the arena (filled with FILL, the source placed) and checks its status and
// every byte of the arena: on success exactly Written and a NUL changed, otherwise nothing.
template <typename COPY>
void CheckCopy(std::vector<CHAR8> &Arena, const COPY_CASE &Case, COPY Copy) {
  std::memset(Arena.data(), FILL, Arena.size());
  if (Case.Source != NONE) {
    std::memcpy(&Arena[Case.Source], Case.Text, std::strlen(Case.Text) + 1);
  }
  std::vector<CHAR8> Expected = Arena;
  if (Case.Expected == EFI_SUCCESS) {
    std::memcpy(&Expected[Case.Destination], Case.Written, std::strlen(Case.Written) + 1);
  }
  CHAR8 *Destination = Case.Destination == NONE ? nullptr : &Arena[Case.Destination];
  const CHAR8 *Source = Case.Source == NONE ? nullptr : &Arena[Case.Source];

  EXPECT_EQ(Copy(Destination, Case.DestinationSize, Source), Case.Expected)
      << std::hex << Case.Name;
  EXPECT_EQ(FirstDifference(Arena.data(), Expected.data(), Arena.size()), -1) << Case.Name;
}

TEST(SafeString, AsciiCopyBounded_CaseTable_StatusInCheckOrderAndWritesOnlyOnSuccess) {
  const COPY_CASE Cases[] = {
      {"fits with its NUL", 0, 4, 64, "abc", EFI_SUCCESS, "abc"},
      {"no room for the NUL", 0, 3, 64, "abc", EFI_BUFFER_TOO_SMALL, nullptr},
      {"15 characters into 16", 0, 16, 64, "ABCDEFGHIJKLMNO", EFI_SUCCESS, "ABCDEFGHIJKLMNO"},
      {"16 characters into 16", 0, 16, 64, "ABCDEFGHIJKLMNOP", EFI_BUFFER_TOO_SMALL, nullptr},
      {"empty into 1", 0, 1, 64, "", EFI_SUCCESS, ""},
      {"1 character into 1", 0, 1, 64, "a", EFI_BUFFER_TOO_SMALL, nullptr},
      {"null destination", NONE, 4, 64, "abc", EFI_INVALID_PARAMETER, nullptr},
      {"null source", 0, 4, NONE, nullptr, EFI_INVALID_PARAMETER, nullptr},
      {"null source, size 0", 0, 0, NONE, nullptr, EFI_INVALID_PARAMETER, nullptr},
      {"size 0 before the length test", 0, 0, 64, "abc", EFI_INVALID_PARAMETER, nullptr},
      {"largest size", 0, SAFE_STRING_MAX, FAR, "abc", EFI_SUCCESS, "abc"},
      {"largest size + 1", 0, SAFE_STRING_MAX + 1, FAR, "abc", EFI_INVALID_PARAMETER, nullptr},
      {"largest size + 1 over the source before the overlap test", 0, SAFE_STRING_MAX + 1, 64,
       "abc", EFI_INVALID_PARAMETER, nullptr},
      {"size 0xFFFFFFFF", 0, 0xFFFFFFFFu, FAR, "abc", EFI_INVALID_PARAMETER, nullptr},
      {"destination is the source", 64, 4, 64, "abc", EFI_ACCESS_DENIED, nullptr},
      {"destination is the source, length test first", 64, 3, 64, "abc", EFI_BUFFER_TOO_SMALL,
       nullptr},
      {"destination ends where the source begins", 60, 4, 64, "abc", EFI_SUCCESS, "abc"},
      {"destination's last byte is the source's first", 61, 4, 64, "abc", EFI_ACCESS_DENIED,
       nullptr},
      {"whole destination judged: 4 below a 2-character source", 60, 8, 64, "ab", EFI_ACCESS_DENIED,
       nullptr},
      {"destination begins inside the source", 65, 4, 64, "abc", EFI_ACCESS_DENIED, nullptr},
      {"destination begins at the source's NUL", 67, 4, 64, "abc", EFI_ACCESS_DENIED, nullptr},
      {"destination begins after the source's NUL", 68, 4, 64, "abc", EFI_SUCCESS, "abc"},
      {"source inside the destination", 56, 32, 64, "abc", EFI_ACCESS_DENIED, nullptr},
  };
  std::vector<CHAR8> Arena(ARENA_SIZE);
  for (const COPY_CASE &Case : Cases) {
    CheckCopy(Arena, Case, [](CHAR8 *Destination, UINTN Size, const CHAR8 *Source) {
      return AsciiCopyBounded(Destination, Size, Source);
    });
  }
}

TEST(SafeString, AsciiCopyBoundedN_CaseTable_StatusInCheckOrderAndWritesOnlyOnSuccess) {
  struct {
    UINTN CopyLimit;
    COPY_CASE Copy;
  } const Cases[] = {
      {15,
       {"19 characters into 16, limit 15", 0, 16, 64, "ABCDEFGHIJKLMNOPQRS", EFI_SUCCESS,
        "ABCDEFGHIJKLMNO"}},
      {3, {"6 characters into 4, limit 3", 0, 4, 64, "abcdef", EFI_SUCCESS, "abc"}},
      {4, {"6 characters into 4, limit 4", 0, 4, 64, "abcdef", EFI_BUFFER_TOO_SMALL, nullptr}},
      {100, {"6 characters into 4, limit 100", 0, 4, 64, "abcdef", EFI_BUFFER_TOO_SMALL, nullptr}},
      {4, {"3 characters into 4, limit 4", 0, 4, 64, "abc", EFI_SUCCESS, "abc"}},
      {10, {"3 characters into 4, limit 10", 0, 4, 64, "abc", EFI_SUCCESS, "abc"}},
      {0, {"limit 0", 0, 4, 64, "abc", EFI_SUCCESS, ""}},
      {4, {"null destination", NONE, 4, 64, "abc", EFI_INVALID_PARAMETER, nullptr}},
      {4, {"null source", 0, 4, NONE, nullptr, EFI_INVALID_PARAMETER, nullptr}},
      {0, {"size 0, limit 0", 0, 0, 64, "abc", EFI_INVALID_PARAMETER, nullptr}},
      {SAFE_STRING_MAX,
       {"largest size and limit", 0, SAFE_STRING_MAX, FAR, "abc", EFI_SUCCESS, "abc"}},
      {SAFE_STRING_MAX + 1,
       {"limit largest + 1, source fits", 0, 16, 64, "abc", EFI_INVALID_PARAMETER, nullptr}},
      {SAFE_STRING_MAX + 1,
       {"limit largest + 1, size 0", 0, 0, 64, "abc", EFI_INVALID_PARAMETER, nullptr}},
      {3, {"size largest + 1", 0, SAFE_STRING_MAX + 1, FAR, "abc", EFI_INVALID_PARAMETER, nullptr}},
      {2,
       {"destination is the source, truncating", 64, 8, 64, "abcdef", EFI_ACCESS_DENIED, nullptr}},
      {8,
       {"destination is the source, length test first", 64, 4, 64, "abcdef", EFI_BUFFER_TOO_SMALL,
        nullptr}},
      // The source range is the truncated characters and one byte for the NUL.
      {2,
       {"2 kept characters and NUL end where the destination begins", 67, 4, 64, "abcdef",
        EFI_SUCCESS, "ab"}},
      {3,
       {"3 kept characters and NUL reach the destination", 67, 4, 64, "abcdef", EFI_ACCESS_DENIED,
        nullptr}},
      {4,
       {"whole destination judged: 4 below a 2-character source", 60, 8, 64, "ab",
        EFI_ACCESS_DENIED, nullptr}},
      {10,
       {"destination begins after a source shorter than the bound", 67, 4, 64, "ab", EFI_SUCCESS,
        "ab"}},
  };
  std::vector<CHAR8> Arena(ARENA_SIZE);
  for (const auto &Case : Cases) {
    CheckCopy(Arena, Case.Copy,
              [Limit = Case.CopyLimit](CHAR8 *Destination, UINTN Size, const CHAR8 *Source) {
                return AsciiCopyBoundedN(Destination, Size, Source, Limit);
              });
  }
}

// A source with no NUL, ending at the fence: reading one character past the bound faults.
TEST(SafeString, BoundedCopies_UnterminatedSourceAtFence_ReadOnlyUpToTheBound) {
  GuardedPage Page;
  for (size_t Count = 1; Count <= 24; Count++) {
    const std::string Text = Characters(Count);
    const CHAR8 *Source = reinterpret_cast<const CHAR8 *>(Page.PlaceAtTail(Text.data(), Count));
    CHAR8 Destination[64];
    std::memset(Destination, FILL, sizeof(Destination));
    CHAR8 Untouched[64];
    std::memcpy(Untouched, Destination, sizeof(Destination));

    EXPECT_EQ(AsciiCopyBounded(Destination, Count, Source), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(AsciiCopyBoundedN(Destination, Count, Source, Count), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(AsciiCopyBoundedN(Destination, Count, Source, Count + 7), EFI_BUFFER_TOO_SMALL);
    ASSERT_EQ(FirstDifference(Destination, Untouched, sizeof(Destination)), -1)
        << "count " << Count;

    // A limit below the destination size truncates at the bound without reading on.
    std::string Expected = Text;
    Expected.push_back('\0');
    Expected.append(sizeof(Destination) - Count - 1, static_cast<char>(FILL));
    EXPECT_EQ(AsciiCopyBoundedN(Destination, sizeof(Destination), Source, Count), EFI_SUCCESS);
    ASSERT_EQ(FirstDifference(Destination, Expected.data(), sizeof(Destination)), -1)
        << "count " << Count;
  }
}

TEST(SafeString, AsciiCopyBoundedN_LimitZero_ReadsNoSourceAndStoresEmptyString) {
  GuardedPage Page;
  CHAR8 Destination[8];
  std::memset(Destination, FILL, sizeof(Destination));
  const CHAR8 *Unreadable = reinterpret_cast<const CHAR8 *>(Page.Fence());

  EXPECT_EQ(AsciiCopyBoundedN(Destination, sizeof(Destination), Unreadable, 0), EFI_SUCCESS);
  EXPECT_EQ(Destination[0], '\0');
  for (size_t Index = 1; Index < sizeof(Destination); Index++) {
    EXPECT_EQ(static_cast<UINT8>(Destination[Index]), FILL) << "byte " << Index;
  }
}

} // namespace
