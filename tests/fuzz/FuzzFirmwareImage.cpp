// The firmware image reader and the insertion on arbitrary images: reading every volume
// (through volume image and LZMA sections) and inserting a small PEIM with a TE image must
// give either a reason or an image of the same size that reads back with the file in it,
// never a crash or a read outside the input (ASan guards its end).
#include "host/volume/VolumeEditor.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"

namespace kov::fuzz {
namespace {

constexpr size_t MAX_INPUT = 1 << 18;
constexpr EFI_GUID INSERTED = {0x0F0F0F0F, 0x1234, 0x4567, {0x89, 0xAB, 0xCD, 0xEF, 0, 1, 2, 3}};

// A PEIM with a minimal TE image (no sections, no relocations) and a depex.
image::Bytes InsertedFile() {
  image::Bytes Te(40, 0);
  Te[0] = 'V';
  Te[1] = 'Z';
  Te[2] = 0x4C;
  Te[3] = 0x01;
  Te[6] = 40; // StrippedSize
  return image::BuildFileFromSections(
      INSERTED, image::EFI_FV_FILETYPE_PEIM, image::FFS_ATTRIB_CHECKSUM,
      {image::BuildSection(image::EFI_SECTION_PEI_DEPEX, image::PeiDepexTrue()),
       image::BuildSection(image::EFI_SECTION_TE, Te)});
}

} // namespace

int FuzzFirmwareImage(const uint8_t *Data, size_t Size) {
  static const image::Bytes File = InsertedFile();
  if (Size == 0 || Size > MAX_INPUT) {
    return 0;
  }
  // The first byte picks the options; the rest is the image (a vector: ASan guards its end).
  const uint8_t Mode = Data[0];
  image::ReadLimits Limits;
  Limits.MaxUnpacked = 1 << 20;
  std::vector<image::ImageVolume> Volumes;
  std::string Error;
  const image::Bytes Input(Data + 1, Data + Size);
  const bool Read = image::ReadFirmwareImage(Input, Volumes, Error, Limits);
  if (!Read && Error.empty()) {
    Mismatch("image reader: refused without a reason");
  }
  image::InsertOptions Options;
  Options.Apriori = (Mode & 1) != 0;
  Options.LzmaPreset = 0;
  Options.Limits = Limits;
  if ((Mode & 2) != 0 && Read) {
    for (const image::ImageVolume &Volume : Volumes) {
      if (Volume.View.HasName) {
        Options.Volume = Volume.View.Name;
      }
    }
  }
  image::Bytes Output;
  image::InsertReport Report;
  if (!image::InsertFiles(Input, {File}, Options, Output, Report, Error)) {
    if (Error.empty()) {
      Mismatch("insert: refused without a reason");
    }
    return 0;
  }
  if (!Read) {
    Mismatch("insert: accepted an image the reader refuses");
  }
  if (Output.size() != Input.size()) {
    Mismatch("insert: the image changed size");
  }
  std::vector<image::ImageVolume> After;
  if (!image::ReadFirmwareImage(Output, After, Error, Limits)) {
    Mismatch("insert: the result does not read back");
  }
  bool Found = false;
  for (const image::ImageVolume &Volume : After) {
    Found = Found || Volume.View.FindLiveFile(INSERTED) != nullptr;
  }
  if (!Found) {
    Mismatch("insert: the inserted file is not in the result");
  }
  return 0;
}

} // namespace kov::fuzz
