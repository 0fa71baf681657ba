// KovDbDump's portable unit against a fake system table: the console, the configuration table,
// the loaded image's options and ResetSystem are fakes that record what the application did,
// and the emulator's debug console keeps its report. Every HOB list lies in a buffer of
// exactly the walk's bound, so a read past it is a fault under the sanitizers.
#include "firmware/uefi/KovDbDump.h"

#include "firmware/include/OsTable.h"
#include "firmware/probe/ProbeOutput.h"
#include "firmware/reader/OsTableReader.h"
#include "host/pei/PeiEmulator.h"
#include "tests/firmware/uefi/DebugReportLines.h"
#include "tests/kovdb/HobListBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kov::test::Bytes;
using kov::test::DatabaseBlock;
using kov::test::HobListBuilder;
using kov::test::MakeGuid;
using kov::test::Put16;
using kov::test::Put32;

// The 32-bit forms of EFI_NOT_FOUND and EFI_VOLUME_CORRUPTED: bit 31 marks an error and the low
// bits hold the code, 14 and 10. The same number is compared both with what the run returns and,
// through Hex8, with the eight digits in the report.
constexpr UINT32 NOT_FOUND = 0x8000000E;
constexpr UINT32 CORRUPTED = 0x8000000A;

// What the fakes saw; reset by each test's fixture.
struct FakeState {
  // Console text narrowed to one byte a character, without carriage returns, so that expected
  // strings need only "\n".
  std::string Console;
  int OutputCalls = 0;
  int FailOutputAt = 0; // the call (1 for the first) from which OutputString fails; 0: never
  int ResetCalls = 0;
  EFI_RESET_TYPE ResetType = 0;
  EFI_STATUS ResetStatus = 0;
  // Raw bytes handed out as the loaded image's options. FakeImage points into this vector, so it
  // must not change while the application runs.
  std::vector<UINT8> LoadOptions;
  bool HaveLoadedImage = true;
};
// Shared by the fakes because firmware-style callbacks get no context argument. Assigning a fresh
// FakeState also drops the load options, so a test sets its options and failures after SetUp.
FakeState Fake;
// The platform the current test runs the application on.
kov::host::PeiEmulator *Platform = nullptr;

// Counts a call before deciding whether it fails, so OutputCalls includes the failing one. Once
// the chosen call is reached, later calls fail too: with FailOutputAt 3, calls 1 and 2 are kept in
// Console and call 3 onward adds nothing.
EFI_STATUS EFIAPI FakeOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *String) {
  ++Fake.OutputCalls;
  if (Fake.FailOutputAt != 0 && Fake.OutputCalls >= Fake.FailOutputAt) {
    return EFI_DEVICE_ERROR;
  }
  for (; *String != 0; ++String) {
    if (*String != '\r') {
      Fake.Console += static_cast<char>(*String);
    }
  }
  return EFI_SUCCESS;
}

// Unlike the real service, this one returns to its caller. The tests depend on that: they can look
// at the status the run returns and at the recorded shutdown together.
VOID EFIAPI FakeResetSystem(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN, const VOID *) {
  ++Fake.ResetCalls;
  Fake.ResetType = Type;
  Fake.ResetStatus = Status;
}

// Static storage, since the application keeps using the interface after HandleProtocol has
// returned.
EFI_LOADED_IMAGE_PROTOCOL FakeImage;

// Answers for the loaded image protocol alone, comparing the whole 16-byte GUID, and ignores the
// handle, which is why Run can pass a made-up one. The structure is rebuilt from Fake at each
// call, with a null pointer and size 0 when there are no options.
EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE, const EFI_GUID *Protocol, VOID **Interface) {
  if (!Fake.HaveLoadedImage || std::memcmp(Protocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, 16) != 0) {
    return EFI_UNSUPPORTED;
  }
  std::memset(&FakeImage, 0, sizeof(FakeImage));
  FakeImage.LoadOptionsSize = static_cast<UINT32>(Fake.LoadOptions.size());
  FakeImage.LoadOptions = Fake.LoadOptions.empty() ? nullptr : Fake.LoadOptions.data();
  *Interface = &FakeImage;
  return EFI_SUCCESS;
}

// A Shell command line as the Shell passes it: UCS-2 with its NUL.
std::vector<UINT8> CommandLine(const std::string &Text) {
  std::vector<UINT8> Bytes;
  // The NUL is appended as a one-character string because adding the literal "\0" would append
  // nothing. The 16 characters of "KovDbDump.efi -b" become 17 units, or 34 bytes, low byte first.
  for (char Char : Text + std::string(1, '\0')) {
    Bytes.push_back(static_cast<UINT8>(Char));
    Bytes.push_back(0);
  }
  return Bytes;
}

using kov::test::Hex8;
using kov::test::ReportLine;

// The report's lines of one kind on the platform's debug console.
std::vector<ReportLine> ReportLines(const std::string &Kind) {
  // Reads through Platform, so it is usable only after SetUp has pointed that at the fixture's
  // emulator.
  return kov::test::ReportLines(Platform->Devices().DebugConsole(), Kind);
}

