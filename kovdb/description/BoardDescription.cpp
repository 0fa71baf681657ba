/*
 * Turns the JSON text of a board description into a checked BoardDescription or FamilyDescription
 * and answers queries on the result. LoadBoardDescription reads the file and hands its text to
 * ParseBoardDescription, which parses it, lets BoardReader check the format and version, and then
 * reads either a single board or a family. The first broken rule leaves the reader as a JsonError
 * that becomes the result's error text, so a caller gets a complete description or a message. A
 * version-1 board is also wrapped as a one-SKU family. The FamilyDescription methods afterwards
 * map an ID to a SKU and a SKU to a board with its effective blobs.
 */
#include "kovdb/description/BoardDescription.h"

#include "firmware/include/ConfigDatabase.h"
#include "kovdb/description/JsonDocument.h"
#include "kovdb/io/Io.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <initializer_list>

namespace kov::kovdb {

using namespace document;

namespace {

// ---- The reader of the members -----------------------------------------------------------------

// Reads a board from a parsed document. Every message names the member's path and, for a
// scalar value, the value as the file has it.
class BoardReader : private Reader {
public:
  // Both arguments are kept by reference, not copied, so the parsed document and the directory
  // string must outlive the reader. A temporary string passed as BaseDirectory would be gone by
  // the time ReadFileBlob uses it.
  BoardReader(const Parsed &Document, const std::string &BaseDirectory)
      : Reader(&Document), Document(Document), BaseDirectory(BaseDirectory) {}

  // The document's format version, 1 or 2, after its "format" member is checked.
  unsigned ReadVersion() const {
    const Json &Root = Document.Root;
    RequireObject(Root, "(top level)");
    // The format name is checked before the version, so that some other JSON document is refused
    // for its format and not for a version number that means something else there.
    if (!Root.contains("format") || !Root["format"].is_string() ||
        Root["format"].get<std::string>() != BOARD_FORMAT_NAME) {
      std::string Given = Root.contains("format") ? ", got " + Got(Root["format"], "format") : "";
      Fail("format", std::string("expected \"format\": \"") + BOARD_FORMAT_NAME + "\"" + Given);
    }
    if (!Root.contains("version")) {
      Fail("version", "missing member \"version\"");
    }
    // Read as an integer of at most 32 bits, so the cast at the end loses nothing. ReadInteger
    // also takes the string form, so "version": "2" counts as 2.
    uint64_t Version = ReadInteger(Root["version"], "version", 32, false);
    if (Version < 1 || Version > BOARD_FORMAT_VERSION) {
      Fail("version", "version " + WrittenText("version") + " is not supported (this kovdb reads " +
                          "versions 1 to " + std::to_string(BOARD_FORMAT_VERSION) + ")");
    }
    return static_cast<unsigned>(Version);
  }

  // Reads a version-1 document; ReadVersion must have returned 1 first, since nothing here looks
  // at the version again. The types are read before the blobs because a typed blob is encoded
  // through them, and the size check comes last because it needs the bytes of every blob.
  BoardDescription Read() {
    const Json &Root = Document.Root;
    RequireOnlyMembers(
        Root, "(top level)",
        {"$schema", "format", "version", "description", "types", "sku", "blobs", "boardModule"},
        "a version-1 board has \"format\", \"version\", \"sku\", \"blobs\" and "
        "optional \"description\", \"types\" and \"$schema\"");
    BoardDescription Board;
    if (Root.contains("$schema")) {
      RequireString(Root["$schema"], "$schema");
    }
    if (Root.contains("description")) {
      Board.Description = RequireString(Root["description"], "description");
    }
    if (Root.contains("types")) {
      Board.Types = ReadBoardTypes(Root["types"], "types");
    }
    // Points into the local Board, so it serves only the ReadBlob calls made below during this
    // read. ReadTypedBlob dereferences it without a test, which is why it is set even when the
    // document declares no types.
    Types = &Board.Types;
    if (!Root.contains("sku")) {
      Fail("sku", "missing member \"sku\"");
    }
    ReadSku(Root["sku"], &Board);
    if (!Root.contains("blobs")) {
      Fail("blobs", "missing member \"blobs\"");
    }
    const Json &Blobs = Root["blobs"];
    if (!Blobs.is_array()) {
      Fail("blobs", "expected an array, got " + Got(Blobs, "blobs"));
    }
    // The index goes into the element's path for messages and also into the label "blob N" that a
    // blob without a label gets.
    for (size_t Index = 0; Index < Blobs.size(); ++Index) {
      Board.Blobs.push_back(
          ReadBlob(Blobs[Index], Element("blobs", Index), Index, BlobRole::Board));
    }
    CheckPublishable(Board, "blobs");
    return Board;
  }

  // Reads a version-2 document in the order in which the parts depend on each other. The defaults
  // need the types; a SKU needs the identification to bound its IDs and the defaults to resolve
  // labels; the fallback needs the SKUs it names; and CheckIds needs the fallback, the one SKU
  // that may have no IDs. Moving a step up would make it check against values not yet read.
  FamilyDescription ReadFamily() const {
    const Json &Root = Document.Root;
    RequireOnlyMembers(Root, "(top level)",
                       {"$schema", "format", "version", "description", "types", "identify",
                        "defaults", "skus", "fallback", "boardModule"},
                       "a version-2 board has \"format\", \"version\", \"identify\", \"skus\" and "
                       "optional \"description\", \"types\", \"defaults\", \"fallback\" and "
                       "\"$schema\"");
    FamilyDescription Family;
    Family.Version = 2;
    if (Root.contains("$schema")) {
      RequireString(Root["$schema"], "$schema");
    }
    if (Root.contains("description")) {
      Family.Description = RequireString(Root["description"], "description");
    }
    if (Root.contains("types")) {
      Family.Types = ReadBoardTypes(Root["types"], "types");
    }
    // The member is mutable because this const method sets it. It has to be set before the first
    // ReadBlob or ReadSetBlob, both of which may encode typed values through it.
    Types = &Family.Types;
    if (!Root.contains("identify")) {
      Fail("identify", "missing member \"identify\"");
    }
    Family.Identify = ReadIdentify(Root["identify"]);
    if (Root.contains("defaults")) {
      const Json &Defaults = Root["defaults"];
      if (!Defaults.is_array()) {
        Fail("defaults", "expected an array of blobs, got " + Got(Defaults, "defaults"));
      }
      for (size_t Index = 0; Index < Defaults.size(); ++Index) {
        std::string Place = Element("defaults", Index);
        BoardBlob Blob = ReadBlob(Defaults[Index], Place, Index, BlobRole::Default);
        // SKUs refer to defaults by label alone, and the lookups take the first match, so a second
        // default with the same label could never be replaced or removed.
        for (size_t Earlier = 0; Earlier < Family.Defaults.size(); ++Earlier) {
          if (Family.Defaults[Earlier].Label == Blob.Label) {
            Fail(Member(Place, "label"),
                 "label \"" + Printable(Blob.Label) + "\" is also the label of defaults[" +
                     std::to_string(Earlier) + "]: the labels of the defaults are unique");
          }
        }
        Family.Defaults.push_back(std::move(Blob));
      }
    }
    if (!Root.contains("skus")) {
      Fail("skus", "missing member \"skus\"");
    }
    const Json &Skus = Root["skus"];
    if (!Skus.is_array() || Skus.empty()) {
      Fail("skus", "expected an array of at least one SKU, got " +
                       (Skus.is_array() ? std::string("an empty array") : Got(Skus, "skus")));
    }
    for (size_t Index = 0; Index < Skus.size(); ++Index) {
      Family.Skus.push_back(ReadFamilySku(Skus[Index], Element("skus", Index), Family));
    }
    // Must run before the fallback is resolved: ReadFallback takes the first SKU whose name or
    // value matches, which is a clear choice only when names and values are unique.
    CheckSkusDistinct(Family);
    if (Root.contains("fallback")) {
      Family.Fallback = ReadFallback(Root["fallback"], Family);
    }
    CheckIds(Family);
    return Family;
  }

private:
  // Marked noreturn because ReadInteger ends with a call to it and has no return statement there.
  [[noreturn]] void OutOfRange(const std::string &Place, unsigned Bits, bool AllowNegative) const {
    Fail(Place, "value " + WrittenText(Place) + " is out of range: " + std::to_string(Bits) +
                    " bits hold " +
                    IntegerRangeText(Bits, AllowNegative ? IntegerKind::EitherSign
                                                         : IntegerKind::Unsigned));
  }

