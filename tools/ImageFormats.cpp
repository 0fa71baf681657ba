// Image formats: PE32, TE, base relocations, FFS files and firmware volumes.
#include "tools/ImageFormats.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kov::image {

namespace {

// Reads, checks, builds and relocates the binary formats of a firmware image, with helpers that
// access little-endian fields byte by byte at any alignment. Data flows upwards: BuildTe shrinks a
// PE32 file to a TE image, BuildPeimFile wraps it in an FFS file, BuildFv packs files into a
// volume, and RebaseTeInFv then fixes the TE image to its final address. The parsers run the same
// path backwards and also serve the builders as checks on input or result. Most functions return
// false with a reason in Error, and those that change a buffer work on a copy or validate before
// they write.
uint16_t Read16(const uint8_t *P) {
  return static_cast<uint16_t>(P[0] | (P[1] << 8));
}
uint32_t Read24(const uint8_t *P) {
  return static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) |
         (static_cast<uint32_t>(P[2]) << 16);
}
uint32_t Read32(const uint8_t *P) {
  return static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) |
         (static_cast<uint32_t>(P[2]) << 16) | (static_cast<uint32_t>(P[3]) << 24);
}
// Composed of two 32-bit reads, low half first, matching Write64.
uint64_t Read64(const uint8_t *P) {
  return static_cast<uint64_t>(Read32(P)) | (static_cast<uint64_t>(Read32(P + 4)) << 32);
}
void Write16(uint8_t *P, uint32_t V) {
  P[0] = static_cast<uint8_t>(V);
  P[1] = static_cast<uint8_t>(V >> 8);
}
void Write24(uint8_t *P, uint32_t V) {
  Write16(P, V);
  P[2] = static_cast<uint8_t>(V >> 16);
}
// The narrower writers drop the bits above their width, so callers must check ranges first, as
// BuildTe does for the stripped size.
void Write32(uint8_t *P, uint32_t V) {
  Write16(P, V);
  Write16(P + 2, V >> 16);
}
void Write64(uint8_t *P, uint64_t V) {
  Write32(P, static_cast<uint32_t>(V));
  Write32(P + 4, static_cast<uint32_t>(V >> 32));
}

// True when [Offset, Offset + Length) lies within Size, without overflow.
bool InBounds(uint64_t Offset, uint64_t Length, uint64_t Size) {
  // The subtraction happens only after Offset <= Size is known, so it can't wrap; adding Offset
  // and Length instead could overflow and let a huge length pass.
  return Offset <= Size && Length <= Size - Offset;
}

// Works only for a power of two: 30 aligned to 4 is (30 + 3) & ~3 = 32, and a value already
// aligned stays as it is.
uint32_t AlignUp(uint32_t Value, uint32_t Alignment) {
  return (Value + Alignment - 1) & ~(Alignment - 1);
}

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// Only the low byte of the sum matters. A checksum byte is chosen so that this sum over the data
// and the checksum together is 0.
uint8_t Sum8(const uint8_t *Data, size_t Size) {
  uint32_t Sum = 0;
  for (size_t I = 0; I < Size; ++I) {
    Sum += Data[I];
  }
  return static_cast<uint8_t>(Sum);
}

// The first three fields are little-endian integers and Data4 is a plain byte array, so the bytes
// on disk differ in order from the printed text. WriteGuid must mirror this layout.
void ReadGuid(const uint8_t *P, EFI_GUID &Guid) {
  Guid.Data1 = Read32(P);
  Guid.Data2 = Read16(P + 4);
  Guid.Data3 = Read16(P + 6);
  std::memcpy(Guid.Data4, P + 8, 8);
}

void WriteGuid(uint8_t *P, const EFI_GUID &Guid) {
  Write32(P, Guid.Data1);
  Write16(P + 4, Guid.Data2);
  Write16(P + 6, Guid.Data3);
  std::memcpy(P + 8, Guid.Data4, 8);
}

// Decodes one 40-byte section header; PE32 and TE use the same layout. The caller must have
// checked that 40 bytes are present.
void DecodeSectionHeader(const uint8_t *P, SectionHeader &Section) {
  std::memcpy(Section.Raw, P, sizeof(Section.Raw));
  // A name of exactly 8 characters has no terminator in the file, so the length is capped at 8.
  Section.Name.assign(reinterpret_cast<const char *>(P),
                      strnlen(reinterpret_cast<const char *>(P), 8));
  Section.VirtualSize = Read32(P + 8);
  Section.VirtualAddress = Read32(P + 12);
  Section.SizeOfRawData = Read32(P + 16);
  Section.PointerToRawData = Read32(P + 20);
  Section.Characteristics = Read32(P + 36);
}

// The FFS header checksum covers the 24 header bytes with State and
// IntegrityCheck.File taken as 0.
uint8_t FfsHeaderChecksumFor(const uint8_t *Header) {
  // Works on a copy, so the bytes at 16 (header checksum), 17 (file checksum) and 23 (state) can
  // be zeroed without touching the caller's header. The result therefore doesn't depend on whether
  // those three are already set.
  uint8_t Copy[FFS_FILE_HEADER_SIZE];
  std::memcpy(Copy, Header, sizeof(Copy));
  Copy[16] = 0;
  Copy[17] = 0;
  Copy[23] = 0;
  // For a byte sum of 0x34 the checksum is 0xCC, as both add up to 0x100. A sum of 0 gives 0x100,
  // which the cast turns into 0.
  return static_cast<uint8_t>(0x100 - Sum8(Copy, sizeof(Copy)));
}

// Sums 16-bit words modulo 0x10000; a correct header gives 0 with its checksum field included. An
// odd last byte would be left out, which is why ParseFv refuses odd header lengths.
uint16_t FvHeaderSum(const uint8_t *Header, uint32_t Length) {
  uint32_t Sum = 0;
  for (uint32_t I = 0; I + 1 < Length; I += 2) {
    Sum += Read16(Header + I);
  }
  return static_cast<uint16_t>(Sum);
}

