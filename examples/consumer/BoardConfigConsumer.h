// An example consumer PEIM of the board configuration database: it reads the board's GPIO
// table (the "gpio-table" blob of examples/default-board.json) and hands it to the board's
// GPIO code. Freestanding C++ in the module's style; it compiles with the module's flags.
#ifndef KOV_EXAMPLES_CONSUMER_BOARD_CONFIG_CONSUMER_H
#define KOV_EXAMPLES_CONSUMER_BOARD_CONFIG_CONSUMER_H

#include "foundation/PiTypes.h"

// 1C5A4E60-2B7D-4F19-8E3A-0D6C5B4A3F10
constexpr EFI_GUID GPIO_TABLE_GUID = {
    0x1C5A4E60, 0x2B7D, 0x4F19, {0x8E, 0x3A, 0x0D, 0x6C, 0x5B, 0x4A, 0x3F, 0x10}};

// One entry of the GPIO table blob: 4 bytes, little-endian.
struct GPIO_ENTRY {
  UINT16 Mode;
  UINT16 Pad;
};
static_assert(sizeof(GPIO_ENTRY) == 4, "GPIO_ENTRY");

// Supplied by the board: programs Count pads as Entries say.
extern "C" VOID EFIAPI BoardApplyGpioTable(const GPIO_ENTRY *Entries, UINT32 Count);

// The PEIM entry point. If the GPIO table is stored already it is applied at once; otherwise a
// notification on its GUID applies it when the board module stores it.
//   EFI_SUCCESS           the table was applied, or the notification is registered
//   EFI_UNSUPPORTED       the stored blob is not a whole number of GPIO_ENTRYs (not applied)
//   EFI_OUT_OF_RESOURCES  no pool for the copy (not applied)
//   NotifyPpi's status    when the notification cannot be registered
extern "C" EFI_STATUS EFIAPI BoardConfigConsumerEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                      const EFI_PEI_SERVICES **PeiServices);

#endif
