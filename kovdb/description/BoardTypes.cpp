/*
 * Turns JSON type declarations into packed layouts and uses them to convert values between JSON
 * and little-endian bytes. TypeReader reads the declarations, computes offsets and then checks the
 * defaults, so the resulting BoardTypeSet is ready for Encoder and Decoder, which both follow its
 * field order. ApplyTypedSet changes parts of a decoded tree by field path, then encodes and
 * decodes it again to bring it to one form. The listing and comparing functions flatten such a
 * tree into pairs of path and text. Input that breaks a rule ends in Fail with the place of the
 * value, while bytes that do not decode give an empty result.
 */
#include "kovdb/description/BoardTypes.h"

#include "firmware/include/ConfigDatabase.h"
#include "kovdb/io/Io.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace kov::kovdb {

using namespace document;

namespace {

// One row of the table below, which is searched by Name in ScalarOf and by Scalar in ScalarBytes.
// Bytes is the encoded width, so offsets, integer ranges and byte counts for built-in types come
// from here.
struct ScalarInfo {
  const char *Name;
  BoardScalar Scalar;
  unsigned Bytes;
};

// A new built-in type needs a row here, or ScalarOf takes its name for a declared type. A new
// integer type also has to fit the enumerator ranges that IsInteger and IsSigned test.
constexpr ScalarInfo SCALARS[] = {
    {"UINT8", BoardScalar::Uint8, 1},     {"UINT16", BoardScalar::Uint16, 2},
    {"UINT32", BoardScalar::Uint32, 4},   {"UINT64", BoardScalar::Uint64, 8},
    {"INT8", BoardScalar::Int8, 1},       {"INT16", BoardScalar::Int16, 2},
    {"INT32", BoardScalar::Int32, 4},     {"INT64", BoardScalar::Int64, 8},
    {"BOOLEAN", BoardScalar::Boolean, 1}, {"EFI_GUID", BoardScalar::Guid, 16},
    {"CHAR8", BoardScalar::Char8, 1},     {"CHAR16", BoardScalar::Char16, 2},
};

// Gives 0 for a scalar without a row, which includes BoardScalar::None. Callers therefore settle
// that the type is built in before they use the result as a width.
unsigned ScalarBytes(BoardScalar Scalar) {
  for (const ScalarInfo &Info : SCALARS) {
    if (Info.Scalar == Scalar) {
      return Info.Bytes;
    }
  }
  return 0;
}

// The range test relies on the order of the enumerators: the integer scalars must lie together
// from Uint8 to Int64, with no other kind between them.
bool IsInteger(BoardScalar Scalar) {
  return Scalar >= BoardScalar::Uint8 && Scalar <= BoardScalar::Int64;
}

// Relies on the signed integers forming the upper part of that range, from Int8 to Int64.
bool IsSigned(BoardScalar Scalar) {
  return Scalar >= BoardScalar::Int8 && Scalar <= BoardScalar::Int64;
}

// String scalars need their own path in the code: their count is a capacity in characters with the
// NUL included, and their JSON value is one text instead of an array.
bool IsString(BoardScalar Scalar) {
  return Scalar == BoardScalar::Char8 || Scalar == BoardScalar::Char16;
}

// Names the generated C header uses for itself, and the keywords of C11 and C++17.
bool IsReservedWord(const std::string &Name) {
  // The comparison is case-sensitive, so "CHAR16" is refused while "Char16" passes. The set is
  // built once, on the first call.
  static const std::set<std::string> WORDS = {"alignas",
                                              "alignof",
                                              "and",
                                              "and_eq",
                                              "asm",
                                              "auto",
                                              "bitand",
                                              "bitor",
                                              "bool",
                                              "break",
                                              "case",
                                              "catch",
                                              "char",
                                              "char16_t",
                                              "char32_t",
                                              "class",
                                              "compl",
                                              "const",
                                              "constexpr",
                                              "const_cast",
                                              "continue",
                                              "decltype",
                                              "default",
                                              "delete",
                                              "do",
                                              "double",
                                              "dynamic_cast",
                                              "else",
                                              "enum",
                                              "explicit",
                                              "export",
                                              "extern",
                                              "false",
                                              "float",
                                              "for",
                                              "friend",
                                              "goto",
                                              "if",
                                              "inline",
                                              "int",
                                              "long",
                                              "mutable",
                                              "namespace",
                                              "new",
                                              "noexcept",
                                              "not",
                                              "not_eq",
                                              "nullptr",
                                              "operator",
                                              "or",
                                              "or_eq",
                                              "private",
                                              "protected",
                                              "public",
                                              "register",
                                              "reinterpret_cast",
                                              "restrict",
                                              "return",
                                              "short",
                                              "signed",
                                              "sizeof",
                                              "static",
                                              "static_assert",
                                              "static_cast",
                                              "struct",
                                              "switch",
                                              "template",
                                              "this",
                                              "thread_local",
                                              "throw",
                                              "true",
                                              "try",
                                              "typedef",
                                              "typeid",
                                              "typename",
                                              "union",
                                              "unsigned",
                                              "using",
                                              "virtual",
                                              "void",
                                              "volatile",
                                              "wchar_t",
                                              "while",
                                              "xor",
                                              "xor_eq",
                                              "_Alignas",
                                              "_Alignof",
                                              "_Atomic",
                                              "_Bool",
                                              "_Complex",
                                              "_Generic",
                                              "_Imaginary",
                                              "_Noreturn",
                                              "_Static_assert",
                                              "_Thread_local",
                                              "VOID",
                                              "CHAR16",
                                              "INTN",
                                              "UINTN",
                                              "TRUE",
                                              "FALSE",
                                              "NULL",
                                              "offsetof"};
  return WORDS.count(Name) != 0;
}

// A C identifier of at most 64 characters that is no keyword.
void RequireIdentifier(const std::string &Name, const std::string &Place, const char *What) {
  // The first character is tested apart because a digit may stand anywhere but there. Testing for
  // an empty name first keeps Name[0] meaningful.
  bool Good = !Name.empty() && Name.size() <= 64 &&
              (std::isalpha(static_cast<unsigned char>(Name[0])) || Name[0] == '_');
  for (char Character : Name) {
    // The cast matters: std::isalnum has undefined behaviour for a negative char, which a byte
    // above 0x7F can be where char is signed.
    Good = Good && (std::isalnum(static_cast<unsigned char>(Character)) || Character == '_');
  }
  if (!Good) {
    Fail(Place, std::string(What) + " \"" + Printable(Name) +
                    "\" is not a C identifier (letters, digits and _, not starting with a digit, "
                    "at most 64 characters)");
  }
  // Comes after the spelling test, so the name is plain ASCII by now and goes into the message
  // without Printable.
  if (IsReservedWord(Name)) {
    Fail(Place, std::string(What) + " \"" + Name + "\" is a keyword or a name the C header uses");
  }
}

// An integer given as a JSON number or as a string in decimal or 0x hex, in the range of
// Bits bits, signed or not; returned in Bits bits of two's complement.
uint64_t ReadInteger(const Json &Value, const std::string &Place, unsigned Bits, bool Signed) {
  const IntegerKind Kind = Signed ? IntegerKind::Signed : IntegerKind::Unsigned;
  const IntegerValue Read = ReadIntegerValue(Value, Bits, Kind);
  // The cases without a return, and the end of the function, depend on Fail not returning.
  // Negative and OutOfRange break out to the last message because both are answered by naming the
  // range the type holds.
  switch (Read.Fault) {
  case IntegerFault::None:
    return Read.Value;
  case IntegerFault::NotDigits:
  case IntegerFault::DigitsBeyond64Bits:
    Fail(Place, Shown(Value) + " is not an integer (write 42, \"42\" or \"0x2A\")");
  case IntegerFault::NotNumber:
  case IntegerFault::Fraction:
    Fail(Place, "expected an integer, got " + Shown(Value));
  case IntegerFault::Negative:
  case IntegerFault::OutOfRange:
    break;
  }
  Fail(Place, "number " + Shown(Value) + " is out of range: " + std::to_string(Bits) + "-bit " +
                  (Signed ? "signed" : "unsigned") + " holds " + IntegerRangeText(Bits, Kind));
}

// The raw value as a JSON number, signed when the type is.
Json IntegerJson(uint64_t Raw, unsigned Bits, bool Signed) {
  if (!Signed) {
    return Json(Raw);
  }
  // Extends the sign bit through the upper bits. For 8 bits and Raw 0xFE, bit 7 is set, the bits
  // above 0xFF are filled in and the result is -2. At 64 bits there is nothing to extend, and
  // shifting by 64 would be undefined.
  if (Bits < 64 && (Raw & (UINT64_C(1) << (Bits - 1))) != 0) {
    Raw |= ~((UINT64_C(1) << Bits) - 1);
  }
  return Json(static_cast<int64_t>(Raw));
}

// Appends the low Bytes bytes of Raw, lowest first: 0x1234 in 2 bytes becomes 34 12. Higher bits
// are dropped, which is how a negative number reaches its field width.
void AppendLe(uint64_t Raw, unsigned Bytes, std::vector<uint8_t> *Out) {
  for (unsigned Index = 0; Index < Bytes; ++Index) {
    Out->push_back(static_cast<uint8_t>(Raw >> (8 * Index)));
  }
}

// The reverse of AppendLe. The upper bits stay zero, so a negative number comes back as its
// unsigned pattern and needs IntegerJson to regain its sign. Count must not exceed 8.
uint64_t ReadLe(const uint8_t *Bytes, unsigned Count) {
  uint64_t Raw = 0;
  for (unsigned Index = 0; Index < Count; ++Index) {
    Raw |= static_cast<uint64_t>(Bytes[Index]) << (8 * Index);
  }
  return Raw;
}

// The code points of UTF-8 text; false when it is not UTF-8.
bool DecodeUtf8(const std::string &Text, std::vector<uint32_t> *Points) {
  // The lead byte tells the length of the sequence and each following byte adds six bits. E2 82 AC
  // has length 3: E2 & 0x0F gives 2, then 0x82, then 0x20AC. Points may already hold the earlier
  // characters when false is returned.
  for (size_t Index = 0; Index < Text.size();) {
    unsigned char Lead = static_cast<unsigned char>(Text[Index]);
    unsigned Length = Lead < 0x80         ? 1
                      : (Lead >> 5) == 6  ? 2
                      : (Lead >> 4) == 14 ? 3
                      : (Lead >> 3) == 30 ? 4
                                          : 0;
    // A length of 0 means a byte that cannot start a sequence. The second test keeps the inner
    // loop from reading past the end when the text stops within a character.
    if (Length == 0 || Index + Length > Text.size()) {
      return false;
    }
    uint32_t Point = Length == 1 ? Lead : Lead & (0x7F >> Length);
    for (unsigned Next = 1; Next < Length; ++Next) {
      unsigned char Byte = static_cast<unsigned char>(Text[Index + Next]);
      if ((Byte >> 6) != 2) {
        return false;
      }
      Point = (Point << 6) | (Byte & 0x3F);
    }
    Points->push_back(Point);
    Index += Length;
  }
  return true;
}

// Writes at most three bytes, which is enough for code points up to U+FFFF. Decoder passes single
// CHAR8 or CHAR16 units and has refused surrogates before it calls this.
void AppendUtf8(uint32_t Point, std::string *Text) {
  if (Point < 0x80) {
    Text->push_back(static_cast<char>(Point));
  } else if (Point < 0x800) {
    Text->push_back(static_cast<char>(0xC0 | (Point >> 6)));
    Text->push_back(static_cast<char>(0x80 | (Point & 0x3F)));
  } else {
    Text->push_back(static_cast<char>(0xE0 | (Point >> 12)));
    Text->push_back(static_cast<char>(0x80 | ((Point >> 6) & 0x3F)));
    Text->push_back(static_cast<char>(0x80 | (Point & 0x3F)));
  }
}

// Mask must not be zero, because the loop stops only at a set bit. ReadFlags refuses a zero mask
// before it calls this. For 0x30 the result is 4.
unsigned LowestBit(uint64_t Mask) {
  unsigned Shift = 0;
  while (((Mask >> Shift) & 1) == 0) {
    ++Shift;
  }
  return Shift;
}

// ---- reading the declarations --------------------------------------------------------------

// Types are read from values without their text: a refusal shows a value as Shown does.
class TypeReader : private Reader {
public:
  // Source is held by reference and must outlive the reader, while Place is copied.
  TypeReader(const Json &Source, const std::string &Place) : Source(Source), Place(Place) {}

