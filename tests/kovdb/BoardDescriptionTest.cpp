// The board description reader: every kind of blob, and its errors as a table of documents
// and the message each must give (file, place, problem).
#include "kovdb/description/BoardDescription.h"

#include "kovdb/io/TextFormat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace kov::kovdb;

// A folder of its own per test with a blob file in it.
class BoardDescriptionTest : public ::testing::Test {
protected:
  // gtest builds a new fixture for each test and calls this first, so a test can't see files left
  // by another one. The process ID and the test name together keep folders apart when several test
  // processes run at once.
  void SetUp() override {
    Folder = std::filesystem::temp_directory_path() /
             ("kovdb-board-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Creates Folder and its blobs subfolder in one call; the streams below need both, because
    // opening an ofstream does not create directories.
    std::filesystem::create_directories(Folder / "blobs");
    // The stream is a temporary, so it is closed and flushed at the end of this statement and the
    // three bytes are on disk before a test reads them. Binary mode keeps them unchanged.
    std::ofstream(Folder / "blobs" / "gpio.bin", std::ios::binary)
        << std::string("\x01\x02\x03", 3);
    // Opening for output is enough to create the file. Its zero bytes feed the "the blob is empty"
    // case for file blobs.
    std::ofstream(Folder / "empty.bin", std::ios::binary);
  }
  // Runs even when an ASSERT has ended the test body early, so the temporary folder is removed
  // after failed tests too.
  void TearDown() override { std::filesystem::remove_all(Folder); }

  // The text is parsed from memory. "board.json" only gives messages their file prefix, as SetUp
  // creates no such file, while Folder is the base for the relative paths of "file" blobs.
  BoardResult Parse(const std::string &Text) {
    return ParseBoardDescription(Text, "board.json", Folder.string());
  }

  // A complete description around the given blobs array (or other members).
  static std::string Board(const std::string &Blobs,
                           const std::string &Sku = R"({"value": 7, "name": "Eval"})") {
    // Wraps the arguments in a version 1 document. They are pasted in as raw JSON and not escaped,
    // so a case can pass a wrong type or a broken member on purpose.
    return R"({"format": "kovdb-board", "version": 1, "sku": )" + Sku + R"(, "blobs": )" + Blobs +
           "}";
  }

  // Set in SetUp and removed in TearDown. Test bodies use it to build the paths they expect in
  // messages.
  std::filesystem::path Folder;
};

// Letters are upper case because the GuidToString result is compared with this exact text.
constexpr const char *GUID_A = "11111111-2222-3333-4455-66778899AABB";

// Reads one blob of each form in a single document, so the test also shows that the blobs keep the
// order of the array. The SKU sits at its limits: the largest 32-bit value, written as a hex
// string, and a name of exactly 15 characters.
TEST_F(BoardDescriptionTest, Parse_EveryBlobKind_GivesTheBytesInOrder) {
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
  // An assertion, not an expectation: the next line dereferences the optional, which must not
  // happen after a failed parse.
  ASSERT_TRUE(Result.Board) << Result.Error;
  const BoardDescription &Parsed = *Result.Board;
  EXPECT_EQ(Parsed.SkuValue, 0xFFFFFFFFu);
  ASSERT_TRUE(Parsed.SkuGuid);
  EXPECT_EQ(GuidToString(*Parsed.SkuGuid), GUID_A);
  EXPECT_EQ(Parsed.SkuName, std::string("FifteenCharName"));
  using Bytes = std::vector<uint8_t>;
  // Separators in hex text (space, colon, hyphen) add no bytes, and an array of hex strings is
  // joined. Numbers are stored little-endian at their width: at 16 bits, 1 gives 01 00, "0x0203"
  // gives 03 02 and -1 gives FF FF. The zero byte at the end of the text blob is kept as data.
  const Bytes Expected[] = {
      {0xDE, 0xAD, 0xBE, 0xEF},
      {0x01, 0x02, 0x03},
      {'o', 'k', 0x00},
      {0x01, 0x00, 0x03, 0x02, 0xFF, 0xFF},
      {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
      {0x01, 0x02, 0x03},
  };
  // Must hold before the loop, which indexes six blobs without a further check.
  ASSERT_EQ(Parsed.Blobs.size(), 6u);
  for (size_t Index = 0; Index < 6; ++Index) {
    EXPECT_EQ(Parsed.Blobs[Index].Bytes, Expected[Index]) << "blob " << Index;
  }
  EXPECT_EQ(Parsed.Blobs[0].Label, "hex");
  // A version 1 blob may leave out its label; it then gets one made from its zero-based index,
  // here 1 for the second blob.
  EXPECT_EQ(Parsed.Blobs[1].Label, "blob 1");
  // The block is 68 bytes, plus 36 for each blob, plus the blob bytes without padding: 68 + 216 +
  // 27 = 311.
  EXPECT_EQ(PublishedBlockSize(Parsed), 68u + 36u * 6u + 4 + 3 + 3 + 6 + 8 + 3);
}

// Only "value" is required in a version 1 SKU, and zero is a valid value. The missing GUID and
// name must come back unset, so that callers can tell them from given ones. An empty blobs array
// is accepted, unlike a blob with no bytes.
TEST_F(BoardDescriptionTest, Parse_OptionalSkuMembersAndNoBlobs_Accepted) {
  BoardResult Result = Parse(Board("[]", R"({"value": 0})"));
  ASSERT_TRUE(Result.Board) << Result.Error;
  EXPECT_FALSE(Result.Board->SkuGuid);
  EXPECT_FALSE(Result.Board->SkuName);
  EXPECT_TRUE(Result.Board->Blobs.empty());
}

// Each row is a whole document with one message fragment. To add a check, add a row; the loop
// below needs no change.
TEST_F(BoardDescriptionTest, Parse_BadInput_NamesFilePlaceAndProblem) {
  struct Case {
    std::string Text;
    std::string Message; // the whole message must contain this
  };
  // The valid "guid" member without braces. Blob rows put it first, so that the GUID check passes
  // and the fault under test is the one reported.
  const std::string Guid = std::string("\"guid\": \"") + GUID_A + "\"";
  // Places count from zero in arrays but from one in text: in "01 0g" the 'g' is character 5, with
  // the space counted. Syntax errors give line and column, so the second comma of "1,," on the
  // third line is 3:16. A value too big even for 64 bits is reported as out of range for its
  // width, not as a malformed number. Widths take both signed and unsigned values, which is why 8
  // bits hold -128 to 255: 256 and -129 are the nearest refused ones.
  const Case Cases[] = {
      // JSON syntax: line and column of the fault.
      {"{\n  \"format\": \"kovdb-board\",\n  \"version\": 1,,\n}", "board.json:3:16: syntax error"},
      {"{\"format\": \"kovdb-board\"", "board.json:1:24: syntax error"},
      {"", "board.json:1:1: syntax error"},
      // The frame of the document.
      {"[]", "board.json: (top level): expected an object, got an array"},
      {R"({"format": "other", "version": 1, "sku": {"value": 1}, "blobs": []})",
       "board.json: format: expected \"format\": \"kovdb-board\""},
      {R"({"format": "kovdb-board", "version": 3, "sku": {"value": 1}, "blobs": []})",
       "board.json: version: version 3 is not supported (this kovdb reads versions 1 to 2)"},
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
  // Uses EXPECT throughout, so one failing row does not hide the rows after it. The document is
  // printed with each failure because the rows have no names.
  for (const Case &Entry : Cases) {
    BoardResult Result = Parse(Entry.Text);
    EXPECT_FALSE(Result.Board) << Entry.Text;
    // A substring search, so a row may leave out the "board.json: " prefix or the tail of a long
    // message. The rows that spell the prefix out are the ones that check it.
    EXPECT_NE(Result.Error.find(Entry.Message), std::string::npos)
        << "document: " << Entry.Text << "\nmessage:  " << Result.Error
        << "\nexpected: " << Entry.Message;
  }
}

// The message must hold the full joined path, not the relative one from the document, so that a
// user can see where the file was looked for.
TEST_F(BoardDescriptionTest, Parse_MissingFile_NamesThePathResolvedFromTheFolder) {
  BoardResult Result =
      Parse(Board(std::string(R"([{"guid": ")") + GUID_A + R"(", "file": "blobs/none.bin"}])"));
  ASSERT_FALSE(Result.Board);
  EXPECT_NE(Result.Error.find((Folder / "blobs" / "none.bin").string()), std::string::npos)
      << Result.Error;
  // The system's own text for a missing file must be passed on after the path.
  EXPECT_NE(Result.Error.find("No such file or directory"), std::string::npos) << Result.Error;
}

// Checks both sides of the size limit. With Largest = 65407 the block is 68 + 36 + 65407 = 65511
// bytes, exactly the limit; one more byte makes the 65512 that the message must quote.
TEST_F(BoardDescriptionTest, Parse_DatabaseAtTheHobLimit_AcceptedOneByteMoreRefused) {
  // One blob: 68 + 36 + N bytes of block; the limit is 0xFFFF - 24.
  const size_t Largest = 0xFFFF - 24 - 68 - 36;
  for (size_t Size : {Largest, Largest + 1}) {
    // Builds "0,0,...,0" with Size entries. At width 8 each entry is one byte, so the number of
    // entries is the blob's size.
    std::string Values;
    for (size_t Index = 0; Index < Size; ++Index) {
      // The comma goes before every entry but the first, since JSON allows no trailing comma.
      Values += Index == 0 ? "0" : ",0";
    }
    BoardResult Result = Parse(Board(std::string(R"([{"guid": ")") + GUID_A + R"(", "values": [)" +
                                     Values + R"(], "width": 8}])"));
    if (Size == Largest) {
      EXPECT_TRUE(Result.Board) << Result.Error;
    } else {
      // Stops here if the oversized database was accepted, as there would be no message to look
      // at.
      ASSERT_FALSE(Result.Board);
      EXPECT_NE(Result.Error.find("board.json: blobs: the database cannot be published: its "
                                  "block takes 65512 bytes"),
                std::string::npos)
          << Result.Error;
      // The message must also state the limit and how it is derived, not just the size that was
      // reached.
      EXPECT_NE(Result.Error.find("65511 (0xFFFF - 24)"), std::string::npos) << Result.Error;
    }
  }
}

// Unlike the tests above, this one goes through LoadBoardDescription, which reads the file itself
// and has to work out the base folder from the path it is given.
TEST_F(BoardDescriptionTest, Load_FileBlob_ResolvedAgainstTheDescriptionsFolder) {
  std::filesystem::path Description = Folder / "board.json";
  // The temporary stream closes at the end of the statement, so the description is complete on
  // disk before it is loaded.
  std::ofstream(Description) << Board(std::string(R"([{"guid": ")") + GUID_A +
                                      R"(", "file": "blobs/gpio.bin"}])");
  // Read from another working directory: the file blob still resolves.
  std::filesystem::path Previous = std::filesystem::current_path();
  // The working directory belongs to the whole process. From the temporary directory, the relative
  // "blobs/gpio.bin" would not lead to this test's file, so success shows that the description's
  // own folder was used.
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  BoardResult Result = LoadBoardDescription(Description.string());
  // Restored before the first ASSERT, because a failing ASSERT returns at once and would leave
  // later tests in the wrong directory.
  std::filesystem::current_path(Previous);
  ASSERT_TRUE(Result.Board) << Result.Error;
  EXPECT_EQ(Result.Board->Blobs[0].Bytes, (std::vector<uint8_t>{1, 2, 3}));
  // The loaded board keeps the path of its description as the caller gave it.
  EXPECT_EQ(Result.Board->Path, Description.string());
}

// A description that can't be read is reported through Error, like a parse error, with the path
// first and the system's reason last.
TEST_F(BoardDescriptionTest, Load_MissingDescription_SaysSo) {
  BoardResult Result = LoadBoardDescription((Folder / "nothing.json").string());
  ASSERT_FALSE(Result.Board);
  EXPECT_NE(Result.Error.find("nothing.json: cannot read the board description: No such file"),
            std::string::npos)
      << Result.Error;
}

// ---- board families (version 2) ---------------------------------------------------------

constexpr const char *GUID_B = "22222222-2222-3333-4455-66778899AABB";
// The three GUIDs differ in their first group only. Family gives them to its built-in defaults: A
// to "a", B to "b" and C to "c". The cases below depend on this pairing when they reuse a GUID
// under another label.
constexpr const char *GUID_C = "33333333-2222-3333-4455-66778899AABB";

// A blob member text: {"label": L, "guid": G, "hex": H} plus Extra members.
std::string Blob(const std::string &Label, const char *Guid, const std::string &Hex,
                 const std::string &Extra = "") {
  // Extra is pasted straight after the hex member, so it must start with its own comma, as in `,
  // "add": true`.
  return R"({"label": ")" + Label + R"(", "guid": ")" + Guid + R"(", "hex": ")" + Hex + "\"" +
         Extra + "}";
}

// A family with the given identification, defaults, SKUs and extra top-level members.
std::string
Family(const std::string &Skus, const std::string &Defaults = "",
       const std::string &Identify = R"({"source": "cmos", "offset": "0x52", "mask": "0x0F"})",
       const std::string &Extra = "") {
  // Leaving Defaults empty selects three one-byte blobs, a = 0a, b = 0b and c = 0c. A test can
  // tell from the byte alone which default it got. A family with no defaults at all would have to
  // pass "[]".
  if (Defaults.empty()) {
    return R"({"format": "kovdb-board", "version": 2, "identify": )" + Identify +
           R"(, "defaults": [)" + Blob("a", GUID_A, "0a") + "," + Blob("b", GUID_B, "0b") + "," +
           Blob("c", GUID_C, "0c") + R"(], "skus": )" + Skus + Extra + "}";
  }
  // Here the caller's array replaces the built-in defaults completely. Extra again needs its
  // leading comma, because it follows the "skus" member.
  return R"({"format": "kovdb-board", "version": 2, "identify": )" + Identify +
         R"(, "defaults": )" + Defaults + R"(, "skus": )" + Skus + Extra + "}";
}

// The labels and origins of a SKU's effective blobs: "a:default b:replaced x:added".
std::string Contents(const SkuDescription &Sku) {
  // Turns a blob list into one line, so that a single comparison checks labels, origins and order
  // together, and a failure shows the whole list.
  std::string Text;
  for (const FamilyBlob &Entry : Sku.Blobs) {
    Text += (Text.empty() ? "" : " ") + Entry.Blob.Label + ":" + BlobOriginName(Entry.Origin);
  }
  return Text;
}

// Applies one SKU's changes to the defaults a, b, c. Kept and replaced defaults stay in the order
// of the defaults, and added blobs follow them, wherever the SKU lists them.
TEST_F(BoardDescriptionTest, ParseFamily_SkuChanges_GiveTheEffectiveContentsInStoringOrder) {
  struct Case {
    std::string Sku; // the members of the SKU after "value" and "ids"
    std::string Expected;
    std::vector<uint8_t> SecondBlobBytes; // of the effective second blob
  };
  // In the fourth row the SKU lists "x" before "a" and removes "c". The result is a (replaced,
  // aa), b (default, 0b), then x (added), so the second blob holds 0b. "x" needs "add": true
  // because it shares its GUID with the default "a", which is still in the SKU. The last row needs
  // no "add", since the default with that GUID is removed, and "y" needs none because its GUID is
  // new.
  const Case Cases[] = {
      {"", "a:default b:default c:default", {0x0b}},
      {R"("blobs": [)" + Blob("b", GUID_B, "bb") + "]", "a:default b:replaced c:default", {0xbb}},
      {R"("remove": ["a"])", "b:default c:default", {0x0c}},
      {R"("blobs": [)" + Blob("x", GUID_A, "ff", R"(, "add": true)") + "," +
           Blob("a", GUID_A, "aa") + R"(], "remove": ["c"])",
       "a:replaced b:default x:added",
       {0x0b}},
      {R"("blobs": [)" + Blob("y", "44444444-2222-3333-4455-66778899AABB", "99") + "]",
       "a:default b:default c:default y:added",
       {0x0b}},
      // A new label under the GUID of a default the SKU removed: that default is not kept.
      {R"("blobs": [)" + Blob("b2", GUID_B, "b2") + R"(], "remove": ["b"])",
       "a:default c:default b2:added",
       {0x0c}},
  };
  for (const Case &Entry : Cases) {
    // The comma is added only when the row has members of its own; the first row would otherwise
    // give invalid JSON.
    std::string Sku =
        R"({"value": 1, "ids": [1])" + (Entry.Sku.empty() ? "" : ", " + Entry.Sku) + "}";
    BoardResult Result = Parse(Family("[" + Sku + "]"));
    ASSERT_TRUE(Result.Family) << Result.Error << "\n" << Sku;
    // A version 2 document fills Family only. Board stays unset, so callers must ask for one SKU's
    // board through SkuBoard.
    EXPECT_FALSE(Result.Board);
    EXPECT_EQ(Contents(Result.Family->Skus[0]), Entry.Expected) << Sku;
    // SkuBoard takes an index into Skus, not a SKU value. Checking bytes as well as labels proves
    // that a replacement brings its new content along.
    EXPECT_EQ(Result.Family->SkuBoard(0).Blobs[1].Bytes, Entry.SecondBlobBytes) << Sku;
  }
}

// IDs may be numbers, hex strings or ranges with both ends included. A claims 1 and 4 to 7, B
// claims 8, 9 and 0, and C claims none, which is allowed only because it is the fallback.
TEST_F(BoardDescriptionTest, ParseFamily_IdsAndFallback_ChooseTheSku) {
  BoardResult Result = Parse(Family(R"([{"value": 1, "name": "A", "ids": [1, "4-7"]},
                       {"value": "0xB", "name": "B", "ids": ["0x8-0x9", 0]},
                       {"value": 12, "name": "C"}])",
                                    "", R"({"source": "cmos", "offset": "0x52", "mask": "0x0F"})",
                                    R"(, "fallback": "C")"));
  ASSERT_TRUE(Result.Family) << Result.Error;
  const FamilyDescription &Parsed = *Result.Family;
  EXPECT_EQ(Parsed.Identify.Source, IdSource::Cmos);
  EXPECT_EQ(Parsed.Identify.Address, 0x52u);
  // The largest ID follows from the mask after the shift: 0x0F with no shift gives 15.
  EXPECT_EQ(Parsed.Identify.MaxId(), 15u);
  struct Choice {
    uint32_t Id;
    // An index into Skus, optional so that it compares directly with the result of ChosenSku.
    std::optional<size_t> Sku;
  };
  // Covers both ends of each range, the single IDs and two unclaimed ones, 2 and 15, which must
  // lead to C at index 2.
  for (const Choice &Entry : {Choice{0, 1}, Choice{1, 0}, Choice{4, 0}, Choice{7, 0}, Choice{8, 1},
                              Choice{9, 1}, Choice{2, 2}, Choice{15, 2}}) {
    EXPECT_EQ(Parsed.ChosenSku(Entry.Id), Entry.Sku) << "ID " << Entry.Id;
  }
  // SkuOfId looks at claims only and ignores the fallback, so ID 2 has no SKU here although
  // ChosenSku(2) gives C.
  EXPECT_EQ(Parsed.SkuOfId(2), std::nullopt);
  // IDs 2, 3 and 10 to 15 are unclaimed; the lowest of them is returned.
  EXPECT_EQ(Parsed.UnclaimedId(), 2u);
  // The fallback named by its value instead of its name.
  BoardResult ByValue =
      Parse(Family(R"([{"value": 1, "ids": [1]}, {"value": 12}])", "",
                   R"({"source": "fw-cfg", "file": "opt/kov/board-id"})", R"(, "fallback": 12)"));
  ASSERT_TRUE(ByValue.Family) << ByValue.Error;
  // Fallback holds the index of the SKU, here 1, and not the value 12 that the document names it
  // by.
  EXPECT_EQ(ByValue.Family->Fallback, 1u);
  EXPECT_EQ(ByValue.Family->Identify.FwCfgFile, "opt/kov/board-id");
}

