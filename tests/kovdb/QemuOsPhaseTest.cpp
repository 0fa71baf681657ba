// The checks of kovdb boot --platform qemu --phase os, judged on the debug and console logs
// recorded from real boots (tests/kovdb/probe-logs/os-*) without booting QEMU: each recorded
// boot passes every check, and each edit of a log fails exactly the checks it must; the same
// of the boots with a TPM (os-*-tpm-*: the driver measured, kovdb verify --os ran after the
// dump).
#include "kovdb/description/BoardDescription.h"
#include "kovdb/platform/qemu/QemuPlatform.h"
#include "kovdb/platform/qemu/QemuProcess.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using kov::kovdb::Check;
using kov::kovdb::QemuBootOptions;
using kov::kovdb::ReadText;

const std::string LOGS = std::string(KOV_SOURCE_DIR) + "/tests/kovdb/probe-logs/";

const kov::kovdb::BoardDescription &DefaultBoard() {
  static const kov::kovdb::BoardDescription Board = [] {
    kov::kovdb::BoardResult Loaded = kov::kovdb::LoadBoardDescription(
        std::string(KOV_SOURCE_DIR) + "/examples/default-board.json");
    EXPECT_TRUE(Loaded.Board) << Loaded.Error;
    return Loaded.Board ? *Loaded.Board : kov::kovdb::BoardDescription();
  }();
  return Board;
}

// Text with its first occurrence of From replaced by To (which must be there).
std::string Replaced(std::string Text, const std::string &From, const std::string &To) {
  const size_t At = Text.find(From);
  EXPECT_NE(At, std::string::npos) << "no " << From;
  return At == std::string::npos ? Text : Text.replace(At, From.size(), To);
}

// The console with the hex string of the table member Member's "bytes" changed in its last
// byte, as if the OS had read other bytes than End of PEI published.
std::string WithCarriedByteChanged(const std::string &Console, const std::string &Member) {
  std::string Text = Console;
  const size_t Object = Text.find("\"" + Member + "\"");
  const size_t Bytes = Text.find("\"bytes\": \"", Object);
  const size_t End = Text.find('"', Bytes + 10);
  EXPECT_NE(Object, std::string::npos);
  Text[End - 1] = Text[End - 1] == '0' ? '1' : '0';
  return Text;
}

std::set<std::string> Failed(const std::vector<Check> &Checks) {
  std::set<std::string> Names;
  for (const Check &Entry : Checks) {
    if (!Entry.Passed) {
      Names.insert(Entry.Name);
    }
  }
  return Names;
}

std::set<std::string> Named(const std::vector<Check> &Checks) {
  std::set<std::string> Names;
  for (const Check &Entry : Checks) {
    Names.insert(Entry.Name);
  }
  return Names;
}

// A boot's logs edited, and the checks the edit fails.
struct EditCase {
  const char *Name;
  std::string Debug;
  std::string Console;
  std::set<std::string> Fails;
};

// Each case judged with Options fails exactly its checks.
void ExpectEachFails(const QemuBootOptions &Options, const std::vector<EditCase> &Cases) {
  for (const EditCase &Each : Cases) {
    SCOPED_TRACE(Each.Name);
    const kov::kovdb::ProbeLogJudgement Judged =
        kov::kovdb::JudgeOsPhaseLogs(DefaultBoard(), Options, Each.Debug, Each.Console);
    EXPECT_EQ(Failed(Judged.Checks), Each.Fails);
    EXPECT_FALSE(Judged.Passed);
  }
}

const char *const DRIVER_X64 = "our DXE driver ran as 64-bit code and installed the ACPI table and "
                               "the configuration table";
const char *const RAN = "Linux ran kovdb dump --os in our initramfs to the end";
const char *const DECODED = "kovdb dump --os found the OS table and decoded it";
const char *const SIZE = "the table the OS lists is the one the driver built (its size)";
const char *const DATABASE = "it carries the database HOB byte for byte as at End of PEI";
const char *const ITEMS = "its items are the board's, item by item";
const char *const IDENTIFICATION = "its identification HOB is the one at End of PEI, byte for byte";
const char *const NOT_MEASURED =
    "without a TPM our DXE driver did not measure the table (no TCG2 protocol)";
const char *const DRIVER_MEASURED = "our DXE driver measured the table's data into PCR 1 (the 512 "
                                    "bytes after its data offset)";
const char *const FLAG_CLEAR = "the table the OS read says it was not measured (its measured flag)";
const char *const FLAG_SET = "the table the OS read says it was measured (its measured flag)";
const char *const NO_VERIFY = "without a database kovdb verify --os refuses likewise (exit 2, "
                              "\"does not publish the database\")";
const char *const VERIFY_RAN = "Linux ran kovdb verify --os in our initramfs to the end";
const char *const VERIFIED = "kovdb verify --os verified the measurement (our event against the "
                             "table's data, the event log against PCR 1)";
