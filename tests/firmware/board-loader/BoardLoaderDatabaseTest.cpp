// The board loader with the real database in the PEI Foundation emulator: what the loader
// stores is what the database publishes at End of PEI. The emulator's FfsFindSectionData slot
// is served here: it hands out the RAW section of one file, placed against a guard page.
#include "firmware/board-loader/BoardLoader.h"

#include "firmware/database/DatabaseEntry.h"
#include "firmware/include/BoardData.h"
#include "firmware/include/ConfigDatabase.h"
#include "firmware/reader/DatabaseHobReader.h"
#include "host/pei/PeiEmulator.h"
#include "tests/firmware/board-loader/BoardDataCases.h"
#include "tests/firmware/foundation/GuardedMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using kov::test::BoardBytes;
using kov::test::BuildBoardData;
using kov::test::SampleBoard;

EFI_PEI_FILE_HANDLE const BOARD_FILE = reinterpret_cast<EFI_PEI_FILE_HANDLE>(0xB0A2D);
VOID *ServedSection = nullptr;

EFI_STATUS EFIAPI ServeSection(const EFI_PEI_SERVICES **, UINT8 SectionType,
                               EFI_PEI_FILE_HANDLE FileHandle, VOID **Data) {
  if (SectionType != BOARD_DATA_SECTION_TYPE || FileHandle != BOARD_FILE) {
    return EFI_NOT_FOUND;
  }
  *Data = ServedSection;
  return EFI_SUCCESS;
}

struct PUBLISHED {
  bool Found = false;
  UINT32 SkuValue = 0;
  EFI_GUID SkuGuid = {};
  std::string SkuName;
  std::vector<kov::test::TEST_BLOB> Items;
};

class BoardLoaderDatabaseTest : public ::testing::Test {
protected:
  // A fresh platform with the database dispatched, and the board's section served.
  void Boot(const BoardBytes &Body) {
    Emulator = std::make_unique<kov::host::PeiEmulator>();
    Emulator->Activate();
    Emulator->ServicesTable()->FfsFindSectionData = &ServeSection;
    UINT8 *Data = Page.Tail(Body.size());
    const UINT32 Size = static_cast<UINT32>(Body.size()) + 4;
    std::memcpy(Data - 4, &Size, 3);
    Data[-1] = BOARD_DATA_SECTION_TYPE;
    std::memcpy(Data, Body.data(), Body.size());
    ServedSection = Data;
    ASSERT_EQ(ConfigDatabasePeimEntry(nullptr, Emulator->ServicesPointer()), EFI_SUCCESS);
  }

  PUBLISHED EndOfPei() {
    EXPECT_EQ(Emulator->SignalEndOfPei(), EFI_SUCCESS);
    const std::vector<UINT8> List = Emulator->HobListBytes();
    DATABASE_BLOCK_VIEW View;
    PUBLISHED Result;
    if (FindDatabaseBlock(List.data(), List.size(), &View) != EFI_SUCCESS) {
      return Result;
    }
    Result.Found = true;
    Result.SkuValue = View.SkuValue;
    Result.SkuGuid = View.SkuGuid;
    Result.SkuName = View.SkuName;
    for (UINT32 Index = 0; Index < View.ItemCount; Index++) {
      DATABASE_ITEM_VIEW Item;
      EXPECT_EQ(GetDatabaseItem(&View, Index, &Item), EFI_SUCCESS);
      Result.Items.push_back({Item.DataGuid, BoardBytes(Item.Data, Item.Data + Item.DataSize)});
    }
    return Result;
  }

  void TearDown() override {
    Emulator.reset();
    ServedSection = nullptr;
  }

  std::unique_ptr<kov::host::PeiEmulator> Emulator;
  kov::test::GuardedPage Page;
};

void ExpectItems(const PUBLISHED &Published, const kov::test::TEST_BOARD &Board, size_t Count) {
  ASSERT_EQ(Published.Items.size(), Count);
  for (size_t Index = 0; Index < Count; Index++) {
    EXPECT_EQ(std::memcmp(&Published.Items[Index].Guid, &Board.Blobs[Index].Guid, 16), 0) << Index;
    EXPECT_EQ(Published.Items[Index].Bytes, Board.Blobs[Index].Bytes) << Index;
  }
}