  // An integer given as a JSON number or as a string in decimal or 0x hex. Negative values are
  // accepted down to -2^(Bits-1) when AllowNegative, and stored as their two's complement.
  uint64_t ReadInteger(const Json &Value, const std::string &Place, unsigned Bits,
                       bool AllowNegative) const {
    // With Bits 8, AllowNegative makes the accepted range -128 to 255, otherwise it is 0 to 255.
    // The kind of fault decides the message, so each refusal says what is wrong with the value as
    // the file has it.
    const IntegerValue Read = ReadIntegerValue(
        Value, Bits, AllowNegative ? IntegerKind::EitherSign : IntegerKind::Unsigned);
    // Fail does not come back, so the cases that end in it need no break. Only the two faults
    // about size leave the switch, to share the message of OutOfRange below it.
    switch (Read.Fault) {
    case IntegerFault::None:
      return Read.Value;
    case IntegerFault::Fraction:
      if (WrittenAsInteger(Place)) {
        // Digits beyond 64 bits, which the parser could only keep as a double.
        OutOfRange(Place, Bits, AllowNegative);
      }
      Fail(Place, "expected an integer, got " + Got(Value, Place));
    case IntegerFault::NotNumber:
      Fail(Place, "expected an integer, got " + Got(Value, Place));
    case IntegerFault::NotDigits:
      Fail(Place, WrittenText(Place) + " is not an integer (write 42, \"42\" or \"0x2A\")");
    case IntegerFault::Negative:
      Fail(Place, "value " + WrittenText(Place) + " is negative, which is not allowed here");
    case IntegerFault::DigitsBeyond64Bits:
    case IntegerFault::OutOfRange:
      break;
    }
    OutOfRange(Place, Bits, AllowNegative);
  }

  EFI_GUID ReadGuidMember(const Json &Value, const std::string &Place) const {
    const std::string &Text = RequireString(Value, Place);
    std::optional<EFI_GUID> Guid = ParseGuid(Text);
    if (!Guid) {
      Fail(Place, WrittenText(Place) + " is not a GUID (expected 8-4-4-4-12 hex digits, like "
                                       "C1176733-159F-42D5-BCB9-320660B17310)");
    }
    return *Guid;
  }

  // Appends the bytes of one hex text to Bytes, skipping blanks, colons, dashes and commas.
  // Pending holds the high digit of a byte until its low digit comes, and is -1 between bytes:
  // "1A:2b" gives 1A at the second digit and 2B at the fourth. A separator leaves Pending alone,
  // so "1 A" is also the byte 1A. A "0x" prefix is refused at its 'x', and an empty text appends
  // nothing.
  void AppendHex(const std::string &Text, const std::string &Place,
                 std::vector<uint8_t> *Bytes) const {
    int Pending = -1;
    size_t DigitCount = 0;
    for (size_t Position = 0; Position < Text.size(); ++Position) {
      char Character = Text[Position];
      if (Character == ' ' || Character == '\t' || Character == '\n' || Character == '\r' ||
          Character == ':' || Character == '-' || Character == ',') {
        continue;
      }
      int Digit = -1;
      if (Character >= '0' && Character <= '9') {
        Digit = Character - '0';
      } else if (Character >= 'a' && Character <= 'f') {
        Digit = Character - 'a' + 10;
      } else if (Character >= 'A' && Character <= 'F') {
        Digit = Character - 'A' + 10;
      }
      if (Digit < 0) {
        // The position in the message counts from 1 and includes the separators, so it can be
        // counted off in the text as written.
        Fail(Place, "'" + Printable(std::string(1, Character)) + "' at character " +
                        std::to_string(Position + 1) + " of " + WrittenText(Place) +
                        " is not a hex digit");
      }
      ++DigitCount;
      if (Pending < 0) {
        Pending = Digit;
      } else {
        Bytes->push_back(static_cast<uint8_t>((Pending << 4) | Digit));
        Pending = -1;
      }
    }
    // A digit still waiting means the count was odd: "1A2" stores 1A and leaves the 2 without a
    // partner. Without this check the last digit would be dropped silently.
    if (Pending >= 0) {
      Fail(Place, "odd number of hex digits (" + std::to_string(DigitCount) + ") in " +
                      WrittenText(Place) + ": every byte takes two");
    }
  }

  // Takes one string or an array of strings whose bytes are joined in order. An empty string or
  // array gives no bytes here and is refused later, by ReadBlob's check for empty blobs.
  std::vector<uint8_t> ReadHexBytes(const Json &Value, const std::string &Place) const {
    std::vector<uint8_t> Bytes;
    if (Value.is_string()) {
      AppendHex(Value.get_ref<const std::string &>(), Place, &Bytes);
    } else if (Value.is_array()) {
      // Lines of one hex text; a byte may not be split across two lines.
      for (size_t Index = 0; Index < Value.size(); ++Index) {
        std::string LinePlace = Element(Place, Index);
        AppendHex(RequireString(Value[Index], LinePlace), LinePlace, &Bytes);
      }
    } else {
      Fail(Place, "expected a string or an array of strings, got " + Got(Value, Place));
    }
    return Bytes;
  }

  // Encodes the integers of "values" one after another, least significant byte first, in Width / 8
  // bytes each. At width 16, 0x1234 becomes 34 12, and -2, held in two's complement, becomes FE
  // FF. The width is handed back because ReadBlob shows it in the blob's source text.
  std::vector<uint8_t> ReadValues(const Json &Blob, const std::string &Place,
                                  unsigned *Width) const {
    if (!Blob.contains("width")) {
      Fail(Place, "\"values\" needs a \"width\" in bits: 8, 16, 32 or 64");
    }
    const Json &WidthValue = Blob["width"];
    std::string WidthPlace = Member(Place, "width");
    // The width has to be a JSON number; the string form that the integers themselves may use is
    // not taken here.
    if (!WidthValue.is_number_integer() && !WidthValue.is_number_unsigned()) {
      Fail(WidthPlace, "expected 8, 16, 32 or 64, got " + Got(WidthValue, WidthPlace));
    }
    bool Known = false;
    for (unsigned Bits : {8u, 16u, 32u, 64u}) {
      // The JSON parser keeps non-negative integers as unsigned, so a negative width fails this
      // test and gets the message below instead of being converted to a huge number.
      if (WidthValue.is_number_unsigned() && WidthValue.get<uint64_t>() == Bits) {
        Known = true;
        *Width = Bits;
      }
    }
    if (!Known) {
      Fail(WidthPlace, "width " + WrittenText(WidthPlace) + " is not one of 8, 16, 32, 64 (bits)");
    }
    const Json &Values = Blob["values"];
    std::string ValuesPlace = Member(Place, "values");
    if (!Values.is_array()) {
      Fail(ValuesPlace, "expected an array of integers, got " + Got(Values, ValuesPlace));
    }
    std::vector<uint8_t> Bytes;
    for (size_t Index = 0; Index < Values.size(); ++Index) {
      // Negative numbers are allowed, and ReadInteger has already refused what does not fit the
      // width. The loop below therefore cuts off nothing but the sign extension of a negative
      // value.
      uint64_t Value = ReadInteger(Values[Index], Element(ValuesPlace, Index), *Width, true);
      for (unsigned Shift = 0; Shift < *Width; Shift += 8) {
        Bytes.push_back(static_cast<uint8_t>(Value >> Shift));
      }
    }
    return Bytes;
  }

