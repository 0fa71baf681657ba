// The volumes of a whole firmware image, read as a tree of volumes, files and sections.
#include "host/volume/ImageTree.h"
#include "host/image/ImageBytes.h"
#include "host/volume/VolumeInternal.h"

namespace kov::image {

using namespace detail;

namespace volume {

bool ImageTree::Read(std::string &Error) {
  uint64_t Offset = 0;
  while (Offset + FV_HEADER_FIXED_SIZE <= Image.size()) {
    if (Read32(&Image[Offset + 40]) != FV_SIGNATURE) {
      Offset += 8;
      continue;
    }
    auto Volume = std::make_unique<Node>();
    Volume->TopLevel = true;
    if (!ReadVolume(*Volume, &Image, static_cast<uint32_t>(Offset), Image.size() - Offset, nullptr,
                    "", 0, Error)) {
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

bool ImageTree::ReadVolume(Node &N, Bytes *Buffer, uint32_t Offset, uint64_t Available,
                           Node *Parent, const std::string &Path, uint32_t Depth,
                           std::string &Error) {
  const std::string At = Hex(Offset);
  N.Kind = NodeKind::VOLUME;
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
    Child->Kind = NodeKind::FILE;
    Child->Buffer = Buffer;
    Child->Offset = Offset + File.Offset;
    Child->Size = File.Size;
    Child->Parent = &N;
    Child->File = File;
    Child->Where = N.Where + " > file " + GuidToString(File.Name) + " at " + Hex(File.Offset);
    if (!ReadStream(*Child, Buffer, Child->Offset, Child->Offset + File.HeaderSize,
                    Child->Offset + File.Size, Child->Where, Depth, Error)) {
      return false;
    }
    N.Children.push_back(std::move(Child));
  }
  return true;
}

bool ImageTree::ReadStream(Node &Owner, Bytes *Buffer, uint32_t Base, uint32_t Start, uint32_t End,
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
    Child->Kind = NodeKind::SECTION;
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

ImageVolume DescribeVolume(const Node &N) {
  ImageVolume Volume;
  Volume.Where = N.Where;
  Volume.Label = VolumeLabel(N.Volume, Hex(N.Offset));
  Volume.View = N.Volume;
  Volume.Data.assign(N.Buffer->begin() + N.Offset, N.Buffer->begin() + N.Offset + N.Size);
  Volume.TopLevel = N.TopLevel;
  Volume.ImageOffset = N.TopLevel ? N.Offset : 0;
  for (const FileView &File : N.Volume.Files) {
    Volume.HoldsPeiCore =
        Volume.HoldsPeiCore || (File.Live && File.Type == EFI_FV_FILETYPE_PEI_CORE);
  }
  return Volume;
}

} // namespace volume

using namespace volume;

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

} // namespace kov::image
