// Board types: layout, encoding, decoding, set paths and differences, against one fixture of
// declarations that holds every kind of field.
#include "kovdb/description/BoardTypes.h"
#include "kovdb/io/Io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kov::kovdb::BoardTypeSet;
using kov::kovdb::JsonError;
using Json = nlohmann::json;

// Types are packed, so offsets can be added up by hand: in FAN_CURVE, Revision is at 0, Mode at 2,
// Reserved at 3, Control at 4, Model at 5 and Points at 13. Later tests change bytes at such
// offsets, so a field added or resized here breaks them. The JSON library sorts object members by
// name; only an array such as "fields" keeps the declared order.
const char *const FIXTURE = R"({
  "FAN_MODE":  { "enum": "UINT8", "values": { "Quiet": 0, "Balanced": 1, "Boost": 2 } },
  "LEVEL":     { "enum": "INT16", "values": { "Low": -1, "High": 1 } },
  "FAN_POINT": { "fields": [ { "name": "Temperature", "type": "UINT8" },
                             { "name": "Duty", "type": "UINT8" } ] },
  "FAN_CURVE": { "fields": [
      { "name": "Revision", "type": "UINT16", "default": 1 },
      { "name": "Mode", "type": "FAN_MODE" },
      { "name": "Reserved", "type": "UINT8", "reserved": true },
      { "name": "Control", "type": "UINT8",
        "flags": { "Enable": { "mask": "0x1" }, "Speed": { "mask": "0x6", "shift": 1 } } },
      { "name": "Model", "type": "CHAR8", "count": 8 },
      { "name": "Points", "type": "FAN_POINT", "count": 2 } ] },
  "WIDE": { "fields": [
      { "name": "Name", "type": "CHAR16", "count": 3 },
      { "name": "Id", "type": "EFI_GUID" },
      { "name": "On", "type": "BOOLEAN" },
      { "name": "Level", "type": "LEVEL" },
      { "name": "Small", "type": "INT8" },
      { "name": "Big", "type": "UINT64" },
      { "name": "Words", "type": "UINT32", "count": 2, "default": [0, 0] } ] }
})";

BoardTypeSet Fixture() {
  return kov::kovdb::ReadBoardTypes(Json::parse(FIXTURE), "types");
}

// Leaves out Revision, which has a default, and Reserved, which may not be given. The other fields
// are all there, so a test that changes one member breaks only one rule.
const Json CURVE = Json::parse(R"({"Mode": "Boost", "Control": {"Enable": true, "Speed": 2},
  "Model": "KOV-FAN", "Points": [{"Temperature": 30, "Duty": 40}, {"Temperature": 60, "Duty": 80}]})");

// The last argument is the place that error paths start from, hence value.Mode and the like in the
// expected messages.
std::string Encoded(const BoardTypeSet &Types, const std::string &Type, const Json &Value) {
  std::vector<uint8_t> Bytes = kov::kovdb::EncodeTypedValue(Types, Type, Value, "value");
  return kov::kovdb::HexString(Bytes.data(), Bytes.size());
}

// The error a call throws, as "PLACE: MESSAGE"; empty when it throws none.
template <typename CALL>
std::string ErrorOf(CALL Call) {
  // Only JsonError is turned into text; any other exception leaves the function and fails the
  // test. A call that throws nothing gives an empty string, which contains none of the expected
  // messages, so a missing refusal is caught as well.
  try {
    Call();
  } catch (const JsonError &Error) {
    return Error.Place + ": " + Error.Message;
  }
  return "";
}

