// The refit of every layer above the edited volume (Refit.cpp), through InsertFiles: the
// enclosing LZMA sections packed again, the enclosing files resized in place, or the layer
// that cannot take it named.
#include "tests/host/volume/VolumeTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace kov::image::test {
namespace {

TEST(Refit, InsertFiles_UncompressedNesting_FixesTheEnclosingFileInPlace) {
  NestedImage Fixture;
  Fixture.Compressed = false;
  Fixture.Build();
  const Inserted Result = Insert(Fixture.Image, {TePeimFile(NEW_FILE_A)}, true);
  ASSERT_TRUE(Result.Ok) << Result.Error;
  EXPECT_TRUE(Result.Report.Repacked.empty());
  const ImageVolume After = Volume(Result.Output, PEI_VOLUME);
  EXPECT_NE(After.View.FindLiveFile(NEW_FILE_A), nullptr);
  EXPECT_EQ(Volume(Result.Output, MAIN_VOLUME).View.Files[0].Size,
            Volume(Fixture.Image, MAIN_VOLUME).View.Files[0].Size);
}

TEST(Refit, InsertFiles_EnclosingLayers_RefitOrRefusedNamingThem) {
  // The fixture's image rebuilt with sections after the PEI volume's in the unpacked stream,
  // sections after the LZMA section in its file, files after that file in the main volume.
  struct NestingLayout {
    std::vector<Bytes> StreamAfter, FileAfter, MainAfter;
    uint32_t PeiNotErased = 0;     // an offset in the PEI volume's free space to set to 0
    bool Twice = false;            // the stream packed once more, in a stream of its own
    std::vector<Bytes> OuterAfter; // sections after the inner LZMA section in that stream
  };
  auto Build = [](const NestingLayout &Layout) {
    NestedImage Fixture;
    Fixture.Build();
    Bytes Stream = Fixture.Stream;
    if (Layout.PeiNotErased != 0) {
      Stream[24 + Layout.PeiNotErased] = 0; // the PEI volume starts at 24 in the stream
    }
    for (const Bytes &Section : Layout.StreamAfter) {
      Stream.insert(Stream.end(), Section.begin(), Section.end());
    }
    std::vector<Bytes> Sections(1);
    std::string Error;
    if (Layout.Twice) {
      Bytes Inner;
      EXPECT_TRUE(BuildLzmaSection(Stream, 0, Inner, Error)) << Error;
      Stream = BuildSection(EFI_SECTION_RAW, Bytes(0x10, 0x44));
      Stream.insert(Stream.end(), Inner.begin(), Inner.end());
      for (const Bytes &Section : Layout.OuterAfter) {
        Stream.resize((Stream.size() + 3) & ~size_t{3}, 0); // sections start 4-byte aligned
        Stream.insert(Stream.end(), Section.begin(), Section.end());
      }
    }
    EXPECT_TRUE(BuildLzmaSection(Stream, 0, Sections[0], Error)) << Error;
    Sections.insert(Sections.end(), Layout.FileAfter.begin(), Layout.FileAfter.end());
    std::vector<Bytes> Files = {BuildFileFromSections(
        FV_IMAGE_FILE, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, FFS_ATTRIB_CHECKSUM, Sections)};
    Files.insert(Files.end(), Layout.MainAfter.begin(), Layout.MainAfter.end());
    Bytes Image;
    EXPECT_TRUE(BuildNamedVolume(MAIN_VOLUME, Fixture.MainLength, Files, Image, Error)) << Error;
    Image.insert(Image.end(), Fixture.Image.begin() + Fixture.MainLength, Fixture.Image.end());
    return Image;
  };
  const Bytes Raw = BuildSection(EFI_SECTION_RAW, Bytes(0x10, 0x22));
  const std::string Main = "volume " + GuidToString(MAIN_VOLUME);
  struct Row {
    const char *Name;
    NestingLayout Layout;
    std::function<void(Bytes &)> Change;
    std::vector<std::string> Expected; // empty: inserted
  };
  const Row Cases[] = {
      {"the fixture as it is", {}, nullptr, {}},
      // The PEI volume keeps its length, so the section after it stays where it is.
      {"a section after the PEI volume in the stream", {{Raw}, {}, {}, 0, false, {}}, nullptr, {}},
      {"the stream packed twice", {{}, {}, {}, 0, true, {}}, nullptr, {}},
      {"a section after the inner LZMA section",
       {{}, {}, {}, 0, true, {Raw}},
       nullptr,
       {"(unpacked) > LZMA section at 0x14: changes size but is not the last section of its "
        "stream"}},
      {"a section after the LZMA section in its file",
       {{}, {Raw}, {}, 0, false, {}},
       nullptr,
       {"changes size but is not the last section of its file"}},
      {"a file after the enclosing file",
       {{}, {}, {RawDataFile(NEW_FILE_B, 8)}, 0, false, {}},
       nullptr,
       {"compressed payload no longer fits", GuidToString(FV_IMAGE_FILE), Main, "(the next file)"}},
      {"a byte that is not erased in the main volume's free space",
       {},
       [](Bytes &Image) { Image[0x7FF0] = 0; },
       {Main, "free space at 0x7FF0 holds a non-erase byte"}},
      {"a byte that is not erased in the PEI volume's free space",
       {{}, {}, {}, 0x3FF0, false, {}},
       nullptr,
       {"volume " + GuidToString(PEI_VOLUME), "free space at 0x3FF0 holds a non-erase byte"}},
  };
  for (const Row &Case : Cases) {
    Bytes Image = Build(Case.Layout);
    if (Case.Change) {
      Case.Change(Image);
    }
    const Inserted Result = Insert(Image, {RawDataFile(NEW_FILE_A, 0x100)});
    if (Case.Expected.empty()) {
      ASSERT_TRUE(Result.Ok) << Case.Name << ": " << Result.Error;
      EXPECT_NE(Volume(Result.Output, PEI_VOLUME).View.FindLiveFile(NEW_FILE_A), nullptr);
      ASSERT_EQ(Result.Report.Repacked.size(), Case.Layout.Twice ? 2u : 1u) << Case.Name;
      // The inner section first, with the size of the stream it packs, as the report shows it.
      const RepackedSection &Inner = Result.Report.Repacked[0];
      EXPECT_EQ(Inner.Settings, "preset 0") << Case.Name;
      EXPECT_NE(Inner.Where.find(Case.Layout.Twice ? "(unpacked) > LZMA section at 0x14"
                                                   : "file " + GuidToString(FV_IMAGE_FILE) +
                                                         " at 0x60 > LZMA section at 0x18"),
                std::string::npos)
          << Case.Name << ": " << Inner.Where;
      if (Case.Layout.StreamAfter.empty()) {
        EXPECT_EQ(Inner.Unpacked, NestedImage().Build().Stream.size()) << Case.Name;
      }
      continue;
    }
    EXPECT_FALSE(Result.Ok) << Case.Name;
    EXPECT_EQ(Result.Output, Bytes{0xEE}) << Case.Name;
    for (const std::string &Expected : Case.Expected) {
      EXPECT_NE(Result.Error.find(Expected), std::string::npos)
          << Case.Name << ": expected '" << Expected << "' in: " << Result.Error;
    }
  }
  // A preset the packer does not have is refused when the section is packed again.
  InsertOptions Options;
  Options.LzmaPreset = 10;
  Bytes Output = {0xEE};
  InsertReport Report;
  std::string Error;
  EXPECT_FALSE(
      InsertFiles(Build({}), {RawDataFile(NEW_FILE_A, 8)}, Options, Output, Report, Error));
  EXPECT_EQ(Output, Bytes{0xEE});
  EXPECT_NE(Error.find("LZMA section at 0x18: LZMA preset 10 is not supported"), std::string::npos)
      << Error;
  // The last file may grow to the last byte of a volume whose length is not a multiple of 8,
  // though its 8-aligned end is then past it; not one byte further.
  const Bytes Plain = Build({});
  // A file size that leaves the grown file's end unaligned (the packed size varies with it).
  uint32_t Size = 0x100;
  uint32_t NewEnd = 0;
  for (; Size < 0x140 && NewEnd % 8 == 0; ++Size) {
    const Inserted Grown = Insert(Plain, {RawDataFile(NEW_FILE_A, Size)});
    ASSERT_TRUE(Grown.Ok) << Grown.Error;
    NewEnd = Volume(Grown.Output, MAIN_VOLUME).View.Files[0].End();
  }
  --Size;
  ASSERT_NE(NewEnd % 8, 0u);
  const uint32_t MainLength = NestedImage().MainLength;
  for (const uint32_t Length : {NewEnd, NewEnd - 1}) {
    Bytes Image(Plain.begin(), Plain.begin() + Length);
    Image.insert(Image.end(), Plain.begin() + MainLength, Plain.end());
    Put32(Image, 32, Length);
    Put32(Image, 56, 1); // one block of the volume's length
    Put32(Image, 60, Length);
    uint32_t Sum = 0;
    for (uint32_t W = 0; W < 72; W += 2) {
      Sum += (W == 50) ? 0 : (Image[W] | (Image[W + 1] << 8));
    }
    Image[50] = static_cast<uint8_t>(0x10000 - Sum);
    Image[51] = static_cast<uint8_t>((0x10000 - Sum) >> 8);
    const Inserted Result = Insert(Image, {RawDataFile(NEW_FILE_A, Size)});
    if (Length == NewEnd) {
      ASSERT_TRUE(Result.Ok) << Result.Error;
      EXPECT_EQ(Volume(Result.Output, MAIN_VOLUME).View.Files[0].End(), Length);
    } else {
      EXPECT_FALSE(Result.Ok);
      EXPECT_NE(Result.Error.find("compressed payload no longer fits"), std::string::npos)
          << Result.Error;
    }
  }
}

} // namespace
} // namespace kov::image::test
