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

// The header of a firmware volume, as ReadFvHeader reads it.
struct FvHeader {
  EFI_GUID FileSystemGuid = {};
  bool Ffs3 = false; // FFS3 file system (else FFS2)
  uint64_t FvLength = 0;
  uint32_t Attributes = 0;
  uint16_t HeaderLength = 0;
  uint16_t Checksum = 0;
  uint16_t ExtHeaderOffset = 0;
  uint8_t Revision = 0;
  uint8_t Erase = 0xFF;                  // the erase byte: 0xFF for erase polarity 1, else 0x00
  std::vector<FvBlockMapEntry> BlockMap; // without the terminating {0, 0}
  bool HasName = false;                  // the extended header names the volume
  EFI_GUID Name = {};
  uint32_t FilesOffset = 0; // where the headers end: after the extended header, else HeaderLength
};

struct FirmwareVolume : FvHeader {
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
// memory mapped and erase polarity 1 (0x00000C06), the header checksum, then Files at
// FvFileOffsets, the gaps and the free space filled with 0xFF. The length is the smallest multiple
// of BlockSize that holds header and files and is at least MinimumLength. Each file must parse
// (ParseFfsFile).
bool BuildFv(const std::vector<Bytes> &Files, const FvLayout &Layout, Bytes &Fv,
             std::string &Error);

// Writes the 72 bytes of a volume header at Header: the zero vector, FileSystem, Length, the
// signature, Attributes, header length 72, ExtHeaderOffset (0: none), revision 2, one
// block-map entry of Length / BlockSize blocks of BlockSize bytes and its terminator, and the
// checksum over them.
void WriteFvHeader(uint8_t *Header, const EFI_GUID &FileSystem, uint64_t Length,
                   uint32_t Attributes, uint32_t BlockSize, uint16_t ExtHeaderOffset);

// Reads the header of a firmware volume at Data (Size bytes available, the volume may be
// shorter): the signature, an FFS2 or FFS3 file system, a length within Size (and 4 GiB), a
// header length that is even, holds the fixed header and a block-map entry and lies within the
// volume, the header checksum, a terminated block map that sums to the length, and an
// extended header (if any) after the header and inside the volume, which gives the name.
// Nothing past the headers is read.
bool ReadFvHeader(const uint8_t *Data, size_t Size, FvHeader &Header, std::string &Error);

// Parses a firmware volume: its header (ReadFvHeader; the file system FFS2, revision 2),
// then the files from the headers' end, 8-byte aligned, up to free space (a header of all
// erase bytes) or the end; every file must parse and fit inside the volume, and padding and
// free space must hold only erase bytes.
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
