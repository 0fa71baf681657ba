// The example consumer PEIM (examples/consumer) against the native module on the emulated
// PEI Foundation: it finds the GPIO table whether it runs before or after the board module
// stores it, and leaves a table of the wrong size alone; what it reads of the example board's
// table, through the generated header's layout, is what the description gives by field.
#include "examples/consumer/BoardConfigConsumer.h"

#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/io/Io.h"
#include "kovdb/module/Module.h"

#include "firmware/database/DatabaseEntry.h"
#include "firmware/include/ConfigDatabase.h"
#include "host/pei/PeiEmulator.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<GPIO_ENTRY> Applied;
unsigned Applications = 0;

} // namespace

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

  kov::host::PeiEmulator Emulator;
  CONFIG_DATABASE_PPI *Database = nullptr;
};

const std::vector<UINT8> TABLE = {0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00};

TEST_F(BoardConfigConsumer, Entry_BeforeTheTableIsStored_AppliesItWhenStored) {
  ASSERT_EQ(RunConsumer(), EFI_SUCCESS);
  EXPECT_EQ(Applications, 0u);
  ASSERT_EQ(Store(TABLE), EFI_SUCCESS);
  ASSERT_EQ(Applications, 1u);
  ASSERT_EQ(Applied.size(), 2u);
  EXPECT_EQ(UINT16(Applied[0].Mode), GPIO_MODE_Native);
  EXPECT_EQ(UINT16(Applied[0].Pad), 1u);
  EXPECT_EQ(UINT16(Applied[1].Mode), GPIO_MODE_Output);
  EXPECT_EQ(UINT16(Applied[1].Pad), 2u);
}

TEST_F(BoardConfigConsumer, Entry_AfterTheTableIsStored_AppliesItAtOnce) {
  ASSERT_EQ(Store(TABLE), EFI_SUCCESS);
  ASSERT_EQ(RunConsumer(), EFI_SUCCESS);
  EXPECT_EQ(Applications, 1u);
  EXPECT_EQ(Applied.size(), 2u);
}

TEST_F(BoardConfigConsumer, Entry_ExampleBoardsTable_ReadsEveryFieldTheDescriptionGives) {
  kov::kovdb::BoardResult Board =
      kov::kovdb::LoadBoardDescription(KOV_SOURCE_DIR "/examples/default-board.json");
  ASSERT_TRUE(Board.Board) << Board.Error;
  const kov::kovdb::BoardBlob *Table = nullptr;
  for (const kov::kovdb::BoardBlob &Blob : Board.Board->Blobs) {
    Table = Blob.Label == "gpio-table" ? &Blob : Table;
  }
  ASSERT_NE(Table, nullptr);
  ASSERT_EQ(Table->Type, "GPIO_TABLE");
  EXPECT_TRUE(kov::kovdb::GuidEqual(Table->Guid, GPIO_TABLE_GUID));
  ASSERT_EQ(Store(Table->Bytes), EFI_SUCCESS);
  ASSERT_EQ(RunConsumer(), EFI_SUCCESS);
  const nlohmann::json &Entries = Table->Value["Entries"];
  ASSERT_EQ(Applied.size(), Entries.size());
  // The description names the modes; the header's constants give their numbers.
  const std::pair<const char *, UINT16> MODES[] = {{"Input", GPIO_MODE_Input},
                                                   {"Output", GPIO_MODE_Output},
                                                   {"Alternate", GPIO_MODE_Alternate},
                                                   {"Native", GPIO_MODE_Native}};
  for (size_t Index = 0; Index < Entries.size(); ++Index) {
    UINT16 Mode = 0xFFFF;
    for (const auto &[Name, Number] : MODES) {
      Mode = Entries[Index]["Mode"] == Name ? Number : Mode;
    }
    EXPECT_EQ(UINT16(Applied[Index].Mode), Mode) << "entry " << Index;
    EXPECT_EQ(UINT16(Applied[Index].Pad), Entries[Index]["Pad"].get<UINT16>()) << "entry " << Index;
  }
  EXPECT_EQ(UINT16(Applied[0].Mode), GPIO_MODE_Native);
  EXPECT_EQ(UINT16(Applied[3].Pad), 4u);
}

TEST_F(BoardConfigConsumer, Entry_TableOfTheWrongSize_NotApplied) {
  ASSERT_EQ(Store({1, 2, 3, 4, 5, 6}), EFI_SUCCESS);
  EXPECT_EQ(RunConsumer(), EFI_UNSUPPORTED);
  EXPECT_EQ(Applications, 0u);
}

} // namespace
