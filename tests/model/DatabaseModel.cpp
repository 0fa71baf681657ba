#include "tests/model/DatabaseModel.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace kov::model {

namespace {

constexpr UINT32 PERF_LOG_DATA_BYTES = 2972; // header and record room of a log this module makes
constexpr UINT32 PERF_LOG_ROOM = 2960;
constexpr UINT32 PERF_RESERVE = 74;
constexpr UINT32 PERF_ENTRY_RECORD_BYTES = 56; // a string record of the module's token

void PutGuid(std::vector<UINT8> &Bytes, size_t At, const EFI_GUID &Guid) {
  std::memcpy(&Bytes[At], &Guid, sizeof(EFI_GUID));
}

void PutU32(UINT8 *To, UINT32 Value) {
  const UINT8 Little[4] = {static_cast<UINT8>(Value), static_cast<UINT8>(Value >> 8),
                           static_cast<UINT8>(Value >> 16), static_cast<UINT8>(Value >> 24)};
  std::memcpy(To, Little, sizeof(Little));
}

// A broken precondition of the model's own callers: a harness fault, not a module fault.
[[noreturn]] void Misuse(const char *What) {
  (void)What;
  std::abort();
}

} // namespace

DatabaseModel::DatabaseModel(PlatformModel &Platform) : Foundation(Platform) {}

void DatabaseModel::Reset() {
  Installed = false;
  Current.Value = 0;
  Current.Guid = {};
  Current.Name.clear();
  Current.Items.clear();
  Blobs.clear();
  Copied = 0;
  HaveCurrent = false;
  PerfLogs.clear();
  Runs.clear();
}

// ---- Performance log (as far as the HOB list shows it) -------------------------------------

void DatabaseModel::LogPerfEvent() {
  Foundation.GetHobList();
  for (PERF_LOG &Log : PerfLogs) {
    if (Log.Full) {
      continue;
    }
    // Room is tested with the reserve but only the record size is charged. A log that starts at 56
    // bytes takes its 52nd record at 2856 (2856 + 74 = 2930) and reaches 2912; the next event
    // finds 2986 > 2960, marks the log full and moves on to another.
    if (Log.UsedBytes + PERF_RESERVE > PERF_LOG_ROOM) {
      Log.Full = true;
      continue;
    }
    Log.UsedBytes += PERF_ENTRY_RECORD_BYTES;
    return;
  }
  size_t Index = 0;
  const EFI_STATUS Status = Foundation.CreateHob(
      HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(GUID_HOB_HEADER_BYTES + PERF_LOG_DATA_BYTES),
      &Index);
  // With no HOB to hold it the event is dropped without a status, so a failed log never changes
  // what Entry returns.
  if (EFI_ERROR(Status)) {
    return;
  }
  // Name known; records carry timestamps, which are not predicted.
  ModelHob &Hob = Foundation.Hobs()[Index];
  // The GUID follows the 8-byte generic HOB header. The bytes are then cut back to the header,
  // leaving only the predictable part to compare.
  PutGuid(Hob.Bytes, 8, MODEL_PERF_LOG_GUID);
  Hob.Bytes.resize(GUID_HOB_HEADER_BYTES);
  Hob.KnownBytes = GUID_HOB_HEADER_BYTES;
  Hob.DataKnown = false;
  // The new log already counts the record that caused it to be made.
  PerfLogs.push_back({Index, PERF_ENTRY_RECORD_BYTES, false});
}

// ---- Entry ------------------------------------------------------------------------------------

EFI_STATUS DatabaseModel::LocateInstance() {
  // The instance's own PPI is the first under the database GUID with the database's
  // interface: the per-item PPIs that share the interface (a blob stored under the database
  // GUID) are installed after it. Every other interface is another module's.
  for (unsigned Instance = 0;; Instance++) {
    int Interface = NULL_INTERFACE;
    const EFI_STATUS Status = Foundation.LocatePpi(MODEL_DATABASE_PPI_GUID, Instance, &Interface);
    if (Status != EFI_SUCCESS || Interface == DATABASE_INTERFACE) {
      return Status;
    }
  }
}

EFI_STATUS DatabaseModel::Entry() {
  if (LocateInstance() == EFI_SUCCESS) {
    return EFI_ALREADY_STARTED;
  }
  LogPerfEvent();
  if (EFI_ERROR(Foundation.AllocatePool(INSTANCE_BYTES))) {
    return EFI_OUT_OF_RESOURCES;
  }
  const EFI_STATUS Install = Foundation.InstallPpi(MODEL_DATABASE_PPI_GUID, DATABASE_INTERFACE);
  if (EFI_ERROR(Install)) {
    return Install;
  }
  Installed = true;
  const EFI_STATUS Notify =
      Foundation.NotifyPpi(MODEL_END_OF_PEI_GUID, [this](int) { return EndOfPeiNotify(); });
  LogPerfEvent();
  return Notify;
}

