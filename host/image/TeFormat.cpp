// TE images: built from PE32, parsed, and rebased for execution in place.
#include "host/image/TeFormat.h"

#include "host/image/ImageBytes.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kov::image {

using namespace detail;

// ---- TE ----------------------------------------------------------------------------------

uint32_t TeImage::RvaToOffset(uint32_t Rva) const {
  return Rva - StrippedSize + TE_HEADER_SIZE;
}

uint32_t TeImage::LoadBase(uint32_t TeHeaderAddress) const {
  return TeHeaderAddress + TE_HEADER_SIZE - StrippedSize;
}

uint32_t TeImage::EntryAddress(uint32_t TeHeaderAddress) const {
  return LoadBase(TeHeaderAddress) + AddressOfEntryPoint;
}

bool ParseTe(const uint8_t *Data, size_t Size, TeImage &Image, std::string &Error) {
  Image = TeImage();
  if (Size < TE_HEADER_SIZE) {
    Error = "truncated TE image: " + std::to_string(Size) + " bytes, the header needs 40";
    return false;
  }
  if (Read16(Data) != TE_SIGNATURE) {
    Error = "not a TE image: no \"VZ\" signature";
    return false;
  }
  Image.Machine = Read16(Data + 2);
  Image.NumberOfSections = Data[4];
  Image.Subsystem = Data[5];
  Image.StrippedSize = Read16(Data + 6);
  Image.AddressOfEntryPoint = Read32(Data + 8);
  Image.BaseOfCode = Read32(Data + 12);
  Image.ImageBase = Read64(Data + 16);
  Image.BaseRelocation.Rva = Read32(Data + 24);
  Image.BaseRelocation.Size = Read32(Data + 28);
  Image.Debug.Rva = Read32(Data + 32);
  Image.Debug.Size = Read32(Data + 36);
  if (Image.StrippedSize < TE_HEADER_SIZE) {
    Error = "malformed TE image: StrippedSize " + std::to_string(Image.StrippedSize) +
            " is below the TE header size";
    return false;
  }
  if (!InBounds(TE_HEADER_SIZE, 40ull * Image.NumberOfSections, Size)) {
    Error = "truncated TE image: " + std::to_string(Image.NumberOfSections) +
            " section headers do not fit";
    return false;
  }
  for (uint32_t I = 0; I < Image.NumberOfSections; ++I) {
    SectionHeader Section;
    DecodeSectionHeader(Data + TE_HEADER_SIZE + 40 * I, Section);
    if (Section.SizeOfRawData != 0) {
      const uint64_t Offset =
          static_cast<uint64_t>(Section.PointerToRawData) + TE_HEADER_SIZE - Image.StrippedSize;
      if (Section.PointerToRawData < Image.StrippedSize ||
          !InBounds(Offset, Section.SizeOfRawData, Size)) {
        Error = "truncated TE image: data of section " + Section.Name + " lies beyond the image";
        return false;
      }
    }
    Image.Sections.push_back(Section);
  }
  if (Image.BaseRelocation.Size != 0) {
    const uint32_t Rva = Image.BaseRelocation.Rva;
    if (Rva < Image.StrippedSize ||
        !InBounds(Image.RvaToOffset(Rva), Image.BaseRelocation.Size, Size)) {
      Error = "truncated TE image: relocation data lies beyond the image";
      return false;
    }
  }
  return true;
}

