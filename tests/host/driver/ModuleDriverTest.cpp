// The database dispatched from its real firmware volume, through each module driver: the
// native build registered under the module's file GUID, and the image executed in place by
// the runner. Skipped where the firmware build has not made the volume.
#include "host/driver/ModuleDriver.h"
#include "firmware/board-loader/BoardLoader.h"
#include "firmware/include/BoardData.h"
#include "host/image/DepexFormat.h"
#include "host/image/FvFormat.h"
#include "kovdb/description/BoardDescription.h"
#include "kovdb/module/BoardModule.h"
#include "tests/support/ModuleTargets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#ifndef KOV_FIRMWARE_VOLUME
#error "KOV_FIRMWARE_VOLUME must name the firmware build's volume"
#endif

namespace {

using kov::host::Dispatcher;
using kov::host::DispatchKind;
using kov::host::DispatchRecord;
using kov::host::PeiEmulator;
namespace image = kov::image;

template <typename T>
T *At(UINT32 Value) {
  return reinterpret_cast<T *>(static_cast<UINTN>(Value));
}

class ModuleDriverTest : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    std::string Error;
    if (!image::ReadFileBytes(KOV_FIRMWARE_VOLUME, RealVolume, Error)) {
      GTEST_SKIP() << "no firmware volume (make firmware builds it): " << Error;
    }
    Driver = kov::test::MakeModuleTarget(GetParam());
    ASSERT_NE(Driver, nullptr);
    if (!Driver->SkipReason().empty()) {
      GTEST_SKIP() << Driver->SkipReason();
    }
    Driver->Attach(Emulator);
    // The image driver has given the emulator the real volume; the native one is given it
    // here, so both dispatch the database's own FFS file from it.
    if (GetParam() == "Native") {
      ASSERT_EQ(Foundation.AddVolume(RealVolume, nullptr, Error), EFI_SUCCESS) << Error;
    }
    Driver->PrepareDispatch(Foundation);
  }

  CONFIG_DATABASE_PPI *Located() {
    VOID *Ppi = nullptr;
    return Emulator.LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Ppi) == EFI_SUCCESS
               ? static_cast<CONFIG_DATABASE_PPI *>(Ppi)
               : nullptr;
  }

  image::Bytes RealVolume;
  PeiEmulator Emulator;
  Dispatcher Foundation{Emulator};
  std::unique_ptr<kov::driver::ModuleDriver> Driver;
};

TEST_P(ModuleDriverTest, Dispatch_RealVolume_DatabaseRunsOnceFromItsOwnFile) {
  Foundation.Dispatch();
  ASSERT_EQ(Foundation.Dispatched().size(), 1u);
  const DispatchRecord &Record = Foundation.Dispatched()[0];
  EXPECT_TRUE(image::GuidEqual(Record.File, image::KOV_CONFIG_DATABASE_PEIM_FILE_GUID));
  EXPECT_EQ(Record.UiName, image::KOV_CONFIG_DATABASE_PEIM_UI_NAME);
  EXPECT_EQ(Record.Depex, "TRUE END");
  EXPECT_EQ(Record.Status, EFI_SUCCESS);
  EXPECT_TRUE(Record.Returned);
  EXPECT_EQ(Record.Kind, GetParam() == "Native" ? DispatchKind::Native : DispatchKind::Image);
  // The handle is the file's header inside the volume the emulator holds.
  EXPECT_EQ(std::memcmp(At<void>(Record.FileHandle), &image::KOV_CONFIG_DATABASE_PEIM_FILE_GUID,
                        sizeof(EFI_GUID)),
            0);
  VOID *Te = nullptr;
  ASSERT_EQ(Emulator.FfsFindSectionData(image::EFI_SECTION_TE, At<VOID>(Record.FileHandle), &Te),
            EFI_SUCCESS);
  if (Record.Kind == DispatchKind::Image) {
    image::TeImage Header;
    std::string Error;
    const UINT8 *SectionHeader = static_cast<const UINT8 *>(Te) - 4;
    const UINT32 TeSize = (SectionHeader[0] | SectionHeader[1] << 8 | SectionHeader[2] << 16) - 4u;
    ASSERT_TRUE(image::ParseTe(static_cast<const UINT8 *>(Te), TeSize, Header, Error)) << Error;
    EXPECT_EQ(Record.EntryPoint,
              Header.EntryAddress(static_cast<UINT32>(reinterpret_cast<UINTN>(Te))));
  }

  // The module dispatched this way works through the driver like one called directly.
  CONFIG_DATABASE_PPI *Ppi = Located();
  ASSERT_NE(Ppi, nullptr);
  EXPECT_EQ(Driver->CreateSku(Ppi, 0xA2, nullptr, "Dispatched"), EFI_SUCCESS);
  const UINT8 Blob[] = {1, 2, 3};
  const EFI_GUID BlobGuid = {0xB10B, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EXPECT_EQ(Driver->AddData(Ppi, &BlobGuid, Blob, sizeof(Blob)), EFI_SUCCESS);
  UINT8 Read[3] = {};
  UINT32 Size = sizeof(Read);
  EXPECT_EQ(Driver->GetData(Ppi, &BlobGuid, Read, &Size), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Read, Blob, sizeof(Blob)), 0);

  // End of PEI runs the module's own callback through the driver.
  EXPECT_EQ(Emulator.SignalEndOfPei(), EFI_SUCCESS);
  ASSERT_FALSE(Driver->NotifyCalls().empty());
  EXPECT_EQ(Driver->NotifyCalls().back().Status, EFI_SUCCESS);

  Foundation.Dispatch();
  EXPECT_EQ(Foundation.Dispatched().size(), 1u) << "a file runs once";
}

