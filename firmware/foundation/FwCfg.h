// QEMU's firmware configuration device (fw_cfg) as a module reads it, through the CPU
// facade's port access: selector port 0x510 (a 16-bit key), data port 0x511 (8 bits a read,
// advancing through the selected item); key 0 reads the signature "QEMU", key 0x19 the file
// directory (a big-endian count, then per file its size, select key, 16 reserved bits and a
// 56-byte NUL-padded name). Safe before and after memory migration and with interrupts off;
// on a platform without the device the signature does not read and nothing else is touched.
#ifndef KOV_FIRMWARE_FOUNDATION_FW_CFG_H
#define KOV_FIRMWARE_FOUNDATION_FW_CFG_H

#include "firmware/foundation/PiTypes.h"

// Bytes of a file name in the directory, its NUL padding included.
constexpr UINT32 FW_CFG_FILE_NAME_SIZE = 56;

// The number in the fw_cfg file Name (FW_CFG_FILE_NAME_SIZE bytes, NUL-padded): decimal, or
// hexadecimal after "0x", at least one digit, optionally followed by one newline, at most
// 0xFFFFFFFF. FALSE when there is no fw_cfg device (the signature does not
// read "QEMU"), no such file, or the text is anything else.
BOOLEAN FwCfgReadNumber(const CHAR8 *Name, UINT32 *Number);

#endif
