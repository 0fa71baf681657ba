// Tests of the image tools as programs: usage, error paths on missing, truncated and malformed
// inputs (a clear message and exit status 2), a check that finds a difference (status 1), and the
// whole chain PE32 -> TE -> FFS -> FV on the PE32 fixture, as the firmware build runs it.
#include "host/image/ImageFormats.h"
#include "host/support/Subprocess.h"
#include "host/support/ToolSupport.h"
#include "tests/host/image/PeFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace kov::image {
namespace {

using test::PeFixture;
using namespace kov::support;

// The codes users and build systems rely on: 1 only where a check found a difference, 2 for bad
// usage and bad input alike.
static_assert(EXIT_OK == 0 && EXIT_CHECK_FAILED == 1 && EXIT_USAGE == 2);

// What one finished tool process left: its exit status and its text.
struct RUN {
  int Status;
  std::string Output; // stdout and stderr
};

// Gives each test a directory of its own with the PE32 fixture in it, and runs the tools there as
// separate processes. A tool's results reach the test only through its exit status, its output and
// the files it writes, so the steps of a chain are joined by file names.
class ImageTools : public ::testing::Test {
protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name of the
    // directory it creates.
    char Template[] = "/tmp/kov-image-tools-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
    // An ASSERT inside Write leaves only Write; this wrapper is what stops the set-up, and the
    // tests wrap their calls for the same reason.
    ASSERT_NO_FATAL_FAILURE(Write("fixture.efi", PeFixture().Build()));
  }
  void TearDown() override {
    // With an error code the removal does not throw on a file system error, so a leftover
    // directory does not fail a test.
    std::error_code Ignored;
    std::filesystem::remove_all(Dir, Ignored);
  }

  std::string Path(const std::string &Name) const { return Dir + "/" + Name; }
  void Write(const std::string &Name, const Bytes &Data) {
    std::string Error;
    ASSERT_TRUE(WriteFileBytes(Path(Name), Data, Error)) << Error;
  }
  Bytes Read(const std::string &Name) const {
    Bytes Data;
    std::string Error;
    // On a failed read the test is marked failed but goes on with empty data.
    EXPECT_TRUE(ReadFileBytes(Path(Name), Data, Error)) << Error;
    return Data;
  }
  // Runs a tool with arguments in which "@name" stands for a file of the test directory.
  RUN Run(const std::string &Tool, const std::vector<std::string> &Args) const {
    std::vector<std::string> Command = {Tool};
    for (const std::string &Arg : Args) {
      // Only a leading "@" is replaced: "@x.te" becomes the directory, a slash and x.te, and "@"
      // alone becomes the directory itself. A path inside an option, such as "/out:", has to be
      // built with Path.
      Command.push_back(!Arg.empty() && Arg[0] == '@' ? Path(Arg.substr(1)) : Arg);
    }
    ProgramOptions Both;
    // Errors are captured with the normal output, so a test finds a message without caring which
    // stream carried it.
    Both.Errors = StandardError::Captured;
    const ProgramRun Ran = RunProgram(Command, Both);
    return RUN{Ran.Status, Ran.Output};
  }

  std::string Dir;
};

TEST_F(ImageTools, Help_PrintsUsageAndSucceeds_BadUsage_ExitsTwoWithUsage) {
  const char *const Tools[] = {KOV_TOOL_PE2TE, KOV_TOOL_REBASE, KOV_TOOL_FFS,
                               KOV_TOOL_FV,    KOV_TOOL_CHECK,  KOV_TOOL_REPORT};
  for (const char *Tool : Tools) {
    RUN Help = Run(Tool, {"--help"});
    EXPECT_EQ(Help.Status, 0) << Tool;
    EXPECT_NE(Help.Output.find("usage:"), std::string::npos) << Tool;
    RUN None = Run(Tool, {});
    EXPECT_EQ(None.Status, EXIT_USAGE) << Tool << ": " << None.Output;
    EXPECT_NE(None.Output.find("error:"), std::string::npos) << Tool;
    // The input file exists, so a missing file cannot be what the tool complains of; the message
    // has to name the option.
    RUN Unknown = Run(Tool, {"--no-such-option", "@fixture.efi"});
    EXPECT_EQ(Unknown.Status, EXIT_USAGE) << Tool << ": " << Unknown.Output;
    EXPECT_NE(Unknown.Output.find("--no-such-option"), std::string::npos) << Tool;
  }
}

