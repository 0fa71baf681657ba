// The board loader against a small fake platform: a CPU model whose IDT has the services
// pointer below it and whose ports are the emulator's devices (I/O ports, CMOS, PCI
// configuration, fw_cfg), a services table whose FfsFindSectionData hands out a section placed
// against a guard page, whose CreateHob hands out a poisoned HOB and whose LocatePpi hands out a
// fake database that records every call. Any other service fails the test.
#include "firmware/board-loader/BoardLoader.h"

#include "firmware/include/BoardData.h"
#include "firmware/include/ConfigDatabase.h"
#include "host/cpu/HostCpuModel.h"
#include "host/pei/PlatformDevices.h"
#include "tests/firmware/board-loader/BoardDataCases.h"
#include "tests/firmware/foundation/GuardedMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using kov::test::BoardBytes;
using kov::test::BuildBoardData;
using kov::test::GuardedPage;
using kov::test::SampleBoard;

enum CALL_KIND { FIND_SECTION, CREATE_HOB, LOCATE_PPI, CREATE_SKU, ADD_DATA };

struct CALL {
  CALL_KIND Kind;
  const EFI_PEI_SERVICES **PeiServices = nullptr; // FIND_SECTION, LOCATE_PPI
  UINT8 SectionType = 0;                          // FIND_SECTION
  EFI_PEI_FILE_HANDLE FileHandle = nullptr;       // FIND_SECTION
  const EFI_GUID *Guid = nullptr;                 // LOCATE_PPI, CREATE_SKU, ADD_DATA
  UINTN Instance = 0;                             // LOCATE_PPI
  CONFIG_DATABASE_PPI *This = nullptr;            // CREATE_SKU, ADD_DATA
  UINT32 Value = 0;              // CREATE_SKU: SkuValue; ADD_DATA: Size; CREATE_HOB: Length
  const VOID *Pointer = nullptr; // CREATE_SKU: SkuName; ADD_DATA: Buffer; CREATE_HOB: the HOB
};

class FakeBoardPlatform;
FakeBoardPlatform *Active = nullptr;

EFI_STATUS EFIAPI UnexpectedService() {
  ADD_FAILURE() << "the loader called a service it has no use for";
  return EFI_UNSUPPORTED;
}

class FakeBoardPlatform : public kov::host::HostCpuModel {
public:
  FakeBoardPlatform() {
    std::memset(&Table, 0, sizeof(Table));
    VOID **Slots = reinterpret_cast<VOID **>(&Table.InstallPpi);
    for (size_t Index = 0; Index < (sizeof(Table) - sizeof(Table.Hdr)) / sizeof(VOID *); Index++) {
      Slots[Index] = reinterpret_cast<VOID *>(&UnexpectedService);
    }
    Table.Hdr.Signature = PEI_SERVICES_SIGNATURE;
    Table.FfsFindSectionData = &FindSection;
    Table.LocatePpi = &LocatePpi;
    Table.CreateHob = &CreateHob;
    TablePointer = &Table;
    Idt[0] = static_cast<UINT32>(reinterpret_cast<UINTN>(&TablePointer));
    Database.Signature = CONFIG_DATABASE_PPI_SIGNATURE;
    Database.Version = CONFIG_DATABASE_PPI_VERSION;
    Database.CreateSku = &CreateSku;
    Database.GetSkuInfo = nullptr; // never called: a call would fault
    Database.AddData = &AddData;
    Database.GetData = nullptr;
    Interface = &Database;
  }

  const EFI_PEI_SERVICES **ServicesPointer() { return &TablePointer; }

  IA32_DESCRIPTOR ReadIdtr() override {
    IA32_DESCRIPTOR Idtr;
    Idtr.Limit = 0x7FF;
    Idtr.Base = static_cast<UINT32>(reinterpret_cast<UINTN>(&Idt[1]));
    return Idtr;
  }
  UINT64 ReadTimeStampCounter() override { return Unexpected("RDTSC"); }
  UINT32 ReadPort32(UINT16 Port) override { return Devices.Read(Port, 32); }
  UINT32 ReadPort(UINT16 Port, UINT32 Width) override { return Devices.Read(Port, Width); }
  void WritePort(UINT16 Port, UINT32 Width, UINT32 Value) override {
    Devices.Write(Port, Width, Value);
  }
  void Pause() override { Unexpected("PAUSE"); }
  void DisableInterrupts() override { Unexpected("CLI"); }
  void EnableInterrupts() override { Unexpected("STI"); }
  bool InterruptsEnabled() override { return Unexpected("PUSHFD") != 0; }

  // The script.
  EFI_STATUS FindStatus = EFI_SUCCESS;
  VOID *SectionData = nullptr;
  EFI_STATUS LocateStatus = EFI_SUCCESS;
  VOID *Interface = nullptr;
  EFI_STATUS CreateSkuStatus = EFI_SUCCESS;
  EFI_STATUS CreateHobStatus = EFI_SUCCESS;
  bool CreateHobNull = false;              // CreateHob hands out no HOB
  std::vector<EFI_STATUS> AddDataStatuses; // by call; success past its end

  std::vector<CALL> Calls;
  CONFIG_DATABASE_PPI Database;
  kov::host::PlatformDevices Devices;
  // The HOB CreateHob hands out, filled with 0xFF as a Foundation's fresh HOB is not cleared.
  alignas(8) UINT8 Hob[128];

  // The data of the identification HOB the loader created (it must have created one).
  BOARD_IDENTITY Identity() const {
    BOARD_IDENTITY Result;
    std::memcpy(&Result, Hob + sizeof(EFI_HOB_GUID_TYPE), sizeof(Result));
    return Result;
  }

