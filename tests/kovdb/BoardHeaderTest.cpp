// The generated C header: it compiles without a warning as C11 and C++17 with every compiler
// and target at hand (its compile-time checks of every offset and size hold there), a
// structure filled from C has the bytes kovdb encodes, and the text names what it should.
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/io/Io.h"
#include "kovdb/module/Module.h"
#include "tests/kovdb/KovdbRunner.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using kov::test::ScratchFolder;

// Every combination the header must compile in; those whose compiler is missing are skipped.
struct Compiler {
  // Opens this compiler's entry in the failure text, so it names compiler, target and language
  // version together.
  const char *Name;
  // The first word, up to the first space, is also the program looked up before the entry is used:
  // "gcc -m32 -std=c11" looks for gcc.
  const char *Command;  // takes the source file after it
  // "c" selects unit.c, anything else unit.cpp.
  const char *Language; // "c" or "c++"
};

// Starts with a space because it is appended straight to a compiler command. With -fsyntax-only
// nothing is assembled or linked, and with -ffreestanding no hosted library is assumed, so a
// foreign target such as i686 Windows needs no SDK here. -Werror turns a warning into a failing
// exit code, which is what CompileEverywhere looks at.
constexpr const char *WARNINGS = " -Wall -Wextra -Werror -pedantic -ffreestanding -fsyntax-only";

// The rows differ in natural alignment: i386 Linux aligns an 8-byte integer inside a struct to 4,
// x86_64 and i686 Windows align it to 8. A layout that leaned on natural alignment would therefore
// not be the same in all rows.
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

// Asks the shell, and the exit status alone answers. Program goes into the shell text unquoted, so
// it must be a single plain word.
bool Have(const std::string &Program) {
  return std::system(("command -v " + Program + " >/dev/null 2>&1").c_str()) == 0;
}

// Replaces an existing file. Binary mode keeps newlines as given, and the stream closes on return,
// so a compiler started next reads the whole text.
void WriteText(const std::string &Path, const std::string &Text) {
  std::ofstream File(Path, std::ios::binary);
  File << Text;
}