  // Reads a blob from a file. A relative name is taken from BaseDirectory, which for a loaded file
  // is the directory of the description, so a description and its blob files can move together.
  // With an empty BaseDirectory the name stays relative to the working directory. Shown receives
  // the resolved path, which ReadBlob keeps as the blob's FilePath.
  std::vector<uint8_t> ReadFileBlob(const Json &Value, const std::string &Place,
                                    std::string *Shown) const {
    const std::string &Name = RequireString(Value, Place);
    if (Name.empty()) {
      Fail(Place, "the file name is empty");
    }
    std::filesystem::path Path(Name);
    if (Path.is_relative() && !BaseDirectory.empty()) {
      Path = std::filesystem::path(BaseDirectory) / Path;
    }
    *Shown = Path.string();
    std::vector<uint8_t> Bytes;
    std::string Problem;
    if (!ReadInputFile(Path.string(), InputKind::BlobFile, Bytes, Problem)) {
      Fail(Place, "cannot read '" + Printable(Path.string()) + "': " + Problem);
    }
    return Bytes;
  }

  // A typed blob's bytes from its "type" and "value".
  void ReadTypedBlob(const Json &Blob, const std::string &Place, BoardBlob *Result) const {
    if (!Blob.contains("value")) {
      Fail(Place, "a blob with \"type\" gives its \"value\"");
    }
    Result->Type = RequireString(Blob["type"], Member(Place, "type"));
    if (Types->Find(Result->Type) == nullptr) {
      Fail(Member(Place, "type"),
           "unknown type \"" + Printable(Result->Type) + "\" (declare it under \"types\")");
    }
    // The value is turned into bytes first and then decoded back, so Value and Bytes describe the
    // same thing whatever notation the document used. ReadSetBlob later applies its changes to
    // this decoded value. The dereference relies on the bytes having just been encoded under the
    // same type.
    Result->Bytes = EncodeTypedValue(*Types, Result->Type, Blob["value"], Member(Place, "value"));
    Result->Value =
        *DecodeTypedValue(*Types, Result->Type, Result->Bytes.data(), Result->Bytes.size());
    Result->Source = "type " + Result->Type;
  }

  // A SKU's blob that changes fields of a default's typed value: the default with "set"
  // applied, under the default's label, GUID and type.
  BoardBlob ReadSetBlob(const Json &Blob, const std::string &Place,
                        const FamilyDescription &Family) const {
    // "add" is not among the members: a blob with "set" always bears the label of a default, so it
    // can only replace that default and never add a blob.
    RequireOnlyMembers(Blob, Place, {"label", "set"},
                       "a blob that changes fields of a default has \"label\" and \"set\" only: "
                       "its GUID and type are the default's");
    if (!Blob.contains("label")) {
      Fail(Place, "missing member \"label\" (\"set\" changes the default of that label)");
    }
    const std::string LabelPlace = Member(Place, "label");
    const std::string &Label = RequireString(Blob["label"], LabelPlace);
    const BoardBlob *Default = nullptr;
    size_t DefaultIndex = 0;
    for (size_t Index = 0; Index < Family.Defaults.size() && Default == nullptr; ++Index) {
      if (Family.Defaults[Index].Label == Label) {
        Default = &Family.Defaults[Index];
        DefaultIndex = Index;
      }
    }
    if (Default == nullptr) {
      Fail(LabelPlace, "\"set\" changes fields of a default, but label \"" + Printable(Label) +
                           "\" names no default" + LabelsText(Family.Defaults));
    }
    const std::string SetPlace = Member(Place, "set");
    // A default given as hex, text, values or a file has an empty Type, and so no fields that
    // "set" could name.
    if (Default->Type.empty()) {
      Fail(SetPlace, "default \"" + Printable(Label) + "\" (defaults[" +
                         std::to_string(DefaultIndex) +
                         "]) has no type: \"set\" changes fields of a typed value");
    }
    // Works on a copy, because the default in Family stays in force for the other SKUs. Label,
    // GUID and type come with the copy; value, bytes and source are then replaced. The bytes are
    // encoded again from the whole changed value, so fields that "set" does not mention keep the
    // default's content.
    BoardBlob Result = *Default;
    Result.Value = ApplyTypedSet(*Types, Default->Type, Default->Value, Blob["set"], SetPlace);
    Result.Set = Blob["set"];
    Result.Bytes = EncodeTypedValue(*Types, Default->Type, Result.Value, SetPlace);
    Result.Source =
        "type " + Default->Type + ", set on defaults[" + std::to_string(DefaultIndex) + "]";
    return Result;
  }

  // What a blob is part of: a version-1 board, the defaults of a family, or a family's SKU.
  enum class BlobRole { Board, Default, Sku };

  // One blob at Place (the Index-th of its array). In a family its label is required; a SKU's
  // blob may also say "add": true (read by ReadFamilySku).
  BoardBlob ReadBlob(const Json &Blob, const std::string &Place, size_t Index,
                     BlobRole Role) const {
    RequireObject(Blob, Place);
    // Only a SKU's blob may say "add"; in the defaults or in a version-1 board it is refused as an
    // unknown member.
    if (Role == BlobRole::Sku) {
      RequireOnlyMembers(
          Blob, Place,
          {"label", "guid", "hex", "text", "values", "width", "file", "type", "value", "add"},
          "a SKU's blob has \"label\", \"guid\", one of \"hex\", \"text\", "
          "\"values\" with \"width\", \"file\" or \"type\" with \"value\", and an "
          "optional \"add\"; or \"label\" and \"set\"");
    } else {
      RequireOnlyMembers(
          Blob, Place, {"label", "guid", "hex", "text", "values", "width", "file", "type", "value"},
          "a blob has \"guid\", an optional \"label\" and one of \"hex\", \"text\", "
          "\"values\" with \"width\", \"file\", or \"type\" with \"value\"");
    }
    BoardBlob Result;
    // This label by position survives only in a version-1 board. In a family a missing label is an
    // error just below, since labels are what tie a SKU's blobs to the defaults.
    Result.Label = "blob " + std::to_string(Index);
    if (Blob.contains("label")) {
      Result.Label = RequireString(Blob["label"], Member(Place, "label"));
      if (Role != BlobRole::Board && Result.Label.empty()) {
        Fail(Member(Place, "label"), "the label is empty");
      }
    } else if (Role != BlobRole::Board) {
      Fail(Place, "missing member \"label\" (in a board family every blob has a label: a SKU "
                  "replaces or removes a default by its label)");
    }
    if (!Blob.contains("guid")) {
      Fail(Place, "missing member \"guid\"");
    }
    Result.Guid = ReadGuidMember(Blob["guid"], Member(Place, "guid"));

    // These are the members that can supply the bytes. "width" and "value" are left out because
    // they only accompany "values" and "type"; counting them would refuse every correct blob of
    // those two kinds.
    const char *Kinds[] = {"hex", "text", "values", "file", "type"};
    int KindCount = 0;
    for (const char *Kind : Kinds) {
      KindCount += Blob.contains(Kind) ? 1 : 0;
    }
    if (KindCount != 1) {
      Fail(Place, KindCount == 0 ? "no bytes: give one of \"hex\", \"text\", \"values\", \"file\" "
                                   "or \"type\" with \"value\""
                                 : "give only one of \"hex\", \"text\", \"values\", \"file\" and "
                                   "\"type\"");
    }
    // The reverse cases, "type" without "value" and "values" without "width", are caught in
    // ReadTypedBlob and ReadValues. Here only the stray companions remain, such as a "width"
    // beside "hex".
    if (Blob.contains("value") && !Blob.contains("type")) {
      Fail(Member(Place, "value"), "\"value\" belongs to \"type\"");
    }
    if (Blob.contains("width") && !Blob.contains("values")) {
      Fail(Member(Place, "width"), "\"width\" belongs to \"values\"");
    }
    if (Blob.contains("type")) {
      ReadTypedBlob(Blob, Place, &Result);
    } else if (Blob.contains("hex")) {
      Result.Bytes = ReadHexBytes(Blob["hex"], Member(Place, "hex"));
      Result.Source = "hex";
    } else if (Blob.contains("text")) {
      const std::string &Text = RequireString(Blob["text"], Member(Place, "text"));
      Result.Bytes.assign(Text.begin(), Text.end());
      Result.Source = "text";
    } else if (Blob.contains("values")) {
      unsigned Width = 0;
      Result.Bytes = ReadValues(Blob, Place, &Width);
      Result.Source = "values/" + std::to_string(Width);
    } else {
      std::string Shown;
      Result.Bytes = ReadFileBlob(Blob["file"], Member(Place, "file"), &Shown);
      Result.Source = "file " + Shown;
      Result.FilePath = Shown;
    }
    // Checked once after all forms, since an empty hex text, an empty "values" array, an empty
    // string and an empty file all end up here with no bytes.
    if (Result.Bytes.empty()) {
      Fail(Place, "the blob is empty: the database stores blobs of at least one byte");
    }
    return Result;
  }