TEST(BoardTypes, Layout_EveryFieldKind_PackedInOrder) {
  BoardTypeSet Types = Fixture();
  const kov::kovdb::BoardType &Curve = *Types.Find("FAN_CURVE");
  // Offset and size of each field in turn. No gap is left for alignment: Model ends at 5 + 8 = 13,
  // and Points follows there with two elements of 2 bytes, which gives 17 in total.
  std::vector<std::pair<uint32_t, uint32_t>> Expected = {{0, 2}, {2, 1}, {3, 1},
                                                         {4, 1}, {5, 8}, {13, 4}};
  ASSERT_EQ(Curve.Fields.size(), Expected.size());
  for (size_t Index = 0; Index < Expected.size(); ++Index) {
    EXPECT_EQ(Curve.Fields[Index].Offset, Expected[Index].first) << Curve.Fields[Index].Name;
    EXPECT_EQ(Curve.Fields[Index].Size, Expected[Index].second) << Curve.Fields[Index].Name;
  }
  EXPECT_EQ(Curve.Size, 17u);
  // Name takes 3 CHAR16, so 6 bytes. Level is an INT16 at the odd offset 23, after 6 + 16 + 1
  // bytes; a layout with the usual C alignment would be larger.
  EXPECT_EQ(Types.Find("WIDE")->Size, 6u + 16 + 1 + 2 + 1 + 8 + 8);
  // Contained types come first.
  auto At = [&](const std::string &Name) {
    return std::find(Types.Order.begin(), Types.Order.end(), Name) - Types.Order.begin();
  };
  EXPECT_LT(At("FAN_POINT"), At("FAN_CURVE"));
  EXPECT_LT(At("FAN_MODE"), At("FAN_CURVE"));
}

TEST(BoardTypes, Encode_Values_LittleEndianBytes) {
  BoardTypeSet Types = Fixture();
  // In FAN_CURVE the points 30, 40, 60 and 80 become 1e, 28, 3c and 50. In WIDE the text becomes
  // UTF-16 units, low byte first: U+00E9 is e900 and U+20AC is ac20, and a NUL unit fills the
  // third place. The GUID has its first three fields byte-reversed and its last eight bytes in
  // order.
  struct Case {
    const char *Type;
    const char *Value;
    const char *Hex;
  } Cases[] = {
      // Revision from its default, reserved zero, flags 1 | 2 << 1, NUL-padded string.
      {"FAN_CURVE", nullptr,
       "0100020005"
       "4b4f562d46414e00"
       "1e28"
       "3c50"},
      {"FAN_MODE", R"("Balanced")", "01"},
      {"FAN_MODE", "2", "02"},
      {"LEVEL", R"("Low")", "ffff"},
      {"FAN_POINT", R"({"Temperature": "0x1E", "Duty": 255})", "1eff"},
      {"WIDE",
       R"({"Name": "é€", "Id": "00112233-4455-6677-8899-AABBCCDDEEFF", "On": false,
           "Level": -1, "Small": -128, "Big": "0x0102030405060708", "Words": [1, "0xFFFFFFFF"]})",
       "e900ac20"
       "0000"
       "33221100554477668899aabbccddeeff"
       "00"
       "ffff"
       "80"
       "0807060504030201"
       "01000000ffffffff"},
  };
  for (const Case &Each : Cases) {
    // A null Value means the shared CURVE. A number may also be given as a hex string, as 0x1E for
    // 30.
    Json Value = Each.Value ? Json::parse(Each.Value) : CURVE;
    EXPECT_EQ(Encoded(Types, Each.Type, Value), Each.Hex) << Each.Type << " " << Value.dump();
  }
}

