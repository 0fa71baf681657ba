// The two readers of board data on arbitrary bytes: the loader module (native build), given the
// bytes as the body of its RAW section placed just before a guard page, and kovdb's host reader
// of both versions. They must agree on every input. When the host reader refuses, the loader
// returns EFI_VOLUME_CORRUPTED having touched no port and called nothing after
// FfsFindSectionData. When it accepts, the loader publishes an identification HOB consistent
// with the decoded family (the ID from the raw value it read, the SKU whose range holds it, else
// the fallback, else none and EFI_NOT_FOUND), and stores exactly that SKU: CreateSku with its
// record's members, then each of its blobs in order, passed straight from the section. Accepted
// data is also written back byte for byte by the host writer (the format has one encoding).
// The platform is fixed: CMOS byte i holds i, one PCI function, two fw_cfg files.
#include "firmware/board-loader/BoardLoader.h"
#include "firmware/include/BoardData.h"
#include "firmware/include/ConfigDatabase.h"
#include "host/cpu/HostCpuModel.h"
#include "host/pei/PlatformDevices.h"
#include "kovdb/boarddata/BoardDataCodec.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kov::fuzz {
namespace {

constexpr size_t MAX_INPUT = 1 << 16;

struct StoredBlob {
  const EFI_GUID *Guid;
  const VOID *Buffer;
  UINT32 Size;
};

// The platform the loader sees: services below a virtual IDT, a section, the emulator's
// devices behind the ports, a HOB and a recording database.
struct BoardPlatform final : kov::host::HostCpuModel {
  EFI_PEI_SERVICES Table = {};
  const EFI_PEI_SERVICES *TablePointer = &Table;
  UINT32 Idt[2] = {};
  CONFIG_DATABASE_PPI Database = {};
  kov::host::PlatformDevices Devices;
  VOID *Section = nullptr;
  unsigned Calls = 0; // every service and database call after FfsFindSectionData
  bool HobCreated = false;
  alignas(8) UINT8 Hob[sizeof(EFI_HOB_GUID_TYPE) + sizeof(BOARD_IDENTITY)] = {}; // as HOBs are
  bool SkuCreated = false;
  UINT32 SkuValue = 0;
  const EFI_GUID *SkuGuid = nullptr;
  const CHAR8 *SkuName = nullptr;
  std::vector<StoredBlob> Blobs;