// Two upper-case digits a byte with no separator, the form of the report's data fields: DE AD
// gives "DEAD". The console's own dumps are lower case, so this does not serve for them.
std::string HexBytes(const UINT8 *Data, size_t Size) {
  std::string Text;
  for (size_t Index = 0; Index < Size; ++Index) {
    // Two digits and the terminating NUL.
    char Byte[3];
    std::snprintf(Byte, sizeof(Byte), "%02X", Data[Index]);
    Text += Byte;
  }
  return Text;
}

// These differ only in their first field; the rest prints as 1111-2222-3344-5566778899AA, so a
// GUID in the console text is recognised by its first eight digits.
const EFI_GUID SKU_GUID = MakeGuid(0x5C0DE001);
const EFI_GUID ITEM_A = MakeGuid(0xA0000001);
const EFI_GUID ITEM_B = MakeGuid(0xB0000002);

// Two items chosen for their lengths. The first, 2 bytes, fits a table row whole; the second, 40
// bytes counting up from 0, is cut short in the table and takes three rows in a -b dump, where a
// misplaced byte shows by its value.
Bytes BoardBlock() {
  Bytes Long(40);
  for (size_t Index = 0; Index < Long.size(); ++Index) {
    Long[Index] = static_cast<UINT8>(Index);
  }
  return DatabaseBlock(0x17, SKU_GUID, "qemu-q35", {{ITEM_A, {0xDE, 0xAD}}, {ITEM_B, Long}});
}

// A well-formed 48-byte identity record. The name field starts at 0x1C and the zero fill ends it;
// the word at 0x2C stays 0, which prints as "reason matched". Tests alter a copy of this record to
// get their variants.
Bytes IdentityData() {
  Bytes Data(48, 0);
  Put32(Data, 0x00, 1);     // Version
  Put32(Data, 0x04, 4);     // fw-cfg
  Put32(Data, 0x08, 3);     // Raw
  Put32(Data, 0x0C, 1 | 2); // an ID, a SKU
  Put32(Data, 0x10, 3);
  Put32(Data, 0x14, 1);
  Put32(Data, 0x18, 0x17);
  std::memcpy(&Data[0x1C], "qemu-q35", 8);
  return Data;
}

// Owns the fake system table and the buffers it points to, so they live for the whole test. A run
// needs SetUp first, then one of the Publish methods or a hand-filled table, and last Run; SetUp
// clears System, which unlists what was published before it.
class KovDbDumpTest : public ::testing::Test {
protected:
  // Also called by hand at the start of a case in the table-driven tests, since the framework
  // calls it once per test. Without that, report lines of earlier cases would pile up and the
  // checks for exactly one line would fail. Zeroing the service tables leaves null each service
  // that has no fake.
  void SetUp() override {
    Fake = FakeState();
    Platform = &Emulator;
    Emulator.Devices().Reset();
    std::memset(&ConOut, 0, sizeof(ConOut));
    ConOut.OutputString = FakeOutputString;
    std::memset(&Runtime, 0, sizeof(Runtime));
    Runtime.ResetSystem = FakeResetSystem;
    std::memset(&Boot, 0, sizeof(Boot));
    Boot.HandleProtocol = FakeHandleProtocol;
    std::memset(&System, 0, sizeof(System));
    System.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    System.ConOut = &ConOut;
    System.RuntimeServices = &Runtime;
    System.BootServices = &Boot;
  }

  // Lists List (its bytes exactly the walk's bound) in the configuration table among two others.
  void Publish(const Bytes &List) {
    HobList = List;
    Tables[0] = {MakeGuid(0x11111111), nullptr};
    Tables[1] = {EFI_HOB_LIST_GUID, HobList.data()};
    Tables[2] = {MakeGuid(0x22222222), nullptr};
    System.ConfigurationTable = Tables;
    System.NumberOfTableEntries = 3;
  }

  // Lists List as Publish does and, after it, the OS table Table under our configuration GUID.
  void PublishWithTable(const Bytes &List, const Bytes &Table) {
    // Publish comes first because it writes a placeholder into entry 2, which is then replaced.
    // The OS table stands after the HOB list, so a search that stopped at the list would miss it.
    Publish(List);
    OsTable = Table;
    Tables[2] = {KOVDB_CONFIGURATION_TABLE_GUID, OsTable.data()};
  }

  EFI_STATUS Run() {
    // The bound is the exact size of the published list. It is 0 when a test published none, which
    // is fine only as long as the configuration table lists no HOB list.
    return KovDbDumpRun(reinterpret_cast<EFI_HANDLE>(0x1234), &System, HobList.size());
  }

  kov::host::PeiEmulator Emulator;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut;
  EFI_RUNTIME_SERVICES Runtime;
  EFI_BOOT_SERVICES Boot;
  EFI_SYSTEM_TABLE System;
  EFI_CONFIGURATION_TABLE Tables[3];
  Bytes HobList;
  Bytes OsTable;
};