// The database's entry failing is recorded with its status; its PPI is not there, so a module
// that depends on it in a later volume is reported as never satisfied.
TEST_P(ModuleDriverTest, Dispatch_EntryFails_StatusRecordedDependentsNeverRun) {
  Emulator.InjectFault(kov::host::PeiService::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  image::FfsSection Depex;
  Depex.Type = image::EFI_SECTION_PEI_DEPEX;
  image::DepexOp Push;
  Push.Opcode = image::EFI_DEP_PUSH;
  Push.Guid = CONFIG_DATABASE_PPI_GUID;
  Depex.Data = image::EncodeDepex({Push, image::DepexOp()});
  const EFI_GUID Dependent = {0xDE9E0001, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  image::Bytes File, Volume;
  std::string Error;
  ASSERT_TRUE(image::BuildFfsFile(Dependent, image::EFI_FV_FILETYPE_PEIM,
                                  image::FFS_ATTRIB_CHECKSUM, {Depex}, File, Error));
  ASSERT_TRUE(image::BuildFv({File}, image::FvLayout(), Volume, Error));
  ASSERT_EQ(Foundation.AddVolume(Volume, nullptr, Error), EFI_SUCCESS) << Error;
  Foundation.Dispatch();
  ASSERT_EQ(Foundation.Dispatched().size(), 1u);
  EXPECT_EQ(Foundation.Dispatched()[0].Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Located(), nullptr);
  ASSERT_EQ(Foundation.Undispatched().size(), 1u);
  EXPECT_TRUE(image::GuidEqual(Foundation.Undispatched()[0].File, Dependent));
}

// The board module made from a board description, in a volume of its own placed anywhere (the
// loader's TE image rebased to where it lands), given before or after the database's volume:
// the loader runs once the database PPI is there, and stores the board.
class BoardModuleDispatchTest : public ::testing::TestWithParam<std::tuple<std::string, bool>> {
protected:
  void SetUp() override {
    std::string Error;
    if (!image::ReadFileBytes(KOV_FIRMWARE_VOLUME, RealVolume, Error) ||
        !image::ReadFileBytes(KOV_BOARD_LOADER_TE, LoaderTe, Error)) {
      GTEST_SKIP() << "no firmware build (make firmware builds it): " << Error;
    }
    kov::kovdb::BoardResult Loaded = kov::kovdb::LoadBoardDescription(KOV_DEFAULT_BOARD);
    ASSERT_TRUE(Loaded.Board) << Loaded.Error;
    Board = *Loaded.Board;
    kov::kovdb::BoardModule Module;
    ASSERT_TRUE(kov::kovdb::BuildBoardModule(Board, LoaderTe, std::nullopt, Module, Error))
        << Error;
    BoardFile = Module.Name;
    ASSERT_TRUE(image::BuildFv({Module.File}, image::FvLayout(), BoardVolume, Error)) << Error;
    Driver = kov::test::MakeModuleTarget(std::get<0>(GetParam()));
    ASSERT_NE(Driver, nullptr);
  }

  PeiEmulator Emulator;
  Dispatcher Foundation{Emulator};
  std::unique_ptr<kov::driver::ModuleDriver> Driver;
  image::Bytes RealVolume, LoaderTe, BoardVolume;
  kov::kovdb::BoardDescription Board;
  EFI_GUID BoardFile = {};
};

TEST_P(BoardModuleDispatchTest, Dispatch_DatabaseAndBoardModule_LoaderStoresTheBoard) {
  const bool Native = std::get<0>(GetParam()) == "Native";
  const bool BoardFirst = std::get<1>(GetParam());
  std::string Error;
  auto AddBoard = [&] {
    ASSERT_EQ(Foundation.AddVolume(BoardVolume, nullptr, Error), EFI_SUCCESS) << Error;
  };
  if (BoardFirst) {
    AddBoard();
  }
  Driver->Attach(Emulator);
  if (Native) {
    ASSERT_EQ(Foundation.AddVolume(RealVolume, nullptr, Error), EFI_SUCCESS) << Error;
    Foundation.RegisterNative(BoardFile, BoardLoaderPeimEntry);
  }
  if (!BoardFirst) {
    AddBoard();
  }
  Driver->PrepareDispatch(Foundation);
  Foundation.Dispatch();

  const std::vector<DispatchRecord> &Records = Foundation.Dispatched();
  ASSERT_EQ(Records.size(), 2u);
  EXPECT_TRUE(image::GuidEqual(Records[0].File, image::KOV_CONFIG_DATABASE_PEIM_FILE_GUID));
  EXPECT_TRUE(image::GuidEqual(Records[1].File, BoardFile));
  EXPECT_EQ(Records[1].UiName, BOARD_LOADER_UI_NAME);
  EXPECT_EQ(Records[1].Pass, BoardFirst ? 2u : 1u) << "a file before the database waits a pass";
  EXPECT_EQ(Records[1].Status, EFI_SUCCESS);
  EXPECT_EQ(Records[1].Kind, Native ? DispatchKind::Native : DispatchKind::Image);
  EXPECT_EQ(Foundation.Passes(), BoardFirst ? 3u : 2u);

  VOID *Interface = nullptr;
  ASSERT_EQ(Emulator.LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Interface), EFI_SUCCESS);
  auto *Ppi = static_cast<CONFIG_DATABASE_PPI *>(Interface);
  UINT32 Value = 0;
  CHAR8 Name[16] = {};
  EXPECT_EQ(Driver->GetSkuInfo(Ppi, &Value, nullptr, Name), EFI_SUCCESS);
  EXPECT_EQ(Value, Board.SkuValue);
  EXPECT_EQ(std::string(Name), Board.SkuName.value_or(""));
  for (const kov::kovdb::BoardBlob &Blob : Board.Blobs) {
    std::vector<UINT8> Read(Blob.Bytes.size() + 1, 0);
    UINT32 Size = static_cast<UINT32>(Read.size());
    EXPECT_EQ(Driver->GetData(Ppi, &Blob.Guid, Read.data(), &Size), EFI_SUCCESS) << Blob.Label;
    Read.resize(Size);
    EXPECT_EQ(Read, Blob.Bytes) << Blob.Label;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, BoardModuleDispatchTest,
                         ::testing::Combine(::testing::ValuesIn(kov::test::ModuleTargetNames()),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, bool>> &Info) {
                           return std::get<0>(Info.param) +
                                  (std::get<1>(Info.param) ? "BoardFirst" : "BoardAfter");
                         });

INSTANTIATE_TEST_SUITE_P(Drivers, ModuleDriverTest,
                         ::testing::ValuesIn(kov::test::ModuleTargetNames()),
                         kov::test::ModuleTargetParamName());

} // namespace
