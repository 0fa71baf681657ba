// Typed blobs by name wherever kovdb shows or compares a database: a description's dump, the
// boot report, a saved HOB list dumped with --board, and diffs of SKUs and HOB lists that list
// field differences. A blob without a type stays hex, and bytes that are no value of their
// type fall back to bytes.
#include "tests/kovdb/KovdbRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace kov::test;
using Json = nlohmann::json;

// The fan curve of the typed configuration, declared in every description below. ExtraField,
// when given, is appended to FAN_CURVE (a type that grew).
std::string FanTypes(const std::string &ExtraField = "") {
  return R"("types": {
    "FAN_MODE": {"enum": "UINT8", "values": {"Quiet": 0, "Balanced": 1, "Boost": 2}},
    "FAN_POINT": {"fields": [{"name": "Temperature", "type": "UINT8"},
                             {"name": "Duty", "type": "UINT8"}]},
    "FAN_CURVE": {"fields": [{"name": "Revision", "type": "UINT16", "default": 1},
                             {"name": "Mode", "type": "FAN_MODE"},
                             {"name": "Reserved", "type": "UINT8", "reserved": true},
                             {"name": "Model", "type": "CHAR8", "count": 8},
                             {"name": "Points", "type": "FAN_POINT", "count": 4})" +
         ExtraField + "]}}";
}

const char *const FAN_GUID = "3F4E5D6C-7B8A-4998-A7B6-C5D4E3F2A1B0";
const char *const FAN_VALUE =
    R"({"Mode": "Balanced", "Model": "KV-2",
        "Points": [{"Temperature": 30, "Duty": 40}, {"Temperature": 45, "Duty": 60},
                   {"Temperature": 60, "Duty": 60}, {"Temperature": 75, "Duty": 100}]})";

// Two SKUs: One keeps the defaults; Two sets two fields of the fan curve and replaces the raw
// blob with bytes that differ in their last byte.
std::string Family() {
  return R"({"format": "kovdb-board", "version": 2,
    "identify": {"source": "io", "port": "0x80", "width": 8}, )" +
         FanTypes() + R"(,
    "defaults": [
      {"label": "fan-curve", "guid": ")" +
         FAN_GUID + R"(", "type": "FAN_CURVE", "value": )" + FAN_VALUE + R"(},
      {"label": "raw", "guid": "00000001-0000-4000-8000-000000000001", "hex": "01 02 03"}],
    "skus": [{"ids": [1], "value": 16, "name": "One"},
             {"ids": [2], "value": 32, "name": "Two", "blobs": [
               {"label": "fan-curve", "set": {"Points[2].Duty": 70, "Mode": "Boost"}},
               {"label": "raw", "guid": "00000001-0000-4000-8000-000000000001", "hex": "01 02 04"}]}]})";
}

// A version-1 board storing Fan under the fan curve's GUID: a typed value or raw bytes.
std::string SingleBoard(const std::string &Types, const std::string &Fan) {
  return R"({"format": "kovdb-board", "version": 1, )" + Types +
         R"(, "sku": {"value": 16, "name": "One"}, "blobs": [{"label": "fan-curve", "guid": ")" +
         FAN_GUID + "\", " + Fan + "}]}";
}

void WriteText(const std::string &Path, const std::string &Text) {
  std::ofstream(Path, std::ios::trunc) << Text;
}

// The descriptions, and the HOB list of a boot of each SKU (the board module stores it).
class KovdbTyped : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Folder = new ScratchFolder("typed");
    WriteText(*Folder / "family.json", Family());
    WriteText(*Folder / "grown.json",
              SingleBoard(FanTypes(R"(, {"name": "Hysteresis", "type": "UINT8"})"),
                          std::string(R"("type": "FAN_CURVE", "value": )") +
                              Json::parse(FAN_VALUE).dump().insert(1, R"("Hysteresis": 3, )")));
    // Byte 3, the reserved field, set: no value of FAN_CURVE.
    WriteText(*Folder / "reserved.json",
              SingleBoard("\"types\": {}", R"("hex": "01 00 01 ff 4b 56 2d 32 00 00 00 00 )"
                                           R"(1e 28 2d 3c 3c 3c 4b 64")"));
    for (const char *Boot : {"--board-id 1 --save one.hobs", "--board-id 2 --save two.hobs"}) {
      const KovdbRun Run = RunKovdb(*Folder, std::string("boot --native family.json ") + Boot);
      ASSERT_EQ(Run.ExitCode, 0) << Boot << "\n" << Run.Out << Run.Err;
    }
    const KovdbRun Run = RunKovdb(*Folder, "boot --native reserved.json --save reserved.hobs");
    ASSERT_EQ(Run.ExitCode, 0) << Run.Out << Run.Err;
  }
  static void TearDownTestSuite() { delete Folder; }
  static ScratchFolder *Folder;
};