// The OS table the driver builds of the database HOB and identification HOB in Data.
Bytes BuildTable(const Bytes &DatabaseHob, const Bytes &IdentificationHob) {
  // Starts at the largest size allowed and is then cut to what the builder reports, so that reads
  // past the real table are not hidden by spare room. An empty identification HOB is passed as
  // null with size 0.
  Bytes Table(KOVDB_OS_TABLE_MAX_SIZE);
  UINT32 Size = 0;
  EXPECT_EQ(BuildOsTable(DatabaseHob.data(), DatabaseHob.size(),
                         IdentificationHob.empty() ? nullptr : IdentificationHob.data(),
                         IdentificationHob.size(), Table.data(), Table.size(), &Size),
            EFI_SUCCESS);
  Table.resize(Size);
  return Table;
}

// A whole GUID HOB of Data, as the list builder lays it out.
Bytes WholeGuidHob(const EFI_GUID &Name, const Bytes &Data) {
  // Cuts the one HOB out of a finished list: the builder puts a 56-byte HOB in front and an 8-byte
  // end marker behind. For 48 data bytes the list is 136 bytes long and the result is 72, the 24
  // bytes of header and name plus the data.
  const Bytes List = HobListBuilder().GuidHob(Name, Data).Finish();
  return Bytes(List.begin() + 56, List.end() - 8);
}

// The full path of a program started without load options: it counts as a boot program, so it ends
// by shutting the platform down. A HOB of another type stands before the database to prove the
// walk steps over it.
TEST_F(KovDbDumpTest, Run_DatabasePublished_PrintsTheDatabaseReportsItsBytesAndShutsDown) {
  const Bytes Block = BoardBlock();
  Publish(HobListBuilder().Hob(0x0003, Bytes(40, 0x5A)).Database(Block).Finish());

  EXPECT_EQ(Run(), EFI_SUCCESS);

  EXPECT_NE(Fake.Console.find("HOB list at 0x"), std::string::npos) << Fake.Console;
  // The three are the builder's leading HOB, the type 3 HOB and the database. The end marker is
  // not counted as a HOB, but its bytes are part of the size.
  EXPECT_NE(
      Fake.Console.find(": 3 HOBs, " + std::to_string(HobList.size()) + " bytes to the end marker"),
      std::string::npos)
      << Fake.Console;
  // 0x68 is 104: the leading HOB's 56 bytes, then 8 of header and 40 of data for the type 3 HOB.
  EXPECT_NE(Fake.Console.find("Database HOB at 0x0068 (address 0x"), std::string::npos)
      << Fake.Console;
  EXPECT_NE(Fake.Console.find("  SKU value 0x00000017, GUID 5C0DE001-1111-2222-3344-"
                              "5566778899AA, name \"qemu-q35\"\n"),
            std::string::npos)
      << Fake.Console;
  // Item 0 has 2 bytes at 0x8C, so item 1 in the next check starts at 0x8E, with no padding
  // between them.
  EXPECT_NE(
      Fake.Console.find("    0  A0000001-1111-2222-3344-5566778899AA       2  0x008C  de ad\n"),
      std::string::npos)
      << Fake.Console;
  // A row shows at most 12 data bytes; the dots stand for the other 28 of the 40.
  EXPECT_NE(Fake.Console.find("    1  B0000002-1111-2222-3344-5566778899AA      40  0x008E  "
                              "00 01 02 03 04 05 06 07 08 09 0a 0b ...\n"),
            std::string::npos)
      << Fake.Console;
  EXPECT_NE(Fake.Console.find("Reader: the database HOB validates (EFI_SUCCESS)\n"),
            std::string::npos);
  EXPECT_EQ(Fake.Console.find("Board identity"), std::string::npos);

  // The HOB whole (header, name and block), 32 bytes a line, in order.
  const size_t HobOffset = kov::test::FindHobOffset(HobList, 0x0004);
  std::string Reported;
  for (const ReportLine &Line : ReportLines("app-database-hob")) {
    // Two digits a byte, so half the text gathered so far is the offset the next line must carry:
    // 0 for the first, 0x20 for the second. A gap, an overlap or a swapped line fails here.
    EXPECT_EQ(Line.at("offset"), Hex8(static_cast<UINT32>(Reported.size() / 2)));
    Reported += Line.at("data");
  }
  EXPECT_EQ(Reported, HexBytes(&HobList[HobOffset], 24 + Block.size()));
  const auto Database = ReportLines("app-database");
  ASSERT_EQ(Database.size(), 1u);
  EXPECT_EQ(Database[0].at("status"), "00000000");
  EXPECT_EQ(Database[0].at("offset"), Hex8(static_cast<UINT32>(HobOffset)));
  EXPECT_EQ(Database[0].at("items"), "00000002");
  EXPECT_EQ(Database[0].at("sku"), "00000017");
  const auto Hobs = ReportLines("app-hobs");
  ASSERT_EQ(Hobs.size(), 1u);
  EXPECT_EQ(Hobs[0].at("size"), Hex8(static_cast<UINT32>(HobList.size())));
  EXPECT_EQ(Hobs[0].at("count"), "00000003");
  const auto Tables = ReportLines("app-tables");
  ASSERT_EQ(Tables.size(), 1u);
  // The report carries 32 bits of the address, so a wider host pointer is cut to its low half
  // before comparing.
  EXPECT_EQ(Tables[0].at("base"),
            Hex8(static_cast<UINT32>(reinterpret_cast<UINTN>(HobList.data()))));

  // The last line, then the shutdown.
  const std::string Text = Platform->Devices().DebugConsole();
  // Takes everything from the last report prefix to the end of the console, so it also proves that
  // nothing was written after the app-end line.
  EXPECT_EQ(Text.substr(Text.rfind("kovprobe: ")),
            "kovprobe: app-end status=00000000 shutdown=00000001\n");
  EXPECT_EQ(Fake.ResetCalls, 1);
  EXPECT_EQ(Fake.ResetType, EFI_RESET_SHUTDOWN);
  EXPECT_EQ(Fake.ResetStatus, EFI_SUCCESS);
}

