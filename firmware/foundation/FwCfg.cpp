/*
 * Looks up a named fw_cfg file and parses its text as a number, taking every byte straight from
 * the data port without a buffer. Selecting an item restarts it and each read advances it, so the
 * order is fixed: signature, directory, then the matching file.
 */
#include "firmware/foundation/FwCfg.h"

#include "firmware/foundation/Cpu.h"

namespace {

constexpr UINT16 FW_CFG_SELECTOR_PORT = 0x510;
constexpr UINT16 FW_CFG_DATA_PORT = 0x511;
constexpr UINT16 FW_CFG_KEY_SIGNATURE = 0x0000;
constexpr UINT16 FW_CFG_KEY_FILE_DIR = 0x0019;

// The next 4 bytes of the selected fw_cfg item, big-endian.
UINT32 ReadFwCfgBigEndian32() {
  UINT32 Value = 0;
  for (UINT32 Count = 0; Count < 4; Count++) {
    Value = (Value << 8) | CpuReadPort8(FW_CFG_DATA_PORT);
  }
  return Value;
}

} // namespace

BOOLEAN FwCfgReadNumber(const CHAR8 *Name, UINT32 *Number) {
  CpuWritePort16(FW_CFG_SELECTOR_PORT, FW_CFG_KEY_SIGNATURE);
  // The big-endian read puts the first byte on top while SIGNATURE_32 puts its first argument
  // lowest, hence the reversed letters.
  if (ReadFwCfgBigEndian32() != SIGNATURE_32('U', 'M', 'E', 'Q')) {
    return FALSE;
  }
  CpuWritePort16(FW_CFG_SELECTOR_PORT, FW_CFG_KEY_FILE_DIR);
  for (UINT32 Files = ReadFwCfgBigEndian32(); Files > 0; Files--) {
    const UINT32 Size = ReadFwCfgBigEndian32();
    const UINT32 KeyAndReserved = ReadFwCfgBigEndian32();
    BOOLEAN Same = TRUE;
    for (UINT32 Index = 0; Index < FW_CFG_FILE_NAME_SIZE; Index++) {
      // Every byte of the entry is read, so the next entry starts where it should.
      Same &= CpuReadPort8(FW_CFG_DATA_PORT) == static_cast<UINT8>(Name[Index]);
    }
    if (!Same) {
      continue;
    }
    // The key is the upper half: 0x00200000 gives 0x0020. Selecting it abandons the directory
    // position, so every path from here returns.
    CpuWritePort16(FW_CFG_SELECTOR_PORT, static_cast<UINT16>(KeyAndReserved >> 16));
    UINT32 Value = 0;
    UINT32 Base = 10;
    UINT32 Digits = 0;
    for (UINT32 Index = 0; Index < Size; Index++) {
      const UINT32 Char = CpuReadPort8(FW_CFG_DATA_PORT);
      UINT32 Digit = Char - '0';
      if (Digit > 9) {
        Digit = (Char | 0x20) - 'a';
        // Using Base as the digit marks a non-digit, which the next test catches in either base.
        Digit = Digit < 6 ? Digit + 10 : Base;
      }
      if (Digit >= Base) {
        if (Index == 1 && Value == 0 && Char == 'x') {
          Base = 16;
          // Dropping the leading 0 from the count makes a bare "0x" return FALSE.
          Digits = 0;
          continue;
        }
        if (Char == '\n' && Index + 1 == Size) {
          break;
        }
        return FALSE;
      }
      const UINT64 Next = static_cast<UINT64>(Value) * Base + Digit;
      if ((Next >> 32) != 0) {
        return FALSE;
      }
      Value = static_cast<UINT32>(Next);
      Digits++;
    }
    *Number = Value;
    return Digits != 0;
  }
  return FALSE;
}
