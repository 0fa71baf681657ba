/*
 * Turns the JSON text of a board description into a BoardDescription, or into one error line that
 * names the source and the place. LoadBoardDescription reads the file and hands its text and
 * folder to ParseBoardDescription, which parses the JSON and lets ReadBoard walk it from the top
 * level through the SKU to the blobs. The readers check a value's kind before they use it and
 * report a problem by throwing BoardError through Fail. ParseBoardDescription catches that, so
 * callers see a BoardResult with either a board or an error text. Relative blob file names are
 * resolved against the folder of the description.
 */
#include "cli/BoardDescription.h"

#include "cli/TextFormat.h"
#include "include/ConfigDatabase.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>

namespace kov::cli {

namespace {

using Json = nlohmann::json;

// Thrown inside the reader with the place and the problem; turned into BoardResult::Error.
struct BoardError {
  // The path of the offending member as a user would look it up, such as "blobs[2].guid", or "(top
  // level)" for the document itself.
  std::string Place;
  std::string Message;
};

// The JSON library stores non-negative integers as number_unsigned and negative ones as
// number_integer; a user sees no difference, so both get the same words.
const char *KindName(const Json &Value) {
  switch (Value.type()) {
  case Json::value_t::null:
    return "null";
  case Json::value_t::object:
    return "an object";
  case Json::value_t::array:
    return "an array";
  case Json::value_t::string:
    return "a string";
  case Json::value_t::boolean:
    return "a boolean";
  case Json::value_t::number_integer:
  case Json::value_t::number_unsigned:
    return "an integer";
  case Json::value_t::number_float:
    return "a fractional number";
  default:
    return "an unknown value";
  }
}

// Callers rely on this not returning: ReadInteger and ReadGuidMember dereference an optional right
// after a failed check would have ended here.
[[noreturn]] void Fail(const std::string &Place, const std::string &Message) {
  throw BoardError{Place, Message};
}

// Called before RequireOnlyMembers, so that a value of the wrong kind is reported as such and not
// by the members it lacks.
void RequireObject(const Json &Value, const std::string &Place) {
  if (!Value.is_object()) {
    Fail(Place, std::string("expected an object, got ") + KindName(Value));
  }
}

// Refuses members other than Allowed, so that a misspelt member is not silently ignored.
void RequireOnlyMembers(const Json &Object, const std::string &Place,
                        std::initializer_list<const char *> Allowed, const char *Hint) {
  for (auto Member = Object.begin(); Member != Object.end(); ++Member) {
    bool Known = false;
    for (const char *Name : Allowed) {
      Known = Known || Member.key() == Name;
    }
    if (!Known) {
      Fail(Place, "unknown member \"" + Printable(Member.key()) + "\" (" + Hint + ")");
    }
  }
}

// An empty Place gives the member alone, without a leading dot.
std::string Join(const std::string &Place, const std::string &Member) {
  return Place.empty() ? Member : Place + "." + Member;
}

// The result refers into the JSON document and is valid only as long as that document is.
const std::string &RequireString(const Json &Value, const std::string &Place) {
  if (!Value.is_string()) {
    Fail(Place, std::string("expected a string, got ") + KindName(Value));
  }
  return Value.get_ref<const std::string &>();
}

// An integer given as a JSON number or as a string in decimal or 0x hex. Negative values are
// accepted down to -2^(Bits-1) when AllowNegative, and stored as their two's complement.
uint64_t ReadInteger(const Json &Value, const std::string &Place, unsigned Bits,
                     bool AllowNegative) {
  // Raw holds the value as 64-bit two's complement. Negative is kept beside it because the bits
  // alone cannot tell -1 from 0xFFFFFFFFFFFFFFFF.
  uint64_t Raw = 0;
  bool Negative = false;
  // The unsigned test must come first: is_number_integer is also true for unsigned numbers, and
  // reading one of 2^63 or more as int64_t would turn it negative.
  if (Value.is_number_unsigned()) {
    Raw = Value.get<uint64_t>();
  } else if (Value.is_number_integer()) {
    int64_t Signed = Value.get<int64_t>();
    Negative = Signed < 0;
    Raw = static_cast<uint64_t>(Signed);
  } else if (Value.is_string()) {
    const std::string &Text = Value.get_ref<const std::string &>();
    std::optional<uint64_t> Parsed = ParseInteger(Text, AllowNegative);
    if (!Parsed) {
      Fail(Place, "\"" + Printable(Text) + "\" is not an integer (write 42, \"42\" or \"0x2A\")");
    }
    Raw = *Parsed;
    // The test for zero keeps a "-0" that ParseInteger accepts from counting as negative.
    Negative = !Text.empty() && Text[0] == '-' && Raw != 0;
  } else {
    Fail(Place, std::string("expected an integer, got ") + KindName(Value));
  }
  if (Negative && !AllowNegative) {
    Fail(Place, "a negative value is not allowed here");
  }
  // A width of 64 skips the range check, since shifting a 64-bit one by 64 is undefined. For
  // narrower widths Limit is the first value that no longer fits.
  if (Bits < 64) {
    uint64_t Limit = UINT64_C(1) << Bits;
    if (Negative) {
      // Negating in unsigned arithmetic avoids signed overflow. With 8 bits, -128 has magnitude
      // 128, which equals Limit / 2 and passes, and the mask below leaves 0x80; -129 has magnitude
      // 129 and is refused.
      uint64_t Magnitude = ~Raw + 1;
      if (Magnitude > Limit / 2) {
        Fail(Place, "value -" + std::to_string(Magnitude) + " does not fit in " +
                        std::to_string(Bits) + " bits");
      }
      Raw &= Limit - 1;
    } else if (Raw >= Limit) {
      Fail(Place, "value " + std::to_string(Raw) + " (" + Hex(Raw) + ") does not fit in " +
                      std::to_string(Bits) + " bits");
    }
  }
  return Raw;
}

EFI_GUID ReadGuidMember(const Json &Value, const std::string &Place) {
  const std::string &Text = RequireString(Value, Place);
  std::optional<EFI_GUID> Guid = ParseGuid(Text);
  if (!Guid) {
    Fail(Place, "\"" + Printable(Text) +
                    "\" is not a GUID (expected 8-4-4-4-12 hex digits, like "
                    "C1176733-159F-42D5-BCB9-320660B17310)");
  }
  return *Guid;
}

// Appends the bytes written as hex digits in Text. Pending holds the first digit of a byte until
// the second arrives, or -1 between bytes. Separators are skipped wherever they stand, even inside
// a byte, so "DE:AD" and "D EA D" both give DE AD. A "0x" prefix is refused at its x.
void AppendHex(const std::string &Text, const std::string &Place, std::vector<uint8_t> *Bytes) {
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
      // The position counts from 1 and includes the separators, so it matches what an editor shows
      // for that string.
      Fail(Place, "'" + Printable(std::string(1, Character)) + "' at character " +
                      std::to_string(Position + 1) + " is not a hex digit");
    }
    ++DigitCount;
    if (Pending < 0) {
      Pending = Digit;
    } else {
      Bytes->push_back(static_cast<uint8_t>((Pending << 4) | Digit));
      Pending = -1;
    }
  }
  // A digit still waiting here has no partner. Each call has its own Pending, so a line of an
  // array must hold whole bytes.
  if (Pending >= 0) {
    Fail(Place,
         "odd number of hex digits (" + std::to_string(DigitCount) + "): every byte takes two");
  }
}

