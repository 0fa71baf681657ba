// Builds HOB lists byte by byte for the kovdb tests: a PHIT, database HOBs, performance logs and
// any raw HOB, then the end marker. Every field is written little-endian at its offset, so the
// tests do not depend on the layouts they check.
#ifndef KOV_TESTS_KOVDB_HOB_LIST_BUILDER_H
#define KOV_TESTS_KOVDB_HOB_LIST_BUILDER_H

#include "firmware/foundation/PiTypes.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kov::test {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes &To, size_t At, uint16_t Value) {
  To[At] = static_cast<uint8_t>(Value);
  To[At + 1] = static_cast<uint8_t>(Value >> 8);
}

inline void Put32(Bytes &To, size_t At, uint32_t Value) {
  for (int Index = 0; Index < 4; ++Index) {
    To[At + Index] = static_cast<uint8_t>(Value >> (8 * Index));
  }
}

inline void Put64(Bytes &To, size_t At, uint64_t Value) {
  Put32(To, At, static_cast<uint32_t>(Value));
  Put32(To, At + 4, static_cast<uint32_t>(Value >> 32));
}

inline void PutGuid(Bytes &To, size_t At, const EFI_GUID &Guid) {
  Put32(To, At, Guid.Data1);
  Put16(To, At + 4, Guid.Data2);
  Put16(To, At + 6, Guid.Data3);
  std::memcpy(&To[At + 8], Guid.Data4, 8);
}

inline EFI_GUID MakeGuid(uint32_t Data1) {
  return EFI_GUID{Data1, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};
}

struct TestItem {
  EFI_GUID Guid;
  Bytes Data;
};

// The published block of a database: header, descriptors, data, exactly as the module lays
// it out.
inline Bytes DatabaseBlock(uint32_t SkuValue, const EFI_GUID &SkuGuid, const std::string &Name,
                           const std::vector<TestItem> &Items) {
  static const EFI_GUID HobGuid = {
      0xE4B2025B, 0xC7DB, 0x4E5D, {0xA6, 0x5E, 0x2B, 0x25, 0x7E, 0xB1, 0x05, 0x8E}};
  size_t Total = 68 + 36 * Items.size();
  for (const TestItem &Item : Items) {
    Total += Item.Data.size();
  }
  Bytes Block(Total, 0);
  Put32(Block, 0, 0x48564F4B); // "KOVH"
  Put32(Block, 4, 1);
  PutGuid(Block, 8, HobGuid);
  Put32(Block, 24, static_cast<uint32_t>(Total));
  Put32(Block, 28, SkuValue);
  PutGuid(Block, 32, SkuGuid);
  std::memcpy(&Block[48], Name.c_str(), Name.size() + 1);
  Put32(Block, 64, static_cast<uint32_t>(Items.size()));
  size_t Cursor = 68 + 36 * Items.size();
  for (size_t Index = 0; Index < Items.size(); ++Index) {
    size_t Descriptor = 68 + 36 * Index;
    Put32(Block, Descriptor, 0x44554B53); // "SKUD"
    Put32(Block, Descriptor + 4, 1);
    PutGuid(Block, Descriptor + 8, Items[Index].Guid);
    Put64(Block, Descriptor + 24, Cursor);
    Put32(Block, Descriptor + 32, static_cast<uint32_t>(Items[Index].Data.size()));
    std::memcpy(&Block[Cursor], Items[Index].Data.data(), Items[Index].Data.size());
    Cursor += Items[Index].Data.size();
  }
  return Block;
}

struct TestPerfRecord {
  uint16_t Type;
  uint16_t ProgressId;
  uint64_t Timestamp;
  std::string String; // string records only
};

// The data of a performance log HOB: header and records; Capacity record bytes in all.
inline Bytes PerfLogData(const std::vector<TestPerfRecord> &Records, size_t Capacity = 2960) {
  static const EFI_GUID Identity = {
      0x2C181BE1, 0x8BAC, 0x4433, {0x87, 0x3C, 0xE5, 0x07, 0x4C, 0xB5, 0xA7, 0x23}};
  Bytes Data(12 + Capacity, 0);
  size_t Used = 0;
  uint32_t Starts = 0;
  for (const TestPerfRecord &Record : Records) {
    size_t At = 12 + Used;
    uint8_t Length = 34;
    if (Record.Type == 0x1011) {
      size_t Field = Record.String.size() + 1 > 24 ? 24 : Record.String.size() + 1;
      std::memcpy(&Data[At + 34], Record.String.c_str(), Field - 1);
      Length = static_cast<uint8_t>(34 + Field);
    } else if (Record.Type == 0x1013) {
      Starts += Record.ProgressId == 3 ? 1 : 0;
      Put64(Data, At + 34, Starts);
      Length = 42;
    }
    Put16(Data, At, Record.Type);
    Data[At + 2] = Length;
    Data[At + 3] = 1;
    Put16(Data, At + 4, Record.ProgressId);
    Put64(Data, At + 10, Record.Timestamp);
    PutGuid(Data, At + 18, Identity);
    Used += Length;
  }
  Put32(Data, 0, static_cast<uint32_t>(Used));
  Put32(Data, 4, Starts);
  return Data;
}

