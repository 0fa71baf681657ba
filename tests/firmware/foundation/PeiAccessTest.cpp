// Service access, pool and HOB helpers against a small fake platform: a CPU model whose IDT
// base has the services pointer 4 bytes below it, and services tables whose AllocatePool,
// CreateHob and GetHobList record every call and answer with a scripted status and value.
#include "firmware/foundation/PeiAccess.h"

#include "host/cpu/HostCpuModel.h"
#include "tests/firmware/foundation/GuardedMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace {

using kov::test::FirstDifference;
using kov::test::GuardedPage;

enum SERVICE { ALLOCATE_POOL, CREATE_HOB, GET_HOB_LIST, FIND_SECTION_DATA };

struct SERVICE_CALL {
  int Table; // which services table's function ran
  SERVICE Service;
  const EFI_PEI_SERVICES **PeiServices;
  UINTN Size;                               // AllocatePool
  UINT16 Type;                              // CreateHob
  UINT16 Length;                            // CreateHob
  UINT8 SectionType = 0;                    // FfsFindSectionData
  EFI_PEI_FILE_HANDLE FileHandle = nullptr; // FfsFindSectionData
};

// Table 0 is the platform's, table 1 replaces it in the tests of a changing pointer, and
// table 2 is what every IDT-area word other than the services slot points at.
constexpr int TABLE_COUNT = 3;
constexpr int DECOY_TABLE = 2;

class FakePlatform;
FakePlatform *ActivePlatform = nullptr;

class FakePlatform : public kov::host::HostCpuModel {
public:
  FakePlatform() {
    for (int Index = 0; Index < TABLE_COUNT; Index++) {
      TablePointers[Index] = &Tables[Index];
    }
    FillTable<0>();
    FillTable<1>();
    FillTable<DECOY_TABLE>();
    for (UINT32 &Word : IdtArea) {
      Word = AddressOf(ServicesPointer(DECOY_TABLE));
    }
    PointIdtAt(4, 0);
  }

  // The services pointer of one table: the address of a pointer to it.
  const EFI_PEI_SERVICES **ServicesPointer(int Table) { return &TablePointers[Table]; }

  // Sets the IDT base at IdtArea[Word] and stores table Table's services pointer below it.
  void PointIdtAt(size_t Word, int Table) {
    IdtBase = AddressOf(&IdtArea[Word]);
    IdtArea[Word - 1] = AddressOf(ServicesPointer(Table));
  }
  // Replaces the services pointer below the current IDT base.
  void StoreServicesPointer(int Table) {
    reinterpret_cast<UINT32 *>(IdtBase)[-1] = AddressOf(ServicesPointer(Table));
  }

  IA32_DESCRIPTOR ReadIdtr() override {
    IA32_DESCRIPTOR Idtr;
    Idtr.Limit = 0x7FF;
    Idtr.Base = IdtBase;
    return Idtr;
  }
  UINT64 ReadTimeStampCounter() override { return Unexpected("RDTSC"); }
  UINT32 ReadPort32(UINT16) override { return static_cast<UINT32>(Unexpected("IN")); }
  void Pause() override { Unexpected("PAUSE"); }
  void DisableInterrupts() override { Unexpected("CLI"); }
  void EnableInterrupts() override { Unexpected("STI"); }
  bool InterruptsEnabled() override { return Unexpected("PUSHFD") != 0; }

  // What the next service call returns and delivers through its out-parameter.
  EFI_STATUS Status = EFI_SUCCESS;
  VOID *Delivered = nullptr;
  std::vector<SERVICE_CALL> Calls;

