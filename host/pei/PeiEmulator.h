// The PEI Foundation emulator: one model of the PEI Foundation for every host use (native
// tests, the image runner, the users' program, fuzzers).
//
// It owns one arena of 32-bit addressable memory, obtained page-aligned, that holds:
//   - the system area: the services table, the word holding the services-table address (the
//     services pointer points at it), and a virtual IDT whose base - 4 holds the services
//     pointer; none of this moves;
//   - temporary RAM: the HOB list (PHIT first, the end marker last) with pool blocks as
//     memory-pool HOBs in it, the rest poisoned;
//   - room for memory migration: temporary RAM can be moved by any distance, up or down, that
//     keeps it inside the arena.
// Every pointer the emulator hands out is a real host address, so the module (native build)
// and the guest (image runner, which maps the arena at the same addresses) see the same
// numbers.
//
// Services are served by cdecl thunks in the services table that dispatch to the active
// emulator (Activate). Notification callbacks are invoked through a replaceable invoker, so the
// image runner can run callbacks that live in the guest.
#ifndef KOV_HOST_PEI_PEI_EMULATOR_H
#define KOV_HOST_PEI_PEI_EMULATOR_H

#include "firmware/foundation/PiTypes.h"
#include "host/cpu/HostCpuModel.h"
#include "host/pei/PlatformDevices.h"
#include "host/pei/VirtualClock.h"
#include "host/pei/VolumeStore.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kov::host {

// 605EA650-C65C-42E1-BA80-91A52AB618C6
constexpr EFI_GUID END_OF_PEI_PHASE_PPI_GUID = EFI_END_OF_PEI_PHASE_PPI_GUID;

enum class PeiService : unsigned {
  InstallPpi,
  LocatePpi,
  NotifyPpi,
  GetHobList,
  CreateHob,
  AllocatePool,
  FfsFindNextVolume,
  FfsFindNextFile,
  FfsFindSectionData,
  Count
};
const char *PeiServiceName(PeiService Service);

struct PeiEmulatorConfig {
  UINT32 TempRamSize = 256 * 1024;        // bytes of temporary RAM (multiple of 4096)
  UINT32 MigrationRoom = 4 * 1024 * 1024; // bytes of arena below and above temporary RAM
  UINT32 PoolCapacity = 0xFFFFFFFFu;      // pool bytes AllocatePool may hand out in all
  UINT8 PoisonByte = 0xFF;                // fill of free and vacated memory
  // In a build with AddressSanitizer: the window's free memory (everything outside the HOB
  // list, vacated bytes included) is poisoned for the sanitizer too, so a read or write of it
  // is reported at the instruction that makes it; FirstStrayByte then has nothing to find and
  // Reset poisons again only the list's last span. Only for hosts whose every access to the
  // arena is instrumented (the native module, not the image runner's guest, whose stores the
  // sanitizer does not see). Without AddressSanitizer it does nothing.
  bool WatchFreeMemory = false;
};

// One mapped region of the arena, for the image runner.
struct MemoryRegion {
  UINT32 Base;
  UINT32 Size;
  const char *Name;
};

// An installed PPI as the emulator records it.
struct InstalledPpi {
  const EFI_PEI_PPI_DESCRIPTOR *Descriptor;
};

// A registered notification as the emulator records it.
struct RegisteredNotify {
  const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor;
};

class PeiEmulator : public HostCpuModel {
public:
  explicit PeiEmulator(const PeiEmulatorConfig &Config = PeiEmulatorConfig());
  ~PeiEmulator() override;
  PeiEmulator(const PeiEmulator &) = delete;
  PeiEmulator &operator=(const PeiEmulator &) = delete;

  // Makes this the emulator that the services thunks and the host CPU backend serve.
  // The constructor activates; the destructor deactivates if still active.
  void Activate();
  static PeiEmulator *Active();

  // Returns the platform to the state construction left it in, on the same arena: the arena's
  // bytes, the HOB list, the services table, the clock (settings and counters), the pool and
  // its capacity, the counts, faults, PPI and notify records and the invoker are those of a
  // fresh emulator, which is then the active one. Only the system area and the part of the
  // window temporary RAM has occupied are written again, so a reset costs the size of
  // temporary RAM, not the arena's (a host that wrote elsewhere in the window itself must not
  // rely on it). Hosts that reuse one emulator for many runs (fuzzers) reset between runs.
  void Reset();

