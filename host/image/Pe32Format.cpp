// PE32 images: the DOS, COFF and optional headers and the section table.
#include "host/image/Pe32Format.h"

#include "host/image/ImageBytes.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kov::image {

using namespace detail;

// ---- PE32 --------------------------------------------------------------------------------

void DecodeSectionHeader(const uint8_t *P, SectionHeader &Section) {
  std::memcpy(Section.Raw, P, sizeof(Section.Raw));
  Section.Name.assign(reinterpret_cast<const char *>(P),
                      strnlen(reinterpret_cast<const char *>(P), 8));
  Section.VirtualSize = Read32(P + 8);
  Section.VirtualAddress = Read32(P + 12);
  Section.SizeOfRawData = Read32(P + 16);
  Section.PointerToRawData = Read32(P + 20);
  Section.Characteristics = Read32(P + 36);
}

DataDirectory Pe32Image::Directory(uint32_t Index) const {
  return Index < DataDirectories.size() ? DataDirectories[Index] : DataDirectory();
}

bool ParsePe32(const Bytes &File, Pe32Image &Image, std::string &Error, bool AcceptPe32Plus) {
  Image = Pe32Image();
  const uint8_t *P = File.data();
  const uint64_t Size = File.size();
  if (Size < 64 || P[0] != 'M' || P[1] != 'Z') {
    Error = "not a PE32 file: no DOS header (\"MZ\")";
    return false;
  }
  Image.PeHeaderOffset = Read32(P + 0x3C);
  const uint64_t Pe = Image.PeHeaderOffset;
  if (!InBounds(Pe, 24, Size)) {
    Error = "truncated PE32 file: PE header at " + Hex(Pe) + " beyond the file";
    return false;
  }
  if (Read32(P + Pe) != 0x00004550) {
    Error = "not a PE32 file: no \"PE\\0\\0\" signature at " + Hex(Pe);
    return false;
  }
  const uint8_t *Coff = P + Pe + 4;
  Image.Machine = Read16(Coff);
  Image.NumberOfSections = Read16(Coff + 2);
  Image.SizeOfOptionalHeader = Read16(Coff + 16);
  Image.Characteristics = Read16(Coff + 18);
  const uint64_t Optional = Pe + 24;
  if (Image.SizeOfOptionalHeader < 96 || !InBounds(Optional, Image.SizeOfOptionalHeader, Size)) {
    Error = "truncated PE32 file: optional header of " +
            std::to_string(Image.SizeOfOptionalHeader) + " bytes does not fit";
    return false;
  }
  const uint8_t *O = P + Optional;
  Image.Magic = Read16(O);
  const bool Plus = AcceptPe32Plus && Image.Magic == PE32_PLUS_OPTIONAL_MAGIC;
  if (Image.Magic != PE32_OPTIONAL_MAGIC && !Plus) {
    Error = "not a PE32 image: optional header magic " + Hex(Image.Magic) + " (PE32 is 0x10B)";
    return false;
  }
  // PE32+ has no BaseOfData and a 64-bit ImageBase, which moves the directories 16 bytes on.
  const uint32_t DirectoriesAt = Plus ? 112 : 96;
  if (Image.SizeOfOptionalHeader < DirectoriesAt) {
    Error = "truncated PE32+ file: optional header of " +
            std::to_string(Image.SizeOfOptionalHeader) + " bytes does not fit";
    return false;
  }
  Image.AddressOfEntryPoint = Read32(O + 16);
  Image.BaseOfCode = Read32(O + 20);
  if (Plus) {
    if (Read32(O + 28) != 0) {
      Error = "PE32+ image base " + Hex((uint64_t(Read32(O + 28)) << 32) | Read32(O + 24)) +
              " is not below 4 GiB";
      return false;
    }
    Image.ImageBase = Read32(O + 24);
  } else {
    Image.ImageBase = Read32(O + 28);
  }
  Image.SectionAlignment = Read32(O + 32);
  Image.FileAlignment = Read32(O + 36);
  Image.SizeOfImage = Read32(O + 56);
  Image.SizeOfHeaders = Read32(O + 60);
  Image.Subsystem = Read16(O + 68);
  Image.DllCharacteristics = Read16(O + 70);
  const uint32_t DirectoryCount = Read32(O + DirectoriesAt - 4);
  if (DirectoryCount > 16 || DirectoriesAt + 8ull * DirectoryCount > Image.SizeOfOptionalHeader) {
    Error = "malformed PE32 file: " + std::to_string(DirectoryCount) +
            " data directories do not fit the optional header";
    return false;
  }
  for (uint32_t I = 0; I < DirectoryCount; ++I) {
    DataDirectory Entry;
    Entry.Rva = Read32(O + DirectoriesAt + 8 * I);
    Entry.Size = Read32(O + DirectoriesAt + 4 + 8 * I);
    Image.DataDirectories.push_back(Entry);
  }
  Image.SectionTableOffset = static_cast<uint32_t>(Optional + Image.SizeOfOptionalHeader);
  if (!InBounds(Image.SectionTableOffset, 40ull * Image.NumberOfSections, Size)) {
    Error = "truncated PE32 file: section table of " + std::to_string(Image.NumberOfSections) +
            " entries does not fit";
    return false;
  }
  for (uint32_t I = 0; I < Image.NumberOfSections; ++I) {
    SectionHeader Section;
    DecodeSectionHeader(P + Image.SectionTableOffset + 40 * I, Section);
    if (Section.SizeOfRawData != 0 &&
        !InBounds(Section.PointerToRawData, Section.SizeOfRawData, Size)) {
      Error = "truncated PE32 file: data of section " + Section.Name + " (" +
              Hex(Section.PointerToRawData) + "+" + Hex(Section.SizeOfRawData) +
              ") lies beyond the file";
      return false;
    }
    Image.Sections.push_back(Section);
  }
  return true;
}

bool ReadPeIdentity(const uint8_t *Data, size_t Size, PeIdentity &Identity, std::string &Error) {
  Identity = PeIdentity();
  if (Size < 64 || Data[0] != 'M' || Data[1] != 'Z') {
    Error = "not a PE image: no DOS header (\"MZ\")";
    return false;
  }
  const uint64_t Pe = Read32(Data + 0x3C);
  // The signature, the COFF header and the optional header up to both alignments.
  if (!InBounds(Pe, 24 + 40, Size) || Read32(Data + Pe) != 0x00004550) {
    Error = "not a PE image: no \"PE\\0\\0\" header at " + Hex(Pe);
    return false;
  }
  const uint8_t *Optional = Data + Pe + 24;
  const uint16_t Magic = Read16(Optional);
  if (Magic != PE32_OPTIONAL_MAGIC && Magic != PE32_PLUS_OPTIONAL_MAGIC) {
    Error = "not a PE32 or PE32+ image: optional header magic " + Hex(Magic);
    return false;
  }
  Identity.Machine = Read16(Data + Pe + 4);
  Identity.Pe32Plus = Magic == PE32_PLUS_OPTIONAL_MAGIC;
  Identity.ImageBase = Identity.Pe32Plus ? Read64(Optional + 24) : Read32(Optional + 28);
  Identity.SectionAlignment = Read32(Optional + 32);
  Identity.FileAlignment = Read32(Optional + 36);
  return true;
}

} // namespace kov::image
