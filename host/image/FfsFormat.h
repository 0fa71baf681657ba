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

// Builds one FFS file: a 24-byte header, then each section (4-byte header + body), every
// section starting 4-byte aligned (zero padding in between, none after the last).
// The header checksum is set so the header sums to 0 with State and IntegrityCheck.File taken
// as 0; with FFS_ATTRIB_CHECKSUM in Attributes the file checksum makes the bytes after the
// header sum to 0, otherwise IntegrityCheck.File is 0xAA. State is the complete state for
// erase polarity 1 (0xF8). Refuses a section body too large for a 24-bit size and a file above
// FFS_MAX_FILE_SIZE. SectionOffsets, when given, receives each section body's file offset.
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

// Parses one FFS file at Data (Size bytes available, the file may be shorter): checks the size
// field against Size, the header checksum, the file checksum (or 0xAA), the state (complete,
// for erase polarity 1) and every section's bounds and 4-byte alignment.
bool ParseFfsFile(const uint8_t *Data, size_t Size, FfsFile &File, std::string &Error);
inline bool ParseFfsFile(const Bytes &Data, FfsFile &File, std::string &Error) {
  return ParseFfsFile(Data.data(), Data.size(), File, Error);
}

} // namespace kov::image

#endif
