// The metadata section of a board module: a description made into a module, its dump made into
// a module again, byte for byte, with and without the metadata, for descriptions that use every
// part of the structure; a metadata document that does not match its board data refused, the
// module still read; and the types section of earlier modules still read.
#include "kovdb/module/BoardModuleMetadata.h"

#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace kov::kovdb;
using Json = nlohmann::json;

// The smallest TE image ParseTe accepts: the header and 8 bytes, no sections.
std::vector<uint8_t> TinyTe() {
  // The clearing must come before the header bytes are set, since it wipes the first 40. Bytes 40
  // to 47 keep 0x90 as the content, and "VZ" is the signature of a TE image.
  std::vector<uint8_t> Te(48, 0x90);
  std::memset(Te.data(), 0, 40);
  Te[0] = 'V';
  Te[1] = 'Z';
  Te[2] = 0x4C;
  Te[3] = 0x01;
  Te[5] = 11;
  Te[6] = 40;
  return Te;
}

// Version 1 text has to fill Family as well, which the first case of the dump test relies on.
// After a failure an empty family is returned, so the caller goes on without dereferencing
// nothing.
FamilyDescription Parse(const std::string &Text) {
  BoardResult Result = ParseBoardDescription(Text, "board.json", KOV_SOURCE_DIR "/examples");
  EXPECT_TRUE(Result.Family) << Result.Error << "\n" << Text;
  return Result.Family.value_or(FamilyDescription());
}

// Returns the bytes of the finished module. Strip leaves the metadata section out, and then a dump
// has just the board data to work from.
std::vector<uint8_t> Build(const FamilyDescription &Family, bool Strip) {
  BoardModule Module;
  std::string Error;
  EXPECT_TRUE(BuildBoardModule(Family, TinyTe(), std::nullopt, Module, Error, Strip)) << Error;
  return Module.File;
}

// The module name is fixed, so two dumps never differ because of it.
Json Dump(const std::vector<uint8_t> &File) {
  DecodedBoardModule Module;
  std::string Error;
  EXPECT_TRUE(DecodeBoardModule(File, Module, Error)) << Error;
  return BoardModuleDescriptionJson(Module, "m.ffs");
}

const char *const GUID_A = "00000001-0000-4000-8000-000000000001";
const char *const GUID_B = "00000002-0000-4000-8000-000000000002";
const char *const GUID_C = "00000003-0000-4000-8000-000000000003";

// Identify is a complete JSON object; Rest is one or more members without a leading comma. The
// description text lets the dump test see that the metadata carries it.
std::string Family(const std::string &Identify, const std::string &Rest) {
  return R"({"format": "kovdb-board", "version": 2, "description": "a family",
             "identify": )" + Identify + ", " + Rest + "}";
}

// A bare member without outer braces or a trailing comma, so that it can be joined with others.
// CTRL holds an enumeration, a number and an array, which allows changes both by field name and by
// index, as in Points[1].
const std::string TYPES = R"("types": {
    "MODE": {"enum": "UINT8", "values": {"Off": 0, "On": 1}},
    "CTRL": {"fields": [{"name": "Mode", "type": "MODE"}, {"name": "Level", "type": "UINT16"},
                        {"name": "Points", "type": "UINT8", "count": 2}]}})";

