// The emulated platform's I/O devices, behind the port input and output the CPU facade serves
// (the PEI Foundation emulator owns one; the image runner serves IN and OUT from the same):
//   - plain ports: bytes set with SetIoPort; a port nothing answers reads 0xFF per byte, and
//     a write to it is dropped. A read of Width bits at Port reads the bytes of ports Port to
//     Port + Width / 8 - 1, lowest first;
//   - CMOS, 256 bytes (zero after Reset): index 0x70 and data 0x71 reach offsets 0x00-0x7F
//     (the index is the low 7 bits written), index 0x72 and data 0x73 reach 0x80-0xFF (0x80
//     plus the low 7 bits). The index ports read 0xFF; data ports read and write the byte;
//   - PCI configuration mechanism 1: 0xCF8 holds the 32-bit configuration address (written and
//     read back with 32-bit accesses only: enable bit 31, bus 23:16, device 15:11, function
//     10:8, register 7:2); 0xCFC-0xCFF reach the selected dword's bytes by lane (an access of
//     Width bits at 0xCFC + Lane reaches register + Lane onward). A function is present once a
//     byte of it is set (its other bytes read 0); an absent function, or the enable bit clear,
//     reads all ones and drops writes;
//   - QEMU's fw_cfg (absent until AddFwCfgFile or SetFwCfgPresent): selector 0x510 (a write
//     of 16 bits or less selects the item of that key and rewinds it), data 0x511 (each byte
//     read advances through the item; past its end reads 0; a wider read gives the next bytes,
//     lowest first). Key 0x0000 is the signature "QEMU", 0x0001 the interface ID 1
//     (traditional I/O only), 0x0019 the file directory (a big-endian count, then per file
//     size 32-bit big-endian, key 16-bit big-endian, 16 reserved bits, name 56 bytes NUL
//     padded); files take keys 0x0020 upward in the order added. Unknown keys read 0;
//   - QEMU's debug console at 0x402: every byte written to it is kept, in order (a wider write
//     gives it its low byte, the next ports the others); reads are a plain port's.
// Every write to any port is also logged, in order, with its width and value.
// Port 0x508 (the ACPI PM timer) belongs to the virtual clock, not to these devices.
#ifndef KOV_HOST_PEI_PLATFORM_DEVICES_H
#define KOV_HOST_PEI_PLATFORM_DEVICES_H

#include "firmware/foundation/PiTypes.h"

#include <array>
#include <map>
#include <string>
#include <vector>

namespace kov::host {

constexpr UINT16 CMOS_INDEX_PORT = 0x70;
constexpr UINT16 CMOS_DATA_PORT = 0x71;
constexpr UINT16 CMOS_HIGH_INDEX_PORT = 0x72;
constexpr UINT16 CMOS_HIGH_DATA_PORT = 0x73;
constexpr UINT16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA_PORT = 0xCFC;
constexpr UINT16 FW_CFG_SELECTOR_PORT = 0x510;
constexpr UINT16 FW_CFG_DATA_PORT = 0x511;
constexpr UINT16 FW_CFG_KEY_SIGNATURE = 0x0000;
constexpr UINT16 FW_CFG_KEY_ID = 0x0001;
constexpr UINT16 FW_CFG_KEY_FILE_DIR = 0x0019;
constexpr UINT16 FW_CFG_FIRST_FILE_KEY = 0x0020;
constexpr UINT32 FW_CFG_FILE_NAME_SIZE = 56;
constexpr UINT16 DEBUG_CONSOLE_PORT = 0x402;

// One port write as the CPU made it.
struct PortWrite {
  UINT16 Port;
  UINT32 Width; // 8, 16 or 32
  UINT32 Value; // only the Width low bits
};

class PlatformDevices {
public:
  // Every device back to the state after construction: no plain port set, CMOS all zero,
  // no PCI function, fw_cfg absent with no file, every index and selector cleared, the debug
  // console and the write log empty.
  void Reset();

  // ---- Setters (the platform a test or kovdb boot presents) ----------------------------------
  // Sets the Width / 8 bytes of ports Port onward to Value, lowest byte first (Width 8, 16 or
  // 32). The device ports (CMOS, PCI, fw_cfg) stay served by their devices.
  void SetIoPort(UINT16 Port, UINT32 Width, UINT32 Value);
  void SetCmos(UINT8 Offset, UINT8 Value);
  UINT8 Cmos(UINT8 Offset) const;
  // Sets Width / 8 bytes of the function's configuration space from Offset on (Offset +
  // Width / 8 at most 256), which makes the function present.
  void SetPciConfig(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset, UINT32 Width,
                    UINT32 Value);
  // Adds a file under Name (at most 55 characters) with Bytes; fw_cfg is then present.
  void AddFwCfgFile(const std::string &Name, const std::vector<UINT8> &Bytes);
  // fw_cfg with no file (present) or no fw_cfg at all (absent: its ports read all ones).
  void SetFwCfgPresent(bool Present);

  // ---- What the CPU sees ---------------------------------------------------------------------
  // A read of Width bits (8, 16 or 32) at Port, all ones where nothing answers.
  UINT32 Read(UINT16 Port, UINT32 Width);
  // A write of Width bits at Port (Value holds only those bits); dropped where nothing answers.
  void Write(UINT16 Port, UINT32 Width, UINT32 Value);

  // Counts of the accesses served since Reset.
  unsigned Reads = 0;
  unsigned Writes = 0;

  // The bytes written to the debug console since Reset, as text.
  const std::string &DebugConsole() const { return DebugText; }
  // Every write since Reset, oldest first.
  const std::vector<PortWrite> &WriteLog() const { return Written; }

private:
  UINT8 ReadByte(UINT16 Port);
  void WriteByte(UINT16 Port, UINT8 Value);
  std::vector<UINT8> FwCfgItem(UINT16 Key) const;

  std::map<UINT16, UINT8> Ports;
  std::array<UINT8, 256> CmosBytes{};
  UINT8 CmosIndex = 0;
  UINT8 CmosHighIndex = 0x80;
  UINT32 PciAddress = 0;
  std::map<UINT32, std::array<UINT8, 256>> PciFunctions; // key: bus << 16 | dev << 11 | fn << 8
  bool FwCfgPresent = false;
  std::vector<std::pair<std::string, std::vector<UINT8>>> FwCfgFiles;
  UINT16 FwCfgKey = 0;
  std::vector<UINT8> FwCfgSelected; // the selected item's bytes
  size_t FwCfgPosition = 0;
  std::string DebugText;
  std::vector<PortWrite> Written;
};

} // namespace kov::host

#endif
