// Smallest files of each kind kovdb tells apart by content (kovdb/io/FileKind.h), built byte by
// byte, for the recogniser's test and for the commands' refusals of a file of the wrong kind.
#ifndef KOV_TESTS_KOVDB_FILE_KIND_FIXTURES_H
#define KOV_TESTS_KOVDB_FILE_KIND_FIXTURES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kov::test {

using KindBytes = std::vector<uint8_t>;

inline void PutLe(KindBytes &Bytes, size_t At, uint64_t Value, size_t Width) {
  for (size_t Index = 0; Index < Width; ++Index) {
    Bytes[At + Index] = static_cast<uint8_t>(Value >> (8 * Index));
  }
}

// File with its FFS header checksum made right again (after a change to its header).
inline KindBytes FfsChecksummed(KindBytes File) {
  File[16] = 0;
  uint8_t Sum = 0;
  for (size_t Index = 0; Index < 24; ++Index) {
    if (Index != 17 && Index != 23) {
      Sum = static_cast<uint8_t>(Sum + File[Index]);
    }
  }
  File[16] = static_cast<uint8_t>(0 - Sum);
  return File;
}

// An FFS file of Type with the sections given (each: type, body), its header checksum right.
inline KindBytes FfsFixture(uint8_t Type,
                            const std::vector<std::pair<uint8_t, KindBytes>> &Sections) {
  KindBytes File(24, 0);
  for (size_t Index = 0; Index < 16; ++Index) {
    File[Index] = static_cast<uint8_t>(0x11 * (Index + 1));
  }
  for (const auto &[SectionType, Body] : Sections) {
    while (File.size() % 4 != 0) {
      File.push_back(0);
    }
    const size_t At = File.size();
    File.resize(At + 4);
    PutLe(File, At, 4 + Body.size(), 3);
    File[At + 3] = SectionType;
    File.insert(File.end(), Body.begin(), Body.end());
  }
  File[18] = Type;
  File[19] = 0;
  PutLe(File, 20, File.size(), 3);
  File[17] = 0xAA;
  File[23] = 0xF8;
  return FfsChecksummed(File);
}

inline KindBytes Ucs2(const std::string &Text) {
  KindBytes Bytes;
  for (char Character : Text) {
    Bytes.push_back(static_cast<uint8_t>(Character));
    Bytes.push_back(0);
  }
  Bytes.push_back(0);
  Bytes.push_back(0);
  return Bytes;
}

// A board module as the recogniser sees it: a PEIM whose user-interface name is the board
// loader's; RawData stands for the board data of any version.
inline KindBytes BoardModuleFixture(const KindBytes &RawData = {0xDE, 0xAD, 0xBE, 0xEF}) {
  return FfsFixture(0x06,
                    {{0x1B, {0x06, 0x08}}, {0x19, RawData}, {0x15, Ucs2("KovBoardLoaderPeim")}});
}

inline KindBytes SavedHobListFixture() {
  KindBytes File(96, 0);
  std::memcpy(File.data(), "KOVHOBS", 8);
  return File;
}

inline KindBytes HobListFixture() {
  KindBytes File(64, 0);
  PutLe(File, 0, 0x0001, 2);
  PutLe(File, 2, 56, 2);
  PutLe(File, 56, 0xFFFF, 2);
  PutLe(File, 58, 8, 2);
  return File;
}

inline KindBytes VolumeFixture() {
  KindBytes File(0x1000, 0xFF);
  std::fill(File.begin(), File.begin() + 72, 0);
  PutLe(File, 32, File.size(), 8);
  std::memcpy(File.data() + 40, "_FVH", 4);
  return File;
}

inline KindBytes TeFixture() {
  KindBytes File(64, 0);
  File[0] = 'V';
  File[1] = 'Z';
  PutLe(File, 2, 0x014C, 2);
  return File;
}

inline KindBytes PeFixture() {
  KindBytes File(0x100, 0);
  File[0] = 'M';
  File[1] = 'Z';
  PutLe(File, 0x3C, 0x80, 4);
  std::memcpy(File.data() + 0x80, "PE\0\0", 4);
  return File;
}

inline KindBytes AcpiFixture(const char *Signature = "UEFI") {
  KindBytes File(62, 0);
  std::memcpy(File.data(), Signature, 4);
  PutLe(File, 4, File.size(), 4);
  return File;
}

inline KindBytes Text(const std::string &Text) {
  return KindBytes(Text.begin(), Text.end());
}

} // namespace kov::test

#endif