ScratchFolder *KovdbTyped::Folder = nullptr;

const char *const TWO_FIELDS = "       label \"fan-curve\", type FAN_CURVE\n"
                               "         Revision = 1\n"
                               "         Mode = Boost\n"
                               "         Model = \"KV-2\"\n"
                               "         Points[0].Temperature = 30\n";

TEST_F(KovdbTyped, TextReports_TypedItemsByField_UntypedStayHex) {
  const struct {
    const char *Arguments;
    const char *Shown; // the fan curve of SKU Two, by field
  } Cases[] = {
      {"dump family.json", "         Mode = Boost\n         Model = \"KV-2\"\n"},
      {"boot --native family.json --board-id 2", TWO_FIELDS},
      {"dump two.hobs --board family.json", TWO_FIELDS},
  };
  for (const auto &Case : Cases) {
    const KovdbRun Run = RunKovdb(*Folder, Case.Arguments);
    ASSERT_EQ(Run.ExitCode, 0) << Case.Arguments << "\n" << Run.Out << Run.Err;
    EXPECT_TRUE(Contains(Run.Out, Case.Shown)) << Case.Arguments << "\n" << Run.Out;
    EXPECT_TRUE(Contains(Run.Out, "Points[2].Duty = 70")) << Case.Arguments;
    EXPECT_TRUE(Contains(Run.Out, "01 02 04")) << Case.Arguments;
    EXPECT_FALSE(Contains(Run.Out, "raw\", type")) << Case.Arguments;
  }
  // Without a description a HOB list is bytes only.
  const KovdbRun Bare = RunKovdb(*Folder, "dump two.hobs");
  EXPECT_EQ(Bare.ExitCode, 0);
  EXPECT_FALSE(Contains(Bare.Out, "fan-curve")) << Bare.Out;
  // Bytes that are no value of the blob's type are shown as hex, with the reason.
  const KovdbRun Reserved = RunKovdb(*Folder, "dump reserved.hobs --board family.json");
  EXPECT_EQ(Reserved.ExitCode, 0);
  EXPECT_TRUE(Contains(Reserved.Out, "label \"fan-curve\", type FAN_CURVE: the bytes are no "
                                     "FAN_CURVE (20 bytes); shown as hex"))
      << Reserved.Out;
}

TEST_F(KovdbTyped, JsonReports_TypedItemsCarryLabelTypeAndValue) {
  const struct {
    const char *Arguments;
    std::vector<std::string> Items; // the path to the SKU Two's items in the document
  } Cases[] = {
      {"dump --json family.json", {"skus", "1", "blobs"}},
      {"boot --json --native --host-board family.json --board-id 2", {"databases", "0", "items"}},
      {"dump --json two.hobs --board family.json", {"databases", "0", "items"}},
  };
  for (const auto &Case : Cases) {
    const KovdbRun Run = RunKovdb(*Folder, Case.Arguments);
    ASSERT_EQ(Run.ExitCode, 0) << Case.Arguments << "\n" << Run.Err;
    Json Items = Json::parse(Run.Out);
    for (const std::string &Step : Case.Items) {
      Items = Items.is_array() ? Items[std::stoul(Step)] : Items[Step];
    }
    ASSERT_EQ(Items.size(), 2u) << Case.Arguments;
    EXPECT_EQ(Items[0]["label"], "fan-curve") << Case.Arguments;
    EXPECT_EQ(Items[0]["type"], "FAN_CURVE") << Case.Arguments;
    EXPECT_EQ(Items[0]["value"]["Mode"], "Boost") << Case.Arguments;
    EXPECT_EQ(Items[0]["value"]["Points"][2]["Duty"], 70) << Case.Arguments;
    EXPECT_FALSE(Items[0]["value"].contains("Reserved")) << Case.Arguments;
    EXPECT_EQ(Items[1]["label"], "raw") << Case.Arguments;
    EXPECT_FALSE(Items[1].contains("value")) << Case.Arguments;
  }
}