// An empty string or array gives no bytes and no error here; ReadBlob refuses the empty blob.
std::vector<uint8_t> ReadHexBytes(const Json &Value, const std::string &Place) {
  std::vector<uint8_t> Bytes;
  if (Value.is_string()) {
    AppendHex(Value.get_ref<const std::string &>(), Place, &Bytes);
  } else if (Value.is_array()) {
    // Lines of one hex text; a byte may not be split across two lines.
    for (size_t Index = 0; Index < Value.size(); ++Index) {
      std::string LinePlace = Place + "[" + std::to_string(Index) + "]";
      AppendHex(RequireString(Value[Index], LinePlace), LinePlace, &Bytes);
    }
  } else {
    Fail(Place, std::string("expected a string or an array of strings, got ") + KindName(Value));
  }
  return Bytes;
}

// Encodes a list of integers as consecutive little-endian values of "width" bits each, with no
// padding between them. It is given the whole blob, because it needs both members.
std::vector<uint8_t> ReadValues(const Json &Blob, const std::string &Place) {
  if (!Blob.contains("width")) {
    Fail(Place, "\"values\" needs a \"width\" in bits: 8, 16, 32 or 64");
  }
  const Json &WidthValue = Blob["width"];
  std::string WidthPlace = Join(Place, "width");
  // Only a JSON number is taken as width; the string "16" is refused, although the values
  // themselves may be strings.
  if (!WidthValue.is_number_integer() && !WidthValue.is_number_unsigned()) {
    Fail(WidthPlace, std::string("expected 8, 16, 32 or 64, got ") + KindName(WidthValue));
  }
  int64_t Width = WidthValue.get<int64_t>();
  if (Width != 8 && Width != 16 && Width != 32 && Width != 64) {
    Fail(WidthPlace, "width " + std::to_string(Width) + " is not one of 8, 16, 32, 64 (bits)");
  }
  const Json &Values = Blob["values"];
  std::string ValuesPlace = Join(Place, "values");
  if (!Values.is_array()) {
    Fail(ValuesPlace, std::string("expected an array of integers, got ") + KindName(Values));
  }
  std::vector<uint8_t> Bytes;
  unsigned Bits = static_cast<unsigned>(Width);
  for (size_t Index = 0; Index < Values.size(); ++Index) {
    // Negative values are allowed, so a field can be written signed or unsigned: at 16 bits, -1
    // and 65535 both give FF FF.
    uint64_t Value =
        ReadInteger(Values[Index], ValuesPlace + "[" + std::to_string(Index) + "]", Bits, true);
    // Low byte first: 0x1234 at 16 bits becomes 34 12.
    for (unsigned Shift = 0; Shift < Bits; Shift += 8) {
      Bytes.push_back(static_cast<uint8_t>(Value >> Shift));
    }
  }
  return Bytes;
}

