/*
 * Connects a PEI emulator to an emulated IA-32 processor so that a firmware image can run in the
 * emulator's platform. Construction maps the emulator's memory, builds a services table whose
 * slots trap back into the emulator, and points the emulator at that table. Loading then places
 * one volume or one bare TE image, rebases it to where it really lies and maps it as code. Calls
 * go from host to guest as 32-bit numbers, and service calls come back through the trap handlers,
 * which check guest pointers before the emulator uses them. Volumes added to the emulator later
 * are picked up by MapVolumes, which runs before guest calls so that their code can execute.
 */
#include "host/ia32/ImageRunner.h"

#include "host/image/ImageFormats.h"
#include "host/support/HexText.h"
#include "host/support/HostPages.h"

#include <cstring>
#include <fstream>
#include <iterator>

#ifndef KOV_FIRMWARE_DIR
#error "KOV_FIRMWARE_DIR must name the firmware build's output folder"
#endif

namespace kov::host {

using support::Hex;

namespace {

constexpr UINT32 PAGE_SIZE = 4096;
// Selects the offset within a page: an address is page-aligned when its bits under this mask are
// zero.
constexpr UINT32 PAGE_MASK = PAGE_SIZE - 1;
// The longest descriptor list the runner checks before handing it to the emulator.
constexpr unsigned MAX_DESCRIPTORS = 4096;

// The narrowing to 32 bits loses nothing because the host process is itself 32-bit. A null pointer
// becomes 0, which the checks below treat as null again.
UINT32 Address(const void *Pointer) {
  return static_cast<UINT32>(reinterpret_cast<UINTN>(Pointer));
}

// The inverse of Address. It does no checking, so a value that came from the guest goes through
// Readable or Writable before the host follows the result.
template <typename T>
T *Pointer(UINT32 Value) {
  return reinterpret_cast<T *>(static_cast<UINTN>(Value));
}

} // namespace

// The path is joined from adjacent string literals at compile time, so KOV_FIRMWARE_DIR must
// expand to a string literal.
std::string DefaultFirmwareVolumePath() {
  return KOV_FIRMWARE_DIR "/KovConfigDatabase.fv";
}

// Holds the machine, the guest's services table and the placement of the one loaded image. Both
// loaders set IsLoaded last, so a load that throws leaves Loaded() false and Entry refused.
struct ImageRunner::Impl {
  PeiEmulator &Emulator;
  Ia32Machine Machine;
  // One page with the services table and, right behind it, the pointer to the table; GuestTable
  // and GuestPointer point into it.
  support::HostPages ServicesPage;
  EFI_PEI_SERVICES *GuestTable = nullptr;
  const EFI_PEI_SERVICES **GuestPointer = nullptr;
  // Set once this runner has installed a notify invoker, so that Reset and the destructor leave an
  // invoker installed by somebody else alone.
  bool OwnsInvoker = false;

  support::HostPages Volume; // a bare TE image (a volume lies in the emulator's pages)
  // Also the index of the next volume to map, which relies on the emulator keeping its volumes in
  // the order they were added. Reset leaves it as it is, because the machine keeps its mappings.
  size_t MappedVolumes = 0; // how many of the emulator's volumes are mapped
  bool IsLoaded = false;
  bool AtFlash = false;
  UINT32 VolumeAddress = 0;
  UINT32 Flash = 0;
  UINT32 FileAddress = 0; // the module's FFS file header (0 for a bare TE image)
  UINT32 TeAddress = 0;
  UINT32 TeSize = 0;
  UINT32 Entry = 0;

  // Owner serves twice: as the platform behind the services and as the machine's processor model,
  // so both share one clock. BuildServicesTable must run before SetServicesPointer, because it is
  // what sets GuestPointer.
  Impl(PeiEmulator &Owner, const Settings &Config)
      : Emulator(Owner), Machine(Owner, Config.Machine) {
    for (const MemoryRegion &Region : Emulator.Regions()) {
      Machine.MapData(Region.Base, Region.Size, true, Region.Name);
    }
    BuildServicesTable();
    Machine.SetIdtr(Emulator.Idtr());
    Emulator.SetServicesPointer(GuestPointer);
    MapVolumes();
  }

