// CreateSku and GetSkuInfo through the PPI: what is stored and read back, exactly which bytes
// of the caller's buffers are written, replacement of the current record, and the failure rows.
#include "tests/support/ScenarioFixture.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace kov::test {
namespace {

using kov::host::PeiService;

// Each test starts with the module already booted and its PPI located. Restart throws that state
// away, so a table test that calls it has to call Boot again for every row.
class SkuScenario : public ScenarioFixture {
protected:
  // GTEST_SKIP in the base SetUp returns only from that function, before an emulator has been
  // made. Without the IsSkipped check, Boot would then run against a null Platform.
  void SetUp() override {
    ScenarioFixture::SetUp();
    if (!IsSkipped()) {
      ASSERT_NE(Boot(), nullptr);
    }
  }
};

struct SkuCase {
  const char *Name;
  UINT32 SkuValue;
  bool WithGuid;
  const char *SkuName; // null: no name passed
  const char *Stored;  // what GetSkuInfo reads back
};

// The name field holds 15 characters and a NUL, so the names of 15, 16 and 20 characters must all
// read back as the same 15. A null name and an empty one both read back as an empty string.
TEST_P(SkuScenario, CreateSkuThenGetSkuInfo_Table_ReadsBackWhatWasStored) {
  const std::vector<SkuCase> Cases = {
      {"SevenCharacters", 7, true, "abcdefg", "abcdefg"},
      {"TwentyCharacters", 1, true, "abcdefghijklmnopqrst", "abcdefghijklmno"},
      {"SixteenCharacters", 2, true, "abcdefghijklmnop", "abcdefghijklmno"},
      {"FifteenCharacters", 3, true, "abcdefghijklmno", "abcdefghijklmno"},
      {"OneCharacter", 4, true, "z", "z"},
      {"EmptyName", 5, true, "", ""},
      {"NullName", 6, true, nullptr, ""},
      {"NullGuid", 8, false, "noguid", "noguid"},
      {"ValueZero", 0, true, "zero", "zero"},
      {"ValueAllOnes", 0xFFFFFFFFu, true, "ones", "ones"},
  };
  for (const SkuCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Restart();
    ASSERT_NE(Boot(), nullptr);
    // The sum is 32-bit unsigned: the small values give seeds 1000 to 1008 and all-ones wraps to
    // 999, so each row still has its own GUID.
    const EFI_GUID Guid = TestGuid(Case.SkuValue + 1000);
    ASSERT_EQ(CreateSku(Case.SkuValue, Case.WithGuid ? &Guid : nullptr, Case.SkuName), EFI_SUCCESS);
    const SkuInfoResult Info = GetSkuInfo();
    EXPECT_EQ(Info.Status, EFI_SUCCESS);
    EXPECT_EQ(Info.SkuValue, Case.SkuValue);
    // Without a GUID the output must become all zero, written over the CALLER_FILL that the
    // fixture put there before the call.
    EXPECT_EQ(Info.SkuGuid, Case.WithGuid ? Guid : EFI_GUID{});
    // Exactly the name's characters and its NUL are written; the caller's bytes after them
    // keep their fill.
    const std::string Stored = Case.Stored;
    // For "abcdefg" bytes 0 to 6 are the letters, byte 7 is the NUL and the rest is fill. A
    // 15-character name puts the NUL at byte 15.
    for (size_t Index = 0; Index < sizeof(Info.SkuName); Index++) {
      const UINT8 Expected = Index < Stored.size()    ? static_cast<UINT8>(Stored[Index])
                             : Index == Stored.size() ? 0
                                                      : CALLER_FILL;
      EXPECT_EQ(static_cast<UINT8>(Info.SkuName[Index]), Expected) << "name byte " << Index;
    }
  }
}

// Bytes ending right before a PROT_NONE page: a read past them faults.
class GuardedText {
public:
  // Maps two pages and makes the second inaccessible. The text has to fit in one page and gets no
  // terminator.
  explicit GuardedText(const std::string &Text) {
    const size_t Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    Map = static_cast<char *>(
        mmap(nullptr, 2 * Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(Map + Page, Page, PROT_NONE);
    // Puts the last character on the last byte of the readable page. With 4096-byte pages and 15
    // characters the text starts at offset 4081, and reading index 15 touches the protected page.
    Start = Map + Page - Text.size();
    std::memcpy(Start, Text.data(), Text.size());
    Size = 2 * Page;
  }
  // The object owns the mapping, so the pointer from Text() is valid only while it lives.
  ~GuardedText() { munmap(Map, Size); }
  const char *Text() const { return Start; }

private:
  char *Map = nullptr;
  char *Start = nullptr;
  size_t Size = 0;
};

// With 15 characters, looking for a terminator at index 15 already faults. With 16 that byte is
// readable, but the last 'v' must give way to the NUL.
TEST_P(SkuScenario, CreateSku_NameUnterminatedWithinItsFirst16Bytes_ReadsOnly15) {
  for (const std::string &Unterminated : {std::string(15, 'u'), std::string(16, 'v')}) {
    SCOPED_TRACE(Unterminated.size());
    Restart();
    ASSERT_NE(Boot(), nullptr);
    const GuardedText Name(Unterminated);
    ASSERT_EQ(CreateSku(1, nullptr, Name.Text()), EFI_SUCCESS);
    const SkuInfoResult Info = GetSkuInfo();
    EXPECT_EQ(std::string(Info.SkuName, 15), Unterminated.substr(0, 15));
    EXPECT_EQ(Info.SkuName[15], '\0');
  }
}

// Calls the target directly because the fixture's GetSkuInfo passes a buffer for every output.
TEST_P(SkuScenario, GetSkuInfo_AllOutputsNull_Succeeds) {
  ASSERT_EQ(CreateSku(1, nullptr, "x"), EFI_SUCCESS);
  EXPECT_EQ(Target().GetSkuInfo(Ppi(), nullptr, nullptr, nullptr), EFI_SUCCESS);
}

// The two calls complement each other: the first asks for the GUID alone, the second for the value
// and name without it.
TEST_P(SkuScenario, GetSkuInfo_SomeOutputsNull_WritesOnlyTheOthers) {
  const EFI_GUID Guid = TestGuid(9);
  ASSERT_EQ(CreateSku(9, &Guid, "nine"), EFI_SUCCESS);
  EFI_GUID GuidOut = {};
  EXPECT_EQ(Target().GetSkuInfo(Ppi(), nullptr, &GuidOut, nullptr), EFI_SUCCESS);
  EXPECT_EQ(GuidOut, Guid);
  CHAR8 Name[SKU_NAME_SIZE];
  std::memset(Name, CALLER_FILL, sizeof(Name));
  UINT32 Value = 0;
  EXPECT_EQ(Target().GetSkuInfo(Ppi(), &Value, nullptr, Name), EFI_SUCCESS);
  EXPECT_EQ(Value, 9u);
  EXPECT_STREQ(Name, "nine");
}

TEST_P(SkuScenario, CreateSku_Again_ReplacesTheRecordAndItsItems) {
  ASSERT_NO_FATAL_FAILURE(
      StoreBoard(1, TestGuid(1), "first", {{TestGuid(10), Pattern(4, 1)}, {TestGuid(11), {7}}}));
  const EFI_GUID Second = TestGuid(2);
  ASSERT_EQ(CreateSku(2, &Second, "second"), EFI_SUCCESS);

  const SkuInfoResult Info = GetSkuInfo();
  EXPECT_EQ(Info.SkuValue, 2u);
  EXPECT_EQ(Info.SkuGuid, Second);
  EXPECT_STREQ(Info.SkuName, "second");
  // The new record starts empty: the earlier items are gone from GetData, their PPIs stay.
  EXPECT_EQ(GetData(TestGuid(10), 16).Status, EFI_NOT_FOUND);
  // Sixteen bytes of room are more than either stored item needs (4 and 1), so a short buffer
  // cannot explain the failure.
  EXPECT_EQ(GetData(TestGuid(11), 16).Status, EFI_NOT_FOUND);
  EXPECT_EQ(LocateAll(TestGuid(10)).size(), 1u);
  EXPECT_EQ(LocateAll(TestGuid(11)).size(), 1u);
  EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);
  EXPECT_TRUE(DatabaseHobs().empty()) << "a record without items is not published";
}

// Publication happens at the end of PEI and covers the record current at that moment. The first
// record leaves no block, although it had an item.
TEST_P(SkuScenario, CreateSku_Again_PublishesOnlyTheNewRecord) {
  ASSERT_NO_FATAL_FAILURE(StoreBoard(1, TestGuid(1), "first", {{TestGuid(10), Pattern(4, 1)}}));
  ASSERT_NO_FATAL_FAILURE(StoreBoard(2, TestGuid(2), "second", {{TestGuid(20), Pattern(6, 2)}}));
  EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);
  const std::vector<PublishedDatabase> Hobs = DatabaseHobs();
  ASSERT_EQ(Hobs.size(), 1u);
  EXPECT_EQ(Hobs[0].SkuValue, 2u);
  ASSERT_EQ(Hobs[0].Items.size(), 1u);
  EXPECT_EQ(Hobs[0].Items[0].DataGuid, TestGuid(20));
}

// The new record must be allocated before the old one is given up. Both injected errors come back
// as EFI_OUT_OF_RESOURCES, so the status of the pool service is not passed through.
TEST_P(SkuScenario, CreateSku_PoolExhausted_KeepsTheEarlierRecordWithItsItems) {
  ASSERT_NO_FATAL_FAILURE(StoreBoard(1, TestGuid(1), "kept", {{TestGuid(10), Pattern(9, 1)}}));
  for (const EFI_STATUS Injected : {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR}) {
    Emulator().InjectFault(PeiService::AllocatePool, 1, Injected);
    EXPECT_EQ(CreateSku(2, nullptr, "lost"), EFI_OUT_OF_RESOURCES);
  }
  const SkuInfoResult Info = GetSkuInfo();
  EXPECT_EQ(Info.SkuValue, 1u);
  EXPECT_STREQ(Info.SkuName, "kept");
  const GetDataResult Got = GetData(TestGuid(10), 9);
  EXPECT_EQ(Got.Status, EFI_SUCCESS);
  // The fixture's buffer has guard bytes after the requested room, so only the first 9 bytes are
  // compared.
  EXPECT_EQ(Bytes(Got.Buffer.begin(), Got.Buffer.begin() + 9), Pattern(9, 1));
  EXPECT_EQ(AddData(TestGuid(11), {5}), EFI_SUCCESS) << "the kept record still grows";
  EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);
  const std::vector<PublishedDatabase> Hobs = DatabaseHobs();
  ASSERT_EQ(Hobs.size(), 1u);
  EXPECT_EQ(Hobs[0].SkuName, "kept");
  // One item was added before the failed calls and one after them.
  EXPECT_EQ(Hobs[0].Items.size(), 2u);
}

