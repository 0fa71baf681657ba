// Firmware volumes with the FFS2 file system, and the TE images inside them.
#ifndef KOV_HOST_IMAGE_FV_FORMAT_H
#define KOV_HOST_IMAGE_FV_FORMAT_H

#include "host/image/FfsFormat.h"
#include "host/image/TeFormat.h"

namespace kov::image {

// ---- firmware volumes ----------------------------------------------------------------------

struct FvBlockMapEntry {
  uint32_t NumBlocks = 0;
  uint32_t Length = 0;
};

struct FvFileEntry {
  uint32_t Offset = 0; // of the file header within the volume
  FfsFile File;
};

struct FirmwareVolume {
  EFI_GUID FileSystemGuid = {};
  uint64_t FvLength = 0;
  uint32_t Attributes = 0;
  uint16_t HeaderLength = 0;
  uint16_t Checksum = 0;
  uint16_t ExtHeaderOffset = 0;
  uint8_t Revision = 0;
  std::vector<FvBlockMapEntry> BlockMap; // without the terminating {0, 0}
  std::vector<FvFileEntry> Files;

  const FvFileEntry *FindFile(const EFI_GUID &Name) const;
};

struct FvLayout {
  uint32_t BlockSize = DEFAULT_FV_BLOCK_SIZE; // a power of two, at least 8
  uint32_t MinimumLength = 0; // the volume is at least this long (rounded up to blocks)
};

// The offset of the first file in a volume built by BuildFv (its header length).
uint32_t FvFirstFileOffset();

// The offsets at which BuildFv places Files (each 8-byte aligned, one after the other).
std::vector<uint32_t> FvFileOffsets(const std::vector<Bytes> &Files);

// Builds a firmware volume: the FFS2 header with one block-map entry, attributes readable,
// memory mapped and erase polarity 1 (0x00000C06), the header checksum, then Files at FvFileOffsets, the gaps
// and the free space filled with 0xFF. The length is the smallest multiple of BlockSize that
// holds header and files and is at least MinimumLength. Each file must parse (ParseFfsFile).
bool BuildFv(const std::vector<Bytes> &Files, const FvLayout &Layout, Bytes &Fv,
             std::string &Error);

// Parses a firmware volume: the header (signature, FFS2 file system, length within Size,
// header checksum, revision, block map summing to FvLength), then the files from the header's
// end (or after the extension header), 8-byte aligned, up to free space (a header of all
// erase bytes) or the end; every file must parse and fit inside the volume, and free space
// must hold only erase bytes.
bool ParseFv(const uint8_t *Data, size_t Size, FirmwareVolume &Fv, std::string &Error);
inline bool ParseFv(const Bytes &Data, FirmwareVolume &Fv, std::string &Error) {
  return ParseFv(Data.data(), Data.size(), Fv, Error);
}

// Where a file's TE image lies in a volume.
struct TeLocation {
  uint32_t FileOffset = 0; // of the FFS file header within the volume
  uint32_t TeOffset = 0;   // of the TE header within the volume
  uint32_t TeSize = 0;     // bytes of the TE section's body
  TeImage Te;              // the parsed TE header
};

// Finds the file named FileName in the volume and its TE section. False when the volume does
// not parse, the file is missing, it has no TE section or the TE does not parse.
bool FindTeInFv(const uint8_t *Fv, size_t Size, const EFI_GUID &FileName, TeLocation &Location,
                std::string &Error);
inline bool FindTeInFv(const Bytes &Fv, const EFI_GUID &FileName, TeLocation &Location,
                       std::string &Error) {
  return FindTeInFv(Fv.data(), Fv.size(), FileName, Location, Error);
}

// Rebases, inside the volume, the TE image of the file named FileName so that it executes in
// place when the volume lies at FvBase, and updates that file's checksum. Same refusals as
// FindTeInFv and RebaseTe; on failure Fv is left unchanged.
bool RebaseTeInFv(Bytes &Fv, uint32_t FvBase, const EFI_GUID &FileName, std::string &Error);

// True when the TE image at Location is rebased to execute in place in a volume at FvBase:
// its ImageBase equals LoadBase(FvBase + TeOffset).
bool TeIsRebasedFor(const TeLocation &Location, uint32_t FvBase);

// The volume base for which the TE image at Location is rebased:
// ImageBase - 40 + StrippedSize - TeOffset (32-bit wrap). TeIsRebasedFor(Location,
// RebasedFvBase(Location)) holds for every location.
uint32_t RebasedFvBase(const TeLocation &Location);

} // namespace kov::image

#endif
