/*
 * Turns the JSON text of a board description into a BoardDescription, or into one message that
 * says where the first problem lies. ParseBoardDescription drives two passes: the JSON parser
 * feeds events to DocumentBuilder, which builds the tree and notes where each scalar was written,
 * then BoardReader walks the tree, checks each member and converts it to bytes and fields. The
 * iterator and the builder share one count of characters read, from which the builder works out
 * offsets. Both passes spell member paths with Join and Element, and the reader finds a value's
 * original text only when the spellings agree. Problems in the first pass go through Stop, those
 * in the second through Fail and BoardError.
 */
#include "cli/board/BoardDescription.h"

#include "cli/io/Io.h"
#include "include/ConfigDatabase.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <map>

namespace kov::cli {

namespace {

using Json = nlohmann::json;

// Thrown inside the reader with the place and the problem; turned into BoardResult::Error.
struct BoardError {
  // Member path such as "sku.value", or "(top level)" for the root; it goes in front of Message.
  std::string Place;
  std::string Message;
};

// Does not return, so code after a failed check can rely on the checked condition.
// ParseBoardDescription catches the exception around BoardReader only; parser callbacks report
// through DocumentBuilder::Stop instead.
[[noreturn]] void Fail(const std::string &Place, const std::string &Message) {
  throw BoardError{Place, Message};
}

// An empty Place is the top level, so "sku" stays "sku" while "sku" and "value" give "sku.value".
// These strings are the keys of ParsedDocument::Values, so a change of spelling here has to hold
// for builder and reader alike.
std::string Join(const std::string &Place, const std::string &Member) {
  return Place.empty() ? Member : Place + "." + Member;
}

// Index counts from 0: "blobs" and 3 give "blobs[3]".
std::string Element(const std::string &Place, size_t Index) {
  return Place + "[" + std::to_string(Index) + "]";
}

// Line and column (both from 1) of the byte at Offset.
std::string LineColumn(const std::string &Text, size_t Offset) {
  // Columns count bytes, not characters, so a multi-byte UTF-8 character advances the column by
  // more than one. For "a\nbc" and offset 3 the newline at 1 sets Line to 2 and LineStart to 2,
  // giving "2:2".
  size_t Line = 1;
  size_t LineStart = 0;
  for (size_t Index = 0; Index < Offset && Index < Text.size(); ++Index) {
    if (Text[Index] == '\n') {
      ++Line;
      LineStart = Index + 1;
    }
  }
  return std::to_string(Line) + ":" + std::to_string(Offset - LineStart + 1);
}

// ---- The document, with where each value was written -----------------------------------------

// The bytes of one scalar value or key as the file has them.
struct Written {
  // For a string the range takes in both quotes, so messages show it quoted as in the file.
  size_t Offset = 0;
  size_t Length = 0;
};

struct ParsedDocument {
  Json Root;
  // Objects and arrays get no entry here, only scalars do; a lookup for a container's path
  // therefore finds nothing.
  std::map<std::string, Written> Values; // by member path: "sku.value", "blobs[3].width"
};

// Characters the lexer has taken from the text so far, kept by the iterator it reads with:
// when an event arrives, the value's last character is at most one behind this count (one for
// a number, whose end the lexer finds by reading the character after it).
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = const char &;

  // The parser works on copies of the iterator, so the count sits behind a pointer that all copies
  // share rather than in the iterator itself.
  const char *Current;
  const char *Base;
  size_t *Consumed;

  reference operator*() const { return *Current; }
  CountingIterator &operator++() {
    // The count follows from the position instead of being incremented, so it equals the number of
    // characters stepped over and stays at the text's size once the end is reached.
    ++Current;
    *Consumed = static_cast<size_t>(Current - Base);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator Previous = *this;
    ++*this;
    return Previous;
  }
  // Base and Consumed take no part: the begin and end iterators differ in Current alone.
  bool operator==(const CountingIterator &Other) const { return Current == Other.Current; }
  bool operator!=(const CountingIterator &Other) const { return Current != Other.Current; }
};

// Builds the document from the parser's events, records where every scalar value and key was
// written, and refuses a member that appears twice in one object.
class DocumentBuilder : public nlohmann::json_sax<Json> {
public:
  // Keeps references and pointers only. Text has to be the same buffer the iterators run over,
  // since offsets derived from *Consumed index into it.
  DocumentBuilder(const std::string &Text, const size_t *Consumed, ParsedDocument *Document)
      : Text(Text), Consumed(Consumed), Document(Document) {}

  // Set when the parse stopped: the offset of the fault and the message (without the file).
  bool Stopped = false;
  // Byte offset into Text, meaningful once Stopped is set; ParseBoardDescription turns it into
  // line and column.
  size_t FaultOffset = 0;
  std::string FaultMessage;