// Readable (capability and status), memory mapped, erase polarity 1.
constexpr uint32_t FV_ATTRIBUTES = 0x00000002 | 0x00000004 | 0x00000400 | EFI_FVB2_ERASE_POLARITY;
// 56 + 16 = 72 is a multiple of 8, so the first file follows the header without padding.
constexpr uint32_t FV_HEADER_LENGTH = FV_HEADER_FIXED_SIZE + 16; // one entry + terminator

} // namespace

// ---- helpers -----------------------------------------------------------------------------

bool GuidEqual(const EFI_GUID &A, const EFI_GUID &B) {
  // Compared field by field and not as raw memory of the whole structure.
  return A.Data1 == B.Data1 && A.Data2 == B.Data2 && A.Data3 == B.Data3 &&
         std::memcmp(A.Data4, B.Data4, 8) == 0;
}

// Data4 is printed byte by byte, its first two bytes forming the fourth group.
std::string GuidToString(const EFI_GUID &Guid) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

// Accepts 36 characters only, hyphens at fixed places, digits in either case. Guid is written
// after the whole text has passed.
bool ParseGuid(const std::string &Text, EFI_GUID &Guid) {
  if (Text.size() != 36) {
    return false;
  }
  uint8_t Nibbles[32];
  size_t Count = 0;
  for (size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    if (I == 8 || I == 13 || I == 18 || I == 23) {
      if (C != '-') {
        return false;
      }
      continue;
    }
    if (C >= '0' && C <= '9') {
      Nibbles[Count++] = static_cast<uint8_t>(C - '0');
    } else if (C >= 'a' && C <= 'f') {
      Nibbles[Count++] = static_cast<uint8_t>(C - 'a' + 10);
    } else if (C >= 'A' && C <= 'F') {
      Nibbles[Count++] = static_cast<uint8_t>(C - 'A' + 10);
    } else {
      return false;
    }
  }
  // The offsets count digits without hyphens: Data1 takes nibbles 0 to 7, Data2 8 to 11, Data3 12
  // to 15, and Data4 the last 16.
  auto Field = [&](size_t First, size_t Digits) {
    uint32_t Value = 0;
    for (size_t I = 0; I < Digits; ++I) {
      Value = (Value << 4) | Nibbles[First + I];
    }
    return Value;
  };
  Guid.Data1 = Field(0, 8);
  Guid.Data2 = static_cast<uint16_t>(Field(8, 4));
  Guid.Data3 = static_cast<uint16_t>(Field(12, 4));
  for (size_t I = 0; I < 8; ++I) {
    Guid.Data4[I] = static_cast<uint8_t>(Field(16 + 2 * I, 2));
  }
  return true;
}

// Replaces the former content of Data. An empty file is a success with empty Data; the formats
// reject it later by size.
bool ReadFileBytes(const std::string &Path, Bytes &Data, std::string &Error) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    Error = "cannot open " + Path;
    return false;
  }
  Data.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  if (In.bad()) {
    Error = "cannot read " + Path;
    return false;
  }
  return true;
}

bool WriteFileBytes(const std::string &Path, const Bytes &Data, std::string &Error) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  if (!Out) {
    Error = "cannot create " + Path;
    return false;
  }
  Out.write(reinterpret_cast<const char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
  // The stream is closed before the test, so errors that show only on flushing are reported too.
  Out.close();
  if (!Out) {
    Error = "cannot write " + Path;
    return false;
  }
  return true;
}

// ---- PE32 --------------------------------------------------------------------------------

DataDirectory Pe32Image::Directory(uint32_t Index) const {
  // A PE file may store fewer than 16 directories. An index past the stored ones gives a default
  // entry, so callers needn't check the count.
  return Index < DataDirectories.size() ? DataDirectories[Index] : DataDirectory();
}

