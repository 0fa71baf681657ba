// FFS files and their sections.
#ifndef KOV_HOST_IMAGE_FFS_FORMAT_H
#define KOV_HOST_IMAGE_FFS_FORMAT_H

#include "host/image/ImageCommon.h"

#include <optional>

namespace kov::image {

// ---- FFS sections and files ----------------------------------------------------------------

struct FfsSection {
  uint8_t Type = 0;
  Bytes Data;              // the section's body, without its 4-byte header
  uint32_t DataOffset = 0; // parse only: offset of the body within the file
};

struct FfsFile {
  EFI_GUID Name = {};
  uint8_t Type = 0;
  uint8_t Attributes = 0;
  uint8_t State = 0;
  uint8_t HeaderChecksum = 0; // IntegrityCheck.Header as stored
  uint8_t FileChecksum = 0;   // IntegrityCheck.File as stored
  uint32_t Size = 0;          // whole file, header included
  std::vector<FfsSection> Sections;

  // The first section of Type, or null.
  const FfsSection *FindSection(uint8_t Type) const;
};

// The body of a PEI dependency expression section that is always satisfied: TRUE END.
Bytes PeiDepexTrue();
// The body of a user-interface section: Name (ASCII) in UCS-2, with its NUL.
Bytes UserInterfaceString(const std::string &Name);
// Decodes a user-interface body (UCS-2 with NUL) to ASCII; false when it is not such a string.
bool DecodeUserInterfaceString(const Bytes &Body, std::string &Name);

// The extended-size form of a section header: the 24-bit size 0xFFFFFF, then the size in 32 bits.
constexpr uint32_t FFS_SECTION_HEADER2_SIZE = 8;

// A section as stored: the 4-byte common header, or the extended-size form when the size does
// not fit below 0xFFFFFF, then Body.
Bytes BuildSection(uint8_t Type, const Bytes &Body);

// A file of Type built from whole sections (each as stored, header included): the 24-byte
// header, or the 32-byte large-file one (FFS_ATTRIB_LARGE_FILE added) when the file would
// exceed FFS_MAX_FILE_SIZE, then each section starting 4-byte aligned from the file's start
// (zero padding in between, none after the last). The header checksum makes the header sum
// to 0 with State and IntegrityCheck.File taken as 0; with FFS_ATTRIB_CHECKSUM in Attributes
// the file checksum makes the bytes after the header sum to 0, otherwise IntegrityCheck.File
// is 0xAA. State is the complete state for erase polarity 1 (0xF8). SectionOffsets, when
// given, receives each section's file offset (of its header).
Bytes BuildFileFromSections(const EFI_GUID &Name, uint8_t Type, uint8_t Attributes,
                            const std::vector<Bytes> &Sections,
                            std::vector<uint32_t> *SectionOffsets = nullptr);

// Builds one FFS file of the 24-byte header from section types and bodies, each given the
// 4-byte common header, laid out as BuildFileFromSections does. Refuses a section body too
// large for a 24-bit size and a file above FFS_MAX_FILE_SIZE, at the first section that makes
// it so. SectionOffsets, when given, receives each section body's file offset.
bool BuildFfsFile(const EFI_GUID &Name, uint8_t Type, uint8_t Attributes,
                  const std::vector<FfsSection> &Sections, Bytes &File, std::string &Error,
                  std::vector<uint32_t> *SectionOffsets = nullptr);

// What a PEIM file of ours holds, in the order BuildPeimFile lays it out: the PEI dependency
// expression, the TE image (none for a module the emulator runs natively), the board data in a
// RAW section (board modules), the user-interface name, then any further sections.
struct PeimFileParts {
  Bytes Depex = PeiDepexTrue();
  std::optional<Bytes> Te;
  std::optional<Bytes> Raw;
  std::string UiName;
  std::vector<FfsSection> Trailing;
};

// Where BuildPeimFile placed the TE image and the RAW data (file offsets of the section
// bodies; 0 for a part the file does not hold).
struct PeimFileOffsets {
  uint32_t Te = 0;
  uint32_t Raw = 0;
};

// Builds a PEIM file of ours: type PEIM, checksummed, the sections of Parts. Refuses a TE image
// that does not parse (ParseTe) and whatever BuildFfsFile refuses.
bool BuildPeimFile(const EFI_GUID &Name, const PeimFileParts &Parts, Bytes &File,
                   std::string &Error, PeimFileOffsets *Offsets = nullptr);
// The database PEIM's file: PEI depex TRUE END, the TE image Te and the user-interface name.
// TeOffset, when given, receives the TE image's offset in the file.
bool BuildPeimFile(const EFI_GUID &Name, const Bytes &Te, const std::string &UiName, Bytes &File,
                   std::string &Error, uint32_t *TeOffset = nullptr);

// The file of a DXE driver of ours: type DRIVER (0x07), checksummed, a DXE dependency section
// TRUE END (the driver looks up what it needs at its entry), the PE32 or PE32+ image Pe32 as a
// PE32 section and the user-interface name. Refuses an image that is not PE32 or PE32+
// (ReadPeIdentity) and whatever BuildFfsFile refuses.
bool BuildDxeDriverFile(const EFI_GUID &Name, const Bytes &Pe32, const std::string &UiName,
                        Bytes &File, std::string &Error);

// ---- reading FFS files and section streams where they lie --------------------------------------

// The header of an FFS file, as ReadFfsFileHeader decodes it.
struct FfsFileHeader {
  EFI_GUID Name = {};
  uint8_t HeaderChecksum = 0; // IntegrityCheck.Header as stored
  uint8_t FileChecksum = 0;   // IntegrityCheck.File as stored
  uint8_t Type = 0;
  uint8_t Attributes = 0;
  uint8_t State = 0;       // as stored
  bool Large = false;      // FFS_ATTRIB_LARGE_FILE: the 32-byte header with a 64-bit size
  uint32_t HeaderSize = 0; // 24, or 32 for a large file
  // Whole file, header included: a large file's 64-bit field once its header is there, else
  // the 24-bit one.
  uint64_t Size = 0;
  // What IntegrityCheck.Header must be for this header; set once the whole header is there.
  uint8_t ComputedHeaderChecksum = 0;
};

// How far the bytes given hold the file whose header ReadFfsFileHeader decoded; each value
// after the first two means the whole header is there and decoded.
enum class FfsFileExtent {
  HEADER_CUT_OFF,       // fewer than the 24 bytes of a header: nothing decoded
  LARGE_HEADER_CUT_OFF, // a large file in fewer than 32 bytes: the 24-byte part decoded
  SIZE_BELOW_HEADER,    // the size does not cover the header
  SIZE_PAST_END,        // the size runs past the bytes given
  WHOLE,                // the whole file lies within the bytes given
};

// Decodes the header of the FFS file at Data (Available bytes there, the file may be shorter):
// the 24-byte header, and for a file with FFS_ATTRIB_LARGE_FILE the 32-byte one with its
// 64-bit size. Checks nothing but where the header and the file end; the checksums, the state
// and the sections are the caller's rules. Header keeps all that was decoded, whatever the
// extent.
FfsFileExtent ReadFfsFileHeader(const uint8_t *Data, size_t Available, FfsFileHeader &Header);

// One section of a section stream, located by offsets in the buffer it was read from.
struct FfsSectionHeader {
  uint32_t Offset = 0;     // of the section header
  uint32_t Size = 0;       // whole section, header included
  uint32_t HeaderSize = 0; // 4, or 8 for the extended-size form
  uint8_t Type = 0;

