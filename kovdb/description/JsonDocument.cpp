/*
 * Turns JSON text into a document tree that remembers where its scalars were written, and refuses
 * bad members by path. Parse runs the nlohmann SAX parser over a counting iterator; the builder
 * takes the events, works out source offsets from the shared count, and fills Root and Values. A
 * refusal during the parse comes back as false with an error string, while the member checks used
 * afterwards throw JsonError. Reader looks scalars up by the paths the builder made, so its
 * callers must form Place with Member and Element too.
 */
#include "kovdb/description/JsonDocument.h"

#include "kovdb/io/Io.h"

#include <cctype>
#include <iterator>
#include <optional>
#include <vector>

namespace kov::kovdb::document {

namespace {

// Characters the lexer has taken from the text so far, kept by the iterator it reads with:
// when an event arrives, the value's last character is at most one behind this count (one for
// a number, whose end the lexer finds by reading the character after it).
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = const char &;

  const char *Current;
  const char *Base;
  // Points at a counter that Parse owns. The parser works on its own copies of the iterator, so a
  // count held by value would not reach the builder.
  size_t *Consumed;

  reference operator*() const { return *Current; }
  CountingIterator &operator++() {
    ++Current;
    *Consumed = static_cast<size_t>(Current - Base);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator Previous = *this;
    ++*this;
    return Previous;
  }
  bool operator==(const CountingIterator &Other) const { return Current == Other.Current; }
  bool operator!=(const CountingIterator &Other) const { return Current != Other.Current; }
};

// Builds the document from the parser's events, records where every scalar value and key was
// written, and refuses a member that appears twice in one object.
class DocumentBuilder : public nlohmann::json_sax<Json> {
public:
  // Text, Consumed and Document are only referred to, so they must outlive the builder.
  DocumentBuilder(const std::string &Text, const size_t *Consumed, Parsed *Document)
      : Text(Text), Consumed(Consumed), Document(Document) {}

  // Set when the parse stopped: the offset of the fault and the message (without the file).
  bool Stopped = false;
  size_t FaultOffset = 0;
  std::string FaultMessage;

  // The lexer reads nothing past a literal, so the start is the count less the literal's length:
  // in [true] the count is 5 and the start 1.
  bool null() override { return Scalar(Json(nullptr), LiteralStart(4)); }
  bool boolean(bool Value) override { return Scalar(Json(Value), LiteralStart(Value ? 4 : 5)); }
  bool number_integer(number_integer_t Value) override {
    return Scalar(Json(Value), NumberStart());
  }
  bool number_unsigned(number_unsigned_t Value) override {
    return Scalar(Json(Value), NumberStart());
  }
  bool number_float(number_float_t Value, const string_t &) override {
    return Scalar(Json(Value), NumberStart());
  }
  bool string(string_t &Value) override { return Scalar(Json(std::move(Value)), StringStart()); }
  bool binary(binary_t &) override { return Scalar(Json(nullptr), *Consumed); }

  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t &Name) override {
    Frame &Top = Frames.back();
    size_t Start = StringStart();
    std::string Path = Member(Top.Path, Name);
    auto First = Keys.find(Path);
    // Both conditions are needed, because different members can have the same path. In
    // {"a":{"b":1},"a.b":2} the path a.b is already in Keys from the nested b, but the root has no
    // member a.b yet, so it is accepted. In {"x":1,"x":2} both hold, and the second x is refused
    // with the first at 1:2.
    if (Top.Node->contains(Name) && First != Keys.end()) {
      return Stop(Start, Printable(Path) + ": duplicate member \"" + Printable(Name) +
                             "\" (first at " + LineColumn(Text, First->second) +
                             "); a member may appear once");
    }
    Keys[Path] = Start;
    Top.PendingKey = Name;
    return true;
  }

