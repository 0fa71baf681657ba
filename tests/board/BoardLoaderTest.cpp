// The board loader against a small fake platform: a CPU model whose IDT has the services
// pointer below it, a services table whose FfsFindSectionData hands out a section placed
// against a guard page and whose LocatePpi hands out a fake database that records every call.
// Any other service fails the test.
#include "board/BoardLoader.h"

#include "host/cpu/HostCpuModel.h"
#include "include/BoardData.h"
#include "include/ConfigDatabase.h"
#include "tests/board/BoardDataCases.h"
#include "tests/foundation/GuardedMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kov::test::BoardBytes;
using kov::test::BuildBoardData;
using kov::test::GuardedPage;
using kov::test::SampleBoard;

// One kind for each callback of the fake that takes notes: three PEI services and two database
// functions. Tests compare a call's kind with its place in the list, so the list shows order as
// well as content.
enum CALL_KIND { FIND_SECTION, CREATE_HOB, LOCATE_PPI, CREATE_SKU, ADD_DATA };

// One flat record serves every kind; fields a kind does not fill keep their defaults, so a stray
// value cannot pass for a recorded one. Beyond the field notes, CREATE_HOB also fills PeiServices,
// and LOCATE_PPI keeps its Descriptor argument in Pointer.
struct CALL {
  CALL_KIND Kind;
  const EFI_PEI_SERVICES **PeiServices = nullptr; // FIND_SECTION, LOCATE_PPI
  UINT8 SectionType = 0;                          // FIND_SECTION
  EFI_PEI_FILE_HANDLE FileHandle = nullptr;       // FIND_SECTION
  const EFI_GUID *Guid = nullptr;                 // LOCATE_PPI, CREATE_SKU, ADD_DATA
  UINTN Instance = 0;                             // LOCATE_PPI
  CONFIG_DATABASE_PPI *This = nullptr;            // CREATE_SKU, ADD_DATA
  UINT32 Value = 0;              // CREATE_SKU: SkuValue; ADD_DATA: Size; CREATE_HOB: Length
  // The address itself is kept, not the bytes, so a test can compare it with an offset into the
  // section and so prove that nothing was copied on the way. The memory behind it must still be
  // there when a test reads through it.
  const VOID *Pointer = nullptr; // CREATE_SKU: SkuName; ADD_DATA: Buffer; CREATE_HOB: the HOB
};

class FakeBoardPlatform;
// The service callbacks have fixed signatures with no room for a context argument, so they reach
// the running test's platform through this pointer. SetUp sets it and TearDown clears it; one
// platform can be active at a time.
FakeBoardPlatform *Active = nullptr;

// Takes no parameters because it fills slots of many different signatures and reads none of their
// arguments. ADD_FAILURE does not end the test, so the loader gets an error status back and its
// next steps are still recorded.
EFI_STATUS EFIAPI UnexpectedService() {
  ADD_FAILURE() << "the loader called a service it has no use for";
  return EFI_UNSUPPORTED;
}