  // "null" and "true" have four characters and "false" five. The lexer reads no character beyond a
  // literal, so its start is the count less that length.
  bool null() override { return Scalar(Json(nullptr), LiteralStart(4)); }
  bool boolean(bool Value) override { return Scalar(Json(Value), LiteralStart(Value ? 4 : 5)); }
  bool number_integer(number_integer_t Value) override {
    return Scalar(Json(Value), NumberStart());
  }
  bool number_unsigned(number_unsigned_t Value) override {
    return Scalar(Json(Value), NumberStart());
  }
  // The number's raw text is not taken from the second argument: Scalar records its range in the
  // file, and the reader uses that to tell 1e3 from 1000.
  bool number_float(number_float_t Value, const string_t &) override {
    return Scalar(Json(Value), NumberStart());
  }
  bool string(string_t &Value) override { return Scalar(Json(std::move(Value)), StringStart()); }
  // Required by the interface; JSON text has no binary values, only the library's binary formats
  // do.
  bool binary(binary_t &) override { return Scalar(Json(nullptr), *Consumed); }

  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  // Runs before the event for the member's value and leaves the name in PendingKey, where NextPath
  // and Place pick it up.
  bool key(string_t &Name) override {
    Frame &Top = Frames.back();
    size_t Start = StringStart();
    std::string Path = Join(Top.Path, Name);
    auto First = Keys.find(Path);
    // The path alone does not prove a duplicate, because a name may itself contain a dot: in
    // {"a.b": 1, "a": {"b": 2}} the inner "b" also has the path "a.b". The node must already hold
    // the name as well.
    if (Top.Node->contains(Name) && First != Keys.end()) {
      return Stop(Start, Printable(Path) + ": duplicate member \"" + Printable(Name) +
                             "\" (first at " + LineColumn(Text, First->second) +
                             "); a member may appear once");
    }
    Keys[Path] = Start;
    Top.PendingKey = Name;
    return true;
  }

  // Called by the library for syntax errors and for numbers it cannot represent. Position counts
  // characters read, so for a number the token's start is Position less the token's length.
  bool parse_error(std::size_t Position, const std::string &Token,
                   const nlohmann::detail::exception &Error) override {
    if (Error.id == 406) {
      // A number beyond what a double holds (1e400): the parser refuses it here.
      return Stop(Position >= Token.size() ? Position - Token.size() : 0,
                  Printable(NextPath().empty() ? "(top level)" : NextPath()) + ": number " +
                      Printable(Token) + " is out of range (no member takes a number this large)");
    }
    // The place is the last character the parser read, stepped back over the whitespace it
    // read ahead, so that it names the end of the offending token.
    size_t Offset = Position == 0 ? 0 : Position - 1;
    // Reading past the end can leave the offset at the text's size or beyond, so it is clamped
    // first. In the four-byte text "[1,\n" an offset of 4 steps back over the end and the newline
    // to 2, the comma.
    Offset = Offset < Text.size() ? Offset : Text.size();
    while (Offset > 0 && Offset <= Text.size() &&
           (Offset == Text.size() || std::isspace(static_cast<unsigned char>(Text[Offset])))) {
      --Offset;
    }
    // The library's text starts with its exception id and its own line and column, closed by ": ".
    // That prefix is cut, since ParseBoardDescription puts a position in front; without the
    // separator the whole text is kept.
    std::string Message = Error.what();
    std::string::size_type Colon = Message.find(": ");
    return Stop(Offset,
                Printable(Colon == std::string::npos ? Message : Message.substr(Colon + 2)));
  }

private:
  // One object or array still open. Node points into the tree under construction and stays valid
  // because a parent receives no further element while a child is open: growing an array can move
  // its finished elements, but their frames are gone by then.
  struct Frame {
    Json *Node;
    std::string Path;
    std::string PendingKey; // objects: the member whose value comes next
  };

  // Returns false so that a callback can hand the result straight to the parser, which ends the
  // parse on false.
  bool Stop(size_t Offset, const std::string &Message) {
    Stopped = true;
    FaultOffset = Offset;
    FaultMessage = Message;
    return false;
  }

  // The path of the value the next event delivers.
  std::string NextPath() const {
    // For an array the index is the number of elements placed so far, so the path has to be taken
    // before Place adds the value: with two elements present the next one is "[2]".
    if (Frames.empty()) {
      return "";
    }
    const Frame &Top = Frames.back();
    return Top.Node->is_array() ? Element(Top.Path, Top.Node->size())
                                : Join(Top.Path, Top.PendingKey);
  }

  // Puts Value where the next value goes; returns it in its place.
  Json *Place(Json Value) {
    // With no open frame the value is the document itself.
    if (Frames.empty()) {
      Document->Root = std::move(Value);
      return &Document->Root;
    }
    Frame &Top = Frames.back();
    if (Top.Node->is_array()) {
      Top.Node->push_back(std::move(Value));
      return &Top.Node->back();
    }
    // Indexing creates the member as null when it is missing, and the assignment then fills it.
    // key() has refused duplicates, so no earlier value is overwritten.
    Json &Slot = (*Top.Node)[Top.PendingKey];
    Slot = std::move(Value);
    return &Slot;
  }