  size_t Count(CALL_KIND Kind) const {
    size_t Result = 0;
    for (const CALL &Call : Calls) {
      Result += Call.Kind == Kind ? 1 : 0;
    }
    return Result;
  }

private:
  static EFI_STATUS EFIAPI FindSection(const EFI_PEI_SERVICES **PeiServices, UINT8 SectionType,
                                       EFI_PEI_FILE_HANDLE FileHandle, VOID **Data) {
    CALL Call{FIND_SECTION};
    Call.PeiServices = PeiServices;
    Call.SectionType = SectionType;
    Call.FileHandle = FileHandle;
    Active->Calls.push_back(Call);
    *Data = Active->SectionData;
    return Active->FindStatus;
  }
  static EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid,
                                     UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **Descriptor,
                                     VOID **Ppi) {
    CALL Call{LOCATE_PPI};
    Call.PeiServices = PeiServices;
    Call.Guid = Guid;
    Call.Instance = Instance;
    Call.Pointer = Descriptor;
    Active->Calls.push_back(Call);
    // One PPI under the GUID, as a Foundation would have it: the loader may look further.
    if (Instance > 0 && !EFI_ERROR(Active->LocateStatus)) {
      return EFI_NOT_FOUND;
    }
    *Ppi = Active->Interface;
    return Active->LocateStatus;
  }
  static EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES **PeiServices, UINT16 Type,
                                     UINT16 Length, VOID **Hob) {
    CALL Call{CREATE_HOB};
    Call.PeiServices = PeiServices;
    Call.Value = Length;
    Call.Pointer = Active->Hob;
    EXPECT_EQ(Type, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_LE(Length, sizeof(Active->Hob));
    Active->Calls.push_back(Call);
    std::memset(Active->Hob, 0xFF, sizeof(Active->Hob));
    EFI_HOB_GENERIC_HEADER *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Active->Hob);
    Header->HobType = Type;
    Header->HobLength = Length;
    *Hob = Active->CreateHobNull ? nullptr : Active->Hob;
    return Active->CreateHobStatus;
  }
  static EFI_STATUS EFIAPI CreateSku(CONFIG_DATABASE_PPI *This, UINT32 SkuValue,
                                     const EFI_GUID *SkuGuid, const CHAR8 *SkuName) {
    CALL Call{CREATE_SKU};
    Call.This = This;
    Call.Value = SkuValue;
    Call.Guid = SkuGuid;
    Call.Pointer = SkuName;
    Active->Calls.push_back(Call);
    return Active->CreateSkuStatus;
  }
  static EFI_STATUS EFIAPI AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid,
                                   const VOID *Buffer, UINT32 Size) {
    CALL Call{ADD_DATA};
    Call.This = This;
    Call.Guid = Guid;
    Call.Pointer = Buffer;
    Call.Value = Size;
    const size_t Index = Active->Count(ADD_DATA);
    Active->Calls.push_back(Call);
    return Index < Active->AddDataStatuses.size() ? Active->AddDataStatuses[Index] : EFI_SUCCESS;
  }
  UINT64 Unexpected(const char *Facility) {
    ADD_FAILURE() << "the loader used the CPU facility " << Facility;
    return 0;
  }

  EFI_PEI_SERVICES Table;
  const EFI_PEI_SERVICES *TablePointer = nullptr;
  UINT32 Idt[4] = {};
};

// The file handle the loader is given: any value, it is only passed on.
EFI_PEI_FILE_HANDLE const FILE_HANDLE = reinterpret_cast<EFI_PEI_FILE_HANDLE>(0x5EC7100);
// What the entry point's PeiServices argument holds: never used by the loader.
const EFI_PEI_SERVICES **const DECOY_SERVICES = reinterpret_cast<const EFI_PEI_SERVICES **>(0x10);

class BoardLoaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    Active = &Platform;
    Previous = kov::host::SetHostCpuModel(&Platform);
  }
  void TearDown() override {
    kov::host::SetHostCpuModel(Previous);
    Active = nullptr;
  }

  // A RAW section whose body is Body, placed so that its last byte lies just before the guard
  // page; the 4-byte header (or the 8-byte extended one) directly before it.
  UINT8 *PlaceSection(const BoardBytes &Body, bool Extended = false) {
    const UINT32 HeaderSize = Extended ? 8 : 4;
    UINT8 *Data = Page.Tail(Body.size());
    UINT8 *Header = Data - HeaderSize;
    const UINT32 Size = static_cast<UINT32>(Body.size()) + HeaderSize;
    if (Extended) {
      Header[0] = Header[1] = Header[2] = 0xFF;
      std::memcpy(Header + 4, &Size, 4);
    } else {
      std::memcpy(Header, &Size, 3);
    }
    Header[3] = BOARD_DATA_SECTION_TYPE;
    if (!Body.empty()) {
      std::memcpy(Data, Body.data(), Body.size());
    }
    Platform.SectionData = Data;
    return Data;
  }

  EFI_STATUS RunLoader() { return BoardLoaderPeimEntry(FILE_HANDLE, DECOY_SERVICES); }

  // Only the section was looked for: no port touched, no HOB, nothing located or stored.
  void ExpectNothingStored(const std::string &Context) {
    ASSERT_EQ(Platform.Calls.size(), 1u) << Context;
    EXPECT_EQ(Platform.Calls[0].Kind, FIND_SECTION) << Context;
    EXPECT_EQ(Platform.Devices.Reads + Platform.Devices.Writes, 0u) << Context;
  }

  // A fresh platform for the next run: no calls, every device as after reset.
  void ResetPlatform() {
    Platform.Calls.clear();
    Platform.Devices.Reset();
  }

  FakeBoardPlatform Platform;
  kov::host::HostCpuModel *Previous = nullptr;
  GuardedPage Page;
};

TEST_F(BoardLoaderTest, Entry_SampleBoard_StoresSkuAndEveryBlobStraightFromTheSection) {
  const BoardBytes Body = BuildBoardData(SampleBoard());
  UINT8 *Data = PlaceSection(Body);

  EXPECT_EQ(RunLoader(), EFI_SUCCESS);

  ASSERT_EQ(Platform.Calls.size(), 7u);
  const CALL &Find = Platform.Calls[0];
  EXPECT_EQ(Find.Kind, FIND_SECTION);
  EXPECT_EQ(Find.SectionType, 0x19);
  EXPECT_EQ(Find.FileHandle, FILE_HANDLE);
  EXPECT_EQ(Find.PeiServices, Platform.ServicesPointer()); // from below the IDT
  // Version-1 data: a family of one SKU identified by a fixed ID 0.
  const CALL &Hob = Platform.Calls[1];
  EXPECT_EQ(Hob.Kind, CREATE_HOB);
  EXPECT_EQ(Hob.Value, sizeof(EFI_HOB_GUID_TYPE) + sizeof(BOARD_IDENTITY));
  EXPECT_EQ(std::memcmp(Platform.Hob + 8, &BOARD_IDENTITY_HOB_GUID, 16), 0);
  const BOARD_IDENTITY Identity = Platform.Identity();
  EXPECT_EQ(Identity.Version, BOARD_IDENTITY_VERSION);
  EXPECT_EQ(Identity.Source, BOARD_ID_SOURCE_FIXED);
  EXPECT_EQ(Identity.Raw, 0u);
  EXPECT_EQ(Identity.Flags, BOARD_IDENTITY_FLAG_ID | BOARD_IDENTITY_FLAG_SKU);
  EXPECT_EQ(Identity.Id, 0u);
  EXPECT_EQ(Identity.SkuIndex, 0u);
  EXPECT_EQ(Identity.SkuValue, 0xA2C3E4F5u);
  EXPECT_EQ(std::memcmp(Identity.SkuName, "KovEvb-A2\0\0\0\0\0\0\0", 16), 0);
  EXPECT_EQ(Identity.Reason, BOARD_IDENTITY_MATCHED);
  const CALL &Locate = Platform.Calls[2];
  EXPECT_EQ(Locate.Kind, LOCATE_PPI);
  EXPECT_EQ(Locate.PeiServices, Platform.ServicesPointer());
  EXPECT_EQ(std::memcmp(Locate.Guid, &CONFIG_DATABASE_PPI_GUID, 16), 0);
  EXPECT_EQ(Locate.Instance, 0u);
  EXPECT_EQ(Locate.Pointer, nullptr);
  const CALL &Sku = Platform.Calls[3];
  EXPECT_EQ(Sku.Kind, CREATE_SKU);
  EXPECT_EQ(Sku.This, &Platform.Database);
  EXPECT_EQ(Sku.Value, 0xA2C3E4F5u);
  EXPECT_EQ(Sku.Guid, reinterpret_cast<const EFI_GUID *>(Data + 0x14));
  EXPECT_EQ(Sku.Pointer, Data + 0x24);
  EXPECT_STREQ(static_cast<const char *>(Sku.Pointer), "KovEvb-A2");
  const size_t Entries[] = {56, 80, 104};
  const UINT32 Sizes[] = {1, 4, 6};
  for (size_t Index = 0; Index < 3; Index++) {
    const CALL &Add = Platform.Calls[4 + Index];
    EXPECT_EQ(Add.Kind, ADD_DATA) << Index;
    EXPECT_EQ(Add.This, &Platform.Database) << Index;
    EXPECT_EQ(Add.Guid, reinterpret_cast<const EFI_GUID *>(Data + Entries[Index])) << Index;
    EXPECT_EQ(Add.Pointer, Data + Entries[Index] + 20) << Index;
    EXPECT_EQ(Add.Value, Sizes[Index]) << Index;
  }
}

