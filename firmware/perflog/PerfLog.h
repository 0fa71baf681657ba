// The boot performance log writer.
//
// Records go into the GUID-extension HOBs named PERF_LOG_HOB_GUID (layouts in
// firmware/perflog/PerfLogFormat.h), which other modules may share: each call searches the HOB list
// afresh for the first log with room and creates a log when none has any. The writer keeps no state
// of its own, so it is safe before and after memory migration. It disables interrupts only
// inside the calibration of its timestamp and restores the caller's interrupt flag.
#ifndef KOV_FIRMWARE_PERFLOG_PERF_LOG_H
#define KOV_FIRMWARE_PERFLOG_PERF_LOG_H

#include "firmware/foundation/PiTypes.h"
#include "firmware/perflog/PerfLogFormat.h"

constexpr UINT32 PERF_ATTR_START = 0;
constexpr UINT32 PERF_ATTR_END = 1;
constexpr UINT32 PERF_ATTR_SINGLE = 2;

// Appends one performance record for Token to the first performance log HOB with room,
// creating a log when none has room.
//
// The identifier is settled first: with Attribute PERF_ATTR_SINGLE, ProgressId is used as
// given; otherwise 0 is derived from Token (ResolveProgressId), 1 to 10 need a reserved Token,
// and any other value is used as given for a reserved Token, else adjusted by Attribute
// (0 clears its low 4 bits; 1 adds 1 when they are all 0). Then room is found, the
// time-stamp counter is read and converted (one calibration), and the settled identifier
// chooses the layout: 0, 0x30, 0x31, 0x40, 0x41, 0x50, 0x51 a string record (Token, or
// "unknown name" for a null or empty Token, cut to 23 characters); 1 and 2 a GUID record;
// 3 and 4 a GUID-and-qword record (3 first counts one more load-image start in the log);
// any other value a string record unless Attribute is PERF_ATTR_SINGLE.
//   EFI_SUCCESS            one record was appended and the log's UsedBytes grew by its Length
//   EFI_INVALID_PARAMETER  ProgressId 0 with a null Token and Attribute not PERF_ATTR_SINGLE
//                          (nothing searched or written); or a settled identifier 0x10, 0x11,
//                          0x20 or 0x21, or with PERF_ATTR_SINGLE one that has no layout
//                          (room was found first: IsFull marks and possibly a new empty log
//                          stay; one calibration ran)
//   EFI_UNSUPPORTED        ProgressId 1 to 10 with a Token that is not reserved or null, and
//                          Attribute not PERF_ATTR_SINGLE; nothing searched or written
//   EFI_OUT_OF_RESOURCES   no log has room and CreateHob failed; logs found with too little
//                          room stay marked IsFull
// No failure changes UsedBytes, LoadImageStarts or any record.
EFI_STATUS LogPerfEvent(const CHAR8 *Token, UINT16 ProgressId, UINT32 Attribute);

// ---- The writer's steps, for LogPerfEvent and its tests ------------------------------------

// Derives an identifier from Token for ProgressId 0. Attribute is the low 8 bits of the
// caller's attribute: 0 selects the start value, anything else the end value. The first match
// of "LoadImage:" (3, 4), "SEC" or "PEI" (0x50, 0x51) and "PEIM" (1, 2) wins; any other Token,
// the empty string included, gives 0x40 or 0x41.
//   EFI_SUCCESS            *ProgressId holds the identifier
//   EFI_INVALID_PARAMETER  Token is null; *ProgressId is not written
EFI_STATUS ResolveProgressId(UINT8 Attribute, const CHAR8 *Token, UINT16 *ProgressId);

// TRUE when Token equals one of the reserved tokens exactly (case-sensitive): "SEC", "PEI",
// "DXE", "BDS", "DB:Start:", "DB:Support:", "DB:Stop:", "LoadImage:", "StartImage:", "PEIM".
// FALSE for null.
BOOLEAN IsKnownPerfToken(const CHAR8 *Token);

// TRUE for the listed identifiers 1 to 10.
BOOLEAN IsKnownProgressId(UINT16 ProgressId);

// Finds room for one record: the first log HOB, in list order, whose IsFull is 0 after a log
// holding more than PERF_LOG_CAPACITY - PERF_MAX_RECORD_SIZE used bytes has been marked
// IsFull = 1 (the mark stays whatever happens next). When no log has room, creates a log HOB
// of PERF_LOG_DATA_SIZE zero bytes.
//   EFI_SUCCESS            *Record = header + 12 + UsedBytes, *Header = the log's header
//   EFI_OUT_OF_RESOURCES   no log has room and CreateHob failed; nothing is returned
EFI_STATUS FindPerfRecordSpace(VOID **Record, PERF_LOG_HEADER **Header);

// Writes Name's first N - 1 characters and a NUL at Destination, where N is Name's length plus
// one, at most PERF_STRING_SIZE, and adds N to *Length.
VOID StoreRecordString(CHAR8 *Destination, const CHAR8 *Name, UINT8 *Length);

#endif
