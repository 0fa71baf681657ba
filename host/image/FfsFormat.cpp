// FFS files and their sections.
#include "host/image/ImageBytes.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kov::image {

using namespace detail;

// ---- FFS sections and files ----------------------------------------------------------------

const FfsSection *FfsFile::FindSection(uint8_t SectionType) const {
  for (const FfsSection &Section : Sections) {
    if (Section.Type == SectionType) {
      return &Section;
    }
  }
  return nullptr;
}

Bytes PeiDepexTrue() {
  return Bytes{EFI_DEP_TRUE, EFI_DEP_END};
}

Bytes UserInterfaceString(const std::string &Name) {
  Bytes Body;
  for (const char C : Name) {
    Body.push_back(static_cast<uint8_t>(C));
    Body.push_back(0);
  }
  Body.push_back(0);
  Body.push_back(0);
  return Body;
}

bool DecodeUserInterfaceString(const Bytes &Body, std::string &Name) {
  Name.clear();
  if (Body.size() < 2 || (Body.size() & 1) != 0) {
    return false;
  }
  const size_t Characters = Body.size() / 2;
  for (size_t I = 0; I < Characters; ++I) {
    const uint16_t C = Read16(&Body[2 * I]);
    if (C == 0) {
      return I + 1 == Characters;
    }
    if (C >= 0x80) {
      return false;
    }
    Name.push_back(static_cast<char>(C));
  }
  return false;
}

bool BuildFfsFile(const EFI_GUID &Name, uint8_t Type, uint8_t Attributes,
                  const std::vector<FfsSection> &Sections, Bytes &File, std::string &Error,
                  std::vector<uint32_t> *SectionOffsets) {
  Bytes Out(FFS_FILE_HEADER_SIZE, 0);
  std::vector<uint32_t> Offsets;
  for (const FfsSection &Section : Sections) {
    const uint64_t SectionSize =
        FFS_SECTION_HEADER_SIZE + static_cast<uint64_t>(Section.Data.size());
    if (SectionSize >= 0x00FFFFFF) {
      Error = "section of type " + Hex(Section.Type) + " is too large (" +
              std::to_string(Section.Data.size()) + " bytes) for a 24-bit size";
      return false;
    }
    Out.resize(AlignUp(static_cast<uint32_t>(Out.size()), 4), 0);
    uint8_t Header[FFS_SECTION_HEADER_SIZE];
    Write24(Header, static_cast<uint32_t>(SectionSize));
    Header[3] = Section.Type;
    Out.insert(Out.end(), Header, Header + sizeof(Header));
    Offsets.push_back(static_cast<uint32_t>(Out.size()));
    Out.insert(Out.end(), Section.Data.begin(), Section.Data.end());
    if (Out.size() > FFS_MAX_FILE_SIZE) {
      Error = "file " + GuidToString(Name) + " exceeds the 24-bit FFS file size";
      return false;
    }
  }
  WriteGuid(&Out[0], Name);
  Out[18] = Type;
  Out[19] = Attributes;
  Write24(&Out[20], static_cast<uint32_t>(Out.size()));
  Out[16] = FfsHeaderChecksumFor(Out.data());
  Out[17] = (Attributes & FFS_ATTRIB_CHECKSUM) != 0
                ? static_cast<uint8_t>(0x100 - Sum8(Out.data() + FFS_FILE_HEADER_SIZE,
                                                    Out.size() - FFS_FILE_HEADER_SIZE))
                : FFS_FIXED_CHECKSUM;
  Out[23] = FFS_STATE_COMPLETE_POLARITY1;
  File.swap(Out);
  if (SectionOffsets != nullptr) {
    *SectionOffsets = Offsets;
  }
  return true;
}

bool BuildPeimFile(const EFI_GUID &Name, const PeimFileParts &Parts, Bytes &File,
                   std::string &Error, PeimFileOffsets *Offsets) {
  if (Parts.Te) {
    TeImage Image;
    if (!ParseTe(*Parts.Te, Image, Error)) {
      return false;
    }
  }
  std::vector<FfsSection> Sections;
  Sections.push_back({EFI_SECTION_PEI_DEPEX, Parts.Depex, 0});
  const size_t TeIndex = Sections.size();
  if (Parts.Te) {
    Sections.push_back({EFI_SECTION_TE, *Parts.Te, 0});
  }
  const size_t RawIndex = Sections.size();
  if (Parts.Raw) {
    Sections.push_back({EFI_SECTION_RAW, *Parts.Raw, 0});
  }
  Sections.push_back({EFI_SECTION_USER_INTERFACE, UserInterfaceString(Parts.UiName), 0});
  Sections.insert(Sections.end(), Parts.Trailing.begin(), Parts.Trailing.end());
  std::vector<uint32_t> SectionOffsets;
  if (!BuildFfsFile(Name, EFI_FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM, Sections, File, Error,
                    &SectionOffsets)) {
    return false;
  }
  if (Offsets != nullptr) {
    *Offsets = PeimFileOffsets();
    Offsets->Te = Parts.Te ? SectionOffsets[TeIndex] : 0;
    Offsets->Raw = Parts.Raw ? SectionOffsets[RawIndex] : 0;
  }
  return true;
}

