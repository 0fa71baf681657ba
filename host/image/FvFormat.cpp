// Firmware volumes with the FFS2 file system.
#include "host/image/FvFormat.h"

#include "host/image/ImageBytes.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kov::image {

using namespace detail;

// ---- firmware volumes ----------------------------------------------------------------------

const FvFileEntry *FirmwareVolume::FindFile(const EFI_GUID &FileName) const {
  for (const FvFileEntry &Entry : Files) {
    if (GuidEqual(Entry.File.Name, FileName)) {
      return &Entry;
    }
  }
  return nullptr;
}

uint32_t FvFirstFileOffset() {
  return FV_HEADER_LENGTH;
}

std::vector<uint32_t> FvFileOffsets(const std::vector<Bytes> &Files) {
  std::vector<uint32_t> Offsets;
  uint64_t Offset = FV_HEADER_LENGTH;
  for (const Bytes &File : Files) {
    Offset = (Offset + 7) & ~7ull;
    Offsets.push_back(static_cast<uint32_t>(Offset));
    Offset += File.size();
  }
  return Offsets;
}

bool BuildFv(const std::vector<Bytes> &Files, const FvLayout &Layout, Bytes &Fv,
             std::string &Error) {
  const uint32_t Block = Layout.BlockSize;
  if (Block < 8 || (Block & (Block - 1)) != 0) {
    Error = "block size " + Hex(Block) + " is not a power of two of at least 8";
    return false;
  }
  for (const Bytes &File : Files) {
    FfsFile Parsed;
    if (!ParseFfsFile(File, Parsed, Error)) {
      return false;
    }
    if (Parsed.Size != File.size()) {
      Error = "FFS file " + GuidToString(Parsed.Name) + ": size field " +
              std::to_string(Parsed.Size) + " differs from its " + std::to_string(File.size()) +
              " bytes";
      return false;
    }
  }
  const std::vector<uint32_t> Offsets = FvFileOffsets(Files);
  uint64_t Used = FV_HEADER_LENGTH;
  if (!Files.empty()) {
    Used = static_cast<uint64_t>(Offsets.back()) + Files.back().size();
  }
  uint64_t Length = Used > Layout.MinimumLength ? Used : Layout.MinimumLength;
  Length = (Length + Block - 1) / Block * Block;
  if (Length > 0xFFFFFFFFull) {
    Error = "the volume would exceed 4 GiB";
    return false;
  }
  Bytes Out(static_cast<size_t>(Length), 0xFF);
  WriteFvHeader(Out.data(), EFI_FIRMWARE_FILE_SYSTEM2_GUID, Length, FV_ATTRIBUTES, Block, 0);
  for (size_t I = 0; I < Files.size(); ++I) {
    std::memcpy(&Out[Offsets[I]], Files[I].data(), Files[I].size());
  }
  Fv.swap(Out);
  return true;
}

void WriteFvHeader(uint8_t *Header, const EFI_GUID &FileSystem, uint64_t Length,
                   uint32_t Attributes, uint32_t BlockSize, uint16_t ExtHeaderOffset) {
  std::memset(Header, 0, FV_HEADER_LENGTH);
  WriteGuid(Header + 16, FileSystem);
  Write64(Header + 32, Length);
  Write32(Header + 40, FV_SIGNATURE);
  Write32(Header + 44, Attributes);
  Write16(Header + 48, FV_HEADER_LENGTH);
  Write16(Header + 52, ExtHeaderOffset);
  Header[55] = FV_REVISION;
  Write32(Header + 56, static_cast<uint32_t>(Length / BlockSize));
  Write32(Header + 60, BlockSize);
  Write16(Header + 50, static_cast<uint16_t>(0x10000 - FvHeaderSum(Header, FV_HEADER_LENGTH)));
}