  template <int TABLE>
  static EFI_STATUS EFIAPI AllocatePool(const EFI_PEI_SERVICES **PeiServices, UINTN Size,
                                        VOID **Buffer) {
    return ActivePlatform->Answer({TABLE, ALLOCATE_POOL, PeiServices, Size, 0, 0}, Buffer);
  }
  template <int TABLE>
  static EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES **PeiServices, UINT16 Type,
                                     UINT16 Length, VOID **Hob) {
    return ActivePlatform->Answer({TABLE, CREATE_HOB, PeiServices, 0, Type, Length}, Hob);
  }
  template <int TABLE>
  static EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES **PeiServices, VOID **HobList) {
    return ActivePlatform->Answer({TABLE, GET_HOB_LIST, PeiServices, 0, 0, 0}, HobList);
  }
  template <int TABLE>
  static EFI_STATUS EFIAPI FindSectionData(const EFI_PEI_SERVICES **PeiServices, UINT8 SectionType,
                                           EFI_PEI_FILE_HANDLE FileHandle, VOID **Data) {
    return ActivePlatform->Answer(
        {TABLE, FIND_SECTION_DATA, PeiServices, 0, 0, 0, SectionType, FileHandle}, Data);
  }

private:
  static UINT32 AddressOf(const void *Pointer) {
    return static_cast<UINT32>(reinterpret_cast<UINTN>(Pointer));
  }
  UINT64 Unexpected(const char *Facility) {
    ADD_FAILURE() << "PEI access used the CPU facility " << Facility;
    return 0;
  }
  template <int TABLE>
  void FillTable() {
    EFI_PEI_SERVICES &Table = Tables[TABLE];
    std::memset(&Table, 0, sizeof(Table));
    Table.Hdr.Signature = PEI_SERVICES_SIGNATURE;
    Table.AllocatePool = &FakePlatform::AllocatePool<TABLE>;
    Table.CreateHob = &FakePlatform::CreateHob<TABLE>;
    Table.GetHobList = &FakePlatform::GetHobList<TABLE>;
    Table.FfsFindSectionData = &FakePlatform::FindSectionData<TABLE>;
  }
  EFI_STATUS Answer(const SERVICE_CALL &Call, VOID **Out) {
    Calls.push_back(Call);
    *Out = Delivered;
    return Status;
  }

  EFI_PEI_SERVICES Tables[TABLE_COUNT];
  const EFI_PEI_SERVICES *TablePointers[TABLE_COUNT];
  UINT32 IdtArea[8];
  UINT32 IdtBase = 0;
};

const EFI_GUID TARGET_GUID = {
    0x8A3D1C55, 0x4F1C, 0x9935, {0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3, 0x10, 0x7E}};
const EFI_GUID OTHER_GUID = {
    0x8A3D1C55, 0x4F1C, 0x9935, {0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3, 0x10, 0x7F}};

constexpr UINT8 FILL = 0xA5;

const EFI_STATUS SUCCESS_STATUSES[] = {EFI_SUCCESS, EFI_WARN_UNKNOWN_GLYPH,
                                       EFI_WARN_BUFFER_TOO_SMALL, 0x7FFFFFFFu};
const EFI_STATUS ERROR_STATUSES[] = {EFI_ERROR_BIT, EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER,
                                     0xFFFFFFFFu};

class PeiAccessTest : public ::testing::Test {
protected:
  void SetUp() override {
    ActivePlatform = &Platform;
    PreviousModel = kov::host::SetHostCpuModel(&Platform);
  }
  void TearDown() override {
    kov::host::SetHostCpuModel(PreviousModel);
    ActivePlatform = nullptr;
  }

  // Checks that exactly one call was made, to Service of table 0 with its services pointer.
  const SERVICE_CALL &OnlyCall(SERVICE Service) {
    EXPECT_EQ(Platform.Calls.size(), 1u);
    if (Platform.Calls.empty()) {
      static const SERVICE_CALL None = {-1, Service, nullptr, 0, 0, 0};
      return None;
    }
    const SERVICE_CALL &Call = Platform.Calls[0];
    EXPECT_EQ(Call.Service, Service);
    EXPECT_EQ(Call.Table, 0);
    EXPECT_EQ(Call.PeiServices, Platform.ServicesPointer(0));
    return Call;
  }

  FakePlatform Platform;
  kov::host::HostCpuModel *PreviousModel = nullptr;
};

TEST_F(PeiAccessTest, GetPeiServices_SlotBelowIdtBase_ReturnsItsValueEachTime) {
  EXPECT_EQ(GetPeiServices(), Platform.ServicesPointer(0));
  Platform.StoreServicesPointer(1);
  EXPECT_EQ(GetPeiServices(), Platform.ServicesPointer(1));
  Platform.PointIdtAt(6, 0);
  EXPECT_EQ(GetPeiServices(), Platform.ServicesPointer(0));
}