// ---- SKU records ------------------------------------------------------------------------------

EFI_STATUS DatabaseModel::CreateSku(UINT32 Value, const EFI_GUID *Guid,
                                    const std::vector<UINT8> *Name) {
  if (EFI_ERROR(Foundation.AllocatePool(SKU_RECORD_BYTES))) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The new record replaces the current one; its containers keep their room.
  Current.Value = Value;
  Current.Guid = {};
  Current.Name.clear();
  Current.Items.clear();
  Blobs.clear();
  if (Name != nullptr) {
    size_t Length = 0;
    while (Length < NAME_LIMIT) {
      if (Length >= Name->size()) {
        Misuse("SkuName neither terminated nor 15 characters long");
      }
      if ((*Name)[Length] == 0) {
        break;
      }
      Length++;
    }
    Current.Name.assign(reinterpret_cast<const char *>(Name->data()), Length);
  }
  if (Guid != nullptr) {
    Current.Guid = *Guid;
  }
  HaveCurrent = true;
  return EFI_SUCCESS;
}

// Each output is optional and skipped when null. Having no current record gives
// EFI_INVALID_PARAMETER here, whereas GetData answers EFI_NOT_FOUND.
EFI_STATUS DatabaseModel::GetSkuInfo(UINT32 *Value, EFI_GUID *Guid, std::vector<UINT8> *Name) {
  const SkuModel *Sku = CurrentSku();
  if (Sku == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Value != nullptr) {
    *Value = Sku->Value;
  }
  if (Name != nullptr) {
    // One extra byte is needed for the terminator: a 15-character name takes a 16-byte buffer.
    if (Name->size() < Sku->Name.size() + 1) {
      Misuse("SkuName buffer cannot hold the name");
    }
    std::memcpy(Name->data(), Sku->Name.data(), Sku->Name.size());
    (*Name)[Sku->Name.size()] = 0;
  }
  if (Guid != nullptr) {
    *Guid = Sku->Guid;
  }
  return EFI_SUCCESS;
}

const SkuModel *DatabaseModel::CurrentSku() const {
  return HaveCurrent ? &Current : nullptr;
}

// ---- Data items -------------------------------------------------------------------------------

EFI_STATUS DatabaseModel::AddData(const EFI_GUID *Guid, const UINT8 *Buffer, UINT32 Size) {
  if (Guid == nullptr || Buffer == nullptr || Size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!HaveCurrent) {
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(Foundation.AllocatePool(DATA_ITEM_BYTES))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(Foundation.AllocatePool(Size))) {
    return EFI_OUT_OF_RESOURCES;
  }
  const EFI_GUID Key = *Guid;
  // Copied through memcpy: a vector's insertion of a range copies through memmove, which
  // AddressSanitizer runs byte by byte (a stored blob is up to 64 KiB).
  const size_t Offset = Blobs.size();
  Blobs.resize(Offset + Size);
  std::memcpy(Blobs.data() + Offset, Buffer, Size);
  Copied++;
  Current.Items.push_back({Key, Offset, Size});
  if (EFI_ERROR(Foundation.AllocatePool(PPI_DESCRIPTOR_BYTES))) {
    return EFI_OUT_OF_RESOURCES;
  }
  return Foundation.InstallPpi(Key, DATABASE_INTERFACE);
}

