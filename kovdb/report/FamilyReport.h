// Reports on board families: a family description's SKUs with their effective contents (kovdb
// dump BOARD.json), and two SKUs of descriptions as databases for kovdb diff.
#ifndef KOV_KOVDB_REPORT_FAMILY_REPORT_H
#define KOV_KOVDB_REPORT_FAMILY_REPORT_H

#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"
#include "kovdb/report/HobDecoder.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kov::cli {

// The IDs of a SKU as written: "2, 4-7"; "none" when it has none.
std::string IdsText(const SkuDescription &Sku);

// Every SKU of the family: its record, its IDs, what it removes, and its effective blobs
// (index, label, GUID, size, where it comes from, a hex preview; HexDumps: in full).
std::string FamilyText(const FamilyDescription &Family, bool HexDumps);
nlohmann::json FamilyJson(const FamilyDescription &Family);

// The SKU a "BOARD.json:SKU" argument names: by name, else by value (decimal or 0x hex).
std::optional<size_t> FindSku(const FamilyDescription &Family, const std::string &Which);

// The database a SKU's board would publish, as the HOB decoder gives a published one: the SKU
// record (a missing GUID or name as zeros) and the items in storing order.
DecodedDatabase SkuDatabase(const FamilyDescription &Family, size_t Sku);

} // namespace kov::cli

#endif