// Each operation is called, the services pointer changed, and the operation called again:
// the second call must go to the new table with the new pointer.
TEST_F(PeiAccessTest, ServiceCalls_ServicesPointerChanged_SecondCallUsesTheNewTable) {
  alignas(8) UINT8 Block[64];
  const struct {
    const char *Name;
    std::function<void()> Call;
  } Operations[] = {
      {"AllocPool", [] { AllocPool(8); }},
      {"AllocZeroPool", [] { AllocZeroPool(8); }},
      {"AllocCopyPool", [&Block] { AllocCopyPool(8, Block + 32); }},
      {"GetHobListStart", [] { GetHobListStart(); }},
      {"CreateGuidHob", [] { CreateGuidHob(&TARGET_GUID, 8); }},
      {"FindSectionData",
       [] {
         VOID *Data = nullptr;
         FindSectionData(0x19, nullptr, &Data);
       }},
  };
  const struct {
    const char *Name;
    std::function<void(FakePlatform &)> Change;
  } Changes[] = {
      {"slot rewritten", [](FakePlatform &P) { P.StoreServicesPointer(1); }},
      {"IDT moved", [](FakePlatform &P) { P.PointIdtAt(6, 1); }},
  };
  for (const auto &Change : Changes) {
    for (const auto &Operation : Operations) {
      Platform.PointIdtAt(4, 0);
      Platform.Calls.clear();
      Platform.Delivered = Block;
      Operation.Call();
      Change.Change(Platform);
      Operation.Call();
      ASSERT_EQ(Platform.Calls.size(), 2u) << Operation.Name << ", " << Change.Name;
      EXPECT_EQ(Platform.Calls[0].Table, 0) << Operation.Name << ", " << Change.Name;
      EXPECT_EQ(Platform.Calls[0].PeiServices, Platform.ServicesPointer(0));
      EXPECT_EQ(Platform.Calls[1].Table, 1) << Operation.Name << ", " << Change.Name;
      EXPECT_EQ(Platform.Calls[1].PeiServices, Platform.ServicesPointer(1))
          << Operation.Name << ", " << Change.Name;
    }
  }
}

// The fake delivers a block even with an error status: the helpers must neither return it
// nor write to it.
TEST_F(PeiAccessTest, PoolHelpers_EachStatus_NullOnErrorOnlyAndBlockUntouchedThen) {
  constexpr UINTN COUNT = 12;
  UINT8 Source[COUNT];
  for (UINTN Index = 0; Index < COUNT; Index++) {
    Source[Index] = static_cast<UINT8>(0x30 + Index);
  }
  const UINT8 Zeroes[COUNT] = {};
  const struct {
    const char *Name;
    std::function<VOID *()> Call;
    const UINT8 *Content; // what the block holds after success; null: left as it was
  } Helpers[] = {
      {"AllocPool", [] { return AllocPool(COUNT); }, nullptr},
      {"AllocZeroPool", [] { return AllocZeroPool(COUNT); }, Zeroes},
      {"AllocCopyPool", [&Source] { return AllocCopyPool(COUNT, Source); }, Source},
  };
  std::vector<std::pair<EFI_STATUS, bool>> Statuses;
  for (EFI_STATUS Status : SUCCESS_STATUSES) {
    Statuses.push_back({Status, true});
  }
  for (EFI_STATUS Status : ERROR_STATUSES) {
    Statuses.push_back({Status, false});
  }

  for (const auto &Helper : Helpers) {
    for (const auto &[Status, Succeeds] : Statuses) {
      UINT8 Block[COUNT + 8];
      std::memset(Block, FILL, sizeof(Block));
      UINT8 Expected[COUNT + 8];
      std::memcpy(Expected, Block, sizeof(Block));
      if (Succeeds && Helper.Content != nullptr) {
        std::memcpy(Expected, Helper.Content, COUNT);
      }
      Platform.Calls.clear();
      Platform.Status = Status;
      Platform.Delivered = Block;

      VOID *Result = Helper.Call();

      EXPECT_EQ(Result, Succeeds ? Block : nullptr) << Helper.Name << std::hex << " " << Status;
      EXPECT_EQ(OnlyCall(ALLOCATE_POOL).Size, COUNT) << Helper.Name;
      EXPECT_EQ(FirstDifference(Block, Expected, sizeof(Block)), -1)
          << Helper.Name << std::hex << " " << Status;
    }
  }
}