// Walks from the DOS header to the PE header, the optional header, the directories and the section
// table, checking the bounds of each part before reading it. Image is reset first, so a failed
// parse leaves only the fields read up to that point and must not be used.
bool ParsePe32(const Bytes &File, Pe32Image &Image, std::string &Error) {
  Image = Pe32Image();
  const uint8_t *P = File.data();
  const uint64_t Size = File.size();
  // The size test comes first, so the two letters are read only when they exist; 64 bytes also
  // cover the offset field at 0x3C.
  if (Size < 64 || P[0] != 'M' || P[1] != 'Z') {
    Error = "not a PE32 file: no DOS header (\"MZ\")";
    return false;
  }
  Image.PeHeaderOffset = Read32(P + 0x3C);
  const uint64_t Pe = Image.PeHeaderOffset;
  // 24 bytes are the 4-byte signature and the 20-byte COFF header.
  if (!InBounds(Pe, 24, Size)) {
    Error = "truncated PE32 file: PE header at " + Hex(Pe) + " beyond the file";
    return false;
  }
  if (Read32(P + Pe) != 0x00004550) {
    Error = "not a PE32 file: no \"PE\\0\\0\" signature at " + Hex(Pe);
    return false;
  }
  const uint8_t *Coff = P + Pe + 4;
  Image.Machine = Read16(Coff);
  Image.NumberOfSections = Read16(Coff + 2);
  Image.SizeOfOptionalHeader = Read16(Coff + 16);
  Image.Characteristics = Read16(Coff + 18);
  const uint64_t Optional = Pe + 24;
  // The fixed PE32 fields end at 96, where the directories begin, so a header of at least 96 bytes
  // makes all reads at O + 92 and below valid.
  if (Image.SizeOfOptionalHeader < 96 || !InBounds(Optional, Image.SizeOfOptionalHeader, Size)) {
    Error = "truncated PE32 file: optional header of " +
            std::to_string(Image.SizeOfOptionalHeader) + " bytes does not fit";
    return false;
  }
  const uint8_t *O = P + Optional;
  Image.Magic = Read16(O);
  // PE32+ has a 64-bit image base and different offsets behind it, so the reads below hold for
  // this magic alone.
  if (Image.Magic != PE32_OPTIONAL_MAGIC) {
    Error = "not a PE32 image: optional header magic " + Hex(Image.Magic) + " (PE32 is 0x10B)";
    return false;
  }
  Image.AddressOfEntryPoint = Read32(O + 16);
  Image.BaseOfCode = Read32(O + 20);
  Image.ImageBase = Read32(O + 28);
  Image.SectionAlignment = Read32(O + 32);
  Image.FileAlignment = Read32(O + 36);
  Image.SizeOfImage = Read32(O + 56);
  Image.SizeOfHeaders = Read32(O + 60);
  Image.Subsystem = Read16(O + 68);
  Image.DllCharacteristics = Read16(O + 70);
  const uint32_t DirectoryCount = Read32(O + 92);
  // Sixteen directories need 96 + 128 = 224 bytes. Limiting the count also keeps the offsets in
  // the loop small.
  if (DirectoryCount > 16 || 96 + 8ull * DirectoryCount > Image.SizeOfOptionalHeader) {
    Error = "malformed PE32 file: " + std::to_string(DirectoryCount) +
            " data directories do not fit the optional header";
    return false;
  }
  for (uint32_t I = 0; I < DirectoryCount; ++I) {
    DataDirectory Entry;
    Entry.Rva = Read32(O + 96 + 8 * I);
    Entry.Size = Read32(O + 100 + 8 * I);
    Image.DataDirectories.push_back(Entry);
  }
  // The table starts where the optional header ends according to its own size field, not at a
  // fixed offset. BuildTe later strips exactly the bytes before this point.
  Image.SectionTableOffset = static_cast<uint32_t>(Optional + Image.SizeOfOptionalHeader);
  if (!InBounds(Image.SectionTableOffset, 40ull * Image.NumberOfSections, Size)) {
    Error = "truncated PE32 file: section table of " + std::to_string(Image.NumberOfSections) +
            " entries does not fit";
    return false;
  }
  for (uint32_t I = 0; I < Image.NumberOfSections; ++I) {
    SectionHeader Section;
    DecodeSectionHeader(P + Image.SectionTableOffset + 40 * I, Section);
    // A section without file data, such as uninitialised data, may carry any file offset, so the
    // offset is checked only when there is data.
    if (Section.SizeOfRawData != 0 &&
        !InBounds(Section.PointerToRawData, Section.SizeOfRawData, Size)) {
      Error = "truncated PE32 file: data of section " + Section.Name + " (" +
              Hex(Section.PointerToRawData) + "+" + Hex(Section.SizeOfRawData) +
              ") lies beyond the file";
      return false;
    }
    Image.Sections.push_back(Section);
  }
  return true;
}

// ---- TE ----------------------------------------------------------------------------------

uint32_t TeImage::RvaToOffset(uint32_t Rva) const {
  // Section RVAs keep their PE values after the headers are cut to 40 bytes. With StrippedSize
  // 0x178, RVA 0x1000 lies at 0x1000 - 0x178 + 0x28 = 0xEB0 from the start of the TE header.
  return Rva - StrippedSize + TE_HEADER_SIZE;
}

// Gives the address that RVA 0 would have, though no byte of the TE image need lie there. A TE
// header at 0xFFF00100 with StrippedSize 0x178 gives 0xFFF00100 + 0x28 - 0x178 = 0xFFEFFFB0.
uint32_t TeImage::LoadBase(uint32_t TeHeaderAddress) const {
  return TeHeaderAddress + TE_HEADER_SIZE - StrippedSize;
}

// Continuing that example, an entry point at RVA 0x1000 runs at 0xFFF00FB0, which is 0xEB0 behind
// the header, in agreement with RvaToOffset.
uint32_t TeImage::EntryAddress(uint32_t TeHeaderAddress) const {
  return LoadBase(TeHeaderAddress) + AddressOfEntryPoint;
}

// Reads the 40-byte header, then checks that the section table, section data and relocation data
// lie inside the Size bytes. RebaseTe relies on these checks for its offsets.
bool ParseTe(const uint8_t *Data, size_t Size, TeImage &Image, std::string &Error) {
  Image = TeImage();
  if (Size < TE_HEADER_SIZE) {
    Error = "truncated TE image: " + std::to_string(Size) + " bytes, the header needs 40";
    return false;
  }
  if (Read16(Data) != TE_SIGNATURE) {
    Error = "not a TE image: no \"VZ\" signature";
    return false;
  }
  Image.Machine = Read16(Data + 2);
  Image.NumberOfSections = Data[4];
  Image.Subsystem = Data[5];
  Image.StrippedSize = Read16(Data + 6);
  Image.AddressOfEntryPoint = Read32(Data + 8);
  Image.BaseOfCode = Read32(Data + 12);
  Image.ImageBase = Read64(Data + 16);
  Image.BaseRelocation.Rva = Read32(Data + 24);
  Image.BaseRelocation.Size = Read32(Data + 28);
  Image.Debug.Rva = Read32(Data + 32);
  Image.Debug.Size = Read32(Data + 36);
  // RvaToOffset and the view limits in RebaseTe subtract around this value; at 40 or more, the
  // stripped size minus the TE header size can't go below zero.
  if (Image.StrippedSize < TE_HEADER_SIZE) {
    Error = "malformed TE image: StrippedSize " + std::to_string(Image.StrippedSize) +
            " is below the TE header size";
    return false;
  }
  if (!InBounds(TE_HEADER_SIZE, 40ull * Image.NumberOfSections, Size)) {
    Error = "truncated TE image: " + std::to_string(Image.NumberOfSections) +
            " section headers do not fit";
    return false;
  }
  for (uint32_t I = 0; I < Image.NumberOfSections; ++I) {
    SectionHeader Section;
    DecodeSectionHeader(Data + TE_HEADER_SIZE + 40 * I, Section);
    if (Section.SizeOfRawData != 0) {
      // PointerToRawData still counts from the start of the original PE file, so it is shifted by
      // the same amount as an RVA. If it is below StrippedSize it points into removed bytes, and
      // the test below refuses it before looking at Offset.
      const uint64_t Offset =
          static_cast<uint64_t>(Section.PointerToRawData) + TE_HEADER_SIZE - Image.StrippedSize;
      if (Section.PointerToRawData < Image.StrippedSize ||
          !InBounds(Offset, Section.SizeOfRawData, Size)) {
        Error = "truncated TE image: data of section " + Section.Name + " lies beyond the image";
        return false;
      }
    }
    Image.Sections.push_back(Section);
  }
  // A size of 0 means no relocations, and the RVA is then not checked, so later code must not use
  // it in that case.
  if (Image.BaseRelocation.Size != 0) {
    const uint32_t Rva = Image.BaseRelocation.Rva;
    if (Rva < Image.StrippedSize ||
        !InBounds(Image.RvaToOffset(Rva), Image.BaseRelocation.Size, Size)) {
      Error = "truncated TE image: relocation data lies beyond the image";
      return false;
    }
  }
  return true;
}

