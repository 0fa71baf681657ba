// The firmware volumes a PEI Foundation emulator knows, and the FFS services over their bytes.
//
// Each volume lies in host pages of its own, read-only once placed, so a module that writes to
// flash faults in the native build as it does in the image runner (which maps the pages as
// code). A volume handle is the address of the volume header, a file handle the address of an
// FFS file header inside it; both stay valid for the store's life. A volume is parsed once,
// when it is added; the services then walk what that parse recorded.
#ifndef KOV_HOST_PEI_VOLUME_STORE_H
#define KOV_HOST_PEI_VOLUME_STORE_H

#include "firmware/foundation/PiTypes.h"
#include "host/support/HostPages.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kov::host {

// A volume as the emulator placed it.
struct InstalledVolume {
  UINT32 Base;          // the volume header (the volume handle)
  UINT32 Size;          // bytes of the volume
  UINT32 PreferredBase; // where it was asked to lie (0: anywhere)
  UINT32 MappedSize;    // bytes of host pages holding it (whole pages from Base)
};

// Adjusts a volume's bytes for the address Base it will lie at (rebases the images in it, a
// no-op for those built for Base); false with a reason when it cannot.
using VolumeRelocator =
    std::function<bool(std::vector<UINT8> &Volume, UINT32 Base, std::string &Error)>;

// One FFS file of a stored volume, as its parse recorded it.
struct StoredFile {
  UINT32 Header; // address of the file header (the file handle)
  EFI_GUID Name;
  UINT8 Type;
  UINT32 Size; // whole file, header included
  // Each leaf section in file order: its type and the address of its data (past its header).
  struct LeafSection {
    UINT8 Type;
    UINT32 Data;
    UINT32 Size; // bytes of data
  };
  std::vector<LeafSection> Sections;
};

class VolumeStore {
public:
  VolumeStore();
  ~VolumeStore();
  VolumeStore(const VolumeStore &) = delete;
  VolumeStore &operator=(const VolumeStore &) = delete;

  // Places a copy of Volume: at PreferredBase when it is not 0, page-aligned, free in this
  // process and below the host stack's zone (HostPages.h); otherwise at the first free
  // page-aligned address of a fixed zone (0x10000000 up), so the same volumes added in the
  // same order lie at the same addresses on every run. Relocate, when given, first adjusts the
  // copy for the address it then lies at (wherever that is: images in it may have been built
  // for different places). What is placed must parse as an FFS2 volume whose every file is
  // complete with valid checksums and sections.
  //   EFI_SUCCESS            placed; *Handle (optional) is the volume handle
  //   EFI_VOLUME_CORRUPTED   the bytes do not parse; Error says where
  //   EFI_LOAD_ERROR         Relocate refused; Error says why
  //   EFI_OUT_OF_RESOURCES   no host pages
  EFI_STATUS Add(const std::vector<UINT8> &Volume, UINT32 PreferredBase,
                 const VolumeRelocator &Relocate, EFI_PEI_FV_HANDLE *Handle, std::string &Error);

  // The FFS services without their gate (the emulator counts calls and injects faults).
  // FindNextVolume: EFI_INVALID_PARAMETER for a null VolumeHandle; EFI_NOT_FOUND (output
  //   untouched) when there are not more than Instance volumes.
  // FindNextFile: EFI_INVALID_PARAMETER for a null FileHandle, a VolumeHandle that is no
  //   stored volume, or an *FileHandle that is neither null nor a file of that volume; the
  //   first file after *FileHandle (from the first file when null) whose type is SearchType,
  //   or any type but pad for EFI_FV_FILETYPE_ALL; EFI_NOT_FOUND (output untouched) when none.
  // FindSectionData: EFI_INVALID_PARAMETER for a null SectionData or a FileHandle that is no
  //   stored file; the data of the first leaf section of SectionType (encapsulation sections
  //   are not opened); EFI_NOT_FOUND (output untouched) when the file has none.
  EFI_STATUS FindNextVolume(UINTN Instance, EFI_PEI_FV_HANDLE *VolumeHandle) const;
  EFI_STATUS FindNextFile(EFI_FV_FILETYPE SearchType, EFI_PEI_FV_HANDLE VolumeHandle,
                          EFI_PEI_FILE_HANDLE *FileHandle) const;
  EFI_STATUS FindSectionData(EFI_SECTION_TYPE SectionType, EFI_PEI_FILE_HANDLE FileHandle,
                             VOID **SectionData) const;

  std::vector<InstalledVolume> Volumes() const;
  // The files of the volume at VolumeHandle in volume order (empty for an unknown handle).
  const std::vector<StoredFile> &Files(EFI_PEI_FV_HANDLE VolumeHandle) const;
  // The stored file whose header is at FileHandle, or null.
  const StoredFile *File(EFI_PEI_FILE_HANDLE FileHandle) const;

private:
  struct Volume;
  std::vector<std::unique_ptr<Volume>> Stored;
  const Volume *Find(EFI_PEI_FV_HANDLE VolumeHandle) const;
};

} // namespace kov::host

#endif