TEST_F(ImageTools, MissingTruncatedOrMalformedInput_FailsWithAClearMessage) {
  const Bytes Pe = PeFixture().Build();
  // The cut leaves the first 256 bytes, so the file begins as a PE32 does but lacks the rest.
  ASSERT_NO_FATAL_FAILURE(Write("truncated.efi", Bytes(Pe.begin(), Pe.begin() + 0x100)));
  ASSERT_NO_FATAL_FAILURE(Write("fixture.te", PeFixture().BuildTe()));
  Bytes BadTe = PeFixture().BuildTe();
  // Damages the first byte of the "VZ" signature and nothing else.
  BadTe[0] = 'X';
  ASSERT_NO_FATAL_FAILURE(Write("bad.te", BadTe));
  Bytes UnknownReloc = PeFixture().BuildTe();
  // The relocation block starts with an 8-byte header, so this replaces its first entry. The top
  // four bits of an entry are its type and the low twelve an offset: 0xA1D1 is type 10, the 64-bit
  // fix-up, at offset 0x1D1.
  test::Put16(UnknownReloc, test::TeOffsetOf(PeFixture::RELOC_RVA) + 8, 0xA000 | 0x1D1);
  ASSERT_NO_FATAL_FAILURE(Write("dir64.te", UnknownReloc));
  Bytes File;
  std::string Error;
  // The file is built intact first, so each damaged copy below has just one thing wrong with it.
  ASSERT_TRUE(
      BuildPeimFile(KOV_CONFIG_DATABASE_PEIM_FILE_GUID, PeFixture().BuildTe(), "X", File, Error));
  Bytes BadFile = File;
  // One flipped bit leaves the length right, so only a checksum can notice it.
  BadFile[100] ^= 1;
  ASSERT_NO_FATAL_FAILURE(Write("badsum.ffs", BadFile));
  // One byte short, the file no longer holds the size its own header states.
  ASSERT_NO_FATAL_FAILURE(Write("short.ffs", Bytes(File.begin(), File.end() - 1)));
  struct CASE {
    const char *Tool;
    std::vector<std::string> Args;
    const char *Expected;
  };
  // Every row ends in status 2, so the expected text is what shows that the tool stopped for the
  // intended reason. 0x1FFFFFFFF needs 33 bits, and 12abc has a valid start but a bad tail. The
  // row with base 0xFFF00004 also names the short file, so the base must be judged first. The last
  // three pass a device that would never end or, with "@", the test directory.
  const CASE Cases[] = {
      {KOV_TOOL_PE2TE, {"@missing.efi", "-o", "@x.te"}, "cannot open"},
      {KOV_TOOL_PE2TE, {"@truncated.efi", "-o", "@x.te"}, "truncated"},
      {KOV_TOOL_PE2TE, {"@fixture.te", "-o", "@x.te"}, "not a PE32"},
      {KOV_TOOL_PE2TE, {"@fixture.efi", "-o", "@no/such/dir/x.te"}, "cannot create"},
      {KOV_TOOL_REBASE, {"@bad.te", "--address", "0x1000", "-o", "@x.te"}, "VZ"},
      {KOV_TOOL_REBASE, {"@dir64.te", "--address", "0x1000", "-o", "@x.te"}, "type 10"},
      {KOV_TOOL_REBASE, {"@fixture.te", "--address", "0x1FFFFFFFF", "-o", "@x.te"}, "32-bit"},
      {KOV_TOOL_REBASE, {"@fixture.te", "--address", "12abc", "-o", "@x.te"}, "32-bit"},
      {KOV_TOOL_REBASE,
       {"@fixture.te", "--address-file", "@missing.txt", "-o", "@x.te"},
       "cannot open"},
      {KOV_TOOL_FFS, {"@bad.te", "-o", "@x.ffs"}, "VZ"},
      {KOV_TOOL_FFS, {"@fixture.te", "--name", "not-a-guid", "-o", "@x.ffs"}, "not a GUID"},
      {KOV_TOOL_FFS, {"@fixture.te", "--ui", "tab\tname", "-o", "@x.ffs"}, "printable"},
      {KOV_TOOL_FV, {"@badsum.ffs", "-o", "@x.fv"}, "checksum"},
      {KOV_TOOL_FV, {"@short.ffs", "-o", "@x.fv"}, "truncated"},
      {KOV_TOOL_FV, {"--base", "0xFFF00004", "@short.ffs", "-o", "@x.fv"}, "8-byte aligned"},
      {KOV_TOOL_CHECK, {"image", "@truncated.efi"}, "truncated"},
      {KOV_TOOL_CHECK, {"image", "@missing.efi"}, "cannot open"},
      {KOV_TOOL_REPORT, {"--dir", "@nothing-here"}, "cannot open"},
      {KOV_TOOL_PE2TE, {"/dev/zero", "-o", "@x.te"}, "not a regular file"},
      {KOV_TOOL_FFS, {"@", "-o", "@x.ffs"}, "not a regular file"},
      {KOV_TOOL_FV, {"/dev/zero", "-o", "@x.fv"}, "not a regular file"},
  };
  for (const CASE &Case : Cases) {
    // A tool that accepted its input would show here as status 0, with its whole output in the
    // failure message.
    const RUN Result = Run(Case.Tool, Case.Args);
    EXPECT_EQ(Result.Status, EXIT_USAGE)
        << Case.Tool << " " << Case.Args[0] << ": " << Result.Output;
    EXPECT_NE(Result.Output.find(Case.Expected), std::string::npos)
        << Case.Tool << " " << Case.Args[0] << ": " << Result.Output;
  }
}