// Reads the whole file as the blob's bytes and stores the resolved path in Shown, which ReadBlob
// uses to describe the source.
std::vector<uint8_t> ReadFileBlob(const Json &Value, const std::string &Place,
                                  const std::string &BaseDirectory, std::string *Shown) {
  const std::string &Name = RequireString(Value, Place);
  if (Name.empty()) {
    Fail(Place, "the file name is empty");
  }
  std::filesystem::path Path(Name);
  // Without a base folder, a relative name is left to the current directory.
  if (Path.is_relative() && !BaseDirectory.empty()) {
    Path = std::filesystem::path(BaseDirectory) / Path;
  }
  *Shown = Path.string();
  std::error_code Error;
  // Opening a directory as a stream can succeed on Linux, so it is refused by name here. The
  // error_code overload matters: the other one may throw a filesystem_error, which
  // ParseBoardDescription does not catch. A missing path gives false and is reported by the open
  // below.
  if (std::filesystem::is_directory(Path, Error)) {
    Fail(Place, "'" + Path.string() + "' is a directory, not a file");
  }
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    Fail(Place, "cannot read '" + Path.string() + "': " + std::strerror(errno));
  }
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(File)),
                             std::istreambuf_iterator<char>());
  if (File.bad()) {
    Fail(Place, "error while reading '" + Path.string() + "'");
  }
  return Bytes;
}

// Checks the members before reading any bytes. Index, counted from 0, serves the place in messages
// and the default label.
BoardBlob ReadBlob(const Json &Blob, size_t Index, const std::string &BaseDirectory) {
  std::string Place = "blobs[" + std::to_string(Index) + "]";
  RequireObject(Blob, Place);
  RequireOnlyMembers(Blob, Place, {"label", "guid", "hex", "text", "values", "width", "file"},
                     "a blob has \"guid\", an optional \"label\" and one of \"hex\", \"text\", "
                     "\"values\" with \"width\", or \"file\"");
  BoardBlob Result;
  Result.Label = "blob " + std::to_string(Index);
  if (Blob.contains("label")) {
    Result.Label = RequireString(Blob["label"], Join(Place, "label"));
  }
  if (!Blob.contains("guid")) {
    Fail(Place, "missing member \"guid\"");
  }
  Result.Guid = ReadGuidMember(Blob["guid"], Join(Place, "guid"));

  // Exactly one kind may be present. The chain of branches below depends on it: its last branch
  // assumes "file" without testing for it.
  const char *Kinds[] = {"hex", "text", "values", "file"};
  int KindCount = 0;
  for (const char *Kind : Kinds) {
    KindCount += Blob.contains(Kind) ? 1 : 0;
  }
  if (KindCount != 1) {
    Fail(Place, KindCount == 0 ? "no bytes: give one of \"hex\", \"text\", \"values\" or \"file\""
                               : "give only one of \"hex\", \"text\", \"values\" and \"file\"");
  }
  if (Blob.contains("width") && !Blob.contains("values")) {
    Fail(Join(Place, "width"), "\"width\" belongs to \"values\"");
  }
  if (Blob.contains("hex")) {
    Result.Bytes = ReadHexBytes(Blob["hex"], Join(Place, "hex"));
    Result.Source = "hex";
  } else if (Blob.contains("text")) {
    const std::string &Text = RequireString(Blob["text"], Join(Place, "text"));
    Result.Bytes.assign(Text.begin(), Text.end());
    Result.Source = "text";
  } else if (Blob.contains("values")) {
    Result.Bytes = ReadValues(Blob, Place);
    // Reading the width again needs no check, because ReadValues has just accepted it as one of
    // the four numbers.
    Result.Source = "values/" + std::to_string(Blob["width"].get<int64_t>());
  } else {
    std::string Shown;
    Result.Bytes = ReadFileBlob(Blob["file"], Join(Place, "file"), BaseDirectory, &Shown);
    Result.Source = "file " + Shown;
  }
  // One test after the branches covers the four kinds, such as an empty file or an empty "values"
  // array.
  if (Result.Bytes.empty()) {
    Fail(Place, "the blob is empty: the database stores blobs of at least one byte");
  }
  return Result;
}

