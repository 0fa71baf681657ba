/*
 * Gives the items of a decoded database the labels and types that a board description holds for
 * them, and shows or compares their bytes field by field. KnownItemsOf matches items to described
 * blobs and yields a KnownItems whose entries run parallel to the database's items, so one index
 * serves both. The text, JSON and difference functions look an item up through Find and decode it
 * through Value. An item without a description or a type is no error: they then give less, or
 * nothing.
 */
#include "kovdb/report/TypedItems.h"

#include "kovdb/io/Io.h"

#include <map>
#include <utility>

namespace kov::kovdb {

namespace {

// The Occurrence-th blob under Guid among Blobs, or null.
const BoardBlob *FindBlob(const std::vector<const BoardBlob *> &Blobs, const EFI_GUID &Guid,
                          uint32_t Occurrence) {
  // Seen advances only on a GUID match, as && stops before it otherwise. For blobs G, H, G and
  // Occurrence 1, the first G compares 0, H is passed over and the second G compares 1 and is
  // returned.
  uint32_t Seen = 0;
  for (const BoardBlob *Blob : Blobs) {
    if (GuidEqual(Blob->Guid, Guid) && Seen++ == Occurrence) {
      return Blob;
    }
  }
  return nullptr;
}

} // namespace

// An empty label marks an item the description does not know; it is answered like an index out of
// range.
const KnownItem *KnownItems::Find(size_t Index) const {
  if (Index >= Items.size() || Items[Index].Label.empty()) {
    return nullptr;
  }
  return &Items[Index];
}

// Empty both for an item without a type and for bytes that do not decode as their type. Callers
// that must tell the two apart test Type first.
std::optional<nlohmann::json> KnownItems::Value(size_t Index,
                                                const std::vector<uint8_t> &Bytes) const {
  const KnownItem *Item = Find(Index);
  if (Item == nullptr || Item->Type.empty()) {
    return std::nullopt;
  }
  return DecodeTypedValue(Types, Item->Type, Bytes.data(), Bytes.size());
}

KnownItems KnownItemsOf(const FamilyDescription &Family, const DecodedDatabase &Database) {
  KnownItems Known;
  Known.Types = Family.Types;
  std::vector<const BoardBlob *> OfSku;
  for (const SkuDescription &Sku : Family.Skus) {
    if (Sku.Value == Database.SkuValue) {
      for (const FamilyBlob &Entry : Sku.Blobs) {
        OfSku.push_back(&Entry.Blob);
      }
      break;
    }
  }
  // The fallback for items the database's own SKU does not describe: the defaults first, then the
  // blobs of all SKUs in order. It takes the first blob with the GUID, whichever occurrence the
  // item is.
  std::vector<const BoardBlob *> Anywhere;
  for (const BoardBlob &Blob : Family.Defaults) {
    Anywhere.push_back(&Blob);
  }
  for (const SkuDescription &Sku : Family.Skus) {
    for (const FamilyBlob &Entry : Sku.Blobs) {
      Anywhere.push_back(&Entry.Blob);
    }
  }
  for (size_t Index = 0; Index < Database.Items.size(); ++Index) {
    const EFI_GUID &Guid = Database.Items[Index].Guid;
    const BoardBlob *Blob = FindBlob(OfSku, Guid, OccurrenceOf(Database.Items, Index));
    if (Blob == nullptr) {
      Blob = FindBlob(Anywhere, Guid, 0);
    }
    // An unknown item gets an empty entry instead of none, which keeps the indexes in step with
    // Database.Items.
    Known.Items.push_back(Blob == nullptr ? KnownItem{} : KnownItem{Blob->Label, Blob->Type});
  }
  return Known;
}

std::string KnownItemText(const KnownItems *Known, size_t Index, const std::vector<uint8_t> &Bytes,
                          const std::string &Indent) {
  const KnownItem *Item = Known == nullptr ? nullptr : Known->Find(Index);
  if (Item == nullptr) {
    return "";
  }
  std::string Text = Indent + "label \"" + Printable(Item->Label) + "\"";
  if (Item->Type.empty()) {
    return Text + "\n";
  }
  std::optional<nlohmann::json> Value = Known->Value(Index, Bytes);
  if (!Value) {
    return Text + ", type " + Item->Type + ": the bytes are no " + Item->Type + " (" +
           std::to_string(ElementSize(Known->Types, Item->Type)) + " bytes); shown as hex\n";
  }
  return Text + ", type " + Item->Type + "\n" +
         TypedValueText(Known->Types, Item->Type, *Value, Indent + "  ");
}

void AddKnownItemJson(const KnownItems *Known, size_t Index, const std::vector<uint8_t> &Bytes,
                      nlohmann::json &Entry) {
  const KnownItem *Item = Known == nullptr ? nullptr : Known->Find(Index);
  if (Item == nullptr) {
    return;
  }
  Entry["label"] = Item->Label;
  if (Item->Type.empty()) {
    return;
  }
  std::optional<nlohmann::json> Value = Known->Value(Index, Bytes);
  Entry["type"] = Item->Type;
  // A null value beside a "type" says the bytes did not decode; an item without a type has neither
  // key.
  Entry["value"] = Value ? *Value : nlohmann::json(nullptr);
}

std::string FieldChange::Text() const {
  return Path + ": " + Before.value_or("(none)") + " -> " + After.value_or("(none)");
}

// No value means the two items cannot be compared by field; an empty list means they were compared
// and no field differs.
std::optional<std::vector<FieldChange>>
ItemFieldDifferences(const KnownItems *KnownA, size_t IndexA, const std::vector<uint8_t> &BytesA,
                     const KnownItems *KnownB, size_t IndexB, const std::vector<uint8_t> &BytesB,
                     const std::string &Name) {
  const KnownItem *ItemA = KnownA == nullptr ? nullptr : KnownA->Find(IndexA);
  const KnownItem *ItemB = KnownB == nullptr ? nullptr : KnownB->Find(IndexB);
  if (ItemA == nullptr || ItemB == nullptr || ItemA->Type.empty() || ItemA->Type != ItemB->Type) {
    return std::nullopt;
  }
  std::optional<nlohmann::json> ValueA = KnownA->Value(IndexA, BytesA);
  std::optional<nlohmann::json> ValueB = KnownB->Value(IndexB, BytesB);
  if (!ValueA || !ValueB) {
    return std::nullopt;
  }
  // Each side is flattened with its own declarations: a type that grew by appending fields
  // shows the new fields as added.
  std::vector<std::pair<std::string, std::string>> A =
      FlattenTypedValue(KnownA->Types, ItemA->Type, *ValueA);
  std::vector<std::pair<std::string, std::string>> B =
      FlattenTypedValue(KnownB->Types, ItemB->Type, *ValueB);
  // The maps serve only for lookup. The loops run over the vectors, so changes come in flattening
  // order: those of A's fields first, then the fields only B has.
  std::map<std::string, std::string> InA(A.begin(), A.end());
  std::map<std::string, std::string> InB(B.begin(), B.end());
  auto Path = [&](const std::string &Field) { return Field.empty() ? Name : Name + "." + Field; };
  std::vector<FieldChange> Changes;
  for (const auto &[Field, Text] : A) {
    auto Other = InB.find(Field);
    if (Other == InB.end()) {
      Changes.push_back({Path(Field), Text, std::nullopt});
    } else if (Other->second != Text) {
      Changes.push_back({Path(Field), Text, Other->second});
    }
  }
  // Fields on both sides were handled above. With A x=1, y=2 and B x=1, y=3, z=4 the result is y:
  // 2 -> 3, then z: (none) -> 4.
  for (const auto &[Field, Text] : B) {
    if (InA.count(Field) == 0) {
      Changes.push_back({Path(Field), std::nullopt, Text});
    }
  }
  return Changes;
}

} // namespace kov::kovdb
