// The database's private data model and its internal operations.
//
// Every block here (the instance, each SKU record, each data item, each blob copy, each
// per-item PPI descriptor) is a PEI pool allocation that is never freed. The module has no
// writable static data: the instance is reached only from the PPI address (This) that a
// caller passes, because the PPI lies inside the instance right after CurrentSku and
// SelfAddress.
#ifndef KOV_FIRMWARE_DATABASE_DATABASE_INTERNAL_H
#define KOV_FIRMWARE_DATABASE_DATABASE_INTERNAL_H

#include "firmware/foundation/PiTypes.h"
#include "firmware/include/ConfigDatabase.h"

// "SKUD": the signature of the instance, of every SKU record and of every data item.
constexpr UINT32 CONFIG_DATABASE_SIGNATURE = SIGNATURE_32('S', 'K', 'U', 'D');
constexpr UINT32 CONFIG_DATABASE_BLOCK_VERSION = 1;

// Flags of the one-descriptor lists the module hands to InstallPpi and NotifyPpi.
constexpr UINTN CONFIG_DATABASE_PPI_FLAGS =
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
constexpr UINTN CONFIG_DATABASE_NOTIFY_FLAGS =
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

// A link of a circular doubly linked list; a list head is a link whose two pointers point at
// itself when the list is empty. Links point at links, never at the start of an item.
struct LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 8, "LIST_ENTRY");
static_assert(offsetof(LIST_ENTRY, ForwardLink) == 0, "LIST_ENTRY");
static_assert(offsetof(LIST_ENTRY, BackLink) == 4, "LIST_ENTRY");

// One per successful CreateSku. SkuValue, SkuGuid and SkuName never change after CreateSku
// returns; only ItemList and ItemCount grow.
struct SKU_RECORD {
  UINT32 Signature;    // "SKUD"
  UINT32 Version;      // 1
  LIST_ENTRY ItemList; // DATA_ITEM links, oldest after the head
  UINT32 SkuValue;
  EFI_GUID SkuGuid;             // all zero when CreateSku received no GUID
  CHAR8 SkuName[SKU_NAME_SIZE]; // at most 15 characters, a NUL, then zeros
  UINT32 ItemCount;             // the number of links on ItemList
};
static_assert(sizeof(SKU_RECORD) == 56, "SKU_RECORD");
static_assert(offsetof(SKU_RECORD, Signature) == 0, "SKU_RECORD");
static_assert(offsetof(SKU_RECORD, Version) == 4, "SKU_RECORD");
static_assert(offsetof(SKU_RECORD, ItemList) == 8, "SKU_RECORD");
static_assert(offsetof(SKU_RECORD, SkuValue) == 16, "SKU_RECORD");
static_assert(offsetof(SKU_RECORD, SkuGuid) == 20, "SKU_RECORD");
static_assert(offsetof(SKU_RECORD, SkuName) == 36, "SKU_RECORD");
static_assert(offsetof(SKU_RECORD, ItemCount) == 52, "SKU_RECORD");

// One per successful AddData. It holds no reference to the PPI descriptor installed for it.
struct DATA_ITEM {
  UINT32 Signature; // "SKUD"
  UINT32 Version;   // 1
  LIST_ENTRY Link;  // the item's place on its record's ItemList
  EFI_GUID DataGuid;
  UINT32 DataSize; // at least 1
  VOID *Data;      // the item's own pool copy of DataSize bytes
};
static_assert(sizeof(DATA_ITEM) == 40, "DATA_ITEM");
static_assert(offsetof(DATA_ITEM, Signature) == 0, "DATA_ITEM");
static_assert(offsetof(DATA_ITEM, Version) == 4, "DATA_ITEM");
static_assert(offsetof(DATA_ITEM, Link) == 8, "DATA_ITEM");
static_assert(offsetof(DATA_ITEM, DataGuid) == 16, "DATA_ITEM");
static_assert(offsetof(DATA_ITEM, DataSize) == 32, "DATA_ITEM");
static_assert(offsetof(DATA_ITEM, Data) == 36, "DATA_ITEM");

