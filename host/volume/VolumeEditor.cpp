// Reading and editing nested firmware volumes.
#include "host/volume/VolumeEditor.h"
#include "host/image/ImageBytes.h"

#include <cstring>
#include <memory>

namespace kov::image {

using namespace detail;

namespace {

uint32_t Align8(uint64_t Value) {
  return static_cast<uint32_t>((Value + 7) & ~7ull);
}

std::string VolumeLabel(const VolumeView &View, const std::string &At) {
  return View.HasName ? "volume " + GuidToString(View.Name) : "unnamed volume at " + At;
}

// The state bits as if the erase polarity were 0.
uint8_t EffectiveState(uint8_t State, uint8_t Erase) {
  return Erase == 0xFF ? static_cast<uint8_t>(~State) : State;
}

uint8_t HeaderChecksum(const uint8_t *Header, uint32_t HeaderSize) {
  uint8_t Copy[FFS_FILE_HEADER2_SIZE];
  std::memcpy(Copy, Header, HeaderSize);
  Copy[16] = 0;
  Copy[17] = 0;
  Copy[23] = 0;
  return static_cast<uint8_t>(0x100 - Sum8(Copy, HeaderSize));
}

// Recomputes both checksums of the file at File (its header names its size).
void FixFileChecksums(uint8_t *File, uint32_t HeaderSize, uint32_t Size) {
  File[16] = HeaderChecksum(File, HeaderSize);
  if ((File[19] & FFS_ATTRIB_CHECKSUM) != 0) {
    File[17] = static_cast<uint8_t>(0x100 - Sum8(File + HeaderSize, Size - HeaderSize));
  } else {
    File[17] = FFS_FIXED_CHECKSUM;
  }
}

// The data alignment an FFS attribute byte asks for.
uint32_t DataAlignment(uint8_t Attributes) {
  static const uint32_t Alignments[8] = {8, 16, 128, 512, 1024, 4096, 32768, 65536};
  return Alignments[(Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3];
}

uint32_t LowestSetBit(uint32_t Value) {
  return Value & (0u - Value);
}

} // namespace

const FileView *VolumeView::FindLiveFile(const EFI_GUID &FileName) const {
  for (const FileView &File : Files) {
    if (File.Live && File.Type != EFI_FV_FILETYPE_FFS_PAD && GuidEqual(File.Name, FileName)) {
      return &File;
    }
  }
  return nullptr;
}

// ---- reading ------------------------------------------------------------------------------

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
  if (Data[16] != HeaderChecksum(Data, File.HeaderSize)) {
    Error = Which + ": bad header checksum: stored " + Hex(Data[16]) + ", computed " +
            Hex(HeaderChecksum(Data, File.HeaderSize));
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
  if (Size < FV_HEADER_FIXED_SIZE) {
    Error = "volume header cut off: " + std::to_string(Size) + " bytes, the header needs 56";
    return false;
  }
  if (Read32(Data + 40) != FV_SIGNATURE) {
    Error = "no volume header (\"_FVH\" signature missing)";
    return false;
  }
  EFI_GUID FileSystem;
  ReadGuid(Data + 16, FileSystem);
  Volume.Ffs3 = GuidEqual(FileSystem, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  if (!Volume.Ffs3 && !GuidEqual(FileSystem, EFI_FIRMWARE_FILE_SYSTEM2_GUID)) {
    Error = "volume file system " + GuidToString(FileSystem) + " is neither FFS2 nor FFS3";
    return false;
  }
  const uint64_t Length = Read64(Data + 32);
  if (Length > Size || Length > 0xFFFFFFFFull) {
    Error = "volume length " + Hex(Length) + " runs past the end (" + Hex(Size) +
            " bytes left)";
    return false;
  }
  Volume.Length = static_cast<uint32_t>(Length);
  Volume.Attributes = Read32(Data + 44);
  Volume.HeaderLength = Read16(Data + 48);
  Volume.ExtHeaderOffset = Read16(Data + 52);
  Volume.Erase = (Volume.Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00;
  Volume.Alignment = 1ull << ((Volume.Attributes & EFI_FVB2_ALIGNMENT) >> 16);
  if (Volume.HeaderLength < FV_HEADER_FIXED_SIZE + 8 || (Volume.HeaderLength & 1) != 0 ||
      Volume.HeaderLength > Volume.Length) {
    Error = "volume header length " + Hex(Volume.HeaderLength) + " is invalid (volume length " +
            Hex(Volume.Length) + ")";
    return false;
  }
  if (FvHeaderSum(Data, Volume.HeaderLength) != 0) {
    Error = "bad volume header checksum " + Hex(Read16(Data + 50));
    return false;
  }
  uint64_t Covered = 0;
  bool Terminated = false;
  for (uint32_t Offset = FV_HEADER_FIXED_SIZE; Offset + 8 <= Volume.HeaderLength; Offset += 8) {
    const uint32_t Blocks = Read32(Data + Offset);
    const uint32_t BlockLength = Read32(Data + Offset + 4);
    if (Blocks == 0 && BlockLength == 0) {
      Terminated = true;
      break;
    }
    Covered += static_cast<uint64_t>(Blocks) * BlockLength;
  }
  if (!Terminated || Covered != Volume.Length) {
    Error = Terminated ? "volume block map covers " + Hex(Covered) + " bytes, not its length " +
                             Hex(Volume.Length)
                       : "volume block map has no terminating entry";
    return false;
  }
  uint64_t Offset = Volume.HeaderLength;
  if (Volume.ExtHeaderOffset != 0) {
    if (Volume.ExtHeaderOffset < Volume.HeaderLength ||
        !InBounds(Volume.ExtHeaderOffset, 20, Volume.Length)) {
      Error = "volume extended header at " + Hex(Volume.ExtHeaderOffset) +
              " lies outside the volume";
      return false;
    }
    const uint32_t ExtSize = Read32(Data + Volume.ExtHeaderOffset + 16);
    if (ExtSize < 20 || !InBounds(Volume.ExtHeaderOffset, ExtSize, Volume.Length)) {
      Error = "volume extended header size " + Hex(ExtSize) + " runs past the volume's end";
      return false;
    }
    ReadGuid(Data + Volume.ExtHeaderOffset, Volume.Name);
    Volume.HasName = true;
    Offset = static_cast<uint64_t>(Volume.ExtHeaderOffset) + ExtSize;
  }
  Volume.FirstFileOffset = Align8(Offset);
  Offset = Volume.FirstFileOffset;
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

// ---- the tree of an image ---------------------------------------------------------------------

namespace {

// A volume, file or section of the image, located in the buffer that holds it (the image, or
// the unpacked stream of an LZMA section).
struct Node {
  enum KIND { VOLUME, FILE, SECTION } Kind = VOLUME;
  Bytes *Buffer = nullptr;
  uint32_t Offset = 0; // in Buffer
  uint32_t Size = 0;
  Node *Parent = nullptr;
  std::vector<std::unique_ptr<Node>> Children;
  std::string Where;
  VolumeView Volume;        // VOLUME
  FileView File;            // FILE (offsets relative to the parent volume)
  uint32_t VolumeStart = 0; // FILE: buffer offset of the parent volume
  SectionView Section;      // SECTION (offsets in Buffer)
  uint32_t StreamEnd = 0;   // SECTION: end of the stream the section belongs to
  bool Lzma = false;
  LzmaStreamHeader LzmaHeader;
  std::unique_ptr<Bytes> Unpacked;
  bool TopLevel = false;
};

class ImageTree {
public:
  ImageTree(Bytes &Image, const ReadLimits &Limits) : Image(Image), Limits(Limits) {}

  bool Read(std::string &Error) {
    uint64_t Offset = 0;
    while (Offset + FV_HEADER_FIXED_SIZE <= Image.size()) {
      if (Read32(&Image[Offset + 40]) != FV_SIGNATURE) {
        Offset += 8;
        continue;
      }
      auto Volume = std::make_unique<Node>();
      Volume->TopLevel = true;
      if (!ReadVolume(*Volume, &Image, static_cast<uint32_t>(Offset), Image.size() - Offset,
                      nullptr, "", 0, Error)) {
        return false;
      }
      Offset += Volume->Size;
      Roots.push_back(std::move(Volume));
    }
    if (Roots.empty()) {
      Error = "no firmware volume in the image (" + Hex(Image.size()) + " bytes)";
      return false;
    }
    return true;
  }

  template <typename VISIT> void ForEachVolume(VISIT Visit) {
    for (auto &Root : Roots) {
      Walk(*Root, Visit);
    }
  }

  Bytes &Image;

private:
  template <typename VISIT> void Walk(Node &N, VISIT &Visit) {
    if (N.Kind == Node::VOLUME) {
      Visit(N);
    }
    for (auto &Child : N.Children) {
      Walk(*Child, Visit);
    }
  }

  bool ReadVolume(Node &N, Bytes *Buffer, uint32_t Offset, uint64_t Available, Node *Parent,
                  const std::string &Path, uint32_t Depth, std::string &Error) {
    const std::string At = Hex(Offset);
    N.Kind = Node::VOLUME;
    N.Buffer = Buffer;
    N.Offset = Offset;
    N.Parent = Parent;
    std::string Reason;
    if (!ParseVolumeView(Buffer->data() + Offset, Available, N.Volume, Reason)) {
      Error = (Path.empty() ? "" : Path + " > ") + "volume at " + At + ": " + Reason;
      return false;
    }
    N.Size = N.Volume.Length;
    N.Where = (Path.empty() ? "" : Path + " > ") + VolumeLabel(N.Volume, At) + " at " + At;
    if (Depth >= Limits.MaxDepth) {
      Error = N.Where + ": volumes nest deeper than " + std::to_string(Limits.MaxDepth);
      return false;
    }
    for (const FileView &File : N.Volume.Files) {
      if (!File.Live || File.Type != EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) {
        continue;
      }
      auto Child = std::make_unique<Node>();
      Child->Kind = Node::FILE;
      Child->Buffer = Buffer;
      Child->Offset = Offset + File.Offset;
      Child->Size = File.Size;
      Child->Parent = &N;
      Child->File = File;
      Child->VolumeStart = Offset;
      Child->Where = N.Where + " > file " + GuidToString(File.Name) + " at " + Hex(File.Offset);
      if (!ReadStream(*Child, Buffer, Child->Offset, Child->Offset + File.HeaderSize,
                      Child->Offset + File.Size, Child->Where, Depth, Error)) {
        return false;
      }
      N.Children.push_back(std::move(Child));
    }
    return true;
  }

  // Reads the sections of interest of a stream [Start, End) in Buffer (4-byte aligned from
  // Base) as children of Owner.
  bool ReadStream(Node &Owner, Bytes *Buffer, uint32_t Base, uint32_t Start, uint32_t End,
                  const std::string &Path, uint32_t Depth, std::string &Error) {
    if (Depth >= Limits.MaxDepth) {
      Error = Path + ": sections and volumes nest deeper than " + std::to_string(Limits.MaxDepth);
      return false;
    }
    std::vector<SectionView> Sections;
    std::string Reason;
    if (!ParseSectionStream(Buffer->data(), Base, Start, End, Sections, Reason)) {
      Error = Path + ": " + Reason;
      return false;
    }
    for (const SectionView &Section : Sections) {
      const bool FvImage = Section.Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE;
      const bool Lzma = Section.Type == EFI_SECTION_GUID_DEFINED &&
                        GuidEqual(Section.Definition, LZMA_CUSTOM_DECOMPRESS_GUID);
      if (!FvImage && !Lzma) {
        continue;
      }
      auto Child = std::make_unique<Node>();
      Child->Kind = Node::SECTION;
      Child->Buffer = Buffer;
      Child->Offset = Section.Offset;
      Child->Size = Section.Size;
      Child->Parent = &Owner;
      Child->Section = Section;
      Child->StreamEnd = End;
      Child->Lzma = Lzma;
      Child->Where = Path + " > " + (Lzma ? "LZMA section" : "volume image section") + " at " +
                     Hex(Section.Offset - Base);
      if (FvImage) {
        auto Volume = std::make_unique<Node>();
        if (!ReadVolume(*Volume, Buffer, Section.BodyOffset(), Section.Size - Section.HeaderSize,
                        Child.get(), Child->Where, Depth + 1, Error)) {
          return false;
        }
        Child->Children.push_back(std::move(Volume));
      } else {
        const uint8_t *Payload = Buffer->data() + Section.Offset + Section.DataOffset;
        const size_t PayloadSize = Section.Size - Section.DataOffset;
        if (!ReadLzmaHeader(Payload, PayloadSize, Child->LzmaHeader, Reason)) {
          Error = Child->Where + ": " + Reason;
          return false;
        }
        Child->Unpacked = std::make_unique<Bytes>();
        if (!LzmaDecode(Payload, PayloadSize, *Child->Unpacked, Reason, Limits.MaxUnpacked)) {
          Error = Child->Where + ": " + Reason;
          return false;
        }
        if (Child->Unpacked->size() > 0xFFFFFFFFu) {
          Error = Child->Where + ": unpacks to more than 4 GiB";
          return false;
        }
        const uint32_t UnpackedSize = static_cast<uint32_t>(Child->Unpacked->size());
        if (!ReadStream(*Child, Child->Unpacked.get(), 0, 0, UnpackedSize,
                        Child->Where + " (unpacked)", Depth + 1, Error)) {
          return false;
        }
      }
      Owner.Children.push_back(std::move(Child));
    }
    return true;
  }

  const ReadLimits &Limits;

public:
  std::vector<std::unique_ptr<Node>> Roots;
};

ImageVolume DescribeVolume(const Node &N) {
  ImageVolume Volume;
  Volume.Where = N.Where;
  Volume.Label = VolumeLabel(N.Volume, Hex(N.Offset));
  Volume.View = N.Volume;
  Volume.Data.assign(N.Buffer->begin() + N.Offset, N.Buffer->begin() + N.Offset + N.Size);
  Volume.TopLevel = N.TopLevel;
  Volume.ImageOffset = N.TopLevel ? N.Offset : 0;
  for (const FileView &File : N.Volume.Files) {
    Volume.HoldsPeiCore = Volume.HoldsPeiCore || (File.Live && File.Type == EFI_FV_FILETYPE_PEI_CORE);
  }
  return Volume;
}

} // namespace

bool ReadFirmwareImage(const Bytes &Image, std::vector<ImageVolume> &Volumes, std::string &Error,
                       const ReadLimits &Limits) {
  Bytes Copy = Image;
  ImageTree Tree(Copy, Limits);
  if (!Tree.Read(Error)) {
    return false;
  }
  Volumes.clear();
  Tree.ForEachVolume([&](Node &N) { Volumes.push_back(DescribeVolume(N)); });
  return true;
}

// ---- run address ------------------------------------------------------------------------------

namespace {

// The volume base for which the image in Section (a PE32 or TE section whose body lies at
// BodyOffset in the volume) is linked; false when it is not an image linked to run in place.
bool LinkedVolumeBase(const uint8_t *Body, uint32_t BodySize, uint8_t Type, uint32_t BodyOffset,
                      uint32_t &Base, std::string &Describe) {
  std::string Ignored;
  if (Type == EFI_SECTION_TE) {
    TeImage Te;
    if (!ParseTe(Body, BodySize, Te, Ignored) || Te.ImageBase > 0xFFFFFFFFull) {
      return false;
    }
    // ImageBase = TeHeaderAddress + 40 - StrippedSize.
    Base = static_cast<uint32_t>(Te.ImageBase) - TE_HEADER_SIZE + Te.StrippedSize - BodyOffset;
    Describe = "TE ImageBase " + Hex(Te.ImageBase) + " at volume offset " + Hex(BodyOffset);
    return true;
  }
  PeIdentity Pe;
  if (!ReadPeIdentity(Body, BodySize, Pe, Ignored) || Pe.FileAlignment != Pe.SectionAlignment ||
      Pe.ImageBase > 0xFFFFFFFFull) {
    return false;
  }
  Base = static_cast<uint32_t>(Pe.ImageBase) - BodyOffset;
  Describe = std::string(Pe.Pe32Plus ? "PE32+" : "PE32") + " ImageBase " + Hex(Pe.ImageBase) +
             " at volume offset " + Hex(BodyOffset);
  return true;
}

} // namespace

bool VolumeRunAddress(const ImageVolume &Volume, uint32_t ImageSize, uint32_t &Address,
                      std::string &Source, std::string &Error) {
  // Each image linked to run in place names a volume base. The PEI core's decides; without
  // one, every image must name the same base (images linked for loading elsewhere, as at
  // ImageBase 0, name none that agree).
  struct LINKED {
    const FileView *File;
    uint32_t Base;
    std::string Describe;
  };
  std::vector<LINKED> Linked;
  bool Unlinked = false;
  for (const FileView &File : Volume.View.Files) {
    if (!File.Live || File.Type == EFI_FV_FILETYPE_FFS_PAD || File.Type == EFI_FV_FILETYPE_RAW) {
      continue;
    }
    std::vector<SectionView> Sections;
    std::string Reason;
    if (!ParseSectionStream(Volume.Data.data(), File.Offset, File.DataOffset(), File.End(),
                            Sections, Reason)) {
      continue;
    }
    for (const SectionView &Section : Sections) {
      if (Section.Type != EFI_SECTION_TE && Section.Type != EFI_SECTION_PE32) {
        continue;
      }
      LINKED Entry{&File, 0, ""};
      const bool Ok = LinkedVolumeBase(Volume.Data.data() + Section.BodyOffset(),
                                       Section.Size - Section.HeaderSize, Section.Type,
                                       Section.BodyOffset(), Entry.Base, Entry.Describe);
      // A base below the image's own offset wraps: the image is not linked for this place.
      if (Ok && Entry.Base + static_cast<uint64_t>(Section.BodyOffset()) <= 0xFFFFFFFFull &&
          Entry.Base <= 0xFFFFFFFFu - Section.BodyOffset()) {
        Linked.push_back(Entry);
      } else {
        Unlinked = true;
      }
    }
  }
  auto Describe = [](const LINKED &Entry) {
    return std::string(Entry.File->Type == EFI_FV_FILETYPE_PEI_CORE ? "the PEI core " : "the file ") +
           GuidToString(Entry.File->Name) + ": " + Entry.Describe;
  };
  for (const LINKED &Entry : Linked) {
    if (Entry.File->Type == EFI_FV_FILETYPE_PEI_CORE) {
      Address = Entry.Base;
      Source = "from " + Describe(Entry);
      return true;
    }
  }
  bool Agree = !Linked.empty() && !Unlinked;
  for (const LINKED &Entry : Linked) {
    Agree = Agree && Entry.Base == Linked.front().Base;
  }
  if (Agree) {
    Address = Linked.front().Base;
    Source = "from " + Describe(Linked.front()) + " (every image in the volume agrees)";
    return true;
  }
  if (Volume.TopLevel) {
    Address = static_cast<uint32_t>(0x100000000ull - ImageSize + Volume.ImageOffset);
    Source = "its flash address (the image ends at 4 GiB)";
    return true;
  }
  Error = Volume.Label + ": cannot tell where it runs: it holds no PEI core and no images that "
                         "agree on where they are linked to run";
  return false;
}

// ---- building ---------------------------------------------------------------------------------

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

Bytes BuildGuidDefinedSection(const Bytes &GuidHeader, const Bytes &Payload) {
  const uint64_t Small = FFS_SECTION_HEADER_SIZE + GuidHeader.size() + Payload.size();
  const uint32_t CommonSize = Small < 0xFFFFFF ? FFS_SECTION_HEADER_SIZE : FFS_SECTION_HEADER2_SIZE;
  const uint64_t Size = Small - FFS_SECTION_HEADER_SIZE + CommonSize;
  Bytes Section(CommonSize, 0);
  if (CommonSize == FFS_SECTION_HEADER_SIZE) {
    Write24(&Section[0], static_cast<uint32_t>(Size));
  } else {
    Write24(&Section[0], 0xFFFFFF);
    Write32(&Section[4], static_cast<uint32_t>(Size));
  }
  Section[3] = EFI_SECTION_GUID_DEFINED;
  Section.insert(Section.end(), GuidHeader.begin(), GuidHeader.end());
  Write16(&Section[CommonSize + 16], static_cast<uint32_t>(CommonSize + GuidHeader.size()));
  Section.insert(Section.end(), Payload.begin(), Payload.end());
  return Section;
}

bool BuildLzmaSection(const Bytes &Stream, uint32_t Preset, Bytes &Section, std::string &Error) {
  LzmaStreamHeader Like;
  Like.Properties = 0x5D; // lc 3, lp 0, pb 2
  Like.DictionarySize = 1u << 20;
  Bytes Payload;
  if (!LzmaEncode(Stream, Like, Preset, false, Payload, Error)) {
    return false;
  }
  Bytes GuidHeader(GUID_DEFINED_SECTION_FIXED, 0);
  WriteGuid(&GuidHeader[0], LZMA_CUSTOM_DECOMPRESS_GUID);
  Write16(&GuidHeader[18], 0x0001); // processing required
  Section = BuildGuidDefinedSection(GuidHeader, Payload);
  return true;
}

Bytes BuildFileFromSections(const EFI_GUID &Name, uint8_t Type, uint8_t Attributes,
                            const std::vector<Bytes> &Sections) {
  Bytes Body;
  for (const Bytes &Section : Sections) {
    Body.resize(AlignUp(static_cast<uint32_t>(Body.size()), 4), 0);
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
  return File;
}

Bytes BuildPadFile(uint32_t Size, uint8_t Erase) {
  Bytes File(Size, Erase);
  std::memset(File.data(), 0xFF, 16); // pad files carry the all-ones name
  File[18] = EFI_FV_FILETYPE_FFS_PAD;
  File[19] = 0;
  Write24(&File[20], Size);
  File[23] = Erase == 0xFF ? FFS_STATE_COMPLETE_POLARITY1
                           : static_cast<uint8_t>(~FFS_STATE_COMPLETE_POLARITY1);
  FixFileChecksums(File.data(), FFS_FILE_HEADER_SIZE, Size);
  return File;
}

bool BuildNamedVolume(const EFI_GUID &Name, uint32_t Length, const std::vector<Bytes> &Files,
                      Bytes &Volume, std::string &Error, uint32_t Attributes, bool Ffs3) {
  constexpr uint32_t HEADER = FV_HEADER_FIXED_SIZE + 16;
  constexpr uint32_t EXT_SIZE = 20;
  if ((Length & 7) != 0 || Length < HEADER + EXT_SIZE) {
    Error = "volume length " + Hex(Length) + " is not a multiple of 8 holding the headers";
    return false;
  }
  Bytes Out(Length, 0xFF);
  std::memset(Out.data(), 0, HEADER);
  WriteGuid(&Out[16], Ffs3 ? EFI_FIRMWARE_FILE_SYSTEM3_GUID : EFI_FIRMWARE_FILE_SYSTEM2_GUID);
  Write64(&Out[32], Length);
  Write32(&Out[40], FV_SIGNATURE);
  Write32(&Out[44], Attributes);
  Write16(&Out[48], HEADER);
  Write16(&Out[52], HEADER);
  Out[55] = FV_REVISION;
  Write32(&Out[56], Length / 8);
  Write32(&Out[60], 8);
  Write16(&Out[50], static_cast<uint16_t>(0x10000 - FvHeaderSum(Out.data(), HEADER)));
  WriteGuid(&Out[HEADER], Name);
  Write32(&Out[HEADER + 16], EXT_SIZE);
  uint64_t Offset = Align8(HEADER + EXT_SIZE);
  for (const Bytes &File : Files) {
    if (Offset + File.size() > Length) {
      Error = "files do not fit a volume of " + Hex(Length) + " bytes";
      return false;
    }
    std::memcpy(&Out[Offset], File.data(), File.size());
    Offset = Align8(Offset + File.size());
  }
  Volume.swap(Out);
  return true;
}

// ---- inserting --------------------------------------------------------------------------------

namespace {

// An executable image (TE, PE32 or PE32+) directly in a file's sections.
struct ExecutableImage {
  uint32_t SectionOffset = 0; // of the section, in the file (the outermost one, when nested)
  uint8_t SectionType = 0;
  uint16_t Machine = 0;
  bool Nested = false; // inside an encapsulation section
};

// One input file, parsed.
struct Candidate {
  Bytes Data;
  std::string Which; // "FFS file #2 (GUID)"
  FileView View;
  std::vector<SectionView> Sections; // offsets relative to the file
  std::vector<uint32_t> TeSections;  // indexes into Sections
  std::vector<TeImage> Te;
  std::vector<ExecutableImage> Images;
  uint32_t TeAlignment = 1; // the alignment each TE image base wants
};

bool IsExecutableSection(uint8_t Type) {
  return Type == EFI_SECTION_TE || Type == EFI_SECTION_PE32 || Type == EFI_SECTION_PIC;
}

// The machine of the image in an executable section's body; false when it is no such image.
bool ImageMachine(const uint8_t *Body, uint32_t Size, uint8_t Type, uint16_t &Machine,
                  std::string &Error) {
  if (Type == EFI_SECTION_TE) {
    TeImage Te;
    if (!ParseTe(Body, Size, Te, Error)) {
      return false;
    }
    Machine = Te.Machine;
    return true;
  }
  PeIdentity Pe;
  if (!ReadPeIdentity(Body, Size, Pe, Error)) {
    return false;
  }
  Machine = Pe.Machine;
  return true;
}

constexpr uint8_t EFI_SECTION_COMPRESSION = 0x01;
constexpr uint32_t COMPRESSION_SECTION_FIXED = 5; // UncompressedLength, CompressionType
constexpr uint16_t GUIDED_SECTION_PROCESSING_REQUIRED = 0x0001;

// Adds to Images the executable images inside the encapsulation sections of the section stream
// Data[Start, End) that can be opened without a decoder other than LZMA: a compression section
// whose type is 0 (not compressed), a GUID-defined section whose data needs no processing, and
// an LZMA section. Each image is recorded at Outer, the offset in the file of the outermost
// section that holds it. Other encapsulations (EFI or other compression, signed sections) are
// passed over. False with Error set for a stream or an LZMA payload that does not read.
bool AddNestedImages(const uint8_t *Data, uint32_t Start, uint32_t End, bool TopLevel,
                     uint32_t Outer, unsigned Depth, std::vector<ExecutableImage> &Images,
                     std::string &Error) {
  if (Depth > 8) {
    Error = "encapsulation sections nest deeper than 8";
    return false;
  }
  // A file's sections are aligned from the file's start, an encapsulated stream's from its own.
  std::vector<SectionView> Sections;
  if (!ParseSectionStream(Data, TopLevel ? 0 : Start, Start, End, Sections, Error)) {
    return false;
  }
  for (const SectionView &Section : Sections) {
    const uint32_t Where = TopLevel ? Section.Offset : Outer;
    if (!TopLevel && IsExecutableSection(Section.Type)) {
      ExecutableImage Image;
      Image.SectionOffset = Where;
      Image.SectionType = Section.Type;
      Image.Nested = true;
      std::string Reason;
      if (!ImageMachine(Data + Section.BodyOffset(), Section.Size - Section.HeaderSize,
                        Section.Type, Image.Machine, Reason)) {
        Error = "image in the section at " + Hex(Where) + ": " + Reason;
        return false;
      }
      Images.push_back(Image);
      continue;
    }
    if (Section.Type == EFI_SECTION_COMPRESSION &&
        Section.Size - Section.HeaderSize >= COMPRESSION_SECTION_FIXED &&
        Data[Section.BodyOffset() + 4] == 0) {
      if (!AddNestedImages(Data, Section.BodyOffset() + COMPRESSION_SECTION_FIXED, Section.End(),
                           false, Where, Depth + 1, Images, Error)) {
        return false;
      }
      continue;
    }
    if (Section.Type != EFI_SECTION_GUID_DEFINED) {
      continue;
    }
    if (GuidEqual(Section.Definition, LZMA_CUSTOM_DECOMPRESS_GUID)) {
      Bytes Unpacked;
      if (!LzmaDecode(Data + Section.Offset + Section.DataOffset, Section.Size - Section.DataOffset,
                      Unpacked, Error)) {
        Error = "LZMA section at " + Hex(Where) + ": " + Error;
        return false;
      }
      if (Unpacked.size() > 0xFFFFFFFFu ||
          !AddNestedImages(Unpacked.data(), 0, static_cast<uint32_t>(Unpacked.size()), false, Where,
                           Depth + 1, Images, Error)) {
        Error = Unpacked.size() > 0xFFFFFFFFu
                    ? "LZMA section at " + Hex(Where) + " unpacks to more than 4 GiB"
                    : Error;
        return false;
      }
    } else if ((Section.GuidAttributes & GUIDED_SECTION_PROCESSING_REQUIRED) == 0) {
      if (!AddNestedImages(Data, Section.Offset + Section.DataOffset, Section.End(), false, Where,
                           Depth + 1, Images, Error)) {
        return false;
      }
    }
  }
  return true;
}

// What the bytes are when they are not an FFS file, or null when they look like none of the
// formats an FFS file is made from.
const char *OtherFormat(const Bytes &Data) {
  std::string Ignored;
  uint16_t Machine = 0;
  if (ImageMachine(Data.data(), static_cast<uint32_t>(Data.size()), EFI_SECTION_TE, Machine,
                   Ignored)) {
    return "a TE image (\"VZ\")";
  }
  if (ImageMachine(Data.data(), static_cast<uint32_t>(Data.size()), EFI_SECTION_PE32, Machine,
                   Ignored)) {
    return "a PE image (\"MZ\")";
  }
  if (Data.size() >= FV_HEADER_FIXED_SIZE && Read32(&Data[40]) == FV_SIGNATURE) {
    return "a firmware volume (\"_FVH\")";
  }
  if (Data.size() >= 4 && Data[0] == 0x7F && Data[1] == 'E' && Data[2] == 'L' && Data[3] == 'F') {
    return "an ELF file";
  }
  return nullptr;
}

// The header checks of an FFS file given on its own, in the order that names the fault: bytes
// that are no FFS file at all, then a bad header checksum, a size that is not the file's, a
// state that is not complete. Erase receives the polarity its state is complete for.
bool CheckCandidateHeader(const Bytes &Data, const std::string &Which, uint8_t &Erase,
                          std::string &Error) {
  if (Data.empty()) {
    Error = Which + " is empty, not an FFS file";
    return false;
  }
  const char *Other = OtherFormat(Data);
  const std::string NotFfs =
      Other != nullptr ? std::string(" is ") + Other + ", not an FFS file: wrap it in one first"
                       : std::string();
  if (Data.size() < FFS_FILE_HEADER_SIZE) {
    Error = Which + (Other != nullptr ? NotFfs
                                      : " holds " + std::to_string(Data.size()) +
                                            " bytes, fewer than the 24 of an FFS file header: "
                                            "not an FFS file");
    return false;
  }
  EFI_GUID Name;
  ReadGuid(Data.data(), Name);
  const std::string Named = Which + " (" + GuidToString(Name) + ")";
  const bool Large = (Data[19] & FFS_ATTRIB_LARGE_FILE) != 0;
  const uint32_t HeaderSize = Large ? FFS_FILE_HEADER2_SIZE : FFS_FILE_HEADER_SIZE;
  if (Data.size() < HeaderSize) {
    Error = Other != nullptr ? Which + NotFfs : Named + ": large-file header cut off";
    return false;
  }
  const uint64_t SizeField = Large ? Read64(&Data[24]) : Read24(&Data[20]);
  const uint8_t Computed = HeaderChecksum(Data.data(), HeaderSize);
  const bool SizeFits = SizeField == Data.size();
  const bool SumFits = Data[16] == Computed;
  if (!SizeFits && !SumFits) {
    Error =
        Which + (Other != nullptr ? NotFfs
                                  : " is not an FFS file: the size its header would give (" +
                                        Hex(SizeField) + ") is not its size (" + Hex(Data.size()) +
                                        " bytes) and the header checksum does not add up (stored " +
                                        Hex(Data[16]) + ", computed " + Hex(Computed) + ")");
    return false;
  }
  if (!SumFits) {
    Error =
        Named + ": bad header checksum: stored " + Hex(Data[16]) + ", computed " + Hex(Computed);
    return false;
  }
  if (!SizeFits) {
    Error = Named + ": size field " + Hex(SizeField) + " differs from its " + Hex(Data.size()) +
            " bytes";
    return false;
  }
  for (uint8_t Polarity : {uint8_t(0xFF), uint8_t(0x00)}) {
    const uint8_t State = EffectiveState(Data[23], Polarity);
    if ((State & (EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID)) ==
            (EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID) &&
        (State & (EFI_FILE_HEADER_INVALID | EFI_FILE_DELETED)) == 0) {
      Erase = Polarity;
      return true;
    }
  }
  Error = Named + ": state " + Hex(Data[23]) + " is not a complete file (0xF8 for erase " +
          "polarity 1, 0x07 for 0)";
  return false;
}

bool ReadCandidate(const Bytes &Data, size_t Index, Candidate &C, std::string &Error) {
  C = Candidate();
  const std::string Number = "FFS file #" + std::to_string(Index + 1);
  C.Data = Data;
  uint8_t Erase = 0xFF;
  if (!CheckCandidateHeader(Data, Number, Erase, Error)) {
    return false;
  }
  std::string Reason;
  const bool Parsed = ParseFileView(Data.data(), Data.size(), Erase, C.View, Reason);
  const std::string &Which = C.Which = Number + " (" + GuidToString(C.View.Name) + ")";
  if (!Parsed) {
    const std::string Prefix = "file " + GuidToString(C.View.Name);
    Error = Reason.compare(0, Prefix.size(), Prefix) == 0 ? Which + Reason.substr(Prefix.size())
                                                          : Which + ": " + Reason;
    return false;
  }
  if (C.View.Type == EFI_FV_FILETYPE_FFS_PAD) {
    Error = Number + " is a pad file";
    return false;
  }
  if (C.View.Type != EFI_FV_FILETYPE_RAW &&
      !ParseSectionStream(Data.data(), 0, C.View.HeaderSize, C.View.Size, C.Sections, Reason)) {
    Error = Which + ": " + Reason;
    return false;
  }
  for (uint32_t I = 0; I < C.Sections.size(); ++I) {
    const SectionView &Section = C.Sections[I];
    if (!IsExecutableSection(Section.Type)) {
      continue;
    }
    ExecutableImage Image;
    Image.SectionOffset = Section.Offset;
    Image.SectionType = Section.Type;
    if (!ImageMachine(Data.data() + Section.BodyOffset(), Section.Size - Section.HeaderSize,
                      Section.Type, Image.Machine, Reason)) {
      Error = Which + ", " + (Section.Type == EFI_SECTION_TE ? "TE" : "PE32") + " section at " +
              Hex(Section.Offset) + ": " + Reason;
      return false;
    }
    C.Images.push_back(Image);
    if (Section.Type != EFI_SECTION_TE) {
      continue;
    }
    TeImage Te;
    if (!ParseTe(Data.data() + Section.BodyOffset(), Section.Size - Section.HeaderSize, Te,
                 Reason)) {
      Error = Which + ", TE section at " + Hex(Section.Offset) + ": " + Reason;
      return false;
    }
    // The image's sections land aligned as their RVAs are when its base is aligned to the
    // largest power of two that divides every RVA (at most 4 KiB).
    uint32_t Alignment = 4096;
    for (const SectionHeader &Header : Te.Sections) {
      if (Header.VirtualAddress != 0) {
        const uint32_t Bit = LowestSetBit(Header.VirtualAddress);
        Alignment = Bit < Alignment ? Bit : Alignment;
      }
    }
    C.TeSections.push_back(I);
    C.Te.push_back(Te);
    C.TeAlignment = Alignment > C.TeAlignment ? Alignment : C.TeAlignment;
  }
  if (C.View.Type != EFI_FV_FILETYPE_RAW &&
      !AddNestedImages(Data.data(), C.View.HeaderSize, C.View.Size, true, 0, 0, C.Images, Reason)) {
    Error = Which + ": " + Reason;
    return false;
  }
  return true;
}

// The same file with the 24-byte header instead of the large-file one (its size fits 24 bits).
Bytes WithSmallHeader(const Bytes &Large) {
  Bytes File(Large.begin(), Large.begin() + FFS_FILE_HEADER_SIZE);
  File[19] = static_cast<uint8_t>(File[19] & ~FFS_ATTRIB_LARGE_FILE);
  const uint32_t Size =
      static_cast<uint32_t>(Large.size()) - (FFS_FILE_HEADER2_SIZE - FFS_FILE_HEADER_SIZE);
  Write24(&File[20], Size);
  File.insert(File.end(), Large.begin() + FFS_FILE_HEADER2_SIZE, Large.end());
  FixFileChecksums(File.data(), FFS_FILE_HEADER_SIZE, Size);
  return File;
}

// The processors of a volume's code: its PEI core's images, else those of its other files.
struct VolumeMachines {
  bool FromCore = false;
  EFI_GUID Core = {};
  std::vector<uint16_t> Machines; // each once
};

VolumeMachines MachinesOf(const uint8_t *Volume, const VolumeView &View) {
  VolumeMachines Core;
  VolumeMachines Others;
  for (const FileView &File : View.Files) {
    if (!File.Live || File.Type == EFI_FV_FILETYPE_FFS_PAD || File.Type == EFI_FV_FILETYPE_RAW) {
      continue;
    }
    std::vector<SectionView> Sections;
    std::string Reason;
    if (!ParseSectionStream(Volume, File.Offset, File.DataOffset(), File.End(), Sections, Reason)) {
      continue;
    }
    VolumeMachines &Into = File.Type == EFI_FV_FILETYPE_PEI_CORE ? Core : Others;
    for (const SectionView &Section : Sections) {
      uint16_t Machine = 0;
      if (!IsExecutableSection(Section.Type) ||
          !ImageMachine(Volume + Section.BodyOffset(), Section.Size - Section.HeaderSize,
                        Section.Type, Machine, Reason)) {
        continue;
      }
      if (File.Type == EFI_FV_FILETYPE_PEI_CORE) {
        Core.FromCore = true;
        Core.Core = File.Name;
      }
      bool Known = false;
      for (uint16_t Seen : Into.Machines) {
        Known = Known || Seen == Machine;
      }
      if (!Known) {
        Into.Machines.push_back(Machine);
      }
    }
  }
  return Core.FromCore ? Core : Others;
}

// Writes Data at Offset of the volume at Volume (bytes), filling the gap from GapStart with a
// pad file; the caller has checked that the gap is 0 or at least a pad file's header.
void PlaceWithPad(uint8_t *Volume, uint32_t GapStart, uint32_t Offset, const Bytes &Data,
                  uint8_t Erase) {
  if (Offset > GapStart) {
    const Bytes Pad = BuildPadFile(Offset - GapStart, Erase);
    std::memcpy(Volume + GapStart, Pad.data(), Pad.size());
  }
  std::memcpy(Volume + Offset, Data.data(), Data.size());
}

class Inserter {
public:
  Inserter(Node &Target, const InsertOptions &Options, InsertReport &Report)
      : Target(Target), Options(Options), Report(Report) {}

  bool Run(std::vector<Candidate> &Files, std::string &Error) {
    uint8_t *Volume = Target.Buffer->data() + Target.Offset;
    VolumeView &View = Target.Volume;
    const std::string &Label = Report.Volume;
    for (uint32_t I = View.FreeOffset; I < View.Length; ++I) {
      if (Volume[I] != View.Erase) {
        Error = Label + ": free space at " + Hex(I) + " holds a non-erase byte";
        return false;
      }
    }
    uint32_t Free = View.FreeOffset;
    if (Options.Apriori && !GrowApriori(Files, Free, Error)) {
      return false;
    }
    for (Candidate &C : Files) {
      if (!Place(C, Free, Error)) {
        return false;
      }
    }
    Report.FreeAfter = View.Length - (Free < View.Length ? Free : View.Length);
    return Refit(Error);
  }

private:
  // Finds the first offset at or after Free where C fits with its alignments, leaving either no
  // gap or room for a pad file.
  bool FindPlace(uint32_t Free, uint32_t Size, uint32_t HeaderSize, uint32_t DataAlign,
                 const Candidate *C, uint32_t &Offset) {
    const VolumeView &View = Target.Volume;
    const uint32_t Start = Align8(Free);
    for (uint64_t At = Start; At + Size <= View.Length; At += 8) {
      const uint64_t Gap = At - Start;
      if (Gap != 0 && Gap < FFS_FILE_HEADER_SIZE) {
        continue;
      }
      if ((At + HeaderSize) % DataAlign != 0) {
        continue;
      }
      bool Aligned = true;
      for (size_t T = 0; C != nullptr && T < C->TeSections.size() && Aligned; ++T) {
        const SectionView &Section = C->Sections[C->TeSections[T]];
        const uint32_t Base = C->Te[T].LoadBase(
            static_cast<uint32_t>(Report.RunAddress + At + Section.BodyOffset()));
        // Files move in steps of 8 bytes: a base that is not 8-byte aligned keeps its low bits
        // wherever the file goes, and has all the alignment it can get.
        Aligned = (Base & 7) != 0 || Base % C->TeAlignment == 0;
      }
      if (Aligned) {
        Offset = static_cast<uint32_t>(At);
        return true;
      }
    }
    return false;
  }

  bool Place(Candidate &C, uint32_t &Free, std::string &Error) {
    const VolumeView &View = Target.Volume;
    uint8_t *Volume = Target.Buffer->data() + Target.Offset;
    uint32_t Offset = 0;
    if (!FindPlace(Free, C.View.Size, C.View.HeaderSize, DataAlignment(C.View.Attributes), &C,
                   Offset)) {
      Error = "no room: " + Report.Volume + " has " + Hex(View.Length - (Free < View.Length ? Free : View.Length)) +
              " bytes free from " + Hex(Free) + " (volume length " + Hex(View.Length) +
              "), file " + GuidToString(C.View.Name) + " needs " + Hex(C.View.Size) +
              " bytes with its alignment";
      return false;
    }
    InsertedFile Placed;
    Placed.Name = C.View.Name;
    Placed.Offset = Offset;
    Placed.Size = C.View.Size;
    Bytes Data = C.Data;
    for (size_t T = 0; T < C.TeSections.size(); ++T) {
      const SectionView &Section = C.Sections[C.TeSections[T]];
      const uint32_t Address = Report.RunAddress + Offset + Section.BodyOffset();
      Bytes Te(Data.begin() + Section.BodyOffset(), Data.begin() + Section.End());
      std::string Reason;
      if (!RebaseTe(Te, Address, Reason)) {
        Error = "file " + GuidToString(C.View.Name) + ": TE section at " + Hex(Section.Offset) +
                ": " + Reason;
        return false;
      }
      std::memcpy(&Data[Section.BodyOffset()], Te.data(), Te.size());
      Placed.TeHeaderAddresses.push_back(Address);
    }
    Data[23] = View.Erase == 0xFF ? FFS_STATE_COMPLETE_POLARITY1
                                  : static_cast<uint8_t>(~FFS_STATE_COMPLETE_POLARITY1);
    FixFileChecksums(Data.data(), C.View.HeaderSize, C.View.Size);
    PlaceWithPad(Volume, Align8(Free), Offset, Data, View.Erase);
    Free = Offset + C.View.Size;
    Report.Files.push_back(Placed);
    return true;
  }

  // Adds the files' names to the apriori file: grows it into the pad file after it (or the free
  // space, when it is the last file), or creates it in the free space when there is none.
  bool GrowApriori(const std::vector<Candidate> &Files, uint32_t &Free, std::string &Error) {
    VolumeView &View = Target.Volume;
    uint8_t *Volume = Target.Buffer->data() + Target.Offset;
    const std::string &Label = Report.Volume;
    size_t Index = View.Files.size();
    for (size_t I = 0; I < View.Files.size(); ++I) {
      if (View.Files[I].Live && GuidEqual(View.Files[I].Name, PEI_APRIORI_FILE_GUID)) {
        Index = I;
        break;
      }
    }
    Bytes Entries;
    for (const Candidate &C : Files) {
      Bytes Guid(16);
      WriteGuid(Guid.data(), C.View.Name);
      Entries.insert(Entries.end(), Guid.begin(), Guid.end());
    }
    if (Index == View.Files.size()) {
      const Bytes File = BuildFileFromSections(PEI_APRIORI_FILE_GUID, EFI_FV_FILETYPE_FREEFORM, 0,
                                               {BuildSection(EFI_SECTION_RAW, Entries)});
      uint32_t Offset = 0;
      if (!FindPlace(Free, static_cast<uint32_t>(File.size()), FFS_FILE_HEADER_SIZE, 8, nullptr,
                     Offset)) {
        Error = "no room: " + Label + " has no apriori file and no room for one";
        return false;
      }
      Bytes Placed = File;
      Placed[23] = View.Erase == 0xFF ? FFS_STATE_COMPLETE_POLARITY1
                                      : static_cast<uint8_t>(~FFS_STATE_COMPLETE_POLARITY1);
      FixFileChecksums(Placed.data(), FFS_FILE_HEADER_SIZE, static_cast<uint32_t>(Placed.size()));
      PlaceWithPad(Volume, Align8(Free), Offset, Placed, View.Erase);
      Free = Offset + static_cast<uint32_t>(Placed.size());
      Report.AprioriCreated = true;
      Report.AprioriEntries = static_cast<uint32_t>(Files.size());
      return true;
    }
    const FileView Apriori = View.Files[Index];
    const std::string Which = Label + ": apriori file at " + Hex(Apriori.Offset);
    std::vector<SectionView> Sections;
    std::string Reason;
    if (!ParseSectionStream(Volume, Apriori.Offset, Apriori.DataOffset(), Apriori.End(), Sections,
                            Reason)) {
      Error = Which + ": " + Reason;
      return false;
    }
    // The list is the first raw section (the one a Foundation reads); after it there may be
    // only the version section that filled the slot the last time the list grew.
    size_t ListIndex = Sections.size();
    for (size_t I = 0; I < Sections.size() && ListIndex == Sections.size(); ++I) {
      if (Sections[I].Type == EFI_SECTION_RAW) {
        ListIndex = I;
      }
    }
    if (ListIndex == Sections.size()) {
      Error = Which + ": it has no raw section of file names";
      return false;
    }
    for (size_t I = ListIndex + 1; I < Sections.size(); ++I) {
      if (Sections[I].Type != EFI_SECTION_VERSION) {
        Error = Which + ": a section of type " + Hex(Sections[I].Type) +
                " follows its list of file names";
        return false;
      }
    }
    const SectionView Raw = Sections[ListIndex];
    const uint32_t ListSize = Raw.Size - Raw.HeaderSize;
    if (ListSize % 16 != 0) {
      Error = Which + ": its list of " + std::to_string(ListSize) +
              " bytes is not a whole number of GUIDs";
      return false;
    }
    Bytes List(Volume + Raw.BodyOffset(), Volume + Raw.End());
    List.insert(List.end(), Entries.begin(), Entries.end());
    // Keep the header and the sections before the list as they are, then the grown list.
    const uint32_t HeaderSize = Apriori.HeaderSize;
    Bytes File(Volume + Apriori.Offset, Volume + Raw.Offset);
    const Bytes NewRaw = BuildSection(EFI_SECTION_RAW, List);
    File.insert(File.end(), NewRaw.begin(), NewRaw.end());
    // The room: up to the next file that is not a pad file, or the free space.
    size_t Next = Index + 1;
    while (Next < View.Files.size() && View.Files[Next].Type == EFI_FV_FILETYPE_FFS_PAD) {
      ++Next;
    }
    const bool Last = Next == View.Files.size();
    const uint32_t Limit = Last ? View.Length : View.Files[Next].Offset;
    uint64_t NewEnd = static_cast<uint64_t>(Apriori.Offset) + File.size();
    uint64_t Gap = Align8(NewEnd) <= Limit ? Limit - Align8(NewEnd) : 0;
    if (!Last && Gap != 0 && Gap < FFS_FILE_HEADER_SIZE) {
      // Too little room left for a pad file: a version section (build 0, an empty string)
      // takes the rest of the slot, so no other file moves.
      Bytes Filler(static_cast<size_t>(Limit - NewEnd) - FFS_SECTION_HEADER_SIZE, 0);
      const Bytes Version = BuildSection(EFI_SECTION_VERSION, Filler);
      File.insert(File.end(), Version.begin(), Version.end());
      NewEnd = Limit;
      Gap = 0;
    }
    if (File.size() > (HeaderSize == FFS_FILE_HEADER_SIZE ? FFS_MAX_FILE_SIZE : 0xFFFFFFFFu)) {
      Error = Which + ": grows beyond the largest file size";
      return false;
    }
    if (HeaderSize == FFS_FILE_HEADER_SIZE) {
      Write24(&File[20], static_cast<uint32_t>(File.size()));
    } else {
      Write64(&File[24], File.size());
    }
    FixFileChecksums(File.data(), HeaderSize, static_cast<uint32_t>(File.size()));
    const bool Past = Last ? NewEnd > Limit : Align8(NewEnd) > Limit;
    if (Past) {
      Error = Which + ": growing it from " + Hex(Apriori.Size) + " to " + Hex(File.size()) +
              " bytes runs past " + Hex(Limit) + " (" +
              (Last ? "the volume's end" : "the next file") + "); other files are never moved";
      return false;
    }
    const uint32_t OldEnd = Last ? Free : Limit;
    std::memset(Volume + Apriori.Offset, View.Erase, OldEnd - Apriori.Offset);
    std::memcpy(Volume + Apriori.Offset, File.data(), File.size());
    if (!Last && Gap != 0) {
      const Bytes Pad = BuildPadFile(static_cast<uint32_t>(Gap), View.Erase);
      std::memcpy(Volume + Align8(NewEnd), Pad.data(), Pad.size());
    }
    if (Last) {
      Free = Align8(NewEnd);
    }
    Report.AprioriEntries = static_cast<uint32_t>(List.size() / 16);
    return true;
  }

  // Fixes everything from the edited volume up to the image.
  bool Refit(std::string &Error) {
    Node *Current = &Target;
    std::optional<Bytes> Replacement; // new bytes for Current, when its size may have changed
    while (Current->Parent != nullptr) {
      Node *Parent = Current->Parent;
      if (Parent->Kind == Node::SECTION && !Parent->Lzma) {
        Current = Parent; // a volume image section: the volume kept its length
        continue;
      }
      if (Parent->Kind == Node::SECTION) {
        Bytes &Stream = *Parent->Unpacked;
        if (Replacement) {
          if (Current->Section.End() != Current->StreamEnd) {
            Error = Current->Where + ": changes size but is not the last section of its stream";
            return false;
          }
          Stream.resize(Current->Offset);
          Stream.insert(Stream.end(), Replacement->begin(), Replacement->end());
        }
        Bytes NewSection;
        if (!Recompress(*Parent, NewSection, Error)) {
          return false;
        }
        Replacement = std::move(NewSection);
        Current = Parent;
        continue;
      }
      if (Parent->Kind == Node::FILE) {
        uint8_t *FileBytes = Parent->Buffer->data() + Parent->Offset;
        if (!Replacement) {
          FixFileChecksums(FileBytes, Parent->File.HeaderSize, Parent->File.Size);
          Current = Parent;
          continue;
        }
        if (Current->Section.End() != Current->StreamEnd) {
          Error = Current->Where + ": changes size but is not the last section of its file";
          return false;
        }
        Bytes File(FileBytes, FileBytes + (Current->Offset - Parent->Offset));
        File.insert(File.end(), Replacement->begin(), Replacement->end());
        if (!ResizeFileHeader(*Parent, File, Error)) {
          return false;
        }
        Replacement = std::move(File);
        Current = Parent;
        continue;
      }
      // A volume: the file changed in place, or has new bytes to fit where it was.
      if (Replacement && !RefitFile(*Parent, *Current, *Replacement, Error)) {
        return false;
      }
      Replacement.reset();
      Current = Parent;
    }
    return true;
  }

  bool Recompress(Node &Section, Bytes &NewSection, std::string &Error) {
    const uint8_t *Old = Section.Buffer->data() + Section.Offset;
    const Bytes GuidHeader(Old + Section.Section.HeaderSize, Old + Section.Section.DataOffset);
    Bytes Payload;
    RepackedSection Repacked;
    Repacked.Where = Section.Where;
    Repacked.OldSize = Section.Size;
    Repacked.Unpacked = static_cast<uint32_t>(Section.Unpacked->size());
    Repacked.Settings = "preset " + std::to_string(Options.LzmaPreset);
    if (!LzmaEncode(*Section.Unpacked, Section.LzmaHeader, Options.LzmaPreset, false, Payload,
                    Error)) {
      Error = Section.Where + ": " + Error;
      return false;
    }
    NewSection = BuildGuidDefinedSection(GuidHeader, Payload);
    Repacked.NewSize = static_cast<uint32_t>(NewSection.size());
    Report.Repacked.push_back(Repacked);
    return true;
  }

  // Rewrites the size fields of a file whose bytes (header first) are File, switching to the
  // large-file header when the size needs it; fixes its checksums.
  bool ResizeFileHeader(const Node &Original, Bytes &File, std::string &Error) {
    uint32_t HeaderSize = Original.File.HeaderSize;
    if (HeaderSize == FFS_FILE_HEADER_SIZE && File.size() > FFS_MAX_FILE_SIZE) {
      if (Original.Parent != nullptr && !Original.Parent->Volume.Ffs3) {
        Error = Original.Where + ": grows to " + Hex(File.size()) +
                " bytes, which needs a large-file header; its volume's file system is FFS2, "
                "whose files are at most 0xFFFFFF bytes";
        return false;
      }
      File.insert(File.begin() + FFS_FILE_HEADER_SIZE, 8, 0);
      File[19] |= FFS_ATTRIB_LARGE_FILE;
      HeaderSize = FFS_FILE_HEADER2_SIZE;
      if ((Original.File.Offset + HeaderSize) % DataAlignment(File[19]) != 0) {
        Error = Original.Where + ": needs a large-file header, which breaks its data alignment";
        return false;
      }
    }
    if (File.size() > 0xFFFFFFFFu) {
      Error = Original.Where + ": grows beyond 4 GiB";
      return false;
    }
    if (HeaderSize == FFS_FILE_HEADER_SIZE) {
      Write24(&File[20], static_cast<uint32_t>(File.size()));
    } else {
      Write24(&File[20], 0xFFFFFF);
      Write64(&File[24], File.size());
    }
    FixFileChecksums(File.data(), HeaderSize, static_cast<uint32_t>(File.size()));
    return true;
  }

  // Puts the new bytes of File back at its offset in Volume, without moving any other file.
  bool RefitFile(Node &Volume, const Node &File, const Bytes &NewFile, std::string &Error) {
    uint8_t *Base = Volume.Buffer->data() + Volume.Offset;
    const VolumeView &View = Volume.Volume;
    const uint32_t Offset = File.File.Offset;
    const FileView *Next = nullptr;
    for (const FileView &Other : View.Files) {
      if (Other.Offset > Offset) {
        Next = &Other;
        break;
      }
    }
    const uint32_t Limit = Next != nullptr ? Next->Offset : View.Length;
    const uint64_t NewEnd = static_cast<uint64_t>(Offset) + NewFile.size();
    const uint64_t Gap = Limit - Align8(NewEnd);
    const std::string Label = VolumeLabel(View, Hex(Volume.Offset));
    if (Next == nullptr) {
      // The last file grows into or gives back free space, which must hold only erase bytes.
      for (uint32_t I = View.FreeOffset; I < View.Length; ++I) {
        if (Base[I] != View.Erase) {
          Error = Label + ": free space at " + Hex(I) + " holds a non-erase byte";
          return false;
        }
      }
    }
    if (Align8(NewEnd) > Limit && !(Next == nullptr && NewEnd <= Limit)) {
      Error = "compressed payload no longer fits: " + File.Where + " grows from " +
              Hex(File.File.Size) + " to " + Hex(NewFile.size()) + " bytes, but " + Label +
              " has room for " + Hex(Limit - Offset) + " bytes from its offset " + Hex(Offset) +
              (Next != nullptr ? " (the next file)" : " (the volume's end)");
      return false;
    }
    if (Next != nullptr && Gap != 0 && Gap < FFS_FILE_HEADER_SIZE) {
      Error = File.Where + ": its new size " + Hex(NewFile.size()) + " leaves " +
              std::to_string(Gap) + " bytes before the next file, too few for a pad file";
      return false;
    }
    const uint32_t OldEnd = Next != nullptr ? Limit : Align8(File.File.End()) < View.Length
                                                          ? Align8(File.File.End())
                                                          : View.Length;
    std::memset(Base + Offset, View.Erase, (OldEnd > NewEnd ? OldEnd : NewEnd) - Offset);
    std::memcpy(Base + Offset, NewFile.data(), NewFile.size());
    if (Next != nullptr && Gap != 0) {
      const Bytes Pad = BuildPadFile(static_cast<uint32_t>(Gap), View.Erase);
      std::memcpy(Base + Align8(NewEnd), Pad.data(), Pad.size());
    }
    return true;
  }

  Node &Target;
  const InsertOptions &Options;
  InsertReport &Report;
};

} // namespace

namespace {

std::string MachineList(const std::vector<uint16_t> &Machines) {
  std::string Text;
  for (size_t I = 0; I < Machines.size(); ++I) {
    Text += (I == 0 ? "" : I + 1 == Machines.size() ? " or " : ", ") + MachineName(Machines[I]);
  }
  return Text;
}

// The rules a file must meet to be placed in the volume at all: its header form is one the
// volume's file system allows (a large-file header on a file that fits the small one is
// rewritten to it), its data alignment is one the volume keeps, and each of its executable
// images is for the processor the volume's code runs on.
bool FitVolumeRules(const Node &Target, std::vector<Candidate> &Candidates,
                    const std::string &Label, std::string &Error) {
  const VolumeView &View = Target.Volume;
  const VolumeMachines Machines = MachinesOf(Target.Buffer->data() + Target.Offset, View);
  for (size_t I = 0; I < Candidates.size(); ++I) {
    Candidate &C = Candidates[I];
    if (!View.Ffs3 && C.View.HeaderSize == FFS_FILE_HEADER2_SIZE) {
      if (C.View.Size - (FFS_FILE_HEADER2_SIZE - FFS_FILE_HEADER_SIZE) > FFS_MAX_FILE_SIZE) {
        Error = C.Which + ": a file of " + Hex(C.View.Size) +
                " bytes needs a large-file header, which " + Label +
                " does not allow: its file system is FFS2 (" +
                GuidToString(EFI_FIRMWARE_FILE_SYSTEM2_GUID) +
                "), whose files are at most 0xFFFFFF bytes; only an FFS3 volume (" +
                GuidToString(EFI_FIRMWARE_FILE_SYSTEM3_GUID) + ") holds larger ones";
        return false;
      }
      if (!ReadCandidate(WithSmallHeader(C.Data), I, C, Error)) {
        return false;
      }
    }
    const uint32_t Alignment = DataAlignment(C.View.Attributes);
    if (Alignment > 8 && Alignment > View.Alignment) {
      Error = C.Which + ": asks for its data aligned to " + Hex(Alignment) + " bytes (attributes " +
              Hex(C.View.Attributes) + "), more than the " + Hex(View.Alignment) +
              " bytes to which " + Label + " is aligned (volume attributes " +
              Hex(View.Attributes) + "): a file's alignment cannot exceed its volume's";
      return false;
    }
    if (Machines.Machines.empty()) {
      continue;
    }
    for (const ExecutableImage &Image : C.Images) {
      bool Matches = false;
      for (uint16_t Machine : Machines.Machines) {
        Matches = Matches || Machine == Image.Machine;
      }
      if (!Matches) {
        Error = C.Which + ": its " + (Image.SectionType == EFI_SECTION_TE ? "TE" : "PE32") +
                " image (" + (Image.Nested ? "inside the section at " : "section at ") +
                Hex(Image.SectionOffset) + ") is for " + MachineName(Image.Machine) + ", but " +
                Label + " runs " + MachineList(Machines.Machines) + " code (" +
                (Machines.FromCore ? "its PEI core " + GuidToString(Machines.Core)
                                   : std::string("its images")) +
                "): an image for another processor cannot run there";
        return false;
      }
    }
  }
  return true;
}

} // namespace

bool InsertFiles(const Bytes &Image, const std::vector<Bytes> &Files, const InsertOptions &Options,
                 Bytes &Output, InsertReport &Report, std::string &Error) {
  Report = InsertReport();
  if (Files.empty()) {
    Error = "no FFS file to insert";
    return false;
  }
  std::vector<Candidate> Candidates(Files.size());
  for (size_t I = 0; I < Files.size(); ++I) {
    if (!ReadCandidate(Files[I], I, Candidates[I], Error)) {
      return false;
    }
    for (size_t J = 0; J < I; ++J) {
      if (GuidEqual(Candidates[J].View.Name, Candidates[I].View.Name)) {
        Error = "FFS files #" + std::to_string(J + 1) + " and #" + std::to_string(I + 1) +
                " are both named " + GuidToString(Candidates[I].View.Name);
        return false;
      }
    }
  }
  Bytes Work = Image;
  ImageTree Tree(Work, Options.Limits);
  if (!Tree.Read(Error)) {
    return false;
  }
  std::vector<Node *> Matches;
  Tree.ForEachVolume([&](Node &N) {
    if (Options.Volume) {
      if (N.Volume.HasName && GuidEqual(N.Volume.Name, *Options.Volume)) {
        Matches.push_back(&N);
      }
      return;
    }
    for (const FileView &File : N.Volume.Files) {
      if (File.Live && File.Type == EFI_FV_FILETYPE_PEI_CORE) {
        Matches.push_back(&N);
        return;
      }
    }
  });
  const std::string Wanted = Options.Volume ? "volume " + GuidToString(*Options.Volume)
                                            : "a volume holding a PEI core (file type 0x04)";
  if (Matches.empty()) {
    Error = "volume not found: the image holds no " + Wanted;
    return false;
  }
  if (Matches.size() > 1) {
    Error = "the image holds " + std::to_string(Matches.size()) + " of " + Wanted + " (" +
            Matches[0]->Where + "; " + Matches[1]->Where + "): name one with --volume";
    return false;
  }
  Node &Target = *Matches[0];
  const ImageVolume Description = DescribeVolume(Target);
  Report.Volume = Description.Label;
  Report.Where = Target.Where;
  Report.VolumeLength = Target.Volume.Length;
  Report.FreeBefore = Target.Volume.Length - Target.Volume.FreeOffset;
  for (const Candidate &C : Candidates) {
    if (Target.Volume.FindLiveFile(C.View.Name) != nullptr) {
      Error = Report.Volume + " (" + Hex(Target.Volume.Length) + " bytes, " +
              Hex(Report.FreeBefore) + " free) already holds a file " + GuidToString(C.View.Name);
      return false;
    }
  }
  if (!FitVolumeRules(Target, Candidates, Report.Volume, Error)) {
    return false;
  }
  // The run address matters only to TE images, which are rebased for it.
  bool NeedsRunAddress = false;
  for (const Candidate &C : Candidates) {
    NeedsRunAddress = NeedsRunAddress || !C.TeSections.empty();
  }
  std::string Reason;
  Report.HasRunAddress = VolumeRunAddress(Description, static_cast<uint32_t>(Image.size()),
                                          Report.RunAddress, Report.RunAddressSource, Reason);
  if (!Report.HasRunAddress && NeedsRunAddress) {
    Error = Reason + "; a TE image cannot be rebased for it";
    return false;
  }
  Inserter Insert(Target, Options, Report);
  if (!Insert.Run(Candidates, Error)) {
    return false;
  }
  if (Work.size() != Image.size()) {
    Error = "internal error: the image changed size";
    return false;
  }
  Output.swap(Work);
  return true;
}

} // namespace kov::image
