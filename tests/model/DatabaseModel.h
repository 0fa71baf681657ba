// The reference model of the board configuration database: what each operation of the PPI,
// the module entry point and the End of PEI publication must return and leave, after any
// sequence of operations, service failures and memory migrations.
//
// It is plain host C++ over standard containers and knows no address: the database is its
// current SKU record holding an item list (the records before it are never read again), the
// caller's buffers are host byte vectors, and the service calls go to a PlatformModel, which
// says what each call returns and runs the notifications. A memory migration changes nothing here: the database is the same at its
// new place, so the model has no operation for it.
//
// Pool blocks the module allocates, by their sizes on IA-32: the instance (52 bytes), a SKU
// record (56), a data item (40), a copy of each blob (its size) and a PPI descriptor per item
// (12). The performance log is modelled as far as the HOB list shows it: which log HOB each
// record lands in and when a new one is created.
#ifndef KOV_TESTS_MODEL_DATABASE_MODEL_H
#define KOV_TESTS_MODEL_DATABASE_MODEL_H

#include "firmware/foundation/PiTypes.h"
#include "tests/model/PlatformModel.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kov::model {

constexpr UINT32 INSTANCE_BYTES = 52;
constexpr UINT32 SKU_RECORD_BYTES = 56;
constexpr UINT32 DATA_ITEM_BYTES = 40;
constexpr UINT32 PPI_DESCRIPTOR_BYTES = 12;
constexpr UINT32 NAME_FIELD_BYTES = 16;
constexpr UINT32 NAME_LIMIT = 15;
constexpr UINT32 BLOCK_HEADER_BYTES = 68;
constexpr UINT32 BLOCK_ITEM_BYTES = 36;
constexpr UINT32 GUID_HOB_HEADER_BYTES = 24;

// C1176733-159F-42D5-BCB9-320660B17310
constexpr EFI_GUID MODEL_DATABASE_PPI_GUID = {
    0xC1176733, 0x159F, 0x42D5, {0xBC, 0xB9, 0x32, 0x06, 0x60, 0xB1, 0x73, 0x10}};
// E4B2025B-C7DB-4E5D-A65E-2B257EB1058E
constexpr EFI_GUID MODEL_DATABASE_HOB_GUID = {
    0xE4B2025B, 0xC7DB, 0x4E5D, {0xA6, 0x5E, 0x2B, 0x25, 0x7E, 0xB1, 0x05, 0x8E}};
// 605EA650-C65C-42E1-BA80-91A52AB618C6
constexpr EFI_GUID MODEL_END_OF_PEI_GUID = {
    0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};
// 3B387BFD-7ABC-4CF2-A0CA-B6A16C1B1B25
constexpr EFI_GUID MODEL_PERF_LOG_GUID = {
    0x3B387BFD, 0x7ABC, 0x4CF2, {0xA0, 0xCA, 0xB6, 0xA1, 0x6C, 0x1B, 0x1B, 0x25}};

// A stored blob: its key and where its bytes lie in the model's store of the current record's
// blobs (DatabaseModel::ItemBytes).
struct ItemModel {
  EFI_GUID Guid;
  size_t Offset;
  UINT32 Size;
};

struct SkuModel {
  UINT32 Value = 0;
  EFI_GUID Guid = {};
  std::string Name; // at most 15 characters, no NUL
  std::vector<ItemModel> Items;
};

// One run of the module's End of PEI callback: its status and, when it built one, the HOB.
struct PublicationModel {
  EFI_STATUS Status;
  std::optional<size_t> HobIndex;
};

class DatabaseModel {
public:
  explicit DatabaseModel(PlatformModel &Platform);
  DatabaseModel(const DatabaseModel &) = delete;
  DatabaseModel &operator=(const DatabaseModel &) = delete;

  // Back to the state construction left it in (call after the platform's Reset), keeping the
  // room its containers have grown to: a fuzzer runs one model for every input.
  void Reset();

  // The module entry point: the search for an installed database (EFI_ALREADY_STARTED, and
  // nothing else, when there is one), start record, instance, InstallPpi, NotifyPpi for End
  // of PEI, end record; returns what the module returns.
  EFI_STATUS Entry();
  // True once the entry point has installed the database PPI (LocatePpi finds it).
  bool PpiInstalled() const { return Installed; }

  // CreateSku. Name: null for a null SkuName, else the bytes readable at SkuName (a NUL
  // among them, or at least 15 of them: no more are read).
  EFI_STATUS CreateSku(UINT32 Value, const EFI_GUID *Guid, const std::vector<UINT8> *Name);
  // GetSkuInfo. A null output is a null argument; Name is the caller's buffer, of which the
  // name and its NUL are written at the start (it must hold them).
  EFI_STATUS GetSkuInfo(UINT32 *Value, EFI_GUID *Guid, std::vector<UINT8> *Name);
  // AddData. Buffer: null for a null argument, else at least Size bytes.
  EFI_STATUS AddData(const EFI_GUID *Guid, const UINT8 *Buffer, UINT32 Size);
  // GetData. Buffer: null for a null argument, else the caller's buffer, which must hold at
  // least min(*Size, largest blob) bytes; Size: null for a null argument.
  EFI_STATUS GetData(const EFI_GUID *Guid, std::vector<UINT8> *Buffer, UINT32 *Size);

  // ---- Inspection -------------------------------------------------------------------------
  const SkuModel *CurrentSku() const;
  // DataSize of the item GetData would find under Guid, if any.
  std::optional<UINT32> FirstItemSize(const EFI_GUID &Guid) const;
  // How many blobs AddData has copied since construction or Reset (a caller learns from it
  // whether its buffer was read).
  size_t BlobsCopied() const { return Copied; }
  // The bytes of an item of the current record.
  const UINT8 *ItemBytes(const ItemModel &Item) const { return Blobs.data() + Item.Offset; }
  // Every run of the End of PEI callback, in order.
  const std::vector<PublicationModel> &Publications() const { return Runs; }
  // The database block the current record would publish now (TotalSize bytes), with the
  // name field's bytes after the NUL set to Unwritten.
  std::vector<UINT8> ExpectedBlock(UINT8 Unwritten) const;

private:
  struct PERF_LOG {
    size_t HobIndex;
    UINT32 UsedBytes;
    bool Full;
  };

  void LogPerfEvent();
  // The module's search for its instance: LocatePpi of instance 0, 1, ... under the database
  // GUID until one has the database's interface (EFI_SUCCESS) or a call does not succeed
  // (its status).
  EFI_STATUS LocateInstance();
  EFI_STATUS EndOfPeiNotify();
  EFI_STATUS PublishDatabaseHob(std::optional<size_t> *HobIndex);
  // The current record's block: its size, and its bytes written at To (BlockBytes() of them).
  UINT32 BlockBytes() const;
  void WriteBlock(UINT8 *To, UINT8 Unwritten) const;

  PlatformModel &Foundation;
  bool Installed = false;
  // Only the current record is ever read (a new record replaces it as the current one), so
  // only it is kept, its blobs' bytes one after the other in Blobs.
  SkuModel Current;
  std::vector<UINT8> Blobs;
  size_t Copied = 0;
  bool HaveCurrent = false;
  std::vector<PERF_LOG> PerfLogs;
  std::vector<PublicationModel> Runs;
};

} // namespace kov::model

#endif