// Placing an image is circular: the volume needs a TE rebased to its final address, and that
// address comes from laying out the volume. The test breaks the circle as a build does, by packing
// the unplaced image, asking for the address, rebasing and packing again.
TEST_F(ImageTools, FirmwareChain_RebasesTheTeImageToWhereItLandsInTheVolume) {
  ASSERT_EQ(Run(KOV_TOOL_PE2TE, {"@fixture.efi", "-o", "@unplaced.te"}).Status, 0);
  ASSERT_EQ(Run(KOV_TOOL_FFS, {"@unplaced.te", "-o", "@unplaced.ffs"}).Status, 0);
  // An unrebased image is refused, naming the address it needs.
  const RUN Refused = Run(KOV_TOOL_FV, {"--base", "0xFFF00000", "-o", "@x.fv", "@unplaced.ffs"});
  EXPECT_EQ(Refused.Status, EXIT_USAGE);
  EXPECT_NE(Refused.Output.find("--address 0xFFF0006C"), std::string::npos) << Refused.Output;
  // No volume is asked for here, only the address, so the unrebased image is accepted. The answer
  // stays right only if the rebased file is laid out the same way, which the TeIsRebasedFor check
  // below confirms.
  ASSERT_EQ(Run(KOV_TOOL_FV,
                {"--base", "0xFFF00000", "--te-address-out", "@address.txt", "@unplaced.ffs"})
                .Status,
            0);
  const Bytes Address = Read("address.txt");
  // The file holds one line of text, the same address the refusal named, and the rebase tool reads
  // it back through --address-file.
  EXPECT_EQ(std::string(Address.begin(), Address.end()), "0xFFF0006C\n");
  const RUN Rebased =
      Run(KOV_TOOL_REBASE, {"@unplaced.te", "--address-file", "@address.txt", "-o", "@placed.te"});
  ASSERT_EQ(Rebased.Status, 0) << Rebased.Output;
  // The count shows that the relocations were really applied; a tool that only changed the
  // header's base would report success as well.
  EXPECT_NE(Rebased.Output.find("3 fix-ups"), std::string::npos) << Rebased.Output;
  ASSERT_EQ(Run(KOV_TOOL_FFS, {"@placed.te", "-o", "@placed.ffs"}).Status, 0);
  const RUN Built = Run(KOV_TOOL_FV, {"--base", "0xFFF00000", "-o", "@volume.fv", "@placed.ffs"});
  ASSERT_EQ(Built.Status, 0) << Built.Output;
  const Bytes Fv = Read("volume.fv");
  TeLocation Location;
  std::string Error;
  ASSERT_TRUE(FindTeInFv(Fv, KOV_CONFIG_DATABASE_PEIM_FILE_GUID, Location, Error)) << Error;
  // Checks the image against the place where it was found in the finished volume, not against the
  // address the tool printed.
  EXPECT_TRUE(TeIsRebasedFor(Location, 0xFFF00000));
  const Bytes Te = Read("placed.te");
  // Compares as many bytes as the TE file has, starting at its offset in the volume: packing must
  // not alter the image.
  EXPECT_TRUE(std::equal(Te.begin(), Te.end(), Fv.begin() + Location.TeOffset));
  const Bytes Ffs = Read("placed.ffs");
  // The same holds for the whole FFS file around it.
  EXPECT_TRUE(std::equal(Ffs.begin(), Ffs.end(), Fv.begin() + Location.FileOffset));
  // kov-fv --rebase does the same in one step.
  ASSERT_EQ(Run(KOV_TOOL_FV, {"--rebase", "-o", "@direct.fv", "@unplaced.ffs"}).Status, 0);
  EXPECT_EQ(Read("direct.fv"), Fv);
}
// The size report passes at its goal and fails one byte under it, after printing the figures;
// a map, lld map or archive list named but unreadable fails as bad input (2), whatever the
// goal says, also after the figures, so a caller can tell "too big" from "not measured".
TEST_F(ImageTools, ImageReport_OverGoalOrUnreadableFile_TwoStatusesAfterTheFigures) {
  ASSERT_EQ(Run(KOV_TOOL_PE2TE, {"@fixture.efi", "-o", "@fixture.te"}).Status, 0);
  // An empty map can be read, so in the rows that name it any status 2 has to come from the other
  // file.
  ASSERT_NO_FATAL_FAILURE(Write("empty.map", Bytes()));
  const std::string Size = std::to_string(Read("fixture.te").size());
  // The size itself is the largest goal that fails nothing here, and one byte less is the smallest
  // step over it, so the pair pins down the comparison at its edge.
  const std::string Under = std::to_string(Read("fixture.te").size() - 1);
  struct CASE {
    std::string Goal;
    std::vector<std::string> Extra;
    int Status;
    std::string Verdict;
    const char *Message; // on stderr when the status is 2
  };
  // The rows with Under and a missing file would deserve status 1 for the size and 2 for the file;
  // 2 has to win, while the verdict on the size is still printed.
  const CASE Cases[] = {
      {Size, {}, 0, "within by 0", nullptr},
      {Under, {}, EXIT_CHECK_FAILED, "OVER by 1", nullptr},
      {Size, {"--map", "@missing.map"}, EXIT_USAGE, "within by 0", "linker map"},
      {Under, {"--map", "@missing.map"}, EXIT_USAGE, "OVER by 1", "linker map"},
      {Size, {"--map", "@empty.map", "--lldmap", "@missing.lldmap"}, EXIT_USAGE, "within by 0",
       "lld map"},
      {Under, {"--map", "@empty.map", "--archives", "@missing.list"}, EXIT_USAGE, "OVER by 1",
       "archive list"},
      {Size, {"--map", "@empty.map"}, 0, "within by 0", nullptr},
  };
  for (const CASE &Case : Cases) {
    // The report finds fixture.te from the directory, given as "@", and the module name.
    std::vector<std::string> Args = {"--dir", "@", "--module", "fixture", "--goal", Case.Goal};
    Args.insert(Args.end(), Case.Extra.begin(), Case.Extra.end());
    const RUN Report = Run(KOV_TOOL_REPORT, Args);
    const std::string Label = Case.Goal + (Case.Extra.empty() ? "" : " " + Case.Extra.back());
    EXPECT_EQ(Report.Status, Case.Status) << Label << ": " << Report.Output;
    // The verdict is looked for in each row, including those with status 2, which shows that the
    // figures come out even when an input cannot be read.
    EXPECT_NE(Report.Output.find("(goal " + Case.Goal + ": " + Case.Verdict + ")"),
              std::string::npos)
        << Label << ": " << Report.Output;
    EXPECT_NE(Report.Output.find("TE sections"), std::string::npos) << Label << ": " << Report.Output;
    // Compares two truth values: the FAIL line must be there when the goal is one byte under and
    // must be absent otherwise, whatever the status is.
    EXPECT_EQ(Report.Output.find("FAIL: fixture.te is " + Size + " bytes, over its goal of " +
                                 Case.Goal) != std::string::npos,
              Case.Goal == Under)
        << Label << ": " << Report.Output;
    if (Case.Message != nullptr) {
      EXPECT_NE(Report.Output.find(std::string("error: ") + Case.Message), std::string::npos)
          << Label << ": " << Report.Output;
    }
  }
}

