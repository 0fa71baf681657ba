// The OS table (firmware/include/OsTable.h), as the operating system sees it: an ACPI table
// file (one of /sys/firmware/acpi/tables/, or a copy of one) decoded with the bounded reader
// (firmware/reader/OsTableReader.h) and reported as kovdb dump reports a HOB list: the table's
// header, the identification and the database, text or JSON, typed values with a board
// description.
#ifndef KOV_KOVDB_REPORT_OS_TABLE_REPORT_H
#define KOV_KOVDB_REPORT_OS_TABLE_REPORT_H

#include "kovdb/description/Description.h"
#include "kovdb/report/HobDecoder.h"
#include "kovdb/report/HobListReport.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kov::kovdb {

// What the table holds, once the reader accepted it.
struct DecodedOsTable {
  uint32_t Length = 0;
  uint8_t Revision = 0;
  uint8_t Checksum = 0;
  std::string OemId, OemTableId, CreatorId;
  uint32_t OemRevision = 0, CreatorRevision = 0;
  uint16_t DataOffset = 0;
  uint16_t DataVersion = 0;
  uint16_t HeaderSize = 0;
  uint32_t Flags = 0;
  bool Measured = false;            // KOVDB_OS_TABLE_FLAG_MEASURED: the driver measured the data
  uint32_t DatabaseHobOffset = 0;   // from the data's first byte
  std::vector<uint8_t> DatabaseHob; // the whole GUID HOB, as published at End of PEI
  bool HasIdentification = false;
  uint32_t IdentificationHobOffset = 0;
  std::vector<uint8_t> IdentificationHob;
  // The carried HOBs decoded as a HOB list (database, identification, end marker); the HOB
  // offsets in it are those of each HOB in the table.
  DecodedHobList List;
};

// Decodes the table file Bytes: false with Error (one line) when it is no ACPI table ("N bytes,
// fewer than an ACPI table header's 36"), another table ("an ACPI table with signature
// \"FACP\", not ..."), a UEFI data table of someone else ("a UEFI data table with identifier
// GUID ..., not ..."), a header Length other than the file's size, a checksum that is not 0,
// or a table of ours the reader refuses ("the OS table is refused: data signature (value
// 0x...)"; for a higher data version "... of data version 2, which this kovdb does not read").
bool DecodeOsTable(const std::vector<uint8_t> &Bytes, DecodedOsTable &Table, std::string &Error);

// The report, as kovdb dump prints it; Board shows the items it describes by label and field.
std::string OsTableText(const DecodedOsTable &Table, const std::string &Source,
                        const ReportOptions &Options, const FamilyDescription *Board = nullptr);
// The same as one JSON document: "source", "board", "table" (the header fields, "measured"
// true or false, and the carried HOBs' offsets, sizes and bytes in hex), "identification",
// "databases", "reader".
nlohmann::json OsTableJson(const DecodedOsTable &Table, const std::string &Source,
                           const FamilyDescription *Board = nullptr);

} // namespace kov::kovdb

#endif