// Each source describes its place differently, but all are reduced to the same Width, Address,
// Mask and Shift. The table fixes that mapping, including the defaults for members left out.
TEST_F(BoardDescriptionTest, ParseFamily_EverySource_GivesItsAddressMaskAndShift) {
  struct Case {
    std::string Identify;
    IdSource Source;
    uint32_t Width, Address, Mask, Shift;
  };
  // A fixed source keeps its ID in Address. A missing mask becomes all bits of the width, 0xFF for
  // 8 bits, or 0xFFFFFFFF where Width is 0. CMOS has no "width" member and is always 8 bits. PCI
  // packs bus, device, function and offset into one number: 0x10000 | 0xF800 | 0x700 | 0x2C =
  // 0x1FF2C.
  const Case Cases[] = {
      {R"({"source": "fixed", "id": 3})", IdSource::Fixed, 0, 3, 0xFFFFFFFF, 0},
      {R"({"source": "io", "port": "0xFFFC", "width": 32, "mask": "0xF0", "shift": 4})",
       IdSource::Io, 32, 0xFFFC, 0xF0, 4},
      {R"({"source": "io", "port": 128, "width": 8})", IdSource::Io, 8, 0x80, 0xFF, 0},
      {R"({"source": "cmos", "offset": 255, "shift": 7})", IdSource::Cmos, 8, 0xFF, 0xFF, 7},
      {R"({"source": "pci", "bus": 1, "device": 31, "function": 7, "offset": "0x2C", "width": 16, "mask": "0xFFFF"})",
       IdSource::Pci, 16, 1u << 16 | 31u << 11 | 7u << 8 | 0x2C, 0xFFFF, 0},
      {R"({"source": "fw-cfg", "file": "opt/kov/board-id"})", IdSource::FwCfg, 0, 0, 0xFFFFFFFF, 0},
  };
  for (const Case &Entry : Cases) {
    // A fixed source can only read its own ID, so the SKU must claim 3 there. ID 1 fits all the
    // others, even the CMOS row, where 0xFF >> 7 leaves 1 as the largest ID.
    std::string Ids = Entry.Source == IdSource::Fixed ? "3" : "1";
    BoardResult Result =
        Parse(Family(R"([{"value": 1, "ids": [)" + Ids + "]}]", "", Entry.Identify));
    ASSERT_TRUE(Result.Family) << Result.Error << "\n" << Entry.Identify;
    const IdentifyDescription &Identify = Result.Family->Identify;
    EXPECT_EQ(Identify.Source, Entry.Source) << Entry.Identify;
    EXPECT_EQ(Identify.Width, Entry.Width) << Entry.Identify;
    EXPECT_EQ(Identify.Address, Entry.Address) << Entry.Identify;
    EXPECT_EQ(Identify.Mask, Entry.Mask) << Entry.Identify;
    EXPECT_EQ(Identify.Shift, Entry.Shift) << Entry.Identify;
  }
}