  // A SKU's database record: "value", and optional "guid" and "name".
  void ReadSkuRecord(const Json &Sku, const std::string &Place, uint32_t *Value,
                     std::optional<EFI_GUID> *Guid, std::optional<std::string> *Name) const {
    if (!Sku.contains("value")) {
      Fail(Place, "missing member \"value\"");
    }
    *Value = static_cast<uint32_t>(ReadInteger(Sku["value"], Member(Place, "value"), 32, false));
    // GUID and name are written only if the document has them, so an absent member stays an empty
    // optional and can be told apart from an empty name.
    if (Sku.contains("guid")) {
      *Guid = ReadGuidMember(Sku["guid"], Member(Place, "guid"));
    }
    if (Sku.contains("name")) {
      const std::string NamePlace = Member(Place, "name");
      const std::string &Text = RequireString(Sku["name"], NamePlace);
      // Read as unsigned char, so that a byte of 0x80 or more compares as such; as a signed char
      // it would be negative and pass the test. With ASCII alone, the size tested below is also
      // the number of characters.
      for (unsigned char Character : Text) {
        if (Character == 0 || Character >= 0x80) {
          Fail(NamePlace,
               WrittenText(NamePlace) + ": the name must be ASCII without NUL characters");
        }
      }
      // One place of SKU_NAME_SIZE is kept back, so a name of exactly SKU_NAME_SIZE characters is
      // already too long.
      if (Text.size() > SKU_NAME_SIZE - 1) {
        Fail(NamePlace, WrittenText(NamePlace) + " has " + std::to_string(Text.size()) +
                            " characters; a SKU name holds at most " +
                            std::to_string(SKU_NAME_SIZE - 1));
      }
      *Name = Text;
    }
  }

  void ReadSku(const Json &Sku, BoardDescription *Board) const {
    RequireObject(Sku, "sku");
    RequireOnlyMembers(Sku, "sku", {"value", "guid", "name"},
                       "a SKU has \"value\" and optional \"guid\" and \"name\"");
    ReadSkuRecord(Sku, "sku", &Board->SkuValue, &Board->SkuGuid, &Board->SkuName);
  }

  // Refuses a board whose database block would not fit a HOB.
  static void CheckPublishable(const BoardDescription &Board, const std::string &Place) {
    // By the figures in the message the limit is 65535 - 24 = 65511 bytes. A board with one blob
    // spends 68 + 36 = 104 of them on the headers, so that blob may have at most 65407 bytes. Each
    // further blob costs 36 bytes beyond its own content.
    uint64_t BlockSize = PublishedBlockSize(Board);
    if (!Board.Blobs.empty() && BlockSize > DATABASE_HOB_MAX_TOTAL_SIZE) {
      Fail(Place, "the database cannot be published: its block takes " + std::to_string(BlockSize) +
                      " bytes (68 + 36 x " + std::to_string(Board.Blobs.size()) +
                      " + the blobs), more than the limit " +
                      std::to_string(DATABASE_HOB_MAX_TOTAL_SIZE) +
                      " (0xFFFF - 24) that a HOB's 16-bit length allows");
    }
  }

  // ---- the identification ----

  uint32_t ReadMember(const Json &Object, const std::string &Place, const char *Name,
                      uint64_t Highest, const std::string &Why) const {
    // Reads a required member that may be 0 to Highest inclusive. Why completes the message for a
    // value above Highest; a caller that passes 0xFFFFFFFF can leave it empty, because ReadInteger
    // has already refused anything beyond 32 bits.
    if (!Object.contains(Name)) {
      Fail(Place, std::string("missing member \"") + Name + "\"");
    }
    const std::string MemberPlace = Member(Place, Name);
    uint64_t Value = ReadInteger(Object[Name], MemberPlace, 32, false);
    if (Value > Highest) {
      Fail(MemberPlace,
           "value " + WrittenText(MemberPlace) + " is above " + Hex(Highest) + ": " + Why);
    }
    return static_cast<uint32_t>(Value);
  }

  // The width of the hardware read. Unlike the width of a blob's values it cannot be 64, since IDs
  // have 32 bits, and it may be written as a string because it goes through ReadInteger.
  uint32_t ReadWidth(const Json &Object, const std::string &Place) const {
    const std::string WidthPlace = Member(Place, "width");
    if (!Object.contains("width")) {
      Fail(Place, "missing member \"width\" (8, 16 or 32 bits)");
    }
    uint64_t Width = ReadInteger(Object["width"], WidthPlace, 32, false);
    if (Width != 8 && Width != 16 && Width != 32) {
      Fail(WidthPlace, "width " + WrittenText(WidthPlace) + " is not one of 8, 16, 32 (bits)");
    }
    return static_cast<uint32_t>(Width);
  }

  // "mask" (default: every bit of the width) and "shift" (default 0).
  void ReadMaskShift(const Json &Object, const std::string &Place,
                     IdentifyDescription *Identify) const {
    // Relies on Identify->Width being set before the call, which is why the callers read or assign
    // the width first. Width 8 gives 0x100 - 1 = 0xFF, width 16 gives 0xFFFF, and width 32 takes
    // the constant.
    const uint64_t WidthMask =
        Identify->Width >= 32 ? 0xFFFFFFFFu : (UINT64_C(1) << Identify->Width) - 1;
    Identify->Mask = static_cast<uint32_t>(WidthMask);
    if (Object.contains("mask")) {
      const std::string MaskPlace = Member(Place, "mask");
      uint64_t Mask = ReadInteger(Object["mask"], MaskPlace, 32, false);
      if (Mask == 0) {
        Fail(MaskPlace, "mask 0 leaves no bit of the value: every board would read ID 0");
      }
      // Refuses mask bits that the read can never deliver: mask 0x1FF at width 8 has 0x100 left
      // over outside 0xFF.
      if ((Mask & ~WidthMask) != 0) {
        Fail(MaskPlace, "mask " + WrittenText(MaskPlace) + " has bits above the " +
                            std::to_string(Identify->Width) + "-bit value read (" + Hex(WidthMask) +
                            ")");
      }
      Identify->Mask = static_cast<uint32_t>(Mask);
    }
    Identify->Shift = 0;
    if (Object.contains("shift")) {
      const std::string ShiftPlace = Member(Place, "shift");
      uint64_t Shift = ReadInteger(Object["shift"], ShiftPlace, 32, false);
      // Has to come before the shift of the mask below: the width is at most 32, so a shift that
      // passes is at most 31, and shifting a 32-bit value by 32 or more would be undefined.
      if (Shift >= Identify->Width) {
        Fail(ShiftPlace, "shift " + WrittenText(ShiftPlace) + " is not below the width " +
                             std::to_string(Identify->Width) + ": no bit would be left");
      }
      // Mask 0xF0 with shift 4 leaves 0xF, so IDs 0 to 15 can be read. Mask 0x0F with shift 4
      // leaves 0 and is refused, as no two boards could be told apart.
      if ((Identify->Mask >> Shift) == 0) {
        Fail(ShiftPlace, "shift " + WrittenText(ShiftPlace) + " moves every bit of mask " +
                             Hex(Identify->Mask) + " out: every board would read ID 0");
      }
      Identify->Shift = static_cast<uint32_t>(Shift);
    }
  }