  // Works in three passes: read the declarations, lay them out, check the defaults. The order
  // matters, since a field may name a type declared further on, and a default can be encoded only
  // when the types inside it are known.
  BoardTypeSet Read() {
    if (!Source.is_object()) {
      Fail(Place, "expected an object of type declarations, got " + Shown(Source));
    }
    Set.Source = Source;
    for (auto Item = Source.begin(); Item != Source.end(); ++Item) {
      std::string TypePlace = Member(Place, Item.key());
      RequireIdentifier(Item.key(), TypePlace, "type name");
      // ScalarOf is asked before the declared types wherever a type name is resolved, so a
      // declaration under a built-in name could never be reached.
      if (ScalarOf(Item.key()) != BoardScalar::None) {
        Fail(TypePlace, "\"" + Item.key() + "\" is a built-in type and cannot be declared");
      }
      Set.Types[Item.key()] = ReadDeclaration(Item.key(), Item.value(), TypePlace);
    }
    // LayOut may finish several types in one call, and later turns then return at once. It looks
    // up names that are already keys of Set.Types, so nothing is inserted while this loop runs.
    for (auto &Entry : Set.Types) {
      LayOut(Entry.first);
    }
    // Defaults are values of their field: read once every size is known.
    for (auto &Entry : Set.Types) {
      for (size_t Index = 0; Index < Entry.second.Fields.size(); ++Index) {
        const BoardField &Field = Entry.second.Fields[Index];
        if (Field.Default) {
          std::string FieldPlace =
              Member(Element(Member(Member(Place, Entry.first), "fields"), Index), "default");
          // The bytes are dropped; the call is made for its refusals. A bad default is thus
          // reported at its declaration even if no blob ever uses it.
          EncodeCheck(Field, *Field.Default, FieldPlace);
        }
      }
    }
    return Set;
  }

private:
  // Defined after Encoder, because its body needs the complete class.
  void EncodeCheck(const BoardField &Field, const Json &Value, const std::string &ValuePlace);

  std::string DescriptionOf(const Json &Declaration, const std::string &Where) const {
    return Declaration.contains("description")
               ? RequireString(Declaration["description"], Member(Where, "description"))
               : std::string();
  }

  // The presence of "enum" decides between the two kinds, and from then on the member check admits
  // the members of that kind alone. The returned structure has no offsets or size yet, but an
  // enumeration already has its size.
  BoardType ReadDeclaration(const std::string &Name, const Json &Declaration,
                            const std::string &TypePlace) {
    if (!Declaration.is_object()) {
      Fail(TypePlace, "expected an object with \"fields\" or \"enum\", got " + Shown(Declaration));
    }
    BoardType Type;
    Type.Name = Name;
    Type.Description = DescriptionOf(Declaration, TypePlace);
    if (Declaration.contains("enum")) {
      RequireOnlyMembers(
          Declaration, TypePlace, {"enum", "values", "description"},
          "an enumeration has \"enum\" (its integer type), \"values\" and an optional "
          "\"description\"");
      ReadEnum(Declaration, TypePlace, &Type);
      return Type;
    }
    RequireOnlyMembers(Declaration, TypePlace, {"fields", "description"},
                       "a structure has \"fields\" and an optional \"description\"; an enumeration "
                       "has \"enum\" and \"values\"");
    if (!Declaration.contains("fields")) {
      Fail(TypePlace, "missing member \"fields\" (or \"enum\" for an enumeration)");
    }
    const Json &Fields = Declaration["fields"];
    std::string FieldsPlace = Member(TypePlace, "fields");
    // A structure without fields would have size 0, the value that ElementSize gives for an
    // unknown type and that DecodeTypedValue refuses.
    if (!Fields.is_array() || Fields.empty()) {
      Fail(FieldsPlace, "expected an array of at least one field, got " + Shown(Fields));
    }
    // Keeps the index of each name, so the message for a repeated name can point at the first
    // declaration.
    std::map<std::string, size_t> Names;
    for (size_t Index = 0; Index < Fields.size(); ++Index) {
      std::string FieldPlace = Element(FieldsPlace, Index);
      BoardField Field = ReadField(Fields[Index], FieldPlace);
      auto First = Names.find(Field.Name);
      if (First != Names.end()) {
        Fail(Member(FieldPlace, "name"), "field \"" + Field.Name + "\" is declared twice (first " +
                                             Element(FieldsPlace, First->second) + ")");
      }
      Names[Field.Name] = Index;
      Type.Fields.push_back(std::move(Field));
    }
    return Type;
  }