// One per module run. SelfAddress is where Ppi lay when the stored pointers were last right;
// it differs from This exactly when the pool has moved since.
struct CONFIG_DATABASE_INSTANCE {
  UINT32 Signature;       // "SKUD"
  UINT32 Version;         // 1
  SKU_RECORD *CurrentSku; // null until the first successful CreateSku
  UINTN SelfAddress;
  CONFIG_DATABASE_PPI Ppi;
  EFI_PEI_PPI_DESCRIPTOR PpiDescriptor; // installs Ppi under CONFIG_DATABASE_PPI_GUID
};
static_assert(offsetof(CONFIG_DATABASE_INSTANCE, Signature) == 0, "CONFIG_DATABASE_INSTANCE");
static_assert(offsetof(CONFIG_DATABASE_INSTANCE, Version) == 4, "CONFIG_DATABASE_INSTANCE");
static_assert(offsetof(CONFIG_DATABASE_INSTANCE, CurrentSku) == 8, "CONFIG_DATABASE_INSTANCE");
static_assert(offsetof(CONFIG_DATABASE_INSTANCE, SelfAddress) == 12, "CONFIG_DATABASE_INSTANCE");
static_assert(offsetof(CONFIG_DATABASE_INSTANCE, Ppi) == 16, "CONFIG_DATABASE_INSTANCE");
static_assert(offsetof(CONFIG_DATABASE_INSTANCE, PpiDescriptor) == 40, "CONFIG_DATABASE_INSTANCE");
static_assert(sizeof(CONFIG_DATABASE_INSTANCE) == 52, "CONFIG_DATABASE_INSTANCE");
// The road from This: SelfAddress is the word right below the PPI, CurrentSku the one below it.
static_assert(offsetof(CONFIG_DATABASE_INSTANCE, Ppi) -
                      offsetof(CONFIG_DATABASE_INSTANCE, SelfAddress) ==
                  sizeof(UINTN),
              "SelfAddress lies right below Ppi");
static_assert(offsetof(CONFIG_DATABASE_INSTANCE, SelfAddress) -
                      offsetof(CONFIG_DATABASE_INSTANCE, CurrentSku) ==
                  sizeof(UINTN),
              "CurrentSku lies right below SelfAddress");

// The instance that contains the PPI at This.
inline CONFIG_DATABASE_INSTANCE *DatabaseInstanceFromPpi(CONFIG_DATABASE_PPI *This) {
  return reinterpret_cast<CONFIG_DATABASE_INSTANCE *>(reinterpret_cast<UINT8 *>(This) -
                                                      offsetof(CONFIG_DATABASE_INSTANCE, Ppi));
}

// The item whose Link is Link.
inline DATA_ITEM *DataItemFromLink(LIST_ENTRY *Link) {
  return reinterpret_cast<DATA_ITEM *>(reinterpret_cast<UINT8 *>(Link) - offsetof(DATA_ITEM, Link));
}

// ---- SKU record operations (slots 1 and 2 of CONFIG_DATABASE_PPI) ---------------------------

// Rebases, then allocates a zero-filled record with SkuValue, the first 15 characters of
// SkuName (empty when null) and SkuGuid (all zero when null), an empty item list, and makes
// it current. The earlier record is left as it is and is no longer reached.
//   EFI_SUCCESS
//   EFI_OUT_OF_RESOURCES  no pool for the record; the instance is unchanged
// Safe before and after memory migration.
EFI_STATUS EFIAPI CreateSku(CONFIG_DATABASE_PPI *This, UINT32 SkuValue, const EFI_GUID *SkuGuid,
                            const CHAR8 *SkuName);

// Rebases, then writes the current record's value, name (its characters and NUL: length + 1
// bytes, at most SKU_NAME_SIZE) and GUID, in that order, to the outputs that are not null.
//   EFI_SUCCESS
//   EFI_INVALID_PARAMETER  no current record; nothing is written
// Safe before and after memory migration.
EFI_STATUS EFIAPI GetSkuInfo(CONFIG_DATABASE_PPI *This, UINT32 *SkuValue, EFI_GUID *SkuGuid,
                             CHAR8 *SkuName);

// ---- Data item operations (slots 3 and 4) ---------------------------------------------------