  // Every source's name, quoted, the last one after Last: "\"fixed\", ... Last \"fw-cfg\"".
  static std::string SourceNames(const char *Last) {
    std::string Text;
    // The cast needs the IdSource values to run from 0 without gaps up to BOARD_ID_SOURCE_COUNT -
    // 1. The separator goes before each name but the first, and Last takes its place before the
    // final one.
    for (uint32_t Source = 0; Source < BOARD_ID_SOURCE_COUNT; ++Source) {
      Text += Source == 0 ? "" : Source + 1 == BOARD_ID_SOURCE_COUNT ? Last : ", ";
      Text += std::string("\"") + IdSourceName(static_cast<IdSource>(Source)) + "\"";
    }
    return Text;
  }

  IdentifyDescription ReadIdentify(const Json &Object) const {
    const std::string Place = "identify";
    RequireObject(Object, Place);
    if (!Object.contains("source")) {
      Fail(Place, "missing member \"source\" (" + SourceNames(" or ") + ")");
    }
    const std::string SourcePlace = Member(Place, "source");
    const std::optional<IdSource> Source =
        IdSourceOfName(RequireString(Object["source"], SourcePlace));
    if (!Source) {
      Fail(SourcePlace, WrittenText(SourcePlace) + " is not one of " + SourceNames(", "));
    }
    IdentifyDescription Identify;
    Identify.Source = *Source;
    // Each source has its own list of members, so the source is settled first and a member that
    // belongs to another source is refused. Address means something different in each case: the ID
    // itself, a port, a CMOS offset or a packed PCI address. For a fw_cfg file it is not set; the
    // name is stored instead.
    switch (*Source) {
    case IdSource::Fixed:
      RequireOnlyMembers(Object, Place, {"source", "id"}, "a fixed identification has \"id\"");
      Identify.Address = ReadMember(Object, Place, "id", 0xFFFFFFFFu, "");
      break;
    case IdSource::Io:
      RequireOnlyMembers(Object, Place, {"source", "port", "width", "mask", "shift"},
                         "an io identification has \"port\", \"width\" and optional \"mask\" and "
                         "\"shift\"");
      Identify.Address = ReadMember(Object, Place, "port", 0xFFFF, "io ports are 16 bits");
      Identify.Width = ReadWidth(Object, Place);
      ReadMaskShift(Object, Place, &Identify);
      break;
    case IdSource::Cmos:
      RequireOnlyMembers(Object, Place, {"source", "offset", "mask", "shift"},
                         "a cmos identification has \"offset\" and optional \"mask\" and "
                         "\"shift\"");
      Identify.Address = ReadMember(Object, Place, "offset", 0xFF, "CMOS offsets are 0 to 0xFF");
      // A CMOS read is always 8 bits, so "width" is not an accepted member here, but ReadMaskShift
      // still needs the width to bound mask and shift.
      Identify.Width = 8;
      ReadMaskShift(Object, Place, &Identify);
      break;
    case IdSource::Pci: {
      RequireOnlyMembers(
          Object, Place,
          {"source", "bus", "device", "function", "offset", "width", "mask", "shift"},
          "a pci identification has \"bus\", \"device\", \"function\", \"offset\", "
          "\"width\" and optional \"mask\" and \"shift\"");
      const uint32_t Bus = ReadMember(Object, Place, "bus", 0xFF, "buses are 0 to 0xFF");
      const uint32_t Device = ReadMember(Object, Place, "device", 31, "devices are 0 to 31");
      const uint32_t Function = ReadMember(Object, Place, "function", 7, "functions are 0 to 7");
      const uint32_t Offset = ReadMember(Object, Place, "offset", 0xFF,
                                         "configuration space through 0xCF8 ends at 0xFF");
      Identify.Width = ReadWidth(Object, Place);
      // The offset must be a multiple of the width in bytes: 0x2E is accepted at width 16, where
      // 0x2E % 2 is 0, and refused at width 32, where 0x2E % 4 is 2.
      if (Offset % (Identify.Width / 8) != 0) {
        Fail(Member(Place, "offset"), "offset " + Hex(Offset) + " is not aligned to the " +
                                          std::to_string(Identify.Width) + "-bit width");
      }
      // Packs the location into one number: offset in bits 0 to 7, function in 8 to 10, device in
      // 11 to 15, bus from 16 up. The limits checked above keep the fields from running into each
      // other. Bus 0, device 31, function 0, offset 0xDC gives 0xF800 | 0xDC = 0xF8DC.
      Identify.Address = Bus << 16 | Device << 11 | Function << 8 | Offset;
      ReadMaskShift(Object, Place, &Identify);
      break;
    }
    case IdSource::FwCfg: {
      RequireOnlyMembers(Object, Place, {"source", "file"}, "a fw-cfg identification has \"file\"");
      if (!Object.contains("file")) {
        Fail(Place, "missing member \"file\" (a fw_cfg file name under opt/)");
      }
      const std::string FilePlace = Member(Place, "file");
      const std::string &File = RequireString(Object["file"], FilePlace);
      // The comparison covers the first four characters, so a name shorter than that fails it as
      // well. The size test refuses the bare prefix "opt/", which names no file.
      if (File.compare(0, 4, "opt/") != 0 || File.size() == 4) {
        Fail(FilePlace, WrittenText(FilePlace) + " is not under opt/ (the fw_cfg files a user "
                                                 "may add are named opt/...)");
      }
      if (File.size() > FW_CFG_FILE_MAX_LENGTH) {
        Fail(FilePlace, WrittenText(FilePlace) + " has " + std::to_string(File.size()) +
                            " characters; a fw_cfg file name holds at most " +
                            std::to_string(FW_CFG_FILE_MAX_LENGTH));
      }
      for (unsigned char Character : File) {
        // The bounds leave 0x21 to 0x7E: the lower one shuts out control characters and the space,
        // the upper one DEL and every non-ASCII byte, which holds because the character is read as
        // unsigned.
        if (Character < 0x21 || Character >= 0x7F || Character == ',') {
          Fail(FilePlace, WrittenText(FilePlace) +
                              ": a fw_cfg file name is printable ASCII without spaces or commas");
        }
      }
      Identify.FwCfgFile = File;
      break;
    }
    }
    return Identify;
  }

  // ---- the SKUs ----