class HobListBuilder {
public:
  // A PHIT whose EfiEndOfHobList is filled in by Finish (relative to Base).
  explicit HobListBuilder(uint32_t Base = 0x00100000) : BaseAddress(Base) {
    Bytes Phit(56, 0);
    Put16(Phit, 0, 0x0001);
    Put16(Phit, 2, 56);
    Put32(Phit, 8, 9);
    Put64(Phit, 16, Base + 0x40000);
    Put64(Phit, 24, Base);
    Raw(Phit);
  }

  HobListBuilder &Raw(const Bytes &Hob) {
    List.insert(List.end(), Hob.begin(), Hob.end());
    return *this;
  }

  // A HOB of Type whose length is 8 + Body, rounded up to 8.
  HobListBuilder &Hob(uint16_t Type, const Bytes &Body) {
    size_t Length = (8 + Body.size() + 7) & ~static_cast<size_t>(7);
    Bytes Hob(Length, 0);
    Put16(Hob, 0, Type);
    Put16(Hob, 2, static_cast<uint16_t>(Length));
    std::memcpy(&Hob[8], Body.data(), Body.size());
    return Raw(Hob);
  }

  // A GUID-extension HOB with exactly Data (no rounding: the length is 24 + Data).
  HobListBuilder &GuidHob(const EFI_GUID &Name, const Bytes &Data) {
    Bytes Hob(24 + Data.size(), 0);
    Put16(Hob, 0, 0x0004);
    Put16(Hob, 2, static_cast<uint16_t>(Hob.size()));
    PutGuid(Hob, 8, Name);
    std::memcpy(&Hob[24], Data.data(), Data.size());
    return Raw(Hob);
  }

  HobListBuilder &Database(const Bytes &Block) {
    static const EFI_GUID HobGuid = {
        0xE4B2025B, 0xC7DB, 0x4E5D, {0xA6, 0x5E, 0x2B, 0x25, 0x7E, 0xB1, 0x05, 0x8E}};
    return GuidHob(HobGuid, Block);
  }

  HobListBuilder &PerfLog(const Bytes &Data) {
    static const EFI_GUID LogGuid = {
        0x3B387BFD, 0x7ABC, 0x4CF2, {0xA0, 0xCA, 0xB6, 0xA1, 0x6C, 0x1B, 0x1B, 0x25}};
    return GuidHob(LogGuid, Data);
  }

  // The list with its end marker.
  Bytes Finish() const {
    Bytes Result = List;
    Put64(Result, 48, BaseAddress + Result.size());
    Bytes End(8, 0);
    Put16(End, 0, 0xFFFF);
    Put16(End, 2, 8);
    Result.insert(Result.end(), End.begin(), End.end());
    return Result;
  }

  uint32_t Base() const { return BaseAddress; }

private:
  uint32_t BaseAddress;
  Bytes List;
};

// Offset of the first HOB of Type in a finished list (the list must hold one).
inline size_t FindHobOffset(const Bytes &List, uint16_t Type, size_t Nth = 0) {
  size_t Offset = 0;
  for (;;) {
    uint16_t HobType = static_cast<uint16_t>(List[Offset] | (List[Offset + 1] << 8));
    uint16_t Length = static_cast<uint16_t>(List[Offset + 2] | (List[Offset + 3] << 8));
    if (HobType == Type && Nth-- == 0) {
      return Offset;
    }
    Offset += Length;
  }
}

// Offset of the GUID extension HOB named Name in a finished list (the list must hold one).
inline size_t FindGuidHobOffset(const Bytes &List, const EFI_GUID &Name) {
  for (size_t Nth = 0;; Nth++) {
    const size_t Offset = FindHobOffset(List, 0x0004, Nth);
    if (std::memcmp(&List[Offset + 8], &Name, sizeof(Name)) == 0) {
      return Offset;
    }
  }
}

} // namespace kov::test

#endif
