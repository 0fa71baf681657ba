/*
 * Converts between raw bytes, numbers and the text that commands print or accept, and reads and
 * writes little-endian integers and GUIDs in byte buffers. The functions keep no changing state
 * between calls. The parsers return no value at all rather than a partial one when the input is
 * malformed. The GUID functions rest on the integer ones for the first three fields and copy the
 * last eight bytes in order.
 */
#include "kovdb/io/TextFormat.h"

#include "firmware/include/BoardData.h"
#include "firmware/include/ConfigDatabase.h"
#include "firmware/perflog/PerfLogFormat.h"
#include "host/pei/PeiEmulator.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kov::kovdb {

using kov::support::HexDigitValue;

std::string WellKnownGuidName(const EFI_GUID &Guid) {
  struct NamedGuid {
    EFI_GUID Guid;
    const char *Name;
  };
  static const NamedGuid Names[] = {
      {DATABASE_HOB_GUID, "database HOB"},
      {CONFIG_DATABASE_PPI_GUID, "database PPI"},
      {PERF_LOG_HOB_GUID, "performance log"},
      {BOARD_IDENTITY_HOB_GUID, "board identification"},
      {PERF_MODULE_IDENTITY_GUID, "KovConfigDatabase module"},
      {kov::host::END_OF_PEI_PHASE_PPI_GUID, "End of PEI Phase PPI"},
  };
  for (const NamedGuid &Entry : Names) {
    if (GuidEqual(Entry.Guid, Guid)) {
      return Entry.Name;
    }
  }
  return "";
}

std::optional<uint64_t> ParseInteger(const std::string &Text, bool AllowNegative) {
  size_t Position = 0;
  bool Negative = false;
  // Without AllowNegative a sign is left in place and the digit loop refuses it; with it, a plus
  // sign is accepted as well.
  if (AllowNegative && !Text.empty() && (Text[0] == '-' || Text[0] == '+')) {
    Negative = Text[0] == '-';
    Position = 1;
  }
  unsigned Base = 10;
  // Looked for after the sign, so "-0x10" is read as hex.
  if (Text.size() >= Position + 2 && Text[Position] == '0' &&
      (Text[Position + 1] == 'x' || Text[Position + 1] == 'X')) {
    Base = 16;
    Position += 2;
  }
  // Catches a text with nothing after its sign or prefix, such as "", "-" or "0x".
  if (Position >= Text.size()) {
    return std::nullopt;
  }
  uint64_t Value = 0;
  for (; Position < Text.size(); ++Position) {
    char Character = Text[Position];
    int Digit = HexDigitValue(Character);
    // Hex digits may be grouped: "0xFEE0_0000" reads as 0xFEE00000. In decimal an underscore is
    // refused below.
    if (Character == '_' && Base == 16) {
      continue;
    }
    if (Digit < 0 || static_cast<unsigned>(Digit) >= Base) {
      return std::nullopt;
    }
    // Tests for overflow before multiplying, since the product would wrap unnoticed. With
    // 1844674407370955161 so far, a further 5 gives exactly UINT64_MAX and passes, while a 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (Value > (UINT64_MAX - static_cast<uint64_t>(Digit)) / Base) {
      return std::nullopt;
    }
    Value = Value * Base + static_cast<uint64_t>(Digit);
  }
  if (Negative) {
    // A magnitude of exactly 2^63 is allowed because it is the lowest signed 64-bit value.
    if (Value > (UINT64_C(1) << 63)) {
      return std::nullopt;
    }
    // Two's complement negation in unsigned arithmetic: 1 becomes 0xFFFFFFFFFFFFFFFF and 0 stays
    // 0.
    Value = ~Value + 1;
  }
  return Value;
}

std::string HexPreview(const uint8_t *Data, size_t Size, size_t MaxBytes) {
  std::string Text;
  size_t Shown = Size < MaxBytes ? Size : MaxBytes;
  for (size_t Index = 0; Index < Shown; ++Index) {
    char Byte[4];
    snprintf(Byte, sizeof(Byte), "%02x", Data[Index]);
    if (Index != 0) {
      Text += ' ';
    }
    Text += Byte;
  }
  if (Shown < Size) {
    Text += " ...";
  }
  return Text;
}

std::string HexDump(const uint8_t *Data, size_t Size, uint64_t Base, const std::string &Indent) {
  std::string Text;
  for (size_t Line = 0; Line < Size; Line += 16) {
    char Offset[24];
    // Eight digits is a minimum width; a larger offset makes the line wider rather than losing
    // digits.
    snprintf(Offset, sizeof(Offset), "%08llx ", static_cast<unsigned long long>(Base + Line));
    Text += Indent;
    Text += Offset;
    std::string Ascii;
    for (size_t Index = 0; Index < 16; ++Index) {
      if (Index == 8) {
        Text += ' ';
      }
      if (Line + Index < Size) {
        uint8_t Byte = Data[Line + Index];
        char Digits[4];
        snprintf(Digits, sizeof(Digits), " %02x", Byte);
        Text += Digits;
        Ascii += (Byte >= 0x20 && Byte < 0x7F) ? static_cast<char>(Byte) : '.';
      } else {
        // Fills the place of one " xx", so the ASCII column of a short last line stays aligned: 20
        // bytes leave 12 such gaps on the second line.
        Text += "   ";
      }
    }
    Text += "  |" + Ascii + "|\n";
  }
  return Text;
}

