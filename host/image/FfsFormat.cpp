// FFS files and their sections.
#include "host/image/FfsFormat.h"

#include "host/image/ImageBytes.h"
#include "host/image/Pe32Format.h"
#include "host/image/TeFormat.h"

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

Bytes BuildSection(uint8_t Type, const Bytes &Body) {
  Bytes Section;
  const uint64_t Small = FFS_SECTION_HEADER_SIZE + static_cast<uint64_t>(Body.size());
  if (Small < 0xFFFFFF) {
    Section.resize(FFS_SECTION_HEADER_SIZE);
    Write24(&Section[0], static_cast<uint32_t>(Small));
  } else {
    Section.resize(FFS_SECTION_HEADER2_SIZE);
    Write24(&Section[0], 0xFFFFFF);
    Write32(&Section[4], static_cast<uint32_t>(Small + 4));
  }
  Section[3] = Type;
  Section.insert(Section.end(), Body.begin(), Body.end());
  return Section;
}

Bytes BuildFileFromSections(const EFI_GUID &Name, uint8_t Type, uint8_t Attributes,
                            const std::vector<Bytes> &Sections,
                            std::vector<uint32_t> *SectionOffsets) {
  Bytes Body;
  std::vector<uint32_t> Offsets;
  for (const Bytes &Section : Sections) {
    Body.resize(AlignUp(static_cast<uint32_t>(Body.size()), 4), 0);
    Offsets.push_back(static_cast<uint32_t>(Body.size()));
    Body.insert(Body.end(), Section.begin(), Section.end());
  }
  const bool Large = FFS_FILE_HEADER_SIZE + Body.size() > FFS_MAX_FILE_SIZE;
  const uint32_t HeaderSize = Large ? FFS_FILE_HEADER2_SIZE : FFS_FILE_HEADER_SIZE;
  Bytes File(HeaderSize, 0);
  WriteGuid(&File[0], Name);
  File[18] = Type;
  File[19] = static_cast<uint8_t>(Attributes | (Large ? FFS_ATTRIB_LARGE_FILE : 0));
  const uint64_t Size = HeaderSize + Body.size();
  if (Large) {
    Write24(&File[20], 0xFFFFFF);
    Write64(&File[24], Size);
  } else {
    Write24(&File[20], static_cast<uint32_t>(Size));
  }
  File[23] = FFS_STATE_COMPLETE_POLARITY1;
  File.insert(File.end(), Body.begin(), Body.end());
  FixFileChecksums(File.data(), HeaderSize, static_cast<uint32_t>(File.size()));
  if (SectionOffsets != nullptr) {
    for (uint32_t &Offset : Offsets) {
      Offset += HeaderSize;
    }
    SectionOffsets->swap(Offsets);
  }
  return File;
}

