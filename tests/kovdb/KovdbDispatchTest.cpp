// kovdb boot's dispatch on the native build: the database and the board module made from the
// description, dispatched from their volumes in order; --ffs files that cannot run, reported
// with the reason and failing a check; files that are not FFS files refused.
#include "host/image/DepexFormat.h"
#include "host/image/FfsFormat.h"
#include "tests/kovdb/KovdbRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace kov::test;
namespace image = kov::image;

// Prints as 57A40001-1111-4222-8333-444455556601, the last byte 1 becoming "01". The expected
// messages below spell this out, so the bytes and the text must change together.
const EFI_GUID STRAY = {0x57A40001, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 1}};
const EFI_GUID BROKEN = {0x57A40002, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 2}};

// A PEIM file with the given depex body (none when empty) and a user-interface name.
std::string WritePeim(const ScratchFolder &Folder, const std::string &Name, const EFI_GUID &Guid,
                      const image::Bytes &Depex) {
  std::vector<image::FfsSection> Sections;
  // An empty Depex leaves the section out altogether instead of writing one with no data. When
  // present, it comes before the name section.
  if (!Depex.empty()) {
    Sections.emplace_back();
    Sections.back().Type = image::EFI_SECTION_PEI_DEPEX;
    Sections.back().Data = Depex;
  }
  Sections.emplace_back();
  Sections.back().Type = image::EFI_SECTION_USER_INTERFACE;
  Sections.back().Data = image::UserInterfaceString(Name);
  image::Bytes File;
  std::string Error;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns a string. After a failure the helper goes on and still returns a path.
  EXPECT_TRUE(image::BuildFfsFile(Guid, image::EFI_FV_FILETYPE_PEIM, image::FFS_ATTRIB_CHECKSUM,
                                  Sections, File, Error))
      << Error;
  const std::string Path = Folder / (Name + ".ffs");
  EXPECT_TRUE(image::WriteFileBytes(Path, File, Error)) << Error;
  return Path;
}

TEST(KovdbDispatch, BootNative_Default_DatabaseThenBoardModuleFromTheirVolumes) {
  ScratchFolder Folder("dispatch-default");
  KovdbRun Run = RunKovdb(Folder, "boot --native");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Out << Run.Err;
  // Each text is looked for on its own, so the order comes from the row numbers 0 and 1 at the
  // start of the rows. The board module's row is cut off before its GUID, which leaves that value
  // open.
  for (const char *Line :
       {"Dispatch (2 passes over 2 volumes)",
        "   0     1  KovConfigDatabasePeim     2C181BE1-8BAC-4433-873C-E5074CB5A723  native  "
        "EFI_SUCCESS",
        "   1     1  KovBoardLoaderPeim        ",
        "PASS  module KovBoardLoaderPeim returns EFI_SUCCESS",
        "PASS  GetSkuInfo reads the SKU the board module stored", "Result: PASS"}) {
    EXPECT_TRUE(Contains(Run.Out, Line)) << "missing: " << Line << "\n" << Run.Out;
  }

  KovdbRun Json = RunKovdb(Folder, "boot --native --json");
  ASSERT_EQ(Json.ExitCode, 0) << Json.Err;
  const nlohmann::json Report = nlohmann::json::parse(Json.Out);
  const nlohmann::json &Modules = Report["dispatch"]["modules"];
  // Stops here on a wrong count, since indexing a const JSON array past its end is undefined
  // behaviour.
  ASSERT_EQ(Modules.size(), 2u);
  EXPECT_EQ(Modules[0]["name"], "KovConfigDatabasePeim");
  EXPECT_EQ(Modules[0]["depex"], "TRUE END");
  EXPECT_EQ(Modules[1]["name"], "KovBoardLoaderPeim");
  // PUSH gives true only once the PPI with this GUID is installed, so the board module has to wait
  // for it, while the database's TRUE holds at once.
  EXPECT_EQ(Modules[1]["depex"], "PUSH C1176733-159F-42D5-BCB9-320660B17310 END");
  EXPECT_EQ(Modules[1]["status"], "EFI_SUCCESS");
  EXPECT_EQ(Modules[1]["runs"], "native");
  EXPECT_EQ(Modules[1]["file"], Report["boardModule"]["file"]);
  EXPECT_NE(Modules[0]["fileHandle"], Modules[1]["fileHandle"]);
  EXPECT_TRUE(Report["dispatch"]["notDispatched"].empty());
}

