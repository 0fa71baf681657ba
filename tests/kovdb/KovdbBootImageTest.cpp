// kovdb boot on the real IA-32 image (build/firmware/KovConfigDatabase.fv) run under CPU
// emulation: the default example end to end, and the same database as the native build.
// Skipped, saying why, when the firmware has not been built.
#include "tests/kovdb/KovdbRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace kov::test;

class KovdbBootImage : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::filesystem::is_regular_file(KOV_FIRMWARE_VOLUME)) {
      GTEST_SKIP() << "no firmware image at " KOV_FIRMWARE_VOLUME
                      ": build it with 'make firmware' to boot the real image";
    }
  }
};

// The default boot dispatches the database and the board module made from the description,
// both as images; --host-board plays the board from kovdb instead. Either way every check
// passes and the report carries the same database.
TEST_F(KovdbBootImage, Boot_DefaultExample_PassesWithTheReportsKeyLines) {
  struct Mode {
    const char *Arguments;
    std::vector<std::string> Lines;
  };
  const std::vector<std::string> Common = {
      "image      " KOV_FIRMWARE_VOLUME,
      "TE image   ",
      "Entry point: EFI_SUCCESS",
      "display-table: notified 1 time; size probe EFI_NOT_FOUND with 64 bytes; read "
      "EFI_SUCCESS, 64 bytes, same as stored (inside AddData of blob 4)",
      "(+0x100000): EFI_SUCCESS",
      "End of PEI: EFI_SUCCESS",
      "string      0x0040",
      "string      0x0041",
      "KovConfigDatabasePeim",
      "name \"KovEvb-A2\"",
      "Verdict: the database HOB validates (EFI_SUCCESS) and holds the SKU and all 5 blobs, "
      "in order, byte for byte",
      "Result: PASS"};
  const Mode Modes[] = {
      {"boot",
       {"Dispatch (2 passes over 2 volumes)",
        "   0     1  KovConfigDatabasePeim     2C181BE1-8BAC-4433-873C-E5074CB5A723  image   "
        "EFI_SUCCESS",
        "   1     1  KovBoardLoaderPeim        ", "dispatched from its volume: EFI_SUCCESS",
        "CreateSku(value 0x000000A2, GUID 6B0E5B7A-3C1D-4E2F-9A8B-7C6D5E4F3A21, name "
        "\"KovEvb-A2\") by the module: EFI_SUCCESS",
        "PASS  module KovBoardLoaderPeim returns EFI_SUCCESS", "Checks: 15 passed, 0 failed"}},
      {"boot --host-board",
       {"Dispatch (2 passes over 1 volume)", "played by kovdb from the host (--host-board)",
        "CreateSku(value 0x000000A2, GUID 6B0E5B7A-3C1D-4E2F-9A8B-7C6D5E4F3A21, name "
        "\"KovEvb-A2\"): EFI_SUCCESS",
        "Checks: 20 passed, 0 failed"}},
  };
  ScratchFolder Folder("image-default");
  for (const Mode &Case : Modes) {
    KovdbRun Run = RunKovdb(Folder, Case.Arguments);
    EXPECT_EQ(Run.ExitCode, 0) << Case.Arguments << "\n" << Run.Out << Run.Err;
    std::vector<std::string> Lines = Common;
    Lines.insert(Lines.end(), Case.Lines.begin(), Case.Lines.end());
    for (const std::string &Line : Lines) {
      EXPECT_TRUE(Contains(Run.Out, Line)) << Case.Arguments << ": missing: " << Line << "\n"
                                           << Run.Out;
    }
  }
}