  // Maps the emulator's volumes added since the last time as code (read and execute).
  void MapVolumes() {
    const std::vector<InstalledVolume> Volumes = Emulator.Volumes();
    // Resumes where the last call stopped, so repeated calls are cheap and no volume is mapped
    // twice, which MapCode would reject as an overlap. With 1 volume mapped and 3 present, it maps
    // indices 1 and 2. The count moves only after MapCode returns, so a volume whose mapping
    // throws is not counted as mapped.
    for (; MappedVolumes < Volumes.size(); MappedVolumes++) {
      const InstalledVolume &Placed = Volumes[MappedVolumes];
      Machine.MapCode(Placed.Base, Placed.MappedSize,
                      "firmware volume " + std::to_string(MappedVolumes));
    }
  }

  // ---- Pointers the guest hands to the emulator ----
  [[noreturn]] void BadPointer(const char *Service, const char *What, UINT32 Value) {
    // The Eip of 0 lets the machine fill in the address of the guest instruction that made the
    // call.
    throw GuestFault(std::string(Service) + " called with " + What + " " + Hex(Value, 8) +
                         ", which the guest cannot access",
                     0);
  }

  // Turns a bad guest pointer into a GuestFault before host code dereferences it. Null passes
  // unchecked and reaches the emulator's method as it is.
  void Readable(const char *Service, const char *What, UINT32 Value, UINT32 Size) {
    if (Value != 0 && !Machine.GuestCanAccess(Value, Size, false)) {
      BadPointer(Service, What, Value);
    }
  }

  // As Readable, but asks for write access, so an output pointer into a code region or into the
  // read-only services table is refused.
  void Writable(const char *Service, const char *What, UINT32 Value, UINT32 Size) {
    if (Value != 0 && !Machine.GuestCanAccess(Value, Size, true)) {
      BadPointer(Service, What, Value);
    }
  }

