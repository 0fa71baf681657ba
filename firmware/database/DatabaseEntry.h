// The module entry point of the board configuration database PEIM.
#ifndef KOV_FIRMWARE_DATABASE_DATABASE_ENTRY_H
#define KOV_FIRMWARE_DATABASE_DATABASE_ENTRY_H

#include "firmware/foundation/PiTypes.h"

// The PEIM entry point, dispatched by the PEI Foundation; the firmware link uses this symbol
// as the image entry. Uses neither argument. First looks for a database instance already
// installed (LocateDatabaseInstance: a PPI of another module under the same GUID is not one);
// when there is one, returns at once (a LocatePpi that fails or warns during the search ends
// it as if there were none: the database is installed). Otherwise writes a performance start record,
// allocates and fills the instance, installs CONFIG_DATABASE_PPI, registers EndOfPeiNotify
// for the End of PEI Phase PPI, writes a performance end record. The statuses of the two
// performance records are ignored.
//   EFI_ALREADY_STARTED    a database instance is installed already (a second copy of the
//                          module): nothing allocated, installed, registered or written, and
//                          the installed database is not touched
//   NotifyPpi's status     the PPI is installed (NotifyPpi failing leaves it installed and
//                          working, with nothing published at End of PEI)
//   EFI_OUT_OF_RESOURCES   no pool for the instance; nothing installed or registered, no end
//                          record
//   InstallPpi's status    when it is an error; no notification registered, no end record
// Runs before or after memory migration, with interrupts in any state; the performance records
// disable interrupts briefly and restore them.
extern "C" EFI_STATUS EFIAPI ConfigDatabasePeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                     const EFI_PEI_SERVICES **PeiServices);

#endif