const char *const MEASURED_IS_PEI = "the measured digest is the SHA-256 of the table data rebuilt "
                                    "from End of PEI's HOBs (measured flag set)";
const char *const NO_TABLE =
    "without a database the OS side reports no table (exit 2, \"does not publish the database\")";

TEST(QemuOsPhase, RecordedBoots_PassEveryCheck) {
  QemuBootOptions X64;
  X64.Firmware = kov::kovdb::QemuFirmware::X64;
  kov::kovdb::ProbeLogJudgement Judged =
      kov::kovdb::JudgeOsPhaseLogs(DefaultBoard(), X64, ReadText(LOGS + "os-x64-debug.log"),
                                   ReadText(LOGS + "os-x64-serial.log"));
  EXPECT_EQ(Failed(Judged.Checks), std::set<std::string>());
  EXPECT_TRUE(Judged.Passed);
  const std::set<std::string> Names = Named(Judged.Checks);
  for (const char *Name :
       {DRIVER_X64, NOT_MEASURED, RAN, DECODED, SIZE, FLAG_CLEAR, DATABASE, ITEMS, IDENTIFICATION}) {
    EXPECT_EQ(Names.count(Name), 1u) << Name;
  }

  QemuBootOptions NoBoard;
  NoBoard.NoBoard = true;
  Judged = kov::kovdb::JudgeOsPhaseLogs(DefaultBoard(), NoBoard,
                                        ReadText(LOGS + "os-ia32-no-board-debug.log"),
                                        ReadText(LOGS + "os-ia32-no-board-serial.log"));
  EXPECT_EQ(Failed(Judged.Checks), std::set<std::string>());
  EXPECT_TRUE(Judged.Passed);
}

// One edit of the x64 boot's logs at a time, and the checks it fails.
TEST(QemuOsPhase, EditedLogs_FailTheirChecks) {
  const std::string Debug = ReadText(LOGS + "os-x64-debug.log");
  const std::string Console = ReadText(LOGS + "os-x64-serial.log");
  const std::string Status0 = "kovdb-os-phase: end, status 0";
  const std::vector<EditCase> Cases = {
      // The last byte is the last item's: both the bytes and the items differ.
      {"the OS read other database bytes",
       Debug,
       WithCarriedByteChanged(Console, "databaseHob"),
       {DATABASE, ITEMS}},
      {"the OS read another identification",
       Debug,
       WithCarriedByteChanged(Console, "identificationHob"),
       {IDENTIFICATION}},
      {"the table carries no identification",
       Debug,
       Replaced(Console, "\"identificationHob\": {", "\"identificationHobGone\": {"),
       {IDENTIFICATION}},
      {"the driver installed no ACPI table",
       Replaced(Debug, "acpi=00000001", "acpi=00000000"),
       Console,
       {DRIVER_X64}},
      {"the driver built another size",
       Replaced(Debug, "size=00000236", "size=00000237"),
       Console,
       {SIZE}},
      {"the driver measured without a TPM",
       Replaced(Debug, "driver-not-measured no-tcg2", "driver-measured pcr=00000001 size=00000200"),
       Console,
       {NOT_MEASURED}},
      {"the OS read a table that says it was measured",
       Debug,
       Replaced(Console, "\"measured\": false", "\"measured\": true"),
       {FLAG_CLEAR}},
      {"the driver ran as 32-bit code",
       Replaced(Debug, "width=00000040", "width=00000020"),
       Console,
       {DRIVER_X64}},
      {"no end marker", Debug, Console.substr(0, Console.find(Status0)), {RAN}},
      {"kovdb refused the table",
       Debug,
       Replaced(Console, Status0, "kovdb-os-phase: end, status 2"),
       {DECODED}},
      {"the output is cut", Debug, Replaced(Console, "\"databases\"", "\"databases"), {DECODED}},
  };
  QemuBootOptions X64;
  X64.Firmware = kov::kovdb::QemuFirmware::X64;
  ExpectEachFails(X64, Cases);

  // Without the board module, a table in the OS is a fault.
  QemuBootOptions NoBoard;
  NoBoard.NoBoard = true;
  const kov::kovdb::ProbeLogJudgement Judged = kov::kovdb::JudgeOsPhaseLogs(
      DefaultBoard(), NoBoard, ReadText(LOGS + "os-ia32-no-board-debug.log"), Console);
  EXPECT_EQ(Failed(Judged.Checks).count(NO_TABLE), 1u);
}