TEST_F(PeiAccessTest, AllocZeroPoolAndAllocCopyPool_Sizes_WriteExactlyByteCount) {
  for (UINTN Count : {1u, 3u, 4u, 7u, 33u}) {
    UINT8 Source[40];
    for (UINTN Index = 0; Index < sizeof(Source); Index++) {
      Source[Index] = static_cast<UINT8>(Index * 7 + 1);
    }
    UINT8 Block[48];
    UINT8 Expected[48];

    std::memset(Block, FILL, sizeof(Block));
    std::memcpy(Expected, Block, sizeof(Block));
    std::memset(Expected, 0, Count);
    Platform.Calls.clear();
    Platform.Delivered = Block;
    EXPECT_EQ(AllocZeroPool(Count), Block);
    EXPECT_EQ(OnlyCall(ALLOCATE_POOL).Size, Count);
    EXPECT_EQ(FirstDifference(Block, Expected, sizeof(Block)), -1) << "zero " << Count;

    std::memset(Block, FILL, sizeof(Block));
    std::memcpy(Expected, Block, sizeof(Block));
    std::memcpy(Expected, Source, Count);
    Platform.Calls.clear();
    EXPECT_EQ(AllocCopyPool(Count, Source), Block);
    EXPECT_EQ(OnlyCall(ALLOCATE_POOL).Size, Count);
    EXPECT_EQ(FirstDifference(Block, Expected, sizeof(Block)), -1) << "copy " << Count;
  }
}

// The delivered block and the source are unreadable and unwritable: any access faults.
TEST_F(PeiAccessTest, AllocZeroPoolAndAllocCopyPool_ZeroBytes_AllocateZeroAndTouchNothing) {
  GuardedPage Page;
  Platform.Delivered = Page.Fence();

  EXPECT_EQ(AllocZeroPool(0), Page.Fence());
  EXPECT_EQ(OnlyCall(ALLOCATE_POOL).Size, 0u);

  Platform.Calls.clear();
  EXPECT_EQ(AllocCopyPool(0, Page.Fence() + 64), Page.Fence());
  EXPECT_EQ(OnlyCall(ALLOCATE_POOL).Size, 0u);
}

TEST_F(PeiAccessTest, GetHobListStart_EachStatus_DeliveredListUnlessError) {
  alignas(8) UINT8 List[8];
  for (EFI_STATUS Status : SUCCESS_STATUSES) {
    Platform.Calls.clear();
    Platform.Status = Status;
    Platform.Delivered = List;
    EXPECT_EQ(GetHobListStart(), List) << std::hex << Status;
    OnlyCall(GET_HOB_LIST);
  }
  for (EFI_STATUS Status : ERROR_STATUSES) {
    Platform.Calls.clear();
    Platform.Status = Status;
    Platform.Delivered = List;
    EXPECT_EQ(GetHobListStart(), nullptr) << std::hex << Status;
    OnlyCall(GET_HOB_LIST);
  }
}