TEST(BoardTypes, Encode_BadValues_RefusedWithThePathAndTheRule) {
  BoardTypeSet Types = Fixture();
  // Limits behind some rows: Model has 8 places and one is for the NUL, so 7 characters fit. Speed
  // has mask 0x6, two bits, so it holds 0 to 3 and 4 is refused. The message for Mode lists the
  // names by their numbers; the parsed JSON would give them in alphabetical order.
  struct Case {
    const char *Type;
    const char *Member; // replaced in the curve (or the whole value when Type is not FAN_CURVE)
    const char *Value;
    const char *Expected;
  } Cases[] = {
      {"FAN_CURVE", "Mode", R"("Turbo")",
       "value.Mode: \"Turbo\" is not a value of FAN_MODE (Quiet, Balanced, Boost, or a number)"},
      {"FAN_CURVE", "Mode", "256", "value.Mode: number 256 is out of range: 8-bit unsigned"},
      {"FAN_CURVE", "Model", R"("KOV-FAN-X")",
       "value.Model: the text has 9 characters; a CHAR8[8] holds at most 7"},
      {"FAN_CURVE", "Model", R"("K\u00e9")",
       "value.Model: character 2 (U+00E9) cannot be held by CHAR8"},
      {"FAN_CURVE", "Reserved", "0", "value.Reserved: field \"Reserved\" is reserved"},
      {"FAN_CURVE", "Fan", "1", "value.Fan: FAN_CURVE has no field \"Fan\""},
      {"FAN_CURVE", "Points", "[]", "value.Points: expected an array of 2 FAN_POINT, got 0"},
      {"FAN_CURVE", "Points", R"([{"Temperature": 1}, {"Temperature": 2, "Duty": 3}])",
       "value.Points[0]: missing field \"Duty\" of FAN_POINT (it has no default)"},
      {"FAN_CURVE", "Control", R"({"Speed": 4})", "value.Control.Speed: number 4 is out of range"},
      {"FAN_CURVE", "Control", R"({"Turbo": 1})", "value.Control.Turbo: no flag \"Turbo\""},
      {"FAN_CURVE", "Control", R"({"Speed": true})", "give a number, not true or false"},
      {"WIDE", "Name", R"("😀")", "value.Name: character 1 (U+1F600) cannot be held by CHAR16"},
      {"WIDE", "On", "1", "value.On: a BOOLEAN is true or false, got 1"},
      {"WIDE", "Id", R"("not-a-guid")", "value.Id: \"not-a-guid\" is not a GUID"},
      {"WIDE", "Small", "128",
       "value.Small: number 128 is out of range: 8-bit signed holds -128 to 127"},
      {"WIDE", "Big", "-1", "value.Big: number -1 is out of range"},
      {"WIDE", "Level", R"("Middle")", "value.Level: \"Middle\" is not a value of LEVEL"},
      {"FAN_POINT", nullptr, "[1, 2]", "value: a FAN_POINT is an object of its fields"},
  };
  // A valid WIDE value without Words, which has a default, so the replaced member is the only
  // thing wrong with it.
  const Json Wide = Json::parse(R"({"Name": "ab", "Id": "00112233-4455-6677-8899-AABBCCDDEEFF",
    "On": true, "Level": "High", "Small": 0, "Big": 0})");
  for (const Case &Each : Cases) {
    std::string Type = Each.Type;
    Json Value = Type == "FAN_CURVE" ? CURVE : Type == "WIDE" ? Wide : Json();
    if (Each.Member) {
      // The index operator replaces a member, or adds it when it is missing, which is how Fan and
      // Reserved get into the curve. A new Control object replaces the old one whole; the two are
      // not merged.
      Value[Each.Member] = Json::parse(Each.Value);
    } else {
      Value = Json::parse(Each.Value);
    }
    std::string Error = ErrorOf([&] { Encoded(Types, Type, Value); });
    EXPECT_NE(Error.find(Each.Expected), std::string::npos)
        << Type << " " << Value.dump() << "\n  got: " << Error;
  }
}

