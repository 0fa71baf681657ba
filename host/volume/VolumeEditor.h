// Editing a firmware image as a firmware engineer does with a volume tool: the image is read as
// volumes, the files in them, and the firmware-volume-image and LZMA sections that nest further
// volumes; FFS files are added to one volume in its free space, their TE images rebased to the
// address at which they execute, optionally listed in the PEI apriori file; then every
// enclosing section is recompressed and refitted, and every length and checksum on the way up
// is fixed. Every offset comes from the image's own headers.
//
// Conventions as in host/image/ImageFormats.h: a failing operation returns false with a one-line
// reason that names the place (the volume, file or section and its offset); no input is
// trusted, nothing is read outside the given bytes.
#ifndef KOV_HOST_VOLUME_VOLUME_EDITOR_H
#define KOV_HOST_VOLUME_VOLUME_EDITOR_H

#include "host/image/FvFormat.h"
#include "host/image/LzmaSection.h"

#include <optional>

namespace kov::image {

constexpr uint8_t EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
constexpr uint8_t EFI_FV_FILETYPE_PEI_CORE = 0x04;
constexpr uint8_t EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
constexpr uint8_t EFI_SECTION_GUID_DEFINED = 0x02;
constexpr uint8_t EFI_SECTION_PIC = 0x11;
constexpr uint8_t EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
constexpr uint8_t FFS_ATTRIB_LARGE_FILE = 0x01;
constexpr uint8_t EFI_FILE_DELETED = 0x08;
constexpr uint8_t EFI_FILE_HEADER_INVALID = 0x20;
constexpr uint32_t FFS_FILE_HEADER2_SIZE = 32;
constexpr uint32_t FFS_SECTION_HEADER2_SIZE = 8;
constexpr uint32_t GUID_DEFINED_SECTION_FIXED = 20; // definition GUID, DataOffset, Attributes

// 5473C07A-3DCB-4DCA-BD6F-1E9689E7349A: the file system of volumes that may hold large files
// (FFS3); an FFS2 volume (host/image/ImageCommon.h) holds only files of the 24-byte header.
constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM3_GUID = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};
// The volume's alignment in its attributes: 2 to the power of bits 16..20.
constexpr uint32_t EFI_FVB2_ALIGNMENT = 0x001F0000;
// The attributes of the volumes BuildNamedVolume makes: read enabled, read status, memory
// mapped, erase polarity 1, aligned to 64 KiB.
constexpr uint32_t NAMED_VOLUME_ATTRIBUTES = 0x00000C06 | 0x00100000;

// 1B45CC0A-156A-428A-AF62-49864DA0E6E6: the PEI apriori file.
constexpr EFI_GUID PEI_APRIORI_FILE_GUID = {
    0x1B45CC0A, 0x156A, 0x428A, {0xAF, 0x62, 0x49, 0x86, 0x4D, 0xA0, 0xE6, 0xE6}};

// ---- reading ------------------------------------------------------------------------------

// One section of a section stream, located by offsets in the buffer it was read from.
struct SectionView {
  uint32_t Offset = 0;     // of the section header
  uint32_t Size = 0;       // whole section, header included
  uint32_t HeaderSize = 0; // 4, or 8 for the extended-size form
  uint8_t Type = 0;
  // GUID-defined sections only.
  EFI_GUID Definition = {};
  uint16_t DataOffset = 0; // from the section's start
  uint16_t GuidAttributes = 0;

  uint32_t BodyOffset() const { return Offset + HeaderSize; }
  uint32_t End() const { return Offset + Size; }
};

