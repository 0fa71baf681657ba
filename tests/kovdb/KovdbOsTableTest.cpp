// kovdb dump of the OS table: a table file, and --os on fake sysfs trees (KOVDB_SYSFS_ROOT).
// The table is built with the firmware's own builder from the HOBs of a real boot of a family
// board (the database and the identification HOB), so the report can be checked against what
// the boot published; every refusal is a case of one broken file or entry.
#include "firmware/include/OsTable.h"
#include "firmware/reader/OsTableReader.h"
#include "kovdb/report/HobDecoder.h"
#include "tests/kovdb/KovdbRunner.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace kov::test;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const std::string EXAMPLES = std::string(KOV_SOURCE_DIR) + "/examples/";

Bytes ReadBytes(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string &Path, const Bytes &Data) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(Data.data()),
             static_cast<std::streamsize>(Data.size()));
}

std::string HexOf(const Bytes &Data) {
  std::string Text;
  char Pair[3];
  for (uint8_t Byte : Data) {
    std::snprintf(Pair, sizeof Pair, "%02x", Byte);
    Text += Pair;
  }
  return Text;
}

void FixChecksum(Bytes &Table) {
  Table[9] = 0;
  uint8_t Sum = 0;
  for (uint8_t Byte : Table) {
    Sum = static_cast<uint8_t>(Sum + Byte);
  }
  Table[9] = static_cast<uint8_t>(0x100 - Sum);
}

void Put32(Bytes &To, size_t At, uint32_t Value) {
  for (size_t Index = 0; Index < 4; ++Index) {
    To[At + Index] = static_cast<uint8_t>(Value >> (8 * Index));
  }
}

// An ACPI table of another kind: a header with Signature and the checksum set.
Bytes OtherTable(const char *Signature, size_t Size = 64) {
  Bytes Table(Size, 0x11);
  std::memcpy(Table.data(), Signature, 4);
  Put32(Table, 4, static_cast<uint32_t>(Size));
  FixChecksum(Table);
  return Table;
}

// Somebody else's UEFI data table: the same header, another identifier.
Bytes OtherUefiTable() {
  Bytes Table = OtherTable("UEFI", 80);
  const EFI_GUID Other = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  std::memcpy(Table.data() + 36, &Other, sizeof Other);
  FixChecksum(Table);
  return Table;
}

class KovdbOsTable : public ::testing::Test {
protected:
  // One boot of the family's SKU for board ID 3 on the emulated platform; its database and
  // identification HOBs make the table.
  static void SetUpTestSuite() {
    Folder = new ScratchFolder("ostable");
    const KovdbRun Boot = RunKovdb(*Folder, "boot --native " + EXAMPLES +
                                                "family-board.json --board-id 3 --save boot.hobs");
    ASSERT_EQ(Boot.ExitCode, 0) << Boot.Out << Boot.Err;
    const Bytes Saved = ReadBytes(*Folder / "boot.hobs");
    kov::kovdb::DecodeResult Decoded = kov::kovdb::DecodeHobFile(Saved, std::nullopt);
    ASSERT_TRUE(Decoded.List) << Decoded.Error;
    const size_t Header = kov::kovdb::SAVED_HOB_LIST_HEADER_SIZE;
    const auto HobAt = [&](uint32_t Offset) {
      const uint16_t Length =
          static_cast<uint16_t>(Saved[Header + Offset + 2] | (Saved[Header + Offset + 3] << 8));
      return Bytes(Saved.begin() + Header + Offset, Saved.begin() + Header + Offset + Length);
    };
    ASSERT_EQ(Decoded.List->Databases.size(), 1u);
    ASSERT_EQ(Decoded.List->Identities.size(), 1u);
    DatabaseHob = new Bytes(HobAt(Decoded.List->Databases[0].HobOffset));
    IdentificationHob = new Bytes(HobAt(Decoded.List->Identities[0].HobOffset));
    Table = new Bytes(BuildTable(*DatabaseHob, *IdentificationHob));
  }

  static void TearDownTestSuite() {
    delete Folder;
    delete DatabaseHob;
    delete IdentificationHob;
    delete Table;
  }