// Rebases, then stores a pool copy of Size bytes of Buffer under Guid at the tail of the
// current record's list, counts it, and installs a PPI under the item's GUID whose interface
// is This. The item is linked and counted before InstallPpi runs, so a notification from
// inside it finds the item.
//   InstallPpi's status    the item is stored and announced (or InstallPpi failed after it
//                          was stored)
//   EFI_INVALID_PARAMETER  Guid or Buffer null, Size 0, or no current record; nothing changes
//   EFI_OUT_OF_RESOURCES   no pool for the item or the copy (nothing linked), or for the
//                          descriptor (the item stays stored and counted, with no PPI)
// Safe before and after memory migration.
EFI_STATUS EFIAPI AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, const VOID *Buffer,
                          UINT32 Size);

// Checks its arguments, rebases, then copies the first item stored under Guid in the current
// record into Buffer. When the item exists *Size is set to its size, whatever follows.
//   EFI_SUCCESS            DataSize bytes copied; bytes of Buffer beyond them untouched
//   EFI_INVALID_PARAMETER  Guid, Buffer or Size null; nothing read or written, no rebase
//   EFI_NOT_FOUND          no current record or no such item (*Size untouched), or *Size
//                          below the item's size (*Size set, Buffer untouched)
// Safe before and after memory migration.
EFI_STATUS EFIAPI GetData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, VOID *Buffer,
                          UINT32 *Size);

// ---- Finding the instance, before and after memory migration --------------------------------

// The database instance among every PPI installed under CONFIG_DATABASE_PPI_GUID, never
// trusting instance 0: another module may install a PPI under the same GUID (a second copy of
// this module, a test double, a hostile module), before or after this one. LocatePpi's
// instances are taken in turn, and the first is taken that only an instance of this database
// can be: the descriptor LocatePpi returns is the instance's own PpiDescriptor, lying right
// after the interface (compared as numbers, so nothing of a foreign PPI is read), and then the
// instance and its PPI carry their signatures. The Foundation moves the descriptor and the
// interface it points at together, so the test holds before and after the move; SelfAddress,
// which the rebase moves, is not part of it.
//   EFI_SUCCESS            *Instance is the installed instance
//   LocatePpi's status     the first that is not EFI_SUCCESS (a warning included): EFI_NOT_FOUND
//                          once every instance has been seen without one of ours
// Safe before and after memory migration; writes nothing but *Instance.
EFI_STATUS LocateDatabaseInstance(CONFIG_DATABASE_INSTANCE **Instance);

// ---- Relocation after memory migration ------------------------------------------------------

// Compares SelfAddress with This and, when they differ, calls RebaseInstance with the
// direction and distance of the move. Writes nothing when they are equal. Always EFI_SUCCESS.
EFI_STATUS RebaseIfMoved(CONFIG_DATABASE_PPI *This);

// Shifts by Distance (up when MovedUp, down otherwise; 32-bit wrapping) exactly the stored
// addresses the database follows: CurrentSku, the current record's ItemList head pointers,
// and each of its items' Link pointers and Data. Follows only pointers it has already
// shifted, allocates nothing and calls nothing. Then sets SelfAddress to This. Does nothing
// when SelfAddress already equals This. Always EFI_SUCCESS.
EFI_STATUS RebaseInstance(CONFIG_DATABASE_PPI *This, BOOLEAN MovedUp, UINTN Distance);

// ---- End-of-PEI publication -----------------------------------------------------------------

// The End of PEI notification. Ignores its arguments; finds the instance with
// LocateDatabaseInstance, rebases and publishes the current record.
//   LocateDatabaseInstance's status  when it is not EFI_SUCCESS (no instance of ours among the
//                          PPIs, or LocatePpi failed or warned); nothing else done
//   EFI_SUCCESS            published, or nothing to publish (no record, or no items)
//   EFI_OUT_OF_RESOURCES   the database is too large for one HOB, or no HOB could be created;
//                          nothing is written and the database is unchanged
EFI_STATUS EFIAPI EndOfPeiNotify(const EFI_PEI_SERVICES **PeiServices,
                                 const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);

// Builds the database HOB for Sku: header, one descriptor per item, the items' bytes, in the
// order stored. TotalSize is accumulated with an overflow check, so a sum that would wrap
// 32 bits is refused rather than taken for a small size.
//   EFI_SUCCESS            the HOB is built, or Sku has no items (no HOB)
//   EFI_OUT_OF_RESOURCES   24 + TotalSize exceeds 0xFFFF (CreateHob is not called), or
//                          CreateHob failed; nothing is written
EFI_STATUS PublishDatabaseHob(SKU_RECORD *Sku);

#endif
