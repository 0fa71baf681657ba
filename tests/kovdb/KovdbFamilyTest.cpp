// Board families as users run them: a version-2 description dumped SKU by SKU, two SKUs
// compared, each ID booted (native build; the image where it is built), --all-skus and its
// exit codes, and the options that cannot apply refused with exit code 2.
#include "tests/kovdb/KovdbRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace kov::test;

// The tests below depend on its contents: SKUs KovEvb-A2, KovEvb-A3 and KovEvb-B1 in that order,
// A2 as the fallback, and ID 0 claimed by none. A change to the example means changing their
// expected texts too.
const std::string FAMILY = KOV_SOURCE_DIR "/examples/family-board.json";

// The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
// closed before kovdb opens it. Truncation lets a test reuse one name for several descriptions.
void WriteText(const std::string &Path, const std::string &Text) {
  std::ofstream(Path, std::ios::trunc) << Text;
}

// A family of two SKUs (IDs 1 and 2-3) identified by Identify, with Extra top-level members.
std::string SmallFamily(const std::string &Identify, const std::string &Extra = "",
                        const std::string &SecondSkuBlobs = "") {
  // The arguments are pasted in as raw JSON: Identify is a whole object, while Extra and
  // SecondSkuBlobs must start with a comma when not empty. SKU One keeps both defaults, "a" of 3
  // bytes and "b" as "bee"; SKU Two drops "a" and has "b" as the single byte 0x22. There is no
  // fallback unless Extra adds one, so ID 0 selects no SKU.
  return R"({"format": "kovdb-board", "version": 2, "identify": )" + Identify +
         R"(, "defaults": [
      {"label": "a", "guid": "00000001-0000-4000-8000-000000000001", "hex": "01 02 03"},
      {"label": "b", "guid": "00000002-0000-4000-8000-000000000002", "text": "bee"}],
    "skus": [{"ids": [1], "value": 16, "name": "One"},
             {"ids": ["2-3"], "value": 32, "name": "Two", "remove": ["a"],
              "blobs": [{"label": "b", "guid": "00000002-0000-4000-8000-000000000002", "hex": "22"})" +
         SecondSkuBlobs + "]}]" + Extra + "}";
}

TEST(KovdbFamily, DumpDescription_EachSkusEffectiveContents_WithWhereEachBlobComesFrom) {
  ScratchFolder Folder("family-dump");
  const KovdbRun Text = RunKovdb(Folder, "dump " + FAMILY);
  ASSERT_EQ(Text.ExitCode, 0) << Text.Err;
  // The last column says where a blob was declared. memory-config and memory-config-2 share a
  // GUID, so the label is what tells a replacement from an addition.
  for (const char *Line : {"Identify     fw-cfg file opt/kov/board-id", "Fallback     KovEvb-A2",
                           "SKU 1 (skus[1]): KovEvb-A3", "IDs 3, 8-9", "removes \"fan-curve\"",
                           "memory-config           5E2D8F41-6A3B-4C7D-9E0F-1A2B3C4D5E6F      16  "
                           "replaced  skus[1].blobs[0]",
                           "memory-config-2         5E2D8F41-6A3B-4C7D-9E0F-1A2B3C4D5E6F       8  "
                           "added     skus[1].blobs[2]",
                           "display-table           9D8C7B6A-5F4E-4D3C-8B2A-1F0E9D8C7B6A      64  "
                           "default   defaults[4]"}) {
    EXPECT_TRUE(Contains(Text.Out, Line)) << Line << "\n" << Text.Out;
  }
  const KovdbRun Json = RunKovdb(Folder, "dump --json " + FAMILY);
  ASSERT_EQ(Json.ExitCode, 0) << Json.Err;
  const nlohmann::json Document = nlohmann::json::parse(Json.Out);
  const nlohmann::json &B1 = Document["skus"][2];
  EXPECT_EQ(B1["name"], "KovEvb-B1");
  // Joins label and origin into one string, so a single comparison checks the set, the order and
  // the origin of the blobs. Replaced blobs keep the place of the default, as fan-curve does at
  // index 3, and added ones follow at the end. The trailing space comes from the loop.
  std::string Order;
  for (const nlohmann::json &Blob : B1["blobs"]) {
    Order += Blob["label"].get<std::string>() + ":" + Blob["from"].get<std::string>() + " ";
  }
  EXPECT_EQ(Order, "gpio-table:default memory-config:default board-name:replaced "
                   "fan-curve:replaced gpio-table-expansion:added ");
  EXPECT_EQ(Document["unclaimedId"], 0);
}

TEST(KovdbFamily, Diff_TwoSkusOrASkuAndItself_ComparedAsDatabases) {
  ScratchFolder Folder("family-diff");
  // A SKU can be picked by name or by value, and this command uses one of each. Exit code 1 means
  // that the databases differ, 0 that they are equal, and 2 that the command could not be carried
  // out.
  const KovdbRun Differ = RunKovdb(Folder, "diff " + FAMILY + ":KovEvb-A2 " + FAMILY + ":0xA3");
  EXPECT_EQ(Differ.ExitCode, 1) << Differ.Err;
  // The brackets hold a blob's index in each database, with '-' where it is absent. "#2" marks the
  // second blob with the same GUID, so memory-config-2 counts as added and is not matched against
  // memory-config.
  for (const char *Line :
       {"SKU value: 0x000000A2 -> 0x000000A3",
        "~   [1] -> [1]   5E2D8F41-6A3B-4C7D-9E0F-1A2B3C4D5E6F \"memory-config\"  changed, 16 "
        "bytes",
        "-   [3] -> -     3F4E5D6C-7B8A-4998-A7B6-C5D4E3F2A1B0 \"fan-curve\"  removed, 16 bytes",
        "+     - -> [4]   5E2D8F41-6A3B-4C7D-9E0F-1A2B3C4D5E6F #2 \"memory-config-2\"  added, 8 "
        "bytes"}) {
    EXPECT_TRUE(Contains(Differ.Out, Line)) << Line << "\n" << Differ.Out;
  }
  // 177 is 0xB1 in decimal, so both sides name KovEvb-B1 and must compare equal.
  EXPECT_EQ(RunKovdb(Folder, "diff " + FAMILY + ":KovEvb-B1 " + FAMILY + ":177").ExitCode, 0);
  const KovdbRun Unknown = RunKovdb(Folder, "diff " + FAMILY + ":KovEvb-C9 " + FAMILY + ":0xA3");
  EXPECT_EQ(Unknown.ExitCode, 2);
  EXPECT_TRUE(Contains(Unknown.Err, "no SKU is named or has the value 'KovEvb-C9' (its SKUs: "
                                    "KovEvb-A2, KovEvb-A3, KovEvb-B1)"))
      << Unknown.Err;
}

TEST(KovdbFamily, Usage_OptionsThatCannotApply_ExitTwoWithTheReason) {
  ScratchFolder Folder("family-usage");
  // Mask 0x0F without a shift leaves four bits, so IDs run from 0 to 15 and the 16 tried below is
  // the first one out of range.
  WriteText(Folder / "cmos.json",
            SmallFamily(R"({"source": "cmos", "offset": "0x52", "mask": "0x0F"})"));
  WriteText(
      Folder / "pci.json",
      SmallFamily(
          R"({"source": "pci", "bus": 0, "device": 31, "function": 0, "offset": 8, "width": 8})"));
  // Offset 0x80 is 128, the first past the 128 bytes of the RTC that QEMU presents.
  WriteText(Folder / "cmos-high.json",
            SmallFamily(R"({"source": "cmos", "offset": "0x80", "mask": "0x0F"})"));
  // Offset 0x0D is the last of the RTC's own clock and status registers, one below the first
  // offset accepted, 0xE.
  WriteText(Folder / "cmos-clock.json",
            SmallFamily(R"({"source": "cmos", "offset": "0x0D", "mask": "0x0F"})"));
  // Two bytes wide, where the device QEMU uses for an io source returns one byte per read.
  WriteText(Folder / "io16.json", SmallFamily(R"({"source": "io", "port": "0x80", "width": 16})"));
  const struct {
    std::string Arguments;
    std::string Message;
  } Cases[] = {
      {"boot --native cmos.json --board-id 16",
       "kovdb boot: --board-id 16: expected an ID from 0 to 15 (cmos offset 0x52"},
      {"boot --native cmos.json --board-id x", "--board-id x: expected an ID from 0 to 15"},
      {"boot --native " KOV_SOURCE_DIR "/examples/default-board.json --board-id 1",
       "identifies the board as fixed ID 0; no other ID can be presented"},
      {"boot --native cmos.json --all-skus --board-id 1",
       "kovdb boot: --board-id does nothing with --all-skus: it applies in a single boot only"},
      {"boot cmos-high.json --platform qemu",
       "cmos-high.json: identify: the cmos source cannot be booted with --platform qemu: QEMU "
       "presents a cmos board ID through a byte the PM timer shim writes, and its RTC holds 128 "
       "bytes"},
      {"boot cmos-clock.json --platform qemu --all-skus", "offsets 0xE to 0x7F only"},
      {"boot pci.json --platform qemu --all-skus",
       "the pci source cannot be booted with --platform qemu: QEMU 7.2 has no PCI device"},
      {"boot io16.json --platform qemu",
       "the io source cannot be booted with --platform qemu: QEMU presents an io board ID through "
       "an isa-debugcon device, whose reads return one byte"},
  };
  // Some messages are given in part, so they are searched for anywhere in the error output. The
  // run's output is shown on failure because a refused option should not have led to a boot.
  for (const auto &Case : Cases) {
    const KovdbRun Run = RunKovdb(Folder, Case.Arguments);
    EXPECT_EQ(Run.ExitCode, 2) << Case.Arguments << "\n" << Run.Out;
    EXPECT_TRUE(Contains(Run.Err, Case.Message)) << Case.Arguments << ": " << Run.Err;
  }
}

TEST(KovdbFamily, BootNative_EachIdOfTheExample_StoresTheSkuItSelects) {
  ScratchFolder Folder("family-boot");
  // ID 9 is the far end of the range 8-9, so ranges include their last ID. IDs 0 and 100 belong to
  // no SKU and get the fallback, KovEvb-A2, with exit code 0 as for a claimed ID.
  const struct {
    unsigned Id;
    const char *Sku;
  } Cases[] = {{2, "KovEvb-A2"}, {3, "KovEvb-A3"}, {9, "KovEvb-A3"},
               {5, "KovEvb-B1"}, {0, "KovEvb-A2"}, {100, "KovEvb-A2"}};
  for (const auto &Case : Cases) {
    const KovdbRun Run =
        RunKovdb(Folder, "boot --native " + FAMILY + " --board-id " + std::to_string(Case.Id));
    EXPECT_EQ(Run.ExitCode, 0) << "ID " << Case.Id << "\n" << Run.Out << Run.Err;
    EXPECT_TRUE(Contains(Run.Out, std::string("name \"") + Case.Sku + "\""))
        << "ID " << Case.Id << "\n"
        << Run.Out;
  }
}

// The native build of the loader, and its TE image under emulation where the firmware is built.
// Each source reads the ID with every other bit of its width set: a loader that forgot the
// mask or the shift picks another SKU.
TEST(KovdbFamily, AllSkus_EverySource_TheLoaderReadsTheIdThePlatformPresents) {
  ScratchFolder Folder("family-sources");
  // With mask 0x0F00 and shift 8, ID 2 is presented as 0xF2FF, and (0xF2FF & 0x0F00) >> 8 gives 2
  // again. The narrowest fields here are two bits wide, such as 0xC0000000 with shift 30, and just
  // hold the IDs 0 to 3 that the small family needs. A family with higher IDs would need wider
  // masks.
  const char *Sources[] = {
      R"({"source": "io", "port": "0x80", "width": 8})",
      R"({"source": "io", "port": "0x1001", "width": 16, "mask": "0x0F00", "shift": 8})",
      R"({"source": "io", "port": "0x4000", "width": 32, "mask": "0xC0000000", "shift": 30})",
      R"({"source": "cmos", "offset": "0x52", "mask": "0x0F"})",
      R"({"source": "cmos", "offset": "0xB1", "mask": "0x30", "shift": 4})",
      R"({"source": "pci", "bus": 0, "device": 31, "function": 0, "offset": 8, "width": 8})",
      R"({"source": "pci", "bus": 2, "device": 3, "function": 7, "offset": "0x2E", "width": 16, "mask": "0x00F0", "shift": 4})",
      R"({"source": "pci", "bus": 0, "device": 0, "function": 1, "offset": "0x40", "width": 32, "mask": "0x00030000", "shift": 16})",
      R"({"source": "fw-cfg", "file": "opt/kov/board-id"})",
  };
  const bool Image =
      std::filesystem::exists(KOV_SOURCE_DIR "/build/firmware/KovBoardLoaderPeimFixed.te");
  // Each entry is put into the command line as it stands: "--native" picks the native build, and
  // the empty string added below leaves the option out, which boots the image.
  std::vector<std::string> Modules = {"--native"};
  if (Image) {
    Modules.push_back("");
  }
  for (const std::string &Module : Modules) {
    for (const char *Identify : Sources) {
      // Overwrites the same file for each source, so a run has to finish before the next
      // description is written.
      WriteText(Folder / "family.json", SmallFamily(Identify));
      const KovdbRun Run = RunKovdb(Folder, "boot " + Module + " family.json --all-skus");
      EXPECT_EQ(Run.ExitCode, 0) << Module << " " << Identify << "\n" << Run.Out << Run.Err;
      // Three boots: SKU One with ID 1, SKU Two with ID 2, and ID 0, which no SKU claims.
      EXPECT_TRUE(Contains(Run.Out, "Summary: 3 of 3 boots passed"))
          << Module << " " << Identify << "\n"
          << Run.Out;
    }
    const KovdbRun Example = RunKovdb(Folder, "boot " + Module + " " + FAMILY + " --all-skus");
    EXPECT_EQ(Example.ExitCode, 0) << Module << "\n" << Example.Out << Example.Err;
    EXPECT_TRUE(Contains(Example.Out, "Summary: 5 of 5 boots passed")) << Example.Out;
  }
  // Skips only after the loop, so the native runs have been checked by then. A failure recorded
  // there still fails the test, because GoogleTest ranks failed above skipped.
  if (!Image) {
    GTEST_SKIP() << "no board loader image in build/firmware: booted the native build only";
  }
}

TEST(KovdbFamily, AllSkus_ExitCodes_ZeroOnlyWhenEveryBootPassed) {
  ScratchFolder Folder("family-all");
  // Without a fallback the unclaimed ID stores nothing, and that boot passes too.
  WriteText(Folder / "plain.json",
            SmallFamily(R"({"source": "cmos", "offset": "0x52", "mask": "0x0F"})"));
  // SKU Two's block (65510 bytes: the 68-byte header, two 36-byte items, "b" of 1 byte and
  // "big") is under the description's limit but past the largest HOB the PEI Foundation
  // creates: its boot fails, the others pass.
  WriteText(
      Folder / "failing.json",
      SmallFamily(R"({"source": "cmos", "offset": "0x52", "mask": "0x0F"})", "",
                  R"(, {"label": "big", "guid": "00000003-0000-4000-8000-000000000003", "hex": ")" +
                      std::string(2 * (65510 - 68 - 2 * 36 - 1), '5') + "\"}"));
  const KovdbRun Plain = RunKovdb(Folder, "boot --native plain.json --all-skus");
  EXPECT_EQ(Plain.ExitCode, 0) << Plain.Out << Plain.Err;
  EXPECT_TRUE(Contains(Plain.Out, "3 boots (cmos offset 0x52")) << Plain.Out;
  // ID 0 is the unclaimed one, and its row names neither a SKU nor a fallback.
  EXPECT_TRUE(Contains(
      Plain.Out, "0  none              none              PASS    no SKU holds it, no fallback"))
      << Plain.Out;
  EXPECT_TRUE(Contains(Plain.Out, "Summary: 3 of 3 boots passed")) << Plain.Out;

  // In SKU Two, "big" takes the 65369 bytes left after 68 + 72 + 1, written as 130738 hex digits,
  // two for each byte.
  const KovdbRun Failing = RunKovdb(Folder, "boot --native failing.json --all-skus --json");
  // A failed boot gives exit code 1, apart from the 2 used for refused options, and the JSON
  // document is still complete.
  EXPECT_EQ(Failing.ExitCode, 1) << Failing.Out << Failing.Err;
  const nlohmann::json Document = nlohmann::json::parse(Failing.Out);
  // The lines below index up to 2, so a shorter array has to stop the test here.
  ASSERT_EQ(Document["boots"].size(), 3u);
  EXPECT_EQ(Document["boots"][0]["passed"], true);
  // The range 2-3 is booted through its first ID. The boot after it passes, so one failure does
  // not end the series.
  EXPECT_EQ(Document["boots"][1]["id"], 2);
  EXPECT_EQ(Document["boots"][1]["passed"], false);
  EXPECT_EQ(Document["boots"][2]["passed"], true);
  // The overall result is false although two of the three boots passed.
  EXPECT_EQ(Document["passed"], false);
}

} // namespace