  static Bytes BuildTable(const Bytes &Database, const Bytes &Identification) {
    Bytes Built(KOVDB_OS_TABLE_MAX_SIZE);
    UINT32 Size = 0;
    EXPECT_EQ(BuildOsTable(Database.data(), Database.size(),
                           Identification.empty() ? nullptr : Identification.data(),
                           Identification.size(), Built.data(), Built.size(), &Size),
              EFI_SUCCESS);
    Built.resize(Size);
    return Built;
  }

  // A fake system: Root/sys/firmware/acpi/tables holding Files (name, bytes), mode 0400 as the
  // kernel makes them.
  static std::string FakeSystem(const std::string &Name,
                                const std::vector<std::pair<std::string, Bytes>> &Files) {
    const fs::path Root = Folder->Path / Name;
    fs::remove_all(Root);
    const fs::path Tables = Root / "sys/firmware/acpi/tables";
    fs::create_directories(Tables / "data");
    fs::create_directories(Tables / "dynamic");
    for (const auto &[File, Data] : Files) {
      WriteBytes((Tables / File).string(), Data);
      ::chmod((Tables / File).c_str(), 0400);
    }
    return Root.string();
  }

  static KovdbRun DumpOs(const std::string &Root, const std::string &Options = "") {
    const std::string Out = *Folder / "stdout.txt";
    const std::string Err = *Folder / "stderr.txt";
    KovdbRun Run = RunShell("KOVDB_SYSFS_ROOT=" + Root + " " KOVDB_EXECUTABLE " dump --os " +
                                Options + " >" + Out + " 2>" + Err,
                            Err);
    Run.Out = ReadText(Out);
    return Run;
  }

  static inline ScratchFolder *Folder = nullptr;
  static inline Bytes *DatabaseHob = nullptr;
  static inline Bytes *IdentificationHob = nullptr;
  static inline Bytes *Table = nullptr;
};

// The table found among the others carries the boot's HOBs byte for byte, and the report
// shows them as kovdb dump shows a HOB list: identification, SKU, items, typed with --board.
TEST_F(KovdbOsTable, DumpOs_OursAmongOthers_ReportsTheBootsHobs) {
  const std::string Root = FakeSystem("system", {{"APIC", OtherTable("APIC")},
                                                 {"FACP", OtherTable("FACP")},
                                                 {"UEFI", OtherUefiTable()},
                                                 {"UEFI1", *Table}});
  KovdbRun Run = DumpOs(Root, "--json");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Err;
  const Json Report = Json::parse(Run.Out);
  EXPECT_EQ(fs::path(Report["source"].get<std::string>()).filename(), "UEFI1");
  EXPECT_EQ(Report["table"]["length"], Table->size());
  EXPECT_EQ(Report["table"]["databaseHob"]["bytes"], HexOf(*DatabaseHob));
  EXPECT_EQ(Report["table"]["identificationHob"]["bytes"], HexOf(*IdentificationHob));
  EXPECT_EQ(Report["databases"][0]["sku"]["name"], "KovEvb-A3");
  EXPECT_EQ(Report["identification"][0]["id"], 3);
  EXPECT_EQ(Report["reader"]["status"], "EFI_SUCCESS");

  Run = DumpOs(Root, "--board " + EXAMPLES + "family-board.json");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Err;
  EXPECT_TRUE(Contains(Run.Out, "KovEvb-A3")) << Run.Out;
  EXPECT_TRUE(Contains(Run.Out, "fw-cfg: raw 0x3, ID 3")) << Run.Out;
  EXPECT_TRUE(Contains(Run.Out, "memory-config")) << Run.Out;

  // The same table given as a file reads the same.
  WriteBytes(*Folder / "table.bin", *Table);
  const KovdbRun File = RunKovdb(*Folder, "dump table.bin --json");
  ASSERT_EQ(File.ExitCode, 0) << File.Err;
  EXPECT_EQ(Json::parse(File.Out)["databases"], Report["databases"]);
}

