// Host library of the firmware image formats: PE32 parsing, TE images (build, parse, rebase
// for execute-in-place), FFS files and sections, and firmware volumes with the FFS2 file
// system. The image tools, the emulator, the image runner, the volume editor and kovdb share
// it.
//
// Conventions:
//   - Every operation that can fail returns bool and, on failure, leaves a one-line reason in
//     Error and its outputs unspecified. Inputs are never trusted: every offset and size read
//     from a buffer is bounds-checked before use, so a truncated or malformed buffer gives
//     false with a reason, never a crash.
//   - All multi-byte fields are little-endian; sizes and offsets are 32 bits.
//   - Host code of the native (32-bit) build; of the module it uses only EFI_GUID from
//     firmware/foundation/PiTypes.h, and nothing of the emulator.
//
// Each format has its own unit: host/image/ImageCommon.h (constants, GUIDs, file reads and writes),
// host/image/Pe32Format.h, host/image/TeFormat.h (with base relocations), host/image/FfsFormat.h
// (files and sections), host/image/FvFormat.h (volumes) and host/image/DepexFormat.h (dependency
// expressions). This header includes them all.
#ifndef KOV_HOST_IMAGE_IMAGE_FORMATS_H
#define KOV_HOST_IMAGE_IMAGE_FORMATS_H

#include "host/image/DepexFormat.h"
#include "host/image/FfsFormat.h"
#include "host/image/FvFormat.h"
#include "host/image/ImageCommon.h"
#include "host/image/Pe32Format.h"
#include "host/image/TeFormat.h"

#endif
