// The two readers of board data on arbitrary bytes: the loader module (native build), given the
// bytes as the body of its RAW section placed just before a guard page, and kovdb's host reader.
// They must agree on every input: the loader stores exactly what the host reader decodes
// (the SKU, then each blob in order, passed straight from the section), or, when the host reader
// refuses, returns EFI_VOLUME_CORRUPTED having called nothing after FfsFindSectionData. Accepted
// data is also written back byte for byte by kovdb's writer (the format has one encoding).
#include "board/BoardLoader.h"
#include "cli/board/BoardModule.h"
#include "host/cpu/HostCpuModel.h"
#include "include/BoardData.h"
#include "include/ConfigDatabase.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"

#include <cstring>
#include <string>
#include <vector>

namespace kov::fuzz {
namespace {

constexpr size_t MAX_INPUT = 1 << 16;

struct STORED_BLOB {
  const EFI_GUID *Guid;
  const VOID *Buffer;
  UINT32 Size;
};

// The platform the loader sees: services below a virtual IDT, a section, a recording database.
struct BOARD_PLATFORM final : kov::host::HostCpuModel {
  EFI_PEI_SERVICES Table = {};
  const EFI_PEI_SERVICES *TablePointer = &Table;
  UINT32 Idt[2] = {};
  CONFIG_DATABASE_PPI Database = {};
  VOID *Section = nullptr;
  unsigned Calls = 0; // every service and database call after FfsFindSectionData
  bool SkuCreated = false;
  UINT32 SkuValue = 0;
  const EFI_GUID *SkuGuid = nullptr;
  const CHAR8 *SkuName = nullptr;
  std::vector<STORED_BLOB> Blobs;
  UINT8 Hob[sizeof(EFI_HOB_GUID_TYPE) + sizeof(BOARD_IDENTITY)] = {};
  bool HobCreated = false;

