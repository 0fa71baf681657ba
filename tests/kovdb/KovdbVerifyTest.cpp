// kovdb verify against the event logs, PCR 1 values and OS tables recorded from both OVMF builds
// (tests/kovdb/tpm-logs/). The recorded firmware measures nothing of ours, so the fixture of a
// measured boot is built here as the driver would leave it: the table with its measured flag,
// our event (KVEV data, a digest for each bank of the log's Spec ID event) appended to the
// recorded log, and the recorded PCR 1 extended with the event's SHA-256 digest. Every other case
// is that fixture with one change, each a named result or a named refusal.
#include "tests/kovdb/KovdbRunner.h"
#include "tests/kovdb/MeasuredBoot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace kov::test;
using namespace kov::test::tpm;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Each name is the stem of that build's recorded files, as in LOGS + Build + ".pcr-sha256-1", and
// also goes into the names of the scratch folders.
const char *const BUILDS[] = {"ovmf-x64", "ovmf-ia32"};

// In the recorded tables: a byte of the first database item's data (its ninth), and one of the
// identification HOB.
constexpr size_t ITEM_BYTE = 0x100;
// Both offsets lie in the data that is hashed, inside a table of 566 bytes (0x218 is 536), so a
// flip at either changes the table's digest. They hold for the tables of both builds; a newly
// recorded table with another layout needs them checked again.
constexpr size_t IDENTIFICATION_BYTE = 0x218;

// Where each event's SHA-256 digest lies in Log (walking its events with the Spec ID event's
// sizes), with its PCR.
std::vector<std::pair<uint32_t, size_t>> Sha256Digests(const Bytes &Log) {
  // The log must be well formed: the walk moves past a digest only when its algorithm is in this
  // list, and it checks no lengths.
  const auto LogBanks = Banks(Log);
  std::vector<std::pair<uint32_t, size_t>> Found;
  // The first event has the older fixed header of 32 bytes, whose last four (offset 28) give its
  // EventSize. The events with a digest list start after that header and its data.
  size_t At = 32 + Get32(Log, 28);
  while (At < Log.size()) {
    // An event starts with its PCR, its type and its digest count, 4 bytes each, so the count is
    // at 8 and the first digest at 12.
    const uint32_t Pcr = Get32(Log, At);
    const uint32_t Count = Get32(Log, At + 8);
    At += 12;
    for (uint32_t Index = 0; Index < Count; ++Index) {
      const uint16_t Algorithm = Log[At] | Log[At + 1] << 8;
      // A digest in the log is an algorithm ID and the bare bytes, with no length, so its size has
      // to come from the Spec ID event's list.
      for (const auto &[Listed, Size] : LogBanks) {
        if (Listed == Algorithm) {
          // 0x000B is the TCG's ID for SHA-256. The offset kept is 2 past the ID, at the first
          // byte of the digest itself, so callers can flip a byte of it directly.
          if (Algorithm == 0x000B) {
            Found.emplace_back(Pcr, At + 2);
          }
          At += 2 + Size;
        }
      }
    }
    // Steps over EventSize and the data it counts. For our event that is 4 + 48 bytes, which ends
    // exactly at the end of the log and stops the loop.
    At += 4 + Get32(Log, At);
  }
  // The offsets are in log order, so back() is the digest of our event, which the fixture appends
  // last.
  return Found;
}

// Writes the three parts of the fixture and runs kovdb on them. With WithTpm false the log and the
// PCR are still written but not named on the command line. More is appended as it stands, so it
// needs its own leading space.
KovdbRun Verify(const ScratchFolder &Folder, const Fixture &Made, bool WithTpm = true,
                const std::string &More = "") {
  WriteBytes(Folder / "UEFI", Made.Table);
  WriteBytes(Folder / "log", Made.Log);
  WriteBytes(Folder / "pcr", Made.Pcr);
  return RunKovdb(Folder, "verify --table UEFI" +
                              std::string(WithTpm ? " --event-log log --pcr pcr" : "") + More);
}

// The result's name on the first line of the text report.
std::string ResultOf(const KovdbRun &Run) {
  // A report that starts "kovdb verify: no-tpm: ..." gives "no-tpm", the text between the prefix
  // and the next colon. A refusal prints nothing on standard output and gives an empty string,
  // which equals no result's name.
  const std::string Prefix = "kovdb verify: ";
  if (Run.Out.compare(0, Prefix.size(), Prefix) != 0) {
    return "";
  }
  const size_t End = Run.Out.find(':', Prefix.size());
  return Run.Out.substr(Prefix.size(), End - Prefix.size());
}