EFI_STATUS DatabaseModel::GetData(const EFI_GUID *Guid, std::vector<UINT8> *Buffer, UINT32 *Size) {
  if (Guid == nullptr || Buffer == nullptr || Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const SkuModel *Sku = CurrentSku();
  if (Sku == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (const ItemModel &Item : Sku->Items) {
    if (!SameGuid(Item.Guid, *Guid)) {
      continue;
    }
    const UINT32 Room = *Size;
    const UINT32 Stored = Item.Size;
    *Size = Stored;
    if (Room < Stored) {
      return EFI_NOT_FOUND;
    }
    if (Buffer->size() < Stored) {
      Misuse("GetData buffer smaller than the room it claims");
    }
    std::memcpy(Buffer->data(), ItemBytes(Item), Stored);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

std::optional<UINT32> DatabaseModel::FirstItemSize(const EFI_GUID &Guid) const {
  const SkuModel *Sku = CurrentSku();
  if (Sku != nullptr) {
    for (const ItemModel &Item : Sku->Items) {
      if (SameGuid(Item.Guid, Guid)) {
        return Item.Size;
      }
    }
  }
  return std::nullopt;
}

// ---- Publication ------------------------------------------------------------------------------

EFI_STATUS DatabaseModel::EndOfPeiNotify() {
  // The entry in Runs is made first: a run is recorded in the order it starts.
  const size_t Run = Runs.size();
  Runs.push_back({EFI_SUCCESS, std::nullopt});
  EFI_STATUS Status = LocateInstance();
  if (Status == EFI_SUCCESS && HaveCurrent) {
    std::optional<size_t> HobIndex;
    Status = PublishDatabaseHob(&HobIndex);
    Runs[Run].HobIndex = HobIndex;
  }
  Runs[Run].Status = Status;
  return Status;
}

UINT32 DatabaseModel::BlockBytes() const {
  return BLOCK_HEADER_BYTES + BLOCK_ITEM_BYTES * static_cast<UINT32>(Current.Items.size()) +
         static_cast<UINT32>(Blobs.size());
}

void DatabaseModel::WriteBlock(UINT8 *To, UINT8 Unwritten) const {
  const SkuModel &Sku = Current;
  const UINT32 Total = BlockBytes();
  std::memset(To, 0, BLOCK_HEADER_BYTES + BLOCK_ITEM_BYTES * Sku.Items.size());
  PutU32(To + 0x00, 0x48564F4B); // "KOVH"
  PutU32(To + 0x04, 1);
  std::memcpy(To + 0x08, &MODEL_DATABASE_HOB_GUID, sizeof(EFI_GUID));
  PutU32(To + 0x18, Total);
  PutU32(To + 0x1C, Sku.Value);
  std::memcpy(To + 0x20, &Sku.Guid, sizeof(EFI_GUID));
  for (UINT32 At = 0; At < NAME_FIELD_BYTES; At++) {
    To[0x30 + At] = At < Sku.Name.size() ? static_cast<UINT8>(Sku.Name[At])
                    : At == Sku.Name.size() ? 0
                                            : Unwritten;
  }
  PutU32(To + 0x40, static_cast<UINT32>(Sku.Items.size()));
  // The blobs follow the item headers in the order they were stored, as they lie in Blobs.
  const UINT32 DataStart =
      BLOCK_HEADER_BYTES + BLOCK_ITEM_BYTES * static_cast<UINT32>(Sku.Items.size());
  for (size_t Index = 0; Index < Sku.Items.size(); Index++) {
    const ItemModel &Item = Sku.Items[Index];
    UINT8 *const At = To + BLOCK_HEADER_BYTES + BLOCK_ITEM_BYTES * Index;
    PutU32(At + 0x00, 0x44554B53); // "SKUD"
    PutU32(At + 0x04, 1);
    std::memcpy(At + 0x08, &Item.Guid, sizeof(EFI_GUID));
    PutU32(At + 0x18, DataStart + static_cast<UINT32>(Item.Offset));
    PutU32(At + 0x1C, 0);
    PutU32(At + 0x20, Item.Size);
  }
  if (!Blobs.empty()) {
    std::memcpy(To + DataStart, Blobs.data(), Blobs.size());
  }
}

std::vector<UINT8> DatabaseModel::ExpectedBlock(UINT8 Unwritten) const {
  std::vector<UINT8> Block;
  if (HaveCurrent) {
    Block.resize(BlockBytes());
    WriteBlock(Block.data(), Unwritten);
  }
  return Block;
}

EFI_STATUS DatabaseModel::PublishDatabaseHob(std::optional<size_t> *HobIndex) {
  if (Current.Items.empty()) {
    return EFI_SUCCESS;
  }
  const UINT64 Total = BLOCK_HEADER_BYTES +
                       static_cast<UINT64>(BLOCK_ITEM_BYTES) * Current.Items.size() +
                       Blobs.size();
  // The module's choice for a block that no HOB length can hold: refused, CreateHob not
  // called.
  if (GUID_HOB_HEADER_BYTES + Total > 0xFFFF) {
    return EFI_OUT_OF_RESOURCES;
  }
  size_t Index = 0;
  if (EFI_ERROR(Foundation.CreateHob(HOB_TYPE_GUID_EXTENSION,
                                     static_cast<UINT16>(GUID_HOB_HEADER_BYTES + Total), &Index))) {
    return EFI_OUT_OF_RESOURCES;
  }
  ModelHob &Hob = Foundation.Hobs()[Index];
  PutGuid(Hob.Bytes, 8, MODEL_DATABASE_HOB_GUID);
  // Written in place: the HOB holds the block whole (its length is the block's and more).
  WriteBlock(&Hob.Bytes[GUID_HOB_HEADER_BYTES], Foundation.PoisonByte());
  *HobIndex = Index;
  return EFI_SUCCESS;
}

} // namespace kov::model
