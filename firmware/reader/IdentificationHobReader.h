// A bounds-checked reader of the board identification HOB's data (BOARD_IDENTITY,
// firmware/include/BoardData.h) and the names its values are written with, for later-phase
// modules and host tools. It is not linked into the PEIM.
//
// The reader never reads outside the bytes it is given, whatever they hold, and reads them
// bytewise, so the input may have any alignment. Nothing is allocated and nothing is kept
// between calls.
#ifndef KOV_FIRMWARE_READER_IDENTIFICATION_HOB_READER_H
#define KOV_FIRMWARE_READER_IDENTIFICATION_HOB_READER_H

#include "firmware/foundation/PiTypes.h"
#include "firmware/include/BoardData.h"

// Reads the identification HOB's data (Size bytes after its EFI_HOB_GUID_TYPE header) into
// *Identity. Well-formed data holds at least sizeof(BOARD_IDENTITY) bytes (bytes past the 48 of
// version 1 are not read), Version BOARD_IDENTITY_VERSION, a Source below
// BOARD_ID_SOURCE_COUNT, only BOARD_IDENTITY_KNOWN_FLAGS, a Reason below
// BOARD_IDENTITY_REASON_COUNT, and a SkuName with a NUL within its 16 bytes and only zeros
// after it. The checks run in that order; the first that fails decides.
//   EFI_SUCCESS             *Identity holds the data
//   EFI_INVALID_PARAMETER   Data or Identity null
//   EFI_UNSUPPORTED         enough bytes, of another Version
//   EFI_VOLUME_CORRUPTED    fewer than sizeof(BOARD_IDENTITY) bytes, or any later check fails
// On an error other than EFI_INVALID_PARAMETER, *Identity is all zeros and, when FaultOffset is
// not null, *FaultOffset is the offset in BOARD_IDENTITY of the field refused: 0 for too few
// bytes and for Version, else that of Source, Flags, Reason or SkuName. FaultOffset may be null.
EFI_STATUS ReadBoardIdentity(const VOID *Data, UINTN Size, BOARD_IDENTITY *Identity,
                             UINTN *FaultOffset);

// The name of an identification source (BOARD_ID_SOURCE_*) as board descriptions and reports
// write it: "fixed", "io", "cmos", "pci", "fw-cfg"; null for any other value.
const CHAR8 *IdentitySourceName(UINT32 Source);

// The name of a reason (BOARD_IDENTITY_MATCHED ...) as reports write it: "matched", "fallback",
// "no-match", "no-id"; null for any other value.
const CHAR8 *IdentityReasonName(UINT32 Reason);

#endif
