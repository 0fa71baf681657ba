// The PM timer shim: a PEIM for QEMU's q35 machine, dispatched before the database, that moves
// the ICH9 power-management I/O base so that the ACPI PM timer counts at port 0x508, where the
// database's timestamp source reads it. Without it the timer sits at 0x608 and 0x508 reads a
// value that never moves.
#ifndef KOV_FIRMWARE_PROBE_PM_TIMER_SHIM_H
#define KOV_FIRMWARE_PROBE_PM_TIMER_SHIM_H

#include "firmware/foundation/PiTypes.h"

constexpr EFI_GUID PM_TIMER_SHIM_FILE_GUID = {
    0x3E9A51C7, 0x84D2, 0x4B6F, {0xA0, 0x3C, 0x1D, 0x95, 0x6E, 0x27, 0xB8, 0x40}};

// PCI configuration access through ports 0xCF8/0xCFC, the LPC bridge at 0:1F.0.
constexpr UINT16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA_PORT = 0xCFC;
constexpr UINT32 ICH9_LPC_CONFIG_ADDRESS = 0x80000000u | (0x1Fu << 11);
constexpr UINT32 ICH9_PMBASE_REGISTER = 0x40;
constexpr UINT32 ICH9_ACPI_CONTROL_REGISTER = 0x44;
constexpr UINT32 ICH9_ACPI_ENABLE = 0x80;
// The base written (bit 0 marks an I/O space base): the timer lies at base + 8 = 0x508.
constexpr UINT32 PM_TIMER_SHIM_BASE = 0x501;

// The shim's RAW section, when present, starts with one byte: PM_TIMER_SHIM_OBSERVE leaves
// the PM base alone and only reports what the timer port reads (the dead-timer boot); anything
// else, or no RAW section, moves the base. Two more bytes, when the section holds them, are a
// CMOS offset (below 0x80) and a value the shim writes there through ports 0x70/0x71 before the
// board module runs, as earlier firmware or an embedded controller leaves a strap copy: how
// kovdb presents a board ID to a family identified by a CMOS byte on QEMU, whose RTC takes no
// option that sets one.
constexpr UINT8 PM_TIMER_SHIM_RAW_SECTION = 0x19;
constexpr UINT8 PM_TIMER_SHIM_OBSERVE = 0;
constexpr UINT8 PM_TIMER_SHIM_MOVE = 1;
constexpr UINT16 CMOS_INDEX_PORT = 0x70;
constexpr UINT16 CMOS_DATA_PORT = 0x71;

// Writes the CMOS byte its section names, if any; writes the PM base and enables ACPI decoding
// (unless told to observe only); reports the PM base register, the ACPI control register and a
// read of port 0x508 on the debug port; and returns EFI_SUCCESS.
extern "C" EFI_STATUS EFIAPI PmTimerShimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                              const EFI_PEI_SERVICES **PeiServices);

#endif
