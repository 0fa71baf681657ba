#include "firmware/database/DatabaseEntry.h"

#include "firmware/database/DatabaseInternal.h"
#include "firmware/foundation/MemoryPrimitives.h"
#include "firmware/foundation/PeiAccess.h"
#include "firmware/perflog/PerfLog.h"

namespace {

// Constants of the image: the module executes in place and has no writable data, so the PPI
// is copied from this template into the instance, and the notify descriptor is handed to
// NotifyPpi as it stands in the image.
constexpr CONFIG_DATABASE_PPI DATABASE_PPI_TEMPLATE = {CONFIG_DATABASE_PPI_SIGNATURE,
                                                       CONFIG_DATABASE_PPI_VERSION,
                                                       CreateSku,
                                                       GetSkuInfo,
                                                       AddData,
                                                       GetData};

constexpr EFI_PEI_NOTIFY_DESCRIPTOR END_OF_PEI_NOTIFY_DESCRIPTOR = {
    CONFIG_DATABASE_NOTIFY_FLAGS, &EFI_END_OF_PEI_PHASE_PPI_GUID, EndOfPeiNotify};

constexpr CHAR8 PERF_TOKEN[] = "KovConfigDatabasePeim";

} // namespace

extern "C" EFI_STATUS EFIAPI ConfigDatabasePeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                     const EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  (void)PeiServices;

  // A second copy of the module (another volume, a second dispatch) leaves the database
  // that is installed as it is and writes nothing.
  CONFIG_DATABASE_INSTANCE *Installed = nullptr;
  if (LocateDatabaseInstance(&Installed) == EFI_SUCCESS) {
    return EFI_ALREADY_STARTED;
  }

  LogPerfEvent(PERF_TOKEN, 0, PERF_ATTR_START);

  CONFIG_DATABASE_INSTANCE *Instance =
      static_cast<CONFIG_DATABASE_INSTANCE *>(AllocZeroPool(sizeof(CONFIG_DATABASE_INSTANCE)));
  if (Instance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  // Every field is set before InstallPpi, so a module notified of the PPI finds a complete
  // instance with no current SKU record (CurrentSku is null from the zero fill).
  Instance->Signature = CONFIG_DATABASE_SIGNATURE;
  Instance->Version = CONFIG_DATABASE_BLOCK_VERSION;
  Instance->SelfAddress = reinterpret_cast<UINTN>(&Instance->Ppi);
  Instance->PpiDescriptor.Flags = CONFIG_DATABASE_PPI_FLAGS;
  Instance->PpiDescriptor.Guid = &CONFIG_DATABASE_PPI_GUID;
  Instance->PpiDescriptor.Ppi = &Instance->Ppi;
  CopyBytes(&Instance->Ppi, &DATABASE_PPI_TEMPLATE, sizeof(CONFIG_DATABASE_PPI));

  const EFI_PEI_SERVICES **Services = GetPeiServices();
  const EFI_STATUS InstallStatus = (*Services)->InstallPpi(Services, &Instance->PpiDescriptor);
  if (EFI_ERROR(InstallStatus)) {
    return InstallStatus;
  }

  Services = GetPeiServices();
  const EFI_STATUS NotifyStatus = (*Services)->NotifyPpi(Services, &END_OF_PEI_NOTIFY_DESCRIPTOR);

  LogPerfEvent(PERF_TOKEN, 0, PERF_ATTR_END);
  return NotifyStatus;
}
