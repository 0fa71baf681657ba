#include "firmware/database/DatabaseInternal.h"
#include "firmware/foundation/PeiAccess.h"

namespace {

// A stored address moved by Distance, in unsigned 32-bit arithmetic that wraps.
template <typename T>
T *ShiftAddress(T *Address, BOOLEAN MovedUp, UINTN Distance) {
  const UINTN Value = reinterpret_cast<UINTN>(Address);
  return reinterpret_cast<T *>(MovedUp ? Value + Distance : Value - Distance);
}

} // namespace

EFI_STATUS LocateDatabaseInstance(CONFIG_DATABASE_INSTANCE **Instance) {
  constexpr UINTN DESCRIPTOR_AFTER_PPI =
      offsetof(CONFIG_DATABASE_INSTANCE, PpiDescriptor) - offsetof(CONFIG_DATABASE_INSTANCE, Ppi);
  for (UINTN Index = 0;; Index++) {
    const EFI_PEI_SERVICES **Services = GetPeiServices();
    EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
    VOID *Interface = nullptr;
    const EFI_STATUS Status =
        (*Services)->LocatePpi(Services, &CONFIG_DATABASE_PPI_GUID, Index, &Descriptor, &Interface);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    // Compared as numbers first: nothing of another module's PPI is read unless its
    // descriptor lies where an instance's does, and then the instance around the interface
    // is readable, as the descriptor is.
    if (reinterpret_cast<UINTN>(Descriptor) !=
        reinterpret_cast<UINTN>(Interface) + DESCRIPTOR_AFTER_PPI) {
      continue;
    }
    CONFIG_DATABASE_INSTANCE *Candidate =
        DatabaseInstanceFromPpi(static_cast<CONFIG_DATABASE_PPI *>(Interface));
    if (Candidate->Signature == CONFIG_DATABASE_SIGNATURE &&
        Candidate->Ppi.Signature == CONFIG_DATABASE_PPI_SIGNATURE) {
      *Instance = Candidate;
      return EFI_SUCCESS;
    }
  }
}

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