// A table without the identification HOB (a version-1 board's boot) still reads.
TEST_F(KovdbOsTable, DumpFile_NoIdentification_DatabaseOnly) {
  WriteBytes(*Folder / "plain.bin", BuildTable(*DatabaseHob, {}));
  const KovdbRun Run = RunKovdb(*Folder, "dump plain.bin --json");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Err;
  const Json Report = Json::parse(Run.Out);
  EXPECT_TRUE(Report["table"]["identificationHob"].is_null());
  EXPECT_TRUE(Report["identification"].empty());
  EXPECT_EQ(Report["table"]["databaseHob"]["bytes"], HexOf(*DatabaseHob));
}

// The measured flag, as the driver sets it with a TPM: "measured" in the JSON and the text; a
// table without it (no TPM) says it was not measured.
TEST_F(KovdbOsTable, DumpFile_MeasuredFlag_ReportedBothWays) {
  Bytes Measured = *Table;
  ASSERT_EQ(SetOsTableMeasured(Measured.data(), Measured.size()), EFI_SUCCESS);
  WriteBytes(*Folder / "measured.bin", Measured);
  WriteBytes(*Folder / "unmeasured.bin", *Table);
  for (const bool IsMeasured : {true, false}) {
    SCOPED_TRACE(IsMeasured ? "measured" : "not measured");
    const std::string File = IsMeasured ? "measured.bin" : "unmeasured.bin";
    KovdbRun Run = RunKovdb(*Folder, "dump " + File + " --json");
    ASSERT_EQ(Run.ExitCode, 0) << Run.Err;
    const Json Report = Json::parse(Run.Out);
    EXPECT_EQ(Report["table"]["measured"], IsMeasured);
    EXPECT_EQ(Report["table"]["flags"], IsMeasured ? 3u : 1u);
    Run = RunKovdb(*Folder, "dump " + File);
    ASSERT_EQ(Run.ExitCode, 0) << Run.Err;
    EXPECT_TRUE(Contains(Run.Out, IsMeasured ? "measured: the driver extended PCR 1"
                                             : "not measured: the driver found no TPM"))
        << Run.Out;
  }
}

// Every table file and every sysfs entry that is not a good table of ours: exit 2, a message
// naming the fault, nothing on standard output.
TEST_F(KovdbOsTable, DumpOs_BadSystems_NamedRefusals) {
  const auto Changed = [](const std::function<void(Bytes &)> &Change, bool Fix = true) {
    Bytes Broken = *Table;
    Change(Broken);
    if (Fix) {
      FixChecksum(Broken);
    }
    return Broken;
  };
  struct Case {
    const char *Name;
    std::vector<std::pair<std::string, Bytes>> Files;
    const char *Message;
  };
  const std::vector<Case> Cases = {
      {"none",
       {{"APIC", OtherTable("APIC")}, {"FACP", OtherTable("FACP")}},
       "this system's firmware does not publish the database"},
      {"others",
       {{"UEFI", OtherUefiTable()}},
       "only UEFI (identifier 12345678-9ABC-DEF0-0102-030405060708)"},
      {"checksum",
       {{"UEFI", Changed([](Bytes &T) { T[9] ^= 1; }, false)}},
       "checksum disagrees with its bytes"},
      {"length",
       {{"UEFI", Changed([](Bytes &T) { Put32(T, 4, static_cast<uint32_t>(T.size() + 8)); })}},
       "gives its length as"},
      {"truncated",
       {{"UEFI", Bytes(Table->begin(), Table->begin() + 40)}},
       "fewer than a UEFI data table's header and identifier"},
      {"signature", {{"UEFI2", OtherTable("SSDT")}}, "its signature is \"SSDT\""},
      {"data-signature",
       {{"UEFI", Changed([](Bytes &T) { T[54] ^= 0x20; })}},
       "refused: data signature"},
      {"data-version", {{"UEFI", Changed([](Bytes &T) { T[58] = 2; })}}, "data version 2"},
      {"database",
       {{"UEFI", Changed([](Bytes &T) { T[54 + 32 + 24] ^= 0x01; })}},
       "refused: database HOB data"},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Name);
    const KovdbRun Run = DumpOs(FakeSystem(Each.Name, Each.Files));
    EXPECT_EQ(Run.ExitCode, 2) << Run.Out << Run.Err;
    EXPECT_TRUE(Contains(Run.Err, Each.Message)) << Run.Err;
    EXPECT_TRUE(Run.Out.empty()) << Run.Out;
  }
  // An entry named like a table that is a folder or a FIFO, and a system without the folder.
  const std::string Folded = FakeSystem("folder", {});
  fs::create_directories(fs::path(Folded) / "sys/firmware/acpi/tables/UEFI");
  KovdbRun Run = DumpOs(Folded);
  EXPECT_EQ(Run.ExitCode, 2);
  EXPECT_TRUE(Contains(Run.Err, "not a table file: it is a directory")) << Run.Err;
  // A FIFO in its place never stalls the read.
  const std::string Piped = FakeSystem("fifo", {});
  ASSERT_EQ(::mkfifo((Piped + "/sys/firmware/acpi/tables/UEFI1").c_str(), 0600), 0);
  Run = DumpOs(Piped);
  EXPECT_EQ(Run.ExitCode, 2);
  EXPECT_TRUE(Contains(Run.Err, "not a table file: it is a FIFO")) << Run.Err;
  Run = DumpOs((Folder->Path / "nothing-here").string());
  EXPECT_EQ(Run.ExitCode, 2);
  EXPECT_TRUE(Contains(Run.Err, "no such folder")) << Run.Err;
}

