/*
 * Runs once in a straight line: it takes its options from an optional RAW section, may write one
 * CMOS byte, may move the PM base and enable its decoding, then reports. Each PCI access is a
 * pair: the address port selects the register that the following data port access reads or writes,
 * so the two must stay together.
 */
#include "firmware/probe/PmTimerShim.h"

#include "firmware/foundation/Cpu.h"
#include "firmware/foundation/PeiAccess.h"
#include "firmware/probe/ProbeOutput.h"

extern "C" EFI_STATUS EFIAPI PmTimerShimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                              const EFI_PEI_SERVICES **PeiServices) {
  (void)PeiServices;
  VOID *Section = nullptr;
  BOOLEAN Move = TRUE;
  if (!EFI_ERROR(FindSectionData(PM_TIMER_SHIM_RAW_SECTION, FileHandle, &Section)) &&
      Section != nullptr) {
    const UINT8 *Data = static_cast<const UINT8 *>(Section);
    // The body's size from the section's 4-byte header just before it.
    const UINT32 SectionSize = static_cast<UINT32>(Data[-4]) |
                               (static_cast<UINT32>(Data[-3]) << 8) |
                               (static_cast<UINT32>(Data[-2]) << 16);
    // A stored size below 4 gives 0 instead of wrapping. A section size of 7 leaves a body of 3,
    // just enough for the mode byte and the CMOS pair.
    const UINT32 Size = SectionSize > 4 ? SectionSize - 4 : 0;
    Move = Size == 0 || Data[0] != PM_TIMER_SHIM_OBSERVE;
    if (Size >= 3 && Data[1] < 0x80) {
      CpuWritePort8(CMOS_INDEX_PORT, Data[1]);
      CpuWritePort8(CMOS_DATA_PORT, Data[2]);
    }
  }
  if (Move) {
    CpuWritePort32(PCI_CONFIG_ADDRESS_PORT, ICH9_LPC_CONFIG_ADDRESS | ICH9_PMBASE_REGISTER);
    CpuWritePort32(PCI_CONFIG_DATA_PORT, PM_TIMER_SHIM_BASE);
  }
  CpuWritePort32(PCI_CONFIG_ADDRESS_PORT, ICH9_LPC_CONFIG_ADDRESS | ICH9_ACPI_CONTROL_REGISTER);
  UINT32 Control = CpuReadPort32(PCI_CONFIG_DATA_PORT);
  if (Move) {
    // The bit is merged into the value just read, so the register's other bits keep their setting.
    // The address port still selects this register for the write.
    Control |= ICH9_ACPI_ENABLE;
    CpuWritePort32(PCI_CONFIG_DATA_PORT, Control);
  }
  // Read back what the bridge now holds, for the report.
  CpuWritePort32(PCI_CONFIG_ADDRESS_PORT, ICH9_LPC_CONFIG_ADDRESS | ICH9_PMBASE_REGISTER);
  const UINT32 Base = CpuReadPort32(PCI_CONFIG_DATA_PORT);
  ProbeLine("shim");
  ProbeField("moved", Move ? 1u : 0u);
  ProbeField("pmbase", Base);
  ProbeField("acpi-control", Control);
  ProbeField("timer", CpuReadPort32(0x508));
  ProbeEndLine();
  return EFI_SUCCESS;
}