TEST_F(KovDbDumpTest, Run_IdentityHobPresent_PrintsAndReportsIt) {
  // Bytes past the 48 of version 1 are neither read nor reported.
  Bytes Longer = IdentityData();
  // Gives 56 data bytes, so the reported length is 24 + 56 = 80 (0x50) while the data field still
  // holds 48 bytes.
  Longer.resize(56, 0xEE);
  struct Row {
    const char *Name;
    Bytes Data;
    const char *Console;
  } Cases[] = {
      {"an ID and a SKU", IdentityData(),
       "Board identity: source fw-cfg, raw 0x00000003, ID 0x00000003, SKU 1 (value 0x00000017, "
       "name \"qemu-q35\"), reason matched\n"},
      {"longer than version 1", Longer, "Board identity: source fw-cfg, raw 0x00000003, ID "},
      {"the fallback, no ID",
       [] {
         Bytes Data = IdentityData();
         Put32(Data, 0x04, BOARD_ID_SOURCE_CMOS);
         // The ID flag is off but the ID word still holds 3 from the base record. The expected "no
         // ID" shows that the flag decides, not the value.
         Put32(Data, 0x0C, BOARD_IDENTITY_FLAG_SKU | BOARD_IDENTITY_FLAG_FALLBACK);
         Put32(Data, 0x2C, BOARD_IDENTITY_FALLBACK);
         return Data;
       }(),
       "Board identity: source cmos, raw 0x00000003, no ID, SKU 1 (value 0x00000017, name "
       "\"qemu-q35\"), the fallback, reason fallback\n"},
      {"no SKU",
       [] {
         Bytes Data(48, 0);
         Put32(Data, 0x00, 1);
         Put32(Data, 0x04, BOARD_ID_SOURCE_IO);
         Put32(Data, 0x08, 0x42);
         Put32(Data, 0x0C, BOARD_IDENTITY_FLAG_ID);
         Put32(Data, 0x10, 0x42);
         // Goes with the missing SKU flag; the SKU value and name stay zero and must not be
         // printed.
         Put32(Data, 0x14, BOARD_IDENTITY_NO_SKU);
         Put32(Data, 0x2C, BOARD_IDENTITY_NO_MATCH);
         return Data;
       }(),
       "Board identity: source io, raw 0x00000042, ID 0x00000042, no SKU, reason no-match\n"},
  };
  for (const Row &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    Publish(HobListBuilder()
                .Database(BoardBlock())
                .GuidHob(BOARD_IDENTITY_HOB_GUID, Case.Data)
                .Finish());
    EXPECT_EQ(Run(), EFI_SUCCESS);
    EXPECT_NE(Fake.Console.find(Case.Console), std::string::npos) << Fake.Console;
    const auto Identity = ReportLines("app-identity");
    ASSERT_EQ(Identity.size(), 1u);
    EXPECT_EQ(Identity[0].at("status"), "00000000");
    EXPECT_EQ(Identity[0].at("length"), Hex8(static_cast<UINT32>(24 + Case.Data.size())));
    EXPECT_EQ(Identity[0].at("data"), HexBytes(Case.Data.data(), 48));
  }
}

