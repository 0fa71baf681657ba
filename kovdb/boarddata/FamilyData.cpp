#include "kovdb/boarddata/FamilyData.h"

#include "firmware/include/BoardData.h"
#include "kovdb/io/Io.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

namespace kov::kovdb {

namespace {

// The first position, over the SKUs in order, at which each pool offset is referenced.
std::map<uint32_t, std::string> FirstUses(const BoardFamilyData &Data) {
  std::map<uint32_t, std::string> First;
  for (size_t Sku = 0; Sku < Data.Skus.size(); ++Sku) {
    for (size_t Blob = 0; Blob < Data.Skus[Sku].Blobs.size(); ++Blob) {
      First.emplace(Data.Skus[Sku].Blobs[Blob].Offset,
                    "SKU " + std::to_string(Sku) + " blob " + std::to_string(Blob));
    }
  }
  return First;
}

// "4" for a range of one ID, "4-7" for more.
std::string IdRangeText(const FamilyRange &Range) {
  return Range.Low == Range.High ? std::to_string(Range.Low)
                                 : std::to_string(Range.Low) + "-" + std::to_string(Range.High);
}

// The label a description of board data alone gives version-3 default Index.
std::string DefaultLabel(uint32_t Index) {
  return "default-" + std::to_string(Index);
}

// A version-3 item as a description's blob: its label, GUID and bytes.
nlohmann::json ItemJson(const BoardFamilyData &Data, uint32_t Item, const std::string &Label) {
  const FamilyItem &Entry = Data.Items[Item];
  return {{"label", Label},
          {"guid", GuidToString(Data.Guids[Entry.Guid])},
          {"hex", HexString(Data.Pool.data() + Entry.Offset, Entry.Size)}};
}

std::string SkuName(const FamilySku &Sku) {
  return Sku.Name ? "\"" + Printable(*Sku.Name) + "\"" : std::string("none (null)");
}

} // namespace

uint32_t BoardDataVersionOf(const FamilyDescription &Family) {
  if (Family.Version == 1) {
    return BOARD_DATA_VERSION;
  }
  return BOARD_DATA_VERSION_3;
}

BoardFamilyData FamilyDataOf(const FamilyDescription &Family) {
  return FamilyDataOf(Family, BoardDataVersionOf(Family));
}

BoardFamilyData FamilyDataOf(const FamilyDescription &Family, uint32_t Version) {
  if (Version == BOARD_DATA_VERSION_3) {
    return FamilyDataV3Of(Family);
  }
  BoardFamilyData Data;
  Data.Version = Version;
  Data.Identify = Family.Identify;
  // The pool in one pass over the blobs in storing order: a family of 64 SKUs of 32 blobs is
  // 2048 blobs, booted 65 times.
  FamilyPoolBuilder Pool;
  for (size_t Index = 0; Index < Family.Skus.size(); ++Index) {
    const SkuDescription &Sku = Family.Skus[Index];
    FamilySku Record;
    Record.Value = Sku.Value;
    Record.Guid = Sku.Guid;
    Record.Name = Sku.Name;
    for (const FamilyBlob &Entry : Sku.Blobs) {
      const std::vector<uint8_t> &Bytes = Entry.Blob.Bytes;
      FamilyBlobRef Ref;
      Ref.Guid = Entry.Blob.Guid;
      Ref.Size = static_cast<uint32_t>(Bytes.size());
      Ref.Offset = Pool.Place(Bytes);
      Record.Blobs.push_back(Ref);
    }
    Data.Skus.push_back(std::move(Record));
    for (const IdRange &Range : Sku.Ids) {
      Data.Ranges.push_back(FamilyRange{Range.Low, Range.High, static_cast<uint32_t>(Index)});
    }
  }
  Data.Pool = std::move(Pool.Pool);
  std::sort(Data.Ranges.begin(), Data.Ranges.end(),
            [](const FamilyRange &Left, const FamilyRange &Right) { return Left.Low < Right.Low; });
  if (Family.Fallback) {
    Data.Fallback = static_cast<uint32_t>(*Family.Fallback);
  }
  return Data;
}

BoardFamilyData FamilyDataV3Of(const FamilyDescription &Family) {
  BoardFamilyData Data = FamilyDataOf(Family, BOARD_DATA_VERSION_2);
  Data.Version = BOARD_DATA_VERSION_3;
  Data.Pool.clear();
  FamilyPoolBuilder Pool;
  std::map<EFI_GUID, uint16_t, bool (*)(const EFI_GUID &, const EFI_GUID &)> Guids(
      [](const EFI_GUID &Left, const EFI_GUID &Right) {
        return std::memcmp(&Left, &Right, sizeof(EFI_GUID)) < 0;
      });
  std::map<std::pair<uint16_t, std::vector<uint8_t>>, uint16_t> Items;
  auto GuidIndex = [&](const EFI_GUID &Guid) {
    const auto Placed = Guids.emplace(Guid, static_cast<uint16_t>(Data.Guids.size()));
    if (Placed.second) {
      Data.Guids.push_back(Guid);
    }
    return Placed.first->second;
  };
  // A new item (Shared false: every default has its own) or the first equal one.
  auto ItemIndex = [&](const BoardBlob &Blob, bool Shared) {
    const uint16_t Guid = GuidIndex(Blob.Guid);
    const auto Key = std::make_pair(Guid, Blob.Bytes);
    if (Shared) {
      const auto Found = Items.find(Key);
      if (Found != Items.end()) {
        return Found->second;
      }
    }
    const uint16_t Index = static_cast<uint16_t>(Data.Items.size());
    Items.emplace(Key, Index);
    Data.Items.push_back(
        FamilyItem{Guid, Pool.Place(Blob.Bytes), static_cast<uint32_t>(Blob.Bytes.size())});
    return Index;
  };
  std::map<std::string, uint16_t> DefaultOf;
  for (const BoardBlob &Default : Family.Defaults) {
    DefaultOf.emplace(Default.Label, static_cast<uint16_t>(Data.Items.size()));
    ItemIndex(Default, false);
  }
  Data.DefaultCount = static_cast<uint32_t>(Family.Defaults.size());
  for (size_t Index = 0; Index < Family.Skus.size(); ++Index) {
    const SkuDescription &Sku = Family.Skus[Index];
    std::map<uint16_t, uint16_t> Changes; // default, item or BOARD_DATA_DELTA_REMOVE
    for (const std::string &Label : Sku.Removed) {
      Changes[DefaultOf.at(Label)] = BOARD_DATA_DELTA_REMOVE;
    }
    std::vector<FamilyDelta> Additions;
    for (const FamilyBlob &Entry : Sku.Blobs) {
      if (Entry.Origin == BlobOrigin::Replaced) {
        Changes[DefaultOf.at(Entry.Blob.Label)] = ItemIndex(Entry.Blob, true);
      } else if (Entry.Origin == BlobOrigin::Added) {
        Additions.push_back(FamilyDelta{BOARD_DATA_DELTA_ADD, ItemIndex(Entry.Blob, true)});
      }
    }
    FamilySku &Record = Data.Skus[Index];
    for (const auto &Change : Changes) {
      Record.Deltas.push_back(FamilyDelta{Change.first, Change.second});
    }
    Record.Deltas.insert(Record.Deltas.end(), Additions.begin(), Additions.end());
  }
  Data.Pool = std::move(Pool.Pool);
  ApplyFamilyDeltas(Data);
  return Data;
}

std::vector<uint8_t> EncodeFamilyBoardData(const FamilyDescription &Family) {
  return EncodeBoardFamilyData(FamilyDataOf(Family));
}

std::vector<uint8_t> EncodeBoardData(const BoardDescription &Board) {
  return EncodeFamilyBoardData(FamilyOfBoard(Board));
}

nlohmann::json FamilyDataDescription(const BoardFamilyData &Data) {
  using Json = nlohmann::json;
  Json Identification = IdentifyJson(Data.Identify);
  Json Skus = Json::array();
  for (size_t Index = 0; Index < Data.Skus.size(); ++Index) {
    const FamilySku &Sku = Data.Skus[Index];
    Json Ids = Json::array();
    for (const FamilyRange &Range : Data.Ranges) {
      if (Range.Sku == Index) {
        Ids.push_back(Range.Low == Range.High ? Json(Range.Low) : Json(IdRangeText(Range)));
      }
    }
    Json Blobs = Json::array();
    Json Removed = Json::array();
    if (Data.Version == BOARD_DATA_VERSION_3) {
      // The SKU's deltas: replacements under their default's label, removals, then additions
      // (saying "add" when the GUID is that of a default the SKU keeps).
      std::vector<bool> Changed(Data.DefaultCount, false);
      for (const FamilyDelta &Delta : Sku.Deltas) {
        if (Delta.Default != BOARD_DATA_DELTA_ADD) {
          Changed[Delta.Default] = true;
        }
      }
      size_t Added = 0;
      for (const FamilyDelta &Delta : Sku.Deltas) {
        if (Delta.Item == BOARD_DATA_DELTA_REMOVE) {
          Removed.push_back(DefaultLabel(Delta.Default));
          continue;
        }
        const std::string Label = Delta.Default == BOARD_DATA_DELTA_ADD
                                      ? "added-" + std::to_string(Added++)
                                      : DefaultLabel(Delta.Default);
        Json Blob = ItemJson(Data, Delta.Item, Label);
        for (uint32_t Default = 0; Delta.Default == BOARD_DATA_DELTA_ADD &&
                                   Default < Data.DefaultCount;
             ++Default) {
          if (!Changed[Default] &&
              Data.Items[Default].Guid == Data.Items[Delta.Item].Guid) {
            Blob["add"] = true;
          }
        }
        Blobs.push_back(Blob);
      }
    } else {
      for (size_t Blob = 0; Blob < Sku.Blobs.size(); ++Blob) {
        const FamilyBlobRef &Ref = Sku.Blobs[Blob];
        Blobs.push_back({{"label", "blob " + std::to_string(Blob)},
                         {"guid", GuidToString(Ref.Guid)},
                         {"hex", HexString(Data.Pool.data() + Ref.Offset, Ref.Size)}});
      }
    }
    Json Entry = {{"value", Hex(Sku.Value, 8)}};
    if (!Ids.empty()) {
      Entry["ids"] = Ids;
    }
    if (Sku.Guid) {
      Entry["guid"] = GuidToString(*Sku.Guid);
    }
    if (Sku.Name) {
      Entry["name"] = *Sku.Name;
    }
    if (!Removed.empty()) {
      Entry["remove"] = Removed;
    }
    if (Data.Version != BOARD_DATA_VERSION_3 || !Blobs.empty()) {
      Entry["blobs"] = Blobs;
    }
    Skus.push_back(Entry);
  }
  Json Document = {
      {"format", BOARD_FORMAT_NAME}, {"version", 2}, {"identify", Identification}, {"skus", Skus}};
  if (Data.Version == BOARD_DATA_VERSION_3) {
    Json Defaults = Json::array();
    for (uint32_t Default = 0; Default < Data.DefaultCount; ++Default) {
      Defaults.push_back(ItemJson(Data, Default, DefaultLabel(Default)));
    }
    Document["defaults"] = Defaults;
  }
  if (Data.Fallback) {
    const FamilySku &Fallback = Data.Skus[*Data.Fallback];
    Document["fallback"] = Fallback.Name ? Json(*Fallback.Name) : Json(Fallback.Value);
  }
  return Document;
}

std::string FamilyDataText(const BoardFamilyData &Data, uint32_t DataOffset, bool HexDumps) {
  std::ostringstream Out;
  Out << "\nBoard data (version " << Data.Version << ", " << Data.TotalSize << " bytes at "
      << Hex(DataOffset) << "): a family of " << Data.Skus.size()
      << (Data.Skus.size() == 1 ? " SKU" : " SKUs") << ", " << Data.Ranges.size()
      << (Data.Ranges.size() == 1 ? " ID range" : " ID ranges") << ", a pool of "
      << Data.Pool.size() << " bytes\n";
  if (Data.Version == BOARD_DATA_VERSION_3) {
    size_t Deltas = 0;
    for (const FamilySku &Sku : Data.Skus) {
      Deltas += Sku.Deltas.size();
    }
    Out << "  Structure    " << Data.DefaultCount << " defaults, " << Data.Items.size()
        << " items, " << Data.Guids.size() << " GUIDs, " << Deltas << " deltas\n";
  }
  Out << "  Identify     " << IdentifyText(Data.Identify) << "\n";
  Out << "  Fallback     "
      << (Data.Fallback ? "SKU " + std::to_string(*Data.Fallback) + " (" +
                              SkuName(Data.Skus[*Data.Fallback]) + ")"
                        : std::string("none"))
      << "\n";
  const std::map<uint32_t, std::string> First = FirstUses(Data);
  for (size_t Index = 0; Index < Data.Skus.size(); ++Index) {
    const FamilySku &Sku = Data.Skus[Index];
    std::string Ids;
    for (const FamilyRange &Range : Data.Ranges) {
      if (Range.Sku == Index) {
        Ids += (Ids.empty() ? "" : ", ") + IdRangeText(Range);
      }
    }
    Out << "\n  SKU " << Index << ": value " << Hex(Sku.Value, 8) << ", GUID "
        << (Sku.Guid ? GuidToString(*Sku.Guid) : std::string("none (null)")) << ", name "
        << SkuName(Sku) << "\n";
    Out << "    IDs        " << (Ids.empty() ? std::string("none") : Ids) << "\n";
    Out << "    Blobs      " << Sku.Blobs.size() << "\n";
    for (size_t Blob = 0; Blob < Sku.Blobs.size(); ++Blob) {
      const FamilyBlobRef &Ref = Sku.Blobs[Blob];
      const std::string &Owner = First.at(Ref.Offset);
      const std::string Here = "SKU " + std::to_string(Index) + " blob " + std::to_string(Blob);
      Out << StringPrintf(
          "      [%zu] %s  %6u bytes at pool %-6s  %-26s  ", Blob, GuidToString(Ref.Guid).c_str(),
          Ref.Size, Hex(Ref.Offset).c_str(),
          (Owner == Here ? std::string("own entry") : "shared with " + Owner).c_str());
      if (HexDumps) {
        Out << "\n" << HexDump(Data.Pool.data() + Ref.Offset, Ref.Size, 0, "          ");
      } else {
        Out << HexPreview(Data.Pool.data() + Ref.Offset, Ref.Size, 8) << "\n";
      }
    }
  }
  return Out.str();
}

nlohmann::json FamilyDataJson(const BoardFamilyData &Data, uint32_t DataOffset) {
  using Json = nlohmann::json;
  const std::map<uint32_t, std::string> First = FirstUses(Data);
  Json Skus = Json::array();
  for (size_t Index = 0; Index < Data.Skus.size(); ++Index) {
    const FamilySku &Sku = Data.Skus[Index];
    Json Blobs = Json::array();
    for (size_t Blob = 0; Blob < Sku.Blobs.size(); ++Blob) {
      const FamilyBlobRef &Ref = Sku.Blobs[Blob];
      const std::string Here = "SKU " + std::to_string(Index) + " blob " + std::to_string(Blob);
      Blobs.push_back({{"index", Blob},
                       {"guid", GuidToString(Ref.Guid)},
                       {"size", Ref.Size},
                       {"poolOffset", Ref.Offset},
                       {"shared", First.at(Ref.Offset) != Here},
                       {"hex", HexString(Data.Pool.data() + Ref.Offset, Ref.Size)}});
    }
    Skus.push_back({{"index", Index},
                    {"value", Sku.Value},
                    {"guid", Sku.Guid ? Json(GuidToString(*Sku.Guid)) : Json(nullptr)},
                    {"name", Sku.Name ? Json(*Sku.Name) : Json(nullptr)},
                    {"blobs", Blobs}});
    if (Data.Version == BOARD_DATA_VERSION_3) {
      // Each delta: a replacement {"default", "item"}, a removal {"default"}, an addition
      // {"item"}.
      Json Deltas = Json::array();
      for (const FamilyDelta &Delta : Sku.Deltas) {
        Json Entry = Json::object();
        if (Delta.Default != BOARD_DATA_DELTA_ADD) {
          Entry["default"] = Delta.Default;
        }
        if (Delta.Item != BOARD_DATA_DELTA_REMOVE) {
          Entry["item"] = Delta.Item;
        }
        Deltas.push_back(Entry);
      }
      Skus.back()["deltas"] = Deltas;
    }
  }
  Json Ranges = Json::array();
  for (const FamilyRange &Range : Data.Ranges) {
    Ranges.push_back({{"low", Range.Low}, {"high", Range.High}, {"sku", Range.Sku}});
  }
  Json Document = {{"version", Data.Version},
          {"offset", DataOffset},
          {"size", Data.TotalSize},
          {"identify", FamilyDataDescription(Data)["identify"]},
          {"fallback", Data.Fallback ? Json(*Data.Fallback) : Json(nullptr)},
          {"ranges", Ranges},
          {"poolSize", Data.Pool.size()},
          {"skus", Skus}};
  if (Data.Version == BOARD_DATA_VERSION_3) {
    Json Items = Json::array();
    for (const FamilyItem &Item : Data.Items) {
      Items.push_back({{"guid", GuidToString(Data.Guids[Item.Guid])},
                       {"poolOffset", Item.Offset},
                       {"size", Item.Size}});
    }
    Document["defaultCount"] = Data.DefaultCount;
    Document["items"] = Items;
  }
  return Document;
}

} // namespace kov::kovdb
