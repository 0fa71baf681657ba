// The large-file limits of the volume editor on files built in memory: 0xFFFFFF bytes for a
// file with the 24-byte header, a large-file header (FFS3 only) past that; the data alignment
// of a file with a large-file header placed in an FFS3 volume, and of an enclosing file that
// grows past 16 MiB and takes one.
#include "tests/host/volume/VolumeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace kov::image::test {
namespace {

constexpr uint32_t LARGE_VOLUME = 0x1100000; // 17 MiB
constexpr uint8_t ALIGN_16 = 1 << 3;         // data alignment 16

// A top-level volume of LARGE_VOLUME bytes holding one file of 0x28 bytes, so that its free
// space starts at 0x88 (8 modulo 16).
Bytes LargeVolume(bool Ffs3) {
  Bytes Volume;
  std::string Error;
  EXPECT_TRUE(BuildNamedVolume(MAIN_VOLUME, LARGE_VOLUME, {RawDataFile(NEW_FILE_B, 0x28 - 28)},
                               Volume, Error, 0x00000C06 | (4u << 16), Ffs3))
      << Error;
  return Volume;
}

// A candidate named NEW_FILE_A with a large-file header: Size bytes in all, Attributes besides
// the large-file bit, its body one raw section (its size fits the section's 24 bits).
Bytes LargeCandidate(uint32_t Size, uint8_t Attributes) {
  Bytes File = FileHeader(Size, Attributes, 0xF8, true);
  const uint32_t Section = Size - 32;
  File[32] = static_cast<uint8_t>(Section);
  File[33] = static_cast<uint8_t>(Section >> 8);
  File[34] = static_cast<uint8_t>(Section >> 16);
  File[35] = EFI_SECTION_RAW;
  const EFI_GUID Name = NEW_FILE_A;
  std::memcpy(File.data(), &Name, sizeof(Name));
  uint8_t Sum = 0;
  for (size_t I = 0; I < 32; ++I) {
    Sum = static_cast<uint8_t>(Sum + (I == 16 || I == 17 || I == 23 ? 0 : File[I]));
  }
  File[16] = static_cast<uint8_t>(0x100 - Sum);
  return File;
}

// The 24-bit size field's limit, both ways: a file with a large-file header goes into FFS2
// with the 24-byte header when that holds it (0xFFFFFF bytes), and is refused one byte past;
// an FFS3 volume keeps the large header and places the file so that its data, after the 32
// bytes of that header, has the alignment the file asks for.
TEST(LargeFile, InsertFiles_LargeHeaderAtTheLimits_SmallHeaderRefusedOrAligned) {
  const std::string Named = "FFS file #1 (" + GuidToString(NEW_FILE_A) + ")";
  struct Row {
    const char *Name;
    bool Ffs3;
    uint32_t Size; // with the large-file header
    uint8_t Attributes;
    uint32_t HeaderSize; // as placed; 0: refused
  } Cases[] = {
      {"0xFFFFFF bytes with the small header into FFS2", false, 0xFFFFFF + 8, 0, 24},
      {"one byte more into FFS2", false, 0xFFFFFF + 9, 0, 0},
      {"one byte more into FFS3", true, 0xFFFFFF + 9, 0, 32},
      {"one byte more, data aligned to 16, into FFS3", true, 0xFFFFFF + 9, ALIGN_16, 32},
      {"0xFFFFFF bytes, data aligned to 16, into FFS2", false, 0xFFFFFF + 8, ALIGN_16, 24},
  };
  for (const Row &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const Bytes File = LargeCandidate(Case.Size, Case.Attributes);
    const Inserted Result =
        Insert(LargeVolume(Case.Ffs3), {File}, false, std::optional<EFI_GUID>(MAIN_VOLUME));
    if (Case.HeaderSize == 0) {
      EXPECT_FALSE(Result.Ok);
      EXPECT_EQ(Result.Output, Bytes{0xEE});
      EXPECT_NE(Result.Error.find(Named + ": a file of 0x1000008 bytes needs a large-file "
                                          "header"),
                std::string::npos)
          << Result.Error;
      continue;
    }
    ASSERT_TRUE(Result.Ok) << Result.Error;
    const ImageVolume After = Volume(Result.Output, MAIN_VOLUME);
    const FileView *Placed = After.View.FindLiveFile(NEW_FILE_A);
    ASSERT_NE(Placed, nullptr);
    EXPECT_EQ(Placed->HeaderSize, Case.HeaderSize);
    EXPECT_EQ(Placed->Size, Case.Size - (32 - Case.HeaderSize));
    EXPECT_EQ(Placed->Attributes & FFS_ATTRIB_LARGE_FILE,
              Case.HeaderSize == 32 ? FFS_ATTRIB_LARGE_FILE : 0);
    // The first place at or after the free space (0x88) whose data has the alignment.
    const uint32_t Alignment = Case.Attributes == ALIGN_16 ? 16 : 8;
    uint32_t Expected = 0x88;
    while ((Expected + Case.HeaderSize) % Alignment != 0 ||
           (Expected != 0x88 && Expected - 0x88 < FFS_FILE_HEADER_SIZE)) {
      Expected += 8;
    }
    EXPECT_EQ(Placed->Offset, Expected);
    EXPECT_EQ(Result.Report.Files.at(0).Offset, Expected);
    // The data reads back as it was given, after whichever header it got.
    EXPECT_TRUE(std::equal(File.begin() + 32, File.end(),
                           After.Data.begin() + Placed->Offset + Placed->HeaderSize));
  }
}

// The nested image with its enclosing file made to just under 16 MiB (a raw section before
// its LZMA section), in a main volume of 17 MiB whose first file puts that file at 0x88 (its
// data at 0xA0, aligned to 16 with the 24-byte header, to 8 only with the large one).
// Raw, when not 0, is the raw section's size instead.
Bytes NearLimitImage(bool Ffs3, uint8_t Attributes, uint32_t Raw = 0) {
  NestedImage Fixture;
  Fixture.Build();
  std::string Error;
  Bytes Lzma;
  EXPECT_TRUE(BuildLzmaSection(Fixture.Stream, 0, Lzma, Error)) << Error;
  // 24-byte file header, the raw section (4-byte header) and the LZMA section: 0x20 bytes
  // short of 0xFFFFFF.
  if (Raw == 0) {
    Raw = (0xFFFFFF - 0x20 - 24 - 4 - static_cast<uint32_t>(Lzma.size())) & ~3u;
  }
  const Bytes FvFile =
      BuildFileFromSections(FV_IMAGE_FILE, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                            static_cast<uint8_t>(FFS_ATTRIB_CHECKSUM | Attributes),
                            {BuildSection(EFI_SECTION_RAW, Bytes(Raw, 0x33)), Lzma});
  EXPECT_EQ(FvFile[19] & FFS_ATTRIB_LARGE_FILE, 0);
  // The first file at 0x60, of 0x28 bytes.
  const Bytes First = RawDataFile(NEW_FILE_B, 0x28 - 28);
  Bytes Image;
  EXPECT_TRUE(BuildNamedVolume(MAIN_VOLUME, LARGE_VOLUME, {First, FvFile}, Image, Error,
                               0x00000C06 | (4u << 16), Ffs3))
      << Error;
  Image.insert(Image.end(), Fixture.Image.begin() + Fixture.MainLength, Fixture.Image.end());
  return Image;
}

// An enclosing file that grows past 0xFFFFFF bytes takes a large-file header in an FFS3
// volume, where its data still has its alignment; an FFS2 volume cannot hold it, and a
// large-file header that would break the data's alignment is refused.
TEST(LargeFile, InsertFiles_EnclosingFileGrowsPast16MiB_LargeHeaderOrRefused) {
  const std::string Enclosing = "file " + GuidToString(FV_IMAGE_FILE) + " at 0x";
  struct Row {
    const char *Name;
    bool Ffs3;
    uint8_t Attributes;
    std::string Expected; // empty: inserted
  } Cases[] = {
      {"FFS3", true, 0, ""},
      {"FFS3, data aligned to 16", true, ALIGN_16,
       ": needs a large-file header, which breaks its data alignment"},
      {"FFS2", false, 0,
       "bytes, which needs a large-file header; its volume's file system is FFS2"},
  };
  for (const Row &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const Bytes Image = NearLimitImage(Case.Ffs3, Case.Attributes);
    const ImageVolume Before = Volume(Image, MAIN_VOLUME);
    ASSERT_EQ(Before.View.Files.size(), 2u);
    ASSERT_EQ(Before.View.Files[1].HeaderSize, 24u);
    const Inserted Result = Insert(Image, {RawDataFile(NEW_FILE_A, 0x100)});
    if (!Case.Expected.empty()) {
      EXPECT_FALSE(Result.Ok);
      EXPECT_EQ(Result.Output, Bytes{0xEE});
      EXPECT_NE(Result.Error.find(Enclosing), std::string::npos) << Result.Error;
      EXPECT_NE(Result.Error.find(Case.Expected), std::string::npos) << Result.Error;
      continue;
    }
    ASSERT_TRUE(Result.Ok) << Result.Error;
    const ImageVolume After = Volume(Result.Output, MAIN_VOLUME);
    ASSERT_EQ(After.View.Files.size(), 2u);
    const FileView &Grown = After.View.Files[1];
    EXPECT_EQ(Grown.Offset, Before.View.Files[1].Offset);
    EXPECT_EQ(Grown.HeaderSize, 32u);
    EXPECT_EQ(Grown.Attributes & FFS_ATTRIB_LARGE_FILE, FFS_ATTRIB_LARGE_FILE);
    EXPECT_GT(Grown.Size, 0xFFFFFFu);
    // The 24-bit size field of a large file holds 0xFFFFFF.
    EXPECT_EQ(After.Data[Grown.Offset + 20] & After.Data[Grown.Offset + 21] &
                  After.Data[Grown.Offset + 22],
              0xFF);
    EXPECT_NE(Volume(Result.Output, PEI_VOLUME).View.FindLiveFile(NEW_FILE_A), nullptr);
  }

  // Grown to exactly 0xFFFFFF bytes, it keeps the 24-byte header. The LZMA section's size after
  // the insertion depends only on the stream: measured on the file with a small raw section, for
  // an inserted size that makes it 3 modulo 4 (so that a raw section of a whole number of words
  // before it ends the file at 0xFFFFFF).
  uint32_t Size = 0x100;
  uint32_t Packed = 0;
  for (; Size < 0x140; ++Size) {
    const Inserted Trial = Insert(NearLimitImage(true, 0, 0x100), {RawDataFile(NEW_FILE_A, Size)});
    ASSERT_TRUE(Trial.Ok) << Trial.Error;
    Packed = Volume(Trial.Output, MAIN_VOLUME).View.Files[1].Size - (24 + 4 + 0x100);
    if (Packed % 4 == 3) {
      break;
    }
  }
  ASSERT_EQ(Packed % 4, 3u);
  const Inserted Exact =
      Insert(NearLimitImage(true, 0, 0xFFFFFF - 28 - Packed), {RawDataFile(NEW_FILE_A, Size)});
  ASSERT_TRUE(Exact.Ok) << Exact.Error;
  const ImageVolume Exactly = Volume(Exact.Output, MAIN_VOLUME);
  const FileView &Largest = Exactly.View.Files[1];
  EXPECT_EQ(Largest.Size, 0xFFFFFFu);
  EXPECT_EQ(Largest.HeaderSize, 24u);
}

// A small TE PEIM given with a large-file header goes into FFS2 with the 24-byte header, read
// once: its one TE image rebased to its place, once.
TEST(LargeFile, InsertFiles_SmallFileWithLargeHeaderIntoFfs2_ReadAgainOnce) {
  const Bytes Small = TePeimFile(NEW_FILE_A, 0);
  Bytes File(Small.begin(), Small.begin() + 24);
  File.insert(File.end(), 8, 0);
  File.insert(File.end(), Small.begin() + 24, Small.end());
  File[19] |= FFS_ATTRIB_LARGE_FILE;
  File[20] = File[21] = File[22] = 0xFF;
  Put32(File, 24, static_cast<uint32_t>(File.size()));
  uint8_t Sum = 0;
  for (size_t I = 0; I < 32; ++I) {
    Sum = static_cast<uint8_t>(Sum + (I == 16 || I == 17 || I == 23 ? 0 : File[I]));
  }
  File[16] = static_cast<uint8_t>(0x100 - Sum);
  NestedImage Fixture;
  Fixture.Build();
  const Inserted Result = Insert(Fixture.Image, {File});
  ASSERT_TRUE(Result.Ok) << Result.Error;
  const ImageVolume After = Volume(Result.Output, PEI_VOLUME);
  const FileView *Placed = After.View.FindLiveFile(NEW_FILE_A);
  ASSERT_NE(Placed, nullptr);
  EXPECT_EQ(Placed->HeaderSize, 24u);
  ASSERT_EQ(Result.Report.Files.size(), 1u);
  EXPECT_EQ(Result.Report.Files[0].TeHeaderAddresses.size(), 1u);
}

} // namespace
} // namespace kov::image::test