TEST_F(BoardLoaderTest, Entry_OptionalSkuMembersAbsent_PassesNullsAndStoresNoBlobWhenNone) {
  const struct {
    const char *Name;
    bool HasGuid;
    bool HasName;
    std::string SkuName;
    size_t Blobs;
  } Cases[] = {
      {"neither GUID nor name, no blob", false, false, "", 0},
      {"GUID only, one blob", true, false, "", 1},
      {"empty name given", false, true, "", 1},
      {"15-character name", false, true, "ABCDEFGHIJKLMNO", 2},
  };
  for (const auto &Case : Cases) {
    kov::test::TEST_BOARD Board = SampleBoard();
    Board.HasGuid = Case.HasGuid;
    Board.SkuGuid = Case.HasGuid ? Board.SkuGuid : EFI_GUID{};
    Board.HasName = Case.HasName;
    Board.SkuName = Case.SkuName;
    Board.Blobs.resize(Case.Blobs);
    Platform.Calls.clear();
    UINT8 *Data = PlaceSection(BuildBoardData(Board));

    EXPECT_EQ(RunLoader(), EFI_SUCCESS) << Case.Name;

    ASSERT_EQ(Platform.Calls.size(), 4 + Case.Blobs) << Case.Name;
    const CALL &Sku = Platform.Calls[3];
    EXPECT_EQ(Sku.Guid, Case.HasGuid ? reinterpret_cast<const EFI_GUID *>(Data + 0x14) : nullptr)
        << Case.Name;
    EXPECT_EQ(Sku.Pointer, Case.HasName ? Data + 0x24 : nullptr) << Case.Name;
    EXPECT_EQ(Platform.Count(ADD_DATA), Case.Blobs) << Case.Name;
  }
}

// Every prefix of the sample, as the section's whole body: with TotalSize as written (it then
// disagrees with the section) and with TotalSize matching the cut (only the walk over the blobs
// can tell). The body ends at the guard page, so a read past the section faults.
TEST_F(BoardLoaderTest, Entry_EveryTruncation_VolumeCorruptedAndNothingStored) {
  for (const bool AdjustTotal : {false, true}) {
    for (size_t Length = 0; Length < kov::test::SAMPLE_SIZE; Length++) {
      Platform.Calls.clear();
      PlaceSection(kov::test::TruncatedSample(Length, AdjustTotal));
      const std::string Context =
          "length " + std::to_string(Length) + (AdjustTotal ? ", TotalSize adjusted" : "");
      EXPECT_EQ(RunLoader(), EFI_VOLUME_CORRUPTED) << Context;
      ASSERT_NO_FATAL_FAILURE(ExpectNothingStored(Context));
    }
  }
}

TEST_F(BoardLoaderTest, Entry_EachFieldOutOfRange_VolumeCorruptedAndNothingStored) {
  for (const kov::test::BOARD_DATA_CORRUPTION &Corruption : kov::test::SampleCorruptions()) {
    BoardBytes Body = BuildBoardData(SampleBoard());
    Corruption.Apply(Body);
    Platform.Calls.clear();
    PlaceSection(Body);
    EXPECT_EQ(RunLoader(), EFI_VOLUME_CORRUPTED) << Corruption.Name;
    ASSERT_NO_FATAL_FAILURE(ExpectNothingStored(Corruption.Name));
  }
}

// The section's own header, before the data pointer the Foundation hands out.
TEST_F(BoardLoaderTest, Entry_SectionHeaderForms_ExtendedAcceptedBadOnesRefused) {
  const BoardBytes Body = BuildBoardData(SampleBoard());

  PlaceSection(Body, true);
  EXPECT_EQ(RunLoader(), EFI_SUCCESS) << "extended form";
  EXPECT_EQ(Platform.Count(ADD_DATA), 3u) << "extended form";

  const struct {
    const char *Name;
    bool Extended;
    std::function<void(UINT8 *Data)> Apply;
  } Cases[] = {
      {"size 3, below the header", false,
       [](UINT8 *Data) { Data[-4] = 3, Data[-3] = Data[-2] = 0; }},
      {"size 0", false, [](UINT8 *Data) { Data[-4] = Data[-3] = Data[-2] = 0; }},
      {"size 4 (empty body)", false, [](UINT8 *Data) { Data[-4] = 4, Data[-3] = Data[-2] = 0; }},
      {"24-bit size 0xFFFFFF in the 4-byte form", false,
       [](UINT8 *Data) { Data[-4] = Data[-3] = Data[-2] = 0xFF; }},
      {"not a RAW section header", false, [](UINT8 *Data) { Data[-1] = 0x10; }},
      {"extended form, size 7 (below its header)", true,
       [](UINT8 *Data) {
         const UINT32 Size = 7;
         std::memcpy(Data - 4, &Size, 4);
       }},
      {"extended form, size 4 short", true,
       [](UINT8 *Data) {
         const UINT32 Size = kov::test::SAMPLE_SIZE + 4;
         std::memcpy(Data - 4, &Size, 4);
       }},
      {"extended form without the 0xFFFFFF marker", true, [](UINT8 *Data) { Data[-8] = 0xFE; }},
      {"extended form, not a RAW section", true, [](UINT8 *Data) { Data[-5] = 0x12; }},
  };
  for (const auto &Case : Cases) {
    Platform.Calls.clear();
    UINT8 *Data = PlaceSection(Body, Case.Extended);
    Case.Apply(Data);
    EXPECT_EQ(RunLoader(), EFI_VOLUME_CORRUPTED) << Case.Name;
    ASSERT_NO_FATAL_FAILURE(ExpectNothingStored(Case.Name));
  }
}

