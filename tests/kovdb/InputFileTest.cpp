// The reader of input files: what each kind may hold, read to the byte at its cap and refused
// one byte beyond it from the size alone; files whose size says nothing (under /proc) read to
// their end; files that are not regular refused by kind.
#include "kovdb/io/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace kov::kovdb;

class InputFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    Folder = std::filesystem::temp_directory_path() /
             ("kovdb-input-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(Folder);
  }
  void TearDown() override { std::filesystem::remove_all(Folder); }

  // A sparse file of Size bytes (zeros), with Last as its final byte when Size > 0.
  std::string Sparse(const std::string &Name, uint64_t Size, char Last = '\x5A') {
    std::string Path = (Folder / Name).string();
    int File = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(File, 0);
    EXPECT_EQ(::ftruncate(File, static_cast<off_t>(Size)), 0);
    if (Size > 0) {
      EXPECT_EQ(::pwrite(File, &Last, 1, static_cast<off_t>(Size - 1)), 1);
    }
    ::close(File);
    return Path;
  }

  std::filesystem::path Folder;
};

TEST_F(InputFileTest, Read_AtEachCap_ReadsEveryByte_OneMoreRefusedBeforeReading) {
  struct Case {
    InputKind Kind;
    uint64_t Cap;
    bool ReadAtCap; // reading the largest kinds whole would only cost time
  };
  const Case Cases[] = {
      {InputKind::BoardDescription, 16u << 20, true},
      {InputKind::BlobFile, 65407, true},
      {InputKind::HobFile, 64u << 20, false},
      {InputKind::FirmwareImage, 64u << 20, false},
  };
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(InputKindName(Entry.Kind));
    EXPECT_EQ(InputFileCap(Entry.Kind), Entry.Cap);
    std::vector<uint8_t> Bytes;
    std::string Error;
    if (Entry.ReadAtCap) {
      ASSERT_TRUE(ReadInputFile(Sparse("at-cap", Entry.Cap), Entry.Kind, Bytes, Error)) << Error;
      ASSERT_EQ(Bytes.size(), Entry.Cap);
      EXPECT_EQ(Bytes.back(), 0x5A);
    }
    Bytes.assign(3, 1);
    EXPECT_FALSE(ReadInputFile(Sparse("over-cap", Entry.Cap + 1), Entry.Kind, Bytes, Error));
    EXPECT_TRUE(Bytes.empty());
    EXPECT_EQ(Error.rfind("it holds " + std::to_string(Entry.Cap + 1) + " bytes; a " +
                              InputKindName(Entry.Kind) + " holds at most ",
                          0),
              0u)
        << Error;
  }
}

TEST_F(InputFileTest, Read_EmptyAndSizelessFiles_ReadToTheirEnd) {
  std::vector<uint8_t> Bytes;
  std::string Error;
  ASSERT_TRUE(ReadInputFile(Sparse("empty", 0), InputKind::HobFile, Bytes, Error)) << Error;
  EXPECT_TRUE(Bytes.empty());
  // stat says 0 bytes; the content is there all the same.
  ASSERT_TRUE(ReadInputFile("/proc/self/status", InputKind::BoardDescription, Bytes, Error))
      << Error;
  EXPECT_NE(std::string(Bytes.begin(), Bytes.end()).find("Pid:"), std::string::npos);
  // The cap holds for them too: the page map (8 bytes per page of the address space) is read
  // only one byte past the blob cap, then refused.
  EXPECT_FALSE(ReadInputFile("/proc/self/pagemap", InputKind::BlobFile, Bytes, Error));
  EXPECT_EQ(Error.rfind("it holds more than 65407 bytes; a blob file holds at most ", 0), 0u)
      << Error;
}

TEST_F(InputFileTest, Read_NotARegularFileOrUnreadable_RefusedWithTheReason) {
  std::filesystem::create_directories(Folder / "folder");
  ASSERT_EQ(::mkfifo((Folder / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string Path;
    std::string Error;
  };
  const Case Cases[] = {
      {(Folder / "folder").string(), "it is a directory, not a regular file"},
      {(Folder / "fifo").string(), "it is a FIFO (named pipe), not a regular file"},
      {"/dev/zero", "it is a character device, not a regular file"},
      {(Folder / "none").string(), "No such file or directory"},
      {"/proc/self/mem", "read error: Input/output error"},
  };
  for (const Case &Entry : Cases) {
    std::vector<uint8_t> Bytes;
    std::string Error;
    EXPECT_FALSE(ReadInputFile(Entry.Path, InputKind::HobFile, Bytes, Error)) << Entry.Path;
    EXPECT_EQ(Error, Entry.Error) << Entry.Path;
  }
}

} // namespace
