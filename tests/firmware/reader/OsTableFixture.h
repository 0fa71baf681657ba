// Small fixtures of the HOBs an OS table carries, shared by the OS table reader's tests and the
// DXE driver's: a database GUID HOB as the module publishes it and an identification GUID HOB,
// each a whole HOB (its 24-byte GUID-extension header included), as byte vectors that a test
// can then break one field at a time.
#ifndef KOV_TESTS_FIRMWARE_READER_OS_TABLE_FIXTURE_H
#define KOV_TESTS_FIRMWARE_READER_OS_TABLE_FIXTURE_H

#include "firmware/include/BoardData.h"
#include "firmware/include/ConfigDatabase.h"
#include "firmware/include/OsTable.h"

#include <cstring>
#include <string>
#include <vector>

namespace kov::test {

using OsBytes = std::vector<UINT8>;

inline void OsPut16(OsBytes &To, size_t At, UINT16 Value) {
  To[At] = static_cast<UINT8>(Value);
  To[At + 1] = static_cast<UINT8>(Value >> 8);
}

inline void OsPut32(OsBytes &To, size_t At, UINT32 Value) {
  for (size_t Index = 0; Index < 4; ++Index) {
    To[At + Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
}

inline UINT32 OsGet32(const OsBytes &From, size_t At) {
  return static_cast<UINT32>(From[At]) | (static_cast<UINT32>(From[At + 1]) << 8) |
         (static_cast<UINT32>(From[At + 2]) << 16) | (static_cast<UINT32>(From[At + 3]) << 24);
}

// A GUID-extension HOB named Name holding Data, its length rounded up to 8 with zeros.
inline OsBytes GuidHob(const EFI_GUID &Name, const OsBytes &Data) {
  OsBytes Hob(24 + ((Data.size() + 7) & ~static_cast<size_t>(7)), 0);
  OsPut16(Hob, 0, EFI_HOB_TYPE_GUID_EXTENSION);
  OsPut16(Hob, 2, static_cast<UINT16>(Hob.size()));
  std::memcpy(Hob.data() + 8, &Name, sizeof(Name));
  std::memcpy(Hob.data() + 24, Data.data(), Data.size());
  return Hob;
}

struct OsItem {
  EFI_GUID Guid;
  OsBytes Data;
};

constexpr EFI_GUID OS_ITEM_GUID_A = {0xA0A0A0A0, 0xA1A1, 0xA2A2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID OS_ITEM_GUID_B = {0xB0B0B0B0, 0xB1B1, 0xB2B2, {1, 2, 3, 4, 5, 6, 7, 8}};

// The database HOB of a SKU named Name with Items, laid out as the module publishes it.
inline OsBytes DatabaseHob(const std::vector<OsItem> &Items = {{OS_ITEM_GUID_A, {1, 2, 3}},
                                                               {OS_ITEM_GUID_B, {4, 5, 6, 7}}},
                           const std::string &Name = "board", UINT32 SkuValue = 0x17) {
  size_t Total = 68 + 36 * Items.size();
  for (const OsItem &Item : Items) {
    Total += Item.Data.size();
  }
  OsBytes Block(Total, 0);
  OsPut32(Block, 0x00, DATABASE_HOB_SIGNATURE);
  OsPut32(Block, 0x04, DATABASE_HOB_VERSION);
  std::memcpy(Block.data() + 0x08, &DATABASE_HOB_GUID, sizeof(EFI_GUID));
  OsPut32(Block, 0x18, static_cast<UINT32>(Total));
  OsPut32(Block, 0x1C, SkuValue);
  std::memcpy(Block.data() + 0x30, Name.c_str(), Name.size() + 1);
  OsPut32(Block, 0x40, static_cast<UINT32>(Items.size()));
  size_t Cursor = 68 + 36 * Items.size();
  for (size_t Index = 0; Index < Items.size(); ++Index) {
    const size_t At = 68 + 36 * Index;
    OsPut32(Block, At, DATABASE_ITEM_SIGNATURE);
    OsPut32(Block, At + 4, 1);
    std::memcpy(Block.data() + At + 8, &Items[Index].Guid, sizeof(EFI_GUID));
    OsPut32(Block, At + 24, static_cast<UINT32>(Cursor));
    OsPut32(Block, At + 32, static_cast<UINT32>(Items[Index].Data.size()));
    std::memcpy(Block.data() + Cursor, Items[Index].Data.data(), Items[Index].Data.size());
    Cursor += Items[Index].Data.size();
  }
  return GuidHob(DATABASE_HOB_GUID, Block);
}

// An identification HOB: the board read ID 3 from fw_cfg and chose SKU 1 "board".
inline OsBytes IdentificationHob() {
  BOARD_IDENTITY Identity;
  std::memset(&Identity, 0, sizeof(Identity));
  Identity.Version = BOARD_IDENTITY_VERSION;
  Identity.Source = BOARD_ID_SOURCE_FW_CFG;
  Identity.Raw = 3;
  Identity.Flags = BOARD_IDENTITY_FLAG_ID | BOARD_IDENTITY_FLAG_SKU;
  Identity.Id = 3;
  Identity.SkuIndex = 1;
  Identity.SkuValue = 0x17;
  std::memcpy(Identity.SkuName, "board", 5);
  OsBytes Data(sizeof(Identity));
  std::memcpy(Data.data(), &Identity, sizeof(Identity));
  return GuidHob(BOARD_IDENTITY_HOB_GUID, Data);
}

// Sets the checksum byte so that the table's Length bytes sum to 0 again after an edit.
inline void FixOsTableChecksum(OsBytes &Table) {
  const UINT32 Length = OsGet32(Table, 4);
  Table[9] = 0;
  UINT8 Sum = 0;
  for (UINT32 Index = 0; Index < Length && Index < Table.size(); ++Index) {
    Sum = static_cast<UINT8>(Sum + Table[Index]);
  }
  Table[9] = static_cast<UINT8>(0x100 - Sum);
}

} // namespace kov::test

#endif