// Where two parts of a document clash, the message must name both places, the one being read and
// the earlier one, so that a user can find the pair in a long file.
TEST_F(BoardDescriptionTest, ParseFamily_BadFamily_NamesThePlacesOfTheConflict) {
  struct Case {
    std::string Text;
    std::string Message;
  };
  // The same text as Family's default identification. It is repeated because the rows that pass
  // Extra, the last parameter, have to fill in the one before it.
  const std::string Cmos = R"({"source": "cmos", "offset": "0x52", "mask": "0x0F"})";
  // Puts the identification under test into a family that is otherwise valid, so the error can
  // only come from the "identify" member.
  auto WithIdentify = [](const std::string &Identify) {
    return Family(R"([{"value": 1, "ids": [1]}])", "", Identify);
  };
  // Clashing ranges are reported by one shared ID: "4-7" against [3, 6] names 6, at ids[1], since
  // 3 is free. The ID rows use the 0x0F mask, so 16 is the first ID that is too large, also as the
  // end of "8-0x10". A shift must leave some bit of the mask: 0x0F >> 4 is 0 and is refused,
  // though 4 is below the width. The long fw_cfg name has 4 + 52 = 56 characters, one over the
  // maximum.
  const Case Cases[] = {
      // The frame.
      {R"({"format": "kovdb-board", "version": 2, "skus": [{"value": 1, "ids": [1]}]})",
       "board.json: identify: missing member \"identify\""},
      {Family("[]"), "board.json: skus: expected an array of at least one SKU, got an empty array"},
      {Family(R"([{"value": 1, "ids": [1]}])", "", Cmos, R"(, "sku": {"value": 1})"),
       "board.json: (top level): unknown member \"sku\""},
      {Family(R"([{"value": 1, "ids": [1], "blob": []}])"), "skus[0]: unknown member \"blob\""},
      // Labels.
      {Family(R"([{"value": 1, "ids": [1]}])",
              "[" + Blob("a", GUID_A, "00") + "," + Blob("a", GUID_B, "00") + "]"),
       "defaults[1].label: label \"a\" is also the label of defaults[0]"},
      {Family(R"([{"value": 1, "ids": [1]}])",
              std::string(R"([{"guid": ")") + GUID_A + R"(", "hex": "00"}])"),
       "defaults[0]: missing member \"label\""},
      {Family(R"([{"value": 1, "ids": [1], "blobs": [{"guid": ")" + std::string(GUID_A) +
              R"(", "hex": "00"}]}])"),
       "skus[0].blobs[0]: missing member \"label\""},
      {Family(R"([{"value": 1, "ids": [1]}, {"value": 2, "ids": [2], "blobs": [)" +
              Blob("b", GUID_B, "00") + "," + Blob("b", GUID_B, "01") + "]}]"),
       "skus[1].blobs[1].label: label \"b\" is also the label of skus[1].blobs[0]"},
      // A misspelt label never turns a replacement into an addition.
      {Family(R"([{"value": 1, "ids": [1], "blobs": [)" + Blob("bb", GUID_B, "00") + "]}]"),
       "skus[0].blobs[0].label: label \"bb\" names no default, but the blob's GUID is that of "
       "defaults[1] (\"b\"), which this SKU keeps: to replace it, use its label; to store both, "
       "say \"add\": true"},
      {Family(R"([{"value": 1, "ids": [1], "blobs": [)" +
              Blob("b", GUID_B, "00", R"(, "add": true)") + "]}]"),
       "skus[0].blobs[0].add: \"add\": true, but label \"b\" is that of defaults[1]"},
      {Family(R"([{"value": 1, "ids": [1], "blobs": [)" + Blob("x", GUID_B, "00", R"(, "add": 1)") +
              "]}]"),
       "skus[0].blobs[0].add: expected true or false, got an integer 1"},
      {Family(R"([{"value": 1, "ids": [1], "remove": ["d"]}])"),
       "skus[0].remove[0]: label \"d\" names no default (the defaults are \"a\", \"b\", \"c\")"},
      {Family(R"([{"value": 1, "ids": [1], "remove": ["a", "a"]}])"),
       "skus[0].remove[1]: default \"a\" is removed twice (also at skus[0].remove[0])"},
      {Family(R"([{"value": 1, "ids": [1], "remove": ["a"], "blobs": [)" + Blob("a", GUID_A, "00") +
              "]}]"),
       "skus[0].blobs[0].label: default \"a\" is replaced here and removed at skus[0].remove[0]"},
      // SKUs and IDs.
      {Family(R"([{"value": 1, "ids": [1, "4-7"]}, {"value": 2, "ids": ["0-1"]}])"),
       "skus[1].ids[0]: ID 1 is claimed here and at skus[0].ids[0]"},
      {Family(R"([{"value": 1, "ids": ["4-7"]}, {"value": 2, "ids": [3, 6]}])"),
       "skus[1].ids[1]: ID 6 is claimed here and at skus[0].ids[0]"},
      {Family(R"([{"value": 1, "ids": ["2-3", 3]}])"),
       "skus[0].ids[1]: ID 3 is claimed here and at skus[0].ids[0]"},
      {Family(R"([{"value": 1, "ids": ["7-4"]}])"),
       "skus[0].ids[0]: range \"7-4\" is empty: its first ID is above its last"},
      {Family(R"([{"value": 1, "ids": ["4-"]}])"), "skus[0].ids[0]: \"4-\" is not a range"},
      {Family(R"([{"value": 1, "ids": [16]}])"),
       "skus[0].ids[0]: ID 16 (16) is above 15 (0xF), the largest the identification can read"},
      {Family(R"([{"value": 1, "ids": ["8-0x10"]}])"),
       "skus[0].ids[0]: ID 16 (\"8-0x10\") is above 15"},
      {Family(R"([{"value": 1, "ids": [-1]}])"), "skus[0].ids[0]: value -1 is negative"},
      {Family(R"([{"value": 1, "ids": [1]}, {"value": 1, "ids": [2]}])"),
       "skus[1].value: value 0x1 is also that of skus[0]: SKU values are unique"},
      {Family(R"([{"value": 1, "name": "N", "ids": [1]}, {"value": 2, "name": "N", "ids": [2]}])"),
       "skus[1].name: name \"N\" is also that of skus[0]: SKU names are unique"},
      {Family(R"([{"value": 1, "ids": [1]}, {"value": 2}])"),
       "skus[1].ids: no ID selects this SKU (only the fallback may have no \"ids\")"},
      {Family(R"([{"value": 1, "ids": [1]}, {"value": 2, "ids": []}])"),
       "skus[1].ids: no ID selects this SKU"},
      {Family(R"([{"value": 1, "name": "A", "ids": [1]}])", "", Cmos, R"(, "fallback": "B")"),
       "board.json: fallback: \"B\" is the name of no SKU"},
      {Family(R"([{"value": 1, "ids": [1]}])", "", Cmos, R"(, "fallback": 2)"),
       "fallback: 2 is the value of no SKU"},
      {Family(R"([{"value": 1, "ids": [1]}])", "", Cmos, R"(, "fallback": [1])"),
       "fallback: expected a SKU's name or its value as a number, got an array"},
      {Family(R"([{"value": 1, "ids": [1], "name": "SixteenCharsName"}])"),
       "skus[0].name: \"SixteenCharsName\" has 16 characters"},
      // The identification.
      {WithIdentify(R"({"source": "gpio"})"),
       "identify.source: \"gpio\" is not one of \"fixed\", \"io\", \"cmos\", \"pci\", \"fw-cfg\""},
      {WithIdentify(R"({"offset": 1})"), "identify: missing member \"source\""},
      {WithIdentify(R"({"source": "io", "port": "0x10000", "width": 8})"),
       "identify.port: value \"0x10000\" is above 0xFFFF: io ports are 16 bits"},
      {WithIdentify(R"({"source": "io", "port": 128, "width": 12})"),
       "identify.width: width 12 is not one of 8, 16, 32 (bits)"},
      {WithIdentify(R"({"source": "io", "port": 128})"), "identify: missing member \"width\""},
      {WithIdentify(R"({"source": "io", "port": 128, "width": 8, "mask": 0})"),
       "identify.mask: mask 0 leaves no bit of the value"},
      {WithIdentify(R"({"source": "io", "port": 128, "width": 8, "mask": "0x100"})"),
       "identify.mask: mask \"0x100\" has bits above the 8-bit value read (0xFF)"},
      {WithIdentify(R"({"source": "io", "port": 128, "width": 32, "shift": 32})"),
       "identify.shift: shift 32 is not below the width 32"},
      {WithIdentify(R"({"source": "cmos", "offset": 82, "shift": 8})"),
       "identify.shift: shift 8 is not below the width 8"},
      {WithIdentify(R"({"source": "cmos", "offset": 82, "mask": "0x0F", "shift": 4})"),
       "identify.shift: shift 4 moves every bit of mask 0xF out"},
      {WithIdentify(R"({"source": "cmos", "offset": 256})"),
       "identify.offset: value 256 is above 0xFF: CMOS offsets are 0 to 0xFF"},
      {WithIdentify(R"({"source": "cmos", "offset": 82, "width": 8})"),
       "identify: unknown member \"width\""},
      {WithIdentify(
           R"({"source": "pci", "bus": 0, "device": 32, "function": 0, "offset": 0, "width": 32})"),
       "identify.device: value 32 is above 0x1F: devices are 0 to 31"},
      {WithIdentify(
           R"({"source": "pci", "bus": 0, "device": 1, "function": 8, "offset": 0, "width": 32})"),
       "identify.function: value 8 is above 0x7: functions are 0 to 7"},
      {WithIdentify(
           R"({"source": "pci", "bus": 0, "device": 1, "function": 0, "offset": 2, "width": 32})"),
       "identify.offset: offset 0x2 is not aligned to the 32-bit width"},
      {WithIdentify(
           R"({"source": "pci", "bus": 256, "device": 1, "function": 0, "offset": 0, "width": 8})"),
       "identify.bus: value 256 is above 0xFF"},
      {WithIdentify(R"({"source": "fw-cfg", "file": "etc/board-id"})"),
       "identify.file: \"etc/board-id\" is not under opt/"},
      {WithIdentify(R"({"source": "fw-cfg", "file": "opt/)" + std::string(52, 'x') + "\"}"),
       "identify.file: \"opt/" + std::string(52, 'x') +
           "\" has 56 characters; a fw_cfg file name "
           "holds at most 55"},
      {WithIdentify(R"({"source": "fw-cfg", "file": "opt/a b"})"),
       "identify.file: \"opt/a b\": a fw_cfg file name is printable ASCII"},
      {WithIdentify(R"({"source": "fixed", "id": 1, "mask": 1})"),
       "identify: unknown member \"mask\""},
      {Family(R"([{"value": 1, "ids": [2]}])", "", R"({"source": "fixed", "id": 1})"),
       "skus[0].ids[0]: 2 holds an ID other than 1, the only one a fixed identification reads"},
  };
  for (const Case &Entry : Cases) {
    BoardResult Result = Parse(Entry.Text);
    // Checks Family, not Board, because Board is unset for version 2 documents even when they are
    // valid.
    EXPECT_FALSE(Result.Family) << Entry.Text;
    EXPECT_NE(Result.Error.find(Entry.Message), std::string::npos)
        << "document: " << Entry.Text << "\nmessage:  " << Result.Error
        << "\nexpected: " << Entry.Message;
  }
}

