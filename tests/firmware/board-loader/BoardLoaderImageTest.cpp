// The loader's real IA-32 images (build/firmware/KovBoardLoaderPeim<Source>.te, one per
// identification source) in the image runner, each case on the image of its source:
// the guest finds its RAW section through an FfsFindSectionData trap installed here in place of
// the runner's own (so the section can be any bytes, malformed ones included, rather than a file
// of a volume) and calls a recording database whose CreateSku and AddData are traps too. Its
// IN and OUT reach the emulator's devices; its identification HOB lands in the emulator's list.
// Skipped when the firmware build has not produced the images.
#include "firmware/include/BoardData.h"
#include "firmware/include/ConfigDatabase.h"
#include "host/ia32/ImageRunner.h"
#include "host/pei/PeiEmulator.h"
#include "tests/firmware/board-loader/BoardDataCases.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using kov::host::Ia32Machine;
using kov::host::TrapFrame;
using kov::test::BoardBytes;

struct GUEST_CALL {
  std::string Name;
  std::vector<UINT32> Arguments;
};

// The image file of each identification source (BOARD_ID_SOURCE_*).
const char *const IMAGE_SOURCES[BOARD_ID_SOURCE_COUNT] = {"Fixed", "Io", "Cmos", "Pci", "FwCfg"};

std::string ImagePath(UINT32 Source) {
  return std::string(KOV_BOARD_LOADER_DIR "/KovBoardLoaderPeim") + IMAGE_SOURCES[Source] + ".te";
}

class BoardLoaderImageTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (UINT32 Source = 0; Source < BOARD_ID_SOURCE_COUNT; Source++) {
      if (!std::ifstream(ImagePath(Source), std::ios::binary)) {
        GTEST_SKIP() << ImagePath(Source) << " is not built (make firmware)";
      }
    }
  }

  // A fresh emulator with the image of Source (or the image at Path) loaded, the trapped
  // FfsFindSectionData and the recording database installed.
  void Load(UINT32 Source) { LoadImage(ImagePath(Source)); }
  void LoadImage(const std::string &Path) {
    Runner.reset();
    Emulator = std::make_unique<kov::host::PeiEmulator>();
    Calls.clear();
    Section = nullptr;
    std::ifstream File(Path, std::ios::binary);
    ASSERT_TRUE(File) << Path;
    const std::vector<UINT8> Te((std::istreambuf_iterator<char>(File)),
                                std::istreambuf_iterator<char>());
    Runner = std::make_unique<kov::host::ImageRunner>(*Emulator);
    Runner->LoadTeImage(Te);
    Ia32Machine &Machine = Runner->Machine();

    // The guest's table is read-only for the guest; the host replaces one slot.
    EFI_PEI_SERVICES *Table = const_cast<EFI_PEI_SERVICES *>(*Runner->GuestServicesPointer());
    const long Page = sysconf(_SC_PAGESIZE);
    void *TablePage = reinterpret_cast<void *>(reinterpret_cast<UINTN>(Table) & ~(Page - 1));
    ASSERT_EQ(mprotect(TablePage, Page, PROT_READ | PROT_WRITE), 0);
    const UINT32 FindTrap =
        Machine.AddTrap("FfsFindSectionData", [this](const TrapFrame &Frame) -> UINT32 {
          Calls.push_back({"FfsFindSectionData", {Frame.Argument(1), Frame.Argument(2)}});
          *reinterpret_cast<VOID **>(static_cast<UINTN>(Frame.Argument(3))) = Section;
          return static_cast<UINT32>(FindStatus);
        });
    Table->FfsFindSectionData =
        reinterpret_cast<EFI_PEI_FFS_FIND_SECTION_DATA>(static_cast<UINTN>(FindTrap));
    if (CreateHobFails) {
      // CreateHob returns CreateHobStatus and hands out no HOB.
      const UINT32 HobTrap = Machine.AddTrap("CreateHob", [this](const TrapFrame &Frame) -> UINT32 {
        *reinterpret_cast<VOID **>(static_cast<UINTN>(Frame.Argument(3))) = nullptr;
        return static_cast<UINT32>(CreateHobStatus);
      });
      Table->CreateHob = reinterpret_cast<EFI_PEI_CREATE_HOB>(static_cast<UINTN>(HobTrap));
    }
    ASSERT_EQ(mprotect(TablePage, Page, PROT_READ), 0);

    // The recording database, in emulator pool (mapped in the guest), installed as the PPI.
    VOID *Block = nullptr;
    ASSERT_EQ(Emulator->AllocatePool(sizeof(CONFIG_DATABASE_PPI) + sizeof(EFI_PEI_PPI_DESCRIPTOR),
                                     &Block),
              EFI_SUCCESS);
    Database = static_cast<CONFIG_DATABASE_PPI *>(Block);
    std::memset(Database, 0, sizeof(*Database));
    Database->Signature = CONFIG_DATABASE_PPI_SIGNATURE;
    Database->Version = CONFIG_DATABASE_PPI_VERSION;
    Database->CreateSku = reinterpret_cast<CONFIG_DATABASE_CREATE_SKU>(
        static_cast<UINTN>(Machine.AddTrap("CreateSku", Recorder("CreateSku", 4))));
    Database->AddData = reinterpret_cast<CONFIG_DATABASE_ADD_DATA>(
        static_cast<UINTN>(Machine.AddTrap("AddData", Recorder("AddData", 4))));
    auto *Descriptor = reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR *>(Database + 1);
    Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    Descriptor->Guid = &CONFIG_DATABASE_PPI_GUID;
    Descriptor->Ppi = Database;
    if (!WithoutDatabase) {
      ASSERT_EQ(Emulator->InstallPpi(Descriptor), EFI_SUCCESS);
    }
  }

  Ia32Machine::TrapHandler Recorder(const std::string &Name, unsigned Count) {
    return [this, Name, Count](const TrapFrame &Frame) -> UINT32 {
      GUEST_CALL Call{Name, {}};
      for (unsigned Index = 0; Index < Count; Index++) {
        Call.Arguments.push_back(Frame.Argument(Index));
      }
      Calls.push_back(Call);
      const auto Refusal = Returns.find(Name);
      return Refusal == Returns.end() ? EFI_SUCCESS : static_cast<UINT32>(Refusal->second);
    };
  }

  // The section (4-byte header, or the 8-byte extended one, then Body) in emulator pool, where
  // the guest can read it.
  UINT8 *PlaceSection(const BoardBytes &Body, bool Extended = false) {
    VOID *Block = nullptr;
    EXPECT_EQ(Emulator->AllocatePool(static_cast<UINTN>(Body.size()) + 12, &Block), EFI_SUCCESS);
    UINT8 *Data = static_cast<UINT8 *>(Block) + 8;
    if (Extended) {
      const UINT32 Marker = 0xFFFFFF | (static_cast<UINT32>(BOARD_DATA_SECTION_TYPE) << 24);
      const UINT32 Size = static_cast<UINT32>(Body.size()) + 8;
      std::memcpy(Data - 8, &Marker, 4);
      std::memcpy(Data - 4, &Size, 4);
    } else {
      const UINT32 Size = static_cast<UINT32>(Body.size()) + 4;
      std::memcpy(Data - 4, &Size, 3);
      Data[-1] = BOARD_DATA_SECTION_TYPE;
    }
    std::memcpy(Data, Body.data(), Body.size());
    Section = Data;
    return Data;
  }

  static UINT32 Address(const void *Pointer) {
    return static_cast<UINT32>(reinterpret_cast<UINTN>(Pointer));
  }

  std::unique_ptr<kov::host::PeiEmulator> Emulator;
  std::unique_ptr<kov::host::ImageRunner> Runner;
  CONFIG_DATABASE_PPI *Database = nullptr;
  VOID *Section = nullptr;
  std::vector<GUEST_CALL> Calls;
  std::map<std::string, EFI_STATUS> Returns; // what a trapped database call returns, by name
  bool WithoutDatabase = false;              // Load installs no database PPI
  EFI_STATUS FindStatus = EFI_SUCCESS;       // what the trapped FfsFindSectionData returns
  bool CreateHobFails = false;               // Load traps CreateHob: CreateHobStatus, no HOB
  EFI_STATUS CreateHobStatus = EFI_OUT_OF_RESOURCES;
};

