// kovdb board and kovdb dump of a board module, as users run them: the module written from
// each example and decoded again (text and JSON), names derived or given, and bad usage or
// input refused with exit code 2, a message and no output file.
#include "tests/kovdb/KovdbRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using namespace kov::test;

const std::string EXAMPLES = KOV_SOURCE_DIR "/examples/";

std::vector<uint8_t> ReadBytes(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(File),
                              std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string &Path, const std::vector<uint8_t> &Data) {
  std::ofstream File(Path, std::ios::binary | std::ios::trunc);
  File.write(reinterpret_cast<const char *>(Data.data()),
             static_cast<std::streamsize>(Data.size()));
}

// A stand-in for the loader's TE image (the smallest TE image kovdb accepts), so these tests
// do not need the firmware build; the real image is checked with UEFIExtract
// (tests/firmware/board-loader).
std::string WriteLoader(const ScratchFolder &Folder) {
  std::vector<uint8_t> Te(48, 0x90);
  std::fill(Te.begin(), Te.begin() + 40, 0);
  Te[0] = 'V', Te[1] = 'Z', Te[2] = 0x4C, Te[3] = 0x01, Te[5] = 11, Te[6] = 40;
  WriteBytes(Folder / "loader.te", Te);
  return Folder / "loader.te";
}

TEST(KovdbBoard, Board_EachExample_DumpShowsTheBoardItCarries) {
  ScratchFolder Folder("board-examples");
  const std::string Loader = WriteLoader(Folder);
  for (const char *Name :
       {"default-board.json", "second-source-board.json", "minimal-board.json"}) {
    const KovdbRun Made =
        RunKovdb(Folder, "board " + EXAMPLES + Name + " -o board.ffs --loader " + Loader);
    ASSERT_EQ(Made.ExitCode, 0) << Name << ": " << Made.Err;
    EXPECT_TRUE(Contains(Made.Out, "board.ffs: board module ")) << Made.Out;

    const KovdbRun Json = RunKovdb(Folder, "dump board.ffs --json");
    ASSERT_EQ(Json.ExitCode, 0) << Name << ": " << Json.Err;
    const nlohmann::json Dumped = nlohmann::json::parse(Json.Out)["boardModule"];
    const nlohmann::json Board = nlohmann::json::parse(ReadText(EXAMPLES + Name));
    EXPECT_EQ(Dumped["kind"], "board module");
    EXPECT_EQ(Dumped["ui"], "KovBoardLoaderPeim");
    EXPECT_EQ(Dumped["depex"][0], "PUSH C1176733-159F-42D5-BCB9-320660B17310 (database PPI)");
    EXPECT_EQ(Dumped["loader"]["size"], 48);
    const nlohmann::json &Sku = Dumped["board"]["sku"];
    EXPECT_EQ(Sku["name"], Board["sku"].contains("name") ? Board["sku"]["name"] : nlohmann::json());
    ASSERT_EQ(Dumped["board"]["blobs"].size(), Board["blobs"].size()) << Name;
    for (size_t Index = 0; Index < Board["blobs"].size(); ++Index) {
      EXPECT_EQ(Dumped["board"]["blobs"][Index]["guid"], Board["blobs"][Index]["guid"]) << Name;
    }

    const KovdbRun Text = RunKovdb(Folder, "dump board.ffs");
    ASSERT_EQ(Text.ExitCode, 0) << Name << ": " << Text.Err;
    EXPECT_TRUE(Contains(Text.Out, "Board module board.ffs")) << Text.Out;
    EXPECT_TRUE(Contains(Text.Out, "Blobs        " + std::to_string(Board["blobs"].size())))
        << Text.Out;
  }
  const KovdbRun Value = RunKovdb(Folder, "dump board.ffs"); // the minimal board, SKU 1
  EXPECT_TRUE(Contains(Value.Out, "SKU value    0x00000001")) << Value.Out;
}

TEST(KovdbBoard, DumpJson_EachExample_IsADescriptionThatBuildsTheSameFile) {
  ScratchFolder Folder("board-round-trip");
  const std::string Loader = WriteLoader(Folder);
  for (const char *Name : {"default-board.json", "second-source-board.json", "minimal-board.json",
                           "family-board.json"}) {
    ASSERT_EQ(
        RunKovdb(Folder, "board " + EXAMPLES + Name + " -o first.ffs --loader " + Loader).ExitCode,
        0)
        << Name;
    const KovdbRun Json = RunKovdb(Folder, "dump first.ffs --json");
    ASSERT_EQ(Json.ExitCode, 0) << Name << ": " << Json.Err;
    std::ofstream(Folder / "dumped.json") << Json.Out;
    const KovdbRun Again = RunKovdb(Folder, "board dumped.json -o second.ffs --loader " + Loader);
    ASSERT_EQ(Again.ExitCode, 0) << Name << ": " << Again.Err;
    EXPECT_EQ(ReadBytes(Folder / "second.ffs"), ReadBytes(Folder / "first.ffs")) << Name;
  }
}

