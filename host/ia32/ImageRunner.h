// The image runner: the real IA-32 TE image of the module, executed under CPU emulation in the
// platform of a PEI Foundation emulator, so the one Foundation model serves native and image
// runs alike.
//
// The runner
//   - maps the emulator's regions (system area with the IDT and the services pointer, and the
//     whole window of temporary RAM and permanent memory) into the guest at their own
//     addresses;
//   - places the firmware volume at the flash address its TE image was rebased for and maps it
//     read+execute only (a write into it is a GuestFault naming the address);
//   - maps every firmware volume the emulator holds as code (read and execute only);
//   - installs a guest-visible services table whose slots are traps into the emulator's
//     service methods (SetServicesPointer): the PPI, HOB and pool services and the FFS
//     services; the others fault. It sets the guest IDTR to the emulator's virtual IDT, so the
//     image's SIDT lookup finds that table;
//   - serves RDTSC, port 0x508, PAUSE and the interrupt flag from the emulator's virtual clock,
//     and IN and OUT of every width from the emulator's devices (PlatformDevices);
//   - calls the entry point, the PPI's operations and notification callbacks that lie in the
//     image with the PI convention, nested to any depth (an InstallPpi inside AddData that runs a
//     host consumer which calls GetData in the guest).
//
// While a runner lives, the services pointer below the IDT names the guest table, whose slots
// are guest addresses: host code calls the emulator's methods (or its ServicesTable()) directly.
// The emulator must outlive the runner; the runner restores the emulator's services pointer
// (and its notify invoker, when it installed one) when it goes.
//
// Guest faults end the call with a GuestFault (Ia32Machine.h); load errors are ImageLoadError.
#ifndef KOV_HOST_IA32_IMAGE_RUNNER_H
#define KOV_HOST_IA32_IMAGE_RUNNER_H

#include "firmware/foundation/PiTypes.h"
#include "firmware/include/ConfigDatabase.h"
#include "host/ia32/Ia32Machine.h"
#include "host/pei/PeiEmulator.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace kov::host {

class ImageLoadError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The firmware volume the firmware build produces: <source>/build/firmware/KovConfigDatabase.fv.
std::string DefaultFirmwareVolumePath();

class ImageRunner {
public:
  struct Settings {
    Ia32Machine::Settings Machine;
  };

  ImageRunner(PeiEmulator &Emulator, const Settings &Config);
  explicit ImageRunner(PeiEmulator &Emulator) : ImageRunner(Emulator, Settings()) {}
  ~ImageRunner();
  ImageRunner(const ImageRunner &) = delete;
  ImageRunner &operator=(const ImageRunner &) = delete;

  // After the emulator's Reset: the runner is as it was after construction and loading (the
  // image stays in place; the machine is reset, the guest services pointer, the IDTR and,
  // when the runner installed it, the notify invoker are set again), so the next run sees
  // what a new runner on a new emulator would show it.
  void Reset();

  // ---- Loading (once per runner) -----------------------------------------------------------
  // Finds the module's TE image in Volume (FFS file KOV_CONFIG_DATABASE_PEIM_FILE_GUID) and
  // gives the volume to the emulator (AddVolume) at the flash address the image was rebased
  // for. When the host cannot give that address (it is in use, or in the top of a 32-bit
  // process where the host's stack lies at a place that changes from run to run: never taken,
  // so that a boot places the volume the same way every run), the volume goes to the first free
  // pages of the emulator's fixed volume zone and the image is rebased there with the tools'
  // relocation code; AtFlashAddress() then says false. Every other TE image of the volume is
  // rebased to where the volume lies too, so the emulator's dispatcher can run it in place.
  void LoadFirmwareVolume(const std::vector<UINT8> &Volume);
  void LoadFirmwareVolumeFile(const std::string &Path);
  // Places a bare TE image at a free host address and rebases it there.
  void LoadTeImage(const std::vector<UINT8> &Te);

  bool Loaded() const;
  bool AtFlashAddress() const;
  UINT32 VolumeBase() const;   // where the volume (or the bare TE image) lies
  UINT32 FlashBase() const;    // where the volume was built to lie
  UINT32 FileAddress() const;  // the module's FFS file header (its FileHandle); 0 for a TE
  UINT32 ImageAddress() const; // the TE header
  UINT32 ImageSize() const;    // bytes of the TE image
  UINT32 EntryPoint() const;
  // True when Address lies in the TE image.
  bool InImage(UINT32 Address) const;

  // ---- The module, called as the PEI Foundation and other PEI modules call it ---------------
  EFI_STATUS Entry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices);
  // Calls a guest entry point at EntryPoint (an image in one of the emulator's volumes).
  EFI_STATUS CallEntry(UINT32 EntryPoint, EFI_PEI_FILE_HANDLE FileHandle,
                       const EFI_PEI_SERVICES **PeiServices);
  // Each calls the operation in the slot of the PPI at This, with This first.
  EFI_STATUS CreateSku(CONFIG_DATABASE_PPI *This, UINT32 SkuValue, const EFI_GUID *SkuGuid,
                       const CHAR8 *SkuName);
  EFI_STATUS GetSkuInfo(CONFIG_DATABASE_PPI *This, UINT32 *SkuValue, EFI_GUID *SkuGuid,
                        CHAR8 *SkuName);
  EFI_STATUS AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, const VOID *Buffer,
                     UINT32 Size);
  EFI_STATUS GetData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, VOID *Buffer, UINT32 *Size);
  // Runs a notification callback: in the guest when Notify lies in guest code (the image),
  // natively otherwise (a host consumer).
  EFI_STATUS InvokeNotify(EFI_PEIM_NOTIFY_ENTRY_POINT Notify, const EFI_PEI_SERVICES **PeiServices,
                          const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi);
  // Makes the emulator run every callback through InvokeNotify (for hosts without an invoker
  // of their own; a host that records callbacks installs its own and calls InvokeNotify).
  void InstallNotifyInvoker();

  // Maps the volumes the emulator was given since (every guest call does this first).
  void MapVolumes();

  // ---- Inspection ---------------------------------------------------------------------------
  // The services pointer the guest finds below the IDT.
  const EFI_PEI_SERVICES **GuestServicesPointer() const;
  // Figures of the last outermost guest call.
  const GuestCallFigures &LastCall() const;
  Ia32Machine &Machine();

private:
  struct Impl;
  Impl *Self;
};

} // namespace kov::host

#endif