bool BuildFfsFile(const EFI_GUID &Name, uint8_t Type, uint8_t Attributes,
                  const std::vector<FfsSection> &Sections, Bytes &File, std::string &Error,
                  std::vector<uint32_t> *SectionOffsets) {
  std::vector<Bytes> Whole;
  uint64_t Used = FFS_FILE_HEADER_SIZE;
  for (const FfsSection &Section : Sections) {
    const uint64_t SectionSize =
        FFS_SECTION_HEADER_SIZE + static_cast<uint64_t>(Section.Data.size());
    if (SectionSize >= 0x00FFFFFF) {
      Error = "section of type " + Hex(Section.Type) + " is too large (" +
              std::to_string(Section.Data.size()) + " bytes) for a 24-bit size";
      return false;
    }
    Used = AlignUp(static_cast<uint32_t>(Used), 4) + SectionSize;
    if (Used > FFS_MAX_FILE_SIZE) {
      Error = "file " + GuidToString(Name) + " exceeds the 24-bit FFS file size";
      return false;
    }
    Whole.push_back(BuildSection(Section.Type, Section.Data));
  }
  std::vector<uint32_t> Offsets;
  File = BuildFileFromSections(Name, Type, Attributes, Whole, &Offsets);
  if (SectionOffsets != nullptr) {
    for (uint32_t &Offset : Offsets) {
      Offset += FFS_SECTION_HEADER_SIZE;
    }
    SectionOffsets->swap(Offsets);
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

bool BuildDxeDriverFile(const EFI_GUID &Name, const Bytes &Pe32, const std::string &UiName,
                        Bytes &File, std::string &Error) {
  PeIdentity Identity;
  if (!ReadPeIdentity(Pe32.data(), Pe32.size(), Identity, Error)) {
    return false;
  }
  const std::vector<FfsSection> Sections = {
      {EFI_SECTION_DXE_DEPEX, Bytes{EFI_DEP_TRUE, EFI_DEP_END}, 0},
      {EFI_SECTION_PE32, Pe32, 0},
      {EFI_SECTION_USER_INTERFACE, UserInterfaceString(UiName), 0}};
  return BuildFfsFile(Name, EFI_FV_FILETYPE_DRIVER, FFS_ATTRIB_CHECKSUM, Sections, File, Error);
}

FfsFileExtent ReadFfsFileHeader(const uint8_t *Data, size_t Available, FfsFileHeader &Header) {
  Header = FfsFileHeader();
  if (Available < FFS_FILE_HEADER_SIZE) {
    return FfsFileExtent::HEADER_CUT_OFF;
  }
  ReadGuid(Data, Header.Name);
  Header.HeaderChecksum = Data[16];
  Header.FileChecksum = Data[17];
  Header.Type = Data[18];
  Header.Attributes = Data[19];
  Header.Size = Read24(Data + 20);
  Header.State = Data[23];
  Header.Large = (Header.Attributes & FFS_ATTRIB_LARGE_FILE) != 0;
  Header.HeaderSize = Header.Large ? FFS_FILE_HEADER2_SIZE : FFS_FILE_HEADER_SIZE;
  if (Available < Header.HeaderSize) {
    return FfsFileExtent::LARGE_HEADER_CUT_OFF;
  }
  if (Header.Large) {
    Header.Size = Read64(Data + 24);
  }
  Header.ComputedHeaderChecksum = FfsHeaderChecksumFor(Data, Header.HeaderSize);
  if (Header.Size < Header.HeaderSize) {
    return FfsFileExtent::SIZE_BELOW_HEADER;
  }
  return Header.Size > Available ? FfsFileExtent::SIZE_PAST_END : FfsFileExtent::WHOLE;
}

void ReadFfsSectionStream(const uint8_t *Data, uint32_t Base, uint32_t Start, uint32_t End,
                          FfsSectionStream &Stream) {
  Stream = FfsSectionStream();
  uint32_t Offset = Start;
  while (Offset < End) {
    const uint32_t Aligned = Base + AlignUp(Offset - Base, 4);
    if (Aligned >= End || Aligned < Offset) {
      break; // trailing padding
    }
    Offset = Aligned;
    FfsSectionHeader &Section = Stream.At;
    Section = FfsSectionHeader();
    Section.Offset = Offset;
    if (End - Offset < FFS_SECTION_HEADER_SIZE) {
      Stream.Stop = FfsSectionStop::HEADER_CUT_OFF;
      return;
    }
    Section.Type = Data[Offset + 3];
    Section.Size = Read24(Data + Offset);
    Section.HeaderSize = FFS_SECTION_HEADER_SIZE;
    if (Section.Size == 0xFFFFFF) {
      Section.HeaderSize = FFS_SECTION_HEADER2_SIZE;
      if (End - Offset < FFS_SECTION_HEADER2_SIZE) {
        Stream.Stop = FfsSectionStop::EXTENDED_CUT_OFF;
        return;
      }
      Section.Size = Read32(Data + Offset + 4);
    }
    if (Section.Size < Section.HeaderSize || Section.Size > End - Offset) {
      Stream.Stop = FfsSectionStop::SIZE_OUT_OF_BOUNDS;
      return;
    }
    Stream.Sections.push_back(Section);
    Offset += Section.Size;
  }
  Stream.At = FfsSectionHeader();
}

bool ParseFfsFile(const uint8_t *Data, size_t Size, FfsFile &File, std::string &Error) {
  File = FfsFile();
  FfsFileHeader Header;
  const FfsFileExtent Extent = ReadFfsFileHeader(Data, Size, Header);
  if (Extent == FfsFileExtent::HEADER_CUT_OFF) {
    Error = "truncated FFS file: " + std::to_string(Size) + " bytes, the header needs 24";
    return false;
  }
  File.Name = Header.Name;
  File.HeaderChecksum = Header.HeaderChecksum;
  File.FileChecksum = Header.FileChecksum;
  File.Type = Header.Type;
  File.Attributes = Header.Attributes;
  File.State = Header.State;
  const std::string Which = "FFS file " + GuidToString(File.Name);
  // Without the large attribute, Size is the 24-bit field.
  if (Header.Large || Header.Size == 0xFFFFFF) {
    Error = Which + ": large files are not supported";
    return false;
  }
  File.Size = static_cast<uint32_t>(Header.Size);
  if (Extent == FfsFileExtent::SIZE_BELOW_HEADER) {
    Error = Which + ": size " + std::to_string(File.Size) + " is below the header size";
    return false;
  }
  if (Extent == FfsFileExtent::SIZE_PAST_END) {
    Error = "truncated " + Which + ": size " + std::to_string(File.Size) + ", only " +
            std::to_string(Size) + " bytes present";
    return false;
  }
  if (File.HeaderChecksum != Header.ComputedHeaderChecksum) {
    Error = Which + ": bad header checksum " + Hex(File.HeaderChecksum);
    return false;
  }
  if (File.FileChecksum != FfsFileChecksumFor(Data, FFS_FILE_HEADER_SIZE, File.Size)) {
    Error = (File.Attributes & FFS_ATTRIB_CHECKSUM) != 0
                ? Which + ": bad file checksum " + Hex(File.FileChecksum)
                : Which + ": file checksum " + Hex(File.FileChecksum) +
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
  FfsSectionStream Stream;
  ReadFfsSectionStream(Data, 0, FFS_FILE_HEADER_SIZE, File.Size, Stream);
  // An extended size is refused where it stands, before the bounds of its section.
  const auto RefuseExtended = [&](const FfsSectionHeader &Section) {
    Error =
        Which + ": section at " + Hex(Section.Offset) + " uses an extended size (not supported)";
    return false;
  };
  for (const FfsSectionHeader &Section : Stream.Sections) {
    if (Section.HeaderSize != FFS_SECTION_HEADER_SIZE) {
      return RefuseExtended(Section);
    }
    FfsSection Parsed;
    Parsed.Type = Section.Type;
    Parsed.DataOffset = Section.BodyOffset();
    Parsed.Data.assign(Data + Section.BodyOffset(), Data + Section.End());
    File.Sections.push_back(std::move(Parsed));
  }
  if (Stream.Stop == FfsSectionStop::END) {
    return true;
  }
  if (Stream.Stop == FfsSectionStop::HEADER_CUT_OFF) {
    Error = "truncated " + Which + ": section header at " + Hex(Stream.At.Offset) + " cut off";
    return false;
  }
  if (Stream.At.HeaderSize != FFS_SECTION_HEADER_SIZE) {
    return RefuseExtended(Stream.At);
  }
  Error =
      Which + ": section at " + Hex(Stream.At.Offset) + " has a bad size " + Hex(Stream.At.Size);
  return false;
}

} // namespace kov::image
