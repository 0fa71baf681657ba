// The refit above an edited volume: every enclosing LZMA section packed again, every
// enclosing file given its new size and checksums, in place, up to the image.
#include "host/volume/Refit.h"
#include "host/volume/VolumeBuild.h"
#include "host/volume/VolumeBytes.h"
#include "host/volume/VolumeInternal.h"

#include <cstring>
#include <optional>

namespace kov::image::volume {

using namespace detail;

FileRoom RoomOf(const VolumeView &View, size_t Index) {
  const FileView &File = View.Files[Index];
  FileRoom Room;
  Room.Offset = File.Offset;
  const uint32_t End = Align8(File.End());
  Room.PadStart = End < View.Length ? End : View.Length;
  size_t Next = Index + 1;
  while (Next < View.Files.size() && View.Files[Next].Type == EFI_FV_FILETYPE_FFS_PAD) {
    ++Next;
  }
  Room.Last = Next == View.Files.size();
  Room.Limit = Room.Last ? View.Length : View.Files[Next].Offset;
  Room.PadEnd = Room.Last ? View.FreeOffset : Room.Limit;
  return Room;
}

RoomFit FitRoom(const FileRoom &Room, uint64_t NewSize) {
  const uint64_t NewEnd = Room.Offset + NewSize;
  if (Room.Last) {
    return NewEnd <= Room.Limit ? RoomFit::FITS : RoomFit::PAST;
  }
  const uint64_t Aligned = (NewEnd + 7) & ~7ull;
  if (Aligned > Room.Limit) {
    return RoomFit::PAST;
  }
  const uint64_t Gap = Room.Limit - Aligned;
  return Gap == 0 || Gap >= FFS_FILE_HEADER_SIZE ? RoomFit::FITS : RoomFit::SLIVER;
}

uint32_t WriteInRoom(uint8_t *Volume, uint8_t Erase, const FileRoom &Room, const Bytes &NewFile) {
  const uint32_t NewEnd = Room.Offset + static_cast<uint32_t>(NewFile.size());
  // Everything from the file to the room's end (the next file), or to the free space.
  const uint32_t Used = Room.Last ? (Room.PadEnd > NewEnd ? Room.PadEnd : NewEnd) : Room.Limit;
  std::memset(Volume + Room.Offset, Erase, Used - Room.Offset);
  std::memcpy(Volume + Room.Offset, NewFile.data(), NewFile.size());
  const uint32_t PadLeft = Room.Last ? 0 : Room.Limit - Align8(NewEnd);
  // One pad file, or several where one would pass the 24-byte header's 0xFFFFFF bytes (each
  // at least a header long).
  constexpr uint32_t LARGEST_PAD = FFS_MAX_FILE_SIZE & ~7u;
  for (uint32_t At = Align8(NewEnd), Left = PadLeft; Left != 0;) {
    uint32_t Size = Left <= LARGEST_PAD ? Left : LARGEST_PAD;
    if (Left - Size != 0 && Left - Size < FFS_FILE_HEADER_SIZE) {
      Size -= FFS_FILE_HEADER_SIZE;
    }
    const Bytes Pad = BuildPadFile(Size, Erase);
    std::memcpy(Volume + At, Pad.data(), Pad.size());
    At += Size;
    Left -= Size;
  }
  const uint32_t Pads = Room.PadEnd - Room.PadStart;
  return Pads > PadLeft ? Pads - PadLeft : 0;
}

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

// Puts the new bytes of File back at its offset in Volume, in its room (the pad files after it
// included), without moving any other file.
bool RefitFile(Node &Volume, const Node &File, const Bytes &NewFile, std::string &Error) {
  uint8_t *Base = Volume.Buffer->data() + Volume.Offset;
  const VolumeView &View = Volume.Volume;
  const uint32_t Offset = File.File.Offset;
  size_t Index = 0;
  while (Index < View.Files.size() && View.Files[Index].Offset != Offset) {
    ++Index;
  }
  if (Index == View.Files.size()) {
    Error = "internal error: " + File.Where + " is not a file of its volume";
    return false;
  }
  const FileRoom Room = RoomOf(View, Index);
  const std::string Label = VolumeLabel(View, Hex(Volume.Offset));
  if (Room.Last) {
    // The last file grows into or gives back free space, which must hold only erase bytes.
    for (uint32_t I = View.FreeOffset; I < View.Length; ++I) {
      if (Base[I] != View.Erase) {
        Error = Label + ": free space at " + Hex(I) + " holds a non-erase byte";
        return false;
      }
    }
  }
  const std::string Pads =
      Room.PadEnd > Room.PadStart ? ", its pad files' " + Hex(Room.PadEnd - Room.PadStart) +
                                        " bytes included"
                                  : "";
  const RoomFit Fit = FitRoom(Room, NewFile.size());
  if (Fit == RoomFit::PAST) {
    Error = "compressed payload no longer fits: " + File.Where + " grows from " +
            Hex(File.File.Size) + " to " + Hex(NewFile.size()) + " bytes, but " + Label +
            " has room for " + Hex(Room.Limit - Offset) + " bytes from its offset " + Hex(Offset) +
            (Room.Last ? " (the volume's end" : " (the next file") + Pads + ")";
    return false;
  }
  if (Fit == RoomFit::SLIVER) {
    Error = File.Where + ": its new size " + Hex(NewFile.size()) + " leaves " +
            std::to_string(Room.Limit - Align8(Offset + NewFile.size())) +
            " bytes before the next file, too few for a pad file";
    return false;
  }
  WriteInRoom(Base, View.Erase, Room, NewFile);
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
