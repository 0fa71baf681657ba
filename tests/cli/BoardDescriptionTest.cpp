// The board description reader: every kind of blob, and its errors as a table of documents
// and the message each must give (file, place, problem).
#include "cli/board/BoardDescription.h"

#include "cli/io/TextFormat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace kov::cli;

// A folder of its own per test with a blob file in it.
class BoardDescriptionTest : public ::testing::Test {
protected:
  // Process ID and test name make the folder unique, so tests running at the same time do not
  // delete or overwrite each other's files. It holds a three-byte blob file and an empty one.
  void SetUp() override {
    Folder = std::filesystem::temp_directory_path() /
             ("kovdb-board-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(Folder / "blobs");
    std::ofstream(Folder / "blobs" / "gpio.bin", std::ios::binary)
        << std::string("\x01\x02\x03", 3);
    // Opening the temporary stream creates the file, and its destruction closes it with nothing
    // written; this gives the zero-byte blob for the error table.
    std::ofstream(Folder / "empty.bin", std::ios::binary);
  }
  // Runs after a failed ASSERT too, so the folder does not pile up in the temporary directory.
  void TearDown() override { std::filesystem::remove_all(Folder); }

  // The text is parsed from memory. "board.json" is just the name that error messages begin with,
  // and no such file need exist; relative "file" blobs resolve against Folder.
  BoardResult Parse(const std::string &Text) {
    return ParseBoardDescription(Text, "board.json", Folder.string());
  }

  // A complete description around the given blobs array (or other members).
  static std::string Board(const std::string &Blobs,
                           const std::string &Sku = R"({"value": 7, "name": "Eval"})") {
    // Both arguments are pasted in as raw JSON without escaping or checking, so a test can also
    // pass something of the wrong type, such as "{}" for the blobs array.
    return R"({"format": "kovdb-board", "version": 1, "sku": )" + Sku + R"(, "blobs": )" + Blobs +
           "}";
  }

  std::filesystem::path Folder;
};

// Written in upper case because a test compares it with the output of GuidToString character by
// character.
constexpr const char *GUID_A = "11111111-2222-3333-4455-66778899AABB";

TEST_F(BoardDescriptionTest, Parse_EveryBlobKind_GivesTheBytesInOrder) {
  // The six blobs share one GUID on purpose: version 1 accepts repeats and keeps them apart by
  // position. The SKU sits at its limits, with the largest 32-bit value and a name of 15
  // characters, the most a SKU name holds.
  std::string Text = Board(std::string(R"([
      {"guid": ")") + GUID_A + R"(", "label": "hex", "hex": "de ad:BE-ef"},
      {"guid": ")" + GUID_A + R"(", "hex": ["0102", "03"]},
      {"guid": ")" + GUID_A + R"(", "text": "ok\u0000"},
      {"guid": ")" + GUID_A + R"(", "values": [1, "0x0203", -1], "width": 16},
      {"guid": ")" + GUID_A + R"(", "values": ["0x0102030405060708"], "width": 64},
      {"guid": ")" + GUID_A + R"(", "file": "blobs/gpio.bin"}
    ])",
                           R"({"value": "0xFFFFFFFF", "guid": ")" + std::string(GUID_A) +
                               R"(", "name": "FifteenCharName"})");
  BoardResult Result = Parse(Text);
  ASSERT_TRUE(Result.Board) << Result.Error;
  const BoardDescription &Parsed = *Result.Board;
  EXPECT_EQ(Parsed.SkuValue, 0xFFFFFFFFu);
  ASSERT_TRUE(Parsed.SkuGuid);
  EXPECT_EQ(GuidToString(*Parsed.SkuGuid), GUID_A);
  EXPECT_EQ(Parsed.SkuName, std::string("FifteenCharName"));
  using Bytes = std::vector<uint8_t>;
  const Bytes Expected[] = {
      {0xDE, 0xAD, 0xBE, 0xEF},
      {0x01, 0x02, 0x03},
      {'o', 'k', 0x00},
      {0x01, 0x00, 0x03, 0x02, 0xFF, 0xFF},
      {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
      {0x01, 0x02, 0x03},
  };
  // Must hold before the loop, which indexes Blobs by the expected count.
  ASSERT_EQ(Parsed.Blobs.size(), 6u);
  for (size_t Index = 0; Index < 6; ++Index) {
    EXPECT_EQ(Parsed.Blobs[Index].Bytes, Expected[Index]) << "blob " << Index;
  }
  EXPECT_EQ(Parsed.Blobs[0].Label, "hex");
  // A blob without a label is named after its zero-based position in the array.
  EXPECT_EQ(Parsed.Blobs[1].Label, "blob 1");
  // 68 bytes for the block, 36 for each of the six blobs and 27 bytes of contents: 68 + 216 + 27 =
  // 311. Blob contents are counted at their exact length, with no rounding up.
  EXPECT_EQ(PublishedBlockSize(Parsed), 68u + 36u * 6u + 4 + 3 + 3 + 6 + 8 + 3);
}

