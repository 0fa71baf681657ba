/*
 * Renders decoded HOB lists and database comparisons, as text for people and as JSON for programs.
 * DumpText and DumpJson assemble a whole dump from the section functions above them, while
 * DiffText and DiffJson walk an already computed DatabaseDifference. Nothing is decoded or
 * compared from the raw input here: the functions rely on what the decoder guarantees, such as the
 * end marker being the last HOB, and on a difference belonging to the two databases passed with
 * it. Board descriptions are optional throughout; a null KnownItems or board pointer only means
 * fewer details.
 */
#include "kovdb/report/HobListReport.h"

#include "firmware/include/BoardData.h"

#include "firmware/include/ConfigDatabase.h"
#include "firmware/perflog/PerfLogFormat.h"
#include "firmware/reader/DatabaseHobReader.h"
#include "kovdb/io/Io.h"

#include <cstdio>
#include <map>

namespace kov::kovdb {

namespace {

using Json = nlohmann::json;

std::string GuidWithName(const EFI_GUID &Guid) {
  std::string Name = WellKnownGuidName(Guid);
  return Name.empty() ? GuidToString(Guid) : GuidToString(Guid) + " (" + Name + ")";
}

// The sum is formed in 64 bits, and the decoder has refused lists that would reach past 32 bits,
// so 8 digits suffice. Without a base address there is only a dash, which keeps the table's
// columns in place.
std::string Address(const DecodedHobList &List, uint64_t Offset) {
  return List.HasBaseAddress ? Hex(List.BaseAddress + Offset, 8) : std::string("-");
}

// Takes the characters from the low byte upwards, the order in which they lie in memory:
// 0x44434241 reads "ABCD". Printable is needed because the decoder accepts any value in an item's
// signature.
std::string SignatureText(uint32_t Signature) {
  std::string Text;
  for (unsigned Byte = 0; Byte < 4; ++Byte) {
    Text += static_cast<char>(Signature >> (8 * Byte));
  }
  return Printable(Text);
}

std::string ItemCountText(size_t Count) {
  return std::to_string(Count) + (Count == 1 ? " item" : " items");
}

} // namespace

// One row per HOB, then a line on the PHIT. The HOB count in the heading includes the end marker,
// since the decoder keeps it in Hobs.
std::string HobTableText(const DecodedHobList &List) {
  std::string Text = StringPrintf("HOB list: %zu HOBs, %u bytes", List.Hobs.size(), List.ListSize);
  if (List.HasBaseAddress) {
    Text += ", first HOB at " + Hex(List.BaseAddress, 8);
  }
  if (List.TrailingBytes != 0) {
    Text += StringPrintf(" (%zu bytes after the end marker ignored)", List.TrailingBytes);
  }
  Text += "\n";
  Text +=
      StringPrintf("  %-8s %-10s  %-20s %6s  %s\n", "offset", "address", "type", "length", "name");
  for (const DecodedHob &Hob : List.Hobs) {
    std::string Name = Hob.HasName ? GuidWithName(Hob.Name) : "";
    // The decoder does not check the end marker's own HobLength, so the 8 bytes it is counted as
    // are shown in place of the stored value. HobListJson does the same.
    std::string Length =
        Hob.Type == EFI_HOB_TYPE_END_OF_HOB_LIST ? std::string("8") : std::to_string(Hob.Length);
    Text += StringPrintf("  %-8s %-10s  %-20s %6s  %s\n", Hex(Hob.Offset, 4).c_str(),
                         Address(List, Hob.Offset).c_str(), HobTypeName(Hob.Type).c_str(),
                         Length.c_str(), Name.c_str());
  }
  if (List.Phit) {
    const DecodedPhit &Phit = *List.Phit;
    Text += StringPrintf(
        "PHIT: version %u, boot mode %u, memory %s..%s, free %s..%s, end of HOB list %s",
        Phit.Version, Phit.BootMode, Hex(Phit.MemoryBottom, 8).c_str(),
        Hex(Phit.MemoryTop, 8).c_str(), Hex(Phit.FreeMemoryBottom, 8).c_str(),
        Hex(Phit.FreeMemoryTop, 8).c_str(), Hex(Phit.EndOfHobList, 8).c_str());
    // The PHIT holds an absolute address, so it can be compared with the marker's position only
    // when the base is known. With a base of 0x3F000000 and the marker at offset 0x1F8,
    // EndOfHobList should be 0x3F0001F8; otherwise the actual address is printed next to it.
    // Hobs.back() is the marker because decoding ends there.
    if (List.HasBaseAddress) {
      uint64_t EndMarker = List.BaseAddress + static_cast<uint64_t>(List.Hobs.back().Offset);
      Text += Phit.EndOfHobList == EndMarker ? " (the end marker)"
                                             : " (the end marker is at " + Hex(EndMarker, 8) + ")";
    }
    Text += "\n";
  } else {
    Text += "PHIT: none (the list does not start with a handoff HOB)\n";
  }
  return Text;
}

// Prints the header facts, then a row per item with a preview of its first bytes. Known may be
// null; otherwise it must have been built for this same database, because its entries are looked
// up by the item's position.
std::string DatabaseText(const DecodedDatabase &Database, const DecodedHobList &List,
                         const ReportOptions &Options, const KnownItems *Known) {
  std::string Text = StringPrintf(
      "Database HOB at %s (address %s): %s, TotalSize %u of %u data bytes\n",
      Hex(Database.HobOffset, 4).c_str(), Address(List, Database.HobOffset).c_str(),
      ItemCountText(Database.Items.size()).c_str(), Database.TotalSize, Database.BlockSize);
  Text += StringPrintf("  SKU value %s, GUID %s, name \"%s\"\n", Hex(Database.SkuValue, 8).c_str(),
                       GuidToString(Database.SkuGuid).c_str(), Printable(Database.SkuName).c_str());
  Text += StringPrintf("  %3s  %-36s  %6s  %-8s  %s\n", "#", "GUID", "size", "offset", "bytes");
  for (size_t Position = 0; Position < Database.Items.size(); ++Position) {
    const DecodedItem &Item = Database.Items[Position];
    Text +=
        StringPrintf("  %3u  %-36s  %6zu  %-8s  %s\n", Item.Index, GuidToString(Item.Guid).c_str(),
                     Item.Data.size(), Hex(Item.DataOffset, 4).c_str(),
                     HexPreview(Item.Data.data(), Item.Data.size(), 12).c_str());
    // DecodeDatabase reads these two descriptor fields without judging them, so this is where an
    // unusual value becomes visible. Items with the expected values get no extra line.
    if (Item.Signature != DATABASE_ITEM_SIGNATURE || Item.Version != 1) {
      Text += StringPrintf("       descriptor signature \"%s\", version %u\n",
                           SignatureText(Item.Signature).c_str(), Item.Version);
    }
    Text += KnownItemText(Known, Position, Item.Data, "       ");
    if (Options.HexDumps) {
      Text += HexDump(Item.Data.data(), Item.Data.size(), 0, "       ");
    }
  }
  return Text;
}

// Lists the records of all logs as one timeline, then the durations of the start and end pairs
// found on the way. Numbering, deltas and open starts carry over from one log to the next, so an
// event begun in one log can be closed in a later one.
std::string PerfTimelineText(const DecodedHobList &List) {
  size_t Count = 0;
  for (const DecodedPerfLog &Log : List.PerfLogs) {
    Count += Log.Records.size();
  }
  std::string Text = StringPrintf("Performance records: %zu in %zu log HOB%s\n", Count,
                                  List.PerfLogs.size(), List.PerfLogs.size() == 1 ? "" : "s");
  // Without records there is no table heading either, just the count line.
  if (Count == 0) {
    return Text;
  }
  Text += StringPrintf("  %3s  %-10s  %-6s  %14s  %12s  %s\n", "#", "type", "id", "time (us)",
                       "delta (us)", "name");
  struct OpenStart {
    uint64_t Timestamp;
    uint16_t ProgressId;
  };
  std::map<std::string, OpenStart> Starts; // by name, the start records not yet ended
  // Collected during the walk and printed after the table, so that they do not break up its rows.
  // They appear in the order in which the events ended.
  std::vector<std::string> Durations;
  bool First = true;
  uint64_t Previous = 0;
  size_t Number = 0;
  for (const DecodedPerfLog &Log : List.PerfLogs) {
    for (const DecodedPerfRecord &Record : Log.Records) {
      std::string Name = Record.HasString ? Printable(Record.String) : std::string();
      if (!Record.HasString) {
        Name = WellKnownGuidName(Record.Guid);
        Name = Name.empty() ? GuidToString(Record.Guid) : Name;
      }
      if (Record.HasQword) {
        // The suffix goes into the displayed name only. The pairing key further down is built
        // separately, since a start and its end may carry different qwords.
        Name += StringPrintf(" (qword %llu)", static_cast<unsigned long long>(Record.Qword));
      }
      // The unsigned difference is reinterpreted as signed, so a record stamped earlier than the
      // one before it shows a negative delta: 1000 after 1500 gives -500 ns, not a huge number.
      // The first record has no predecessor and its column stays blank.
      std::string Delta =
          First ? std::string("")
                : MicrosecondsDelta(static_cast<int64_t>(Record.Timestamp - Previous));
      Text +=
          StringPrintf("  %3zu  %-10s  %-6s  %14s  %12s  %s\n", Number++,
                       PerfRecordTypeName(Record.Type).c_str(), Hex(Record.ProgressId, 4).c_str(),
                       Microseconds(Record.Timestamp).c_str(), Delta.c_str(), Name.c_str());
      // Identifiers ending in 0 open an event that the same name with the identifier + 1
      // closes (0x40/0x41 for a module's entry point, 0x50/0x51 for a phase).
      std::string Key = Record.HasString ? Record.String : GuidToString(Record.Guid);
      // Identifier 0 also ends in 0 but is not taken as a start. It falls into the other branch,
      // where it cannot match, because a stored identifier plus 1 is at least 0x11.
      if ((Record.ProgressId & 0xF) == 0 && Record.ProgressId != 0) {
        // One open start is kept per name. A second start under the same name replaces the first,
        // so a duration is measured from the latest start, and an event that never ends leaves no
        // line.
        Starts[Key] = OpenStart{Record.Timestamp, Record.ProgressId};
      } else {
        auto Open = Starts.find(Key);
        // Only the exact partner closes a start: 0x40 at 1000 ns and 0x41 at 5000 ns give 4000 ns.
        // Any other identifier leaves the start open, and an end without a start is ignored.
        // Erasing the entry prevents a repeated end from being counted twice.
        if (Open != Starts.end() && Open->second.ProgressId + 1 == Record.ProgressId) {
          Durations.push_back(
              StringPrintf("  %s: %s us from start to end\n", Printable(Key).c_str(),
                           Microseconds(Record.Timestamp - Open->second.Timestamp).c_str()));
          Starts.erase(Open);
        }
      }
      Previous = Record.Timestamp;
      First = false;
    }
  }
  for (const std::string &Line : Durations) {
    Text += Line;
  }
  return Text;
}

// Words the status that the firmware's reader gave during decoding. It is separate from the
// decoder's own checks, so it can be negative even for a list that was decoded without an error.
std::string ReaderVerdictText(const DecodedHobList &List) {
  switch (List.ReaderStatus) {
  case EFI_SUCCESS:
    return "Reader: the database HOB validates (EFI_SUCCESS)\n";
  case EFI_NOT_FOUND:
    return "Reader: the list holds no database HOB (EFI_NOT_FOUND)\n";
  default:
    return "Reader: the database HOB does NOT validate (" + StatusName(List.ReaderStatus) + ")\n";
  }
}

// Numbers stay numbers here, where the text shows hex. An unknown base address and a missing PHIT
// are written as null, so their keys are always present; "name" and "knownAs" appear only on HOBs
// that have them.
Json HobListJson(const DecodedHobList &List) {
  Json Result;
  Result["baseAddress"] = List.HasBaseAddress ? Json(List.BaseAddress) : Json(nullptr);
  Result["size"] = List.ListSize;
  Result["trailingBytes"] = List.TrailingBytes;
  Json Hobs = Json::array();
  for (const DecodedHob &Hob : List.Hobs) {
    Json Entry;
    Entry["offset"] = Hob.Offset;
    Entry["type"] = Hob.Type;
    Entry["typeName"] = HobTypeName(Hob.Type);
    Entry["length"] = Hob.Type == EFI_HOB_TYPE_END_OF_HOB_LIST ? 8 : Hob.Length;
    if (Hob.HasName) {
      Entry["name"] = GuidToString(Hob.Name);
      std::string Known = WellKnownGuidName(Hob.Name);
      if (!Known.empty()) {
        Entry["knownAs"] = Known;
      }
    }
    Hobs.push_back(Entry);
  }
  Result["hobs"] = Hobs;
  if (List.Phit) {
    const DecodedPhit &Phit = *List.Phit;
    Result["phit"] = {{"version", Phit.Version},
                      {"bootMode", Phit.BootMode},
                      {"memoryTop", Phit.MemoryTop},
                      {"memoryBottom", Phit.MemoryBottom},
                      {"freeMemoryTop", Phit.FreeMemoryTop},
                      {"freeMemoryBottom", Phit.FreeMemoryBottom},
                      {"endOfHobList", Phit.EndOfHobList}};
  } else {
    Result["phit"] = nullptr;
  }
  return Result;
}

// Carries the full contents of each item as a hex string, where the text gives a preview unless
// dumps are requested. Signature and version are written for every item, not just for unusual
// ones.
Json DatabaseJson(const DecodedDatabase &Database, const KnownItems *Known) {
  Json Items = Json::array();
  for (size_t Position = 0; Position < Database.Items.size(); ++Position) {
    const DecodedItem &Item = Database.Items[Position];
    Json Entry = {{"index", Item.Index},
                  {"guid", GuidToString(Item.Guid)},
                  {"size", Item.Data.size()},
                  {"offset", Item.DataOffset},
                  {"signature", SignatureText(Item.Signature)},
                  {"version", Item.Version},
                  {"data", HexString(Item.Data.data(), Item.Data.size())}};
    // Must come before the push_back below, which copies Entry into the array; keys added later
    // would be lost.
    AddKnownItemJson(Known, Position, Item.Data, Entry);
    Items.push_back(Entry);
  }
  return {{"hobOffset", Database.HobOffset},
          {"blockSize", Database.BlockSize},
          {"version", Database.Version},
          {"totalSize", Database.TotalSize},
          {"sku",
           {{"value", Database.SkuValue},
            {"guid", GuidToString(Database.SkuGuid)},
            {"name", Printable(Database.SkuName)}}},
          {"items", Items}};
}

// The records of all logs go into one flat array. The pair of "hobOffset" and "recordOffset" leads
// from a record back to its log and its place in it.
Json PerfJson(const DecodedHobList &List) {
  Json Logs = Json::array();
  Json Records = Json::array();
  for (const DecodedPerfLog &Log : List.PerfLogs) {
    Logs.push_back({{"hobOffset", Log.HobOffset},
                    {"usedBytes", Log.UsedBytes},
                    {"loadImageStarts", Log.LoadImageStarts},
                    {"isFull", Log.IsFull}});
    for (const DecodedPerfRecord &Record : Log.Records) {
      Json Entry = {{"hobOffset", Record.HobOffset},
                    {"recordOffset", Record.RecordOffset},
                    {"type", Record.Type},
                    {"typeName", PerfRecordTypeName(Record.Type)},
                    {"length", Record.Length},
                    {"revision", Record.Revision},
                    {"progressId", Record.ProgressId},
                    {"timestampNs", Record.Timestamp},
                    {"guid", GuidToString(Record.Guid)}};
      if (Record.HasString) {
        // Bytes other than printable ASCII would make the document invalid UTF-8.
        Entry["string"] = Printable(Record.String);
      }
      // The key is left out on records without a qword, so a stored value of 0 can be told from
      // none.
      if (Record.HasQword) {
        Entry["qword"] = Record.Qword;
      }
      Records.push_back(Entry);
    }
  }
  return {{"logs", Logs}, {"records", Records}};
}

Json ReaderVerdictJson(const DecodedHobList &List) {
  return {{"status", StatusName(List.ReaderStatus)}, {"valid", List.ReaderStatus == EFI_SUCCESS}};
}

// The flags decide what is said, not the values: an ID of 0 is a legitimate reading when its flag
// is set. The reason closes the line in either case, so a board without a SKU is explained too.
// The fallback is mentioned only along with a chosen SKU.
std::string IdentityText(const BoardIdentity &Identity) {
  std::string Text = BoardIdentitySourceName(Identity.Source) + ": ";
  Text += (Identity.Flags & BOARD_IDENTITY_FLAG_ID) != 0
              ? "raw " + Hex(Identity.Raw) + ", ID " + std::to_string(Identity.Id)
              : std::string("no ID read");
  if ((Identity.Flags & BOARD_IDENTITY_FLAG_SKU) != 0) {
    Text += " -> SKU " + std::to_string(Identity.SkuIndex) + " (" + Hex(Identity.SkuValue, 8) +
            (Identity.SkuName.empty() ? "" : " \"" + Printable(Identity.SkuName) + "\"") + ")";
    if ((Identity.Flags & BOARD_IDENTITY_FLAG_FALLBACK) != 0) {
      Text += ", the fallback";
    }
  } else {
    Text += " -> no SKU: nothing stored";
  }
  return Text + ": " + BoardIdentityReasonName(Identity.Reason);
}

// The short form for one column: "none" without a chosen SKU, the name if there is one, else the
// SKU value in hex, so that an unnamed SKU is not mistaken for no SKU.
std::string IdentityChosenText(const BoardIdentity &Identity) {
  return (Identity.Flags & BOARD_IDENTITY_FLAG_SKU) == 0 ? "none"
         : Identity.SkuName.empty()                      ? Hex(Identity.SkuValue, 8)
                                                         : Printable(Identity.SkuName);
}

// Only "skuIndex" turns null when no SKU was chosen. "id", "skuValue" and "skuName" are written
// whatever the flags say, so a consumer has to look at "idRead" and "skuChosen" before using them.
Json IdentityJson(const BoardIdentity &Identity) {
  const bool Chosen = (Identity.Flags & BOARD_IDENTITY_FLAG_SKU) != 0;
  return {{"source", BoardIdentitySourceName(Identity.Source)},
          {"raw", Identity.Raw},
          {"idRead", (Identity.Flags & BOARD_IDENTITY_FLAG_ID) != 0},
          {"id", Identity.Id},
          {"skuChosen", Chosen},
          {"skuIndex", Chosen ? Json(Identity.SkuIndex) : Json(nullptr)},
          {"skuValue", Identity.SkuValue},
          {"skuName", Identity.SkuName},
          {"fallback", (Identity.Flags & BOARD_IDENTITY_FLAG_FALLBACK) != 0},
          {"reason", BoardIdentityReasonName(Identity.Reason)}};
}


// The order is fixed: HOB table, identification, databases, timeline, reader verdict. Board may be
// null; the databases are then printed without descriptions.
std::string DumpText(const DecodedHobList &List, const std::string &Source,
                     const ReportOptions &Options, const FamilyDescription *Board) {
  std::string Text = "kovdb dump " + Printable(Source) + "\n\n" + HobTableText(List) + "\n";
  for (const DecodedIdentity &Identity : List.Identities) {
    Text += "Identification HOB at " + Hex(Identity.HobOffset) + ": " +
            IdentityText(Identity.Identity) + "\n";
  }
  if (!List.Identities.empty()) {
    Text += "\n";
  }
  if (List.Databases.empty()) {
    Text += "Database HOB: none\n";
  }
  for (size_t Index = 0; Index < List.Databases.size(); ++Index) {
    // Printed once, between the first and the second database, so a list with a single database
    // does not get the remark.
    if (Index == 1) {
      Text += "(a later phase reads the first database HOB; the ones below came after it)\n";
    }
    // Built anew for each database, since positions in one say nothing about another. The pointer
    // handed on below refers to this local and is good only within this pass of the loop.
    std::optional<KnownItems> Known;
    if (Board != nullptr) {
      Known = KnownItemsOf(*Board, List.Databases[Index]);
    }
    Text += DatabaseText(List.Databases[Index], List, Options, Known ? &*Known : nullptr);
  }
  Text += "\n" + PerfTimelineText(List) + "\n" + ReaderVerdictText(List);
  return Text;
}

// Unlike the text, absent parts do not disappear: without databases or identification HOBs their
// arrays are empty, and without a board "board" is null.
Json DumpJson(const DecodedHobList &List, const std::string &Source,
              const FamilyDescription *Board) {
  Json Databases = Json::array();
  for (const DecodedDatabase &Database : List.Databases) {
    std::optional<KnownItems> Known;
    if (Board != nullptr) {
      Known = KnownItemsOf(*Board, Database);
    }
    Databases.push_back(DatabaseJson(Database, Known ? &*Known : nullptr));
  }
  Json Identities = Json::array();
  for (const DecodedIdentity &Identity : List.Identities) {
    Json Entry = IdentityJson(Identity.Identity);
    // Added here because IdentityJson sees only the BoardIdentity, which does not carry the HOB's
    // position.
    Entry["hobOffset"] = Identity.HobOffset;
    Identities.push_back(Entry);
  }
  return {{"source", Source},
          {"board", Board != nullptr ? Json(Board->Path) : Json(nullptr)},
          {"hobList", HobListJson(List)},
          {"identification", Identities},
          {"databases", Databases},
          {"performance", PerfJson(List)},
          {"reader", ReaderVerdictJson(List)}};
}

namespace {

// The switch has no default, so compilers that check enum switches can point out a new ItemChange
// value left without a name. The return after it covers values outside the enum.
const char *ChangeName(ItemChange Change) {
  switch (Change) {
  case ItemChange::Same:
    return "same";
  case ItemChange::Changed:
    return "changed";
  case ItemChange::Added:
    return "added";
  case ItemChange::Removed:
    return "removed";
  }
  return "";
}

// Gives "[3]" for an item at index 3 and "-" for a side that lacks the item, where Index has no
// meaning.
std::string Position(bool Present, uint32_t Index) {
  return Present ? "[" + std::to_string(Index) + "]" : std::string("-");
}

// The label the descriptions give a compared item: B's, else A's; empty when neither does.
std::string DiffLabel(const ItemDifference &Item, const KnownItems *KnownA,
                      const KnownItems *KnownB) {
  // The presence flag is tested before the lookup because the index of an absent side must not be
  // used. An added item can therefore get its label only from B and a removed one only from A.
  const KnownItem *InB = Item.InB && KnownB != nullptr ? KnownB->Find(Item.IndexB) : nullptr;
  const KnownItem *InA = Item.InA && KnownA != nullptr ? KnownA->Find(Item.IndexA) : nullptr;
  return InB != nullptr ? InB->Label : InA != nullptr ? InA->Label : std::string();
}

// A changed item's field differences, or none (see ItemFieldDifferences).
std::optional<std::vector<FieldChange>>
DiffFields(const DecodedDatabase &A, const DecodedDatabase &B, const ItemDifference &Item,
           const KnownItems *KnownA, const KnownItems *KnownB, const std::string &Label) {
  // Besides skipping pointless work, this protects the two Items lookups below: only a changed
  // item is sure to exist in both databases. The indexes are used unchecked, so the difference
  // must come from these very databases.
  if (Item.Change != ItemChange::Changed) {
    return std::nullopt;
  }
  return ItemFieldDifferences(KnownA, Item.IndexA, A.Items[Item.IndexA].Data, KnownB, Item.IndexB,
                              B.Items[Item.IndexB].Data,
                              Label.empty() ? GuidToString(Item.Guid) : Label);
}

} // namespace

// A is the old side and B the new one, as in a unified diff: "+" marks what only B has. Difference
// must have been computed from A and B in this order, since its indexes and sizes are printed as
// they stand.
std::string DiffText(const DecodedDatabase &A, const DecodedDatabase &B,
                     const DatabaseDifference &Difference, const std::string &NameA,
                     const std::string &NameB, const KnownItems *KnownA, const KnownItems *KnownB) {
  std::string Text = "--- " + Printable(NameA) + " (" + ItemCountText(A.Items.size()) + ")\n+++ " +
                     Printable(NameB) + " (" + ItemCountText(B.Items.size()) + ")\n";
  if (Difference.SkuValueDiffers) {
    Text += "SKU value: " + Hex(A.SkuValue, 8) + " -> " + Hex(B.SkuValue, 8) + "\n";
  }
  if (Difference.SkuGuidDiffers) {
    Text += "SKU GUID: " + GuidToString(A.SkuGuid) + " -> " + GuidToString(B.SkuGuid) + "\n";
  }
  if (Difference.SkuNameDiffers) {
    Text += "SKU name: \"" + Printable(A.SkuName) + "\" -> \"" + Printable(B.SkuName) + "\"\n";
  }
  // Indexed by the numeric value of ItemChange, which must lie in 0 to 3. A further kind of change
  // would need a larger array as well as a name in ChangeName.
  size_t Counts[4] = {0, 0, 0, 0};
  size_t Moves = 0;
  for (const ItemDifference &Item : Difference.Items) {
    ++Counts[static_cast<int>(Item.Change)];
    // Moves are counted on top of the kind of change, so the totals can add up to more than the
    // number of items: one unchanged item at a new place counts as 1 moved and 1 unchanged.
    Moves += Item.Moved ? 1 : 0;
    char Mark = ' ';
    std::string Detail;
    switch (Item.Change) {
    case ItemChange::Same:
      // Only an otherwise unchanged item gets the move mark. One that changed and moved keeps "~",
      // and the word "moved" later in its line tells the rest.
      Mark = Item.Moved ? '>' : '=';
      Detail = StringPrintf("%u bytes", Item.SizeB);
      break;
    case ItemChange::Changed:
      Mark = '~';
      // With equal sizes one number is enough. The offset of the first difference is given in both
      // forms, since a resized item may still share its beginning.
      Detail = Item.SizeA == Item.SizeB
                   ? StringPrintf("%u bytes, first difference at byte %u", Item.SizeB,
                                  Item.FirstDifference)
                   : StringPrintf("%u -> %u bytes, first difference at byte %u", Item.SizeA,
                                  Item.SizeB, Item.FirstDifference);
      break;
    case ItemChange::Added:
      Mark = '+';
      Detail = StringPrintf("%u bytes", Item.SizeB);
      break;
    case ItemChange::Removed:
      Mark = '-';
      Detail = StringPrintf("%u bytes", Item.SizeA);
      break;
    }
    // The stored occurrence counts from zero, the text from one: the first item under a GUID gets
    // no suffix, occurrence 1 gives " #2". DiffJson keeps the zero-based number.
    std::string Occurrence =
        Item.Occurrence == 0 ? std::string() : StringPrintf(" #%u", Item.Occurrence + 1);
    const std::string Label = DiffLabel(Item, KnownA, KnownB);
    if (!Label.empty()) {
      // The label joins the occurrence text, so the format string below needs no separate column
      // for something that is often empty.
      Occurrence += " \"" + Printable(Label) + "\"";
    }
    Text +=
        StringPrintf("%c %5s -> %-5s %s%s  %s%s%s\n", Mark, Position(Item.InA, Item.IndexA).c_str(),
                     Position(Item.InB, Item.IndexB).c_str(), GuidToString(Item.Guid).c_str(),
                     Occurrence.c_str(), ChangeName(Item.Change), Item.Moved ? ", moved, " : ", ",
                     Detail.c_str());
    // There may be nothing to show even for a changed item: without a usable description the
    // result can be empty, and the line above, with its byte position, is then all that is
    // reported.
    if (std::optional<std::vector<FieldChange>> Fields =
            DiffFields(A, B, Item, KnownA, KnownB, Label)) {
      for (const FieldChange &Field : *Fields) {
        Text += "      " + Printable(Field.Text()) + "\n";
      }
    }
  }
  // Replaces the totals instead of following them. The item lines above have still been printed,
  // so an identical pair lists its items too.
  if (Difference.Identical()) {
    Text += "The databases are identical.\n";
  } else {
    Text += StringPrintf("%zu changed, %zu added, %zu removed, %zu moved, %zu unchanged\n",
                         Counts[static_cast<int>(ItemChange::Changed)],
                         Counts[static_cast<int>(ItemChange::Added)],
                         Counts[static_cast<int>(ItemChange::Removed)], Moves,
                         Counts[static_cast<int>(ItemChange::Same)]);
  }
  return Text;
}

// The same walk as DiffText, in the same item order and with the same helpers for labels and
// fields, so both reports agree. Totals are not included; a consumer can count the "change"
// values.
Json DiffJson(const DecodedDatabase &A, const DecodedDatabase &B,
              const DatabaseDifference &Difference, const std::string &NameA,
              const std::string &NameB, const KnownItems *KnownA, const KnownItems *KnownB) {
  Json Items = Json::array();
  for (const ItemDifference &Item : Difference.Items) {
    Json Entry = {{"change", ChangeName(Item.Change)},
                  {"guid", GuidToString(Item.Guid)},
                  {"occurrence", Item.Occurrence},
                  {"moved", Item.Moved}};
    // The doubled braces form a list of key and value pairs, which nlohmann::json turns into an
    // object. A side without the item is null, so an absent item cannot be confused with one at
    // index 0.
    Entry["a"] = Item.InA ? Json{{"index", Item.IndexA}, {"size", Item.SizeA}} : Json(nullptr);
    Entry["b"] = Item.InB ? Json{{"index", Item.IndexB}, {"size", Item.SizeB}} : Json(nullptr);
    // Written for changed items only. For the other kinds there is no differing byte, and a 0
    // would look like a difference at the very start.
    if (Item.Change == ItemChange::Changed) {
      Entry["firstDifference"] = Item.FirstDifference;
    }
    const std::string Label = DiffLabel(Item, KnownA, KnownB);
    if (!Label.empty()) {
      Entry["label"] = Label;
    }
    if (std::optional<std::vector<FieldChange>> Fields =
            DiffFields(A, B, Item, KnownA, KnownB, Label)) {
      Json Changes = Json::array();
      for (const FieldChange &Field : *Fields) {
        // Before and After are optional: null stands for a field that exists on one side only.
        Changes.push_back({{"path", Field.Path},
                           {"a", Field.Before ? Json(*Field.Before) : Json(nullptr)},
                           {"b", Field.After ? Json(*Field.After) : Json(nullptr)}});
      }
      // Set only when a field comparison was made. A missing key means there was none, while an
      // empty array means that it found no differing field.
      Entry["fields"] = Changes;
    }
    Items.push_back(Entry);
  }
  // Shared by both sides, so that "a" and "b" describe their SKUs with the same keys.
  auto Sku = [](const DecodedDatabase &Database) {
    return Json{{"value", Database.SkuValue},
                {"guid", GuidToString(Database.SkuGuid)},
                {"name", Printable(Database.SkuName)}};
  };
  return {{"a", {{"source", NameA}, {"sku", Sku(A)}, {"itemCount", A.Items.size()}}},
          {"b", {{"source", NameB}, {"sku", Sku(B)}, {"itemCount", B.Items.size()}}},
          {"skuValueDiffers", Difference.SkuValueDiffers},
          {"skuGuidDiffers", Difference.SkuGuidDiffers},
          {"skuNameDiffers", Difference.SkuNameDiffers},
          {"identical", Difference.Identical()},
          {"items", Items}};
}

} // namespace kov::kovdb