  // "ids": numbers or "A-B" ranges (decimal or 0x hex), each inclusive.
  std::vector<IdRange> ReadIds(const Json &Ids, const std::string &Place,
                               const IdentifyDescription &Identify) const {
    if (!Ids.is_array()) {
      Fail(Place, "expected an array of IDs and \"LOW-HIGH\" ranges, got " + Got(Ids, Place));
    }
    std::vector<IdRange> Result;
    for (size_t Index = 0; Index < Ids.size(); ++Index) {
      IdRange Range;
      Range.Place = Element(Place, Index);
      const Json &Entry = Ids[Index];
      const std::string *Text = Entry.is_string() ? &Entry.get_ref<const std::string &>() : nullptr;
      // A number and a string without a dash both leave Dash at npos and are read as a single ID.
      // Any dash makes the entry a range, so "-5" is taken as a range with nothing before the
      // dash, not as a negative ID.
      const size_t Dash = Text == nullptr ? std::string::npos : Text->find('-');
      if (Dash == std::string::npos) {
        Range.Low = Range.High = static_cast<uint32_t>(ReadInteger(Entry, Range.Place, 32, false));
      } else {
        std::optional<uint64_t> Low = ParseInteger(Text->substr(0, Dash));
        std::optional<uint64_t> High = ParseInteger(Text->substr(Dash + 1));
        // ParseInteger yields up to 64 bits, so the 32-bit bound is tested here, before the casts
        // below would cut the values down.
        if (!Low || !High || *Low > 0xFFFFFFFFu || *High > 0xFFFFFFFFu) {
          Fail(Range.Place, WrittenText(Range.Place) +
                                " is not a range of 32-bit IDs (write \"4-7\" or \"0x10-0x1F\")");
        }
        if (*Low > *High) {
          Fail(Range.Place,
               "range " + WrittenText(Range.Place) + " is empty: its first ID is above its last");
        }
        Range.Low = static_cast<uint32_t>(*Low);
        Range.High = static_cast<uint32_t>(*High);
      }
      // Testing High is enough, as Low is never above it. With mask 0xF0 and shift 4 the largest
      // readable ID is 15, so "12-16" is refused although part of it could match.
      if (Range.High > Identify.MaxId()) {
        Fail(Range.Place, "ID " + std::to_string(Range.High) + " (" + WrittenText(Range.Place) +
                              ") is above " + std::to_string(Identify.MaxId()) + " (" +
                              Hex(Identify.MaxId()) +
                              "), the largest the identification can read (mask >> shift)");
      }
      // A fixed identification yields just the ID in Address, so an entry has to be exactly that
      // ID; a range that merely contains it is refused too.
      if (Identify.Source == IdSource::Fixed &&
          (Range.Low != Identify.Address || Range.High != Identify.Address)) {
        Fail(Range.Place, WrittenText(Range.Place) + " holds an ID other than " +
                              std::to_string(Identify.Address) +
                              ", the only one a fixed identification reads");
      }
      Result.push_back(Range);
    }
    return Result;
  }

  // Reads one SKU and works out its effective blobs from the family's defaults. Removals and blobs
  // are first matched to defaults by label and recorded in ChangedAt and Replacement; only when
  // all are known is the final list put together. The identification and all defaults must already
  // be in Family.
  SkuDescription ReadFamilySku(const Json &Sku, const std::string &Place,
                               const FamilyDescription &Family) const {
    RequireObject(Sku, Place);
    RequireOnlyMembers(Sku, Place, {"ids", "value", "guid", "name", "blobs", "remove"},
                       "a SKU has \"value\", \"ids\" and optional \"guid\", \"name\", \"blobs\" "
                       "and \"remove\"");
    SkuDescription Result;
    Result.Place = Place;
    ReadSkuRecord(Sku, Place, &Result.Value, &Result.Guid, &Result.Name);
    if (Sku.contains("ids")) {
      Result.Ids = ReadIds(Sku["ids"], Member(Place, "ids"), Family.Identify);
    }
    // Which default each SKU change concerns: replaced or removed, and where it was said.
    std::vector<std::string> ChangedAt(Family.Defaults.size());
    // Indexed like the defaults. An empty ChangedAt entry means the SKU keeps that default; a
    // filled one without a Replacement means it was removed.
    std::vector<std::optional<FamilyBlob>> Replacement(Family.Defaults.size());
    auto DefaultOf = [&Family](const std::string &Label) -> std::optional<size_t> {
      for (size_t Index = 0; Index < Family.Defaults.size(); ++Index) {
        if (Family.Defaults[Index].Label == Label) {
          return Index;
        }
      }
      return std::nullopt;
    };
    if (Sku.contains("remove")) {
      const std::string RemovePlace = Member(Place, "remove");
      const Json &Remove = Sku["remove"];
      if (!Remove.is_array()) {
        Fail(RemovePlace, "expected an array of default labels, got " + Got(Remove, RemovePlace));
      }
      for (size_t Index = 0; Index < Remove.size(); ++Index) {
        const std::string EntryPlace = Element(RemovePlace, Index);
        const std::string &Label = RequireString(Remove[Index], EntryPlace);
        std::optional<size_t> Default = DefaultOf(Label);
        if (!Default) {
          Fail(EntryPlace,
               "label \"" + Printable(Label) + "\" names no default" + LabelsText(Family.Defaults));
        }
        // Removals are read before the SKU's blobs, so at this point a filled entry can only come
        // from an earlier line of the same "remove" array.
        if (!ChangedAt[*Default].empty()) {
          Fail(EntryPlace, "default \"" + Printable(Label) + "\" is removed twice (also at " +
                               ChangedAt[*Default] + ")");
        }
        ChangedAt[*Default] = EntryPlace;
        Result.Removed.push_back(Label);
      }
    }
    // Holds all of the SKU's blobs for now, replacements as well as additions, so that a label
    // used twice is found whichever kind the two blobs are. The origin tells them apart later.
    std::vector<FamilyBlob> Added;
    std::vector<bool> AddSaidOf; // of each of Added: the blob says "add": true
    if (Sku.contains("blobs")) {
      const std::string BlobsPlace = Member(Place, "blobs");
      const Json &Blobs = Sku["blobs"];
      if (!Blobs.is_array()) {
        Fail(BlobsPlace, "expected an array of blobs, got " + Got(Blobs, BlobsPlace));
      }
      for (size_t Index = 0; Index < Blobs.size(); ++Index) {
        FamilyBlob Entry;
        Entry.Place = Element(BlobsPlace, Index);
        // "set" chooses the reader. The object test comes first so that an entry of another type
        // goes to ReadBlob, which refuses it with the proper message.
        Entry.Blob = Blobs[Index].is_object() && Blobs[Index].contains("set")
                         ? ReadSetBlob(Blobs[Index], Entry.Place, Family)
                         : ReadBlob(Blobs[Index], Entry.Place, Index, BlobRole::Sku);
        bool AddSaid = false;
        if (Blobs[Index].contains("add")) {
          const std::string AddPlace = Member(Entry.Place, "add");
          if (!Blobs[Index]["add"].is_boolean()) {
            Fail(AddPlace, "expected true or false, got " + Got(Blobs[Index]["add"], AddPlace));
          }
          AddSaid = Blobs[Index]["add"].get<bool>();
        }
        for (const FamilyBlob &Earlier : Added) {
          if (Earlier.Blob.Label == Entry.Blob.Label) {
            Fail(Member(Entry.Place, "label"), "label \"" + Printable(Entry.Blob.Label) +
                                                   "\" is also the label of " + Earlier.Place);
          }
        }
        std::optional<size_t> Default = DefaultOf(Entry.Blob.Label);
        if (Default) {
          // A blob whose label matches a default always replaces it, so a wish to add under that
          // label contradicts itself and is refused instead of one reading being picked.
          if (AddSaid) {
            Fail(Member(Entry.Place, "add"),
                 "\"add\": true, but label \"" + Printable(Entry.Blob.Label) +
                     "\" is that of defaults[" + std::to_string(*Default) +
                     "], which this blob replaces: give the new blob a label of its own");
          }
          // Catches a default that the SKU both removes and supplies again, which works only
          // because the removals have already been recorded.
          if (!ChangedAt[*Default].empty()) {
            Fail(Member(Entry.Place, "label"),
                 "default \"" + Printable(Entry.Blob.Label) + "\" is replaced here and " +
                     (Replacement[*Default] ? "replaced" : "removed") + " at " +
                     ChangedAt[*Default]);
          }
          ChangedAt[*Default] = Entry.Place;
          Entry.Origin = BlobOrigin::Replaced;
          // Stores a copy, because Entry itself is moved into Added just below and must not be
          // read after that.
          Replacement[*Default] = Entry;
        } else {
          Entry.Origin = BlobOrigin::Added;
        }
        Added.push_back(std::move(Entry));
        AddSaidOf.push_back(AddSaid);
      }
    }
    // An addition under the GUID of a default the SKU keeps is most likely a misspelt label.
    for (size_t Which = 0; Which < Added.size(); ++Which) {
      const FamilyBlob &Entry = Added[Which];
      if (Entry.Origin != BlobOrigin::Added) {
        continue;
      }
      for (size_t Index = 0; Index < Family.Defaults.size() && !AddSaidOf[Which]; ++Index) {
        // With a default "logo" under some GUID, a blob "lgoo" with the same GUID is refused while
        // the SKU keeps "logo". It passes if the SKU removes or replaces "logo", or if the blob
        // says "add": true, in which case both are stored.
        if (ChangedAt[Index].empty() && GuidEqual(Family.Defaults[Index].Guid, Entry.Blob.Guid)) {
          Fail(Member(Entry.Place, "label"),
               "label \"" + Printable(Entry.Blob.Label) +
                   "\" names no default, but the blob's GUID is that of defaults[" +
                   std::to_string(Index) + "] (\"" + Printable(Family.Defaults[Index].Label) +
                   "\"), which this SKU keeps: to replace it, use its label; to store both, "
                   "say \"add\": true");
        }
      }
    }
    // Builds the storing order: the defaults keep their places, with replacements put where the
    // default stood, and additions follow in document order. Defaults A, B, C with B removed and
    // the blobs D and A given in that order result in the new A, then C, then D.
    for (size_t Index = 0; Index < Family.Defaults.size(); ++Index) {
      if (Replacement[Index]) {
        Result.Blobs.push_back(*Replacement[Index]);
      } else if (ChangedAt[Index].empty()) {
        FamilyBlob Kept;
        Kept.Blob = Family.Defaults[Index];
        Kept.Origin = BlobOrigin::Default;
        Kept.Place = Element("defaults", Index);
        Result.Blobs.push_back(std::move(Kept));
      }
    }
    for (FamilyBlob &Entry : Added) {
      // Replacements are passed over here, since the loop above has already placed their copies;
      // taking them again would store them twice.
      if (Entry.Origin == BlobOrigin::Added) {
        Result.Blobs.push_back(std::move(Entry));
      }
    }
    // Every SKU is published on its own, so the size limit applies to its effective blobs and not
    // to the family as a whole. Only the blobs are filled in, because PublishedBlockSize looks at
    // nothing else.
    BoardDescription Board;
    for (const FamilyBlob &Entry : Result.Blobs) {
      Board.Blobs.push_back(Entry.Blob);
    }
    CheckPublishable(Board, Place);
    return Result;
  }

