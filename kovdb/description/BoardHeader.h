// The C header of a board description for the code that consumes its blobs (kovdb header): a
// GUID per blob label, the SKUs' values, GUIDs and IDs, each declared structure as a packed
// typedef with an offset comment per field, the enumerations' and flags' constants, and a
// compile-time check of every offset and size. The text depends on the description only.
#ifndef KOV_KOVDB_DESCRIPTION_BOARD_HEADER_H
#define KOV_KOVDB_DESCRIPTION_BOARD_HEADER_H

#include "firmware/foundation/PiTypes.h"
#include "kovdb/description/BoardDescription.h"
#include "kovdb/description/BoardTypes.h"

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
// "fan-curve" and "fan_curve" both give FAN_CURVE_GUID).
bool BoardHeaderText(const BoardHeaderInput &Input, std::string &Text, std::string &Error);

// "fan-curve" -> "FAN_CURVE": upper case, every other character an underscore, a leading
// underscore before a digit.
std::string CName(const std::string &Label);

} // namespace kov::kovdb

#endif