  uint32_t BodyOffset() const { return Offset + HeaderSize; }
  uint32_t End() const { return Offset + Size; }
};

// Why ReadFfsSectionStream stopped.
enum class FfsSectionStop {
  END,                // every section read, up to the end or the padding before it
  HEADER_CUT_OFF,     // the end leaves less than a 4-byte section header
  EXTENDED_CUT_OFF,   // a size field of 0xFFFFFF, and the end leaves less than 8 bytes
  SIZE_OUT_OF_BOUNDS, // a size below its header, or past the end
};

struct FfsSectionStream {
  std::vector<FfsSectionHeader> Sections; // every section read whole, in order
  FfsSectionStop Stop = FfsSectionStop::END;
  // Unless Stop is END, the section it stopped at, as far as its header is there: Offset
  // always; Type and HeaderSize (8 when the size field is 0xFFFFFF) unless HEADER_CUT_OFF;
  // Size (the 24-bit field, or the extended size) for SIZE_OUT_OF_BOUNDS.
  FfsSectionHeader At;
};

// Reads the section stream [Start, End) of Data: each section 4-byte aligned from Base (the
// file's start), its size from its header (the extended size understood) and inside the
// stream. Reading ends at End, at padding that reaches End, or at the first section that does
// not read, as Stream.Stop says.
void ReadFfsSectionStream(const uint8_t *Data, uint32_t Base, uint32_t Start, uint32_t End,
                          FfsSectionStream &Stream);

// Parses one FFS file at Data (Size bytes available, the file may be shorter), over
// ReadFfsFileHeader and ReadFfsSectionStream: refuses a large file, checks the size field
// against Size, the header checksum, the file checksum (or 0xAA), the state (complete, for
// erase polarity 1) and every section's bounds and 4-byte alignment, refusing extended-size
// sections.
bool ParseFfsFile(const uint8_t *Data, size_t Size, FfsFile &File, std::string &Error);
inline bool ParseFfsFile(const Bytes &Data, FfsFile &File, std::string &Error) {
  return ParseFfsFile(Data.data(), Data.size(), File, Error);
}

} // namespace kov::image

#endif
