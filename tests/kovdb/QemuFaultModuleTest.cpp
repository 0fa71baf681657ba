// The real platform with a module of another vendor before ours (firmware/probe/FaultPeim.h),
// booted through the library that builds and runs QEMU images, as kovdb boot --platform qemu
// does: PPIs of that module under the database GUID, installed before the database runs (one
// in pool that moves with temporary RAM, one that does not; the words below each where an
// instance keeps its record pointer and self address hold junk) leave every check passing: the
// database finds its own instance at End of PEI after the move, and the probe its PPI; a
// module that never returns ends at the time bound, with the logs' last lines in the message.
// Each case keeps its image and logs in KOV_QEMU_WORK/<case>.
#include "firmware/probe/FaultPeim.h"
#include "kovdb/description/BoardDescription.h"
#include "kovdb/platform/qemu/QemuPlatform.h"
#include "kovdb/platform/qemu/QemuProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

namespace {

using kov::kovdb::QemuBootOptions;
using kov::kovdb::QemuPhase;

class QemuFaultModule : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::filesystem::exists(std::string(KOV_FIRMWARE_DIR) + "/KovFaultPeim.te")) {
      GTEST_SKIP() << KOV_FIRMWARE_DIR << "/KovFaultPeim.te does not exist (make firmware)";
    }
    kov::kovdb::BoardResult Loaded = kov::kovdb::LoadBoardDescription(
        std::string(KOV_SOURCE_DIR) + "/examples/default-board.json");
    ASSERT_TRUE(Loaded.Board) << Loaded.Error;
    Board = *Loaded.Board;
  }

  int Boot(const char *Case, UINT8 Mode, QemuPhase Phase, double Timeout) {
    QemuBootOptions Options;
    // The firmware's apriori file has room for four more GUIDs without moving a file (its room
    // runs over the 0x40-byte pad file after it up to the PEI core, which is not a pad file;
    // a board module left out of the apriori file runs after the probe's reading before
    // permanent memory, which the checks fail): the fault module takes the board module's
    // place (an image without a board module is a boot the checks know: the database is
    // installed, nothing is stored or published).
    Options.NoBoard = true;
    Options.Phase = Phase;
    Options.TimeoutSeconds = Timeout;
    Options.FirmwareDirectory = KOV_FIRMWARE_DIR;
    Options.KeepDirectory = std::string(KOV_QEMU_WORK) + "/" + Case;
    std::filesystem::create_directories(Options.KeepDirectory);
    Options.FirstModules.push_back(
        {"KovFaultPeim.te", FAULT_PEIM_FILE_GUID, {Mode}, "KovFaultPeim"});
    Out.str("");
    Err.str("");
    const auto Start = std::chrono::steady_clock::now();
    const int Status = kov::kovdb::RunQemuBoot(Board, Options, Out, Err);
    Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    return Status;
  }

  kov::kovdb::BoardDescription Board;
  std::ostringstream Out;
  std::ostringstream Err;
  double Seconds = 0;
};

TEST_F(QemuFaultModule, ForeignPpisUnderTheDatabaseGuidBeforeIt_EveryCheckPasses) {
  const int Status = Boot("foreign-ppi", FAULT_PEIM_FOREIGN_PPI, QemuPhase::Application, 120);
  EXPECT_EQ(Status, 0) << Out.str() << Err.str();
  const std::string Debug =
      kov::kovdb::ReadText(std::string(KOV_QEMU_WORK) + "/foreign-ppi/debug.log");
  EXPECT_NE(Debug.find("kovfault: mode=00000001"), std::string::npos)
      << "the fault module did not run";
}

TEST_F(QemuFaultModule, ModuleThatNeverReturns_EndsAtTheTimeoutWithTheLogsTails) {
  const int Status = Boot("hang", FAULT_PEIM_HANG, QemuPhase::Pei, 6);
  const std::string Text = Out.str() + Err.str();
  EXPECT_EQ(Status, 1) << Text;
  EXPECT_NE(Text.find("did not reach the probe's last line within 6 s"), std::string::npos) << Text;
  EXPECT_NE(Text.find("kovfault: mode=00000002"), std::string::npos)
      << "the debug log's tail" << Text;
  EXPECT_NE(Text.find("serial log, last lines:"), std::string::npos) << Text;
  EXPECT_LT(Seconds, 6 + 20) << "stopped well after the bound";
}

} // namespace
