// The boot performance log as it lies in memory: the log HOB's data and the three record
// layouts. Freestanding, so that the module writes and host tools decode the same layouts.
//
// A log is a GUID-extension HOB named PERF_LOG_HOB_GUID whose data begins with a
// PERF_LOG_HEADER, followed by records packed back to back in the order written. Every
// multi-byte field is little-endian and may be unaligned, so every layout here is packed and
// is read and written only through its fields.
#ifndef KOV_FIRMWARE_PERFLOG_PERF_LOG_FORMAT_H
#define KOV_FIRMWARE_PERFLOG_PERF_LOG_FORMAT_H

#include "firmware/foundation/PiTypes.h"

// 3B387BFD-7ABC-4CF2-A0CA-B6A16C1B1B25: name of every performance log HOB.
inline constexpr EFI_GUID PERF_LOG_HOB_GUID = {
    0x3B387BFD, 0x7ABC, 0x4CF2, {0xA0, 0xCA, 0xB6, 0xA1, 0x6C, 0x1B, 0x1B, 0x25}};

// 2C181BE1-8BAC-4433-873C-E5074CB5A723: the identity this module stamps into every record.
inline constexpr EFI_GUID PERF_MODULE_IDENTITY_GUID = {
    0x2C181BE1, 0x8BAC, 0x4433, {0x87, 0x3C, 0xE5, 0x07, 0x4C, 0xB5, 0xA7, 0x23}};

// Data bytes of a log HOB this module creates: the header and PERF_LOG_CAPACITY record bytes.
constexpr UINT32 PERF_LOG_DATA_SIZE = 2972;
// Record bytes every log is taken to hold, whatever its HobLength: 40 x 74.
constexpr UINT32 PERF_LOG_CAPACITY = 2960;
// Room a log must still have before a record is placed in it (more than the largest record).
constexpr UINT32 PERF_MAX_RECORD_SIZE = 74;
// Largest String field, NUL included.
constexpr UINT32 PERF_STRING_SIZE = 24;

// Record types.
constexpr UINT16 PERF_GUID_EVENT_TYPE = 0x1010;
constexpr UINT16 PERF_STRING_EVENT_TYPE = 0x1011;
constexpr UINT16 PERF_GUID_QWORD_EVENT_TYPE = 0x1013;
// Revision of every record this module writes.
constexpr UINT8 PERF_RECORD_REVISION = 1;

#pragma pack(push, 1)

// The first 12 bytes of a log HOB's data.
struct PERF_LOG_HEADER {
  UINT32 UsedBytes;       // bytes of records stored after the header
  UINT32 LoadImageStarts; // load-image start records (identifier 3) written into this log
  UINT32 IsFull;          // 0 while the log takes records; 1 once a writer found too little room
};

// The 34 bytes every record begins with.
struct PERF_RECORD_COMMON {
  UINT16 Type;       // PERF_*_TYPE
  UINT8 Length;      // total bytes of the record
  UINT8 Revision;    // PERF_RECORD_REVISION
  UINT16 ProgressId; // the settled progress identifier
  UINT32 Reserved;   // never written by this module: keeps what the log held there
  UINT64 Timestamp;  // nanoseconds
  EFI_GUID Guid;     // PERF_MODULE_IDENTITY_GUID
};

// Type 0x1010, Length 34: the common part only.
struct PERF_GUID_EVENT_RECORD {
  PERF_RECORD_COMMON Common;
};

// Type 0x1011, Length 34 + N (35 to 58): N bytes of String, the name's first N - 1
// characters and a NUL. The structure has room for the largest String.
struct PERF_STRING_EVENT_RECORD {
  PERF_RECORD_COMMON Common;
  CHAR8 String[PERF_STRING_SIZE];
};

// Type 0x1013, Length 42: Qword is the log's LoadImageStarts after this record's increment.
struct PERF_GUID_QWORD_EVENT_RECORD {
  PERF_RECORD_COMMON Common;
  UINT64 Qword;
};

#pragma pack(pop)

static_assert(sizeof(PERF_LOG_HEADER) == 12, "PERF_LOG_HEADER");
static_assert(offsetof(PERF_LOG_HEADER, UsedBytes) == 0, "PERF_LOG_HEADER");
static_assert(offsetof(PERF_LOG_HEADER, LoadImageStarts) == 4, "PERF_LOG_HEADER");
static_assert(offsetof(PERF_LOG_HEADER, IsFull) == 8, "PERF_LOG_HEADER");
static_assert(PERF_LOG_DATA_SIZE == sizeof(PERF_LOG_HEADER) + PERF_LOG_CAPACITY, "log size");
static_assert(PERF_LOG_CAPACITY == 40 * PERF_MAX_RECORD_SIZE, "log capacity");

static_assert(sizeof(PERF_RECORD_COMMON) == 34, "PERF_RECORD_COMMON");
static_assert(offsetof(PERF_RECORD_COMMON, Type) == 0, "PERF_RECORD_COMMON");
static_assert(offsetof(PERF_RECORD_COMMON, Length) == 2, "PERF_RECORD_COMMON");
static_assert(offsetof(PERF_RECORD_COMMON, Revision) == 3, "PERF_RECORD_COMMON");
static_assert(offsetof(PERF_RECORD_COMMON, ProgressId) == 4, "PERF_RECORD_COMMON");
static_assert(offsetof(PERF_RECORD_COMMON, Reserved) == 6, "PERF_RECORD_COMMON");
static_assert(offsetof(PERF_RECORD_COMMON, Timestamp) == 10, "PERF_RECORD_COMMON");
static_assert(offsetof(PERF_RECORD_COMMON, Guid) == 18, "PERF_RECORD_COMMON");

static_assert(sizeof(PERF_GUID_EVENT_RECORD) == 34, "PERF_GUID_EVENT_RECORD");
static_assert(offsetof(PERF_GUID_EVENT_RECORD, Common) == 0, "PERF_GUID_EVENT_RECORD");

static_assert(sizeof(PERF_STRING_EVENT_RECORD) == 58, "PERF_STRING_EVENT_RECORD");
static_assert(offsetof(PERF_STRING_EVENT_RECORD, Common) == 0, "PERF_STRING_EVENT_RECORD");
static_assert(offsetof(PERF_STRING_EVENT_RECORD, String) == 34, "PERF_STRING_EVENT_RECORD");

static_assert(sizeof(PERF_GUID_QWORD_EVENT_RECORD) == 42, "PERF_GUID_QWORD_EVENT_RECORD");
static_assert(offsetof(PERF_GUID_QWORD_EVENT_RECORD, Common) == 0, "PERF_GUID_QWORD_EVENT_RECORD");
static_assert(offsetof(PERF_GUID_QWORD_EVENT_RECORD, Qword) == 34, "PERF_GUID_QWORD_EVENT_RECORD");

static_assert(sizeof(PERF_STRING_EVENT_RECORD) < PERF_MAX_RECORD_SIZE, "room check");

#endif