// The boots with a TPM on both builds pass every check, the verification's among them; each
// edit of the x64 boot's console fails exactly its check.
TEST(QemuOsPhase, TpmBoots_PassEveryCheckAndEditsFailTheirs) {
  for (const kov::kovdb::QemuFirmware Firmware :
       {kov::kovdb::QemuFirmware::Ia32, kov::kovdb::QemuFirmware::X64}) {
    const std::string Name = Firmware == kov::kovdb::QemuFirmware::X64 ? "x64" : "ia32";
    SCOPED_TRACE(Name);
    QemuBootOptions Options;
    Options.Firmware = Firmware;
    Options.Tpm = true;
    const kov::kovdb::ProbeLogJudgement Judged = kov::kovdb::JudgeOsPhaseLogs(
        DefaultBoard(), Options, ReadText(LOGS + "os-" + Name + "-tpm-debug.log"),
        ReadText(LOGS + "os-" + Name + "-tpm-serial.log"));
    EXPECT_EQ(Failed(Judged.Checks), std::set<std::string>());
    EXPECT_TRUE(Judged.Passed);
    const std::set<std::string> Names = Named(Judged.Checks);
    for (const char *Check :
         {DRIVER_MEASURED, FLAG_SET, DATABASE, VERIFY_RAN, VERIFIED, MEASURED_IS_PEI}) {
      EXPECT_EQ(Names.count(Check), 1u) << Check;
    }
  }

  const std::string Debug = ReadText(LOGS + "os-x64-tpm-debug.log");
  const std::string Console = ReadText(LOGS + "os-x64-tpm-serial.log");
  const std::string Verified = "\"result\": \"verified\"";
  const size_t Sha = Console.find("\"sha256\": \"");
  ASSERT_NE(Sha, std::string::npos);
  std::string OtherDigest = Console;
  OtherDigest[Sha + 12] = OtherDigest[Sha + 12] == '0' ? '1' : '0';
  const std::vector<EditCase> Cases = {
      {"the driver measured another size",
       Replaced(Debug, "driver-measured pcr=00000001 size=00000200",
                "driver-measured pcr=00000001 size=00000236"),
       Console,
       {DRIVER_MEASURED}},
      {"the driver measured into PCR 7",
       Replaced(Debug, "driver-measured pcr=00000001", "driver-measured pcr=00000007"),
       Console,
       {DRIVER_MEASURED}},
      {"the driver found no TCG2 protocol",
       Replaced(Debug, "driver-measured pcr=00000001 size=00000200", "driver-not-measured no-tcg2"),
       Console,
       {DRIVER_MEASURED}},
      {"the OS read a table that says it was not measured",
       Debug,
       Replaced(Console, "\"measured\": true", "\"measured\": false"),
       {FLAG_SET}},
      {"the verification failed",
       Debug,
       Replaced(Replaced(Console, Verified, "\"result\": \"digest-differs\""),
                "kovdb-os-phase: verify end, status 0", "kovdb-os-phase: verify end, status 1"),
       {VERIFIED}},
      {"it said verified but exited 1",
       Debug,
       Replaced(Console, "kovdb-os-phase: verify end, status 0",
                "kovdb-os-phase: verify end, status 1"),
       {VERIFIED}},
      // The event's digest is not the firmware's data (the OS and the log agree on another table).
      {"another digest measured", Debug, OtherDigest, {MEASURED_IS_PEI}},
      {"no end marker of the verification",
       Debug,
       Console.substr(0, Console.find("kovdb-os-phase: verify end")),
       {VERIFY_RAN}},
      {"no verification at all",
       Debug,
       Console.substr(0, Console.find("kovdb-os-phase: verify begin")),
       {VERIFY_RAN}},
  };
  QemuBootOptions X64;
  X64.Firmware = kov::kovdb::QemuFirmware::X64;
  X64.Tpm = true;
  ExpectEachFails(X64, Cases);

  // Without the board module, kovdb verify --os refuses as kovdb dump --os does; a verification
  // there is a fault.
  QemuBootOptions NoBoard;
  NoBoard.NoBoard = true;
  NoBoard.Tpm = true;
  const std::string NoBoardDebug = ReadText(LOGS + "os-ia32-no-board-tpm-debug.log");
  const std::string NoBoardConsole = ReadText(LOGS + "os-ia32-no-board-tpm-serial.log");
  kov::kovdb::ProbeLogJudgement Judged =
      kov::kovdb::JudgeOsPhaseLogs(DefaultBoard(), NoBoard, NoBoardDebug, NoBoardConsole);
  EXPECT_EQ(Failed(Judged.Checks), std::set<std::string>());
  EXPECT_EQ(Named(Judged.Checks).count(NO_VERIFY), 1u);
  Judged = kov::kovdb::JudgeOsPhaseLogs(
      DefaultBoard(), NoBoard, NoBoardDebug,
      Replaced(NoBoardConsole, "kovdb-os-phase: verify end, status 2",
               "kovdb-os-phase: verify end, status 0"));
  EXPECT_EQ(Failed(Judged.Checks), std::set<std::string>({NO_VERIFY}));
}

} // namespace