// One FFS file of a volume.
struct FileView {
  uint32_t Offset = 0;     // of the file header, within its volume
  uint32_t Size = 0;       // whole file, header included
  uint32_t HeaderSize = 0; // 24, or 32 for a large file
  EFI_GUID Name = {};
  uint8_t Type = 0;
  uint8_t Attributes = 0;
  uint8_t State = 0;  // as stored
  bool Live = false;  // data valid and not deleted: the file counts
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

// Parses a section stream [Start, End) of Data: every section 4-byte aligned from Base (the
// file's start), with its size inside the stream (extended sizes understood).
bool ParseSectionStream(const uint8_t *Data, uint32_t Base, uint32_t Start, uint32_t End,
                        std::vector<SectionView> &Sections, std::string &Error);

// Parses a firmware volume at Data (Size bytes available): the header (signature, FFS2 or FFS3,
// length within Size, header checksum, block map), the name in the extended header, then the files:
// sizes inside the volume, header checksums, and for live files their data checksum (or 0xAA).
bool ParseVolumeView(const uint8_t *Data, size_t Size, VolumeView &Volume, std::string &Error);

// Parses one FFS file at Data (Size bytes available, the file may be shorter), as in a volume
// of the given erase byte.
bool ParseFileView(const uint8_t *Data, size_t Size, uint8_t Erase, FileView &File,
                   std::string &Error);

// A volume found in an image, with the path that leads to it.
struct ImageVolume {
  std::string Where;  // e.g. "volume 48DB5E17-... at 0x0 > file 9E21FD93-... > LZMA section ..."
  std::string Label;  // the name GUID, or "unnamed volume at 0x..."
  VolumeView View;
  Bytes Data;         // the volume's bytes
  bool TopLevel = false;
  uint32_t ImageOffset = 0; // top-level volumes: offset in the image
  bool HoldsPeiCore = false;
};

struct ReadLimits {
  uint64_t MaxUnpacked = 256u << 20; // bytes one LZMA section may unpack to
  uint32_t MaxDepth = 8;             // nested volumes and LZMA sections
};

// Reads every volume of an image: the top-level volumes one after the other (bytes between
// them that hold no volume header are skipped), and inside them, depth first, the volumes in
// firmware-volume-image sections of firmware-volume-image files, through LZMA sections.
bool ReadFirmwareImage(const Bytes &Image, std::vector<ImageVolume> &Volumes, std::string &Error,
                       const ReadLimits &Limits = ReadLimits());

// Where the volume's modules execute: derived from the PE32 and TE images in it, as an image's
// ImageBase minus its offset in the volume: its PEI core's, else the base on which every image
// agrees; for a top-level volume without either, the flash address (the image ends at 4 GiB).
// False for a nested volume without them. Source receives how it was derived.
bool VolumeRunAddress(const ImageVolume &Volume, uint32_t ImageSize, uint32_t &Address,
                      std::string &Source, std::string &Error);

// ---- building (small volumes, files and sections of our own) --------------------------------

// A section: the common header (extended-size form when the size needs it), then Body.
Bytes BuildSection(uint8_t Type, const Bytes &Body);
// A GUID-defined section: the common header (extended-size form when the size needs it), then
// GuidHeader (the definition GUID, DataOffset, Attributes and any bytes kept up to the data),
// then Payload. DataOffset is rewritten to point just past GuidHeader.
Bytes BuildGuidDefinedSection(const Bytes &GuidHeader, const Bytes &Payload);
// A GUID-defined LZMA section holding the section stream Stream, compressed at Preset.
bool BuildLzmaSection(const Bytes &Stream, uint32_t Preset, Bytes &Section, std::string &Error);
// A file of Type built from whole sections (each 4-byte aligned); checksummed when Attributes
// has FFS_ATTRIB_CHECKSUM. A large-file header is used when the size needs it.
Bytes BuildFileFromSections(const EFI_GUID &Name, uint8_t Type, uint8_t Attributes,
                            const std::vector<Bytes> &Sections);
// A pad file of Size bytes (at least 24) for a volume of erase byte Erase.
Bytes BuildPadFile(uint32_t Size, uint8_t Erase);
// A volume of Length bytes (a multiple of 8) named Name, of Attributes (erase polarity 1 is
// assumed), one block-map entry, with an extended header, and Files placed one after the
// other, each 8-byte aligned; its file system is FFS3 when Ffs3 is set, else FFS2.
bool BuildNamedVolume(const EFI_GUID &Name, uint32_t Length, const std::vector<Bytes> &Files,
                      Bytes &Volume, std::string &Error,
                      uint32_t Attributes = NAMED_VOLUME_ATTRIBUTES, bool Ffs3 = false);

// ---- inserting ---------------------------------------------------------------------------

struct InsertOptions {
  std::optional<EFI_GUID> Volume; // default: the one volume holding a PEI core
  bool Apriori = false;
  // liblzma's preset for recompressed sections; the section's own properties and dictionary
  // are kept (with them, presets 6 to 9 give the same stream; extreme gives no smaller one).
  uint32_t LzmaPreset = 6;
  ReadLimits Limits;
};

struct InsertedFile {
  EFI_GUID Name = {};
  uint32_t Offset = 0;  // in the volume
  uint32_t Size = 0;
  std::vector<uint32_t> TeHeaderAddresses; // where each TE image executes
};

struct RepackedSection {
  std::string Where;
  uint32_t OldSize = 0;
  uint32_t NewSize = 0;
  uint32_t Unpacked = 0;
  std::string Settings; // "preset 6"
};

struct InsertReport {
  std::string Volume;   // label
  std::string Where;
  bool HasRunAddress = false; // known (needed only when a file holds a TE image)
  uint32_t RunAddress = 0;
  std::string RunAddressSource;
  uint32_t VolumeLength = 0;
  uint32_t FreeBefore = 0;
  uint32_t FreeAfter = 0;
  std::vector<InsertedFile> Files;
  bool AprioriCreated = false;
  uint32_t AprioriEntries = 0;
  std::vector<RepackedSection> Repacked;
};

// Adds Files (whole FFS files) to one volume of Image and writes the result to Output (the
// same size as Image). Refuses, naming the volume and the sizes, and leaving Output untouched:
// an image that does not read, a volume not found (or, by default, not exactly one volume
// holding a PEI core), a file that is not an FFS file or does not pass the checks the
// volume's own files pass (a bad checksum names the stored and the computed value), a file
// whose name the volume already holds, an executable image (TE, PE32, PE32+) for another
// processor than the volume's (its PEI core's, else that of its other images), a file whose
// data alignment exceeds the volume's, a file too large for the 24-byte header in an FFS2
// volume (a large-file header on a file that fits the small one is rewritten to it), no room
// in the volume, an apriori file that cannot grow, a compressed payload or a file that no
// longer fits where it was.
bool InsertFiles(const Bytes &Image, const std::vector<Bytes> &Files, const InsertOptions &Options,
                 Bytes &Output, InsertReport &Report, std::string &Error);

} // namespace kov::image

#endif