TEST(KovdbBoard, Board_Names_DerivedStablyDifferPerBoardOrGiven) {
  ScratchFolder Folder("board-names");
  const std::string Loader = WriteLoader(Folder);
  auto NameOf = [&](const std::string &Arguments) {
    const KovdbRun Made = RunKovdb(Folder, "board " + Arguments + " -o n.ffs --loader " + Loader);
    EXPECT_EQ(Made.ExitCode, 0) << Made.Err;
    const KovdbRun Json = RunKovdb(Folder, "dump n.ffs --json");
    return nlohmann::json::parse(Json.Out)["boardModule"]["name"].get<std::string>();
  };
  const std::string Default = NameOf(EXAMPLES + "default-board.json");
  const std::vector<uint8_t> First = ReadBytes(Folder / "n.ffs");
  EXPECT_EQ(NameOf(EXAMPLES + "default-board.json"), Default);
  EXPECT_EQ(ReadBytes(Folder / "n.ffs"), First) << "the same board gives the same file";
  EXPECT_NE(NameOf(EXAMPLES + "second-source-board.json"), Default);
  EXPECT_EQ(NameOf(EXAMPLES + "default-board.json --guid {0b0a2d11-2233-4455-8677-8899aabbccdd}"),
            "0B0A2D11-2233-4455-8677-8899AABBCCDD");
}

TEST(KovdbBoard, Board_BadUsageOrInput_ExitTwoNothingWritten) {
  ScratchFolder Folder("board-errors");
  const std::string Loader = WriteLoader(Folder);
  std::ofstream(Folder / "syntax.json") << "{\n  \"format\" 1\n}\n";
  std::ofstream(Folder / "not-te.bin") << "MZ not a TE image at all, but long enough for a header";
  const std::string Board = EXAMPLES + "default-board.json";
  const struct {
    const char *Name;
    std::string Arguments;
    std::string Message;
  } Cases[] = {
      {"no output", "board " + Board + " --loader " + Loader, "kovdb board: -o FILE is required"},
      {"no board", "board -o out.ffs --loader " + Loader, "kovdb board: expected one board"},
      {"two boards", "board " + Board + " " + Board + " -o out.ffs", "expected one board"},
      {"bad GUID", "board " + Board + " -o out.ffs --guid 1234",
       "kovdb board: --guid 1234: not a GUID"},
      {"unknown option", "board " + Board + " -o out.ffs --rebase", "unknown option '--rebase'"},
      {"missing board", "board missing.json -o out.ffs --loader " + Loader,
       "kovdb board: missing.json: cannot read"},
      {"syntax error", "board syntax.json -o out.ffs --loader " + Loader,
       "kovdb board: syntax.json:2:12: syntax error"},
      {"missing loader", "board " + Board + " -o out.ffs --loader none.te",
       "kovdb board: none.te: cannot read"},
      {"loader not TE", "board " + Board + " -o out.ffs --loader not-te.bin",
       "kovdb board: not-te.bin: the loader's TE image: not a TE image"},
  };
  for (const auto &Case : Cases) {
    const KovdbRun Run = RunKovdb(Folder, Case.Arguments);
    EXPECT_EQ(Run.ExitCode, 2) << Case.Name;
    EXPECT_TRUE(Contains(Run.Err, Case.Message)) << Case.Name << ": " << Run.Err;
    EXPECT_FALSE(std::filesystem::exists(Folder / "out.ffs")) << Case.Name;
  }

  // The board's checks and messages are kovdb boot's.
  for (const std::string File : {"syntax.json", "missing.json"}) {
    const KovdbRun Boot = RunKovdb(Folder, "boot " + File + " --native");
    const KovdbRun Made = RunKovdb(Folder, "board " + File + " -o out.ffs --loader " + Loader);
    EXPECT_EQ(Boot.ExitCode, 2);
    EXPECT_EQ(Made.Err.substr(Made.Err.find(':')), Boot.Err.substr(Boot.Err.find(':'))) << File;
  }
}

TEST(KovdbBoard, Dump_DamagedBoardModule_ExitTwoNamingThePlace) {
  ScratchFolder Folder("board-dump");
  const std::string Loader = WriteLoader(Folder);
  ASSERT_EQ(RunKovdb(Folder, "board " + EXAMPLES + "minimal-board.json -o m.ffs --loader " + Loader)
                .ExitCode,
            0);
  const std::vector<uint8_t> Module = ReadBytes(Folder / "m.ffs");
  const struct {
    const char *Name;
    size_t Keep; // bytes kept (the file cut there); all when 0
    size_t Flip; // a byte flipped (no flip when 0)
    const char *Message;
  } Cases[] = {
      {"cut in the board data", Module.size() - 60, 0, "truncated FFS file"},
      {"a board byte flipped", 0, 0x70, "bad file checksum"},
  };
  for (const auto &Case : Cases) {
    std::vector<uint8_t> Damaged = Module;
    if (Case.Keep != 0) {
      Damaged.resize(Case.Keep);
    }
    if (Case.Flip != 0) {
      Damaged[Case.Flip] ^= 0x01;
    }
    WriteBytes(Folder / "damaged.ffs", Damaged);
    const KovdbRun Run = RunKovdb(Folder, "dump damaged.ffs");
    EXPECT_EQ(Run.ExitCode, 2) << Case.Name;
    EXPECT_TRUE(Contains(Run.Err, "kovdb dump: damaged.ffs: ")) << Case.Name << ": " << Run.Err;
    EXPECT_TRUE(Contains(Run.Err, Case.Message)) << Case.Name << ": " << Run.Err;
  }
}

} // namespace