// Replaces all bytes before the section table with a 40-byte TE header and copies the rest
// unchanged. Because nothing behind the headers moves relative to the rest, the image can run in
// place only if its file layout already equals its memory layout; the checks below enforce that
// before anything is built.
bool BuildTe(const Bytes &Pe32, Bytes &Te, std::string &Error) {
  Pe32Image Pe;
  if (!ParsePe32(Pe32, Pe, Error)) {
    return false;
  }
  if (Pe.Machine != IMAGE_FILE_MACHINE_I386) {
    Error = "machine " + Hex(Pe.Machine) + " is not i386 (0x14C)";
    return false;
  }
  // The TE header has one byte each for the subsystem and the number of sections, where PE32 has
  // two.
  if (Pe.Subsystem > 0xFF) {
    Error = "subsystem " + std::to_string(Pe.Subsystem) + " does not fit a TE header";
    return false;
  }
  if (Pe.NumberOfSections > 0xFF) {
    Error = std::to_string(Pe.NumberOfSections) + " sections do not fit a TE header";
    return false;
  }
  if (Pe.FileAlignment != Pe.SectionAlignment) {
    Error = "file alignment " + Hex(Pe.FileAlignment) + " differs from section alignment " +
            Hex(Pe.SectionAlignment) + ": the image cannot execute in place";
    return false;
  }
  for (const SectionHeader &Section : Pe.Sections) {
    // One shift must serve for the whole image, so file offset and RVA have to be equal in
    // sections with data. A section at offset 0x400 but RVA 0x1000 would be addressed 0xC00 bytes
    // past its contents.
    if (Section.SizeOfRawData != 0 && Section.PointerToRawData != Section.VirtualAddress) {
      Error = "section " + Section.Name + " has file offset " + Hex(Section.PointerToRawData) +
              " but RVA " + Hex(Section.VirtualAddress) + ": the image cannot execute in place";
      return false;
    }
  }
  // With the PE header at 0x80 and an optional header of 224 bytes, it is 0x80 + 24 + 224 = 376 =
  // 0x178. The TE field has 16 bits.
  const uint32_t Stripped = Pe.SectionTableOffset;
  if (Stripped > 0xFFFF || Stripped < TE_HEADER_SIZE) {
    Error = "stripped header size " + std::to_string(Stripped) + " does not fit a TE header";
    return false;
  }
  Te.assign(TE_HEADER_SIZE, 0);
  Write16(&Te[0], TE_SIGNATURE);
  Write16(&Te[2], Pe.Machine);
  Te[4] = static_cast<uint8_t>(Pe.NumberOfSections);
  Te[5] = static_cast<uint8_t>(Pe.Subsystem);
  Write16(&Te[6], Stripped);
  Write32(&Te[8], Pe.AddressOfEntryPoint);
  Write32(&Te[12], Pe.BaseOfCode);
  Write64(&Te[16], Pe.ImageBase);
  // A file without these directories gets default entries from Directory, so no special case is
  // needed.
  const DataDirectory Reloc = Pe.Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC);
  const DataDirectory Debug = Pe.Directory(IMAGE_DIRECTORY_ENTRY_DEBUG);
  Write32(&Te[24], Reloc.Rva);
  Write32(&Te[28], Reloc.Size);
  Write32(&Te[32], Debug.Rva);
  Write32(&Te[36], Debug.Size);
  // The copy begins with the section table, which puts it right behind the TE header, where
  // ParseTe expects it.
  Te.insert(Te.end(), Pe32.begin() + Stripped, Pe32.end());
  // The result is parsed again, which catches cases the PE32 checks don't cover, such as
  // relocation data outside the file.
  TeImage Check;
  if (!ParseTe(Te, Check, Error)) {
    Error = "the TE image made from this PE32 file is invalid: " + Error;
    return false;
  }
  return true;
}

// ---- base relocations --------------------------------------------------------------------