TEST_F(BoardDescriptionTest, Parse_OptionalSkuMembersAndNoBlobs_Accepted) {
  // "value" is the one member the SKU must have, and 0 is a valid value for it. GUID and name stay
  // empty optionals instead of turning into a zero GUID or an empty string, and an empty blobs
  // array is not an error.
  BoardResult Result = Parse(Board("[]", R"({"value": 0})"));
  ASSERT_TRUE(Result.Board) << Result.Error;
  EXPECT_FALSE(Result.Board->SkuGuid);
  EXPECT_FALSE(Result.Board->SkuName);
  EXPECT_TRUE(Result.Board->Blobs.empty());
}

TEST_F(BoardDescriptionTest, Parse_BadInput_NamesFilePlaceAndProblem) {
  struct Case {
    std::string Text;
    std::string Message; // the whole message must contain this
  };
  const std::string Guid = std::string("\"guid\": \"") + GUID_A + "\"";
  const Case Cases[] = {
      // JSON syntax: line and column of the fault.
      {"{\n  \"format\": \"kovdb-board\",\n  \"version\": 1,,\n}", "board.json:3:16: syntax error"},
      {"{\"format\": \"kovdb-board\"", "board.json:1:24: syntax error"},
      {"", "board.json:1:1: syntax error"},
      // The frame of the document.
      {"[]", "board.json: (top level): expected an object, got an array"},
      {R"({"format": "other", "version": 1, "sku": {"value": 1}, "blobs": []})",
       "board.json: format: expected \"format\": \"kovdb-board\""},
      {R"({"format": "kovdb-board", "version": 2, "sku": {"value": 1}, "blobs": []})",
       "board.json: version: version 2 is not supported"},
      {R"({"format": "kovdb-board", "version": 1, "blobs": []})",
       "board.json: sku: missing member \"sku\""},
      {R"({"format": "kovdb-board", "version": 1, "sku": {"value": 1}, "blobs": [], "extra": 1})",
       "board.json: (top level): unknown member \"extra\""},
      // The SKU.
      {Board("[]", R"({"value": 4294967296})"),
       "sku.value: value 4294967296 is out of range: 32 bits hold 0 to 4294967295 (0xFFFFFFFF)"},
      {Board("[]", R"({"value": -1})"),
       "sku.value: value -1 is negative, which is not allowed here"},
      {Board("[]", R"({"value": 1.5})"),
       "sku.value: expected an integer, got a fractional number 1.5"},
      {Board("[]", R"({"value": "0xZZ"})"), "sku.value: \"0xZZ\" is not an integer"},
      {Board("[]", R"({"value": 1, "guid": "1234"})"),
       "board.json: sku.guid: \"1234\" is not a GUID"},
      {Board("[]", R"({"value": 1, "name": "SixteenCharsName"})"),
       "sku.name: \"SixteenCharsName\" has 16 characters; a SKU name holds at most 15"},
      {Board("[]", R"({"name": "x"})"), "sku: missing member \"value\""},
      // Blobs.
      {Board(R"([{"hex": "00"}])"), "board.json: blobs[0]: missing member \"guid\""},
      {Board(R"([{"guid": "11111111-2222-3333-4455-66778899AABG", "hex": "00"}])"),
       "board.json: blobs[0].guid: \"11111111-2222-3333-4455-66778899AABG\" is not a GUID"},
      {Board("[{" + Guid + "}]"), "blobs[0]: no bytes: give one of"},
      {Board("[{" + Guid + R"(, "hex": "00", "text": "a"}])"), "blobs[0]: give only one of"},
      {Board("[{" + Guid + R"(, "hexx": "00"}])"), "blobs[0]: unknown member \"hexx\""},
      {Board("[{" + Guid + R"(, "hex": "012"}])"),
       "blobs[0].hex: odd number of hex digits (3) in \"012\""},
      {Board("[{" + Guid + R"(, "hex": "01 0g"}])"),
       "blobs[0].hex: 'g' at character 5 of \"01 0g\" is not a hex digit"},
      {Board("[{" + Guid + R"(, "hex": ["01", "0g"]}])"),
       "blobs[0].hex[1]: 'g' at character 2 of \"0g\" is not a hex digit"},
      {Board("[{" + Guid + R"(, "values": [1, "0x1_0000_0000_0000_0000"], "width": 16}])"),
       "blobs[0].values[1]: value \"0x1_0000_0000_0000_0000\" is out of range: 16 bits hold "
       "-32768 to 65535 (0xFFFF)"},
      {Board("[{" + Guid + R"(, "hex": ""}])"), "blobs[0]: the blob is empty"},
      {Board("[{" + Guid + R"(, "text": ""}])"), "blobs[0]: the blob is empty"},
      {Board("[{" + Guid + R"(, "values": [1]}])"), "blobs[0]: \"values\" needs a \"width\""},
      {Board("[{" + Guid + R"(, "values": [1], "width": 12}])"),
       "blobs[0].width: width 12 is not one of 8, 16, 32, 64"},
      {Board("[{" + Guid + R"(, "values": [1], "width": "8"}])"),
       "blobs[0].width: expected 8, 16, 32 or 64"},
      {Board("[{" + Guid + R"(, "values": [1, 256], "width": 8}])"),
       "blobs[0].values[1]: value 256 is out of range: 8 bits hold -128 to 255"},
      {Board("[{" + Guid + R"(, "values": [-129], "width": 8}])"),
       "blobs[0].values[0]: value -129 is out of range: 8 bits hold -128 to 255"},
      {Board("[{" + Guid + R"(, "values": [], "width": 8}])"), "blobs[0]: the blob is empty"},
      {Board("[{" + Guid + R"(, "width": 8, "hex": "00"}])"),
       "blobs[0].width: \"width\" belongs to \"values\""},
      {Board("[{" + Guid + R"(, "file": "missing.bin"}])"), "blobs[0].file: cannot read '"},
      {Board("[{" + Guid + R"(, "file": "empty.bin"}])"), "blobs[0]: the blob is empty"},
      {Board("[{" + Guid + R"(, "file": "blobs"}])"),
       "blobs[0].file: cannot read '" + (Folder / "blobs").string() +
           "': it is a directory, not a regular file"},
      {Board(R"([{"hex": "00"}, 5])"), "blobs[0]: missing member \"guid\""},
      {Board("[{" + Guid + R"(, "hex": "00"}, 5])"),
       "blobs[1]: expected an object, got an integer"},
      {Board("{}"), "board.json: blobs: expected an array, got an object"},
  };
  for (const Case &Entry : Cases) {
    BoardResult Result = Parse(Entry.Text);
    EXPECT_FALSE(Result.Board) << Entry.Text;
    EXPECT_NE(Result.Error.find(Entry.Message), std::string::npos)
        << "document: " << Entry.Text << "\nmessage:  " << Result.Error
        << "\nexpected: " << Entry.Message;
  }
}

