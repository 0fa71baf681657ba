#include "firmware/database/DatabaseInternal.h"
#include "firmware/foundation/MemoryPrimitives.h"
#include "firmware/foundation/PeiAccess.h"
#include "firmware/foundation/SafeString.h"

namespace {

constexpr UINT32 HEADER_SIZE = sizeof(DATABASE_HOB_HEADER);
constexpr UINT32 DESCRIPTOR_SIZE = sizeof(DATABASE_HOB_ITEM);

// TotalSize of the block for Sku, or FALSE when it would exceed DATABASE_HOB_MAX_TOTAL_SIZE.
// The sum is checked before every addition and stops as soon as it is too large, so it can
// never wrap 32 bits and look small.
BOOLEAN MeasureBlock(SKU_RECORD *Sku, UINT32 *TotalSize) {
  if (Sku->ItemCount > (DATABASE_HOB_MAX_TOTAL_SIZE - HEADER_SIZE) / DESCRIPTOR_SIZE) {
    return FALSE;
  }
  UINT32 Size = HEADER_SIZE + DESCRIPTOR_SIZE * Sku->ItemCount;
  LIST_ENTRY *Head = &Sku->ItemList;
  for (LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    const UINT32 DataSize = DataItemFromLink(Link)->DataSize;
    if (DataSize > DATABASE_HOB_MAX_TOTAL_SIZE - Size) {
      return FALSE;
    }
    Size += DataSize;
  }
  *TotalSize = Size;
  return TRUE;
}

} // namespace

EFI_STATUS PublishDatabaseHob(SKU_RECORD *Sku) {
  if (Sku->ItemCount == 0) {
    return EFI_SUCCESS;
  }

  UINT32 TotalSize = 0;
  if (!MeasureBlock(Sku, &TotalSize)) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Block = static_cast<UINT8 *>(CreateGuidHob(&DATABASE_HOB_GUID, TotalSize));
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  DATABASE_HOB_HEADER *Header = reinterpret_cast<DATABASE_HOB_HEADER *>(Block);
  Header->Signature = DATABASE_HOB_SIGNATURE;
  Header->Version = DATABASE_HOB_VERSION;
  CopyGuidValue(&Header->HobGuid, &DATABASE_HOB_GUID);
  Header->TotalSize = TotalSize;
  Header->SkuValue = Sku->SkuValue;
  CopyGuidValue(&Header->SkuGuid, &Sku->SkuGuid);
  Header->ItemCount = Sku->ItemCount;
  // The name's characters and its NUL only; the bytes after the NUL are not written.
  const UINTN NameLength = AsciiBoundedLength(Sku->SkuName, SKU_NAME_SIZE - 1);
  CopyBytes(Header->SkuName, Sku->SkuName, NameLength + 1);

  DATABASE_HOB_ITEM *Descriptor = reinterpret_cast<DATABASE_HOB_ITEM *>(Block + HEADER_SIZE);
  UINT8 *Cursor = Block + HEADER_SIZE + DESCRIPTOR_SIZE * Sku->ItemCount;
  LIST_ENTRY *Head = &Sku->ItemList;
  for (LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    const DATA_ITEM *Item = DataItemFromLink(Link);
    Descriptor->Signature = Item->Signature;
    Descriptor->Version = Item->Version;
    CopyGuidValue(&Descriptor->DataGuid, &Item->DataGuid);
    CopyBytes(Cursor, Item->Data, Item->DataSize);
    Descriptor->DataOffset = static_cast<UINT64>(static_cast<UINT32>(Cursor - Block));
    Descriptor->DataSize = Item->DataSize;
    Cursor += Item->DataSize;
    Descriptor++;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EndOfPeiNotify(const EFI_PEI_SERVICES **PeiServices,
                                 const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi) {
  (void)PeiServices;
  (void)NotifyDescriptor;
  (void)Ppi;

  CONFIG_DATABASE_INSTANCE *Instance = nullptr;
  const EFI_STATUS Status = LocateDatabaseInstance(&Instance);
  if (Status != EFI_SUCCESS) {
    return Status;
  }

  CONFIG_DATABASE_PPI *This = &Instance->Ppi;
  RebaseIfMoved(This);
  SKU_RECORD *Sku = Instance->CurrentSku;
  if (Sku == nullptr) {
    return EFI_SUCCESS;
  }
  const EFI_STATUS PublishStatus = PublishDatabaseHob(Sku);
  if (EFI_ERROR(PublishStatus)) {
    return PublishStatus;
  }
  return EFI_SUCCESS;
}
