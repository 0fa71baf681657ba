// A measured boot built from the unmeasured recordings of tests/kovdb/tpm-logs/ (ovmf-*), as the
// DXE driver leaves it: the recorded OS table with its measured flag set, our event (PCR 1, type 0xA, the
// KVEV data, a digest of the table's data for each bank of the log's Spec ID event) appended to
// the recorded event log, and the recorded PCR 1 extended with the event's SHA-256 digest. The
// digests come from the host's SHA-256 wrapper and, for the other banks, from libcrypto; the
// log is walked here with its own few lines, not with kovdb's reader.
#ifndef KOV_TESTS_KOVDB_MEASURED_BOOT_H
#define KOV_TESTS_KOVDB_MEASURED_BOOT_H

#include "host/support/Sha256.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace kov::test::tpm {

using Bytes = std::vector<uint8_t>;

inline const std::string LOGS = std::string(KOV_SOURCE_DIR) + "/tests/kovdb/tpm-logs/";
constexpr uint32_t FLAG_MEASURED = 2;

inline Bytes ReadBytes(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string &Path, const Bytes &Data) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(Data.data()),
             static_cast<std::streamsize>(Data.size()));
}

inline uint32_t Get32(const Bytes &From, size_t At) {
  return From[At] | From[At + 1] << 8 | From[At + 2] << 16 | static_cast<uint32_t>(From[At + 3]) << 24;
}

inline void Put32(Bytes &To, size_t At, uint32_t Value) {
  for (size_t Index = 0; Index < 4; ++Index) {
    To[At + Index] = static_cast<uint8_t>(Value >> (8 * Index));
  }
}

inline void Append(Bytes &To, const void *Data, size_t Size) {
  const uint8_t *From = static_cast<const uint8_t *>(Data);
  To.insert(To.end(), From, From + Size);
}

inline void Append32(Bytes &To, uint32_t Value) {
  const uint8_t Le[4] = {static_cast<uint8_t>(Value), static_cast<uint8_t>(Value >> 8),
                         static_cast<uint8_t>(Value >> 16), static_cast<uint8_t>(Value >> 24)};
  Append(To, Le, 4);
}

inline void FixChecksum(Bytes &Table) {
  Table[9] = 0;
  uint8_t Sum = 0;
  for (uint8_t Byte : Table) {
    Sum = static_cast<uint8_t>(Sum + Byte);
  }
  Table[9] = static_cast<uint8_t>(0x100 - Sum);
}

inline std::string HexText(const Bytes &Data, bool Upper) {
  std::string Text;
  char Pair[3];
  for (uint8_t Byte : Data) {
    std::snprintf(Pair, sizeof Pair, Upper ? "%02X" : "%02x", Byte);
    Text += Pair;
  }
  return Text;
}

inline Bytes FromHex(const std::string &Text) {
  Bytes Out;
  for (size_t At = 0; At + 1 < Text.size(); At += 2) {
    Out.push_back(static_cast<uint8_t>(std::stoul(Text.substr(At, 2), nullptr, 16)));
  }
  return Out;
}

inline Bytes Sha256Of(const uint8_t *Data, size_t Size) {
  const kov::host::Sha256Digest Digest = kov::host::Sha256(Data, Size);
  return Bytes(Digest.begin(), Digest.end());
}

// The digest of a bank other than SHA-256, from the library itself.
inline Bytes DigestOf(uint16_t Algorithm, const Bytes &Data) {
  if (Algorithm == 0x000B) {
    return Sha256Of(Data.data(), Data.size());
  }
  const EVP_MD *Kind = Algorithm == 0x0004   ? EVP_sha1()
                       : Algorithm == 0x000C ? EVP_sha384()
                       : Algorithm == 0x000D ? EVP_sha512()
                                             : nullptr;
  if (Kind == nullptr) {
    return {};
  }
  Bytes Digest(EVP_MAX_MD_SIZE);
  unsigned int Size = 0;
  EVP_Digest(Data.data(), Data.size(), Digest.data(), &Size, Kind, nullptr);
  Digest.resize(Size);
  return Digest;
}