EFI_PEI_FILE_HANDLE const FILE_HANDLE = reinterpret_cast<EFI_PEI_FILE_HANDLE>(0x00F11E00);

TEST_F(BoardLoaderImageTest, Image_SampleBoard_StoresSkuAndBlobsStraightFromTheSection) {
  ASSERT_NO_FATAL_FAILURE(Load(BOARD_ID_SOURCE_FIXED));
  UINT8 *Data = PlaceSection(kov::test::BuildBoardData(kov::test::SampleBoard()));

  EXPECT_EQ(Runner->Entry(FILE_HANDLE, Emulator->ServicesPointer()), EFI_SUCCESS);
  ASSERT_EQ(Calls.size(), 5u);
  EXPECT_EQ(Calls[0].Name, "FfsFindSectionData");
  EXPECT_EQ(Calls[0].Arguments, (std::vector<UINT32>{0x19, Address(FILE_HANDLE)}));
  EXPECT_EQ(Calls[1].Name, "CreateSku");
  EXPECT_EQ(Calls[1].Arguments, (std::vector<UINT32>{Address(Database), 0xA2C3E4F5u,
                                                     Address(Data + 0x14), Address(Data + 0x24)}));
  const UINT32 Entries[] = {56, 80, 104};
  const UINT32 Sizes[] = {1, 4, 6};
  for (size_t Index = 0; Index < 3; Index++) {
    EXPECT_EQ(Calls[2 + Index].Name, "AddData");
    EXPECT_EQ(Calls[2 + Index].Arguments,
              (std::vector<UINT32>{Address(Database), Address(Data + Entries[Index]),
                                   Address(Data + Entries[Index] + 20), Sizes[Index]}))
        << Index;
  }
}

TEST_F(BoardLoaderImageTest, Image_MalformedBoards_VolumeCorruptedAndNothingStored) {
  ASSERT_NO_FATAL_FAILURE(Load(BOARD_ID_SOURCE_FIXED));
  std::vector<std::pair<std::string, BoardBytes>> Inputs;
  for (size_t Length = 0; Length < kov::test::SAMPLE_SIZE; Length++) {
    Inputs.push_back(
        {"length " + std::to_string(Length), kov::test::TruncatedSample(Length, true)});
  }
  for (const kov::test::BOARD_DATA_CORRUPTION &Corruption : kov::test::SampleCorruptions()) {
    BoardBytes Body = kov::test::BuildBoardData(kov::test::SampleBoard());
    Corruption.Apply(Body);
    Inputs.push_back({Corruption.Name, Body});
  }
  for (const auto &[Name, Body] : Inputs) {
    Calls.clear();
    PlaceSection(Body);
    EXPECT_EQ(Runner->Entry(FILE_HANDLE, Emulator->ServicesPointer()), EFI_VOLUME_CORRUPTED)
        << Name;
    ASSERT_EQ(Calls.size(), 1u) << Name;
    EXPECT_EQ(Calls[0].Name, "FfsFindSectionData") << Name;
  }
}

// Figures, not checks: what the entry point costs in the guest per blob (each blob 16 bytes),
// validation and the calls into the (trapped) database included.
TEST_F(BoardLoaderImageTest, Image_BoardsOfGrowingSize_PrintsInstructionsAndStack) {
  ASSERT_NO_FATAL_FAILURE(Load(BOARD_ID_SOURCE_FIXED));
  for (const size_t Blobs : {0u, 1u, 16u, 64u}) {
    kov::test::TEST_BOARD Board = kov::test::SampleBoard();
    Board.Blobs.assign(Blobs, {kov::test::CaseGuid(3), BoardBytes(16, 0x3C)});
    PlaceSection(kov::test::BuildBoardData(Board));
    ASSERT_EQ(Runner->Entry(FILE_HANDLE, Emulator->ServicesPointer()), EFI_SUCCESS);
    std::printf("loader entry, %2zu blobs of 16 bytes: %6llu instructions, %u bytes of stack\n",
                Blobs, static_cast<unsigned long long>(Runner->LastCall().Instructions),
                Runner->LastCall().StackBytes);
  }
}

// How many identification HOBs the emulator's list holds; the last one's data in *Identity.
size_t IdentityHobs(const std::vector<UINT8> &List, BOARD_IDENTITY *Identity) {
  size_t Found = 0;
  for (size_t Offset = 0; Offset + 8 <= List.size();) {
    EFI_HOB_GENERIC_HEADER Header;
    std::memcpy(&Header, &List[Offset], sizeof(Header));
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header.HobLength < 8) {
      break;
    }
    if (Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(BOARD_IDENTITY) &&
        std::memcmp(&List[Offset + 8], &BOARD_IDENTITY_HOB_GUID, 16) == 0) {
      std::memcpy(Identity, &List[Offset + sizeof(EFI_HOB_GUID_TYPE)], sizeof(*Identity));
      Found++;
    }
    Offset += Header.HobLength;
  }
  return Found;
}