bool ReadFvHeader(const uint8_t *Data, size_t Size, FvHeader &Header, std::string &Error) {
  Header = FvHeader();
  if (Size < FV_HEADER_FIXED_SIZE) {
    Error = "volume header cut off: " + std::to_string(Size) + " bytes, the header needs 56";
    return false;
  }
  if (Read32(Data + 40) != FV_SIGNATURE) {
    Error = "no volume header (\"_FVH\" signature missing)";
    return false;
  }
  ReadGuid(Data + 16, Header.FileSystemGuid);
  Header.Ffs3 = GuidEqual(Header.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  if (!Header.Ffs3 && !GuidEqual(Header.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM2_GUID)) {
    Error =
        "volume file system " + GuidToString(Header.FileSystemGuid) + " is neither FFS2 nor FFS3";
    return false;
  }
  Header.FvLength = Read64(Data + 32);
  if (Header.FvLength > Size || Header.FvLength > 0xFFFFFFFFull) {
    Error = "volume length " + Hex(Header.FvLength) + " runs past the end (" + Hex(Size) +
            " bytes left)";
    return false;
  }
  Header.Attributes = Read32(Data + 44);
  Header.HeaderLength = Read16(Data + 48);
  Header.Checksum = Read16(Data + 50);
  Header.ExtHeaderOffset = Read16(Data + 52);
  Header.Revision = Data[55];
  Header.Erase = (Header.Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00;
  if (Header.HeaderLength < FV_HEADER_FIXED_SIZE + 8 || (Header.HeaderLength & 1) != 0 ||
      Header.HeaderLength > Header.FvLength) {
    Error = "volume header length " + Hex(Header.HeaderLength) + " is invalid (volume length " +
            Hex(Header.FvLength) + ")";
    return false;
  }
  if (FvHeaderSum(Data, Header.HeaderLength) != 0) {
    Error = "bad volume header checksum " + Hex(Header.Checksum);
    return false;
  }
  uint64_t Covered = 0;
  bool Terminated = false;
  for (uint32_t Offset = FV_HEADER_FIXED_SIZE; Offset + 8 <= Header.HeaderLength; Offset += 8) {
    FvBlockMapEntry Entry;
    Entry.NumBlocks = Read32(Data + Offset);
    Entry.Length = Read32(Data + Offset + 4);
    if (Entry.NumBlocks == 0 && Entry.Length == 0) {
      Terminated = true;
      break;
    }
    Header.BlockMap.push_back(Entry);
    Covered += static_cast<uint64_t>(Entry.NumBlocks) * Entry.Length;
  }
  if (!Terminated || Covered != Header.FvLength) {
    Error = Terminated ? "volume block map covers " + Hex(Covered) + " bytes, not its length " +
                             Hex(Header.FvLength)
                       : "volume block map has no terminating entry";
    return false;
  }
  Header.FilesOffset = Header.HeaderLength;
  if (Header.ExtHeaderOffset != 0) {
    if (Header.ExtHeaderOffset < Header.HeaderLength ||
        !InBounds(Header.ExtHeaderOffset, 20, Header.FvLength)) {
      Error =
          "volume extended header at " + Hex(Header.ExtHeaderOffset) + " lies outside the volume";
      return false;
    }
    const uint32_t ExtSize = Read32(Data + Header.ExtHeaderOffset + 16);
    if (ExtSize < 20 || !InBounds(Header.ExtHeaderOffset, ExtSize, Header.FvLength)) {
      Error = "volume extended header size " + Hex(ExtSize) + " runs past the volume's end";
      return false;
    }
    ReadGuid(Data + Header.ExtHeaderOffset, Header.Name);
    Header.HasName = true;
    Header.FilesOffset = Header.ExtHeaderOffset + ExtSize;
  }
  return true;
}

bool ParseFv(const uint8_t *Data, size_t Size, FirmwareVolume &Fv, std::string &Error) {
  Fv = FirmwareVolume();
  if (!ReadFvHeader(Data, Size, Fv, Error)) {
    return false;
  }
  if (Fv.Ffs3) {
    Error = "firmware volume file system " + GuidToString(Fv.FileSystemGuid) + " is not FFS2";
    return false;
  }
  if (Fv.Revision != FV_REVISION) {
    Error = "firmware volume revision " + std::to_string(Fv.Revision) + " is not 2";
    return false;
  }
  const uint8_t Erase = Fv.Erase;
  uint64_t Offset = Fv.FilesOffset;
  const uint64_t End = Fv.FvLength;
  while (true) {
    const uint64_t Aligned = (Offset + 7) & ~7ull;
    for (uint64_t I = Offset; I < Aligned && I < End; ++I) {
      if (Data[I] != Erase) {
        Error = "firmware volume: padding at " + Hex(I) + " is not the erase byte";
        return false;
      }
    }
    Offset = Aligned;
    if (Offset + FFS_FILE_HEADER_SIZE > End) {
      break;
    }
    bool Free = true;
    for (uint32_t I = 0; I < FFS_FILE_HEADER_SIZE; ++I) {
      Free = Free && Data[Offset + I] == Erase;
    }
    if (Free) {
      break;
    }
    FvFileEntry Entry;
    Entry.Offset = static_cast<uint32_t>(Offset);
    if (!ParseFfsFile(Data + Offset, static_cast<size_t>(End - Offset), Entry.File, Error)) {
      Error = "firmware volume, file at " + Hex(Offset) + ": " + Error;
      return false;
    }
    Offset += Entry.File.Size;
    Fv.Files.push_back(std::move(Entry));
  }
  for (uint64_t I = Offset; I < End; ++I) {
    if (Data[I] != Erase) {
      Error = "firmware volume: free space at " + Hex(I) + " holds a non-erase byte";
      return false;
    }
  }
  return true;
}

bool FindTeInFv(const uint8_t *Fv, size_t Size, const EFI_GUID &FileName, TeLocation &Location,
                std::string &Error) {
  Location = TeLocation();
  FirmwareVolume Volume;
  if (!ParseFv(Fv, Size, Volume, Error)) {
    return false;
  }
  const FvFileEntry *Entry = Volume.FindFile(FileName);
  if (Entry == nullptr) {
    Error = "firmware volume holds no file " + GuidToString(FileName);
    return false;
  }
  const FfsSection *Section = Entry->File.FindSection(EFI_SECTION_TE);
  if (Section == nullptr) {
    Error = "file " + GuidToString(FileName) + " has no TE section";
    return false;
  }
  Location.FileOffset = Entry->Offset;
  Location.TeOffset = Entry->Offset + Section->DataOffset;
  Location.TeSize = static_cast<uint32_t>(Section->Data.size());
  if (!ParseTe(Section->Data, Location.Te, Error)) {
    Error = "file " + GuidToString(FileName) + ": " + Error;
    return false;
  }
  return true;
}

bool RebaseTeInFv(Bytes &Fv, uint32_t FvBase, const EFI_GUID &FileName, std::string &Error) {
  TeLocation Location;
  if (!FindTeInFv(Fv, FileName, Location, Error)) {
    return false;
  }
  Bytes Te(Fv.begin() + Location.TeOffset, Fv.begin() + Location.TeOffset + Location.TeSize);
  if (!RebaseTe(Te, FvBase + Location.TeOffset, Error)) {
    return false;
  }
  Bytes Work = Fv;
  std::memcpy(&Work[Location.TeOffset], Te.data(), Te.size());
  uint8_t *File = &Work[Location.FileOffset];
  if ((File[19] & FFS_ATTRIB_CHECKSUM) != 0) {
    const uint32_t FileSize = Read24(File + 20);
    File[17] = static_cast<uint8_t>(
        0x100 - Sum8(File + FFS_FILE_HEADER_SIZE, FileSize - FFS_FILE_HEADER_SIZE));
  }
  Fv.swap(Work);
  return true;
}

bool TeIsRebasedFor(const TeLocation &Location, uint32_t FvBase) {
  return Location.Te.ImageBase == Location.Te.LoadBase(FvBase + Location.TeOffset);
}

uint32_t RebasedFvBase(const TeLocation &Location) {
  return static_cast<uint32_t>(Location.Te.ImageBase) - TE_HEADER_SIZE + Location.Te.StrippedSize -
         Location.TeOffset;
}

} // namespace kov::image
