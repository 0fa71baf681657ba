// RebaseIfMoved and RebaseInstance on a hand-built database in a host arena. The whole
// database is moved as the PEI Foundation moves pool, the vacated bytes are poisoned, and
// then every 32-bit word of the moved region is checked: the addresses the database follows
// are shifted by the distance and every other word is exactly as it was.
#include "firmware/database/DatabaseInternal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UINT8>;

constexpr size_t ARENA_SIZE = 512 * 1024;
constexpr size_t REGION_SIZE = 0x4000;
constexpr size_t REGION_START = 192 * 1024;
constexpr size_t RECORD_AREA = 0x100;
constexpr size_t ITEM_AREA = 0x800;
constexpr size_t DATA_AREA = 0x2000;
constexpr size_t SLOT = 0x40;

EFI_GUID ItemGuid(UINT32 Seed) {
  return {0x12340000u + Seed, 0x5678, 0x9ABC, {1, 2, 3, 4, 5, 6, 7, static_cast<UINT8>(Seed)}};
}

// A database laid out by hand in one region of an arena, as CreateSku and AddData would
// leave it, that can be moved by any distance.
class HandBuiltDatabase {
public:
  HandBuiltDatabase() : Arena(ARENA_SIZE, 0xFF), Offset(REGION_START) {
    CONFIG_DATABASE_INSTANCE *Instance = At<CONFIG_DATABASE_INSTANCE>(0);
    std::memset(Instance, 0, sizeof(*Instance));
    Instance->Signature = CONFIG_DATABASE_SIGNATURE;
    Instance->Version = 1;
    Instance->SelfAddress = reinterpret_cast<UINTN>(&Instance->Ppi);
    Instance->Ppi.Signature = CONFIG_DATABASE_PPI_SIGNATURE;
    Instance->Ppi.Version = 1;
    Instance->Ppi.CreateSku = CreateSku;
    Instance->Ppi.GetSkuInfo = GetSkuInfo;
    Instance->Ppi.AddData = AddData;
    Instance->Ppi.GetData = GetData;
    Instance->PpiDescriptor.Flags = CONFIG_DATABASE_PPI_FLAGS;
    Instance->PpiDescriptor.Guid = &CONFIG_DATABASE_PPI_GUID;
    Instance->PpiDescriptor.Ppi = &Instance->Ppi;
  }

  CONFIG_DATABASE_PPI *This() { return &At<CONFIG_DATABASE_INSTANCE>(0)->Ppi; }
  CONFIG_DATABASE_INSTANCE *Instance() { return At<CONFIG_DATABASE_INSTANCE>(0); }

  // A new record made current, as CreateSku leaves it.
  void AddRecord(UINT32 SkuValue) {
    SKU_RECORD *Sku = At<SKU_RECORD>(RECORD_AREA + SLOT * Records++);
    std::memset(Sku, 0, sizeof(*Sku));
    Sku->Signature = CONFIG_DATABASE_SIGNATURE;
    Sku->Version = 1;
    Sku->SkuValue = SkuValue;
    std::memcpy(Sku->SkuName, "hand", 5);
    Sku->ItemList.ForwardLink = &Sku->ItemList;
    Sku->ItemList.BackLink = &Sku->ItemList;
    Instance()->CurrentSku = Sku;
  }

  // An item appended to the current record, as AddData leaves it.
  void AddItem(const EFI_GUID &Guid, UINT32 Size, UINT8 Fill) {
    DATA_ITEM *Item = At<DATA_ITEM>(ITEM_AREA + SLOT * Items);
    UINT8 *Data = At<UINT8>(DATA_AREA + SLOT * Items);
    Items++;
    std::memset(Item, 0, sizeof(*Item));
    std::memset(Data, Fill, Size);
    Item->Signature = CONFIG_DATABASE_SIGNATURE;
    Item->Version = 1;
    Item->DataGuid = Guid;
    Item->DataSize = Size;
    Item->Data = Data;
    SKU_RECORD *Sku = Instance()->CurrentSku;
    LIST_ENTRY *Head = &Sku->ItemList;
    Item->Link.ForwardLink = Head;
    Item->Link.BackLink = Head->BackLink;
    Head->BackLink->ForwardLink = &Item->Link;
    Head->BackLink = &Item->Link;
    Sku->ItemCount++;
  }

