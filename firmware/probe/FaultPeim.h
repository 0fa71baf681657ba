// The fault module: a PEIM for the real platform's tests that behaves as a module of another
// vendor may, to show what our modules survive. Put in the apriori file before the database,
// it does one thing, chosen by the first byte of its RAW section:
//   FAULT_PEIM_FOREIGN_PPI  installs two PPIs of its own under CONFIG_DATABASE_PPI_GUID before
//                           the database runs: one in pool (it moves with temporary RAM) and
//                           one in the image's constants (it does not move). Neither carries
//                           the database's signature; the words an instance of the database
//                           keeps below its PPI hold junk (a record pointer into the block, a
//                           self address 4 KiB off), so a database that took either for its
//                           own would shift every pointer by a wrong distance.
//   FAULT_PEIM_HANG         never returns: a firmware that hangs before the probe reports.
// Anything else, or no RAW section, does nothing. Says what it does on the debug port before
// doing it, on a line of its own ("kovfault: mode=00000001 ...").
#ifndef KOV_FIRMWARE_PROBE_FAULT_PEIM_H
#define KOV_FIRMWARE_PROBE_FAULT_PEIM_H

#include "firmware/foundation/PiTypes.h"

constexpr EFI_GUID FAULT_PEIM_FILE_GUID = {
    0x7B1E4C92, 0x3A05, 0x4E8D, {0x9F, 0x61, 0x2C, 0xD4, 0x58, 0x0B, 0xE7, 0x13}};

constexpr UINT8 FAULT_PEIM_RAW_SECTION = 0x19;
constexpr UINT8 FAULT_PEIM_FOREIGN_PPI = 1;
constexpr UINT8 FAULT_PEIM_HANG = 2;

// Returns EFI_SUCCESS (or InstallPpi's error for the pool PPI); with FAULT_PEIM_HANG it does
// not return.
extern "C" EFI_STATUS EFIAPI FaultPeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                            const EFI_PEI_SERVICES **PeiServices);

#endif
