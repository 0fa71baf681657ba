// The HOB reader against well-formed and malformed HOB lists and database blocks. Every
// input is placed so that its last byte is the last byte before a PROT_NONE page: a read past
// the bytes the reader was given faults at once.
#include "firmware/reader/DatabaseHobReader.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UINT8>;

// Holds a copy of some bytes that ends exactly at a PROT_NONE guard page.
class GuardedCopy {
public:
  // Lays the bytes out from the top of the mapping down. With 4096-byte pages, 147 bytes give 1 +
  // 1 data pages and a guard page, so MappedSize is 12288 and Start is Base + 8192 - 147. The
  // extra data page means that an empty source still has a writable page below its guard. Only
  // reads past the end fault: the bytes before Start are mapped and zero.
  explicit GuardedCopy(const Bytes &Source) {
    const size_t Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t DataPages = (Source.size() + Page - 1) / Page + 1;
    MappedSize = (DataPages + 1) * Page;
    void *Map =
        mmap(nullptr, MappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(Map, MAP_FAILED);
    Base = static_cast<UINT8 *>(Map);
    UINT8 *Guard = Base + DataPages * Page;
    EXPECT_EQ(mprotect(Guard, Page, PROT_NONE), 0);
    // Subtracting the size from the guard address, rather than rounding to an alignment, is what
    // makes the very first byte past the end fault. Start can therefore have any alignment.
    Start = Guard - Source.size();
    // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!Source.empty()) {
      std::memcpy(Start, Source.data(), Source.size());
    }
    Size = Source.size();
  }
  // Unmaps the guard page together with the data pages, since MappedSize counts both.
  ~GuardedCopy() { munmap(Base, MappedSize); }
  // The object owns its mapping: a copy would unmap the same range a second time.
  GuardedCopy(const GuardedCopy &) = delete;
  GuardedCopy &operator=(const GuardedCopy &) = delete;

  // For an empty source this is the guard page's own address: not null, but not readable either.
  // The empty list case thus tests the length check and not the null check.
  const UINT8 *Data() const { return Start; }
  UINTN Length() const { return static_cast<UINTN>(Size); }

private:
  UINT8 *Base = nullptr;
  UINT8 *Start = nullptr;
  size_t Size = 0;
  size_t MappedSize = 0;
};

// Stores the value little-endian at any alignment. The buffer must already hold At + 2 bytes,
// because nothing here grows it.
void Put16(Bytes &To, size_t At, UINT16 Value) {
  To[At] = static_cast<UINT8>(Value);
  To[At + 1] = static_cast<UINT8>(Value >> 8);
}

