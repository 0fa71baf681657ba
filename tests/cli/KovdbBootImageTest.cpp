// kovdb boot on the real IA-32 image (build/firmware/KovConfigDatabase.fv) run under CPU
// emulation: the default example end to end, and the same database as the native build.
// Skipped, saying why, when the firmware has not been built.
#include "tests/cli/KovdbRunner.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace kov::test;

// Drives the kovdb boot command through RunKovdb and judges it by exit code and printed text.
// SetUp runs before the body of a test, and GTEST_SKIP there keeps that body from starting, so the
// tests below can count on the firmware volume being present. Every test opens a ScratchFolder of
// its own and hands it to its runs, which is how a file saved by one run reaches a later one.
class KovdbBootImage : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::filesystem::is_regular_file(KOV_FIRMWARE_VOLUME)) {
      GTEST_SKIP() << "no firmware image at " KOV_FIRMWARE_VOLUME
                      ": build it with 'make firmware' to boot the real image";
    }
  }
};

TEST_F(KovdbBootImage, Boot_DefaultExample_PassesWithTheReportsKeyLines) {
  ScratchFolder Folder("image-default");
  KovdbRun Run = RunKovdb(Folder, "boot");
  EXPECT_EQ(Run.ExitCode, 0) << Run.Out << Run.Err;
  // Each string is looked for on its own, anywhere in the output, so the order of the lines is not
  // checked here. A changed report wording or a different number of checks fails this list.
  for (const char *Line :
       {"image      " KOV_FIRMWARE_VOLUME, "TE image   ", "Entry point: EFI_SUCCESS",
        "CreateSku(value 0x000000A2, GUID 6B0E5B7A-3C1D-4E2F-9A8B-7C6D5E4F3A21, name "
        "\"KovEvb-A2\"): EFI_SUCCESS",
        "display-table: notified 1 time; size probe EFI_NOT_FOUND with 64 bytes; read "
        "EFI_SUCCESS, 64 bytes, same as stored (inside AddData of blob 4)",
        "(+0x100000): EFI_SUCCESS", "End of PEI: EFI_SUCCESS", "string      0x0040",
        "string      0x0041", "KovConfigDatabasePeim", "name \"KovEvb-A2\"",
        "Checks: 20 passed, 0 failed",
        "Verdict: the database HOB validates (EFI_SUCCESS) and holds the SKU and all 5 blobs, "
        "in order, byte for byte",
        "Result: PASS"}) {
    EXPECT_TRUE(Contains(Run.Out, Line)) << "missing: " << Line << "\n" << Run.Out;
  }
}

TEST_F(KovdbBootImage, Boot_ImageAndNative_PublishTheSameDatabase) {
  ScratchFolder Folder("image-native");
  // The same two file names serve all three rounds, so both boots are ASSERTed: a failed boot ends
  // the test before diff could read a file left by the round before.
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
    // Adjacent literals join at compile time, so KOV_SOURCE_DIR has to be a string literal, not a
    // variable.
    KovdbRun Run = RunKovdb(Folder, std::string("boot ") + KOV_SOURCE_DIR "/examples/" + Example);
    EXPECT_EQ(Run.ExitCode, 0) << Example << "\n" << Run.Out << Run.Err;
    EXPECT_TRUE(Contains(Run.Out, "Result: PASS")) << Example;
  }
}

} // namespace