// The status returned has an order of precedence: a bad database outranks a bad identity HOB,
// though both are reported. The last case gives the two different errors, EFI_UNSUPPORTED for the
// database and EFI_VOLUME_CORRUPTED for the 8-byte identity, so the result tells which one won.
TEST_F(KovDbDumpTest, Run_IdentityHobMalformed_ReportsTheReasonAndReturnsItsStatus) {
  struct Row {
    const char *Name;
    Bytes Data;
    EFI_STATUS Status;
    bool DatabaseValid;
  } Cases[] = {
      {"too short",
       [] {
         Bytes Data = IdentityData();
         Data.resize(20);
         return Data;
       }(),
       EFI_VOLUME_CORRUPTED, true},
      {"another version",
       [] {
         Bytes Data = IdentityData();
         Put32(Data, 0x00, 2);
         return Data;
       }(),
       EFI_UNSUPPORTED, true},
      // The database's verdict comes first.
      {"with a bad database", Bytes(8, 0), EFI_VOLUME_CORRUPTED, false},
  };
  for (const Row &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    Bytes Block = BoardBlock();
    if (!Case.DatabaseValid) {
      Put32(Block, 4, 2); // another version: EFI_UNSUPPORTED from the reader
    }
    Publish(HobListBuilder().Database(Block).GuidHob(BOARD_IDENTITY_HOB_GUID, Case.Data).Finish());
    // A valid request for an item that exists, so that the missing dump further down can only come
    // from the refusal.
    Fake.LoadOptions = CommandLine("KovDbDump.efi -b 0");
    const EFI_STATUS Expected = Case.DatabaseValid ? Case.Status : EFI_UNSUPPORTED;
    EXPECT_EQ(Run(), Expected);
    EXPECT_NE(Fake.Console.find(
                  "Board identity: refused, " + std::to_string(Case.Data.size()) + " data bytes (" +
                  (Case.Status == EFI_UNSUPPORTED ? "EFI_UNSUPPORTED" : "EFI_VOLUME_CORRUPTED") +
                  ")\n"),
              std::string::npos)
        << Fake.Console;
    EXPECT_EQ(Fake.Console.find("Item 0"), std::string::npos) << "no -b after a refusal";
    const auto Identity = ReportLines("app-identity");
    ASSERT_EQ(Identity.size(), 1u);
    EXPECT_EQ(Identity[0].at("status"), Hex8(static_cast<UINT32>(Case.Status)));
    // A refused HOB is still reported with the bytes it has, up to 48: 20 for the short one, 8 for
    // the last case, and the full 48 for the other version.
    EXPECT_EQ(Identity[0].at("data"),
              HexBytes(Case.Data.data(), std::min<size_t>(Case.Data.size(), 48)));
    EXPECT_EQ(ReportLines("app-database").at(0).at("status"),
              Case.DatabaseValid ? "00000000" : "80000003");
    EXPECT_EQ(ReportLines("app-end").at(0).at("status"), Hex8(static_cast<UINT32>(Expected)));
  }
}

// A HOB list with HobLength Length at Offset.
Bytes WithLength(Bytes List, size_t Offset, UINT16 Length) {
  // HobLength is the second 16-bit field of a HOB header, after the type. List is taken by value,
  // so the caller's good list stays intact for the next case.
  Put16(List, Offset + 2, Length);
  return List;
}

TEST_F(KovDbDumpTest, Run_BadHobListOrDatabase_ReportsTheReasonAndReturnsAnError) {
  const Bytes Good = HobListBuilder().Database(BoardBlock()).Finish();
  // Dropping the 8-byte end marker leaves a buffer that ends right after the database HOB, where
  // the walk has to stop by its bound.
  Bytes NoEnd(Good.begin(), Good.end() - 8);
  Bytes BadSignature = Good;
  // The database HOB starts at 56 and its block 24 bytes later, after header and name. The edits
  // here are relative to that block: signature at 0, version at 4, TotalSize at 24.
  BadSignature[56 + 24] ^= 0xFF;
  Bytes TotalTooBig = Good;
  // One byte more than the block has, the smallest excess that must be refused.
  Put32(TotalTooBig, 56 + 24 + 24, static_cast<UINT32>(BoardBlock().size() + 1));
  Bytes Version2 = Good;
  Put32(Version2, 56 + 24 + 4, 2);
  // The first three cases break the walk itself, the rest only the database. A length of 0 would
  // never advance the walk, and 0x7FF8 would carry it far outside the buffer.
  struct Row {
    const char *Name;
    Bytes List;
    UINT32 Status;
    const char *Console;
    bool DatabaseReported; // an app-database line
  } Cases[] = {
      {"no end marker", NoEnd, CORRUPTED, "does not reach its end marker within", false},
      {"a HOB of length 0", WithLength(Good, 56, 0), CORRUPTED, "does not reach its end marker",
       false},
      {"a HOB past the bound", WithLength(Good, 56, 0x7FF8), CORRUPTED,
       "does not reach its end marker", false},
      {"no database HOB", HobListBuilder().Hob(0x0003, Bytes(16, 1)).Finish(), NOT_FOUND,
       "Reader: the list holds no database HOB (EFI_NOT_FOUND)", true},
      {"a bad signature", BadSignature, CORRUPTED,
       "Reader: the database HOB does NOT validate (EFI_VOLUME_CORRUPTED)", true},
      {"TotalSize past the HOB", TotalTooBig, CORRUPTED,
       "Reader: the database HOB does NOT validate (EFI_VOLUME_CORRUPTED)", true},
      {"another version", Version2, 0x80000003,
       "Reader: the database HOB does NOT validate (EFI_UNSUPPORTED)", true},
  };
  for (const Row &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    Publish(Case.List);
    EXPECT_EQ(Run(), Case.Status);
    EXPECT_NE(Fake.Console.find(Case.Console), std::string::npos) << Fake.Console;
    // No field of a refused database may reach the console.
    EXPECT_EQ(Fake.Console.find("SKU value"), std::string::npos);
    const auto Database = ReportLines("app-database");
    // When the walk fails, no database was looked for, so the error stands in app-hobs and there
    // is no app-database line. A list that is sound but has no database does get one, with
    // EFI_NOT_FOUND.
    ASSERT_EQ(Database.size(), Case.DatabaseReported ? 1u : 0u);
    if (Case.DatabaseReported) {
      EXPECT_EQ(Database[0].at("status"), Hex8(Case.Status));
    } else {
      EXPECT_EQ(ReportLines("app-hobs").at(0).at("status"), Hex8(Case.Status));
    }
    const auto End = ReportLines("app-end");
    ASSERT_EQ(End.size(), 1u);
    EXPECT_EQ(End[0].at("status"), Hex8(Case.Status));
    // An error does not keep a boot program from shutting down; the status goes along to
    // ResetSystem.
    EXPECT_EQ(Fake.ResetCalls, 1);
    EXPECT_EQ(Fake.ResetStatus, static_cast<EFI_STATUS>(Case.Status));
  }
}

