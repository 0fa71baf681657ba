// The TPM of a boot with --tpm: swtpm started in its folder and stopped with the folder removed,
// two side by side (as -j boots run), and the failures a boot names: swtpm missing, a program
// that ends before its socket appears, one that never makes it, a socket path too long.
#include "kovdb/platform/qemu/SoftwareTpm.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace {

using kov::kovdb::SoftwareTpm;
namespace fs = std::filesystem;

// A folder of the test's own, removed with what it holds.
struct ScratchFolder {
  explicit ScratchFolder(const std::string &Name)
      : Path(fs::temp_directory_path() / ("kovdb-test-" + std::to_string(getpid()) + "-" + Name)) {
    fs::remove_all(Path);
    fs::create_directories(Path);
  }
  ~ScratchFolder() { fs::remove_all(Path); }
  std::string operator/(const std::string &File) const { return (Path / File).string(); }
  const fs::path Path;
};

bool Contains(const std::string &Text, const std::string &Part) {
  return Text.find(Part) != std::string::npos;
}

bool Alive(pid_t Pid) {
  return Pid > 0 && kill(Pid, 0) == 0;
}

bool IsSocket(const fs::path &Path) {
  struct stat Status = {};
  return stat(Path.c_str(), &Status) == 0 && S_ISSOCK(Status.st_mode);
}

// An executable shell script at Path.
void Script(const std::string &Path, const std::string &Body) {
  std::ofstream(Path) << "#!/bin/sh\n" << Body << "\n";
  fs::permissions(Path, fs::perms::owner_all);
}

TEST(SoftwareTpm, Swtpm_StartsWithItsSocketAndStopsWithItsFolderRemoved) {
  std::string Error;
  if (!kov::kovdb::SwtpmInstalled(kov::kovdb::SWTPM_PROGRAM, Error)) {
    GTEST_SKIP() << Error;
  }
  ScratchFolder Folder("swtpm");
  // Two at once, as boots side by side have: each its own process, folder and socket.
  SoftwareTpm First;
  auto Second = std::make_unique<SoftwareTpm>();
  ASSERT_TRUE(First.Start(Folder.Path / "one", Folder.Path / "one.log", {}, Error)) << Error;
  ASSERT_TRUE(Second->Start(Folder.Path / "two", Folder.Path / "two.log", {}, Error)) << Error;
  EXPECT_TRUE(IsSocket(First.Socket()));
  EXPECT_TRUE(IsSocket(Second->Socket()));
  const pid_t FirstPid = First.Pid();
  const pid_t SecondPid = Second->Pid();
  EXPECT_TRUE(Alive(FirstPid));
  EXPECT_TRUE(Alive(SecondPid));
  EXPECT_NE(FirstPid, SecondPid);
  First.Stop();
  EXPECT_FALSE(Alive(FirstPid));
  EXPECT_FALSE(fs::exists(Folder.Path / "one"));
  EXPECT_TRUE(Alive(SecondPid));
  // The object stops it when it goes.
  Second.reset();
  EXPECT_FALSE(Alive(SecondPid));
  EXPECT_FALSE(fs::exists(Folder.Path / "two"));
}

TEST(SoftwareTpm, Failures_NamedAndNothingLeft) {
  ScratchFolder Folder("swtpm-failures");
  Script(Folder / "ends", "echo 'no TPM today' >&2; exit 3");
  Script(Folder / "silent", "exec sleep 60");
  const std::string Long = (Folder.Path / std::string(120, 'd')).string();
  struct CASE {
    const char *Name;
    std::string Program;
    std::string State;
    std::string Says;
    int WaitSeconds; // long where the outcome does not hang on the wait (a loaded machine)
  };
  const CASE Cases[] = {
      {"missing", Folder / "no-such-swtpm", Folder / "tpm",
       "is not installed (install swtpm and swtpm-tools: scripts/install-deps.sh)", 30},
      {"ends", Folder / "ends", Folder / "tpm", "ended (exit 3) before its control socket appeared",
       30},
      {"silent", Folder / "silent", Folder / "tpm", "made no control socket within 1 s", 1},
      {"long path", Folder / "silent", Long, "longer than a Unix socket address holds", 30},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SoftwareTpm Tpm;
    std::string Error;
    size_t Waits = 0;
    EXPECT_FALSE(Tpm.Start(
        Case.State, Folder / "swtpm.log", [&] { ++Waits; }, Error, Case.Program, Case.WaitSeconds));
    EXPECT_TRUE(Contains(Error, Case.Says)) << Error;
    EXPECT_EQ(Tpm.Pid(), 0);
    EXPECT_FALSE(fs::exists(Case.State));
    if (std::string(Case.Name) == "ends") {
      EXPECT_TRUE(Contains(Error, "no TPM today")) << Error; // its own words, from its log
    }
    if (std::string(Case.Name) == "silent") {
      EXPECT_GT(Waits, 0u);
    }
  }
}

} // namespace