// Fills the SKU members of Board. Without "guid" or "name" the matching member is left as it was,
// so an absent one is not set to a default here.
void ReadSku(const Json &Sku, BoardDescription *Board) {
  RequireObject(Sku, "sku");
  RequireOnlyMembers(Sku, "sku", {"value", "guid", "name"},
                     "a SKU has \"value\" and optional \"guid\" and \"name\"");
  if (!Sku.contains("value")) {
    Fail("sku", "missing member \"value\"");
  }
  // The cast loses nothing: ReadInteger has already limited the value to 32 bits and refused
  // negatives.
  Board->SkuValue = static_cast<uint32_t>(ReadInteger(Sku["value"], "sku.value", 32, false));
  if (Sku.contains("guid")) {
    Board->SkuGuid = ReadGuidMember(Sku["guid"], "sku.guid");
  }
  if (Sku.contains("name")) {
    const std::string &Name = RequireString(Sku["name"], "sku.name");
    // Taken as unsigned char, so that bytes of 0x80 and above compare as such where char is
    // signed. An embedded NUL would end the name early for a reader of NUL-terminated text.
    for (unsigned char Character : Name) {
      if (Character == 0 || Character >= 0x80) {
        Fail("sku.name", "the name must be ASCII without NUL characters");
      }
    }
    // One byte of the SKU_NAME_SIZE field is kept for the terminating NUL.
    if (Name.size() > SKU_NAME_SIZE - 1) {
      Fail("sku.name", "\"" + Printable(Name) + "\" has " + std::to_string(Name.size()) +
                           " characters; a SKU name holds at most " +
                           std::to_string(SKU_NAME_SIZE - 1));
    }
    Board->SkuName = Name;
  }
}

// Reads the members in a fixed order and stops at the first problem, so a description with several
// mistakes reports one per run. Format and version are settled before the SKU and the blobs, whose
// meaning depends on them.
BoardDescription ReadBoard(const Json &Document, const std::string &BaseDirectory) {
  RequireObject(Document, "(top level)");
  RequireOnlyMembers(Document, "(top level)", {"format", "version", "description", "sku", "blobs"},
                     "a board has \"format\", \"version\", \"sku\", \"blobs\" and an optional "
                     "\"description\"");
  // The kind is tested before get, which would throw the library's own type_error on a number or
  // an object.
  if (!Document.contains("format") || !Document["format"].is_string() ||
      Document["format"].get<std::string>() != BOARD_FORMAT_NAME) {
    Fail("format", std::string("expected \"format\": \"") + BOARD_FORMAT_NAME + "\"");
  }
  if (!Document.contains("version")) {
    Fail("version", "missing member \"version\"");
  }
  uint64_t Version = ReadInteger(Document["version"], "version", 32, false);
  if (Version != BOARD_FORMAT_VERSION) {
    Fail("version", "version " + std::to_string(Version) + " is not supported (this kovdb reads " +
                        "version " + std::to_string(BOARD_FORMAT_VERSION) + ")");
  }
  BoardDescription Board;
  if (Document.contains("description")) {
    Board.Description = RequireString(Document["description"], "description");
  }
  if (!Document.contains("sku")) {
    Fail("sku", "missing member \"sku\"");
  }
  ReadSku(Document["sku"], &Board);
  if (!Document.contains("blobs")) {
    Fail("blobs", "missing member \"blobs\"");
  }
  const Json &Blobs = Document["blobs"];
  if (!Blobs.is_array()) {
    Fail("blobs", std::string("expected an array, got ") + KindName(Blobs));
  }
  // The order of the array is kept in Board.Blobs, and the index in messages is the array's.
  for (size_t Index = 0; Index < Blobs.size(); ++Index) {
    Board.Blobs.push_back(ReadBlob(Blobs[Index], Index, BaseDirectory));
  }
  uint64_t BlockSize = PublishedBlockSize(Board);
  // The limit itself is allowed: a single blob of 65407 bytes gives 68 + 36 + 65407 = 65511 and
  // passes, one byte more is refused. A board without blobs is exempt. The message spells out 68
  // and 36, while the sum uses sizeof, so a change to those structures must be made in the text
  // too.
  if (!Board.Blobs.empty() && BlockSize > DATABASE_HOB_MAX_TOTAL_SIZE) {
    Fail("blobs", "the database cannot be published: its block takes " + std::to_string(BlockSize) +
                      " bytes (68 + 36 x " + std::to_string(Board.Blobs.size()) +
                      " + the blobs), more than the limit " +
                      std::to_string(DATABASE_HOB_MAX_TOTAL_SIZE) +
                      " (0xFFFF - 24) that a HOB's 16-bit length allows");
  }
  return Board;
}

} // namespace