// EFI warning codes do not have the error bit set, so the allocation counts as successful. A
// module that accepted nothing but EFI_SUCCESS would fail here.
TEST_P(SkuScenario, CreateSku_PoolWarning_UsesTheBlock) {
  Emulator().InjectFault(PeiService::AllocatePool, 1, EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(CreateSku(4, nullptr, "warned"), EFI_SUCCESS);
  EXPECT_STREQ(GetSkuInfo().SkuName, "warned");
}

// GetSkuInfo writes value, name, GUID in that order, which a caller whose three buffers
// overlap sees: the name's first bytes land over the end of the value and the GUID over the
// end of the name. Any other order leaves other bytes in the overlaps.
TEST_P(SkuScenario, GetSkuInfo_OverlappingOutputs_WritesValueThenNameThenGuid) {
  const EFI_GUID SkuGuid = TestGuid(77);
  ASSERT_EQ(CreateSku(0x11223344, &SkuGuid, "abcdefg"), EFI_SUCCESS);
  // value at 0..3, name at 2..9 (seven characters and the NUL), GUID at 8..23.
  alignas(8) UINT8 Outputs[32];
  std::memset(Outputs, CALLER_FILL, sizeof(Outputs));
  // The buffer's 8-byte alignment keeps the UINT32 at offset 0 and the GUID at offset 8 properly
  // aligned despite the overlap.
  ASSERT_EQ(Target().GetSkuInfo(Ppi(), reinterpret_cast<UINT32 *>(Outputs),
                                reinterpret_cast<EFI_GUID *>(Outputs + 8),
                                reinterpret_cast<CHAR8 *>(Outputs + 2)),
            EFI_SUCCESS);
  // In little-endian order the value is 44 33 22 11, and the name at offset 2 replaces 22 and 11.
  // The name's 'g' and NUL fall on offsets 8 and 9, where the GUID replaces them. The GUID ends at
  // 23, so bytes 24 to 31 keep the fill.
  Bytes Expected = {0x44, 0x33, 'a', 'b', 'c', 'd', 'e', 'f'};
  const UINT8 *Guid = reinterpret_cast<const UINT8 *>(&SkuGuid);
  Expected.insert(Expected.end(), Guid, Guid + sizeof(EFI_GUID));
  Expected.resize(sizeof(Outputs), CALLER_FILL);
  EXPECT_EQ(Bytes(Outputs, Outputs + sizeof(Outputs)), Expected);
}

KOV_INSTANTIATE_FOR_EVERY_TARGET(SkuScenario);

} // namespace
} // namespace kov::test