  // Size and values are complete after this call. Raw numbers are kept as bit patterns of the base
  // type's width, because Decoder compares them with the pattern ReadLe returns.
  void ReadEnum(const Json &Declaration, const std::string &TypePlace, BoardType *Type) {
    Type->IsEnum = true;
    Type->Base = RequireString(Declaration["enum"], Member(TypePlace, "enum"));
    BoardScalar Base = ScalarOf(Type->Base);
    if (!IsInteger(Base)) {
      Fail(Member(TypePlace, "enum"), "an enumeration is over an integer type (UINT8..UINT64, "
                                      "INT8..INT64), not \"" +
                                          Printable(Type->Base) + "\"");
    }
    Type->Size = ScalarBytes(Base);
    std::string ValuesPlace = Member(TypePlace, "values");
    if (!Declaration.contains("values")) {
      Fail(TypePlace, "missing member \"values\"");
    }
    const Json &Values = Declaration["values"];
    if (!Values.is_object() || Values.empty()) {
      Fail(ValuesPlace,
           "expected an object of at least one name and its number, got " + Shown(Values));
    }
    // Two names for one number would leave Decoder without a single answer. Comparing raw patterns
    // also finds the same number written in different ways, such as 16 and "0x10".
    std::map<uint64_t, std::string> ByValue;
    for (auto Item = Values.begin(); Item != Values.end(); ++Item) {
      std::string ValuePlace = Member(ValuesPlace, Item.key());
      RequireIdentifier(Item.key(), ValuePlace, "enumeration name");
      uint64_t Raw = ReadInteger(Item.value(), ValuePlace, 8 * Type->Size, IsSigned(Base));
      auto Other = ByValue.find(Raw);
      if (Other != ByValue.end()) {
        Fail(ValuePlace, "\"" + Item.key() + "\" and \"" + Other->second +
                             "\" have the same number " + Shown(Item.value()));
      }
      ByValue[Raw] = Item.key();
      Type->Values.push_back(BoardEnumValue{Item.key(), Raw});
    }
    // The order is that of the unsigned patterns, so over INT8 the number -1, held as 0xFF, comes
    // after 1.
    std::sort(Type->Values.begin(), Type->Values.end(),
              [](const BoardEnumValue &A, const BoardEnumValue &B) { return A.Raw < B.Raw; });
  }

  // Checks what can be judged from the field alone. Offset and Size are left to LayOut, and the
  // default is stored unread because its type may not have been read yet.
  BoardField ReadField(const Json &Declaration, const std::string &FieldPlace) {
    if (!Declaration.is_object()) {
      Fail(FieldPlace, "expected a field object, got " + Shown(Declaration));
    }
    RequireOnlyMembers(Declaration, FieldPlace,
                       {"name", "type", "count", "default", "reserved", "flags", "description"},
                       "a field has \"name\", \"type\" and optional \"count\", \"default\", "
                       "\"reserved\", \"flags\" and \"description\"");
    BoardField Field;
    Field.Description = DescriptionOf(Declaration, FieldPlace);
    if (!Declaration.contains("name")) {
      Fail(FieldPlace, "missing member \"name\"");
    }
    Field.Name = RequireString(Declaration["name"], Member(FieldPlace, "name"));
    RequireIdentifier(Field.Name, Member(FieldPlace, "name"), "field name");
    if (!Declaration.contains("type")) {
      Fail(FieldPlace, "missing member \"type\"");
    }
    std::string TypePlace = Member(FieldPlace, "type");
    Field.Type = RequireString(Declaration["type"], TypePlace);
    BoardScalar Scalar = ScalarOf(Field.Type);
    // Asks Source instead of Set.Types, which holds just the declarations read so far. A field may
    // therefore use a type that is declared later in the object.
    if (Scalar == BoardScalar::None && !Source.contains(Field.Type)) {
      Fail(TypePlace, "unknown type \"" + Printable(Field.Type) +
                          "\" (a built-in type or one declared under \"types\")");
    }
    if (Declaration.contains("count")) {
      std::string CountPlace = Member(FieldPlace, "count");
      uint64_t Count = ReadInteger(Declaration["count"], CountPlace, 32, false);
      // In BoardField a Count of 0 stands for "no count given", so an explicit 0 would silently
      // turn an array into a single value.
      if (Count == 0) {
        Fail(CountPlace, "an array count is at least 1");
      }
      // An element takes at least one byte, so a larger count cannot fit whatever the type is.
      // LayOut later checks the real size, count times element size.
      if (Count > MaxTypedBlobSize()) {
        Fail(CountPlace, "count " + std::to_string(Count) + " makes the field larger than the " +
                             std::to_string(MaxTypedBlobSize()) +
                             " bytes a blob of a published database can have");
      }
      Field.Count = static_cast<uint32_t>(Count);
    } else if (IsString(Scalar)) {
      Fail(FieldPlace, Field.Type + " is a string field: give its \"count\" (characters, the "
                                    "NUL included)");
    }
    // Read before "default" and "flags", since the checks of both depend on Field.Reserved.
    if (Declaration.contains("reserved")) {
      const Json &Reserved = Declaration["reserved"];
      if (!Reserved.is_boolean()) {
        Fail(Member(FieldPlace, "reserved"), "expected true or false, got " + Shown(Reserved));
      }
      Field.Reserved = Reserved.get<bool>();
    }
    if (Declaration.contains("default")) {
      if (Field.Reserved) {
        Fail(Member(FieldPlace, "default"), "a reserved field is zero and takes no default");
      }
      Field.Default = Declaration["default"];
    }
    if (Declaration.contains("flags")) {
      std::string FlagsPlace = Member(FieldPlace, "flags");
      // Flags split one integer into named parts. Encoder and Decoder pass no flags for array
      // elements, so flags on an array would have no effect.
      if (!IsInteger(Scalar) || Field.Count != 0 || Field.Reserved) {
        Fail(FlagsPlace, "flags belong to a single integer field that is not reserved");
      }
      ReadFlags(Declaration["flags"], FlagsPlace, 8 * ScalarBytes(Scalar), &Field);
    }
    return Field;
  }