// One case per source, and no match and fallback, with what the native tests expect: the
// image of the case's source reads the same ports and chooses the same SKU.
// The board data of a family in the version every source's image reads: version 3, every blob
// an addition.
BoardBytes ImageFamilyData(const kov::test::TEST_FAMILY &Family) {
  return kov::test::BuildDeltaFamilyData(kov::test::DeltaFamilyOf(Family));
}

// Where the pool of version-3 data starts: PoolSize (at 0x2C) before its end.
size_t PoolStart(const BoardBytes &Body) {
  return Body.size() - kov::test::GetU32(Body, 0x2C);
}

TEST_F(BoardLoaderImageTest, Image_FamilyEachSource_ChoosesTheSkuTheNativeBuildChooses) {
  using kov::host::PlatformDevices;
  using kov::test::TEST_FAMILY;
  const struct {
    const char *Name;
    std::function<void(TEST_FAMILY &)> Change;
    std::function<void(PlatformDevices &)> Board;
    UINT32 Raw;
    UINT32 Sku;
    UINT32 Reason;
  } Cases[] = {
      {"fixed", [](TEST_FAMILY &F) { F.Source = 0, F.Width = 0, F.Address = 9, F.Mask = ~0u; },
       [](PlatformDevices &) {}, 9, 2, BOARD_IDENTITY_MATCHED},
      {"io 16-bit", [](TEST_FAMILY &F) { F.Source = 1, F.Width = 16, F.Address = 0x1234; },
       [](PlatformDevices &D) { D.SetIoPort(0x1234, 16, 0x3C05); }, 0x3C05, 1,
       BOARD_IDENTITY_MATCHED},
      {"cmos above 0x80", [](TEST_FAMILY &F) { F.Address = 0xD2; },
       [](PlatformDevices &D) { D.SetCmos(0xD2, 0x01), D.SetCmos(0x52, 0x05); }, 0x01, 0,
       BOARD_IDENTITY_MATCHED},
      {"pci 16-bit, lane 2", [](TEST_FAMILY &F) { F.Source = 3, F.Width = 16, F.Address = 0x1802; },
       [](PlatformDevices &D) { D.SetPciConfig(0, 3, 0, 0, 32, 0x00078086); }, 0x0007, 1,
       BOARD_IDENTITY_MATCHED},
      {"fw-cfg",
       [](TEST_FAMILY &F) {
         F.Source = 4, F.Width = 0, F.Address = 0, F.Mask = ~0u, F.FileName = "opt/kov/board-id";
       },
       [](PlatformDevices &D) {
         D.AddFwCfgFile("opt/other", {'1'});
         D.AddFwCfgFile("opt/kov/board-id", {'0', 'x', '9', '\n'});
       },
       9, 2, BOARD_IDENTITY_MATCHED},
      {"no range, no fallback", [](TEST_FAMILY &) {},
       [](PlatformDevices &D) { D.SetCmos(0x52, 0x08); }, 8, BOARD_IDENTITY_NO_SKU,
       BOARD_IDENTITY_NO_MATCH},
      {"cmos at 0x80, the first offset read through 0x72/0x73",
       [](TEST_FAMILY &F) { F.Address = 0x80; },
       [](PlatformDevices &D) { D.SetCmos(0x80, 0x01), D.SetCmos(0x00, 0x05); }, 0x01, 0,
       BOARD_IDENTITY_MATCHED},
      // The GUID table follows the ranges: its first GUID reads as a range 0-0xFFFFFFFF of
      // SKU 1, which a loader reading one range too many would take.
      {"no range, the first GUID after the ranges like a range holding the ID",
       [](TEST_FAMILY &F) {
         F.Skus[0].Blobs[0].Guid = {0, 0xFFFF, 0xFFFF, {1, 0, 0, 0, 0, 0, 0, 0}};
         F.Skus[1].Blobs[0].Guid = F.Skus[0].Blobs[0].Guid;
       },
       [](PlatformDevices &D) { D.SetCmos(0x52, 0x08); }, 8, BOARD_IDENTITY_NO_SKU,
       BOARD_IDENTITY_NO_MATCH},
      {"no range, fallback", [](TEST_FAMILY &F) { F.Fallback = 1; },
       [](PlatformDevices &D) { D.SetCmos(0x52, 0x0F); }, 0x0F, 1, BOARD_IDENTITY_FALLBACK},
  };
  for (const auto &Case : Cases) {
    TEST_FAMILY Family = kov::test::SampleFamily();
    Case.Change(Family);
    ASSERT_NO_FATAL_FAILURE(Load(Family.Source)) << Case.Name;
    Case.Board(Emulator->Devices());
    const BoardBytes Body = ImageFamilyData(Family);
    UINT8 *Data = PlaceSection(Body);
    const bool Chosen = Case.Sku != BOARD_IDENTITY_NO_SKU;

    EXPECT_EQ(Runner->Entry(FILE_HANDLE, Emulator->ServicesPointer()),
              Chosen ? EFI_SUCCESS : EFI_NOT_FOUND)
        << Case.Name;

    BOARD_IDENTITY Identity;
    ASSERT_GT(IdentityHobs(Emulator->HobListBytes(), &Identity), 0u) << Case.Name;
    EXPECT_EQ(Identity.Source, Family.Source) << Case.Name;
    EXPECT_EQ(Identity.Raw, Case.Raw) << Case.Name;
    EXPECT_EQ(Identity.SkuIndex, Case.Sku) << Case.Name;
    EXPECT_EQ(Identity.Reason, Case.Reason) << Case.Name;
    EXPECT_EQ(Identity.Version, BOARD_IDENTITY_VERSION) << Case.Name;
    EXPECT_EQ(Identity.Id, (Case.Raw & Family.Mask) >> Family.Shift) << Case.Name;
    EXPECT_EQ(Identity.Flags,
              BOARD_IDENTITY_FLAG_ID | (Chosen ? BOARD_IDENTITY_FLAG_SKU : 0) |
                  (Case.Reason == BOARD_IDENTITY_FALLBACK ? BOARD_IDENTITY_FLAG_FALLBACK : 0))
        << Case.Name;
    EXPECT_EQ(Identity.SkuValue, Chosen ? Family.Skus[Case.Sku].Value : 0) << Case.Name;
    const std::string Name = Chosen ? Family.Skus[Case.Sku].Name : "";
    EXPECT_EQ(std::string(Identity.SkuName, strnlen(Identity.SkuName, sizeof(Identity.SkuName))),
              Name)
        << Case.Name;
    if (!Chosen) {
      EXPECT_EQ(Calls.size(), 1u) << Case.Name << ": stored nothing";
      continue;
    }
    const kov::test::TEST_SKU &Sku = Family.Skus[Case.Sku];
    ASSERT_EQ(Calls.size(), 2 + Sku.Blobs.size()) << Case.Name;
    EXPECT_EQ(Calls[1].Name, "CreateSku");
    EXPECT_EQ(Calls[1].Arguments[1], Sku.Value) << Case.Name;
    for (size_t Index = 0; Index < Sku.Blobs.size(); Index++) {
      EXPECT_EQ(Calls[2 + Index].Name, "AddData");
      const UINT8 *Bytes =
          reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Calls[2 + Index].Arguments[2]));
      EXPECT_GE(Bytes, Data + PoolStart(Body)) << Case.Name << ": in the pool";
      EXPECT_EQ(BoardBytes(Bytes, Bytes + Calls[2 + Index].Arguments[3]), Sku.Blobs[Index].Bytes)
          << Case.Name << " " << Index;
    }
  }
}