// Each description, made into a module, dumped and made into a module again, gives the same
// file; so does its module without metadata through kovdb board --strip-metadata.
TEST(BoardModuleMetadata, DumpOfModule_GivesBackADescriptionOfTheSameModule) {
  const std::string Cmos = R"({"source": "cmos", "offset": "0x52", "mask": "0x0F"})";
  const std::string FwCfg = R"({"source": "fw-cfg", "file": "opt/kov/id"})";
  // Three defaults, with their content given in three ways: as hex, as numbers of a stated width
  // and as text.
  const std::string Defaults =
      std::string(R"("defaults": [{"label": "a", "guid": ")") + GUID_A +
      R"(", "hex": "01"}, {"label": "b", "guid": ")" + GUID_B +
      R"(", "values": [1, 2], "width": 16}, {"label": "c", "guid": ")" + GUID_C +
      R"(", "text": "c"}])";
  const struct {
    const char *Name;
    std::string Text;
  } Cases[] = {
      {"version 1, a typed blob, a blob without label",
       "{\"format\": \"kovdb-board\", \"version\": 1, " + TYPES +
           R"(, "sku": {"value": 7, "name": "Seven"}, "blobs": [{"guid": ")" + GUID_A +
           R"(", "type": "CTRL", "value": {"Mode": "On", "Level": 3, "Points": [1, 2]}},
              {"guid": ")" + GUID_B + R"(", "hex": "ff"}]})"},
      {"version 3: keeps, replaces, removes, adds, adds under a kept default's GUID",
       Family(Cmos, Defaults + R"(, "skus": [
         {"ids": [1], "value": 1, "name": "One"},
         {"ids": ["2-3"], "value": 2, "remove": ["c"],
          "blobs": [{"label": "a", "guid": ")" + GUID_A + R"(", "hex": "02"},
                    {"label": "extra", "guid": ")" + GUID_B + R"(", "hex": "0303", "add": true}]},
         {"value": 3, "remove": ["a", "b"]}], "fallback": 3)")},
      {"fw-cfg: a default no SKU keeps, so its bytes are in no SKU",
       Family(FwCfg, Defaults + R"(, "skus": [
         {"ids": [1], "value": 1, "remove": ["a"]},
         {"ids": [2], "value": 2, "blobs": [{"label": "a", "guid": ")" + GUID_C +
                                      R"(", "hex": "0a0b"}]}])")},
      {"typed: a change of fields, a typed default replaced by raw bytes",
       Family(Cmos, TYPES + R"(, "defaults": [
           {"label": "ctrl", "guid": ")" + GUID_A +
                        R"(", "type": "CTRL", "value": {"Mode": "Off", "Level": 1, "Points": [0, 0]}},
           {"label": "ctrl2", "guid": ")" + GUID_B +
                        R"(", "type": "CTRL", "value": {"Mode": "On", "Level": 2, "Points": [5, 6]}}],
         "skus": [{"ids": [1], "value": 1, "blobs": [{"label": "ctrl", "set": {"Level": "0x20", "Points[1]": 9}}]},
                  {"ids": [2], "value": 2, "blobs": [{"label": "ctrl2", "guid": ")" +
                        GUID_B + R"(", "hex": "01"}]}])")},
  };
  // The order counts: the checks after the loop take index 1 for the keeps-and-replaces case and
  // index 3 for the typed one. The example files are appended behind the cases and do not shift
  // them.
  std::vector<std::pair<std::string, FamilyDescription>> Families;
  for (const auto &Case : Cases) {
    Families.push_back({Case.Name, Parse(Case.Text)});
  }
  for (const char *Example : {"family-board.json", "default-board.json"}) {
    BoardResult Result = LoadBoardDescription(std::string(KOV_SOURCE_DIR "/examples/") + Example);
    ASSERT_TRUE(Result.Family) << Result.Error;
    Families.push_back({Example, *Result.Family});
  }
  for (const auto &[Name, Described] : Families) {
    // Both forms must survive the round trip. Without metadata the dump cannot give back labels or
    // changes as written, yet its description still has to build the same bytes.
    for (const bool Strip : {false, true}) {
      SCOPED_TRACE(std::string(Name) + (Strip ? ", without metadata" : ""));
      const std::vector<uint8_t> File = Build(Described, Strip);
      Json Again = Dump(File);
      // The description text and the version of the document are compared just for the module that
      // carries metadata.
      if (!Strip) {
        EXPECT_EQ(Again.value("description", ""), Described.Description);
        EXPECT_EQ(Again["version"], Described.Version);
      }
      // The dump adds this member about the module itself; it is taken out so that what is parsed
      // again is the description alone.
      Again.erase("boardModule");
      const FamilyDescription Rebuilt = Parse(Again.dump(1));
      // Files are compared, not JSON texts, because a dump may word the same content differently.
      // Strip must be the same on both sides, or the metadata section alone would make them
      // differ.
      EXPECT_EQ(Build(Rebuilt, Strip), File) << Again.dump(1);
    }
  }
  // What the dump of the version-3 case says: the structure, the labels and the set as written.
  const Json Three = Dump(Build(Families[1].second, false));
  EXPECT_EQ(Three["skus"][1]["remove"], Json::array({"c"}));
  EXPECT_EQ(Three["skus"][1]["blobs"][1]["label"], "extra");
  EXPECT_EQ(Three["skus"][1]["blobs"][1]["add"], true);
  EXPECT_EQ(Three["skus"][2]["remove"], Json::array({"a", "b"}));
  // A SKU that changes nothing has no blobs member at all, not an empty list.
  EXPECT_FALSE(Three["skus"][0].contains("blobs")) << "SKU 0 keeps every default";
  const Json Typed = Dump(Build(Families[3].second, false));
  // The set comes back as it was written: "0x20" stays a string and is not turned into 32.
  EXPECT_EQ(Typed["skus"][0]["blobs"][0], Json::parse(R"({"label": "ctrl",
                                                 "set": {"Level": "0x20", "Points[1]": 9}})"));
  EXPECT_EQ(Typed["skus"][1]["blobs"][0]["hex"], "01");
}

