// The writer of output files: the bytes land exactly (a longer file before is cut), a write
// that cannot be done is refused with the reason, at once, whatever the target, and a write
// that fails part way leaves the earlier file whole. The check made before any work refuses an
// output that is an input, however it is named, and one whose folder is missing.
#include "kovdb/io/OutputFile.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace kov::kovdb;

class OutputFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    Folder = std::filesystem::temp_directory_path() /
             ("kovdb-output-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(Folder);
  }
  void TearDown() override { std::filesystem::remove_all(Folder); }

  // The names in Folder, sorted: a temporary file left behind shows here.
  std::vector<std::string> Names() const {
    std::vector<std::string> Found;
    for (const auto &Entry : std::filesystem::directory_iterator(Folder)) {
      Found.push_back(Entry.path().filename().string());
    }
    std::sort(Found.begin(), Found.end());
    return Found;
  }

  std::filesystem::path Folder;
};

std::string ReadAll(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  std::stringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

TEST_F(OutputFileTest, Write_OverALongerFile_LeavesExactlyTheBytes) {
  std::string Path = (Folder / "out.bin").string();
  std::ofstream(Path) << std::string(1000, 'x');
  std::string Error;
  ASSERT_TRUE(WriteOutputFile(Path, {1, 2, 0, 3}, Error)) << Error;
  EXPECT_EQ(ReadAll(Path), std::string("\x01\x02\x00\x03", 4));
  EXPECT_EQ(Names(), std::vector<std::string>{"out.bin"});
}

TEST_F(OutputFileTest, Write_ThroughLinkOverAModedFile_TargetReplacedLinkAndModeKept) {
  const std::string Target = (Folder / "target.bin").string();
  std::ofstream(Target) << "old";
  ASSERT_EQ(::chmod(Target.c_str(), 0640), 0);
  ASSERT_EQ(::symlink("target.bin", (Folder / "link.bin").c_str()), 0);
  std::string Error;
  ASSERT_TRUE(WriteOutputFile((Folder / "link.bin").string(), {'n', 'e', 'w'}, Error)) << Error;
  struct stat Link;
  ASSERT_EQ(::lstat((Folder / "link.bin").c_str(), &Link), 0);
  EXPECT_TRUE(S_ISLNK(Link.st_mode));
  struct stat Status;
  ASSERT_EQ(::stat(Target.c_str(), &Status), 0);
  EXPECT_EQ(Status.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadAll(Target), "new");
  EXPECT_EQ(Names(), (std::vector<std::string>{"link.bin", "target.bin"}));
}

// A write that fails part way (here a file-size limit, as a full disk would): the earlier
// file stays whole and no temporary file remains. Run in a child, whose limit ends with it.
TEST_F(OutputFileTest, Write_FailsPartWay_EarlierFileWholeNoTemporaryLeft) {
  const std::string Path = (Folder / "image.fd").string();
  const std::string Earlier(10000, 'e');
  std::ofstream(Path) << Earlier;
  pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit Limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &Limit);
    std::string Error;
    const bool Written = WriteOutputFile(Path, std::vector<uint8_t>(100000, 'n'), Error);
    ::_exit(!Written && Error == "write error: File too large" ? 0 : 1);
  }
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0) << "the write did not fail with EFBIG";
  EXPECT_EQ(ReadAll(Path), Earlier);
  EXPECT_EQ(Names(), std::vector<std::string>{"image.fd"});
}

TEST_F(OutputFileTest, CheckOutputPath_InputUnderAnyNameOrNoFolder_Refused) {
  const std::string Input = (Folder / "in.fd").string();
  std::ofstream(Input) << "image";
  ASSERT_EQ(::symlink("in.fd", (Folder / "soft.fd").c_str()), 0);
  ASSERT_EQ(::link(Input.c_str(), (Folder / "hard.fd").c_str()), 0);
  std::ofstream((Folder / "other.fd").string()) << "other";
  std::filesystem::create_directory(Folder / "sub");
  const std::string Relative = std::filesystem::relative(Input).string();
  const std::string SameAsInput =
      "it is the input " + Input + " (an output never replaces an input)";
  struct Case {
    std::string Path;
    std::string Error; // empty: accepted
  };
  const Case Cases[] = {
      {Input, SameAsInput},
      {(Folder / "." / "in.fd").string(), SameAsInput},
      {(Folder / "sub" / ".." / "in.fd").string(), SameAsInput},
      {Relative, SameAsInput},
      {(Folder / "soft.fd").string(), SameAsInput},
      {(Folder / "hard.fd").string(), SameAsInput},
      {(Folder / "none" / "out.fd").string(),
       "its folder '" + (Folder / "none").string() + "' does not exist"},
      {(Folder / "other.fd" / "out.fd").string(), "cannot create: Not a directory"},
      {Folder.string(), "it is a directory, not a file"},
      {"", "the file name is empty"},
      {(Folder / "other.fd").string(), ""},
      {(Folder / "new.fd").string(), ""},
      {"/dev/null", ""},
  };
  for (const Case &Entry : Cases) {
    std::string Error;
    EXPECT_EQ(CheckOutputPath(Entry.Path, {(Folder / "missing.ffs").string(), Input}, Error),
              Entry.Error.empty())
        << Entry.Path;
    EXPECT_EQ(Error, Entry.Error) << Entry.Path;
  }
  EXPECT_EQ(ReadAll(Input), "image");
}

TEST_F(OutputFileTest, Write_Impossible_RefusedWithTheReason) {
  ASSERT_EQ(::mkfifo((Folder / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string Path;
    std::string Error;
  };
  const Case Cases[] = {
      {"/dev/full", "write error: No space left on device"},
      {(Folder / "none" / "x").string(), "cannot create: No such file or directory"},
      {Folder.string(), "cannot create: Is a directory"},
      // A FIFO nobody reads would block the open for ever.
      {(Folder / "fifo").string(), "cannot create: No such device or address"},
  };
  for (const Case &Entry : Cases) {
    std::string Error;
    EXPECT_FALSE(WriteOutputFile(Entry.Path, std::vector<uint8_t>(100000, 7), Error)) << Entry.Path;
    EXPECT_EQ(Error, Entry.Error) << Entry.Path;
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"fifo"});
}

// An existing file the user may not write is refused before any work and by the writer, and
// left as it was: the rename would need only the folder. Root may write any file, so under
// root the checks run in a child process as the user nobody.
TEST_F(OutputFileTest, ReadOnlyFile_RefusedAndLeftAsItWas) {
  const std::string Target = (Folder / "kept.fd").string();
  std::string Error;
  ASSERT_TRUE(WriteOutputFile(Target, {'k', 'e', 'p', 't'}, Error)) << Error;
  ASSERT_EQ(::chmod(Target.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(Folder.c_str(), 0777), 0);
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(100);
    }
    std::string CheckError;
    std::string WriteError;
    const bool Checked = CheckOutputPath(Target, {}, CheckError);
    const bool Written = WriteOutputFile(Target, {'n', 'e', 'w'}, WriteError);
    ::_exit((Checked ? 1 : 0) | (Written ? 2 : 0) |
            (CheckError == "it cannot be written: Permission denied" ? 0 : 4) |
            (WriteError == "cannot create: Permission denied" ? 0 : 8));
  }
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0) << "1: check passed, 2: written, 4: check's reason, "
                                       "8: writer's reason, 100: could not become nobody";
  EXPECT_EQ(ReadAll(Target), "kept");
  EXPECT_EQ(Names(), std::vector<std::string>{"kept.fd"});
}

} // namespace
