#include "examples/consumer/BoardConfigConsumer.h"

#include "firmware/include/ConfigDatabase.h"

namespace {

// Reads the GPIO table through the database PPI with the size protocol of GetData: a call with
// no room tells the size (EFI_NOT_FOUND, *Size set), a call with that much room reads it.
//   EFI_SUCCESS           the table was read and applied
//   EFI_NOT_FOUND         no GPIO table is stored (*Size stayed 0)
//   EFI_UNSUPPORTED       the blob is not a whole number of GPIO_ENTRYs
//   EFI_OUT_OF_RESOURCES  no pool for the copy
EFI_STATUS ApplyGpioTable(const EFI_PEI_SERVICES **PeiServices, CONFIG_DATABASE_PPI *Database) {
  UINT8 Probe = 0;
  UINT32 Size = 0;
  Database->GetData(Database, &GPIO_TABLE_GUID, &Probe, &Size);
  if (Size == 0) {
    return EFI_NOT_FOUND;
  }
  if (Size % sizeof(GPIO_ENTRY) != 0) {
    return EFI_UNSUPPORTED;
  }
  VOID *Buffer = nullptr;
  EFI_STATUS Status = (*PeiServices)->AllocatePool(PeiServices, Size, &Buffer);
  if (EFI_ERROR(Status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = Database->GetData(Database, &GPIO_TABLE_GUID, Buffer, &Size);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  BoardApplyGpioTable(static_cast<const GPIO_ENTRY *>(Buffer), Size / sizeof(GPIO_ENTRY));
  return EFI_SUCCESS;
}

// Runs when a PPI is installed under GPIO_TABLE_GUID: the interface of every blob's PPI is
// the database PPI itself.
EFI_STATUS EFIAPI OnGpioTableStored(const EFI_PEI_SERVICES **PeiServices,
                                    const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi) {
  (void)NotifyDescriptor;
  return ApplyGpioTable(PeiServices, static_cast<CONFIG_DATABASE_PPI *>(Ppi));
}

// In the image's constants: the PEI Foundation keeps the address, and nothing writes it.
constexpr EFI_PEI_NOTIFY_DESCRIPTOR GPIO_TABLE_NOTIFY = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK |
                                                             EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                         &GPIO_TABLE_GUID, OnGpioTableStored};

} // namespace

extern "C" EFI_STATUS EFIAPI BoardConfigConsumerEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                      const EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  VOID *Ppi = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &GPIO_TABLE_GUID, 0, nullptr, &Ppi);
  if (Status == EFI_SUCCESS) {
    return ApplyGpioTable(PeiServices, static_cast<CONFIG_DATABASE_PPI *>(Ppi));
  }
  return (*PeiServices)->NotifyPpi(PeiServices, &GPIO_TABLE_NOTIFY);
}
