#include "host/support/GuidText.h"

#include "host/support/HexText.h"

#include <cstdio>
#include <cstring>

namespace kov::support {

namespace {

// Reads Count hex digits at Text[Position]; false when any is not a hex digit.
bool ReadHexGroup(const std::string &Text, size_t Position, size_t Count, uint32_t *Value) {
  uint32_t Result = 0;
  for (size_t Index = 0; Index < Count; ++Index) {
    const int Digit = HexDigitValue(Text[Position + Index]);
    if (Digit < 0) {
      return false;
    }
    Result = (Result << 4) | static_cast<uint32_t>(Digit);
  }
  *Value = Result;
  return true;
}

} // namespace

bool GuidEqual(const EFI_GUID &A, const EFI_GUID &B) {
  return A.Data1 == B.Data1 && A.Data2 == B.Data2 && A.Data3 == B.Data3 &&
         std::memcmp(A.Data4, B.Data4, 8) == 0;
}

std::string GuidToString(const EFI_GUID &Guid) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

std::optional<EFI_GUID> ParseGuid(const std::string &Text) {
  std::string Body = Text;
  if (Body.size() == 38 && Body.front() == '{' && Body.back() == '}') {
    Body = Body.substr(1, 36);
  }
  if (Body.size() != 36 || Body[8] != '-' || Body[13] != '-' || Body[18] != '-' ||
      Body[23] != '-') {
    return std::nullopt;
  }
  uint32_t Data1 = 0;
  uint32_t Data2 = 0;
  uint32_t Data3 = 0;
  if (!ReadHexGroup(Body, 0, 8, &Data1) || !ReadHexGroup(Body, 9, 4, &Data2) ||
      !ReadHexGroup(Body, 14, 4, &Data3)) {
    return std::nullopt;
  }
  EFI_GUID Guid;
  Guid.Data1 = Data1;
  Guid.Data2 = static_cast<UINT16>(Data2);
  Guid.Data3 = static_cast<UINT16>(Data3);
  static const size_t BytePositions[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t Index = 0; Index < 8; ++Index) {
    uint32_t Byte = 0;
    if (!ReadHexGroup(Body, BytePositions[Index], 2, &Byte)) {
      return std::nullopt;
    }
    Guid.Data4[Index] = static_cast<UINT8>(Byte);
  }
  return Guid;
}

} // namespace kov::support
