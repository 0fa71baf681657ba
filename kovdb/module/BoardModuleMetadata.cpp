#include "kovdb/module/BoardModuleMetadata.h"

#include "host/image/LzmaSection.h"
#include "kovdb/description/JsonDocument.h"
#include "kovdb/io/Io.h"

#include <cstring>
#include <map>
#include <optional>

namespace kov::kovdb {

namespace {

using Json = nlohmann::json;

constexpr uint32_t METADATA_VERSION = 2;
constexpr const char *METADATA_FORMAT = "kovdb-metadata";
// A description is some hundred kilobytes at most (a document of at most 250,000 values).
constexpr uint64_t METADATA_MAX_SIZE = 64u << 20;

std::optional<size_t> DefaultIndex(const FamilyDescription &Family, const std::string &Label) {
  for (size_t Index = 0; Index < Family.Defaults.size(); ++Index) {
    if (Family.Defaults[Index].Label == Label) {
      return Index;
    }
  }
  return std::nullopt;
}

// A blob of the description given back: its label and GUID, then its type and value when the
// bytes decode as its type, else its bytes as hex.
Json BlobJson(const BoardTypeSet &Types, const std::string &Label, const EFI_GUID &Guid,
              const std::string &Type, const std::vector<uint8_t> &Bytes) {
  Json Blob = {{"label", Label}, {"guid", GuidToString(Guid)}};
  if (!Type.empty()) {
    if (std::optional<Json> Value = DecodeTypedValue(Types, Type, Bytes.data(), Bytes.size())) {
      Blob["type"] = Type;
      Blob["value"] = *Value;
      return Blob;
    }
  }
  Blob["hex"] = HexString(Bytes.data(), Bytes.size());
  return Blob;
}

struct Refusal {
  std::string &Error;
  bool operator()(const std::string &Message) const {
    Error = "the metadata section: " + Message;
    return false;
  }
};

} // namespace

Json BoardMetadataDocument(const FamilyDescription &Family) {
  // Which defaults some SKU keeps: the others' bytes are in no SKU's board data.
  std::vector<bool> Kept(Family.Defaults.size(), false);
  Json Skus = Json::array();
  for (const SkuDescription &Sku : Family.Skus) {
    Json Blobs = Json::array();
    for (const FamilyBlob &Entry : Sku.Blobs) {
      const std::optional<size_t> Default = DefaultIndex(Family, Entry.Blob.Label);
      if (Entry.Origin == BlobOrigin::Default) {
        if (Default) {
          Kept[*Default] = true;
        }
        continue;
      }
      if (Entry.Origin == BlobOrigin::Replaced && Default) {
        Json Blob = {{"default", *Default}};
        if (!Entry.Blob.Set.is_null()) {
          Blob["set"] = Entry.Blob.Set;
        } else if (Entry.Blob.Type != Family.Defaults[*Default].Type) {
          Blob["type"] = Entry.Blob.Type;
        }
        Blobs.push_back(Blob);
        continue;
      }
      Json Blob = {{"label", Entry.Blob.Label}};
      if (!Entry.Blob.Type.empty()) {
        Blob["type"] = Entry.Blob.Type;
      }
      Blobs.push_back(Blob);
    }
    Json Record = Json::object();
    if (!Blobs.empty()) {
      Record["blobs"] = Blobs;
    }
    Json Removed = Json::array();
    for (const std::string &Label : Sku.Removed) {
      if (const std::optional<size_t> Default = DefaultIndex(Family, Label)) {
        Removed.push_back(*Default);
      }
    }
    if (!Removed.empty()) {
      Record["remove"] = Removed;
    }
    Skus.push_back(Record);
  }
  Json Defaults = Json::array();
  for (size_t Index = 0; Index < Family.Defaults.size(); ++Index) {
    const BoardBlob &Default = Family.Defaults[Index];
    Json Entry = {{"label", Default.Label}};
    if (!Default.Type.empty()) {
      Entry["type"] = Default.Type;
    }
    if (!Kept[Index]) {
      Entry["guid"] = GuidToString(Default.Guid);
      Entry["hex"] = HexString(Default.Bytes.data(), Default.Bytes.size());
    }
    Defaults.push_back(Entry);
  }
  Json Document = {{"format", METADATA_FORMAT},
                   {"version", METADATA_VERSION},
                   {"board", Family.Version},
                   {"defaults", Defaults},
                   {"skus", Skus}};
  if (!Family.Description.empty()) {
    Document["description"] = Family.Description;
  }
  if (!Family.Types.Empty()) {
    Document["types"] = Family.Types.Source;
  }
  return Document;
}

std::vector<uint8_t> BoardMetadataSectionData(const FamilyDescription &Family) {
  return BoardMetadataSectionBody(BoardMetadataDocument(Family));
}

std::vector<uint8_t> BoardMetadataSectionBody(const Json &Document) {
  const std::string Text = Document.dump(-1, ' ', false, Json::error_handler_t::replace);
  kov::image::LzmaStreamHeader Like;
  Like.Properties = 0; // lc 0, lp 0, pb 0: text compresses best without literal context
  Like.DictionarySize = 1u << 20;
  std::vector<uint8_t> Compressed;
  std::string Error;
  // Encoding bytes in memory with fixed settings does not fail; an empty body would say so.
  if (!kov::image::LzmaEncode(std::vector<uint8_t>(Text.begin(), Text.end()), Like, 9, true,
                              Compressed, Error)) {
    return {};
  }
  std::vector<uint8_t> Body(sizeof(EFI_GUID));
  std::memcpy(Body.data(), &BOARD_METADATA_SECTION_GUID, sizeof(EFI_GUID));
  Body.insert(Body.end(), Compressed.begin(), Compressed.end());
  return Body;
}

bool DecodeBoardMetadataSection(const std::vector<uint8_t> &Body, const BoardFamilyData &Family,
                                DecodedBoardMetadata &Metadata, std::string &Error) {
  Metadata = DecodedBoardMetadata();
  const Refusal Refuse{Error};
  if (Body.size() < sizeof(EFI_GUID) ||
      !GuidEqual(ReadGuid(Body.data()), BOARD_METADATA_SECTION_GUID)) {
    return Refuse("not a metadata section");
  }
  std::vector<uint8_t> Text;
  std::string Why;
  if (!kov::image::LzmaDecode(Body.data() + sizeof(EFI_GUID), Body.size() - sizeof(EFI_GUID), Text,
                              Why, METADATA_MAX_SIZE)) {
    return Refuse("does not decompress: " + Why);
  }
  Json Document = Json::parse(Text.begin(), Text.end(), nullptr, false);
  if (Document.is_discarded() || !Document.is_object() ||
      Document.value("format", "") != METADATA_FORMAT || !Document.contains("version") ||
      Document["version"] != METADATA_VERSION || !Document.contains("board") ||
      !(Document["board"] == 1 || Document["board"] == 2) || !Document.contains("defaults") ||
      !Document["defaults"].is_array() || !Document.contains("skus") ||
      !Document["skus"].is_array() ||
      (Document.contains("description") && !Document["description"].is_string())) {
    return Refuse("not a kovdb-metadata document of version 2");
  }
  if (Document.contains("types")) {
    try {
      Metadata.Types = ReadBoardTypes(Document["types"], "types");
    } catch (const JsonError &Refused) {
      return Refuse(Refused.Place + ": " + Refused.Message);
    }
  }
  auto Declared = [&Metadata](const Json &Type) {
    return Type.is_string() &&
           (Type.get<std::string>().empty() || Metadata.Types.Find(Type.get<std::string>()));
  };
  const Json &Defaults = Document["defaults"];
  const size_t DefaultCount = Defaults.size();
  std::vector<bool> Found(DefaultCount, false);
  for (size_t Index = 0; Index < DefaultCount; ++Index) {
    const Json &Entry = Defaults[Index];
    if (!Entry.is_object() || !Entry.contains("label") || !Entry["label"].is_string() ||
        (Entry.contains("type") && !Declared(Entry["type"]))) {
      return Refuse("defaults[" + std::to_string(Index) +
                    "] is not {\"label\": ..., \"type\": a declared type}");
    }
    DecodedBoardMetadata::Default Default;
    Default.Label = Entry["label"].get<std::string>();
    Default.Type = Entry.value("type", "");
    if (Entry.contains("hex")) {
      bool Valid = Entry["hex"].is_string();
      std::optional<EFI_GUID> Guid;
      if (Valid) {
        std::optional<std::vector<uint8_t>> Bytes =
            BytesOfHexString(Entry["hex"].get<std::string>());
        Valid = Bytes.has_value();
        if (Valid) {
          Default.Bytes = std::move(*Bytes);
        }
      }
      if (Entry.contains("guid") && Entry["guid"].is_string()) {
        Guid = ParseGuid(Entry["guid"].get<std::string>());
      }
      if (!Valid || !Guid || Default.Bytes.empty()) {
        return Refuse("defaults[" + std::to_string(Index) +
                      "]: its \"guid\" and \"hex\" do not read");
      }
      Default.Guid = *Guid;
      Found[Index] = true;
    }
    Metadata.Defaults.push_back(Default);
  }
  const Json &Skus = Document["skus"];
  if (Skus.size() != Family.Skus.size()) {
    return Refuse("names " + std::to_string(Skus.size()) + " SKUs, the board data holds " +
                  std::to_string(Family.Skus.size()));
  }
  for (size_t Sku = 0; Sku < Skus.size(); ++Sku) {
    const std::string Place = "skus[" + std::to_string(Sku) + "]";
    const Json &Record = Skus[Sku];
    if (!Record.is_object()) {
      return Refuse(Place + " is not an object");
    }
    // Each default: kept (-1), removed (-2) or replaced by the blob of that index.
    std::vector<long> Change(DefaultCount, -1);
    const Json Removed = Record.value("remove", Json::array());
    const Json Blobs = Record.value("blobs", Json::array());
    if (!Removed.is_array() || !Blobs.is_array()) {
      return Refuse(Place + ": \"remove\" and \"blobs\" are arrays");
    }
    for (const Json &Index : Removed) {
      if (!Index.is_number_unsigned() || Index.get<uint64_t>() >= DefaultCount ||
          Change[Index.get<size_t>()] != -1) {
        return Refuse(Place + ".remove names no default, or one twice");
      }
      Change[Index.get<size_t>()] = -2;
    }
    std::vector<size_t> Additions;
    for (size_t Index = 0; Index < Blobs.size(); ++Index) {
      const Json &Blob = Blobs[Index];
      const std::string At = Place + ".blobs[" + std::to_string(Index) + "]";
      if (!Blob.is_object() || (Blob.contains("type") && !Declared(Blob["type"])) ||
          Blob.contains("default") == Blob.contains("label") ||
          (Blob.contains("label") && !Blob["label"].is_string())) {
        return Refuse(At + " is neither a replacement nor an addition");
      }
      if (Blob.contains("default")) {
        const Json &Default = Blob["default"];
        if (!Default.is_number_unsigned() || Default.get<uint64_t>() >= DefaultCount ||
            Change[Default.get<size_t>()] != -1 ||
            (Blob.contains("set") && Metadata.Defaults[Default.get<size_t>()].Type.empty())) {
          return Refuse(At + " replaces no default, one already changed, or sets fields of an "
                             "untyped one");
        }
        Change[Default.get<size_t>()] = static_cast<long>(Index);
      } else {
        Additions.push_back(Index);
      }
    }
    // The SKU's stored blobs, in storing order, against what the structure says it stores.
    const std::vector<FamilyBlobRef> &Stored = Family.Skus[Sku].Blobs;
    const size_t Expected = DefaultCount - Removed.size() + Additions.size();
    if (Expected != Stored.size()) {
      return Refuse(Place + " stores " + std::to_string(Expected) +
                    " blobs by its structure, the board data " + std::to_string(Stored.size()));
    }
    std::vector<std::string> Labels;
    std::vector<std::string> Names;
    size_t Next = 0;
    for (size_t Default = 0; Default < DefaultCount; ++Default) {
      if (Change[Default] == -2) {
        continue;
      }
      DecodedBoardMetadata::Default &Entry = Metadata.Defaults[Default];
      Labels.push_back(Entry.Label);
      if (Change[Default] >= 0) {
        const Json &Blob = Blobs[static_cast<size_t>(Change[Default])];
        Names.push_back(Blob.contains("type") ? Blob["type"].get<std::string>() : Entry.Type);
        Next++;
        continue;
      }
      Names.push_back(Entry.Type);
      const std::vector<uint8_t> Bytes = FamilyBlobBytes(Family, Stored[Next]);
      if (!Found[Default]) {
        Entry.Guid = Stored[Next].Guid;
        Entry.Bytes = Bytes;
        Found[Default] = true;
      } else if (!GuidEqual(Entry.Guid, Stored[Next].Guid) || Entry.Bytes != Bytes) {
        return Refuse(Place + " keeps default " + std::to_string(Default) +
                      " with other bytes than another SKU: it does not match the board data");
      }
      Next++;
    }
    for (size_t Index : Additions) {
      const Json &Blob = Blobs[Index];
      Labels.push_back(Blob["label"].get<std::string>());
      Names.push_back(Blob.value("type", ""));
    }
    Metadata.Labels.push_back(Labels);
    Metadata.Names.push_back(Names);
  }
  for (size_t Default = 0; Default < DefaultCount; ++Default) {
    if (!Found[Default]) {
      return Refuse("defaults[" + std::to_string(Default) +
                    "]: no SKU keeps it and it gives no \"guid\" and \"hex\"");
    }
  }
  Metadata.Document = std::move(Document);
  return true;
}

Json BoardMetadataDescription(const DecodedBoardMetadata &Metadata, const BoardFamilyData &Family) {
  const Json &Document = Metadata.Document;
  const unsigned Version = Document["board"].get<unsigned>();
  Json Description = {{"format", BOARD_FORMAT_NAME}, {"version", Version}};
  if (Document.contains("description")) {
    Description["description"] = Document["description"];
  }
  if (Document.contains("types")) {
    Description["types"] = Document["types"];
  }
  auto SkuRecord = [](const FamilySku &Sku) {
    Json Record = {{"value", Hex(Sku.Value, 8)}};
    if (Sku.Guid) {
      Record["guid"] = GuidToString(*Sku.Guid);
    }
    if (Sku.Name) {
      Record["name"] = *Sku.Name;
    }
    return Record;
  };
  auto StoredJson = [&](size_t Sku, size_t Blob) {
    const FamilyBlobRef &Ref = Family.Skus[Sku].Blobs[Blob];
    return BlobJson(Metadata.Types, Metadata.Labels[Sku][Blob], Ref.Guid, Metadata.Names[Sku][Blob],
                    FamilyBlobBytes(Family, Ref));
  };
  if (Version == 1) {
    Json Blobs = Json::array();
    for (size_t Blob = 0; Blob < Family.Skus[0].Blobs.size(); ++Blob) {
      Blobs.push_back(StoredJson(0, Blob));
    }
    Description["sku"] = SkuRecord(Family.Skus[0]);
    Description["blobs"] = Blobs;
    return Description;
  }
  Description["identify"] = IdentifyJson(Family.Identify);
  Json Defaults = Json::array();
  for (const DecodedBoardMetadata::Default &Default : Metadata.Defaults) {
    Defaults.push_back(
        BlobJson(Metadata.Types, Default.Label, Default.Guid, Default.Type, Default.Bytes));
  }
  Description["defaults"] = Defaults;
  Json Skus = Json::array();
  for (size_t Sku = 0; Sku < Family.Skus.size(); ++Sku) {
    const Json &Structure = Document["skus"][Sku];
    const Json Removed = Structure.value("remove", Json::array());
    const Json Changes = Structure.value("blobs", Json::array());
    Json Record = SkuRecord(Family.Skus[Sku]);
    Json Ids = Json::array();
    for (const FamilyRange &Range : Family.Ranges) {
      if (Range.Sku == Sku) {
        Ids.push_back(Range.Low == Range.High
                          ? Json(Range.Low)
                          : Json(std::to_string(Range.Low) + "-" + std::to_string(Range.High)));
      }
    }
    if (!Ids.empty()) {
      Record["ids"] = Ids;
    }
    std::vector<bool> Gone(Metadata.Defaults.size(), false);
    std::map<size_t, size_t> Replaced; // default, its blob in Changes
    if (!Removed.empty()) {
      Json Labels = Json::array();
      for (const Json &Index : Removed) {
        Gone[Index.get<size_t>()] = true;
        Labels.push_back(Metadata.Defaults[Index.get<size_t>()].Label);
      }
      Record["remove"] = Labels;
    }
    for (size_t Index = 0; Index < Changes.size(); ++Index) {
      if (Changes[Index].contains("default")) {
        Replaced[Changes[Index]["default"].get<size_t>()] = Index;
      }
    }
    // The stored blobs in storing order: the defaults kept or replaced, then the additions.
    Json Blobs = Json::array();
    size_t Stored = 0;
    for (size_t Default = 0; Default < Metadata.Defaults.size(); ++Default) {
      if (Gone[Default]) {
        continue;
      }
      const auto Change = Replaced.find(Default);
      if (Change != Replaced.end()) {
        const Json &Blob = Changes[Change->second];
        if (Blob.contains("set")) {
          Blobs.push_back({{"label", Metadata.Defaults[Default].Label}, {"set", Blob["set"]}});
        } else {
          Blobs.push_back(StoredJson(Sku, Stored));
        }
      }
      Stored++;
    }
    for (; Stored < Family.Skus[Sku].Blobs.size(); ++Stored) {
      Json Blob = StoredJson(Sku, Stored);
      // An addition under the GUID of a default the SKU keeps says so.
      const EFI_GUID &Guid = Family.Skus[Sku].Blobs[Stored].Guid;
      for (size_t Default = 0; Default < Metadata.Defaults.size(); ++Default) {
        if (!Gone[Default] && Replaced.count(Default) == 0 &&
            GuidEqual(Metadata.Defaults[Default].Guid, Guid)) {
          Blob["add"] = true;
        }
      }
      Blobs.push_back(Blob);
    }
    if (!Blobs.empty()) {
      Record["blobs"] = Blobs;
    }
    Skus.push_back(Record);
  }
  Description["skus"] = Skus;
  if (Family.Fallback) {
    const FamilySku &Fallback = Family.Skus[*Family.Fallback];
    Description["fallback"] = Fallback.Name ? Json(*Fallback.Name) : Json(Fallback.Value);
  }
  return Description;
}

} // namespace kov::kovdb