  bool parse_error(std::size_t Position, const std::string &Token,
                   const nlohmann::detail::exception &Error) override {
    // Position is the end of the token here, so taking off the token's length gives its start: in
    // [1e400] that is 6 - 5 = 1.
    if (Error.id == 406) {
      // A number beyond what a double holds (1e400): the parser refuses it here.
      return Stop(Position >= Token.size() ? Position - Token.size() : 0,
                  Printable(NextPath().empty() ? "(top level)" : NextPath()) + ": number " +
                      Printable(Token) + " is out of range (no member takes a number this large)");
    }
    // The place is the last character the parser read, stepped back over the whitespace it
    // read ahead, so that it names the end of the offending token.
    size_t Offset = Position == 0 ? 0 : Position - 1;
    // At the end of input the position can lie past the last character, so it is held to
    // Text.size(), and the loop steps off that end before it looks at a character. A text that
    // stops after {"a": and a space is reported at the colon.
    Offset = Offset < Text.size() ? Offset : Text.size();
    while (Offset > 0 && Offset <= Text.size() &&
           (Offset == Text.size() || std::isspace(static_cast<unsigned char>(Text[Offset])))) {
      --Offset;
    }
    std::string Message = Error.what();
    // The parser's message opens with its own error name and position; they are cut because Parse
    // puts its line and column in front.
    std::string::size_type Colon = Message.find(": ");
    return Stop(Offset,
                Printable(Colon == std::string::npos ? Message : Message.substr(Colon + 2)));
  }

private:
  struct Frame {
    // Points into Document->Root. It stays valid although arrays reallocate as they grow, because
    // nothing is added to a parent while a container inside it is still open.
    Json *Node;
    std::string Path;
    std::string PendingKey; // objects: the member whose value comes next
  };

  // Returning false from an event ends the parse at once, so event methods pass this result
  // straight on and the first fault is the one reported.
  bool Stop(size_t Offset, const std::string &Message) {
    Stopped = true;
    FaultOffset = Offset;
    FaultMessage = Message;
    return false;
  }

  // The path of the value the next event delivers.
  std::string NextPath() const {
    if (Frames.empty()) {
      return "";
    }
    const Frame &Top = Frames.back();
    // An array's next index is its present size, so the path must be taken before Place runs, as
    // Scalar and Open do. Afterwards it would be one too high.
    return Top.Node->is_array() ? Element(Top.Path, Top.Node->size())
                                : Member(Top.Path, Top.PendingKey);
  }

  // Puts Value where the next value goes; returns it in its place.
  Json *Place(Json Value) {
    if (Frames.empty()) {
      Document->Root = std::move(Value);
      return &Document->Root;
    }
    Frame &Top = Frames.back();
    if (Top.Node->is_array()) {
      Top.Node->push_back(std::move(Value));
      return &Top.Node->back();
    }
    Json &Slot = (*Top.Node)[Top.PendingKey];
    Slot = std::move(Value);
    return &Slot;
  }

  // Bounds far above any board that can be published (at most 65511 bytes of block: some
  // 65,000 values, 1,768 blobs, four levels of nesting, and typed values a level per structure they
  // contain), so that a document of a few megabytes cannot make the reader use gigabytes.
  static constexpr size_t MAX_VALUES = 250000;
  // Limits the open containers: the 32nd nested one is accepted and the 33rd refused.
  static constexpr size_t MAX_DEPTH = 32;