class FakeBoardPlatform : public kov::host::HostCpuModel {
public:
  FakeBoardPlatform() {
    std::memset(&Table, 0, sizeof(Table));
    // Treats everything after the table's header as an array of pointers. This holds as long as
    // InstallPpi directly follows Hdr and each later member is pointer-sized; the loop bound is
    // worked out from the same assumption.
    VOID **Slots = reinterpret_cast<VOID **>(&Table.InstallPpi);
    for (size_t Index = 0; Index < (sizeof(Table) - sizeof(Table.Hdr)) / sizeof(VOID *); Index++) {
      Slots[Index] = reinterpret_cast<VOID *>(&UnexpectedService);
    }
    Table.Hdr.Signature = PEI_SERVICES_SIGNATURE;
    // The real callbacks go in after the fill loop, which would otherwise overwrite them. A
    // further service the loader may use needs its own line here, or its call fails the test.
    Table.FfsFindSectionData = &FindSection;
    Table.LocatePpi = &LocatePpi;
    Table.CreateHob = &CreateHob;
    TablePointer = &Table;
    // On IA-32 the services pointer lives in the four bytes below the IDT base. Element 0 is that
    // slot and ReadIdtr reports element 1 as the base. The address is stored in 32 bits, so this
    // object has to lie below 4 GiB.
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
  UINT32 ReadPort32(UINT16) override { return static_cast<UINT32>(Unexpected("IN")); }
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
  // The script outlives a run: neither clearing Calls nor ResetPlatform touches it, so a test with
  // several runs must set these statuses again itself.
  std::vector<EFI_STATUS> AddDataStatuses; // by call; success past its end

  std::vector<CALL> Calls;
  CONFIG_DATABASE_PPI Database;
  // The HOB CreateHob hands out, filled with 0xFF as a Foundation's fresh HOB is not cleared.
  UINT8 Hob[128];

  // The data of the identification HOB the loader created (it must have created one).
  BOARD_IDENTITY Identity() const {
    // The data follows the 8-byte generic header and the 16-byte GUID. CreateHob fills the buffer
    // with 0xFF first, so a field the loader forgot to write reads as all ones here instead of a
    // plausible zero.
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
    *Hob = Active->Hob;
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
    // The CPU model is global to the process. The old one is kept and put back in TearDown, since
    // this platform is destroyed with the fixture and must not stay installed.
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
    // A section's size counts its own header: a body of 100 bytes gives 104 in the short form and
    // 108 in the extended one.
    const UINT32 Size = static_cast<UINT32>(Body.size()) + HeaderSize;
    if (Extended) {
      // A 24-bit size of 0xFFFFFF marks the extended form, whose real size is the 32-bit value in
      // the next four bytes. Seen from Data, the type byte is then at -5 instead of -1 and the
      // size at -4.
      Header[0] = Header[1] = Header[2] = 0xFF;
      std::memcpy(Header + 4, &Size, 4);
    } else {
      // Copies the low three bytes of the size, which relies on a little-endian host. The fourth
      // header byte belongs to the type, written below.
      std::memcpy(Header, &Size, 3);
    }
    Header[3] = BOARD_DATA_SECTION_TYPE;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!Body.empty()) {
      std::memcpy(Data, Body.data(), Body.size());
    }
    // The service hands out the body, not the header, so the loader has to step backwards from
    // this pointer to learn the section's size and type.
    Platform.SectionData = Data;
    return Data;
  }

  // The second argument is an address that would fault if followed, so a loader that used it in
  // place of the pointer below the IDT would crash here.
  EFI_STATUS RunLoader() { return BoardLoaderPeimEntry(FILE_HANDLE, DECOY_SERVICES); }

  // Only the section was looked for: nothing located, nothing stored.
  void ExpectNothingStored(const std::string &Context) {
    ASSERT_EQ(Platform.Calls.size(), 1u) << Context;
    EXPECT_EQ(Platform.Calls[0].Kind, FIND_SECTION) << Context;
  }

  FakeBoardPlatform Platform;
  kov::host::HostCpuModel *Previous = nullptr;
  GuardedPage Page;
};