namespace {

// Applies the relocation blocks to a view of an image: View points at the byte of RVA FirstRva
// and the view ends before RVA EndRva. Every fix-up must lie wholly inside the view. The first
// pass validates everything, so a refused image is left untouched.
bool RelocateView(uint8_t *View, uint32_t FirstRva, uint64_t EndRva, const uint8_t *Relocations,
                  size_t RelocationsSize, uint32_t Delta, std::string &Error,
                  RelocationSummary *Summary) {
  RelocationSummary Counts;
  // Pass 0 only checks and counts; pass 1 walks the same blocks again and patches. The counts
  // restart in both passes, so Summary doesn't hold doubled numbers.
  for (int Pass = 0; Pass < 2; ++Pass) {
    Counts = RelocationSummary();
    size_t Offset = 0;
    while (Offset < RelocationsSize) {
      // A block starts with 8 bytes, the page RVA and the block size. Fewer bytes left can't be a
      // block.
      if (RelocationsSize - Offset < 8) {
        Error = "relocation block at " + Hex(Offset) + " is truncated";
        return false;
      }
      const uint32_t PageRva = Read32(Relocations + Offset);
      const uint32_t BlockSize = Read32(Relocations + Offset + 4);
      // The size includes its own 8-byte header. Below 8, and above all at 0, Offset might not
      // move on and the loop would not end; an odd size would cut a 2-byte entry in half.
      if (BlockSize < 8 || (BlockSize & 1) != 0 || BlockSize > RelocationsSize - Offset) {
        Error = "relocation block at " + Hex(Offset) + " has a bad size " + Hex(BlockSize);
        return false;
      }
      ++Counts.Blocks;
      for (uint32_t Entry = 8; Entry < BlockSize; Entry += 2) {
        // The high 4 bits are the type and the low 12 the offset in the page: 0x3A04 on page
        // 0x1000 is type 3 at RVA 0x1A04.
        const uint16_t Value = Read16(Relocations + Offset + Entry);
        const uint16_t Type = static_cast<uint16_t>(Value >> 12);
        // Held in 64 bits, so a page near 4 GiB can't wrap round to a small RVA and pass the range
        // test.
        const uint64_t Target = static_cast<uint64_t>(PageRva) + (Value & 0x0FFFu);
        // Padding entries are skipped before the range test, since their target has no meaning.
        if (Type == IMAGE_REL_BASED_ABSOLUTE) {
          ++Counts.Absolute;
          continue;
        }
        if (Type != IMAGE_REL_BASED_HIGHLOW) {
          Error = "relocation type " + std::to_string(Type) + " at RVA " + Hex(Target) +
                  " is not supported (only ABSOLUTE and HIGHLOW are)";
          return false;
        }
        // All 4 bytes of the field must fit: a target of EndRva - 4 is the last one accepted.
        if (Target < FirstRva || Target + 4 > EndRva) {
          Error = "relocation at RVA " + Hex(Target) + " lies outside the image's section data";
          return false;
        }
        ++Counts.HighLow;
        if (Pass == 1) {
          uint8_t *Field = View + (Target - FirstRva);
          // The addition wraps modulo 2^32, which is how a move to a lower base works. From
          // 0x400000 to 0x300000 Delta is 0xFFF00000, and a stored 0x401234 becomes 0x301234.
          Write32(Field, Read32(Field) + Delta);
        }
      }
      Offset += BlockSize;
    }
  }
  if (Summary != nullptr) {
    *Summary = Counts;
  }
  return true;
}

} // namespace

// For an image laid out as in memory, with RVA 0 at Image[0]; an RVA is then a plain index. A TE
// image doesn't meet this and goes through RebaseTe.
bool ApplyRelocations(uint8_t *Image, size_t ImageSize, const uint8_t *Relocations,
                      size_t RelocationsSize, uint32_t Delta, std::string &Error,
                      RelocationSummary *Summary) {
  return RelocateView(Image, 0, ImageSize, Relocations, RelocationsSize, Delta, Error, Summary);
}

// Makes the image fit a TE header located at TeHeaderAddress: HIGHLOW fields get the difference
// between new and old base, then the header gets the new base. As the base is stored, a second
// call with the same address has a Delta of 0 and changes nothing.
bool RebaseTe(Bytes &Te, uint32_t TeHeaderAddress, std::string &Error, RelocationSummary *Summary) {
  TeImage Image;
  if (!ParseTe(Te, Image, Error)) {
    return false;
  }
  // The header field has 64 bits, but HIGHLOW fix-ups are 32-bit, so a larger base can't be
  // carried through the arithmetic below.
  if (Image.ImageBase > 0xFFFFFFFFull) {
    Error = "image base " + Hex(Image.ImageBase) + " is not a 32-bit address";
    return false;
  }
  const uint32_t NewBase = Image.LoadBase(TeHeaderAddress);
  const uint32_t Delta = NewBase - static_cast<uint32_t>(Image.ImageBase);
  // The byte at RVA r is Te[r - StrippedSize + 40]; fix-ups may patch only what follows the
  // section headers, never the TE header or the section table.
  const uint32_t FirstDataOffset = TE_HEADER_SIZE + 40u * Image.NumberOfSections;
  // The same place as FirstDataOffset expressed as an RVA; the two must stay in step, or fix-ups
  // would patch shifted bytes.
  const uint32_t FirstDataRva = Image.StrippedSize + 40u * Image.NumberOfSections;
  // The RVA just past the last byte. Putting it into the formula above gives the index Te.size().
  const uint64_t EndRva = static_cast<uint64_t>(Image.StrippedSize) - TE_HEADER_SIZE + Te.size();
  // Meaningful only if there are relocations. With a size of 0 the RVA was never checked, and the
  // value goes unused.
  const uint32_t RelocOffset = Image.RvaToOffset(Image.BaseRelocation.Rva);
  // Fix-ups go to a copy that replaces Te only at the end, so a failure leaves the caller's image
  // as it was.
  Bytes Work = Te;
  // The blocks are read from their own buffer, so a fix-up that lands in the relocation data can't
  // alter the blocks still to be walked.
  const Bytes Relocations =
      Image.BaseRelocation.Size == 0
          ? Bytes()
          : Bytes(Te.begin() + RelocOffset, Te.begin() + RelocOffset + Image.BaseRelocation.Size);
  if (!RelocateView(Work.data() + FirstDataOffset, FirstDataRva, EndRva, Relocations.data(),
                    Relocations.size(), Delta, Error, Summary)) {
    return false;
  }
  // Written after the fix-ups, because the old base is needed for Delta. Byte 16 is where ParseTe
  // reads the base.
  Write64(&Work[16], NewBase);
  Te.swap(Work);
  return true;
}

// ---- FFS sections and files ----------------------------------------------------------------

