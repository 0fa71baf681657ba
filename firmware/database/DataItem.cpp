#include "firmware/database/DatabaseInternal.h"
#include "firmware/foundation/MemoryPrimitives.h"
#include "firmware/foundation/PeiAccess.h"

EFI_STATUS EFIAPI AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, const VOID *Buffer,
                          UINT32 Size) {
  RebaseIfMoved(This);

  if (Guid == nullptr || Buffer == nullptr || Size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  SKU_RECORD *Sku = DatabaseInstanceFromPpi(This)->CurrentSku;
  if (Sku == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  DATA_ITEM *Item = static_cast<DATA_ITEM *>(AllocZeroPool(sizeof(DATA_ITEM)));
  if (Item == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Item->Signature = CONFIG_DATABASE_SIGNATURE;
  Item->Version = CONFIG_DATABASE_BLOCK_VERSION;

  VOID *Copy = AllocCopyPool(Size, Buffer);
  if (Copy == nullptr) {
    // The item is left unlinked: nothing reaches it.
    return EFI_OUT_OF_RESOURCES;
  }
  Item->DataSize = Size;
  Item->Data = Copy;
  CopyBytes(&Item->DataGuid, Guid, sizeof(EFI_GUID));

  LIST_ENTRY *Head = &Sku->ItemList;
  LIST_ENTRY *Tail = Head->BackLink;
  Item->Link.ForwardLink = Head;
  Item->Link.BackLink = Tail;
  Tail->ForwardLink = &Item->Link;
  Head->BackLink = &Item->Link;
  Sku->ItemCount++;

  // From here on the item is stored and counted whatever follows.
  EFI_PEI_PPI_DESCRIPTOR *Descriptor =
      static_cast<EFI_PEI_PPI_DESCRIPTOR *>(AllocZeroPool(sizeof(EFI_PEI_PPI_DESCRIPTOR)));
  if (Descriptor == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Descriptor->Flags = CONFIG_DATABASE_PPI_FLAGS;
  Descriptor->Guid = &Item->DataGuid;
  Descriptor->Ppi = This;

  const EFI_PEI_SERVICES **Services = GetPeiServices();
  return (*Services)->InstallPpi(Services, Descriptor);
}

EFI_STATUS EFIAPI GetData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, VOID *Buffer,
                          UINT32 *Size) {
  if (Guid == nullptr || Buffer == nullptr || Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  RebaseIfMoved(This);

  SKU_RECORD *Sku = DatabaseInstanceFromPpi(This)->CurrentSku;
  if (Sku == nullptr) {
    return EFI_NOT_FOUND;
  }

  LIST_ENTRY *Head = &Sku->ItemList;
  LIST_ENTRY *Link = Head->ForwardLink;
  while (Link != Head && !GuidEquals(&DataItemFromLink(Link)->DataGuid, Guid)) {
    Link = Link->ForwardLink;
  }
  if (Link == Head) {
    return EFI_NOT_FOUND;
  }

  const DATA_ITEM *Item = DataItemFromLink(Link);
  const UINT32 Room = *Size;
  *Size = Item->DataSize;
  if (Room < Item->DataSize) {
    return EFI_NOT_FOUND;
  }
  CopyBytes(Buffer, Item->Data, Item->DataSize);
  return EFI_SUCCESS;
}