// A section whose header starts the page: the byte before the 4-byte header faults, so the
// loader must read nothing before it.
TEST_F(BoardLoaderTest, Entry_SectionAtStartOfMemory_ReadsNothingBeforeItsHeader) {
  const BoardBytes Body = BuildBoardData(SampleBoard());
  UINT8 *Header = Page.Head();
  const UINT32 Size = static_cast<UINT32>(Body.size()) + 4;
  std::memcpy(Header, &Size, 3);
  Header[3] = BOARD_DATA_SECTION_TYPE;
  std::memcpy(Header + 4, Body.data(), Body.size());
  Platform.SectionData = Header + 4;

  EXPECT_EQ(RunLoader(), EFI_SUCCESS);
  EXPECT_EQ(Platform.Count(ADD_DATA), 3u);
}

TEST_F(BoardLoaderTest, Entry_FindSectionDataStatus_ErrorsReturnedWarningsProceed) {
  PlaceSection(BuildBoardData(SampleBoard()));
  for (const EFI_STATUS Status : {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_ERROR_BIT | 0x55}) {
    Platform.Calls.clear();
    Platform.FindStatus = Status;
    EXPECT_EQ(RunLoader(), Status) << std::hex << Status;
    ASSERT_NO_FATAL_FAILURE(ExpectNothingStored("status " + std::to_string(Status)));
  }
  Platform.Calls.clear();
  Platform.FindStatus = EFI_WARN_BUFFER_TOO_SMALL;
  EXPECT_EQ(RunLoader(), EFI_SUCCESS);
  EXPECT_EQ(Platform.Count(ADD_DATA), 3u);

  Platform.Calls.clear();
  Platform.FindStatus = EFI_SUCCESS;
  Platform.SectionData = nullptr;
  EXPECT_EQ(RunLoader(), EFI_VOLUME_CORRUPTED) << "success without data";
  ASSERT_NO_FATAL_FAILURE(ExpectNothingStored("success without data"));
}

TEST_F(BoardLoaderTest, Entry_LocatePpiFails_ReturnsItsStatusAndStoresNothing) {
  PlaceSection(BuildBoardData(SampleBoard()));
  Platform.LocateStatus = EFI_NOT_FOUND;
  EXPECT_EQ(RunLoader(), EFI_NOT_FOUND);
  EXPECT_EQ(Platform.Calls.size(), 3u);

  // A null interface, or a PPI of another module under the GUID (without the database's
  // signature), is passed over: the next instance is asked for, and there is none.
  for (const UINT32 Signature : {0u, CONFIG_DATABASE_PPI_SIGNATURE ^ 1u}) {
    Platform.Calls.clear();
    Platform.LocateStatus = EFI_SUCCESS;
    Platform.Database.Signature = Signature;
    Platform.Interface = Signature == 0 ? nullptr : &Platform.Database;
    EXPECT_EQ(RunLoader(), EFI_NOT_FOUND) << "interface " << Platform.Interface;
    ASSERT_EQ(Platform.Calls.size(), 4u);
    EXPECT_EQ(Platform.Calls[3].Kind, LOCATE_PPI);
    EXPECT_EQ(Platform.Calls[3].Instance, 1u);
    EXPECT_EQ(Platform.Count(CREATE_SKU), 0u);
  }
}

TEST_F(BoardLoaderTest, Entry_DatabaseFails_StopsThereWithItsStatus) {
  const BoardBytes Body = BuildBoardData(SampleBoard());
  PlaceSection(Body);
  Platform.CreateSkuStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(RunLoader(), EFI_OUT_OF_RESOURCES) << "CreateSku";
  EXPECT_EQ(Platform.Count(CREATE_SKU), 1u);
  EXPECT_EQ(Platform.Count(ADD_DATA), 0u);

  // A warning is success: the loader goes on and returns EFI_SUCCESS.
  Platform.Calls.clear();
  Platform.CreateSkuStatus = EFI_WARN_UNKNOWN_GLYPH;
  Platform.AddDataStatuses = {EFI_WARN_BUFFER_TOO_SMALL, EFI_WARN_UNKNOWN_GLYPH};
  EXPECT_EQ(RunLoader(), EFI_SUCCESS) << "warnings";
  EXPECT_EQ(Platform.Count(ADD_DATA), 3u);

  Platform.CreateSkuStatus = EFI_SUCCESS;
  for (size_t Failing = 0; Failing < 3; Failing++) {
    for (const EFI_STATUS Status : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}) {
      Platform.Calls.clear();
      Platform.AddDataStatuses.assign(Failing, EFI_SUCCESS);
      Platform.AddDataStatuses.push_back(Status);
      EXPECT_EQ(RunLoader(), Status) << "AddData " << Failing;
      EXPECT_EQ(Platform.Count(ADD_DATA), Failing + 1) << "AddData " << Failing;
    }
  }
}

// ---- version 2: a family of SKUs -----------------------------------------------------------

using kov::host::PlatformDevices;
using kov::test::BuildFamilyData;
using kov::test::SampleFamily;
using kov::test::TEST_FAMILY;

constexpr UINT32 NONE = BOARD_IDENTITY_NO_SKU;

std::vector<UINT8> Text(const std::string &Value) {
  return std::vector<UINT8>(Value.begin(), Value.end());
}

// The sample family's identification made another source's.
std::function<void(TEST_FAMILY &)> Identify(UINT32 Source, UINT32 Width, UINT32 Address,
                                            UINT32 Mask, UINT32 Shift,
                                            const std::string &FileName = "") {
  return [=](TEST_FAMILY &Family) {
    Family.Source = Source;
    Family.Width = Width;
    Family.Address = Address;
    Family.Mask = Mask;
    Family.Shift = Shift;
    Family.FileName = FileName;
  };
}
const auto FW_CFG = Identify(BOARD_ID_SOURCE_FW_CFG, 0, 0, 0xFFFFFFFF, 0, "opt/kov/board-id");
std::function<void(PlatformDevices &)> FwCfgFile(const std::string &Contents) {
  return
      [=](PlatformDevices &Devices) { Devices.AddFwCfgFile("opt/kov/board-id", Text(Contents)); };
}

