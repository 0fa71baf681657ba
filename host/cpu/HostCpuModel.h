// The host backend of the CPU facade (foundation/Cpu.h).
//
// On the host, the module's CPU facilities are served by a model that the PEI Foundation
// emulator (or the image runner) installs. With no model installed, every facade call aborts
// the process with a message: a test that forgot to activate its platform fails loudly.
#ifndef KOV_HOST_CPU_HOST_CPU_MODEL_H
#define KOV_HOST_CPU_HOST_CPU_MODEL_H

#include "foundation/PiTypes.h"

namespace kov::host {

class HostCpuModel {
public:
  virtual ~HostCpuModel() = default;
  virtual IA32_DESCRIPTOR ReadIdtr() = 0;
  virtual UINT64 ReadTimeStampCounter() = 0;
  virtual UINT32 ReadPort32(UINT16 Port) = 0;
  virtual void Pause() = 0;
  virtual void DisableInterrupts() = 0;
  virtual void EnableInterrupts() = 0;
  virtual bool InterruptsEnabled() = 0;
};

// Installs the model the facade calls go to (null to remove it); returns the previous one.
HostCpuModel *SetHostCpuModel(HostCpuModel *Model);
HostCpuModel *GetHostCpuModel();

} // namespace kov::host

#endif