bool BuildPeimFile(const EFI_GUID &Name, const Bytes &Te, const std::string &UiName, Bytes &File,
                   std::string &Error, uint32_t *TeOffset) {
  PeimFileParts Parts;
  Parts.Te = Te;
  Parts.UiName = UiName;
  PeimFileOffsets Offsets;
  if (!BuildPeimFile(Name, Parts, File, Error, &Offsets)) {
    return false;
  }
  if (TeOffset != nullptr) {
    *TeOffset = Offsets.Te;
  }
  return true;
}

bool ParseFfsFile(const uint8_t *Data, size_t Size, FfsFile &File, std::string &Error) {
  File = FfsFile();
  if (Size < FFS_FILE_HEADER_SIZE) {
    Error = "truncated FFS file: " + std::to_string(Size) + " bytes, the header needs 24";
    return false;
  }
  ReadGuid(Data, File.Name);
  File.HeaderChecksum = Data[16];
  File.FileChecksum = Data[17];
  File.Type = Data[18];
  File.Attributes = Data[19];
  File.Size = Read24(Data + 20);
  File.State = Data[23];
  const std::string Which = "FFS file " + GuidToString(File.Name);
  if ((File.Attributes & 0x01) != 0 || File.Size == 0xFFFFFF) {
    Error = Which + ": large files are not supported";
    return false;
  }
  if (File.Size < FFS_FILE_HEADER_SIZE) {
    Error = Which + ": size " + std::to_string(File.Size) + " is below the header size";
    return false;
  }
  if (File.Size > Size) {
    Error = "truncated " + Which + ": size " + std::to_string(File.Size) + ", only " +
            std::to_string(Size) + " bytes present";
    return false;
  }
  if (File.HeaderChecksum != FfsHeaderChecksumFor(Data)) {
    Error = Which + ": bad header checksum " + Hex(File.HeaderChecksum);
    return false;
  }
  const uint8_t *Body = Data + FFS_FILE_HEADER_SIZE;
  const uint32_t BodySize = File.Size - FFS_FILE_HEADER_SIZE;
  if ((File.Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
    if (static_cast<uint8_t>(Sum8(Body, BodySize) + File.FileChecksum) != 0) {
      Error = Which + ": bad file checksum " + Hex(File.FileChecksum);
      return false;
    }
  } else if (File.FileChecksum != FFS_FIXED_CHECKSUM) {
    Error = Which + ": file checksum " + Hex(File.FileChecksum) +
            " without the checksum attribute (0xAA expected)";
    return false;
  }
  if (File.State != FFS_STATE_COMPLETE_POLARITY1) {
    Error = Which + ": state " + Hex(File.State) + " is not a complete file (0xF8)";
    return false;
  }
  if (File.Type == EFI_FV_FILETYPE_RAW || File.Type == EFI_FV_FILETYPE_FFS_PAD) {
    return true; // no sections
  }
  uint32_t Offset = FFS_FILE_HEADER_SIZE;
  while (Offset < File.Size) {
    if ((Offset & 3) != 0) {
      const uint32_t Next = AlignUp(Offset, 4);
      if (Next >= File.Size) {
        break; // trailing padding
      }
      Offset = Next;
    }
    if (File.Size - Offset < FFS_SECTION_HEADER_SIZE) {
      Error = "truncated " + Which + ": section header at " + Hex(Offset) + " cut off";
      return false;
    }
    const uint32_t SectionSize = Read24(Data + Offset);
    FfsSection Section;
    Section.Type = Data[Offset + 3];
    if (SectionSize == 0xFFFFFF) {
      Error = Which + ": section at " + Hex(Offset) + " uses an extended size (not supported)";
      return false;
    }
    if (SectionSize < FFS_SECTION_HEADER_SIZE || SectionSize > File.Size - Offset) {
      Error = Which + ": section at " + Hex(Offset) + " has a bad size " + Hex(SectionSize);
      return false;
    }
    Section.DataOffset = Offset + FFS_SECTION_HEADER_SIZE;
    Section.Data.assign(Data + Section.DataOffset, Data + Offset + SectionSize);
    File.Sections.push_back(Section);
    Offset += SectionSize;
  }
  return true;
}

} // namespace kov::image