  // Scalars and containers count, member names do not. The check comes before the value is stored,
  // so value 250001 stops the parse without being added.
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
    std::string Path = NextPath();
    // The recorded span keeps the source spelling, a string's quotes included. A number is read
    // one character too far: in [12] the count is 4, End becomes 3 and the length 2. When the
    // number ends the text, as in a bare 12, nothing follows it and End stays at 2.
    size_t End = *Consumed;
    if (Value.is_number() && !(End == Text.size() && IsNumberCharacter(Text[End - 1]))) {
      --End; // the character that ended the number
    }
    Document->Values[Path] = Written{Start, End - Start};
    Place(std::move(Value));
    return true;
  }

  bool Open(Json Empty) {
    // The bracket was the last character read. Containers are counted and placed but get no entry
    // in Values.
    size_t Start = *Consumed - 1;
    if (!Count(Start)) {
      return false;
    }
    if (Frames.size() >= MAX_DEPTH) {
      return Stop(Start, "nested deeper than " + std::to_string(MAX_DEPTH) +
                             " levels: a board description takes four, and typed values one more "
                             "per structure they nest");
    }
    std::string Path = NextPath();
    Json *Node = Place(std::move(Empty));
    Frames.push_back(Frame{Node, Path, std::string()});
    return true;
  }

  bool Close() {
    Frames.pop_back();
    return true;
  }

  static bool IsNumberCharacter(char Character) {
    return std::isdigit(static_cast<unsigned char>(Character)) || Character == '-' ||
           Character == '+' || Character == '.' || Character == 'e' || Character == 'E';
  }

  size_t LiteralStart(size_t Length) const { return *Consumed - Length; }

  // The opening quote of the string whose closing quote was the last character read.
  size_t StringStart() const {
    size_t Position = *Consumed - 1;
    while (Position > 0) {
      --Position;
      if (Text[Position] != '"') {
        continue;
      }
      // A quote after an odd run of backslashes is escaped and belongs to the string; after an
      // even run, or none, it opens it. In "a\"b" the inner quote has one backslash before it and
      // is passed over.
      size_t Backslashes = 0;
      while (Position > Backslashes && Text[Position - 1 - Backslashes] == '\\') {
        ++Backslashes;
      }
      if (Backslashes % 2 == 0) {
        return Position;
      }
    }
    return 0;
  }

  size_t NumberStart() const {
    size_t End = *Consumed;
    // The same end-of-text test as in Scalar, so that start and length agree. In [1,-2] the count
    // is 6, End becomes 5, and the walk back stops at the comma, giving 3.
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
  Parsed *Document;
  std::vector<Frame> Frames;
  size_t Values = 0;
  std::map<std::string, size_t> Keys; // where each member's name was written
};

// Text that reads as an integer in decimal or 0x hex but has too many digits for 64 bits.
bool IsDigitsBeyond64Bits(const std::string &Text) {
  size_t Position = !Text.empty() && (Text[0] == '-' || Text[0] == '+') ? 1 : 0;
  // The prefix counts only when something follows it, so a bare 0x fails on its x.
  bool Hexadecimal = Text.size() > Position + 2 && Text[Position] == '0' &&
                     (Text[Position + 1] == 'x' || Text[Position + 1] == 'X');
  Position += Hexadecimal ? 2 : 0;
  if (Position >= Text.size()) {
    return false;
  }
  for (; Position < Text.size(); ++Position) {
    unsigned char Character = static_cast<unsigned char>(Text[Position]);
    bool Digit =
        Hexadecimal ? (std::isxdigit(Character) || Character == '_') : std::isdigit(Character) != 0;
    if (!Digit) {
      return false;
    }
  }
  return true;
}

} // namespace

[[noreturn]] void Fail(const std::string &Place, const std::string &Message) {
  throw JsonError{Place, Message};
}

std::string Member(const std::string &Place, const std::string &Name) {
  return Place.empty() ? Name : Place + "." + Name;
}

std::string Element(const std::string &Place, size_t Index) {
  return Place + "[" + std::to_string(Index) + "]";
}

