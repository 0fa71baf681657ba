// The generated C header: it compiles without a warning as C11 and C++17 with every compiler
// and target at hand (its compile-time checks of every offset and size hold there), a
// structure filled from C has the bytes kovdb encodes, and the text names what it should.
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/io/Io.h"
#include "kovdb/module/Module.h"
#include "tests/kovdb/KovdbRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kov::test::ScratchFolder;

// Every combination the header must compile in; those whose compiler is missing are skipped.
struct Compiler {
  const char *Name;
  const char *Command;  // takes the source file after it
  const char *Language; // "c" or "c++"
};

constexpr const char *WARNINGS = " -Wall -Wextra -Werror -pedantic -ffreestanding -fsyntax-only";

const Compiler COMPILERS[] = {
    {"gcc -m32 C11", "gcc -m32 -std=c11", "c"},
    {"gcc -m64 C11", "gcc -m64 -std=c11", "c"},
    {"g++ -m32 C++17", "g++ -m32 -std=c++17", "c++"},
    {"g++ -m64 C++17", "g++ -m64 -std=c++17", "c++"},
    {"clang i386 C11", "clang --target=i386-linux-gnu -std=c11", "c"},
    {"clang i386 C++17", "clang++ --target=i386-linux-gnu -std=c++17", "c++"},
    {"clang x86_64 C11", "clang --target=x86_64-linux-gnu -std=c11", "c"},
    {"clang x86_64 C++17", "clang++ --target=x86_64-linux-gnu -std=c++17", "c++"},
    {"clang i686-windows C11", "clang --target=i686-unknown-windows -std=c11", "c"},
    {"clang i686-windows C++17", "clang++ --target=i686-unknown-windows -std=c++17", "c++"},
};

bool Have(const std::string &Program) {
  return std::system(("command -v " + Program + " >/dev/null 2>&1").c_str()) == 0;
}

void WriteText(const std::string &Path, const std::string &Text) {
  std::ofstream File(Path, std::ios::binary);
  File << Text;
}

// Runs Command; its exit code, with what it printed in Output.
int RunCommand(const ScratchFolder &Folder, const std::string &Command, std::string *Output) {
  const std::string Log = Folder / "run.log";
  int Status = std::system((Command + " >" + Log + " 2>&1").c_str());
  *Output = kov::test::ReadText(Log);
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::string HeaderOf(const kov::kovdb::BoardResult &Result) {
  kov::kovdb::BoardHeaderInput Input = Result.Board
                                           ? kov::kovdb::BoardHeaderInputOf(*Result.Board)
                                           : kov::kovdb::BoardHeaderInputOf(*Result.Family);
  std::string Text;
  std::string Error;
  EXPECT_TRUE(kov::kovdb::BoardHeaderText(Input, Text, Error)) << Error;
  return Text;
}

// Compiles a unit that includes Header with every compiler; the failures, one per line.
std::string CompileEverywhere(const ScratchFolder &Folder, const std::string &Header,
                              const std::string &Prelude = "") {
  WriteText(Folder / "board.h", Header);
  WriteText(Folder / "unit.c", Prelude + "#include \"board.h\"\n");
  WriteText(Folder / "unit.cpp", Prelude + "#include \"board.h\"\n");
  std::string Failures;
  for (const Compiler &Each : COMPILERS) {
    std::string Program = std::string(Each.Command).substr(0, std::string(Each.Command).find(' '));
    if (!Have(Program)) {
      continue;
    }
    std::string Source = Folder / (std::string(Each.Language) == "c" ? "unit.c" : "unit.cpp");
    std::string Output;
    if (RunCommand(Folder, std::string(Each.Command) + WARNINGS + " " + Source, &Output) != 0) {
      Failures += std::string(Each.Name) + ": " + Output + "\n";
    }
  }
  return Failures;
}

TEST(BoardHeader, Header_EveryExample_CompilesWithEveryCompilerAndTarget) {
  ScratchFolder Folder("header-examples");
  size_t Examples = 0;
  for (const auto &Entry : std::filesystem::directory_iterator(KOV_SOURCE_DIR "/examples")) {
    if (Entry.path().extension() != ".json") {
      continue;
    }
    kov::kovdb::BoardResult Result = kov::kovdb::LoadBoardDescription(Entry.path().string());
    ASSERT_TRUE(Result.Board || Result.Family) << Result.Error;
    EXPECT_EQ(CompileEverywhere(Folder, HeaderOf(Result)), "") << Entry.path();
    ++Examples;
  }
  EXPECT_GE(Examples, 4u);
}

// Every kind of field, a UINT64 at an odd offset (where an unpacked i686 Windows layout would
// put padding), flags, an enumeration over INT16, nested arrays.
const char *const FIXTURE = R"({
  "format": "kovdb-board", "version": 1,
  "types": {
    "LEVEL": { "enum": "INT16", "values": { "Low": -2, "High": 3 } },
    "POINT": { "fields": [ { "name": "Temperature", "type": "INT8" },
                           { "name": "Duty", "type": "UINT16" } ] },
    "EVERY": { "fields": [
      { "name": "Flags", "type": "UINT8",
        "flags": { "Enable": { "mask": "0x1" }, "Speed": { "mask": "0x6", "shift": 1 } } },
      { "name": "Big", "type": "UINT64" },
      { "name": "Level", "type": "LEVEL" },
      { "name": "Id", "type": "EFI_GUID" },
      { "name": "Name", "type": "CHAR8", "count": 5 },
      { "name": "Wide", "type": "CHAR16", "count": 3 },
      { "name": "On", "type": "BOOLEAN" },
      { "name": "Reserved", "type": "UINT8", "reserved": true },
      { "name": "Points", "type": "POINT", "count": 3 },
      { "name": "Words", "type": "INT32", "count": 2 },
      { "name": "Tail", "type": "INT64" } ] } },
  "sku": { "value": "0xA2", "name": "Kov-1" },
  "blobs": [ { "label": "every-kind", "guid": "3F4E5D6C-7B8A-4998-A7B6-C5D4E3F2A1B0",
    "type": "EVERY", "value": {
      "Flags": { "Enable": true, "Speed": 2 }, "Big": "0x0102030405060708", "Level": "Low",
      "Id": "00112233-4455-6677-8899-AABBCCDDEEFF", "Name": "KOV", "Wide": "\u00e9Z",
      "On": true, "Points": [ { "Temperature": -40, "Duty": 1000 },
                              { "Temperature": 20, "Duty": 2000 },
                              { "Temperature": 90, "Duty": 65535 } ],
      "Words": [ -1, 2147483647 ], "Tail": -9 } } ]
})";

