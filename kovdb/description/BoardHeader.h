// The C header of a board description for the code that consumes its blobs (kovdb header): a
// GUID per blob label, the SKUs' values, GUIDs and IDs, each declared structure as a packed
// typedef with an offset comment per field, the enumerations' and flags' constants, and a
// compile-time check of every offset and size. The text depends on the description only.
#ifndef KOV_KOVDB_DESCRIPTION_BOARD_HEADER_H
#define KOV_KOVDB_DESCRIPTION_BOARD_HEADER_H

#include "firmware/foundation/PiTypes.h"
#include "kovdb/description/BoardDescription.h"
#include "kovdb/description/BoardTypes.h"
#include "kovdb/description/Identification.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

// What the header names, gathered from a description of either version.
struct BoardHeaderBlob {
  std::string Label;
  EFI_GUID Guid;
  std::string Type; // empty: raw bytes
  uint32_t Size = 0;
};

struct BoardHeaderSku {
  std::optional<std::string> Name;
  uint32_t Value = 0;
  std::optional<EFI_GUID> Guid;
  std::vector<std::pair<uint32_t, uint32_t>> Ids; // inclusive ranges; empty: the fallback only
  bool Fallback = false;
};

struct BoardHeaderInput {
  std::string SourceName; // the description's file name (its last part names the guard)
  std::string Description;
  std::optional<IdentifyDescription> Identify; // how the board's ID is read
  const BoardTypeSet *Types = nullptr;
  std::vector<BoardHeaderBlob> Blobs; // one per label
  std::vector<BoardHeaderSku> Skus;
};

// What a description names: its blobs by label, its SKU (ID 0) and its types.
BoardHeaderInput BoardHeaderInputOf(const BoardDescription &Board);
// What a family names: every label of its defaults and SKUs' blobs (the first blob of each
// label gives its GUID, type and size), its SKUs and their IDs, its types.
BoardHeaderInput BoardHeaderInputOf(const FamilyDescription &Family);

// The header's text, or false with Error when two things would get one C name (labels
// "fan-curve" and "fan_curve" both give FAN_CURVE_GUID; a blob "sku-lite" and a SKU "Lite"
// both give SKU_LITE_GUID_VALUE; a field named as a constant of the header): Error names both
// ("the C name X is given to blob \"fan-curve\" and to blob \"fan_curve\""). Every name the
// header defines (GUID constants and their values, SKU values, GUIDs and ID predicates,
// identification constants, types, fields, enumeration, flag and default constants, the
// include guard) is checked, at file scope and against the fields, before any text is
// returned; so is a name reserved to the compiler (one that starts with an underscore or holds
// two in a row), which is refused.
bool BoardHeaderText(const BoardHeaderInput &Input, std::string &Text, std::string &Error);

// The part of a C name a label or SKU name gives: letters and digits upper-cased, every run of
// other characters one underscore, none at either end ("fan-curve" -> "FAN_CURVE",
// "--1st panel--" -> "1ST_PANEL"). It may be empty or start with a digit.
std::string CName(const std::string &Label);

// A blob label's C name, before "_GUID": CName, with "BLOB_" before it when that would be
// empty or start with a digit ("1st-panel" -> "BLOB_1ST_PANEL").
std::string BlobCName(const std::string &Label);

// A SKU name's C name, before "_VALUE", "_GUID_VALUE", "_HAS_ID": "SKU_" and its CName
// ("Widget-Lite" -> "SKU_WIDGET_LITE").
std::string SkuCName(const std::string &Name);

} // namespace kov::kovdb

#endif
