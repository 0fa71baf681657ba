// The facade's host backend: every call goes to the installed HostCpuModel.
#include "foundation/Cpu.h"
#include "host/cpu/HostCpuModel.h"

#include <cstdio>
#include <cstdlib>

namespace kov::host {
namespace {
HostCpuModel *ActiveModel = nullptr;

HostCpuModel &Model(const char *Facility) {
  if (ActiveModel == nullptr) {
    std::fprintf(stderr, "CPU facade: %s called with no host CPU model installed\n", Facility);
    std::abort();
  }
  return *ActiveModel;
}
} // namespace

HostCpuModel *SetHostCpuModel(HostCpuModel *NewModel) {
  HostCpuModel *Previous = ActiveModel;
  ActiveModel = NewModel;
  return Previous;
}

HostCpuModel *GetHostCpuModel() { return ActiveModel; }

} // namespace kov::host

using kov::host::Model;

VOID CpuReadIdtr(IA32_DESCRIPTOR *Idtr) { *Idtr = Model("SIDT").ReadIdtr(); }
UINT64 CpuReadTimeStampCounter(VOID) { return Model("RDTSC").ReadTimeStampCounter(); }
UINT32 CpuReadPort32(UINT16 Port) { return Model("IN").ReadPort32(Port); }
VOID CpuPause(VOID) { Model("PAUSE").Pause(); }
VOID CpuDisableInterrupts(VOID) { Model("CLI").DisableInterrupts(); }
VOID CpuEnableInterrupts(VOID) { Model("STI").EnableInterrupts(); }
BOOLEAN CpuInterruptsEnabled(VOID) { return Model("PUSHFD").InterruptsEnabled() ? TRUE : FALSE; }