// Calls the walk directly to pin down its limit. The end marker's 8 bytes must lie wholly within
// the bound: the exact size succeeds with two HOBs counted, and one byte less is refused.
TEST_F(KovDbDumpTest, Run_EndMarkerAtTheBound_IsFoundOneByteLessIsNot) {
  const Bytes List = HobListBuilder().Database(BoardBlock()).Finish();
  Publish(List);
  UINTN Size = 0;
  UINTN Count = 0;
  EXPECT_EQ(FindHobListEnd(HobList.data(), List.size(), &Size, &Count), EFI_SUCCESS);
  EXPECT_EQ(Size, List.size());
  EXPECT_EQ(Count, 2u);
  EXPECT_EQ(FindHobListEnd(HobList.data(), List.size() - 1, &Size, &Count), EFI_VOLUME_CORRUPTED);
}

TEST_F(KovDbDumpTest, Run_ConfigurationTableWithoutHobList_ReportsNotFound) {
  // Published once for the whole loop. The cases reset Fake and the emulator by hand instead of
  // calling SetUp, which would clear the system table and the published entries with it.
  Publish(HobListBuilder().Database(BoardBlock()).Finish());
  struct Row {
    const char *Name;
    UINTN Count;
    bool NullTable;
  } Cases[] = {
      {"the GUID not listed", 1, false}, // only the first entry, another GUID
      {"no table", 3, true},
      {"a count past the bound", KOVDB_MAX_CONFIGURATION_TABLES + 1, false},
  };
  for (const Row &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Fake = FakeState();
    Emulator.Devices().Reset();
    System.NumberOfTableEntries = Case.Count;
    System.ConfigurationTable = Case.NullTable ? nullptr : Tables;
    EXPECT_EQ(Run(), EFI_NOT_FOUND);
    EXPECT_NE(Fake.Console.find("lists no HOB list"), std::string::npos) << Fake.Console;
    EXPECT_EQ(ReportLines("app-tables").at(0).at("found"), "00000000");
    // Without a list there is no walk, so not even a failed app-hobs line may appear.
    EXPECT_TRUE(ReportLines("app-hobs").empty());
    EXPECT_EQ(ReportLines("app-end").at(0).at("status"), Hex8(NOT_FOUND));
  }
}

// The console and the debug report are separate outputs: losing the first must not shorten the
// second. The database is good in each case, so EFI_DEVICE_ERROR can come only from the console.
TEST_F(KovDbDumpTest, Run_ConsoleFails_ReturnsDeviceErrorAndStillReportsEverything) {
  struct Row {
    const char *Name;
    int FailAt;
    bool NoConsole;
    int Calls; // OutputString calls made: none after the first failure
  } Cases[] = {
      {"the first line", 1, false, 1},
      {"the third line", 3, false, 3},
      {"no console", 0, true, 0},
  };
  for (const Row &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    Publish(HobListBuilder().Database(BoardBlock()).Finish());
    Fake.FailOutputAt = Case.FailAt;
    System.ConOut = Case.NoConsole ? nullptr : &ConOut;
    EXPECT_EQ(Run(), EFI_DEVICE_ERROR);
    // After a failure the application stops calling OutputString, so the count equals the number
    // of the failing call, and is 0 without a console.
    EXPECT_EQ(Fake.OutputCalls, Case.Calls);
    EXPECT_EQ(ReportLines("app-console").at(0).at("status"), "80000007");
    EXPECT_EQ(ReportLines("app-database").at(0).at("status"), "00000000");
    EXPECT_FALSE(ReportLines("app-database-hob").empty());
    EXPECT_EQ(ReportLines("app-end").at(0).at("status"), "80000007");
    EXPECT_EQ(Fake.ResetCalls, 1);
  }
}

