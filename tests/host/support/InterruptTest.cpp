// The clean stop, in a process of its own (forked; the test's own handlers stay as they were):
// the signal arrives while a child program runs under RunProgram and a scratch folder and a
// temporary file are registered; the process must end with 128 + the signal, the child must
// be gone, and so must the folder (with its contents) and the file. A path unregistered before
// the signal stays.
#include "host/support/Interrupt.h"
#include "host/support/Subprocess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kov::support;

bool Running(pid_t Pid) {
  return kill(Pid, 0) == 0;
}

TEST(Interrupt, SignalDuringAChildRun_ChildStoppedPathsRemovedExit128PlusSignal) {
  // The last child ignores SIGTERM (inherited across its exec): only SIGKILL stops it.
  const struct {
    int Signal;
    std::vector<std::string> Program;
  } Cases[] = {{SIGINT, {"sleep", "60"}},
               {SIGTERM, {"sleep", "60"}},
               {SIGTERM, {"sh", "-c", "trap '' TERM; exec sleep 60"}}};
  for (size_t Index = 0; Index < std::size(Cases); ++Index) {
    const int Signal = Cases[Index].Signal;
    SCOPED_TRACE(Index);
    const fs::path Base =
        fs::temp_directory_path() /
        ("kov-interrupt-test-" + std::to_string(getpid()) + "-" + std::to_string(Index));
    fs::remove_all(Base);
    fs::create_directories(Base);
    const fs::path Report = Base / "report";
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      InstallInterruptCleanup("interrupt-test");
      std::string Error;
      ScratchFolder Folder;
      if (!Folder.Make("kov-interrupt-test", Error)) {
        _exit(3);
      }
      std::ofstream(Folder.Path() + "/inside") << "x";
      const std::string Temporary = (Base / ".out.kovdb-test").string();
      std::ofstream(Temporary) << "x";
      RegisterTemporaryPath(Temporary);
      const std::string Kept = (Base / "kept").string();
      std::ofstream(Kept) << "x";
      RegisterTemporaryPath(Kept);
      UnregisterTemporaryPath(Kept);
      ProgramOptions Options;
      Options.TimeoutSeconds = 60;
      Options.Waiting = [&](double) {
        // The report: the scratch folder, then (once the program runs) its pid.
        static bool Written = false;
        if (!Written) {
          Written = true;
          std::ofstream(Report.string() + ".tmp") << Folder.Path() << "\n";
          fs::rename(Report.string() + ".tmp", Report);
        }
      };
      RunProgram(Cases[Index].Program, Options);
      _exit(4); // the signal should have ended the process first
    }
    // Wait for the child's report and its sleep to start (in either order: the report is
    // written once the program runs, and may come after the sleep is seen).
    std::string FolderPath;
    pid_t Sleeper = -1;
    for (int Try = 0; Try < 500 && (Sleeper < 0 || FolderPath.empty()); Try++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (FolderPath.empty()) {
        std::ifstream(Report) >> FolderPath;
      }
      if (Sleeper > 0) {
        continue;
      }
      const kov::support::ProgramRun Found =
          RunProgram({"pgrep", "-P", std::to_string(Child), "sleep"});
      if (Found.Status == 0) {
        Sleeper = static_cast<pid_t>(std::stol(Found.Output));
      }
    }
    ASSERT_GT(Sleeper, 0) << "the child program never started";
    ASSERT_FALSE(FolderPath.empty());
    ASSERT_TRUE(fs::exists(FolderPath + "/inside"));
    ASSERT_EQ(kill(Child, Signal), 0);
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status)) << "ended by a signal instead of cleaning up";
    EXPECT_EQ(WEXITSTATUS(Status), 128 + Signal);
    EXPECT_FALSE(Running(Sleeper)) << "the child program still runs";
    EXPECT_FALSE(fs::exists(FolderPath)) << "the scratch folder is left";
    EXPECT_FALSE(fs::exists(Base / ".out.kovdb-test")) << "the temporary file is left";
    EXPECT_TRUE(fs::exists(Base / "kept")) << "an unregistered path was removed";
    fs::remove_all(Base);
  }
}

} // namespace