  IA32_DESCRIPTOR ReadIdtr() override {
    IA32_DESCRIPTOR Idtr;
    Idtr.Limit = 0x7FF;
    Idtr.Base = static_cast<UINT32>(reinterpret_cast<UINTN>(&Idt[1]));
    return Idtr;
  }
  UINT64 ReadTimeStampCounter() override { Mismatch("the loader read the TSC"); }
  UINT32 ReadPort32(UINT16) override { Mismatch("the loader read a port"); }
  void Pause() override { Mismatch("the loader paused"); }
  void DisableInterrupts() override { Mismatch("the loader disabled interrupts"); }
  void EnableInterrupts() override { Mismatch("the loader enabled interrupts"); }
  bool InterruptsEnabled() override { Mismatch("the loader read the interrupt flag"); }
};

BOARD_PLATFORM *Platform = nullptr;

EFI_STATUS EFIAPI FindSection(const EFI_PEI_SERVICES **, UINT8 SectionType, EFI_PEI_FILE_HANDLE,
                              VOID **Data) {
  ExpectEqual(BOARD_DATA_SECTION_TYPE, SectionType, "FfsFindSectionData section type");
  *Data = Platform->Section;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES **, const EFI_GUID *Guid, UINTN,
                            EFI_PEI_PPI_DESCRIPTOR **, VOID **Ppi) {
  Platform->Calls++;
  ExpectBytes(&CONFIG_DATABASE_PPI_GUID, Guid, sizeof(EFI_GUID), "LocatePpi GUID");
  *Ppi = &Platform->Database;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length, VOID **Hob) {
  Platform->Calls++;
  ExpectEqual(EFI_HOB_TYPE_GUID_EXTENSION, Type, "CreateHob type");
  ExpectEqual(sizeof(Platform->Hob), Length, "CreateHob length");
  Platform->HobCreated = true;
  *Hob = Platform->Hob;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateSku(CONFIG_DATABASE_PPI *, UINT32 SkuValue, const EFI_GUID *SkuGuid,
                            const CHAR8 *SkuName) {
  Platform->Calls++;
  Platform->SkuCreated = true;
  Platform->SkuValue = SkuValue;
  Platform->SkuGuid = SkuGuid;
  Platform->SkuName = SkuName;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AddData(CONFIG_DATABASE_PPI *, const EFI_GUID *Guid, const VOID *Buffer,
                          UINT32 Size) {
  Platform->Calls++;
  Platform->Blobs.push_back({Guid, Buffer, Size});
  return EFI_SUCCESS;
}

} // namespace

int FuzzBoardData(const uint8_t *Data, size_t Size) {
  static GuardedRegion Region(MAX_INPUT + 8);
  if (Size > MAX_INPUT) {
    return 0;
  }
  UINT8 *Body = Region.Tail(Size);
  const UINT32 SectionSize = static_cast<UINT32>(Size) + 4;
  std::memcpy(Body - 4, &SectionSize, 3);
  Body[-1] = BOARD_DATA_SECTION_TYPE;
  std::memcpy(Body, Data, Size);

  BOARD_PLATFORM Fake;
  Fake.Idt[0] = static_cast<UINT32>(reinterpret_cast<UINTN>(&Fake.TablePointer));
  Fake.Table.FfsFindSectionData = &FindSection;
  Fake.Table.LocatePpi = &LocatePpi;
  Fake.Table.CreateHob = &CreateHob;
  Fake.Database.CreateSku = &CreateSku;
  Fake.Database.AddData = &AddData;
  Fake.Section = Body;
  Platform = &Fake;
  kov::host::HostCpuModel *Previous = kov::host::SetHostCpuModel(&Fake);
  const EFI_STATUS Status = BoardLoaderPeimEntry(nullptr, nullptr);
  kov::host::SetHostCpuModel(Previous);
  Platform = nullptr;

  kov::cli::DecodedBoardData Board;
  std::string Error;
  const bool Accepted = kov::cli::DecodeBoardData(Body, Size, Board, Error);
  if (!Accepted) {
    ExpectEqual(EFI_VOLUME_CORRUPTED, Status, "loader status on data the host reader refuses");
    ExpectEqual(0, Fake.Calls, "calls after FfsFindSectionData on refused data");
    return 0;
  }
  ExpectEqual(EFI_SUCCESS, Status, "loader status on data the host reader accepts");
  if (!Fake.SkuCreated) {
    Mismatch("the loader created no SKU");
  }
  ExpectEqual(Board.SkuValue, Fake.SkuValue, "SKU value");
  if (Board.SkuGuid.has_value() != (Fake.SkuGuid != nullptr) ||
      (Fake.SkuGuid != nullptr &&
       Fake.SkuGuid != reinterpret_cast<const EFI_GUID *>(Body + 0x14))) {
    Mismatch("SKU GUID pointer");
  }
  if (Board.SkuName.has_value() != (Fake.SkuName != nullptr) ||
      (Fake.SkuName != nullptr && *Board.SkuName != Fake.SkuName)) {
    Mismatch("SKU name");
  }
  ExpectEqual(Board.Blobs.size(), Fake.Blobs.size(), "blob count");
  for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
    const kov::cli::DecodedBoardBlob &Want = Board.Blobs[Index];
    const STORED_BLOB &Got = Fake.Blobs[Index];
    ExpectEqual(Want.Bytes.size(), Got.Size, "blob size");
    if (Got.Buffer != Body + Want.Offset ||
        Got.Guid != reinterpret_cast<const EFI_GUID *>(Body + Want.Offset - 20)) {
      Mismatch("blob %zu is not passed straight from the section", Index);
    }
    ExpectBytes(&Want.Guid, Got.Guid, sizeof(EFI_GUID), "blob GUID");
  }

  kov::cli::BoardDescription Description;
  Description.SkuValue = Board.SkuValue;
  Description.SkuGuid = Board.SkuGuid;
  Description.SkuName = Board.SkuName;
  for (const kov::cli::DecodedBoardBlob &Blob : Board.Blobs) {
    Description.Blobs.push_back({"", Blob.Guid, Blob.Bytes, "", "", {}, ""});
  }
  const std::vector<uint8_t> Written = kov::cli::EncodeBoardData(Description);
  ExpectEqual(Size, Written.size(), "size of the data written back");
  ExpectBytes(Data, Written.data(), Size, "data written back");
  return 0;
}

} // namespace kov::fuzz
