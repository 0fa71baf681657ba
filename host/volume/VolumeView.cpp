// Reading the volumes, files and sections of a firmware image where they lie.
#include "host/volume/VolumeView.h"
#include "host/volume/VolumeBytes.h"

namespace kov::image {

using namespace detail;
using namespace volume;

// Reads a firmware volume from its header down to its files, into views that hold offsets and not
// bytes, so a view means something only together with the buffer it was read from. ParseVolumeView
// takes the header from ReadFvHeader, then hands each file position to ParseFileView until it
// meets free space or the end. It does not look inside the files: ParseSectionStream reads a range
// of sections on its own. The first bad piece ends a reading with false and its place in Error.
// FindLiveFile searches what was parsed and returns a pointer into Files, or null when no live
// file matches.
const FileView *VolumeView::FindLiveFile(const EFI_GUID &FileName) const {
  for (const FileView &File : Files) {
    // A volume may hold a deleted file with the same GUID as a live one, so a match on the name
    // alone is not enough.
    if (File.Live && File.Type != EFI_FV_FILETYPE_FFS_PAD && GuidEqual(File.Name, FileName)) {
      return &File;
    }
  }
  return nullptr;
}

bool ParseSectionStream(const uint8_t *Data, uint32_t Base, uint32_t Start, uint32_t End,
                        std::vector<SectionView> &Sections, std::string &Error) {
  // Filled as the stream is walked: after a failure it still holds the sections before the bad
  // one.
  Sections.clear();
  FfsSectionStream Stream;
  ReadFfsSectionStream(Data, Base, Start, End, Stream);
  for (const FfsSectionHeader &Header : Stream.Sections) {
    SectionView Section;
    static_cast<FfsSectionHeader &>(Section) = Header;
    if (Section.Type == EFI_SECTION_GUID_DEFINED) {
      // The 20 fixed bytes (GUID, DataOffset, Attributes) must lie in the body before they are
      // read below. With a 4-byte section header that takes a section of at least 24 bytes.
      if (Section.Size - Section.HeaderSize < GUID_DEFINED_SECTION_FIXED) {
        Error = "GUID-defined section at " + Hex(Section.Offset - Base) +
                " is too short for its header";
        return false;
      }
      const uint8_t *Guided = Data + Section.BodyOffset();
      ReadGuid(Guided, Section.Definition);
      Section.DataOffset = Read16(Guided + 16);
      Section.GuidAttributes = Read16(Guided + 18);
      // DataOffset counts from the section's start, so it must clear both headers: at least 24
      // with a 4-byte section header, 28 with an 8-byte one. A DataOffset equal to Size passes and
      // means that no data follows.
      if (Section.DataOffset < Section.HeaderSize + GUID_DEFINED_SECTION_FIXED ||
          Section.DataOffset > Section.Size) {
        Error = "GUID-defined section at " + Hex(Section.Offset - Base) + ": DataOffset " +
                Hex(Section.DataOffset) + " lies outside the section (size " + Hex(Section.Size) +
                ")";
        return false;
      }
    }
    Sections.push_back(Section);
  }
  const FfsSectionHeader &At = Stream.At;
  if (Stream.Stop == FfsSectionStop::END) {
    return true;
  }
  if (Stream.Stop == FfsSectionStop::HEADER_CUT_OFF) {
    Error = "section header at " + Hex(At.Offset - Base) + " is cut off by the end at " +
            Hex(End - Base);
  } else if (Stream.Stop == FfsSectionStop::EXTENDED_CUT_OFF) {
    Error = "extended section header at " + Hex(At.Offset - Base) + " is cut off";
  } else {
    Error = "section of type " + Hex(At.Type) + " at " + Hex(At.Offset - Base) + ": size " +
            Hex(At.Size) + " runs past the end at " + Hex(End - Base);
  }
  return false;
}

bool ParseFileView(const uint8_t *Data, size_t Size, uint8_t Erase, FileView &File,
                   std::string &Error) {
  // Clears what an earlier file left. Offset stays 0 here, since only the caller knows where in a
  // volume Data lies.
  File = FileView();
  FfsFileHeader Header;
  const FfsFileExtent Extent = ReadFfsFileHeader(Data, Size, Header);
  if (Extent == FfsFileExtent::HEADER_CUT_OFF) {
    Error = "file header cut off: " + std::to_string(Size) + " bytes, the header needs 24";
    return false;
  }
  File.Name = Header.Name;
  File.Type = Header.Type;
  File.Attributes = Header.Attributes;
  File.State = Header.State;
  const std::string Which = "file " + GuidToString(File.Name);
  if (Extent == FfsFileExtent::LARGE_HEADER_CUT_OFF) {
    Error = Which + ": large-file header cut off";
    return false;
  }
  File.HeaderSize = Header.HeaderSize;
  if (Extent != FfsFileExtent::WHOLE) {
    Error = Which + ": size " + Hex(Header.Size) + " " +
            (Extent == FfsFileExtent::SIZE_BELOW_HEADER
                 ? "is below its header size"
                 : "runs past the end (" + Hex(Size) + " bytes left)");
    return false;
  }
  File.Size = static_cast<uint32_t>(Header.Size);
  // The flags are tested on the state that EffectiveState derives from the erase byte, while
  // File.State keeps the stored byte, which is also the one the message shows.
  const uint8_t State = EffectiveState(File.State, Erase);
  if ((State & EFI_FILE_HEADER_VALID) == 0 || (State & EFI_FILE_HEADER_INVALID) != 0) {
    Error = Which + ": state " + Hex(File.State) + " has no valid header";
    return false;
  }
  if (Header.HeaderChecksum != Header.ComputedHeaderChecksum) {
    Error = Which + ": bad header checksum: stored " + Hex(Header.HeaderChecksum) + ", computed " +
            Hex(Header.ComputedHeaderChecksum);
    return false;
  }
  // A file that is not live is still a success: its size and header were checked, which is all the
  // walk over the volume needs to step past it. Its data checksum is not looked at.
  File.Live = (State & EFI_FILE_DATA_VALID) != 0 && (State & EFI_FILE_DELETED) == 0;
  if (!File.Live) {
    return true;
  }
  const uint8_t Expected = FfsFileChecksumFor(Data, File.HeaderSize, File.Size);
  if (Header.FileChecksum != Expected) {
    Error = (File.Attributes & FFS_ATTRIB_CHECKSUM) != 0
                ? Which + ": bad data checksum: stored " + Hex(Header.FileChecksum) +
                      ", computed " + Hex(Expected)
                : Which + ": data checksum " + Hex(Header.FileChecksum) +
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
  // Attributes with 0x00040000 in this field give 4, so 1 << 4 = 16 bytes; the field's highest
  // value, 31, gives 2 GiB.
  Volume.Alignment = 1ull << ((Volume.Attributes & EFI_FVB2_ALIGNMENT) >> 16);
  Volume.FirstFileOffset = Align8(Header.FilesOffset);
  // Kept in 64 bits so that adding a header size or a file size near 4 GiB cannot wrap round.
  uint64_t Offset = Volume.FirstFileOffset;
  const uint32_t End = Volume.Length;
  while (Offset + FFS_FILE_HEADER_SIZE <= End) {
    bool Free = true;
    // A whole header's worth of erase bytes marks the start of the free space. The walk ends there
    // and does not check the bytes after it.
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
    // Files start on 8-byte boundaries: one at 0x48 of size 0x1D ends at 0x65, and the next is
    // looked for at 0x68.
    Offset = Align8(Offset + File.Size);
  }
  // Rounding up after the last file can step past the end of the volume, so the offset is held to
  // End. When the walk stops with fewer than 24 bytes left, those bytes count as free space.
  Volume.FreeOffset = static_cast<uint32_t>(Offset < End ? Offset : End);
  return true;
}

} // namespace kov::image