  // The flags of a field are disjoint runs of bits after this. That lets Encoder combine parts
  // with OR and Decoder take them apart without loss.
  void ReadFlags(const Json &Flags, const std::string &FlagsPlace, unsigned Bits,
                 BoardField *Field) {
    if (!Flags.is_object() || Flags.empty()) {
      Fail(FlagsPlace, "expected an object of flag names and their masks, got " + Shown(Flags));
    }
    for (auto Item = Flags.begin(); Item != Flags.end(); ++Item) {
      std::string FlagPlace = Member(FlagsPlace, Item.key());
      RequireIdentifier(Item.key(), FlagPlace, "flag name");
      const Json &Flag = Item.value();
      if (!Flag.is_object()) {
        Fail(FlagPlace, "expected {\"mask\": ..., \"shift\": ...}, got " + Shown(Flag));
      }
      RequireOnlyMembers(Flag, FlagPlace, {"mask", "shift", "description"},
                         "a flag has \"mask\" and optional \"shift\" and \"description\"");
      if (!Flag.contains("mask")) {
        Fail(FlagPlace, "missing member \"mask\"");
      }
      std::string MaskPlace = Member(FlagPlace, "mask");
      uint64_t Mask = ReadInteger(Flag["mask"], MaskPlace, Bits, false);
      if (Mask == 0) {
        Fail(MaskPlace, "a mask has at least one bit set");
      }
      unsigned Shift = LowestBit(Mask);
      uint64_t Run = Mask >> Shift;
      // A run of ones plus one shares no bit with the run. Mask 0x30 gives Run 3, and 3 & 4 is 0,
      // so it passes; mask 0x50 gives Run 5, and 5 & 6 is 4, so it is refused. A full 64-bit mask
      // wraps to 0 and passes.
      if ((Run & (Run + 1)) != 0) {
        Fail(MaskPlace, "mask " + Hex(Mask) + " is not one run of bits");
      }
      // The shift follows from the mask, so a given one serves as a cross-check: with mask 0x30 a
      // shift of 4 is accepted and a shift of 5 is refused.
      if (Flag.contains("shift")) {
        std::string ShiftPlace = Member(FlagPlace, "shift");
        uint64_t Given = ReadInteger(Flag["shift"], ShiftPlace, 8, false);
        if (Given != Shift) {
          Fail(ShiftPlace, "shift " + std::to_string(Given) + " does not match mask " + Hex(Mask) +
                               ", whose lowest bit is " + std::to_string(Shift));
        }
      }
      // Looks at the flags accepted so far, which compares each pair once over the whole loop.
      for (const BoardFlag &Other : Field->Flags) {
        if ((Other.Mask & Mask) != 0) {
          Fail(MaskPlace, "mask " + Hex(Mask) + " overlaps mask " + Hex(Other.Mask) + " of \"" +
                              Other.Name + "\" (masks within one field must not overlap)");
        }
      }
      Field->Flags.push_back(BoardFlag{Item.key(), DescriptionOf(Flag, FlagPlace), Mask, Shift});
    }
    // As the masks do not overlap, ordering them by value orders the flags from the lowest bits to
    // the highest. Listings of flags follow this order.
    std::sort(Field->Flags.begin(), Field->Flags.end(),
              [](const BoardFlag &A, const BoardFlag &B) { return A.Mask < B.Mask; });
  }

  // Computes the offsets and the size of Name after those of the types it contains.
  void LayOut(const std::string &Name) {
    // A depth-first walk: a type is finished once the types inside it are. The reference stays
    // valid while the recursion adds entries to States, because std::map does not move its
    // elements.
    int &State = States[Name];
    if (State == 2) {
      return;
    }
    BoardType &Type = Set.Types[Name];
    if (Type.IsEnum) {
      State = 2;
      // A name enters Order after the names it contains, so code that declares types in this order
      // never uses one before its declaration.
      Set.Order.push_back(Name);
      return;
    }
    State = 1;
    Stack.push_back(Name);
    uint64_t Offset = 0;
    for (size_t Index = 0; Index < Type.Fields.size(); ++Index) {
      BoardField &Field = Type.Fields[Index];
      std::string FieldPlace = Element(Member(Member(Place, Name), "fields"), Index);
      if (ScalarOf(Field.Type) == BoardScalar::None) {
        // State 1 means the type is still open further up this recursion, so its size would depend
        // on itself. Stack holds the open types from the outside in: if A holds B and B holds A,
        // the message shows A -> B -> A.
        if (States[Field.Type] == 1) {
          std::string Cycle;
          auto Start = std::find(Stack.begin(), Stack.end(), Field.Type);
          for (auto Step = Start; Step != Stack.end(); ++Step) {
            Cycle += *Step + " -> ";
          }
          Fail(Member(FieldPlace, "type"),
               "type " + Field.Type + " contains itself (" + Cycle + Field.Type + ")");
        }
        // Must come before ElementSize, which would otherwise read a size that is not computed
        // yet.
        LayOut(Field.Type);
      }
      // Multiplied in 64 bits, because count times element size can exceed 32 bits. The limit is
      // tested after each field, so the sum cannot wrap and the narrowing casts below lose
      // nothing.
      uint64_t Size =
          static_cast<uint64_t>(ElementSize(Set, Field.Type)) * (Field.Count ? Field.Count : 1);
      Offset += Size;
      if (Offset > MaxTypedBlobSize()) {
        Fail(Field.Count ? Member(FieldPlace, "count") : FieldPlace,
             "field \"" + Field.Name + "\" makes " + Name + " " + std::to_string(Offset) +
                 " bytes or more, larger than the " + std::to_string(MaxTypedBlobSize()) +
                 " bytes a blob of a published database can have");
      }
      // Offset already includes this field, so its start is the difference. Fields follow each
      // other without padding: a UINT8 and then a UINT32 get offsets 0 and 1, and the type has
      // size 5.
      Field.Offset = static_cast<uint32_t>(Offset - Size);
      Field.Size = static_cast<uint32_t>(Size);
    }
    Type.Size = static_cast<uint32_t>(Offset);
    Stack.pop_back();
    // Set after the last field, so that a type met again inside its own fields is seen as open and
    // not as done.
    State = 2;
    Set.Order.push_back(Name);
  }

  const Json &Source;
  std::string Place;
  BoardTypeSet Set;
  std::map<std::string, int> States; // 1 being laid out, 2 done
  // The types in state 1, outermost first; kept for the text of the cycle message.
  std::vector<std::string> Stack;
};

// ---- encoding ----------------------------------------------------------------------------------

class Encoder {
public:
  // Keeps a reference, so the type set must outlive the encoder. The members append to the end of
  // Out and never look at what it already holds.
  explicit Encoder(const BoardTypeSet &Types) : Types(Types) {}

  // One field's whole value (an array when it has a count, a string for CHAR8/CHAR16).
  void Field(const BoardField &Declared, const Json &Value, const std::string &Place,
             std::vector<uint8_t> *Out) const {
    // Strings are handled before the count is looked at, because for them Count is the capacity of
    // one text and not a number of elements.
    BoardScalar Scalar = ScalarOf(Declared.Type);
    if (IsString(Scalar)) {
      String(Scalar, Declared.Count, Value, Place, Out);
      return;
    }
    if (Declared.Count == 0) {
      One(Declared.Type, &Declared.Flags, Value, Place, Out);
      return;
    }
    // The array must have exactly the declared length. A short one is not filled up, since a
    // guessed element would go unnoticed in the blob.
    if (!Value.is_array() || Value.size() != Declared.Count) {
      Fail(Place, "expected an array of " + std::to_string(Declared.Count) + " " + Declared.Type +
                      (Value.is_array() ? ", got " + std::to_string(Value.size()) +
                                              (Value.size() == 1 ? " element" : " elements")
                                        : ", got " + Shown(Value)));
    }
    for (size_t Index = 0; Index < Value.size(); ++Index) {
      One(Declared.Type, nullptr, Value[Index], Element(Place, Index), Out);
    }
  }