// The HOB the fake hands out is filled with a pattern: only the Name (offsets 8 to 23) may
// change; the header is the Foundation's and the data is not cleared.
TEST_F(PeiAccessTest, CreateGuidHob_DataLengths_RequestsLengthPlus24AndStoresTheName) {
  for (UINTN DataLength : {0u, 1u, 8u, 1000u, 0xFFFFu - 24u}) {
    alignas(8) UINT8 Hob[64];
    std::memset(Hob, FILL, sizeof(Hob));
    UINT8 Expected[64];
    std::memcpy(Expected, Hob, sizeof(Hob));
    std::memcpy(Expected + 8, &TARGET_GUID, sizeof(EFI_GUID));
    Platform.Calls.clear();
    Platform.Delivered = Hob;

    EXPECT_EQ(CreateGuidHob(&TARGET_GUID, DataLength), Hob + 24) << "data " << DataLength;
    const SERVICE_CALL &Call = OnlyCall(CREATE_HOB);
    EXPECT_EQ(Call.Type, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(Call.Length, DataLength + 24) << "data " << DataLength;
    EXPECT_EQ(FirstDifference(Hob, Expected, sizeof(Hob)), -1) << "data " << DataLength;
  }
}

TEST_F(PeiAccessTest, CreateGuidHob_LengthAbove16Bits_ReturnsNullWithoutCreateHob) {
  alignas(8) UINT8 Hob[64];
  Platform.Delivered = Hob;
  // 0xFFFFFFE8 + 24 and 0xFFFFFFFF + 24 wrap around to small lengths.
  for (UINTN DataLength : {0xFFFFu - 23u, 0xFFFFu, 0x10000u, 0xFFFFFFE8u, 0xFFFFFFFFu}) {
    Platform.Calls.clear();
    EXPECT_EQ(CreateGuidHob(&TARGET_GUID, DataLength), nullptr) << std::hex << DataLength;
    EXPECT_TRUE(Platform.Calls.empty()) << std::hex << DataLength;
  }
}

TEST_F(PeiAccessTest, CreateGuidHob_EachStatus_NullOnErrorOnlyAndNoNameThen) {
  for (const bool Succeeds : {true, false}) {
    for (EFI_STATUS Status : Succeeds ? SUCCESS_STATUSES : ERROR_STATUSES) {
      alignas(8) UINT8 Hob[40];
      std::memset(Hob, FILL, sizeof(Hob));
      UINT8 Expected[40];
      std::memcpy(Expected, Hob, sizeof(Hob));
      if (Succeeds) {
        std::memcpy(Expected + 8, &TARGET_GUID, sizeof(EFI_GUID));
      }
      Platform.Calls.clear();
      Platform.Status = Status;
      Platform.Delivered = Hob;

      EXPECT_EQ(CreateGuidHob(&TARGET_GUID, 16), Succeeds ? Hob + 24 : nullptr)
          << std::hex << Status;
      EXPECT_EQ(OnlyCall(CREATE_HOB).Length, 40u);
      EXPECT_EQ(FirstDifference(Hob, Expected, sizeof(Hob)), -1) << std::hex << Status;
    }
  }
}

// The service's status and data come back unchanged, warnings and errors alike; the section
// type and file handle reach the service as given.
TEST_F(PeiAccessTest, FindSectionData_EachStatus_PassesArgumentsAndStatusThrough) {
  alignas(4) UINT8 Section[8];
  EFI_PEI_FILE_HANDLE const File = reinterpret_cast<EFI_PEI_FILE_HANDLE>(0xF11E);
  for (const bool Succeeds : {true, false}) {
    for (EFI_STATUS Status : Succeeds ? SUCCESS_STATUSES : ERROR_STATUSES) {
      Platform.Calls.clear();
      Platform.Status = Status;
      Platform.Delivered = Section + 4;
      VOID *Data = nullptr;
      EXPECT_EQ(FindSectionData(0x19, File, &Data), Status);
      EXPECT_EQ(Data, Section + 4) << std::hex << Status;
      const SERVICE_CALL &Call = OnlyCall(FIND_SECTION_DATA);
      EXPECT_EQ(Call.SectionType, 0x19);
      EXPECT_EQ(Call.FileHandle, File);
    }
  }
}

// ---- FindNextGuidHob over lists built here -------------------------------------------------

// Appends HOBs into storage of its own; an optional GUID is written at offset 8 whatever
// the type, as a HOB of another type may carry such bytes there.
class HobListBuilder {
public:
  explicit HobListBuilder(UINT8 *Storage) : Next(Storage) {}
  UINT8 *Add(UINT16 Type, UINT16 Length, const EFI_GUID *AtOffset8 = nullptr) {
    UINT8 *Hob = Next;
    std::memset(Hob, FILL, Length);
    EFI_HOB_GENERIC_HEADER Header = {Type, Length, 0};
    std::memcpy(Hob, &Header, sizeof(Header));
    if (AtOffset8 != nullptr) {
      std::memcpy(Hob + 8, AtOffset8, sizeof(EFI_GUID));
    }
    Next += Length;
    return Hob;
  }
  UINT8 *End() { return Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8); }

private:
  UINT8 *Next;
};