// Runs Command; its exit code, with what it printed in Output.
int RunCommand(const ScratchFolder &Folder, const std::string &Command, std::string *Output) {
  // One log per folder, truncated by each run, so Output holds what the latest command printed and
  // nothing from earlier ones.
  const std::string Log = Folder / "run.log";
  // The log redirection must stand before 2>&1, or errors would not follow standard output into
  // the file. Compilers report on standard error, and a test below searches that text.
  int Status = std::system((Command + " >" + Log + " 2>&1").c_str());
  *Output = kov::test::ReadText(Log);
  // std::system gives a wait status, not the exit code. A command ended by a signal gives -1,
  // which is not 0 and so counts as a failed run.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// Callers must first check that parsing succeeded: without a Board, Family is dereferenced
// unchecked. Board is preferred when both are set.
std::string HeaderOf(const kov::kovdb::BoardResult &Result) {
  kov::kovdb::BoardHeaderInput Input = Result.Board
                                           ? kov::kovdb::BoardHeaderInputOf(*Result.Board)
                                           : kov::kovdb::BoardHeaderInputOf(*Result.Family);
  std::string Text;
  std::string Error;
  // EXPECT and not ASSERT, because a fatal gtest check needs a function that returns void. After a
  // failure the caller goes on with whatever Text holds.
  EXPECT_TRUE(kov::kovdb::BoardHeaderText(Input, Text, Error)) << Error;
  return Text;
}

// Compiles a unit that includes Header with every compiler; the failures, one per line.
// Unit, when given, is the whole unit (it includes "board.h" itself).
std::string CompileEverywhere(const ScratchFolder &Folder, const std::string &Header,
                              const std::string &Prelude = "", const std::string &Unit = "") {
  // Written beside the units because a quoted include is first searched in the folder of the
  // including file; that is why no -I option is needed.
  WriteText(Folder / "board.h", Header);
  // A given Unit leaves Prelude unused.
  const std::string Source = Unit.empty() ? Prelude + "#include \"board.h\"\n" : Unit;
  // The same text goes under two names because drivers look at the extension: gcc compiles .c as
  // C, and clang++ warns about .c input, which -Werror would turn into a failure.
  WriteText(Folder / "unit.c", Source);
  WriteText(Folder / "unit.cpp", Source);
  // Failures are collected instead of stopping at the first, so one run shows each compiler that
  // objects. An empty string means success.
  std::string Failures;
  for (const Compiler &Each : COMPILERS) {
    std::string Program = std::string(Each.Command).substr(0, std::string(Each.Command).find(' '));
    // This looks for the driver alone. One that is present but rejects an option such as -m32 ends
    // up as a failure, not as a skip.
    if (!Have(Program)) {
      continue;
    }
    // From here Source is a path and hides the outer Source, which is the text of the unit.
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
  // Counted because a loop over an empty folder would pass without compiling anything; the check
  // after the loop wants at least four descriptions.
  size_t Examples = 0;
  for (const auto &Entry : std::filesystem::directory_iterator(KOV_SOURCE_DIR "/examples")) {
    if (Entry.path().extension() != ".json") {
      continue;
    }
    kov::kovdb::BoardResult Result = kov::kovdb::LoadBoardDescription(Entry.path().string());
    // Stops before HeaderOf could dereference an empty Family.
    ASSERT_TRUE(Result.Board || Result.Family) << Result.Error;
    // Comparing with an empty string makes gtest print the collected compiler output when the
    // check fails.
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

// Value is cleared first, so Reserved and the unused ends of Name and Wide are zero. Flags become
// 0x1 | (2 << 1) = 0x05, and LEVEL_Low, -2 in an INT16, prints as feff. The last memcmp spans zero
// bytes: it uses EVERY_KIND_GUID without comparing it, and main returns 0.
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
  // The C program prints two lower-case digits per byte, no separators and one newline, so the 65
  // bytes must give the same 130 digits here.
  const std::string Expected = kov::kovdb::HexString(Encoded.data(), Encoded.size()) + "\n";
  WriteText(Folder / "board.h", HeaderOf(Result));
  WriteText(Folder / "fill.c", FILLER);
  // Pointer size and the natural alignment of UINT64 differ between the two builds, yet both are
  // held to the one expected string.
  for (const char *Bits : {"-m32", "-m64"}) {
    std::string Output;
    // Unlike the syntax-only runs this links a real program, so -m32 needs a 32-bit C library on
    // the host, and -ffreestanding is left out because the program uses stdio. A failed build
    // stops the test, or the program of the previous pass would be run again.
    ASSERT_EQ(RunCommand(Folder,
                         std::string("gcc ") + Bits +
                             " -std=c11 -Wall -Wextra -Werror -pedantic -o " + (Folder / "fill") +
                             " " + (Folder / "fill.c"),
                         &Output),
              0)
        << Bits << ": " << Output;
    // Output is reused: the compiler's text gives way to the bytes the program printed.
    ASSERT_EQ(RunCommand(Folder, Folder / "fill", &Output), 0) << Bits;
    EXPECT_EQ(Output, Expected) << Bits;
  }
  // Adds the targets whose programs are not run here, where the header's own offset and size
  // checks stand in for the byte comparison.
  EXPECT_EQ(CompileEverywhere(Folder, HeaderOf(Result)), "");
}

// Packed, Big follows the one-byte Flags at offset 1; with natural alignment it moves to offset 8,
// and the compile-time check on that offset has to stop the build.
TEST(BoardHeader, Checks_LayoutThatDiffers_FailToCompile) {
  // Without packing, i686 Windows aligns the UINT64 to 8: the checks must catch it.
  if (!Have("clang")) {
    GTEST_SKIP() << "no clang";
  }
  ScratchFolder Folder("header-unpacked");
  kov::kovdb::BoardResult Result = kov::kovdb::ParseBoardDescription(FIXTURE, "every.json", "");
  ASSERT_TRUE(Result.Board) << Result.Error;
  std::string Header = HeaderOf(Result);
  // A pass deletes one directive up to its line end and searches again from the start. The text
  // loses one match each time, so the loop ends once all of them are gone.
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
  // A failing exit code could also come from an unrelated error, so the text of the offset check
  // itself must appear.
  EXPECT_TRUE(kov::test::Contains(Output, "EVERY.Big offset")) << Output;
}

// PiTypes.h comes first in the unit, so the header has to accept types that exist already; in C++
// a second definition of the same struct is an error.
TEST(BoardHeader, Header_AfterPiTypes_UsesThem) {
  ScratchFolder Folder("header-pi");
  kov::kovdb::BoardResult Result = kov::kovdb::ParseBoardDescription(FIXTURE, "every.json", "");
  ASSERT_TRUE(Result.Board) << Result.Error;
  WriteText(Folder / "board.h", HeaderOf(Result));
  // 65 is the packed sum 1 + 8 + 2 + 16 + 5 + 6 + 1 + 1 + 9 + 8 + 8, with 3 bytes for each of the
  // three POINT elements.
  WriteText(Folder / "unit.cpp",
            "#include \"firmware/foundation/PiTypes.h\"\n#include \"board.h\"\n"
            "static_assert(sizeof(EVERY) == 65, \"EVERY\");\n");
  std::string Output;
  // The -I option lets the PiTypes.h path resolve from the source root; board.h is still found
  // beside the unit.
  EXPECT_EQ(RunCommand(Folder,
                       std::string("g++ -m32 -std=c++17 -I" KOV_SOURCE_DIR) + WARNINGS + " " +
                           (Folder / "unit.cpp"),
                       &Output),
            0)
      << Output;
}

TEST(BoardHeader, Text_Description_NamesEachPart) {
  // Folder and extension drop out of the include guard: dir/every.json gives KOVDB_BOARD_EVERY_H.
  kov::kovdb::BoardResult Result = kov::kovdb::ParseBoardDescription(FIXTURE, "dir/every.json", "");
  ASSERT_TRUE(Result.Board) << Result.Error;
  std::string Text = HeaderOf(Result);
  // Labels and SKU names are upper-cased with dashes made underscores, while type, field and flag
  // names keep their case. Offsets follow from packed sizes: 1 + 8 + 2 + 16 + 5 + 6 + 1 = 39 bytes
  // stand before Reserved, hence 0x0027, and 57 before Tail. The version 1 description has the
  // fixed board ID 0, so its SKU answers for Id 0 alone.
  for (const char *Part : {
           "#ifndef KOVDB_BOARD_EVERY_H",
           "#define EVERY_KIND_GUID_VALUE {0x3F4E5D6C, 0x7B8A, 0x4998, {0xA7, 0xB6, 0xC5, 0xD4, "
           "0xE3, 0xF2, 0xA1, 0xB0}}",
           "static const EFI_GUID EVERY_KIND_GUID = EVERY_KIND_GUID_VALUE;",
           "#define SKU_KOV_1_VALUE 0x000000A2u",
           "static inline BOOLEAN SKU_KOV_1_HAS_ID(UINT32 Id) {\n  return (BOOLEAN)(Id == 0u);\n}",
           "#define KOVDB_BOARD_ID_SOURCE 0u // fixed",
           "#define KOVDB_BOARD_ID_FIXED 0u",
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
  // The input is edited after parsing, so the refusal has to come from BoardHeaderText itself and
  // not from the parser.
  Input.Blobs.push_back(Input.Blobs[0]);
  // The dash in "every-kind" becomes an underscore, so both labels lead to EVERY_KIND_GUID.
  Input.Blobs.back().Label = "every_kind";
  std::string Error;
  EXPECT_FALSE(kov::kovdb::BoardHeaderText(Input, Text, Error));
  EXPECT_TRUE(kov::test::Contains(Error, "EVERY_KIND_GUID is given to blob \"every-kind\" and "
                                         "to blob \"every_kind\""))
      << Error;
}

// A family of two members: Identify and the SKUs (and optional types and defaults) given.
std::string Family(const std::string &Skus, const std::string &Defaults = "[]",
                   const std::string &Types = "{}", const std::string &More = "") {
  // The arguments are pasted in as JSON text. Skus and Defaults are arrays and Types an object,
  // while More follows the SKU list directly and must bring its own leading comma, as in ,
  // "fallback": "Fallback".
  return R"({"format": "kovdb-board", "version": 2,
    "identify": { "source": "fw-cfg", "file": "opt/kov/board-id" },
    "types": )" +
         Types + R"(, "defaults": )" + Defaults + R"(, "skus": )" + Skus + More + "}";
}

// The two differ in the last digit alone, which makes two blobs distinct while their labels lead
// to one C name.
const char *const GUID_A = "3F4E5D6C-7B8A-4998-A7B6-C5D4E3F2A1B0";
const char *const GUID_B = "3F4E5D6C-7B8A-4998-A7B6-C5D4E3F2A1B1";

// Label is pasted in without escaping, so it must hold no quote or backslash. The content is a
// single byte, 01.
std::string Blob(const std::string &Label, const char *Guid) {
  return R"({"label": ")" + Label + R"(", "guid": ")" + Guid + R"(", "hex": "01"})";
}

// Every pair of origins that can give one C name is refused through kovdb header with both
// named, exit 2 and no file; so is a reserved name.
TEST(BoardHeader, Collisions_EveryKindOfOrigin_RefusedNamingBoth) {
  ScratchFolder Folder("header-collide");
  // A valid SKU that gives SKU_LITE_VALUE. Most cases need it just to be complete; "type and SKU"
  // collides with it.
  const std::string Sku = R"({"ids": [1], "value": "0x10", "name": "Lite"})";
  const std::string Point = R"({"fields": [{"name": "Duty", "type": "UINT16"}]})";
  struct CASE {
    const char *Name;
    std::string Description;
    // Searched for right after the "kovdb header: board.json: " prefix. It may stop early: the
    // MODE_Fast case ends at "is given to" and so leaves open which origin is named first.
    std::string Refusal;
  };
  // How names meet: label "sku-widget-lite" gives SKU_WIDGET_LITE_GUID_VALUE, and so does the GUID
  // of SKU "Widget-Lite". Field names count too, because a macro with the same name would rewrite
  // the field. An enumeration value is joined to its type by an underscore, so _Fast of MODE
  // becomes MODE__Fast and is refused for the double underscore.
  const CASE Cases[] = {
      {"blob and SKU GUID",
       Family(R"([{"ids": [1], "value": "0x10", "name": "Widget-Lite",
                   "guid": "6B0E5B7A-3C1D-4E2F-9A8B-7C6D5E4F3A21"}])",
              "[" + Blob("sku-widget-lite", GUID_A) + "]"),
       "the C name SKU_WIDGET_LITE_GUID_VALUE is given to blob \"sku-widget-lite\" and to SKU "
       "\"Widget-Lite\" (its GUID): rename one of them"},
      {"two labels",
       Family("[" + Sku + "]",
              "[" + Blob("fan-curve", GUID_A) + ", " + Blob("Fan Curve", GUID_B) + "]"),
       "the C name FAN_CURVE_GUID is given to blob \"fan-curve\" and to blob \"Fan Curve\""},
      {"two SKU names", Family(R"([{"ids": [1], "value": "0x10", "name": "Widget-Lite"},
                  {"ids": [2], "value": "0x20", "name": "widget lite"}])"),
       "the C name SKU_WIDGET_LITE_VALUE is given to SKU \"Widget-Lite\" and to SKU \"widget "
       "lite\""},
      {"type and SKU", Family("[" + Sku + "]", "[]", R"({"SKU_LITE_VALUE": )" + Point + "}"),
       "the C name SKU_LITE_VALUE is given to SKU \"Lite\" and to type SKU_LITE_VALUE"},
      {"enumeration value and type",
       Family("[" + Sku + "]", "[]",
              R"({"MODE": {"enum": "UINT8", "values": {"Fast": 1}}, "MODE_Fast": )" + Point + "}"),
       "the C name MODE_Fast is given to"},
      {"field and blob constant",
       Family("[" + Sku + "]", "[" + Blob("fan-curve", GUID_A) + "]",
              R"({"T": {"fields": [{"name": "FAN_CURVE_GUID", "type": "UINT8"}]}})"),
       "the C name FAN_CURVE_GUID is given to blob \"fan-curve\" and to field FAN_CURVE_GUID of T"},
      {"field and type",
       Family("[" + Sku + "]", "[]",
              R"({"POINT": )" + Point +
                  R"(, "T": {"fields": [{"name": "POINT", "type": "POINT"}]}})"),
       "the C name POINT is given to type POINT and to field POINT of T"},
      {"field and flag constant",
       Family("[" + Sku + "]", "[]",
              R"({"T": {"fields": [{"name": "F", "type": "UINT8", "flags": {"On": {"mask": "1"}}},
                                   {"name": "T_F_On_MASK", "type": "UINT8"}]}})"),
       "the C name T_F_On_MASK is given to flag On of T.F and to field T_F_On_MASK of T"},
      {"default and field constant",
       Family("[" + Sku + "]", "[]",
              R"({"T": {"fields": [{"name": "A", "type": "UINT8", "default": 3}]},
                  "T_A": {"fields": [{"name": "DEFAULT", "type": "UINT8"}]},
                  "T_A_DEFAULT": {"fields": [{"name": "X", "type": "UINT8"}]}})"),
       "the C name T_A_DEFAULT is given to"},
      {"reserved type", Family("[" + Sku + "]", "[]", R"({"_Point": )" + Point + "}"),
       "the C name _Point of type _Point starts with an underscore, which C and C++ reserve to "
       "the compiler: rename it"},
      {"reserved value",
       Family("[" + Sku + "]", "[]", R"({"MODE": {"enum": "UINT8", "values": {"_Fast": 1}}})"),
       "the C name MODE__Fast of value _Fast of MODE holds two underscores in a row"},
      {"reserved field",
       Family("[" + Sku + "]", "[]", R"({"T": {"fields": [{"name": "_x", "type": "UINT8"}]}})"),
       "the C name _x of field _x of T starts with an underscore"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    WriteText(Folder / "board.json", Case.Description);
    // Whatever is found after the run was then written by this run. Removing a file that does not
    // exist is no error.
    std::filesystem::remove(Folder / "out.h");
    const kov::test::KovdbRun Run = kov::test::RunKovdb(Folder, "header board.json -o out.h");
    EXPECT_EQ(Run.ExitCode, 2) << Run.Err;
    EXPECT_TRUE(kov::test::Contains(Run.Err, "kovdb header: board.json: " + Case.Refusal))
        << Run.Err;
    EXPECT_FALSE(std::filesystem::exists(Folder / "out.h"));
    EXPECT_TRUE(Run.Out.empty()) << Run.Out;
  }
  // The counterpart of the cases: the same SKU and blob helpers without a clash must succeed,
  // which shows that the refusals come from the names and not from the shape of the description.
  WriteText(Folder / "board.json", Family("[" + Sku + "]", "[" + Blob("fan-curve", GUID_A) + "]"));
  const kov::test::KovdbRun Run = kov::test::RunKovdb(Folder, "header board.json -o out.h");
  EXPECT_EQ(Run.ExitCode, 0) << Run.Err;
  EXPECT_TRUE(kov::test::Contains(Run.Out, "out.h: C header of board.json: 1 blob GUID, 1 SKU, "
                                           "0 types, "))
      << Run.Out;
}

