// The image cache of the QEMU boot: an image is built once per key, by one builder among
// threads and among runs sharing the folder; it is found again by a later run; the folder is
// bounded, the least recently used going first; a folder that cannot be used only costs the
// keeping; the key changes with every part.
#include "kovdb/platform/qemu/ImageCache.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kov::kovdb {
namespace {

namespace fs = std::filesystem;

class ImageCacheTest : public ::testing::Test {
protected:
  void SetUp() override {
    Folder = fs::temp_directory_path() /
             ("kovdb-image-cache-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Folder);
  }
  void TearDown() override { fs::remove_all(Folder); }

  // A builder that counts its calls and makes Size bytes of Fill, slowly enough for others to
  // arrive while it runs.
  ImageCache::Builder Maker(uint8_t Fill, size_t Size = 4096) {
    return [this, Fill, Size](std::vector<uint8_t> &Image, std::string &) {
      ++Builds;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Image.assign(Size, Fill);
      return true;
    };
  }

  bool Get(ImageCache &Cache, const std::string &Key, uint8_t Fill, bool &Hit, size_t Size = 4096) {
    std::vector<uint8_t> Image;
    std::string Note;
    std::string Error;
    const bool Got = Cache.Get(Key, Maker(Fill, Size), Image, Hit, Note, Error);
    EXPECT_TRUE(Note.empty()) << Note;
    EXPECT_EQ(Image, std::vector<uint8_t>(Size, Fill));
    return Got;
  }

  fs::path Folder;
  std::atomic<int> Builds{0};
};

TEST_F(ImageCacheTest, Get_BuiltOnceThenFoundByThisRunAndTheNext) {
  bool Hit = true;
  {
    ImageCache Cache(Folder, 1 << 20);
    ASSERT_TRUE(Get(Cache, "k1", 7, Hit));
    EXPECT_FALSE(Hit);
    ASSERT_TRUE(Get(Cache, "k1", 7, Hit));
    EXPECT_TRUE(Hit);
  }
  ImageCache Later(Folder, 1 << 20);
  ASSERT_TRUE(Get(Later, "k1", 7, Hit));
  EXPECT_TRUE(Hit);
  EXPECT_EQ(Builds, 1);
  // Nothing but the image and its lock file is left: the temporary name was renamed.
  size_t Files = 0;
  for (const fs::directory_entry &File : fs::directory_iterator(Folder)) {
    EXPECT_TRUE(File.path().filename() == "k1.fd" || File.path().filename() == "k1.lock")
        << File.path();
    ++Files;
  }
  EXPECT_EQ(Files, 2u);

  // A build that fails keeps nothing.
  std::vector<uint8_t> Image;
  std::string Note;
  std::string Error;
  EXPECT_FALSE(Later.Get(
      "k2",
      [](std::vector<uint8_t> &, std::string &Why) {
        Why = "no room";
        return false;
      },
      Image, Hit, Note, Error));
  EXPECT_EQ(Error, "no room");
  EXPECT_FALSE(fs::exists(Folder / "k2.fd"));
}

// Eight threads of two runs (two caches on one folder, as two processes would be) ask for one
// image at once: one builds, the others wait and take it.
TEST_F(ImageCacheTest, Get_ConcurrentRunsAndThreads_OneBuild) {
  ImageCache First(Folder, 1 << 20);
  ImageCache Second(Folder, 1 << 20);
  std::atomic<int> Hits{0};
  std::vector<std::thread> Threads;
  for (int Index = 0; Index < 8; ++Index) {
    Threads.emplace_back([&, Index] {
      bool Hit = false;
      EXPECT_TRUE(Get(Index % 2 == 0 ? First : Second, "shared", 9, Hit));
      Hits += Hit ? 1 : 0;
    });
  }
  for (std::thread &Thread : Threads) {
    Thread.join();
  }
  EXPECT_EQ(Builds, 1);
  EXPECT_EQ(Hits, 7);
}

TEST_F(ImageCacheTest, Bound_LeastRecentlyUsedGoFirst_TheNewestAlwaysKept) {
  ImageCache Cache(Folder, 10000); // two images of 4096 bytes fit, not three
  bool Hit = false;
  const auto Age = [&](const char *Key, int Seconds) {
    fs::last_write_time(Folder / (std::string(Key) + ".fd"),
                        fs::file_time_type::clock::now() - std::chrono::seconds(Seconds));
  };
  ASSERT_TRUE(Get(Cache, "a", 1, Hit));
  Age("a", 30);
  ASSERT_TRUE(Get(Cache, "b", 2, Hit));
  Age("b", 20);
  // Reading "a" again in a new run makes it the most recently used: "b" goes.
  ImageCache Reader(Folder, 10000);
  ASSERT_TRUE(Get(Reader, "a", 1, Hit));
  EXPECT_TRUE(Hit);
  ASSERT_TRUE(Get(Cache, "c", 3, Hit));
  EXPECT_TRUE(fs::exists(Folder / "a.fd"));
  EXPECT_FALSE(fs::exists(Folder / "b.fd"));
  EXPECT_TRUE(fs::exists(Folder / "c.fd"));
  // A temporary image a stopped run left an hour ago goes too; a fresh one (a run writing it
  // now) stays.
  std::ofstream(Folder / ".old.1.2.tmp") << "cut short";
  fs::last_write_time(Folder / ".old.1.2.tmp",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  std::ofstream(Folder / ".new.1.2.tmp") << "being written";
  // One image larger than the bound is still kept.
  ImageCache Tiny(Folder, 100);
  ASSERT_TRUE(Get(Tiny, "big", 4, Hit, 8192));
  EXPECT_TRUE(fs::exists(Folder / "big.fd"));
  EXPECT_FALSE(fs::exists(Folder / "a.fd"));
  EXPECT_FALSE(fs::exists(Folder / ".old.1.2.tmp"));
  EXPECT_TRUE(fs::exists(Folder / ".new.1.2.tmp"));
}

TEST_F(ImageCacheTest, Get_FolderUnusable_BuiltWithANote_InMemoryOncePerRun) {
  std::ofstream(Folder.string()) << "a file where the folder would be";
  ImageCache Cache(Folder / "sub", 1 << 20);
  std::vector<uint8_t> Image;
  bool Hit = true;
  std::string Note;
  std::string Error;
  ASSERT_TRUE(Cache.Get("k", Maker(5), Image, Hit, Note, Error)) << Error;
  EXPECT_FALSE(Hit);
  EXPECT_NE(Note.find("cannot be made"), std::string::npos) << Note;
  ASSERT_TRUE(Cache.Get("k", Maker(5), Image, Hit, Note, Error)) << Error;
  EXPECT_TRUE(Hit);
  EXPECT_EQ(Builds, 1);
  fs::remove(Folder);

  ImageCache Memory(fs::path(), 0); // --no-cache: this run's boots share, nothing is kept
  ASSERT_TRUE(Memory.Get("k", Maker(6), Image, Hit, Note, Error));
  ASSERT_TRUE(Memory.Get("k", Maker(6), Image, Hit, Note, Error));
  EXPECT_TRUE(Hit);
  EXPECT_EQ(Builds, 2);
  EXPECT_FALSE(fs::exists(Folder));
}

TEST(ImageCacheKey, EveryPartLabelAndOrderChangesTheKey) {
  const std::vector<uint8_t> A = {1, 2, 3};
  const std::vector<uint8_t> B = {1, 2, 4};
  const std::vector<uint8_t> Empty;
  const std::string Key = ImageCacheKey({{"code", &A}, {"file", &B}});
  EXPECT_EQ(Key.size(), 64u);
  EXPECT_EQ(Key, ImageCacheKey({{"code", &A}, {"file", &B}}));
  for (const std::string &Other :
       {ImageCacheKey({{"code", &B}, {"file", &B}}), ImageCacheKey({{"file", &B}, {"code", &A}}),
        ImageCacheKey({{"kode", &A}, {"file", &B}}), ImageCacheKey({{"code", &A}}),
        ImageCacheKey({{"code", &A}, {"file", &B}, {"file", &Empty}})}) {
    EXPECT_NE(Other, Key);
  }
}

TEST(ImageCacheFolder, EnvironmentChoosesTheFolderAndTheBound) {
  const char *Saved[] = {std::getenv("KOVDB_CACHE_DIR"), std::getenv("XDG_CACHE_HOME"),
                         std::getenv("KOVDB_CACHE_MAX_MB")};
  const std::string Kept[] = {Saved[0] ? Saved[0] : "", Saved[1] ? Saved[1] : "",
                              Saved[2] ? Saved[2] : ""};
  setenv("KOVDB_CACHE_DIR", "/given", 1);
  EXPECT_EQ(DefaultImageCacheDirectory(), fs::path("/given"));
  unsetenv("KOVDB_CACHE_DIR");
  setenv("XDG_CACHE_HOME", "/xdg", 1);
  EXPECT_EQ(DefaultImageCacheDirectory(), fs::path("/xdg/kovdb"));
  unsetenv("XDG_CACHE_HOME");
  setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/nonexistent-home", 1);
  EXPECT_EQ(DefaultImageCacheDirectory(), fs::path(std::getenv("HOME")) / ".cache" / "kovdb");
  setenv("KOVDB_CACHE_MAX_MB", "3", 1);
  EXPECT_EQ(DefaultImageCacheMaxBytes(), 3ull << 20);
  setenv("KOVDB_CACHE_MAX_MB", "lots", 1);
  EXPECT_EQ(DefaultImageCacheMaxBytes(), IMAGE_CACHE_DEFAULT_MAX_BYTES);
  const char *Names[] = {"KOVDB_CACHE_DIR", "XDG_CACHE_HOME", "KOVDB_CACHE_MAX_MB"};
  for (int Index = 0; Index < 3; ++Index) {
    if (Saved[Index] != nullptr) {
      setenv(Names[Index], Kept[Index].c_str(), 1);
    } else {
      unsetenv(Names[Index]);
    }
  }
}

} // namespace
} // namespace kov::kovdb
