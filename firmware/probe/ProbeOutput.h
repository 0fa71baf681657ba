// The probe's report, written a byte at a time (CpuWritePort8) to the platform's debug port:
// lines of text that start with "kovprobe: ", numbers in fixed-width upper-case hex, byte
// strings as hex pairs. The format is described in docs/real-platform.md ("The probe's
// report"); kovdb/platform/qemu/ProbeLog reads it.
#ifndef KOV_FIRMWARE_PROBE_PROBE_OUTPUT_H
#define KOV_FIRMWARE_PROBE_PROBE_OUTPUT_H

#include "firmware/foundation/PiTypes.h"

// QEMU's debug console port: a byte written here appears in the debug log.
constexpr UINT16 PROBE_DEBUG_PORT = 0x402;

// Starts a line: the prefix "kovprobe: " and Text.
VOID ProbeLine(const CHAR8 *Text);
// Appends Text.
VOID ProbeText(const CHAR8 *Text);
// Appends " Name=" and Value as 8 hex digits.
VOID ProbeField(const CHAR8 *Name, UINT32 Value);
// Appends " Name=" and the ByteCount bytes at Bytes as hex pairs, in memory order.
VOID ProbeBytes(const CHAR8 *Name, const VOID *Bytes, UINTN ByteCount);
// Ends the line.
VOID ProbeEndLine(VOID);

#endif
