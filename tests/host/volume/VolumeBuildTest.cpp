// The builders of small volumes of our own (VolumeBuild.h).
#include "tests/host/volume/VolumeTestSupport.h"

#include <gtest/gtest.h>

namespace kov::image::test {
namespace {

// The builder of volumes: a length that is not a multiple of 8 or too small for the headers,
// and files that do not fit, are refused; files that just fit are placed, and the header is
// that of a revision 2 volume.
TEST(VolumeBuild, BuildNamedVolume_LengthAndFit_RefusedOrBuilt) {
  const EFI_GUID Name = {0x5A5A0002, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  const Bytes File = FileHeader(0x400 - 96, 0);
  const struct {
    const char *Name;
    uint32_t Length;
    std::vector<Bytes> Files;
    std::string Error; // empty: built
  } Cases[] = {
      {"a length of 0x3FC",
       0x3FC,
       {},
       "volume length 0x3FC is not a multiple of 8 holding the headers"},
      {"a length below the headers",
       88,
       {},
       "volume length 0x58 is not a multiple of 8 holding the headers"},
      {"the headers and nothing more", 96, {}, ""},
      {"a file that just fits", 0x400, {File}, ""},
      {"a file one byte too large",
       0x400,
       {FileHeader(0x400 - 95, 0)},
       "files do not fit a volume of 0x400 bytes"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Bytes Volume;
    std::string Error;
    ASSERT_EQ(BuildNamedVolume(Name, Case.Length, Case.Files, Volume, Error), Case.Error.empty())
        << Error;
    if (!Case.Error.empty()) {
      EXPECT_EQ(Error, Case.Error);
      continue;
    }
    EXPECT_EQ(Volume.size(), Case.Length);
    EXPECT_EQ(Volume[55], 2) << "revision";
    VolumeView View;
    ASSERT_TRUE(ParseVolumeView(Volume.data(), Volume.size(), View, Error)) << Error;
    EXPECT_EQ(View.Files.size(), Case.Files.size());
  }
}

// The LZMA section builder: the payload's header as the firmware's own sections have it
// (properties 0x5D, a dictionary of 1 MiB), whatever the preset; a preset the packer does not
// have is refused with its reason.
TEST(VolumeBuild, BuildLzmaSection_HeaderOfTheFirmwaresSectionsOrPresetRefused) {
  const Bytes Stream = BuildSection(EFI_SECTION_RAW, Bytes(0x100, 0x5A));
  for (const uint32_t Preset : {0u, 9u}) {
    SCOPED_TRACE(Preset);
    Bytes Section;
    std::string Error;
    ASSERT_TRUE(BuildLzmaSection(Stream, Preset, Section, Error)) << Error;
    const uint32_t DataOffset = Section[20] | (Section[21] << 8);
    ASSERT_EQ(DataOffset, 24u);
    EXPECT_EQ(Section[DataOffset], 0x5D);
    EXPECT_EQ(Section[DataOffset + 1] | (Section[DataOffset + 2] << 8) |
                  (Section[DataOffset + 3] << 16) | (static_cast<uint32_t>(Section[DataOffset + 4]) << 24),
              1u << 20);
  }
  Bytes Section = {0xEE};
  std::string Error;
  EXPECT_FALSE(BuildLzmaSection(Stream, 10, Section, Error));
  EXPECT_NE(Error.find("LZMA preset 10 is not supported"), std::string::npos) << Error;
}

} // namespace
} // namespace kov::image::test
