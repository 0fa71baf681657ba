// The kovdb program as users run it: help and usage errors, boots of the native build with
// every example, saved lists decoded and compared, and malformed dump files refused with
// exit code 2 and a message, never a crash.
#include "firmware/include/ConfigDatabase.h"
#include "tests/kovdb/HobListBuilder.h"
#include "tests/kovdb/KovdbRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using namespace kov::test;

// RunKovdb changes into the scratch folder before it starts kovdb, so the examples are named from
// the source folder and not by a path relative to where the test runs.
const std::string EXAMPLES = KOV_SOURCE_DIR "/examples/";

// The stream closes as the function returns, which puts the bytes in the file before a test starts
// kovdb on it. Binary and truncating, so one path can be rewritten case after case.
void WriteBytes(const std::string &Path, const Bytes &Data) {
  std::ofstream File(Path, std::ios::binary | std::ios::trunc);
  File.write(reinterpret_cast<const char *>(Data.data()),
             static_cast<std::streamsize>(Data.size()));
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed when the caller goes on.
void WriteText(const std::string &Path, const std::string &Text) {
  std::ofstream(Path, std::ios::trunc) << Text;
}

TEST(Kovdb, Help_EveryCommand_PrintsUsageAndExitsZero) {
  ScratchFolder Folder("help");
  struct Case {
    const char *Arguments;
    const char *Usage;
  };
  // Help wins over other faults on the line: the last case joins --all-skus with --hex, a pair the
  // usage test below sees refused with exit code 2, yet with --help it prints the usage and exits
  // 0.
  const Case Cases[] = {
      {"--help", "kovdb boot [BOARD] [options]"},
      {"help", "kovdb dump FILE [options]"},
      {"boot --help", "Usage: kovdb boot [BOARD] [options]"},
      {"dump --help", "Usage: kovdb dump FILE [options]"},
      {"diff -h", "Usage: kovdb diff A B [options]"},
      {"help diff", "Usage: kovdb diff A B [options]"},
      {"help --help", "kovdb help [COMMAND]"},
      {"help -h", "kovdb help [COMMAND]"},
      {"boot --all-skus --hex --help", "Usage: kovdb boot [BOARD] [options]"},
  };
  for (const Case &Entry : Cases) {
    KovdbRun Run = RunKovdb(Folder, Entry.Arguments);
    EXPECT_EQ(Run.ExitCode, 0) << Entry.Arguments;
    EXPECT_TRUE(Contains(Run.Out, Entry.Usage)) << Entry.Arguments << ":\n" << Run.Out;
  }
  KovdbRun Version = RunKovdb(Folder, "--version");
  EXPECT_EQ(Version.ExitCode, 0);
  // The match stops after the major number, so a new minor version does not break the test.
  EXPECT_TRUE(Contains(Version.Out, "kovdb 0.")) << Version.Out;
}

TEST(Kovdb, Usage_BadArguments_ExitTwoWithAMessage) {
  ScratchFolder Folder("usage");
  struct Case {
    const char *Arguments;
    const char *Message;
  };
  // Several cases name files that do not exist in the scratch folder, such as a.json, one.hobs and
  // x.hobs. Their expected messages are about the options or the number of files, so those checks
  // have to come before a file is opened. Numbers are tried at their edges: 0x100000000 is one
  // more than the largest 32-bit address. Messages quote an option as the user spelled it, hence
  // --platform=qemu with its equals sign.
  const Case Cases[] = {
      {"", "Usage:\n  kovdb boot [BOARD] [options]"},
      {"frobnicate", "kovdb: unknown command 'frobnicate'"},
      {"help boot dump", "kovdb help: one COMMAND at most (got 'dump' too)"},
      {"validate x -o y", "kovdb validate: unknown option '-o'"},
      {"board x --output=a -o b",
       "kovdb board: -o is given twice (--output=a, then -o b); give it once"},
      {"boot --native --hex --hex", "kovdb boot: --hex is given twice"},
      {"boot --all-skus --hex", "kovdb boot: --hex does nothing with --all-skus: it applies in a "
                                "single boot only"},
      {"diff --board " KOV_SOURCE_DIR "/examples/family-board.json " KOV_SOURCE_DIR
       "/examples/family-board.json:KovEvb-A2 " KOV_SOURCE_DIR
       "/examples/family-board.json:KovEvb-A3",
       "kovdb diff: --board does nothing when both sides name a SKU of a description"},
      {"dump --json --hex x.hobs", "kovdb dump: --hex does nothing with --json: it applies in the "
                                   "text report only"},
      {"boot --platform qemu --no-board --board-id 2",
       "kovdb boot: --no-board and --board-id exclude each other"},
      {"boot --colour", "kovdb boot: unknown option '--colour'"},
      {"boot --migrate", "kovdb boot: --migrate needs a value"},
      {"boot --native --migrate sideways", "--migrate sideways: expected a distance"},
      {"boot --native --migrate 0", "--migrate 0: expected a distance in bytes other than 0"},
      {"boot --native --migrate 0x40000000", "would leave the emulated memory; distances from -"},
      {"boot --native --image x.fv", "kovdb boot: --native and --image exclude each other"},
      {"boot a.json b.json", "one board description at most"},
      {"boot --native --json=yes", "--json takes no value"},
      {"boot --native nothing.json", "nothing.json: cannot read the board description"},
      {"boot --image none.fv", "kovdb boot: no firmware volume at none.fv"},
      {"boot --platform pdp11", "--platform pdp11: expected 'emulated' or 'qemu'"},
      {"boot --timer dead", "kovdb boot: --timer does nothing on the emulated platform: it applies "
                            "with --platform qemu only"},
      {"boot --platform qemu --native",
       "--native does nothing with --platform qemu: it applies on the emulated platform only"},
      {"boot --platform=qemu --migrate none", "--migrate does nothing with --platform=qemu"},
      {"boot --platform qemu --timer slow", "--timer slow: expected 'live' or 'dead'"},
      {"boot --platform qemu --timeout 0", "--timeout 0: expected whole seconds"},
      {"boot --platform qemu --ovmf none.fd", "none.fd does not exist"},
      {"boot --platform qemu --firmware ovmf-arm",
       "--firmware ovmf-arm: expected 'ovmf-ia32' or 'ovmf-x64'"},
      {"boot --platform qemu --phase dxe", "--phase dxe: expected 'app', 'pei' or 'os'"},
      {"boot --platform qemu --no-board examples/default-board.json",
       "--no-board takes no board description"},
      {"boot --no-board", "--no-board does nothing on the emulated platform"},
      {"boot --phase pei", "--phase does nothing on the emulated platform"},
      {"dump", "kovdb dump: expected one FILE"},
      {"dump --offset lots x", "--offset lots: expected a byte count"},
      {"dump --base 0x100000000 x", "--base 0x100000000: expected a 32-bit address"},
      {"dump missing.hobs", "kovdb dump: missing.hobs: cannot read: No such file or directory"},
      {"diff one.hobs", "kovdb diff: expected two files A and B"},
      {"help frob", "kovdb help: no command 'frob'"},
  };
  for (const Case &Entry : Cases) {
    KovdbRun Run = RunKovdb(Folder, Entry.Arguments);
    // Exit code 2 means the request itself was refused. Code 1 is kept for a run that finished
    // with a negative answer: a boot whose checks fail, or a diff that finds differences.
    EXPECT_EQ(Run.ExitCode, 2) << Entry.Arguments;
    EXPECT_TRUE(Contains(Run.Err, Entry.Message))
        << Entry.Arguments << "\nstderr: " << Run.Err << "\nexpected: " << Entry.Message;
    // Refusals go to standard error alone, even the usage text printed for an empty command line,
    // so a program reading standard output gets no partial report.
    EXPECT_TRUE(Run.Out.empty()) << Entry.Arguments;
  }
}

TEST(Kovdb, Boot_BadBoardDescriptions_ExitTwoNamingFileAndPlace) {
  ScratchFolder Folder("badboard");
  const std::string Head =
      R"({"format": "kovdb-board", "version": 1, "sku": {"value": 1}, "blobs": )";
  struct Case {
    const char *Name;
    std::string Text;
    const char *Message;
  };
  const std::string Large = "[{\"guid\": \"00000001-0000-4000-8000-000000000001\", \"file\": "
                            "\"large.bin\"}]}";
  const Case Cases[] = {
      {"syntax", "{\n  \"format\": \"kovdb-board\",\n  \"version\" 1\n}",
       "syntax.json:3:13: syntax error"},
      {"guid", Head + R"([{"guid": "not-a-guid", "hex": "00"}]})",
       "guid.json: blobs[0].guid: \"not-a-guid\" is not a GUID"},
      {"file", Head + R"([{"guid": "00000001-0000-4000-8000-000000000001", "file": "gone.bin"}]})",
       "file.json: blobs[0].file: cannot read '"},
      {"width",
       Head + R"([{"guid": "00000001-0000-4000-8000-000000000001", "values": [1], "width": 24}]})",
       "width.json: blobs[0].width: width 24 is not one of 8, 16, 32, 64"},
      {"large", Head + Large,
       "large.bin': it holds 65508 bytes; a blob file holds at most 65407 bytes"},
  };
  // A block takes 68 bytes plus 36 for an item entry, besides the data. A block of 65612 bytes
  // therefore leaves 65508 for the blob, the size the message reports. The limit it names, 65407,
  // is what remains of 0xFFFF - 24 = 65511 after the same 104 bytes.
  WriteBytes(Folder / "large.bin", Bytes(65612 - 68 - 36, 0x5A));
  for (const Case &Entry : Cases) {
    // The case name becomes the file name, which is why the expected messages begin with guid.json
    // or width.json. large.bin lies in the same folder, which is also kovdb's working folder, so
    // its bare name in the description resolves.
    std::string Path = Folder / (std::string(Entry.Name) + ".json");
    WriteText(Path, Entry.Text);
    KovdbRun Run = RunKovdb(Folder, "boot --native " + Path);
    EXPECT_EQ(Run.ExitCode, 2) << Entry.Name;
    EXPECT_TRUE(Contains(Run.Err, Entry.Message))
        << Entry.Name << "\nstderr: " << Run.Err << "\nexpected: " << Entry.Message;
    EXPECT_TRUE(Contains(Run.Err, Path)) << Entry.Name << ": " << Run.Err;
  }
}

TEST(Kovdb, BootNative_EveryExample_PassesEveryCheck) {
  ScratchFolder Folder("examples");
  for (const char *Example :
       {"default-board.json", "second-source-board.json", "minimal-board.json"}) {
    // Three ways to move memory: the default distance, a move downwards by 1 MiB, and no move. The
    // strings start with a space because they are joined straight onto the example's file name.
    for (const char *Migrate : {"", " --migrate -0x100000", " --migrate none"}) {
      KovdbRun Run = RunKovdb(Folder, std::string("boot --native ") + EXAMPLES + Example + Migrate);
      EXPECT_EQ(Run.ExitCode, 0) << Example << Migrate << "\n" << Run.Out << Run.Err;
      EXPECT_TRUE(Contains(Run.Out, "Verdict: the database HOB validates (EFI_SUCCESS)"))
          << Example << Migrate;
      EXPECT_TRUE(Contains(Run.Out, "Result: PASS")) << Example << Migrate;
    }
  }
}

TEST(Kovdb, BootNative_Json_IsOneDocumentWithTheReport) {
  ScratchFolder Folder("json");
  KovdbRun Run = RunKovdb(Folder, "boot --native --json");
  // Parsing throws on text that is not JSON, so a failed run has to stop here, where its standard
  // error is still shown.
  ASSERT_EQ(Run.ExitCode, 0) << Run.Err;
  // The whole of standard output goes to the parser, which rejects anything after the document; a
  // stray progress line would fail the test.
  nlohmann::json Report = nlohmann::json::parse(Run.Out);
  EXPECT_TRUE(Report["passed"].get<bool>());
  EXPECT_EQ(Report["entry"]["status"], "EFI_SUCCESS");
  EXPECT_EQ(Report["blobs"].size(), 5u);
  EXPECT_EQ(Report["databases"][0]["items"].size(), 5u);
  EXPECT_EQ(Report["databases"][0]["sku"]["name"], "KovEvb-A2");
  // No --migrate is given, so this pins the default distance: 0x100000, 1 MiB upwards.
  EXPECT_EQ(Report["migration"]["distance"], 0x100000);
  EXPECT_EQ(Report["reader"]["status"], "EFI_SUCCESS");
  // An assertion, because the next two checks index records 0 and 1 and mean nothing unless both
  // exist.
  ASSERT_EQ(Report["performance"]["records"].size(), 2u);
  EXPECT_EQ(Report["performance"]["records"][0]["progressId"], 0x40);
  EXPECT_EQ(Report["performance"]["records"][1]["string"], "KovConfigDatabasePeim");
}

TEST(Kovdb, BootWithoutBlobs_NoDatabaseHobAndPasses) {
  ScratchFolder Folder("noblobs");
  std::string Path = Folder / "empty.json";
  WriteText(Path, R"({"format": "kovdb-board", "version": 1, "sku": {"value": 3}, "blobs": []})");
  KovdbRun Run = RunKovdb(Folder, "boot --native " + Path);
  // With an empty blob list, a missing database HOB is the right outcome and exits 0. The next
  // test also ends without the HOB, but there one was due, and it exits 1.
  EXPECT_EQ(Run.ExitCode, 0) << Run.Out;
  EXPECT_TRUE(Contains(Run.Out, "Verdict: no database HOB, as expected")) << Run.Out;
}

TEST(Kovdb, BootNative_BlockTheFoundationCannotHold_ExitOneWithTheReason) {
  // 65510 bytes of block are under the 0xFFFF - 24 limit, but a HOB of 65534 bytes rounds up
  // past the 0xFFF8 the PEI Foundation creates: End of PEI publishes nothing.
  ScratchFolder Folder("toolarge");
  // The blob is 65510 - 68 - 36 = 65406 bytes, one under the largest a description may name, so it
  // is accepted and the boot runs. With the 24-byte HOB header the HOB comes to 65534 bytes, which
  // rounds up to 65536, more than 0xFFF8 = 65528.
  WriteBytes(Folder / "big.bin", Bytes(65510 - 68 - 36, 0x11));
  std::string Path = Folder / "big.json";
  WriteText(Path, R"({"format": "kovdb-board", "version": 1, "sku": {"value": 1}, "blobs": [)"
                  R"({"guid": "00000001-0000-4000-8000-000000000001", "file": "big.bin"}]})");
  KovdbRun Run = RunKovdb(Folder, "boot --native " + Path);
  EXPECT_EQ(Run.ExitCode, 1) << Run.Out << Run.Err;
  EXPECT_TRUE(Contains(Run.Out, "FAIL  the database HOB is published and validates")) << Run.Out;
  EXPECT_TRUE(Contains(Run.Out, "Verdict: no database HOB was published (EFI_NOT_FOUND); its HOB "
                                "of 65534 bytes, rounded up to a multiple of 8, exceeds"))
      << Run.Out;
  EXPECT_TRUE(Contains(Run.Out, "Result: FAIL"));
}

TEST(Kovdb, SaveDumpDiff_TwoBoards_DecodedAndCompared) {
  ScratchFolder Folder("savedump");
  // Both saves must succeed, since the rest of the test reads these two files. Without a BOARD
  // argument the first is the default board, KovEvb-A2.
  ASSERT_EQ(RunKovdb(Folder, "boot --native --save a.hobs").ExitCode, 0);
  ASSERT_EQ(RunKovdb(Folder, "boot --native --save b.hobs " + EXAMPLES + "second-source-board.json")
                .ExitCode,
            0);

  KovdbRun Dump = RunKovdb(Folder, "dump a.hobs");
  EXPECT_EQ(Dump.ExitCode, 0) << Dump.Err;
  EXPECT_TRUE(Contains(Dump.Out, "5 items")) << Dump.Out;
  EXPECT_TRUE(Contains(Dump.Out, "name \"KovEvb-A2\"")) << Dump.Out;
  EXPECT_TRUE(Contains(Dump.Out, "Reader: the database HOB validates (EFI_SUCCESS)"));
  EXPECT_TRUE(Contains(Dump.Out, "KovConfigDatabasePeim")) << Dump.Out;
  EXPECT_TRUE(Contains(Dump.Out, "(the end marker)")) << Dump.Out;

  KovdbRun Hex = RunKovdb(Folder, "dump --hex a.hobs");
  // The text column of a hex row holds 16 characters, so the string is cut after the B and goes on
  // in the next row.
  EXPECT_TRUE(Contains(Hex.Out, "|Kov Evaluation B|")) << Hex.Out;

  KovdbRun Json = RunKovdb(Folder, "dump --json a.hobs");
  ASSERT_EQ(Json.ExitCode, 0);
  nlohmann::json Document = nlohmann::json::parse(Json.Out);
  // Item data appears in the JSON as lowercase hex without separators. The closing 00 belongs to
  // the item's 24 bytes and must not be dropped as a string terminator.
  EXPECT_EQ(Document["databases"][0]["items"][2]["data"],
            "4b6f76204576616c756174696f6e20426f617264204132"
            "00");

  KovdbRun Same = RunKovdb(Folder, "diff a.hobs a.hobs");
  EXPECT_EQ(Same.ExitCode, 0);
  EXPECT_TRUE(Contains(Same.Out, "The databases are identical."));

  KovdbRun Diff = RunKovdb(Folder, "diff a.hobs b.hobs");
  EXPECT_EQ(Diff.ExitCode, 1);
  // Items are matched by GUID and, where a GUID repeats, by occurrence: the added item has the
  // GUID of item [1] and so is shown as #2. Removing [3] shifts [4] to [3], which counts as moved
  // though its bytes are the same. The totals add up with the moved item among the unchanged: 2
  // changed, 1 removed and 2 unchanged make the 5 old items, and 2 changed, 1 added and 2
  // unchanged the 5 new ones.
  for (const char *Line :
       {"SKU value: 0x000000A2 -> 0x000000A3", "SKU name: \"KovEvb-A2\" -> \"KovEvb-A3\"",
        "~   [1] -> [1]   5E2D8F41-6A3B-4C7D-9E0F-1A2B3C4D5E6F  changed, 16 bytes, first "
        "difference at byte 6",
        "-   [3] -> -     3F4E5D6C-7B8A-4998-A7B6-C5D4E3F2A1B0  removed, 16 bytes",
        ">   [4] -> [3]   9D8C7B6A-5F4E-4D3C-8B2A-1F0E9D8C7B6A  same, moved, 64 bytes",
        "+     - -> [4]   5E2D8F41-6A3B-4C7D-9E0F-1A2B3C4D5E6F #2  added, 8 bytes",
        "2 changed, 1 added, 1 removed, 1 moved, 2 unchanged"}) {
    EXPECT_TRUE(Contains(Diff.Out, Line)) << "missing: " << Line << "\n" << Diff.Out;
  }
  KovdbRun DiffJson = RunKovdb(Folder, "diff --json a.hobs b.hobs");
  EXPECT_EQ(DiffJson.ExitCode, 1);
  EXPECT_FALSE(nlohmann::json::parse(DiffJson.Out)["identical"].get<bool>());
}

TEST(Kovdb, Dump_MalformedAndTruncatedFiles_ExitTwoNeverCrash) {
  ScratchFolder Folder("malformed");
  ASSERT_EQ(RunKovdb(Folder, "boot --native --save good.hobs").ExitCode, 0);
  std::ifstream File(Folder / "good.hobs", std::ios::binary);
  const Bytes Good((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  // A saved file opens with a 32-byte header. Good has to be longer than that, or there would be
  // no list to cut up below.
  ASSERT_GT(Good.size(), 32u);

  struct Case {
    const char *Name;
    Bytes Data;
    const char *Message;
  };
  std::vector<Case> Cases = {
      {"empty", {}, "the HOB list is empty"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, "the HOB list is truncated"},
      {"header only", Bytes(Good.begin(), Good.begin() + 32), "saved HOB list is truncated"},
  };
  // Cuts through the header, the PHIT, the middle of the list and the end marker.
  for (size_t Size : {size_t{7}, size_t{31}, size_t{33}, size_t{32 + 56}, Good.size() / 2,
                      Good.size() - 8, Good.size() - 1}) {
    // Sizes 7 and 31 end inside the saved header, 33 leaves one byte of the list, and 32 + 56 ends
    // right after the PHIT. Taking 8 bytes off the end removes the whole end marker, taking 1
    // leaves it incomplete. The wording depends on where the cut falls, so just the shared word is
    // matched.
    Cases.push_back({"cut", Bytes(Good.begin(), Good.begin() + static_cast<std::ptrdiff_t>(Size)),
                     "truncated"});
  }
  // A bare list whose database HOB claims more bytes than the list has.
  Bytes List(Good.begin() + 32, Good.end());
  // List has lost the 32-byte saved header, so this offset counts from the first HOB. kovdb dump
  // takes such a bare list as well.
  size_t Database = FindGuidHobOffset(List, DATABASE_HOB_GUID);
  Bytes Overlong = List;
  // HobLength is the 16-bit field at offset 2 of a HOB header. 0xFFF8 is 65528, a multiple of 8,
  // so the expected complaint is about running past the end of the list and not about alignment.
  Put16(Overlong, Database + 2, 0xFFF8);
  Cases.push_back({"overlong HOB", Overlong, "has HobLength 65528 but only"});
  Bytes BadCount = List;
  // The count lies 64 bytes into the block, which follows the 24-byte GUID HOB header. 1000 items
  // would need 68 + 1000 * 36 = 36068 bytes. HobLength is left as it was, so the walk through the
  // list still works and the fault is found in the block.
  Put32(BadCount, Database + 24 + 64, 1000);
  Cases.push_back({"item count", BadCount, "ItemCount 1000 needs 36068 bytes"});

  for (const Case &Entry : Cases) {
    std::string Path = Folder / "bad.hobs";
    WriteBytes(Path, Entry.Data);
    for (const char *Format : {"", "--json "}) {
      KovdbRun Run = RunKovdb(Folder, std::string("dump ") + Format + Path);
      // RunShell turns a shell status above 128 into a signal with ExitCode -1. A segmentation
      // fault, status 139, would show here as signal 11 instead of passing for an ordinary
      // refusal.
      EXPECT_EQ(Run.Signal, 0) << Entry.Name;
      EXPECT_EQ(Run.ExitCode, 2) << Entry.Name << " (" << Entry.Data.size() << " bytes)";
      EXPECT_TRUE(Contains(Run.Err, Entry.Message))
          << Entry.Name << " (" << Entry.Data.size() << " bytes)\nstderr: " << Run.Err
          << "\nexpected: " << Entry.Message;
      EXPECT_TRUE(Contains(Run.Err, Path)) << Run.Err;
    }
  }
  // The loop reuses this path and leaves the item count case in it, so the overlong list has to be
  // written again. The good file comes first in the diff, which shows that the message names the
  // side at fault.
  WriteBytes(Folder / "bad.hobs", Overlong);
  KovdbRun Diff = RunKovdb(Folder, "diff good.hobs bad.hobs");
  EXPECT_EQ(Diff.ExitCode, 2);
  EXPECT_TRUE(Contains(Diff.Err, "bad.hobs: the HOB list is truncated")) << Diff.Err;
}

TEST(Kovdb, Dump_MemoryDumpWithOffset_DecodesTheListInside) {
  ScratchFolder Folder("memdump");
  Bytes List = HobListBuilder(0x00200000)
                   .Database(DatabaseBlock(5, MakeGuid(1), "Dumped", {{MakeGuid(2), {9, 8, 7}}}))
                   .Finish();
  // The list sits between filler: 0x40 bytes before it, which --offset skips, and 0x100 after it,
  // which the report counts as the 256 ignored bytes.
  Bytes Dump(0x40, 0xCC);
  Dump.insert(Dump.end(), List.begin(), List.end());
  Dump.resize(Dump.size() + 0x100, 0xCC);
  WriteBytes(Folder / "memory.bin", Dump);
  // --base repeats the address the builder was given, so that addresses inside the list can be
  // related to positions in the file.
  KovdbRun Run = RunKovdb(Folder, "dump memory.bin --offset 0x40 --base 0x200000");
  EXPECT_EQ(Run.ExitCode, 0) << Run.Err;
  EXPECT_TRUE(Contains(Run.Out, "name \"Dumped\"")) << Run.Out;
  EXPECT_TRUE(Contains(Run.Out, "256 bytes after the end marker ignored")) << Run.Out;
  EXPECT_TRUE(Contains(Run.Out, "(the end marker)")) << Run.Out;
  // Without --offset the reading starts in the 0xCC filler, which is no HOB list, and the file is
  // refused.
  KovdbRun Wrong = RunKovdb(Folder, "dump memory.bin");
  EXPECT_EQ(Wrong.ExitCode, 2);
}

} // namespace
