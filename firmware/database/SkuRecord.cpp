#include "firmware/database/DatabaseInternal.h"
#include "firmware/foundation/MemoryPrimitives.h"
#include "firmware/foundation/PeiAccess.h"
#include "firmware/foundation/SafeString.h"

EFI_STATUS EFIAPI CreateSku(CONFIG_DATABASE_PPI *This, UINT32 SkuValue, const EFI_GUID *SkuGuid,
                            const CHAR8 *SkuName) {
  RebaseIfMoved(This);

  SKU_RECORD *Sku = static_cast<SKU_RECORD *>(AllocZeroPool(sizeof(SKU_RECORD)));
  if (Sku == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Sku->Signature = CONFIG_DATABASE_SIGNATURE;
  Sku->Version = CONFIG_DATABASE_BLOCK_VERSION;
  Sku->SkuValue = SkuValue;
  if (SkuName != nullptr) {
    // A CopyLimit below the field's size cuts a longer name to 15 characters instead of
    // refusing it. Should the copy refuse anyway, the zero fill leaves the name empty.
    AsciiCopyBoundedN(Sku->SkuName, SKU_NAME_SIZE, SkuName, SKU_NAME_SIZE - 1);
  }
  if (SkuGuid != nullptr) {
    CopyBytes(&Sku->SkuGuid, SkuGuid, sizeof(EFI_GUID));
  }
  Sku->ItemList.ForwardLink = &Sku->ItemList;
  Sku->ItemList.BackLink = &Sku->ItemList;

  // The record becomes current only now that it is complete, with a single store.
  DatabaseInstanceFromPpi(This)->CurrentSku = Sku;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetSkuInfo(CONFIG_DATABASE_PPI *This, UINT32 *SkuValue, EFI_GUID *SkuGuid,
                             CHAR8 *SkuName) {
  RebaseIfMoved(This);

  const SKU_RECORD *Sku = DatabaseInstanceFromPpi(This)->CurrentSku;
  if (Sku == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (SkuValue != nullptr) {
    *SkuValue = Sku->SkuValue;
  }
  if (SkuName != nullptr) {
    // The stored name always holds a NUL within its field, so the copy writes exactly the
    // name's characters and its NUL; the caller's bytes beyond them stay as they were.
    const UINTN NameLength = AsciiBoundedLength(Sku->SkuName, SKU_NAME_SIZE - 1);
    AsciiCopyBounded(SkuName, NameLength + 1, Sku->SkuName);
  }
  if (SkuGuid != nullptr) {
    CopyBytes(SkuGuid, &Sku->SkuGuid, sizeof(EFI_GUID));
  }
  return EFI_SUCCESS;
}