// One header, one item per blob and the blob bytes without padding, summed in 64 bits. With the
// sizes 68 and 36, blobs of 3 and 5 bytes take 68 + 72 + 8 = 148.
uint64_t PublishedBlockSize(const BoardDescription &Board) {
  uint64_t Size = sizeof(DATABASE_HOB_HEADER) + sizeof(DATABASE_HOB_ITEM) * Board.Blobs.size();
  for (const BoardBlob &Blob : Board.Blobs) {
    Size += Blob.Bytes.size();
  }
  return Size;
}

// Syntax errors are reported as source:line:column, errors of content as source and member. Only
// parse_error and BoardError are caught, so a reader added to ReadBoard has to check a value's
// kind before converting it.
BoardResult ParseBoardDescription(const std::string &Text, const std::string &SourceName,
                                  const std::string &BaseDirectory) {
  BoardResult Result;
  Json Document;
  try {
    Document = Json::parse(Text);
  } catch (const Json::parse_error &Error) {
    // The place is the last character the parser read, stepped back over the whitespace it
    // read ahead, so that it names the end of the offending token.
    size_t Position = Error.byte == 0 ? 0 : static_cast<size_t>(Error.byte) - 1;
    // Keeps the position within the text, since the parser also counts the read that met the end.
    // For an object cut off after "1" and a newline, the loop below steps from the end back over
    // the newline to the 1.
    Position = Position < Text.size() ? Position : Text.size();
    while (Position > 0 && Position <= Text.size() &&
           (Position == Text.size() || std::isspace(static_cast<unsigned char>(Text[Position])))) {
      --Position;
    }
    // Line and column count from 1, and the column counts bytes, not characters. If a stray } is
    // the first character of the second line, LineStart equals Position and the place reads 2:1.
    size_t Line = 1;
    size_t LineStart = 0;
    for (size_t Index = 0; Index < Position && Index < Text.size(); ++Index) {
      if (Text[Index] == '\n') {
        ++Line;
        LineStart = Index + 1;
      }
    }
    std::string Message = Error.what();
    // The library's text begins with an exception tag and its own position, up to the first colon
    // and space; that part is cut because the line and column are given already.
    std::string::size_type Colon = Message.find(": ");
    Message = Colon == std::string::npos ? Message : Message.substr(Colon + 2);
    Result.Error = SourceName + ":" + std::to_string(Line) + ":" +
                   std::to_string(Position - LineStart + 1) + ": " + Message;
    return Result;
  }
  try {
    Result.Board = ReadBoard(Document, BaseDirectory);
    // Reached only when ReadBoard returned; if it threw, Board is still empty and Error says why.
    Result.Board->Path = SourceName;
  } catch (const BoardError &Error) {
    Result.Error = SourceName + ": " + Error.Place + ": " + Error.Message;
  }
  return Result;
}

// Opened in binary so that the text reaches the parser byte for byte. Problems with opening become
// an Error in the same form as problems with the content.
BoardResult LoadBoardDescription(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  std::error_code Ignored;
  if (!File || std::filesystem::is_directory(Path, Ignored)) {
    BoardResult Result;
    Result.Error = Path + ": cannot read the board description: " +
                   (std::filesystem::is_directory(Path, Ignored) ? std::string("it is a directory")
                                                                 : std::strerror(errno));
    return Result;
  }
  std::stringstream Text;
  // An empty file leaves Text empty, and the parser then reports the error at 1:1.
  Text << File.rdbuf();
  // For "boards/a.json" this is "boards"; for a bare "a.json" it is empty, and blob files are then
  // looked up from the current directory.
  std::string Directory = std::filesystem::path(Path).parent_path().string();
  return ParseBoardDescription(Text.str(), Path, Directory);
}

} // namespace kov::cli