TEST_F(ImageTools, ImageCheck_FixtureObeysTheRules_WritableSectionFailsNamingIt) {
  const RUN Good = Run(KOV_TOOL_CHECK, {"image", "--objdump", KOV_LLVM_OBJDUMP, "--stamp",
                                        "@ok.stamp", "@fixture.efi"});
  EXPECT_EQ(Good.Status, 0) << Good.Output;
  EXPECT_NE(Good.Output.find("all image rules hold"), std::string::npos) << Good.Output;
  // The stamp tells a build system that the check passed, so it must exist after a success.
  EXPECT_FALSE(Read("ok.stamp").empty());
  PeFixture Writable;
  // The only change from the image that passed is the write flag on .rdata, so the refusal can
  // have no other cause.
  Writable.RdataCharacteristics |= IMAGE_SCN_MEM_WRITE;
  ASSERT_NO_FATAL_FAILURE(Write("writable.efi", Writable.Build()));
  const RUN Bad = Run(KOV_TOOL_CHECK, {"image", "--objdump", KOV_LLVM_OBJDUMP, "--stamp",
                                       "@bad.stamp", "@writable.efi"});
  EXPECT_EQ(Bad.Status, EXIT_CHECK_FAILED);
  EXPECT_NE(Bad.Output.find("section .rdata is writable"), std::string::npos) << Bad.Output;
  // A nonzero result means the file is not there. A stamp left behind by a failed check would let
  // the next build skip it.
  EXPECT_NE(access(Path("bad.stamp").c_str(), F_OK), 0);
}