TEST_F(BoardLoaderImageTest, Image_MalformedFamilies_VolumeCorruptedAndNothingStored) {
  ASSERT_NO_FATAL_FAILURE(Load(kov::test::SampleFamily().Source));
  std::vector<std::pair<std::string, BoardBytes>> Inputs;
  for (size_t Length = 0; Length < kov::test::SAMPLE_DELTA_FAMILY_SIZE; Length++) {
    Inputs.push_back(
        {"length " + std::to_string(Length), kov::test::TruncatedDeltaFamily(Length, true)});
  }
  for (const kov::test::BOARD_DATA_CORRUPTION &Corruption : kov::test::DeltaFamilyCorruptions()) {
    BoardBytes Body = kov::test::BuildDeltaFamilyData(kov::test::SampleDeltaFamily());
    Corruption.Apply(Body);
    Inputs.push_back({Corruption.Name, Body});
  }
  BOARD_IDENTITY Identity;
  for (const auto &[Name, Body] : Inputs) {
    Calls.clear();
    Emulator->Devices().Reset();
    PlaceSection(Body);
    EXPECT_EQ(Runner->Entry(FILE_HANDLE, Emulator->ServicesPointer()), EFI_VOLUME_CORRUPTED)
        << Name;
    ASSERT_EQ(Calls.size(), 1u) << Name;
    EXPECT_EQ(Emulator->Devices().Reads + Emulator->Devices().Writes, 0u) << Name;
  }
  EXPECT_EQ(IdentityHobs(Emulator->HobListBytes(), &Identity), 0u) << "no HOB made";
}

// Each image reads its own source only, in the version kovdb writes for it (3), and only the
// fixed source's image reads version 1: valid board data of any other source, of version 2,
// or of version 1, is malformed to it, so it touches no port, makes no HOB and stores nothing.
TEST_F(BoardLoaderImageTest, Image_DataOfAnotherSource_VolumeCorruptedAndNothingStored) {
  using kov::test::TEST_FAMILY;
  const std::function<void(TEST_FAMILY &)> Valid[BOARD_ID_SOURCE_COUNT] = {
      [](TEST_FAMILY &F) { F.Source = 0, F.Width = 0, F.Address = 9, F.Mask = ~0u; },
      [](TEST_FAMILY &F) { F.Source = 1, F.Width = 16, F.Address = 0x1234; },
      [](TEST_FAMILY &) {},
      [](TEST_FAMILY &F) { F.Source = 3, F.Width = 16, F.Address = 0x1802; },
      [](TEST_FAMILY &F) {
        F.Source = 4, F.Width = 0, F.Address = 0, F.Mask = ~0u, F.FileName = "opt/kov/board-id";
      },
  };
  for (UINT32 Image = 0; Image < BOARD_ID_SOURCE_COUNT; Image++) {
    ASSERT_NO_FATAL_FAILURE(Load(Image));
    std::vector<std::pair<std::string, BoardBytes>> Inputs;
    for (UINT32 Source = 0; Source < BOARD_ID_SOURCE_COUNT; Source++) {
      TEST_FAMILY Family = kov::test::SampleFamily();
      Valid[Source](Family);
      ASSERT_EQ(Family.Source, Source);
      if (Source != Image) {
        Inputs.push_back({IMAGE_SOURCES[Source], ImageFamilyData(Family)});
      } else {
        Inputs.push_back({"its own source in version 2", kov::test::BuildFamilyData(Family)});
        // Its own source's fields under a source 32 more (a shift by it would wrap to the
        // image's own bit) and under the largest source.
        for (const UINT32 Unknown : {Source + 32, 0xFFFFFFFFu}) {
          Family.Source = Unknown;
          Inputs.push_back({"source " + std::to_string(Unknown), ImageFamilyData(Family)});
        }
      }
    }
    if (Image != BOARD_ID_SOURCE_FIXED) {
      Inputs.push_back({"version 1", kov::test::BuildBoardData(kov::test::SampleBoard())});
    }
    for (const auto &[Name, Body] : Inputs) {
      Calls.clear();
      PlaceSection(Body);
      EXPECT_EQ(Runner->Entry(FILE_HANDLE, Emulator->ServicesPointer()), EFI_VOLUME_CORRUPTED)
          << IMAGE_SOURCES[Image] << " image, " << Name;
      EXPECT_EQ(Calls.size(), 1u) << IMAGE_SOURCES[Image] << " image, " << Name;
      EXPECT_EQ(Emulator->Devices().Reads + Emulator->Devices().Writes, 0u)
          << IMAGE_SOURCES[Image] << " image, " << Name;
    }
    BOARD_IDENTITY Identity;
    EXPECT_EQ(IdentityHobs(Emulator->HobListBytes(), &Identity), 0u) << IMAGE_SOURCES[Image];
  }
}