// Each SKU's value and stored blobs (GUID and bytes, in storing order) of a decoded module.
std::vector<std::pair<uint32_t, std::vector<std::pair<std::string, std::string>>>>
StoredBlobs(const std::vector<uint8_t> &File) {
  DecodedBoardModule Module;
  std::string Error;
  EXPECT_TRUE(DecodeBoardModule(File, Module, Error)) << Error;
  std::vector<std::pair<uint32_t, std::vector<std::pair<std::string, std::string>>>> Skus;
  // A fatal check cannot be used in a function that returns a value, so the failure is recorded
  // and the function leaves before Family is dereferenced.
  if (!Module.Family) {
    ADD_FAILURE() << "no family decoded";
    return Skus;
  }
  for (const FamilySku &Sku : Module.Family->Skus) {
    Skus.push_back({Sku.Value, {}});
    for (const FamilyBlobRef &Blob : Sku.Blobs) {
      // A blob is an offset and a size into the shared Pool. std::string serves as a byte
      // container here and may hold zero bytes; it makes the nested result comparable with ==,
      // order included.
      Skus.back().second.push_back(
          {kov::support::GuidToString(Blob.Guid),
           std::string(Module.Family->Pool.begin() + Blob.Offset,
                       Module.Family->Pool.begin() + Blob.Offset + Blob.Size)});
    }
  }
  return Skus;
}

// A version-2 module, as kovdb wrote for fw-cfg families before their image read version 3,
// still dumps; its description builds a version-3 module storing the same blobs per SKU.
TEST(BoardModuleMetadata, DumpOfVersion2Module_BuildsVersion3ModuleStoringTheSame) {
  // What the SKUs store: SKU 1 drops a and keeps b with 0203; SKU 2 keeps a with 01, replaces b by
  // 0b and adds c with 0c0c0c.
  const FamilyDescription Described = Parse(Family(
      R"({"source": "fw-cfg", "file": "opt/kov/id"})",
      R"("defaults": [{"label": "a", "guid": ")" + std::string(GUID_A) + R"(", "hex": "01"},
                      {"label": "b", "guid": ")" + GUID_B + R"(", "hex": "0203"}],
         "skus": [{"ids": [1], "value": 1, "remove": ["a"]},
                  {"ids": [2], "value": 2, "blobs": [{"label": "b", "guid": ")" + GUID_B + R"(", "hex": "0b"},
                    {"label": "c", "guid": ")" + GUID_C + R"(", "hex": "0c0c0c", "add": true}]}])"));
  BoardModule Old;
  std::string Error;
  // The version is forced here, while Build leaves it to the library.
  const BoardFamilyData Two = FamilyDataOf(Described, BOARD_DATA_VERSION_2);
  // Takes encoded board data and no metadata section, so the dump below has no labels or changes
  // to draw on.
  ASSERT_TRUE(BuildBoardModule(EncodeBoardFamilyData(Two), TinyTe(), std::nullopt, Old, Error))
      << Error;
  Json Again = Dump(Old.File);
  Again.erase("boardModule");
  const std::vector<uint8_t> New = Build(Parse(Again.dump(1)), false);
  DecodedBoardModule Decoded;
  ASSERT_TRUE(DecodeBoardModule(New, Decoded, Error)) << Error;
  ASSERT_TRUE(Decoded.Family);
  EXPECT_EQ(Decoded.Family->Version, BOARD_DATA_VERSION_3);
  // Compared twice: with the old module, to show that nothing was lost on the way through the
  // dump, and with a direct build, to show that both paths store what the description says.
  EXPECT_EQ(StoredBlobs(New), StoredBlobs(Old.File));
  EXPECT_EQ(StoredBlobs(New), StoredBlobs(Build(Described, false)));
}