TEST_F(BoardLoaderTest, Entry_SampleBoard_StoresSkuAndEveryBlobStraightFromTheSection) {
  const BoardBytes Body = BuildBoardData(SampleBoard());
  UINT8 *Data = PlaceSection(Body);

  EXPECT_EQ(RunLoader(), EFI_SUCCESS);

  // Seven calls: find the section, create the HOB, locate the database, create the SKU, and one
  // AddData for each of the three blobs. The indexes used below depend on this order.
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
  // The GUID starts at byte 8, right after the generic HOB header.
  EXPECT_EQ(std::memcmp(Platform.Hob + 8, &BOARD_IDENTITY_HOB_GUID, 16), 0);
  const BOARD_IDENTITY Identity = Platform.Identity();
  EXPECT_EQ(Identity.Version, BOARD_IDENTITY_VERSION);
  EXPECT_EQ(Identity.Source, BOARD_ID_SOURCE_FIXED);
  EXPECT_EQ(Identity.Raw, 0u);
  EXPECT_EQ(Identity.Flags, BOARD_IDENTITY_FLAG_ID | BOARD_IDENTITY_FLAG_SKU);
  EXPECT_EQ(Identity.Id, 0u);
  EXPECT_EQ(Identity.SkuIndex, 0u);
  EXPECT_EQ(Identity.SkuValue, 0xA2C3E4F5u);
  // Compares the whole 16-byte field: nine characters and seven zeros. As the HOB starts out as
  // 0xFF, this also proves that the loader clears the rest of the name.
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
  // The GUID's 16 bytes at 0x14 lead to the name at 0x24; its 16 bytes end at 0x34, where the blob
  // count stands, and the first blob entry follows at 0x38, which is 56.
  EXPECT_EQ(Sku.Guid, reinterpret_cast<const EFI_GUID *>(Data + 0x14));
  EXPECT_EQ(Sku.Pointer, Data + 0x24);
  EXPECT_STREQ(static_cast<const char *>(Sku.Pointer), "KovEvb-A2");
  // An entry is a 16-byte GUID, a 4-byte size and the bytes, with the next entry on a 4-byte
  // boundary. The first, of 1 byte, ends at 56 + 20 + 1 = 77, so the second starts at 80; that one
  // ends at 80 + 20 + 4 = 104, where the third starts.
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
    // The sample has three blobs and the cases ask for at most two, so this cuts the list and
    // never adds made-up blobs.
    Board.Blobs.resize(Case.Blobs);
    Platform.Calls.clear();
    UINT8 *Data = PlaceSection(BuildBoardData(Board));

    EXPECT_EQ(RunLoader(), EFI_SUCCESS) << Case.Name;

    // The four calls before any AddData are the section, the HOB, the database lookup and
    // CreateSku.
    ASSERT_EQ(Platform.Calls.size(), 4 + Case.Blobs) << Case.Name;
    const CALL &Sku = Platform.Calls[3];
    EXPECT_EQ(Sku.Guid, Case.HasGuid ? reinterpret_cast<const EFI_GUID *>(Data + 0x14) : nullptr)
        << Case.Name;
    // Presence is separate from content: an empty name that is marked as given must arrive as a
    // pointer to an empty string, while an absent one must arrive as null.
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
    // Changes the header after it is placed. PlaceSection writes the header and body again for
    // each case, so a change does not carry over to the next one.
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
         // The extended header alone takes 8 bytes, so a size of 7 would make the body's length
         // negative, or huge if the subtraction were unsigned.
         const UINT32 Size = 7;
         std::memcpy(Data - 4, &Size, 4);
       }},
      {"extended form, size 4 short", true,
       [](UINT8 *Data) {
         // The right value is the sample's size plus the 8 header bytes. Being 4 short, the header
         // leaves a body smaller than the TotalSize in the data claims.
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
  // The body follows the header directly, so the section's first byte is also the first one of the
  // page that may be read.
  Platform.SectionData = Header + 4;

  EXPECT_EQ(RunLoader(), EFI_SUCCESS);
  EXPECT_EQ(Platform.Count(ADD_DATA), 3u);
}

TEST_F(BoardLoaderTest, Entry_FindSectionDataStatus_ErrorsReturnedWarningsProceed) {
  PlaceSection(BuildBoardData(SampleBoard()));
  // The last value has the error bit and an arbitrary code: the loader must pass back whatever
  // error it gets, not just those it knows by name.
  for (const EFI_STATUS Status : {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_ERROR_BIT | 0x55}) {
    Platform.Calls.clear();
    Platform.FindStatus = Status;
    EXPECT_EQ(RunLoader(), Status) << std::hex << Status;
    ASSERT_NO_FATAL_FAILURE(ExpectNothingStored("status " + std::to_string(Status)));
  }
  Platform.Calls.clear();
  // Warnings have the error bit clear, so the loader treats them as success, uses the section and
  // returns plain EFI_SUCCESS at the end.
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
  // Section, HOB and lookup. The HOB comes before the database is looked up, so the identification
  // is on record even when there is nowhere to store the data.
  EXPECT_EQ(Platform.Calls.size(), 3u);

  Platform.Calls.clear();
  Platform.LocateStatus = EFI_SUCCESS;
  // A lookup that succeeds but gives no interface must end like one that finds nothing, with
  // EFI_NOT_FOUND and no call through the null pointer.
  Platform.Interface = nullptr;
  EXPECT_EQ(RunLoader(), EFI_NOT_FOUND) << "null interface";
  EXPECT_EQ(Platform.Calls.size(), 3u);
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
  // Two statuses for three blobs: the first two calls warn and the third, past the end of the
  // list, succeeds.
  Platform.AddDataStatuses = {EFI_WARN_BUFFER_TOO_SMALL, EFI_WARN_UNKNOWN_GLYPH};
  EXPECT_EQ(RunLoader(), EFI_SUCCESS) << "warnings";
  EXPECT_EQ(Platform.Count(ADD_DATA), 3u);

  Platform.CreateSkuStatus = EFI_SUCCESS;
  for (size_t Failing = 0; Failing < 3; Failing++) {
    for (const EFI_STATUS Status : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}) {
      Platform.Calls.clear();
      // Builds a list that fails at exactly one call. For Failing = 2 it is success, success,
      // Status: three AddData calls are made and the third one's status is returned. For Failing =
      // 0 the loader stops after the first call.
      Platform.AddDataStatuses.assign(Failing, EFI_SUCCESS);
      Platform.AddDataStatuses.push_back(Status);
      EXPECT_EQ(RunLoader(), Status) << "AddData " << Failing;
      EXPECT_EQ(Platform.Count(ADD_DATA), Failing + 1) << "AddData " << Failing;
    }
  }
}

} // namespace
