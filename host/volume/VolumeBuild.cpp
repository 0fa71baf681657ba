// Building small volumes, files and sections of our own.
#include "host/volume/VolumeBuild.h"
#include "host/image/LzmaSection.h"
#include "host/volume/VolumeBytes.h"

namespace kov::image {

using namespace detail;
using namespace volume;

Bytes BuildGuidDefinedSection(const Bytes &GuidHeader, const Bytes &Payload) {
  Bytes Body = GuidHeader;
  Body.insert(Body.end(), Payload.begin(), Payload.end());
  Bytes Section = BuildSection(EFI_SECTION_GUID_DEFINED, Body);
  const uint32_t CommonSize = static_cast<uint32_t>(Section.size() - Body.size());
  Write16(&Section[CommonSize + 16], static_cast<uint32_t>(CommonSize + GuidHeader.size()));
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

Bytes BuildPadFile(uint32_t Size, uint8_t Erase) {
  Bytes File(Size, Erase);
  std::memset(File.data(), 0xFF, 16); // pad files carry the all-ones name
  File[18] = EFI_FV_FILETYPE_FFS_PAD;
  File[19] = 0;
  Write24(&File[20], Size);
  File[23] = CompleteState(Erase);
  FixFileChecksums(File.data(), FFS_FILE_HEADER_SIZE, Size);
  return File;
}

bool BuildNamedVolume(const EFI_GUID &Name, uint32_t Length, const std::vector<Bytes> &Files,
                      Bytes &Volume, std::string &Error, uint32_t Attributes, bool Ffs3) {
  constexpr uint32_t HEADER = FV_HEADER_LENGTH;
  constexpr uint32_t EXT_SIZE = 20;
  if ((Length & 7) != 0 || Length < HEADER + EXT_SIZE) {
    Error = "volume length " + Hex(Length) + " is not a multiple of 8 holding the headers";
    return false;
  }
  Bytes Out(Length, 0xFF);
  WriteFvHeader(Out.data(), Ffs3 ? EFI_FIRMWARE_FILE_SYSTEM3_GUID : EFI_FIRMWARE_FILE_SYSTEM2_GUID,
                Length, Attributes, 8, HEADER);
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

} // namespace kov::image