// Given as files, other tables are refused by their signature, other UEFI data tables by
// their identifier.
TEST_F(KovdbOsTable, DumpFile_OtherTables_NamedBySignatureOrIdentifier) {
  WriteBytes(*Folder / "facp.bin", OtherTable("FACP"));
  WriteBytes(*Folder / "uefi.bin", OtherUefiTable());
  KovdbRun Run = RunKovdb(*Folder, "dump facp.bin");
  EXPECT_EQ(Run.ExitCode, 2);
  EXPECT_TRUE(Contains(Run.Err, "an ACPI table with signature \"FACP\"")) << Run.Err;
  Run = RunKovdb(*Folder, "dump uefi.bin");
  EXPECT_EQ(Run.ExitCode, 2);
  EXPECT_TRUE(Contains(Run.Err, "identifier GUID 12345678-9ABC-DEF0-0102-030405060708")) << Run.Err;
  Run = RunKovdb(*Folder, "dump --os facp.bin");
  EXPECT_EQ(Run.ExitCode, 2);
  EXPECT_TRUE(Contains(Run.Err, "takes no FILE")) << Run.Err;
}

// The files are root's, mode 0400: anyone else is told to run it as root. Root reads any file,
// so as root the run gives up the two capabilities that let it (its bounding set, which holds
// across the exec) and the file goes to another owner; otherwise the file is made unreadable.
TEST_F(KovdbOsTable, DumpOs_NotRoot_SaysRunAsRoot) {
  const std::string Root = FakeSystem("private", {{"UEFI", *Table}});
  const std::string File = Root + "/sys/firmware/acpi/tables/UEFI";
  const std::string Err = *Folder / "private.err";
  WriteBytes(Err, {});
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(File.c_str(), 65534, 65534), 0);
  } else {
    ASSERT_EQ(::chmod(File.c_str(), 0), 0);
  }
  pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    if (::geteuid() == 0 && (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                             ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)) {
      ::_exit(99);
    }
    const int Out = ::open("/dev/null", O_WRONLY);
    const int ErrFile = ::open(Err.c_str(), O_WRONLY);
    ::dup2(Out, 1);
    ::dup2(ErrFile, 2);
    ::setenv("KOVDB_SYSFS_ROOT", Root.c_str(), 1);
    ::execl(KOVDB_EXECUTABLE, "kovdb", "dump", "--os", static_cast<char *>(nullptr));
    ::_exit(98);
  }
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  if (WEXITSTATUS(Status) == 99) {
    GTEST_SKIP() << "this root may not give up capabilities (no CAP_SETPCAP)";
  }
  EXPECT_EQ(WEXITSTATUS(Status), 2) << ReadText(Err);
  EXPECT_TRUE(Contains(ReadText(Err), "run kovdb dump --os as root")) << ReadText(Err);
}

} // namespace
