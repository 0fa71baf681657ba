// Replays every checked-in input of every fuzz target through the ordinary build: the seed
// corpus (tests/fuzz/corpus/<target>/) and the inputs that once found a fault
// (tests/fuzz/regressions/<target>/). A target that finds a difference aborts, naming it.
#include "tests/fuzz/FuzzTargets.h"
#include "tests/fuzz/SequenceHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kov::fuzz {
namespace {

using TARGET = int (*)(const uint8_t *, size_t);

// A folder that cannot be opened gives an empty list, not an error, so a target that has only one
// of the two folders still replays that one.
std::vector<std::string> FilesIn(const std::string &Folder) {
  std::vector<std::string> Files;
  if (DIR *Directory = opendir(Folder.c_str())) {
    while (const dirent *Entry = readdir(Directory)) {
      const std::string Name = Entry->d_name;
      // The folder's own entries and its README.md are not inputs; whatever else lies there is
      // handed to the target, so nothing but inputs belongs in these folders.
      if (Name != "." && Name != ".." && Name != "README.md") {
        Files.push_back(Folder + "/" + Name);
      }
    }
    closedir(Directory);
  }
  // readdir promises no order; sorting makes runs on different machines replay the inputs in the
  // same sequence.
  std::sort(Files.begin(), Files.end());
  return Files;
}

// Runs every input of the target; returns how many there were.
size_t Replay(const std::string &Name, TARGET Target) {
  size_t Count = 0;
  for (const char *Kind : {"corpus", "regressions"}) {
    for (const std::string &Path : FilesIn(std::string(KOV_FUZZ_DIR) + "/" + Kind + "/" + Name)) {
      std::ifstream Stream(Path, std::ios::binary);
      const std::vector<uint8_t> Input((std::istreambuf_iterator<char>(Stream)),
                                       std::istreambuf_iterator<char>());
      std::fprintf(stderr, "replaying %s\n", Path.c_str());
      Target(Input.data(), Input.size());
      Count++;
    }
  }
  return Count;
}

#ifdef KOV_FUZZ_HAVE_SAFE_STRING
TEST(FuzzReplay, SafeString_CheckedInInputs_MatchReference) {
  EXPECT_GT(Replay("safe_string", FuzzSafeString), 0u);
}
#endif

#ifdef KOV_FUZZ_HAVE_ARITHMETIC
TEST(FuzzReplay, Arithmetic_CheckedInInputs_MatchWideArithmetic) {
  EXPECT_GT(Replay("arithmetic", FuzzArithmetic), 0u);
}
#endif

#ifdef KOV_FUZZ_HAVE_HOB_READER
TEST(FuzzReplay, HobReader_MalformedLists_MatchIndependentReading) {
  EXPECT_GT(Replay("hob_reader", FuzzHobReader), 0u);
}
#endif

#ifdef KOV_FUZZ_HAVE_HOB_DECODER
TEST(FuzzReplay, HobDecoder_MalformedLists_NeverCrash) {
  EXPECT_GT(Replay("hob_decoder", FuzzHobDecoder), 0u);
}
#endif

#ifdef KOV_FUZZ_HAVE_EVENT_LOG
TEST(FuzzReplay, EventLog_CheckedInInputs_ReadWithinTheirBytes) {
  EXPECT_GT(Replay("event_log", FuzzEventLog), 0u);
}
#endif

#ifdef KOV_FUZZ_HAVE_FIRMWARE_IMAGE
TEST(FuzzReplay, FirmwareImage_MalformedImages_RefusedOrReadBack) {
  EXPECT_GT(Replay("firmware_image", FuzzFirmwareImage), 0u);
}
#endif

#ifdef KOV_FUZZ_HAVE_BOARD_DATA
TEST(FuzzReplay, BoardData_CheckedInInputs_LoaderAgreesWithHostReader) {
  EXPECT_GT(Replay("board_data", FuzzBoardData), 0u);
}
#endif

#ifdef KOV_FUZZ_HAVE_DEPEX
TEST(FuzzReplay, Depex_CheckedInInputs_EvaluatorAgreesWithTheReference) {
  EXPECT_GT(Replay("depex", FuzzDepex), 0u);
}
#endif

#ifdef KOV_FUZZ_HAVE_SEQUENCE
TEST(FuzzReplay, Sequence_CheckedInInputs_NativeMatchesModel) {
  EXPECT_GT(Replay("sequence", FuzzSequence), 0u);
}
#endif

#ifdef KOV_FUZZ_HAVE_SEQUENCE
// The harness, the model and the platform are kept from input to input and reset between
// them: an input's run must not depend on the inputs before it. Every checked-in input runs
// in file order and then in the reverse order; the runs of each must agree value for value.
TEST(FuzzReplay, Sequence_KeptHarness_RunDoesNotDependOnEarlierInputs) {
  std::vector<std::vector<uint8_t>> Inputs;
  for (const char *Kind : {"corpus", "regressions"}) {
    for (const std::string &Path :
         FilesIn(std::string(KOV_FUZZ_DIR) + "/" + Kind + "/sequence")) {
      std::ifstream Stream(Path, std::ios::binary);
      Inputs.emplace_back((std::istreambuf_iterator<char>(Stream)),
                          std::istreambuf_iterator<char>());
    }
  }
  ASSERT_GT(Inputs.size(), 1u);
  std::vector<std::vector<uint32_t>> Forward;
  for (const std::vector<uint8_t> &Input : Inputs) {
    Forward.push_back(RunSequence(Input.data(), Input.size(), "Native").Log);
  }
  for (size_t Index = Inputs.size(); Index-- > 0;) {
    const SequenceRun Again = RunSequence(Inputs[Index].data(), Inputs[Index].size(), "Native");
    EXPECT_EQ(Again.Log, Forward[Index]) << "input " << Index;
    EXPECT_FALSE(Forward[Index].empty()) << "input " << Index;
  }
}
#endif

#ifdef KOV_FUZZ_HAVE_SEQUENCE_IMAGE
TEST(FuzzReplay, SequenceImage_CheckedInInputs_ImageMatchesNativeAndModel) {
  const SequenceRun Probe = RunSequence(nullptr, 0, "Image");
  if (Probe.Skipped) {
    GTEST_SKIP() << "image target unavailable: " << Probe.SkipReason;
  }
  EXPECT_GT(Replay("sequence_image", FuzzSequenceImage), 0u);
}
#endif

} // namespace
} // namespace kov::fuzz
