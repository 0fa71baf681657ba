#include "host/pei/PeiEmulator.h"

#include "host/support/HostPages.h"

#include <sys/mman.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOV_PEI_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KOV_PEI_ASAN)
#define KOV_PEI_ASAN 1
#endif
#if KOV_PEI_ASAN
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace kov::host {
namespace {

constexpr UINT32 PAGE_SIZE = 4096;
constexpr UINT32 MAX_HOB_LENGTH = 0xFFF8;
constexpr UINT32 HOB_HEADER_SIZE = sizeof(EFI_HOB_GENERIC_HEADER);
constexpr UINT32 PHIT_SIZE = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
constexpr UINT32 EFI_HOB_HANDOFF_TABLE_VERSION = 0x0009;
constexpr UINT32 PEI_SERVICES_REVISION = (1u << 16) | 70u;
// A descriptor list longer than this is taken as unterminated.
constexpr size_t MAX_DESCRIPTORS_PER_LIST = 4096;

// The system area: one page at the start of the arena that never moves.
constexpr UINT32 SYSTEM_AREA_SIZE = PAGE_SIZE;
// The zone the arena is taken from: free in every 32-bit process here, the sanitizers' shadow
// memory included (it ends at 0x40000000), and below the executable.
constexpr UINT32 ARENA_ZONE_BASE = 0x40000000;
constexpr UINT32 ARENA_ZONE_LIMIT = 0x56000000;
constexpr UINT32 SERVICES_TABLE_OFFSET = 0x000;
constexpr UINT32 TABLE_WORD_OFFSET = 0x060; // holds the services table's address
constexpr UINT32 END_OF_PEI_GUID_OFFSET = 0x070;
constexpr UINT32 END_OF_PEI_DESCRIPTOR_OFFSET = 0x080;
constexpr UINT32 MEMORY_DISCOVERED_GUID_OFFSET = 0x090;
constexpr UINT32 MEMORY_DISCOVERED_DESCRIPTOR_OFFSET = 0x0A0;
// F894643D-C449-42D1-8EA8-85BDD8C65BDE: permanent memory installed.
constexpr EFI_GUID MEMORY_DISCOVERED_PPI_GUID = {
    0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};
constexpr UINT32 IDT_OFFSET = 0x800; // 256 gates of 8 bytes fill the page's upper half
constexpr UINT32 IDT_GATES = 256;
constexpr UINT16 IDT_LIMIT = IDT_GATES * 8 - 1;
static_assert(SERVICES_TABLE_OFFSET + sizeof(EFI_PEI_SERVICES) <= TABLE_WORD_OFFSET, "layout");
static_assert(END_OF_PEI_DESCRIPTOR_OFFSET + sizeof(EFI_PEI_PPI_DESCRIPTOR) <=
                  MEMORY_DISCOVERED_GUID_OFFSET,
              "layout");
static_assert(MEMORY_DISCOVERED_DESCRIPTOR_OFFSET + sizeof(EFI_PEI_PPI_DESCRIPTOR) <= IDT_OFFSET - 4,
              "layout");
static_assert(IDT_OFFSET + IDT_GATES * 8 == SYSTEM_AREA_SIZE, "layout");

PeiEmulator *ActiveEmulator = nullptr;

UINT32 AddressOf(const void *Pointer) {
  return static_cast<UINT32>(reinterpret_cast<UINTN>(Pointer));
}

template <typename T>
T *PointerTo(UINT32 Address) {
  return reinterpret_cast<T *>(static_cast<UINTN>(Address));
}

// A 32-bit word at any address, loaded or stored in place: under AddressSanitizer a copy
// through memcpy is a call of its checked memcpy, and these run on every service call.
using AnyWord = UINT32 __attribute__((may_alias, aligned(1)));

UINT32 ReadWord(UINT32 Address) {
  return *PointerTo<const AnyWord>(Address);
}

void WriteWord(UINT32 Address, UINT32 Value) {
  *PointerTo<AnyWord>(Address) = Value;
}

// The emulator's own move of the HOB list inside its arena, overlapping or not. Its bounds are
// the emulator's (the list through its end marker), so under AddressSanitizer it goes to the C
// library's memmove directly: the sanitizer's range checks of the list (and the scratch copy
// an overlapping move took before) were most of a migration's cost, and its own memmove moves
// byte by byte.
void MoveInArena(void *To, const void *From, size_t Bytes) {
#if KOV_PEI_ASAN
  using MOVE = void *(*)(void *, const void *, size_t);
  static const MOVE LibraryMove = [] {
    void *Found = dlsym(RTLD_NEXT, "memmove");
    return Found != nullptr ? reinterpret_cast<MOVE>(Found) : static_cast<MOVE>(std::memmove);
  }();
  LibraryMove(To, From, Bytes);
#else
  std::memmove(To, From, Bytes);
#endif
}

// A GUID's value as a key of the records' indexes. Compared word by word rather than through
// memcmp, which the fuzzers intercept and would take the emulator's comparisons for the
// module's.
struct GuidKey {
  UINT32 Words[4];
  explicit GuidKey(const EFI_GUID *Guid) {
    const AnyWord *From = reinterpret_cast<const AnyWord *>(Guid);
    Words[0] = From[0];
    Words[1] = From[1];
    Words[2] = From[2];
    Words[3] = From[3];
  }
  bool operator==(const GuidKey &Other) const {
    return ((Words[0] ^ Other.Words[0]) | (Words[1] ^ Other.Words[1]) |
            (Words[2] ^ Other.Words[2]) | (Words[3] ^ Other.Words[3])) == 0;
  }
};

bool SameGuid(const EFI_GUID *Left, const EFI_GUID *Right) {
  return GuidKey(Left) == GuidKey(Right);
}
struct GuidKeyHash {
  size_t operator()(const GuidKey &Key) const {
    return Key.Words[0] ^ (Key.Words[1] * 0x9E3779B9u) ^ (Key.Words[2] * 0x85EBCA6Bu) ^
           (Key.Words[3] * 0xC2B2AE35u);
  }
};
// Positions in a record list of the records made under one GUID, in the order they were made.
using GuidIndex = std::unordered_map<GuidKey, std::vector<size_t>, GuidKeyHash>;

PeiEmulator &Served(const char *Service) {
  PeiEmulator *Emulator = PeiEmulator::Active();
  if (Emulator == nullptr) {
    std::fprintf(stderr, "PEI services: %s called with no active PEI emulator\n", Service);
    std::abort();
  }
  return *Emulator;
}

EFI_STATUS EFIAPI ThunkInstallPpi(const EFI_PEI_SERVICES **, const EFI_PEI_PPI_DESCRIPTOR *List) {
  return Served("InstallPpi").InstallPpi(List);
}

EFI_STATUS EFIAPI ThunkLocatePpi(const EFI_PEI_SERVICES **, const EFI_GUID *Guid, UINTN Instance,
                                 EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi) {
  return Served("LocatePpi").LocatePpi(Guid, Instance, PpiDescriptor, Ppi);
}

EFI_STATUS EFIAPI ThunkNotifyPpi(const EFI_PEI_SERVICES **, const EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  return Served("NotifyPpi").NotifyPpi(List);
}

EFI_STATUS EFIAPI ThunkGetHobList(const EFI_PEI_SERVICES **, VOID **HobList) {
  return Served("GetHobList").GetHobList(HobList);
}

EFI_STATUS EFIAPI ThunkCreateHob(const EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length,
                                 VOID **Hob) {
  return Served("CreateHob").CreateHob(Type, Length, Hob);
}

EFI_STATUS EFIAPI ThunkAllocatePool(const EFI_PEI_SERVICES **, UINTN Size, VOID **Buffer) {
  return Served("AllocatePool").AllocatePool(Size, Buffer);
}

EFI_STATUS EFIAPI ThunkFfsFindNextVolume(const EFI_PEI_SERVICES **, UINTN Instance,
                                         EFI_PEI_FV_HANDLE *VolumeHandle) {
  return Served("FfsFindNextVolume").FfsFindNextVolume(Instance, VolumeHandle);
}

EFI_STATUS EFIAPI ThunkFfsFindNextFile(const EFI_PEI_SERVICES **, EFI_FV_FILETYPE SearchType,
                                       EFI_PEI_FV_HANDLE VolumeHandle,
                                       EFI_PEI_FILE_HANDLE *FileHandle) {
  return Served("FfsFindNextFile").FfsFindNextFile(SearchType, VolumeHandle, FileHandle);
}

EFI_STATUS EFIAPI ThunkFfsFindSectionData(const EFI_PEI_SERVICES **, EFI_SECTION_TYPE SectionType,
                                          EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData) {
  return Served("FfsFindSectionData").FfsFindSectionData(SectionType, FileHandle, SectionData);
}

// The slots of services the module never calls: reaching one is a fault.
EFI_STATUS EFIAPI ThunkNotProvided() {
  std::fprintf(stderr, "PEI services: a service the emulator does not provide was called\n");
  std::abort();
}

VOID *NotProvided() {
  return reinterpret_cast<VOID *>(&ThunkNotProvided);
}

[[noreturn]] void ConfigurationFault(const char *What) {
  std::fprintf(stderr, "PEI emulator: %s\n", What);
  std::abort();
}

struct ArmedFault {
  unsigned AtCall;
  EFI_STATUS Status;
};

} // namespace

const char *PeiServiceName(PeiService Service) {
  switch (Service) {
  case PeiService::InstallPpi:
    return "InstallPpi";
  case PeiService::LocatePpi:
    return "LocatePpi";
  case PeiService::NotifyPpi:
    return "NotifyPpi";
  case PeiService::GetHobList:
    return "GetHobList";
  case PeiService::CreateHob:
    return "CreateHob";
  case PeiService::AllocatePool:
    return "AllocatePool";
  case PeiService::FfsFindNextVolume:
    return "FfsFindNextVolume";
  case PeiService::FfsFindNextFile:
    return "FfsFindNextFile";
  case PeiService::FfsFindSectionData:
    return "FfsFindSectionData";
  case PeiService::Count:
    break;
  }
  return "?";
}

struct PeiEmulator::Impl {
  PeiEmulatorConfig Config;
  UINT32 Arena = 0; // base address of the mapping
  UINT32 ArenaBytes = 0;
  UINT32 Window = 0; // the movable window: [Window, Window + WindowBytes)
  UINT32 WindowBytes = 0;
  UINT32 TempBase = 0; // temporary RAM: [TempBase, TempBase + TempBytes)
  UINT32 TempBytes = 0;
  UINT32 EndOffset = 0; // the end marker's offset from TempBase
  UINT32 HomeBase = 0;  // where temporary RAM lies after construction and Reset
  // Every place temporary RAM has occupied since construction or Reset lies inside
  // [TouchedLow, TouchedHigh): the only part of the window a reset has to poison again.
  UINT32 TouchedLow = 0;
  UINT32 TouchedHigh = 0;
  UINT32 PoolUsed = 0;
  UINT32 PoolCapacity = 0;
  std::vector<InstalledPpi> Ppis;
  std::vector<RegisteredNotify> Notifies;
  // The descriptors a migration moves: the PPIs', the notifications', then both in order.
  std::vector<UINT32> MovedPpis;
  std::vector<UINT32> MovedNotifies;
  std::vector<UINT32> Moved;
  // The records by the value of their GUID when they were made, so that a lookup or a
  // dispatch visits only the records of its GUID (a GUID's value never changes: migration
  // moves where it lies, not what it holds).
  GuidIndex PpisByGuid;
  GuidIndex NotifiesByGuid;
  VirtualClock Clock;
  PlatformDevices Devices;
  VolumeStore Volumes;
  NotifyInvoker Invoker;
  ServiceObserver Observer;
  unsigned Calls[static_cast<unsigned>(PeiService::Count)] = {};
  std::vector<ArmedFault> Faults[static_cast<unsigned>(PeiService::Count)];

  UINT32 System(UINT32 Offset) const { return Arena + Offset; }
  UINT32 Idt() const { return System(IDT_OFFSET); }

  // What the current call of Service meets: found is true when an armed fault fires now.
  struct ServiceGate {
    bool Found;
    EFI_STATUS Status;
    bool Fails() const { return Found && EFI_ERROR(Status); }
    // The result of a call that did its work with result Work.
    EFI_STATUS Finish(EFI_STATUS Work) const {
      return Found && Status != EFI_SUCCESS && !EFI_ERROR(Work) ? Status : Work;
    }
  };

  ServiceGate Enter(PeiService Service) {
    if (Observer) {
      Observer(Service);
    }
    const unsigned Index = static_cast<unsigned>(Service);
    const unsigned Call = ++Calls[Index];
    ServiceGate Gate = {false, EFI_SUCCESS};
    std::vector<ArmedFault> &Armed = Faults[Index];
    for (size_t Slot = 0; Slot < Armed.size();) {
      if (Armed[Slot].AtCall == Call && !Gate.Found) {
        Gate = {true, Armed[Slot].Status};
      }
      if (Armed[Slot].AtCall <= Call) {
        Armed.erase(Armed.begin() + static_cast<ptrdiff_t>(Slot));
      } else {
        Slot++;
      }
    }
    return Gate;
  }

  void WritePhit() {
    EFI_HOB_HANDOFF_INFO_TABLE Phit;
    Phit.Header.HobType = EFI_HOB_TYPE_HANDOFF;
    Phit.Header.HobLength = static_cast<UINT16>(PHIT_SIZE);
    Phit.Header.Reserved = 0;
    Phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
    Phit.BootMode = 0;
    Phit.EfiMemoryTop = static_cast<UINT64>(TempBase) + TempBytes;
    Phit.EfiMemoryBottom = TempBase;
    Phit.EfiFreeMemoryTop = static_cast<UINT64>(TempBase) + TempBytes;
    Phit.EfiFreeMemoryBottom = static_cast<UINT64>(TempBase) + EndOffset + HOB_HEADER_SIZE;
    Phit.EfiEndOfHobList = static_cast<UINT64>(TempBase) + EndOffset;
    std::memcpy(PointerTo<void>(TempBase), &Phit, sizeof(Phit));
  }

  // Free memory seen by AddressSanitizer (WatchFreeMemory): Expose makes a range usable before
  // the list grows into it or moves onto it, Hide poisons it again once it is free.
  bool Watching() const {
#if KOV_PEI_ASAN
    return Config.WatchFreeMemory;
#else
    return false;
#endif
  }
  void Expose(UINT32 Begin, UINT32 Bytes) const {
#if KOV_PEI_ASAN
    if (Watching()) {
      ASAN_UNPOISON_MEMORY_REGION(PointerTo<void>(Begin), Bytes);
    }
#else
    (void)Begin;
    (void)Bytes;
#endif
  }
  void Hide(UINT32 Begin, UINT32 Bytes) const {
#if KOV_PEI_ASAN
    if (Watching()) {
      ASAN_POISON_MEMORY_REGION(PointerTo<void>(Begin), Bytes);
    }
#else
    (void)Begin;
    (void)Bytes;
#endif
  }

  void WriteHobHeader(UINT32 Address, UINT16 Type, UINT16 Length) {
    EFI_HOB_GENERIC_HEADER Header;
    Header.HobType = Type;
    Header.HobLength = Length;
    Header.Reserved = 0;
    std::memcpy(PointerTo<void>(Address), &Header, sizeof(Header));
  }

  // Appends a HOB of Length bytes (a multiple of 8, at most MAX_HOB_LENGTH) where the end
  // marker is, with a new end marker after it.
  EFI_STATUS AppendHob(UINT16 Type, UINT32 Length, UINT32 *Address) {
    const UINT64 NewEnd = static_cast<UINT64>(EndOffset) + Length;
    if (NewEnd + HOB_HEADER_SIZE > TempBytes) {
      return EFI_OUT_OF_RESOURCES;
    }
    *Address = TempBase + EndOffset;
    Expose(TempBase + EndOffset + HOB_HEADER_SIZE, Length);
    WriteHobHeader(*Address, Type, static_cast<UINT16>(Length));
    EndOffset = static_cast<UINT32>(NewEnd);
    WriteHobHeader(TempBase + EndOffset, EFI_HOB_TYPE_END_OF_HOB_LIST,
                   static_cast<UINT16>(HOB_HEADER_SIZE));
    // Only the PHIT's two fields that follow the list's end change.
    EFI_HOB_HANDOFF_INFO_TABLE *const Phit = PointerTo<EFI_HOB_HANDOFF_INFO_TABLE>(TempBase);
    Phit->EfiFreeMemoryBottom = static_cast<UINT64>(TempBase) + EndOffset + HOB_HEADER_SIZE;
    Phit->EfiEndOfHobList = static_cast<UINT64>(TempBase) + EndOffset;
    return EFI_SUCCESS;
  }

  // Everything but the arena's poison as construction leaves it: the system area, an empty
  // HOB list at the home place of temporary RAM, and no records, counts, faults or pool.
  void Initialize() {
    TempBase = HomeBase;
    TouchedLow = HomeBase;
    TouchedHigh = HomeBase + TempBytes;
    PoolUsed = 0;
    PoolCapacity = Config.PoolCapacity;
    Ppis.clear();
    Notifies.clear();
    // The indexes keep their entries, emptied, from run to run: a reset platform allocates
    // nothing again for a GUID it has seen (a fuzzer's GUIDs come from small tables). An
    // empty entry finds nothing, as a missing one does; past 256 GUIDs they start afresh.
    for (GuidIndex *Index : {&PpisByGuid, &NotifiesByGuid}) {
      if (Index->size() > 256) {
        Index->clear();
      }
      for (auto &Entry : *Index) {
        Entry.second.clear();
      }
    }
    Observer = nullptr;
    // Copied from a clock made once: making a new one allocates (its script is a std::deque),
    // and a fuzzer resets for every input.
    static const VirtualClock NewClock;
    Clock = NewClock;
    Devices.Reset();
    for (unsigned Index = 0; Index < static_cast<unsigned>(PeiService::Count); Index++) {
      Calls[Index] = 0;
      Faults[Index].clear();
    }

    // The system area.
    EFI_PEI_SERVICES *Table = PointerTo<EFI_PEI_SERVICES>(System(SERVICES_TABLE_OFFSET));
    std::memset(Table, 0, sizeof(*Table));
    Table->Hdr.Signature = PEI_SERVICES_SIGNATURE;
    Table->Hdr.Revision = PEI_SERVICES_REVISION;
    Table->Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
    Table->InstallPpi = ThunkInstallPpi;
    Table->ReInstallPpi = NotProvided();
    Table->LocatePpi = ThunkLocatePpi;
    Table->NotifyPpi = ThunkNotifyPpi;
    Table->GetBootMode = NotProvided();
    Table->SetBootMode = NotProvided();
    Table->GetHobList = ThunkGetHobList;
    Table->CreateHob = ThunkCreateHob;
    Table->FfsFindNextVolume = ThunkFfsFindNextVolume;
    Table->FfsFindNextFile = ThunkFfsFindNextFile;
    Table->FfsFindSectionData = ThunkFfsFindSectionData;
    Table->InstallPeiMemory = NotProvided();
    Table->AllocatePages = NotProvided();
    Table->AllocatePool = ThunkAllocatePool;
    Table->CopyMem = NotProvided();
    Table->SetMem = NotProvided();
    WriteWord(System(TABLE_WORD_OFFSET), AddressOf(Table));
    std::memcpy(PointerTo<void>(System(END_OF_PEI_GUID_OFFSET)), &END_OF_PEI_PHASE_PPI_GUID,
                sizeof(EFI_GUID));
    EFI_PEI_PPI_DESCRIPTOR EndOfPei;
    EndOfPei.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    EndOfPei.Guid = PointerTo<const EFI_GUID>(System(END_OF_PEI_GUID_OFFSET));
    EndOfPei.Ppi = nullptr;
    std::memcpy(PointerTo<void>(System(END_OF_PEI_DESCRIPTOR_OFFSET)), &EndOfPei,
                sizeof(EndOfPei));
    std::memcpy(PointerTo<void>(System(MEMORY_DISCOVERED_GUID_OFFSET)),
                &MEMORY_DISCOVERED_PPI_GUID, sizeof(EFI_GUID));
    EFI_PEI_PPI_DESCRIPTOR MemoryDiscovered = EndOfPei;
    MemoryDiscovered.Guid = PointerTo<const EFI_GUID>(System(MEMORY_DISCOVERED_GUID_OFFSET));
    std::memcpy(PointerTo<void>(System(MEMORY_DISCOVERED_DESCRIPTOR_OFFSET)), &MemoryDiscovered,
                sizeof(MemoryDiscovered));
    std::memset(PointerTo<void>(Idt()), 0, IDT_GATES * 8); // not-present gates
    WriteWord(Idt() - 4, System(TABLE_WORD_OFFSET)); // our own services pointer

    // The HOB list: the PHIT, then the end marker.
    EndOffset = PHIT_SIZE;
    Expose(TempBase, PHIT_SIZE + HOB_HEADER_SIZE);
    WriteHobHeader(TempBase + EndOffset, EFI_HOB_TYPE_END_OF_HOB_LIST,
                         static_cast<UINT16>(HOB_HEADER_SIZE));
    WritePhit();
  }

  // Checks a descriptor list and returns how many descriptors it holds (0: invalid). Each
  // descriptor needs a GUID and a flag of Required; callbacks need a function.
  static size_t ListLength(const EFI_PEI_PPI_DESCRIPTOR *List, UINTN Required) {
    if (List == nullptr) {
      return 0;
    }
    for (size_t Count = 0; Count < MAX_DESCRIPTORS_PER_LIST; Count++) {
      const EFI_PEI_PPI_DESCRIPTOR &Descriptor = List[Count];
      if ((Descriptor.Flags & Required) == 0 || Descriptor.Guid == nullptr) {
        return 0;
      }
      if ((Required & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) != 0 &&
          (Descriptor.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0 &&
          Descriptor.Ppi == nullptr) {
        return 0;
      }
      if ((Descriptor.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
        return Count + 1;
      }
    }
    return 0;
  }
};

// ---- Construction -----------------------------------------------------------------------------

PeiEmulator::PeiEmulator(const PeiEmulatorConfig &Config) : Self(new Impl) {
  Self->Config = Config;
  const UINT64 TempBytes = (static_cast<UINT64>(Config.TempRamSize) + 7) & ~7ull;
  if (TempBytes < PHIT_SIZE + HOB_HEADER_SIZE) {
    ConfigurationFault("temporary RAM too small for a HOB list");
  }
  const UINT64 WindowBytes = 2ull * Config.MigrationRoom + TempBytes;
  const UINT64 ArenaBytes = (SYSTEM_AREA_SIZE + WindowBytes + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1ull);
  if (ArenaBytes > 0x80000000ull) {
    ConfigurationFault("arena larger than 2 GiB");
  }
  // The arena lies at the first free pages of a fixed zone, so that temporary RAM, the HOB
  // list and every pointer into them are the same numbers on every run of the same boot.
  void *Mapping =
      support::MapFirstFree(ARENA_ZONE_BASE, ARENA_ZONE_LIMIT, static_cast<UINT32>(ArenaBytes));
  if (Mapping == nullptr) {
    ConfigurationFault("cannot map the arena");
  }
  Self->Arena = AddressOf(Mapping);
  Self->ArenaBytes = static_cast<UINT32>(ArenaBytes);
  Self->Window = Self->Arena + SYSTEM_AREA_SIZE;
  Self->WindowBytes = static_cast<UINT32>(WindowBytes);
  Self->TempBytes = static_cast<UINT32>(TempBytes);
  Self->HomeBase = Self->Window + Config.MigrationRoom;
  std::memset(Mapping, Config.PoisonByte, Self->ArenaBytes);
  Self->Hide(Self->Window, Self->WindowBytes);

  Self->Initialize();
  SetNotifyInvoker(nullptr);
  Activate();
}

PeiEmulator::~PeiEmulator() {
  if (ActiveEmulator == this) {
    ActiveEmulator = nullptr;
  }
  if (GetHostCpuModel() == this) {
    SetHostCpuModel(nullptr);
  }
  // The pages may be mapped again for something else: nothing of the arena stays poisoned.
  Self->Expose(Self->Window, Self->WindowBytes);
  munmap(PointerTo<void>(Self->Arena), Self->ArenaBytes);
  delete Self;
}

void PeiEmulator::Activate() {
  ActiveEmulator = this;
  SetHostCpuModel(this);
}

void PeiEmulator::Reset() {
  // Temporary RAM never left [TouchedLow, TouchedHigh), and nothing else in the window is
  // handed out: poisoning that range and the system area again restores every byte.
  std::memset(PointerTo<void>(Self->Arena), Self->Config.PoisonByte, SYSTEM_AREA_SIZE);
  if (Self->Watching()) {
    // Free memory was poisoned for the sanitizer all along: nothing wrote it unreported, so
    // only the list holds anything but the poison.
    const UINT32 Used = Self->EndOffset + HOB_HEADER_SIZE;
    std::memset(PointerTo<void>(Self->TempBase), Self->Config.PoisonByte, Used);
    Self->Hide(Self->TempBase, Used);
  } else {
    std::memset(PointerTo<void>(Self->TouchedLow), Self->Config.PoisonByte,
                Self->TouchedHigh - Self->TouchedLow);
  }
  Self->Initialize();
  SetNotifyInvoker(nullptr);
  Activate();
}

PeiEmulator *PeiEmulator::Active() {
  return ActiveEmulator;
}

// ---- The platform as the module sees it -------------------------------------------------------

const EFI_PEI_SERVICES **PeiEmulator::ServicesPointer() const {
  return PointerTo<const EFI_PEI_SERVICES *>(ReadWord(Self->Idt() - 4));
}

EFI_PEI_SERVICES *PeiEmulator::ServicesTable() const {
  return PointerTo<EFI_PEI_SERVICES>(Self->System(SERVICES_TABLE_OFFSET));
}

IA32_DESCRIPTOR PeiEmulator::Idtr() const {
  IA32_DESCRIPTOR Idtr;
  Idtr.Limit = IDT_LIMIT;
  Idtr.Base = Self->Idt();
  return Idtr;
}

void PeiEmulator::SetServicesPointer(const EFI_PEI_SERVICES **Pointer) {
  const UINT32 Value = Pointer != nullptr ? AddressOf(Pointer) : Self->System(TABLE_WORD_OFFSET);
  WriteWord(Self->Idt() - 4, Value);
}

// ---- Services ---------------------------------------------------------------------------------

EFI_STATUS PeiEmulator::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  const Impl::ServiceGate Gate = Self->Enter(PeiService::InstallPpi);
  if (Gate.Fails()) {
    return Gate.Status;
  }
  const size_t Count = Impl::ListLength(PpiList, EFI_PEI_PPI_DESCRIPTOR_PPI);
  if (Count == 0) {
    return Gate.Finish(EFI_INVALID_PARAMETER);
  }
  const size_t First = Self->Ppis.size();
  for (size_t Index = 0; Index < Count; Index++) {
    Self->PpisByGuid[GuidKey(PpiList[Index].Guid)].push_back(Self->Ppis.size());
    Self->Ppis.push_back({PpiList + Index});
  }
  // Notifications registered from here on (inside a callback) have already run for every
  // PPI of this list when they were registered, so only the earlier ones are visited. The
  // records may grow while a callback runs: they are read by index each time.
  const size_t NotifyCount = Self->Notifies.size();
  for (size_t Index = First; Index < First + Count; Index++) {
    const auto Waiting = Self->NotifiesByGuid.find(GuidKey(Self->Ppis[Index].Descriptor->Guid));
    if (Waiting == Self->NotifiesByGuid.end()) {
      continue;
    }
    // A reference to the list stays valid when a callback adds to the index.
    const std::vector<size_t> &Slots = Waiting->second;
    for (size_t Position = 0; Position < Slots.size(); Position++) {
      const size_t Slot = Slots[Position];
      if (Slot >= NotifyCount) {
        break;
      }
      const EFI_PEI_NOTIFY_DESCRIPTOR *Notify = Self->Notifies[Slot].Descriptor;
      const EFI_PEI_PPI_DESCRIPTOR *Ppi = Self->Ppis[Index].Descriptor;
      if ((Notify->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0 &&
          SameGuid(Notify->Guid, Ppi->Guid)) {
        Self->Invoker(Notify->Notify, ServicesPointer(), Notify, Ppi->Ppi);
      }
    }
  }
  return Gate.Finish(EFI_SUCCESS);
}

EFI_STATUS PeiEmulator::LocatePpi(const EFI_GUID *Guid, UINTN Instance,
                                  EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi) {
  const Impl::ServiceGate Gate = Self->Enter(PeiService::LocatePpi);
  if (Gate.Fails()) {
    return Gate.Status;
  }
  if (Guid == nullptr || Ppi == nullptr) {
    return Gate.Finish(EFI_INVALID_PARAMETER);
  }
  const auto Installed = Self->PpisByGuid.find(GuidKey(Guid));
  if (Installed == Self->PpisByGuid.end() || Instance >= Installed->second.size()) {
    return Gate.Finish(EFI_NOT_FOUND);
  }
  const InstalledPpi &Record = Self->Ppis[Installed->second[Instance]];
  if (PpiDescriptor != nullptr) {
    *PpiDescriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(Record.Descriptor);
  }
  *Ppi = Record.Descriptor->Ppi;
  return Gate.Finish(EFI_SUCCESS);
}

EFI_STATUS PeiEmulator::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  const Impl::ServiceGate Gate = Self->Enter(PeiService::NotifyPpi);
  if (Gate.Fails()) {
    return Gate.Status;
  }
  const size_t Count =
      Impl::ListLength(reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR *>(NotifyList),
                       EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES);
  if (Count == 0) {
    return Gate.Finish(EFI_INVALID_PARAMETER);
  }
  const size_t First = Self->Notifies.size();
  for (size_t Index = 0; Index < Count; Index++) {
    Self->NotifiesByGuid[GuidKey(NotifyList[Index].Guid)].push_back(Self->Notifies.size());
    Self->Notifies.push_back({NotifyList + Index});
  }
  // PPIs installed from here on (inside a callback) run these notifications inside their own
  // InstallPpi, so only the PPIs installed before are visited.
  const size_t PpiCount = Self->Ppis.size();
  for (size_t Index = First; Index < First + Count; Index++) {
    const auto Installed = Self->PpisByGuid.find(GuidKey(Self->Notifies[Index].Descriptor->Guid));
    if (Installed == Self->PpisByGuid.end()) {
      continue;
    }
    const std::vector<size_t> &Slots = Installed->second;
    for (size_t Position = 0; Position < Slots.size(); Position++) {
      const size_t Slot = Slots[Position];
      if (Slot >= PpiCount) {
        break;
      }
      const EFI_PEI_NOTIFY_DESCRIPTOR *Notify = Self->Notifies[Index].Descriptor;
      const EFI_PEI_PPI_DESCRIPTOR *Ppi = Self->Ppis[Slot].Descriptor;
      if ((Notify->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0 &&
          SameGuid(Notify->Guid, Ppi->Guid)) {
        Self->Invoker(Notify->Notify, ServicesPointer(), Notify, Ppi->Ppi);
      }
    }
  }
  return Gate.Finish(EFI_SUCCESS);
}

EFI_STATUS PeiEmulator::GetHobList(VOID **HobList) {
  const Impl::ServiceGate Gate = Self->Enter(PeiService::GetHobList);
  if (Gate.Fails()) {
    return Gate.Status;
  }
  if (HobList == nullptr) {
    return Gate.Finish(EFI_INVALID_PARAMETER);
  }
  *HobList = HobListStart();
  return Gate.Finish(EFI_SUCCESS);
}

EFI_STATUS PeiEmulator::CreateHob(UINT16 Type, UINT16 Length, VOID **Hob) {
  const Impl::ServiceGate Gate = Self->Enter(PeiService::CreateHob);
  if (Gate.Fails()) {
    return Gate.Status;
  }
  if (Hob == nullptr || Length < HOB_HEADER_SIZE) {
    return Gate.Finish(EFI_INVALID_PARAMETER);
  }
  // Computed in 32 bits: a length of 0xFFF9..0xFFFF must not wrap to a tiny HOB.
  const UINT32 Rounded = (static_cast<UINT32>(Length) + 7u) & ~7u;
  if (Rounded > MAX_HOB_LENGTH) {
    return Gate.Finish(EFI_OUT_OF_RESOURCES);
  }
  UINT32 Address = 0;
  const EFI_STATUS Status = Self->AppendHob(Type, Rounded, &Address);
  if (EFI_ERROR(Status)) {
    return Gate.Finish(Status);
  }
  *Hob = PointerTo<VOID>(Address);
  return Gate.Finish(EFI_SUCCESS);
}

EFI_STATUS PeiEmulator::AllocatePool(UINTN Size, VOID **Buffer) {
  const Impl::ServiceGate Gate = Self->Enter(PeiService::AllocatePool);
  if (Gate.Fails()) {
    return Gate.Status;
  }
  if (Buffer == nullptr) {
    return Gate.Finish(EFI_INVALID_PARAMETER);
  }
  const UINT64 Length = (HOB_HEADER_SIZE + static_cast<UINT64>(Size) + 7) & ~7ull;
  if (Length > MAX_HOB_LENGTH || static_cast<UINT64>(Self->PoolUsed) + Size > Self->PoolCapacity) {
    return Gate.Finish(EFI_OUT_OF_RESOURCES);
  }
  UINT32 Address = 0;
  const EFI_STATUS Status =
      Self->AppendHob(EFI_HOB_TYPE_MEMORY_POOL, static_cast<UINT32>(Length), &Address);
  if (EFI_ERROR(Status)) {
    return Gate.Finish(Status);
  }
  Self->PoolUsed += static_cast<UINT32>(Size);
  *Buffer = PointerTo<VOID>(Address + HOB_HEADER_SIZE);
  return Gate.Finish(EFI_SUCCESS);
}

EFI_STATUS PeiEmulator::FfsFindNextVolume(UINTN Instance, EFI_PEI_FV_HANDLE *VolumeHandle) {
  const Impl::ServiceGate Gate = Self->Enter(PeiService::FfsFindNextVolume);
  if (Gate.Fails()) {
    return Gate.Status;
  }
  return Gate.Finish(Self->Volumes.FindNextVolume(Instance, VolumeHandle));
}

EFI_STATUS PeiEmulator::FfsFindNextFile(EFI_FV_FILETYPE SearchType, EFI_PEI_FV_HANDLE VolumeHandle,
                                        EFI_PEI_FILE_HANDLE *FileHandle) {
  const Impl::ServiceGate Gate = Self->Enter(PeiService::FfsFindNextFile);
  if (Gate.Fails()) {
    return Gate.Status;
  }
  return Gate.Finish(Self->Volumes.FindNextFile(SearchType, VolumeHandle, FileHandle));
}

EFI_STATUS PeiEmulator::FfsFindSectionData(EFI_SECTION_TYPE SectionType,
                                           EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData) {
  const Impl::ServiceGate Gate = Self->Enter(PeiService::FfsFindSectionData);
  if (Gate.Fails()) {
    return Gate.Status;
  }
  return Gate.Finish(Self->Volumes.FindSectionData(SectionType, FileHandle, SectionData));
}

// ---- Firmware volumes -------------------------------------------------------------------------

EFI_STATUS PeiEmulator::AddVolume(const std::vector<UINT8> &Volume, UINT32 PreferredBase,
                                  const VolumeRelocator &Relocate, EFI_PEI_FV_HANDLE *Handle,
                                  std::string &Error) {
  return Self->Volumes.Add(Volume, PreferredBase, Relocate, Handle, Error);
}

std::vector<InstalledVolume> PeiEmulator::Volumes() const {
  return Self->Volumes.Volumes();
}

const VolumeStore &PeiEmulator::VolumeFiles() const {
  return Self->Volumes;
}

// ---- Platform events --------------------------------------------------------------------------

EFI_STATUS PeiEmulator::Migrate(INT64 Distance) {
  const INT64 OldBase = Self->TempBase;
  const INT64 Size = Self->TempBytes;
  // The distances that keep temporary RAM inside the window, compared before any addition.
  const INT64 Lowest = static_cast<INT64>(Self->Window) - OldBase;
  const INT64 Highest = static_cast<INT64>(Self->Window) + Self->WindowBytes - Size - OldBase;
  // HOBs stay 8-byte aligned only when the whole range moves by a multiple of 8.
  if (Distance == 0 || Distance % 8 != 0 || Distance < Lowest || Distance > Highest) {
    return EFI_INVALID_PARAMETER;
  }
  const INT64 NewBase = OldBase + Distance;
  // What moves is the HOB list through its end marker: the rest of temporary RAM is free
  // memory, which holds the poison at the old place and at the new one alike (every byte of
  // the window outside the list does), so it needs no copy.
  // One move, in the order that keeps an overlapping list intact.
  const INT64 Used = static_cast<INT64>(Self->EndOffset) + HOB_HEADER_SIZE;
  void *const From = PointerTo<void>(static_cast<UINT32>(OldBase));
  void *const To = PointerTo<void>(static_cast<UINT32>(NewBase));
  Self->Expose(static_cast<UINT32>(NewBase), static_cast<UINT32>(Used));
  MoveInArena(To, From, static_cast<size_t>(Used));

  const UINT32 Old = static_cast<UINT32>(OldBase);
  const UINT32 Shift = static_cast<UINT32>(Distance); // modulo 2^32, as addresses are
  auto InOld = [&](UINT32 Address) { return Address - Old < Self->TempBytes; };
  // The records that moved, and then the Guid (offset 4) and Ppi or Notify (offset 8) fields
  // of each descriptor that moved, once per descriptor even when it is recorded twice.
  // Each list is in the order of the records, which is mostly the order of their addresses
  // (pool blocks are handed out upwards): sorted only when it is not, then merged, so a
  // migration with thousands of PPIs recorded costs a pass over them rather than a sort.
  std::vector<UINT32> &MovedPpis = Self->MovedPpis;
  std::vector<UINT32> &MovedNotifies = Self->MovedNotifies;
  std::vector<UINT32> &Moved = Self->Moved;
  MovedPpis.clear();
  MovedNotifies.clear();
  for (InstalledPpi &Record : Self->Ppis) {
    const UINT32 Descriptor = AddressOf(Record.Descriptor);
    if (InOld(Descriptor)) {
      Record.Descriptor = PointerTo<const EFI_PEI_PPI_DESCRIPTOR>(Descriptor + Shift);
      MovedPpis.push_back(Descriptor + Shift);
    }
  }
  for (RegisteredNotify &Record : Self->Notifies) {
    const UINT32 Descriptor = AddressOf(Record.Descriptor);
    if (InOld(Descriptor)) {
      Record.Descriptor = PointerTo<const EFI_PEI_NOTIFY_DESCRIPTOR>(Descriptor + Shift);
      MovedNotifies.push_back(Descriptor + Shift);
    }
  }
  for (std::vector<UINT32> *List : {&MovedPpis, &MovedNotifies}) {
    if (!std::is_sorted(List->begin(), List->end())) {
      std::sort(List->begin(), List->end());
    }
  }
  Moved.resize(MovedPpis.size() + MovedNotifies.size());
  std::merge(MovedPpis.begin(), MovedPpis.end(), MovedNotifies.begin(), MovedNotifies.end(),
             Moved.begin());
  Moved.erase(std::unique(Moved.begin(), Moved.end()), Moved.end());
  for (const UINT32 Descriptor : Moved) {
    for (const UINT32 Field : {Descriptor + 4, Descriptor + 8}) {
      const UINT32 Value = ReadWord(Field);
      if (InOld(Value)) {
        WriteWord(Field, Value + Shift);
      }
    }
  }
  Self->TempBase = static_cast<UINT32>(NewBase);
  Self->TouchedLow = std::min(Self->TouchedLow, Self->TempBase);
  Self->TouchedHigh = std::max(Self->TouchedHigh, Self->TempBase + Self->TempBytes);
  Self->WritePhit();

  // At this point every record names the new place; the bytes of the old list that the new
  // one does not cover are poisoned, so that a stale pointer reads garbage and free memory
  // holds nothing but the poison.
  const INT64 VacatedBegin = Distance > 0 ? OldBase : std::max(OldBase, NewBase + Used);
  const INT64 VacatedEnd = Distance > 0 ? std::min(OldBase + Used, NewBase) : OldBase + Used;
  std::memset(PointerTo<void>(static_cast<UINT32>(VacatedBegin)), Self->Config.PoisonByte,
              static_cast<size_t>(VacatedEnd - VacatedBegin));
  Self->Hide(static_cast<UINT32>(VacatedBegin), static_cast<UINT32>(VacatedEnd - VacatedBegin));
  return EFI_SUCCESS;
}

EFI_STATUS PeiEmulator::SignalMemoryDiscovered() {
  return InstallPpi(
      PointerTo<const EFI_PEI_PPI_DESCRIPTOR>(Self->System(MEMORY_DISCOVERED_DESCRIPTOR_OFFSET)));
}

EFI_STATUS PeiEmulator::SignalEndOfPei() {
  return InstallPpi(
      PointerTo<const EFI_PEI_PPI_DESCRIPTOR>(Self->System(END_OF_PEI_DESCRIPTOR_OFFSET)));
}

// ---- Fault injection --------------------------------------------------------------------------

void PeiEmulator::InjectFault(PeiService Service, unsigned Nth, EFI_STATUS Status) {
  const unsigned Index = static_cast<unsigned>(Service);
  if (Nth == 0 || Index >= static_cast<unsigned>(PeiService::Count)) {
    return;
  }
  Self->Faults[Index].push_back({Self->Calls[Index] + Nth, Status});
}

void PeiEmulator::ClearFaults() {
  for (std::vector<ArmedFault> &Armed : Self->Faults) {
    Armed.clear();
  }
}

unsigned PeiEmulator::CallCount(PeiService Service) const {
  const unsigned Index = static_cast<unsigned>(Service);
  return Index < static_cast<unsigned>(PeiService::Count) ? Self->Calls[Index] : 0;
}

const unsigned *PeiEmulator::CallCounts() const {
  return Self->Calls;
}

void PeiEmulator::SetServiceObserver(ServiceObserver Observer) {
  Self->Observer = std::move(Observer);
}

// ---- Notification callbacks -------------------------------------------------------------------

void PeiEmulator::SetNotifyInvoker(NotifyInvoker Invoker) {
  if (Invoker) {
    Self->Invoker = std::move(Invoker);
    return;
  }
  Self->Invoker = [](EFI_PEIM_NOTIFY_ENTRY_POINT Notify, const EFI_PEI_SERVICES **PeiServices,
                     const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                     VOID *Ppi) { return Notify(PeiServices, Descriptor, Ppi); };
}

// ---- Inspection -------------------------------------------------------------------------------

VOID *PeiEmulator::HobListStart() const {
  return PointerTo<VOID>(Self->TempBase);
}

std::vector<MemoryRegion> PeiEmulator::Regions() const {
  return {{Self->Arena, SYSTEM_AREA_SIZE, "system"},
          {Self->Window, Self->ArenaBytes - SYSTEM_AREA_SIZE, "memory"}};
}

UINT32 PeiEmulator::ArenaBase() const {
  return Self->Arena;
}
UINT32 PeiEmulator::ArenaSize() const {
  return Self->ArenaBytes;
}
UINT32 PeiEmulator::WindowBase() const {
  return Self->Window;
}
UINT32 PeiEmulator::WindowSize() const {
  return Self->WindowBytes;
}
UINT32 PeiEmulator::TempRamBase() const {
  return Self->TempBase;
}
UINT32 PeiEmulator::TempRamSize() const {
  return Self->TempBytes;
}

bool PeiEmulator::InTempRam(const void *Address) const {
  return AddressOf(Address) - Self->TempBase < Self->TempBytes;
}

UINT32 PeiEmulator::PoolBytesUsed() const {
  return Self->PoolUsed;
}
void PeiEmulator::SetPoolCapacity(UINT32 Bytes) {
  Self->PoolCapacity = Bytes;
}
UINT8 PeiEmulator::PoisonByte() const {
  return Self->Config.PoisonByte;
}
const std::vector<InstalledPpi> &PeiEmulator::Ppis() const {
  return Self->Ppis;
}
const std::vector<RegisteredNotify> &PeiEmulator::Notifies() const {
  return Self->Notifies;
}

std::vector<UINT8> PeiEmulator::HobListBytes() const {
  const UINT8 *Start = PointerTo<const UINT8>(Self->TempBase);
  return std::vector<UINT8>(Start, Start + Self->EndOffset + HOB_HEADER_SIZE);
}

bool PeiEmulator::WatchesFreeMemory() const {
  return Self->Watching();
}

std::optional<UINT32> PeiEmulator::FirstStrayByte() const {
  // Watched, a stray access was reported where it happened; the scan would only read
  // memory the sanitizer guards.
  if (Self->Watching()) {
    return std::nullopt;
  }
  const UINT8 Poison = Self->Config.PoisonByte;
  const UINT32 ListEnd = Self->TempBase + Self->EndOffset + HOB_HEADER_SIZE;
  // Compared a page at a time against a page of poison: the range is most of the window.
  std::vector<UINT8> PoisonPage(PAGE_SIZE, Poison);
  auto Scan = [&](UINT32 Begin, UINT32 End) -> std::optional<UINT32> {
    for (UINT32 At = Begin; At < End;) {
      const UINT32 Count = std::min<UINT32>(End - At, PAGE_SIZE);
      const UINT8 *Bytes = PointerTo<const UINT8>(At);
      if (std::memcmp(Bytes, PoisonPage.data(), Count) != 0) {
        for (UINT32 Index = 0;; Index++) {
          if (Bytes[Index] != Poison) {
            return At + Index;
          }
        }
      }
      At += Count;
    }
    return std::nullopt;
  };
  if (const std::optional<UINT32> Below = Scan(Self->TouchedLow, Self->TempBase)) {
    return Below;
  }
  return Scan(ListEnd, Self->TouchedHigh);
}

VirtualClock &PeiEmulator::Clock() {
  return Self->Clock;
}
PlatformDevices &PeiEmulator::Devices() {
  return Self->Devices;
}

// ---- HostCpuModel -----------------------------------------------------------------------------

IA32_DESCRIPTOR PeiEmulator::ReadIdtr() {
  return Idtr();
}
UINT64 PeiEmulator::ReadTimeStampCounter() {
  return Self->Clock.ReadTsc();
}
UINT32 PeiEmulator::ReadPort32(UINT16 Port) {
  return ReadPort(Port, 32);
}
UINT32 PeiEmulator::ReadPort(UINT16 Port, UINT32 Width) {
  if (Port == ACPI_PM_TIMER_PORT) {
    const UINT32 Value = Self->Clock.ReadPort32(Port);
    return Width == 8 ? (Value & 0xFFu) : Width == 16 ? (Value & 0xFFFFu) : Value;
  }
  Self->Clock.ChargePortRead(Port);
  return Self->Devices.Read(Port, Width);
}
void PeiEmulator::WritePort(UINT16 Port, UINT32 Width, UINT32 Value) {
  Self->Clock.ChargePortWrite();
  Self->Devices.Write(Port, Width, Value);
}
void PeiEmulator::Pause() {
  Self->Clock.Pause();
}
void PeiEmulator::DisableInterrupts() {
  Self->Clock.DisableInterrupts();
}
void PeiEmulator::EnableInterrupts() {
  Self->Clock.EnableInterrupts();
}
bool PeiEmulator::InterruptsEnabled() {
  return Self->Clock.InterruptsEnabled();
}

} // namespace kov::host