const char *const FILLER = R"(#include "board.h"
#include <stdio.h>
#include <string.h>
int main(void) {
  EVERY Value;
  const EFI_GUID Id = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
  const unsigned char *Bytes = (const unsigned char *)&Value;
  size_t Index;
  memset(&Value, 0, sizeof Value);
  Value.Flags = (UINT8)(EVERY_Flags_Enable_MASK | (2u << EVERY_Flags_Speed_SHIFT));
  Value.Big = 0x0102030405060708ULL;
  Value.Level = LEVEL_Low;
  Value.Id = Id;
  memcpy(Value.Name, "KOV", 3);
  Value.Wide[0] = 0xE9;
  Value.Wide[1] = 'Z';
  Value.On = 1;
  Value.Points[0].Temperature = -40;
  Value.Points[0].Duty = 1000;
  Value.Points[1].Temperature = 20;
  Value.Points[1].Duty = 2000;
  Value.Points[2].Temperature = 90;
  Value.Points[2].Duty = 65535;
  Value.Words[0] = -1;
  Value.Words[1] = 2147483647;
  Value.Tail = -9;
  for (Index = 0; Index < sizeof Value; ++Index) {
    printf("%02x", Bytes[Index]);
  }
  printf("\n");
  return memcmp(&EVERY_KIND_GUID, &Id, 0) != 0;
}
)";

TEST(BoardHeader, FilledFromC_NativeM32AndM64_BytesEqualWhatKovdbEncodes) {
  ScratchFolder Folder("header-fill");
  kov::kovdb::BoardResult Result = kov::kovdb::ParseBoardDescription(FIXTURE, "every.json", "");
  ASSERT_TRUE(Result.Board) << Result.Error;
  const std::vector<uint8_t> &Encoded = Result.Board->Blobs[0].Bytes;
  const std::string Expected = kov::kovdb::HexString(Encoded.data(), Encoded.size()) + "\n";
  WriteText(Folder / "board.h", HeaderOf(Result));
  WriteText(Folder / "fill.c", FILLER);
  for (const char *Bits : {"-m32", "-m64"}) {
    std::string Output;
    ASSERT_EQ(RunCommand(Folder,
                         std::string("gcc ") + Bits +
                             " -std=c11 -Wall -Wextra -Werror -pedantic -o " + (Folder / "fill") +
                             " " + (Folder / "fill.c"),
                         &Output),
              0)
        << Bits << ": " << Output;
    ASSERT_EQ(RunCommand(Folder, Folder / "fill", &Output), 0) << Bits;
    EXPECT_EQ(Output, Expected) << Bits;
  }
  EXPECT_EQ(CompileEverywhere(Folder, HeaderOf(Result)), "");
}