// Checks the report against values worked out here from the fixture, so that kovdb's digests,
// offsets and counts are not merely compared with each other.
TEST(KovdbVerify, MeasuredBoot_OfEitherBuild_Verified) {
  for (const char *Build : BUILDS) {
    SCOPED_TRACE(Build);
    ScratchFolder Folder(std::string("verified-") + Build);
    const Fixture Made = Measured(Build);
    const KovdbRun Text = Verify(Folder, Made);
    EXPECT_EQ(Text.ExitCode, 0) << Text.Out << Text.Err;
    EXPECT_EQ(ResultOf(Text), "verified") << Text.Out;
    EXPECT_TRUE(Text.Err.empty()) << Text.Err;

    const KovdbRun Run = Verify(Folder, Made, true, " --json");
    ASSERT_EQ(Run.ExitCode, 0) << Run.Err;
    const Json Document = Json::parse(Run.Out);
    EXPECT_EQ(Document["result"], "verified");
    EXPECT_EQ(Document["verified"], true);
    EXPECT_EQ(Document["from"], "files");
    EXPECT_EQ(Document["table"]["measured"], true);
    // The UEFI ACPI table keeps the offset of its data in bytes 52 and 53, low byte first. The
    // data runs from there to the end of the table, and that range is what the event's digest
    // covers.
    const uint16_t DataOffset = Made.Table[52] | Made.Table[53] << 8;
    EXPECT_EQ(Document["table"]["dataSize"], Made.Table.size() - DataOffset);
    EXPECT_EQ(Document["table"]["dataSha256"],
              HexText(Sha256Of(Made.Table.data() + DataOffset, Made.Table.size() - DataOffset),
                      false));
    EXPECT_EQ(Document["event"]["sha256"], Document["table"]["dataSha256"]);
    EXPECT_EQ(Document["event"]["offset"], Made.EventAt);
    EXPECT_EQ(Document["event"]["eventsOfOurs"], 1);
    // The PCR file holds 64 hex digits and a line end. Taking the first 64 and passing them
    // through bytes drops the line end and gives the digits the same letter case as the report.
    EXPECT_EQ(Document["tpm"]["pcr1"],
              HexText(FromHex(std::string(Made.Pcr.begin(), Made.Pcr.begin() + 64)), false));
    EXPECT_EQ(Document["tpm"]["replayed"], Document["tpm"]["pcr1"]);
    // The recorded logs' PCR 1: two boot-variable events and the separator, then ours.
    EXPECT_EQ(Document["tpm"]["replayedEvents"], 4);
    EXPECT_EQ(Document["tpm"]["banks"].size(), Banks(Made.Log).size());
  }
}

// The boots recorded with the measuring driver (measured-*): verified as recorded, and the
// builder of the measured boot makes exactly what the driver made: the same table, the same
// KVEV data, the same digest.
TEST(KovdbVerify, RecordedMeasuredBoot_OfEitherBuild_VerifiedAndAsBuilt) {
  for (const char *Build : BUILDS) {
    SCOPED_TRACE(Build);
    ScratchFolder Folder(std::string("recorded-") + Build);
    Fixture Recorded;
    Recorded.Table = ReadBytes(LOGS + "measured-" + Build + ".UEFI");
    Recorded.Log = ReadBytes(LOGS + "measured-" + Build + ".binary_bios_measurements");
    Recorded.Pcr = ReadBytes(LOGS + "measured-" + Build + ".pcr-sha256-1");
    const KovdbRun Run = Verify(Folder, Recorded, true, " --json");
    ASSERT_EQ(Run.ExitCode, 0) << Run.Out << Run.Err;
    const Json Document = Json::parse(Run.Out);
    EXPECT_EQ(Document["result"], "verified");
    EXPECT_EQ(Document["event"]["sha256"], Document["table"]["dataSha256"]);
    EXPECT_EQ(Document["event"]["eventsOfOurs"], 1);

    const Fixture Built = Measured(Build);
    EXPECT_EQ(Built.Table, Recorded.Table);
    // Only the event data is searched for in the recorded log; the logs as a whole are not
    // compared. The digest is compared through the two reports below.
    const Bytes Kvev = KvevOf(Built.Table);
    const auto At = std::search(Recorded.Log.begin(), Recorded.Log.end(), Kvev.begin(), Kvev.end());
    EXPECT_NE(At, Recorded.Log.end()) << "the driver's KVEV data is not the builder's";
    EXPECT_EQ(Document["event"]["sha256"],
              Json::parse(Verify(Folder, Built, true, " --json").Out)["event"]["sha256"]);

    // Recorded is changed only after the checks above have used it. With the checksum put right,
    // the changed data is all that is left to find, and the result is a digest that differs, not a
    // refused table.
    Recorded.Table[ITEM_BYTE] ^= 0x01;
    FixChecksum(Recorded.Table);
    const KovdbRun Changed = Verify(Folder, Recorded);
    EXPECT_EQ(Changed.ExitCode, 1);
    EXPECT_EQ(ResultOf(Changed), "digest-differs") << Changed.Out;
  }
}