// Every source reading the board as the platform presents it, and the SKU the ID selects
// (ranges 1 -> SKU 0, 4-7 -> SKU 1, 9 -> SKU 2), the fallback, or none, as the HOB tells.
TEST_F(BoardLoaderTest, Family_EachSourceAndId_ChoosesAndReportsTheSku) {
  const struct {
    const char *Name;
    std::function<void(TEST_FAMILY &)> Change; // of the sample (CMOS 0x52, low nibble)
    std::function<void(PlatformDevices &)> Board;
    bool HaveId;
    UINT32 Raw;
    UINT32 Id;
    UINT32 Sku;
    UINT32 Reason;
    UINT32 Fallback = BOARD_DATA_NO_FALLBACK;
  } Cases[] = {
      {"fixed ID 5", Identify(BOARD_ID_SOURCE_FIXED, 0, 5, 0xFFFFFFFF, 0), [](PlatformDevices &) {},
       true, 5, 5, 1, BOARD_IDENTITY_MATCHED},
      {"io 8-bit, low nibble", Identify(BOARD_ID_SOURCE_IO, 8, 0x80, 0x0F, 0),
       [](PlatformDevices &D) { D.SetIoPort(0x80, 8, 0xA4); }, true, 0xA4, 4, 1,
       BOARD_IDENTITY_MATCHED},
      {"io 16-bit, bits 8-11", Identify(BOARD_ID_SOURCE_IO, 16, 0x1234, 0x0F00, 8),
       [](PlatformDevices &D) { D.SetIoPort(0x1234, 16, 0x0759); }, true, 0x0759, 7, 1,
       BOARD_IDENTITY_MATCHED},
      {"io 32-bit, top nibble", Identify(BOARD_ID_SOURCE_IO, 32, 0x4000, 0xF0000000, 28),
       [](PlatformDevices &D) { D.SetIoPort(0x4000, 32, 0x9ABCDEF0); }, true, 0x9ABCDEF0, 9, 2,
       BOARD_IDENTITY_MATCHED},
      {"io port nothing answers: all ones, no range",
       Identify(BOARD_ID_SOURCE_IO, 8, 0x300, 0x0F, 0), [](PlatformDevices &) {}, true, 0xFF, 15,
       NONE, BOARD_IDENTITY_NO_MATCH},
      {"cmos below 0x80 through 0x70/0x71", [](TEST_FAMILY &) {},
       [](PlatformDevices &D) { D.SetCmos(0x52, 0x31); }, true, 0x31, 1, 0, BOARD_IDENTITY_MATCHED},
      {"cmos 0x80, the first through 0x72/0x73 (0x00 below is a decoy)",
       Identify(BOARD_ID_SOURCE_CMOS, 8, 0x80, 0x0F, 0),
       [](PlatformDevices &D) { D.SetCmos(0x80, 0x05), D.SetCmos(0x00, 0x01); }, true, 0x05, 5, 1,
       BOARD_IDENTITY_MATCHED},
      {"io 32-bit, the top bit alone (shift 31; range 1 -> SKU 0 only)",
       [](TEST_FAMILY &F) {
         Identify(BOARD_ID_SOURCE_IO, 32, 0x4000, 0x80000000, 31)(F);
         F.Ranges = {{1, 1, 0}};
       },
       [](PlatformDevices &D) { D.SetIoPort(0x4000, 32, 0x80000000); }, true, 0x80000000, 1, 0,
       BOARD_IDENTITY_MATCHED},
      {"a range ending at the largest ID (mask >> shift)",
       [](TEST_FAMILY &F) {
         F.Ranges[2] = {9, 15, 2};
       },
       [](PlatformDevices &D) { D.SetCmos(0x52, 0x0F); }, true, 0x0F, 15, 2,
       BOARD_IDENTITY_MATCHED},
      {"cmos above 0x80 through 0x72/0x73 (0x52 below is a decoy)",
       Identify(BOARD_ID_SOURCE_CMOS, 8, 0xD2, 0x0F, 0),
       [](PlatformDevices &D) { D.SetCmos(0xD2, 0x06), D.SetCmos(0x52, 0x01); }, true, 0x06, 6, 1,
       BOARD_IDENTITY_MATCHED},
      {"pci 8-bit revision of 00:03.1 (00:03.0 a decoy)",
       Identify(BOARD_ID_SOURCE_PCI, 8, 3 << 11 | 1 << 8 | 0x08, 0xFF, 0),
       [](PlatformDevices &D) {
         D.SetPciConfig(0, 3, 1, 0x08, 8, 0x04), D.SetPciConfig(0, 3, 0, 0x08, 8, 0x09);
       },
       true, 0x04, 4, 1, BOARD_IDENTITY_MATCHED},
      {"pci 16-bit device ID of 01:00.0 at offset 2 (lane 2)",
       Identify(BOARD_ID_SOURCE_PCI, 16, 1 << 16 | 0x02, 0x000F, 0),
       [](PlatformDevices &D) { D.SetPciConfig(1, 0, 0, 0x00, 32, 0x12398086); }, true, 0x1239, 9,
       2, BOARD_IDENTITY_MATCHED},
      {"pci 32-bit of 00:1f.7 offset 0x40, bits 16-19",
       Identify(BOARD_ID_SOURCE_PCI, 32, 31 << 11 | 7 << 8 | 0x40, 0x000F0000, 16),
       [](PlatformDevices &D) { D.SetPciConfig(0, 31, 7, 0x40, 32, 0x00010000); }, true, 0x00010000,
       1, 0, BOARD_IDENTITY_MATCHED},
      {"pci absent function: all ones, no range",
       Identify(BOARD_ID_SOURCE_PCI, 32, 2 << 11, 0x0F, 0), [](PlatformDevices &) {}, true,
       0xFFFFFFFF, 15, NONE, BOARD_IDENTITY_NO_MATCH},
      {"fw-cfg decimal", FW_CFG, FwCfgFile("7"), true, 7, 7, 1, BOARD_IDENTITY_MATCHED},
      {"fw-cfg hexadecimal and a newline", FW_CFG, FwCfgFile("0x9\n"), true, 9, 9, 2,
       BOARD_IDENTITY_MATCHED},
      {"fw-cfg hexadecimal digits of both cases", FW_CFG, FwCfgFile("0x0aB"), true, 0xAB, 0xAB,
       NONE, BOARD_IDENTITY_NO_MATCH},
      {"fw-cfg hexadecimal f of both cases", FW_CFG, FwCfgFile("0xfF"), true, 0xFF, 0xFF, NONE,
       BOARD_IDENTITY_NO_MATCH},
      {"fw-cfg colon after a hexadecimal digit (the character after 9)", FW_CFG, FwCfgFile("0x1:"),
       false, 0, 0, NONE, BOARD_IDENTITY_NO_ID},
      {"fw-cfg shortest name, opt/ and one character",
       Identify(BOARD_ID_SOURCE_FW_CFG, 0, 0, 0xFFFFFFFF, 0, "opt/k"),
       [](PlatformDevices &D) { D.AddFwCfgFile("opt/k", Text("4")); }, true, 4, 4, 1,
       BOARD_IDENTITY_MATCHED},
      {"fw-cfg largest number", FW_CFG, FwCfgFile("4294967295"), true, 0xFFFFFFFF, 0xFFFFFFFF, NONE,
       BOARD_IDENTITY_NO_MATCH},
      {"fw-cfg full name, not a prefix", FW_CFG,
       [](PlatformDevices &D) {
         D.AddFwCfgFile("opt/kov/board-id2", Text("1"));
         D.AddFwCfgFile("opt/kov/board-id", Text("5"));
       },
       true, 5, 5, 1, BOARD_IDENTITY_MATCHED},
      {"fw-cfg decimal past 32 bits", FW_CFG, FwCfgFile("4294967296"), false, 0, 0, NONE,
       BOARD_IDENTITY_NO_ID},
      {"fw-cfg hexadecimal past 32 bits", FW_CFG, FwCfgFile("0x100000000"), false, 0, 0, NONE,
       BOARD_IDENTITY_NO_ID},
      {"fw-cfg two newlines", FW_CFG, FwCfgFile("7\n\n"), false, 0, 0, NONE, BOARD_IDENTITY_NO_ID},
      {"fw-cfg empty file", FW_CFG, FwCfgFile(""), false, 0, 0, NONE, BOARD_IDENTITY_NO_ID},
      {"fw-cfg newline alone", FW_CFG, FwCfgFile("\n"), false, 0, 0, NONE, BOARD_IDENTITY_NO_ID},
      {"fw-cfg 0x without digits", FW_CFG, FwCfgFile("0x"), false, 0, 0, NONE,
       BOARD_IDENTITY_NO_ID},
      {"fw-cfg leading space", FW_CFG, FwCfgFile(" 7"), false, 0, 0, NONE, BOARD_IDENTITY_NO_ID},
      {"fw-cfg x after a digit other than 0", FW_CFG, FwCfgFile("1x9"), false, 0, 0, NONE,
       BOARD_IDENTITY_NO_ID},
      {"fw-cfg hexadecimal digit without 0x", FW_CFG, FwCfgFile("1a"), false, 0, 0, NONE,
       BOARD_IDENTITY_NO_ID},
      {"fw-cfg another file only", FW_CFG,
       [](PlatformDevices &D) { D.AddFwCfgFile("opt/kov/other", Text("1")); }, false, 0, 0, NONE,
       BOARD_IDENTITY_NO_ID},
      {"fw-cfg device absent", FW_CFG, [](PlatformDevices &) {}, false, 0, 0, NONE,
       BOARD_IDENTITY_NO_ID},
      {"ID between ranges, no fallback", [](TEST_FAMILY &) {},
       [](PlatformDevices &D) { D.SetCmos(0x52, 0x03); }, true, 3, 3, NONE,
       BOARD_IDENTITY_NO_MATCH},
      {"ID between ranges, the first ref's GUID after them reading as a range 0-0xFFFFFFFF",
       [](TEST_FAMILY &F) {
         F.Skus[0].Blobs[0].Guid = {0, 0xFFFF, 0xFFFF, {0, 0, 0, 0, 1, 2, 3, 4}};
       },
       [](PlatformDevices &D) { D.SetCmos(0x52, 0x03); }, true, 3, 3, NONE,
       BOARD_IDENTITY_NO_MATCH},
      {"ID between ranges, fallback SKU 2", [](TEST_FAMILY &) {},
       [](PlatformDevices &D) { D.SetCmos(0x52, 0x08); }, true, 8, 8, 2, BOARD_IDENTITY_FALLBACK,
       2},
      {"ID in a range, the fallback unused", [](TEST_FAMILY &) {},
       [](PlatformDevices &D) { D.SetCmos(0x52, 0x04); }, true, 4, 4, 1, BOARD_IDENTITY_MATCHED, 2},
      {"no ID, fallback SKU 0", FW_CFG, [](PlatformDevices &) {}, false, 0, 0, 0,
       BOARD_IDENTITY_FALLBACK, 0},
  };
  for (const auto &Case : Cases) {
    TEST_FAMILY Family = SampleFamily();
    Case.Change(Family);
    Family.Fallback = Case.Fallback;
    ResetPlatform();
    Case.Board(Platform.Devices);
    PlaceSection(BuildFamilyData(Family));

    const bool Chosen = Case.Sku != NONE;
    EXPECT_EQ(RunLoader(), Chosen ? EFI_SUCCESS : EFI_NOT_FOUND) << Case.Name;

    ASSERT_GE(Platform.Calls.size(), 2u) << Case.Name;
    EXPECT_EQ(Platform.Calls[1].Kind, CREATE_HOB) << Case.Name;
    EXPECT_EQ(std::memcmp(Platform.Hob + 8, &BOARD_IDENTITY_HOB_GUID, 16), 0) << Case.Name;
    const BOARD_IDENTITY Identity = Platform.Identity();
    EXPECT_EQ(Identity.Version, BOARD_IDENTITY_VERSION) << Case.Name;
    EXPECT_EQ(Identity.Source, Family.Source) << Case.Name;
    EXPECT_EQ(Identity.Raw, Case.Raw) << Case.Name;
    EXPECT_EQ(Identity.Id, Case.Id) << Case.Name;
    EXPECT_EQ(Identity.Flags,
              (Case.HaveId ? BOARD_IDENTITY_FLAG_ID : 0u) |
                  (Chosen ? BOARD_IDENTITY_FLAG_SKU : 0u) |
                  (Case.Reason == BOARD_IDENTITY_FALLBACK ? BOARD_IDENTITY_FLAG_FALLBACK : 0u))
        << Case.Name;
    EXPECT_EQ(Identity.SkuIndex, Case.Sku) << Case.Name;
    EXPECT_EQ(Identity.Reason, Case.Reason) << Case.Name;
    char Name[16] = {};
    if (Chosen) {
      std::memcpy(Name, Family.Skus[Case.Sku].Name.data(), Family.Skus[Case.Sku].Name.size());
    }
    EXPECT_EQ(std::memcmp(Identity.SkuName, Name, 16), 0) << Case.Name;
    EXPECT_EQ(Identity.SkuValue, Chosen ? Family.Skus[Case.Sku].Value : 0u) << Case.Name;
    if (!Chosen) {
      EXPECT_EQ(Platform.Calls.size(), 2u) << Case.Name << ": stored nothing";
      continue;
    }
    ASSERT_EQ(Platform.Count(CREATE_SKU), 1u) << Case.Name;
    EXPECT_EQ(Platform.Calls[3].Value, Family.Skus[Case.Sku].Value) << Case.Name;
    EXPECT_EQ(Platform.Count(ADD_DATA), Family.Skus[Case.Sku].Blobs.size()) << Case.Name;
  }
}

