// Where a volume's modules execute, derived from the images in it as they are linked.
#include "host/volume/RunAddress.h"
#include "host/image/ImageBytes.h"

namespace kov::image {

using namespace detail;

namespace {

// The volume base for which the image in Section (a PE32 or TE section whose body lies at
// BodyOffset in the volume) is linked; false when it is not an image linked to run in place.
bool LinkedVolumeBase(const uint8_t *Body, uint32_t BodySize, uint8_t Type, uint32_t BodyOffset,
                      uint32_t &Base, std::string &Describe) {
  std::string Ignored;
  if (Type == EFI_SECTION_TE) {
    TeLocation Location;
    Location.TeOffset = BodyOffset;
    if (!ParseTe(Body, BodySize, Location.Te, Ignored) || Location.Te.ImageBase > 0xFFFFFFFFull) {
      return false;
    }
    Base = RebasedFvBase(Location);
    Describe =
        "TE ImageBase " + Hex(Location.Te.ImageBase) + " at volume offset " + Hex(BodyOffset);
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
  struct LinkedImage {
    const FileView *File;
    uint32_t Base;
    std::string Describe;
  };
  std::vector<LinkedImage> Linked;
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
      LinkedImage Entry{&File, 0, ""};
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
  auto Describe = [](const LinkedImage &Entry) {
    return std::string(Entry.File->Type == EFI_FV_FILETYPE_PEI_CORE ? "the PEI core "
                                                                    : "the file ") +
           GuidToString(Entry.File->Name) + ": " + Entry.Describe;
  };
  for (const LinkedImage &Entry : Linked) {
    if (Entry.File->Type == EFI_FV_FILETYPE_PEI_CORE) {
      Address = Entry.Base;
      Source = "from " + Describe(Entry);
      return true;
    }
  }
  bool Agree = !Linked.empty() && !Unlinked;
  for (const LinkedImage &Entry : Linked) {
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

} // namespace kov::image
