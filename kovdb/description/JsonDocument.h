// JSON documents as the readers of board descriptions and of their types read them: the text
// parsed with where each scalar value was written, and the member access both readers share.
// A refusal throws JsonError, whose Place is the path of the offending member
// ("skus[2].blobs[0].guid", "types.FAN_CURVE.fields[3].count"). The helpers live in
// kov::kovdb::document, for the two readers' sources to use unqualified.
#ifndef KOV_KOVDB_DESCRIPTION_JSON_DOCUMENT_H
#define KOV_KOVDB_DESCRIPTION_JSON_DOCUMENT_H

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

namespace kov::kovdb {

// A member refused: its path and what is wrong with it.
struct JsonError {
  std::string Place;
  std::string Message;
};

namespace document {

using Json = nlohmann::json;

// Throws JsonError{Place, Message}.
[[noreturn]] void Fail(const std::string &Place, const std::string &Message);

// The path of member Name of Place ("Name" when Place is empty), and of element Index.
std::string Member(const std::string &Place, const std::string &Name);
std::string Element(const std::string &Place, size_t Index);

// Line and column (both from 1) of the byte at Offset of Text: "3:14".
std::string LineColumn(const std::string &Text, size_t Offset);

// A value as a refusal shows it when its text is not known: compact JSON, cut after 40
// characters, made printable.
std::string Shown(const Json &Value);

// Refuses a member of Object other than Allowed, so that a misspelt member is not silently
// ignored: "unknown member \"x\" (Hint)" at Place.
void RequireOnlyMembers(const Json &Object, const std::string &Place,
                        std::initializer_list<const char *> Allowed, const char *Hint);

// The integers a member takes in Bits bits: unsigned (0 to 2^Bits - 1), signed (-2^(Bits-1) to
// 2^(Bits-1) - 1), or of either sign (-2^(Bits-1) to 2^Bits - 1, a negative one kept as its
// two's complement).
enum class IntegerKind { Unsigned, Signed, EitherSign };

// What Kind holds in Bits bits: "0 to 255 (0xFF)", "-128 to 127", "-128 to 255 (0xFF)".
std::string IntegerRangeText(unsigned Bits, IntegerKind Kind);

// Why a value is no integer of its kind.
enum class IntegerFault {
  None,
  NotNumber,          // neither a number nor a string
  Fraction,           // a number the parser could only keep as a double (a fraction, an exponent,
                      // or digits beyond 64 bits)
  NotDigits,          // a string that is no integer in decimal or 0x hex
  DigitsBeyond64Bits, // a string of decimal or 0x hex digits too many for 64 bits
  Negative,           // below zero for an unsigned kind
  OutOfRange,         // outside what the kind holds in Bits bits
};

struct IntegerValue {
  uint64_t Value = 0; // in Bits bits of two's complement; 0 with a fault
  IntegerFault Fault = IntegerFault::None;
};

// Value as an integer of Kind in Bits bits (1 to 64): a JSON number, or a string in decimal or
// 0x hex ("-0x10" too). Each reader words the refusal of a fault its own way.
IntegerValue ReadIntegerValue(const Json &Value, unsigned Bits, IntegerKind Kind);

// The bytes of one scalar value or member name as the text has them.
struct Written {
  size_t Offset = 0;
  size_t Length = 0;
};

// A JSON document read from its text.
struct Parsed {
  Json Root;
  std::string Text;
  std::map<std::string, Written> Values; // by member path: "sku.value", "blobs[3].width"
};

// Parses Text into Document, refusing what the parser lets through and no board description
// needs: a NUL byte, a member that appears twice in one object, more values or deeper nesting
// than any publishable board takes. False with Error "LINE:COLUMN: message" otherwise.
bool Parse(const std::string &Text, Parsed &Document, std::string &Error);

// Member access with refusals that show a value as the document's text has it, or, for a
// reader without the text (null Document), as Shown does.
class Reader {
public:
  explicit Reader(const Parsed *Document = nullptr) : Text(Document) {}

  // The value at Place exactly as the text has it (cut after 64 characters), made printable;
  // "" without the text or a value there.
  std::string WrittenText(const std::string &Place) const;
  // A number written as an integer literal (digits, an optional minus), whatever its size.
  bool WrittenAsInteger(const std::string &Place) const;
  // What Value is, and for a scalar the value as written: "a string \"8\"", "an object";
  // without the text, Shown(Value).
  std::string Got(const Json &Value, const std::string &Place) const;

  // Refused unless Value is an object: "expected an object, got ...".
  void RequireObject(const Json &Value, const std::string &Place) const;
  // Value's text; refused unless it is a string: "expected a string, got ...".
  const std::string &RequireString(const Json &Value, const std::string &Place) const;

private:
  const Parsed *Text;
};

} // namespace document

} // namespace kov::kovdb

#endif
