// Board data figures, versions 2 and 3 side by side, for each description named on the command
// line: the board data's bytes, the metadata's (version 2: the types section earlier modules
// carried, only for typed boards, without the structure; version 3: the metadata section), the
// distinct blob bytes and the goal of 1.25 times them plus 64 bytes per SKU, and the loader's
// instructions in the guest for the last SKU (both versions' data identified by the fixed ID
// that selects it: KovBoardLoaderPeimFixedV2.te reads version 2, KovBoardLoaderPeimFixed.te
// version 3; the database's CreateSku and AddData are traps that store nothing). Then the sizes
// the other encoding would take: items that carry the set of SKUs they apply to (each distinct
// blob once with a bitmap of SKUs per default slot it fills), for the choice between the two.
//
//   kov_board_data_figures FIRMWARE_DIR BOARD.json...
#include "firmware/include/BoardData.h"
#include "firmware/include/ConfigDatabase.h"
#include "host/ia32/ImageRunner.h"
#include "host/pei/PeiEmulator.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace kov::kovdb;

struct Run {
  unsigned long long Instructions = 0;
  unsigned Stack = 0;
  size_t Stored = 0;
  EFI_STATUS Status = EFI_SUCCESS;
};

// The loader image at Path on Body (as its RAW section), the database a pair of traps.
bool RunLoader(const std::string &Path, const std::vector<uint8_t> &Body, Run &Out) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    std::fprintf(stderr, "%s: not built (make firmware)\n", Path.c_str());
    return false;
  }
  const std::vector<UINT8> Te((std::istreambuf_iterator<char>(File)),
                              std::istreambuf_iterator<char>());
  kov::host::PeiEmulator Emulator;
  kov::host::ImageRunner Runner(Emulator);
  Runner.LoadTeImage(Te);
  kov::host::Ia32Machine &Machine = Runner.Machine();
  // The section in the window below temporary RAM (mapped in the guest, unused without a
  // migration): pool, limited by a HOB's 16-bit length, cannot hold the largest families.
  if (Emulator.TempRamBase() - Emulator.WindowBase() < Body.size() + 16) {
    std::fprintf(stderr, "%zu bytes of board data do not fit below temporary RAM\n", Body.size());
    return false;
  }
  UINT8 *Data = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Emulator.WindowBase())) + 8;
  const UINT32 Size = static_cast<UINT32>(Body.size()) + 4;
  std::memcpy(Data - 4, &Size, 3);
  Data[-1] = BOARD_DATA_SECTION_TYPE;
  std::memcpy(Data, Body.data(), Body.size());
  VOID *Block = nullptr;

  // The guest's table is read-only for the guest; the host replaces one slot.
  EFI_PEI_SERVICES *Table = const_cast<EFI_PEI_SERVICES *>(*Runner.GuestServicesPointer());
  const long Page = sysconf(_SC_PAGESIZE);
  void *TablePage = reinterpret_cast<void *>(reinterpret_cast<UINTN>(Table) & ~(Page - 1));
  mprotect(TablePage, Page, PROT_READ | PROT_WRITE);
  Table->FfsFindSectionData = reinterpret_cast<EFI_PEI_FFS_FIND_SECTION_DATA>(static_cast<UINTN>(
      Machine.AddTrap("FfsFindSectionData", [Data](const kov::host::TrapFrame &Frame) -> UINT32 {
        *reinterpret_cast<VOID **>(static_cast<UINTN>(Frame.Argument(3))) = Data;
        return EFI_SUCCESS;
      })));
  mprotect(TablePage, Page, PROT_READ);
  if (Emulator.AllocatePool(sizeof(CONFIG_DATABASE_PPI) + sizeof(EFI_PEI_PPI_DESCRIPTOR),
                            &Block) != EFI_SUCCESS) {
    return false;
  }
  auto *Database = static_cast<CONFIG_DATABASE_PPI *>(Block);
  std::memset(Database, 0, sizeof(*Database));
  Database->CreateSku = reinterpret_cast<CONFIG_DATABASE_CREATE_SKU>(static_cast<UINTN>(
      Machine.AddTrap("CreateSku", [](const kov::host::TrapFrame &) -> UINT32 { return 0; })));
  Database->AddData = reinterpret_cast<CONFIG_DATABASE_ADD_DATA>(static_cast<UINTN>(
      Machine.AddTrap("AddData", [&Out](const kov::host::TrapFrame &) -> UINT32 {
        Out.Stored++;
        return 0;
      })));
  auto *Descriptor = reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR *>(Database + 1);
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid = &CONFIG_DATABASE_PPI_GUID;
  Descriptor->Ppi = Database;
  Emulator.InstallPpi(Descriptor);
  Out.Status = Runner.Entry(reinterpret_cast<EFI_PEI_FILE_HANDLE>(0x00F11E00),
                            Emulator.ServicesPointer());
  Out.Instructions = Runner.LastCall().Instructions;
  Out.Stack = Runner.LastCall().StackBytes;
  return true;
}