  // Offsets in the region of the words a rebase must shift: SelfAddress, CurrentSku when
  // set, the current record's head pointers, and each of its items' link pointers and Data.
  std::set<size_t> ShiftedWords() {
    std::set<size_t> Words = {offsetof(CONFIG_DATABASE_INSTANCE, SelfAddress)};
    SKU_RECORD *Sku = Instance()->CurrentSku;
    if (Sku == nullptr) {
      return Words;
    }
    Words.insert(offsetof(CONFIG_DATABASE_INSTANCE, CurrentSku));
    LIST_ENTRY *Head = &Sku->ItemList;
    Words.insert(OffsetOf(&Head->ForwardLink));
    Words.insert(OffsetOf(&Head->BackLink));
    for (LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
      Words.insert(OffsetOf(&Link->ForwardLink));
      Words.insert(OffsetOf(&Link->BackLink));
      Words.insert(OffsetOf(&DataItemFromLink(Link)->Data));
    }
    return Words;
  }

  // Moves the region as the PEI Foundation moves pool, and poisons the bytes it left.
  void Move(INT32 Distance) {
    const size_t From = Offset;
    const size_t To = static_cast<size_t>(static_cast<INT64>(Offset) + Distance);
    std::memmove(&Arena[To], &Arena[From], REGION_SIZE);
    for (size_t Index = From; Index < From + REGION_SIZE; Index++) {
      if (Index < To || Index >= To + REGION_SIZE) {
        Arena[Index] = 0xFF;
      }
    }
    Offset = To;
  }

  Bytes Region() const { return Bytes(&Arena[Offset], &Arena[Offset] + REGION_SIZE); }
  UINTN RegionAddress() const { return reinterpret_cast<UINTN>(&Arena[Offset]); }

private:
  template <typename T>
  T *At(size_t RegionOffset) {
    return reinterpret_cast<T *>(&Arena[Offset + RegionOffset]);
  }
  size_t OffsetOf(const void *Field) const {
    return reinterpret_cast<const UINT8 *>(Field) - &Arena[Offset];
  }

  Bytes Arena;
  size_t Offset;
  size_t Records = 0;
  size_t Items = 0;
};

UINT32 WordAt(const Bytes &Region, size_t At) {
  UINT32 Word;
  std::memcpy(&Word, &Region[At], 4);
  return Word;
}

// Every word of After equals Before's, shifted by Distance where Shifted says so.
void ExpectRebased(const Bytes &Before, const Bytes &After, const std::set<size_t> &Shifted,
                   INT64 Distance) {
  for (size_t At = 0; At < Before.size(); At += 4) {
    const UINT32 Old = WordAt(Before, At);
    const UINT32 Expected = Shifted.count(At) != 0 ? static_cast<UINT32>(Old + Distance) : Old;
    EXPECT_EQ(WordAt(After, At), Expected) << "word at region offset 0x" << std::hex << At;
  }
}

struct RebaseCase {
  const char *Name;
  std::vector<std::vector<EFI_GUID>> Records; // the items of each record; the last is current
  std::vector<std::vector<INT32>> Moves;      // each group of moves is followed by one rebase
};

class RebaseInstanceCases : public ::testing::TestWithParam<RebaseCase> {};

TEST_P(RebaseInstanceCases, RebaseIfMoved_AfterMove_ShiftsExactlyTheFollowedAddresses) {
  HandBuiltDatabase Database;
  UINT32 Seed = 0;
  for (const std::vector<EFI_GUID> &Items : GetParam().Records) {
    Database.AddRecord(Seed);
    for (const EFI_GUID &Guid : Items) {
      Database.AddItem(Guid, 1 + Seed % 7, static_cast<UINT8>(0x40 + Seed));
      Seed++;
    }
    Seed++;
  }

  for (const std::vector<INT32> &Group : GetParam().Moves) {
    const std::set<size_t> Shifted = Database.ShiftedWords();
    const Bytes Before = Database.Region();
    const UINTN PpiBefore = reinterpret_cast<UINTN>(Database.This());
    INT64 Total = 0;
    for (const INT32 Distance : Group) {
      Database.Move(Distance);
      Total += Distance;
    }
    CONFIG_DATABASE_PPI *This = Database.This();
    ASSERT_EQ(reinterpret_cast<UINTN>(This), static_cast<UINTN>(PpiBefore + Total));
    EXPECT_EQ(RebaseIfMoved(This), EFI_SUCCESS);
    ExpectRebased(Before, Database.Region(), Shifted, Total);
    EXPECT_EQ(Database.Instance()->SelfAddress, reinterpret_cast<UINTN>(This));

    // The database now reads as if built at its new place: the walk stays inside the region
    // and finds the items in the order stored, with their bytes.
    SKU_RECORD *Sku = Database.Instance()->CurrentSku;
    if (Sku == nullptr) {
      continue;
    }
    const UINTN Low = Database.RegionAddress();
    ASSERT_GE(reinterpret_cast<UINTN>(Sku), Low);
    ASSERT_LT(reinterpret_cast<UINTN>(Sku), Low + REGION_SIZE);
    const std::vector<EFI_GUID> &Expected = GetParam().Records.back();
    size_t Index = 0;
    LIST_ENTRY *Head = &Sku->ItemList;
    for (LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
      ASSERT_LT(Index, Expected.size());
      DATA_ITEM *Item = DataItemFromLink(Link);
      EXPECT_EQ(std::memcmp(&Item->DataGuid, &Expected[Index], sizeof(EFI_GUID)), 0);
      EXPECT_EQ(Link->ForwardLink->BackLink, Link);
      const UINTN Data = reinterpret_cast<UINTN>(Item->Data);
      EXPECT_TRUE(Data >= Low && Data + Item->DataSize <= Low + REGION_SIZE);
      EXPECT_NE(static_cast<const UINT8 *>(Item->Data)[0], 0xFF);
      Index++;
    }
    EXPECT_EQ(Index, Expected.size());
    EXPECT_EQ(Head->BackLink->ForwardLink, Head);
  }
}

