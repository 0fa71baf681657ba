// The example consumer PEIM (examples/consumer) against the native module on the emulated
// PEI Foundation: it finds the GPIO table whether it runs before or after the board module
// stores it, and leaves a table of the wrong size alone.
#include "examples/consumer/BoardConfigConsumer.h"

#include "database/DatabaseEntry.h"
#include "host/pei/PeiEmulator.h"
#include "include/ConfigDatabase.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The board hook below writes to these two globals and the tests read them. They outlive each
// test's fixture object, so SetUp has to reset both or one test's count would leak into the next.
std::vector<GPIO_ENTRY> Applied;
unsigned Applications = 0;

} // namespace

// Stands in for the board's own hook that the consumer calls. It sits outside the unnamed
// namespace because it needs external linkage to be found from the consumer's code. Count is in
// entries, not bytes, and the entries are copied so that the tests can inspect them after the call
// has returned.
extern "C" VOID EFIAPI BoardApplyGpioTable(const GPIO_ENTRY *Entries, UINT32 Count) {
  Applied.assign(Entries, Entries + Count);
  ++Applications;
}

namespace {

class BoardConfigConsumer : public ::testing::Test {
protected:
  void SetUp() override {
    Applied.clear();
    Applications = 0;
    // The module's entry has to run first, since it publishes the PPI located next.
    ASSERT_EQ(ConfigDatabasePeimEntry(nullptr, Emulator.ServicesPointer()), EFI_SUCCESS);
    VOID *Ppi = nullptr;
    ASSERT_EQ(Emulator.LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Ppi), EFI_SUCCESS);
    Database = static_cast<CONFIG_DATABASE_PPI *>(Ppi);
    ASSERT_EQ(Database->CreateSku(Database, 0xA2, nullptr, "Test"), EFI_SUCCESS);
  }

  EFI_STATUS Store(const std::vector<UINT8> &Blob) {
    return Database->AddData(Database, &GPIO_TABLE_GUID, Blob.data(),
                             static_cast<UINT32>(Blob.size()));
  }

  EFI_STATUS RunConsumer() { return BoardConfigConsumerEntry(nullptr, Emulator.ServicesPointer()); }

  // GoogleTest builds a new fixture for each test, so every test starts with its own emulator and
  // an empty database.
  kov::host::PeiEmulator Emulator;
  CONFIG_DATABASE_PPI *Database = nullptr;
};

// Two four-byte entries, each a little-endian mode followed by a pad: 03 00 01 00 is mode 3
// (Native) on pad 1, and 01 00 02 00 is mode 1 (Output) on pad 2.
const std::vector<UINT8> TABLE = {0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00};

TEST_F(BoardConfigConsumer, Entry_BeforeTheTableIsStored_AppliesItWhenStored) {
  ASSERT_EQ(RunConsumer(), EFI_SUCCESS);
  EXPECT_EQ(Applications, 0u);
  ASSERT_EQ(Store(TABLE), EFI_SUCCESS);
  ASSERT_EQ(Applications, 1u);
  ASSERT_EQ(Applied.size(), 2u);
  EXPECT_EQ(Applied[0].Mode, 3u);
  EXPECT_EQ(Applied[0].Pad, 1u);
  EXPECT_EQ(Applied[1].Mode, 1u);
  EXPECT_EQ(Applied[1].Pad, 2u);
}

TEST_F(BoardConfigConsumer, Entry_AfterTheTableIsStored_AppliesItAtOnce) {
  ASSERT_EQ(Store(TABLE), EFI_SUCCESS);
  ASSERT_EQ(RunConsumer(), EFI_SUCCESS);
  EXPECT_EQ(Applications, 1u);
  EXPECT_EQ(Applied.size(), 2u);
}

TEST_F(BoardConfigConsumer, Entry_TableOfTheWrongSize_NotApplied) {
  // Six bytes make one and a half four-byte entries; the database accepts the blob, and it is the
  // consumer that refuses it.
  ASSERT_EQ(Store({1, 2, 3, 4, 5, 6}), EFI_SUCCESS);
  EXPECT_EQ(RunConsumer(), EFI_UNSUPPORTED);
  EXPECT_EQ(Applications, 0u);
}

} // namespace