// A family identified by a fixed ID, in both versions: SkuCount SKUs, range i selecting SKU i,
// the last SKU's ID read; Defaults blobs of 16 bytes, all distinct, and SKU i replacing the
// Replaced defaults from i on (modulo Defaults) with bytes of its own.
struct FIGURE_FAMILY {
  BoardBytes Version2;
  BoardBytes Version3;
};
FIGURE_FAMILY FigureFamily(UINT32 SkuCount, UINT32 Defaults, UINT32 Replaced) {
  kov::test::TEST_FAMILY Family;
  Family.Address = SkuCount - 1;
  kov::test::TEST_DELTA_FAMILY Delta;
  Delta.DefaultCount = Defaults;
  for (UINT32 Blob = 0; Blob < Defaults; Blob++) {
    Delta.Guids.push_back(kov::test::CaseGuid(static_cast<UINT8>(Blob)));
    Delta.Items.push_back({static_cast<UINT16>(Blob), BoardBytes(16, static_cast<UINT8>(Blob))});
  }
  for (UINT32 Sku = 0; Sku < SkuCount; Sku++) {
    kov::test::TEST_SKU Record;
    Record.Value = Sku;
    Record.HasName = true;
    Record.Name = "Sku" + std::to_string(Sku);
    std::vector<kov::test::TEST_DELTA> Changes;
    for (UINT32 Blob = 0; Blob < Defaults; Blob++) {
      BoardBytes Bytes = Delta.Items[Blob].Bytes;
      if ((Blob + Defaults - Sku % Defaults) % Defaults < Replaced) {
        Bytes[0] = static_cast<UINT8>(0x80 | Sku);
        Bytes[1] = static_cast<UINT8>(Sku >> 7);
        Changes.push_back({static_cast<UINT16>(Blob), static_cast<UINT16>(Delta.Items.size())});
        Delta.Items.push_back({static_cast<UINT16>(Blob), Bytes});
      }
      Record.Blobs.push_back({kov::test::CaseGuid(static_cast<UINT8>(Blob)), Bytes});
    }
    Family.Skus.push_back(Record);
    Family.Ranges.push_back({Sku, Sku, Sku});
    Delta.Deltas.push_back(Changes);
  }
  Delta.Base = Family;
  for (kov::test::TEST_SKU &Sku : Delta.Base.Skus) {
    Sku.Blobs.clear();
  }
  return {kov::test::BuildFamilyData(Family), kov::test::BuildDeltaFamilyData(Delta)};
}

// Figures, not checks: what the entry point costs in the guest for families of both versions
// (version 2 on the image that read it, KovBoardLoaderPeimFixedV2; version 3 on the fixed
// source's image), validation, the identification HOB and the calls into the (trapped)
// database included, the last SKU chosen: the fixed part (one SKU, no blob), SKUs scanned,
// blobs stored, and blobs of other SKUs (version 2 walks them; version 3 walks only the
// defaults and the deltas).
TEST_F(BoardLoaderImageTest, Image_FamiliesOfGrowingSize_PrintsInstructionsAndStack) {
  const std::string Version2Image =
      std::string(KOV_BOARD_LOADER_DIR "/KovBoardLoaderPeimFixedV2.te");
  if (!std::ifstream(Version2Image, std::ios::binary)) {
    GTEST_SKIP() << Version2Image << " is not built (make firmware)";
  }
  const struct {
    UINT32 Skus;
    UINT32 Defaults;
    UINT32 Replaced;
  } Shapes[] = {{1, 0, 0},  {16, 0, 0}, {64, 0, 0},  {1, 16, 0},  {1, 64, 0},
                {16, 4, 1}, {64, 4, 1}, {64, 32, 1}, {64, 32, 10}};
  std::printf("loader entry, the last SKU chosen      version 2 (instructions, stack)  "
              "version 3 (instructions, stack)\n");
  for (const auto &Shape : Shapes) {
    const FIGURE_FAMILY Family = FigureFamily(Shape.Skus, Shape.Defaults, Shape.Replaced);
    unsigned long long Instructions[2];
    UINT32 Stack[2];
    for (int Version = 0; Version < 2; Version++) {
      ASSERT_NO_FATAL_FAILURE(Version == 0 ? LoadImage(Version2Image)
                                           : Load(BOARD_ID_SOURCE_FIXED));
      PlaceSection(Version == 0 ? Family.Version2 : Family.Version3);
      ASSERT_EQ(Runner->Entry(FILE_HANDLE, Emulator->ServicesPointer()), EFI_SUCCESS);
      ASSERT_EQ(Calls.size(), 2u + Shape.Defaults) << "CreateSku, then every blob of the SKU";
      Instructions[Version] = Runner->LastCall().Instructions;
      Stack[Version] = Runner->LastCall().StackBytes;
    }
    std::printf("  %2u SKUs x %2u blobs of 16 bytes, %2u replaced: %9llu, %3u      %9llu, %3u\n",
                Shape.Skus, Shape.Defaults, Shape.Replaced, Instructions[0], Stack[0],
                Instructions[1], Stack[1]);
  }
}

// ---- the images held to the native tests' rules -----------------------------------------------

