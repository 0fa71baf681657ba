// An example consumer PEIM of the board configuration database: it reads the board's GPIO
// table (the "gpio-table" blob of examples/default-board.json, a GPIO_TABLE) and hands its
// entries to the board's GPIO code. Freestanding C++ in the module's style; it compiles with
// the module's flags. The blob's GUID and layout come from the header that the build
// generates from the description (kovdb header examples/default-board.json), so that they
// cannot drift apart.
#ifndef KOV_EXAMPLES_CONSUMER_BOARD_CONFIG_CONSUMER_H
#define KOV_EXAMPLES_CONSUMER_BOARD_CONFIG_CONSUMER_H

#include "firmware/foundation/PiTypes.h"

// GPIO_TABLE_GUID, GPIO_TABLE, GPIO_ENTRY (Mode, a GPIO_MODE, and Pad) and GPIO_MODE_*.
#include "examples/default-board.h"

// Supplied by the board: programs Count pads as Entries say.
extern "C" VOID EFIAPI BoardApplyGpioTable(const GPIO_ENTRY *Entries, UINT32 Count);

// The PEIM entry point. If the GPIO table is stored already it is applied at once; otherwise a
// notification on its GUID applies it when the board module stores it.
//   EFI_SUCCESS           the table was applied, or the notification is registered
//   EFI_UNSUPPORTED       the stored blob is not a whole number of GPIO_ENTRYs (not applied);
//                         a GPIO_TABLE of any number of entries is one
//   EFI_OUT_OF_RESOURCES  no pool for the copy (not applied)
//   NotifyPpi's status    when the notification cannot be registered
extern "C" EFI_STATUS EFIAPI BoardConfigConsumerEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                      const EFI_PEI_SERVICES **PeiServices);

#endif
