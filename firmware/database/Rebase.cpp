#include "firmware/database/DatabaseInternal.h"

namespace {

// A stored address moved by Distance, in unsigned 32-bit arithmetic that wraps.
template <typename T>
T *ShiftAddress(T *Address, BOOLEAN MovedUp, UINTN Distance) {
  const UINTN Value = reinterpret_cast<UINTN>(Address);
  return reinterpret_cast<T *>(MovedUp ? Value + Distance : Value - Distance);
}

} // namespace

EFI_STATUS RebaseIfMoved(CONFIG_DATABASE_PPI *This) {
  const UINTN SelfAddress = DatabaseInstanceFromPpi(This)->SelfAddress;
  const UINTN Here = reinterpret_cast<UINTN>(This);
  if (SelfAddress == Here) {
    return EFI_SUCCESS;
  }
  if (Here > SelfAddress) {
    return RebaseInstance(This, TRUE, Here - SelfAddress);
  }
  return RebaseInstance(This, FALSE, SelfAddress - Here);
}

EFI_STATUS RebaseInstance(CONFIG_DATABASE_PPI *This, BOOLEAN MovedUp, UINTN Distance) {
  CONFIG_DATABASE_INSTANCE *Instance = DatabaseInstanceFromPpi(This);
  if (Instance->SelfAddress == reinterpret_cast<UINTN>(This)) {
    return EFI_SUCCESS;
  }

  if (Instance->CurrentSku != nullptr) {
    Instance->CurrentSku = ShiftAddress(Instance->CurrentSku, MovedUp, Distance);
    // From here on every read goes to the new place: the walk follows only pointers it has
    // already shifted, and it ends when it comes back to the head.
    LIST_ENTRY *Head = &Instance->CurrentSku->ItemList;
    Head->ForwardLink = ShiftAddress(Head->ForwardLink, MovedUp, Distance);
    Head->BackLink = ShiftAddress(Head->BackLink, MovedUp, Distance);
    for (LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
      Link->ForwardLink = ShiftAddress(Link->ForwardLink, MovedUp, Distance);
      Link->BackLink = ShiftAddress(Link->BackLink, MovedUp, Distance);
      DATA_ITEM *Item = DataItemFromLink(Link);
      Item->Data = ShiftAddress(Item->Data, MovedUp, Distance);
    }
  }

  Instance->SelfAddress = reinterpret_cast<UINTN>(This);
  return EFI_SUCCESS;
}
