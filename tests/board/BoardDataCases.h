// Board data for the tests of its two readers (the loader module and kovdb's host reader): an
// independent writer that follows the layout of include/BoardData.h field by field, a sample
// board that exercises every kind of padding, and the table of malformed variants of it that
// both readers must refuse.
#ifndef KOV_TESTS_BOARD_BOARD_DATA_CASES_H
#define KOV_TESTS_BOARD_BOARD_DATA_CASES_H

#include "foundation/PiTypes.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kov::test {

using BoardBytes = std::vector<UINT8>;

struct TEST_BLOB {
  EFI_GUID Guid;
  BoardBytes Bytes;
};

struct TEST_BOARD {
  UINT32 SkuValue = 0;
  bool HasGuid = false;
  EFI_GUID SkuGuid = {};
  bool HasName = false;
  std::string SkuName;
  std::vector<TEST_BLOB> Blobs;
};

inline void PutU32(BoardBytes &Data, size_t Offset, UINT32 Value) {
  for (int Index = 0; Index < 4; ++Index) {
    Data[Offset + Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
}

inline UINT32 GetU32(const BoardBytes &Data, size_t Offset) {
  return static_cast<UINT32>(Data[Offset]) | (static_cast<UINT32>(Data[Offset + 1]) << 8) |
         (static_cast<UINT32>(Data[Offset + 2]) << 16) |
         (static_cast<UINT32>(Data[Offset + 3]) << 24);
}

// The layout written out by hand: "KOVB", version, TotalSize, flags, SKU value, GUID at 0x14,
// name at 0x24 (16 bytes), blob count at 0x34; each blob a GUID, a size, its bytes and zeros
// up to a multiple of 4.
inline BoardBytes BuildBoardData(const TEST_BOARD &Board) {
  BoardBytes Data(56, 0);
  std::memcpy(&Data[0], "KOVB", 4);
  PutU32(Data, 0x04, 1);
  PutU32(Data, 0x0C, (Board.HasGuid ? 1u : 0u) | (Board.HasName ? 2u : 0u));
  PutU32(Data, 0x10, Board.SkuValue);
  if (Board.HasGuid) {
    std::memcpy(&Data[0x14], &Board.SkuGuid, 16); // the host is little-endian, like the layout
  }
  std::memcpy(&Data[0x24], Board.SkuName.data(), Board.SkuName.size());
  PutU32(Data, 0x34, static_cast<UINT32>(Board.Blobs.size()));
  for (const TEST_BLOB &Blob : Board.Blobs) {
    const size_t Entry = Data.size();
    Data.resize(Entry + 20, 0);
    std::memcpy(&Data[Entry], &Blob.Guid, 16);
    PutU32(Data, Entry + 16, static_cast<UINT32>(Blob.Bytes.size()));
    Data.insert(Data.end(), Blob.Bytes.begin(), Blob.Bytes.end());
    while (Data.size() % 4 != 0) {
      Data.push_back(0);
    }
  }
  PutU32(Data, 0x08, static_cast<UINT32>(Data.size()));
  return Data;
}

inline EFI_GUID CaseGuid(UINT8 Seed) {
  return {0xB0A2D000u | Seed, 0x5A5A, 0x4C4C, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, Seed}};
}

// SKU with GUID and a 9-character name, then blobs of 1, 4 and 6 bytes (3, 0 and 2 bytes of
// padding), the first and last under the same GUID. Layout: header 0..55; blob 0 header at 56,
// byte at 76, padding 77..79; blob 1 header at 80, bytes 100..103; blob 2 header at 104, bytes
// 124..129, padding 130..131; 132 bytes in all.
inline TEST_BOARD SampleBoard() {
  TEST_BOARD Board;
  Board.SkuValue = 0xA2C3E4F5;
  Board.HasGuid = true;
  Board.SkuGuid = CaseGuid(0x51);
  Board.HasName = true;
  Board.SkuName = "KovEvb-A2";
  Board.Blobs.push_back({CaseGuid(1), {0x5A}});
  Board.Blobs.push_back({CaseGuid(2), {0x10, 0x20, 0x30, 0x40}});
  Board.Blobs.push_back({CaseGuid(1), {1, 2, 3, 4, 5, 6}});
  return Board;
}
constexpr size_t SAMPLE_SIZE = 132;

struct BOARD_DATA_CORRUPTION {
  const char *Name;
  std::function<void(BoardBytes &)> Apply;
};

// Each changes one thing of the sample so that it breaks a rule; both readers refuse every one.
inline std::vector<BOARD_DATA_CORRUPTION> SampleCorruptions() {
  auto Set = [](size_t Offset, UINT32 Value) {
    return [Offset, Value](BoardBytes &Data) { PutU32(Data, Offset, Value); };
  };
  auto Add = [](size_t Offset, UINT32 Delta) {
    return
        [Offset, Delta](BoardBytes &Data) { PutU32(Data, Offset, GetU32(Data, Offset) + Delta); };
  };
  auto Byte = [](size_t Offset, UINT8 Value) {
    return [Offset, Value](BoardBytes &Data) { Data[Offset] = Value; };
  };
  return {
      {"signature", Byte(3, 'C')},
      {"version 0", Set(0x04, 0)},
      {"version 2", Set(0x04, 2)},
      {"TotalSize 4 short", Add(0x08, 0xFFFFFFFCu)},
      {"TotalSize 4 long", Add(0x08, 4)},
      {"TotalSize 0", Set(0x08, 0)},
      {"TotalSize 0xFFFFFFFF", Set(0x08, 0xFFFFFFFFu)},
      {"unknown flag 0x4", Add(0x0C, 4)},
      {"unknown flag 0x80000000", Add(0x0C, 0x80000000u)},
      {"SKU GUID without its flag", Add(0x0C, 0xFFFFFFFFu)}, // flags 3 -> 2
      {"SKU name without its flag", Add(0x0C, 0xFFFFFFFEu)}, // flags 3 -> 1
      {"SKU name without a NUL", [](BoardBytes &Data) { std::memset(&Data[0x24], 'A', 16); }},
      {"byte after the name's NUL", Byte(0x24 + 15, 'x')},
      {"BlobCount one short (bytes left over)", Set(0x34, 2)},
      {"BlobCount 0 (bytes left over)", Set(0x34, 0)},
      {"BlobCount one more (header past the end)", Set(0x34, 4)},
      {"BlobCount 0xFFFFFFFF", Set(0x34, 0xFFFFFFFFu)},
      {"blob 0 size 0", Set(56 + 16, 0)},
      {"blob 0 size 0, its byte and padding removed (the rest consistent)",
       [](BoardBytes &Data) {
         Data.erase(Data.begin() + 76, Data.begin() + 80);
         PutU32(Data, 56 + 16, 0);
         PutU32(Data, 0x08, SAMPLE_SIZE - 4);
       }},
      {"blob 0 size past the end", Set(56 + 16, SAMPLE_SIZE - 76 + 1)},
      {"blob 0 size 0x80000000", Set(56 + 16, 0x80000000u)},
      {"blob 0 size 0xFFFFFFFD (size + padding wraps to 0)", Set(56 + 16, 0xFFFFFFFDu)},
      {"blob 0 size 0xFFFFFFFF", Set(56 + 16, 0xFFFFFFFFu)},
      {"blob 2 size leaves no room for its padding", Set(104 + 16, 9)},
      {"blob 0 padding not zero", Byte(79, 1)},
      {"blob 2 padding not zero", Byte(130, 0x80)},
      {"last blob's padding cut off",
       [](BoardBytes &Data) {
         Data.resize(SAMPLE_SIZE - 2);
         PutU32(Data, 0x08, SAMPLE_SIZE - 2);
       }},
      {"bytes after the last blob",
       [](BoardBytes &Data) {
         Data.resize(SAMPLE_SIZE + 4, 0);
         PutU32(Data, 0x08, SAMPLE_SIZE + 4);
       }},
      {"a fourth blob header cut off",
       [](BoardBytes &Data) {
         Data.resize(SAMPLE_SIZE + 16, 0);
         PutU32(Data, 0x08, SAMPLE_SIZE + 16);
         PutU32(Data, 0x34, 4);
       }},
  };
}

// The sample cut to Length bytes; with AdjustTotal, TotalSize says Length too, so that only
// the walk over the blobs can tell.
inline BoardBytes TruncatedSample(size_t Length, bool AdjustTotal) {
  BoardBytes Data = BuildBoardData(SampleBoard());
  Data.resize(Length);
  if (AdjustTotal && Length >= 12) {
    PutU32(Data, 0x08, static_cast<UINT32>(Length));
  }
  return Data;
}

} // namespace kov::test

#endif