// What SKU 1 stores: CreateSku with its record's members, then each of its refs in order,
// the bytes straight from the pool (the first blob's entry twice, under two GUIDs).
TEST_F(BoardLoaderTest, Family_ChosenSku_StoresItsBlobsInOrderStraightFromThePool) {
  const struct {
    UINT8 Cmos;
    UINT32 Sku;
    size_t Guid; // offset of the GUID, or 0 for null
    size_t Name; // offset of the name, or 0 for null
    std::vector<size_t> Refs;
    std::vector<size_t> Bytes;
    std::vector<UINT32> Sizes;
  } Cases[] = {
      {0x01, 0, 124 + 0x08, 124 + 0x18, {0, 1, 2}, {448, 452, 456}, {1, 4, 6}},
      {0x05, 1, 0, 124 + 48 + 0x18, {3, 4, 5}, {448, 464, 448}, {1, 3, 1}},
      {0x09, 2, 0, 0, {}, {}, {}},
  };
  for (const auto &Case : Cases) {
    ResetPlatform();
    Platform.Devices.SetCmos(0x52, Case.Cmos);
    const BoardBytes Body = BuildFamilyData(SampleFamily());
    ASSERT_EQ(Body.size(), kov::test::SAMPLE_FAMILY_SIZE);
    UINT8 *Data = PlaceSection(Body);

    EXPECT_EQ(RunLoader(), EFI_SUCCESS) << Case.Sku;

    ASSERT_EQ(Platform.Calls.size(), 4 + Case.Refs.size()) << Case.Sku;
    EXPECT_EQ(Platform.Calls[2].Kind, LOCATE_PPI);
    const CALL &Sku = Platform.Calls[3];
    EXPECT_EQ(Sku.Kind, CREATE_SKU);
    EXPECT_EQ(Sku.Value, SampleFamily().Skus[Case.Sku].Value);
    EXPECT_EQ(Sku.Guid, Case.Guid ? reinterpret_cast<const EFI_GUID *>(Data + Case.Guid) : nullptr)
        << Case.Sku;
    EXPECT_EQ(Sku.Pointer, Case.Name ? Data + Case.Name : nullptr) << Case.Sku;
    for (size_t Index = 0; Index < Case.Refs.size(); Index++) {
      const CALL &Add = Platform.Calls[4 + Index];
      EXPECT_EQ(Add.Kind, ADD_DATA);
      EXPECT_EQ(Add.Guid, reinterpret_cast<const EFI_GUID *>(Data + 304 + 24 * Case.Refs[Index]))
          << Case.Sku << " " << Index;
      EXPECT_EQ(Add.Pointer, Data + Case.Bytes[Index]) << Case.Sku << " " << Index;
      EXPECT_EQ(Add.Value, Case.Sizes[Index]) << Case.Sku << " " << Index;
    }
  }
}