// The rules as the firmware build applies them, on what the real toolchain emits for code that
// breaks them: the offender is named in each case.
TEST_F(ImageTools, ImageCheck_RealToolchainOutputBreakingTheRules_IsRefusedNamingTheOffender) {
  if (std::string(KOV_CLANGXX).empty() || std::string(KOV_LLD_LINK).empty() ||
      std::string(KOV_LLVM_NM).empty()) {
    GTEST_SKIP() << "clang++, lld-link or llvm-nm not found";
  }
  // Each construct breaks one rule. Initialised needs code run at start-up, which puts a pointer
  // in .CRT$XCU. Initialised and Counter are two 4-byte integers without a constant value, the 8
  // bytes of .bss. IA-32 has no instruction for a full 64-bit division, so Divide calls __aulldiv.
  const std::string Objects =
      "typedef unsigned long long U64;\n"
      "extern \"C\" int Probe();\n"
      "int Initialised = Probe();\n"
      "int Counter;\n"
      "extern \"C\" U64 Divide(U64 A, U64 B) { Counter++; return A / B; }\n";
  ASSERT_NO_FATAL_FAILURE(Write("rules.cpp", Bytes(Objects.begin(), Objects.end())));
  // Compiled but not linked: Probe has no definition, and the check of objects works before a link
  // would miss it.
  ASSERT_EQ(Run(KOV_CLANGXX, {"--target=i686-pc-windows-msvc", "-ffreestanding", "-Oz", "-c",
                              "@rules.cpp", "-o", "@rules.obj"})
                .Status,
            0);
  const RUN Objs = Run(KOV_TOOL_CHECK, {"objects", "--nm", KOV_LLVM_NM, "--objdump",
                                        KOV_LLVM_OBJDUMP, "@rules.obj"});
  // All three offenders are expected from one run, so the check may not stop at the first it
  // finds.
  EXPECT_EQ(Objs.Status, EXIT_CHECK_FAILED) << Objs.Output;
  EXPECT_NE(Objs.Output.find("rules.obj calls compiler helper __aulldiv"), std::string::npos)
      << Objs.Output;
  EXPECT_NE(Objs.Output.find("section .CRT$XCU is a constructor"), std::string::npos)
      << Objs.Output;
  EXPECT_NE(Objs.Output.find("rules.obj: section .bss holds 8 bytes"), std::string::npos)
      << Objs.Output;

  // The compiler refers to _fltused in code that uses floating point, and without default
  // libraries nothing else would define it. As a variable that is not const it also gives the
  // image the writable .data section expected below.
  const std::string Float =
      "extern \"C\" int _fltused = 0;\n"
      "extern \"C\" unsigned Entry(unsigned A) { return (unsigned)(A * 1.5); }\n";
  ASSERT_NO_FATAL_FAILURE(Write("float.cpp", Bytes(Float.begin(), Float.end())));
  // Without SSE the multiplication by 1.5 has to use x87 instructions, the ones the check must
  // name.
  ASSERT_EQ(Run(KOV_CLANGXX, {"--target=i686-pc-windows-msvc", "-ffreestanding", "-Oz", "-mno-sse",
                              "-c", "@float.cpp", "-o", "@float.obj"})
                .Status,
            0);
  // The two paths go through Path because the "@" form is replaced only at the start of an
  // argument, and /out: comes before it.
  const RUN Link =
      Run(KOV_LLD_LINK, {"/nologo", "/nodefaultlib", "/subsystem:efi_boot_service_driver",
                         "/entry:Entry", "/driver", "/align:32", "/filealign:32",
                         "/out:" + Path("float.efi"), Path("float.obj")});
  ASSERT_EQ(Link.Status, 0) << Link.Output;
  // The same two faults pass through the linker without complaint; only the check of the finished
  // image reports them.
  const RUN Image = Run(KOV_TOOL_CHECK, {"image", "--objdump", KOV_LLVM_OBJDUMP, "@float.efi"});
  EXPECT_EQ(Image.Status, EXIT_CHECK_FAILED) << Image.Output;
  EXPECT_NE(Image.Output.find("x87 instruction"), std::string::npos) << Image.Output;
  EXPECT_NE(Image.Output.find("section .data is writable"), std::string::npos) << Image.Output;
}