TEST(BoardTypes, ReadTypes_BadDeclarations_RefusedWithThePathAndTheRule) {
  // Numbers behind some rows: 20000 UINT32 are 80000 bytes, over 65407. In the next row A is 64000
  // bytes and fits, but 4294967295 of them need more than 32 bits. Masks 0x3 and 0x6 share bit 1;
  // 0x5 has a gap at bit 1; 0x6 begins at bit 1, so shift 2 is wrong. The overlap is reported for
  // L although L is written first, because the JSON library sorts the flags by name and H comes
  // before L.
  struct Case {
    const char *Types;
    const char *Expected;
  } Cases[] = {
      {R"({"A": {"fields": [{"name": "X", "type": "B"}]}})",
       "types.A.fields[0].type: unknown type \"B\""},
      {R"({"A": {"fields": [{"name": "X", "type": "A"}]}})",
       "types.A.fields[0].type: type A contains itself (A -> A)"},
      {R"({"A": {"fields": [{"name": "X", "type": "B"}]}, "B": {"fields": [{"name": "Y", "type": "A", "count": 2}]}})",
       "contains itself (A -> B -> A)"},
      {R"({"A": {"fields": [{"name": "X", "type": "UINT8", "count": 0}]}})",
       "types.A.fields[0].count: an array count is at least 1"},
      {R"({"A": {"fields": [{"name": "X", "type": "UINT32", "count": 20000}]}})",
       "types.A.fields[0].count: field \"X\" makes A 80000 bytes or more, larger than the 65407"},
      {R"({"A": {"fields": [{"name": "X", "type": "UINT32", "count": 16000}]},
           "B": {"fields": [{"name": "Y", "type": "A", "count": 4294967295}]}})",
       "types.B.fields[0].count"},
      {R"({"A": {"fields": [{"name": "X", "type": "UINT8", "flags": {"L": {"mask": "0x3"}, "H": {"mask": "0x6"}}}]}})",
       "types.A.fields[0].flags.L.mask: mask 0x3 overlaps mask 0x6 of \"H\""},
      {R"({"A": {"fields": [{"name": "X", "type": "UINT8", "flags": {"L": {"mask": "0x5"}}}]}})",
       "mask 0x5 is not one run of bits"},
      {R"({"A": {"fields": [{"name": "X", "type": "UINT8", "flags": {"L": {"mask": "0x100"}}}]}})",
       "types.A.fields[0].flags.L.mask: number \"0x100\" is out of range"},
      {R"({"A": {"fields": [{"name": "X", "type": "UINT8", "flags": {"L": {"mask": "0x6", "shift": 2}}}]}})",
       "types.A.fields[0].flags.L.shift: shift 2 does not match mask 0x6"},
      {R"({"A": {"fields": [{"name": "X", "type": "CHAR8"}]}})",
       "types.A.fields[0]: CHAR8 is a string field: give its \"count\""},
      {R"({"A": {"fields": [{"name": "X", "type": "UINT8", "default": 300}]}})",
       "types.A.fields[0].default: number 300 is out of range"},
      {R"({"A": {"fields": [{"name": "X", "type": "UINT8"}, {"name": "X", "type": "UINT8"}]}})",
       "types.A.fields[1].name: field \"X\" is declared twice"},
      {R"({"A": {"fields": [{"name": "int", "type": "UINT8"}]}})", "is a keyword"},
      {R"({"A-B": {"fields": [{"name": "X", "type": "UINT8"}]}})", "is not a C identifier"},
      {R"({"UINT8": {"fields": [{"name": "X", "type": "UINT8"}]}})", "is a built-in type"},
      {R"({"A": {"fields": []}})", "types.A.fields: expected an array of at least one field"},
      {R"({"E": {"enum": "BOOLEAN", "values": {"X": 0}}})", "an enumeration is over an integer"},
      {R"({"E": {"enum": "UINT8", "values": {"X": 1, "Y": 1}}})", "have the same number"},
      {R"({"E": {"enum": "INT8", "values": {"X": 200}}})", "types.E.values.X: number 200 is out"},
      {R"({"A": {"fields": [{"name": "X", "type": "UINT8", "reserved": true, "default": 1}]}})",
       "a reserved field is zero and takes no default"},
      {R"({"A": {"fields": [{"name": "X", "type": "UINT8", "size": 1}]}})",
       "types.A.fields[0]: unknown member \"size\""},
  };
  for (const Case &Each : Cases) {
    std::string Error =
        ErrorOf([&] { kov::kovdb::ReadBoardTypes(Json::parse(Each.Types), "types"); });
    EXPECT_NE(Error.find(Each.Expected), std::string::npos) << Each.Types << "\n  got: " << Error;
  }
}

TEST(BoardTypes, Decode_EncodedValue_GivesTheFullTree) {
  BoardTypeSet Types = Fixture();
  std::vector<uint8_t> Bytes = kov::kovdb::EncodeTypedValue(Types, "FAN_CURVE", CURVE, "value");
  std::optional<Json> Tree =
      kov::kovdb::DecodeTypedValue(Types, "FAN_CURVE", Bytes.data(), Bytes.size());
  ASSERT_TRUE(Tree);
  // The tree holds Revision although CURVE does not, because decoding shows the stored value
  // whether or not it came from a default. Reserved stays out of the tree, so the tree can be
  // encoded again. Mode returns as its name, the one-bit Enable as true and the two-bit Speed as a
  // number.
  Json Expected = CURVE;
  Expected["Revision"] = 1;
  EXPECT_EQ(*Tree, Expected);
  EXPECT_EQ(kov::kovdb::EncodeTypedValue(Types, "FAN_CURVE", *Tree, "value"), Bytes);
}