// The identification's fields at and past each rule's edge, each on the image of its source
// (version 3): past an edge the image refuses the data without touching a device or making a
// HOB; at it the image reads the source and reports what it found in its identification HOB.
TEST_F(BoardLoaderImageTest, Image_IdentificationAtAndPastEachRule_ReadOrRefused) {
  using kov::test::TEST_FAMILY;
  const std::string Longest = "opt/" + std::string(51, 'n'); // 55 characters and a NUL
  const struct {
    const char *Name;
    std::function<void(TEST_FAMILY &)> Change;
    bool Refused;
  } Cases[] = {
      {"cmos offset 0xFF", [](TEST_FAMILY &F) { F.Address = 0xFF; }, false},
      {"cmos offset 0x100", [](TEST_FAMILY &F) { F.Address = 0x100; }, true},
      {"cmos width 16", [](TEST_FAMILY &F) { F.Width = 16; }, true},
      {"cmos with a file name", [](TEST_FAMILY &F) { F.FileName = "opt/x"; }, true},
      {"mask 0, its one range 0-0",
       [](TEST_FAMILY &F) {
         F.Mask = 0, F.Ranges = {{0, 0, 0}};
       },
       true},
      {"shift 31, the ID one bit",
       [](TEST_FAMILY &F) {
         F.Mask = ~0u, F.Shift = 31, F.Ranges = {{0, 0, 0}, {1, 1, 1}};
       },
       false},
      {"shift 32",
       [](TEST_FAMILY &F) {
         F.Mask = ~0u, F.Shift = 32, F.Ranges = {{0, 0, 0}, {1, 1, 1}};
       },
       true},
      {"io 32-bit at port 0xFFFF",
       [](TEST_FAMILY &F) { F.Source = 1, F.Width = 32, F.Address = 0xFFFF; }, false},
      {"io port 0x10000", [](TEST_FAMILY &F) { F.Source = 1, F.Width = 8, F.Address = 0x10000; },
       true},
      {"io width 40", [](TEST_FAMILY &F) { F.Source = 1, F.Width = 40, F.Address = 0x80; }, true},
      {"io width 24", [](TEST_FAMILY &F) { F.Source = 1, F.Width = 24, F.Address = 0x80; }, true},
      {"io width 12", [](TEST_FAMILY &F) { F.Source = 1, F.Width = 12, F.Address = 0x80; }, true},
      {"io width 0", [](TEST_FAMILY &F) { F.Source = 1, F.Width = 0, F.Address = 0x80; }, true},
      {"pci 32-bit at the last aligned offset of bus 255",
       [](TEST_FAMILY &F) { F.Source = 3, F.Width = 32, F.Address = 0xFFFFFC; }, false},
      {"pci 8-bit at an odd offset",
       [](TEST_FAMILY &F) { F.Source = 3, F.Width = 8, F.Address = 0x0901; }, false},
      {"pci address bits above the bus",
       [](TEST_FAMILY &F) { F.Source = 3, F.Width = 8, F.Address = 0x01000000; }, true},
      {"pci 32-bit at an offset not a multiple of 4",
       [](TEST_FAMILY &F) { F.Source = 3, F.Width = 32, F.Address = 0x0902; }, true},
      {"pci 16-bit at an odd offset",
       [](TEST_FAMILY &F) { F.Source = 3, F.Width = 16, F.Address = 0x0901; }, true},
      {"fixed", [](TEST_FAMILY &F) { F.Source = 0, F.Width = 0, F.Address = 9, F.Mask = ~0u; },
       false},
      {"fixed with a width",
       [](TEST_FAMILY &F) { F.Source = 0, F.Width = 8, F.Address = 9, F.Mask = ~0u; }, true},
      {"fixed with a mask", [](TEST_FAMILY &F) { F.Source = 0, F.Width = 0, F.Address = 9; }, true},
      {"fixed with a shift",
       [](TEST_FAMILY &F) { F.Source = 0, F.Width = 0, F.Address = 9, F.Mask = ~0u, F.Shift = 1; },
       true},
      {"fw-cfg, the shortest name",
       [](TEST_FAMILY &F) {
         F.Source = 4, F.Width = 0, F.Address = 0, F.Mask = ~0u, F.FileName = "opt/x";
       },
       false},
      {"fw-cfg, the longest name",
       [Longest](TEST_FAMILY &F) {
         F.Source = 4, F.Width = 0, F.Address = 0, F.Mask = ~0u, F.FileName = Longest;
       },
       false},
      {"fw-cfg name opt/ alone",
       [](TEST_FAMILY &F) {
         F.Source = 4, F.Width = 0, F.Address = 0, F.Mask = ~0u, F.FileName = "opt/";
       },
       true},
      {"fw-cfg name not under opt/",
       [](TEST_FAMILY &F) {
         F.Source = 4, F.Width = 0, F.Address = 0, F.Mask = ~0u, F.FileName = "etc/board-id";
       },
       true},
      {"fw-cfg name of 56 characters (no NUL)",
       [Longest](TEST_FAMILY &F) {
         F.Source = 4, F.Width = 0, F.Address = 0, F.Mask = ~0u, F.FileName = Longest + "n";
       },
       true},
      {"fw-cfg name with a byte after its NUL",
       [](TEST_FAMILY &F) {
         F.Source = 4, F.Width = 0, F.Address = 0, F.Mask = ~0u,
         F.FileName = std::string("opt/id\0x", 8);
       },
       true},
      {"fw-cfg with a mask",
       [](TEST_FAMILY &F) {
         F.Source = 4, F.Width = 0, F.Address = 0, F.Mask = 0xFF, F.FileName = "opt/id";
       },
       true},
      {"fw-cfg with an address",
       [](TEST_FAMILY &F) {
         F.Source = 4, F.Width = 0, F.Address = 1, F.Mask = ~0u, F.FileName = "opt/id";
       },
       true},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TEST_FAMILY Family = kov::test::SampleFamily();
    Case.Change(Family);
    ASSERT_NO_FATAL_FAILURE(Load(Family.Source));
    PlaceSection(ImageFamilyData(Family));
    const EFI_STATUS Status = Runner->Entry(FILE_HANDLE, Emulator->ServicesPointer());
    BOARD_IDENTITY Identity;
    const size_t Hobs = IdentityHobs(Emulator->HobListBytes(), &Identity);
    if (Case.Refused) {
      EXPECT_EQ(Status, EFI_VOLUME_CORRUPTED);
      EXPECT_EQ(Calls.size(), 1u);
      EXPECT_EQ(Emulator->Devices().Reads + Emulator->Devices().Writes, 0u);
      EXPECT_EQ(Hobs, 0u);
      continue;
    }
    EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_NOT_FOUND) << Status;
    ASSERT_EQ(Hobs, 1u);
    EXPECT_EQ(Identity.Source, Family.Source);
    EXPECT_EQ(Emulator->Devices().Reads == 0, Family.Source == BOARD_ID_SOURCE_FIXED);
  }
}

