// The writer of output files: the bytes land exactly (a longer file before is cut), and a write
// that cannot be done is refused with the reason, at once, whatever the target.
#include "cli/io/OutputFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace kov::cli;

class OutputFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    Folder = std::filesystem::temp_directory_path() /
             ("kovdb-output-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(Folder);
  }
  void TearDown() override { std::filesystem::remove_all(Folder); }

  std::filesystem::path Folder;
};

TEST_F(OutputFileTest, Write_OverALongerFile_LeavesExactlyTheBytes) {
  std::string Path = (Folder / "out.bin").string();
  std::ofstream(Path) << std::string(1000, 'x');
  std::string Error;
  ASSERT_TRUE(WriteOutputFile(Path, {1, 2, 0, 3}, &Error)) << Error;
  std::ifstream File(Path, std::ios::binary);
  std::stringstream Text;
  Text << File.rdbuf();
  EXPECT_EQ(Text.str(), std::string("\x01\x02\x00\x03", 4));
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
    EXPECT_FALSE(WriteOutputFile(Entry.Path, std::vector<uint8_t>(100000, 7), &Error))
        << Entry.Path;
    EXPECT_EQ(Error, Entry.Error) << Entry.Path;
  }
}

} // namespace
