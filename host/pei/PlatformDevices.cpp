#include "host/pei/PlatformDevices.h"

#include <cstring>
#include <stdexcept>

namespace kov::host {

namespace {

constexpr UINT32 PCI_ENABLE = 0x80000000u;
// Bits 23:8 have the same layout as a PciFunctions key, so the masked address register is a lookup
// key as it stands.
constexpr UINT32 PCI_FUNCTION_BITS = 0x00FFFF00u; // bus, device, function
// Bits 1:0 are left out because the byte lane comes from the port; register plus lane is at most
// 0xFC + 3 = 0xFF, inside the 256-byte space.
constexpr UINT32 PCI_REGISTER_BITS = 0x000000FCu;

void CheckWidth(UINT32 Width) {
  if (Width != 8 && Width != 16 && Width != 32) {
    throw std::invalid_argument("port access width " + std::to_string(Width) +
                                " (8, 16 or 32)");
  }
}

// Appends the low Bytes bytes of Value, highest first: 0x1234 with Bytes 2 appends 0x12, 0x34.
void PutBigEndian(std::vector<UINT8> &Out, UINT32 Value, unsigned Bytes) {
  for (unsigned Index = Bytes; Index > 0; Index--) {
    Out.push_back(static_cast<UINT8>(Value >> (8 * (Index - 1))));
  }
}

} // namespace

void PlatformDevices::Reset() { *this = PlatformDevices(); }

void PlatformDevices::SetIoPort(UINT16 Port, UINT32 Width, UINT32 Value) {
  CheckWidth(Width);
  for (UINT32 Index = 0; Index < Width / 8; Index++) {
    Ports[static_cast<UINT16>(Port + Index)] = static_cast<UINT8>(Value >> (8 * Index));
  }
}

void PlatformDevices::SetCmos(UINT8 Offset, UINT8 Value) { CmosBytes[Offset] = Value; }

UINT8 PlatformDevices::Cmos(UINT8 Offset) const { return CmosBytes[Offset]; }

void PlatformDevices::SetPciConfig(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset,
                                   UINT32 Width, UINT32 Value) {
  CheckWidth(Width);
  // Checked before the map lookup, which would create the function, so a rejected call leaves it
  // absent. Offset 0xFE takes 16 bits (0xFE + 2 = 256) but not 32.
  if (Device > 31 || Function > 7 || Offset + Width / 8 > 256) {
    throw std::invalid_argument("PCI configuration outside a function's 256 bytes");
  }
  const UINT32 Key = (static_cast<UINT32>(Bus) << 16) | (static_cast<UINT32>(Device) << 11) |
                     (static_cast<UINT32>(Function) << 8);
  std::array<UINT8, 256> &Space = PciFunctions[Key]; // zero when new
  for (UINT32 Index = 0; Index < Width / 8; Index++) {
    Space[Offset + Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
}

void PlatformDevices::AddFwCfgFile(const std::string &Name, const std::vector<UINT8> &Bytes) {
  // Staying below the field size leaves at least one NUL in the zero-filled name field.
  if (Name.empty() || Name.size() >= FW_CFG_FILE_NAME_SIZE) {
    throw std::invalid_argument("fw_cfg file name \"" + Name + "\" (1 to 55 characters)");
  }
  FwCfgFiles.emplace_back(Name, Bytes);
  FwCfgPresent = true;
}

void PlatformDevices::SetFwCfgPresent(bool Present) { FwCfgPresent = Present; }

std::vector<UINT8> PlatformDevices::FwCfgItem(UINT16 Key) const {
  if (Key == FW_CFG_KEY_SIGNATURE) {
    return {'Q', 'E', 'M', 'U'};
  }
  if (Key == FW_CFG_KEY_ID) {
    return {1, 0, 0, 0};
  }
  if (Key == FW_CFG_KEY_FILE_DIR) {
    std::vector<UINT8> Directory;
    PutBigEndian(Directory, static_cast<UINT32>(FwCfgFiles.size()), 4);
    for (size_t Index = 0; Index < FwCfgFiles.size(); Index++) {
      // An entry is 4 + 2 + 2 + 56 = 64 bytes, so two files give a directory of 4 + 128 = 132
      // bytes, the second file under key 0x21.
      PutBigEndian(Directory, static_cast<UINT32>(FwCfgFiles[Index].second.size()), 4);
      PutBigEndian(Directory, static_cast<UINT32>(FW_CFG_FIRST_FILE_KEY + Index), 2);
      PutBigEndian(Directory, 0, 2);
      const size_t Name = Directory.size();
      Directory.resize(Name + FW_CFG_FILE_NAME_SIZE, 0);
      std::memcpy(&Directory[Name], FwCfgFiles[Index].first.data(), FwCfgFiles[Index].first.size());
    }
    return Directory;
  }
  if (Key >= FW_CFG_FIRST_FILE_KEY && static_cast<size_t>(Key - FW_CFG_FIRST_FILE_KEY) < FwCfgFiles.size()) {
    return FwCfgFiles[Key - FW_CFG_FIRST_FILE_KEY].second;
  }
  return {};
}

UINT8 PlatformDevices::ReadByte(UINT16 Port) {
  switch (Port) {
  case CMOS_INDEX_PORT:
  case CMOS_HIGH_INDEX_PORT:
    return 0xFF;
  case CMOS_DATA_PORT:
    return CmosBytes[CmosIndex];
  case CMOS_HIGH_DATA_PORT:
    return CmosBytes[CmosHighIndex];
  case FW_CFG_SELECTOR_PORT:
    return 0xFF;
  case FW_CFG_DATA_PORT:
    if (!FwCfgPresent) {
      return 0xFF;
    }
    return FwCfgPosition < FwCfgSelected.size() ? FwCfgSelected[FwCfgPosition++] : 0;
  default:
    break;
  }
  if (Port >= PCI_CONFIG_ADDRESS_PORT && Port < PCI_CONFIG_DATA_PORT) {
    return 0xFF; // the address register answers 32-bit accesses only
  }
  if (Port >= PCI_CONFIG_DATA_PORT && Port < PCI_CONFIG_DATA_PORT + 4) {
    // Uses find rather than operator[], since probing an absent function must not make it present.
    auto Found = PciFunctions.find(PciAddress & PCI_FUNCTION_BITS);
    if ((PciAddress & PCI_ENABLE) == 0 || Found == PciFunctions.end()) {
      return 0xFF;
    }
    return Found->second[(PciAddress & PCI_REGISTER_BITS) + (Port - PCI_CONFIG_DATA_PORT)];
  }
  auto Found = Ports.find(Port);
  return Found == Ports.end() ? 0xFF : Found->second;
}

void PlatformDevices::WriteByte(UINT16 Port, UINT8 Value) {
  switch (Port) {
  case CMOS_INDEX_PORT:
    CmosIndex = Value & 0x7F;
    return;
  case CMOS_HIGH_INDEX_PORT:
    CmosHighIndex = static_cast<UINT8>(0x80 | (Value & 0x7F));
    return;
  case CMOS_DATA_PORT:
    CmosBytes[CmosIndex] = Value;
    return;
  case CMOS_HIGH_DATA_PORT:
    CmosBytes[CmosHighIndex] = Value;
    return;
  case DEBUG_CONSOLE_PORT:
    DebugText.push_back(static_cast<char>(Value));
    return;
  default:
    break;
  }
  if (Port >= PCI_CONFIG_DATA_PORT && Port < PCI_CONFIG_DATA_PORT + 4) {
    auto Found = PciFunctions.find(PciAddress & PCI_FUNCTION_BITS);
    if ((PciAddress & PCI_ENABLE) != 0 && Found != PciFunctions.end()) {
      Found->second[(PciAddress & PCI_REGISTER_BITS) + (Port - PCI_CONFIG_DATA_PORT)] = Value;
    }
  }
  // Plain ports are read-only; everything else drops the write.
}

UINT32 PlatformDevices::Read(UINT16 Port, UINT32 Width) {
  CheckWidth(Width);
  Reads++;
  if (Port == PCI_CONFIG_ADDRESS_PORT && Width == 32) {
    return PciAddress;
  }
  UINT32 Value = 0;
  for (UINT32 Index = 0; Index < Width / 8; Index++) {
    // A wide read at the data port takes all its bytes from that one port; stepping on to 0x512
    // would leave the item. A 32-bit read of the signature gives 0x554D4551.
    const UINT16 Byte = Port == FW_CFG_DATA_PORT ? Port : static_cast<UINT16>(Port + Index);
    Value |= static_cast<UINT32>(ReadByte(Byte)) << (8 * Index);
  }
  return Value;
}

void PlatformDevices::Write(UINT16 Port, UINT32 Width, UINT32 Value) {
  CheckWidth(Width);
  Writes++;
  Written.push_back({Port, Width, Value});
  if (Port == PCI_CONFIG_ADDRESS_PORT && Width == 32) {
    PciAddress = Value;
    return;
  }
  if (Port == FW_CFG_SELECTOR_PORT && Width <= 16) {
    if (FwCfgPresent) {
      FwCfgKey = static_cast<UINT16>(Value);
      FwCfgSelected = FwCfgItem(FwCfgKey);
      FwCfgPosition = 0;
    }
    return;
  }
  for (UINT32 Index = 0; Index < Width / 8; Index++) {
    WriteByte(static_cast<UINT16>(Port + Index), static_cast<UINT8>(Value >> (8 * Index)));
  }
}

} // namespace kov::host