TEST(BoardTypes, Decode_BytesNoValueEncodes_NoTree) {
  BoardTypeSet Types = Fixture();
  const std::vector<uint8_t> Good =
      kov::kovdb::EncodeTypedValue(Types, "FAN_CURVE", CURVE, "value");
  // Offsets in the 17-byte curve: 3 is Reserved; 12 is the last byte of Model, 5 + 8 - 1, which
  // holds the only NUL after the 7 characters of KOV-FAN; size 16 cuts off the last Duty.
  struct Case {
    const char *What;
    size_t Offset; // the byte changed, or the size when Cut
    uint8_t Byte;
    bool Cut;
  } Cases[] = {
      {"a reserved byte set", 3, 1, false},
      {"no NUL in the string", 12, 'X', false},
      {"a byte short", 16, 0, true},
  };
  for (const Case &Each : Cases) {
    std::vector<uint8_t> Bytes = Good;
    if (Each.Cut) {
      Bytes.resize(Each.Offset);
    } else {
      Bytes[Each.Offset] = Each.Byte;
    }
    EXPECT_FALSE(kov::kovdb::DecodeTypedValue(Types, "FAN_CURVE", Bytes.data(), Bytes.size()))
        << Each.What;
  }
  // Bits outside every flag's mask: the field is shown whole, and encodes back.
  std::vector<uint8_t> Bytes = Good;
  // 0x85 is 1000 0101 in binary. Enable and Speed together cover 0x7, so bit 7 belongs to no flag.
  // Split into flags it would be lost on encoding; as a plain number, 133, it is kept.
  Bytes[4] = 0x85;
  std::optional<Json> Tree =
      kov::kovdb::DecodeTypedValue(Types, "FAN_CURVE", Bytes.data(), Bytes.size());
  ASSERT_TRUE(Tree);
  EXPECT_EQ((*Tree)["Control"], 0x85);
  EXPECT_EQ(kov::kovdb::EncodeTypedValue(Types, "FAN_CURVE", *Tree, "value"), Bytes);
  // A BOOLEAN above 1.
  Json Wide = Json::parse(R"({"Name": "", "Id": "00112233-4455-6677-8899-AABBCCDDEEFF",
    "On": true, "Level": 7, "Small": 0, "Big": 0})");
  Bytes = kov::kovdb::EncodeTypedValue(Types, "WIDE", Wide, "value");
  Tree = kov::kovdb::DecodeTypedValue(Types, "WIDE", Bytes.data(), Bytes.size());
  ASSERT_TRUE(Tree);
  EXPECT_EQ((*Tree)["Level"], 7) << "an unnamed number stays a number";
  // Byte 22 is On: 6 bytes of Name and 16 of Id come before it. A BOOLEAN encodes as 0 or 1, so no
  // value gives a 2.
  Bytes[22] = 2;
  EXPECT_FALSE(kov::kovdb::DecodeTypedValue(Types, "WIDE", Bytes.data(), Bytes.size()));
}

