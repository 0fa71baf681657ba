// The boot performance log writer.
#ifndef KOV_PERF_PERF_LOG_H
#define KOV_PERF_PERF_LOG_H

#include "foundation/PiTypes.h"

constexpr UINT32 PERF_ATTR_START = 0;
constexpr UINT32 PERF_ATTR_END = 1;
constexpr UINT32 PERF_ATTR_SINGLE = 2;

// Appends one performance record for Token to the first performance log HOB with room,
// creating a log when none has room.
EFI_STATUS LogPerfEvent(const CHAR8 *Token, UINT16 ProgressId, UINT32 Attribute);

#endif
