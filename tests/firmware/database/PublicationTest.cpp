// PublishDatabaseHob and EndOfPeiNotify in the native build: the size limit and its wrap
// cases on hand-built SKU records, the HOB length asked of CreateHob, the exact bytes
// written (and not written), and the callback's statuses.
#include "tests/firmware/database/ModulePlatform.h"

#include "firmware/foundation/PeiAccess.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace kov::test {
namespace {

using kov::host::PeiService;

// A SKU record built by hand in host memory, with items whose sizes may be anything: the
// data of an item is real only when the test gives bytes for it.
class HandRecord {
public:
  explicit HandRecord(UINT32 SkuValue, const char *Name = "hand") {
    std::memset(&Sku, 0, sizeof(Sku));
    Sku.Signature = CONFIG_DATABASE_SIGNATURE;
    Sku.Version = 1;
    Sku.SkuValue = SkuValue;
    Sku.SkuGuid = UnitGuid(0x5C);
    if (Name != nullptr) {
      std::strncpy(Sku.SkuName, Name, SKU_NAME_SIZE - 1);
    }
    Sku.ItemList.ForwardLink = &Sku.ItemList;
    Sku.ItemList.BackLink = &Sku.ItemList;
    Items.reserve(4096);
  }

  void Add(const EFI_GUID &Guid, UINT32 Size, const UINT8 *Data) {
    Items.emplace_back();
    DATA_ITEM &Item = Items.back();
    std::memset(&Item, 0, sizeof(Item));
    Item.Signature = CONFIG_DATABASE_SIGNATURE;
    Item.Version = 1;
    Item.DataGuid = Guid;
    Item.DataSize = Size;
    Item.Data = const_cast<UINT8 *>(Data);
    LIST_ENTRY *Head = &Sku.ItemList;
    Item.Link.ForwardLink = Head;
    Item.Link.BackLink = Head->BackLink;
    Head->BackLink->ForwardLink = &Item.Link;
    Head->BackLink = &Item.Link;
    Sku.ItemCount++;
  }

  SKU_RECORD Sku;
  std::vector<DATA_ITEM> Items; // reserved up front: links point into it
};

// Stands in the CreateHob slot of a copy of the services table: records every request and
// either passes it to the emulator or serves it from a buffer that ends at a PROT_NONE page,
// with sentinel bytes between the HOB's end and the guard.
class CreateHobSpy {
public:
  struct Request {
    UINT16 Type;
    UINT16 Length;
  };

  CreateHobSpy(kov::host::PeiEmulator &Emulator, bool Serve) : Platform(Emulator), Serve(Serve) {
    std::memcpy(&Table, Emulator.ServicesTable(), sizeof(Table));
    Original = Table.CreateHob;
    Table.CreateHob = &CreateHobSpy::Thunk;
    TablePointer = &Table;
    Active = this;
    Emulator.SetServicesPointer(&TablePointer);
    Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    MappedSize = 0x10000 + 3 * Page;
    Map = static_cast<UINT8 *>(
        mmap(nullptr, MappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    Guard = Map + MappedSize - Page;
    mprotect(Guard, Page, PROT_NONE);
  }
  ~CreateHobSpy() {
    Platform.SetServicesPointer(nullptr);
    Active = nullptr;
    munmap(Map, MappedSize);
  }

  std::vector<Request> Requests;
  UINT8 *Served = nullptr; // the HOB handed out when serving

  // The bytes between the served HOB's end and the guard page still hold the sentinel.
  bool TailUntouched(UINT16 Length) const {
    for (const UINT8 *Byte = Served + Length; Byte < Guard; Byte++) {
      if (*Byte != SENTINEL) {
        return false;
      }
    }
    return true;
  }

  static constexpr UINT8 SENTINEL = 0x5E;
  static constexpr UINT8 UNWRITTEN = 0xFF;

private:
  static EFI_STATUS EFIAPI Thunk(const EFI_PEI_SERVICES **Services, UINT16 Type, UINT16 Length,
                                 VOID **Hob) {
    CreateHobSpy *Self = Active;
    Self->Requests.push_back({Type, Length});
    if (!Self->Serve) {
      return Self->Original(Services, Type, Length, Hob);
    }
    // 8-aligned as HOBs are, ending within 8 bytes of the guard page.
    Self->Served = Self->Guard - ((Length + 7u) & ~7u);
    std::memset(Self->Map, SENTINEL, Self->Guard - Self->Map);
    std::memset(Self->Served, UNWRITTEN, Length);
    EFI_HOB_GENERIC_HEADER *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Self->Served);
    Header->HobType = Type;
    Header->HobLength = Length;
    Header->Reserved = 0;
    *Hob = Self->Served;
    return EFI_SUCCESS;
  }

  static inline CreateHobSpy *Active = nullptr;
  kov::host::PeiEmulator &Platform;
  bool Serve;
  EFI_PEI_SERVICES Table;
  const EFI_PEI_SERVICES *TablePointer;
  EFI_PEI_CREATE_HOB Original;
  UINT8 *Map = nullptr;
  UINT8 *Guard = nullptr;
  size_t Page = 0;
  size_t MappedSize = 0;
};

UINT32 Word(const UINT8 *Bytes, size_t At) {
  UINT32 Value;
  std::memcpy(&Value, Bytes + At, 4);
  return Value;
}

class PublicationTest : public ModulePlatform {
protected:
  const EFI_GUID ItemGuid = UnitGuid(0x17);
};

// ---- The size limit -------------------------------------------------------------------------

struct SizeCase {
  const char *Name;
  std::vector<UINT32> Sizes;
  UINT32 ItemCountOverride; // 0: the number of items
  EFI_STATUS Expected;
  int HobLength; // the length asked of CreateHob; -1 when CreateHob must not be called
};

class PublishSizeLimit : public PublicationTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PublishSizeLimit, PublishDatabaseHob_Size_RefusedOrPublishedInsideTheHob) {
  const SizeCase &Case = GetParam();
  const Bytes Data = Bytes(0x10000, 0x6D);
  HandRecord Record(42);
  UINT8 Seed = 0;
  for (const UINT32 Size : Case.Sizes) {
    Record.Add(UnitGuid(Seed++), Size, Size <= Data.size() ? Data.data() : nullptr);
  }
  if (Case.ItemCountOverride != 0) {
    Record.Sku.ItemCount = Case.ItemCountOverride;
  }
  CreateHobSpy Spy(*Emulator, true);