// What each SKU of the version-3 sample stores through the cmos image, as the native tests
// expect it: the defaults it keeps in order, a replacement in its default's place, a removal
// skipped, then its additions, each GUID from the GUID table and the bytes from the pool.
TEST_F(BoardLoaderImageTest, Image_DeltaFamily_ChosenSkuStoresDefaultsAsItsDeltasChangeThem) {
  for (const kov::test::SAMPLE_DELTA_STORES &Case : kov::test::SampleDeltaFamilyStores()) {
    SCOPED_TRACE(Case.Sku);
    ASSERT_NO_FATAL_FAILURE(Load(BOARD_ID_SOURCE_CMOS));
    Emulator->Devices().SetCmos(0x52, Case.Cmos);
    const BoardBytes Body = kov::test::BuildDeltaFamilyData(kov::test::SampleDeltaFamily());
    UINT8 *Data = PlaceSection(Body);

    EXPECT_EQ(Runner->Entry(FILE_HANDLE, Emulator->ServicesPointer()), EFI_SUCCESS);
    ASSERT_EQ(Calls.size(), 2 + Case.Guids.size());
    EXPECT_EQ(Calls[1].Name, "CreateSku");
    const kov::test::TEST_SKU Sku = kov::test::SampleFamily().Skus[Case.Sku];
    EXPECT_EQ(Calls[1].Arguments[1], Sku.Value);
    const UINT32 Record = Address(Data + 124 + 48 * Case.Sku);
    EXPECT_EQ(Calls[1].Arguments[2], Sku.HasGuid ? Record + 0x08 : 0) << "the SKU's GUID";
    EXPECT_EQ(Calls[1].Arguments[3], Sku.HasName ? Record + 0x18 : 0) << "the SKU's name";
    for (size_t Index = 0; Index < Case.Guids.size(); Index++) {
      SCOPED_TRACE(Index);
      EXPECT_EQ(Calls[2 + Index].Name, "AddData");
      EXPECT_EQ(Calls[2 + Index].Arguments[1],
                Address(Data + kov::test::SAMPLE_DELTA_FAMILY_GUIDS + 16 * Case.Guids[Index]));
      EXPECT_EQ(Calls[2 + Index].Arguments[2],
                Address(Data + kov::test::SAMPLE_DELTA_FAMILY_POOL + Case.Bytes[Index]));
      EXPECT_EQ(Calls[2 + Index].Arguments[3], Case.Sizes[Index]);
    }
  }
}

// Version 2 on the image that reads it (the fixed source's, KovBoardLoaderPeimFixedV2): the
// sample family identified by a fixed ID stores each SKU's blobs as the native build does, an
// ID no range holds stores nothing, and every prefix of the data (TotalSize as written, and
// matching the cut) is refused without storing anything.
TEST_F(BoardLoaderImageTest, Image_Version2OnItsImage_StoresEachSkuOrRefusesEveryPrefix) {
  auto Fixed = [](UINT32 Id) {
    kov::test::TEST_FAMILY Family = kov::test::SampleFamily();
    Family.Source = BOARD_ID_SOURCE_FIXED, Family.Width = 0, Family.Address = Id, Family.Mask = ~0u;
    return Family;
  };
  const std::string Image = KOV_BOARD_LOADER_DIR "/KovBoardLoaderPeimFixedV2.te";
  for (const UINT32 Id : {1u, 5u, 9u, 8u}) {
    SCOPED_TRACE(Id);
    const kov::test::TEST_FAMILY Family = Fixed(Id);
    ASSERT_NO_FATAL_FAILURE(LoadImage(Image));
    PlaceSection(kov::test::BuildFamilyData(Family));
    const int Sku = Id == 1 ? 0 : Id == 5 ? 1 : Id == 9 ? 2 : -1;
    EXPECT_EQ(Runner->Entry(FILE_HANDLE, Emulator->ServicesPointer()),
              Sku < 0 ? EFI_NOT_FOUND : EFI_SUCCESS);
    if (Sku < 0) {
      EXPECT_EQ(Calls.size(), 1u) << "stored nothing";
      continue;
    }
    const kov::test::TEST_SKU &Expected = Family.Skus[Sku];
    ASSERT_EQ(Calls.size(), 2 + Expected.Blobs.size());
    EXPECT_EQ(Calls[1].Name, "CreateSku");
    EXPECT_EQ(Calls[1].Arguments[1], Expected.Value);
    for (size_t Index = 0; Index < Expected.Blobs.size(); Index++) {
      EXPECT_EQ(Calls[2 + Index].Name, "AddData");
      const UINT8 *Guid =
          reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Calls[2 + Index].Arguments[1]));
      const UINT8 *Bytes =
          reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Calls[2 + Index].Arguments[2]));
      EXPECT_EQ(std::memcmp(Guid, &Expected.Blobs[Index].Guid, sizeof(EFI_GUID)), 0) << Index;
      EXPECT_EQ(BoardBytes(Bytes, Bytes + Calls[2 + Index].Arguments[3]),
                Expected.Blobs[Index].Bytes)
          << Index;
    }
  }
  // The same family in version 3 is not this image's; each corruption of version 2 (made on the
  // fixed-source sample, where a CMOS offset of 0x100 is an ID like any other and the mask takes
  // every ID) is refused.
  std::vector<std::pair<std::string, BoardBytes>> Refused = {
      {"version 3", ImageFamilyData(Fixed(5))}};
  for (const kov::test::BOARD_DATA_CORRUPTION &Corruption : kov::test::FamilyCorruptions()) {
    const std::string Name = Corruption.Name;
    if (Name == "cmos offset 0x100" || Name == "range 2 High above mask >> shift") {
      continue;
    }
    BoardBytes Body = kov::test::BuildFamilyData(Fixed(5));
    Corruption.Apply(Body);
    Refused.push_back({Corruption.Name, Body});
  }
  for (const auto &[Name, Body] : Refused) {
    ASSERT_NO_FATAL_FAILURE(LoadImage(Image));
    PlaceSection(Body);
    EXPECT_EQ(Runner->Entry(FILE_HANDLE, Emulator->ServicesPointer()), EFI_VOLUME_CORRUPTED)
        << Name;
    EXPECT_EQ(Calls.size(), 1u) << Name;
  }
  const BoardBytes Whole = kov::test::BuildFamilyData(Fixed(5));
  ASSERT_NO_FATAL_FAILURE(LoadImage(Image));
  for (const bool AdjustTotal : {false, true}) {
    for (size_t Length = 0; Length < Whole.size(); Length++) {
      BoardBytes Cut(Whole.begin(), Whole.begin() + Length);
      if (AdjustTotal && Length >= 12) {
        kov::test::PutU32(Cut, 0x08, static_cast<UINT32>(Length));
      }
      Calls.clear();
      PlaceSection(Cut);
      EXPECT_EQ(Runner->Entry(FILE_HANDLE, Emulator->ServicesPointer()), EFI_VOLUME_CORRUPTED)
          << "length " << Length << (AdjustTotal ? " adjusted" : "");
      EXPECT_EQ(Calls.size(), 1u) << "length " << Length;
    }
  }
}

