// The nested-volume editor on a small image laid out like a real one (NestedImageFixture.h):
// reading through LZMA sections, the run address, where inserted files land, the TE rebase,
// the apriori file, the refit up to the image, and every refusal of input it cannot take.
#include "tests/tools/NestedImageFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>

namespace kov::image::test {
namespace {

std::vector<ImageVolume> ReadAll(const Bytes &Image) {
  std::vector<ImageVolume> Volumes;
  std::string Error;
  EXPECT_TRUE(ReadFirmwareImage(Image, Volumes, Error)) << Error;
  return Volumes;
}

// The volume named Name. Without one the test stops here (gtest reports the exception), so
// that no caller goes on with an empty volume.
ImageVolume Volume(const Bytes &Image, const EFI_GUID &Name) {
  for (ImageVolume &V : ReadAll(Image)) {
    if (V.View.HasName && GuidEqual(V.View.Name, Name)) {
      return V;
    }
  }
  throw std::runtime_error("no volume " + GuidToString(Name) + " in the image");
}

std::vector<SectionView> SectionsOf(const ImageVolume &V, const FileView &File) {
  std::vector<SectionView> Sections;
  std::string Error;
  EXPECT_TRUE(ParseSectionStream(V.Data.data(), File.Offset, File.DataOffset(), File.End(),
                                 Sections, Error))
      << Error;
  return Sections;
}

Bytes AprioriList(const ImageVolume &V) {
  const FileView *Apriori = V.View.FindLiveFile(PEI_APRIORI_FILE_GUID);
  if (Apriori == nullptr) {
    return Bytes();
  }
  for (const SectionView &Raw : SectionsOf(V, *Apriori)) {
    if (Raw.Type == EFI_SECTION_RAW) {
      return Bytes(V.Data.begin() + Raw.BodyOffset(), V.Data.begin() + Raw.End());
    }
  }
  return Bytes();
}

struct Inserted {
  bool Ok = false;
  Bytes Output;
  InsertReport Report;
  std::string Error;
};

Inserted Insert(const Bytes &Image, const std::vector<Bytes> &Files, bool Apriori = false,
                std::optional<EFI_GUID> Target = std::nullopt) {
  InsertOptions Options;
  Options.Apriori = Apriori;
  Options.Volume = Target;
  Options.LzmaPreset = 0;
  Inserted Result;
  Result.Output = {0xEE}; // must stay untouched on refusal
  Result.Ok = InsertFiles(Image, Files, Options, Result.Output, Result.Report, Result.Error);
  return Result;
}

TEST(VolumeEditor, ReadFirmwareImage_NestedImage_FindsEveryVolumeThroughLzma) {
  NestedImage Fixture;
  Fixture.Build();
  const std::vector<ImageVolume> Volumes = ReadAll(Fixture.Image);
  ASSERT_EQ(Volumes.size(), 3u);
  EXPECT_TRUE(GuidEqual(Volumes[0].View.Name, MAIN_VOLUME));
  EXPECT_TRUE(Volumes[0].TopLevel);
  EXPECT_TRUE(GuidEqual(Volumes[1].View.Name, PEI_VOLUME));
  EXPECT_FALSE(Volumes[1].TopLevel);
  EXPECT_TRUE(Volumes[1].HoldsPeiCore);
  EXPECT_EQ(Volumes[1].Data, Fixture.PeiVolume);
  EXPECT_NE(Volumes[1].Where.find("LZMA section"), std::string::npos) << Volumes[1].Where;
  EXPECT_NE(Volumes[1].Where.find(GuidToString(FV_IMAGE_FILE)), std::string::npos);
  EXPECT_TRUE(GuidEqual(Volumes[2].View.Name, SEC_VOLUME));
  EXPECT_EQ(Volumes[2].ImageOffset, Fixture.MainLength);
}

TEST(VolumeEditor, VolumeRunAddress_DerivedFromTheImageItself) {
  for (bool Te : {true, false}) {
    NestedImage Fixture;
    Fixture.PeiCoreIsTe = Te;
    Fixture.Build();
    const ImageVolume Pei = Volume(Fixture.Image, PEI_VOLUME);
    uint32_t Address = 0;
    std::string Source, Error;
    ASSERT_TRUE(VolumeRunAddress(Pei, static_cast<uint32_t>(Fixture.Image.size()), Address, Source,
                                 Error))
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
  ASSERT_TRUE(VolumeRunAddress(Sec, static_cast<uint32_t>(Fixture.Image.size()), Address, Source,
                               Error));
  EXPECT_EQ(Address, static_cast<uint32_t>(0x100000000ull - Fixture.Image.size() + Fixture.MainLength));
  // A nested volume without one cannot tell.
  ImageVolume Lost = Sec;
  Lost.TopLevel = false;
  EXPECT_FALSE(VolumeRunAddress(Lost, 0, Address, Source, Error));
  EXPECT_NE(Error.find("cannot tell where it runs"), std::string::npos) << Error;
}

TEST(VolumeEditor, InsertFiles_WithApriori_PlacesRebasesListsAndRefitsEverything) {
  NestedImage Fixture;
  Fixture.Build();
  const ImageVolume Before = Volume(Fixture.Image, PEI_VOLUME);
  const Bytes Plain = RawDataFile(NEW_FILE_B, 0x100);
  const Inserted Result = Insert(Fixture.Image, {TePeimFile(NEW_FILE_A), Plain}, true);
  ASSERT_TRUE(Result.Ok) << Result.Error;
  ASSERT_EQ(Result.Output.size(), Fixture.Image.size());
  EXPECT_EQ(Result.Report.RunAddress, NestedImage::RUN_BASE);

  // Our reader checks every header, length and checksum on the way down again.
  const ImageVolume After = Volume(Result.Output, PEI_VOLUME);
  ASSERT_EQ(After.Data.size(), Before.Data.size());
  // No file before the free space moved or changed, except the apriori file and its pad.
  const uint32_t OldFree = Before.View.FreeOffset;
  const FileView *OldCore = Before.View.FindLiveFile(PEI_CORE_FILE);
  ASSERT_NE(OldCore, nullptr);
  EXPECT_TRUE(std::equal(Before.Data.begin() + OldCore->Offset, Before.Data.begin() + OldFree,
                         After.Data.begin() + OldCore->Offset));

  const FileView *A = After.View.FindLiveFile(NEW_FILE_A);
  const FileView *B = After.View.FindLiveFile(NEW_FILE_B);
  ASSERT_NE(A, nullptr);
  ASSERT_NE(B, nullptr);
  EXPECT_GE(A->Offset, OldFree);
  EXPECT_GE(B->Offset, A->End());
  EXPECT_TRUE(std::equal(Plain.begin(), Plain.end(), After.Data.begin() + B->Offset));
  ASSERT_EQ(Result.Report.Files.size(), 2u);
  EXPECT_EQ(Result.Report.Files[0].Offset, A->Offset);

  // The TE image executes where it lies: relocated for RUN_BASE + its offset in the volume.
  for (const SectionView &Section : SectionsOf(After, *A)) {
    if (Section.Type != EFI_SECTION_TE) {
      continue;
    }
    const uint32_t TeAddress = NestedImage::RUN_BASE + Section.BodyOffset();
    TeImage Te;
    std::string Error;
    ASSERT_TRUE(ParseTe(After.Data.data() + Section.BodyOffset(), Section.Size - 4, Te, Error));
    EXPECT_EQ(Te.ImageBase, Te.LoadBase(TeAddress));
    ASSERT_EQ(Result.Report.Files[0].TeHeaderAddresses, std::vector<uint32_t>{TeAddress});
    // The pointer the fixture relocates moved by the same distance as the base.
    Bytes Original = PeFixture().BuildTe();
    const uint32_t Field = TeOffsetOf(PeFixture::FIXUP_RDATA);
    EXPECT_EQ(Get32(Bytes(After.Data.begin() + Section.BodyOffset(), After.Data.begin() + Section.End()), Field) -
                  Get32(Original, Field),
              static_cast<uint32_t>(Te.ImageBase) - PeFixture::IMAGE_BASE);
  }

  // The apriori list grew by both names in order, into the pad file, which shrank.
  Bytes Expected = GuidBytes(PEIM_FILE);
  for (const EFI_GUID &Name : {NEW_FILE_A, NEW_FILE_B}) {
    const Bytes Guid = GuidBytes(Name);
    Expected.insert(Expected.end(), Guid.begin(), Guid.end());
  }
  EXPECT_EQ(AprioriList(After), Expected);
  EXPECT_EQ(Result.Report.AprioriEntries, 3u);
  const FileView &Pad = After.View.Files[1];
  EXPECT_EQ(Pad.Type, EFI_FV_FILETYPE_FFS_PAD);
  EXPECT_EQ(Pad.End(), OldCore->Offset);

  // The outer volume: same header, the file holding the recompressed section in place, the
  // second top-level volume untouched.
  EXPECT_TRUE(std::equal(Fixture.Image.begin(), Fixture.Image.begin() + 0x60, Result.Output.begin()));
  EXPECT_TRUE(std::equal(Fixture.Image.begin() + Fixture.MainLength, Fixture.Image.end(),
                         Result.Output.begin() + Fixture.MainLength));
  ASSERT_EQ(Result.Report.Repacked.size(), 1u);
  EXPECT_EQ(Volume(Result.Output, MAIN_VOLUME).View.Files[0].Size,
            Volume(Fixture.Image, MAIN_VOLUME).View.Files[0].Size - Result.Report.Repacked[0].OldSize +
                Result.Report.Repacked[0].NewSize);

  // The result is a valid input: a name it now holds is refused.
  const Inserted Again = Insert(Result.Output, {RawDataFile(NEW_FILE_A, 8)});
  EXPECT_FALSE(Again.Ok);
  EXPECT_NE(Again.Error.find("already holds a file " + GuidToString(NEW_FILE_A)), std::string::npos)
      << Again.Error;
}

TEST(VolumeEditor, InsertFiles_VolumeChoiceAndAprioriCreation) {
  // Two volumes holding a PEI core: the default is ambiguous, a name picks one.
  NestedImage Fixture;
  Fixture.Build();
  Bytes Twice = Fixture.Image;
  Twice.insert(Twice.end(), Fixture.PeiVolume.begin(), Fixture.PeiVolume.end());
  Inserted Result = Insert(Twice, {RawDataFile(NEW_FILE_A, 8)});
  EXPECT_FALSE(Result.Ok);
  EXPECT_NE(Result.Error.find("holds 2 of a volume holding a PEI core"), std::string::npos)
      << Result.Error;
  // A volume whose images are not linked for their place (ImageBase 0, loaded elsewhere) has no
  // run address: a TE image cannot go in, a file without one can.
  NestedImage Loaded;
  Loaded.PeiCoreIsTe = false;
  Loaded.Build();
  Bytes Unlinked = Loaded.PeiVolume;
  std::string Error;
  const uint32_t CoreImage = Loaded.PeiCoreImageOffset;
  Put32(Unlinked, CoreImage + PeFixture::PE_OFFSET + 24 + 28, 0);
  const FileView Core = *Volume(Loaded.Image, PEI_VOLUME).View.FindLiveFile(PEI_CORE_FILE);
  Unlinked[Core.Offset + 18] = EFI_FV_FILETYPE_PEIM; // no PEI core either
  uint32_t Sum = 0;
  for (uint32_t I = 0; I < 24; ++I) {
    Sum += (I == 16 || I == 17 || I == 23) ? 0 : Unlinked[Core.Offset + I];
  }
  Unlinked[Core.Offset + 16] = static_cast<uint8_t>(0x100 - Sum);
  Sum = 0;
  for (uint32_t I = Core.DataOffset(); I < Core.End(); ++I) {
    Sum += Unlinked[I];
  }
  Unlinked[Core.Offset + 17] = static_cast<uint8_t>(0x100 - Sum);
  Bytes Main;
  ASSERT_TRUE(BuildNamedVolume(MAIN_VOLUME, 0x8000,
                               {BuildFileFromSections(FV_IMAGE_FILE, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, 0,
                                                      {BuildSection(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Unlinked)})},
                               Main, Error));
  Result = Insert(Main, {TePeimFile(NEW_FILE_A)}, false, PEI_VOLUME);
  EXPECT_FALSE(Result.Ok);
  EXPECT_NE(Result.Error.find("cannot tell where it runs"), std::string::npos) << Result.Error;
  Result = Insert(Main, {RawDataFile(NEW_FILE_A, 8)}, false, PEI_VOLUME);
  EXPECT_TRUE(Result.Ok) << Result.Error;
  EXPECT_FALSE(Result.Report.HasRunAddress);

  // A volume without an apriori file gets one, listing the files.
  NestedImage Bare;
  Bare.WithApriori = false;
  Bare.Build();
  Result = Insert(Bare.Image, {TePeimFile(NEW_FILE_A), RawDataFile(NEW_FILE_B, 8)}, true);
  ASSERT_TRUE(Result.Ok) << Result.Error;
  EXPECT_TRUE(Result.Report.AprioriCreated);
  Bytes Expected = GuidBytes(NEW_FILE_A);
  const Bytes B = GuidBytes(NEW_FILE_B);
  Expected.insert(Expected.end(), B.begin(), B.end());
  EXPECT_EQ(AprioriList(Volume(Result.Output, PEI_VOLUME)), Expected);
}

TEST(VolumeEditor, InsertFiles_AprioriGrowth_FillsTheSlotWithoutMovingAFile) {
  // A 0x40-byte pad after a one-name list: one, two or four more names leave no gap or room for
  // a pad file; three leave 16 bytes, which a version section takes.
  const EFI_GUID Names[4] = {NEW_FILE_A, NEW_FILE_B, MAIN_VOLUME, SEC_FILE};
  for (size_t Count = 1; Count <= 4; ++Count) {
    NestedImage Fixture;
    Fixture.Build();
    const ImageVolume Before = Volume(Fixture.Image, PEI_VOLUME);
    std::vector<Bytes> Files;
    Bytes Expected = GuidBytes(PEIM_FILE);
    for (size_t I = 0; I < Count; ++I) {
      Files.push_back(RawDataFile(Names[I], 8));
      const Bytes Guid = GuidBytes(Names[I]);
      Expected.insert(Expected.end(), Guid.begin(), Guid.end());
    }
    Inserted Result = Insert(Fixture.Image, Files, true);
    ASSERT_TRUE(Result.Ok) << Count << ": " << Result.Error;
    const ImageVolume After = Volume(Result.Output, PEI_VOLUME);
    EXPECT_EQ(AprioriList(After), Expected) << Count;
    const FileView *Core = After.View.FindLiveFile(PEI_CORE_FILE);
    ASSERT_NE(Core, nullptr);
    EXPECT_EQ(Core->Offset, Before.View.FindLiveFile(PEI_CORE_FILE)->Offset) << Count;
    if (Count == 3) {
      const std::vector<SectionView> Sections =
          SectionsOf(After, *After.View.FindLiveFile(PEI_APRIORI_FILE_GUID));
      ASSERT_EQ(Sections.size(), 2u);
      EXPECT_EQ(Sections[1].Type, EFI_SECTION_VERSION);
      EXPECT_EQ(Sections[1].End(), Core->Offset);
      // Growing again drops the filler: one more name fills the slot exactly, then it is full.
      Result = Insert(Result.Output, {RawDataFile(FV_IMAGE_FILE, 8)}, true);
      ASSERT_TRUE(Result.Ok) << Result.Error;
      const Bytes Guid = GuidBytes(FV_IMAGE_FILE);
      Expected.insert(Expected.end(), Guid.begin(), Guid.end());
      EXPECT_EQ(AprioriList(Volume(Result.Output, PEI_VOLUME)), Expected);
      Result = Insert(Result.Output, {RawDataFile(PEI_VOLUME, 8)}, true);
      EXPECT_FALSE(Result.Ok);
      EXPECT_NE(Result.Error.find("runs past"), std::string::npos) << Result.Error;
    }
  }
}

TEST(VolumeEditor, InsertFiles_UncompressedNesting_FixesTheEnclosingFileInPlace) {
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

TEST(VolumeEditor, InsertFiles_DataAlignment_HonouredWithPadFilesAndNothingMoved) {
  struct CASE {
    uint8_t Attributes;
    uint32_t Alignment;
  };
  for (const CASE &Case : {CASE{0x08, 16}, CASE{0x18, 512}, CASE{0x28, 4096}}) {
    NestedImage Fixture;
    Fixture.Build();
    const Inserted Result = Insert(Fixture.Image, {RawDataFile(NEW_FILE_A, 0x30, Case.Attributes)});
    ASSERT_TRUE(Result.Ok) << Result.Error;
    const ImageVolume After = Volume(Result.Output, PEI_VOLUME);
    const FileView *A = After.View.FindLiveFile(NEW_FILE_A);
    ASSERT_NE(A, nullptr);
    EXPECT_EQ(A->DataOffset() % Case.Alignment, 0u) << Case.Alignment;
    // The gap before it, if any, is one pad file, so the files still follow one another.
    const FileView &Previous = After.View.Files[After.View.Files.size() - 2];
    EXPECT_EQ(Align8(Previous.End()), A->Offset);
  }
  // A TE image whose base can be 8-byte aligned gets the alignment its sections' RVAs have
  // (the fixture's: 32); one that cannot keeps the low bits of its place in the file.
  NestedImage Fixture;
  Fixture.Build();
  PeFixture Pe;
  const Bytes Aligned = BuildFileFromSections(
      NEW_FILE_A, EFI_FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM,
      {BuildSection(EFI_SECTION_RAW, {}), BuildSection(EFI_SECTION_TE, Pe.BuildTe())});
  for (int Shift = 0; Shift < 4; ++Shift) {
    // Move the free space in 8-byte steps with a leading file of growing size.
    const Inserted Result =
        Insert(Fixture.Image, {RawDataFile(NEW_FILE_B, 0x20 + 8 * Shift), Aligned});
    ASSERT_TRUE(Result.Ok) << Result.Error;
    ASSERT_EQ(Result.Report.Files.size(), 2u);
    const uint32_t TeAddress = Result.Report.Files[1].TeHeaderAddresses.at(0);
    TeImage Te;
    std::string Error;
    ASSERT_TRUE(ParseTe(Pe.BuildTe(), Te, Error)) << Error;
    const uint32_t Base = Te.LoadBase(TeAddress);
    EXPECT_EQ(Base % 32, 0u) << Shift;
  }
}

TEST(VolumeEditor, InsertFiles_ExtendedSizeForms_AreReadAndRebased) {
  // A large-file header and an extended-size TE section, though both are small.
  PeFixture Pe;
  const Bytes Te = Pe.BuildTe();
  Bytes Section(8, 0);
  Put32(Section, 0, 0xFFFFFF | (static_cast<uint32_t>(EFI_SECTION_TE) << 24));
  Put32(Section, 4, static_cast<uint32_t>(8 + Te.size()));
  Section.insert(Section.end(), Te.begin(), Te.end());
  Bytes File(32, 0);
  const Bytes Name = GuidBytes(NEW_FILE_A);
  std::copy(Name.begin(), Name.end(), File.begin());
  File[18] = EFI_FV_FILETYPE_PEIM;
  File[19] = FFS_ATTRIB_LARGE_FILE | FFS_ATTRIB_CHECKSUM;
  File.insert(File.end(), Section.begin(), Section.end());
  Put32(File, 20, 0xFFFFFF);
  Put32(File, 24, static_cast<uint32_t>(File.size()));
  File[23] = FFS_STATE_COMPLETE_POLARITY1;
  uint32_t Sum = 0;
  for (size_t I = 0; I < 32; ++I) {
    Sum += (I == 16 || I == 17 || I == 23) ? 0 : File[I];
  }
  File[16] = static_cast<uint8_t>(0x100 - Sum);
  Sum = 0;
  for (size_t I = 32; I < File.size(); ++I) {
    Sum += File[I];
  }
  File[17] = static_cast<uint8_t>(0x100 - Sum);

  // An FFS3 volume keeps the large-file header; an FFS2 one, which allows none, gets the file
  // with the 24-byte header its size fits.
  for (const bool Ffs3 : {true, false}) {
    SCOPED_TRACE(Ffs3 ? "FFS3" : "FFS2");
    NestedImage Fixture;
    Fixture.PeiFfs3 = Ffs3;
    Fixture.Build();
    const Inserted Result = Insert(Fixture.Image, {File});
    ASSERT_TRUE(Result.Ok) << Result.Error;
    const ImageVolume After = Volume(Result.Output, PEI_VOLUME);
    const FileView *A = After.View.FindLiveFile(NEW_FILE_A);
    ASSERT_NE(A, nullptr);
    EXPECT_EQ(A->HeaderSize, Ffs3 ? 32u : 24u);
    EXPECT_EQ(A->Size, File.size() - (Ffs3 ? 0 : 8));
    EXPECT_EQ(A->Attributes & FFS_ATTRIB_LARGE_FILE, Ffs3 ? FFS_ATTRIB_LARGE_FILE : 0);
    const std::vector<SectionView> Sections = SectionsOf(After, *A);
    ASSERT_EQ(Sections.size(), 1u);
    EXPECT_EQ(Sections[0].HeaderSize, 8u);
    EXPECT_EQ(Result.Report.Files[0].TeHeaderAddresses.at(0),
              NestedImage::RUN_BASE + Sections[0].BodyOffset());
  }

  // The builders pick the extended form exactly when a 24-bit size cannot hold the section.
  const Bytes Largest = BuildSection(EFI_SECTION_RAW, Bytes(0xFFFFFF - 5));
  EXPECT_EQ(Largest.size(), 0xFFFFFEu);
  const Bytes Extended = BuildSection(EFI_SECTION_RAW, Bytes(0xFFFFFF - 4));
  ASSERT_EQ(Extended.size(), 0xFFFFFFu + 4);
  std::vector<SectionView> Read;
  std::string Error;
  ASSERT_TRUE(ParseSectionStream(Extended.data(), 0, 0, static_cast<uint32_t>(Extended.size()),
                                 Read, Error))
      << Error;
  ASSERT_EQ(Read.size(), 1u);
  EXPECT_EQ(Read[0].HeaderSize, 8u);
  EXPECT_EQ(Read[0].Size, Extended.size());

  // A GUID-defined section too large for 24 bits: the extended header and DataOffset past it.
  Bytes GuidHeader(20, 0xA5);
  const Bytes Guided = BuildGuidDefinedSection(GuidHeader, Bytes(0xFFFFFF, 0x3C));
  ASSERT_TRUE(ParseSectionStream(Guided.data(), 0, 0, static_cast<uint32_t>(Guided.size()), Read,
                                 Error))
      << Error;
  ASSERT_EQ(Read.size(), 1u);
  EXPECT_EQ(Read[0].Type, EFI_SECTION_GUID_DEFINED);
  EXPECT_EQ(Read[0].HeaderSize, 8u);
  EXPECT_EQ(Read[0].DataOffset, 8u + 20u);
  EXPECT_EQ(Guided[Read[0].DataOffset], 0x3C);
  EXPECT_EQ(Guided[Read[0].DataOffset - 1], 0xA5);
  // One byte smaller keeps the short form.
  const Bytes Short = BuildGuidDefinedSection(GuidHeader, Bytes(0xFFFFFF - 25, 0x3C));
  ASSERT_TRUE(ParseSectionStream(Short.data(), 0, 0, static_cast<uint32_t>(Short.size()), Read,
                                 Error));
  EXPECT_EQ(Read[0].HeaderSize, 4u);
  EXPECT_EQ(Read[0].DataOffset, 24u);
}

// Options and inputs the editor must refuse, naming the volume and the sizes, writing nothing.
TEST(VolumeEditor, InsertFiles_Refusals_NameTheVolumeAndSizes) {
  NestedImage Tight;
  Tight.Build();
  // A main volume with just room for its file: any growth of the compressed payload fails.
  Tight.MainLength = Align8(Volume(Tight.Image, MAIN_VOLUME).View.Files[0].End() + 0x18);
  Tight.Build();
  const std::string Pei = "volume " + GuidToString(PEI_VOLUME);
  struct CASE {
    const char *Name;
    std::function<void(NestedImage &)> Setup;
    std::vector<Bytes> Files;
    bool Apriori;
    std::optional<EFI_GUID> Target;
    std::vector<std::string> Expected;
  };
  const CASE Cases[] = {
      {"name already in the volume", nullptr, {RawDataFile(PEIM_FILE, 8)}, false, std::nullopt,
       {Pei, "already holds a file " + GuidToString(PEIM_FILE), "0x4000 bytes"}},
      {"two inputs of one name", nullptr, {RawDataFile(NEW_FILE_A, 8), TePeimFile(NEW_FILE_A)},
       false, std::nullopt, {"#1 and #2 are both named " + GuidToString(NEW_FILE_A)}},
      {"volume not found", nullptr, {RawDataFile(NEW_FILE_A, 8)}, false, NEW_FILE_B,
       {"volume not found", GuidToString(NEW_FILE_B)}},
      {"no room", nullptr, {RawDataFile(NEW_FILE_A, 0x4000)}, false, std::nullopt,
       {"no room", Pei, "bytes free from", "needs 0x401C bytes"}},
      {"apriori without a pad after it", [](NestedImage &F) { F.PadSize = 0; },
       {RawDataFile(NEW_FILE_A, 8)}, true, std::nullopt,
       {Pei, "apriori file at 0x60", "from 0x2C to 0x3C bytes runs past", "never moved"}},
      {"apriori with the pad taken by others", [](NestedImage &F) { F.PadSize = 0x20; },
       {RawDataFile(NEW_FILE_A, 8), RawDataFile(NEW_FILE_B, 8), TePeimFile(PEI_VOLUME)}, true,
       std::nullopt, {Pei, "from 0x2C to 0x5C bytes runs past 0xB0 (the next file)"}},
      {"compressed payload no longer fits", [&](NestedImage &F) { F = Tight; },
       {RawDataFile(NEW_FILE_A, 0x400)}, false, std::nullopt,
       {"compressed payload no longer fits", "volume " + GuidToString(MAIN_VOLUME), "grows from"}},
      {"no files", nullptr, {}, false, std::nullopt, {"no FFS file"}},
      {"not an FFS file", nullptr, {Bytes(10, 0)}, false, std::nullopt, {"FFS file #1"}},
  };
  for (const CASE &Case : Cases) {
    NestedImage Fixture;
    if (Case.Setup) {
      Case.Setup(Fixture);
    }
    if (Fixture.Image.empty()) {
      Fixture.Build();
    }
    const Inserted Result = Insert(Fixture.Image, Case.Files, Case.Apriori, Case.Target);
    EXPECT_FALSE(Result.Ok) << Case.Name;
    EXPECT_EQ(Result.Output, Bytes{0xEE}) << Case.Name;
    for (const std::string &Expected : Case.Expected) {
      EXPECT_NE(Result.Error.find(Expected), std::string::npos)
          << Case.Name << ": expected '" << Expected << "' in: " << Result.Error;
    }
  }
}

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// A PEIM whose TE image is the fixture's, its Machine field changed.
Bytes TePeimFileFor(const EFI_GUID &Name, uint16_t Machine) {
  PeFixture Pe;
  Bytes Te = Pe.BuildTe();
  Put16(Te, 2, Machine);
  return BuildFileFromSections(
      Name, EFI_FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM,
      {BuildSection(EFI_SECTION_PEI_DEPEX, PeiDepexTrue()), BuildSection(EFI_SECTION_TE, Te)});
}

// A PEIM whose sections are a depex and Wrap applied to a section holding the fixture's TE
// image for Machine.
Bytes WrappedTePeimFile(uint16_t Machine, const std::function<Bytes(const Bytes &)> &Wrap) {
  PeFixture Pe;
  Bytes Te = Pe.BuildTe();
  Put16(Te, 2, Machine);
  return BuildFileFromSections(NEW_FILE_B, EFI_FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM,
                               {BuildSection(EFI_SECTION_PEI_DEPEX, PeiDepexTrue()),
                                Wrap(BuildSection(EFI_SECTION_TE, Te))});
}

// A compression section of type 0 (not compressed) around Stream.
Bytes Uncompressed(const Bytes &Stream) {
  Bytes Body(5, 0);
  Put32(Body, 0, static_cast<uint32_t>(Stream.size()));
  Body.insert(Body.end(), Stream.begin(), Stream.end());
  return BuildSection(0x01, Body);
}

// A GUID-defined section of Attributes (bit 0: processing required) around Stream.
Bytes Guided(const Bytes &Stream, uint16_t Attributes) {
  Bytes Header = GuidBytes(NEW_FILE_A);
  Header.resize(GUID_DEFINED_SECTION_FIXED, 0);
  Put16(Header, 18, Attributes);
  return BuildGuidDefinedSection(Header, Stream);
}

Bytes Lzma(const Bytes &Stream) {
  Bytes Section;
  std::string Error;
  if (!BuildLzmaSection(Stream, 0, Section, Error)) {
    throw std::runtime_error(Error);
  }
  return Section;
}

// Every executable image of an inserted file must be for the processor of the volume's PEI
// core, also inside the encapsulation sections that can be opened; the volume's PE32+ core is
// read as well, for its machine and for where it runs.
TEST(VolumeEditor, InsertFiles_ImageForAnotherProcessor_RefusedNamingBothMachines) {
  const Bytes X64File = BuildFileFromSections(
      NEW_FILE_B, EFI_FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM,
      {BuildSection(EFI_SECTION_PE32, Pe32PlusHeaders(IMAGE_FILE_MACHINE_X64, 0))});
  const std::string Core = "its PEI core " + GuidToString(PEI_CORE_FILE);
  const std::string Pei = "volume " + GuidToString(PEI_VOLUME);
  struct CASE {
    const char *Name;
    uint16_t CoreMachine; // 0: the fixture's IA-32 TE core
    std::vector<Bytes> Files;
    std::string Expected; // empty: inserted
  };
  const CASE Cases[] = {
      {"AArch64 TE into IA-32",
       0,
       {TePeimFile(NEW_FILE_A), TePeimFileFor(NEW_FILE_B, 0xAA64)},
       "FFS file #2 (" + GuidToString(NEW_FILE_B) +
           "): its TE image (section at 0x20) is for AArch64 (0xAA64), but " + Pei +
           " runs IA-32 (0x14C) code (" + Core + ")"},
      {"X64 PE32+ into IA-32",
       0,
       {X64File},
       "its PE32 image (section at 0x18) is for X64 (0x8664), but " + Pei +
           " runs IA-32 (0x14C) code"},
      {"IA-32 TE into X64",
       IMAGE_FILE_MACHINE_X64,
       {TePeimFile(NEW_FILE_A)},
       "is for IA-32 (0x14C), but " + Pei + " runs X64 (0x8664) code (" + Core + ")"},
      {"ARM TE into AArch64",
       IMAGE_FILE_MACHINE_ARM64,
       {TePeimFileFor(NEW_FILE_A, IMAGE_FILE_MACHINE_ARMTHUMB_MIXED)},
       "is for ARM (0x1C2), but " + Pei + " runs AArch64 (0xAA64) code"},
      {"AArch64 TE in an uncompressed section into IA-32",
       0,
       {WrappedTePeimFile(IMAGE_FILE_MACHINE_ARM64, Uncompressed)},
       "its TE image (inside the section at 0x20) is for AArch64 (0xAA64), but " + Pei},
      {"AArch64 TE in LZMA in a plain GUID-defined section into IA-32",
       0,
       {WrappedTePeimFile(IMAGE_FILE_MACHINE_ARM64,
                          [](const Bytes &Te) { return Guided(Lzma(Te), 0x0002); })},
       "its TE image (inside the section at 0x20) is for AArch64 (0xAA64), but " + Pei},
      {"IA-32 TE in LZMA into X64",
       IMAGE_FILE_MACHINE_X64,
       {WrappedTePeimFile(IMAGE_FILE_MACHINE_I386, Lzma)},
       "its TE image (inside the section at 0x20) is for IA-32 (0x14C), but " + Pei},
      {"IA-32 TE in an uncompressed section into IA-32",
       0,
       {WrappedTePeimFile(IMAGE_FILE_MACHINE_I386, Uncompressed)},
       ""},
      {"X64 PE32+ into X64", IMAGE_FILE_MACHINE_X64, {X64File}, ""},
      {"no image into X64", IMAGE_FILE_MACHINE_X64, {RawDataFile(NEW_FILE_A, 8)}, ""},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    NestedImage Fixture;
    Fixture.PeiCorePe32PlusMachine = Case.CoreMachine;
    Fixture.Build();
    const Inserted Result = Insert(Fixture.Image, Case.Files);
    if (!Case.Expected.empty()) {
      EXPECT_FALSE(Result.Ok);
      EXPECT_EQ(Result.Output, Bytes{0xEE});
      EXPECT_NE(Result.Error.find(Case.Expected), std::string::npos) << Result.Error;
      continue;
    }
    ASSERT_TRUE(Result.Ok) << Result.Error;
    ASSERT_TRUE(Result.Report.HasRunAddress);
    EXPECT_EQ(Result.Report.RunAddress, NestedImage::RUN_BASE);
    EXPECT_NE(Result.Report.RunAddressSource.find(Case.CoreMachine != 0 ? "PE32+ ImageBase"
                                                                        : "TE ImageBase"),
              std::string::npos)
        << Result.Report.RunAddressSource;
  }
}

// A file whose alignment the volume cannot keep, or whose header form its file system does
// not allow, is refused with the rule; at the volume's own alignment it goes in.
TEST(VolumeEditor, InsertFiles_AlignmentOrHeaderTheVolumeForbids_RefusedNamingTheRule) {
  const std::string Pei = "volume " + GuidToString(PEI_VOLUME);
  // 0xFFFFFF bytes of raw data: a file only a large-file header can hold.
  const Bytes Huge = BuildFileFromSections(NEW_FILE_B, EFI_FV_FILETYPE_FREEFORM, 0,
                                           {BuildSection(EFI_SECTION_RAW, Bytes(0xFFFFFF))});
  ASSERT_EQ(Huge[19] & FFS_ATTRIB_LARGE_FILE, FFS_ATTRIB_LARGE_FILE);
  struct CASE {
    const char *Name;
    uint32_t VolumeAlignmentBits; // attributes bits 16..20
    bool Ffs3;
    Bytes File;
    std::string Expected; // empty: inserted
  };
  const CASE Cases[] = {
      {"4 KiB into a 16-byte volume", 4, false, RawDataFile(NEW_FILE_A, 8, 5 << 3),
       "FFS file #1 (" + GuidToString(NEW_FILE_A) +
           "): asks for its data aligned to 0x1000 bytes (attributes 0x28), more than the 0x10 "
           "bytes to which " +
           Pei + " is aligned (volume attributes 0x40C06)"},
      {"32 KiB into a 4 KiB volume", 12, false, RawDataFile(NEW_FILE_A, 8, 6 << 3),
       "aligned to 0x8000 bytes"},
      {"16 bytes into a 16-byte volume", 4, false, RawDataFile(NEW_FILE_A, 8, 1 << 3), ""},
      {"8 bytes into a 1-byte volume", 0, false, RawDataFile(NEW_FILE_A, 8), ""},
      {"large file into FFS2", 16, false, Huge,
       "a file of 0x1000027 bytes needs a large-file header, which " + Pei +
           " does not allow: its file system is FFS2"},
      {"large file into FFS3", 16, true, Huge, "no room"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    NestedImage Fixture;
    Fixture.PeiAttributes = 0x00000C06 | (Case.VolumeAlignmentBits << 16);
    Fixture.PeiFfs3 = Case.Ffs3;
    Fixture.Build();
    const Inserted Result = Insert(Fixture.Image, {Case.File});
    if (Case.Expected.empty()) {
      EXPECT_TRUE(Result.Ok) << Result.Error;
      continue;
    }
    EXPECT_FALSE(Result.Ok);
    EXPECT_EQ(Result.Output, Bytes{0xEE});
    EXPECT_NE(Result.Error.find(Case.Expected), std::string::npos) << Result.Error;
  }
}

// An input that is not an FFS file says what it is; one with a bad checksum names both values.
TEST(VolumeEditor, InsertFiles_InputNotAnFfsFileOrBadChecksum_SaysWhatItIs) {
  NestedImage Fixture;
  Fixture.Build();
  const Bytes Good = TePeimFile(NEW_FILE_A);
  const std::string Named = "FFS file #1 (" + GuidToString(NEW_FILE_A) + ")";
  auto Changed = [&](const std::function<void(Bytes &)> &Change) {
    Bytes File = Good;
    Change(File);
    return File;
  };
  Bytes Noise(4096);
  uint32_t State = 7;
  for (uint8_t &Byte : Noise) {
    State = State * 1103515245u + 12345u;
    Byte = static_cast<uint8_t>(State >> 16);
  }
  PeFixture Pe;
  const uint8_t HeaderSum = Good[16];
  const uint8_t DataSum = Good[17];
  struct CASE {
    const char *Name;
    Bytes File;
    std::string Expected;
  };
  const CASE Cases[] = {
      {"empty", {}, "FFS file #1 is empty, not an FFS file"},
      {"too short", Bytes(10, 0), "FFS file #1 holds 10 bytes, fewer than the 24 of an FFS file"},
      {"TE image", Pe.BuildTe(), "FFS file #1 is a TE image (\"VZ\"), not an FFS file"},
      {"PE image", Pe.Build(), "FFS file #1 is a PE image (\"MZ\"), not an FFS file"},
      {"volume", Fixture.PeiVolume, "FFS file #1 is a firmware volume (\"_FVH\"), not an FFS"},
      {"random bytes", Noise, "FFS file #1 is not an FFS file: the size its header would give"},
      {"header checksum", Changed([](Bytes &F) { F[16] ^= 0x01; }),
       Named + ": bad header checksum: stored " + Hex(HeaderSum ^ 0x01) + ", computed " +
           Hex(HeaderSum)},
      {"data checksum", Changed([](Bytes &F) { F.back() += 1; }),
       Named + ": bad data checksum: stored " + Hex(DataSum) + ", computed " +
           Hex(static_cast<uint8_t>(DataSum - 1))},
      {"size field", Changed([](Bytes &F) { F[20] += 8, F[16] -= 8; }),
       Named + ": size field " + Hex(Good.size() + 8) + " differs from its " + Hex(Good.size()) +
           " bytes"},
      {"state", Changed([](Bytes &F) { F[23] = 0xFC; }),
       Named + ": state 0xFC is not a complete file"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const Inserted Result = Insert(Fixture.Image, {Case.File});
    EXPECT_FALSE(Result.Ok);
    EXPECT_NE(Result.Error.find(Case.Expected), std::string::npos) << Result.Error;
  }
}

// Malformed images: each refused with a message naming the place, never a crash.
TEST(VolumeEditor, InsertFiles_MalformedImages_AreRefusedNamingThePlace) {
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
  struct CASE {
    const char *Name;
    std::function<void(Bytes &)> Mutate;
    std::vector<std::string> Expected;
  };
  const CASE Cases[] = {
      {"image shorter than a volume header", [](Bytes &I) { I.resize(40); }, {"no firmware volume"}},
      {"image cut inside the main volume", [](Bytes &I) { I.resize(0x1000); },
       {"volume at 0x0", "length 0x8000 runs past the end (0x1000 bytes left)"}},
      {"image cut inside the second volume",
       [&](Bytes &I) { I.resize(Fixture.MainLength + 0x800); },
       {"volume at 0x8000", "runs past the end"}},
      {"volume header checksum", [](Bytes &I) { I[56] ^= 1; }, {"volume at 0x0", "bad volume header checksum"}},
      {"file header checksum", [&](Bytes &I) { I[FvFile.Offset + 16] ^= 1; },
       {"file at 0x60", GuidToString(FV_IMAGE_FILE), "bad header checksum"}},
      {"file data checksum", [&](Bytes &I) { I[PayloadAt + 40] ^= 1; },
       {"file at 0x60", "bad data checksum"}},
      {"file length past the volume's end", [&](Bytes &I) { I[FvFile.Offset + 22] = 0x10; },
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
  for (const CASE &Case : Cases) {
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

TEST(VolumeEditor, InsertFiles_EveryTruncationAndByteFlip_RefusedOrValid) {
  NestedImage Fixture;
  Fixture.Build();
  const Bytes File = TePeimFile(NEW_FILE_A);
  auto Check = [&](const Bytes &Image, const std::string &What) {
    const Inserted Result = Insert(Image, {File}, true);
    if (Result.Ok) {
      EXPECT_EQ(Result.Output.size(), Image.size()) << What;
      std::vector<ImageVolume> Volumes;
      std::string Error;
      EXPECT_TRUE(ReadFirmwareImage(Result.Output, Volumes, Error)) << What << ": " << Error;
    } else {
      EXPECT_FALSE(Result.Error.empty()) << What;
    }
  };
  for (size_t Size = 0; Size < Fixture.Image.size(); Size += 24) {
    Check(Bytes(Fixture.Image.begin(), Fixture.Image.begin() + Size), "cut at " + std::to_string(Size));
  }
  // Every byte of the headers and the compressed section.
  const uint32_t End = Volume(Fixture.Image, MAIN_VOLUME).View.Files[0].End();
  for (uint32_t At = 0; At < End; At += (At < 0x120 ? 1 : 29)) {
    Bytes Image = Fixture.Image;
    Image[At] ^= 0x40;
    Check(Image, "flip at " + std::to_string(At));
  }
}

} // namespace
} // namespace kov::image::test
