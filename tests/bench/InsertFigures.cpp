// Figures of `kovdb insert` on a real firmware image (default: Debian's 32-bit OVMF code image):
// the time to read the image (unpacking every LZMA section), the time and size of each LZMA
// preset on the largest section's stream with the section's own properties and dictionary,
// and a whole insertion of a small PEIM at the default preset.
//   kov_insert_figures [IMAGE.fd]
#include "tests/host/volume/NestedImageFixture.h"

#include <chrono>
#include <cstdio>

using namespace kov::image;

namespace {

double Since(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// The largest LZMA section of the image: its payload and unpacked stream.
bool LargestLzma(const Bytes &Image, Bytes &Payload, std::string &Error) {
  // Payload must arrive empty, since its size is the mark each section has to beat. The image is
  // read again here, outside the caller's timing.
  std::vector<ImageVolume> Volumes;
  if (!ReadFirmwareImage(Image, Volumes, Error)) {
    return false;
  }
  for (const ImageVolume &Volume : Volumes) {
    for (const FileView &File : Volume.View.Files) {
      if (!File.Live || File.Type != EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) {
        continue;
      }
      std::vector<SectionView> Sections;
      if (!ParseSectionStream(Volume.Data.data(), File.Offset, File.DataOffset(), File.End(),
                              Sections, Error)) {
        return false;
      }
      for (const SectionView &Section : Sections) {
        // Sizes are compared without the section's own header. The comparison is strict, so the
        // first of two equal sections is kept and one with no data is not taken.
        if (Section.Type == EFI_SECTION_GUID_DEFINED &&
            GuidEqual(Section.Definition, LZMA_CUSTOM_DECOMPRESS_GUID) &&
            Section.Size - Section.DataOffset > Payload.size()) {
          // Section.Offset counts from the start of the volume's data and DataOffset from the
          // start of the section, hence the sum. The bytes are copied because Volumes is gone when
          // the function returns.
          Payload.assign(Volume.Data.begin() + Section.Offset + Section.DataOffset,
                         Volume.Data.begin() + Section.End());
        }
      }
    }
  }
  if (Payload.empty()) {
    Error = "the image holds no LZMA section in a firmware-volume-image file";
    return false;
  }
  return true;
}

} // namespace

int main(int Argc, char **Argv) {
  const std::string Path = Argc > 1 ? Argv[1] : "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
  Bytes Image;
  std::string Error;
  // A file that cannot be read is a skip with exit status 0; each failure after this point returns
  // 1.
  if (!ReadFileBytes(Path, Image, Error)) {
    std::printf("insert figures: skipped: %s\n", Error.c_str());
    return 0;
  }
  // The clock starts once the file is in memory, so disk time is not in the figure.
  auto Start = std::chrono::steady_clock::now();
  std::vector<ImageVolume> Volumes;
  if (!ReadFirmwareImage(Image, Volumes, Error)) {
    std::printf("insert figures: %s: %s\n", Path.c_str(), Error.c_str());
    return 1;
  }
  std::printf("%s: %zu bytes, %zu volumes read in %.2f s\n", Path.c_str(), Image.size(),
              Volumes.size(), Since(Start));
  Bytes Payload;
  if (!LargestLzma(Image, Payload, Error)) {
    std::printf("insert figures: %s\n", Error.c_str());
    return 1;
  }
  LzmaStreamHeader Header;
  Bytes Stream;
  Start = std::chrono::steady_clock::now();
  // Header is kept beyond the decoding: every encoding below takes it, so the presets are compared
  // on equal properties and dictionary.
  if (!ReadLzmaHeader(Payload.data(), Payload.size(), Header, Error) ||
      !LzmaDecode(Payload.data(), Payload.size(), Stream, Error)) {
    std::printf("insert figures: %s\n", Error.c_str());
    return 1;
  }
  std::printf("largest LZMA section: %zu bytes -> %zu unpacked (properties 0x%02X, dictionary "
              "%u), decoded in %.2f s\n",
              Payload.size(), Stream.size(), Header.Properties, Header.DictionarySize, Since(Start));
  std::printf("%-10s %12s %9s %8s\n", "preset", "bytes", "vs image", "seconds");
  for (uint32_t Preset : {0u, 3u, 6u, 9u}) {
    for (bool Extreme : {false, true}) {
      // The extreme variant runs for presets 6 and 9, which gives six rows: 0, 3, 6, 6e, 9 and 9e.
      if (Extreme && Preset < 6) {
        continue;
      }
      Bytes Out;
      Start = std::chrono::steady_clock::now();
      if (!LzmaEncode(Stream, Header, Preset, Extreme, Out, Error)) {
        std::printf("preset %u: %s\n", Preset, Error.c_str());
        return 1;
      }
      // The sizes are unsigned, so both are cast before the subtraction. A stream of 900 bytes
      // against 1000 in the image prints -100, meaning smaller than the image's own.
      std::printf("%u%-9s %12zu %+9lld %8.2f\n", Preset, Extreme ? "e" : "", Out.size(),
                  static_cast<long long>(Out.size()) - static_cast<long long>(Payload.size()),
                  Since(Start));
    }
  }
  InsertOptions Options;
  Options.Apriori = true;
  Bytes Output;
  InsertReport Report;
  Start = std::chrono::steady_clock::now();
  // Options.LzmaPreset is left as constructed, so this times the default preset, and the line
  // below prints which one that was.
  if (!InsertFiles(Image, {test::TePeimFile(KOV_CONFIG_DATABASE_PEIM_FILE_GUID)}, Options, Output,
                   Report, Error)) {
    std::printf("insert: %s\n", Error.c_str());
    return 1;
  }
  std::printf("insert of a PEIM (apriori, preset %u): %.2f s, into %s\n", Options.LzmaPreset,
              Since(Start), Report.Volume.c_str());
  return 0;
}