// Constants merged into the code section, as the firmware link lays them out: decoded as
// instructions they break the rules, so the check needs the link map to tell them from code;
// with it they pass, while writable data merged into code is still refused, naming its piece.
TEST_F(ImageTools, ImageCheck_ConstantsMergedIntoCode_AreToldFromCodeByTheLinkMap) {
  if (std::string(KOV_CLANGXX).empty() || std::string(KOV_LLD_LINK).empty()) {
    GTEST_SKIP() << "clang++ or lld-link not found";
  }
  // Bytes D8 to DF open x87 instructions, so the first three table entries look like x87 code to a
  // disassembler. The table's four entries are the 16 bytes the check reports. Without WITH_DATA,
  // Counter is a constant folded into the code and takes no room; with it, Counter is a writable
  // variable with a nonzero start value, which goes to .data.
  const std::string Source =
      "extern \"C\" const unsigned TABLE[4] = {0xDDDDDDDDu, 0xD9D9D9D9u, 0xDFDFDFDFu, 7u};\n"
      "#ifdef WITH_DATA\n"
      "extern \"C\" int Counter = 1;\n"
      "#else\n"
      "const int Counter = 1;\n"
      "#endif\n"
      "extern \"C\" unsigned Entry(unsigned I) { return TABLE[I & 3] + Counter; }\n";
  ASSERT_NO_FATAL_FAILURE(Write("merged.cpp", Bytes(Source.begin(), Source.end())));
  // Compiles and links one variant under its own name, leaving Name.obj, Name.efi and Name.map. It
  // returns nothing so that ASSERT can be used in it, and callers wrap it because such an ASSERT
  // leaves only the lambda.
  const auto Link = [&](const std::string &Name, const std::vector<std::string> &Extra) {
    std::vector<std::string> Compile = {"--target=i686-pc-windows-msvc",
                                        "-ffreestanding",
                                        "-Oz",
                                        "-mno-sse",
                                        "-fdata-sections",
                                        "-c",
                                        "@merged.cpp",
                                        "-o",
                                        "@" + Name + ".obj"};
    // The name selects the variant: only "data" gets the writable Counter.
    if (Name == "data") {
      Compile.push_back("-DWITH_DATA");
    }
    ASSERT_EQ(Run(KOV_CLANGXX, Compile).Status, 0);
    // /merge puts the constants into .text, and /lldmap writes the map that records which input
    // section each piece came from.
    std::vector<std::string> Args = {"/nologo",
                                     "/nodefaultlib",
                                     "/subsystem:efi_boot_service_driver",
                                     "/entry:Entry",
                                     "/driver",
                                     "/align:4",
                                     "/filealign:4",
                                     "/opt:nolldtailmerge",
                                     "/merge:.rdata=.text",
                                     "/lldmap:" + Path(Name + ".map"),
                                     "/out:" + Path(Name + ".efi"),
                                     Path(Name + ".obj")};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    const RUN Linked = Run(KOV_LLD_LINK, Args);
    ASSERT_EQ(Linked.Status, 0) << Linked.Output;
  };
  ASSERT_NO_FATAL_FAILURE(Link("constants", {}));
  // Without a map the table is decoded as instructions and fails the rules, which proves that the
  // pass below is owed to the map.
  const RUN Blind = Run(KOV_TOOL_CHECK, {"image", "--objdump", KOV_LLVM_OBJDUMP, "@constants.efi"});
  EXPECT_EQ(Blind.Status, EXIT_CHECK_FAILED) << Blind.Output;
  EXPECT_NE(Blind.Output.find("x87"), std::string::npos) << Blind.Output;
  const RUN Mapped = Run(KOV_TOOL_CHECK, {"image", "--objdump", KOV_LLVM_OBJDUMP, "--map",
                                          "@constants.map", "@constants.efi"});
  EXPECT_EQ(Mapped.Status, 0) << Mapped.Output;
  // The exact count matters: a check that skipped too much would also pass, and could hide real
  // code.
  EXPECT_NE(Mapped.Output.find("16 bytes of constants told from code"), std::string::npos)
      << Mapped.Output;

  // The linker leaves the merged section's flags as they were: only the map shows the data.
  ASSERT_NO_FATAL_FAILURE(Link("data", {"/merge:.data=.text"}));
  // This time the map works against the image: it shows that a piece of .text came from .data, so
  // the refusal names the input section.
  const RUN Data = Run(KOV_TOOL_CHECK,
                       {"image", "--objdump", KOV_LLVM_OBJDUMP, "--map", "@data.map", "@data.efi"});
  EXPECT_EQ(Data.Status, EXIT_CHECK_FAILED) << Data.Output;
  EXPECT_NE(Data.Output.find("input section .data of"), std::string::npos) << Data.Output;
  // A map of another link is refused rather than trusted.
  const RUN Stale = Run(KOV_TOOL_CHECK, {"image", "--objdump", KOV_LLVM_OBJDUMP, "--map",
                                         "@data.map", "@constants.efi"});
  EXPECT_EQ(Stale.Status, EXIT_CHECK_FAILED) << Stale.Output;
  EXPECT_NE(Stale.Output.find("the map is not of this link"), std::string::npos) << Stale.Output;
}