TEST(BoardHeader, Checks_LayoutThatDiffers_FailToCompile) {
  // Without packing, i686 Windows aligns the UINT64 to 8: the checks must catch it.
  if (!Have("clang")) {
    GTEST_SKIP() << "no clang";
  }
  ScratchFolder Folder("header-unpacked");
  kov::kovdb::BoardResult Result = kov::kovdb::ParseBoardDescription(FIXTURE, "every.json", "");
  ASSERT_TRUE(Result.Board) << Result.Error;
  std::string Header = HeaderOf(Result);
  for (size_t At = Header.find("#pragma pack"); At != std::string::npos;
       At = Header.find("#pragma pack")) {
    Header.replace(At, Header.find('\n', At) - At, "");
  }
  WriteText(Folder / "board.h", Header);
  WriteText(Folder / "unit.c", "#include \"board.h\"\n");
  std::string Output;
  EXPECT_NE(RunCommand(Folder,
                       std::string("clang --target=i686-unknown-windows -std=c11") + WARNINGS +
                           " " + (Folder / "unit.c"),
                       &Output),
            0);
  EXPECT_TRUE(kov::test::Contains(Output, "EVERY.Big offset")) << Output;
}

TEST(BoardHeader, Header_AfterPiTypes_UsesThem) {
  ScratchFolder Folder("header-pi");
  kov::kovdb::BoardResult Result = kov::kovdb::ParseBoardDescription(FIXTURE, "every.json", "");
  ASSERT_TRUE(Result.Board) << Result.Error;
  WriteText(Folder / "board.h", HeaderOf(Result));
  WriteText(Folder / "unit.cpp",
            "#include \"firmware/foundation/PiTypes.h\"\n#include \"board.h\"\n"
            "static_assert(sizeof(EVERY) == 65, \"EVERY\");\n");
  std::string Output;
  EXPECT_EQ(RunCommand(Folder,
                       std::string("g++ -m32 -std=c++17 -I" KOV_SOURCE_DIR) + WARNINGS + " " +
                           (Folder / "unit.cpp"),
                       &Output),
            0)
      << Output;
}

TEST(BoardHeader, Text_Description_NamesEachPart) {
  kov::kovdb::BoardResult Result = kov::kovdb::ParseBoardDescription(FIXTURE, "dir/every.json", "");
  ASSERT_TRUE(Result.Board) << Result.Error;
  std::string Text = HeaderOf(Result);
  for (const char *Part : {
           "#ifndef KOVDB_BOARD_EVERY_H",
           "#define EVERY_KIND_GUID_VALUE {0x3F4E5D6C, 0x7B8A, 0x4998, {0xA7, 0xB6, 0xC5, 0xD4, "
           "0xE3, 0xF2, 0xA1, 0xB0}}",
           "static const EFI_GUID EVERY_KIND_GUID = EVERY_KIND_GUID_VALUE;",
           "#define SKU_KOV_1_VALUE 0x000000A2u",
           "#define SKU_KOV_1_HAS_ID(Id) ((Id) == 0u)",
           "typedef INT16 LEVEL;",
           "#define LEVEL_Low (-2)",
           "#define EVERY_Flags_Speed_MASK 0x6u",
           "#define EVERY_Flags_Speed_SHIFT 1",
           "  UINT64 Big;                       // 0x0001\n",
           "  UINT8 Reserved;                   // 0x0027 reserved, zero\n",
           "KOVDB_STATIC_ASSERT(offsetof(EVERY, Tail) == 57, \"EVERY.Tail offset\");",
       }) {
    EXPECT_TRUE(kov::test::Contains(Text, Part)) << Part << "\nin:\n" << Text;
  }
  // The same description gives the same text.
  EXPECT_EQ(Text, HeaderOf(kov::kovdb::ParseBoardDescription(FIXTURE, "dir/every.json", "")));
  // Two labels that give one C name are refused.
  kov::kovdb::BoardHeaderInput Input = kov::kovdb::BoardHeaderInputOf(*Result.Board);
  Input.Blobs.push_back(Input.Blobs[0]);
  Input.Blobs.back().Label = "every_kind";
  std::string Error;
  EXPECT_FALSE(kov::kovdb::BoardHeaderText(Input, Text, Error));
  EXPECT_TRUE(kov::test::Contains(Error, "EVERY_KIND_GUID is given to blob \"every-kind\" and "
                                         "to blob \"every_kind\""))
      << Error;
}

} // namespace