// The loader stops at the first database call that fails and returns its status, on the image of
// each version (1 and 3 on the fixed and cmos images, 2 on the fixed source's version-2 image):
// CreateSku refused stores nothing; AddData refused stores nothing after it. Without the
// database PPI nothing is called, and the identification HOB is there all the same.
TEST_F(BoardLoaderImageTest, Image_DatabaseRefuses_ItsStatusAndNothingAfter) {
  kov::test::TEST_FAMILY FixedFamily = kov::test::SampleFamily();
  FixedFamily.Source = BOARD_ID_SOURCE_FIXED, FixedFamily.Width = 0, FixedFamily.Address = 1,
  FixedFamily.Mask = ~0u;
  const struct {
    const char *Name;
    std::string Image;
    BoardBytes Body;
    UINT8 Cmos;
  } Versions[] = {
      {"version 1", ImagePath(BOARD_ID_SOURCE_FIXED),
       kov::test::BuildBoardData(kov::test::SampleBoard()), 0},
      {"version 2", KOV_BOARD_LOADER_DIR "/KovBoardLoaderPeimFixedV2.te",
       kov::test::BuildFamilyData(FixedFamily), 0},
      {"version 3", ImagePath(BOARD_ID_SOURCE_CMOS),
       kov::test::BuildDeltaFamilyData(kov::test::SampleDeltaFamily()), 0x01},
  };
  const struct {
    const char *Name;
    const char *Fails; // null: no database PPI
    size_t Calls;      // the FfsFindSectionData call, then the database's
  } Refusals[] = {
      {"CreateSku refused", "CreateSku", 2},
      {"the first AddData refused", "AddData", 3},
      {"no database PPI", nullptr, 1},
  };
  for (const auto &Version : Versions) {
    for (const auto &Refusal : Refusals) {
      SCOPED_TRACE(std::string(Version.Name) + ", " + Refusal.Name);
      WithoutDatabase = Refusal.Fails == nullptr;
      Returns.clear();
      if (Refusal.Fails != nullptr) {
        Returns[Refusal.Fails] = EFI_OUT_OF_RESOURCES;
      }
      ASSERT_NO_FATAL_FAILURE(LoadImage(Version.Image));
      if (Version.Cmos != 0) {
        Emulator->Devices().SetCmos(0x52, Version.Cmos);
      }
      PlaceSection(Version.Body);
      EXPECT_EQ(Runner->Entry(FILE_HANDLE, Emulator->ServicesPointer()),
                Refusal.Fails != nullptr ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND);
      EXPECT_EQ(Calls.size(), Refusal.Calls);
      BOARD_IDENTITY Identity;
      ASSERT_EQ(IdentityHobs(Emulator->HobListBytes(), &Identity), 1u);
      EXPECT_EQ(Identity.Flags, BOARD_IDENTITY_FLAG_ID | BOARD_IDENTITY_FLAG_SKU);
      EXPECT_EQ(Identity.Version, BOARD_IDENTITY_VERSION);
    }
  }
  WithoutDatabase = false;
  Returns.clear();
}

// The entry point on the fixed source's image, version 1: the section found through the
// extended 8-byte header stores the board as the 4-byte one does; a failing FfsFindSectionData
// is returned as it is; a null or misaligned section, or a section header too small for itself
// (its data size would wrap to the board's TotalSize), is corrupted; a CreateHob that fails or
// hands out no HOB stops the loader before anything is stored.
TEST_F(BoardLoaderImageTest, Image_EntryPoint_SectionFormsAndRefusals) {
  const BoardBytes Board = kov::test::BuildBoardData(kov::test::SampleBoard());
  ASSERT_NO_FATAL_FAILURE(Load(BOARD_ID_SOURCE_FIXED));
  PlaceSection(Board, true);
  EXPECT_EQ(Runner->Entry(FILE_HANDLE, Emulator->ServicesPointer()), EFI_SUCCESS);
  EXPECT_EQ(Calls.size(), 5u) << "the extended header: the SKU and its 3 blobs";

  const struct {
    const char *Name;
    std::function<void()> Arrange;
    EFI_STATUS Status;
  } Cases[] = {
      {"FfsFindSectionData fails", [&] { PlaceSection(Board), FindStatus = EFI_NOT_FOUND; },
       EFI_NOT_FOUND},
      {"no section data", [this] { Section = nullptr; }, EFI_VOLUME_CORRUPTED},
      {"section data at an odd address",
       [&] {
         BoardBytes Shifted(1, 0);
         Shifted.insert(Shifted.end(), Board.begin(), Board.end());
         Section = PlaceSection(Shifted) + 1;
       },
       EFI_VOLUME_CORRUPTED},
      {"a section header of size 0, TotalSize 0xFFFFFFFC",
       [&] {
         BoardBytes Lying = Board;
         kov::test::PutU32(Lying, 0x08, 0xFFFFFFFCu);
         UINT8 *Data = PlaceSection(Lying);
         Data[-4] = Data[-3] = Data[-2] = 0;
       },
       EFI_VOLUME_CORRUPTED},
      {"a section header whose size is the extended marker, TotalSize 0xFFFFFB",
       [&] {
         BoardBytes Lying = Board;
         kov::test::PutU32(Lying, 0x08, 0xFFFFFBu);
         UINT8 *Data = PlaceSection(Lying);
         Data[-4] = Data[-3] = Data[-2] = 0xFF;
       },
       EFI_VOLUME_CORRUPTED},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    ASSERT_NO_FATAL_FAILURE(Load(BOARD_ID_SOURCE_FIXED));
    Case.Arrange();
    EXPECT_EQ(Runner->Entry(FILE_HANDLE, Emulator->ServicesPointer()), Case.Status);
    EXPECT_EQ(Calls.size(), 1u);
    FindStatus = EFI_SUCCESS;
  }

  for (const EFI_STATUS Status : {EFI_DEVICE_ERROR, EFI_SUCCESS}) {
    SCOPED_TRACE(Status == EFI_SUCCESS ? "CreateHob hands out no HOB" : "CreateHob fails");
    CreateHobFails = true;
    CreateHobStatus = Status;
    ASSERT_NO_FATAL_FAILURE(Load(BOARD_ID_SOURCE_FIXED));
    PlaceSection(Board);
    EXPECT_EQ(Runner->Entry(FILE_HANDLE, Emulator->ServicesPointer()),
              Status == EFI_SUCCESS ? EFI_OUT_OF_RESOURCES : Status);
    EXPECT_EQ(Calls.size(), 1u) << "nothing stored";
  }
  CreateHobFails = false;
}

} // namespace