  // The end of a message about an unknown label, which lists what could have been meant: for
  // defaults a and b it reads (the defaults are "a", "b").
  static std::string LabelsText(const std::vector<BoardBlob> &Defaults) {
    if (Defaults.empty()) {
      return " (there are no defaults)";
    }
    std::string Text = " (the defaults are";
    for (size_t Index = 0; Index < Defaults.size(); ++Index) {
      Text += (Index == 0 ? " \"" : ", \"") + Printable(Defaults[Index].Label) + "\"";
    }
    return Text + ")";
  }

  // Compares each SKU with those before it, so the message points at the later one and names the
  // earlier. Names are compared only when both SKUs have one; any number of SKUs may go without.
  static void CheckSkusDistinct(const FamilyDescription &Family) {
    for (size_t Index = 0; Index < Family.Skus.size(); ++Index) {
      const SkuDescription &Sku = Family.Skus[Index];
      for (size_t Earlier = 0; Earlier < Index; ++Earlier) {
        const SkuDescription &Other = Family.Skus[Earlier];
        if (Sku.Value == Other.Value) {
          Fail(Member(Sku.Place, "value"), "value " + Hex(Sku.Value) + " is also that of " +
                                               Other.Place + ": SKU values are unique");
        }
        if (Sku.Name && Other.Name && *Sku.Name == *Other.Name) {
          Fail(Member(Sku.Place, "name"), "name \"" + Printable(*Sku.Name) + "\" is also that of " +
                                              Other.Place + ": SKU names are unique");
        }
      }
    }
  }

  // "fallback": a SKU's name, or its value as a JSON number.
  size_t ReadFallback(const Json &Value, const FamilyDescription &Family) const {
    const std::string Place = "fallback";
    for (size_t Index = 0; Index < Family.Skus.size(); ++Index) {
      const SkuDescription &Sku = Family.Skus[Index];
      // A string is compared with names only, so "0x10" is looked up as a name and never as the
      // value 16. A SKU without a name can therefore be chosen only by its number.
      if (Value.is_string() && Sku.Name && *Sku.Name == Value.get_ref<const std::string &>()) {
        return Index;
      }
      // Compared at 64 bits, so that 4294967297 does not pass for the value 1 as it would after a
      // cast to 32 bits.
      if (Value.is_number_unsigned() && Value.get<uint64_t>() == Sku.Value) {
        return Index;
      }
    }
    // The loop simply finds no match for other JSON types, so the wrong type is told apart from an
    // unknown SKU only here. Fail does not return, which is why the function may end without a
    // return value.
    if (!Value.is_string() && !Value.is_number_unsigned()) {
      Fail(Place, "expected a SKU's name or its value as a number, got " + Got(Value, Place));
    }
    Fail(Place, WrittenText(Place) +
                    (Value.is_string() ? " is the name of no SKU" : " is the value of no SKU"));
  }

  // No ID is claimed twice, and every SKU but the fallback has an ID.
  static void CheckIds(const FamilyDescription &Family) {
    // Keeps pointers to the ranges together with the index of their SKU; they stay valid because
    // the family is not changed while the check runs.
    std::vector<std::pair<const IdRange *, size_t>> Ranges;
    for (size_t Index = 0; Index < Family.Skus.size(); ++Index) {
      const SkuDescription &Sku = Family.Skus[Index];
      // An empty Fallback is unequal to every index, so in a family without a fallback each SKU
      // must have at least one ID.
      if (Sku.Ids.empty() && Family.Fallback != Index) {
        Fail(Member(Sku.Place, "ids"), "no ID selects this SKU (only the fallback may have no "
                                       "\"ids\")");
      }
      for (const IdRange &Range : Sku.Ids) {
        Ranges.emplace_back(&Range, Index);
      }
    }
    std::stable_sort(Ranges.begin(), Ranges.end(), [](const auto &Left, const auto &Right) {
      return Left.first->Low < Right.first->Low;
    });
    // After sorting by first ID, comparing neighbours is enough: as long as no pair has
    // overlapped, each range ends above all those before it. Ranges 4-7 and 6-9 are caught because
    // 6 <= 7, and the message names ID 6. Both ends are inclusive, so 4-7 and 7-9 also collide,
    // while 4-7 and 8-9 do not.
    for (size_t Index = 1; Index < Ranges.size(); ++Index) {
      const IdRange &Before = *Ranges[Index - 1].first;
      const IdRange &After = *Ranges[Index].first;
      if (After.Low <= Before.High) {
        // Name the later of the two in the document first.
        const bool AfterIsLater =
            Ranges[Index].second > Ranges[Index - 1].second ||
            (Ranges[Index].second == Ranges[Index - 1].second && After.Place > Before.Place);
        const IdRange &Later = AfterIsLater ? After : Before;
        const IdRange &Earlier = AfterIsLater ? Before : After;
        Fail(Later.Place, "ID " + std::to_string(After.Low) + " is claimed here and at " +
                              Earlier.Place + ": an ID selects one SKU");
      }
    }
  }