// The board module dispatched by the emulator stores the same database as the board played
// from the host, on the image and on the native build.
TEST_F(KovdbBootImage, Boot_BoardModuleAndHostBoard_PublishTheSameDatabase) {
  ScratchFolder Folder("image-board-module");
  for (const char *Build : {"", "--native "}) {
    ASSERT_EQ(RunKovdb(Folder, std::string("boot ") + Build + "--save module.hobs").ExitCode, 0);
    ASSERT_EQ(
        RunKovdb(Folder, std::string("boot ") + Build + "--host-board --save host.hobs").ExitCode,
        0);
    KovdbRun Diff = RunKovdb(Folder, "diff module.hobs host.hobs");
    EXPECT_EQ(Diff.ExitCode, 0) << Build << Diff.Out << Diff.Err;
  }
}

TEST_F(KovdbBootImage, Boot_ImageAndNative_PublishTheSameDatabase) {
  ScratchFolder Folder("image-native");
  for (const char *Migrate : {"0x100000", "-0x300000", "none"}) {
    KovdbRun Image = RunKovdb(Folder, std::string("boot --save image.hobs --migrate ") + Migrate);
    ASSERT_EQ(Image.ExitCode, 0) << Migrate << "\n" << Image.Out << Image.Err;
    KovdbRun Native =
        RunKovdb(Folder, std::string("boot --native --save native.hobs --migrate ") + Migrate);
    ASSERT_EQ(Native.ExitCode, 0) << Migrate << "\n" << Native.Out << Native.Err;
    KovdbRun Diff = RunKovdb(Folder, "diff image.hobs native.hobs");
    EXPECT_EQ(Diff.ExitCode, 0) << Migrate << "\n" << Diff.Out << Diff.Err;
    KovdbRun Dump = RunKovdb(Folder, "dump image.hobs");
    EXPECT_EQ(Dump.ExitCode, 0) << Dump.Err;
  }
}

TEST_F(KovdbBootImage, Boot_EveryExample_PassesOnTheImage) {
  ScratchFolder Folder("image-examples");
  for (const char *Example : {"second-source-board.json", "minimal-board.json"}) {
    KovdbRun Run = RunKovdb(Folder, std::string("boot ") + KOV_SOURCE_DIR "/examples/" + Example);
    EXPECT_EQ(Run.ExitCode, 0) << Example << "\n" << Run.Out << Run.Err;
    EXPECT_TRUE(Contains(Run.Out, "Result: PASS")) << Example;
  }
}

// The same command gives the same report and the same saved HOB list on every run: where
// the volumes and temporary RAM lie does not depend on where the host put its stack or its
// libraries. Twenty runs of each form: the family boot, its JSON report, the native build's
// report (its saved list holds the native module's code addresses, which move with kovdb's own
// executable), and runs of every SKU and every ID (which leave their wall times out).
TEST_F(KovdbBootImage, Boot_SameCommandTwentyTimes_SameReportByteForByte) {
  ScratchFolder Folder("image-deterministic");
  const std::string Family = KOV_SOURCE_DIR "/examples/family-board.json";
  struct Form {
    std::string Arguments;
    bool SameList;
  };
  for (const Form &Form : {Form{"boot " + Family + " --board-id 2 --save run.hobs", true},
                           Form{"boot " + Family + " --json --save run.hobs", true},
                           Form{"boot --native --save run.hobs", false},
                           Form{"boot " + Family + " --every-id --save-dir kept", false},
                           Form{"boot " + Family + " --all-skus --json", false}}) {
    KovdbRun First = RunKovdb(Folder, Form.Arguments);
    ASSERT_EQ(First.ExitCode, 0) << Form.Arguments << "\n" << First.Out << First.Err;
    const std::string FirstList = ReadText(Folder / "run.hobs");
    for (int Run = 2; Run <= 20; ++Run) {
      KovdbRun Again = RunKovdb(Folder, Form.Arguments);
      ASSERT_EQ(Again.ExitCode, 0) << Form.Arguments;
      ASSERT_EQ(Again.Out, First.Out) << Form.Arguments << ": run " << Run << " differs";
      ASSERT_TRUE(!Form.SameList || ReadText(Folder / "run.hobs") == FirstList)
          << Form.Arguments << ": the HOB list saved by run " << Run << " differs";
    }
  }
}

} // namespace
