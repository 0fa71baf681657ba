// Where a volume's modules execute (RunAddress.h), derived from the images in it.
#include "tests/host/volume/VolumeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace kov::image::test {
namespace {

TEST(RunAddress, VolumeRunAddress_DerivedFromTheImageItself) {
  for (bool Te : {true, false}) {
    NestedImage Fixture;
    Fixture.PeiCoreIsTe = Te;
    Fixture.Build();
    const ImageVolume Pei = Volume(Fixture.Image, PEI_VOLUME);
    uint32_t Address = 0;
    std::string Source, Error;
    ASSERT_TRUE(
        VolumeRunAddress(Pei, static_cast<uint32_t>(Fixture.Image.size()), Address, Source, Error))
        << Error;
    EXPECT_EQ(Address, NestedImage::RUN_BASE) << (Te ? "TE" : "PE32") << ": " << Source;
    EXPECT_NE(Source.find("PEI core"), std::string::npos) << Source;
  }
  NestedImage Fixture;
  Fixture.Build();
  // A top-level volume without images runs where the flash maps it: the image ends at 4 GiB.
  const ImageVolume Sec = Volume(Fixture.Image, SEC_VOLUME);
  uint32_t Address = 0;
  std::string Source, Error;
  ASSERT_TRUE(
      VolumeRunAddress(Sec, static_cast<uint32_t>(Fixture.Image.size()), Address, Source, Error));
  EXPECT_EQ(Address,
            static_cast<uint32_t>(0x100000000ull - Fixture.Image.size() + Fixture.MainLength));
  // A nested volume without one cannot tell.
  ImageVolume Lost = Sec;
  Lost.TopLevel = false;
  EXPECT_FALSE(VolumeRunAddress(Lost, 0, Address, Source, Error));
  EXPECT_NE(Error.find("cannot tell where it runs"), std::string::npos) << Error;
}


// A volume without a PEI core: the images linked to run in place tell where it runs when they
// all agree; an image linked for loading elsewhere (a base that wraps, an ImageBase past 4 GiB,
// a PE32 whose file and section alignments differ) or two that disagree leave a nested volume
// unable to tell, and a top-level one at its flash address. Only the images of files that can
// hold them count: a RAW file's bytes are never an image to it, whatever they look like.
TEST(RunAddress, VolumeRunAddress_WithoutAPeiCore_ImagesAgreeOrNoneDecides) {
  constexpr uint32_t BASE = 0x00900000;
  // The TE image of file Index linked (ImageBase set) for a volume at Base; HighBase sets the
  // upper half of its 64-bit ImageBase.
  auto LinkTe = [](ImageVolume &V, size_t Index, uint32_t Base, uint32_t HighBase = 0) {
    const FileView &File = V.View.Files.at(Index);
    std::vector<SectionView> Sections;
    std::string Error;
    ASSERT_TRUE(ParseSectionStream(V.Data.data(), File.Offset, File.DataOffset(), File.End(),
                                   Sections, Error))
        << Error;
    for (const SectionView &Section : Sections) {
      if (Section.Type != EFI_SECTION_TE) {
        continue;
      }
      Bytes Te(V.Data.begin() + Section.BodyOffset(), V.Data.begin() + Section.End());
      ASSERT_TRUE(RebaseTe(Te, Base + Section.BodyOffset(), Error)) << Error;
      Put32(Te, 20, HighBase);
      std::copy(Te.begin(), Te.end(), V.Data.begin() + Section.BodyOffset());
    }
  };
  // A PEIM holding the PE fixture's PE32 image, linked (at the volume offset Offset of its
  // body) for a volume at Base, its file alignment FileAlignment.
  auto PePeim = [](const EFI_GUID &Name, uint32_t Base, uint32_t Offset,
                   uint32_t FileAlignment) {
    PeFixture Pe;
    Bytes Image = Pe.Build();
    Put32(Image, PeFixture::PE_OFFSET + 24 + 28, Base + Offset);
    Put32(Image, PeFixture::PE_OFFSET + 24 + 36, FileAlignment);
    return BuildFileFromSections(Name, EFI_FV_FILETYPE_PEIM, 0,
                                 {BuildSection(EFI_SECTION_PE32, Image)});
  };
  // A RAW file whose bytes are a TE PEIM's section stream.
  Bytes RawLookalike = TePeimFile(NEW_FILE_B);
  RawLookalike[18] = EFI_FV_FILETYPE_RAW;
  RawLookalike[19] = 0; // no checksum of the data
  RawLookalike[17] = FFS_FIXED_CHECKSUM;
  {
    uint8_t Sum = 0;
    for (size_t I = 0; I < 24; ++I) {
      Sum = static_cast<uint8_t>(Sum + (I == 16 || I == 17 || I == 23 ? 0 : RawLookalike[I]));
    }
    RawLookalike[16] = static_cast<uint8_t>(0x100 - Sum);
  }
  const EFI_GUID Third = {0xCCCCCCCC, 0x000C, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x0C}};
  struct Row {
    const char *Name;
    std::vector<Bytes> Files;
    std::function<void(ImageVolume &)> Link;
    bool Agree;
  };
  // The first file lies at 0x60; a PE32 PEIM's body after its 24-byte file header and 4-byte
  // section header.
  const Row Cases[] = {
      {"two TE PEIMs linked for the same base",
       {TePeimFile(NEW_FILE_A), TePeimFile(NEW_FILE_B)},
       [&](ImageVolume &V) { LinkTe(V, 0, BASE), LinkTe(V, 1, BASE); },
       true},
      {"two TE PEIMs linked for different bases",
       {TePeimFile(NEW_FILE_A), TePeimFile(NEW_FILE_B)},
       [&](ImageVolume &V) { LinkTe(V, 0, BASE), LinkTe(V, 1, BASE + 0x1000); },
       false},
      {"one linked, one whose base would wrap below 0",
       {TePeimFile(NEW_FILE_A), TePeimFile(NEW_FILE_B)},
       [&](ImageVolume &V) { LinkTe(V, 0, BASE), LinkTe(V, 1, 0); },
       false},
      {"one linked, one with an ImageBase past 4 GiB",
       {TePeimFile(NEW_FILE_A), TePeimFile(NEW_FILE_B)},
       [&](ImageVolume &V) { LinkTe(V, 0, BASE), LinkTe(V, 1, BASE, 1); },
       false},
      {"a PE32 PEIM linked for the base, a TE one too",
       {PePeim(NEW_FILE_A, BASE, 0x60 + 28, 0x20), TePeimFile(NEW_FILE_B)},
       [&](ImageVolume &V) { LinkTe(V, 1, BASE); },
       true},
      {"a PE32 PEIM whose file and section alignments differ, a TE one linked",
       {PePeim(NEW_FILE_A, BASE, 0x60 + 28, 0x200), TePeimFile(NEW_FILE_B)},
       [&](ImageVolume &V) { LinkTe(V, 1, BASE); },
       false},
      {"a TE PEIM linked, a RAW file that looks like one linked elsewhere",
       {TePeimFile(NEW_FILE_A), RawLookalike},
       [&](ImageVolume &V) { LinkTe(V, 0, BASE), LinkTe(V, 1, BASE + 0x1000); },
       true},
      {"the only image with an ImageBase past 4 GiB",
       {TePeimFile(NEW_FILE_A)},
       [&](ImageVolume &V) { LinkTe(V, 0, BASE, 1); },
       false},
      {"the only image a PE32 whose file and section alignments differ",
       {PePeim(NEW_FILE_A, BASE, 0x60 + 28, 0x200)},
       [](ImageVolume &) {},
       false},
      // Its TE section reads before the broken one: the file is passed over all the same.
      {"a TE PEIM linked, one linked elsewhere whose last section does not parse",
       {TePeimFile(NEW_FILE_A), TePeimFile(NEW_FILE_B)},
       [&](ImageVolume &V) {
         LinkTe(V, 0, BASE), LinkTe(V, 1, BASE + 0x1000);
         const FileView &Bad = V.View.Files.at(1);
         std::vector<SectionView> Sections;
         std::string Error;
         ASSERT_TRUE(ParseSectionStream(V.Data.data(), Bad.Offset, Bad.DataOffset(), Bad.End(),
                                        Sections, Error));
         V.Data[Sections.back().Offset + 2] = 0x7F; // its size runs past the file
       },
       true},
      {"a TE PEIM linked, a PEIM whose sections do not parse, another linked",
       {TePeimFile(NEW_FILE_A), RawDataFile(NEW_FILE_B, 0x20), TePeimFile(Third)},
       [&](ImageVolume &V) {
         const FileView &Bad = V.View.Files.at(1);
         V.Data[Bad.DataOffset()] = 0xF0; // the raw section's size runs past the file
         V.Data[Bad.DataOffset() + 1] = 0xFF;
         LinkTe(V, 0, BASE), LinkTe(V, 2, BASE);
       },
       true},
  };
  for (const Row &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Bytes Built;
    std::string Error;
    ASSERT_TRUE(BuildNamedVolume(PEI_VOLUME, 0x4000, Case.Files, Built, Error)) << Error;
    ImageVolume V = Volume(Built, PEI_VOLUME);
    ASSERT_EQ(V.View.Files.size(), Case.Files.size());
    ASSERT_NO_FATAL_FAILURE(Case.Link(V));
    for (const bool TopLevel : {false, true}) {
      V.TopLevel = TopLevel;
      V.ImageOffset = 0x1000;
      uint32_t Address = 0;
      std::string Source;
      Error.clear();
      const bool Told = VolumeRunAddress(V, 0x8000, Address, Source, Error);
      if (Case.Agree) {
        ASSERT_TRUE(Told) << Error;
        EXPECT_EQ(Address, BASE);
        EXPECT_NE(Source.find("the file " + GuidToString(NEW_FILE_A)), std::string::npos)
            << Source;
        EXPECT_NE(Source.find("(every image in the volume agrees)"), std::string::npos) << Source;
      } else if (TopLevel) {
        ASSERT_TRUE(Told) << Error;
        EXPECT_EQ(Address, 0x100000000ull - 0x8000 + 0x1000);
        EXPECT_EQ(Source, "its flash address (the image ends at 4 GiB)");
      } else {
        EXPECT_FALSE(Told);
        EXPECT_NE(Error.find("cannot tell where it runs"), std::string::npos) << Error;
      }
    }
  }
}

} // namespace
} // namespace kov::image::test