// A PEIM that cannot run, and one with a malformed expression, are named with the reason and
// fail a check each; the rest of the boot goes on and passes.
TEST(KovdbDispatch, BootNative_FfsThatCannotRun_NamedWithTheReasonExitOne) {
  ScratchFolder Folder("dispatch-ffs");
  // PUSH takes 17 bytes, one for the opcode and 16 for the GUID, so the AND after it sits at
  // offset 17. It needs two operands and finds the single one pushed, which is the error expected
  // below.
  image::DepexOp Push;
  Push.Opcode = image::EFI_DEP_PUSH;
  Push.Guid = STRAY;
  image::DepexOp And;
  And.Opcode = image::EFI_DEP_AND;
  // The expression is plain TRUE, so dependencies cannot hold this file back. What remains is that
  // it carries just a depex and a name section, with no code to run.
  const std::string Stray = WritePeim(Folder, "Stray", STRAY, image::PeiDepexTrue());
  const std::string Broken =
      WritePeim(Folder, "Broken", BROKEN, image::EncodeDepex({Push, And, image::DepexOp()}));
  // Gives the option twice in one command, once with a space and once with '=', so both forms and
  // the repetition are covered.
  KovdbRun Run = RunKovdb(Folder, "boot --native --ffs " + Stray + " --ffs=" + Broken);
  EXPECT_EQ(Run.ExitCode, 1) << Run.Out << Run.Err;
  for (const char *Line :
       {"not dispatched: Stray (57A40001-1111-4222-8333-444455556601): no native module "
        "registered for it and no TE image in it",
        "not dispatched: Broken (57A40002-1111-4222-8333-444455556602): malformed dependency "
        "expression: AND at offset 17 needs 2 values, the stack holds 1",
        "FAIL  module Stray is dispatched: no native module",
        "FAIL  module Broken is dispatched: malformed dependency expression",
        "Checks: 15 passed, 2 failed",
        "Verdict: the database HOB validates (EFI_SUCCESS) and holds the SKU and all 5 blobs"}) {
    EXPECT_TRUE(Contains(Run.Out, Line)) << "missing: " << Line << "\n" << Run.Out;
  }
}

TEST(KovdbDispatch, Boot_FfsThatIsNoFfsFile_ExitTwoNamingIt) {
  ScratchFolder Folder("dispatch-bad-ffs");
  std::string Error;
  // Ten bytes are fewer than the 24 of an FFS file header, so the file is cut off before its size
  // can be read.
  ASSERT_TRUE(image::WriteFileBytes(Folder / "short.ffs", image::Bytes(10, 0xFF), Error));
  const std::string Good = WritePeim(Folder, "Good", STRAY, {});
  image::Bytes Longer;
  ASSERT_TRUE(image::ReadFileBytes(Good, Longer, Error));
  // One byte past an otherwise well-formed file: the bytes after the file must be counted and
  // refused, not ignored.
  Longer.push_back(0);
  ASSERT_TRUE(image::WriteFileBytes(Folder / "longer.ffs", Longer, Error));
  struct Case {
    std::string Arguments;
    std::string Message;
  };
  const Case Cases[] = {
      {"--ffs short.ffs", "kovdb boot: --ffs short.ffs: not one FFS file: truncated FFS file"},
      {"--ffs longer.ffs",
       "kovdb boot: --ffs longer.ffs: not one FFS file: 1 bytes after the file"},
      {"--ffs missing.ffs",
       "kovdb boot: --ffs missing.ffs: cannot read: No such file or directory"},
  };
  for (const Case &C : Cases) {
    KovdbRun Run = RunKovdb(Folder, "boot --native " + C.Arguments);
    EXPECT_EQ(Run.ExitCode, 2) << C.Arguments << "\n" << Run.Out << Run.Err;
    // rfind with position 0 matches at the start only, so the message must open the error output;
    // text may follow it.
    EXPECT_EQ(Run.Err.rfind(C.Message, 0), 0u) << C.Arguments << ": " << Run.Err;
    // The refusal comes before any of the report is printed.
    EXPECT_TRUE(Run.Out.empty()) << Run.Out;
  }
}

} // namespace
