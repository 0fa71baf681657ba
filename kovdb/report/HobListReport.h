// The reports of decoded HOB lists (kovdb dump) and of database differences (kovdb diff),
// and the sections the boot report (BootReport.h) shares with them, as text for a person or as
// JSON.
#ifndef KOV_KOVDB_REPORT_HOB_LIST_REPORT_H
#define KOV_KOVDB_REPORT_HOB_LIST_REPORT_H

#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/report/DatabaseDiff.h"
#include "kovdb/report/HobDecoder.h"
#include "kovdb/report/TypedItems.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kov::kovdb {

struct ReportOptions {
  bool HexDumps = false; // full hex dumps of every item (text); JSON always carries the bytes
};

// ---- Sections, shared by dump and boot ------------------------------------------------------

// The HOB table: offset, address (when the base is known), type, length, GUID name.
std::string HobTableText(const DecodedHobList &List);
// The SKU and the table of items (index, GUID, size, offset, short hex preview). With Known,
// each item the description gives is followed by its label and, when typed, its fields.
std::string DatabaseText(const DecodedDatabase &Database, const DecodedHobList &List,
                         const ReportOptions &Options, const KnownItems *Known = nullptr);
// Every performance record of every log in list order, as a timeline: times in microseconds
// and the delta to the record before; start and end records of one name are paired up.
std::string PerfTimelineText(const DecodedHobList &List);
// One line on what the bounds-checked reader makes of the list's database HOB.
std::string ReaderVerdictText(const DecodedHobList &List);

// The board loader's identification HOB in one line: the source, the raw value, the ID, the
// SKU chosen and why ("fw-cfg: raw 3, ID 3 -> SKU 1 (0x000000A3 "KovEvb-A3"): matched").
std::string IdentityText(const BoardIdentity &Identity);
nlohmann::json IdentityJson(const BoardIdentity &Identity);
// The SKU an identification HOB names, for a summary line: its name, else its value; "none".
std::string IdentityChosenText(const BoardIdentity &Identity);

nlohmann::json HobListJson(const DecodedHobList &List);
// With Known, items carry "label" and, when typed, "type" and "value" (AddKnownItemJson).
nlohmann::json DatabaseJson(const DecodedDatabase &Database, const KnownItems *Known = nullptr);
nlohmann::json PerfJson(const DecodedHobList &List);
nlohmann::json ReaderVerdictJson(const DecodedHobList &List);

// ---- Whole reports --------------------------------------------------------------------------

// Board, when given (dump --board), shows the items it describes by label and field.
std::string DumpText(const DecodedHobList &List, const std::string &Source,
                     const ReportOptions &Options, const FamilyDescription *Board = nullptr);
nlohmann::json DumpJson(const DecodedHobList &List, const std::string &Source,
                        const FamilyDescription *Board = nullptr);

// KnownA and KnownB, when given, name the items of each side; a changed item typed alike on
// both sides lists its field differences ("fan-curve.Points[2].Duty: 60 -> 70"), any other
// changed item its first differing byte.
std::string DiffText(const DecodedDatabase &A, const DecodedDatabase &B,
                     const DatabaseDifference &Difference, const std::string &NameA,
                     const std::string &NameB, const KnownItems *KnownA = nullptr,
                     const KnownItems *KnownB = nullptr);
nlohmann::json DiffJson(const DecodedDatabase &A, const DecodedDatabase &B,
                        const DatabaseDifference &Difference, const std::string &NameA,
                        const std::string &NameB, const KnownItems *KnownA = nullptr,
                        const KnownItems *KnownB = nullptr);

} // namespace kov::kovdb

#endif