const FfsSection *FfsFile::FindSection(uint8_t SectionType) const {
  // With several sections of one type, the first in file order is returned. The pointer refers
  // into Sections and ends with it.
  for (const FfsSection &Section : Sections) {
    if (Section.Type == SectionType) {
      return &Section;
    }
  }
  return nullptr;
}

// The expression is just TRUE and END, so the module waits for nothing before it can be
// dispatched.
Bytes PeiDepexTrue() {
  return Bytes{EFI_DEP_TRUE, EFI_DEP_END};
}

// Writes two bytes per character, low byte first, and a two-byte terminator: "Kov" becomes 4B 00
// 6F 00 76 00 00 00.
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

// Reverses UserInterfaceString for plain ASCII and is strict about it: an odd size, a character
// from 0x80 up or no terminator is refused. On failure Name may hold the characters read so far.
bool DecodeUserInterfaceString(const Bytes &Body, std::string &Name) {
  Name.clear();
  if (Body.size() < 2 || (Body.size() & 1) != 0) {
    return false;
  }
  const size_t Characters = Body.size() / 2;
  for (size_t I = 0; I < Characters; ++I) {
    const uint16_t C = Read16(&Body[2 * I]);
    if (C == 0) {
      // The terminator must be the last character; text behind it makes the body invalid.
      return I + 1 == Characters;
    }
    if (C >= 0x80) {
      return false;
    }
    Name.push_back(static_cast<char>(C));
  }
  return false;
}