// Where the HOB after Hob begins.
const VOID *Following(const VOID *Hob) {
  return static_cast<const UINT8 *>(Hob) +
         static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob)->HobLength;
}

TEST(FindNextGuidHob, MixedList_PassesOverOtherGuidsAndTypesToTheMatch) {
  alignas(8) UINT8 Storage[512];
  HobListBuilder List(Storage);
  UINT8 *First = List.Add(EFI_HOB_TYPE_HANDOFF, 56);
  List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &OTHER_GUID);
  List.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48, &TARGET_GUID);
  List.Add(EFI_HOB_TYPE_UNUSED, 24, &TARGET_GUID);
  List.Add(EFI_HOB_TYPE_MEMORY_POOL, 24, &TARGET_GUID);
  UINT8 *Match = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 40, &TARGET_GUID);
  List.End();

  EXPECT_EQ(FindNextGuidHob(&TARGET_GUID, First), Match);
  EXPECT_EQ(FindNextGuidHob(&OTHER_GUID, First), First + 56);
}

TEST(FindNextGuidHob, OnlyLookalikes_ReturnsNull) {
  alignas(8) UINT8 Storage[512];
  HobListBuilder List(Storage);
  UINT8 *First = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &OTHER_GUID);
  List.Add(EFI_HOB_TYPE_MEMORY_ALLOCATION, 48, &TARGET_GUID);
  List.Add(EFI_HOB_TYPE_FV2, 32, &TARGET_GUID);
  List.End();

  EXPECT_EQ(FindNextGuidHob(&TARGET_GUID, First), nullptr);
}

TEST(FindNextGuidHob, ContinuingAfterEachMatch_VisitsEveryMatchInOrder) {
  alignas(8) UINT8 Storage[512];
  HobListBuilder List(Storage);
  UINT8 *First = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &TARGET_GUID);
  List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &OTHER_GUID);
  UINT8 *Second = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 64, &TARGET_GUID);
  UINT8 *Third = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &TARGET_GUID);
  List.Add(EFI_HOB_TYPE_CPU, 16);
  List.End();

  std::vector<VOID *> Found;
  for (VOID *Hob = FindNextGuidHob(&TARGET_GUID, First); Hob != nullptr;
       Hob = FindNextGuidHob(&TARGET_GUID, Following(Hob))) {
    Found.push_back(Hob);
    ASSERT_LE(Found.size(), 3u);
  }
  EXPECT_EQ(Found, (std::vector<VOID *>{First, Second, Third}));
  EXPECT_EQ(FindNextGuidHob(&TARGET_GUID, Second), Second);
}

TEST(FindNextGuidHob, NullStartHob_ReturnsNull) {
  EXPECT_EQ(FindNextGuidHob(&TARGET_GUID, nullptr), nullptr);
}

// Lists that end at a fence: reading a GUID from the end marker, or from a HOB too short to
// hold one, before testing its type faults. The GUID sought begins with the 8 bytes of an
// end marker's header, so a comparison started at a short HOB's offset 8 goes on into the
// fence instead of stopping at its first word.
TEST(FindNextGuidHob, ListsEndingAtFence_ReadNoGuidOfOtherTypes) {
  const EFI_GUID EndMarkerLookalike = {0x0008FFFF, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
  GuardedPage Page;
  alignas(8) UINT8 Storage[64];

  HobListBuilder EndOnly(Storage);
  EndOnly.End();
  UINT8 *Start = Page.PlaceAtTail(Storage, 8);
  EXPECT_EQ(FindNextGuidHob(&EndMarkerLookalike, Start), nullptr);

  HobListBuilder Short(Storage);
  Short.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &OTHER_GUID);
  Short.Add(EFI_HOB_TYPE_CPU, 8);
  Short.End();
  Start = Page.PlaceAtTail(Storage, 40);
  EXPECT_EQ(FindNextGuidHob(&EndMarkerLookalike, Start), nullptr);
}

} // namespace