// The bytes of the other encoding: the header, identification, SKU records (48 bytes each)
// and ranges as in version 3, the GUIDs once (16 bytes each), and per distinct (slot, GUID,
// bytes) an item of 8 bytes and a bitmap of the SKUs that store it there (a multiple of 4
// bytes), the slots being each SKU's storing positions; the pool each distinct blob once.
size_t SetEncodingBytes(const BoardFamilyData &Data) {
  std::set<std::vector<uint8_t>> Pool;
  std::set<std::vector<uint8_t>> Guids;
  std::set<std::pair<size_t, std::vector<uint8_t>>> Items;
  for (const FamilySku &Sku : Data.Skus) {
    for (size_t Slot = 0; Slot < Sku.Blobs.size(); ++Slot) {
      std::vector<uint8_t> Bytes = FamilyBlobBytes(Data, Sku.Blobs[Slot]);
      std::vector<uint8_t> Guid(16);
      std::memcpy(Guid.data(), &Sku.Blobs[Slot].Guid, 16);
      Guids.insert(Guid);
      Pool.insert(Bytes);
      Bytes.insert(Bytes.end(), Guid.begin(), Guid.end());
      Items.insert({Slot, Bytes});
    }
  }
  size_t PoolBytes = 0;
  for (const std::vector<uint8_t> &Bytes : Pool) {
    PoolBytes += (Bytes.size() + 3) & ~size_t{3};
  }
  const size_t Bitmap = ((Data.Skus.size() + 31) / 32) * 4;
  return BOARD_DATA_V3_SKUS_OFFSET + sizeof(BOARD_DATA_SKU) * Data.Skus.size() +
         sizeof(BOARD_DATA_RANGE) * Data.Ranges.size() + 16 * Guids.size() +
         (sizeof(BOARD_DATA_ITEM) + Bitmap) * Items.size() + PoolBytes;
}

size_t DistinctBlobBytes(const BoardFamilyData &Data) {
  std::set<std::vector<uint8_t>> Distinct;
  for (const FamilySku &Sku : Data.Skus) {
    for (const FamilyBlobRef &Blob : Sku.Blobs) {
      Distinct.insert(FamilyBlobBytes(Data, Blob));
    }
  }
  size_t Bytes = 0;
  for (const std::vector<uint8_t> &Blob : Distinct) {
    Bytes += Blob.size();
  }
  return Bytes;
}

} // namespace

int main(int Count, char **Arguments) {
  if (Count < 3) {
    std::fprintf(stderr, "usage: kov_board_data_figures FIRMWARE_DIR BOARD.json...\n");
    return 2;
  }
  const std::string Firmware = Arguments[1];
  std::printf("%-46s %9s %9s %9s %9s %10s %10s %9s %9s\n", "board data, versions 2 and 3",
              "data v2", "meta v2", "data v3", "meta v3", "loader v2", "loader v3", "goal",
              "by sets");
  for (int Index = 2; Index < Count; ++Index) {
    BoardResult Result = LoadBoardDescription(Arguments[Index]);
    if (!Result.Family) {
      std::fprintf(stderr, "%s\n", Result.Error.c_str());
      return 2;
    }
    const FamilyDescription &Family = *Result.Family;
    BoardFamilyData Two = FamilyDataOf(Family, BOARD_DATA_VERSION_2);
    BoardFamilyData Three = FamilyDataOf(Family, BOARD_DATA_VERSION_3);
    const size_t TwoBytes = EncodeBoardFamilyData(Two).size();
    const size_t ThreeBytes = EncodeBoardFamilyData(Three).size();
    const size_t OldMetadata = BoardTypesSectionData(Family).size();
    const size_t Metadata = BoardMetadataSectionData(Family).size();
    // The last SKU, selected by its first ID as a fixed identification.
    uint32_t Id = 0;
    for (const FamilyRange &Range : Two.Ranges) {
      if (Range.Sku + 1 == Two.Skus.size()) {
        Id = Range.Low;
        break;
      }
    }
    for (BoardFamilyData *Data : {&Two, &Three}) {
      Data->Identify = IdentifyDescription();
      Data->Identify.Address = Id;
    }
    Run Before;
    Run After;
    if (!RunLoader(Firmware + "/KovBoardLoaderPeimFixedV2.te", EncodeBoardFamilyData(Two),
                   Before) ||
        !RunLoader(Firmware + "/KovBoardLoaderPeimFixed.te", EncodeBoardFamilyData(Three),
                   After)) {
      return 2;
    }
    if (Before.Status != EFI_SUCCESS || After.Status != EFI_SUCCESS ||
        Before.Stored != Two.Skus.back().Blobs.size() || After.Stored != Before.Stored) {
      std::fprintf(stderr, "%s: the loader did not store the last SKU (%zu, %zu blobs)\n",
                   Arguments[Index], Before.Stored, After.Stored);
      return 1;
    }
    const size_t Goal = DistinctBlobBytes(Two) * 5 / 4 + 64 * Two.Skus.size();
    std::string Name = Family.Description.empty() ? Arguments[Index] : Family.Description;
    std::printf("%-46.46s %9zu %9zu %9zu %9zu %10llu %10llu %9zu %9zu\n", Name.c_str(), TwoBytes,
                OldMetadata, ThreeBytes, Metadata, Before.Instructions, After.Instructions, Goal,
                SetEncodingBytes(Two));
  }
  return 0;
}