// Every identifier a #define, typedef or static declaration of Header introduces.
std::vector<std::string> DefinedNames(const std::string &Header) {
  std::vector<std::string> Names;
  // Group 1 is the word after one of four openings; a typedef counts here in its struct form, with
  // the tag right behind it.
  const std::regex Definition(
      R"((?:#define|typedef struct|static const EFI_GUID|static inline BOOLEAN)\s+([A-Za-z0-9_]+))");
  // The iterator keeps a pointer to Definition, so the regex must outlive the loop. A
  // default-constructed iterator marks the end.
  for (std::sregex_iterator At(Header.begin(), Header.end(), Definition), End; At != End; ++At) {
    Names.push_back((*At)[1].str());
  }
  return Names;
}

// IDs from 0, to the largest ID, single IDs, the whole range; labels and names that start with
// a digit or hold runs of other characters; defaults of every kind. The header compiles at
// -Wall -Wextra -Werror everywhere with every predicate called on every integer type, holds no
// reserved name, and each predicate answers as the description says.
TEST(BoardHeader, IdsFromZeroAndOddNames_CompileEverywhereAndAnswerRight) {
  ScratchFolder Folder("header-ids");
  const std::string Description = Family(
      R"([{"ids": ["0-1"], "value": "0x10", "name": "1st--Rev"},
          {"ids": [2, "5-6"], "value": "0x20", "name": "rev_2_", "guid": ")" +
          std::string(GUID_A) + R"("},
          {"ids": ["7-4294967295"], "value": "0x30"},
          {"value": "0x40", "name": "Fallback"}])",
      "[" + Blob("1st-panel", GUID_A) + ", " + Blob("--edge--", GUID_B) + R"(,
        {"label": "cfg", "guid": "3F4E5D6C-7B8A-4998-A7B6-C5D4E3F2A1B2", "type": "CFG",
         "value": {}}])",
      R"({"MODE": {"enum": "INT8", "values": {"Slow": -1, "Fast": 1}},
          "CFG": {"fields": [
            {"name": "Count", "type": "UINT32", "default": 4294967295},
            {"name": "Level", "type": "INT16", "default": -32768},
            {"name": "Mode", "type": "MODE", "default": "Slow"},
            {"name": "On", "type": "BOOLEAN", "default": true},
            {"name": "Id", "type": "EFI_GUID", "default": ")" +
          std::string(GUID_B) + R"("},
            {"name": "Name", "type": "CHAR8", "count": 8, "default": "a\"b?\\"},
            {"name": "Wide", "type": "CHAR16", "count": 3, "default": "\u00e9"},
            {"name": "Steps", "type": "UINT8", "count": 3, "default": [1, 2, 255]},
            {"name": "Big", "type": "INT64", "default": "-9223372036854775808"}]}})",
      R"(, "fallback": "Fallback")");
  // The file name starts with a digit on purpose: behind the KOVDB_BOARD_ prefix, 1X_FAMILY is
  // still a valid guard.
  kov::kovdb::BoardResult Result =
      kov::kovdb::ParseBoardDescription(Description, "1x-family.json", "");
  ASSERT_TRUE(Result.Family) << Result.Error;
  const std::string Header = HeaderOf(Result);
  for (const std::string &Name : DefinedNames(Header)) {
    // The cast is needed because std::isdigit is undefined for a negative char.
    EXPECT_TRUE(Name[0] != '_' && !std::isdigit(static_cast<unsigned char>(Name[0])) &&
                Name.find("__") == std::string::npos)
        << Name;
  }
  // Runs of other characters shrink to one underscore and vanish at the ends: "1st--Rev" gives
  // 1ST_REV and "--edge--" gives EDGE. BLOB_ goes before a label that starts with a digit. Octal
  // escapes always end after three digits, so the next character is not absorbed, and \077 keeps
  // question marks from forming a trigraph. The lowest INT64 is written as a subtraction because
  // 9223372036854775808 does not fit a signed literal.
  for (const char *Part :
       {"#ifndef KOVDB_BOARD_1X_FAMILY_H", "BLOB_1ST_PANEL_GUID_VALUE", "#define EDGE_GUID_VALUE",
        "SKU_1ST_REV_HAS_ID", "SKU_REV_2_HAS_ID",
        "#define KOVDB_BOARD_ID_FW_CFG_FILE \"opt/kov/board-id\"",
        "#define KOVDB_BOARD_ID_MASK 0xFFFFFFFFu", "#define CFG_Name_DEFAULT \"a\\042b\\077\\134\"",
        "#define CFG_Wide_DEFAULT {0xE9u, 0x0u, 0x0u}",
        "#define CFG_Big_DEFAULT (-9223372036854775807LL - 1)"}) {
    EXPECT_TRUE(kov::test::Contains(Header, Part)) << Part << "\nin:\n" << Header;
  }
  // Every constant used, every predicate called with each integer type a caller may hold.
  const std::string Uses = R"(#include "board.h"