  EXPECT_EQ(PublishDatabaseHob(&Record.Sku), Case.Expected);

  if (Case.HobLength < 0) {
    EXPECT_TRUE(Spy.Requests.empty()) << "CreateHob was asked for a HOB";
    return;
  }
  ASSERT_EQ(Spy.Requests.size(), 1u);
  EXPECT_EQ(Spy.Requests[0].Type, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(Spy.Requests[0].Length, Case.HobLength);
  EXPECT_TRUE(Spy.TailUntouched(Spy.Requests[0].Length)) << "written past the HOB";
  const UINT8 *Block = Spy.Served + sizeof(EFI_HOB_GUID_TYPE);
  EXPECT_EQ(Word(Block, 0x18), static_cast<UINT32>(Case.HobLength - 24)) << "TotalSize";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishSizeLimit,
    ::testing::Values(
        SizeCase{"OneItemOfFive", {5}, 0, EFI_SUCCESS, 133},
        SizeCase{"ItemsOfThreeAndFour", {3, 4}, 0, EFI_SUCCESS, 171},
        // 24 + 68 + 36 + 65407 = 0xFFFF: the largest database one HOB holds.
        SizeCase{"LargestThatFits", {65407}, 0, EFI_SUCCESS, 0xFFFF},
        SizeCase{"LargestThatFitsInTwoItems", {65000, 371}, 0, EFI_SUCCESS, 0xFFFF},
        SizeCase{"OneByteTooLarge", {65408}, 0, EFI_OUT_OF_RESOURCES, -1},
        SizeCase{"OneByteTooLargeInTwoItems", {65000, 372}, 0, EFI_OUT_OF_RESOURCES, -1},
        // 68 + 72 + 0xFFFFFF00 + 0x200 wraps to 0x18C in 32 bits.
        SizeCase{"SumWrapsToSmall", {0xFFFFFF00u, 0x200}, 0, EFI_OUT_OF_RESOURCES, -1},
        SizeCase{"SingleItemOfFourGigabytes", {0xFFFFFFFFu}, 0, EFI_OUT_OF_RESOURCES, -1},
        // 36 * 0x071C71C8 is 2^32 + 32: a product that wraps would look like a small header.
        SizeCase{"ItemCountWhoseProductWraps", {1}, 0x071C71C8u, EFI_OUT_OF_RESOURCES, -1},
        // 68 + 36 * 1818 = 65516: the descriptors alone pass the limit.
        SizeCase{"DescriptorsAloneTooLarge", std::vector<UINT32>(1818, 1), 0, EFI_OUT_OF_RESOURCES,
                 -1},
        // 68 + 37 * 1769 = 65521 and 68 + 37 * 1768 = 65484, for items of one byte.
        SizeCase{"ManySmallItemsTooLarge", std::vector<UINT32>(1769, 1), 0, EFI_OUT_OF_RESOURCES,
                 -1},
        SizeCase{"ManySmallItemsThatFit", std::vector<UINT32>(1768, 1), 0, EFI_SUCCESS,
                 24 + 68 + 37 * 1768},
        SizeCase{"NoItems", {}, 0, EFI_SUCCESS, -1}),
    [](const ::testing::TestParamInfo<SizeCase> &Info) { return std::string(Info.param.Name); });

// ---- Layout ---------------------------------------------------------------------------------

TEST_F(PublicationTest, PublishDatabaseHob_TwoItems_WritesTheLayoutByteForByte) {
  const Bytes First = {0xA1, 0xA2, 0xA3};
  const Bytes Second = {0xB1, 0xB2, 0xB3, 0xB4};
  HandRecord Record(0x01020304, "abcdefg");
  Record.Add(UnitGuid(1), 3, First.data());
  Record.Add(UnitGuid(2), 4, Second.data());
  CreateHobSpy Spy(*Emulator, true);

  ASSERT_EQ(PublishDatabaseHob(&Record.Sku), EFI_SUCCESS);
  ASSERT_EQ(Spy.Requests.size(), 1u);
  ASSERT_EQ(Spy.Requests[0].Length, 24 + 147);
  const UINT8 *Hob = Spy.Served;
  EXPECT_TRUE(SameGuid(*reinterpret_cast<const EFI_GUID *>(Hob + 8), DATABASE_HOB_GUID));
  const UINT8 *Block = Hob + 24;

  Bytes Expected(147, 0);
  auto Put = [&Expected](size_t At, UINT32 Value) { std::memcpy(&Expected[At], &Value, 4); };
  auto PutGuid = [&Expected](size_t At, const EFI_GUID &Guid) {
    std::memcpy(&Expected[At], &Guid, 16);
  };
  Put(0, SIGNATURE_32('K', 'O', 'V', 'H'));
  Put(4, 1);
  PutGuid(8, DATABASE_HOB_GUID);
  Put(24, 147);
  Put(28, 0x01020304);
  PutGuid(32, UnitGuid(0x5C));
  std::memcpy(&Expected[48], "abcdefg", 8);
  std::memset(&Expected[56], CreateHobSpy::UNWRITTEN, 8); // after the NUL: not written
  Put(64, 2);
  Put(68, SIGNATURE_32('S', 'K', 'U', 'D'));
  Put(72, 1);
  PutGuid(76, UnitGuid(1));
  Put(92, 140);
  Put(96, 0);
  Put(100, 3);
  Put(104, SIGNATURE_32('S', 'K', 'U', 'D'));
  Put(108, 1);
  PutGuid(112, UnitGuid(2));
  Put(128, 143);
  Put(132, 0);
  Put(136, 4);
  std::memcpy(&Expected[140], First.data(), 3);
  std::memcpy(&Expected[143], Second.data(), 4);
  EXPECT_EQ(Bytes(Block, Block + 147), Expected);
}

struct NameCase {
  const char *Name;
  const char *Stored;
  size_t Written; // bytes of the SkuName field written: the name and its NUL
};

class PublishSkuName : public PublicationTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(PublishSkuName, PublishDatabaseHob_Name_WritesItsCharactersAndNulOnly) {
  const Bytes Data = {7};
  HandRecord Record(1, GetParam().Stored);
  Record.Add(UnitGuid(1), 1, Data.data());
  CreateHobSpy Spy(*Emulator, true);
  ASSERT_EQ(PublishDatabaseHob(&Record.Sku), EFI_SUCCESS);
  const UINT8 *Name = Spy.Served + 24 + offsetof(DATABASE_HOB_HEADER, SkuName);
  const std::string Stored = GetParam().Stored == nullptr ? "" : GetParam().Stored;
  for (size_t Index = 0; Index < SKU_NAME_SIZE; Index++) {
    const UINT8 Expected = Index < Stored.size()        ? static_cast<UINT8>(Stored[Index])
                           : Index < GetParam().Written ? 0
                                                        : CreateHobSpy::UNWRITTEN;
    EXPECT_EQ(Name[Index], Expected) << "SkuName byte " << Index;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PublishSkuName,
                         ::testing::Values(NameCase{"NoName", nullptr, 1}, NameCase{"Empty", "", 1},
                                           NameCase{"OneCharacter", "x", 2},
                                           NameCase{"Seven", "abcdefg", 8},
                                           NameCase{"Fifteen", "abcdefghijklmno", 16}),
                         [](const ::testing::TestParamInfo<NameCase> &Info) {
                           return std::string(Info.param.Name);
                         });

TEST_F(PublicationTest, PublishDatabaseHob_CreateHobFails_ReturnsOutOfResourcesAndAddsNothing) {
  const Bytes Data = {1, 2, 3};
  HandRecord Record(1);
  Record.Add(UnitGuid(1), 3, Data.data());
  const Bytes Before = Emulator->HobListBytes();
  Emulator->InjectFault(PeiService::CreateHob, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(PublishDatabaseHob(&Record.Sku), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Emulator->HobListBytes(), Before);
}

TEST_F(PublicationTest, PublishDatabaseHob_InTheEmulator_HobIsFoundInTheList) {
  const Bytes Data = {1, 2, 3, 4, 5};
  HandRecord Record(9);
  Record.Add(UnitGuid(1), 5, Data.data());
  ASSERT_EQ(PublishDatabaseHob(&Record.Sku), EFI_SUCCESS);
  const UINT8 *Hob =
      static_cast<const UINT8 *>(FindNextGuidHob(&DATABASE_HOB_GUID, Emulator->HobListStart()));
  ASSERT_NE(Hob, nullptr);
  EXPECT_GE(reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob)->HobLength, 133);
  EXPECT_EQ(Word(Hob + 24, 0x18), 109u);
  EXPECT_EQ(Word(Hob + 24, 68 + 24), 104u);
  EXPECT_EQ(Bytes(Hob + 24 + 104, Hob + 24 + 109), Data);
}

// ---- The callback ---------------------------------------------------------------------------

TEST_F(PublicationTest, EndOfPeiNotify_NoDatabasePpi_ReturnsLocatePpiStatus) {
  const Bytes Before = Emulator->HobListBytes();
  EXPECT_EQ(EndOfPeiNotify(nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Emulator->HobListBytes(), Before);
}

TEST_F(PublicationTest, EndOfPeiNotify_LocatePpiWarning_ReturnsItAndPublishesNothing) {
  CONFIG_DATABASE_PPI *This = Boot();
  ASSERT_EQ(This->CreateSku(This, 1, nullptr, "w"), EFI_SUCCESS);
  const UINT8 Blob = 0x42;
  ASSERT_EQ(This->AddData(This, &ItemGuid, &Blob, 1), EFI_SUCCESS);
  const Bytes Before = Emulator->HobListBytes();
  Emulator->InjectFault(PeiService::LocatePpi, 1, EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(EndOfPeiNotify(nullptr, nullptr, nullptr), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Emulator->HobListBytes(), Before);
}

TEST_F(PublicationTest, EndOfPeiNotify_NoCurrentRecord_ReturnsSuccessWithoutHob) {
  Boot();
  const Bytes Before = Emulator->HobListBytes();
  EXPECT_EQ(EndOfPeiNotify(nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Emulator->HobListBytes(), Before);
}

TEST_F(PublicationTest, EndOfPeiNotify_MovedPool_RebasesThroughTheLocatedPpiFirst) {
  CONFIG_DATABASE_PPI *This = Boot();
  ASSERT_EQ(This->CreateSku(This, 1, nullptr, "m"), EFI_SUCCESS);
  const Bytes Blob = {9, 8, 7};
  ASSERT_EQ(This->AddData(This, &ItemGuid, Blob.data(), 3), EFI_SUCCESS);
  ASSERT_EQ(Emulator->Migrate(4096), EFI_SUCCESS);
  CONFIG_DATABASE_PPI *Moved = Locate();
  ASSERT_EQ(reinterpret_cast<UINTN>(Moved), reinterpret_cast<UINTN>(This) + 4096);
  EXPECT_EQ(EndOfPeiNotify(nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Instance(Moved)->SelfAddress, reinterpret_cast<UINTN>(Moved));
  const UINT8 *Hob =
      static_cast<const UINT8 *>(FindNextGuidHob(&DATABASE_HOB_GUID, Emulator->HobListStart()));
  ASSERT_NE(Hob, nullptr);
  EXPECT_EQ(Bytes(Hob + 24 + 104, Hob + 24 + 107), Blob);
}

TEST_F(PublicationTest, EndOfPeiNotify_DatabaseTooLarge_ReturnsOutOfResourcesWithoutHob) {
  CONFIG_DATABASE_PPI *This = Boot();
  ASSERT_EQ(This->CreateSku(This, 1, nullptr, "big"), EFI_SUCCESS);
  const Bytes Blob(40000, 0x33);
  ASSERT_EQ(This->AddData(This, &ItemGuid, Blob.data(), 40000), EFI_SUCCESS);
  ASSERT_EQ(This->AddData(This, &ItemGuid, Blob.data(), 40000), EFI_SUCCESS);
  const Bytes Before = Emulator->HobListBytes();
  const unsigned CreateHobCalls = Emulator->CallCount(PeiService::CreateHob);
  EXPECT_EQ(EndOfPeiNotify(nullptr, nullptr, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Emulator->CallCount(PeiService::CreateHob), CreateHobCalls);
  EXPECT_EQ(Emulator->HobListBytes(), Before);
}

} // namespace
} // namespace kov::test
