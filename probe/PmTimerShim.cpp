#include "probe/PmTimerShim.h"

#include "foundation/Cpu.h"
#include "foundation/PeiAccess.h"
#include "probe/PortOutput.h"
#include "probe/ProbeOutput.h"

extern "C" EFI_STATUS EFIAPI PmTimerShimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                              const EFI_PEI_SERVICES **PeiServices) {
  (void)PeiServices;
  VOID *Section = nullptr;
  BOOLEAN Move = TRUE;
  if (!EFI_ERROR(FindSectionData(PM_TIMER_SHIM_RAW_SECTION, FileHandle, &Section)) &&
      Section != nullptr && *static_cast<const UINT8 *>(Section) == PM_TIMER_SHIM_OBSERVE) {
    Move = FALSE;
  }
  if (Move) {
    PortWrite32(PCI_CONFIG_ADDRESS_PORT, ICH9_LPC_CONFIG_ADDRESS | ICH9_PMBASE_REGISTER);
    PortWrite32(PCI_CONFIG_DATA_PORT, PM_TIMER_SHIM_BASE);
  }
  PortWrite32(PCI_CONFIG_ADDRESS_PORT, ICH9_LPC_CONFIG_ADDRESS | ICH9_ACPI_CONTROL_REGISTER);
  UINT32 Control = CpuReadPort32(PCI_CONFIG_DATA_PORT);
  if (Move) {
    Control |= ICH9_ACPI_ENABLE;
    PortWrite32(PCI_CONFIG_DATA_PORT, Control);
  }
  // Read back what the bridge now holds, for the report.
  PortWrite32(PCI_CONFIG_ADDRESS_PORT, ICH9_LPC_CONFIG_ADDRESS | ICH9_PMBASE_REGISTER);
  const UINT32 Base = CpuReadPort32(PCI_CONFIG_DATA_PORT);
  ProbeLine("shim");
  ProbeField("moved", Move ? 1u : 0u);
  ProbeField("pmbase", Base);
  ProbeField("acpi-control", Control);
  ProbeField("timer", CpuReadPort32(0x508));
  ProbeEndLine();
  return EFI_SUCCESS;
}
