// What a board description says of a published database's items: each item's label and, for a
// typed blob, its type, so that reports show values by field and diffs compare them field by
// field. A blob the description does not give, or gives as raw bytes, stays hex.
#ifndef KOV_KOVDB_REPORT_TYPED_ITEMS_H
#define KOV_KOVDB_REPORT_TYPED_ITEMS_H

#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"
#include "kovdb/report/HobDecoder.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

struct KnownItem {
  std::string Label; // empty: the description has no blob for the item
  std::string Type;  // empty: raw bytes
};

struct KnownItems {
  BoardTypeSet Types;
  std::vector<KnownItem> Items; // one per item of the database, in its order

  // The item's entry, or null when the description says nothing of it.
  const KnownItem *Find(size_t Index) const;
  // The item's field tree: null when it has no type or its bytes are no value of the type.
  std::optional<nlohmann::json> Value(size_t Index, const std::vector<uint8_t> &Bytes) const;
};

// What Family says of Database's items. The SKU whose value Database records gives the labels
// and types, item by item, matched by GUID and occurrence (the second item under a GUID with
// the SKU's second blob under it); an item that SKU does not store (or every item, when no SKU
// has that value) takes the first blob under its GUID among the defaults, then the SKUs.
KnownItems KnownItemsOf(const FamilyDescription &Family, const DecodedDatabase &Database);

// An item's label and fields as text, each line starting with Indent: 'label "fan-curve", type
// FAN_CURVE' and one line per field ("  Points[2].Duty = 70"); empty when nothing is known.
std::string KnownItemText(const KnownItems *Known, size_t Index, const std::vector<uint8_t> &Bytes,
                          const std::string &Indent);

// Adds "label" and, for a typed item, "type" and "value" (null when the bytes are no value of
// the type) to an item's JSON entry.
void AddKnownItemJson(const KnownItems *Known, size_t Index, const std::vector<uint8_t> &Bytes,
                      nlohmann::json &Entry);

// One field that differs between two values of a type: its path with the item's name first
// ("fan-curve.Points[2].Duty") and its value text on each side; a side without the field (a
// type grown by appending fields) has none.
struct FieldChange {
  std::string Path;
  std::optional<std::string> Before;
  std::optional<std::string> After;

  // "fan-curve.Points[2].Duty: 60 -> 70"; a missing side reads "(none)".
  std::string Text() const;
};

// The field differences of a changed item, Name (its label, or its GUID) first in each path.
// None when the item is not typed alike on both sides or a side's bytes are no value of the
// type; the caller then shows bytes.
std::optional<std::vector<FieldChange>>
ItemFieldDifferences(const KnownItems *KnownA, size_t IndexA, const std::vector<uint8_t> &BytesA,
                     const KnownItems *KnownB, size_t IndexB, const std::vector<uint8_t> &BytesB,
                     const std::string &Name);

} // namespace kov::kovdb

#endif
