// The reader of the TPM event log on the logs recorded from both OVMF builds, cut at every
// length: a log cut on an event's boundary reads as the events before it, any other cut is
// refused naming the event it falls in. And the PCR file's text, character by character.
#include "kovdb/io/SysfsTpm.h"
#include "kovdb/io/TpmEventLog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace kov::kovdb {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string LOGS = std::string(KOV_SOURCE_DIR) + "/tests/kovdb/tpm-logs/";

Bytes ReadBytes(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
}

TEST(TpmEventLog, RecordedLogs_ReadWhole) {
  // The UINTN of the firmware's DXE phase, in 32-bit words: 2 on X64, 1 on IA-32.
  for (const auto &[Build, Uintn] : {std::pair<const char *, int>{"ovmf-x64", 2}, {"ovmf-ia32", 1}}) {
    SCOPED_TRACE(Build);
    const Bytes Log = ReadBytes(LOGS + Build + ".binary_bios_measurements");
    TpmEventLog Parsed;
    std::string Error;
    ASSERT_TRUE(ParseTpmEventLog(Log.data(), Log.size(), Parsed, Error)) << Error;
    EXPECT_EQ(Parsed.SpecVersionMajor, 2);
    EXPECT_EQ(Parsed.UintnSize, Uintn);
    ASSERT_EQ(Parsed.Algorithms.size(), 4u);
    const uint16_t Ids[] = {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512};
    const uint16_t Sizes[] = {20, 32, 48, 64};
    for (size_t Index = 0; Index < 4; ++Index) {
      EXPECT_EQ(Parsed.Algorithms[Index].Id, Ids[Index]);
      EXPECT_EQ(Parsed.Algorithms[Index].DigestSize, Sizes[Index]);
    }
    // PCR 1: two boot-variable events and the separator.
    size_t Pcr1 = 0;
    for (const TpmLogEvent &Event : Parsed.Events) {
      Pcr1 += Event.PcrIndex == 1;
      if (Event.EventType != TPM_EV_NO_ACTION) {
        EXPECT_EQ(Event.Digests.size(), 4u);
      }
      ASSERT_NE(Event.Digest(TPM_ALG_SHA256), nullptr);
      EXPECT_EQ(Event.Digest(TPM_ALG_SHA256)->Bytes.size(), 32u);
    }
    EXPECT_EQ(Pcr1, 3u);
  }
}

TEST(TpmEventLog, EveryCut_ReadOnEventBoundariesElseRefused) {
  for (const char *Build : {"ovmf-x64", "ovmf-ia32"}) {
    SCOPED_TRACE(Build);
    const Bytes Log = ReadBytes(LOGS + Build + ".binary_bios_measurements");
    TpmEventLog Whole;
    std::string Error;
    ASSERT_TRUE(ParseTpmEventLog(Log.data(), Log.size(), Whole, Error));
    std::set<size_t> Boundaries;
    for (const TpmLogEvent &Event : Whole.Events) {
      Boundaries.insert(Event.Offset);
    }
    Boundaries.insert(Log.size());
    for (size_t Size = 0; Size < Log.size(); ++Size) {
      // A copy of exactly Size bytes, so that the sanitizer build sees any read past them.
      const Bytes Cut(Log.begin(), Log.begin() + static_cast<std::ptrdiff_t>(Size));
      TpmEventLog Parsed;
      Error.clear();
      const bool Read = ParseTpmEventLog(Cut.data(), Cut.size(), Parsed, Error);
      if (Boundaries.count(Size) != 0) {
        EXPECT_TRUE(Read) << Size << ": " << Error;
        EXPECT_EQ(Parsed.Events.size(), std::distance(Boundaries.begin(), Boundaries.find(Size)))
            << Size;
      } else {
        EXPECT_FALSE(Read) << Size;
        EXPECT_FALSE(Error.empty()) << Size;
      }
    }
  }
}

TEST(SysfsTpm, PcrText_OnlyTheValueAndALineEnd) {
  const std::string Value(64, 'a');
  const std::pair<std::string, bool> Cases[] = {
      {Value, true},
      {Value + "\n", true},
      {Value + "\r\n", true},
      {std::string(32, 'A') + std::string(32, 'f'), true},
      {Value.substr(1) + "\n", false},
      {Value + "a\n", false},
      {Value + "\n\n", false},
      {Value + " ", false},
      {"0x" + Value.substr(2), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const auto &[Text, Accepted] : Cases) {
    SCOPED_TRACE(Text);
    PcrValue Pcr{};
    std::string Error;
    EXPECT_EQ(ParsePcrText(Bytes(Text.begin(), Text.end()), Pcr, Error), Accepted) << Error;
    if (Accepted) {
      EXPECT_EQ(Pcr[0], 0xAA);
    } else {
      EXPECT_FALSE(Error.empty());
    }
  }
}

} // namespace
} // namespace kov::kovdb
