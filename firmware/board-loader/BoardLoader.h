// The board loader module: a PEIM that stores the board carried in its own FFS file.
#ifndef KOV_FIRMWARE_BOARD_LOADER_BOARD_LOADER_H
#define KOV_FIRMWARE_BOARD_LOADER_BOARD_LOADER_H

#include "firmware/foundation/PiTypes.h"

// The PEIM entry point; the firmware link uses this symbol as the image entry. Its dependency
// expression requires CONFIG_DATABASE_PPI_GUID, so the database is there when it runs.
//
// Finds the first RAW section of its own file (FfsFindSectionData with FileHandle), takes the
// section's size from the section header just before the data (the 4-byte form, or the 8-byte
// extended form), and checks the board data in it (the versions the build reads: an image the
// one kovdb writes for its source, the native build versions 1, 2 and 3) against that size and
// the rules of firmware/include/BoardData.h before it trusts any field. It then identifies the
// board (the identification's port, CMOS, PCI or fw_cfg reads; version 1 is ID 0), chooses the
// SKU (the range holding the ID, else the fallback, else none) and publishes the
// identification HOB. With a SKU it locates CONFIG_DATABASE_PPI, calls CreateSku with the SKU's
// value, GUID and name (null for a member not given) and AddData once per blob of the SKU in
// storing order (version 3: each default it keeps or its replacement, then its additions),
// each blob passed straight from the section (AddData copies it). PeiServices is not used:
// services are found below the IDT.
//   EFI_SUCCESS             every blob stored (a warning from the database counts as success)
//   FfsFindSectionData's    when it is an error (no RAW section); nothing stored
//   EFI_VOLUME_CORRUPTED    the section or its board data is malformed, or the data does not
//                           start 4-byte aligned (section data always does): no port is touched,
//                           no service is called after FfsFindSectionData, nothing stored,
//                           and no byte outside the section and its header is read
//   CreateHob's status      when it is an error (EFI_OUT_OF_RESOURCES for a null HOB);
//                           nothing stored
//   EFI_NOT_FOUND           no SKU chosen (the HOB says why); nothing stored
//   LocateConfigDatabasePpi's status, when it is an error: nothing stored (EFI_NOT_FOUND
//                           when no PPI under the database GUID carries its signature: a
//                           null interface or another module's PPI is passed over)
//   CreateSku's or AddData's status, when it is an error: the loader stops there; what was
//                           stored before stays stored
// Runs before or after memory migration, with interrupts in any state; never changes them.
extern "C" EFI_STATUS EFIAPI BoardLoaderPeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                  const EFI_PEI_SERVICES **PeiServices);

#endif
