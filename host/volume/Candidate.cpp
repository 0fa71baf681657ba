// The files given for insertion: each read as an FFS file on its own, what it holds (its TE
// images, the processors of its executable images), and the rules of the volume it goes into.
#include "host/volume/VolumeBytes.h"
#include "host/volume/VolumeInternal.h"

namespace kov::image::volume {

using namespace detail;

namespace {

uint32_t LowestSetBit(uint32_t Value) {
  return Value & (0u - Value);
}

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
  FfsFileHeader Header;
  const FfsFileExtent Extent = ReadFfsFileHeader(Data.data(), Data.size(), Header);
  if (Extent == FfsFileExtent::HEADER_CUT_OFF) {
    Error = Which + (Other != nullptr ? NotFfs
                                      : " holds " + std::to_string(Data.size()) +
                                            " bytes, fewer than the 24 of an FFS file header: "
                                            "not an FFS file");
    return false;
  }
  const std::string Named = Which + " (" + GuidToString(Header.Name) + ")";
  if (Extent == FfsFileExtent::LARGE_HEADER_CUT_OFF) {
    Error = Other != nullptr ? Which + NotFfs : Named + ": large-file header cut off";
    return false;
  }
  const uint8_t Stored = Header.HeaderChecksum;
  const uint8_t Computed = Header.ComputedHeaderChecksum;
  const bool SizeFits = Header.Size == Data.size();
  const bool SumFits = Stored == Computed;
  if (!SizeFits && !SumFits) {
    Error = Which + (Other != nullptr
                         ? NotFfs
                         : " is not an FFS file: the size its header would give (" +
                               Hex(Header.Size) + ") is not its size (" + Hex(Data.size()) +
                               " bytes) and the header checksum does not add up (stored " +
                               Hex(Stored) + ", computed " + Hex(Computed) + ")");
    return false;
  }
  if (!SumFits) {
    Error = Named + ": bad header checksum: stored " + Hex(Stored) + ", computed " + Hex(Computed);
    return false;
  }
  if (!SizeFits) {
    Error = Named + ": size field " + Hex(Header.Size) + " differs from its " + Hex(Data.size()) +
            " bytes";
    return false;
  }
  for (uint8_t Polarity : {uint8_t(0xFF), uint8_t(0x00)}) {
    const uint8_t State = EffectiveState(Header.State, Polarity);
    if ((State & (EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID)) ==
            (EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID) &&
        (State & (EFI_FILE_HEADER_INVALID | EFI_FILE_DELETED)) == 0) {
      Erase = Polarity;
      return true;
    }
  }
  Error = Named + ": state " + Hex(Header.State) + " is not a complete file (0xF8 for erase " +
          "polarity 1, 0x07 for 0)";
  return false;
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

std::string MachineList(const std::vector<uint16_t> &Machines) {
  std::string Text;
  for (size_t I = 0; I < Machines.size(); ++I) {
    Text += (I == 0 ? "" : I + 1 == Machines.size() ? " or " : ", ") + MachineName(Machines[I]);
  }
  return Text;
}

} // namespace

bool ReadCandidate(const Bytes &Data, const std::string &Label, Candidate &C, std::string &Error) {
  C = Candidate();
  C.Label = Label;
  const std::string &Number = C.Label;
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

std::vector<uint16_t> VolumeCodeMachines(const uint8_t *Volume, const VolumeView &View) {
  return MachinesOf(Volume, View).Machines;
}

bool FitVolumeRules(const uint8_t *Volume, const VolumeView &View,
                    std::vector<Candidate> &Candidates, const std::string &Label,
                    std::string &Error) {
  const VolumeMachines Machines = MachinesOf(Volume, View);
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
      const std::string FileName = C.Label;
      const size_t Input = C.Input;
      if (!ReadCandidate(WithSmallHeader(C.Data), FileName, C, Error)) {
        return false;
      }
      C.Input = Input;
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

} // namespace kov::image::volume