  // One element of Type.
  void One(const std::string &TypeName, const std::vector<BoardFlag> *Flags, const Json &Value,
           const std::string &Place, std::vector<uint8_t> *Out) const {
    BoardScalar Scalar = ScalarOf(TypeName);
    if (IsInteger(Scalar)) {
      unsigned Bits = 8 * ScalarBytes(Scalar);
      // A field with flags takes either an object of flag names or a plain integer, which falls
      // through to the line below. The integer form can also set bits that no flag covers.
      if (Flags != nullptr && !Flags->empty() && Value.is_object()) {
        AppendLe(FlagsValue(*Flags, Value, Place), Bits / 8, Out);
        return;
      }
      AppendLe(ReadInteger(Value, Place, Bits, IsSigned(Scalar)), Bits / 8, Out);
      return;
    }
    switch (Scalar) {
    case BoardScalar::Boolean:
      if (!Value.is_boolean()) {
        Fail(Place, "a BOOLEAN is true or false, got " + Shown(Value));
      }
      Out->push_back(Value.get<bool>() ? 1 : 0);
      return;
    case BoardScalar::Guid: {
      std::optional<EFI_GUID> Guid =
          Value.is_string() ? ParseGuid(Value.get<std::string>()) : std::nullopt;
      if (!Guid) {
        Fail(Place, Shown(Value) + " is not a GUID (8-4-4-4-12 hex digits, like "
                                   "C1176733-159F-42D5-BCB9-320660B17310)");
      }
      // The first three parts are integers and are stored lowest byte first, so a Data1 of
      // 0x12345678 becomes 78 56 34 12. Data4 is an array of bytes and keeps its order.
      AppendLe(Guid->Data1, 4, Out);
      AppendLe(Guid->Data2, 2, Out);
      AppendLe(Guid->Data3, 2, Out);
      Out->insert(Out->end(), Guid->Data4, Guid->Data4 + 8);
      return;
    }
    case BoardScalar::Char8:
    case BoardScalar::Char16:
      // A string type without a field around it has a capacity of 1, so the empty text is the one
      // value it can hold.
      String(Scalar, 1, Value, Place, Out);
      return;
    default:
      break;
    }
    // Find is dereferenced without a test, so the name must be known by now. ReadField checks it
    // for fields and EncodeTypedValue for the outermost type.
    const BoardType &Type = *Types.Find(TypeName);
    if (Type.IsEnum) {
      BoardScalar Base = ScalarOf(Type.Base);
      // Names are tried before numbers. They cannot be confused, because a value name is an
      // identifier and does not start with a digit. A number need not be among the declared
      // values; it has to fit the base type.
      if (Value.is_string()) {
        for (const BoardEnumValue &Named : Type.Values) {
          if (Named.Name == Value.get_ref<const std::string &>()) {
            AppendLe(Named.Raw, Type.Size, Out);
            return;
          }
        }
        // Lists the valid names when the text is neither a name nor a number. A number in a string
        // goes on to ReadInteger, which checks its range.
        if (!ParseInteger(Value.get<std::string>(), true)) {
          std::string Names;
          for (const BoardEnumValue &Named : Type.Values) {
            Names += (Names.empty() ? "" : ", ") + Named.Name;
          }
          Fail(Place,
               Shown(Value) + " is not a value of " + Type.Name + " (" + Names + ", or a number)");
        }
      }
      AppendLe(ReadInteger(Value, Place, 8 * Type.Size, IsSigned(Base)), Type.Size, Out);
      return;
    }
    Structure(Type, Value, Place, Out);
  }

  // Checks the given members first, then writes the declared fields in order. The order of members
  // in the JSON object does not matter, and the bytes line up with the offsets from LayOut.
  void Structure(const BoardType &Type, const Json &Value, const std::string &Place,
                 std::vector<uint8_t> *Out) const {
    if (!Value.is_object()) {
      Fail(Place, "a " + Type.Name + " is an object of its fields, got " + Shown(Value));
    }
    for (auto Item = Value.begin(); Item != Value.end(); ++Item) {
      const BoardField *Declared = FindField(Type, Item.key());
      if (Declared == nullptr) {
        Fail(Member(Place, Item.key()),
             Type.Name + " has no field \"" + Printable(Item.key()) + "\"" + FieldList(Type));
      }
      if (Declared->Reserved) {
        Fail(Member(Place, Item.key()),
             "field \"" + Item.key() + "\" is reserved: it is zero and is not given");
      }
    }
    for (const BoardField &Declared : Type.Fields) {
      std::string FieldPlace = Member(Place, Declared.Name);
      if (Declared.Reserved) {
        // Reserved fields still take up their bytes; without these zeros the later fields would
        // move.
        Out->insert(Out->end(), Declared.Size, 0);
      } else if (Value.contains(Declared.Name)) {
        Field(Declared, Value[Declared.Name], FieldPlace, Out);
      } else if (Declared.Default) {
        Field(Declared, *Declared.Default, FieldPlace, Out);
      } else {
        Fail(Place,
             "missing field \"" + Declared.Name + "\" of " + Type.Name + " (it has no default)");
      }
    }
  }

  // Returns null for an unknown name. ResolvePath uses it too, so paths and objects accept the
  // same field names.
  static const BoardField *FindField(const BoardType &Type, const std::string &Name) {
    for (const BoardField &Field : Type.Fields) {
      if (Field.Name == Name) {
        return &Field;
      }
    }
    return nullptr;
  }

  // Leaves out reserved fields, because naming one would be refused as well.
  static std::string FieldList(const BoardType &Type) {
    std::string Names;
    for (const BoardField &Field : Type.Fields) {
      if (!Field.Reserved) {
        Names += (Names.empty() ? "" : ", ") + Field.Name;
      }
    }
    return " (its fields: " + Names + ")";
  }

private:
public:
  // The raw bits of flags given by name. PlaceIsFlag: Place names the one flag given.
  static uint64_t FlagsValue(const std::vector<BoardFlag> &Flags, const Json &Value,
                             const std::string &Place, bool PlaceIsFlag = false) {
    // Starts from zero, so flags that are not named end up clear. With mask 0x30 the value 2 is
    // shifted by 4 and adds 0x20.
    uint64_t Raw = 0;
    for (auto Item = Value.begin(); Item != Value.end(); ++Item) {
      std::string FlagPlace = PlaceIsFlag ? Place : Member(Place, Item.key());
      const BoardFlag *Flag = nullptr;
      for (const BoardFlag &Candidate : Flags) {
        Flag = Candidate.Name == Item.key() ? &Candidate : Flag;
      }
      if (Flag == nullptr) {
        std::string Names;
        for (const BoardFlag &Candidate : Flags) {
          Names += (Names.empty() ? "" : ", ") + Candidate.Name;
        }
        Fail(FlagPlace, "no flag \"" + Printable(Item.key()) + "\" (its flags: " + Names + ")");
      }
      // The mask moved down to bit 0 is the largest value the flag holds: 3 for mask 0x30, 1 for a
      // single bit.
      uint64_t Width = Flag->Mask >> Flag->Shift;
      uint64_t Part = 0;
      if (Item.value().is_boolean()) {
        // True and false fit a single bit; for a wider flag they would not tell which of its
        // values is meant.
        if (Width != 1) {
          Fail(FlagPlace, "flag \"" + Flag->Name + "\" has " + Hex(Width + 1) +
                              " values: give a number, not true or false");
        }
        Part = Item.value().get<bool>() ? 1 : 0;
      } else {
        // Read with the full 64 bits so that a number too large for the flag gets the message
        // below, which names the flag, its mask and its range.
        Part = ReadInteger(Item.value(), FlagPlace, 64, false);
        if (Part > Width) {
          Fail(FlagPlace, "number " + Shown(Item.value()) + " is out of range: flag \"" +
                              Flag->Name + "\" (mask " + Hex(Flag->Mask) + ") holds 0 to " +
                              std::to_string(Width));
        }
      }
      Raw |= Part << Flag->Shift;
    }
    return Raw;
  }