TEST_F(BoardDescriptionTest, Parse_MissingFile_NamesThePathResolvedFromTheFolder) {
  // The description names a relative path, but the error must show the joined one, so a user can
  // see which folder was searched.
  BoardResult Result =
      Parse(Board(std::string(R"([{"guid": ")") + GUID_A + R"(", "file": "blobs/none.bin"}])"));
  ASSERT_FALSE(Result.Board);
  EXPECT_NE(Result.Error.find((Folder / "blobs" / "none.bin").string()), std::string::npos)
      << Result.Error;
  // The system's own reason is passed on, which tells a missing file from one that exists but
  // cannot be read.
  EXPECT_NE(Result.Error.find("No such file or directory"), std::string::npos) << Result.Error;
}

TEST_F(BoardDescriptionTest, Parse_DatabaseAtTheHobLimit_AcceptedOneByteMoreRefused) {
  // One blob: 68 + 36 + N bytes of block; the limit is 0xFFFF - 24.
  const size_t Largest = 0xFFFF - 24 - 68 - 36;
  // Largest is 65407, so its block takes 68 + 36 + 65407 = 65511 bytes, exactly the limit. The
  // second round makes it 65512, which the message must state.
  for (size_t Size : {Largest, Largest + 1}) {
    std::string Values;
    // At width 8 a value takes one byte, so Size zeros give a blob of Size bytes. The first has no
    // comma before it, because JSON allows none there.
    for (size_t Index = 0; Index < Size; ++Index) {
      Values += Index == 0 ? "0" : ",0";
    }
    BoardResult Result = Parse(Board(std::string(R"([{"guid": ")") + GUID_A + R"(", "values": [)" +
                                     Values + R"(], "width": 8}])"));
    if (Size == Largest) {
      EXPECT_TRUE(Result.Board) << Result.Error;
    } else {
      ASSERT_FALSE(Result.Board);
      EXPECT_NE(Result.Error.find("board.json: blobs: the database cannot be published: its "
                                  "block takes 65512 bytes"),
                std::string::npos)
          << Result.Error;
      EXPECT_NE(Result.Error.find("65511 (0xFFFF - 24)"), std::string::npos) << Result.Error;
    }
  }
}

TEST_F(BoardDescriptionTest, Load_FileBlob_ResolvedAgainstTheDescriptionsFolder) {
  std::filesystem::path Description = Folder / "board.json";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // description is loaded.
  std::ofstream(Description) << Board(std::string(R"([{"guid": ")") + GUID_A +
                                      R"(", "file": "blobs/gpio.bin"}])");
  // Read from another working directory: the file blob still resolves.
  std::filesystem::path Previous = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // because a failed ASSERT returns at once and would leave the later tests in the wrong
  // directory.
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  BoardResult Result = LoadBoardDescription(Description.string());
  std::filesystem::current_path(Previous);
  ASSERT_TRUE(Result.Board) << Result.Error;
  EXPECT_EQ(Result.Board->Blobs[0].Bytes, (std::vector<uint8_t>{1, 2, 3}));
  // Path keeps the description's path as it was passed in.
  EXPECT_EQ(Result.Board->Path, Description.string());
}

TEST_F(BoardDescriptionTest, Load_MissingDescription_SaysSo) {
  // The folder exists and the file does not, so the load fails on reading the description itself,
  // before any JSON is parsed.
  BoardResult Result = LoadBoardDescription((Folder / "nothing.json").string());
  ASSERT_FALSE(Result.Board);
  EXPECT_NE(Result.Error.find("nothing.json: cannot read the board description: No such file"),
            std::string::npos)
      << Result.Error;
}

} // namespace