bool BuildTe(const Bytes &Pe32, Bytes &Te, std::string &Error, const TeBuildOptions &Options) {
  Pe32Image Pe;
  if (!ParsePe32(Pe32, Pe, Error)) {
    return false;
  }
  if (Pe.Machine != IMAGE_FILE_MACHINE_I386) {
    Error = "machine " + Hex(Pe.Machine) + " is not i386 (0x14C)";
    return false;
  }
  if (Pe.Subsystem > 0xFF) {
    Error = "subsystem " + std::to_string(Pe.Subsystem) + " does not fit a TE header";
    return false;
  }
  if (Pe.NumberOfSections > 0xFF) {
    Error = std::to_string(Pe.NumberOfSections) + " sections do not fit a TE header";
    return false;
  }
  if (Pe.FileAlignment != Pe.SectionAlignment) {
    Error = "file alignment " + Hex(Pe.FileAlignment) + " differs from section alignment " +
            Hex(Pe.SectionAlignment) + ": the image cannot execute in place";
    return false;
  }
  for (const SectionHeader &Section : Pe.Sections) {
    if (Section.SizeOfRawData != 0 && Section.PointerToRawData != Section.VirtualAddress) {
      Error = "section " + Section.Name + " has file offset " + Hex(Section.PointerToRawData) +
              " but RVA " + Hex(Section.VirtualAddress) + ": the image cannot execute in place";
      return false;
    }
  }
  // The section headers of the TE image: the PE32's, or with the relocations folded into the
  // section before them, one less.
  std::vector<SectionHeader> Headers = Pe.Sections;
  const DataDirectory Relocations = Pe.Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC);
  if (Options.FoldRelocations && Headers.size() >= 2) {
    const SectionHeader &Reloc = Headers.back();
    SectionHeader &Before = Headers[Headers.size() - 2];
    const bool Follows = Reloc.Name == ".reloc" && Relocations.Size != 0 &&
                         Relocations.Rva >= Reloc.VirtualAddress &&
                         Relocations.Rva - Reloc.VirtualAddress < Reloc.VirtualSize &&
                         Reloc.VirtualAddress == Before.VirtualAddress + Before.SizeOfRawData &&
                         Reloc.PointerToRawData == Before.PointerToRawData + Before.SizeOfRawData;
    if (Follows) {
      const uint32_t VirtualSize = Reloc.VirtualAddress + Reloc.VirtualSize - Before.VirtualAddress;
      const uint32_t RawSize =
          Reloc.PointerToRawData + Reloc.SizeOfRawData - Before.PointerToRawData;
      Write32(&Before.Raw[8], VirtualSize);
      Write32(&Before.Raw[16], RawSize);
      Before.VirtualSize = VirtualSize;
      Before.SizeOfRawData = RawSize;
      Headers.pop_back();
    }
  }
  // The section data follows the section table directly: StrippedSize is chosen so that the
  // first section's RVA maps to the byte after the table, whatever padding the PE32 has there.
  uint32_t FirstData = static_cast<uint32_t>(Pe32.size());
  for (const SectionHeader &Section : Pe.Sections) {
    if (Section.SizeOfRawData != 0 && Section.PointerToRawData < FirstData) {
      FirstData = Section.PointerToRawData;
    }
  }
  const uint32_t TableSize = 40u * static_cast<uint32_t>(Headers.size());
  if (FirstData < Pe.SectionTableOffset + 40u * Pe.NumberOfSections) {
    Error = "section data at file offset " + Hex(FirstData) + " overlaps the section table";
    return false;
  }
  const uint32_t Stripped = FirstData - TableSize;
  if (Stripped > 0xFFFF || Stripped < TE_HEADER_SIZE) {
    Error = "stripped header size " + std::to_string(Stripped) + " does not fit a TE header";
    return false;
  }
  Te.assign(TE_HEADER_SIZE, 0);
  Write16(&Te[0], TE_SIGNATURE);
  Write16(&Te[2], Pe.Machine);
  Te[4] = static_cast<uint8_t>(Headers.size());
  Te[5] = static_cast<uint8_t>(Pe.Subsystem);
  Write16(&Te[6], Stripped);
  Write32(&Te[8], Pe.AddressOfEntryPoint);
  Write32(&Te[12], Pe.BaseOfCode);
  Write64(&Te[16], Pe.ImageBase);
  const DataDirectory Reloc = Pe.Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC);
  const DataDirectory Debug = Pe.Directory(IMAGE_DIRECTORY_ENTRY_DEBUG);
  Write32(&Te[24], Reloc.Rva);
  Write32(&Te[28], Reloc.Size);
  Write32(&Te[32], Debug.Rva);
  Write32(&Te[36], Debug.Size);
  for (const SectionHeader &Header : Headers) {
    Te.insert(Te.end(), Header.Raw, Header.Raw + sizeof(Header.Raw));
  }
  Te.insert(Te.end(), Pe32.begin() + FirstData, Pe32.end());
  TeImage Check;
  if (!ParseTe(Te, Check, Error)) {
    Error = "the TE image made from this PE32 file is invalid: " + Error;
    return false;
  }
  return true;
}

// ---- base relocations --------------------------------------------------------------------