// The banks of a log's Spec ID event: {algorithm, digest size} in its order.
inline std::vector<std::pair<uint16_t, uint16_t>> Banks(const Bytes &Log) {
  std::vector<std::pair<uint16_t, uint16_t>> List;
  const uint32_t Count = Get32(Log, 32 + 24);
  for (uint32_t Index = 0; Index < Count; ++Index) {
    const size_t At = 32 + 28 + 4 * Index;
    List.emplace_back(Log[At] | Log[At + 1] << 8, Log[At + 2] | Log[At + 3] << 8);
  }
  return List;
}

// The KVEV event data of Table (already with its flags): the table's identifier, the database
// GUID HOB's name, the data's size.
inline Bytes KvevOf(const Bytes &Table, const uint8_t *TableId = nullptr) {
  const uint16_t DataOffset = Table[52] | Table[53] << 8;
  const uint32_t DatabaseHob = Get32(Table, DataOffset + 12);
  Bytes Event = {'K', 'V', 'E', 'V', 1, 0, 48, 0};
  Append(Event, TableId != nullptr ? TableId : Table.data() + 36, 16);
  Append(Event, Table.data() + DataOffset + DatabaseHob + 8, 16);
  Append32(Event, static_cast<uint32_t>(Table.size() - DataOffset));
  Append32(Event, 0);
  return Event;
}

struct Fixture {
  Bytes Table, Log, Pcr;
  size_t EventAt = 0; // our event's offset in Log
};

// The recorded table with its measured flag set, and the recorded log with our event appended
// (one digest per bank of the data part, PCR 1, type 0xA, the KVEV data), the recorded PCR 1
// extended with the event's SHA-256 digest.
inline Fixture Measured(const std::string &Build) {
  Fixture Made;
  Made.Table = ReadBytes(LOGS + Build + ".UEFI");
  Made.Log = ReadBytes(LOGS + Build + ".binary_bios_measurements");
  const Bytes RecordedPcr = ReadBytes(LOGS + Build + ".pcr-sha256-1");
  const std::string Recorded(RecordedPcr.begin(), RecordedPcr.end());
  const uint16_t DataOffset = Made.Table[52] | Made.Table[53] << 8;
  Put32(Made.Table, DataOffset + 8, Get32(Made.Table, DataOffset + 8) | FLAG_MEASURED);
  FixChecksum(Made.Table);
  const Bytes Data(Made.Table.begin() + DataOffset, Made.Table.end());
  const Bytes Kvev = KvevOf(Made.Table);
  const auto LogBanks = Banks(Made.Log);
  Made.EventAt = Made.Log.size();
  Append32(Made.Log, 1);
  Append32(Made.Log, 0xA);
  Append32(Made.Log, static_cast<uint32_t>(LogBanks.size()));
  Bytes Sha256;
  for (const auto &[Algorithm, Size] : LogBanks) {
    const Bytes Digest = DigestOf(Algorithm, Data);
    if (Digest.size() != Size) {
      std::fprintf(stderr, "a bank the builder has no digest for: 0x%04x\n", Algorithm);
      std::abort();
    }
    const uint8_t Id[2] = {static_cast<uint8_t>(Algorithm), static_cast<uint8_t>(Algorithm >> 8)};
    Append(Made.Log, Id, 2);
    Append(Made.Log, Digest.data(), Digest.size());
    if (Algorithm == 0x000B) {
      Sha256 = Digest;
    }
  }
  Append32(Made.Log, static_cast<uint32_t>(Kvev.size()));
  Append(Made.Log, Kvev.data(), Kvev.size());
  Bytes Extend = FromHex(Recorded.substr(0, 64));
  Extend.insert(Extend.end(), Sha256.begin(), Sha256.end());
  const std::string Pcr = HexText(Sha256Of(Extend.data(), Extend.size()), true) + "\n";
  Made.Pcr = Bytes(Pcr.begin(), Pcr.end());
  return Made;
}

} // namespace kov::test::tpm

#endif