TEST(BoardTypes, ApplySet_Paths_ChangeOnlyTheirFields) {
  BoardTypeSet Types = Fixture();
  std::vector<uint8_t> Bytes = kov::kovdb::EncodeTypedValue(Types, "FAN_CURVE", CURVE, "value");
  // Base comes from decoding, so it is a full tree with Revision in it.
  Json Base = *kov::kovdb::DecodeTypedValue(Types, "FAN_CURVE", Bytes.data(), Bytes.size());
  // The paths reach a field of an array element, a whole element, top-level fields and single
  // flags. Enable accepts 0 for false, and Mode accepts a number for a name.
  Json Set = Json::parse(R"({"Points[1].Duty": 70, "Mode": 0, "Control.Speed": 1,
    "Control.Enable": 0, "Points[0]": {"Temperature": 5, "Duty": 6}, "Model": "X"})");
  Json After = kov::kovdb::ApplyTypedSet(Types, "FAN_CURVE", Base, Set, "set");
  // Mode becomes 00 and Control 0 | 1 << 1 = 02. Model is 58 and seven zeros, so no letter of the
  // longer KOV-FAN stays behind. In Points[1] the Temperature 60 is untouched, 3c, and Duty 70 is
  // 46.
  EXPECT_EQ(Encoded(Types, "FAN_CURVE", After), "0100000002"
                                                "5800000000000000"
                                                "0506"
                                                "3c46");
  EXPECT_EQ(After["Mode"], "Quiet") << "numbers come back as names";
  // Base must still hold the old values after ApplyTypedSet. The lines follow the declared order
  // of the fields, not that of the set, which the JSON library sorts by path. Unchanged parts are
  // left out, so Points[1].Temperature has no line.
  std::vector<std::string> Lines =
      kov::kovdb::TypedValueDifferences(Types, "FAN_CURVE", Base, After, "fan-curve");
  std::vector<std::string> Expected = {
      "fan-curve.Mode: Boost -> Quiet",           "fan-curve.Control.Enable: true -> false",
      "fan-curve.Control.Speed: 2 -> 1",          "fan-curve.Model: \"KOV-FAN\" -> \"X\"",
      "fan-curve.Points[0].Temperature: 30 -> 5", "fan-curve.Points[0].Duty: 40 -> 6",
      "fan-curve.Points[1].Duty: 80 -> 70"};
  EXPECT_EQ(Lines, Expected);
  EXPECT_TRUE(kov::kovdb::TypedValueDifferences(Types, "FAN_CURVE", Base, Base, "x").empty());
}

TEST(BoardTypes, ApplySet_BadPaths_RefusedWithThePathAndTheRule) {
  BoardTypeSet Types = Fixture();
  std::vector<uint8_t> Bytes = kov::kovdb::EncodeTypedValue(Types, "FAN_CURVE", CURVE, "value");
  Json Base = *kov::kovdb::DecodeTypedValue(Types, "FAN_CURVE", Bytes.data(), Bytes.size());
  // The rows cover paths that name nothing, a missing or misplaced index, a reserved field and
  // values out of range. Speed holds 0 to 3, so 9 is refused. Reserved is refused even for 0, the
  // one value it may hold.
  struct Case {
    const char *Path;
    const char *Value;
    const char *Expected;
  } Cases[] = {
      {"Points[9].Duty", "1",
       "set[\"Points[9].Duty\"]: index 9 is past the end of Points (2 elements"},
      {"Points[1].Speed", "1",
       "set[\"Points[1].Speed\"]: names no field: FAN_POINT has no field \"Speed\""},
      {"Fan", "1", "names no field: FAN_CURVE has no field \"Fan\""},
      {"Points.Duty", "1", "Points is an array: give an index"},
      {"Mode[0]", "1", "Mode is not an array"},
      {"Reserved", "0", "field \"Reserved\" is reserved"},
      {"Control.Turbo", "1", "Control has no flag \"Turbo\""},
      {"Control.Speed", "9", "set[\"Control.Speed\"]: number 9 is out of range"},
      {"Points[1].Duty", "256", "set[\"Points[1].Duty\"]: number 256 is out of range"},
      {"Mode", "\"Turbo\"", "set[\"Mode\"]: \"Turbo\" is not a value of FAN_MODE"},
      {"Points[x]", "1", "expected an index like [2] after Points"},
      {"", "1", "is not a field path"},
  };
  for (const Case &Each : Cases) {
    // Each set holds a single path, so the error can come only from that row.
    Json Set = Json::object();
    Set[Each.Path] = Json::parse(Each.Value);
    std::string Error =
        ErrorOf([&] { kov::kovdb::ApplyTypedSet(Types, "FAN_CURVE", Base, Set, "set"); });
    EXPECT_NE(Error.find(Each.Expected), std::string::npos) << Each.Path << "\n  got: " << Error;
  }
}

} // namespace