namespace {

// Applies the relocation blocks to a view of an image: View points at the byte of RVA FirstRva
// and the view ends before RVA EndRva. Every fix-up must lie wholly inside the view. The first
// pass validates everything, so a refused image is left untouched.
bool RelocateView(uint8_t *View, uint32_t FirstRva, uint64_t EndRva, const uint8_t *Relocations,
                  size_t RelocationsSize, uint32_t Delta, std::string &Error,
                  RelocationSummary *Summary) {
  RelocationSummary Counts;
  for (int Pass = 0; Pass < 2; ++Pass) {
    Counts = RelocationSummary();
    size_t Offset = 0;
    while (Offset < RelocationsSize) {
      if (RelocationsSize - Offset < 8) {
        Error = "relocation block at " + Hex(Offset) + " is truncated";
        return false;
      }
      const uint32_t PageRva = Read32(Relocations + Offset);
      const uint32_t BlockSize = Read32(Relocations + Offset + 4);
      if (BlockSize < 8 || (BlockSize & 1) != 0 || BlockSize > RelocationsSize - Offset) {
        Error = "relocation block at " + Hex(Offset) + " has a bad size " + Hex(BlockSize);
        return false;
      }
      ++Counts.Blocks;
      for (uint32_t Entry = 8; Entry < BlockSize; Entry += 2) {
        const uint16_t Value = Read16(Relocations + Offset + Entry);
        const uint16_t Type = static_cast<uint16_t>(Value >> 12);
        const uint64_t Target = static_cast<uint64_t>(PageRva) + (Value & 0x0FFFu);
        if (Type == IMAGE_REL_BASED_ABSOLUTE) {
          ++Counts.Absolute;
          continue;
        }
        if (Type != IMAGE_REL_BASED_HIGHLOW) {
          Error = "relocation type " + std::to_string(Type) + " at RVA " + Hex(Target) +
                  " is not supported (only ABSOLUTE and HIGHLOW are)";
          return false;
        }
        if (Target < FirstRva || Target + 4 > EndRva) {
          Error = "relocation at RVA " + Hex(Target) + " lies outside the image's section data";
          return false;
        }
        ++Counts.HighLow;
        if (Pass == 1) {
          uint8_t *Field = View + (Target - FirstRva);
          Write32(Field, Read32(Field) + Delta);
        }
      }
      Offset += BlockSize;
    }
  }
  if (Summary != nullptr) {
    *Summary = Counts;
  }
  return true;
}

} // namespace

bool ApplyRelocations(uint8_t *Image, size_t ImageSize, const uint8_t *Relocations,
                      size_t RelocationsSize, uint32_t Delta, std::string &Error,
                      RelocationSummary *Summary) {
  return RelocateView(Image, 0, ImageSize, Relocations, RelocationsSize, Delta, Error, Summary);
}

bool RebaseTe(Bytes &Te, uint32_t TeHeaderAddress, std::string &Error, RelocationSummary *Summary) {
  TeImage Image;
  if (!ParseTe(Te, Image, Error)) {
    return false;
  }
  if (Image.ImageBase > 0xFFFFFFFFull) {
    Error = "image base " + Hex(Image.ImageBase) + " is not a 32-bit address";
    return false;
  }
  const uint32_t NewBase = Image.LoadBase(TeHeaderAddress);
  const uint32_t Delta = NewBase - static_cast<uint32_t>(Image.ImageBase);
  // The byte at RVA r is Te[r - StrippedSize + 40]; fix-ups may patch only what follows the
  // section headers, never the TE header or the section table.
  const uint32_t FirstDataOffset = TE_HEADER_SIZE + 40u * Image.NumberOfSections;
  const uint32_t FirstDataRva = Image.StrippedSize + 40u * Image.NumberOfSections;
  const uint64_t EndRva = static_cast<uint64_t>(Image.StrippedSize) - TE_HEADER_SIZE + Te.size();
  const uint32_t RelocOffset = Image.RvaToOffset(Image.BaseRelocation.Rva);
  Bytes Work = Te;
  const Bytes Relocations =
      Image.BaseRelocation.Size == 0
          ? Bytes()
          : Bytes(Te.begin() + RelocOffset, Te.begin() + RelocOffset + Image.BaseRelocation.Size);
  if (!RelocateView(Work.data() + FirstDataOffset, FirstDataRva, EndRva, Relocations.data(),
                    Relocations.size(), Delta, Error, Summary)) {
    return false;
  }
  Write64(&Work[16], NewBase);
  Te.swap(Work);
  return true;
}

} // namespace kov::image