// The column counts bytes, and a newline belongs to the line it ends. With a brace, a newline, two
// spaces and x, offset 4 is on the line that starts at 2, giving 2:3.
std::string LineColumn(const std::string &Text, size_t Offset) {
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

std::string Shown(const Json &Value) {
  // The replace handler keeps dump from throwing on invalid UTF-8, and ASCII-only output means the
  // cut cannot split a multi-byte character. Forty characters stay whole; 41 become 37 and three
  // dots.
  std::string Text = Value.dump(-1, ' ', true, Json::error_handler_t::replace);
  return Printable(Text.size() > 40 ? Text.substr(0, 37) + "..." : Text);
}

void RequireOnlyMembers(const Json &Object, const std::string &Place,
                        std::initializer_list<const char *> Allowed, const char *Hint) {
  // Object must already be known to be an object, as key() throws for array elements.
  // nlohmann::json sorts members by name, so of several unknown ones the first in that order is
  // named, not the first in the text.
  for (auto Item = Object.begin(); Item != Object.end(); ++Item) {
    bool Known = false;
    for (const char *Name : Allowed) {
      Known = Known || Item.key() == Name;
    }
    if (!Known) {
      Fail(Place, "unknown member \"" + Printable(Item.key()) + "\" (" + Hint + ")");
    }
  }
}

std::string IntegerRangeText(unsigned Bits, IntegerKind Kind) {
  if (Kind == IntegerKind::Signed) {
    return "-" + std::to_string(UINT64_C(1) << (Bits - 1)) + " to " +
           std::to_string((UINT64_C(1) << (Bits - 1)) - 1);
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width has its own case.
  const uint64_t Highest = Bits >= 64 ? UINT64_MAX : (UINT64_C(1) << Bits) - 1;
  const std::string Lowest = Kind == IntegerKind::EitherSign
                                 ? "-" + std::to_string(UINT64_C(1) << (Bits - 1))
                                 : std::string("0");
  return Lowest + " to " + std::to_string(Highest) + " (" + Hex(Highest) + ")";
}

IntegerValue ReadIntegerValue(const Json &Value, unsigned Bits, IntegerKind Kind) {
  uint64_t Raw = 0;
  bool Negative = false;
  // Tested first because is_number_integer holds for unsigned numbers too, and those above 2^63 -
  // 1 do not fit int64_t.
  if (Value.is_number_unsigned()) {
    Raw = Value.get<uint64_t>();
  } else if (Value.is_number_integer()) {
    const int64_t Signed = Value.get<int64_t>();
    Negative = Signed < 0;
    Raw = static_cast<uint64_t>(Signed);
  } else if (Value.is_number_float()) {
    // Even 8.0 and 1e2 end here, since the parser keeps them as doubles.
    return {0, IntegerFault::Fraction};
  } else if (Value.is_string()) {
    const std::string &Text = Value.get_ref<const std::string &>();
    const std::optional<uint64_t> Parsed = ParseInteger(Text, true);
    if (!Parsed) {
      return {0, IsDigitsBeyond64Bits(Text) ? IntegerFault::DigitsBeyond64Bits
                                            : IntegerFault::NotDigits};
    }
    Raw = *Parsed;
    // Minus zero counts as plain zero, so an unsigned kind does not refuse it as negative.
    Negative = !Text.empty() && Text[0] == '-' && Raw != 0;
  } else {
    return {0, IntegerFault::NotNumber};
  }
  if (Negative && Kind == IntegerKind::Unsigned) {
    return {0, IntegerFault::Negative};
  }
  // A negative value's magnitude is at most 2^63 (ParseInteger and int64 keep no more).
  const uint64_t Half = UINT64_C(1) << (Bits - 1);
  const bool BelowLimit = Bits >= 64 || Raw < (UINT64_C(1) << Bits);
  // A negative Raw is in two's complement, so ~Raw + 1 is its magnitude. In 8 bits -128 has
  // magnitude 128 and fits, while -129 does not; 200 is too large for Signed, which needs less
  // than 128, but fits EitherSign, which needs less than 256.
  const bool Fits = Negative                      ? ~Raw + 1 <= Half
                    : Kind == IntegerKind::Signed ? Raw < Half
                                                  : BelowLimit;
  if (!Fits) {
    return {0, IntegerFault::OutOfRange};
  }
  // Cuts the sign extension down to the field: -1 in 8 bits becomes 0xFF.
  return {Bits >= 64 ? Raw : Raw & ((UINT64_C(1) << Bits) - 1), IntegerFault::None};
}

bool Parse(const std::string &Text, Parsed &Document, std::string &Error) {
  // The parser takes a NUL for the end of the text; JSON text never holds one, so whatever
  // follows it would go unread.
  size_t Nul = Text.find('\0');
  if (Nul != std::string::npos) {
    Error = LineColumn(Text, Nul) +
            ": a NUL byte, which JSON text never holds (nothing but whitespace may follow "
            "the document)";
    return false;
  }
  // Clears what an earlier parse left, so old paths cannot answer for the new text. Text must not
  // be Document's own Text, which this empties. The copy made next is what the offsets in Values
  // refer to once the caller's string is gone.
  Document = Parsed();
  Document.Text = Text;
  size_t Consumed = 0;
  DocumentBuilder Builder(Text, &Consumed, &Document);
  CountingIterator Begin{Text.data(), Text.data(), &Consumed};
  CountingIterator End{Text.data() + Text.size(), Text.data(), &Consumed};
  // sax_parse is strict by default, so text after the document is refused as well. On failure
  // Document may hold the part built so far.
  const bool Accepted = Json::sax_parse(Begin, End, &Builder);
  if (!Accepted || Builder.Stopped) {
    Error = LineColumn(Text, Builder.FaultOffset) + ": " +
            (Builder.Stopped ? Builder.FaultMessage : std::string("the text does not parse"));
    return false;
  }
  return true;
}

std::string Reader::WrittenText(const std::string &Place) const {
  if (Text == nullptr) {
    return "";
  }
  auto Found = Text->Values.find(Place);
  if (Found == Text->Values.end()) {
    return "";
  }
  constexpr size_t SHOWN = 64;
  // The limit applies to the source bytes, before Printable runs; a value of exactly 64 bytes gets
  // no dots.
  std::string Raw = Text->Text.substr(Found->second.Offset,
                                      Found->second.Length < SHOWN ? Found->second.Length : SHOWN);
  return Printable(Raw) + (Found->second.Length > SHOWN ? "..." : "");
}

bool Reader::WrittenAsInteger(const std::string &Place) const {
  if (Text == nullptr) {
    return false;
  }
  auto Found = Text->Values.find(Place);
  if (Found == Text->Values.end() || Found->second.Length == 0) {
    return false;
  }
  // Goes by the spelling, since an integer too large for 64 bits has already become a double. A
  // string's entry begins with its quote and fails at once.
  for (size_t Index = 0; Index < Found->second.Length; ++Index) {
    char Character = Text->Text[Found->second.Offset + Index];
    if (!std::isdigit(static_cast<unsigned char>(Character)) && !(Index == 0 && Character == '-')) {
      return false;
    }
  }
  return true;
}

std::string Reader::Got(const Json &Value, const std::string &Place) const {
  if (Text == nullptr) {
    return Shown(Value);
  }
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
    // Three spellings end up as a double and the source tells them apart: 18446744073709551616 is
    // an integer beyond 64 bits, 1.5 is fractional, 1e3 has an exponent. The point is looked for
    // first, so 1.5e3 is called fractional.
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

void Reader::RequireObject(const Json &Value, const std::string &Place) const {
  if (!Value.is_object()) {
    Fail(Place, "expected an object, got " + Got(Value, Place));
  }
}

const std::string &Reader::RequireString(const Json &Value, const std::string &Place) const {
  if (!Value.is_string()) {
    Fail(Place, "expected a string, got " + Got(Value, Place));
  }
  // The reference points into Value and lasts only while Value is alive and unchanged.
  return Value.get_ref<const std::string &>();
}

} // namespace kov::kovdb::document