  // ---- The platform as the module sees it ------------------------------------------------
  const EFI_PEI_SERVICES **ServicesPointer() const; // what base - 4 of the IDT holds
  EFI_PEI_SERVICES *ServicesTable() const;          // the table of native thunks
  IA32_DESCRIPTOR Idtr() const;                     // base and limit of the virtual IDT
  // Replaces the services pointer stored below the IDT (the image runner installs a table of
  // guest trap stubs; tests check that a changed pointer is honoured). Null restores ours.
  void SetServicesPointer(const EFI_PEI_SERVICES **Pointer);

  // ---- Services (the thunks call these; hosts may call them directly) ---------------------
  // Every call counts (CallCount) and may meet an injected fault, whoever makes it.
  // InstallPpi: EFI_INVALID_PARAMETER for a null list or a descriptor without the PPI flag or
  //   GUID (nothing installed then). After the whole list is in, runs for each new PPI (in
  //   list order) every matching callback registered before the call (in registration
  //   order), through the invoker, with the services pointer that lies below the IDT; the
  //   callbacks' statuses are ignored. Callbacks may call every service again.
  // LocatePpi: the Instance-th PPI (0 = first) installed under Guid; EFI_NOT_FOUND (outputs
  //   untouched) when there is none; PpiDescriptor is optional.
  // NotifyPpi: EFI_INVALID_PARAMETER for a null list or a descriptor with neither notify flag,
  //   without a GUID, or a callback without a function (nothing registered then). Each new
  //   callback runs at once for every matching PPI already installed, in install order;
  //   dispatch-type descriptors are only recorded.
  // GetHobList: the PHIT; EFI_INVALID_PARAMETER for a null HobList.
  // CreateHob: EFI_INVALID_PARAMETER for Length < 8 or a null Hob; EFI_OUT_OF_RESOURCES when
  //   Length rounded up to 8 exceeds 0xFFF8 or the HOB does not fit the free memory. The data
  //   bytes are left as they were (poisoned).
  // AllocatePool: a memory-pool HOB holding Size bytes (left poisoned); EFI_OUT_OF_RESOURCES
  //   when the HOB would exceed 0xFFF8 bytes, free memory or the pool capacity.
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *PpiList);
  EFI_STATUS LocatePpi(const EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                       VOID **Ppi);
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
  EFI_STATUS GetHobList(VOID **HobList);
  EFI_STATUS CreateHob(UINT16 Type, UINT16 Length, VOID **Hob);
  EFI_STATUS AllocatePool(UINTN Size, VOID **Buffer);
  // The FFS services over the volumes given with AddVolume (VolumeStore.h has each status):
  // handles are the addresses of volume and file headers.
  EFI_STATUS FfsFindNextVolume(UINTN Instance, EFI_PEI_FV_HANDLE *VolumeHandle);
  EFI_STATUS FfsFindNextFile(EFI_FV_FILETYPE SearchType, EFI_PEI_FV_HANDLE VolumeHandle,
                             EFI_PEI_FILE_HANDLE *FileHandle);
  EFI_STATUS FfsFindSectionData(EFI_SECTION_TYPE SectionType, EFI_PEI_FILE_HANDLE FileHandle,
                                VOID **SectionData);

  // ---- Firmware volumes -------------------------------------------------------------------
  // Gives the Foundation a firmware volume (VolumeStore::Add has the placement rules and the
  // statuses); volumes are found by FfsFindNextVolume in the order they were added. Not a
  // service call. The image runner maps every volume as code, read and execute only.
  EFI_STATUS AddVolume(const std::vector<UINT8> &Volume, UINT32 PreferredBase,
                       const VolumeRelocator &Relocate, EFI_PEI_FV_HANDLE *Handle,
                       std::string &Error);
  std::vector<InstalledVolume> Volumes() const;
  const VolumeStore &VolumeFiles() const;

  // ---- Platform events --------------------------------------------------------------------
  // Moves temporary RAM (HOB list and pool) by Distance bytes (overlap allowed), converts the
  // emulator's own records that point into the moved range, and poisons the vacated bytes.
  // Only the HOB list is copied: free memory holds the poison at either place (a byte written
  // there by no service stays where it was; FirstStrayByte finds it).
  // Converted: the address of every recorded PPI and notify descriptor that lay in the range,
  // and, inside each such descriptor (at its new place), its Guid and Ppi/Notify fields when
  // they pointed into the range; the PHIT's address fields. Descriptors outside the range are
  // never written. Distance is measured from the current place; it is not a service call (no
  // count, no fault). Returns EFI_INVALID_PARAMETER, with nothing moved, when the new place
  // would leave the movable window, or Distance is 0 or not a multiple of 8 (HOBs are 8-byte
  // aligned and must stay so).
  EFI_STATUS Migrate(INT64 Distance);
  // Installs the End of PEI Phase PPI (the emulator's own descriptor, in the system area,
  // interface null) through InstallPpi, so it counts as an InstallPpi call and meets its
  // faults; returns InstallPpi's status.
  EFI_STATUS SignalEndOfPei();
  // Installs the memory-discovered PPI (F894643D-C449-42D1-8EA8-85BDD8C65BDE; the emulator's
  // own descriptor, interface null) through InstallPpi, as a real Foundation does once
  // permanent memory is installed and temporary RAM has moved: call it after Migrate.
  EFI_STATUS SignalMemoryDiscovered();

  // ---- Fault injection ----------------------------------------------------------------------
  // The Nth call (1 = the next one) of Service from now returns Status without doing
  // anything when Status is an error; when Status is a warning, the call does its work and
  // returns Status (or its own error, should the work fail). Several faults may be armed at
  // once; Nth = 0 arms nothing. Each armed fault fires once.
  void InjectFault(PeiService Service, unsigned Nth, EFI_STATUS Status);
  void ClearFaults();
  unsigned CallCount(PeiService Service) const; // calls made since construction
  // Every service's count at once, indexed by PeiService (Count entries): a host that checks
  // them all after every step reads them without a call per service.
  const unsigned *CallCounts() const;
  // Called at the start of every service call, before a fault is applied, with the service:
  // lets a test see the platform's state at the moment the module calls (what it wrote before
  // InstallPpi or NotifyPpi, say). It may read the platform but must not call a service.
  // Empty removes the observer.
  using ServiceObserver = std::function<void(PeiService Service)>;
  void SetServiceObserver(ServiceObserver Observer);

  // ---- Notification callbacks ---------------------------------------------------------------
  using NotifyInvoker = std::function<EFI_STATUS(
      EFI_PEIM_NOTIFY_ENTRY_POINT Notify, const EFI_PEI_SERVICES **PeiServices,
      const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi)>;
  // Replaces how callbacks are called (default: a native call). Empty restores the default.
  void SetNotifyInvoker(NotifyInvoker Invoker);

  // ---- Inspection -------------------------------------------------------------------------
  VOID *HobListStart() const; // the PHIT HOB
  // What the image runner maps: the system area ("system") and the movable window
  // ("memory"); page-aligned, not overlapping, together the whole arena.
  std::vector<MemoryRegion> Regions() const;
  UINT32 ArenaBase() const;
  UINT32 ArenaSize() const;
  // The movable window: temporary RAM may be migrated anywhere inside it.
  UINT32 WindowBase() const;
  UINT32 WindowSize() const;
  UINT32 TempRamBase() const; // current place of temporary RAM
  UINT32 TempRamSize() const;
  bool InTempRam(const void *Address) const;
  // Pool handed out so far: the sum of the Size arguments of successful AllocatePool calls
  // (the rounding to 8 and the HOB headers not included). A call that would take it over the
  // capacity fails with EFI_OUT_OF_RESOURCES.
  UINT32 PoolBytesUsed() const;
  void SetPoolCapacity(UINT32 Bytes);
  UINT8 PoisonByte() const;
  const std::vector<InstalledPpi> &Ppis() const;
  const std::vector<RegisteredNotify> &Notifies() const;
  // Bytes of the HOB list from the PHIT through the end marker, as they stand now.
  std::vector<UINT8> HobListBytes() const;
  // True when free memory is poisoned for AddressSanitizer (WatchFreeMemory in a build with it).
  bool WatchesFreeMemory() const;
  // The lowest address that temporary RAM has covered since construction or Reset, outside
  // the HOB list as it stands, that no longer holds the poison: a write into free memory or
  // left behind by a move. None when every such byte is intact.
  std::optional<UINT32> FirstStrayByte() const;
  VirtualClock &Clock();
  // The I/O devices behind every port but the PM timer's (CMOS, PCI configuration, fw_cfg,
  // the debug console, plain ports); Reset returns them to their state after construction.
  PlatformDevices &Devices();

  // ---- HostCpuModel (the virtual clock and the IDT register) --------------------------------
  IA32_DESCRIPTOR ReadIdtr() override;
  UINT64 ReadTimeStampCounter() override;
  // Port 0x508 is the clock's PM timer (a narrower read gives its low bits); every other port
  // is the devices', each access charged to the clock like a PM timer read (or write).
  UINT32 ReadPort32(UINT16 Port) override;
  UINT32 ReadPort(UINT16 Port, UINT32 Width) override;
  void WritePort(UINT16 Port, UINT32 Width, UINT32 Value) override;
  void Pause() override;
  void DisableInterrupts() override;
  void EnableInterrupts() override;
  bool InterruptsEnabled() override;

private:
  struct Impl;
  Impl *Self;
};

} // namespace kov::host

#endif
