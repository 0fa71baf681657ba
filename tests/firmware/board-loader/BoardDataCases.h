// Board data for the tests of its two readers (the loader module and kovdb's host reader): an
// independent writer of each version that follows the layout of firmware/include/BoardData.h field
// by field, a sample board and a sample family that exercise every kind of padding and sharing, and
// the tables of malformed variants of them that both readers must refuse.
#ifndef KOV_TESTS_FIRMWARE_BOARD_LOADER_BOARD_DATA_CASES_H
#define KOV_TESTS_FIRMWARE_BOARD_LOADER_BOARD_DATA_CASES_H

#include "firmware/foundation/PiTypes.h"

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

// The corruptions' edits: a 32-bit word set or added to, a byte set.
inline std::function<void(BoardBytes &)> SetU32At(size_t Offset, UINT32 Value) {
  return [Offset, Value](BoardBytes &Data) { PutU32(Data, Offset, Value); };
}
inline std::function<void(BoardBytes &)> AddU32At(size_t Offset, UINT32 Delta) {
  return [Offset, Delta](BoardBytes &Data) { PutU32(Data, Offset, GetU32(Data, Offset) + Delta); };
}
inline std::function<void(BoardBytes &)> SetByteAt(size_t Offset, UINT8 Value) {
  return [Offset, Value](BoardBytes &Data) { Data[Offset] = Value; };
}