int Use(UINT8 Small, UINT32 Id, UINT64 Wide, int Plain);
int Use(UINT8 Small, UINT32 Id, UINT64 Wide, int Plain) {
  static const UINT8 Steps[3] = CFG_Steps_DEFAULT;
  static const CHAR16 Wide16[3] = CFG_Wide_DEFAULT;
  static const EFI_GUID Guid = CFG_Id_DEFAULT;
  const char *Name = CFG_Name_DEFAULT;
  return SKU_1ST_REV_HAS_ID(Small) + SKU_1ST_REV_HAS_ID(Id) + SKU_1ST_REV_HAS_ID((UINT32)Wide) +
         SKU_1ST_REV_HAS_ID((UINT32)Plain) + SKU_REV_2_HAS_ID(Small) + SKU_REV_2_HAS_ID(Id) +
         SKU_00000030_HAS_ID(Small) + SKU_00000030_HAS_ID(Id) + SKU_1ST_REV_HAS_ID(0) +
         (int)SKU_00000030_VALUE + (int)SKU_FALLBACK_VALUE + (int)KOVDB_BOARD_ID_SOURCE +
         (int)KOVDB_BOARD_ID_MASK + (int)KOVDB_BOARD_ID_SHIFT + (int)KOVDB_BOARD_ID_MAX +
         Steps[2] + Wide16[0] + (int)Guid.Data1 + Name[0] + KOVDB_BOARD_ID_FW_CFG_FILE[0] +
         (int)CFG_Count_DEFAULT + CFG_Level_DEFAULT + CFG_Mode_DEFAULT + CFG_On_DEFAULT +
         (int)CFG_Big_DEFAULT + BLOB_1ST_PANEL_GUID.Data2 + EDGE_GUID.Data3 + CFG_GUID.Data1;
}
)";
  // Uses is the whole unit, so the empty Prelude plays no part. Ranges that begin at 0 or end at
  // 4294967295 matter here: gcc's -Wextra warns about an unsigned comparison that is always true,
  // and -Werror would reject it.
  EXPECT_EQ(CompileEverywhere(Folder, Header, "", Uses), "");
  // The answers, from a program built with the header.
  WriteText(Folder / "answers.c", R"(#include "board.h"
#include <stdio.h>
int main(void) {
  const UINT32 Ids[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 4294967295u};
  unsigned Index;
  for (Index = 0; Index < sizeof Ids / sizeof Ids[0]; ++Index) {
    printf("%u:%d%d%d ", Ids[Index], SKU_1ST_REV_HAS_ID(Ids[Index]), SKU_REV_2_HAS_ID(Ids[Index]),
           SKU_00000030_HAS_ID(Ids[Index]));
  }
  return 0;
}
)");
  std::string Output;
  ASSERT_EQ(RunCommand(Folder,
                       "gcc -m32 -std=c11 -Wall -Wextra -Werror -o " + (Folder / "answers") + " " +
                           (Folder / "answers.c"),
                       &Output),
            0)
      << Output;
  ASSERT_EQ(RunCommand(Folder, Folder / "answers", &Output), 0);
  // ID 5 lies in the "5-6" range of the second SKU, hence 010. IDs 3 and 4 belong to no listed
  // range and give 000: the predicates do not answer for the fallback SKU.
  EXPECT_EQ(Output, "0:100 1:100 2:010 3:000 4:000 5:010 6:010 7:001 8:001 4294967295:001 ");
  // The whole range: a predicate that needs no comparison.
  kov::kovdb::BoardResult Whole = kov::kovdb::ParseBoardDescription(
      Family(R"([{"ids": ["0-4294967295"], "value": "0x10", "name": "All"}])"), "all.json", "");
  ASSERT_TRUE(Whole.Family) << Whole.Error;
  // With each 32-bit ID included, the predicate must still compile without a warning about an
  // unused parameter or an always-true comparison.
  EXPECT_EQ(CompileEverywhere(Folder, HeaderOf(Whole), "",
                              "#include \"board.h\"\nint Use(UINT32 Id);\nint Use(UINT32 Id) "
                              "{ return SKU_ALL_HAS_ID(Id); }\n"),
            "");
}

} // namespace
