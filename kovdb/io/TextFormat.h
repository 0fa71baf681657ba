// Text forms shared by every kovdb command: GUIDs in registry format, numbers, byte previews
// and hex dumps, times in microseconds.
#ifndef KOV_KOVDB_IO_TEXT_FORMAT_H
#define KOV_KOVDB_IO_TEXT_FORMAT_H

#include "firmware/foundation/PiTypes.h"
#include "host/support/GuidText.h"
#include "host/support/HexText.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

// GUIDs in the registry form, read, written and compared, and numbers as "0x" hex: the
// host's one implementation of each (host/support).
using kov::support::GuidEqual;
using kov::support::GuidToString;
using kov::support::Hex;
using kov::support::ParseGuid;

// A short name for the GUIDs this project knows (the database PPI and HOB, the performance
// log, the module identity, End of PEI), or an empty string.
std::string WellKnownGuidName(const EFI_GUID &Guid);

// Parses an unsigned integer written in decimal or with a 0x prefix (hex), optionally
// negative when AllowNegative is set (the result is then the two's complement in 64 bits).
// No value for an empty string, other characters, or a value beyond 64 bits.
std::optional<uint64_t> ParseInteger(const std::string &Text, bool AllowNegative = false);

// Up to MaxBytes bytes as "de ad be ef", followed by " ..." when there are more.
std::string HexPreview(const uint8_t *Data, size_t Size, size_t MaxBytes = 16);

// A classic hex dump: per 16 bytes, the offset (Base + position), the bytes and their ASCII.
// Every line starts with Indent.
std::string HexDump(const uint8_t *Data, size_t Size, uint64_t Base, const std::string &Indent);

// Lower-case hex digits of every byte, no separators (for JSON).
std::string HexString(const uint8_t *Data, size_t Size);
// The bytes of such a text (digits of either case, two a byte, nothing else); none for any
// other text.
std::optional<std::vector<uint8_t>> BytesOfHexString(const std::string &Text);

// Nanoseconds as microseconds with three decimals: 101531 -> "101.531".
std::string Microseconds(uint64_t Nanoseconds);
// A signed difference of nanoseconds, as microseconds with a sign: "+12.000", "-0.500".
std::string MicrosecondsDelta(int64_t Nanoseconds);

// printf into a std::string (the result is cut at 1023 characters).
std::string StringPrintf(const char *Pattern, ...) __attribute__((format(printf, 1, 2)));

// A string that is safe to print: printable ASCII kept, everything else as \xNN.
std::string Printable(const std::string &Text);

// Little-endian reads of bytes that need not be aligned; the caller checks the bounds.
uint16_t ReadLe16(const uint8_t *Bytes);
uint32_t ReadLe32(const uint8_t *Bytes);
uint64_t ReadLe64(const uint8_t *Bytes);
EFI_GUID ReadGuid(const uint8_t *Bytes);
// Little-endian writes into bytes already sized; the caller checks the bounds.
void WriteLe32(std::vector<uint8_t> &Out, size_t Offset, uint32_t Value);
void WriteGuid(std::vector<uint8_t> &Out, size_t Offset, const EFI_GUID &Guid);

} // namespace kov::kovdb

#endif