  // Writes exactly Count characters. Count must be at least 1, or Count - 1 below wraps around;
  // ReadField demands a count for string fields and One passes 1.
  static void String(BoardScalar Scalar, uint32_t Count, const Json &Value,
                     const std::string &Place, std::vector<uint8_t> *Out) {
    const char *Kind = Scalar == BoardScalar::Char8 ? "CHAR8" : "CHAR16";
    if (!Value.is_string()) {
      Fail(Place, std::string("a ") + Kind + " string is text, got " + Shown(Value));
    }
    std::vector<uint32_t> Points;
    if (!DecodeUtf8(Value.get_ref<const std::string &>(), &Points)) {
      Fail(Place, "the text is not UTF-8");
    }
    for (size_t Index = 0; Index < Points.size(); ++Index) {
      uint32_t Point = Points[Index];
      // A NUL inside the text would end it early when read back. A CHAR16 holds one code point per
      // unit, so surrogates and code points above U+FFFF are refused instead of being split in
      // two.
      bool Holds = Scalar == BoardScalar::Char8
                       ? Point >= 1 && Point <= 0x7F
                       : Point >= 1 && Point <= 0xFFFF && !(Point >= 0xD800 && Point <= 0xDFFF);
      if (!Holds) {
        Fail(Place,
             "character " + std::to_string(Index + 1) + " (U+" + StringPrintf("%04X", Point) +
                 ") cannot be held by " + Kind +
                 (Scalar == BoardScalar::Char8 ? " (ASCII without NUL)" : " (UCS-2 without NUL)"));
      }
    }
    // One place is kept for the NUL: a CHAR8[4] takes up to 3 characters. The count is in code
    // points, not in UTF-8 bytes.
    if (Points.size() > Count - 1) {
      Fail(Place, "the text has " + std::to_string(Points.size()) + " characters; a " + Kind + "[" +
                      std::to_string(Count) + "] holds at most " + std::to_string(Count - 1) +
                      " and its NUL");
    }
    unsigned Bytes = ScalarBytes(Scalar);
    // The places after the text are filled with zeros, which supplies the NUL and gives the same
    // bytes for the same text. Decoder insists on this form.
    for (uint32_t Index = 0; Index < Count; ++Index) {
      AppendLe(Index < Points.size() ? Points[Index] : 0, Bytes, Out);
    }
  }

  const BoardTypeSet &Types;
};

void TypeReader::EncodeCheck(const BoardField &Field, const Json &Value,
                             const std::string &ValuePlace) {
  std::vector<uint8_t> Bytes;
  Encoder(Set).Field(Field, Value, ValuePlace, &Bytes);
}

// ---- decoding ----------------------------------------------------------------------------------

class Decoder {
public:
  // Keeps a reference to the type set. No member checks the length of its input, so the caller
  // must provide as many bytes as the type's size; DecodeTypedValue compares the sizes first.
  explicit Decoder(const BoardTypeSet &Types) : Types(Types) {}

  // False when the bytes are no encoding of any value.
  bool Field(const BoardField &Declared, const uint8_t *Bytes, Json *Value) const {
    BoardScalar Scalar = ScalarOf(Declared.Type);
    // Tested first because a reserved field gives no value: Value stays untouched and just the
    // zeros are verified. A non-zero byte is refused, since encoding the tree again would lose it.
    if (Declared.Reserved) {
      return std::all_of(Bytes, Bytes + Declared.Size, [](uint8_t Byte) { return Byte == 0; });
    }
    if (IsString(Scalar)) {
      return String(Scalar, Declared.Count, Bytes, Value);
    }
    if (Declared.Count == 0) {
      return One(Declared.Type, &Declared.Flags, Bytes, Value);
    }
    *Value = Json::array();
    uint32_t Size = ElementSize(Types, Declared.Type);
    for (uint32_t Index = 0; Index < Declared.Count; ++Index) {
      Json Item;
      // Elements lie next to each other without padding, so the start is index times element size.
      // One bad element refuses the whole array.
      if (!One(Declared.Type, nullptr, Bytes + Index * Size, &Item)) {
        return false;
      }
      Value->push_back(std::move(Item));
    }
    return true;
  }

  bool One(const std::string &TypeName, const std::vector<BoardFlag> *Flags, const uint8_t *Bytes,
           Json *Value) const {
    BoardScalar Scalar = ScalarOf(TypeName);
    if (IsInteger(Scalar)) {
      unsigned Size = ScalarBytes(Scalar);
      uint64_t Raw = ReadLe(Bytes, Size);
      if (Flags != nullptr && !Flags->empty()) {
        // Collects the bits the flags cover while it splits the number. With masks 0x01 and 0x30,
        // Raw 0x21 gives true and 2. Raw 0x29 also has bit 3 set, which no flag could show, so the
        // value becomes the number 41.
        uint64_t Covered = 0;
        Json Parts = Json::object();
        for (const BoardFlag &Flag : *Flags) {
          Covered |= Flag.Mask;
          uint64_t Part = (Raw & Flag.Mask) >> Flag.Shift;
          // Single-bit flags become booleans and wider ones numbers, both forms that FlagsValue
          // accepts.
          Parts[Flag.Name] = (Flag.Mask >> Flag.Shift) == 1 ? Json(Part == 1) : Json(Part);
        }
        // Bits outside every mask: the field is shown whole.
        *Value = (Raw & ~Covered) == 0 ? Parts : IntegerJson(Raw, 8 * Size, IsSigned(Scalar));
        return true;
      }
      *Value = IntegerJson(Raw, 8 * Size, IsSigned(Scalar));
      return true;
    }
    switch (Scalar) {
    case BoardScalar::Boolean:
      *Value = Json(Bytes[0] == 1);
      // A byte other than 0 or 1 is refused, because encoding could not give it back. Value has
      // been written by then, so callers must not use it after false.
      return Bytes[0] <= 1;
    case BoardScalar::Guid: {
      EFI_GUID Guid = ReadGuid(Bytes);
      *Value = GuidToString(Guid);
      return true;
    }
    case BoardScalar::Char8:
    case BoardScalar::Char16:
      return String(Scalar, 1, Bytes, Value);
    default:
      break;
    }
    const BoardType &Type = *Types.Find(TypeName);
    if (Type.IsEnum) {
      BoardScalar Base = ScalarOf(Type.Base);
      uint64_t Raw = ReadLe(Bytes, Type.Size);
      // A number without a declared name is not an error; it is kept as a number, which Encoder
      // accepts again.
      for (const BoardEnumValue &Named : Type.Values) {
        if (Named.Raw == Raw) {
          *Value = Named.Name;
          return true;
        }
      }
      *Value = IntegerJson(Raw, 8 * Type.Size, IsSigned(Base));
      return true;
    }
    *Value = Json::object();
    // Reads by offset where Encoder appends in order; both agree because LayOut leaves no gaps
    // between fields.
    for (const BoardField &Declared : Type.Fields) {
      Json Item;
      if (!Field(Declared, Bytes + Declared.Offset, &Item)) {
        return false;
      }
      // Reserved fields are checked but left out of the tree, since Encoder refuses an object that
      // names one.
      if (!Declared.Reserved) {
        (*Value)[Declared.Name] = std::move(Item);
      }
    }
    return true;
  }

private:
  // Succeeds only for text that ends in a NUL within Count and has zeros after it. For CHAR8[4],
  // 41 42 00 00 gives "AB", while 41 42 43 44 has no NUL and 41 00 42 00 has a character after it,
  // so both are refused.
  static bool String(BoardScalar Scalar, uint32_t Count, const uint8_t *Bytes, Json *Value) {
    unsigned Size = ScalarBytes(Scalar);
    std::string Text;
    bool Ended = false;
    for (uint32_t Index = 0; Index < Count; ++Index) {
      uint32_t Point = static_cast<uint32_t>(ReadLe(Bytes + Index * Size, Size));
      // After the first NUL the loop goes on just to verify that the rest is zero. Ignoring such
      // bytes would make different blobs decode to the same text.
      if (Ended || Point == 0) {
        if (Point != 0) {
          return false;
        }
        Ended = true;
        continue;
      }
      bool Holds =
          Scalar == BoardScalar::Char8 ? Point <= 0x7F : !(Point >= 0xD800 && Point <= 0xDFFF);
      if (!Holds) {
        return false;
      }
      AppendUtf8(Point, &Text);
    }
    *Value = Text;
    return Ended;
  }

