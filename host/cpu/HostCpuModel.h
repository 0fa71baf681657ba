// The host backend of the CPU facade (firmware/foundation/Cpu.h).
//
// On the host, the module's CPU facilities are served by a model that the PEI Foundation
// emulator (or the image runner) installs. With no model installed, every facade call aborts
// the process with a message: a test that forgot to activate its platform fails loudly.
#ifndef KOV_HOST_CPU_HOST_CPU_MODEL_H
#define KOV_HOST_CPU_HOST_CPU_MODEL_H

#include "firmware/foundation/PiTypes.h"

namespace kov::host {

class HostCpuModel {
public:
  virtual ~HostCpuModel() = default;
  virtual IA32_DESCRIPTOR ReadIdtr() = 0;
  virtual UINT64 ReadTimeStampCounter() = 0;
  virtual UINT32 ReadPort32(UINT16 Port) = 0;
  // A port read of Width bits (8, 16 or 32). The default serves every width from ReadPort32,
  // keeping the low Width bits, for models that only know 32-bit reads.
  virtual UINT32 ReadPort(UINT16 Port, UINT32 Width);
  // A port write of Width bits (8, 16 or 32), Value holding only those bits. The default
  // throws std::runtime_error ("output of 0x1 (1 bytes) to port 0x0080, which the platform
  // does not model"): a model that models no output refuses it loudly.
  virtual void WritePort(UINT16 Port, UINT32 Width, UINT32 Value);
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