std::string HexString(const uint8_t *Data, size_t Size) {
  static const char Digits[] = "0123456789abcdef";
  std::string Text;
  Text.reserve(Size * 2);
  for (size_t Index = 0; Index < Size; ++Index) {
    Text += Digits[Data[Index] >> 4];
    Text += Digits[Data[Index] & 0xF];
  }
  return Text;
}

std::optional<std::vector<uint8_t>> BytesOfHexString(const std::string &Text) {
  // An even length also keeps Index + 1 inside the text in the loop below.
  if (Text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> Bytes;
  Bytes.reserve(Text.size() / 2);
  for (size_t Index = 0; Index < Text.size(); Index += 2) {
    const int High = HexDigitValue(Text[Index]);
    const int Low = HexDigitValue(Text[Index + 1]);
    if (High < 0 || Low < 0) {
      return std::nullopt;
    }
    Bytes.push_back(static_cast<uint8_t>(High * 16 + Low));
  }
  return Bytes;
}

// The remainder is padded to three digits, so 1005 gives "1.005" and not "1.5".
std::string Microseconds(uint64_t Nanoseconds) {
  char Text[32];
  snprintf(Text, sizeof(Text), "%llu.%03llu", static_cast<unsigned long long>(Nanoseconds / 1000),
           static_cast<unsigned long long>(Nanoseconds % 1000));
  return Text;
}

std::string MicrosecondsDelta(int64_t Nanoseconds) {
  // Subtracts as unsigned because negating INT64_MIN as a signed value would overflow. For -500
  // the magnitude is 500 and the text "-0.500"; zero gets a plus sign.
  uint64_t Magnitude = Nanoseconds < 0
                           ? static_cast<uint64_t>(0) - static_cast<uint64_t>(Nanoseconds)
                           : static_cast<uint64_t>(Nanoseconds);
  return (Nanoseconds < 0 ? "-" : "+") + Microseconds(Magnitude);
}

std::string StringPrintf(const char *Pattern, ...) {
  char Buffer[1024];
  va_list Arguments;
  va_start(Arguments, Pattern);
  vsnprintf(Buffer, sizeof(Buffer), Pattern, Arguments);
  va_end(Arguments);
  return Buffer;
}

// Doubling the backslash keeps the result unambiguous: a newline becomes \x0a, while a literal
// backslash followed by x0a begins with two backslashes.
std::string Printable(const std::string &Text) {
  std::string Result;
  // Taken as unsigned so that a byte such as 0xE9 prints as \xe9 instead of being sign-extended to
  // eight digits.
  for (unsigned char Character : Text) {
    if (Character >= 0x20 && Character < 0x7F && Character != '\\') {
      Result += static_cast<char>(Character);
    } else if (Character == '\\') {
      Result += "\\\\";
    } else {
      char Escape[8];
      snprintf(Escape, sizeof(Escape), "\\x%02x", Character);
      Result += Escape;
    }
  }
  return Result;
}

uint16_t ReadLe16(const uint8_t *Bytes) {
  return static_cast<uint16_t>(Bytes[0] | (Bytes[1] << 8));
}

uint32_t ReadLe32(const uint8_t *Bytes) {
  // Each byte is widened first; as a plain int, a top byte of 0x80 or more would be shifted into
  // the sign bit.
  return static_cast<uint32_t>(Bytes[0]) | (static_cast<uint32_t>(Bytes[1]) << 8) |
         (static_cast<uint32_t>(Bytes[2]) << 16) | (static_cast<uint32_t>(Bytes[3]) << 24);
}

uint64_t ReadLe64(const uint8_t *Bytes) {
  return static_cast<uint64_t>(ReadLe32(Bytes)) |
         (static_cast<uint64_t>(ReadLe32(Bytes + 4)) << 32);
}

// Reads exactly 16 bytes. The leading bytes 78 56 34 12 give a Data1 of 0x12345678.
EFI_GUID ReadGuid(const uint8_t *Bytes) {
  EFI_GUID Guid;
  Guid.Data1 = ReadLe32(Bytes);
  Guid.Data2 = ReadLe16(Bytes + 4);
  Guid.Data3 = ReadLe16(Bytes + 6);
  std::memcpy(Guid.Data4, Bytes + 8, 8);
  return Guid;
}

void WriteLe32(std::vector<uint8_t> &Out, size_t Offset, uint32_t Value) {
  for (int Index = 0; Index < 4; ++Index) {
    Out[Offset + Index] = static_cast<uint8_t>(Value >> (8 * Index));
  }
}

// The inverse of ReadGuid: it fills 16 bytes from Offset, and neither indexing nor memcpy grows
// the vector.
void WriteGuid(std::vector<uint8_t> &Out, size_t Offset, const EFI_GUID &Guid) {
  WriteLe32(Out, Offset, Guid.Data1);
  Out[Offset + 4] = static_cast<uint8_t>(Guid.Data2);
  Out[Offset + 5] = static_cast<uint8_t>(Guid.Data2 >> 8);
  Out[Offset + 6] = static_cast<uint8_t>(Guid.Data3);
  Out[Offset + 7] = static_cast<uint8_t>(Guid.Data3 >> 8);
  std::memcpy(&Out[Offset + 8], Guid.Data4, 8);
}

} // namespace kov::kovdb