  // A PPI or notify list: every descriptor up to the one that ends the list, and its GUID.
  void DescriptorList(const char *Service, UINT32 List) {
    // Also walks notify lists, whose descriptors have the same layout: flags, GUID pointer and one
    // more pointer, 12 bytes in all. For a list at 0x1000 whose second entry carries the
    // terminating flag, the entries at 0x1000 and 0x100C are checked and the walk ends there. The
    // index bound keeps the walk finite.
    for (unsigned Index = 0; List != 0 && Index < MAX_DESCRIPTORS; Index++) {
      // Must come before the reads of Guid and Flags below, which are host reads of guest-supplied
      // memory.
      Readable(Service, "a descriptor at", List, sizeof(EFI_PEI_PPI_DESCRIPTOR));
      const EFI_PEI_PPI_DESCRIPTOR *Descriptor = Pointer<const EFI_PEI_PPI_DESCRIPTOR>(List);
      Readable(Service, "a descriptor GUID at", Address(Descriptor->Guid), sizeof(EFI_GUID));
      if ((Descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
        return;
      }
      List += sizeof(EFI_PEI_PPI_DESCRIPTOR);
    }
  }

  // ---- The guest's services table ----
  void BuildServicesTable() {
    if (!ServicesPage.TakeAnywhere(PAGE_SIZE)) {
      throw std::runtime_error("image runner: out of host memory");
    }
    GuestTable = reinterpret_cast<EFI_PEI_SERVICES *>(ServicesPage.Base());
    // The guest receives a pointer to a pointer to the table, so the inner pointer needs
    // guest-readable memory of its own. The first bytes after the table serve, and the table plus
    // these 4 bytes must fit in the one page.
    GuestPointer = reinterpret_cast<const EFI_PEI_SERVICES **>(GuestTable + 1);
    *GuestPointer = GuestTable;
    CopyHeader();

    // Every slot the module does not use traps too, so a call of one is a clear fault.
    void **Slots =
        reinterpret_cast<void **>(reinterpret_cast<UINT8 *>(GuestTable) + sizeof(EFI_TABLE_HEADER));
    // A slot is a 4-byte function pointer; the 16 names below match 64 bytes of slots after the
    // header.
    const size_t SlotCount = (sizeof(EFI_PEI_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 4;
    // The names must stand in the order of the table's slots, since they are paired by index. The
    // assertion below checks only their number.
    static const char *const SLOT_NAMES[] = {
        "InstallPpi",      "ReInstallPpi",       "LocatePpi",
        "NotifyPpi",       "GetBootMode",        "SetBootMode",
        "GetHobList",      "CreateHob",          "FfsFindNextVolume",
        "FfsFindNextFile", "FfsFindSectionData", "InstallPeiMemory",
        "AllocatePages",   "AllocatePool",       "CopyMem",
        "SetMem"};
    static_assert(sizeof(SLOT_NAMES) / sizeof(SLOT_NAMES[0]) ==
                      (sizeof(EFI_PEI_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 4,
                  "one name per slot");
    for (size_t Index = 0; Index < SlotCount; Index++) {
      const std::string Name = SLOT_NAMES[Index];
      // Name is captured by value because the handler outlives this loop pass. These 16 traps and
      // the 9 served ones below use 25 of the machine's 250.
      Slots[Index] = Pointer<void>(Machine.AddTrap(Name, [Name](const TrapFrame &) -> UINT32 {
        throw GuestFault("the guest called the PEI service " + Name +
                             ", which the platform does not provide",
                         0);
      }));
    }

    // From here on, served slots replace their faulting traps. Argument(0) is the services pointer
    // that every PEI service takes first, so a service's own arguments start at 1. The returned
    // status becomes the guest's EAX.
    GuestTable->InstallPpi = Trap<EFI_PEI_INSTALL_PPI>("InstallPpi", [this](const TrapFrame &F) {
      DescriptorList("InstallPpi", F.Argument(1));
      return Emulator.InstallPpi(Pointer<const EFI_PEI_PPI_DESCRIPTOR>(F.Argument(1)));
    });
    GuestTable->LocatePpi = Trap<EFI_PEI_LOCATE_PPI>("LocatePpi", [this](const TrapFrame &F) {
      Readable("LocatePpi", "a GUID at", F.Argument(1), sizeof(EFI_GUID));
      // The outputs are pointers, hence 4 bytes each. A null descriptor output passes the check,
      // as the caller may not want the descriptor.
      Writable("LocatePpi", "a descriptor output at", F.Argument(3), 4);
      Writable("LocatePpi", "a PPI output at", F.Argument(4), 4);
      return Emulator.LocatePpi(Pointer<const EFI_GUID>(F.Argument(1)), F.Argument(2),
                                Pointer<EFI_PEI_PPI_DESCRIPTOR *>(F.Argument(3)),
                                Pointer<VOID *>(F.Argument(4)));
    });
    GuestTable->NotifyPpi = Trap<EFI_PEI_NOTIFY_PPI>("NotifyPpi", [this](const TrapFrame &F) {
      DescriptorList("NotifyPpi", F.Argument(1));
      return Emulator.NotifyPpi(Pointer<const EFI_PEI_NOTIFY_DESCRIPTOR>(F.Argument(1)));
    });
    GuestTable->GetHobList = Trap<EFI_PEI_GET_HOB_LIST>("GetHobList", [this](const TrapFrame &F) {
      Writable("GetHobList", "an output at", F.Argument(1), 4);
      return Emulator.GetHobList(Pointer<VOID *>(F.Argument(1)));
    });
    GuestTable->CreateHob = Trap<EFI_PEI_CREATE_HOB>("CreateHob", [this](const TrapFrame &F) {
      Writable("CreateHob", "an output at", F.Argument(3), 4);
      // A 16-bit argument fills a whole stack slot and its upper half may hold anything, so the
      // cast keeps the low half: 0xABCD0018 gives 0x0018.
      return Emulator.CreateHob(static_cast<UINT16>(F.Argument(1)),
                                static_cast<UINT16>(F.Argument(2)), Pointer<VOID *>(F.Argument(3)));
    });
    GuestTable->AllocatePool =
        Trap<EFI_PEI_ALLOCATE_POOL>("AllocatePool", [this](const TrapFrame &F) {
          Writable("AllocatePool", "an output at", F.Argument(2), 4);
          return Emulator.AllocatePool(F.Argument(1), Pointer<VOID *>(F.Argument(2)));
        });
    GuestTable->FfsFindNextVolume =
        Trap<EFI_PEI_FFS_FIND_NEXT_VOLUME2>("FfsFindNextVolume", [this](const TrapFrame &F) {
          Writable("FfsFindNextVolume", "an output at", F.Argument(2), 4);
          return Emulator.FfsFindNextVolume(F.Argument(1),
                                            Pointer<EFI_PEI_FV_HANDLE>(F.Argument(2)));
        });
    GuestTable->FfsFindNextFile =
        Trap<EFI_PEI_FFS_FIND_NEXT_FILE2>("FfsFindNextFile", [this](const TrapFrame &F) {
          Writable("FfsFindNextFile", "a file handle at", F.Argument(3), 4);
          return Emulator.FfsFindNextFile(static_cast<EFI_FV_FILETYPE>(F.Argument(1)),
                                          Pointer<VOID>(F.Argument(2)),
                                          Pointer<EFI_PEI_FILE_HANDLE>(F.Argument(3)));
        });
    GuestTable->FfsFindSectionData =
        Trap<EFI_PEI_FFS_FIND_SECTION_DATA>("FfsFindSectionData", [this](const TrapFrame &F) {
          Writable("FfsFindSectionData", "an output at", F.Argument(3), 4);
          return Emulator.FfsFindSectionData(static_cast<EFI_SECTION_TYPE>(F.Argument(1)),
                                             Pointer<VOID>(F.Argument(2)),
                                             Pointer<VOID *>(F.Argument(3)));
        });

    // Must follow the last slot assignment, since host writes to the page fail from here on. The
    // mapping below is read-only too, so a guest write into the table ends the call with a fault.
    ServicesPage.MakeReadOnly();
    Machine.MapData(ServicesPage.Address(), PAGE_SIZE, false, "guest services table");
  }

  void CopyHeader() {
    const EFI_PEI_SERVICES *Native = Emulator.ServicesTable();
    // The guest sees the same header as native code when the emulator has a native table. Without
    // one, only the signature and the size are filled in.
    if (Native != nullptr) {
      std::memcpy(&GuestTable->Hdr, &Native->Hdr, sizeof(EFI_TABLE_HEADER));
    } else {
      GuestTable->Hdr.Signature = PEI_SERVICES_SIGNATURE;
      GuestTable->Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
    }
  }

  template <typename Slot>
  Slot Trap(const char *Name, Ia32Machine::TrapHandler Handler) {
    // Gives the trap's address the function type of its slot. The result is meant for guest calls
    // only; host code goes to the emulator's methods.
    return reinterpret_cast<Slot>(static_cast<UINTN>(Machine.AddTrap(Name, std::move(Handler))));
  }

  // ---- Loading ----
  void TakeAnywhere(UINT32 Size) {
    if (!Volume.TakeAnywhere(Size)) {
      throw ImageLoadError("image runner: no host memory for the image");
    }
  }

  // Copies Bytes to the host pages taken for them (Bytes start at Start within them), makes
  // them read-only and maps them into the guest as code.
  void Place(const image::Bytes &Bytes, UINT32 Start, const std::string &Name) {
    // The order matters: the copy needs writable pages, and MapCode looks for the served
    // instructions at the moment of mapping, so the final bytes must already be there.
    std::memcpy(Volume.Base() + Start, Bytes.data(), Bytes.size());
    Volume.MakeReadOnly();
    Machine.MapCode(Volume.Address(), static_cast<UINT32>(Volume.Size()), Name);
  }

  // The volume goes to the emulator (so the FFS services see it and file handles are real),
  // at its flash address when that is page-aligned and the host can give it; anywhere else
  // the module's image is rebased to where the volume lies.
  void LoadVolume(const image::Bytes &Original) {
    if (IsLoaded) {
      throw ImageLoadError("image runner: an image is loaded already");
    }
    std::string Error;
    image::TeLocation Location;
    // The location is found in the original bytes and its offsets count from the volume's start,
    // so they can be added to whichever base the volume gets.
    if (!image::FindTeInFv(Original, image::KOV_CONFIG_DATABASE_PEIM_FILE_GUID, Location, Error)) {
      throw ImageLoadError("image runner: no module image in the volume: " + Error);
    }
    Flash = image::RebasedFvBase(Location);
    // The sum is formed in 64 bits because a volume may end exactly at 4 GiB: 0xFFF00000 plus
    // 0x100000 bytes gives 0x100000000, which is accepted, while in 32 bits it would wrap to 0.
    if (Original.size() > 0x10000000u ||
        static_cast<UINT64>(Flash) + Original.size() > 0x100000000ull) {
      throw ImageLoadError("image runner: the volume does not fit below 4 GiB at " + Hex(Flash, 8));
    }
    // 0 stands for no preference. A flash address of 0xFFE00048 has 0x48 under the mask and so
    // cannot be asked for, whereas 0xFFE00000 can.
    const UINT32 Preferred = (Flash & PAGE_MASK) == 0 ? Flash : 0;
    EFI_PEI_FV_HANDLE Handle = nullptr;
    // The callback receives the base chosen for the volume, which may differ from Preferred, and
    // rebases the images to that one.
    const EFI_STATUS Status = Emulator.AddVolume(
        Original, Preferred,
        [](image::Bytes &Bytes, UINT32 Base, std::string &Why) {
          // Every TE image of the volume executes where the volume lies, the module's first.
          if (!image::RebaseTeInFv(Bytes, Base, image::KOV_CONFIG_DATABASE_PEIM_FILE_GUID, Why)) {
            return false;
          }
          image::FirmwareVolume Parsed;
          if (!image::ParseFv(Bytes, Parsed, Why)) {
            return false;
          }
          // Files without a TE section, or whose TE image cannot be located, stay as they are; an
          // image that is found but cannot be rebased fails the callback. The module's own file
          // comes round again here, already based at Base.
          for (const image::FvFileEntry &Entry : Parsed.Files) {
            image::TeLocation Other;
            std::string Ignored;
            if (Entry.File.FindSection(image::EFI_SECTION_TE) != nullptr &&
                image::FindTeInFv(Bytes, Entry.File.Name, Other, Ignored) &&
                !image::RebaseTeInFv(Bytes, Base, Entry.File.Name, Why)) {
              return false;
            }
          }
          return true;
        },
        &Handle, Error);
    if (EFI_ERROR(Status)) {
      throw ImageLoadError("image runner: the volume cannot be placed (flash address " +
                           Hex(Flash, 8) + "): " + Error);
    }
    // Makes the volume just added executable before anything can call into it.
    MapVolumes();
    const UINT32 Base = Address(Handle);
    AtFlash = Base == Flash;
    VolumeAddress = Base;
    FileAddress = Base + Location.FileOffset;
    TeAddress = Base + Location.TeOffset;
    TeSize = Location.TeSize;
    // Computed from where the TE header now lies, so it holds both at the flash address and
    // elsewhere.
    Entry = Location.Te.EntryAddress(TeAddress);
    IsLoaded = true;
  }

  void LoadTe(const image::Bytes &Original) {
    if (IsLoaded) {
      throw ImageLoadError("image runner: an image is loaded already");
    }
    std::string Error;
    image::TeImage Te;
    if (!image::ParseTe(Original, Te, Error)) {
      throw ImageLoadError("image runner: not a TE image: " + Error);
    }
    TakeAnywhere(support::PagesFor(Original.size()));
    const UINT32 Base = Volume.Address();
    // Rebasing edits the bytes, so it works on a copy. It also has to happen before Place, which
    // makes the pages read-only.
    image::Bytes Placed = Original;
    if (!image::RebaseTe(Placed, Base, Error)) {
      throw ImageLoadError("image runner: the TE image cannot be rebased: " + Error);
    }
    Place(Placed, 0, "TE image");
    // ImageBase refers to the image before its headers were stripped: StrippedSize bytes went and
    // a 40-byte TE header took their place. With ImageBase 0xFFF00000 and StrippedSize 0x200, the
    // TE header was meant to lie at 0xFFF001D8. Te was parsed before the rebase, so this is the
    // address the image was built for.
    Flash = static_cast<UINT32>(Te.ImageBase) - image::TE_HEADER_SIZE + Te.StrippedSize;
    AtFlash = Flash == Base;
    VolumeAddress = Base;
    TeAddress = Base;
    TeSize = static_cast<UINT32>(Original.size());
    Entry = Te.EntryAddress(Base);
    IsLoaded = true;
  }

  void RequireImage() const {
    if (!IsLoaded) {
      throw ImageLoadError("image runner: no image loaded");
    }
  }

  // The operation in a slot of the PPI at This, which must lie where the guest can read it.
  UINT32 Slot(CONFIG_DATABASE_PPI *This, size_t Offset, const char *Name) {
    // Comes before the access check so that a PPI inside a newly added volume counts as
    // accessible.
    MapVolumes();
    if (This == nullptr ||
        !Machine.GuestCanAccess(Address(This), sizeof(CONFIG_DATABASE_PPI), false)) {
      throw GuestFault(
          std::string(Name) + " called through an inaccessible PPI at " + Hex(Address(This), 8), 0);
    }
    UINT32 Function;
    // The host reads the slot directly, as guest and host addresses are the same. It is read anew
    // for each call, so a changed slot takes effect at once.
    std::memcpy(&Function, reinterpret_cast<const UINT8 *>(This) + Offset, sizeof(Function));
    return Function;
  }
};

ImageRunner::ImageRunner(PeiEmulator &Emulator, const Settings &Config)
    : Self(new Impl(Emulator, Config)) {}

// The emulator is detached before the delete: its invoker captures this runner, and its services
// pointer leads into a page that Impl owns.
ImageRunner::~ImageRunner() {
  if (Self->OwnsInvoker) {
    Self->Emulator.SetNotifyInvoker(nullptr);
  }
  Self->Emulator.SetServicesPointer(nullptr);
  delete Self;
}

void ImageRunner::Reset() {
  Self->Machine.Reset();
  // Must follow Machine.Reset, which puts the IDTR back to that of a new machine.
  Self->Machine.SetIdtr(Self->Emulator.Idtr());
  Self->Emulator.SetServicesPointer(Self->GuestPointer);
  if (Self->OwnsInvoker) {
    InstallNotifyInvoker();
  }
}

void ImageRunner::LoadFirmwareVolume(const std::vector<UINT8> &Volume) {
  Self->LoadVolume(Volume);
}

void ImageRunner::LoadFirmwareVolumeFile(const std::string &Path) {
  image::Bytes Volume;
  std::string Error;
  if (!image::ReadFileBytes(Path, Volume, Error)) {
    throw ImageLoadError("image runner: " + Error);
  }
  Self->LoadVolume(Volume);
}

void ImageRunner::LoadTeImage(const std::vector<UINT8> &Te) {
  Self->LoadTe(Te);
}

bool ImageRunner::Loaded() const {
  return Self->IsLoaded;
}
bool ImageRunner::AtFlashAddress() const {
  return Self->AtFlash;
}
UINT32 ImageRunner::VolumeBase() const {
  return Self->VolumeAddress;
}
UINT32 ImageRunner::FlashBase() const {
  return Self->Flash;
}
UINT32 ImageRunner::ImageAddress() const {
  return Self->TeAddress;
}
UINT32 ImageRunner::ImageSize() const {
  return Self->TeSize;
}
UINT32 ImageRunner::EntryPoint() const {
  return Self->Entry;
}

bool ImageRunner::InImage(UINT32 Address) const {
  // Subtracting after the lower bound check avoids forming the end address, which can wrap. For an
  // image of 0x1000 bytes at 0xFFFFF000 the end would be 0, yet 0xFFFFFFFF gives an offset of
  // 0xFFF and is correctly inside.
  return Self->IsLoaded && Address >= Self->TeAddress && Address - Self->TeAddress < Self->TeSize;
}

EFI_STATUS ImageRunner::Entry(EFI_PEI_FILE_HANDLE FileHandle,
                              const EFI_PEI_SERVICES **PeiServices) {
  Self->RequireImage();
  Self->MapVolumes();
  return Self->Machine.Call(Self->Entry, {Address(FileHandle), Address(PeiServices)},
                            "the entry point");
}

// Needs no loaded image, unlike Entry, because the entry point may belong to any volume the
// emulator holds.
EFI_STATUS ImageRunner::CallEntry(UINT32 EntryPoint, EFI_PEI_FILE_HANDLE FileHandle,
                                  const EFI_PEI_SERVICES **PeiServices) {
  Self->MapVolumes();
  return Self->Machine.Call(EntryPoint, {Address(FileHandle), Address(PeiServices)},
                            "the entry point at " + Hex(EntryPoint, 8));
}

void ImageRunner::MapVolumes() {
  Self->MapVolumes();
}

UINT32 ImageRunner::FileAddress() const {
  return Self->FileAddress;
}

EFI_STATUS ImageRunner::CreateSku(CONFIG_DATABASE_PPI *This, UINT32 SkuValue,
                                  const EFI_GUID *SkuGuid, const CHAR8 *SkuName) {
  const UINT32 Function = Self->Slot(This, offsetof(CONFIG_DATABASE_PPI, CreateSku), "CreateSku");
  // Pointers travel as plain numbers. Host buffers behind them need no mapping beforehand, since
  // the machine maps such pages when the guest first touches them.
  return Self->Machine.Call(Function, {Address(This), SkuValue, Address(SkuGuid), Address(SkuName)},
                            "CreateSku");
}

EFI_STATUS ImageRunner::GetSkuInfo(CONFIG_DATABASE_PPI *This, UINT32 *SkuValue, EFI_GUID *SkuGuid,
                                   CHAR8 *SkuName) {
  const UINT32 Function = Self->Slot(This, offsetof(CONFIG_DATABASE_PPI, GetSkuInfo), "GetSkuInfo");
  return Self->Machine.Call(Function,
                            {Address(This), Address(SkuValue), Address(SkuGuid), Address(SkuName)},
                            "GetSkuInfo");
}

EFI_STATUS ImageRunner::AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, const VOID *Buffer,
                                UINT32 Size) {
  const UINT32 Function = Self->Slot(This, offsetof(CONFIG_DATABASE_PPI, AddData), "AddData");
  return Self->Machine.Call(Function, {Address(This), Address(Guid), Address(Buffer), Size},
                            "AddData");
}

EFI_STATUS ImageRunner::GetData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, VOID *Buffer,
                                UINT32 *Size) {
  const UINT32 Function = Self->Slot(This, offsetof(CONFIG_DATABASE_PPI, GetData), "GetData");
  return Self->Machine.Call(
      Function, {Address(This), Address(Guid), Address(Buffer), Address(Size)}, "GetData");
}

EFI_STATUS ImageRunner::InvokeNotify(EFI_PEIM_NOTIFY_ENTRY_POINT Notify,
                                     const EFI_PEI_SERVICES **PeiServices,
                                     const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  const UINT32 Function = static_cast<UINT32>(reinterpret_cast<UINTN>(Notify));
  // Must precede the InCode test: a callback in a volume not yet mapped would be taken for host
  // code and run natively.
  Self->MapVolumes();
  if (!Self->Machine.InCode(Function)) {
    return Notify(PeiServices, Descriptor, Ppi);
  }
  // When the notification arises inside a service trap, this call nests on the guest stack below
  // the suspended caller.
  return Self->Machine.Call(Function, {Address(PeiServices), Address(Descriptor), Address(Ppi)},
                            "the notification callback at " + Hex(Function, 8));
}

void ImageRunner::InstallNotifyInvoker() {
  // The lambda holds a bare pointer to this runner, so it must not outlive it; OwnsInvoker makes
  // the destructor remove it. Reset comes through here again to install it anew.
  Self->Emulator.SetNotifyInvoker(
      [this](EFI_PEIM_NOTIFY_ENTRY_POINT Notify, const EFI_PEI_SERVICES **PeiServices,
             const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
             VOID *Ppi) { return InvokeNotify(Notify, PeiServices, Descriptor, Ppi); });
  Self->OwnsInvoker = true;
}

const EFI_PEI_SERVICES **ImageRunner::GuestServicesPointer() const {
  return Self->GuestPointer;
}
const GuestCallFigures &ImageRunner::LastCall() const {
  return Self->Machine.LastCall();
}
Ia32Machine &ImageRunner::Machine() {
  return Self->Machine;
}

} // namespace kov::host