TEST_F(KovdbTyped, Diff_TypedItems_ListTheirFieldDifferences) {
  const char *const Fields = "fan-curve.Mode: Balanced -> Boost\n"
                             "      fan-curve.Points[2].Duty: 60 -> 70\n";
  const char *const Raw = "00000001-0000-4000-8000-000000000001 \"raw\"  changed, 3 bytes, first "
                          "difference at byte 2\n2 changed";
  for (const char *Arguments :
       {"diff family.json:One family.json:Two", "diff one.hobs two.hobs --board family.json",
        "diff family.json:One two.hobs", "diff one.hobs family.json:32"}) {
    const KovdbRun Run = RunKovdb(*Folder, Arguments);
    EXPECT_EQ(Run.ExitCode, 1) << Arguments << "\n" << Run.Err;
    EXPECT_TRUE(Contains(Run.Out, std::string(FAN_GUID) +
                                      " \"fan-curve\"  changed, 20 bytes, "
                                      "first difference at byte 2\n      " +
                                      Fields))
        << Arguments << "\n"
        << Run.Out;
    EXPECT_TRUE(Contains(Run.Out, Raw)) << Arguments << "\n" << Run.Out;
  }
  const KovdbRun Bare = RunKovdb(*Folder, "diff one.hobs two.hobs");
  EXPECT_EQ(Bare.ExitCode, 1);
  EXPECT_FALSE(Contains(Bare.Out, "fan-curve")) << Bare.Out;

  const KovdbRun Document = RunKovdb(*Folder, "diff --json one.hobs two.hobs --board family.json");
  EXPECT_EQ(Document.ExitCode, 1);
  const Json Items = Json::parse(Document.Out)["items"];
  EXPECT_EQ(Items[0]["label"], "fan-curve");
  EXPECT_EQ(Items[0]["fields"], Json::parse(R"([
      {"path": "fan-curve.Mode", "a": "Balanced", "b": "Boost"},
      {"path": "fan-curve.Points[2].Duty", "a": "60", "b": "70"}])"));
  EXPECT_FALSE(Items[1].contains("fields"));
}

TEST_F(KovdbTyped, Diff_GrownTypeOrUndecodableBytes_AppendedFieldsOrBytes) {
  // A type grown by an appended field: each side is read with its own declarations.
  const KovdbRun Grown = RunKovdb(*Folder, "diff family.json:One grown.json:One");
  EXPECT_EQ(Grown.ExitCode, 1);
  EXPECT_TRUE(Contains(Grown.Out, "changed, 20 -> 21 bytes, first difference at byte 20\n"
                                  "      fan-curve.Hysteresis: (none) -> 3\n"))
      << Grown.Out;
  // The reserved byte set: no value of FAN_CURVE, so the first differing byte only.
  const KovdbRun Reserved = RunKovdb(*Folder, "diff family.json:One reserved.hobs");
  EXPECT_EQ(Reserved.ExitCode, 1);
  EXPECT_TRUE(Contains(Reserved.Out, "\"fan-curve\"  changed, 20 bytes, first difference at "
                                     "byte 3\n"))
      << Reserved.Out;
  EXPECT_FALSE(Contains(Reserved.Out, "fan-curve.")) << Reserved.Out;
}

TEST_F(KovdbTyped, BoardOption_NotAHobList_Refused) {
  const struct {
    const char *Arguments;
    const char *Message;
  } Cases[] = {
      {"dump family.json --board family.json",
       "--board applies to a HOB list, a memory dump or our OS table; family.json is a board "
       "description"},
      {"dump two.hobs --board missing.json", "kovdb dump: --board: "},
      {"diff one.hobs two.hobs --board missing.json", "kovdb diff: --board: "},
  };
  for (const auto &Case : Cases) {
    const KovdbRun Run = RunKovdb(*Folder, Case.Arguments);
    EXPECT_EQ(Run.ExitCode, 2) << Case.Arguments;
    EXPECT_TRUE(Contains(Run.Err, Case.Message)) << Case.Arguments << ": " << Run.Err;
  }
}

} // namespace
