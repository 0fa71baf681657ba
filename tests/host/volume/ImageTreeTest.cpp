// Reading every volume of an image (ImageTree.h) on a small image laid out like a real one
// (NestedImageFixture.h): the volumes nested through LZMA sections, the limit on nesting, and
// the refusal of malformed images, naming the place.
#include "tests/host/volume/VolumeTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace kov::image::test {
namespace {

TEST(ImageTree, ReadFirmwareImage_NestedImage_FindsEveryVolumeThroughLzma) {
  NestedImage Fixture;
  Fixture.Build();
  const std::vector<ImageVolume> Volumes = ReadAll(Fixture.Image);
  ASSERT_EQ(Volumes.size(), 3u);
  EXPECT_TRUE(GuidEqual(Volumes[0].View.Name, MAIN_VOLUME));
  EXPECT_TRUE(Volumes[0].TopLevel);
  EXPECT_FALSE(Volumes[0].HoldsPeiCore);
  EXPECT_TRUE(GuidEqual(Volumes[1].View.Name, PEI_VOLUME));
  EXPECT_FALSE(Volumes[1].TopLevel);
  EXPECT_TRUE(Volumes[1].HoldsPeiCore);
  EXPECT_EQ(Volumes[1].Data, Fixture.PeiVolume);
  EXPECT_NE(Volumes[1].Where.find("LZMA section"), std::string::npos) << Volumes[1].Where;
  EXPECT_NE(Volumes[1].Where.find(GuidToString(FV_IMAGE_FILE)), std::string::npos);
  EXPECT_TRUE(GuidEqual(Volumes[2].View.Name, SEC_VOLUME));
  EXPECT_EQ(Volumes[2].ImageOffset, Fixture.MainLength);
  EXPECT_FALSE(Volumes[2].HoldsPeiCore);
}

// The volumes read are the list's only entries; the nesting has a limit: an image whose
// volumes nest deeper is refused, naming the limit.
TEST(ImageTree, ReadFirmwareImage_NestedDeeperThanTheLimit_Refused) {
  NestedImage Fixture;
  Fixture.Build();
  std::vector<ImageVolume> Read(5);
  std::string Why;
  ASSERT_TRUE(ReadFirmwareImage(Fixture.Image, Read, Why)) << Why;
  EXPECT_EQ(Read.size(), 3u) << "the volumes read replace what the list held";
  // The PEI volume lies at depth 2: the main volume (0), the unpacked LZMA stream (1), the
  // volume in it (2). At a limit of 1 the unpacked stream is refused before any volume in it.
  struct Row {
    uint32_t Depth;
    const char *Expected; // empty: read
  };
  for (const Row &Case : {Row{1, "(unpacked): sections and volumes nest deeper than 1"},
                          Row{2, ": volumes nest deeper than 2"}, Row{3, ""}}) {
    ReadLimits Limits;
    Limits.MaxDepth = Case.Depth;
    std::vector<ImageVolume> Volumes;
    std::string Error;
    const bool Read = ReadFirmwareImage(Fixture.Image, Volumes, Error, Limits);
    EXPECT_EQ(Read, *Case.Expected == 0) << Case.Depth << ": " << Error;
    if (!Read) {
      EXPECT_NE(Error.find(Case.Expected), std::string::npos) << Error;
    } else {
      EXPECT_EQ(Volumes.size(), 3u);
    }
  }
}

// A volume signature in the last bytes of an image that hold no more than the volume's fixed
// header is still a volume, refused as cut off, not passed over.
TEST(ImageTree, ReadFirmwareImage_LastVolumeHeaderCutAtItsFixedPart_Refused) {
  NestedImage Fixture;
  Fixture.Build();
  for (uint32_t Kept : {56u, 64u}) {
    const Bytes Image(Fixture.Image.begin(), Fixture.Image.begin() + Fixture.MainLength + Kept);
    std::vector<ImageVolume> Volumes;
    std::string Error;
    EXPECT_FALSE(ReadFirmwareImage(Image, Volumes, Error)) << Kept;
    EXPECT_EQ(Error.rfind("volume at 0x8000: ", 0), 0u) << Kept << ": " << Error;
  }
}

// Malformed images: each refused with a message naming the place, never a crash.
TEST(ImageTree, InsertFiles_MalformedImages_AreRefusedNamingThePlace) {
  NestedImage Fixture;
  Fixture.Build();
  const Bytes &Good = Fixture.Image;
  const ImageVolume Main = Volume(Good, MAIN_VOLUME);
  const FileView FvFile = Main.View.Files[0];
  const uint32_t SectionAt = FvFile.DataOffset();
  const uint32_t PayloadAt = SectionAt + 24;
  auto FixFileChecksum = [&](Bytes &Image) {
    uint32_t Sum = 0;
    for (uint32_t I = FvFile.DataOffset(); I < FvFile.End(); ++I) {
      Sum += Image[I];
    }
    Image[FvFile.Offset + 17] = static_cast<uint8_t>(0x100 - Sum);
  };
  // Rebuilds the image around a changed unpacked stream.
  auto WithStream = [&](std::function<void(Bytes &)> Change) {
    return [=](Bytes &Image) {
      NestedImage Variant;
      Variant.Build();
      Bytes Stream = Variant.Stream;
      Change(Stream);
      Bytes Lzma;
      std::string Error;
      ASSERT_TRUE(BuildLzmaSection(Stream, 0, Lzma, Error));
      const Bytes File = BuildFileFromSections(FV_IMAGE_FILE, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                                               FFS_ATTRIB_CHECKSUM, {Lzma});
      Bytes MainVolume;
      ASSERT_TRUE(BuildNamedVolume(MAIN_VOLUME, Variant.MainLength, {File}, MainVolume, Error));
      std::copy(MainVolume.begin(), MainVolume.end(), Image.begin());
    };
  };
  const uint32_t PeiInStream = 24; // the PEI volume's offset in the unpacked stream
  struct Row {
    const char *Name;
    std::function<void(Bytes &)> Mutate;
    std::vector<std::string> Expected;
  };
  const Row Cases[] = {
      {"image shorter than a volume header",
       [](Bytes &I) { I.resize(40); },
       {"no firmware volume"}},
      {"image cut inside the main volume",
       [](Bytes &I) { I.resize(0x1000); },
       {"volume at 0x0", "length 0x8000 runs past the end (0x1000 bytes left)"}},
      {"image cut inside the second volume",
       [&](Bytes &I) { I.resize(Fixture.MainLength + 0x800); },
       {"volume at 0x8000", "runs past the end"}},
      {"volume header checksum",
       [](Bytes &I) { I[56] ^= 1; },
       {"volume at 0x0", "bad volume header checksum"}},
      {"file header checksum",
       [&](Bytes &I) { I[FvFile.Offset + 16] ^= 1; },
       {"file at 0x60", GuidToString(FV_IMAGE_FILE), "bad header checksum"}},
      {"file data checksum",
       [&](Bytes &I) { I[PayloadAt + 40] ^= 1; },
       {"file at 0x60", "bad data checksum"}},
      {"file length past the volume's end",
       [&](Bytes &I) { I[FvFile.Offset + 22] = 0x10; },
       {"file at 0x60", "runs past the end"}},
      {"section length past the file's end",
       [&](Bytes &I) {
         I[SectionAt + 1] = static_cast<uint8_t>(I[SectionAt + 1] + 1);
         FixFileChecksum(I);
       },
       {GuidToString(FV_IMAGE_FILE), "section of type 0x2 at 0x18", "runs past the end"}},
      {"LZMA data that does not decode",
       [&](Bytes &I) {
         for (uint32_t At = PayloadAt + 13; At < PayloadAt + 80; ++At) {
           I[At] ^= 0x5A;
         }
         FixFileChecksum(I);
       },
       {"LZMA section at 0x18", "LZMA stream"}},
      {"LZMA properties that no stream has",
       [&](Bytes &I) {
         I[PayloadAt] = 0xFF;
         FixFileChecksum(I);
       },
       {"LZMA section at 0x18: LZMA properties byte 0xFF is invalid"}},
      {"LZMA stream cut short",
       [&](Bytes &I) {
         I[PayloadAt + 5] = static_cast<uint8_t>(I[PayloadAt + 5] + 8); // claims 8 more bytes
         FixFileChecksum(I);
       },
       {"LZMA section at 0x18", "LZMA stream"}},
      {"nested volume length past its section",
       WithStream([&](Bytes &S) {
         S[PeiInStream + 32 + 2] = 0x01; // FvLength 0x14000
         uint32_t Sum = 0;
         for (uint32_t W = 0; W < 72; W += 2) {
           Sum += (W == 50) ? 0 : (S[PeiInStream + W] | (S[PeiInStream + W + 1] << 8));
         }
         S[PeiInStream + 50] = static_cast<uint8_t>(0x10000 - Sum);
         S[PeiInStream + 51] = static_cast<uint8_t>((0x10000 - Sum) >> 8);
       }),
       {"volume image section at 0x14", "volume at 0x18", "runs past the end"}},
      {"nested file with a bad checksum",
       WithStream([&](Bytes &S) { S[PeiInStream + NestedImage::PEI_FIRST_FILE + 16] ^= 1; }),
       {"(unpacked)", "volume at 0x18", "file at 0x60", "bad header checksum"}},
      {"nested volume in a truncated stream",
       WithStream([&](Bytes &S) { S.resize(S.size() - 0x100); }),
       {"section of type 0x17 at 0x14", "runs past the end"}},
  };
  for (const Row &Case : Cases) {
    Bytes Image = Good;
    ASSERT_NO_FATAL_FAILURE(Case.Mutate(Image));
    const Inserted Result = Insert(Image, {TePeimFile(NEW_FILE_A)}, true);
    EXPECT_FALSE(Result.Ok) << Case.Name;
    EXPECT_EQ(Result.Output, Bytes{0xEE}) << Case.Name;
    for (const std::string &Expected : Case.Expected) {
      EXPECT_NE(Result.Error.find(Expected), std::string::npos)
          << Case.Name << ": expected '" << Expected << "' in: " << Result.Error;
    }
  }
}

} // namespace
} // namespace kov::image::test