// A repeat may take every walked byte up to the end of the entries walked: SKU 1's last ref
// made the 4 bytes at pool offset 16 (the 3-byte entry and its padding).
TEST_F(BoardLoaderTest, Family_RepeatReachingTheEntriesWalked_Stored) {
  BoardBytes Body = BuildFamilyData(SampleFamily());
  kov::test::PutU32(Body, 304 + 120 + 16, 16);
  kov::test::PutU32(Body, 304 + 120 + 20, 4);
  UINT8 *Data = PlaceSection(Body);
  Platform.Devices.SetCmos(0x52, 0x05);

  EXPECT_EQ(RunLoader(), EFI_SUCCESS);
  ASSERT_EQ(Platform.Count(ADD_DATA), 3u);
  EXPECT_EQ(Platform.Calls.back().Pointer, Data + 448 + 16);
  EXPECT_EQ(Platform.Calls.back().Value, 4u);
}

// Every prefix of the sample family (TotalSize as written, and matching the cut) and every
// corruption: refused before any port is read, any HOB made or anything stored. Each body ends
// at the guard page, so a read past the section faults.
TEST_F(BoardLoaderTest, Family_TruncatedOrLying_VolumeCorruptedAndNothingTouched) {
  std::vector<std::pair<std::string, BoardBytes>> Inputs;
  for (const bool AdjustTotal : {false, true}) {
    for (size_t Length = 0; Length < kov::test::SAMPLE_FAMILY_SIZE; Length++) {
      Inputs.push_back({"length " + std::to_string(Length) + (AdjustTotal ? " adjusted" : ""),
                        kov::test::TruncatedFamily(Length, AdjustTotal)});
    }
  }
  for (const kov::test::BOARD_DATA_CORRUPTION &Corruption : kov::test::FamilyCorruptions()) {
    BoardBytes Body = BuildFamilyData(SampleFamily());
    Corruption.Apply(Body);
    Inputs.push_back({Corruption.Name, Body});
  }
  for (const auto &[Name, Body] : Inputs) {
    ResetPlatform();
    PlaceSection(Body);
    EXPECT_EQ(RunLoader(), EFI_VOLUME_CORRUPTED) << Name;
    ExpectNothingStored(Name);
  }
}