// The size limit holds for each SKU's effective contents, so it can fail for one SKU while the
// defaults and the other SKUs fit.
TEST_F(BoardDescriptionTest, ParseFamily_SkuPastTheHobLimit_NamesTheSku) {
  // Two hex digits make one byte, so this blob has 65407 bytes, which would just fit alone. The
  // second SKU also keeps the one-byte default, which takes 36 + 1 more, so its block comes to
  // 65548 bytes against a limit of 65511. The first SKU needs only 105.
  std::string Big = std::string(R"({"label": "big", "guid": ")") + GUID_A + R"(", "hex": ")" +
                    std::string(2 * (0xFFFF - 24 - 68 - 36), '0') + "\"}";
  // The default uses GUID_B and the big blob GUID_A. With the same GUID the document would be
  // refused for its label before its size mattered.
  BoardResult Result = Parse(
      Family(R"([{"value": 1, "ids": [1]}, {"value": 2, "ids": [2], "blobs": [)" + Big + "]}]",
             "[" + Blob("a", GUID_B, "00") + "]"));
  ASSERT_FALSE(Result.Family);
  EXPECT_NE(Result.Error.find("board.json: skus[1]: the database cannot be published"),
            std::string::npos)
      << Result.Error;
}

// A version 1 document fills both results, so code written for families can handle it without a
// special case.
TEST_F(BoardDescriptionTest, ParseVersion1_IsAFamilyOfOneFixedSku) {
  BoardResult Result = Parse(Board(std::string("[") + Blob("a", GUID_A, "01") + "]"));
  ASSERT_TRUE(Result.Board && Result.Family) << Result.Error;
  EXPECT_EQ(Result.Family->Version, 1u);
  EXPECT_EQ(Result.Family->Identify.Source, IdSource::Fixed);
  // Must hold before Skus[0] is read below.
  ASSERT_EQ(Result.Family->Skus.size(), 1u);
  // ID 0 selects the only SKU, although a version 1 document has no "ids" or "fallback" member.
  EXPECT_EQ(Result.Family->ChosenSku(0), 0u);
  // 7 is the value in Board's default SKU text.
  EXPECT_EQ(Result.Family->Skus[0].Value, 7u);
  // The blobs of a version 1 document count as defaults of the family, not as additions made by
  // its SKU.
  EXPECT_EQ(Contents(Result.Family->Skus[0]), "a:default");
}

} // namespace
