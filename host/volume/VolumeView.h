// Reading the volumes, files and sections of a firmware image where they lie: views that
// locate each piece by offsets in the bytes it was read from, for FFS2 and FFS3 volumes of
// either erase polarity, large files and extended-size sections included. The volume header
// is read by host/image/FvFormat.h (ReadFvHeader); what follows it is read here.
#ifndef KOV_HOST_VOLUME_VOLUME_VIEW_H
#define KOV_HOST_VOLUME_VOLUME_VIEW_H

#include "host/image/FvFormat.h"

namespace kov::image {

constexpr uint8_t EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
constexpr uint8_t EFI_FV_FILETYPE_PEI_CORE = 0x04;
constexpr uint8_t EFI_FV_FILETYPE_DXE_CORE = 0x05;
constexpr uint8_t EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
constexpr uint8_t EFI_SECTION_GUID_DEFINED = 0x02;
constexpr uint8_t EFI_SECTION_PIC = 0x11;
constexpr uint8_t EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
constexpr uint8_t EFI_FILE_DELETED = 0x08;
constexpr uint8_t EFI_FILE_HEADER_INVALID = 0x20;
constexpr uint32_t GUID_DEFINED_SECTION_FIXED = 20; // definition GUID, DataOffset, Attributes

// The volume's alignment in its attributes: 2 to the power of bits 16..20.
constexpr uint32_t EFI_FVB2_ALIGNMENT = 0x001F0000;

// One section of a section stream (FfsSectionHeader: where it lies, its size and type), with
// what a GUID-defined section's header says.
struct SectionView : FfsSectionHeader {
  // GUID-defined sections only.
  EFI_GUID Definition = {};
  uint16_t DataOffset = 0; // from the section's start
  uint16_t GuidAttributes = 0;
};

// One FFS file of a volume.
struct FileView {
  uint32_t Offset = 0;     // of the file header, within its volume
  uint32_t Size = 0;       // whole file, header included
  uint32_t HeaderSize = 0; // 24, or 32 for a large file
  EFI_GUID Name = {};
  uint8_t Type = 0;
  uint8_t Attributes = 0;
  uint8_t State = 0; // as stored
  bool Live = false; // data valid and not deleted: the file counts
  uint32_t End() const { return Offset + Size; }
  uint32_t DataOffset() const { return Offset + HeaderSize; }
};

// One firmware volume: its header fields and files. Offsets are relative to the volume.
struct VolumeView {
  uint32_t Length = 0;
  uint16_t HeaderLength = 0;
  uint16_t ExtHeaderOffset = 0;
  uint32_t Attributes = 0;
  bool HasName = false;
  EFI_GUID Name = {};
  uint8_t Erase = 0xFF;
  bool Ffs3 = false;      // FFS3 file system: large files allowed
  uint64_t Alignment = 1; // from the attributes, in bytes
  uint32_t FirstFileOffset = 0;
  uint32_t FreeOffset = 0; // where the free space starts (8-byte aligned, may equal Length)
  std::vector<FileView> Files;

  const FileView *FindLiveFile(const EFI_GUID &Name) const;
};

// Parses a section stream [Start, End) of Data (ReadFfsSectionStream): every section 4-byte
// aligned from Base (the file's start), with its size inside the stream (extended sizes
// understood), and each GUID-defined section's header inside the section with its DataOffset.
bool ParseSectionStream(const uint8_t *Data, uint32_t Base, uint32_t Start, uint32_t End,
                        std::vector<SectionView> &Sections, std::string &Error);

// Parses a firmware volume at Data (Size bytes available): the header (ReadFvHeader: signature,
// FFS2 or FFS3, length within Size, header checksum, block map, the name in the extended
// header), then the files: sizes inside the volume, header checksums, and for live files their
// data checksum (or 0xAA).
bool ParseVolumeView(const uint8_t *Data, size_t Size, VolumeView &Volume, std::string &Error);

// Parses one FFS file at Data (Size bytes available, the file may be shorter), as in a volume
// of the given erase byte (ReadFfsFileHeader): a header of either form within Size, a size
// within Size, a state with a valid header, the header checksum, and for a live file its data
// checksum (or 0xAA).
bool ParseFileView(const uint8_t *Data, size_t Size, uint8_t Erase, FileView &File,
                   std::string &Error);

} // namespace kov::image

#endif
