// A small firmware image laid out like a real one, built with our own builders: a main volume
// holding a firmware-volume-image file whose one section is LZMA-compressed; unpacked, a raw
// section and a volume image section with the PEI volume (the apriori file naming one module,
// a pad file, a PEI core whose TE or PE32 image is linked to run with the volume at RUN_BASE,
// and one PEIM); after the main volume a second top-level volume without images (holding, on
// demand, a DXE core file, so that DXE drivers have a volume to go to).
#ifndef KOV_TESTS_HOST_VOLUME_NESTED_IMAGE_FIXTURE_H
#define KOV_TESTS_HOST_VOLUME_NESTED_IMAGE_FIXTURE_H

#include "host/volume/VolumeEditor.h"
#include "tests/host/image/PeFixture.h"

#include <stdexcept>

namespace kov::image::test {

constexpr EFI_GUID MAIN_VOLUME = {0x11111111, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
constexpr EFI_GUID PEI_VOLUME = {0x22222222, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
constexpr EFI_GUID SEC_VOLUME = {0x33333333, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x03}};
constexpr EFI_GUID FV_IMAGE_FILE = {0x44444444, 0x0004, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x04}};
constexpr EFI_GUID PEI_CORE_FILE = {0x55555555, 0x0005, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x05}};
constexpr EFI_GUID PEIM_FILE = {0x66666666, 0x0006, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x06}};
constexpr EFI_GUID SEC_FILE = {0x77777777, 0x0007, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x07}};
constexpr EFI_GUID DXE_CORE_FILE = {0x88888888, 0x0008, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x08}};
constexpr EFI_GUID NEW_FILE_A = {0xAAAAAAAA, 0x000A, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x0A}};
constexpr EFI_GUID NEW_FILE_B = {0xBBBBBBBB, 0x000B, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x0B}};

inline Bytes GuidBytes(const EFI_GUID &Guid) {
  Bytes Out(16);
  Put32(Out, 0, Guid.Data1);
  Put16(Out, 4, Guid.Data2);
  Put16(Out, 6, Guid.Data3);
  std::memcpy(&Out[8], Guid.Data4, 8);
  return Out;
}

inline uint32_t Align8(uint64_t Value) {
  return static_cast<uint32_t>((Value + 7) & ~7ull);
}

// The headers of a PE32+ image (no sections) for Machine, linked at ImageBase, file and
// section alignment 0x20: what tells a reader its processor and where it runs.
inline Bytes Pe32PlusHeaders(uint16_t Machine, uint64_t ImageBase) {
  constexpr uint32_t PE = 0x40;
  Bytes Image(PE + 24 + 240, 0);
  Image[0] = 'M';
  Image[1] = 'Z';
  Put32(Image, 0x3C, PE);
  Put32(Image, PE, 0x00004550);
  Put16(Image, PE + 4, Machine);
  Put16(Image, PE + 20, 240);
  Put16(Image, PE + 24, PE32_PLUS_OPTIONAL_MAGIC);
  Put32(Image, PE + 24 + 24, static_cast<uint32_t>(ImageBase));
  Put32(Image, PE + 24 + 28, static_cast<uint32_t>(ImageBase >> 32));
  Put32(Image, PE + 24 + 32, 0x20);
  Put32(Image, PE + 24 + 36, 0x20);
  return Image;
}

struct NestedImage {
  static constexpr uint32_t RUN_BASE = 0x00820000;
  static constexpr uint32_t PEI_LENGTH = 0x4000;
  static constexpr uint32_t PEI_FIRST_FILE = 0x60; // 72-byte header + 20-byte extended header
  static constexpr uint32_t SEC_LENGTH = 0x1000;

  bool PeiCoreIsTe = true;
  uint32_t MainLength = 0x8000;
  uint32_t PadSize = 0x40; // after the apriori file; 0 for none
  bool WithApriori = true;
  // The apriori file's sections; empty: one raw section listing PEIM_FILE.
  std::vector<Bytes> AprioriSections;
  bool AprioriLast = false; // the apriori file after every other file, with no pad file
  uint32_t LzmaPreset = 0;
  bool Compressed = true;            // false: the stream lies in the file as it is
  Bytes Filler = Bytes(0x200, 0x5A); // the PEIM's raw section (sets the free space)
  bool PeiFfs3 = false;              // the PEI volume's file system FFS3, not FFS2
  // A PE32+ PEI core for this machine (linked for RUN_BASE) instead of the IA-32 one.
  uint16_t PeiCorePe32PlusMachine = 0;
  uint32_t PeiAttributes = NAMED_VOLUME_ATTRIBUTES;
  bool DxeCoreInSec = false; // the second top-level volume also holds a DXE core file

  // Outputs of Build().
  Bytes PeiVolume;
  Bytes Stream;    // the unpacked section stream
  Bytes FvSection; // the volume image section holding the PEI volume
  Bytes Image;
  uint32_t PeiCoreImageOffset = 0; // the PEI core's image in the PEI volume

  // The PEI core file for a volume offset of the file: its image linked for RUN_BASE.
  Bytes PeiCore(uint32_t FileOffset) {
    const uint32_t ImageOffset = FileOffset + FFS_FILE_HEADER_SIZE + FFS_SECTION_HEADER_SIZE;
    PeiCoreImageOffset = ImageOffset;
    PeFixture Pe;
    Bytes Body;
    uint8_t Type;
    if (PeiCorePe32PlusMachine != 0) {
      Body = Pe32PlusHeaders(PeiCorePe32PlusMachine, RUN_BASE + ImageOffset);
      Type = EFI_SECTION_PE32;
    } else if (PeiCoreIsTe) {
      Body = Pe.BuildTe();
      std::string Error;
      if (!RebaseTe(Body, RUN_BASE + ImageOffset, Error)) {
        throw std::runtime_error(Error);
      }
      Type = EFI_SECTION_TE;
    } else {
      Body = Pe.Build();
      Put32(Body, PeFixture::PE_OFFSET + 24 + 28, RUN_BASE + ImageOffset); // ImageBase
      Type = EFI_SECTION_PE32;
    }
    return BuildFileFromSections(PEI_CORE_FILE, EFI_FV_FILETYPE_PEI_CORE, FFS_ATTRIB_CHECKSUM,
                                 {BuildSection(Type, Body)});
  }