  // Bounds far above any board that can be published (at most 65511 bytes of block: some
  // 65,000 values, 1,768 blobs, four levels of nesting, and typed values a level per structure they contain), so that a document of a few
  // megabytes cannot make the reader use gigabytes.
  static constexpr size_t MAX_VALUES = 250000;
  // Counts objects and arrays open at the same time, the root included.
  static constexpr size_t MAX_DEPTH = 32;

  // Scalars, objects and arrays each count as one, member names do not. The 250000th value passes
  // and the next one stops the parse before it is stored.
  bool Count(size_t Offset) {
    if (++Values <= MAX_VALUES) {
      return true;
    }
    return Stop(Offset, "more than " + std::to_string(MAX_VALUES) +
                            " values: no board whose database can be published holds so many");
  }

  bool Scalar(Json Value, size_t Start) {
    if (!Count(Start)) {
      return false;
    }
    // Taken before Place, which would move an array's next index on by one.
    std::string Path = NextPath();
    size_t End = *Consumed;
    // The lexer normally reads one character past a number, but not when the number ends the text.
    // In "[42]" the count is 4 and the last character is ']', so End becomes 3; in a bare "42" the
    // count is 2, the last character is a digit, and End stays 2.
    if (Value.is_number() && !(End == Text.size() && IsNumberCharacter(Text[End - 1]))) {
      --End; // the character that ended the number
    }
    Document->Values[Path] = Written{Start, End - Start};
    Place(std::move(Value));
    return true;
  }

  bool Open(Json Empty) {
    // The bracket or brace is the last character read when this event arrives.
    size_t Start = *Consumed - 1;
    if (!Count(Start)) {
      return false;
    }
    // The check comes before the push, so 32 containers may be open and the 33rd is refused.
    if (Frames.size() >= MAX_DEPTH) {
      return Stop(Start, "nested deeper than " + std::to_string(MAX_DEPTH) +
                             " levels: a board description takes four, and typed values one more per structure they nest");
    }
    // Path and node are settled before the frame is pushed, because NextPath and Place both look
    // at the enclosing frame, which has to be on top still.
    std::string Path = NextPath();
    Json *Node = Place(std::move(Empty));
    Frames.push_back(Frame{Node, Path, std::string()});
    return true;
  }

  // Children were written straight into the tree through Node, so nothing is copied back when a
  // container ends.
  bool Close() {
    Frames.pop_back();
    return true;
  }

  // The characters a JSON number can consist of. In JSON a number is bordered by punctuation,
  // whitespace or the text's edge, none of which is in this set, so a scan over it stops at the
  // number's start.
  static bool IsNumberCharacter(char Character) {
    return std::isdigit(static_cast<unsigned char>(Character)) || Character == '-' ||
           Character == '+' || Character == '.' || Character == 'e' || Character == 'E';
  }

  size_t LiteralStart(size_t Length) const { return *Consumed - Length; }

  // The opening quote of the string whose closing quote was the last character read.
  size_t StringStart() const {
    // Searches the raw text backwards, since the decoded string can be shorter than what was
    // written when it has escapes. A quote after an odd number of backslashes belongs to the
    // string: in "a\"b" the inner quote has one before it and is passed over, the opening quote
    // has none.
    size_t Position = *Consumed - 1;
    while (Position > 0) {
      --Position;
      if (Text[Position] != '"') {
        continue;
      }
      size_t Backslashes = 0;
      // The bound keeps the index from running below the start of the text while backslashes are
      // counted.
      while (Position > Backslashes && Text[Position - 1 - Backslashes] == '\\') {
        ++Backslashes;
      }
      if (Backslashes % 2 == 0) {
        return Position;
      }
    }
    return 0;
  }

  // Finds the number's end by the same rule as Scalar, then walks back over number characters. The
  // two rules have to stay in step, or the recorded length no longer matches the start.
  size_t NumberStart() const {
    size_t End = *Consumed;
    if (!(End == Text.size() && End > 0 && IsNumberCharacter(Text[End - 1]))) {
      --End;
    }
    size_t Start = End;
    while (Start > 0 && IsNumberCharacter(Text[Start - 1])) {
      --Start;
    }
    return Start;
  }

  const std::string &Text;
  const size_t *Consumed;
  ParsedDocument *Document;
  std::vector<Frame> Frames;
  // Number of values met so far, checked by Count; not to be confused with ParsedDocument::Values,
  // which holds positions.
  size_t Values = 0;
  // Keyed by full path and kept for the whole parse, so that the message about a duplicate can
  // name the first place.
  std::map<std::string, size_t> Keys; // where each member's name was written
};

// ---- The reader of the members -----------------------------------------------------------------

// Reads a board from a parsed document. Every message names the member's path and, for a
// scalar value, the value as the file has it.
class BoardReader {
public:
  // Holds references only, so text, document and directory have to outlive the reader.
  BoardReader(const std::string &Text, const ParsedDocument &Document,
              const std::string &BaseDirectory)
      : Text(Text), Document(Document), BaseDirectory(BaseDirectory) {}

