#include "host/pei/VolumeStore.h"

#include "host/image/FvFormat.h"

#include <cstring>

namespace kov::host {
namespace {

// Keeps the low 32 bits only, so PointerTo gives the same pointer back only for memory below 4
// GiB.
UINT32 AddressOf(const void *Pointer) {
  return static_cast<UINT32>(reinterpret_cast<UINTN>(Pointer));
}

template <typename T>
T *PointerTo(UINT32 Address) {
  return reinterpret_cast<T *>(static_cast<UINTN>(Address));
}

// Files returns a reference, so an unknown handle needs an empty list that outlives the call.
const std::vector<StoredFile> NO_FILES;

// Where a volume goes that cannot lie at its preferred base: the first free pages from here,
// an address range no 32-bit process here uses otherwise (below the executable and the
// sanitizers' shadow memory), so the same boot places its volumes the same way every run.
constexpr UINT32 VOLUME_ZONE_BASE = 0x10000000;
constexpr UINT32 VOLUME_ZONE_LIMIT = 0x20000000;

} // namespace

struct VolumeStore::Volume {
  support::HostPages Pages;
  InstalledVolume Placed;
  std::vector<StoredFile> Files;
};

// Defined here because destroying the unique_ptr elements needs the complete Volume type, which
// the header only declares.
VolumeStore::VolumeStore() = default;
VolumeStore::~VolumeStore() = default;

EFI_STATUS VolumeStore::Add(const std::vector<UINT8> &Bytes, UINT32 PreferredBase,
                            const VolumeRelocator &Relocate, EFI_PEI_FV_HANDLE *Handle,
                            std::string &Error) {
  image::FirmwareVolume Parsed;
  if (!image::ParseFv(Bytes, Parsed, Error)) {
    return EFI_VOLUME_CORRUPTED;
  }
  if (Bytes.size() > 0x40000000u) {
    Error = "the volume is larger than 1 GiB";
    return EFI_OUT_OF_RESOURCES;
  }
  auto Entry = std::make_unique<Volume>();
  const UINT32 Size = static_cast<UINT32>(Bytes.size());
  std::vector<UINT8> Placed = Bytes;
  const bool AtPreferred = PreferredBase != 0 && Entry->Pages.TakeAt(PreferredBase, Size);
  if (!AtPreferred && !Entry->Pages.TakeFirstFree(VOLUME_ZONE_BASE, VOLUME_ZONE_LIMIT, Size)) {
    Error = "no host memory for a volume of " + std::to_string(Size) + " bytes";
    return EFI_OUT_OF_RESOURCES;
  }
  if (Relocate) {
    if (!Relocate(Placed, Entry->Pages.Address(), Error)) {
      return EFI_LOAD_ERROR;
    }
    if (Placed.size() != Size || !image::ParseFv(Placed, Parsed, Error)) {
      Error = "the relocated volume does not parse: " + Error;
      return EFI_LOAD_ERROR;
    }
  }
  std::memcpy(Entry->Pages.Base(), Placed.data(), Size);
  std::memset(Entry->Pages.Base() + Size, 0xFF, Entry->Pages.Size() - Size);
  Entry->Pages.MakeReadOnly();

  const UINT32 Base = Entry->Pages.Address();
  Entry->Placed = {Base, Size, PreferredBase, static_cast<UINT32>(Entry->Pages.Size())};
  for (const image::FvFileEntry &Found : Parsed.Files) {
    StoredFile File;
    File.Header = Base + Found.Offset;
    File.Name = Found.File.Name;
    File.Type = Found.File.Type;
    File.Size = Found.File.Size;
    for (const image::FfsSection &Section : Found.File.Sections) {
      File.Sections.push_back({Section.Type, File.Header + Section.DataOffset,
                               static_cast<UINT32>(Section.Data.size())});
    }
    Entry->Files.push_back(std::move(File));
  }
  if (Handle != nullptr) {
    *Handle = PointerTo<VOID>(Base);
  }
  Stored.push_back(std::move(Entry));
  return EFI_SUCCESS;
}

const VolumeStore::Volume *VolumeStore::Find(EFI_PEI_FV_HANDLE VolumeHandle) const {
  for (const std::unique_ptr<Volume> &Entry : Stored) {
    if (Entry->Placed.Base == AddressOf(VolumeHandle)) {
      return Entry.get();
    }
  }
  return nullptr;
}

EFI_STATUS VolumeStore::FindNextVolume(UINTN Instance, EFI_PEI_FV_HANDLE *VolumeHandle) const {
  if (VolumeHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance >= Stored.size()) {
    return EFI_NOT_FOUND;
  }
  *VolumeHandle = PointerTo<VOID>(Stored[Instance]->Placed.Base);
  return EFI_SUCCESS;
}

EFI_STATUS VolumeStore::FindNextFile(EFI_FV_FILETYPE SearchType, EFI_PEI_FV_HANDLE VolumeHandle,
                                     EFI_PEI_FILE_HANDLE *FileHandle) const {
  const Volume *Entry = Find(VolumeHandle);
  if (FileHandle == nullptr || Entry == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  size_t Next = 0;
  // Resumes after the given file. If that was the last one, Next equals the file count, the search
  // loop does not run and the result is EFI_NOT_FOUND.
  if (*FileHandle != nullptr) {
    const UINT32 After = AddressOf(*FileHandle);
    while (Next < Entry->Files.size() && Entry->Files[Next].Header != After) {
      Next++;
    }
    if (Next == Entry->Files.size()) {
      return EFI_INVALID_PARAMETER;
    }
    Next++;
  }
  for (; Next < Entry->Files.size(); Next++) {
    const StoredFile &File = Entry->Files[Next];
    // Pad files are skipped only in a search for all types; asking for the pad type itself finds
    // them.
    const bool Matches = SearchType == EFI_FV_FILETYPE_ALL
                             ? File.Type != image::EFI_FV_FILETYPE_FFS_PAD
                             : File.Type == SearchType;
    if (Matches) {
      *FileHandle = PointerTo<VOID>(File.Header);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS VolumeStore::FindSectionData(EFI_SECTION_TYPE SectionType,
                                        EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData) const {
  const StoredFile *Found = File(FileHandle);
  if (SectionData == nullptr || Found == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const StoredFile::LeafSection &Section : Found->Sections) {
    if (Section.Type == SectionType) {
      *SectionData = PointerTo<VOID>(Section.Data);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

std::vector<InstalledVolume> VolumeStore::Volumes() const {
  std::vector<InstalledVolume> List;
  for (const std::unique_ptr<Volume> &Entry : Stored) {
    List.push_back(Entry->Placed);
  }
  return List;
}

const std::vector<StoredFile> &VolumeStore::Files(EFI_PEI_FV_HANDLE VolumeHandle) const {
  const Volume *Entry = Find(VolumeHandle);
  return Entry != nullptr ? Entry->Files : NO_FILES;
}

const StoredFile *VolumeStore::File(EFI_PEI_FILE_HANDLE FileHandle) const {
  if (FileHandle == nullptr) {
    return nullptr;
  }
  const UINT32 Address = AddressOf(FileHandle);
  for (const std::unique_ptr<Volume> &Entry : Stored) {
    // One unsigned comparison tests both bounds: with Base 0x10000000, address 0x0FFFFFFF wraps to
    // 0xFFFFFFFF and is skipped like one past the end.
    if (Address - Entry->Placed.Base >= Entry->Placed.Size) {
      continue;
    }
    for (const StoredFile &Candidate : Entry->Files) {
      if (Candidate.Header == Address) {
        return &Candidate;
      }
    }
  }
  return nullptr;
}

} // namespace kov::host