// A UEFI application as the firmware build links one, for IA-32 (PE32) and X64 (PE32+): the
// application's rules hold with writable data in it; the PEIM's rules refuse it; x87 or SSE
// code in the X64 build is named; a driver is no application. A DXE driver passes the driver's
// rules only without writable data, on either build, and an application is no driver.
TEST_F(ImageTools, ImageCheck_Applications_Ia32AndX64_PassTheApplicationRulesOnly) {
  if (std::string(KOV_CLANGXX).empty() || std::string(KOV_LLD_LINK).empty()) {
    GTEST_SKIP() << "clang++ or lld-link not found";
  }
  // One source gives three programs. NO_DATA leaves only a constant, so nothing is writable.
  // WITH_FLOAT multiplies by 1.5 and needs _fltused for the link. The plain form changes Counter,
  // so its data has to stay writable.
  const std::string Source =
      "#ifdef NO_DATA\n"
      "extern \"C\" const unsigned Counter = 1;\n"
      "extern \"C\" unsigned long long Entry(void *, void *) { return Counter; }\n"
      "#else\n"
      "extern \"C\" int _fltused = 0;\n"
      "extern \"C\" unsigned Counter = 1;\n"
      "#ifdef WITH_FLOAT\n"
      "extern \"C\" unsigned long long Entry(void *, void *) { return (unsigned)(Counter * 1.5); "
      "}\n"
      "#else\n"
      "extern \"C\" unsigned long long Entry(void *, void *) { return Counter++; }\n"
      "#endif\n"
      "#endif\n";
  Write("app.cpp", Bytes(Source.begin(), Source.end()));
  // One row is one build, checked under three sets of rules. Subsystem 10 marks an application and
  // 11 a boot service driver, so each row breaks at least one set by its subsystem alone. The
  // x64driver row has the right subsystem for a driver and fails those rules for its writable
  // Counter; the two -DNO_DATA rows drop that data and pass.
  struct CASE {
    const char *Name;
    const char *Target;
    const char *Machine;
    const char *Subsystem;
    const char *Define;        // -DWITH_FLOAT, -DNO_DATA, or nothing
    int Status;                // of kov-imagecheck application
    const char *Message;       // in its output
    int DriverStatus;          // of kov-imagecheck driver
    const char *DriverMessage; // in its output
  } Cases[] = {
      {"ia32", "i686-pc-windows-msvc", "x86", "efi_application", "", 0, "all image rules hold",
       EXIT_CHECK_FAILED, "subsystem 10 is not EFI boot service driver (11)"},
      {"x64", "x86_64-pc-windows-msvc", "x64", "efi_application", "", 0, "all image rules hold",
       EXIT_CHECK_FAILED, "subsystem 10 is not EFI boot service driver (11)"},
      {"x64float", "x86_64-pc-windows-msvc", "x64", "efi_application", "-DWITH_FLOAT",
       EXIT_CHECK_FAILED, "SSE", EXIT_CHECK_FAILED, "SSE"},
      {"x64driver", "x86_64-pc-windows-msvc", "x64", "efi_boot_service_driver", "",
       EXIT_CHECK_FAILED, "subsystem 11 is not EFI application (10)", EXIT_CHECK_FAILED,
       "is writable"},
      {"ia32driver", "i686-pc-windows-msvc", "x86", "efi_boot_service_driver", "-DNO_DATA",
       EXIT_CHECK_FAILED, "subsystem 11 is not EFI application (10)", 0, "all image rules hold"},
      {"x64driverconst", "x86_64-pc-windows-msvc", "x64", "efi_boot_service_driver", "-DNO_DATA",
       EXIT_CHECK_FAILED, "subsystem 11 is not EFI application (10)", 0, "all image rules hold"},
  };
  for (const CASE &Case : Cases) {
    // Adds the row's name to each failure in this pass, including those from ASSERT lines that
    // print no name.
    SCOPED_TRACE(Case.Name);
    const std::string Name = Case.Name;
    std::vector<std::string> Compile = {std::string("--target=") + Case.Target,
                                        "-ffreestanding",
                                        "-Oz",
                                        "-c",
                                        "@app.cpp",
                                        "-o",
                                        "@" + Name + ".obj"};
    // The float row must keep SSE, since the SSE instructions are what its check has to find; the
    // other rows turn it off so that none can slip in.
    if (std::string(Case.Define) != "-DWITH_FLOAT") {
      Compile.push_back("-mno-sse");
    }
    // An empty define is left out, because an empty argument would reach the compiler as the name
    // of an input file.
    if (Case.Define[0] != 0) {
      Compile.push_back(Case.Define);
    }
    ASSERT_EQ(Run(KOV_CLANGXX, Compile).Status, 0);
    // Machine and subsystem come from the row, so the same object code can be linked as an
    // application or as a driver.
    const RUN Linked =
        Run(KOV_LLD_LINK, {"/nologo", "/nodefaultlib", std::string("/machine:") + Case.Machine,
                           std::string("/subsystem:") + Case.Subsystem, "/entry:Entry",
                           "/base:0x10000000", "/out:" + Path(Name + ".efi"), Path(Name + ".obj")});
    ASSERT_EQ(Linked.Status, 0) << Linked.Output;
    // The application rules allow writable data: the first two rows hold a Counter that changes
    // and still pass.
    const RUN Checked =
        Run(KOV_TOOL_CHECK, {"application", "--objdump", KOV_LLVM_OBJDUMP, "@" + Name + ".efi"});
    EXPECT_EQ(Checked.Status, Case.Status) << Checked.Output;
    EXPECT_NE(Checked.Output.find(Case.Message), std::string::npos) << Checked.Output;
    const RUN AsModule =
        Run(KOV_TOOL_CHECK, {"image", "--objdump", KOV_LLVM_OBJDUMP, "@" + Name + ".efi"});
    // The rules for the module's own image must refuse every row, even the drivers without
    // writable data. The reasons differ from row to row, so only the status is compared.
    EXPECT_NE(AsModule.Status, 0) << AsModule.Output;
    const RUN AsDriver =
        Run(KOV_TOOL_CHECK, {"driver", "--objdump", KOV_LLVM_OBJDUMP, "@" + Name + ".efi"});
    // Checks the same file a third time, so a difference from the results above comes from the
    // rules and not from the build.
    EXPECT_EQ(AsDriver.Status, Case.DriverStatus) << AsDriver.Output;
    EXPECT_NE(AsDriver.Output.find(Case.DriverMessage), std::string::npos) << AsDriver.Output;
  }
}

} // namespace
} // namespace kov::image