  const BoardTypeSet &Types;
};

// ---- field paths -----------------------------------------------------------------------------

// What a path names: a whole field, an element of an array field, or a flag of a field.
struct PathTarget {
  // The innermost field reached so far; null until the first name of the path is resolved.
  const BoardField *Field = nullptr;
  bool IsElement = false;
  const BoardFlag *Flag = nullptr;
  // Points into the tree passed to ResolvePath, so it is valid only until that tree is
  // restructured.
  Json *Node = nullptr; // the node in the value tree
};

// Walks the path through the declared types and the value tree together. For Points[2].Duty the
// first turn finds the array Points, checks the index and moves Type to the element's structure;
// the second finds Duty there and returns its node.
PathTarget ResolvePath(const BoardTypeSet &Types, const BoardType &Root, const std::string &Path,
                       Json *Value, const std::string &Place) {
  const BoardType *Type = &Root;
  PathTarget Target;
  Json *Node = Value;
  size_t Position = 0;
  // Reads up to the next dot or bracket and leaves Position on it, so the code after the call can
  // tell which of them follows.
  auto ReadName = [&]() {
    size_t Start = Position;
    while (Position < Path.size() && Path[Position] != '.' && Path[Position] != '[') {
      ++Position;
    }
    return Path.substr(Start, Position - Start);
  };
  while (true) {
    std::string Name = ReadName();
    // Catches an empty path, two dots in a row and a dot at the end, as each of them leaves
    // nothing to read here.
    if (Name.empty()) {
      Fail(Place, "\"" + Printable(Path) + "\" is not a field path (like Points[2].Duty)");
    }
    // False on the first turn, when no field has been reached. Later a null Type means that the
    // last field was not a structure, so the one thing a further name can mean is a flag.
    if (Target.Field != nullptr && (Type == nullptr || Type->IsEnum)) {
      // A name after an integer field: one of its flags.
      if (Target.Field->Flags.empty() || Target.IsElement) {
        Fail(Place, Target.Field->Name + " has no fields or flags");
      }
      for (const BoardFlag &Flag : Target.Field->Flags) {
        Target.Flag = Flag.Name == Name ? &Flag : Target.Flag;
      }
      if (Target.Flag == nullptr) {
        Fail(Place, Target.Field->Name + " has no flag \"" + Printable(Name) + "\"");
      }
      // The node is a plain number when Decoder met bits outside the masks, or when an earlier
      // item of the same set gave the whole field as a number. There is then no member for a
      // single flag.
      if (!Node->is_object()) {
        Fail(Place, Target.Field->Name + " holds bits outside its flags: set it whole");
      }
      if (Position != Path.size()) {
        Fail(Place, "a flag has no parts");
      }
      Target.Node = &(*Node)[Name];
      return Target;
    }
    if (Type == nullptr) {
      Fail(Place, Target.Field->Name + " has no fields");
    }
    const BoardField *Field = Encoder::FindField(*Type, Name);
    if (Field == nullptr) {
      Fail(Place, "names no field: " + Type->Name + " has no field \"" + Printable(Name) + "\"" +
                      Encoder::FieldList(*Type));
    }
    if (Field->Reserved) {
      Fail(Place, "field \"" + Name + "\" is reserved and stays zero");
    }
    Target = PathTarget{Field, false, nullptr, nullptr};
    // The non-const operator[] adds a missing member as null, so the tree may gain a node before
    // the new value has been checked.
    Node = &(*Node)[Name];
    if (Position < Path.size() && Path[Position] == '[') {
      size_t Close = Path.find(']', Position);
      std::optional<uint64_t> Index =
          Close == std::string::npos
              ? std::nullopt
              : ParseInteger(Path.substr(Position + 1, Close - Position - 1));
      if (!Index) {
        Fail(Place, "expected an index like [2] after " + Name);
      }
      // A string field has a count too, but its value is one text in the tree and has no elements
      // to point at.
      if (Field->Count == 0 || IsString(ScalarOf(Field->Type))) {
        Fail(Place, Name + " is not an array");
      }
      // Must come before the node is taken: operator[] on a JSON array extends it with nulls when
      // the index is past the end.
      if (*Index >= Field->Count) {
        Fail(Place, "index " + std::to_string(*Index) + " is past the end of " + Name + " (" +
                        std::to_string(Field->Count) + " elements, 0 to " +
                        std::to_string(Field->Count - 1) + ")");
      }
      Target.IsElement = true;
      Node = &(*Node)[static_cast<size_t>(*Index)];
      Position = Close + 1;
    }
    if (Position == Path.size()) {
      Target.Node = Node;
      return Target;
    }
    if (Path[Position] != '.') {
      Fail(Place, "\"" + Printable(Path) + "\" is not a field path (like Points[2].Duty)");
    }
    ++Position;
    // The path goes on after an array without choosing an element, so it is unclear whose field is
    // meant. A path that ends at the array has returned above and names it whole.
    if (Field->Count != 0 && !Target.IsElement && !IsString(ScalarOf(Field->Type))) {
      Fail(Place, Name + " is an array: give an index");
    }
    // Descends into a structure. Built-in types and enumerations leave Type null, which the next
    // turn reads as "just a flag may follow".
    Type = ScalarOf(Field->Type) == BoardScalar::None ? Types.Find(Field->Type) : nullptr;
    if (Type != nullptr && Type->IsEnum) {
      Type = nullptr;
    }
  }
}

// Declared ahead because FlattenField and Flatten call each other.
void Flatten(const BoardTypeSet &Types, const std::string &TypeName, const Json &Value,
             const std::string &Path, std::vector<std::pair<std::string, std::string>> *Out);

// Gives strings, such as enumeration names and GUIDs, without quotes. Other values are written as
// JSON in ASCII, and invalid UTF-8 is replaced instead of raising an exception.
std::string ScalarText(const Json &Value) {
  if (Value.is_string()) {
    return Value.get<std::string>();
  }
  return Value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Decides how many entries a field gives: one for text or GUIDs, otherwise one or more per array
// element, one per flag present, or what its type gives.
void FlattenField(const BoardTypeSet &Types, const BoardField &Field, const Json &Value,
                  const std::string &Path, std::vector<std::pair<std::string, std::string>> *Out) {
  BoardScalar Scalar = ScalarOf(Field.Type);
  if (IsString(Scalar) || ScalarOf(Field.Type) == BoardScalar::Guid) {
    // Text keeps its quotes and escapes, so an empty string stays visible and a line break cannot
    // split the listing. An array of GUIDs also ends here and is written as one JSON array.
    Out->emplace_back(Path, IsString(Scalar)
                                ? Value.dump(-1, ' ', true, Json::error_handler_t::replace)
                                : ScalarText(Value));
    return;
  }
  if (Field.Count != 0 && Value.is_array()) {
    for (size_t Index = 0; Index < Value.size(); ++Index) {
      Flatten(Types, Field.Type, Value[Index], Element(Path, Index), Out);
    }
    return;
  }
  // Follows the declared flags and not the JSON object, which gives a fixed order. A field held as
  // a plain number skips this and becomes one entry through the last line.
  if (!Field.Flags.empty() && Value.is_object()) {
    for (const BoardFlag &Flag : Field.Flags) {
      if (Value.contains(Flag.Name)) {
        Out->emplace_back(Member(Path, Flag.Name), ScalarText(Value[Flag.Name]));
      }
    }
    return;
  }
  Flatten(Types, Field.Type, Value, Path, Out);
}

void Flatten(const BoardTypeSet &Types, const std::string &TypeName, const Json &Value,
             const std::string &Path, std::vector<std::pair<std::string, std::string>> *Out) {
  const BoardType *Type = Types.Find(TypeName);
  // Anything that is not a structure's object becomes one entry, even if the type is unknown.
  // Listing a value thus never fails because its shape does not match.
  if (Type == nullptr || Type->IsEnum || !Value.is_object()) {
    Out->emplace_back(Path, ScalarText(Value));
    return;
  }
  for (const BoardField &Field : Type->Fields) {
    if (!Field.Reserved && Value.contains(Field.Name)) {
      FlattenField(Types, Field, Value[Field.Name], Member(Path, Field.Name), Out);
    }
  }
}

} // namespace

// Returns null for unknown names and for built-in ones, which TypeReader does not let into Types.
// The pointer refers into the set and lasts no longer than it.
const BoardType *BoardTypeSet::Find(const std::string &Name) const {
  auto Found = Types.find(Name);
  return Found == Types.end() ? nullptr : &Found->second;
}

// The largest total size less the database header and one item header, so it is the room left for
// a single blob. LayOut holds structures to this limit.
uint32_t MaxTypedBlobSize() {
  return DATABASE_HOB_MAX_TOTAL_SIZE - sizeof(DATABASE_HOB_HEADER) - sizeof(DATABASE_HOB_ITEM);
}

// The match is exact and case-sensitive. None tells callers to look for a declared type or to
// treat the name as unknown.
BoardScalar ScalarOf(const std::string &Name) {
  for (const ScalarInfo &Info : SCALARS) {
    if (Name == Info.Name) {
      return Info.Scalar;
    }
  }
  return BoardScalar::None;
}

// Gives 0 for an unknown type. For a declared structure the result is right only after LayOut has
// finished it, which is why LayOut visits contained types first.
uint32_t ElementSize(const BoardTypeSet &Types, const std::string &Type) {
  BoardScalar Scalar = ScalarOf(Type);
  if (Scalar != BoardScalar::None) {
    return ScalarBytes(Scalar);
  }
  const BoardType *Declared = Types.Find(Type);
  return Declared == nullptr ? 0 : Declared->Size;
}

BoardTypeSet ReadBoardTypes(const Json &Types, const std::string &Place) {
  return TypeReader(Types, Place).Read();
}

std::vector<uint8_t> EncodeTypedValue(const BoardTypeSet &Types, const std::string &Type,
                                      const Json &Value, const std::string &Place) {
  std::vector<uint8_t> Bytes;
  // Checked here because Encoder dereferences the declared type without a test.
  if (ScalarOf(Type) == BoardScalar::None && Types.Find(Type) == nullptr) {
    Fail(Place, "unknown type \"" + Printable(Type) + "\"");
  }
  Encoder(Types).One(Type, nullptr, Value, Place, &Bytes);
  return Bytes;
}

// Applies the field's count and flags, which EncodeTypedValue does not have. The field's type must
// be known in Types, as it is for fields that ReadBoardTypes returned.
std::vector<uint8_t> EncodeFieldValue(const BoardTypeSet &Types, const BoardField &Field,
                                      const Json &Value, const std::string &Place) {
  std::vector<uint8_t> Bytes;
  Encoder(Types).Field(Field, Value, Place, &Bytes);
  return Bytes;
}

std::optional<Json> DecodeTypedValue(const BoardTypeSet &Types, const std::string &Type,
                                     const uint8_t *Bytes, size_t Size) {
  // The sizes are compared before any byte is read, since Decoder does not check lengths itself.
  // An unknown type has element size 0 and would match an empty input, so Size 0 is refused
  // separately.
  if (ElementSize(Types, Type) != Size || Size == 0) {
    return std::nullopt;
  }
  Json Value;
  if (!Decoder(Types).One(Type, nullptr, Bytes, &Value)) {
    return std::nullopt;
  }
  return Value;
}

// Value is a copy, so a failure at a later item leaves the caller's tree as it was. Items are
// applied one after another, and a later path sees what earlier ones have changed.
Json ApplyTypedSet(const BoardTypeSet &Types, const std::string &Type, Json Value, const Json &Set,
                   const std::string &Place) {
  const BoardType *Root = Types.Find(Type);
  if (Root == nullptr || Root->IsEnum) {
    Fail(Place, "\"set\" changes fields of a structure; " + Printable(Type) + " has none");
  }
  if (!Set.is_object() || Set.empty()) {
    Fail(Place, "expected an object of field paths and their values, got " + Shown(Set));
  }
  Encoder Checker(Types);
  for (auto Item = Set.begin(); Item != Set.end(); ++Item) {
    std::string ItemPlace = Place + "[\"" + Printable(Item.key()) + "\"]";
    PathTarget Target = ResolvePath(Types, *Root, Item.key(), &Value, ItemPlace);
    // Receives the encoded bytes of the checks below and is thrown away; the real encoding follows
    // after the loop.
    std::vector<uint8_t> Ignored;
    if (Target.Flag != nullptr) {
      // FlagsValue expects an object of flags, so the one value is wrapped in one. For a
      // single-bit flag the number 1 or the text "1" is then stored as true, the form Decoder
      // gives.
      Json Only = Json::object();
      Only[Target.Flag->Name] = Item.value();
      Encoder::FlagsValue({*Target.Flag}, Only, ItemPlace, true);
      *Target.Node = (Target.Flag->Mask >> Target.Flag->Shift) == 1 && !Item.value().is_boolean()
                         ? Json(ReadInteger(Item.value(), ItemPlace, 1, false) == 1)
                         : Item.value();
    } else if (Target.IsElement) {
      // An element is checked as one value of the field's type. Using Field here would demand the
      // complete array.
      Checker.One(Target.Field->Type, nullptr, Item.value(), ItemPlace, &Ignored);
      *Target.Node = Item.value();
    } else {
      Checker.Field(*Target.Field, Item.value(), ItemPlace, &Ignored);
      *Target.Node = Item.value();
    }
  }
  // The tree in the form DecodeTypedValue gives: defaults filled, names for numbers.
  std::vector<uint8_t> Bytes = EncodeTypedValue(Types, Type, Value, Place);
  std::optional<Json> Normal = DecodeTypedValue(Types, Type, Bytes.data(), Bytes.size());
  // If the bytes do not decode, the edited tree is returned as it stands.
  return Normal ? *Normal : Value;
}

// The walk starts with an empty path, so a value that is not a structure gives a single entry
// whose path is empty. Structures give their entries in declared field order.
std::vector<std::pair<std::string, std::string>>
FlattenTypedValue(const BoardTypeSet &Types, const std::string &Type, const Json &Value) {
  std::vector<std::pair<std::string, std::string>> Out;
  Flatten(Types, Type, Value, "", &Out);
  return Out;
}

// Compares the flattened texts, not the JSON trees. Changed and removed entries come first, in the
// order of Before, and added ones follow in the order of After. Equal values give no lines.
std::vector<std::string> TypedValueDifferences(const BoardTypeSet &Types, const std::string &Type,
                                               const Json &Before, const Json &After,
                                               const std::string &Prefix) {
  std::vector<std::pair<std::string, std::string>> A = FlattenTypedValue(Types, Type, Before);
  std::vector<std::pair<std::string, std::string>> B = FlattenTypedValue(Types, Type, After);
  // The maps serve lookups by path alone; the loops run over the vectors, which keep the declared
  // order that a sorted map would lose.
  std::map<std::string, std::string> InB(B.begin(), B.end());
  std::map<std::string, std::string> InA(A.begin(), A.end());
  std::vector<std::string> Lines;
  // Joins prefix and path without a stray dot: "Fan" and "Speed" give "Fan.Speed", an empty path
  // gives the prefix alone, and an empty prefix gives the path alone.
  auto Name = [&](const std::string &Path) {
    return Path.empty() ? Prefix : Prefix.empty() ? Path : Prefix + "." + Path;
  };
  for (const auto &[Path, Text] : A) {
    auto Other = InB.find(Path);
    if (Other == InB.end()) {
      Lines.push_back(Name(Path) + ": " + Text + " -> (none)");
    } else if (Other->second != Text) {
      Lines.push_back(Name(Path) + ": " + Text + " -> " + Other->second);
    }
  }
  for (const auto &[Path, Text] : B) {
    // Paths present on both sides were compared in the first loop, so this one reports just those
    // new in After. An array that grew, for instance, shows its extra elements here.
    if (InA.count(Path) == 0) {
      Lines.push_back(Name(Path) + ": (none) -> " + Text);
    }
  }
  return Lines;
}

std::string TypedValueText(const BoardTypeSet &Types, const std::string &Type, const Json &Value,
                           const std::string &Indent) {
  std::string Text;
  // Inside this loop Shown is the text of the entry and hides the function of that name. An empty
  // path, from a value that is not a structure, is printed as "(value)" so that the line still has
  // a left side.
  for (const auto &[Path, Shown] : FlattenTypedValue(Types, Type, Value)) {
    Text += Indent + (Path.empty() ? "(value)" : Path) + " = " + Shown + "\n";
  }
  return Text;
}

} // namespace kov::kovdb
