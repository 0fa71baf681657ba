// The refit above an edited volume: every enclosing LZMA section packed again, every
// enclosing file given its new size and checksums, in place, up to the image.
#include "host/volume/Refit.h"
#include "host/volume/VolumeBuild.h"
#include "host/volume/VolumeBytes.h"
#include "host/volume/VolumeInternal.h"

#include <optional>

namespace kov::image::volume {

using namespace detail;

namespace {

// Packs the unpacked stream of the LZMA section node Section again at Preset, with the
// section's own properties and dictionary, into NewSection (its GUID-defined header kept but
// for the sizes), and lists it in Repacked.
bool Recompress(const Node &Section, uint32_t Preset, Bytes &NewSection,
                std::vector<RepackedSection> &Repacked, std::string &Error) {
  const uint8_t *Old = Section.Buffer->data() + Section.Offset;
  const Bytes GuidHeader(Old + Section.Section.HeaderSize, Old + Section.Section.DataOffset);
  Bytes Payload;
  RepackedSection Entry;
  Entry.Where = Section.Where;
  Entry.OldSize = Section.Size;
  Entry.Unpacked = static_cast<uint32_t>(Section.Unpacked->size());
  Entry.Settings = "preset " + std::to_string(Preset);
  if (!LzmaEncode(*Section.Unpacked, Section.LzmaHeader, Preset, false, Payload, Error)) {
    Error = Section.Where + ": " + Error;
    return false;
  }
  NewSection = BuildGuidDefinedSection(GuidHeader, Payload);
  Entry.NewSize = static_cast<uint32_t>(NewSection.size());
  Repacked.push_back(Entry);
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
  const uint32_t OldEnd = Next != nullptr                         ? Limit
                          : Align8(File.File.End()) < View.Length ? Align8(File.File.End())
                                                                  : View.Length;
  std::memset(Base + Offset, View.Erase, (OldEnd > NewEnd ? OldEnd : NewEnd) - Offset);
  std::memcpy(Base + Offset, NewFile.data(), NewFile.size());
  if (Next != nullptr && Gap != 0) {
    const Bytes Pad = BuildPadFile(static_cast<uint32_t>(Gap), View.Erase);
    std::memcpy(Base + Align8(NewEnd), Pad.data(), Pad.size());
  }
  return true;
}

} // namespace

bool RefitUpwards(Node &Edited, uint32_t LzmaPreset, std::vector<RepackedSection> &Repacked,
                  std::string &Error) {
  Node *Current = &Edited;
  std::optional<Bytes> Replacement; // new bytes for Current, when its size may have changed
  while (Current->Parent != nullptr) {
    Node *Parent = Current->Parent;
    if (Parent->Kind == NodeKind::SECTION && !Parent->Lzma) {
      Current = Parent; // a volume image section: the volume kept its length
      continue;
    }
    if (Parent->Kind == NodeKind::SECTION) {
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
      if (!Recompress(*Parent, LzmaPreset, NewSection, Repacked, Error)) {
        return false;
      }
      Replacement = std::move(NewSection);
      Current = Parent;
      continue;
    }
    if (Parent->Kind == NodeKind::FILE) {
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

} // namespace kov::image::volume