  NestedImage &Build() {
    std::vector<Bytes> Files;
    uint32_t Offset = PEI_FIRST_FILE;
    auto Add = [&](const Bytes &File) {
      Files.push_back(File);
      Offset = Align8(Offset + File.size());
    };
    const Bytes Apriori = BuildFileFromSections(
        PEI_APRIORI_FILE_GUID, EFI_FV_FILETYPE_FREEFORM, 0,
        AprioriSections.empty()
            ? std::vector<Bytes>{BuildSection(EFI_SECTION_RAW, GuidBytes(PEIM_FILE))}
            : AprioriSections);
    if (WithApriori && !AprioriLast) {
      Add(Apriori);
      if (PadSize != 0) {
        Add(BuildPadFile(PadSize, 0xFF));
      }
    }
    Add(PeiCore(Offset));
    Add(BuildFileFromSections(PEIM_FILE, EFI_FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM,
                              {BuildSection(EFI_SECTION_PEI_DEPEX, PeiDepexTrue()),
                               BuildSection(EFI_SECTION_RAW, Filler)}));
    if (WithApriori && AprioriLast) {
      Add(Apriori);
    }
    std::string Error;
    if (!BuildNamedVolume(PEI_VOLUME, PEI_LENGTH, Files, PeiVolume, Error, PeiAttributes,
                          PeiFfs3)) {
      throw std::runtime_error(Error);
    }
    // A raw section of 20 bytes, so that the volume's body starts 8-byte aligned at 24.
    Stream = BuildSection(EFI_SECTION_RAW, Bytes(0x10, 0x11));
    FvSection = BuildSection(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, PeiVolume);
    Stream.insert(Stream.end(), FvSection.begin(), FvSection.end());
    Bytes Lzma;
    if (Compressed && !BuildLzmaSection(Stream, LzmaPreset, Lzma, Error)) {
      throw std::runtime_error(Error);
    }
    Bytes FvFile;
    if (Compressed) {
      FvFile = BuildFileFromSections(FV_IMAGE_FILE, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                                     FFS_ATTRIB_CHECKSUM, {Lzma});
    } else {
      // The raw section of 20 bytes after the 24-byte header keeps the volume 8-byte aligned.
      FvFile = BuildFileFromSections(FV_IMAGE_FILE, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                                     FFS_ATTRIB_CHECKSUM,
                                     {BuildSection(EFI_SECTION_RAW, Bytes(0x10, 0x11)), FvSection});
    }
    Bytes Main;
    if (!BuildNamedVolume(MAIN_VOLUME, MainLength, {FvFile}, Main, Error)) {
      throw std::runtime_error(Error);
    }
    Bytes Sec;
    const Bytes SecFile = BuildFileFromSections(SEC_FILE, EFI_FV_FILETYPE_SECURITY_CORE, 0,
                                                {BuildSection(EFI_SECTION_RAW, Bytes(0x40, 0xC3))});
    std::vector<Bytes> SecFiles = {SecFile};
    if (DxeCoreInSec) {
      SecFiles.push_back(BuildFileFromSections(DXE_CORE_FILE, EFI_FV_FILETYPE_DXE_CORE, 0,
                                               {BuildSection(EFI_SECTION_RAW, Bytes(0x20, 0xD5))}));
    }
    if (!BuildNamedVolume(SEC_VOLUME, SEC_LENGTH, SecFiles, Sec, Error)) {
      throw std::runtime_error(Error);
    }
    Image = Main;
    Image.insert(Image.end(), Sec.begin(), Sec.end());
    return *this;
  }
};

// A PEIM file holding a TE image (the PE fixture's), a depex and a UI section.
inline Bytes TePeimFile(const EFI_GUID &Name, uint8_t Attributes = FFS_ATTRIB_CHECKSUM) {
  PeFixture Pe;
  return BuildFileFromSections(
      Name, EFI_FV_FILETYPE_PEIM, Attributes,
      {BuildSection(EFI_SECTION_PEI_DEPEX, PeiDepexTrue()),
       BuildSection(EFI_SECTION_TE, Pe.BuildTe()),
       BuildSection(EFI_SECTION_USER_INTERFACE, UserInterfaceString("New"))});
}

// A DXE driver file holding the PE fixture's IA-32 PE32 image.
inline Bytes DxeDriverFile(const EFI_GUID &Name) {
  Bytes File;
  std::string Error;
  if (!BuildDxeDriverFile(Name, PeFixture().Build(), "NewDriver", File, Error)) {
    throw std::runtime_error(Error);
  }
  return File;
}

// A freeform file of Size bytes of raw data (no image).
inline Bytes RawDataFile(const EFI_GUID &Name, uint32_t Size, uint8_t Attributes = 0,
                         uint8_t Seed = 1) {
  Bytes Data(Size);
  uint32_t State = Seed * 2654435761u + 1;
  for (uint8_t &Byte : Data) {
    State = State * 1103515245u + 12345u;
    Byte = static_cast<uint8_t>(State >> 16);
  }
  return BuildFileFromSections(Name, EFI_FV_FILETYPE_FREEFORM, Attributes,
                               {BuildSection(EFI_SECTION_RAW, Data)});
}

} // namespace kov::image::test

#endif
