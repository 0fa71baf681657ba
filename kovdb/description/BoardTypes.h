// Typed configuration: the "types" member of a board description declares structures and
// enumerations, and a blob may give "type" and "value" instead of raw bytes. This unit reads
// the declarations, lays the types out, encodes a value to bytes, decodes bytes to a field tree,
// applies "set" overrides by field path and lists the differences of two values. The format is
// described in docs/board-descriptions.md ("Types and typed values").
//
// Layout: packed little-endian, fields in their declared order, nothing inserted (padding is a
// declared reserved field). A type grows only by appending fields; a consumer tells an older
// blob by its size, and a field's zero keeps the older behaviour.
//
// Every function that reads user input throws JsonError (kovdb/description/JsonDocument.h),
// whose Place is the path of the offending member ("types.FAN_CURVE.fields[3].count",
// "blobs[2].value.Points[1].Duty").
#ifndef KOV_KOVDB_DESCRIPTION_BOARD_TYPES_H
#define KOV_KOVDB_DESCRIPTION_BOARD_TYPES_H

#include "kovdb/description/JsonDocument.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kov::kovdb {

// The built-in field types.
enum class BoardScalar {
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Int8,
  Int16,
  Int32,
  Int64,
  Boolean,
  Guid,
  Char8,
  Char16,
  None, // a declared type
};

// A named part of an integer field: (raw & Mask) >> Shift. Mask is one run of bits.
struct BoardFlag {
  std::string Name;
  std::string Description;
  uint64_t Mask = 0;
  unsigned Shift = 0;
};

struct BoardField {
  std::string Name;
  std::string Description;
  std::string Type;   // a built-in or declared type's name
  uint32_t Count = 0; // array elements (CHAR8/CHAR16: characters, the NUL included); 0: one
  bool Reserved = false;
  std::optional<nlohmann::json> Default;
  std::vector<BoardFlag> Flags; // by mask, lowest first
  uint32_t Offset = 0;          // within the structure
  uint32_t Size = 0;            // of the whole field
};

struct BoardEnumValue {
  std::string Name;
  uint64_t Raw = 0; // the value in the base type's width (two's complement when signed)
};

struct BoardType {
  std::string Name;
  std::string Description;
  bool IsEnum = false;
  std::string Base;                   // enumerations: the integer type
  std::vector<BoardEnumValue> Values; // enumerations, by value then name
  std::vector<BoardField> Fields;     // structures, in order
  uint32_t Size = 0;
};

// Declared types, laid out, with the "types" member they were read from.
struct BoardTypeSet {
  std::map<std::string, BoardType> Types;
  std::vector<std::string> Order; // every type after the types it contains, then by name
  nlohmann::json Source = nlohmann::json::object();

  const BoardType *Find(const std::string &Name) const;
  bool Empty() const { return Types.empty(); }
};

// The largest blob a published database can hold (one blob, nothing else).
uint32_t MaxTypedBlobSize();

// The built-in scalar of a name, or None.
BoardScalar ScalarOf(const std::string &Name);
// Bytes of one element of Type (a built-in or declared type); 0 for an unknown one.
uint32_t ElementSize(const BoardTypeSet &Types, const std::string &Type);

// Reads and lays out the "types" member (an object of declarations). Refuses an unknown type,
// a type that contains itself, a count of 0 or one that makes a type larger than a blob can
// be, a bad default, an overlapping or split mask, and names that are no C identifier.
BoardTypeSet ReadBoardTypes(const nlohmann::json &Types, const std::string &Place);

// The bytes of Value as Type (a declared type or a built-in one). Place names Value.
std::vector<uint8_t> EncodeTypedValue(const BoardTypeSet &Types, const std::string &Type,
                                      const nlohmann::json &Value, const std::string &Place);

// The bytes of Value as the whole of Field (an array when it has a count, a string for
// CHAR8/CHAR16, flags by name): what a field's default gives.
std::vector<uint8_t> EncodeFieldValue(const BoardTypeSet &Types, const BoardField &Field,
                                      const nlohmann::json &Value, const std::string &Place);

// The field tree of Bytes as Type: every field but the reserved ones, enumerations by name
// (by number when unnamed), flags by name, strings as text. No value when the bytes are not
// what encoding some value gives (another size, a reserved byte set, a BOOLEAN above 1, a
// string with bytes after its NUL).
std::optional<nlohmann::json> DecodeTypedValue(const BoardTypeSet &Types, const std::string &Type,
                                               const uint8_t *Bytes, size_t Size);

// Value with Set applied: Set is an object of field paths ("Points[2].Duty", "Mode",
// "Control.Enable") and their new values; Value is a complete field tree (DecodeTypedValue's).
// Place names Set in messages: Place["Points[9].Duty"].
nlohmann::json ApplyTypedSet(const BoardTypeSet &Types, const std::string &Type,
                             nlohmann::json Value, const nlohmann::json &Set,
                             const std::string &Place);

// The fields in which two field trees of Type differ: "Prefix.Points[2].Duty: 60 -> 70".
std::vector<std::string> TypedValueDifferences(const BoardTypeSet &Types, const std::string &Type,
                                               const nlohmann::json &Before,
                                               const nlohmann::json &After,
                                               const std::string &Prefix);

// A field tree of Type as (path, value text) pairs in field order, one per scalar:
// ("Points[2].Duty", "70"), ("Mode", "Boost"), ("Model", "\"KOV-FAN\"").
std::vector<std::pair<std::string, std::string>>
FlattenTypedValue(const BoardTypeSet &Types, const std::string &Type, const nlohmann::json &Value);

// A field tree as text, one line per scalar: Indent "Points[2].Duty = 70".
std::string TypedValueText(const BoardTypeSet &Types, const std::string &Type,
                           const nlohmann::json &Value, const std::string &Indent);

} // namespace kov::kovdb

#endif