// Little-endian like Put16, and likewise needs At + 4 bytes to be present already.
void Put32(Bytes &To, size_t At, UINT32 Value) {
  for (int Index = 0; Index < 4; Index++) {
    To[At + Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
}

// Each byte is widened before its shift, so a top byte of 0x80 or more does not land in the sign
// bit of an int.
UINT32 Get32(const Bytes &From, size_t At) {
  return static_cast<UINT32>(From[At]) | (static_cast<UINT32>(From[At + 1]) << 8) |
         (static_cast<UINT32>(From[At + 2]) << 16) | (static_cast<UINT32>(From[At + 3]) << 24);
}

// Copies the GUID in its in-memory layout. memcpy keeps this valid at offsets that are not aligned
// for EFI_GUID.
void PutGuid(Bytes &To, size_t At, const EFI_GUID &Guid) {
  std::memcpy(To.data() + At, &Guid, sizeof(Guid));
}

// A byte comparison is exact here, since the 4 + 2 + 2 + 8 bytes of an EFI_GUID leave no padding.
bool SameGuid(const EFI_GUID &Left, const EFI_GUID &Right) {
  return std::memcmp(&Left, &Right, sizeof(EFI_GUID)) == 0;
}

constexpr EFI_GUID OTHER_GUID = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};
constexpr EFI_GUID ITEM_GUID_A = {0xA0A0A0A0, 0xA1A1, 0xA2A2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID ITEM_GUID_B = {0xB0B0B0B0, 0xB1B1, 0xB2B2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID SKU_GUID = {0x5C05C05C, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};

// A HOB list put together HOB by HOB; lengths are taken as given, so malformed lists can be
// built as easily as good ones.
class ListBuilder {
public:
  // Writes the 8-byte generic header (type at 0, length at 2, four zero bytes at 4) and then the
  // payload. Length is never compared with the payload's size, so a well-formed HOB needs the
  // caller to pass 8 + Payload.size().
  ListBuilder &Hob(UINT16 Type, UINT16 Length, const Bytes &Payload = {}) {
    const size_t At = List.size();
    List.resize(At + 8, 0);
    Put16(List, At, Type);
    Put16(List, At + 2, Length);
    List.insert(List.end(), Payload.begin(), Payload.end());
    return *this;
  }
  // A well-formed HOB of Type whose length is 8 + PayloadSize.
  ListBuilder &Plain(UINT16 Type, UINT16 PayloadSize) {
    return Hob(Type, static_cast<UINT16>(8 + PayloadSize), Bytes(PayloadSize, 0x3C));
  }
  // The length is 8 header bytes, 16 name bytes and the data, so three data bytes give 27. It is
  // not rounded up to a multiple of 8, which lets a test put the following HOBs at odd offsets.
  // Data beyond 65511 bytes would not fit the 16-bit length.
  ListBuilder &Guid(const EFI_GUID &Name, const Bytes &Data) {
    Bytes Payload(16);
    std::memcpy(Payload.data(), &Name, 16);
    Payload.insert(Payload.end(), Data.begin(), Data.end());
    return Hob(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(24 + Data.size()), Payload);
  }
  ListBuilder &End() { return Hob(EFI_HOB_TYPE_END_OF_HOB_LIST, 8); }
  // Appends bytes with no header of their own, as needed for a HOB cut off in the middle of its
  // header.
  ListBuilder &Raw(const Bytes &Tail) {
    List.insert(List.end(), Tail.begin(), Tail.end());
    return *this;
  }
  // Returns a copy, so the list outlives the temporary builder that the call chains are made on.
  Bytes Take() const { return List; }

private:
  Bytes List;
};

struct BlockItem {
  EFI_GUID Guid;
  Bytes Data;
};

// A database block laid out as the module publishes it, followed by Padding spare bytes.
Bytes MakeBlock(const std::vector<BlockItem> &Items, const std::string &Name = "board",
                size_t Padding = 0) {
  // 68 header bytes, one 36-byte descriptor per item, then the data of all items. For TWO_ITEMS
  // that is 68 + 72 + 3 + 4 = 147, the size that many expectations below rest on.
  size_t Total = 68 + 36 * Items.size();
  for (const BlockItem &Item : Items) {
    Total += Item.Data.size();
  }
  // The filler stays visible wherever nothing is written later: in the unused tail of the name
  // field and in the padding.
  Bytes Block(Total + Padding, 0xEE);
  Put32(Block, 0x00, DATABASE_HOB_SIGNATURE);
  Put32(Block, 0x04, DATABASE_HOB_VERSION);
  PutGuid(Block, 0x08, DATABASE_HOB_GUID);
  // The recorded size leaves Padding out, so a padded block is longer than it says it is.
  Put32(Block, 0x18, static_cast<UINT32>(Total));
  Put32(Block, 0x1C, 0x0BAD5EED);
  PutGuid(Block, 0x20, SKU_GUID);
  // Name may have at most 15 characters: the field runs from 0x30 to 0x3F, and the terminator has
  // to fit in it before the item count at 0x40.
  std::memcpy(Block.data() + 0x30, Name.c_str(), Name.size() + 1);
  Put32(Block, 0x40, static_cast<UINT32>(Items.size()));
  // Data starts right after the last descriptor and is packed in item order without gaps: for
  // TWO_ITEMS the first item lies at 140 and the second at 143.
  size_t Cursor = 68 + 36 * Items.size();
  for (size_t Index = 0; Index < Items.size(); Index++) {
    const size_t At = 68 + 36 * Index;
    Put32(Block, At, SIGNATURE_32('S', 'K', 'U', 'D'));
    Put32(Block, At + 4, 1);
    PutGuid(Block, At + 8, Items[Index].Guid);
    // The data offset is a 64-bit field counted from the start of the block, written as a low half
    // here and a zero high half on the next line.
    Put32(Block, At + 24, static_cast<UINT32>(Cursor));
    Put32(Block, At + 28, 0);
    Put32(Block, At + 32, static_cast<UINT32>(Items[Index].Data.size()));
    std::memcpy(Block.data() + Cursor, Items[Index].Data.data(), Items[Index].Data.size());
    Cursor += Items[Index].Data.size();
  }
  return Block;
}

const std::vector<BlockItem> TWO_ITEMS = {{ITEM_GUID_A, {1, 2, 3}}, {ITEM_GUID_B, {4, 5, 6, 7}}};

// Gives an output object a known pattern before a call that is expected to fail. T must be a plain
// struct, since its bytes are overwritten directly.
template <typename T>
T Filled() {
  T Value;
  std::memset(&Value, 0xCC, sizeof(Value));
  return Value;
}

// Compares the whole object with the pattern, so a failing call that changed even one field before
// giving up is noticed.
template <typename T>
bool StillFilled(const T &Value) {
  const T Expected = Filled<T>();
  return std::memcmp(&Value, &Expected, sizeof(T)) == 0;
}

// ---- The walk ---------------------------------------------------------------------------------

// Walks a list to its end marker; the types seen, and the status that ended the walk
// (EFI_SUCCESS when the end marker was reached).
struct WalkResult {
  // Includes the end marker when the walk reaches it, because the type is recorded before the
  // marker is tested for.
  std::vector<UINT16> Types;
  EFI_STATUS Status;
};

WalkResult Walk(const GuardedCopy &List) {
  WalkResult Result{{}, EFI_SUCCESS};
  HOB_VIEW Hob;
  // A null current HOB asks for the first one in the list.
  EFI_STATUS Status = GetNextHob(List.Data(), List.Length(), nullptr, &Hob);
  // A bound on the steps, so a reader that loops fails instead of hanging.
  for (int Steps = 0; Status == EFI_SUCCESS && Steps < 10000; Steps++) {
    Result.Types.push_back(Hob.HobType);
    if (Hob.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return Result;
    }
    // The same view is both the current HOB and the output, so the reader has to finish with the
    // current one before it stores the next.
    Status = GetNextHob(List.Data(), List.Length(), &Hob, &Hob);
  }
  // Leaving the loop with EFI_SUCCESS means the step bound ran out. EFI_DEVICE_ERROR keeps that
  // apart both from a complete walk and from the corruption status the malformed cases expect.
  Result.Status = Status == EFI_SUCCESS ? EFI_DEVICE_ERROR : Status;
  return Result;
}

// The HOBs are 56, 24, 27, 8 and 8 bytes long, so the 27-byte GUID HOB puts the last two at
// offsets 107 and 115: the walk must work on unaligned headers. The unused HOB is delivered like
// the others, not skipped.
TEST(HobListWalk, GetNextHob_WellFormedList_VisitsEveryHobInOrder) {
  const GuardedCopy List(ListBuilder()
                             .Plain(EFI_HOB_TYPE_HANDOFF, 48)
                             .Plain(EFI_HOB_TYPE_MEMORY_POOL, 16)
                             .Guid(OTHER_GUID, {9, 9, 9})
                             .Plain(EFI_HOB_TYPE_UNUSED, 0)
                             .End()
                             .Take());
  const WalkResult Result = Walk(List);
  EXPECT_EQ(Result.Status, EFI_SUCCESS);
  const std::vector<UINT16> Expected = {EFI_HOB_TYPE_HANDOFF, EFI_HOB_TYPE_MEMORY_POOL,
                                        EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_UNUSED,
                                        EFI_HOB_TYPE_END_OF_HOB_LIST};
  EXPECT_EQ(Result.Types, Expected);
}

struct MalformedList {
  const char *Name;
  Bytes List;
  size_t GoodHobs; // HOBs the walk delivers before it reports the fault
};

class HobListWalkMalformed : public ::testing::TestWithParam<MalformedList> {};

TEST_P(HobListWalkMalformed, GetNextHob_MalformedList_ReportsCorruptionWithinBounds) {
  const GuardedCopy List(GetParam().List);
  const WalkResult Result = Walk(List);
  EXPECT_EQ(Result.Status, EFI_VOLUME_CORRUPTED);
  // The count shows that the faulty HOB itself was never handed out, and that the good ones before
  // it were.
  EXPECT_EQ(Result.Types.size(), GetParam().GoodHobs);
}

// Several cases sit one byte from a limit: a 7-byte buffer for an 8-byte header, length 7, a GUID
// HOB of 23 where 24 is the least, and length 17 with 16 bytes left. The short-length cases do
// have enough bytes behind them, so only the length field can give them away. In NoEndMarker both
// HOBs are good and end exactly at the end of the buffer; running out of bytes there is
// corruption, not a normal end.
INSTANTIATE_TEST_SUITE_P(
    Cases, HobListWalkMalformed,
    ::testing::Values(
        MalformedList{"EmptyBuffer", {}, 0},
        MalformedList{"TruncatedFirstHeader", Bytes{0x01, 0x00, 0x38, 0x00, 0, 0, 0}, 0},
        MalformedList{"LengthZero", ListBuilder().Hob(EFI_HOB_TYPE_HANDOFF, 0).End().Take(), 0},
        MalformedList{"LengthBelowHeader",
                      ListBuilder().Hob(EFI_HOB_TYPE_CPU, 7, Bytes(8, 0)).End().Take(), 0},
        MalformedList{"LengthZeroAfterGoodHob",
                      ListBuilder().Plain(EFI_HOB_TYPE_CPU, 8).Hob(EFI_HOB_TYPE_FV, 0).End().Take(),
                      1},
        MalformedList{"GuidHobShorterThanItsName",
                      ListBuilder().Hob(EFI_HOB_TYPE_GUID_EXTENSION, 16, Bytes(16, 0)).End().Take(),
                      0},
        MalformedList{"GuidHobOneByteShort",
                      ListBuilder().Hob(EFI_HOB_TYPE_GUID_EXTENSION, 23, Bytes(16, 0)).End().Take(),
                      0},
        MalformedList{"HobRunsPastTheEnd",
                      ListBuilder().Plain(EFI_HOB_TYPE_CPU, 8).Hob(EFI_HOB_TYPE_FV, 64).Take(), 1},
        MalformedList{"LastHobOneBytePastTheEnd",
                      ListBuilder().Hob(EFI_HOB_TYPE_CPU, 17, Bytes(8, 0)).Take(), 0},
        MalformedList{
            "NoEndMarker",
            ListBuilder().Plain(EFI_HOB_TYPE_HANDOFF, 48).Plain(EFI_HOB_TYPE_CPU, 8).Take(), 2},
        MalformedList{"TruncatedEndMarker",
                      ListBuilder().Plain(EFI_HOB_TYPE_CPU, 8).Raw({0xFF, 0xFF, 0x08, 0x00}).Take(),
                      1},
        MalformedList{"MaximalLengthPastTheEnd",
                      ListBuilder().Hob(EFI_HOB_TYPE_MEMORY_POOL, 0xFFFF).End().Take(), 0}),
    [](const ::testing::TestParamInfo<MalformedList> &Info) { return Info.param.Name; });

// EFI_NOT_FOUND is the regular end of a walk and needs an end marker as the current HOB. The
// marker is at offset 16, after a CPU HOB of 8 + 8 bytes.
TEST(HobListWalk, GetNextHob_AfterEndMarker_ReturnsNotFound) {
  const GuardedCopy List(ListBuilder().Plain(EFI_HOB_TYPE_CPU, 8).End().Take());
  HOB_VIEW End;
  ASSERT_EQ(GetHobAt(List.Data(), List.Length(), 16, &End), EFI_SUCCESS);
  ASSERT_EQ(End.HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  HOB_VIEW Next = Filled<HOB_VIEW>();
  EXPECT_EQ(GetNextHob(List.Data(), List.Length(), &End, &Next), EFI_NOT_FOUND);
  EXPECT_TRUE(StillFilled(Next));
}

// The end marker here has length 0, which is corruption for an ordinary HOB. Nothing follows the
// marker, so its length is not needed to step on.
TEST(HobListWalk, GetHobAt_EndMarkerOfAnyLength_OnlyItsHeaderIsChecked) {
  const GuardedCopy List(ListBuilder().Hob(EFI_HOB_TYPE_END_OF_HOB_LIST, 0).Take());
  HOB_VIEW Hob;
  ASSERT_EQ(GetHobAt(List.Data(), List.Length(), 0, &Hob), EFI_SUCCESS);
  EXPECT_EQ(Hob.HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(Hob.Hob, List.Data());
}

TEST(HobListWalk, GetHobAt_OffsetsAtOrPastTheEnd_ReportCorruptionWithoutWrapping) {
  const GuardedCopy List(ListBuilder().Plain(EFI_HOB_TYPE_CPU, 8).End().Take());
  // The list is 24 bytes long. Offset 17 leaves 7 bytes, one too few for a header, and 24 and 25
  // leave none. With a 32-bit UINTN, 0xFFFFFFF8 + 8 wraps to 0, so a check that adds before
  // comparing would accept that offset.
  for (const UINTN Offset : {List.Length(), List.Length() - 7, List.Length() + 1,
                             UINTN(0xFFFFFFF8u), UINTN(0xFFFFFFFFu)}) {
    HOB_VIEW Hob = Filled<HOB_VIEW>();
    EXPECT_EQ(GetHobAt(List.Data(), List.Length(), Offset, &Hob), EFI_VOLUME_CORRUPTED)
        << "offset " << Offset;
    EXPECT_TRUE(StillFilled(Hob));
  }
}

TEST(HobListWalk, GetNextHob_ForgedCurrentOutsideTheList_ReportsCorruption) {
  const GuardedCopy List(ListBuilder().Plain(EFI_HOB_TYPE_CPU, 8).End().Take());
  // With a 32-bit UINTN, 0xFFFFFFF0 + 0x20 wraps to 0x10, which is exactly where this list's end
  // marker lies. A reader that only checked the sum would go on as if the view were genuine. The
  // null Hob pointer also means the list has to be read through the offset.
  HOB_VIEW Forged = {0xFFFFFFF0u, EFI_HOB_TYPE_CPU, 0x20, nullptr};
  HOB_VIEW Next;
  EXPECT_EQ(GetNextHob(List.Data(), List.Length(), &Forged, &Next), EFI_VOLUME_CORRUPTED);
}

TEST(HobListWalk, NullArguments_ReturnInvalidParameter) {
  const GuardedCopy List(ListBuilder().End().Take());
  HOB_VIEW Hob;
  // The length passed with a null list is a plausible 8, so the null pointer is the only thing
  // wrong with the call.
  EXPECT_EQ(GetHobAt(nullptr, 8, 0, &Hob), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetHobAt(List.Data(), List.Length(), 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextHob(nullptr, 8, nullptr, &Hob), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextHob(List.Data(), List.Length(), nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindGuidHobInList(nullptr, 8, &OTHER_GUID, nullptr, &Hob), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindGuidHobInList(List.Data(), List.Length(), nullptr, nullptr, &Hob),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindGuidHobInList(List.Data(), List.Length(), &OTHER_GUID, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
}

// ---- GUID HOB search --------------------------------------------------------------------------

TEST(FindGuidHobInList, FindGuidHobInList_SeveralMatches_FindsEachInTurn) {
  const GuardedCopy List(ListBuilder()
                             .Plain(EFI_HOB_TYPE_HANDOFF, 48)
                             .Guid(OTHER_GUID, {1})
                             .Guid(ITEM_GUID_A, {2, 2})
                             .Plain(EFI_HOB_TYPE_CPU, 8)
                             .Guid(ITEM_GUID_A, {3, 3, 3})
                             .End()
                             .Take());
  HOB_VIEW First;
  ASSERT_EQ(FindGuidHobInList(List.Data(), List.Length(), &ITEM_GUID_A, nullptr, &First),
            EFI_SUCCESS);
  // The handoff HOB takes 8 + 48 = 56 bytes and the first GUID HOB 24 + 1 = 25, which puts this
  // match at 81.
  EXPECT_EQ(First.Offset, 56u + 25u);
  EXPECT_EQ(First.HobLength, 26);
  HOB_VIEW Second;
  // Passing the previous match continues the search behind it, so the same HOB is not found again.
  ASSERT_EQ(FindGuidHobInList(List.Data(), List.Length(), &ITEM_GUID_A, &First, &Second),
            EFI_SUCCESS);
  EXPECT_EQ(Second.Offset, 56u + 25u + 26u + 16u);
  // Byte 24 is the first data byte, after the 8-byte header and the 16-byte name. Its value tells
  // the second match from the first.
  EXPECT_EQ(Second.Hob[24], 3);
  HOB_VIEW Third = Filled<HOB_VIEW>();
  EXPECT_EQ(FindGuidHobInList(List.Data(), List.Length(), &ITEM_GUID_A, &Second, &Third),
            EFI_NOT_FOUND);
  EXPECT_TRUE(StillFilled(Third));
}

// The CPU HOB has the GUID's bytes at offset 8, where a GUID HOB keeps its name, so only the type
// check can reject it.
TEST(FindGuidHobInList, FindGuidHobInList_OtherTypeCarryingTheGuidBytes_IsNotMatched) {
  Bytes Payload(16);
  std::memcpy(Payload.data(), &ITEM_GUID_A, 16);
  const GuardedCopy List(ListBuilder().Hob(EFI_HOB_TYPE_CPU, 24, Payload).End().Take());
  HOB_VIEW Hob;
  EXPECT_EQ(FindGuidHobInList(List.Data(), List.Length(), &ITEM_GUID_A, nullptr, &Hob),
            EFI_NOT_FOUND);
}

// The match comes first and is sound, but the list has no end marker. The search must look at the
// rest of the list before it reports a match, and on a fault it leaves the output untouched.
TEST(FindGuidHobInList, FindGuidHobInList_FaultAfterTheMatch_ReportsCorruption) {
  const GuardedCopy List(ListBuilder().Guid(ITEM_GUID_A, {1, 2}).Plain(EFI_HOB_TYPE_CPU, 8).Take());
  HOB_VIEW Hob = Filled<HOB_VIEW>();
  EXPECT_EQ(FindGuidHobInList(List.Data(), List.Length(), &ITEM_GUID_A, nullptr, &Hob),
            EFI_VOLUME_CORRUPTED);
  EXPECT_TRUE(StillFilled(Hob));
}

// ---- Database block validation ----------------------------------------------------------------

TEST(ValidateDatabaseBlock, ValidateDatabaseBlock_PublishedLayout_DescribesHeaderAndItems) {
  // A name of 15 characters is the longest that still leaves room for its terminator in the
  // 16-byte field.
  const GuardedCopy Block(MakeBlock(TWO_ITEMS, "abcdefghijklmno"));
  DATABASE_BLOCK_VIEW View;
  ASSERT_EQ(ValidateDatabaseBlock(Block.Data(), Block.Length(), &View), EFI_SUCCESS);
  EXPECT_EQ(View.Block, Block.Data());
  EXPECT_EQ(View.TotalSize, 147u);
  EXPECT_EQ(View.SkuValue, 0x0BAD5EEDu);
  EXPECT_TRUE(SameGuid(View.SkuGuid, SKU_GUID));
  EXPECT_STREQ(View.SkuName, "abcdefghijklmno");
  EXPECT_EQ(View.ItemCount, 2u);

  DATABASE_ITEM_VIEW Item;
  ASSERT_EQ(GetDatabaseItem(&View, 0, &Item), EFI_SUCCESS);
  EXPECT_EQ(Item.Index, 0u);
  EXPECT_EQ(Item.Signature, SIGNATURE_32('S', 'K', 'U', 'D'));
  EXPECT_EQ(Item.Version, 1u);
  EXPECT_TRUE(SameGuid(Item.DataGuid, ITEM_GUID_A));
  EXPECT_EQ(Item.DataOffset, 140u);
  EXPECT_EQ(Bytes(Item.Data, Item.Data + Item.DataSize), TWO_ITEMS[0].Data);
  ASSERT_EQ(GetDatabaseItem(&View, 1, &Item), EFI_SUCCESS);
  EXPECT_EQ(Item.DataOffset, 143u);
  EXPECT_EQ(Bytes(Item.Data, Item.Data + Item.DataSize), TWO_ITEMS[1].Data);
  DATABASE_ITEM_VIEW Beyond = Filled<DATABASE_ITEM_VIEW>();
  // Index 2 equals the item count, so it is one past the last item. That is EFI_NOT_FOUND and not
  // corruption, which lets a caller loop until this status.
  EXPECT_EQ(GetDatabaseItem(&View, 2, &Beyond), EFI_NOT_FOUND);
  EXPECT_TRUE(StillFilled(Beyond));
}

TEST(ValidateDatabaseBlock, ValidateDatabaseBlock_SpareBytesAfterTotalSize_AreAccepted) {
  const GuardedCopy Block(MakeBlock(TWO_ITEMS, "board", 5));
  DATABASE_BLOCK_VIEW View;
  ASSERT_EQ(ValidateDatabaseBlock(Block.Data(), Block.Length(), &View), EFI_SUCCESS);
  // TotalSize comes from the block's header, while BlockSize is the length the caller passed: 147
  // + 5 = 152.
  EXPECT_EQ(View.TotalSize, 147u);
  EXPECT_EQ(View.BlockSize, 152u);
}

struct BlockFault {
  const char *Name;
  // Applied to the whole 147-byte block before SizeCut shortens it, so the offsets it writes to
  // are always present.
  std::function<void(Bytes &)> Damage;
  UINTN SizeCut; // bytes removed from the end of the block as given to the reader
  EFI_STATUS Expected;
};

class ValidateDatabaseBlockFaults : public ::testing::TestWithParam<BlockFault> {};

TEST_P(ValidateDatabaseBlockFaults, ValidateDatabaseBlock_DamagedBlock_ReturnsStatusWithinBounds) {
  Bytes Damaged = MakeBlock(TWO_ITEMS);
  GetParam().Damage(Damaged);
  Damaged.resize(Damaged.size() - GetParam().SizeCut);
  const GuardedCopy Block(Damaged);
  DATABASE_BLOCK_VIEW View = Filled<DATABASE_BLOCK_VIEW>();
  EXPECT_EQ(ValidateDatabaseBlock(Block.Data(), Block.Length(), &View), GetParam().Expected);
  // The view is filled in only when validation succeeds; a caller never gets a half-written one.
  EXPECT_TRUE(StillFilled(View));
}

// Offsets of the two item descriptors. Within a descriptor the data offset is at +24 (low half)
// and +28 (high half), and the data size at +32.
constexpr size_t ITEM0 = 68;
constexpr size_t ITEM1 = 68 + 36;

// Most cases miss a limit by one. Cutting 147 - 67 bytes leaves 67 of the 68 header bytes, and
// cutting 1 leaves 146 for a total size of 147. Data offset 139 is just below 140, where the
// descriptors end, and 143 + 5 = 148 is just past the total. Three items would need 68 + 108 = 176
// bytes. A different version is the one fault reported as EFI_UNSUPPORTED; an empty item list or
// an empty item counts as corruption.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateDatabaseBlockFaults,
    ::testing::Values(
        BlockFault{"ShorterThanHeader", [](Bytes &) {}, 147 - 67, EFI_VOLUME_CORRUPTED},
        BlockFault{"WrongSignature", [](Bytes &B) { B[0] = 'X'; }, 0, EFI_VOLUME_CORRUPTED},
        BlockFault{"WrongHobGuid", [](Bytes &B) { B[0x08] ^= 1; }, 0, EFI_VOLUME_CORRUPTED},
        BlockFault{"VersionTwo", [](Bytes &B) { Put32(B, 0x04, 2); }, 0, EFI_UNSUPPORTED},
        BlockFault{"TotalSizeBeyondHobLength", [](Bytes &) {}, 1, EFI_VOLUME_CORRUPTED},
        BlockFault{"TotalSizeBelowHeader", [](Bytes &B) { Put32(B, 0x18, 67); }, 0,
                   EFI_VOLUME_CORRUPTED},
        BlockFault{"TotalSizeHuge", [](Bytes &B) { Put32(B, 0x18, 0xFFFFFFFFu); }, 0,
                   EFI_VOLUME_CORRUPTED},
        BlockFault{"NoItems", [](Bytes &B) { Put32(B, 0x40, 0); }, 0, EFI_VOLUME_CORRUPTED},
        BlockFault{"DescriptorsBeyondTotalSize", [](Bytes &B) { Put32(B, 0x40, 3); }, 0,
                   EFI_VOLUME_CORRUPTED},
        // 36 * 0x71C71C72 is 2^32 + 8: a product that wraps would look like room for one item.
        BlockFault{"ItemCountWhoseProductWraps", [](Bytes &B) { Put32(B, 0x40, 0x71C71C72u); }, 0,
                   EFI_VOLUME_CORRUPTED},
        BlockFault{"UnterminatedSkuName", [](Bytes &B) { std::memset(B.data() + 0x30, 'n', 16); },
                   0, EFI_VOLUME_CORRUPTED},
        BlockFault{"DataOffsetHighHalfSet", [](Bytes &B) { Put32(B, ITEM1 + 28, 1); }, 0,
                   EFI_VOLUME_CORRUPTED},
        BlockFault{"DataOffsetInsideDescriptors", [](Bytes &B) { Put32(B, ITEM0 + 24, 139); }, 0,
                   EFI_VOLUME_CORRUPTED},
        BlockFault{"DataRunsPastTotalSize", [](Bytes &B) { Put32(B, ITEM1 + 32, 5); }, 0,
                   EFI_VOLUME_CORRUPTED},
        BlockFault{"DataOffsetPastTotalSize", [](Bytes &B) { Put32(B, ITEM1 + 24, 148); }, 0,
                   EFI_VOLUME_CORRUPTED},
        // 0xFFFFFFF0 + 0x20 wraps to 0x10: a sum that wraps would look inside the block.
        BlockFault{"DataRangeWhoseSumWraps",
                   [](Bytes &B) {
                     Put32(B, ITEM0 + 24, 0xFFFFFFF0u);
                     Put32(B, ITEM0 + 32, 0x20);
                   },
                   0, EFI_VOLUME_CORRUPTED},
        BlockFault{"DataSizeZero", [](Bytes &B) { Put32(B, ITEM0 + 32, 0); }, 0,
                   EFI_VOLUME_CORRUPTED}),
    [](const ::testing::TestParamInfo<BlockFault> &Info) { return Info.param.Name; });

TEST(ValidateDatabaseBlock, NullArguments_ReturnInvalidParameter) {
  const GuardedCopy Block(MakeBlock(TWO_ITEMS));
  DATABASE_BLOCK_VIEW View;
  EXPECT_EQ(ValidateDatabaseBlock(nullptr, 147, &View), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ValidateDatabaseBlock(Block.Data(), Block.Length(), nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(ValidateDatabaseBlock(Block.Data(), Block.Length(), &View), EFI_SUCCESS);
  DATABASE_ITEM_VIEW Item;
  EXPECT_EQ(GetDatabaseItem(nullptr, 0, &Item), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetDatabaseItem(&View, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindDatabaseItem(&View, nullptr, &Item), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindDatabaseItem(&View, &ITEM_GUID_A, nullptr), EFI_INVALID_PARAMETER);
  // A view without a block is a bad argument, unlike a view whose numbers do not fit its block,
  // which is reported as corruption.
  DATABASE_BLOCK_VIEW Empty = View;
  Empty.Block = nullptr;
  EXPECT_EQ(GetDatabaseItem(&Empty, 0, &Item), EFI_INVALID_PARAMETER);
}

// Item access checks the view again instead of relying on the earlier validation, because a caller
// can change its fields. A total of 148 exceeds the 147 bytes behind the view. The item count
// makes 36 * count wrap to 8 in 32 bits, and 68 + 8 would seem to fit.
TEST(ValidateDatabaseBlock, GetDatabaseItem_ViewClaimingMoreThanItsBytes_ReportsCorruption) {
  const GuardedCopy Block(MakeBlock(TWO_ITEMS));
  DATABASE_BLOCK_VIEW View;
  ASSERT_EQ(ValidateDatabaseBlock(Block.Data(), Block.Length(), &View), EFI_SUCCESS);
  DATABASE_BLOCK_VIEW Forged = View;
  Forged.TotalSize = View.BlockSize + 1;
  DATABASE_ITEM_VIEW Item;
  EXPECT_EQ(GetDatabaseItem(&Forged, 0, &Item), EFI_VOLUME_CORRUPTED);
  Forged = View;
  Forged.ItemCount = 0x71C71C72u;
  EXPECT_EQ(GetDatabaseItem(&Forged, 0, &Item), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(FindDatabaseItem(&Forged, &ITEM_GUID_A, &Item), EFI_VOLUME_CORRUPTED);
}

TEST(ValidateDatabaseBlock, FindDatabaseItem_GuidStoredTwice_FindsTheFirst) {
  const GuardedCopy Block(
      MakeBlock({{ITEM_GUID_B, {7}}, {ITEM_GUID_A, {8, 8}}, {ITEM_GUID_A, {9, 9, 9}}}));
  DATABASE_BLOCK_VIEW View;
  ASSERT_EQ(ValidateDatabaseBlock(Block.Data(), Block.Length(), &View), EFI_SUCCESS);
  DATABASE_ITEM_VIEW Item;
  ASSERT_EQ(FindDatabaseItem(&View, &ITEM_GUID_A, &Item), EFI_SUCCESS);
  // Index counts all items of the block, so the GUID_B item in front makes the first match 1, not
  // 0.
  EXPECT_EQ(Item.Index, 1u);
  EXPECT_EQ(Bytes(Item.Data, Item.Data + Item.DataSize), (Bytes{8, 8}));
  DATABASE_ITEM_VIEW Absent = Filled<DATABASE_ITEM_VIEW>();
  EXPECT_EQ(FindDatabaseItem(&View, &OTHER_GUID, &Absent), EFI_NOT_FOUND);
  EXPECT_TRUE(StillFilled(Absent));
}

// ---- Database block in a list -----------------------------------------------------------------

TEST(FindDatabaseBlock, FindDatabaseBlock_ListWithTheHob_ValidatesItsData) {
  const Bytes Block = MakeBlock(TWO_ITEMS);
  // An odd-sized HOB before the database HOB leaves the block unaligned in the buffer.
  const GuardedCopy List(ListBuilder()
                             .Plain(EFI_HOB_TYPE_HANDOFF, 48)
                             .Guid(OTHER_GUID, {1, 2, 3})
                             .Guid(DATABASE_HOB_GUID, Block)
                             .End()
                             .Take());
  DATABASE_BLOCK_VIEW View;
  ASSERT_EQ(FindDatabaseBlock(List.Data(), List.Length(), &View), EFI_SUCCESS);
  // 56 bytes of handoff HOB, 27 of the other GUID HOB, then 24 of header and name in front of the
  // data, which puts the block at the odd offset 107.
  EXPECT_EQ(View.Block, List.Data() + 56 + 27 + 24);
  EXPECT_EQ(View.ItemCount, 2u);
  // BlockSize is the data length of the HOB, its length less those 24 bytes, and here equals the
  // block's own total size.
  EXPECT_EQ(View.BlockSize, Block.size());
}

struct ListWithBlock {
  const char *Name;
  Bytes List;
  EFI_STATUS Expected;
};

class FindDatabaseBlockCases : public ::testing::TestWithParam<ListWithBlock> {};

TEST_P(FindDatabaseBlockCases, FindDatabaseBlock_Case_ReturnsExpectedStatus) {
  const GuardedCopy List(GetParam().List);
  DATABASE_BLOCK_VIEW View = Filled<DATABASE_BLOCK_VIEW>();
  EXPECT_EQ(FindDatabaseBlock(List.Data(), List.Length(), &View), GetParam().Expected);
  EXPECT_TRUE(StillFilled(View));
}

// Changes only the recorded size and leaves the bytes alone, so 148 claims one byte more than the
// HOB carries.
Bytes BlockWithTotalSize(UINT32 TotalSize) {
  Bytes Block = MakeBlock(TWO_ITEMS);
  Put32(Block, 0x18, TotalSize);
  return Block;
}

// A missing database HOB in a sound list is EFI_NOT_FOUND, while a damaged block or list is
// corruption, so a caller can tell absence from damage. ListWithoutEndMarker holds a perfectly
// good block and still fails, since the list around it has to be sound too.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindDatabaseBlockCases,
    ::testing::Values(
        ListWithBlock{
            "NoDatabaseHob",
            ListBuilder().Plain(EFI_HOB_TYPE_HANDOFF, 48).Guid(OTHER_GUID, {1}).End().Take(),
            EFI_NOT_FOUND},
        ListWithBlock{"HobShorterThanTheHeader",
                      ListBuilder().Guid(DATABASE_HOB_GUID, Bytes(40, 0)).End().Take(),
                      EFI_VOLUME_CORRUPTED},
        ListWithBlock{"TotalSizeBeyondTheHob",
                      ListBuilder().Guid(DATABASE_HOB_GUID, BlockWithTotalSize(148)).End().Take(),
                      EFI_VOLUME_CORRUPTED},
        ListWithBlock{"ListWithoutEndMarker",
                      ListBuilder().Guid(DATABASE_HOB_GUID, MakeBlock(TWO_ITEMS)).Take(),
                      EFI_VOLUME_CORRUPTED},
        ListWithBlock{
            "HobRunningPastTheBuffer",
            [] {
              Bytes List = ListBuilder().Guid(DATABASE_HOB_GUID, MakeBlock(TWO_ITEMS)).End().Take();
              // The length field is the upper half of the first four bytes. It goes from 24 + 147
              // = 171 to 180, while the buffer holds 171 + 8 = 179 bytes. Adding 8 would only
              // swallow the end marker; 9 runs one byte past the buffer.
              Put16(List, 2, static_cast<UINT16>(Get32(List, 0) >> 16) + 9);
              return List;
            }(),
            EFI_VOLUME_CORRUPTED}),
    [](const ::testing::TestParamInfo<ListWithBlock> &Info) { return Info.param.Name; });

// Views and lists a caller can hand the reader that the published layout never produces.
TEST(ValidateDatabaseBlock, FindDatabaseItem_DescriptorDamagedAfterValidation_ReportsCorruption) {
  const Bytes Good = MakeBlock(TWO_ITEMS);
  Bytes Damaged = Good;
  Put32(Damaged, 68 + 36 + 24, 0xFFFF); // the second item's data offset leaves the block
  const GuardedCopy Block(Good);
  const GuardedCopy Changed(Damaged);
  DATABASE_BLOCK_VIEW View;
  ASSERT_EQ(ValidateDatabaseBlock(Block.Data(), Block.Length(), &View), EFI_SUCCESS);
  // Pointing the validated view at a damaged copy of equal size has the effect of the block
  // changing after validation. The view's own numbers still fit, so only a fresh check of the
  // descriptor can find the damage.
  View.Block = Changed.Data();
  DATABASE_ITEM_VIEW Item = Filled<DATABASE_ITEM_VIEW>();
  // The first item matches before the damaged second descriptor is reached, so it is still found.
  // Looking for the second item, by GUID or by index, runs into the damage.
  EXPECT_EQ(FindDatabaseItem(&View, &ITEM_GUID_A, &Item), EFI_SUCCESS);
  EXPECT_EQ(FindDatabaseItem(&View, &ITEM_GUID_B, &Item), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(GetDatabaseItem(&View, 1, &Item), EFI_VOLUME_CORRUPTED);

  // Validation never yields a view with zero items, so such a view is treated as corrupt and not
  // as an empty database in which nothing is found.
  DATABASE_BLOCK_VIEW NoItems = View;
  NoItems.ItemCount = 0;
  EXPECT_EQ(GetDatabaseItem(&NoItems, 0, &Item), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(FindDatabaseItem(&NoItems, &ITEM_GUID_A, &Item), EFI_VOLUME_CORRUPTED);
  DATABASE_BLOCK_VIEW NoBlock = View;
  NoBlock.Block = nullptr;
  EXPECT_EQ(FindDatabaseItem(&NoBlock, &ITEM_GUID_A, &Item), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindDatabaseItem(nullptr, &ITEM_GUID_A, &Item), EFI_INVALID_PARAMETER);
}

TEST(FindDatabaseBlock, NullArgumentsAndForgedStart_AreRefused) {
  const GuardedCopy List(ListBuilder().Guid(DATABASE_HOB_GUID, MakeBlock(TWO_ITEMS)).End().Take());
  DATABASE_BLOCK_VIEW View = Filled<DATABASE_BLOCK_VIEW>();
  EXPECT_EQ(FindDatabaseBlock(nullptr, List.Length(), &View), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindDatabaseBlock(List.Data(), List.Length(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(StillFilled(View));
  // A search continued from a HOB that does not lie in the list.
  const HOB_VIEW Forged = {List.Length() + 8, EFI_HOB_TYPE_GUID_EXTENSION, 24, nullptr};
  // The list is 24 + 147 + 8 = 179 bytes long and the forged HOB claims offset 187. The search
  // must refuse it and not start over from the beginning, where it would find the database HOB.
  HOB_VIEW Found = Filled<HOB_VIEW>();
  EXPECT_EQ(FindGuidHobInList(List.Data(), List.Length(), &DATABASE_HOB_GUID, &Forged, &Found),
            EFI_VOLUME_CORRUPTED);
  EXPECT_TRUE(StillFilled(Found));
}

} // namespace
