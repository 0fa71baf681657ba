// Reading the volumes, files and sections of a firmware image where they lie.
#include "host/volume/VolumeView.h"
#include "host/volume/VolumeBytes.h"

namespace kov::image {

using namespace detail;
using namespace volume;

const FileView *VolumeView::FindLiveFile(const EFI_GUID &FileName) const {
  for (const FileView &File : Files) {
    if (File.Live && File.Type != EFI_FV_FILETYPE_FFS_PAD && GuidEqual(File.Name, FileName)) {
      return &File;
    }
  }
  return nullptr;
}

bool ParseSectionStream(const uint8_t *Data, uint32_t Base, uint32_t Start, uint32_t End,
                        std::vector<SectionView> &Sections, std::string &Error) {
  Sections.clear();
  uint32_t Offset = Start;
  while (Offset < End) {
    const uint32_t Aligned = Base + AlignUp(Offset - Base, 4);
    if (Aligned >= End || Aligned < Offset) {
      break; // trailing padding
    }
    Offset = Aligned;
    if (End - Offset < FFS_SECTION_HEADER_SIZE) {
      Error = "section header at " + Hex(Offset - Base) + " is cut off by the end at " +
              Hex(End - Base);
      return false;
    }
    SectionView Section;
    Section.Offset = Offset;
    Section.Type = Data[Offset + 3];
    Section.Size = Read24(Data + Offset);
    Section.HeaderSize = FFS_SECTION_HEADER_SIZE;
    if (Section.Size == 0xFFFFFF) {
      if (End - Offset < FFS_SECTION_HEADER2_SIZE) {
        Error = "extended section header at " + Hex(Offset - Base) + " is cut off";
        return false;
      }
      Section.Size = Read32(Data + Offset + 4);
      Section.HeaderSize = FFS_SECTION_HEADER2_SIZE;
    }
    if (Section.Size < Section.HeaderSize || Section.Size > End - Offset) {
      Error = "section of type " + Hex(Section.Type) + " at " + Hex(Offset - Base) + ": size " +
              Hex(Section.Size) + " runs past the end at " + Hex(End - Base);
      return false;
    }
    if (Section.Type == EFI_SECTION_GUID_DEFINED) {
      if (Section.Size - Section.HeaderSize < GUID_DEFINED_SECTION_FIXED) {
        Error = "GUID-defined section at " + Hex(Offset - Base) + " is too short for its header";
        return false;
      }
      const uint8_t *Guided = Data + Offset + Section.HeaderSize;
      ReadGuid(Guided, Section.Definition);
      Section.DataOffset = Read16(Guided + 16);
      Section.GuidAttributes = Read16(Guided + 18);
      if (Section.DataOffset < Section.HeaderSize + GUID_DEFINED_SECTION_FIXED ||
          Section.DataOffset > Section.Size) {
        Error = "GUID-defined section at " + Hex(Offset - Base) + ": DataOffset " +
                Hex(Section.DataOffset) + " lies outside the section (size " +
                Hex(Section.Size) + ")";
        return false;
      }
    }
    Sections.push_back(Section);
    Offset += Section.Size;
  }
  return true;
}

bool ParseFileView(const uint8_t *Data, size_t Size, uint8_t Erase, FileView &File,
                   std::string &Error) {
  File = FileView();
  if (Size < FFS_FILE_HEADER_SIZE) {
    Error = "file header cut off: " + std::to_string(Size) + " bytes, the header needs 24";
    return false;
  }
  ReadGuid(Data, File.Name);
  File.Type = Data[18];
  File.Attributes = Data[19];
  File.State = Data[23];
  const std::string Which = "file " + GuidToString(File.Name);
  uint64_t FileSize = Read24(Data + 20);
  File.HeaderSize = FFS_FILE_HEADER_SIZE;
  if ((File.Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
    if (Size < FFS_FILE_HEADER2_SIZE) {
      Error = Which + ": large-file header cut off";
      return false;
    }
    FileSize = Read64(Data + 24);
    File.HeaderSize = FFS_FILE_HEADER2_SIZE;
  }
  if (FileSize < File.HeaderSize || FileSize > Size) {
    Error = Which + ": size " + Hex(FileSize) + " " +
            (FileSize < File.HeaderSize ? "is below its header size"
                                        : "runs past the end (" + Hex(Size) + " bytes left)");
    return false;
  }
  File.Size = static_cast<uint32_t>(FileSize);
  const uint8_t State = EffectiveState(File.State, Erase);
  if ((State & EFI_FILE_HEADER_VALID) == 0 || (State & EFI_FILE_HEADER_INVALID) != 0) {
    Error = Which + ": state " + Hex(File.State) + " has no valid header";
    return false;
  }
  if (Data[16] != FfsHeaderChecksumFor(Data, File.HeaderSize)) {
    Error = Which + ": bad header checksum: stored " + Hex(Data[16]) + ", computed " +
            Hex(FfsHeaderChecksumFor(Data, File.HeaderSize));
    return false;
  }
  File.Live = (State & EFI_FILE_DATA_VALID) != 0 && (State & EFI_FILE_DELETED) == 0;
  if (!File.Live) {
    return true;
  }
  if ((File.Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
    const uint8_t Sum = Sum8(Data + File.HeaderSize, File.Size - File.HeaderSize);
    if (static_cast<uint8_t>(Sum + Data[17]) != 0) {
      Error = Which + ": bad data checksum: stored " + Hex(Data[17]) + ", computed " +
              Hex(static_cast<uint8_t>(0x100 - Sum));
      return false;
    }
  } else if (Data[17] != FFS_FIXED_CHECKSUM) {
    Error = Which + ": data checksum " + Hex(Data[17]) +
            " without the checksum attribute (0xAA expected)";
    return false;
  }
  return true;
}

bool ParseVolumeView(const uint8_t *Data, size_t Size, VolumeView &Volume, std::string &Error) {
  Volume = VolumeView();
  FvHeader Header;
  if (!ReadFvHeader(Data, Size, Header, Error)) {
    return false;
  }
  Volume.Length = static_cast<uint32_t>(Header.FvLength);
  Volume.HeaderLength = Header.HeaderLength;
  Volume.ExtHeaderOffset = Header.ExtHeaderOffset;
  Volume.Attributes = Header.Attributes;
  Volume.HasName = Header.HasName;
  Volume.Name = Header.Name;
  Volume.Erase = Header.Erase;
  Volume.Ffs3 = Header.Ffs3;
  Volume.Alignment = 1ull << ((Volume.Attributes & EFI_FVB2_ALIGNMENT) >> 16);
  Volume.FirstFileOffset = Align8(Header.FilesOffset);
  uint64_t Offset = Volume.FirstFileOffset;
  const uint32_t End = Volume.Length;
  while (Offset + FFS_FILE_HEADER_SIZE <= End) {
    bool Free = true;
    for (uint32_t I = 0; I < FFS_FILE_HEADER_SIZE && Free; ++I) {
      Free = Data[Offset + I] == Volume.Erase;
    }
    if (Free) {
      break;
    }
    FileView File;
    if (!ParseFileView(Data + Offset, End - Offset, Volume.Erase, File, Error)) {
      Error = "file at " + Hex(Offset) + ": " + Error;
      return false;
    }
    File.Offset = static_cast<uint32_t>(Offset);
    Volume.Files.push_back(File);
    Offset = Align8(Offset + File.Size);
  }
  Volume.FreeOffset = static_cast<uint32_t>(Offset < End ? Offset : End);
  return true;
}

} // namespace kov::image
