// Helpers shared by the image formats: GUIDs and whole-file reads and writes.
#include "host/image/ImageBytes.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kov::image {

using namespace detail;

// ---- helpers -----------------------------------------------------------------------------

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

std::string MachineName(uint16_t Machine) {
  struct NAMED {
    uint16_t Machine;
    const char *Name;
  };
  static const NAMED Names[] = {
      {IMAGE_FILE_MACHINE_I386, "IA-32"},
      {IMAGE_FILE_MACHINE_X64, "X64"},
      {IMAGE_FILE_MACHINE_ARM64, "AArch64"},
      {IMAGE_FILE_MACHINE_ARMTHUMB_MIXED, "ARM"},
      {0x0200, "Itanium"},
      {0x0EBC, "EFI byte code"},
      {0x5032, "RISC-V 32"},
      {0x5064, "RISC-V 64"},
      {0x6232, "LoongArch 32"},
      {0x6264, "LoongArch 64"},
  };
  char Value[16];
  std::snprintf(Value, sizeof(Value), "0x%X", Machine);
  for (const NAMED &Entry : Names) {
    if (Entry.Machine == Machine) {
      return std::string(Entry.Name) + " (" + Value + ")";
    }
  }
  return std::string("machine ") + Value;
}

bool ParseGuid(const std::string &Text, EFI_GUID &Guid) {
  if (Text.size() != 36) {
    return false;
  }
  uint8_t Nibbles[32];
  size_t Count = 0;
  for (size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    if (I == 8 || I == 13 || I == 18 || I == 23) {
      if (C != '-') {
        return false;
      }
      continue;
    }
    if (C >= '0' && C <= '9') {
      Nibbles[Count++] = static_cast<uint8_t>(C - '0');
    } else if (C >= 'a' && C <= 'f') {
      Nibbles[Count++] = static_cast<uint8_t>(C - 'a' + 10);
    } else if (C >= 'A' && C <= 'F') {
      Nibbles[Count++] = static_cast<uint8_t>(C - 'A' + 10);
    } else {
      return false;
    }
  }
  auto Field = [&](size_t First, size_t Digits) {
    uint32_t Value = 0;
    for (size_t I = 0; I < Digits; ++I) {
      Value = (Value << 4) | Nibbles[First + I];
    }
    return Value;
  };
  Guid.Data1 = Field(0, 8);
  Guid.Data2 = static_cast<uint16_t>(Field(8, 4));
  Guid.Data3 = static_cast<uint16_t>(Field(12, 4));
  for (size_t I = 0; I < 8; ++I) {
    Guid.Data4[I] = static_cast<uint8_t>(Field(16 + 2 * I, 2));
  }
  return true;
}

bool ReadFileBytes(const std::string &Path, Bytes &Data, std::string &Error) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    Error = "cannot open " + Path;
    return false;
  }
  // In blocks: a byte at a time takes seconds for a flash image of 64 MiB.
  Data.clear();
  std::vector<char> Block(1 << 16);
  while (In.read(Block.data(), static_cast<std::streamsize>(Block.size())) || In.gcount() > 0) {
    Data.insert(Data.end(), Block.data(), Block.data() + In.gcount());
  }
  if (In.bad()) {
    Error = "cannot read " + Path;
    return false;
  }
  return true;
}

bool WriteFileBytes(const std::string &Path, const Bytes &Data, std::string &Error) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  if (!Out) {
    Error = "cannot create " + Path;
    return false;
  }
  Out.write(reinterpret_cast<const char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
  Out.close();
  if (!Out) {
    Error = "cannot write " + Path;
    return false;
  }
  return true;
}

} // namespace kov::image
