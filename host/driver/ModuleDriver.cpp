/*
 * Routes the emulator's notification callbacks through the virtual InvokeNotify and keeps a record
 * of each run.
 */
#include "host/driver/ModuleDriver.h"

namespace kov::driver {

void ModuleDriver::Attach(kov::host::PeiEmulator &Emulator) {
  Calls.clear();
  // The lambda holds this, so the driver must outlive the emulator's use of the invoker.
  Emulator.SetNotifyInvoker([this](EFI_PEIM_NOTIFY_ENTRY_POINT Notify,
                                   const EFI_PEI_SERVICES **PeiServices,
                                   const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
    // Recorded by index: a callback may run further callbacks, which grow the record.
    const size_t Index = Calls.size();
    // Added before the call, so nested callbacks follow it; if the callback throws, Returned stays
    // false and Status keeps its initial EFI_SUCCESS.
    Calls.push_back({Notify, Descriptor, Ppi, EFI_SUCCESS, false});
    const EFI_STATUS Status = InvokeNotify(Notify, PeiServices, Descriptor, Ppi);
    Calls[Index].Status = Status;
    Calls[Index].Returned = true;
    return Status;
  });
}

EFI_STATUS ModuleDriver::InvokeNotify(EFI_PEIM_NOTIFY_ENTRY_POINT Notify,
                                      const EFI_PEI_SERVICES **PeiServices,
                                      const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  return Notify(PeiServices, Descriptor, Ppi);
}

} // namespace kov::driver