  IA32_DESCRIPTOR ReadIdtr() override {
    IA32_DESCRIPTOR Idtr;
    Idtr.Limit = 0x7FF;
    Idtr.Base = static_cast<UINT32>(reinterpret_cast<UINTN>(&Idt[1]));
    return Idtr;
  }
  UINT64 ReadTimeStampCounter() override { Mismatch("the loader read the TSC"); }
  UINT32 ReadPort32(UINT16 Port) override { return Devices.Read(Port, 32); }
  UINT32 ReadPort(UINT16 Port, UINT32 Width) override { return Devices.Read(Port, Width); }
  void WritePort(UINT16 Port, UINT32 Width, UINT32 Value) override {
    Devices.Write(Port, Width, Value);
  }
  void Pause() override { Mismatch("the loader paused"); }
  void DisableInterrupts() override { Mismatch("the loader disabled interrupts"); }
  void EnableInterrupts() override { Mismatch("the loader enabled interrupts"); }
  bool InterruptsEnabled() override { Mismatch("the loader read the interrupt flag"); }
};

BoardPlatform *Platform = nullptr;

EFI_STATUS EFIAPI FindSection(const EFI_PEI_SERVICES **, UINT8 SectionType, EFI_PEI_FILE_HANDLE,
                              VOID **Data) {
  ExpectEqual(BOARD_DATA_SECTION_TYPE, SectionType, "FfsFindSectionData section type");
  *Data = Platform->Section;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length, VOID **Hob) {
  Platform->Calls++;
  ExpectEqual(EFI_HOB_TYPE_GUID_EXTENSION, Type, "CreateHob type");
  ExpectEqual(sizeof(Platform->Hob), Length, "CreateHob length");
  if (Platform->HobCreated) {
    Mismatch("the loader created two HOBs");
  }
  Platform->HobCreated = true;
  std::memset(Platform->Hob, 0xFF, sizeof(Platform->Hob)); // a Foundation does not clear it
  *Hob = Platform->Hob;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES **, const EFI_GUID *Guid, UINTN Instance,
                            EFI_PEI_PPI_DESCRIPTOR **, VOID **Ppi) {
  Platform->Calls++;
  ExpectBytes(&CONFIG_DATABASE_PPI_GUID, Guid, sizeof(EFI_GUID), "LocatePpi GUID");
  if (Instance != 0) {
    Mismatch("the loader passed over the database");
  }
  *Ppi = &Platform->Database;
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

// What the chosen SKU's record and blobs are in the section: where CreateSku's GUID and name
// and each AddData's GUID and bytes must point.
struct ExpectedSku {
  size_t Record; // offset of the members from Flags on (SkuValue, SkuGuid at +8, name at +24)
  std::vector<size_t> Guids;
  std::vector<size_t> Bytes;
};

ExpectedSku Locate(const kov::kovdb::BoardFamilyData &Family, size_t Sku, size_t Size) {
  ExpectedSku Result;
  const kov::kovdb::FamilySku &Record = Family.Skus[Sku];
  if (Family.Version == BOARD_DATA_VERSION) {
    Result.Record = offsetof(BOARD_DATA_HEADER, Flags);
    size_t Offset = sizeof(BOARD_DATA_HEADER);
    for (const kov::kovdb::FamilyBlobRef &Blob : Record.Blobs) {
      Result.Guids.push_back(Offset);
      Result.Bytes.push_back(Offset + sizeof(BOARD_DATA_BLOB));
      Offset += sizeof(BOARD_DATA_BLOB) + Blob.Size + BoardDataPadding(Blob.Size);
    }
    return Result;
  }
  Result.Record = BOARD_DATA_V2_SKUS_OFFSET + Sku * sizeof(BOARD_DATA_SKU);
  if (Family.Version == BOARD_DATA_VERSION_3) {
    // The items the SKU stores: each default unless a change names it, then its additions.
    std::vector<size_t> Items;
    size_t Next = 0;
    for (size_t Default = 0; Default < Family.DefaultCount; ++Default) {
      size_t Item = Default;
      if (Next < Record.Deltas.size() && Record.Deltas[Next].Default == Default) {
        Item = Record.Deltas[Next++].Item;
      }
      if (Item != BOARD_DATA_DELTA_REMOVE) {
        Items.push_back(Item);
      }
    }
    for (; Next < Record.Deltas.size(); ++Next) {
      Items.push_back(Record.Deltas[Next].Item);
    }
    const size_t Guids = BOARD_DATA_V3_SKUS_OFFSET + Family.Skus.size() * sizeof(BOARD_DATA_SKU) +
                         Family.Ranges.size() * sizeof(BOARD_DATA_RANGE);
    const size_t Pool = Size - Family.Pool.size();
    for (const size_t Item : Items) {
      Result.Guids.push_back(Guids + Family.Items[Item].Guid * sizeof(EFI_GUID));
      Result.Bytes.push_back(Pool + Family.Items[Item].Offset);
    }
    return Result;
  }
  const size_t Refs = BOARD_DATA_V2_SKUS_OFFSET + Family.Skus.size() * sizeof(BOARD_DATA_SKU) +
                      Family.Ranges.size() * sizeof(BOARD_DATA_RANGE);
  size_t Ref = 0;
  for (size_t Index = 0; Index < Sku; Index++) {
    Ref += Family.Skus[Index].Blobs.size();
  }
  const size_t Pool = Size - Family.Pool.size();
  for (const kov::kovdb::FamilyBlobRef &Blob : Record.Blobs) {
    Result.Guids.push_back(Refs + Ref * sizeof(BOARD_DATA_REF));
    Result.Bytes.push_back(Pool + Blob.Offset);
    Ref++;
  }
  return Result;
}

void PresentBoard(kov::host::PlatformDevices &Devices) {
  for (UINT32 Offset = 0; Offset < 256; Offset++) {
    Devices.SetCmos(static_cast<UINT8>(Offset), static_cast<UINT8>(Offset));
  }
  Devices.SetPciConfig(0, 3, 0, 0, 32, 0x12348086);
  Devices.SetIoPort(0x80, 32, 0xA5C30F1E);
  Devices.AddFwCfgFile("opt/x", {'0', 'x', '1', 'F', '\n'});
  Devices.AddFwCfgFile("opt/kov/board-id", {'5'});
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

  BoardPlatform Fake;
  PresentBoard(Fake.Devices);
  const unsigned SetupWrites = Fake.Devices.Writes;
  Fake.Idt[0] = static_cast<UINT32>(reinterpret_cast<UINTN>(&Fake.TablePointer));
  Fake.Table.FfsFindSectionData = &FindSection;
  Fake.Table.CreateHob = &CreateHob;
  Fake.Table.LocatePpi = &LocatePpi;
  Fake.Database.Signature = CONFIG_DATABASE_PPI_SIGNATURE;
  Fake.Database.Version = CONFIG_DATABASE_PPI_VERSION;
  Fake.Database.CreateSku = &CreateSku;
  Fake.Database.AddData = &AddData;
  Fake.Section = Body;
  Platform = &Fake;
  kov::host::HostCpuModel *Previous = kov::host::SetHostCpuModel(&Fake);
  const EFI_STATUS Status = BoardLoaderPeimEntry(nullptr, nullptr);
  kov::host::SetHostCpuModel(Previous);
  Platform = nullptr;

  kov::kovdb::BoardFamilyData Family;
  std::string Error;
  const bool Accepted = kov::kovdb::DecodeBoardFamilyData(Body, Size, Family, Error);
  if (!Accepted) {
    ExpectEqual(EFI_VOLUME_CORRUPTED, Status, "loader status on data the host reader refuses");
    ExpectEqual(0, Fake.Calls, "calls after FfsFindSectionData on refused data");
    ExpectEqual(0, Fake.Devices.Reads + Fake.Devices.Writes - SetupWrites,
                "port accesses on refused data");
    return 0;
  }

  // The identification, as the HOB tells it, against the decoded family.
  if (!Fake.HobCreated) {
    Mismatch("the loader made no identification HOB");
  }
  ExpectBytes(&BOARD_IDENTITY_HOB_GUID, Fake.Hob + 8, sizeof(EFI_GUID), "HOB name");
  kov::kovdb::BoardIdentity Identity;
  if (!kov::kovdb::DecodeBoardIdentity(Fake.Hob + sizeof(EFI_HOB_GUID_TYPE), sizeof(BOARD_IDENTITY),
                                       Identity, Error)) {
    Mismatch("identification HOB refused: %s", Error.c_str());
  }
  const kov::kovdb::IdentifyDescription &How = Family.Identify;
  const uint32_t HowSource = static_cast<uint32_t>(How.Source);
  ExpectEqual(HowSource, Identity.Source, "HOB source");
  const bool HaveId = (Identity.Flags & BOARD_IDENTITY_FLAG_ID) != 0;
  if (HowSource != BOARD_ID_SOURCE_FW_CFG && !HaveId) {
    Mismatch("no ID from a source that always gives one");
  }
  if (HowSource == BOARD_ID_SOURCE_FIXED) {
    ExpectEqual(How.Address, Identity.Raw, "raw value of a fixed ID");
  }
  ExpectEqual(HaveId ? (Identity.Raw & How.Mask) >> How.Shift : 0, Identity.Id, "HOB ID");
  if (!HaveId) {
    ExpectEqual(0, Identity.Raw, "raw value without an ID");
  }
  std::optional<uint32_t> Sku;
  for (const kov::kovdb::FamilyRange &Range : Family.Ranges) {
    if (HaveId && Identity.Id >= Range.Low && Identity.Id <= Range.High) {
      Sku = Range.Sku;
    }
  }
  uint32_t Reason =
      Sku ? BOARD_IDENTITY_MATCHED : (HaveId ? BOARD_IDENTITY_NO_MATCH : BOARD_IDENTITY_NO_ID);
  if (!Sku && Family.Fallback) {
    Sku = Family.Fallback;
    Reason = BOARD_IDENTITY_FALLBACK;
  }
  ExpectEqual(Reason, Identity.Reason, "HOB reason");
  ExpectEqual(Sku.value_or(BOARD_IDENTITY_NO_SKU), Identity.SkuIndex, "HOB SKU index");
  ExpectEqual((HaveId ? BOARD_IDENTITY_FLAG_ID : 0u) | (Sku ? BOARD_IDENTITY_FLAG_SKU : 0u) |
                  (Reason == BOARD_IDENTITY_FALLBACK ? BOARD_IDENTITY_FLAG_FALLBACK : 0u),
              Identity.Flags, "HOB flags");
  if (!Sku) {
    ExpectEqual(EFI_NOT_FOUND, Status, "loader status with no SKU chosen");
    ExpectEqual(1, Fake.Calls, "calls after the HOB with no SKU chosen");
    ExpectEqual(0, Identity.SkuValue, "HOB SKU value with no SKU");
    if (!Identity.SkuName.empty()) {
      Mismatch("HOB SKU name with no SKU");
    }
  } else {
    // The chosen SKU, stored straight from the section.
    const kov::kovdb::FamilySku &Record = Family.Skus[*Sku];
    const ExpectedSku Where = Locate(Family, *Sku, Size);
    ExpectEqual(EFI_SUCCESS, Status, "loader status with a SKU chosen");
    ExpectEqual(Record.Value, Identity.SkuValue, "HOB SKU value");
    if (Identity.SkuName != Record.Name.value_or("")) {
      Mismatch("HOB SKU name");
    }
    if (!Fake.SkuCreated) {
      Mismatch("the loader created no SKU");
    }
    ExpectEqual(Record.Value, Fake.SkuValue, "SKU value");
    if (Fake.SkuGuid !=
        (Record.Guid ? reinterpret_cast<const EFI_GUID *>(Body + Where.Record + 8) : nullptr)) {
      Mismatch("SKU GUID pointer");
    }
    if (Fake.SkuName !=
        (Record.Name ? reinterpret_cast<const CHAR8 *>(Body + Where.Record + 24) : nullptr)) {
      Mismatch("SKU name pointer");
    }
    ExpectEqual(Record.Blobs.size(), Fake.Blobs.size(), "blob count");
    for (size_t Index = 0; Index < Record.Blobs.size(); ++Index) {
      const StoredBlob &Got = Fake.Blobs[Index];
      ExpectEqual(Record.Blobs[Index].Size, Got.Size, "blob size");
      if (Got.Buffer != Body + Where.Bytes[Index] ||
          Got.Guid != reinterpret_cast<const EFI_GUID *>(Body + Where.Guids[Index])) {
        Mismatch("blob %zu is not passed straight from the section", Index);
      }
      ExpectBytes(&Record.Blobs[Index].Guid, Got.Guid, sizeof(EFI_GUID), "blob GUID");
      const std::vector<uint8_t> Bytes = kov::kovdb::FamilyBlobBytes(Family, Record.Blobs[Index]);
      ExpectBytes(Bytes.data(), Got.Buffer, Bytes.size(), "blob bytes");
    }
  }

  const std::vector<uint8_t> Written = kov::kovdb::EncodeBoardFamilyData(Family);
  ExpectEqual(Size, Written.size(), "size of the data written back");
  ExpectBytes(Data, Written.data(), Size, "data written back");
  return 0;
}

} // namespace kov::fuzz