  const Parsed &Document;
  const std::string &BaseDirectory;
  mutable const BoardTypeSet *Types = nullptr; // the board's or family's, once read
};

} // namespace

// The size of the whole database block: one header, one item per blob and the blobs' bytes without
// padding. By the 68 and 36 bytes that CheckPublishable's message gives, blobs of 10 and 20 bytes
// take 68 + 72 + 30 = 170. A change of either structure has to be carried over to that message,
// which spells the numbers out.
uint64_t PublishedBlockSize(const BoardDescription &Board) {
  uint64_t Size = sizeof(DATABASE_HOB_HEADER) + sizeof(DATABASE_HOB_ITEM) * Board.Blobs.size();
  for (const BoardBlob &Blob : Board.Blobs) {
    Size += Blob.Bytes.size();
  }
  return Size;
}

const char *BlobOriginName(BlobOrigin Origin) {
  switch (Origin) {
  case BlobOrigin::Default:
    return "default";
  case BlobOrigin::Replaced:
    return "replaced";
  case BlobOrigin::Added:
    return "added";
  }
  return "unknown";
}

// Looks through the ranges of all SKUs, both ends inclusive, and returns the first match. In a
// family that BoardReader has read, CheckIds guarantees there is no second one, so the order of
// the SKUs has no influence. The fallback is not considered here.
std::optional<size_t> FamilyDescription::SkuOfId(uint32_t Id) const {
  for (size_t Index = 0; Index < Skus.size(); ++Index) {
    for (const IdRange &Range : Skus[Index].Ids) {
      if (Id >= Range.Low && Id <= Range.High) {
        return Index;
      }
    }
  }
  return std::nullopt;
}

// The SKU that claims the ID, or else the fallback. The result is empty when no SKU claims the ID
// and the family has no fallback, so callers have to test it.
std::optional<size_t> FamilyDescription::ChosenSku(uint32_t Id) const {
  std::optional<size_t> Sku = SkuOfId(Id);
  return Sku ? Sku : Fallback;
}

BoardDescription FamilyDescription::BoardOfId(uint32_t Id) const {
  if (const std::optional<size_t> Sku = ChosenSku(Id)) {
    return SkuBoard(*Sku);
  }
  // With no SKU for the ID the result is a board without blobs that carries only the path and the
  // description, so the caller gets an empty board and not an error.
  BoardDescription Board;
  Board.Path = Path;
  Board.Description = Description;
  return Board;
}

// One SKU as a board of its own. Sku must be below Skus.size(), as it is not checked. The SKU's
// Blobs already hold the kept and replaced defaults and the additions in storing order, so the
// family's defaults are not merged in again; adding them here would store them twice.
BoardDescription FamilyDescription::SkuBoard(size_t Sku) const {
  BoardDescription Board;
  Board.Path = Path;
  Board.Description = Description;
  Board.SkuValue = Skus[Sku].Value;
  Board.SkuGuid = Skus[Sku].Guid;
  Board.SkuName = Skus[Sku].Name;
  Board.Types = Types;
  for (const FamilyBlob &Entry : Skus[Sku].Blobs) {
    Board.Blobs.push_back(Entry.Blob);
  }
  return Board;
}

// The name if the SKU has one, otherwise its value in hex. Sku has to be a valid index.
std::string FamilyDescription::SkuLabel(size_t Sku) const {
  return Skus[Sku].Name ? *Skus[Sku].Name : Hex(Skus[Sku].Value, 8);
}

// Finds the lowest readable ID that no SKU claims, which is one that would select the fallback or
// nothing. A fixed identification reads a single ID, so there is none to look for.
std::optional<uint32_t> FamilyDescription::UnclaimedId() const {
  if (Identify.Source == IdSource::Fixed) {
    return std::nullopt;
  }
  std::vector<std::pair<uint32_t, uint32_t>> Ranges;
  for (const SkuDescription &Sku : Skus) {
    for (const IdRange &Range : Sku.Ids) {
      Ranges.emplace_back(Range.Low, Range.High);
    }
  }
  std::sort(Ranges.begin(), Ranges.end());
  // Kept in 64 bits because a range may end at 0xFFFFFFFF; one more would wrap to 0 in 32 bits and
  // look like a free ID.
  uint64_t Candidate = 0;
  // Candidate is the lowest ID not covered so far. With ranges 0-3 and 5-5 it rises to 4, and the
  // loop stops at the second range because 4 < 5. The maximum keeps it from falling back when a
  // range lies inside an earlier one.
  for (const auto &Range : Ranges) {
    if (Candidate < Range.first) {
      break;
    }
    Candidate = std::max<uint64_t>(Candidate, static_cast<uint64_t>(Range.second) + 1);
  }
  // A gap above what the identification can read does not count: if 0-15 is claimed and the
  // largest ID is 15, Candidate is 16 and the answer is none.
  if (Candidate > Identify.MaxId()) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(Candidate);
}

// Wraps a version-1 board as a family, so that code for families can handle both versions. The
// fixed identification and the single range agree on ID 0, which makes BoardOfId(0) give the
// board's SKU and blobs back. There is no fallback, so other IDs select nothing. The board's blobs
// are both the defaults and, unchanged, the SKU's own list, because methods such as SkuBoard read
// only the latter.
FamilyDescription FamilyOfBoard(const BoardDescription &Board) {
  FamilyDescription Family;
  Family.Version = 1;
  Family.Path = Board.Path;
  Family.Description = Board.Description;
  Family.Identify.Source = IdSource::Fixed;
  Family.Identify.Address = 0;
  Family.Defaults = Board.Blobs;
  Family.Types = Board.Types;
  SkuDescription Sku;
  Sku.Place = "sku";
  Sku.Value = Board.SkuValue;
  Sku.Guid = Board.SkuGuid;
  Sku.Name = Board.SkuName;
  // The ID must equal Identify.Address set above; with any other number the ID that is read would
  // find no SKU.
  Sku.Ids.push_back(IdRange{0, 0, "sku"});
  for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
    Sku.Blobs.push_back(FamilyBlob{Board.Blobs[Index], BlobOrigin::Default,
                                   "blobs[" + std::to_string(Index) + "]"});
  }
  Family.Skus.push_back(std::move(Sku));
  return Family;
}

// A version-1 text fills both Board and Family, a version-2 text only Family, and a failure only
// Error. SourceName is used for messages and as the Path of the result; it is not opened.
// BaseDirectory is where relative blob files are looked up.
BoardResult ParseBoardDescription(const std::string &Text, const std::string &SourceName,
                                  const std::string &BaseDirectory) {
  BoardResult Result;
  std::string Source = Printable(SourceName);
  Parsed Document;
  std::string Problem;
  if (!Parse(Text, Document, Problem)) {
    Result.Error = Source + ":" + Problem;
    return Result;
  }
  // The reader reports every broken rule by throwing, so the assignments below happen only after a
  // complete read and no half-read description gets out. JsonError alone is caught; another
  // exception passes on to the caller.
  try {
    BoardReader Reader(Document, BaseDirectory);
    // ReadVersion has to come first: it checks the format and decides which of the two readers
    // fits, and neither of them checks the version itself.
    if (Reader.ReadVersion() == 1) {
      Result.Board = Reader.Read();
      Result.Board->Path = SourceName;
      Result.Family = FamilyOfBoard(*Result.Board);
    } else {
      Result.Family = Reader.ReadFamily();
      Result.Family->Path = SourceName;
    }
  } catch (const JsonError &Error) {
    Result.Error = Source + ": " + Error.Place + ": " + Error.Message;
  }
  return Result;
}

BoardResult LoadBoardDescription(const std::string &Path, const std::string &Command,
                                 const std::string &Option) {
  std::vector<uint8_t> Bytes;
  std::string Problem;
  if (!ReadInputFile(Path, InputKind::BoardDescription, Bytes, Problem)) {
    BoardResult Result;
    Result.Error = Printable(Path) + ": cannot read the board description: " + Problem;
    return Result;
  }
  // The content is identified before it is parsed, so that a file of another known kind is refused
  // by its kind and not with a JSON syntax error. An unknown kind goes on to the parser, because a
  // description with a typing error may not be recognised and the parser can say where it breaks.
  const FileKind Kind = RecogniseFile(Bytes.data(), Bytes.size());
  if (Kind != FileKind::BoardDescription && Kind != FileKind::Unknown) {
    BoardResult Result;
    Result.Error = Printable(Path) + ": " +
                   FileKindRefusal(Kind, "a board description", Command, Option, Path);
    return Result;
  }
  // For a bare file name such as board.json this is empty, and ReadFileBlob then leaves relative
  // names to the working directory, which is where that file was found.
  std::string Directory = std::filesystem::path(Path).parent_path().string();
  return ParseBoardDescription(std::string(Bytes.begin(), Bytes.end()), Path, Directory);
}

} // namespace kov::kovdb