// The HOB comes before anything is stored: without it, nothing is. A CreateHob that succeeds
// without handing out a HOB is out of resources too.
TEST_F(BoardLoaderTest, Family_CreateHobFails_ReturnsItsStatusAndStoresNothing) {
  PlaceSection(BuildFamilyData(SampleFamily()));
  Platform.CreateHobStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(RunLoader(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Platform.Calls.size(), 2u);

  ResetPlatform();
  Platform.CreateHobStatus = EFI_SUCCESS;
  Platform.CreateHobNull = true;
  EXPECT_EQ(RunLoader(), EFI_OUT_OF_RESOURCES) << "no HOB handed out";
  EXPECT_EQ(Platform.Calls.size(), 2u) << "no HOB handed out";
}

// The chosen SKU's blobs stop at the first AddData that fails, with its status; warnings are
// success.
TEST_F(BoardLoaderTest, Family_AddDataFails_StopsThereWithItsStatus) {
  PlaceSection(BuildFamilyData(SampleFamily()));
  for (size_t Failing = 0; Failing < 3; Failing++) {
    ResetPlatform();
    Platform.Devices.SetCmos(0x52, 0x01); // SKU 0: three blobs
    Platform.AddDataStatuses.assign(Failing, EFI_WARN_BUFFER_TOO_SMALL);
    Platform.AddDataStatuses.push_back(EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(RunLoader(), EFI_OUT_OF_RESOURCES) << "AddData " << Failing;
    EXPECT_EQ(Platform.Count(ADD_DATA), Failing + 1) << "AddData " << Failing;
  }
}

// A section that is its header alone, against the fence: every size that leaves no body is
// refused from the header, before a byte after it is read.
TEST_F(BoardLoaderTest, Entry_HeaderAloneBeforeTheFence_RefusedWithoutReadingPastIt) {
  const struct {
    const char *Name;
    bool Extended;
    UINT32 Size;
  } Cases[] = {
      {"size 0", false, 0},
      {"size 3", false, 3},
      {"size 4", false, 4},
      {"24-bit size 0xFFFFFF in the 4-byte form", false, 0xFFFFFF},
      {"extended form, size 0", true, 0},
      {"extended form, size 7", true, 7},
      {"extended form, size 8", true, 8},
  };
  for (const auto &Case : Cases) {
    Platform.Calls.clear();
    UINT8 *Data = PlaceSection({}, Case.Extended);
    if (Case.Extended) {
      std::memcpy(Data - 4, &Case.Size, 4);
    } else {
      std::memcpy(Data - 4, &Case.Size, 3);
    }
    EXPECT_EQ(RunLoader(), EFI_VOLUME_CORRUPTED) << Case.Name;
    ExpectNothingStored(Case.Name);
  }
}

// A name of all 16 bytes with no NUL, the data ending right after the header: the name's scan
// stops at its field, since the blob count after it is not zero and nothing follows.
TEST_F(BoardLoaderTest, Entry_NameFillsItsFieldAndNothingFollows_RefusedWithoutReadingPastIt) {
  BoardBytes Body = kov::test::TruncatedSample(56, true);
  std::memset(&Body[0x24], 'N', 16);
  ASSERT_NE(kov::test::GetU32(Body, 0x34), 0u);
  PlaceSection(Body);
  EXPECT_EQ(RunLoader(), EFI_VOLUME_CORRUPTED);
  ExpectNothingStored("unterminated name");
}

// An extended section whose size needs all 32 bits: a blob of 16 MiB and one byte, stored
// whole and in place.
TEST_F(BoardLoaderTest, Entry_ExtendedSectionOf16MiB_StoresTheWholeBlobInPlace) {
  kov::test::TEST_BOARD Board;
  Board.SkuValue = 7;
  Board.Blobs.push_back({kov::test::CaseGuid(9), BoardBytes(0x1000001, 0xA5)});
  const BoardBytes Body = BuildBoardData(Board);
  std::vector<UINT8> Section(8 + Body.size());
  const UINT32 Size = static_cast<UINT32>(Section.size());
  Section[0] = Section[1] = Section[2] = 0xFF;
  Section[3] = BOARD_DATA_SECTION_TYPE;
  std::memcpy(&Section[4], &Size, 4);
  std::memcpy(&Section[8], Body.data(), Body.size());
  Platform.SectionData = &Section[8];

  EXPECT_EQ(RunLoader(), EFI_SUCCESS);
  ASSERT_EQ(Platform.Count(ADD_DATA), 1u);
  EXPECT_EQ(Platform.Calls.back().Value, 0x1000001u);
  EXPECT_EQ(Platform.Calls.back().Pointer, &Section[8 + 56 + 20]);
}

} // namespace

// ---- version 3 -------------------------------------------------------------------------------

// What each SKU of the version-3 sample stores: the defaults it keeps in order, a replacement
// in its default's place, a removal skipped, then its additions; each GUID from the GUID table
// and the bytes straight from the pool.
TEST_F(BoardLoaderTest, DeltaFamily_ChosenSku_StoresDefaultsAsItsDeltasChangeThem) {
  for (const kov::test::SAMPLE_DELTA_STORES &Case : kov::test::SampleDeltaFamilyStores()) {
    ResetPlatform();
    Platform.Devices.SetCmos(0x52, Case.Cmos);
    const BoardBytes Body = kov::test::BuildDeltaFamilyData(kov::test::SampleDeltaFamily());
    ASSERT_EQ(Body.size(), kov::test::SAMPLE_DELTA_FAMILY_SIZE);
    UINT8 *Data = PlaceSection(Body);

    EXPECT_EQ(RunLoader(), EFI_SUCCESS) << Case.Sku;

    ASSERT_EQ(Platform.Calls.size(), 4 + Case.Guids.size()) << Case.Sku;
    const CALL &Sku = Platform.Calls[3];
    EXPECT_EQ(Sku.Kind, CREATE_SKU);
    EXPECT_EQ(Sku.Value, SampleFamily().Skus[Case.Sku].Value);
    for (size_t Index = 0; Index < Case.Guids.size(); Index++) {
      const CALL &Add = Platform.Calls[4 + Index];
      EXPECT_EQ(Add.Kind, ADD_DATA);
      EXPECT_EQ(Add.Guid, reinterpret_cast<const EFI_GUID *>(
                              Data + kov::test::SAMPLE_DELTA_FAMILY_GUIDS + 16 * Case.Guids[Index]))
          << Case.Sku << " " << Index;
      EXPECT_EQ(Add.Pointer, Data + kov::test::SAMPLE_DELTA_FAMILY_POOL + Case.Bytes[Index])
          << Case.Sku << " " << Index;
      EXPECT_EQ(Add.Value, Case.Sizes[Index]) << Case.Sku << " " << Index;
    }
  }
}

// Every prefix of the version-3 sample and every corruption of it: refused before any port is
// read, any HOB made or anything stored, the body against the guard page.
TEST_F(BoardLoaderTest, DeltaFamily_TruncatedOrLying_VolumeCorruptedAndNothingTouched) {
  std::vector<std::pair<std::string, BoardBytes>> Inputs;
  for (const bool AdjustTotal : {false, true}) {
    for (size_t Length = 0; Length < kov::test::SAMPLE_DELTA_FAMILY_SIZE; Length++) {
      Inputs.push_back({"length " + std::to_string(Length) + (AdjustTotal ? " adjusted" : ""),
                        kov::test::TruncatedDeltaFamily(Length, AdjustTotal)});
    }
  }
  for (const kov::test::BOARD_DATA_CORRUPTION &Corruption : kov::test::DeltaFamilyCorruptions()) {
    BoardBytes Body = kov::test::BuildDeltaFamilyData(kov::test::SampleDeltaFamily());
    Corruption.Apply(Body);
    Inputs.push_back({Corruption.Name, Body});
  }
  for (const auto &[Name, Body] : Inputs) {
    ResetPlatform();
    PlaceSection(Body);
    EXPECT_EQ(RunLoader(), EFI_VOLUME_CORRUPTED) << Name;
    ExpectNothingStored(Name);
  }
}