// Lays out a zeroed header and the sections, then fills in the header, because its size and
// checksums depend on the finished body. File and SectionOffsets are written only on success.
bool BuildFfsFile(const EFI_GUID &Name, uint8_t Type, uint8_t Attributes,
                  const std::vector<FfsSection> &Sections, Bytes &File, std::string &Error,
                  std::vector<uint32_t> *SectionOffsets) {
  Bytes Out(FFS_FILE_HEADER_SIZE, 0);
  std::vector<uint32_t> Offsets;
  for (const FfsSection &Section : Sections) {
    const uint64_t SectionSize =
        FFS_SECTION_HEADER_SIZE + static_cast<uint64_t>(Section.Data.size());
    // The value 0xFFFFFF itself is refused too, as ParseFfsFile takes it as the mark of an
    // extended size.
    if (SectionSize >= 0x00FFFFFF) {
      Error = "section of type " + Hex(Section.Type) + " is too large (" +
              std::to_string(Section.Data.size()) + " bytes) for a 24-bit size";
      return false;
    }
    // Sections start at multiples of 4 from the start of the file. The padding is zero, is not
    // part of a section's own size, and is counted in the file checksum.
    Out.resize(AlignUp(static_cast<uint32_t>(Out.size()), 4), 0);
    uint8_t Header[FFS_SECTION_HEADER_SIZE];
    Write24(Header, static_cast<uint32_t>(SectionSize));
    Header[3] = Section.Type;
    Out.insert(Out.end(), Header, Header + sizeof(Header));
    // Taken after the section header is appended, so the offset points at the data, not at the
    // header.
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
  // Must follow the name, type, attributes and size, which it covers. The two bytes set after it,
  // file checksum and state, count as 0 in it.
  Out[16] = FfsHeaderChecksumFor(Out.data());
  // With the attribute set, the byte makes the sum of body and checksum 0; without it, the field
  // holds the fixed value that ParseFfsFile expects.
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

// Builds the dependency, TE and name sections in this order. The dependency data takes bytes 28
// and 29, the next section header starts at 32, and so the TE image starts at offset 36 of the
// file.
bool BuildPeimFile(const EFI_GUID &Name, const Bytes &Te, const std::string &UiName, Bytes &File,
                   std::string &Error, uint32_t *TeOffset) {
  TeImage Image;
  // Parsed only to refuse bytes that are no TE image; the bytes stored are those given.
  if (!ParseTe(Te, Image, Error)) {
    return false;
  }
  std::vector<FfsSection> Sections(3);
  Sections[0].Type = EFI_SECTION_PEI_DEPEX;
  Sections[0].Data = PeiDepexTrue();
  Sections[1].Type = EFI_SECTION_TE;
  Sections[1].Data = Te;
  Sections[2].Type = EFI_SECTION_USER_INTERFACE;
  Sections[2].Data = UserInterfaceString(UiName);
  std::vector<uint32_t> Offsets;
  if (!BuildFfsFile(Name, EFI_FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM, Sections, File, Error,
                    &Offsets)) {
    return false;
  }
  if (TeOffset != nullptr) {
    *TeOffset = Offsets[1];
  }
  return true;
}

// Accepts exactly what this code can also build: small files, valid checksums, complete state.
// Size may exceed the file's own size, as it does when ParseFv passes the rest of a volume; bytes
// behind File.Size are not read.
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
  // Both the attribute and the all-ones size mark a file whose real size is stored in a longer
  // header, so the 24-byte layout would misread it.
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
  // Checked after the size tests, so a cut or undersized file gets the clearer message.
  if (File.HeaderChecksum != FfsHeaderChecksumFor(Data)) {
    Error = Which + ": bad header checksum " + Hex(File.HeaderChecksum);
    return false;
  }
  const uint8_t *Body = Data + FFS_FILE_HEADER_SIZE;
  const uint32_t BodySize = File.Size - FFS_FILE_HEADER_SIZE;
  if ((File.Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
    // The sum runs over the whole body, section headers and padding included, so a single changed
    // byte is noticed.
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
      // Fewer than 4 bytes up to the end are padding, not a section: with Offset 30 and File.Size
      // 32, Next is 32 and the loop ends.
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
    // The lower limit guarantees progress, since a size of 0 would keep Offset where it is. The
    // upper limit keeps the copy below inside the file.
    if (SectionSize < FFS_SECTION_HEADER_SIZE || SectionSize > File.Size - Offset) {
      Error = Which + ": section at " + Hex(Offset) + " has a bad size " + Hex(SectionSize);
      return false;
    }
    // Counted from the start of the file header; FindTeInFv adds the file's own offset to get a
    // position in the volume.
    Section.DataOffset = Offset + FFS_SECTION_HEADER_SIZE;
    Section.Data.assign(Data + Section.DataOffset, Data + Offset + SectionSize);
    File.Sections.push_back(Section);
    Offset += SectionSize;
  }
  return true;
}

// ---- firmware volumes ----------------------------------------------------------------------

const FvFileEntry *FirmwareVolume::FindFile(const EFI_GUID &FileName) const {
  // The first file with the name wins. The pointer refers into Files and must not outlive the
  // volume object.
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

// Predicts where BuildFv puts the files, which start at multiples of 8. After a first file of 30
// bytes at 72 the next one goes to 104, because 102 is rounded up. BuildFv uses this same
// function, so prediction and result agree.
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

// Builds a volume with one block map entry, the files in the given order and 0xFF in all gaps. Fv
// is replaced only on success.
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
    // ParseFfsFile tolerates extra bytes behind a file. Here they would end up in the gap or free
    // space, where ParseFv requires erase bytes.
    if (Parsed.Size != File.size()) {
      Error = "FFS file " + GuidToString(Parsed.Name) + ": size field " +
              std::to_string(Parsed.Size) + " differs from its " + std::to_string(File.size()) +
              " bytes";
      return false;
    }
  }
  const std::vector<uint32_t> Offsets = FvFileOffsets(Files);
  // With no files, the header alone counts as used, and the volume still gets at least one block.
  uint64_t Used = FV_HEADER_LENGTH;
  if (!Files.empty()) {
    Used = static_cast<uint64_t>(Offsets.back()) + Files.back().size();
  }
  uint64_t Length = Used > Layout.MinimumLength ? Used : Layout.MinimumLength;
  // Rounds up to whole blocks: 0x1234 used bytes with blocks of 0x1000 give 0x2000, stored as 2
  // blocks.
  Length = (Length + Block - 1) / Block * Block;
  if (Length > 0xFFFFFFFFull) {
    Error = "the volume would exceed 4 GiB";
    return false;
  }
  // 0xFF is the erased state that matches the polarity bit in FV_ATTRIBUTES; changing one without
  // the other makes ParseFv refuse the padding. The header is zeroed next, so its unset fields and
  // the map terminator are 0.
  Bytes Out(static_cast<size_t>(Length), 0xFF);
  std::memset(Out.data(), 0, FV_HEADER_LENGTH);
  WriteGuid(&Out[16], EFI_FIRMWARE_FILE_SYSTEM2_GUID);
  Write64(&Out[32], Length);
  Write32(&Out[40], FV_SIGNATURE);
  Write32(&Out[44], FV_ATTRIBUTES);
  Write16(&Out[48], FV_HEADER_LENGTH);
  Out[55] = FV_REVISION;
  Write32(&Out[56], static_cast<uint32_t>(Length / Block));
  Write32(&Out[60], Block);
  // Computed last, while the checksum field is still 0. Any header field written later would make
  // the checksum wrong.
  Write16(&Out[50], static_cast<uint16_t>(0x10000 - FvHeaderSum(Out.data(), FV_HEADER_LENGTH)));
  for (size_t I = 0; I < Files.size(); ++I) {
    std::memcpy(&Out[Offsets[I]], Files[I].data(), Files[I].size());
  }
  Fv.swap(Out);
  return true;
}

// Checks the header, then the block map, then walks the files, and finally tests that the rest is
// erased. The order matters, since later steps use lengths that earlier ones have verified.
bool ParseFv(const uint8_t *Data, size_t Size, FirmwareVolume &Fv, std::string &Error) {
  Fv = FirmwareVolume();
  if (Size < FV_HEADER_FIXED_SIZE) {
    Error = "truncated firmware volume: " + std::to_string(Size) + " bytes, the header needs 56";
    return false;
  }
  if (Read32(Data + 40) != FV_SIGNATURE) {
    Error = "not a firmware volume: no \"_FVH\" signature";
    return false;
  }
  ReadGuid(Data + 16, Fv.FileSystemGuid);
  Fv.FvLength = Read64(Data + 32);
  Fv.Attributes = Read32(Data + 44);
  Fv.HeaderLength = Read16(Data + 48);
  Fv.Checksum = Read16(Data + 50);
  Fv.ExtHeaderOffset = Read16(Data + 52);
  Fv.Revision = Data[55];
  if (!GuidEqual(Fv.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM2_GUID)) {
    Error = "firmware volume file system " + GuidToString(Fv.FileSystemGuid) + " is not FFS2";
    return false;
  }
  if (Fv.Revision != FV_REVISION) {
    Error = "firmware volume revision " + std::to_string(Fv.Revision) + " is not 2";
    return false;
  }
  // The buffer may be larger than the volume; from here on FvLength is the limit and bytes behind
  // it are ignored.
  if (Fv.FvLength > Size) {
    Error = "truncated firmware volume: length " + Hex(Fv.FvLength) + ", only " + Hex(Size) +
            " bytes present";
    return false;
  }
  // The minimum of 64 leaves room for a block map of just the terminator.
  if (Fv.HeaderLength < FV_HEADER_FIXED_SIZE + 8 || (Fv.HeaderLength & 1) != 0 ||
      Fv.HeaderLength > Fv.FvLength) {
    Error = "firmware volume header length " + std::to_string(Fv.HeaderLength) + " is invalid";
    return false;
  }
  if (FvHeaderSum(Data, Fv.HeaderLength) != 0) {
    Error = "firmware volume header checksum " + Hex(Fv.Checksum) + " is wrong";
    return false;
  }
  uint64_t Blocks = 0;
  bool Terminated = false;
  // The entries are pairs of block count and block length, and together they must cover FvLength
  // exactly. Two entries of 8 blocks of 0x1000 and 1 block of 0x8000 describe a volume of 0x10000
  // bytes.
  for (uint32_t Offset = FV_HEADER_FIXED_SIZE; Offset + 8 <= Fv.HeaderLength; Offset += 8) {
    FvBlockMapEntry Entry;
    Entry.NumBlocks = Read32(Data + Offset);
    Entry.Length = Read32(Data + Offset + 4);
    if (Entry.NumBlocks == 0 && Entry.Length == 0) {
      Terminated = true;
      break;
    }
    Fv.BlockMap.push_back(Entry);
    // Multiplied in 64 bits, because two 32-bit factors can exceed 32 bits.
    Blocks += static_cast<uint64_t>(Entry.NumBlocks) * Entry.Length;
  }
  if (!Terminated || Blocks != Fv.FvLength) {
    Error = "firmware volume block map " +
            std::string(Terminated ? "covers " + Hex(Blocks) + " bytes, not the volume's " +
                                         Hex(Fv.FvLength)
                                   : "has no terminating entry");
    return false;
  }
  // Erased flash reads as 1 bits or 0 bits depending on the polarity attribute, and padding is
  // compared with that byte.
  const uint8_t Erase = (Fv.Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00;
  uint64_t Offset = Fv.HeaderLength;
  if (Fv.ExtHeaderOffset != 0) {
    // 20 bytes are a GUID and the 4-byte size read below; they must lie in the volume before the
    // size can be trusted as a read.
    if (!InBounds(Fv.ExtHeaderOffset, 20, Fv.FvLength)) {
      Error = "firmware volume extension header lies beyond the volume";
      return false;
    }
    const uint32_t ExtSize = Read32(Data + Fv.ExtHeaderOffset + 16);
    if (ExtSize < 20 || !InBounds(Fv.ExtHeaderOffset, ExtSize, Fv.FvLength)) {
      Error = "firmware volume extension header size " + std::to_string(ExtSize) + " is invalid";
      return false;
    }
    // Files start behind the extension header when there is one, at the next multiple of 8.
    Offset = static_cast<uint64_t>(Fv.ExtHeaderOffset) + ExtSize;
  }
  const uint64_t End = Fv.FvLength;
  while (true) {
    const uint64_t Aligned = (Offset + 7) & ~7ull;
    // Limited by End as well, since the last file may end less than 8 bytes before the end of the
    // volume.
    for (uint64_t I = Offset; I < Aligned && I < End; ++I) {
      if (Data[I] != Erase) {
        Error = "firmware volume: padding at " + Hex(I) + " is not the erase byte";
        return false;
      }
    }
    Offset = Aligned;
    // Too little room for another header ends the list; the bytes left are still checked after the
    // loop.
    if (Offset + FFS_FILE_HEADER_SIZE > End) {
      break;
    }
    // A header made of erase bytes alone means no file was written here. The list ends, and
    // anything but erase bytes further on is an error rather than a file to be searched for.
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
    // ParseFfsFile guarantees a size of at least 24, so the walk moves forward and ends.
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

// Locates the first TE section of the named file and parses it. Location stores offsets from the
// start of the volume, so they stay valid after the parsed volume is gone.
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
  // For a file made by BuildPeimFile at the start of the volume this is 72 + 36 = 108.
  Location.TeOffset = Entry->Offset + Section->DataOffset;
  Location.TeSize = static_cast<uint32_t>(Section->Data.size());
  if (!ParseTe(Section->Data, Location.Te, Error)) {
    Error = "file " + GuidToString(FileName) + ": " + Error;
    return false;
  }
  return true;
}

// Rebases the TE image for a volume mapped at FvBase and repairs the file checksum. Fv changes
// only when all steps succeed.
bool RebaseTeInFv(Bytes &Fv, uint32_t FvBase, const EFI_GUID &FileName, std::string &Error) {
  TeLocation Location;
  if (!FindTeInFv(Fv, FileName, Location, Error)) {
    return false;
  }
  Bytes Te(Fv.begin() + Location.TeOffset, Fv.begin() + Location.TeOffset + Location.TeSize);
  // The address is that of the TE header in memory: base 0xFFF00000 and offset 108 give
  // 0xFFF0006C.
  if (!RebaseTe(Te, FvBase + Location.TeOffset, Error)) {
    return false;
  }
  Bytes Work = Fv;
  // The image keeps its length, so it fits its old place and no offset or size in the volume
  // changes.
  std::memcpy(&Work[Location.TeOffset], Te.data(), Te.size());
  uint8_t *File = &Work[Location.FileOffset];
  // Only the body has changed. The file's header checksum leaves out byte 17, and the volume
  // checksum covers just the volume header, so neither needs an update.
  if ((File[19] & FFS_ATTRIB_CHECKSUM) != 0) {
    const uint32_t FileSize = Read24(File + 20);
    File[17] = static_cast<uint8_t>(
        0x100 - Sum8(File + FFS_FILE_HEADER_SIZE, FileSize - FFS_FILE_HEADER_SIZE));
  }
  Fv.swap(Work);
  return true;
}

// Compares the stored base with the one RebaseTe would write for this place; it doesn't look at
// the fix-ups themselves.
bool TeIsRebasedFor(const TeLocation &Location, uint32_t FvBase) {
  return Location.Te.ImageBase == Location.Te.LoadBase(FvBase + Location.TeOffset);
}

// Solves the LoadBase equation for the volume base. A stored base of 0xFFEFFF1C with StrippedSize
// 0x178 and TeOffset 0x6C gives 0xFFEFFF1C - 0x28 + 0x178 - 0x6C = 0xFFF00000. The result has
// meaning only for an image that was rebased.
uint32_t RebasedFvBase(const TeLocation &Location) {
  return static_cast<uint32_t>(Location.Te.ImageBase) - TE_HEADER_SIZE + Location.Te.StrippedSize -
         Location.TeOffset;
}

} // namespace kov::image