const std::vector<EFI_GUID> THREE = {ItemGuid(1), ItemGuid(2), ItemGuid(3)};

INSTANTIATE_TEST_SUITE_P(
    Cases, RebaseInstanceCases,
    ::testing::Values(RebaseCase{"NoRecordUp", {}, {{4096}}},
                      RebaseCase{"NoRecordDown", {}, {{-4096}}},
                      RebaseCase{"EmptyRecordUp", {{}}, {{4096}}},
                      RebaseCase{"EmptyRecordDown", {{}}, {{-8}}},
                      RebaseCase{"ThreeItemsUp4096", {THREE}, {{4096}}},
                      RebaseCase{"ThreeItemsDown4096", {THREE}, {{-4096}}},
                      RebaseCase{"ThreeItemsOverlappingMove", {THREE}, {{4}}},
                      RebaseCase{"UpCallThenDownCall", {THREE}, {{4096}, {-12288}}},
                      RebaseCase{"TwoMovesBetweenTwoCalls", {THREE}, {{4096, 8192}, {-4096, -16}}},
                      RebaseCase{"SameGuidTwice", {{ItemGuid(7), ItemGuid(7)}}, {{65536 - 4096}}},
                      RebaseCase{"ReplacedRecordKeepsOldAddresses",
                                 {{ItemGuid(1), ItemGuid(2)}, {ItemGuid(3)}},
                                 {{4096}}},
                      RebaseCase{"ReplacedRecordNewOneEmpty", {THREE, {}}, {{-4096}}}),
    [](const ::testing::TestParamInfo<RebaseCase> &Info) { return std::string(Info.param.Name); });

TEST(RebaseInstance, RebaseIfMoved_NotMoved_WritesNothing) {
  HandBuiltDatabase Database;
  Database.AddRecord(1);
  Database.AddItem(ItemGuid(1), 3, 0x11);
  const Bytes Before = Database.Region();
  EXPECT_EQ(RebaseIfMoved(Database.This()), EFI_SUCCESS);
  EXPECT_EQ(Database.Region(), Before);
}

TEST(RebaseInstance, RebaseInstance_SelfAddressAlreadyThis_IgnoresDirectionAndDistance) {
  HandBuiltDatabase Database;
  Database.AddRecord(1);
  Database.AddItem(ItemGuid(1), 3, 0x11);
  const Bytes Before = Database.Region();
  EXPECT_EQ(RebaseInstance(Database.This(), TRUE, 4096), EFI_SUCCESS);
  EXPECT_EQ(RebaseInstance(Database.This(), FALSE, 12), EFI_SUCCESS);
  EXPECT_EQ(Database.Region(), Before);
}

TEST(RebaseInstance, RebaseInstance_MovedDown_SubtractsDistanceFromEveryFollowedAddress) {
  HandBuiltDatabase Database;
  Database.AddRecord(1);
  Database.AddItem(ItemGuid(1), 3, 0x11);
  Database.AddItem(ItemGuid(2), 5, 0x22);
  const std::set<size_t> Shifted = Database.ShiftedWords();
  const Bytes Before = Database.Region();
  Database.Move(-256);
  EXPECT_EQ(RebaseInstance(Database.This(), FALSE, 256), EFI_SUCCESS);
  ExpectRebased(Before, Database.Region(), Shifted, -256);
}

} // namespace
