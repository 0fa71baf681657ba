// Inserting files (Insert.h) into a small image laid out like a real one
// (NestedImageFixture.h): where inserted files land, the TE rebase, the apriori file, the
// choice of the volume, and the refusals that name the volume and the sizes.
#include "tests/host/volume/VolumeTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace kov::image::test {
namespace {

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

TEST(Insert, InsertFiles_WithApriori_PlacesRebasesListsAndRefitsEverything) {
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
    EXPECT_EQ(
        Get32(Bytes(After.Data.begin() + Section.BodyOffset(), After.Data.begin() + Section.End()),
              Field) -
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
  EXPECT_TRUE(
      std::equal(Fixture.Image.begin(), Fixture.Image.begin() + 0x60, Result.Output.begin()));
  EXPECT_TRUE(std::equal(Fixture.Image.begin() + Fixture.MainLength, Fixture.Image.end(),
                         Result.Output.begin() + Fixture.MainLength));
  ASSERT_EQ(Result.Report.Repacked.size(), 1u);
  EXPECT_EQ(Volume(Result.Output, MAIN_VOLUME).View.Files[0].Size,
            Volume(Fixture.Image, MAIN_VOLUME).View.Files[0].Size -
                Result.Report.Repacked[0].OldSize + Result.Report.Repacked[0].NewSize);

  // The result is a valid input: a name it now holds is refused.
  const Inserted Again = Insert(Result.Output, {RawDataFile(NEW_FILE_A, 8)});
  EXPECT_FALSE(Again.Ok);
  EXPECT_NE(Again.Error.find("already holds a file " + GuidToString(NEW_FILE_A)), std::string::npos)
      << Again.Error;
}

TEST(Insert, InsertFiles_VolumeChoiceAndAprioriCreation) {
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
  ASSERT_TRUE(BuildNamedVolume(
      MAIN_VOLUME, 0x8000,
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
  EXPECT_EQ(Result.Report.AprioriEntries, 2u);
  Bytes Expected = GuidBytes(NEW_FILE_A);
  const Bytes B = GuidBytes(NEW_FILE_B);
  Expected.insert(Expected.end(), B.begin(), B.end());
  EXPECT_EQ(AprioriList(Volume(Result.Output, PEI_VOLUME)), Expected);
}

TEST(Insert, InsertFiles_AprioriGrowth_FillsTheSlotWithoutMovingAFile) {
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

TEST(Insert, InsertFiles_AprioriForms_GrownOrRefusedNamingTheSection) {
  // The list is the first raw section, whatever comes before it; after it only the version
  // section that fills a slot may follow. An apriori file that is the last file grows into the
  // free space, and the inserted files go after it.
  const Bytes Peim = GuidBytes(PEIM_FILE);
  const Bytes Ui = BuildSection(EFI_SECTION_USER_INTERFACE, UserInterfaceString("Apriori"));
  const Bytes List = BuildSection(EFI_SECTION_RAW, Peim);
  const std::string At = ": apriori file at 0x60: ";
  struct Row {
    const char *Name;
    std::vector<Bytes> Sections;
    bool Last;
    std::string Expected; // empty: grown
    uint32_t PadSize = 0x40;
  };
  const Row Cases[] = {
      {"list after a name section", {Ui, List}, false, ""},
      {"list followed by its version filler",
       {List, BuildSection(EFI_SECTION_VERSION, Bytes(6, 0))},
       false,
       ""},
      {"last file", {}, true, ""},
      {"a slot that keeps room for a bare pad file", {}, false, "", 0x38},
      {"last file, list after a name section", {Ui, List}, true, ""},
      {"no raw section", {Ui}, false, At + "it has no raw section of file names"},
      {"a name section after the list",
       {List, Ui},
       false,
       At + "a section of type 0x15 follows its list of file names"},
      {"a second raw section after the list",
       {List, BuildSection(EFI_SECTION_RAW, GuidBytes(SEC_FILE))},
       false,
       At + "a section of type 0x19 follows its list of file names"},
      {"a section that runs past the file's end",
       {[&] {
         Bytes Cut = List;
         Cut[0] = static_cast<uint8_t>(Cut[0] + 8);
         return Cut;
       }()},
       false,
       At + "section of type 0x19 at 0x18"},
      {"a list that is not whole GUIDs",
       {BuildSection(EFI_SECTION_RAW, Bytes(20, 0x33))},
       false,
       At + "its list of 20 bytes is not a whole number of GUIDs"},
  };
  for (const Row &Case : Cases) {
    NestedImage Fixture;
    Fixture.AprioriSections = Case.Sections;
    Fixture.AprioriLast = Case.Last;
    Fixture.PadSize = Case.PadSize;
    Fixture.Build();
    const ImageVolume Before = Volume(Fixture.Image, PEI_VOLUME);
    const Inserted Result =
        Insert(Fixture.Image, {RawDataFile(NEW_FILE_A, 8), RawDataFile(NEW_FILE_B, 8)}, true);
    if (!Case.Expected.empty()) {
      EXPECT_FALSE(Result.Ok) << Case.Name;
      EXPECT_EQ(Result.Output, Bytes{0xEE}) << Case.Name;
      EXPECT_NE(Result.Error.find("volume " + GuidToString(PEI_VOLUME) + Case.Expected),
                std::string::npos)
          << Case.Name << ": " << Result.Error;
      continue;
    }
    ASSERT_TRUE(Result.Ok) << Case.Name << ": " << Result.Error;
    const ImageVolume After = Volume(Result.Output, PEI_VOLUME);
    Bytes Expected = Peim;
    for (const EFI_GUID &Name : {NEW_FILE_A, NEW_FILE_B}) {
      const Bytes Guid = GuidBytes(Name);
      Expected.insert(Expected.end(), Guid.begin(), Guid.end());
    }
    EXPECT_EQ(AprioriList(After), Expected) << Case.Name;
    EXPECT_EQ(Result.Report.AprioriEntries, 3u) << Case.Name;
    EXPECT_FALSE(Result.Report.AprioriCreated) << Case.Name;
    const FileView *OldApriori = Before.View.FindLiveFile(PEI_APRIORI_FILE_GUID);
    const FileView *Apriori = After.View.FindLiveFile(PEI_APRIORI_FILE_GUID);
    ASSERT_NE(Apriori, nullptr) << Case.Name;
    EXPECT_EQ(Apriori->Offset, OldApriori->Offset) << Case.Name;
    // The sections before the list are kept as they were.
    const std::vector<SectionView> Sections = SectionsOf(After, *Apriori);
    if (!Case.Sections.empty() && Case.Sections[0] == Ui) {
      ASSERT_FALSE(Sections.empty()) << Case.Name;
      EXPECT_EQ(
          Bytes(After.Data.begin() + Sections[0].Offset, After.Data.begin() + Sections[0].End()),
          Ui)
          << Case.Name;
    }
    // The list ends the file (an old version filler is dropped), and the rest of its slot is
    // one pad file or nothing.
    ASSERT_FALSE(Sections.empty()) << Case.Name;
    EXPECT_EQ(Sections.back().Type, EFI_SECTION_RAW) << Case.Name;
    if (!Case.Last) {
      const uint32_t Limit = After.View.FindLiveFile(PEI_CORE_FILE)->Offset;
      const uint32_t Gap = Limit - Align8(Apriori->End());
      if (Gap != 0) {
        const FileView *Pad = nullptr;
        for (const FileView &File : After.View.Files) {
          Pad = File.Offset == Align8(Apriori->End()) ? &File : Pad;
        }
        ASSERT_NE(Pad, nullptr) << Case.Name;
        EXPECT_EQ(Pad->Type, EFI_FV_FILETYPE_FFS_PAD) << Case.Name;
        EXPECT_EQ(Pad->End(), Limit) << Case.Name;
      }
    }
    // Every file before the apriori file's slot stays where it was; the inserted ones follow
    // the last file, which is the grown apriori file when it was last.
    for (const FileView &File : Before.View.Files) {
      if (File.Live && File.Type != EFI_FV_FILETYPE_FFS_PAD) {
        const FileView *Now = After.View.FindLiveFile(File.Name);
        ASSERT_NE(Now, nullptr) << Case.Name;
        EXPECT_EQ(Now->Offset, File.Offset) << Case.Name;
      }
    }
    ASSERT_EQ(Result.Report.Files.size(), 2u) << Case.Name;
    EXPECT_TRUE(GuidEqual(Result.Report.Files[0].Name, NEW_FILE_A)) << Case.Name;
    EXPECT_TRUE(GuidEqual(Result.Report.Files[1].Name, NEW_FILE_B)) << Case.Name;
    const uint32_t FirstNew = Result.Report.Files[0].Offset;
    EXPECT_EQ(FirstNew, Case.Last ? Align8(Apriori->End()) : Before.View.FreeOffset) << Case.Name;
    const uint32_t End = Result.Report.Files[1].Offset + Result.Report.Files[1].Size;
    EXPECT_EQ(Result.Report.Files[1].Offset, Align8(FirstNew + Result.Report.Files[0].Size))
        << Case.Name;
    EXPECT_EQ(After.View.FreeOffset, Align8(End)) << Case.Name;
    EXPECT_EQ(Result.Report.FreeBefore, NestedImage::PEI_LENGTH - Before.View.FreeOffset)
        << Case.Name;
    EXPECT_EQ(Result.Report.FreeAfter, NestedImage::PEI_LENGTH - End) << Case.Name;
  }
}

TEST(Insert, InsertFiles_DataAlignment_HonouredWithPadFilesAndNothingMoved) {
  struct Row {
    uint8_t Attributes;
    uint32_t Alignment;
  };
  // A leading file of two sizes puts the free space at both multiples of 8 modulo 16: with an
  // alignment of 16 the place is then right there or after a gap of 24 bytes (a bare pad file).
  for (const Row &Case : {Row{0x08, 16}, Row{0x18, 512}, Row{0x28, 4096}}) {
    for (uint32_t Lead = 0x20; Lead <= 0x28; Lead += 8) {
      NestedImage Fixture;
      Fixture.Build();
      const Inserted Result =
          Insert(Fixture.Image,
                 {RawDataFile(NEW_FILE_B, Lead), RawDataFile(NEW_FILE_A, 0x30, Case.Attributes)});
      ASSERT_TRUE(Result.Ok) << Result.Error;
      const ImageVolume After = Volume(Result.Output, PEI_VOLUME);
      const FileView *A = After.View.FindLiveFile(NEW_FILE_A);
      ASSERT_NE(A, nullptr);
      EXPECT_EQ(A->DataOffset() % Case.Alignment, 0u) << Case.Alignment;
      // The gap before it, if any, is one pad file, so the files still follow one another.
      const FileView &Previous = After.View.Files[After.View.Files.size() - 2];
      EXPECT_EQ(Align8(Previous.End()), A->Offset);
      // And it is the first place: no smaller gap (none, or room for a pad file) is aligned.
      const uint32_t Start = Align8(After.View.FindLiveFile(NEW_FILE_B)->End());
      for (uint32_t Gap = 0; Start + Gap < A->Offset; Gap += 8) {
        EXPECT_FALSE((Gap == 0 || Gap >= FFS_FILE_HEADER_SIZE) &&
                     (Start + Gap + FFS_FILE_HEADER_SIZE) % Case.Alignment == 0)
            << Case.Alignment << " " << Lead << ": a gap of " << Gap << " fits";
      }
    }
  }
  // A file that fills the volume to its last byte fits; one byte more does not.
  {
    NestedImage Fixture;
    Fixture.Build();
    const uint32_t Room =
        NestedImage::PEI_LENGTH - Volume(Fixture.Image, PEI_VOLUME).View.FreeOffset;
    Inserted Result = Insert(Fixture.Image, {RawDataFile(NEW_FILE_A, Room - 28)});
    ASSERT_TRUE(Result.Ok) << Result.Error;
    EXPECT_EQ(Result.Report.FreeAfter, 0u);
    EXPECT_EQ(Volume(Result.Output, PEI_VOLUME).View.FindLiveFile(NEW_FILE_A)->End(),
              NestedImage::PEI_LENGTH);
    Result = Insert(Fixture.Image, {RawDataFile(NEW_FILE_A, Room - 27)});
    EXPECT_FALSE(Result.Ok);
    EXPECT_NE(Result.Error.find("no room"), std::string::npos) << Result.Error;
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

TEST(Insert, InsertFiles_ExtendedSizeForms_AreReadAndRebased) {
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
  ASSERT_TRUE(
      ParseSectionStream(Guided.data(), 0, 0, static_cast<uint32_t>(Guided.size()), Read, Error))
      << Error;
  ASSERT_EQ(Read.size(), 1u);
  EXPECT_EQ(Read[0].Type, EFI_SECTION_GUID_DEFINED);
  EXPECT_EQ(Read[0].HeaderSize, 8u);
  EXPECT_EQ(Read[0].DataOffset, 8u + 20u);
  EXPECT_EQ(Guided[Read[0].DataOffset], 0x3C);
  EXPECT_EQ(Guided[Read[0].DataOffset - 1], 0xA5);
  // One byte smaller keeps the short form.
  const Bytes Short = BuildGuidDefinedSection(GuidHeader, Bytes(0xFFFFFF - 25, 0x3C));
  ASSERT_TRUE(
      ParseSectionStream(Short.data(), 0, 0, static_cast<uint32_t>(Short.size()), Read, Error));
  EXPECT_EQ(Read[0].HeaderSize, 4u);
  EXPECT_EQ(Read[0].DataOffset, 24u);
}

// Options and inputs the editor must refuse, naming the volume and the sizes, writing nothing.
TEST(Insert, InsertFiles_Refusals_NameTheVolumeAndSizes) {
  NestedImage Tight;
  Tight.Build();
  // A main volume with just room for its file: any growth of the compressed payload fails.
  Tight.MainLength = Align8(Volume(Tight.Image, MAIN_VOLUME).View.Files[0].End() + 0x18);
  Tight.Build();
  const std::string Pei = "volume " + GuidToString(PEI_VOLUME);
  struct Row {
    const char *Name;
    std::function<void(NestedImage &)> Setup;
    std::vector<Bytes> Files;
    bool Apriori;
    std::optional<EFI_GUID> Target;
    std::vector<std::string> Expected;
    std::vector<std::string> Absent = {};
  };
  const Row Cases[] = {
      {"name already in the volume",
       nullptr,
       {RawDataFile(PEIM_FILE, 8)},
       false,
       std::nullopt,
       {Pei, "already holds a file " + GuidToString(PEIM_FILE), "0x4000 bytes"}},
      {"two inputs of one name",
       nullptr,
       {RawDataFile(NEW_FILE_A, 8), TePeimFile(NEW_FILE_A)},
       false,
       std::nullopt,
       {"#1 and #2 are both named " + GuidToString(NEW_FILE_A)}},
      {"volume not found",
       nullptr,
       {RawDataFile(NEW_FILE_A, 8)},
       false,
       NEW_FILE_B,
       {"volume not found", GuidToString(NEW_FILE_B)}},
      {"no room",
       nullptr,
       {RawDataFile(NEW_FILE_A, 0x4000)},
       false,
       std::nullopt,
       {"no room", Pei, "bytes free from", "needs 0x401C bytes"},
       {"pad files"}},
      {"apriori without a pad after it",
       [](NestedImage &F) { F.PadSize = 0; },
       {RawDataFile(NEW_FILE_A, 8)},
       true,
       std::nullopt,
       {Pei, "apriori file at 0x60", "from 0x2C to 0x3C bytes runs past", "never moved"},
       {"pad files", "its room is"}},
      {"apriori with the pad taken by others",
       [](NestedImage &F) { F.PadSize = 0x20; },
       {RawDataFile(NEW_FILE_A, 8), RawDataFile(NEW_FILE_B, 8), TePeimFile(PEI_VOLUME)},
       true,
       std::nullopt,
       {Pei, "from 0x2C to 0x5C bytes runs past 0xB0 (the next file)"}},
      {"no room for a new apriori file",
       [](NestedImage &F) {
         F.WithApriori = false;
         F.Build();
         F.Filler.resize(F.Filler.size() + NestedImage::PEI_LENGTH -
                         Volume(F.Image, PEI_VOLUME).View.FreeOffset);
         F.Build();
       },
       {RawDataFile(NEW_FILE_A, 8)},
       true,
       std::nullopt,
       {Pei, "has no apriori file and no room for one"}},
      {"compressed payload no longer fits",
       [&](NestedImage &F) { F = Tight; },
       {RawDataFile(NEW_FILE_A, 0x400)},
       false,
       std::nullopt,
       {"compressed payload no longer fits", "volume " + GuidToString(MAIN_VOLUME), "grows from"}},
      {"a TE image whose relocations cannot be applied",
       nullptr,
       {[] {
         PeFixture Pe;
         Pe.Relocations[0] = static_cast<uint16_t>(0xA000 | PeFixture::FIXUP_TEXT_1);
         return BuildFileFromSections(NEW_FILE_A, EFI_FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM,
                                      {BuildSection(EFI_SECTION_TE, Pe.BuildTe())});
       }()},
       false,
       std::nullopt,
       {"file " + GuidToString(NEW_FILE_A) + ": TE section at 0x18: relocation type 10"}},
      {"a DXE driver and no volume holding a DXE core",
       nullptr,
       {DxeDriverFile(NEW_FILE_A)},
       false,
       std::nullopt,
       {"volume not found", "a volume holding a DXE core (file type 0x05)"}},
      {"a PEIM and a DXE driver under different compressed sections",
       [](NestedImage &F) { F.DxeCoreInSec = true; },
       {TePeimFile(NEW_FILE_A), DxeDriverFile(NEW_FILE_B)},
       true,
       std::nullopt,
       {Pei + " and volume " + GuidToString(SEC_VOLUME), "under different compressed sections"}},
      {"no files", nullptr, {}, false, std::nullopt, {"no FFS file"}},
      {"not an FFS file", nullptr, {Bytes(10, 0)}, false, std::nullopt, {"FFS file #1"}},
  };
  for (const Row &Case : Cases) {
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
    for (const std::string &Absent : Case.Absent) {
      EXPECT_EQ(Result.Error.find(Absent), std::string::npos)
          << Case.Name << ": '" << Absent << "' in: " << Result.Error;
    }
  }
}

// A DXE driver goes to the volume holding the DXE core (here a top-level one), the other files to
// the PEI volume unless a volume is named; the report lists each volume with its files.
TEST(Insert, InsertFiles_DxeDriver_GoesToTheVolumeOfTheDxeCore) {
  NestedImage Fixture;
  Fixture.DxeCoreInSec = true;
  Fixture.Build();
  const Bytes Driver = DxeDriverFile(NEW_FILE_B);
  const Inserted Alone = Insert(Fixture.Image, {Driver});
  ASSERT_TRUE(Alone.Ok) << Alone.Error;
  EXPECT_EQ(Alone.Report.Volume, "volume " + GuidToString(SEC_VOLUME));
  EXPECT_TRUE(Alone.Report.Others.empty());
  EXPECT_TRUE(Alone.Report.Repacked.empty());
  const ImageVolume Sec = Volume(Alone.Output, SEC_VOLUME);
  const FileView *Placed = Sec.View.FindLiveFile(NEW_FILE_B);
  ASSERT_NE(Placed, nullptr);
  EXPECT_EQ(Placed->Type, EFI_FV_FILETYPE_DRIVER);
  EXPECT_TRUE(std::equal(Driver.begin(), Driver.end(), Sec.Data.begin() + Placed->Offset));
  EXPECT_EQ(Volume(Alone.Output, PEI_VOLUME).Data, Volume(Fixture.Image, PEI_VOLUME).Data);

  const Inserted Named =
      Insert(Fixture.Image, {Driver, RawDataFile(NEW_FILE_A, 8)}, false, PEI_VOLUME);
  ASSERT_TRUE(Named.Ok) << Named.Error;
  EXPECT_TRUE(Named.Report.Others.empty());
  ASSERT_EQ(Named.Report.Files.size(), 2u);
  EXPECT_NE(Volume(Named.Output, PEI_VOLUME).View.FindLiveFile(NEW_FILE_B), nullptr);
  EXPECT_EQ(Volume(Named.Output, SEC_VOLUME).Data, Volume(Fixture.Image, SEC_VOLUME).Data);

  // Both phases at once, the PEI volume under no compressed section: each volume's report
  // lists its own files by their place among the inputs; a report given again starts afresh.
  NestedImage Plain;
  Plain.DxeCoreInSec = true;
  Plain.Compressed = false;
  Plain.Build();
  InsertOptions Options;
  Options.LzmaPreset = 0;
  InsertReport Report;
  for (int Run = 0; Run < 2; ++Run) {
    SCOPED_TRACE(Run);
    Bytes Output;
    std::string Error;
    ASSERT_TRUE(
        InsertFiles(Plain.Image, {Driver, RawDataFile(NEW_FILE_A, 8)}, Options, Output, Report, Error))
        << Error;
    EXPECT_EQ(Report.Volume, "volume " + GuidToString(PEI_VOLUME));
    EXPECT_EQ(Report.VolumeLength, NestedImage::PEI_LENGTH);
    EXPECT_NE(Report.Where.find(GuidToString(FV_IMAGE_FILE)), std::string::npos) << Report.Where;
    ASSERT_EQ(Report.Files.size(), 1u);
    EXPECT_EQ(Report.Files[0].Input, 1u);
    ASSERT_EQ(Report.Others.size(), 1u);
    EXPECT_EQ(Report.Others[0].Volume, "volume " + GuidToString(SEC_VOLUME));
    ASSERT_EQ(Report.Others[0].Files.size(), 1u);
    EXPECT_EQ(Report.Others[0].Files[0].Input, 0u);
    EXPECT_TRUE(Report.Repacked.empty());
    EXPECT_NE(Volume(Output, PEI_VOLUME).View.FindLiveFile(NEW_FILE_A), nullptr);
    EXPECT_NE(Volume(Output, SEC_VOLUME).View.FindLiveFile(NEW_FILE_B), nullptr);
  }
}

// Both phases' volumes under one LZMA section, the DXE volume inside a checksummed file of a
// volume in the unpacked stream: the one repacking serves both, and the file between the DXE
// volume and the LZMA section has its checksum made right for the driver placed in it.
TEST(Insert, InsertFiles_BothPhasesUnderOneLzmaSection_FilesBetweenChecksummed) {
  constexpr EFI_GUID MIDDLE_VOLUME = {0x99999999, 0x0009, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x09}};
  constexpr EFI_GUID DXE_FV_FILE = {0x99999999, 0x0019, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x19}};
  NestedImage Fixture;
  Fixture.Build();
  std::string Error;
  Bytes Dxe;
  ASSERT_TRUE(BuildNamedVolume(
      SEC_VOLUME, 0x1000,
      {BuildFileFromSections(DXE_CORE_FILE, EFI_FV_FILETYPE_DXE_CORE, 0,
                             {BuildSection(EFI_SECTION_RAW, Bytes(0x20, 0xD5))})},
      Dxe, Error))
      << Error;
  // The raw section of 20 bytes keeps the DXE volume 8-byte aligned after the 24-byte header.
  const Bytes DxeFile = BuildFileFromSections(
      DXE_FV_FILE, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, FFS_ATTRIB_CHECKSUM,
      {BuildSection(EFI_SECTION_RAW, Bytes(0x10, 0x11)),
       BuildSection(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Dxe)});
  Bytes Middle;
  ASSERT_TRUE(BuildNamedVolume(MIDDLE_VOLUME, 0x1800, {DxeFile}, Middle, Error)) << Error;
  Bytes Stream = Fixture.Stream;
  const Bytes Spacer = BuildSection(EFI_SECTION_RAW, {}); // the middle volume 8-byte aligned
  const Bytes MiddleSection = BuildSection(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Middle);
  Stream.insert(Stream.end(), Spacer.begin(), Spacer.end());
  Stream.insert(Stream.end(), MiddleSection.begin(), MiddleSection.end());
  Bytes Lzma;
  ASSERT_TRUE(BuildLzmaSection(Stream, 0, Lzma, Error)) << Error;
  Bytes Image;
  ASSERT_TRUE(BuildNamedVolume(MAIN_VOLUME, Fixture.MainLength,
                               {BuildFileFromSections(FV_IMAGE_FILE,
                                                      EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                                                      FFS_ATTRIB_CHECKSUM, {Lzma})},
                               Image, Error))
      << Error;
  ASSERT_EQ(ReadAll(Image).size(), 4u);

  const Inserted Result = Insert(Image, {RawDataFile(NEW_FILE_A, 8), DxeDriverFile(NEW_FILE_B)});
  ASSERT_TRUE(Result.Ok) << Result.Error;
  EXPECT_EQ(Result.Report.Repacked.size(), 1u);
  ASSERT_EQ(Result.Report.Others.size(), 1u);
  EXPECT_EQ(Result.Report.Others[0].Volume, "volume " + GuidToString(SEC_VOLUME));
  std::vector<ImageVolume> Volumes;
  ASSERT_TRUE(ReadFirmwareImage(Result.Output, Volumes, Error)) << Error;
  EXPECT_NE(Volume(Result.Output, PEI_VOLUME).View.FindLiveFile(NEW_FILE_A), nullptr);
  EXPECT_NE(Volume(Result.Output, SEC_VOLUME).View.FindLiveFile(NEW_FILE_B), nullptr);
}

// The processors of the DXE phase's code, read in the volume holding the DXE core; an image
// without a DXE core gives none, with the reason.
TEST(Insert, DxePhaseMachines_ReadInTheVolumeOfTheDxeCore) {
  NestedImage Fixture;
  Fixture.DxeCoreInSec = true;
  Fixture.Build();
  const Inserted With = Insert(Fixture.Image, {DxeDriverFile(NEW_FILE_B)});
  ASSERT_TRUE(With.Ok) << With.Error;
  std::vector<uint16_t> Machines;
  std::string Error;
  ASSERT_TRUE(DxePhaseMachines(With.Output, Machines, Error)) << Error;
  EXPECT_EQ(Machines, std::vector<uint16_t>{IMAGE_FILE_MACHINE_I386});
  NestedImage Without;
  Without.Build();
  EXPECT_FALSE(DxePhaseMachines(Without.Image, Machines, Error));
  EXPECT_NE(Error.find("a volume holding a DXE core (file type 0x05)"), std::string::npos) << Error;
  EXPECT_FALSE(DxePhaseMachines(Bytes(0x100, 0xFF), Machines, Error));
  EXPECT_NE(Error.find("no firmware volume"), std::string::npos) << Error;
}

// Files given names are named by them in the messages, a pair with its positions too.
TEST(Insert, NamedFiles_AreNamedInTheRefusals) {
  NestedImage Fixture;
  Fixture.Build();
  InsertOptions Options;
  Options.LzmaPreset = 0;
  Options.FileNames = {"a.ffs", "b.ffs"};
  Bytes Output;
  InsertReport Report;
  std::string Error;
  EXPECT_FALSE(InsertFiles(Fixture.Image, {Bytes(10, 0)}, Options, Output, Report, Error));
  EXPECT_EQ(Error.rfind("a.ffs holds 10 bytes", 0), 0u) << Error;
  EXPECT_FALSE(InsertFiles(Fixture.Image, {RawDataFile(NEW_FILE_A, 8), TePeimFile(NEW_FILE_A)},
                           Options, Output, Report, Error));
  EXPECT_NE(Error.find("a.ffs and b.ffs (FFS files #1 and #2) are both named " +
                       GuidToString(NEW_FILE_A)),
            std::string::npos)
      << Error;
  Options.FileNames = {"a.ffs"};
  EXPECT_FALSE(InsertFiles(Fixture.Image, {RawDataFile(NEW_FILE_A, 8), TePeimFile(NEW_FILE_A)},
                           Options, Output, Report, Error));
  EXPECT_NE(Error.find("FFS files #1 and #2 are both named"), std::string::npos) << Error;
  EXPECT_EQ(Error.find("a.ffs"), std::string::npos) << Error;
}

// A volume of erase byte 0x00: the files placed there, the apriori file created for them
// too, carry the state bits inverted, and read as live files.
TEST(Insert, InsertFiles_ErasePolarityZero_FilesStoredWithItsStates) {
  const Bytes Old = RawDataFile(PEIM_FILE, 0x20);
  Bytes Image;
  std::string Error;
  ASSERT_TRUE(BuildNamedVolume(PEI_VOLUME, 0x400, {Old}, Image, Error,
                               NAMED_VOLUME_ATTRIBUTES & ~EFI_FVB2_ERASE_POLARITY))
      << Error;
  const uint32_t First = NestedImage::PEI_FIRST_FILE;
  std::fill(Image.begin() + Align8(First + Old.size()), Image.end(), 0x00);
  Image[First + 23] = static_cast<uint8_t>(~Image[First + 23]);
  const Inserted Result = Insert(Image, {RawDataFile(NEW_FILE_A, 8)}, true, PEI_VOLUME);
  ASSERT_TRUE(Result.Ok) << Result.Error;
  EXPECT_TRUE(Result.Report.AprioriCreated);
  const ImageVolume After = Volume(Result.Output, PEI_VOLUME);
  EXPECT_EQ(After.View.Erase, 0x00);
  for (const EFI_GUID &Name : {PEI_APRIORI_FILE_GUID, NEW_FILE_A}) {
    const FileView *File = After.View.FindLiveFile(Name);
    ASSERT_NE(File, nullptr) << GuidToString(Name);
    EXPECT_EQ(File->State, static_cast<uint8_t>(~FFS_STATE_COMPLETE_POLARITY1))
        << GuidToString(Name);
  }
  for (uint32_t I = After.View.FreeOffset; I < After.View.Length; ++I) {
    ASSERT_EQ(After.Data[I], 0x00) << "free space at " << I;
  }
}

TEST(Insert, InsertFiles_EveryTruncationAndByteFlip_RefusedOrValid) {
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
    Check(Bytes(Fixture.Image.begin(), Fixture.Image.begin() + Size),
          "cut at " + std::to_string(Size));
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