// One change to the measured boot, and the result it must give.
struct CHANGE {
  const char *Name;
  // Build lets a change go back to the recorded files of the same build, as the case that removes
  // our event does.
  std::function<void(Fixture &, const std::string &Build)> Apply;
  bool WithTpm;
  const char *Result;
};

TEST(KovdbVerify, OneChange_GivesItsNamedResult) {
  // The lambda below captures this array by reference, so it has to outlive the loops that call
  // Apply.
  const uint8_t OtherTable[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                  0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
  const CHANGE Changes[] = {
      {"the ACPI header's OEM revision (not measured)",
       [](Fixture &F, const std::string &) {
         // Offset 24 is in the ACPI header, ahead of the data offset, so neither this byte nor the
         // corrected checksum is part of the digest.
         F.Table[24] ^= 1;
         FixChecksum(F.Table);
       },
       true, "verified"},
      {"one byte of an item in the table's data",
       [](Fixture &F, const std::string &) {
         F.Table[ITEM_BYTE] ^= 0x01;
         FixChecksum(F.Table);
       },
       true, "digest-differs"},
      {"one byte of the identification HOB in the table's data",
       [](Fixture &F, const std::string &) {
         F.Table[IDENTIFICATION_BYTE] ^= 0x01;
         FixChecksum(F.Table);
       },
       true, "digest-differs"},
      {"the measured flag cleared",
       [](Fixture &F, const std::string &) {
         // The data starts at 54 and its flags are 8 bytes in. This byte is hashed too, yet the
         // expected result is not-measured: the flag is judged before the digests are compared.
         F.Table[54 + 8] &= ~FLAG_MEASURED;
         FixChecksum(F.Table);
       },
       true, "not-measured"},
      {"one byte of our event's sha256 digest in the log",
       [](Fixture &F, const std::string &) { F.Log[Sha256Digests(F.Log).back().second] ^= 0x80; },
       true, "replay-differs"},
      {"one byte of the first PCR 1 event's sha256 digest in the log",
       [](Fixture &F, const std::string &) {
         // Changes only the first event of PCR 1 and returns. Each extend hashes the value before
         // it, so one wrong digest early on changes the replayed value at the end. At + 31 is the
         // last of the digest's 32 bytes.
         for (const auto &[Pcr, At] : Sha256Digests(F.Log)) {
           if (Pcr == 1) {
             F.Log[At + 31] ^= 1;
             return;
           }
         }
       },
       true, "replay-differs"},
      {"one hex digit of the PCR value", [](Fixture &F, const std::string &) { F.Pcr[10] = F.Pcr[10] == '0' ? '1' : '0'; },
       true, "replay-differs"},
      {"the event of ours removed (the recorded log and PCR)",
       [](Fixture &F, const std::string &Build) {
         // Cutting the log at EventAt removes the whole of our event. The recorded PCR has to come
         // back with it, or the replay would differ and hide the missing event.
         F.Log.resize(F.EventAt);
         F.Pcr = ReadBytes(LOGS + Build + ".pcr-sha256-1");
       },
       true, "no-event"},
      {"our event names another table",
       [&OtherTable](Fixture &F, const std::string &) {
         // Our event's data is the last 48 bytes of the log, and the 16 bytes at its offset 8 name
         // the table. The digests and the PCR are untouched, so the replay still agrees and only
         // the name fails to match.
         std::memcpy(F.Log.data() + F.Log.size() - 48 + 8, OtherTable, 16);
       },
       true, "no-event"},
      {"no event log and PCR given", [](Fixture &, const std::string &) {}, false, "no-tpm"},
      {"the recorded table, flag clear, without a TPM",
       [](Fixture &F, const std::string &) {
         // With the flag clear and no TPM files, both not-measured and no-tpm could apply; the
         // flag comes first.
         F.Table[54 + 8] &= ~FLAG_MEASURED;
         FixChecksum(F.Table);
       },
       false, "not-measured"},
  };
  for (const char *Build : BUILDS) {
    for (const CHANGE &Change : Changes) {
      SCOPED_TRACE(std::string(Build) + ": " + Change.Name);
      ScratchFolder Folder(std::string("change-") + Build);
      // The fixture is built anew for each case, so that no change carries over into the next.
      Fixture Made = Measured(Build);
      Change.Apply(Made, Build);
      const KovdbRun Run = Verify(Folder, Made, Change.WithTpm);
      EXPECT_EQ(ResultOf(Run), Change.Result) << Run.Out << Run.Err;
      // Only verified exits with 0. The other named results exit with 1, which keeps them apart
      // from the refusals' 2.
      EXPECT_EQ(Run.ExitCode, std::string(Change.Result) == "verified" ? 0 : 1) << Run.Err;
      const KovdbRun Document = Verify(Folder, Made, Change.WithTpm, " --json");
      EXPECT_EQ(Json::parse(Document.Out)["result"], Change.Result);
    }
  }
}

// Files that are truncated, oversized or lie about their lengths: each a named refusal (exit
// 2, nothing on standard output), never a crash; the sanitizer build runs kovdb here too, so a
// read outside a file fails there.
struct REFUSAL {
  const char *Name;
  std::function<void(Fixture &)> Apply;
  // A part of the message expected on standard error. The numbers in it follow from the change: a
  // log cut to 40 bytes has 40 - 32 = 8 left after the first event's header.
  const char *Message;
};

TEST(KovdbVerify, BadFiles_NamedRefusals) {
  // Offsets used below: our event ends the log, so its data starts at size - 48 and its EventSize
  // is 4 bytes before that; EventAt + 8 is its digest count and EventAt + 12 its first algorithm
  // ID. The Spec ID data starts at 32, with its algorithm count at 32 + 24 and the first digest
  // size at 32 + 30.
  const REFUSAL Refusals[] = {
      {"an empty log", [](Fixture &F) { F.Log.clear(); }, "fewer than the first event's header"},
      {"the log cut in the Spec ID event", [](Fixture &F) { F.Log.resize(40); },
       "more than the 8 bytes left"},
      {"the log cut one byte short", [](Fixture &F) { F.Log.pop_back(); },
       "its EventSize of 48 bytes is more than the 47 bytes left"},
      {"the log cut in our event's header", [](Fixture &F) { F.Log.resize(F.EventAt + 6); },
       "fewer than an event's header (12): a truncated log"},
      {"the log cut in our event's digests", [](Fixture &F) { F.Log.resize(F.EventAt + 40); },
       "the log ends within its"},
      {"our EventSize one more than the bytes left",
       [](Fixture &F) { Put32(F.Log, F.Log.size() - 48 - 4, 49); },
       "its EventSize of 49 bytes is more than the 48 bytes left"},
      {"our EventSize 0xFFFFFFFF",
       [](Fixture &F) { Put32(F.Log, F.Log.size() - 48 - 4, 0xFFFFFFFF); },
       "its EventSize of 4294967295 bytes"},
      {"our digest count 0xFFFFFFFF", [](Fixture &F) { Put32(F.Log, F.EventAt + 8, 0xFFFFFFFF); },
       "4294967295 digests; the log's events carry 1 to 4"},
      {"our digest count 0", [](Fixture &F) { Put32(F.Log, F.EventAt + 8, 0); }, "0 digests"},
      {"a digest of an algorithm the Spec ID event does not list",
       [](Fixture &F) { F.Log[F.EventAt + 12] = 0x12; },
       "a digest of algorithm sm3_256, which the Spec ID event does not list"},
      {"the Spec ID event's algorithm count 0x10000",
       [](Fixture &F) { Put32(F.Log, 32 + 24, 0x10000); },
       "the Spec ID event lists 65536 algorithms"},
      {"the Spec ID event's first digest size 0xFFFF",
       [](Fixture &F) { F.Log[32 + 30] = F.Log[32 + 31] = 0xFF; },
       "a digest of 65535 bytes"},
      {"the Spec ID event's EventSize one more",
       [](Fixture &F) { Put32(F.Log, 28, Get32(F.Log, 28) + 1); },
       "the Spec ID event's sizes do not add up"},
      {"a log in the SHA-1 form only (no Spec ID signature)",
       [](Fixture &F) { F.Log[32] = 'X'; }, "not the \"Spec ID Event03\" event"},
      {"our KVEV data's Size 0xFFFF",
       [](Fixture &F) { F.Log[F.Log.size() - 48 + 6] = F.Log[F.Log.size() - 48 + 7] = 0xFF; },
       "KVEV event data of version 1 and size 65535 in an event of 48 bytes"},
      {"a log of 9 MiB", [](Fixture &F) { F.Log.resize(9u << 20); },
       "more than the 8388608 such a file holds at most"},
      {"a PCR of 63 hex digits", [](Fixture &F) { F.Pcr.erase(F.Pcr.begin()); },
       "not a SHA-256 PCR value: a line end at offset 63, after 63 hex digits"},
      {"a PCR of 65 hex digits", [](Fixture &F) { F.Pcr.insert(F.Pcr.begin(), 'A'); },
       "not a SHA-256 PCR value: 65 hex digits"},
      {"a PCR file with text after the value", [](Fixture &F) { F.Pcr.push_back('x'); },
       "2 bytes after its 64 hex digits"},
      {"an empty PCR file", [](Fixture &F) { F.Pcr.clear(); }, "0 hex digits"},
      {"a table one byte short", [](Fixture &F) { F.Table.pop_back(); },
       "the table's header gives its length as 566 bytes; the file holds 565"},
      {"a table of another kind", [](Fixture &F) { F.Table = {'{', '}'}; },
       "not an ACPI table: it is a board description"},
  };
  for (const char *Build : BUILDS) {
    for (const REFUSAL &Refusal : Refusals) {
      SCOPED_TRACE(std::string(Build) + ": " + Refusal.Name);
      ScratchFolder Folder(std::string("refusal-") + Build);
      Fixture Made = Measured(Build);
      Refusal.Apply(Made);
      const KovdbRun Run = Verify(Folder, Made);
      EXPECT_EQ(Run.ExitCode, 2) << Run.Out << Run.Err;
      EXPECT_TRUE(Contains(Run.Err, Refusal.Message)) << Run.Err;
      // A refusal must leave standard output empty, so that a caller reading it never takes part
      // of a report for a result.
      EXPECT_TRUE(Run.Out.empty()) << Run.Out;
    }
  }
}

TEST(KovdbVerify, CommandLine_Refusals) {
  ScratchFolder Folder("usage");
  // The table also serves as the argument of --event-log and --pcr: the messages expected there
  // are about the options, not about what the file holds. The file named "missing" is deliberately
  // not written.
  WriteBytes(Folder / "UEFI", Measured("ovmf-x64").Table);
  const std::pair<const char *, const char *> Lines[] = {
      {"verify", "expected --os, or --table FILE"},
      {"verify --table UEFI --event-log UEFI", "--event-log needs --pcr"},
      {"verify --table UEFI --pcr UEFI", "--pcr needs --event-log"},
      {"verify --os --table UEFI", "exclude each other"},
      {"verify UEFI", "takes no FILE argument"},
      {"verify --table missing", "missing: cannot open"},
  };
  for (const auto &[Line, Message] : Lines) {
    SCOPED_TRACE(Line);
    const KovdbRun Run = RunKovdb(Folder, Line);
    EXPECT_EQ(Run.ExitCode, 2);
    EXPECT_TRUE(Contains(Run.Err, Message)) << Run.Err;
  }
}

// --os on fake sysfs trees (KOVDB_SYSFS_ROOT): the files where Linux puts them.
class KovdbVerifySystem : public ::testing::Test {
protected:
  ScratchFolder Folder{"system"};
  // Initialized from Folder, so it must stay declared after it: members are initialized in the
  // order of their declaration.
  fs::path Root = Folder.Path / "root";

  // Builds the tree for one state of the system. Tpm decides whether the device and its PCR file
  // exist, Securityfs whether the event log does; the table is there in every case.
  void Lay(const Fixture &Made, bool Tpm, bool Securityfs) {
    fs::create_directories(Root / "sys/firmware/acpi/tables");
    WriteBytes((Root / "sys/firmware/acpi/tables/UEFI").string(), Made.Table);
    if (Tpm) {
      fs::create_directories(Root / "sys/class/tpm/tpm0/pcr-sha256");
      WriteBytes((Root / "sys/class/tpm/tpm0/pcr-sha256/1").string(), Made.Pcr);
    }
    // Made even without Securityfs, because the mount point exists on a real system whether or not
    // anything is mounted on it. Left empty, it stands for securityfs not being mounted.
    fs::create_directories(Root / "sys/kernel/security");
    if (Securityfs) {
      fs::create_directories(Root / "sys/kernel/security/tpm0");
      WriteBytes((Root / "sys/kernel/security/tpm0/binary_bios_measurements").string(), Made.Log);
    }
  }
  KovdbRun VerifyOs(const std::string &More = "") {
    const std::string Out = Folder / "stdout.txt";
    const std::string Err = Folder / "stderr.txt";
    // The variable is set for this one command only, so the test process and later runs keep their
    // environment. KOVDB_EXECUTABLE must be a string literal, since it is joined to the literals
    // on either side.
    KovdbRun Run = RunShell("KOVDB_SYSFS_ROOT=" + Root.string() + " " KOVDB_EXECUTABLE
                            " verify --os" + More + " >" + Out + " 2>" + Err,
                            Err);
    Run.Out = ReadText(Out);
    return Run;
  }
};

TEST_F(KovdbVerifySystem, MeasuredBoot_Verified) {
  Lay(Measured("ovmf-x64"), true, true);
  const KovdbRun Run = VerifyOs(" --json");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Out << Run.Err;
  const Json Document = Json::parse(Run.Out);
  EXPECT_EQ(Document["result"], "verified");
  EXPECT_EQ(Document["from"], "system");
  // Only the end of each path is compared, since the scratch root in front of it differs from run
  // to run.
  EXPECT_TRUE(Contains(Document["tpm"]["eventLog"], "sys/kernel/security/tpm0/binary_bios_measurements"));
  EXPECT_TRUE(Contains(Document["tpm"]["pcrFile"], "sys/class/tpm/tpm0/pcr-sha256/1"));
}

// The securityfs folder is empty here as well, but without a TPM device that does not matter: the
// outcome is the result no-tpm with exit 1, not a refusal.
TEST_F(KovdbVerifySystem, NoTpmDevice_NoTpm) {
  Lay(Measured("ovmf-ia32"), false, false);
  const KovdbRun Run = VerifyOs();
  EXPECT_EQ(Run.ExitCode, 1) << Run.Err;
  EXPECT_EQ(ResultOf(Run), "no-tpm");
  EXPECT_TRUE(Contains(Run.Out, "this system shows no TPM")) << Run.Out;
}

// Here the device exists and only the log is missing, so kovdb cannot judge the boot and refuses
// with 2. Reporting no-tpm would be wrong for this system.
TEST_F(KovdbVerifySystem, SecurityfsNotMounted_RefusedWithTheMount) {
  Lay(Measured("ovmf-ia32"), true, false);
  const KovdbRun Run = VerifyOs();
  EXPECT_EQ(Run.ExitCode, 2);
  EXPECT_TRUE(Contains(Run.Err, "securityfs is not mounted; mount it with `mount -t securityfs "
                                "securityfs /sys/kernel/security`"))
      << Run.Err;
}

TEST_F(KovdbVerifySystem, NoTableOfOurs_RefusedAsDumpRefusesIt) {
  // Lay is not used because it always writes the table; this tree has the tables folder with
  // nothing in it.
  fs::create_directories(Root / "sys/firmware/acpi/tables");
  const KovdbRun Run = VerifyOs();
  EXPECT_EQ(Run.ExitCode, 2);
  EXPECT_TRUE(Contains(Run.Err, "does not publish the database")) << Run.Err;
}

} // namespace