// Each changes one thing of the sample so that it breaks a rule; both readers refuse every one.
inline std::vector<BOARD_DATA_CORRUPTION> SampleCorruptions() {
  const auto Set = SetU32At;
  const auto Add = AddU32At;
  const auto Byte = SetByteAt;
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

// ---- version 2: a family of SKUs ---------------------------------------------------------------

struct TEST_SKU {
  UINT32 Value = 0;
  bool HasGuid = false;
  EFI_GUID Guid = {};
  bool HasName = false;
  std::string Name;
  std::vector<TEST_BLOB> Blobs;
};

struct TEST_RANGE {
  UINT32 Low;
  UINT32 High;
  UINT32 Sku;
};

struct TEST_FAMILY {
  UINT32 Source = 0; // BOARD_ID_SOURCE_*
  UINT32 Width = 0;
  UINT32 Address = 0;
  UINT32 Mask = 0xFFFFFFFF;
  UINT32 Shift = 0;
  std::string FileName;
  std::vector<TEST_SKU> Skus;
  std::vector<TEST_RANGE> Ranges;
  UINT32 Fallback = 0xFFFFFFFF;
};

// Where the tables of version-2 data start, from the counts: header 48 bytes, identification
// 76, then 48 per SKU, 12 per range, 24 per ref, then the pool.
struct FAMILY_OFFSETS {
  size_t Skus, Ranges, Refs, Pool;
};
inline FAMILY_OFFSETS FamilyOffsets(size_t Skus, size_t Ranges, size_t Refs) {
  FAMILY_OFFSETS Offsets;
  Offsets.Skus = 124;
  Offsets.Ranges = Offsets.Skus + 48 * Skus;
  Offsets.Refs = Offsets.Ranges + 12 * Ranges;
  Offsets.Pool = Offsets.Refs + 24 * Refs;
  return Offsets;
}

// The layout written out by hand, field by field; the pool holds each distinct blob's bytes
// once, in first-reference order, later refs to bytes-equal blobs naming the first entry.
inline BoardBytes BuildFamilyData(const TEST_FAMILY &Family) {
  size_t RefCount = 0;
  for (const TEST_SKU &Sku : Family.Skus) {
    RefCount += Sku.Blobs.size();
  }
  const FAMILY_OFFSETS At = FamilyOffsets(Family.Skus.size(), Family.Ranges.size(), RefCount);
  BoardBytes Data(At.Pool, 0);
  std::memcpy(&Data[0], "KOVB", 4);
  PutU32(Data, 0x04, 2);
  PutU32(Data, 0x10, static_cast<UINT32>(Family.Skus.size()));
  PutU32(Data, 0x14, static_cast<UINT32>(Family.Ranges.size()));
  PutU32(Data, 0x18, static_cast<UINT32>(RefCount));
  PutU32(Data, 0x20, Family.Fallback);
  PutU32(Data, 48 + 0x00, Family.Source);
  PutU32(Data, 48 + 0x04, Family.Width);
  PutU32(Data, 48 + 0x08, Family.Address);
  PutU32(Data, 48 + 0x0C, Family.Mask);
  PutU32(Data, 48 + 0x10, Family.Shift);
  std::memcpy(&Data[48 + 0x14], Family.FileName.data(), Family.FileName.size());
  std::vector<std::pair<BoardBytes, UINT32>> Entries; // bytes, offset in the pool
  BoardBytes Pool;
  size_t Ref = 0;
  for (size_t Index = 0; Index < Family.Skus.size(); Index++) {
    const TEST_SKU &Sku = Family.Skus[Index];
    const size_t Record = At.Skus + 48 * Index;
    PutU32(Data, Record + 0x00, (Sku.HasGuid ? 1u : 0u) | (Sku.HasName ? 2u : 0u));
    PutU32(Data, Record + 0x04, Sku.Value);
    if (Sku.HasGuid) {
      std::memcpy(&Data[Record + 0x08], &Sku.Guid, 16);
    }
    std::memcpy(&Data[Record + 0x18], Sku.Name.data(), Sku.Name.size());
    PutU32(Data, Record + 0x28, static_cast<UINT32>(Ref));
    PutU32(Data, Record + 0x2C, static_cast<UINT32>(Sku.Blobs.size()));
    for (const TEST_BLOB &Blob : Sku.Blobs) {
      UINT32 Offset = static_cast<UINT32>(Pool.size());
      bool Shared = false;
      for (const auto &Entry : Entries) {
        if (Entry.first == Blob.Bytes) {
          Offset = Entry.second;
          Shared = true;
          break;
        }
      }
      if (!Shared) {
        Entries.push_back({Blob.Bytes, Offset});
        Pool.insert(Pool.end(), Blob.Bytes.begin(), Blob.Bytes.end());
        Pool.resize((Pool.size() + 3) & ~size_t{3}, 0);
      }
      const size_t Entry = At.Refs + 24 * Ref;
      std::memcpy(&Data[Entry], &Blob.Guid, 16);
      PutU32(Data, Entry + 16, Offset);
      PutU32(Data, Entry + 20, static_cast<UINT32>(Blob.Bytes.size()));
      Ref++;
    }
  }
  for (size_t Index = 0; Index < Family.Ranges.size(); Index++) {
    PutU32(Data, At.Ranges + 12 * Index + 0, Family.Ranges[Index].Low);
    PutU32(Data, At.Ranges + 12 * Index + 4, Family.Ranges[Index].High);
    PutU32(Data, At.Ranges + 12 * Index + 8, Family.Ranges[Index].Sku);
  }
  PutU32(Data, 0x1C, static_cast<UINT32>(Entries.size()));
  PutU32(Data, 0x24, static_cast<UINT32>(Pool.size()));
  Data.insert(Data.end(), Pool.begin(), Pool.end());
  PutU32(Data, 0x08, static_cast<UINT32>(Data.size()));
  return Data;
}

// Three SKUs identified by CMOS byte 0x52, low nibble: IDs 1 (SKU 0), 4-7 (SKU 1) and 9
// (SKU 2); no fallback. SKU 0 "KovEvb-A2" with a GUID holds blobs of 1, 4 and 6 bytes; SKU 1
// "KovEvb-A3" (no GUID) shares SKU 0's first blob, adds one of 3 bytes and names the first
// blob's bytes again under another GUID; SKU 2 has neither GUID nor name nor blob.
// Layout: SKUs at 124, ranges at 268, refs at 304 (SKU 0: 0-2, SKU 1: 3-5), pool at 448:
// entries at 448 (1 byte), 452 (4), 456 (6), 464 (3); 468 bytes in all.
inline TEST_FAMILY SampleFamily() {
  TEST_FAMILY Family;
  Family.Source = 2; // cmos
  Family.Width = 8;
  Family.Address = 0x52;
  Family.Mask = 0x0F;
  TEST_SKU A2;
  A2.Value = 0xA2;
  A2.HasGuid = true;
  A2.Guid = CaseGuid(0x52);
  A2.HasName = true;
  A2.Name = "KovEvb-A2";
  A2.Blobs = {{CaseGuid(1), {0x5A}},
              {CaseGuid(2), {0x10, 0x20, 0x30, 0x40}},
              {CaseGuid(3), {1, 2, 3, 4, 5, 6}}};
  TEST_SKU A3;
  A3.Value = 0xA3;
  A3.HasName = true;
  A3.Name = "KovEvb-A3";
  A3.Blobs = {{CaseGuid(1), {0x5A}}, {CaseGuid(4), {7, 8, 9}}, {CaseGuid(5), {0x5A}}};
  TEST_SKU B0;
  B0.Value = 0xB0;
  Family.Skus = {A2, A3, B0};
  Family.Ranges = {{1, 1, 0}, {4, 7, 1}, {9, 9, 2}};
  return Family;
}
constexpr size_t SAMPLE_FAMILY_SIZE = 468;

// Each changes one thing of the sample family so that it breaks a rule of version 2 (a count,
// range, reference or size that lies, or a field outside what its rule allows); both readers
// refuse every one.
inline std::vector<BOARD_DATA_CORRUPTION> FamilyCorruptions() {
  const auto Set = SetU32At;
  const auto Add = AddU32At;
  const auto Byte = SetByteAt;
  // Rebuilds the sample with a change to its structure.
  auto With = [](std::function<void(TEST_FAMILY &)> Change) {
    return [Change](BoardBytes &Data) {
      TEST_FAMILY Family = SampleFamily();
      Change(Family);
      Data = BuildFamilyData(Family);
    };
  };
  constexpr size_t Id = 48, Skus = 124, Ranges = 268, Refs = 304;
  return {
      {"version 3", Set(0x04, 3)},
      {"TotalSize 4 long", Add(0x08, 4)},
      {"header Flags", Set(0x0C, 1)},
      {"header Reserved0", Set(0x28, 1)},
      {"header Reserved1", Set(0x2C, 0x80000000u)},
      {"SkuCount 0", Set(0x10, 0)},
      {"SkuCount one more", Add(0x10, 1)},
      {"SkuCount one less", Add(0x10, 0xFFFFFFFFu)},
      {"SkuCount 0xFFFFFFFF", Set(0x10, 0xFFFFFFFFu)},
      {"SkuCount 2^28 more (48 SkuCount wraps to the right size)", Add(0x10, 0x10000000u)},
      {"RangeCount one more", Add(0x14, 1)},
      {"RangeCount 2^31 more (12 RangeCount wraps to the right size)", Add(0x14, 0x80000000u)},
      {"RefCount one less", Add(0x18, 0xFFFFFFFFu)},
      {"RefCount 0xFFFFFFFF", Set(0x18, 0xFFFFFFFFu)},
      {"RefCount 2^29 more (24 RefCount wraps to the right size)", Add(0x18, 0x20000000u)},
      {"PoolCount one more", Add(0x1C, 1)},
      {"PoolCount one less", Add(0x1C, 0xFFFFFFFFu)},
      {"FallbackSku equal to SkuCount", Set(0x20, 3)},
      {"PoolSize 4 more", Add(0x24, 4)},
      {"PoolSize 4 less", Add(0x24, 0xFFFFFFFCu)},
      {"PoolSize not a multiple of 4",
       [](BoardBytes &Data) {
         Data.resize(Data.size() - 1);
         PutU32(Data, 0x08, static_cast<UINT32>(Data.size()));
         PutU32(Data, 0x24, GetU32(Data, 0x24) - 1);
       }},
      {"unknown source 5", Set(Id + 0x00, 5)},
      {"unknown source 33 (a shift by it would wrap to io's bit)", Set(Id + 0x00, 33)},
      {"unknown source 34 (a shift by it would wrap to cmos, the sample's own source)",
       Set(Id + 0x00, 34)},
      {"unknown source 0xFFFFFFFF", Set(Id + 0x00, 0xFFFFFFFFu)},
      {"cmos width 16", Set(Id + 0x04, 16)},
      {"cmos offset 0x100", Set(Id + 0x08, 0x100)},
      {"mask 0", Set(Id + 0x0C, 0)},
      {"mask 0, its one range 0-0 (so no range lies above mask >> shift)", With([](TEST_FAMILY &F) {
         F.Mask = 0, F.Ranges = {{0, 0, 0}};
       })},
      {"shift 32", Set(Id + 0x10, 32)},
      {"file name on a cmos source", Byte(Id + 0x14, 'o')},
      {"io width 24", With([](TEST_FAMILY &F) { F.Source = 1, F.Width = 24, F.Address = 0x80; })},
      {"io width 0", With([](TEST_FAMILY &F) { F.Source = 1, F.Width = 0, F.Address = 0x80; })},
      {"io port 0x10000",
       With([](TEST_FAMILY &F) { F.Source = 1, F.Width = 8, F.Address = 0x10000; })},
      {"pci address bits above the bus",
       With([](TEST_FAMILY &F) { F.Source = 3, F.Width = 8, F.Address = 0x01000000; })},
      {"pci 32-bit read at an offset not a multiple of 4",
       With([](TEST_FAMILY &F) { F.Source = 3, F.Width = 32, F.Address = 0x0902; })},
      {"pci 16-bit read at an odd offset",
       With([](TEST_FAMILY &F) { F.Source = 3, F.Width = 16, F.Address = 0x0901; })},
      {"fixed with a width",
       With([](TEST_FAMILY &F) { F.Source = 0, F.Width = 8, F.Mask = 0xFFFFFFFF; })},
      {"fixed with a mask", With([](TEST_FAMILY &F) { F.Source = 0, F.Width = 0; })},
      {"fw-cfg name not under opt/", With([](TEST_FAMILY &F) {
         F.Source = 4, F.Width = 0, F.Mask = 0xFFFFFFFF, F.Address = 0, F.FileName = "etc/board-id";
       })},
      {"fw-cfg name opt/ alone", With([](TEST_FAMILY &F) {
         F.Source = 4, F.Width = 0, F.Mask = 0xFFFFFFFF, F.Address = 0, F.FileName = "opt/";
       })},
      {"fw-cfg name of 56 characters (no NUL)", With([](TEST_FAMILY &F) {
         F.Source = 4, F.Width = 0, F.Mask = 0xFFFFFFFF, F.Address = 0,
         F.FileName = "opt/" + std::string(52, 'n');
       })},
      {"fw-cfg name with a byte after its NUL", With([](TEST_FAMILY &F) {
         F.Source = 4, F.Width = 0, F.Mask = 0xFFFFFFFF, F.Address = 0,
         F.FileName = std::string("opt/id\0x", 8);
       })},
      {"fw-cfg with a mask", With([](TEST_FAMILY &F) {
         F.Source = 4, F.Width = 0, F.Mask = 0xFF, F.Address = 0, F.FileName = "opt/id";
       })},
      {"SKU 1 unknown flag", Add(Skus + 48 + 0x00, 4)},
      {"SKU 1 GUID without its flag", Byte(Skus + 48 + 0x08, 1)},
      {"SKU 2 name without its flag", Byte(Skus + 96 + 0x18, 'X')},
      {"SKU 0 name without a NUL",
       [](BoardBytes &Data) { std::memset(&Data[Skus + 0x18], 'A', 16); }},
      {"SKU 0 byte after the name's NUL", Byte(Skus + 0x18 + 15, 'x')},
      {"no SKU at all, the sizes agreeing",
       With([](TEST_FAMILY &F) { F.Skus.clear(), F.Ranges.clear(), F.Fallback = 0xFFFFFFFF; })},
      {"SKU 1 FirstRef one more", Add(Skus + 48 + 0x28, 1)},
      {"a ref no SKU owns (SKU 1 one ref fewer, SKU 2 starting after it)",
       [](BoardBytes &Data) {
         PutU32(Data, Skus + 48 + 0x2C, 2);
         PutU32(Data, Skus + 96 + 0x28, 5);
       }},
      {"SKU 0 RefCount one more (SKU 1's FirstRef then lies)", Add(Skus + 0x2C, 1)},
      {"SKU 1 RefCount past the refs", Add(Skus + 48 + 0x2C, 1)},
      {"SKU 1 RefCount 0xFFFFFFFF", Set(Skus + 48 + 0x2C, 0xFFFFFFFFu)},
      {"range 1 Low above its High", Set(Ranges + 12 + 0, 8)},
      {"range 2 High above mask >> shift", Set(Ranges + 24 + 4, 16)},
      {"range 1 overlapping range 0", Set(Ranges + 12 + 0, 1)},
      {"ranges out of order", With([](TEST_FAMILY &F) { std::swap(F.Ranges[0], F.Ranges[2]); })},
      {"range SKU index equal to SkuCount", Set(Ranges + 24 + 8, 3)},
      {"ref 0 size 0", Set(Refs + 20, 0)},
      {"ref 3 (a repeat) size 0", Set(Refs + 24 * 3 + 20, 0)},
      {"ref 1 size past its entry (padding then not zero)", Set(Refs + 24 + 20, 5)},
      {"ref 2 size past the pool", Set(Refs + 48 + 20, 20)},
      {"ref 2 size 0xFFFFFFFF", Set(Refs + 48 + 20, 0xFFFFFFFFu)},
      {"ref 1 offset past the entries walked (a gap)", Set(Refs + 24 + 16, 8)},
      {"ref 3 (a repeat) offset not a multiple of 4", Set(Refs + 72 + 16, 1)},
      {"ref 3 (a repeat) reaching past the entries walked", Set(Refs + 72 + 20, 20)},
      {"ref 3 (a repeat) offset 0xFFFFFFFC", Set(Refs + 72 + 16, 0xFFFFFFFCu)},
      {"ref 4 past the pool, ref 5 a new entry in its place (PoolCount counting both)",
       [](BoardBytes &Data) {
         PutU32(Data, Refs + 96 + 20, 5);
         PutU32(Data, Refs + 120 + 16, 16);
         PutU32(Data, Refs + 120 + 20, 3);
         PutU32(Data, 0x1C, 5);
       }},
      {"pool padding not zero", Byte(448 + 1, 1)},
      {"last entry's padding not zero", Byte(467, 0xFF)},
      {"a pool entry no ref names",
       [](BoardBytes &Data) {
         Data.resize(Data.size() + 4, 0x11);
         PutU32(Data, 0x08, static_cast<UINT32>(Data.size()));
         PutU32(Data, 0x24, GetU32(Data, 0x24) + 4);
         PutU32(Data, 0x1C, GetU32(Data, 0x1C) + 1);
       }},
  };
}

// The sample family cut to Length bytes; with AdjustTotal, TotalSize says Length too.
inline BoardBytes TruncatedFamily(size_t Length, bool AdjustTotal) {
  BoardBytes Data = BuildFamilyData(SampleFamily());
  Data.resize(Length);
  if (AdjustTotal && Length >= 12) {
    PutU32(Data, 0x08, static_cast<UINT32>(Length));
  }
  return Data;
}

// ---- version 3: the defaults once, and per SKU what differs -----------------------------------

struct TEST_ITEM {
  UINT16 Guid; // index into TEST_DELTA_FAMILY::Guids
  BoardBytes Bytes;
};

struct TEST_DELTA {
  UINT16 Default; // 0xFFFF: an addition
  UINT16 Item;    // 0xFFFF: a removal
};

// A version-3 family: the identification, the SKU records (their Blobs unused), the ranges and
// the fallback of Base, and the tables of version 3.
struct TEST_DELTA_FAMILY {
  TEST_FAMILY Base;
  std::vector<EFI_GUID> Guids;
  std::vector<TEST_ITEM> Items;
  UINT32 DefaultCount = 0;
  std::vector<std::vector<TEST_DELTA>> Deltas; // per SKU
};

// The layout written out by hand: header 48 bytes (SkuCount 0x10, RangeCount 0x14, GuidCount
// 0x18, ItemCount 0x1C, DefaultCount 0x20, DeltaCount 0x24, FallbackSku 0x28, PoolSize 0x2C),
// identification 76, 48 per SKU, 12 per range, 16 per GUID, 8 per item (offset, 16-bit size,
// 16-bit GUID), 4 per delta (16-bit default, 16-bit item), then the pool: each distinct item's
// bytes once, in item order, padded to 4.
inline BoardBytes BuildDeltaFamilyData(const TEST_DELTA_FAMILY &Family) {
  const TEST_FAMILY &Base = Family.Base;
  size_t DeltaCount = 0;
  for (const auto &Deltas : Family.Deltas) {
    DeltaCount += Deltas.size();
  }
  const size_t Ranges = 124 + 48 * Base.Skus.size();
  const size_t Guids = Ranges + 12 * Base.Ranges.size();
  const size_t Items = Guids + 16 * Family.Guids.size();
  const size_t Deltas = Items + 8 * Family.Items.size();
  const size_t PoolAt = Deltas + 4 * DeltaCount;
  BoardBytes Data(PoolAt, 0);
  auto PutU16 = [&Data](size_t Offset, UINT16 Value) {
    Data[Offset] = static_cast<UINT8>(Value);
    Data[Offset + 1] = static_cast<UINT8>(Value >> 8);
  };
  std::memcpy(&Data[0], "KOVB", 4);
  PutU32(Data, 0x04, 3);
  PutU32(Data, 0x10, static_cast<UINT32>(Base.Skus.size()));
  PutU32(Data, 0x14, static_cast<UINT32>(Base.Ranges.size()));
  PutU32(Data, 0x18, static_cast<UINT32>(Family.Guids.size()));
  PutU32(Data, 0x1C, static_cast<UINT32>(Family.Items.size()));
  PutU32(Data, 0x20, Family.DefaultCount);
  PutU32(Data, 0x24, static_cast<UINT32>(DeltaCount));
  PutU32(Data, 0x28, Base.Fallback);
  PutU32(Data, 48 + 0x00, Base.Source);
  PutU32(Data, 48 + 0x04, Base.Width);
  PutU32(Data, 48 + 0x08, Base.Address);
  PutU32(Data, 48 + 0x0C, Base.Mask);
  PutU32(Data, 48 + 0x10, Base.Shift);
  std::memcpy(&Data[48 + 0x14], Base.FileName.data(), Base.FileName.size());
  size_t Delta = 0;
  for (size_t Index = 0; Index < Base.Skus.size(); Index++) {
    const TEST_SKU &Sku = Base.Skus[Index];
    const size_t Record = 124 + 48 * Index;
    PutU32(Data, Record + 0x00, (Sku.HasGuid ? 1u : 0u) | (Sku.HasName ? 2u : 0u));
    PutU32(Data, Record + 0x04, Sku.Value);
    if (Sku.HasGuid) {
      std::memcpy(&Data[Record + 0x08], &Sku.Guid, 16);
    }
    std::memcpy(&Data[Record + 0x18], Sku.Name.data(), Sku.Name.size());
    const std::vector<TEST_DELTA> None;
    const std::vector<TEST_DELTA> &Own = Index < Family.Deltas.size() ? Family.Deltas[Index] : None;
    PutU32(Data, Record + 0x28, static_cast<UINT32>(Delta));
    PutU32(Data, Record + 0x2C, static_cast<UINT32>(Own.size()));
    for (const TEST_DELTA &Entry : Own) {
      PutU16(Deltas + 4 * Delta, Entry.Default);
      PutU16(Deltas + 4 * Delta + 2, Entry.Item);
      Delta++;
    }
  }
  for (size_t Index = 0; Index < Base.Ranges.size(); Index++) {
    PutU32(Data, Ranges + 12 * Index + 0, Base.Ranges[Index].Low);
    PutU32(Data, Ranges + 12 * Index + 4, Base.Ranges[Index].High);
    PutU32(Data, Ranges + 12 * Index + 8, Base.Ranges[Index].Sku);
  }
  for (size_t Index = 0; Index < Family.Guids.size(); Index++) {
    std::memcpy(&Data[Guids + 16 * Index], &Family.Guids[Index], 16);
  }
  BoardBytes Pool;
  std::vector<std::pair<BoardBytes, UINT32>> Entries;
  for (size_t Index = 0; Index < Family.Items.size(); Index++) {
    const TEST_ITEM &Item = Family.Items[Index];
    UINT32 Offset = static_cast<UINT32>(Pool.size());
    bool Shared = false;
    for (const auto &Entry : Entries) {
      if (Entry.first == Item.Bytes) {
        Offset = Entry.second;
        Shared = true;
      }
    }
    if (!Shared) {
      Entries.push_back({Item.Bytes, Offset});
      Pool.insert(Pool.end(), Item.Bytes.begin(), Item.Bytes.end());
      Pool.resize((Pool.size() + 3) & ~size_t{3}, 0);
    }
    PutU32(Data, Items + 8 * Index, Offset);
    PutU16(Items + 8 * Index + 4, static_cast<UINT16>(Item.Bytes.size()));
    PutU16(Items + 8 * Index + 6, Item.Guid);
  }
  PutU32(Data, 0x2C, static_cast<UINT32>(Pool.size()));
  Data.insert(Data.end(), Pool.begin(), Pool.end());
  PutU32(Data, 0x08, static_cast<UINT32>(Data.size()));
  return Data;
}

// The sample family's SKUs, IDs and identification in version 3: defaults of 1, 4 and 6 bytes
// (GUIDs 0-2); SKU 0 keeps them all; SKU 1 replaces default 1 by item 3 (3 bytes, GUID 1),
// removes default 2 and adds item 4 (default 0's byte again, GUID 3); SKU 2 removes every
// default. Layout: SKUs at 124, ranges at 268, GUIDs at 304, items at 368, deltas at 408 (SKU 1:
// 0-2, SKU 2: 3-5), pool at 432: entries at 0 (1 byte), 4 (4), 8 (6), 16 (3); 452 bytes in all.
inline TEST_DELTA_FAMILY SampleDeltaFamily() {
  TEST_DELTA_FAMILY Family;
  Family.Base = SampleFamily();
  for (TEST_SKU &Sku : Family.Base.Skus) {
    Sku.Blobs.clear();
  }
  Family.Guids = {CaseGuid(1), CaseGuid(2), CaseGuid(3), CaseGuid(5)};
  Family.Items = {{0, {0x5A}},
                  {1, {0x10, 0x20, 0x30, 0x40}},
                  {2, {1, 2, 3, 4, 5, 6}},
                  {1, {7, 8, 9}},
                  {3, {0x5A}}};
  Family.DefaultCount = 3;
  Family.Deltas = {{}, {{1, 3}, {2, 0xFFFF}, {0xFFFF, 4}}, {{0, 0xFFFF}, {1, 0xFFFF}, {2, 0xFFFF}}};
  return Family;
}
constexpr size_t SAMPLE_DELTA_FAMILY_SIZE = 452;
constexpr size_t SAMPLE_DELTA_FAMILY_GUIDS = 304; // offset of the GUID table (16 bytes a GUID)
constexpr size_t SAMPLE_DELTA_FAMILY_POOL = 432;  // offset of the pool

// What each SKU of the sample version-3 family stores, chosen by its CMOS byte: the defaults it
// keeps in order, a replacement in its default's place, a removal skipped, then its additions.
struct SAMPLE_DELTA_STORES {
  UINT8 Cmos;
  UINT32 Sku;
  std::vector<size_t> Guids; // indexes into the GUID table
  std::vector<size_t> Bytes; // pool offsets
  std::vector<UINT32> Sizes;
};
inline std::vector<SAMPLE_DELTA_STORES> SampleDeltaFamilyStores() {
  return {
      {0x01, 0, {0, 1, 2}, {0, 4, 8}, {1, 4, 6}},
      {0x05, 1, {0, 1, 3}, {0, 16, 0}, {1, 3, 1}},
      {0x09, 2, {}, {}, {}},
  };
}

// Each changes one thing of the sample version-3 family so that it breaks a rule of version 3
// (a count, index, delta kind, size or SKU link that lies); both readers refuse every one.
inline std::vector<BOARD_DATA_CORRUPTION> DeltaFamilyCorruptions() {
  const auto Set = SetU32At;
  const auto Add = AddU32At;
  auto Set16 = [](size_t Offset, UINT16 Value) {
    return [Offset, Value](BoardBytes &Data) {
      Data[Offset] = static_cast<UINT8>(Value);
      Data[Offset + 1] = static_cast<UINT8>(Value >> 8);
    };
  };
  auto With = [](std::function<void(TEST_DELTA_FAMILY &)> Change) {
    return [Change](BoardBytes &Data) {
      TEST_DELTA_FAMILY Family = SampleDeltaFamily();
      Change(Family);
      Data = BuildDeltaFamilyData(Family);
    };
  };
  constexpr size_t Skus = 124, Ranges = 268, Items = 368, Deltas = 408;
  return {
      {"version 4", Set(0x04, 4)},
      {"TotalSize 4 long", Add(0x08, 4)},
      {"header Flags", Set(0x0C, 1)},
      {"SkuCount 0", Set(0x10, 0)},
      {"SkuCount one more", Add(0x10, 1)},
      {"SkuCount 2^28 more (48 SkuCount wraps to the right size)", Add(0x10, 0x10000000u)},
      {"RangeCount one more", Add(0x14, 1)},
      {"GuidCount one less", Add(0x18, 0xFFFFFFFFu)},
      {"GuidCount 2^28 more (16 GuidCount wraps to the right size)", Add(0x18, 0x10000000u)},
      {"ItemCount one more", Add(0x1C, 1)},
      {"ItemCount 2^29 more (8 ItemCount wraps to the right size)", Add(0x1C, 0x20000000u)},
      {"DefaultCount above ItemCount", Set(0x20, 6)},
      {"DeltaCount one less", Add(0x24, 0xFFFFFFFFu)},
      {"DeltaCount 2^30 more (4 DeltaCount wraps to the right size)", Add(0x24, 0x40000000u)},
      {"FallbackSku equal to SkuCount", Set(0x28, 3)},
      {"PoolSize 4 more", Add(0x2C, 4)},
      {"PoolSize not a multiple of 4",
       [](BoardBytes &Data) {
         Data.resize(Data.size() - 1);
         PutU32(Data, 0x08, static_cast<UINT32>(Data.size()));
         PutU32(Data, 0x2C, GetU32(Data, 0x2C) - 1);
       }},
      {"unknown source 5", Set(48 + 0x00, 5)},
      {"unknown source 34 (a shift by it would wrap to cmos, the sample's own source)",
       Set(48 + 0x00, 34)},
      {"unknown source 0xFFFFFFFF", Set(48 + 0x00, 0xFFFFFFFFu)},
      {"mask 0", Set(48 + 0x0C, 0)},
      {"SKU 1 unknown flag", Add(Skus + 48 + 0x00, 4)},
      {"SKU 1 FirstRef one more", Add(Skus + 48 + 0x28, 1)},
      {"SKU 2 deltas past the table", Add(Skus + 96 + 0x2C, 1)},
      {"range naming SKU 3", Set(Ranges + 24 + 8, 3)},
      {"ranges overlapping", Set(Ranges + 12, 1)},
      {"item 2 naming GUID 4 of 4", Set16(Items + 16 + 6, 4)},
      {"item 3 of size 0", Set16(Items + 24 + 4, 0)},
      {"item 2 running past the pool", Set16(Items + 16 + 4, 13)},
      {"item 1 at an offset past the pool", Set(Items + 8, 24)},
      {"a replacement of default 3 of 3", Set16(Deltas + 0, 3)},
      {"a removal of default 3 of 3 (after a change of default 1)", Set16(Deltas + 4, 3)},
      {"SKU 2 one delta fewer (the last delta no SKU's)", Set(Skus + 96 + 0x2C, 2)},
      {"a replacement by item 5 of 5", Set16(Deltas + 2, 5)},
      {"an addition of item 5 of 5", Set16(Deltas + 8 + 2, 5)},
      {"an addition of nothing (default and item 0xFFFF)", Set16(Deltas + 8 + 2, 0xFFFF)},
      {"changes out of order", With([](TEST_DELTA_FAMILY &F) {
         F.Deltas[1] = {{2, 0xFFFF}, {1, 3}, {0xFFFF, 4}};
       })},
      {"a default changed twice", With([](TEST_DELTA_FAMILY &F) {
         F.Deltas[1] = {{1, 3}, {1, 0xFFFF}, {0xFFFF, 4}};
       })},
      {"a change after an addition", With([](TEST_DELTA_FAMILY &F) {
         F.Deltas[1] = {{1, 3}, {0xFFFF, 4}, {2, 0xFFFF}};
       })},
  };
}

// A version-2 family as version 3 without defaults: every blob of every SKU an addition, each
// distinct GUID once and each distinct blob (GUID and bytes) one item, in first-use order. Each
// SKU stores what it stores in version 2.
inline TEST_DELTA_FAMILY DeltaFamilyOf(const TEST_FAMILY &Family) {
  TEST_DELTA_FAMILY Delta;
  Delta.Base = Family;
  for (size_t Sku = 0; Sku < Family.Skus.size(); Sku++) {
    Delta.Base.Skus[Sku].Blobs.clear();
    Delta.Deltas.emplace_back();
    for (const TEST_BLOB &Blob : Family.Skus[Sku].Blobs) {
      size_t Guid = 0;
      while (Guid < Delta.Guids.size() &&
             std::memcmp(&Delta.Guids[Guid], &Blob.Guid, sizeof(EFI_GUID)) != 0) {
        Guid++;
      }
      if (Guid == Delta.Guids.size()) {
        Delta.Guids.push_back(Blob.Guid);
      }
      size_t Item = 0;
      while (Item < Delta.Items.size() &&
             !(Delta.Items[Item].Guid == Guid && Delta.Items[Item].Bytes == Blob.Bytes)) {
        Item++;
      }
      if (Item == Delta.Items.size()) {
        Delta.Items.push_back({static_cast<UINT16>(Guid), Blob.Bytes});
      }
      Delta.Deltas.back().push_back({0xFFFF, static_cast<UINT16>(Item)});
    }
  }
  return Delta;
}

// The sample version-3 family cut to Length bytes; with AdjustTotal, TotalSize says Length too.
inline BoardBytes TruncatedDeltaFamily(size_t Length, bool AdjustTotal) {
  BoardBytes Data = BuildDeltaFamilyData(SampleDeltaFamily());
  Data.resize(Length);
  if (AdjustTotal && Length >= 12) {
    PutU32(Data, 0x08, static_cast<UINT32>(Length));
  }
  return Data;
}

} // namespace kov::test

#endif