  // Checks run in a fixed order and the first failure ends the reading. Types come before blobs
  // because a typed blob looks its type up, and the size check comes last because it needs the
  // bytes of each blob.
  BoardDescription Read() {
    const Json &Root = Document.Root;
    RequireObject(Root, "(top level)");
    RequireOnlyMembers(Root, "(top level)",
                       {"$schema", "format", "version", "description", "types", "sku", "blobs"},
                       "a board has \"format\", \"version\", \"sku\", \"blobs\" and optional "
                       "\"description\", \"types\" and \"$schema\"");
    // On a const Json object, operator[] must not be used for an absent member, hence the
    // contains() test first here and before the other lookups.
    if (!Root.contains("format") || !Root["format"].is_string() ||
        Root["format"].get<std::string>() != BOARD_FORMAT_NAME) {
      std::string Given = Root.contains("format") ? ", got " + Got(Root["format"], "format") : "";
      Fail("format", std::string("expected \"format\": \"") + BOARD_FORMAT_NAME + "\"" + Given);
    }
    if (!Root.contains("version")) {
      Fail("version", "missing member \"version\"");
    }
    // ReadInteger also takes strings, so the version may be written as a quoted or hexadecimal
    // number.
    uint64_t Version = ReadInteger(Root["version"], "version", 32, false);
    if (Version != BOARD_FORMAT_VERSION) {
      Fail("version", "version " + WrittenText("version") + " is not supported (this kovdb reads " +
                          "version " + std::to_string(BOARD_FORMAT_VERSION) + ")");
    }
    BoardDescription Board;
    // Has to be a string when present, but its content is not used.
    if (Root.contains("$schema")) {
      RequireString(Root["$schema"], "$schema");
    }
    if (Root.contains("description")) {
      Board.Description = RequireString(Root["description"], "description");
    }
    if (Root.contains("types")) {
      Board.Types = ReadTypes(Root["types"], "types");
    }
    // Set even when the board declares no types, so that ReadTypedBlob finds an empty set and not
    // a null pointer. It points at a local of this call and is used only while the blobs are read.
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
    for (size_t Index = 0; Index < Blobs.size(); ++Index) {
      Board.Blobs.push_back(ReadBlob(Blobs[Index], Index));
    }
    // A board without blobs is exempt from the limit. With one blob the overhead is 68 + 36 = 104
    // bytes, which leaves 65511 - 104 = 65407 bytes for its content.
    uint64_t BlockSize = PublishedBlockSize(Board);
    if (!Board.Blobs.empty() && BlockSize > DATABASE_HOB_MAX_TOTAL_SIZE) {
      Fail("blobs", "the database cannot be published: its block takes " +
                        std::to_string(BlockSize) + " bytes (68 + 36 x " +
                        std::to_string(Board.Blobs.size()) + " + the blobs), more than the limit " +
                        std::to_string(DATABASE_HOB_MAX_TOTAL_SIZE) +
                        " (0xFFFF - 24) that a HOB's 16-bit length allows");
    }
    return Board;
  }

private:
  // The value at Place exactly as the file has it (cut after 64 characters), made printable.
  std::string WrittenText(const std::string &Place) const {
    // An empty result means that no scalar was recorded at Place, which is the case for objects
    // and arrays.
    auto Found = Document.Values.find(Place);
    if (Found == Document.Values.end()) {
      return "";
    }
    constexpr size_t SHOWN = 64;
    std::string Raw = Text.substr(Found->second.Offset,
                                  Found->second.Length < SHOWN ? Found->second.Length : SHOWN);
    return Printable(Raw) + (Found->second.Length > SHOWN ? "..." : "");
  }

  // A number written as an integer literal (digits, an optional minus), whatever its size.
  bool WrittenAsInteger(const std::string &Place) const {
    // Looks at the file's text because the parsed value no longer tells: 18446744073709551616 is
    // kept as a double like 1e3 is, but only the first consists of digits alone.
    auto Found = Document.Values.find(Place);
    if (Found == Document.Values.end() || Found->second.Length == 0) {
      return false;
    }
    for (size_t Index = 0; Index < Found->second.Length; ++Index) {
      char Character = Text[Found->second.Offset + Index];
      if (!std::isdigit(static_cast<unsigned char>(Character)) &&
          !(Index == 0 && Character == '-')) {
        return false;
      }
    }
    return true;
  }

  // What Value is, and for a scalar the value as written: "a string \"8\"", "an object".
  std::string Got(const Json &Value, const std::string &Place) const {
    const char *Kind = "an unknown value";
    switch (Value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      Kind = "a string";
      break;
    case Json::value_t::boolean:
      Kind = "a boolean";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      Kind = "an integer";
      break;
    case Json::value_t::number_float: {
      std::string Shown = WrittenText(Place);
      // Digits alone mean that the parser fell back to a double for size. Otherwise a point
      // decides before an exponent does, so 1.5e3 is called fractional and 1e3 a number with an
      // exponent.
      Kind = WrittenAsInteger(Place)                ? "an integer beyond 64 bits"
             : Shown.find('.') != std::string::npos ? "a fractional number"
                                                    : "a number with an exponent";
      break;
    }
    default:
      break;
    }
    std::string Shown = WrittenText(Place);
    return Shown.empty() ? std::string(Kind) : std::string(Kind) + " " + Shown;
  }

