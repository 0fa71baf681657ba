// PE32 images: parsing of the headers and the section table.
#ifndef KOV_HOST_IMAGE_PE32_FORMAT_H
#define KOV_HOST_IMAGE_PE32_FORMAT_H

#include "host/image/ImageCommon.h"

namespace kov::image {

// ---- PE32 --------------------------------------------------------------------------------

struct DataDirectory {
  uint32_t Rva = 0;
  uint32_t Size = 0;
};

// A PE/TE section header, decoded. The raw 40 bytes are kept so TE keeps them unchanged.
struct SectionHeader {
  std::string Name; // up to 8 characters, NULs removed
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t PointerToRawData = 0;
  uint32_t Characteristics = 0;
  uint8_t Raw[40] = {};
};

struct Pe32Image {
  uint32_t PeHeaderOffset = 0; // e_lfanew
  uint16_t Machine = 0;
  uint16_t NumberOfSections = 0;
  uint16_t Characteristics = 0;
  uint16_t SizeOfOptionalHeader = 0;
  uint16_t Magic = 0;
  uint32_t AddressOfEntryPoint = 0;
  uint32_t BaseOfCode = 0;
  uint32_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  std::vector<DataDirectory> DataDirectories; // NumberOfRvaAndSizes entries
  uint32_t SectionTableOffset = 0;            // file offset of the first section header
  std::vector<SectionHeader> Sections;

  // The directory at Index, or an empty one when the image has fewer directories.
  DataDirectory Directory(uint32_t Index) const;
};

// Decodes the 40-byte section header at P (a PE32 section table entry, or one of a TE image's).
void DecodeSectionHeader(const uint8_t *P, SectionHeader &Section);

// Parses the DOS header, the PE signature, the COFF header, the PE32 optional header (or, with
// AcceptPe32Plus, a PE32+ one whose image base is below 4 GiB) and the section table, checking
// that every section's raw data lies in the file.
bool ParsePe32(const Bytes &File, Pe32Image &Image, std::string &Error,
               bool AcceptPe32Plus = false);

// What a PE32 or PE32+ image says about where and on what it runs: enough to tell its
// processor and the address it is linked for, without the rest of the headers.
struct PeIdentity {
  uint16_t Machine = 0;
  bool Pe32Plus = false;
  uint64_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
};

// Reads the DOS header, the PE signature, the COFF header and the start of the optional header
// (PE32, magic 0x10B, or PE32+, 0x20B) of the image at Data. False with a reason ("not a PE
// image: no DOS header (\"MZ\")") for anything else or a header cut off.
bool ReadPeIdentity(const uint8_t *Data, size_t Size, PeIdentity &Identity, std::string &Error);

} // namespace kov::image

#endif
