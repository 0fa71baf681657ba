// The platform probe: a PEIM that reports, on the debug port, what the PEI Foundation it runs
// on did with the database module. It is dispatched before the database (and before the board
// module that stores into it) and reports:
//   at its entry: the services pointer it was given, the IDT base and the pointer kept in the
//     4 bytes below it;
//   when the board has stored its last blob (a notification on the blob GUIDs): the database
//     PPI's address, the SKU and every blob, read back through the PPI (point "before");
//   when permanent memory is installed (memory-discovered notification): the same readings
//     (point "after");
//   at End of PEI, once the database has published: the whole HOB list, PHIT to end marker.
// Its RAW section names what to read: a UINT32 count of GUIDs, a UINT32 count of blobs (the
// notifications that mean "all stored"), then the GUIDs, each once. A number in the fw_cfg
// file opt/kovdb/probe-blobs replaces the count of blobs: one image then serves every SKU of a
// family, its RAW section listing the GUIDs of them all, each boot giving its SKU's count (a
// GUID the SKU does not store reads back as absent).
//
// End of PEI: nobody orders the callbacks of one notification, so the probe registers two, one
// before the database registers its own (at the probe's entry) and one after it (once the
// blobs are stored). Whether the Foundation runs callbacks in registration order or in reverse,
// the second of the probe's calls comes after the database's callback; the probe reports from
// the first call that finds the database HOB, or from its last call.
#ifndef KOV_FIRMWARE_PROBE_PLATFORM_PROBE_H
#define KOV_FIRMWARE_PROBE_PLATFORM_PROBE_H

#include "firmware/foundation/PiTypes.h"

// F894643D-C449-42D1-8EA8-85BDD8C65BDE: installed by the Foundation with permanent memory.
constexpr EFI_GUID EFI_PEI_MEMORY_DISCOVERED_PPI_GUID = {
    0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};

// The probe's FFS file GUID and the section type of its GUID list.
constexpr EFI_GUID PLATFORM_PROBE_FILE_GUID = {
    0x6B0C4E5A, 0x2F71, 0x4D3B, {0x9A, 0x1E, 0x5C, 0x3D, 0x70, 0x82, 0x14, 0xB6}};
constexpr UINT8 PLATFORM_PROBE_RAW_SECTION = 0x19;
// The fw_cfg file whose number replaces the RAW section's count of blobs, NUL-padded.
constexpr CHAR8 PLATFORM_PROBE_FW_CFG_BLOBS[56] = "opt/kovdb/probe-blobs";
// The largest number of GUIDs the probe reads back (bounds its pool use).
constexpr UINT32 PLATFORM_PROBE_MAX_GUIDS = 1024;

// The entry point: reports, registers its notifications and returns the status of the
// registration (EFI_SUCCESS on a working Foundation); a RAW section that is missing or
// malformed gives EFI_VOLUME_CORRUPTED, pool exhaustion EFI_OUT_OF_RESOURCES, each after the
// entry lines are written.
extern "C" EFI_STATUS EFIAPI PlatformProbeEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                const EFI_PEI_SERVICES **PeiServices);

#endif
