#include "host/support/BuiltFiles.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kov::support {
namespace {

namespace fs = std::filesystem;

// A test program lives deeper than the programs of the build (build/<preset>/tests/...), so
// nothing is found beside its build tree and every lookup falls back to the source tree.
TEST(BuiltFiles, NothingBesideTheBuildTree_FallsBackToTheSourceTree) {
  const fs::path Source = fs::path(KOV_SOURCE_DIR).lexically_normal();
  EXPECT_FALSE(ExecutableFolder().empty());
  EXPECT_EQ(FirmwareFile("no-such-image.te"),
            (Source / "build/firmware/no-such-image.te").lexically_normal().string());
  EXPECT_EQ(FirmwareFolder("no-such-image.te").lexically_normal(),
            (Source / "build/firmware").lexically_normal());
  const std::string Board = SourceFile("examples/default-board.json");
  EXPECT_EQ(Board, (Source / "examples/default-board.json").string());
  EXPECT_TRUE(fs::exists(Board));
}

} // namespace
} // namespace kov::support