TEST_F(BoardLoaderDatabaseTest, Loader_SampleBoard_DatabasePublishesItInOrder) {
  const kov::test::TEST_BOARD Board = SampleBoard();
  ASSERT_NO_FATAL_FAILURE(Boot(BuildBoardData(Board)));
  const size_t PpisBefore = Emulator->Ppis().size();

  EXPECT_EQ(BoardLoaderPeimEntry(BOARD_FILE, nullptr), EFI_SUCCESS);

  EXPECT_EQ(Emulator->Ppis().size(), PpisBefore + 3); // one per blob
  const PUBLISHED Published = EndOfPei();
  ASSERT_TRUE(Published.Found);
  EXPECT_EQ(Published.SkuValue, Board.SkuValue);
  EXPECT_EQ(std::memcmp(&Published.SkuGuid, &Board.SkuGuid, 16), 0);
  EXPECT_EQ(Published.SkuName, "KovEvb-A2");
  ASSERT_NO_FATAL_FAILURE(ExpectItems(Published, Board, 3));
}

TEST_F(BoardLoaderDatabaseTest, Loader_MalformedBoard_NoSkuNoPpiNothingPublished) {
  BoardBytes Body = BuildBoardData(SampleBoard());
  kov::test::PutU32(Body, 104 + 16, 9); // the last blob runs past the end
  ASSERT_NO_FATAL_FAILURE(Boot(Body));
  const size_t PpisBefore = Emulator->Ppis().size();

  EXPECT_EQ(BoardLoaderPeimEntry(BOARD_FILE, nullptr), EFI_VOLUME_CORRUPTED);

  EXPECT_EQ(Emulator->Ppis().size(), PpisBefore);
  VOID *Interface = nullptr;
  ASSERT_EQ(Emulator->LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Interface), EFI_SUCCESS);
  CONFIG_DATABASE_PPI *Database = static_cast<CONFIG_DATABASE_PPI *>(Interface);
  UINT32 Value = 0;
  EXPECT_EQ(Database->GetSkuInfo(Database, &Value, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(EndOfPei().Found);
}

// Every pool allocation the loader causes fails in turn: the first is CreateSku's (no SKU),
// each later one fails an AddData. The loader stops at the failing call: the blobs before it
// are published in order (and the failing one too if the database had linked it already),
// never one after it.
TEST_F(BoardLoaderDatabaseTest, Loader_EachAllocationFails_StopsWithItsStatusAndKeepsWhatIsStored) {
  const kov::test::TEST_BOARD Board = SampleBoard();
  const BoardBytes Body = BuildBoardData(Board);
  ASSERT_NO_FATAL_FAILURE(Boot(Body));
  const unsigned Before = Emulator->CallCount(kov::host::PeiService::AllocatePool);
  ASSERT_EQ(BoardLoaderPeimEntry(BOARD_FILE, nullptr), EFI_SUCCESS);
  const unsigned Allocations = Emulator->CallCount(kov::host::PeiService::AllocatePool) - Before;
  const unsigned PerBlob = (Allocations - 1) / static_cast<unsigned>(Board.Blobs.size());
  ASSERT_EQ(1 + PerBlob * Board.Blobs.size(), Allocations) << "the same allocations per blob";

  for (unsigned Failing = 1; Failing <= Allocations; Failing++) {
    ASSERT_NO_FATAL_FAILURE(Boot(Body));
    Emulator->InjectFault(kov::host::PeiService::AllocatePool, Failing, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(BoardLoaderPeimEntry(BOARD_FILE, nullptr), EFI_OUT_OF_RESOURCES) << Failing;
    const PUBLISHED Published = EndOfPei();
    if (Failing == 1) {
      EXPECT_FALSE(Published.Found) << "CreateSku failed: no SKU, nothing published";
      continue;
    }
    const size_t FailingBlob = (Failing - 2) / PerBlob;
    const size_t Count = Published.Items.size();
    EXPECT_GE(Count, FailingBlob) << Failing;
    EXPECT_LE(Count, FailingBlob + 1) << Failing;
    if (Count > 0) {
      ASSERT_NO_FATAL_FAILURE(ExpectItems(Published, Board, Count));
    }
  }
}

} // namespace