  void RequireObject(const Json &Value, const std::string &Place) const {
    if (!Value.is_object()) {
      Fail(Place, "expected an object, got " + Got(Value, Place));
    }
  }

  // Refuses members other than Allowed, so that a misspelt member is not silently ignored.
  void RequireOnlyMembers(const Json &Object, const std::string &Place,
                          std::initializer_list<const char *> Allowed, const char *Hint) const {
    // The first unknown member in the object's iteration order is the one reported. Hint tells the
    // user which members are valid.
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

  // The reference points into the parsed document and is valid as long as that is.
  const std::string &RequireString(const Json &Value, const std::string &Place) const {
    if (!Value.is_string()) {
      Fail(Place, "expected a string, got " + Got(Value, Place));
    }
    return Value.get_ref<const std::string &>();
  }

  // "0 to 4294967295 (0xFFFFFFFF)" or "-128 to 255": what Bits bits hold.
  static std::string RangeText(unsigned Bits, bool AllowNegative) {
    // Shifting a 64-bit value by 64 is undefined, so that width has its own case. For 8 bits the
    // result is 255, and with negatives allowed the lower end is 2^7, shown as -128.
    uint64_t Highest = Bits >= 64 ? UINT64_MAX : (UINT64_C(1) << Bits) - 1;
    std::string Lowest =
        AllowNegative ? "-" + std::to_string(UINT64_C(1) << (Bits - 1)) : std::string("0");
    return Lowest + " to " + std::to_string(Highest) + " (" + Hex(Highest) + ")";
  }

  [[noreturn]] void OutOfRange(const std::string &Place, unsigned Bits, bool AllowNegative) const {
    Fail(Place, "value " + WrittenText(Place) + " is out of range: " + std::to_string(Bits) +
                    " bits hold " + RangeText(Bits, AllowNegative));
  }

  // An integer given as a JSON number or as a string in decimal or 0x hex. Negative values are
  // accepted down to -2^(Bits-1) when AllowNegative, and stored as their two's complement.
  uint64_t ReadInteger(const Json &Value, const std::string &Place, unsigned Bits,
                       bool AllowNegative) const {
    uint64_t Raw = 0;
    bool Negative = false;
    // Has to come before the next test: the library's is_number_integer() is true for unsigned
    // numbers too, and values above INT64_MAX do not fit the int64_t used there.
    if (Value.is_number_unsigned()) {
      Raw = Value.get<uint64_t>();
    } else if (Value.is_number_integer()) {
      int64_t Signed = Value.get<int64_t>();
      Negative = Signed < 0;
      Raw = static_cast<uint64_t>(Signed);
    } else if (Value.is_number_float() && WrittenAsInteger(Place)) {
      // Digits beyond 64 bits, which the parser could only keep as a double.
      OutOfRange(Place, Bits, AllowNegative);
    } else if (Value.is_string()) {
      // This Text is the member's decoded string and hides the field of the same name, which is
      // the whole file.
      const std::string &Text = Value.get_ref<const std::string &>();
      std::optional<uint64_t> Parsed = ParseInteger(Text, true);
      if (!Parsed) {
        // Only picks the better message: a well-formed number that is too long is called out of
        // range, other text is called no integer.
        if (IsDigitsBeyond64Bits(Text)) {
          OutOfRange(Place, Bits, AllowNegative);
        }
        Fail(Place, WrittenText(Place) + " is not an integer (write 42, \"42\" or \"0x2A\")");
      }
      Raw = *Parsed;
      // "-0" counts as zero, not as negative, so it passes where negative values are refused.
      Negative = !Text.empty() && Text[0] == '-' && Raw != 0;
    } else {
      Fail(Place, "expected an integer, got " + Got(Value, Place));
    }
    if (Negative && !AllowNegative) {
      Fail(Place, "value " + WrittenText(Place) + " is negative, which is not allowed here");
    }
    if (Bits < 64) {
      // At 64 bits there is no narrower range to check, and the shift would be undefined.
      uint64_t Limit = UINT64_C(1) << Bits;
      if (Negative) {
        // Undoes the two's complement to get the absolute value. With 8 bits the limit is 256: -1
        // has magnitude 1 and is stored as 0xFF, -128 just fits, and -129 exceeds 256 / 2 and is
        // refused.
        uint64_t Magnitude = ~Raw + 1;
        if (Magnitude > Limit / 2) {
          OutOfRange(Place, Bits, AllowNegative);
        }
        Raw &= Limit - 1;
      } else if (Raw >= Limit) {
        OutOfRange(Place, Bits, AllowNegative);
      }
    }
    return Raw;
  }

  // Text that reads as an integer in decimal or 0x hex but has too many digits for 64 bits.
  static bool IsDigitsBeyond64Bits(const std::string &Text) {
    // Tests the form only and does not count digits, so "0x1F" also yields true. The answer means
    // "too large" only after ParseInteger has refused the text.
    size_t Position = !Text.empty() && (Text[0] == '-' || Text[0] == '+') ? 1 : 0;
    bool Hexadecimal = Text.size() > Position + 2 && Text[Position] == '0' &&
                       (Text[Position + 1] == 'x' || Text[Position + 1] == 'X');
    Position += Hexadecimal ? 2 : 0;
    // A lone sign or an empty text has no digits and is no number at all.
    if (Position >= Text.size()) {
      return false;
    }
    for (; Position < Text.size(); ++Position) {
      // The character functions are undefined for negative values, which a plain char can have for
      // bytes from 0x80 up.
      unsigned char Character = static_cast<unsigned char>(Text[Position]);
      bool Digit = Hexadecimal ? (std::isxdigit(Character) || Character == '_')
                               : std::isdigit(Character) != 0;
      if (!Digit) {
        return false;
      }
    }
    return true;
  }

  // Accepts strings only; the message shows the value as written in the file.
  EFI_GUID ReadGuidMember(const Json &Value, const std::string &Place) const {
    const std::string &Text = RequireString(Value, Place);
    std::optional<EFI_GUID> Guid = ParseGuid(Text);
    if (!Guid) {
      Fail(Place, WrittenText(Place) + " is not a GUID (expected 8-4-4-4-12 hex digits, like "
                                       "C1176733-159F-42D5-BCB9-320660B17310)");
    }
    return *Guid;
  }

  void AppendHex(const std::string &Text, const std::string &Place,
                 std::vector<uint8_t> *Bytes) const {
    // Holds the high digit of a byte until its low digit arrives, -1 when none is waiting.
    // Separators are skipped even between the two digits, so "1 F" is the byte 0x1F.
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
        // The position counts from 1 in the decoded string, separators included.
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
    // A digit left over means an incomplete byte: "1F:2" has already stored 0x1F when the 2
    // remains, and is refused with a count of 3.
    if (Pending >= 0) {
      Fail(Place, "odd number of hex digits (" + std::to_string(DigitCount) + ") in " +
                      WrittenText(Place) + ": every byte takes two");
    }
  }

  std::vector<uint8_t> ReadHexBytes(const Json &Value, const std::string &Place) const {
    // An empty string or array yields no bytes here; ReadBlob refuses the empty blob afterwards.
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

  std::vector<uint8_t> ReadValues(const Json &Blob, const std::string &Place,
                                  unsigned *Width) const {
    if (!Blob.contains("width")) {
      Fail(Place, "\"values\" needs a \"width\" in bits: 8, 16, 32 or 64");
    }
    const Json &WidthValue = Blob["width"];
    std::string WidthPlace = Join(Place, "width");
    // Unlike the values themselves, the width has to be a JSON number: "16" in quotes is refused.
    if (!WidthValue.is_number_integer() && !WidthValue.is_number_unsigned()) {
      Fail(WidthPlace, "expected 8, 16, 32 or 64, got " + Got(WidthValue, WidthPlace));
    }
    bool Known = false;
    for (unsigned Bits : {8u, 16u, 32u, 64u}) {
      // The unsigned test comes first so that a negative width is not converted to a large number.
      if (WidthValue.is_number_unsigned() && WidthValue.get<uint64_t>() == Bits) {
        Known = true;
        *Width = Bits;
      }
    }
    if (!Known) {
      Fail(WidthPlace, "width " + WrittenText(WidthPlace) + " is not one of 8, 16, 32, 64 (bits)");
    }
    const Json &Values = Blob["values"];
    std::string ValuesPlace = Join(Place, "values");
    if (!Values.is_array()) {
      Fail(ValuesPlace, "expected an array of integers, got " + Got(Values, ValuesPlace));
    }
    std::vector<uint8_t> Bytes;
    for (size_t Index = 0; Index < Values.size(); ++Index) {
      // Negative values are allowed, so 16 bits take -32768 to 65535, and both -1 and 65535 are
      // stored as FF FF.
      uint64_t Value = ReadInteger(Values[Index], Element(ValuesPlace, Index), *Width, true);
      // Stores the lowest byte first: 0x1234 with width 16 becomes 34 12. The widths are multiples
      // of 8, so each element gives exactly Width / 8 bytes.
      for (unsigned Shift = 0; Shift < *Width; Shift += 8) {
        Bytes.push_back(static_cast<uint8_t>(Value >> Shift));
      }
    }
    return Bytes;
  }

  std::vector<uint8_t> ReadFileBlob(const Json &Value, const std::string &Place,
                                    std::string *Shown) const {
    const std::string &Name = RequireString(Value, Place);
    if (Name.empty()) {
      Fail(Place, "the file name is empty");
    }
    std::filesystem::path Path(Name);
    // A relative name starts from the description's directory. With an empty BaseDirectory it
    // stays as it is and so depends on the process's working directory.
    if (Path.is_relative() && !BaseDirectory.empty()) {
      Path = std::filesystem::path(BaseDirectory) / Path;
    }
    *Shown = Path.string();
    std::vector<uint8_t> Bytes;
    std::string Problem;
    if (!ReadInputFile(Path.string(), InputKind::BlobFile, &Bytes, &Problem)) {
      Fail(Place, "cannot read '" + Printable(Path.string()) + "': " + Problem);
    }
    return Bytes;
  }

  static BoardTypeSet ReadTypes(const Json &Types, const std::string &Place) {
    // The type code throws its own exception. It is converted because ParseBoardDescription
    // handles BoardError only, and a BoardTypeError would pass through it.
    try {
      return ReadBoardTypes(Types, Place);
    } catch (const BoardTypeError &Error) {
      Fail(Error.Place, Error.Message);
    }
  }

  // A typed blob's bytes from its "type" and "value".
  void ReadTypedBlob(const Json &Blob, const std::string &Place, BoardBlob *Result) const {
    // Covers "type" without "value"; the opposite case is refused in ReadBlob.
    if (!Blob.contains("value")) {
      Fail(Place, "a blob with \"type\" gives its \"value\"");
    }
    Result->Type = RequireString(Blob["type"], Join(Place, "type"));
    // Checked before encoding so that the message names the "type" member rather than the value.
    if (Types->Find(Result->Type) == nullptr) {
      Fail(Join(Place, "type"), "unknown type \"" + Printable(Result->Type) +
                                    "\" (declare it under \"types\")");
    }
    try {
      Result->Bytes = EncodeTypedValue(*Types, Result->Type, Blob["value"], Join(Place, "value"));
    } catch (const BoardTypeError &Error) {
      Fail(Error.Place, Error.Message);
    }
    // Value is decoded from the bytes just produced, not taken from the document, so it shows what
    // the stored bytes mean under the declared type.
    Result->Value = *DecodeTypedValue(*Types, Result->Type, Result->Bytes.data(),
                                      Result->Bytes.size());
    Result->Source = "type " + Result->Type;
  }

  BoardBlob ReadBlob(const Json &Blob, size_t Index) const {
    std::string Place = Element("blobs", Index);
    RequireObject(Blob, Place);
    RequireOnlyMembers(Blob, Place,
                       {"label", "guid", "hex", "text", "values", "width", "file", "type", "value"},
                       "a blob has \"guid\", an optional \"label\" and one of \"hex\", \"text\", "
                       "\"values\" with \"width\", \"file\", or \"type\" with \"value\"");
    BoardBlob Result;
    // Fallback when "label" is absent, numbered from 0 like the path: the first blob is "blob 0".
    Result.Label = "blob " + std::to_string(Index);
    if (Blob.contains("label")) {
      Result.Label = RequireString(Blob["label"], Join(Place, "label"));
    }
    if (!Blob.contains("guid")) {
      Fail(Place, "missing member \"guid\"");
    }
    Result.Guid = ReadGuidMember(Blob["guid"], Join(Place, "guid"));

    // Exactly one of these has to be present. "value" and "width" are not in the list, as they
    // only accompany "type" and "values".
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
    // Reached when another source was given, for instance "hex" together with "value"; without
    // this check the extra member would be ignored. The same goes for "width" below.
    if (Blob.contains("value") && !Blob.contains("type")) {
      Fail(Join(Place, "value"), "\"value\" belongs to \"type\"");
    }
    if (Blob.contains("width") && !Blob.contains("values")) {
      Fail(Join(Place, "width"), "\"width\" belongs to \"values\"");
    }
    if (Blob.contains("type")) {
      ReadTypedBlob(Blob, Place, &Result);
    } else if (Blob.contains("hex")) {
      Result.Bytes = ReadHexBytes(Blob["hex"], Join(Place, "hex"));
      Result.Source = "hex";
    } else if (Blob.contains("text")) {
      const std::string &Text = RequireString(Blob["text"], Join(Place, "text"));
      // The string's UTF-8 bytes are taken as they are, with escapes resolved and no terminating
      // NUL added.
      Result.Bytes.assign(Text.begin(), Text.end());
      Result.Source = "text";
    } else if (Blob.contains("values")) {
      unsigned Width = 0;
      Result.Bytes = ReadValues(Blob, Place, &Width);
      Result.Source = "values/" + std::to_string(Width);
    } else {
      std::string Shown;
      Result.Bytes = ReadFileBlob(Blob["file"], Join(Place, "file"), &Shown);
      Result.Source = "file " + Shown;
    }
    // One check for all sources: an empty string, an empty array and an empty file end up here
    // alike.
    if (Result.Bytes.empty()) {
      Fail(Place, "the blob is empty: the database stores blobs of at least one byte");
    }
    return Result;
  }

  void ReadSku(const Json &Sku, BoardDescription *Board) const {
    RequireObject(Sku, "sku");
    RequireOnlyMembers(Sku, "sku", {"value", "guid", "name"},
                       "a SKU has \"value\" and optional \"guid\" and \"name\"");
    if (!Sku.contains("value")) {
      Fail("sku", "missing member \"value\"");
    }
    // ReadInteger has limited the value to 32 bits, so the cast loses nothing.
    Board->SkuValue = static_cast<uint32_t>(ReadInteger(Sku["value"], "sku.value", 32, false));
    if (Sku.contains("guid")) {
      Board->SkuGuid = ReadGuidMember(Sku["guid"], "sku.guid");
    }
    if (Sku.contains("name")) {
      const std::string &Name = RequireString(Sku["name"], "sku.name");
      for (unsigned char Character : Name) {
        if (Character == 0 || Character >= 0x80) {
          Fail("sku.name",
               WrittenText("sku.name") + ": the name must be ASCII without NUL characters");
        }
      }
      // One byte of SKU_NAME_SIZE stays unused by the name. The size is in bytes, which equals
      // characters because the loop above admitted ASCII only.
      if (Name.size() > SKU_NAME_SIZE - 1) {
        Fail("sku.name", WrittenText("sku.name") + " has " + std::to_string(Name.size()) +
                             " characters; a SKU name holds at most " +
                             std::to_string(SKU_NAME_SIZE - 1));
      }
      Board->SkuName = Name;
    }
  }

  const std::string &Text;
  const ParsedDocument &Document;
  const std::string &BaseDirectory;
  const BoardTypeSet *Types = nullptr; // the board's, once read
};

} // namespace

// Header, one item per blob and the blobs' bytes, summed in 64 bits. Two blobs of 10 and 6 bytes
// take 68 + 2 x 36 + 16 = 156 bytes.
uint64_t PublishedBlockSize(const BoardDescription &Board) {
  uint64_t Size = sizeof(DATABASE_HOB_HEADER) + sizeof(DATABASE_HOB_ITEM) * Board.Blobs.size();
  for (const BoardBlob &Blob : Board.Blobs) {
    Size += Blob.Bytes.size();
  }
  return Size;
}

// Reports expected failures in Result.Error, with Board set only when the whole description was
// read. Faults of the text carry line and column, those of the content carry the member path.
BoardResult ParseBoardDescription(const std::string &Text, const std::string &SourceName,
                                  const std::string &BaseDirectory) {
  BoardResult Result;
  std::string Source = Printable(SourceName);
  // The parser takes a NUL for the end of the text; JSON text never holds one, so whatever
  // follows it would go unread.
  size_t Nul = Text.find('\0');
  if (Nul != std::string::npos) {
    Result.Error = Source + ":" + LineColumn(Text, Nul) +
                   ": a NUL byte, which JSON text never holds (nothing but whitespace may follow "
                   "the document)";
    return Result;
  }
  ParsedDocument Document;
  // Written by the iterators and read by the builder during the parse, so it has to outlive both.
  size_t Consumed = 0;
  DocumentBuilder Builder(Text, &Consumed, &Document);
  CountingIterator Begin{Text.data(), Text.data(), &Consumed};
  CountingIterator End{Text.data() + Text.size(), Text.data(), &Consumed};
  // The library's default is strict: anything but whitespace after the document is an error.
  bool Parsed = Json::sax_parse(Begin, End, &Builder);
  if (!Parsed || Builder.Stopped) {
    Result.Error =
        Source + ":" + LineColumn(Text, Builder.FaultOffset) + ": " +
        (Builder.Stopped ? Builder.FaultMessage : std::string("the text does not parse"));
    return Result;
  }
  try {
    // If Read throws, the assignment does not take place and Board stays unset.
    Result.Board = BoardReader(Text, Document, BaseDirectory).Read();
    // Keeps the name as given; only the messages use the printable form.
    Result.Board->Path = SourceName;
  } catch (const BoardError &Error) {
    Result.Error = Source + ": " + Error.Place + ": " + Error.Message;
  }
  return Result;
}

// Adds file access to ParseBoardDescription. A read failure is returned in the same Error field,
// so callers handle one kind of result.
BoardResult LoadBoardDescription(const std::string &Path) {
  std::vector<uint8_t> Bytes;
  std::string Problem;
  if (!ReadInputFile(Path, InputKind::BoardDescription, &Bytes, &Problem)) {
    BoardResult Result;
    Result.Error = Printable(Path) + ": cannot read the board description: " + Problem;
    return Result;
  }
  // "boards/x.json" gives "boards" as the base for blob files; a bare "x.json" gives an empty
  // directory, which leaves relative names untouched.
  std::string Directory = std::filesystem::path(Path).parent_path().string();
  return ParseBoardDescription(std::string(Bytes.begin(), Bytes.end()), Path, Directory);
}

} // namespace kov::cli