TEST_F(KovDbDumpTest, Run_LoadOptions_TellTheShellFromABootProgramAndSelectABlob) {
  // Read as UCS-2 this is eight units of 0x0101 and no NUL, which must not pass for a command
  // line.
  std::vector<UINT8> Binary(16, 0x01); // what a boot manager may attach: not text
  struct Row {
    const char *Name;
    std::vector<UINT8> Options;
    bool LoadedImage;
    EFI_STATUS Status;
    // Whether the options read as a command line. This decides how the run ends: a Shell program
    // returns to the Shell, while anything else shuts the platform down.
    bool Shell;
    const char *Console; // must appear (empty: nothing more)
  } Cases[] = {
      {"no options", {}, true, EFI_SUCCESS, false, ""},
      {"no loaded image protocol", {}, false, EFI_SUCCESS, false, ""},
      {"binary options", Binary, true, EFI_SUCCESS, false, ""},
      {"the program's name", CommandLine("fs0:\\KovDbDump.efi"), true, EFI_SUCCESS, true, ""},
      {"-b INDEX", CommandLine("KovDbDump.efi -b 1"), true, EFI_SUCCESS, true,
       "Item 1 B0000002-1111-2222-3344-5566778899AA, 40 bytes:\n"
       "  00000000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
       "  00000010  10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f\n"
       "  00000020  20 21 22 23 24 25 26 27\n"},
      {"-b GUID", CommandLine("KovDbDump.efi  -b a0000001-1111-2222-3344-5566778899aa"), true,
       EFI_SUCCESS, true,
       "Item 0 A0000001-1111-2222-3344-5566778899AA, 2 bytes:\n  00000000  de ad\n"},
      {"-b of no item", CommandLine("KovDbDump.efi -b 2"), true, EFI_NOT_FOUND, true,
       "KovDbDump: no such item (EFI_NOT_FOUND)"},
      {"-b without a value", CommandLine("KovDbDump.efi -b"), true, EFI_INVALID_PARAMETER, true,
       "usage: KovDbDump.efi [-b GUID | -b INDEX]"},
      {"an unknown option", CommandLine("KovDbDump.efi -x"), true, EFI_INVALID_PARAMETER, true,
       "usage: "},
      {"a bad GUID", CommandLine("KovDbDump.efi -b A0000001-1111-2222-3344-5566778899AZ"), true,
       EFI_INVALID_PARAMETER, true, "usage: "},
  };
  // The GUID case also covers lower-case digits and a doubled space before -b. Index 2 is the
  // first one out of range, as the block has items 0 and 1.
  for (const Row &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    Publish(HobListBuilder().Database(BoardBlock()).Finish());
    // Set after SetUp, which would otherwise clear both settings.
    Fake.LoadOptions = Case.Options;
    Fake.HaveLoadedImage = Case.LoadedImage;
    EXPECT_EQ(Run(), Case.Status);
    // Holds for failing command lines too: a usage error or a missing item still returns to the
    // Shell without a reset.
    EXPECT_EQ(Fake.ResetCalls, Case.Shell ? 0 : 1);
    EXPECT_EQ(ReportLines("app-options").at(0).at("shell"), Case.Shell ? "00000001" : "00000000");
    EXPECT_EQ(ReportLines("app-end").at(0).at("shutdown"), Case.Shell ? "00000000" : "00000001");
    EXPECT_NE(Fake.Console.find(Case.Console), std::string::npos) << Fake.Console;
    // A wrong command line is refused before the configuration table is looked at, so there is no
    // app-tables line.
    if (Case.Status == EFI_INVALID_PARAMETER) {
      EXPECT_TRUE(ReportLines("app-tables").empty());
    }
  }
}

} // namespace

