// A board module dispatched by the emulator's dispatcher after the database, as a platform
// does, once with the native builds of both modules and once with both real images executing
// in place in the image runner: the database publishes exactly the board the module carries,
// and a module with malformed board data stores nothing. The board module's volume comes
// first, so its dependency on the database PPI must hold it back to the second pass.
#include "firmware/board-loader/BoardLoader.h"

#include "firmware/include/BoardData.h"
#include "firmware/include/ConfigDatabase.h"
#include "firmware/reader/DatabaseHobReader.h"
#include "host/driver/ImageModuleDriver.h"
#include "host/driver/ModuleDriver.h"
#include "host/image/FfsFormat.h"
#include "host/image/FvFormat.h"
#include "host/pei/Dispatcher.h"
#include "tests/firmware/board-loader/BoardDataCases.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

using kov::test::BoardBytes;

const EFI_GUID BOARD_FILE = {
    0x0B0A2D11, 0x2233, 0x4455, {0x86, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD}};

BoardBytes LoaderTe() {
  std::ifstream File(KOV_BOARD_LOADER_TE, std::ios::binary);
  return BoardBytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
}

// The board module's file as kovdb board lays it out: depex, TE, RAW, UI.
BoardBytes BoardFile(const BoardBytes &Te, const BoardBytes &BoardData) {
  BoardBytes Depex(18, 0);
  Depex[0] = kov::image::EFI_DEP_PUSH;
  std::memcpy(&Depex[1], &CONFIG_DATABASE_PPI_GUID, 16);
  Depex[17] = kov::image::EFI_DEP_END;
  const std::vector<kov::image::FfsSection> Sections = {
      {kov::image::EFI_SECTION_PEI_DEPEX, Depex, 0},
      {kov::image::EFI_SECTION_TE, Te, 0},
      {kov::image::EFI_SECTION_RAW, BoardData, 0},
      {kov::image::EFI_SECTION_USER_INTERFACE,
       kov::image::UserInterfaceString("KovBoardLoaderPeim"), 0}};
  BoardBytes File;
  std::string Error;
  EXPECT_TRUE(kov::image::BuildFfsFile(BOARD_FILE, kov::image::EFI_FV_FILETYPE_PEIM,
                                       kov::image::FFS_ATTRIB_CHECKSUM, Sections, File, Error))
      << Error;
  return File;
}

class BoardModuleDispatchTest : public ::testing::TestWithParam<bool> {
protected:
  bool Image() const { return GetParam(); }
};

TEST_P(BoardModuleDispatchTest, Dispatch_BoardModuleVolumeFirst_DatabaseThenLoaderStoresTheBoard) {
  const BoardBytes Te = LoaderTe();
  if (Te.empty()) {
    GTEST_SKIP() << KOV_BOARD_LOADER_TE << " is not built (make firmware)";
  }
  auto MakeDriver = [this] {
    return Image() ? kov::driver::MakeImageDriver() : kov::driver::MakeNativeDriver();
  };
  if (const std::string Reason = MakeDriver()->SkipReason(); !Reason.empty()) {
    GTEST_SKIP() << Reason;
  }
  const kov::test::TEST_BOARD Board = kov::test::SampleBoard();
  for (const bool Malformed : {false, true}) {
    BoardBytes Data = kov::test::BuildBoardData(Board);
    if (Malformed) {
      kov::test::PutU32(Data, 0x34, 4); // one blob more than there is
    }
    BoardBytes Volume;
    std::string Error;
    ASSERT_TRUE(kov::image::BuildFv({BoardFile(Te, Data)}, kov::image::FvLayout(), Volume, Error))
        << Error;

    kov::host::PeiEmulator Emulator;
    Emulator.Activate();
    kov::host::Dispatcher Foundation(Emulator);
    ASSERT_EQ(Foundation.AddVolume(Volume, nullptr, Error), EFI_SUCCESS) << Error;
    // The driver (and its image runner) goes before the emulator it is attached to.
    const std::unique_ptr<kov::driver::ModuleDriver> Driver = MakeDriver();
    Driver->Attach(Emulator);
    Driver->PrepareDispatch(Foundation);
    if (!Image()) {
      Foundation.RegisterNative(BOARD_FILE, &BoardLoaderPeimEntry);
    }
    Foundation.Dispatch();

    const std::vector<kov::host::DispatchRecord> &Records = Foundation.Dispatched();
    ASSERT_EQ(Records.size(), 2u);
    EXPECT_EQ(Records[0].UiName, "KovConfigDatabasePeim");
    EXPECT_EQ(Records[0].Status, EFI_SUCCESS);
    EXPECT_EQ(Records[1].UiName, "KovBoardLoaderPeim");
    EXPECT_EQ(Records[1].Pass, 2u);
    EXPECT_EQ(Records[1].Kind,
              Image() ? kov::host::DispatchKind::Image : kov::host::DispatchKind::Native);
    EXPECT_EQ(Records[1].Status, Malformed ? EFI_VOLUME_CORRUPTED : EFI_SUCCESS);
    ASSERT_EQ(Emulator.SignalEndOfPei(), EFI_SUCCESS);

    const std::vector<UINT8> List = Emulator.HobListBytes();
    DATABASE_BLOCK_VIEW View;
    const EFI_STATUS Found = FindDatabaseBlock(List.data(), List.size(), &View);
    if (Malformed) {
      EXPECT_EQ(Found, EFI_NOT_FOUND) << "nothing stored, nothing published";
      continue;
    }
    ASSERT_EQ(Found, EFI_SUCCESS);
    EXPECT_EQ(View.SkuValue, Board.SkuValue);
    EXPECT_STREQ(View.SkuName, "KovEvb-A2");
    ASSERT_EQ(View.ItemCount, Board.Blobs.size());
    for (UINT32 Index = 0; Index < View.ItemCount; ++Index) {
      DATABASE_ITEM_VIEW Item;
      ASSERT_EQ(GetDatabaseItem(&View, Index, &Item), EFI_SUCCESS);
      EXPECT_EQ(std::memcmp(&Item.DataGuid, &Board.Blobs[Index].Guid, 16), 0) << Index;
      EXPECT_EQ(BoardBytes(Item.Data, Item.Data + Item.DataSize), Board.Blobs[Index].Bytes)
          << Index;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, BoardModuleDispatchTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &Info) {
                           return Info.param ? "Image" : "Native";
                         });

} // namespace