// A metadata document that lies about its board data is refused with the reason; the module
// still decodes, without labels, and its dump describes the board data alone.
TEST(BoardModuleMetadata, DocumentNotMatchingTheBoardData_RefusedAndTheModuleStillRead) {
  // The first SKU stores a and b, the second a and n. Both store two blobs, which the "other
  // bytes" case depends on.
  const FamilyDescription Described = Parse(Family(
      R"({"source": "io", "port": "0x80", "width": 8})",
      std::string(R"("defaults": [{"label": "a", "guid": ")") + GUID_A + R"(", "hex": "01"},
                                  {"label": "b", "guid": ")" + GUID_B + R"(", "hex": "02"}],
        "skus": [{"ids": [1], "value": 1},
                 {"ids": [2], "value": 2, "remove": ["b"],
                  "blobs": [{"label": "n", "guid": ")" + GUID_C + R"(", "hex": "03"}]}])"));
  const Json Good = BoardMetadataDocument(Described);
  // The document names defaults by index, so removing 5 points beyond the two that exist. With the
  // second SKU emptied it claims a and b; the count of two still fits, but the stored second blob
  // is 03 while default b is 02, so the bytes must be compared as well. A set needs a typed
  // default, and default 0 is raw hex.
  const struct {
    const char *Name;
    std::function<void(Json &)> Change;
    const char *Message; // a part of the reason
  } Cases[] = {
      {"one SKU too many", [](Json &D) { D["skus"].push_back(Json::object()); }, "3 SKUs"},
      {"a removal of no default", [](Json &D) { D["skus"][1]["remove"] = {5}; }, "remove"},
      {"a default removed twice", [](Json &D) { D["skus"][1]["remove"] = {1, 1}; }, "remove"},
      {"one blob fewer than stored", [](Json &D) { D["skus"][1].erase("blobs"); }, "stores 1"},
      {"a replacement of an untyped default by set",
       [](Json &D) { D["skus"][0]["blobs"] = Json::parse(R"([{"default": 0, "set": {}}])"); },
       "replaces no default"},
      {"a default kept with two contents (SKU 1's addition taken for default b)",
       [](Json &D) { D["skus"][1] = Json::object(); }, "other bytes"},
      {"an undeclared type", [](Json &D) { D["defaults"][0]["type"] = "NONE"; }, "defaults[0]"},
      {"another version", [](Json &D) { D["version"] = 3; }, "version 2"},
  };
  // Encoded once: the board data stays the same in all cases, and just the document beside it
  // changes.
  const std::vector<uint8_t> Data = EncodeFamilyBoardData(Described);
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A fresh copy, so that one case's change does not leak into the next.
    Json Document = Good;
    Case.Change(Document);
    BoardModule Module;
    std::string Error;
    // Building must succeed even with a document that does not match; the mismatch is found on
    // decoding.
    ASSERT_TRUE(BuildBoardModule(Data, TinyTe(), std::nullopt, Module, Error,
                                 BoardMetadataSectionBody(Document)));
    DecodedBoardModule Decoded;
    ASSERT_TRUE(DecodeBoardModule(Module.File, Decoded, Error)) << Error;
    EXPECT_FALSE(Decoded.Metadata.has_value());
    // Decoding succeeds as a whole, so Error is not where the reason is kept; it is found in
    // TypesError.
    EXPECT_NE(Decoded.TypesError.find(Case.Message), std::string::npos) << Decoded.TypesError;
    const Json Flat = BoardModuleDescriptionJson(Decoded, "m.ffs");
    // The generated label in place of "a" shows that nothing of the refused document reached the
    // dump.
    EXPECT_EQ(Flat["defaults"][0]["label"], "default-0");
  }
  // A body that is no LZMA stream, and one cut short.
  std::vector<uint8_t> Body = BoardMetadataSectionBody(Good);
  // The braces give the three lengths one type, which the list in a range-for needs. The last
  // length drops a single byte.
  for (const size_t Keep : {size_t{16}, size_t{20}, Body.size() - 1}) {
    std::vector<uint8_t> Cut(Body.begin(), Body.begin() + static_cast<long>(Keep));
    DecodedBoardMetadata Metadata;
    std::string Error;
    BoardFamilyData Family;
    // The board data decodes on its own, so the failure below can be put down to the cut body.
    ASSERT_TRUE(DecodeBoardFamilyData(Data.data(), Data.size(), Family, Error)) << Error;
    EXPECT_FALSE(DecodeBoardMetadataSection(Cut, Family, Metadata, Error)) << Keep;
  }
}

// A module of an earlier kovdb carries the types section (version 1): its labels and types
// still read.
TEST(BoardModuleMetadata, TypesSectionOfEarlierModules_StillRead) {
  BoardResult Result = LoadBoardDescription(KOV_SOURCE_DIR "/examples/default-board.json");
  ASSERT_TRUE(Result.Family) << Result.Error;
  BoardModule Module;
  std::string Error;
  // The types section takes the place of the metadata body in this call; the board data is encoded
  // as usual.
  ASSERT_TRUE(BuildBoardModule(EncodeFamilyBoardData(*Result.Family), TinyTe(), std::nullopt,
                               Module, Error, BoardTypesSectionData(*Result.Family)));
  DecodedBoardModule Decoded;
  ASSERT_TRUE(DecodeBoardModule(Module.File, Decoded, Error)) << Error;
  // The two sections fill separate members, so Types is set here while Metadata stays empty.
  ASSERT_TRUE(Decoded.Types.has_value()) << Decoded.TypesError;
  EXPECT_FALSE(Decoded.Metadata.has_value());
  EXPECT_EQ(Decoded.Types->Labels[0].front(), "gpio-table");
  EXPECT_EQ(Decoded.Types->Names[0].front(), "GPIO_TABLE");
}

} // namespace