namespace {

TEST_F(KovDbDumpTest, Run_OsTableInTheConfigurationTable_ReadsTheDatabaseFromItAndSaysSo) {
  // The list's database differs from the table's: what is printed tells which was read.
  const Bytes TableBlock = BoardBlock();
  const Bytes ListBlock = DatabaseBlock(0x99, SKU_GUID, "from-the-list", {{ITEM_A, {1}}});
  // The table is built from whole HOBs, header and name included, not from the bare blocks, so
  // what is reported from it can be compared byte for byte with these.
  const Bytes DatabaseHob = WholeGuidHob(DATABASE_HOB_GUID, TableBlock);
  const Bytes IdentityHob = WholeGuidHob(BOARD_IDENTITY_HOB_GUID, IdentityData());
  PublishWithTable(HobListBuilder().Database(ListBlock).Finish(),
                   BuildTable(DatabaseHob, IdentityHob));

  EXPECT_EQ(Run(), EFI_SUCCESS);

  EXPECT_NE(Fake.Console.find("Source: the configuration table's OS table at 0x"),
            std::string::npos)
      << Fake.Console;
  EXPECT_NE(Fake.Console.find(", " + std::to_string(OsTable.size()) + " bytes\n"),
            std::string::npos);
  EXPECT_NE(Fake.Console.find("name \"qemu-q35\""), std::string::npos) << Fake.Console;
  EXPECT_EQ(Fake.Console.find("from-the-list"), std::string::npos) << Fake.Console;
  EXPECT_NE(Fake.Console.find("Board identity: source fw-cfg"), std::string::npos);
  const auto Table = ReportLines("app-os-table");
  ASSERT_EQ(Table.size(), 1u);
  EXPECT_EQ(Table[0].at("found"), "00000001");
  EXPECT_EQ(Table[0].at("status"), "00000000");
  EXPECT_EQ(Table[0].at("length"), Hex8(static_cast<UINT32>(OsTable.size())));
  // The database HOB reported whole, as the table carries it, at its offset in the table.
  std::string Reported;
  for (const ReportLine &Line : ReportLines("app-database-hob")) {
    Reported += Line.at("data");
  }
  EXPECT_EQ(Reported, HexBytes(DatabaseHob.data(), DatabaseHob.size()));
  const auto Database = ReportLines("app-database");
  ASSERT_EQ(Database.size(), 1u);
  // The offset counts from the start of the OS table, not of a HOB list: 86, reported as 00000056.
  EXPECT_EQ(Database[0].at("offset"), Hex8(54 + 32));
  EXPECT_EQ(Database[0].at("sku"), "00000017");
  ASSERT_EQ(ReportLines("app-identity").size(), 1u);
}

// A missing or refused OS table is not an error of the run: the application falls back to the HOB
// list and returns EFI_SUCCESS, and only the console and the app-os-table line tell why.
TEST_F(KovDbDumpTest, Run_OsTableMissingOrMalformed_ReadsTheHobListAndSaysWhy) {
  const Bytes DatabaseHob = WholeGuidHob(DATABASE_HOB_GUID, BoardBlock());
  Bytes BadChecksum = BuildTable(DatabaseHob, {});
  // Flipping one bit of a table that is otherwise valid keeps each case to a single cause: byte 9
  // trips the checksum check, byte 40 the identifier check.
  BadChecksum[9] ^= 1;
  Bytes BadIdentifier = BuildTable(DatabaseHob, {});
  BadIdentifier[40] ^= 1;
  struct Row {
    const char *Name;
    const Bytes *Table; // null: the configuration table names none
    const char *Console;
    const char *Reason;
  } Rows[] = {
      {"no OS table", nullptr, "Source: the HOB list (the configuration table lists no OS table)",
       "00000000"},
      {"a checksum off by one", &BadChecksum, " does NOT validate: checksum (EFI_VOLUME_CORRUPTED)",
       "00000006"},
      {"another identifier", &BadIdentifier, " does NOT validate: identifier", "00000005"},
  };
  for (const Row &Case : Rows) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    const Bytes List = HobListBuilder().Database(BoardBlock()).Finish();
    if (Case.Table != nullptr) {
      PublishWithTable(List, *Case.Table);
    } else {
      Publish(List);
    }
    EXPECT_EQ(Run(), EFI_SUCCESS);
    EXPECT_NE(Fake.Console.find(Case.Console), std::string::npos) << Fake.Console;
    // 0x38 is 56, the place right after the list's leading HOB, which proves that the database was
    // read from the list and not from the refused table.
    EXPECT_NE(Fake.Console.find("Database HOB at 0x0038"), std::string::npos) << Fake.Console;
    const auto Table = ReportLines("app-os-table");
    ASSERT_EQ(Table.size(), 1u);
    // "found" says that the configuration table lists an OS table, not that it is valid; the
    // verdict is in "reason", which is 0 when there was none to check.
    EXPECT_EQ(Table[0].at("found"), Case.Table != nullptr ? "00000001" : "00000000");
    EXPECT_EQ(Table[0].at("reason"), Case.Reason);
  }
}

// Fills the configuration table by hand because Publish would list a HOB list. The missing list is
// still mentioned on the console, but with a valid OS table it does not fail the run.
TEST_F(KovDbDumpTest, Run_OsTableWithoutHobList_ReadsTheTable) {
  OsTable = BuildTable(WholeGuidHob(DATABASE_HOB_GUID, BoardBlock()), {});
  Tables[0] = {KOVDB_CONFIGURATION_TABLE_GUID, OsTable.data()};
  System.ConfigurationTable = Tables;
  System.NumberOfTableEntries = 1;
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_NE(Fake.Console.find("lists no HOB list"), std::string::npos) << Fake.Console;
  EXPECT_NE(Fake.Console.find("Reader: the database HOB validates"), std::string::npos);
}

} // namespace
