// Decoding of HOB lists as kovdb saves them or as they lie in a memory dump: every HOB's type
// and length, the PHIT, the database HOBs (SKU and items), the performance log records and the
// board loader's identification HOBs.
//
// The decoder is a pure function of the bytes it is given: it never reads outside them, and
// every malformation (a length that runs past the end, a list without its end marker, a
// database block or performance log that contradicts its own counts and offsets) gives an
// error naming the offset and the problem, never a crash. It is fuzzed as it stands.
#ifndef KOV_KOVDB_REPORT_HOB_DECODER_H
#define KOV_KOVDB_REPORT_HOB_DECODER_H

#include "firmware/foundation/PiTypes.h"
#include "kovdb/boarddata/BoardDataCodec.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

// ---- The saved-HOB-list file ------------------------------------------------------------------
// A 32-byte header, then the HOB list bytes (from the PHIT through the end marker):
//   0  8  Magic "KOVHOBS" and a NUL
//   8  4  FormatVersion (1)
//  12  4  HeaderSize (32)
//  16  4  BaseAddress: the address of the PHIT when the list was saved
//  20  4  ListSize: bytes of the HOB list that follow the header
//  24  8  reserved, 0
constexpr char SAVED_HOB_LIST_MAGIC[8] = {'K', 'O', 'V', 'H', 'O', 'B', 'S', '\0'};
constexpr uint32_t SAVED_HOB_LIST_VERSION = 1;
constexpr uint32_t SAVED_HOB_LIST_HEADER_SIZE = 32;

std::vector<uint8_t> EncodeSavedHobList(const std::vector<uint8_t> &List, uint32_t BaseAddress);

// ---- What the decoder finds -----------------------------------------------------------------

struct DecodedHob {
  uint32_t Offset = 0; // from the first HOB
  uint16_t Type = 0;
  uint16_t Length = 0;
  bool HasName = false; // a GUID-extension HOB
  EFI_GUID Name = {};
};

struct DecodedPhit {
  uint32_t Version = 0;
  uint32_t BootMode = 0;
  uint64_t MemoryTop = 0;
  uint64_t MemoryBottom = 0;
  uint64_t FreeMemoryTop = 0;
  uint64_t FreeMemoryBottom = 0;
  uint64_t EndOfHobList = 0;
};

struct DecodedItem {
  uint32_t Index = 0;
  uint32_t Signature = 0;
  uint32_t Version = 0;
  EFI_GUID Guid = {};
  uint32_t DataOffset = 0; // from the block's start
  std::vector<uint8_t> Data;
};

// How many items before Index carry the same GUID: the item's occurrence under its GUID, which
// with the GUID names an item whatever else a database holds.
uint32_t OccurrenceOf(const std::vector<DecodedItem> &Items, size_t Index);

struct DecodedDatabase {
  uint32_t HobOffset = 0;
  uint32_t BlockSize = 0; // data bytes of the HOB
  uint32_t Version = 0;
  uint32_t TotalSize = 0;
  uint32_t SkuValue = 0;
  EFI_GUID SkuGuid = {};
  std::string SkuName;
  std::vector<DecodedItem> Items;
};

struct DecodedPerfRecord {
  uint32_t HobOffset = 0;
  uint32_t RecordOffset = 0; // from the start of the log's records
  uint16_t Type = 0;
  uint8_t Length = 0;
  uint8_t Revision = 0;
  uint16_t ProgressId = 0;
  uint64_t Timestamp = 0; // nanoseconds
  EFI_GUID Guid = {};
  bool HasString = false;
  std::string String;
  bool HasQword = false;
  uint64_t Qword = 0;
};

struct DecodedPerfLog {
  uint32_t HobOffset = 0;
  uint32_t UsedBytes = 0;
  uint32_t LoadImageStarts = 0;
  uint32_t IsFull = 0;
  std::vector<DecodedPerfRecord> Records;
};

// The board loader's identification HOB: how the board was identified and which SKU it chose.
struct DecodedIdentity {
  uint32_t HobOffset = 0;
  BoardIdentity Identity;
};

struct DecodedHobList {
  bool HasBaseAddress = false;
  uint32_t BaseAddress = 0; // address of the first HOB, when known
  uint32_t ListSize = 0;    // bytes from the first HOB through the end marker
  size_t TrailingBytes = 0; // bytes after the end marker (ignored)
  std::vector<DecodedHob> Hobs;
  std::optional<DecodedPhit> Phit;
  std::vector<DecodedDatabase> Databases; // in list order; a later phase uses the first
  std::vector<DecodedPerfLog> PerfLogs;
  std::vector<DecodedIdentity> Identities; // the loader's identification HOBs, in list order
  // The bounds-checked reader of firmware/reader/DatabaseHobReader.h on the same bytes: its status
  // for FindDatabaseBlock (EFI_SUCCESS, EFI_NOT_FOUND, ...).
  EFI_STATUS ReaderStatus = EFI_NOT_FOUND;
};

struct DecodeResult {
  std::optional<DecodedHobList> List;
  std::string Error; // set when List is empty
};

// The most HOBs, database items and performance records one list may hold together: far more
// than any platform's, and few enough that a report of them (text or JSON) stays within
// seconds and a few hundred megabytes. A list holding more is refused.
constexpr size_t MAX_DECODED_ENTRIES = 262144;

// Decodes the HOB list at the start of [Data, Data + Size). BaseAddress (when given) is the
// address the first HOB had, used for absolute addresses in the report only.
DecodeResult DecodeHobList(const uint8_t *Data, size_t Size,
                           std::optional<uint32_t> BaseAddress = std::nullopt);

// Decodes a file's bytes: a saved HOB list (recognised by its magic, its header checked), or
// a raw HOB list starting at Offset (a memory dump; Offset 0 for a bare list). An Offset given
// for a saved file counts from the start of its HOB list.
DecodeResult DecodeHobFile(const std::vector<uint8_t> &File, std::optional<uint64_t> Offset,
                           std::optional<uint32_t> BaseAddress = std::nullopt);

// Human names: "handoff (PHIT)", "GUID extension", ...; "type 0x1234" for others.
std::string HobTypeName(uint16_t Type);
// "string", "GUID", "GUID+qword" or "type 0x1234".
std::string PerfRecordTypeName(uint16_t Type);
// Text of a status value the tools print: "EFI_SUCCESS", "EFI_NOT_FOUND", ..., or hex.
std::string StatusName(EFI_STATUS Status);

} // namespace kov::kovdb

#endif
