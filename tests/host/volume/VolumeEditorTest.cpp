// The nested-volume editor on a small image laid out like a real one (NestedImageFixture.h):
// reading through LZMA sections, the run address, where inserted files land, the TE rebase,
// the apriori file, the refit up to the image, and every refusal of input it cannot take.
#include "tests/host/volume/NestedImageFixture.h"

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

// The volumes read are the list's only entries; the nesting has a limit: an image whose
// volumes nest deeper is refused, naming the limit.
TEST(VolumeEditor, ReadFirmwareImage_NestedDeeperThanTheLimit_Refused) {
  NestedImage Fixture;
  Fixture.Build();
  std::vector<ImageVolume> Read(5);
  std::string Why;
  ASSERT_TRUE(ReadFirmwareImage(Fixture.Image, Read, Why)) << Why;
  EXPECT_EQ(Read.size(), 3u) << "the volumes read replace what the list held";
  for (uint32_t Depth : {1u, 2u}) {
    ReadLimits Limits;
    Limits.MaxDepth = Depth;
    std::vector<ImageVolume> Volumes;
    std::string Error;
    EXPECT_FALSE(ReadFirmwareImage(Fixture.Image, Volumes, Error, Limits));
    EXPECT_NE(Error.find("nest deeper than " + std::to_string(Depth)), std::string::npos) << Error;
  }
}

TEST(VolumeEditor, VolumeRunAddress_DerivedFromTheImageItself) {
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

TEST(VolumeEditor, InsertFiles_AprioriForms_GrownOrRefusedNamingTheSection) {
  // The list is the first raw section, whatever comes before it; after it only the version
  // section that fills a slot may follow. An apriori file that is the last file grows into the
  // free space, and the inserted files go after it.
  const Bytes Peim = GuidBytes(PEIM_FILE);
  const Bytes Ui = BuildSection(EFI_SECTION_USER_INTERFACE, UserInterfaceString("Apriori"));
  const Bytes List = BuildSection(EFI_SECTION_RAW, Peim);
  const std::string At = ": apriori file at 0x60: ";
  struct CASE {
    const char *Name;
    std::vector<Bytes> Sections;
    bool Last;
    std::string Expected; // empty: grown
    uint32_t PadSize = 0x40;
  };
  const CASE Cases[] = {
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
  for (const CASE &Case : Cases) {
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
  // A leading file of two sizes puts the free space at both multiples of 8 modulo 16: with an
  // alignment of 16 the place is then right there or after a gap of 24 bytes (a bare pad file).
  for (const CASE &Case : {CASE{0x08, 16}, CASE{0x18, 512}, CASE{0x28, 4096}}) {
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
       {"no room", Pei, "bytes free from", "needs 0x401C bytes"}},
      {"apriori without a pad after it",
       [](NestedImage &F) { F.PadSize = 0; },
       {RawDataFile(NEW_FILE_A, 8)},
       true,
       std::nullopt,
       {Pei, "apriori file at 0x60", "from 0x2C to 0x3C bytes runs past", "never moved"}},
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
TEST(VolumeEditor, InsertFiles_EnclosingLayers_RefitOrRefusedNamingThem) {
  // The fixture's image rebuilt with sections after the PEI volume's in the unpacked stream,
  // sections after the LZMA section in its file, files after that file in the main volume.
  struct LAYOUT {
    std::vector<Bytes> StreamAfter, FileAfter, MainAfter;
    uint32_t PeiNotErased = 0;     // an offset in the PEI volume's free space to set to 0
    bool Twice = false;            // the stream packed once more, in a stream of its own
    std::vector<Bytes> OuterAfter; // sections after the inner LZMA section in that stream
  };
  auto Build = [](const LAYOUT &Layout) {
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
  struct CASE {
    const char *Name;
    LAYOUT Layout;
    std::function<void(Bytes &)> Change;
    std::vector<std::string> Expected; // empty: inserted
  };
  const CASE Cases[] = {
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
  for (const CASE &Case : Cases) {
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

// ---- the parsers, on streams and headers made byte by byte --------------------------------

Bytes Sec(uint8_t Type, uint32_t Body, bool Extended = false) {
  Bytes Made;
  const uint32_t Size = Body + (Extended ? 8 : 4);
  const uint32_t Field = Extended ? 0xFFFFFF : Size;
  Made = {static_cast<uint8_t>(Field), static_cast<uint8_t>(Field >> 8),
          static_cast<uint8_t>(Field >> 16), Type};
  if (Extended) {
    for (int Shift = 0; Shift < 32; Shift += 8) {
      Made.push_back(static_cast<uint8_t>(Size >> Shift));
    }
  }
  Made.resize(Size, 0x33);
  return Made;
}

// A GUID-defined section with Body bytes after its 4-byte header (at least 20: the definition
// GUID, DataOffset, Attributes).
Bytes GuidSec(uint32_t Body, uint16_t DataOffset, uint16_t Attributes = 0x0001) {
  Bytes Made = Sec(EFI_SECTION_GUID_DEFINED, Body);
  for (uint32_t I = 0; I < 16 && 4 + I < Made.size(); ++I) {
    Made[4 + I] = static_cast<uint8_t>(0xA0 + I);
  }
  if (Made.size() >= 24) {
    Made[20] = static_cast<uint8_t>(DataOffset);
    Made[21] = static_cast<uint8_t>(DataOffset >> 8);
    Made[22] = static_cast<uint8_t>(Attributes);
    Made[23] = static_cast<uint8_t>(Attributes >> 8);
  }
  return Made;
}

Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes Made;
  for (const Bytes &Part : Parts) {
    Made.insert(Made.end(), Part.begin(), Part.end());
  }
  return Made;
}

// Sections start 4-byte aligned from the file's start, each inside the stream; an error
// names the offset (from the file's start) and the end.
TEST(VolumeEditorParse, ParseSectionStream_Bounds_AcceptedAndRefusedAtTheEdge) {
  struct Case {
    const char *Name;
    Bytes Stream;
    uint32_t Base;
    std::vector<std::pair<uint32_t, uint32_t>> Sections; // offset, size; empty: refused
    std::string Error;
  } Cases[] = {
      {"padding up to the end", Cat({Sec(0x19, 1), Bytes(3, 0)}), 0, {{0, 5}}, ""},
      {"an empty section ending the stream",
       Cat({Sec(0x19, 4), Sec(0x19, 0)}),
       0,
       {{0, 8}, {8, 4}},
       ""},
      {"alignment from the file's start",
       Cat({Bytes(1, 0), Sec(0x19, 1), Bytes(3, 0), Sec(0x15, 0)}),
       1,
       {{1, 5}, {9, 4}},
       ""},
      {"an extended header and nothing more", Sec(0x19, 0, true), 0, {{0, 8}}, ""},
      {"a header cut off",
       Cat({Sec(0x19, 0), Bytes{0x04, 0x00}}),
       0,
       {},
       "section header at 0x4 is cut off by the end at 0x6"},
      {"an extended header cut off",
       Bytes{0xFF, 0xFF, 0xFF, 0x19, 0x08, 0x00, 0x00},
       0,
       {},
       "extended section header at 0x0 is cut off"},
      {"a size below the header", Bytes{0x03, 0x00, 0x00, 0x19}, 0, {}, "size 0x3 runs past"},
      {"a size past the end", Cat({Sec(0x19, 4)}), 0, {}, ""},
      {"a GUID-defined header and nothing more", GuidSec(20, 24), 0, {{0, 24}}, ""},
      {"a GUID-defined section too short", GuidSec(19, 23), 0, {}, "too short for its header"},
      {"DataOffset inside the GUID header",
       GuidSec(24, 23),
       0,
       {},
       "DataOffset 0x17 lies outside the section (size 0x1C)"},
      {"DataOffset past the section", GuidSec(20, 25), 0, {}, "DataOffset 0x19 lies outside"},
  };
  // "a size past the end": the section claims one byte more than the stream holds.
  Cases[7].Stream[0] = 9;
  Cases[7].Error = "size 0x9 runs past the end at 0x8";
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Name);
    std::vector<SectionView> Sections = {SectionView()};
    std::string Error;
    const bool Parsed =
        ParseSectionStream(Entry.Stream.data(), Entry.Base, Entry.Base,
                           static_cast<uint32_t>(Entry.Stream.size()), Sections, Error);
    ASSERT_EQ(Parsed, !Entry.Sections.empty()) << Error;
    if (!Parsed) {
      EXPECT_NE(Error.find(Entry.Error), std::string::npos) << Error;
      continue;
    }
    ASSERT_EQ(Sections.size(), Entry.Sections.size());
    for (size_t I = 0; I < Sections.size(); ++I) {
      EXPECT_EQ(Sections[I].Offset, Entry.Sections[I].first);
      EXPECT_EQ(Sections[I].Size, Entry.Sections[I].second);
    }
  }
  // What a GUID-defined section's header says is read into its view.
  std::vector<SectionView> Sections;
  std::string Error;
  const Bytes Guided = GuidSec(24, 28, 0x0002);
  ASSERT_TRUE(ParseSectionStream(Guided.data(), 0, 0, 28, Sections, Error)) << Error;
  ASSERT_EQ(Sections.size(), 1u);
  EXPECT_EQ(Sections[0].DataOffset, 28);
  EXPECT_EQ(Sections[0].GuidAttributes, 0x0002);
  EXPECT_EQ(Sections[0].Definition.Data1, 0xA3A2A1A0u);
  EXPECT_EQ(Sections[0].HeaderSize, 4u);
}

// An FFS file header with its checksums right: Size bytes in all (the header's size field,
// or the extended size of a large file), State as stored in a volume of erase byte 0xFF.
Bytes FileHeader(uint32_t Size, uint8_t Attributes, uint8_t State = 0xF8, bool Large = false) {
  Bytes Made(Large ? 32 : 24, 0);
  for (int I = 0; I < 16; ++I) {
    Made[I] = static_cast<uint8_t>(0x10 + I);
  }
  Made[18] = EFI_FV_FILETYPE_FREEFORM;
  Made[19] = static_cast<uint8_t>(Attributes | (Large ? FFS_ATTRIB_LARGE_FILE : 0));
  const uint32_t Field = Large ? 0 : Size;
  Made[20] = static_cast<uint8_t>(Field);
  Made[21] = static_cast<uint8_t>(Field >> 8);
  Made[22] = static_cast<uint8_t>(Field >> 16);
  if (Large) {
    for (int Shift = 0; Shift < 32; Shift += 8) {
      Made[24 + Shift / 8] = static_cast<uint8_t>(Size >> Shift);
    }
  }
  if (Size > Made.size()) {
    Made.resize(Size, 0x42);
  }
  uint8_t Sum = 0;
  for (size_t I = 0; I < (Large ? 32u : 24u); ++I) {
    Sum = static_cast<uint8_t>(Sum + Made[I]);
  }
  Made[16] = static_cast<uint8_t>(0x100 - Sum);
  uint8_t Data = 0;
  for (size_t I = Large ? 32 : 24; I < Made.size(); ++I) {
    Data = static_cast<uint8_t>(Data + Made[I]);
  }
  Made[17] = (Attributes & FFS_ATTRIB_CHECKSUM) != 0 ? static_cast<uint8_t>(0x100 - Data)
                                                     : FFS_FIXED_CHECKSUM;
  Made[23] = State;
  return Made;
}

// A file is read within the bytes given, its header form, sizes, state and both checksums
// checked; a file whose data is not valid is read but does not count.
TEST(VolumeEditorParse, ParseFileView_HeadersAtTheEdge_ReadOrRefused) {
  struct Case {
    const char *Name;
    Bytes File;
    size_t Available;
    uint8_t Erase;
    std::string Error; // empty: read
    uint32_t HeaderSize;
    bool Live;
  } Cases[] = {
      {"a header and nothing more", FileHeader(24, 0), 24, 0xFF, "", 24, true},
      {"a header cut off", FileHeader(24, 0), 23, 0xFF, "file header cut off: 23 bytes", 0, false},
      {"a large header and nothing more", FileHeader(32, 0, 0xF8, true), 32, 0xFF, "", 32, true},
      {"a large header cut off", FileHeader(32, 0, 0xF8, true), 31, 0xFF,
       "large-file header cut off", 0, false},
      {"a size below the header", FileHeader(23, 0), 24, 0xFF, "size 0x17 is below its header size",
       0, false},
      {"a large size below the large header", FileHeader(31, 0, 0xF8, true), 32, 0xFF,
       "size 0x1F is below its header size", 0, false},
      {"a size past the bytes left", FileHeader(40, FFS_ATTRIB_CHECKSUM), 39, 0xFF,
       "size 0x28 runs past the end (0x27 bytes left)", 0, false},
      {"a checksummed file, every byte there", FileHeader(40, FFS_ATTRIB_CHECKSUM), 40, 0xFF, "",
       24, true},
      {"no valid header bit", FileHeader(24, 0, 0xFA), 24, 0xFF, "has no valid header", 0, false},
      {"the header invalid bit", FileHeader(24, 0, 0xD8), 24, 0xFF, "has no valid header", 0,
       false},
      {"data not valid yet", FileHeader(24, 0, 0xFC), 24, 0xFF, "", 24, false},
      {"erase polarity 0", FileHeader(24, 0, 0x07), 24, 0x00, "", 24, true},
      {"erase polarity 0, data not valid", FileHeader(24, 0, 0x03), 24, 0x00, "", 24, false},
      {"data not valid, its checksum not checked",
       [] {
         Bytes File = FileHeader(40, FFS_ATTRIB_CHECKSUM, 0xFC);
         File[39] ^= 1;
         return File;
       }(),
       40, 0xFF, "", 24, false},
  };
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Name);
    FileView File;
    File.Live = !Entry.Live;
    std::string Error;
    const bool Read = ParseFileView(Entry.File.data(), Entry.Available, Entry.Erase, File, Error);
    ASSERT_EQ(Read, Entry.Error.empty()) << Error;
    if (!Read) {
      EXPECT_NE(Error.find(Entry.Error), std::string::npos) << Error;
      if (Entry.Available >= 24) {
        EXPECT_NE(Error.find("file 13121110-"), std::string::npos) << Error;
      }
      continue;
    }
    EXPECT_EQ(File.HeaderSize, Entry.HeaderSize);
    EXPECT_EQ(File.Size, Entry.File.size());
    EXPECT_EQ(File.Live, Entry.Live);
    EXPECT_EQ(File.Type, EFI_FV_FILETYPE_FREEFORM);
  }
  // Checksums: each one off by one is refused, naming the one expected.
  const struct {
    const char *Name;
    Bytes File;
    size_t At;
    std::string Error;
  } Sums[] = {
      {"the header checksum", FileHeader(40, FFS_ATTRIB_CHECKSUM), 16, "bad header checksum"},
      {"the data checksum", FileHeader(40, FFS_ATTRIB_CHECKSUM), 17, "bad data checksum"},
      {"the fixed data checksum", FileHeader(40, 0), 17, "without the checksum attribute"},
      {"a data byte", FileHeader(40, FFS_ATTRIB_CHECKSUM), 39, "bad data checksum"},
  };
  for (const auto &Entry : Sums) {
    SCOPED_TRACE(Entry.Name);
    Bytes Broken = Entry.File;
    ++Broken[Entry.At];
    FileView File;
    std::string Error;
    EXPECT_FALSE(ParseFileView(Broken.data(), Broken.size(), 0xFF, File, Error));
    EXPECT_NE(Error.find(Entry.Error), std::string::npos) << Error;
  }
}

void Put16(Bytes &Data, size_t At, uint16_t Value) {
  Data[At] = static_cast<uint8_t>(Value);
  Data[At + 1] = static_cast<uint8_t>(Value >> 8);
}
void Put32(Bytes &Data, size_t At, uint32_t Value) {
  for (int Shift = 0; Shift < 32; Shift += 8) {
    Data[At + Shift / 8] = static_cast<uint8_t>(Value >> Shift);
  }
}

// The volume header's checksum made right again for its HeaderLength.
void FixHeaderSum(Bytes &Volume) {
  const uint16_t Length = static_cast<uint16_t>(Volume[48] | (Volume[49] << 8));
  Put16(Volume, 50, 0);
  uint16_t Sum = 0;
  for (uint32_t At = 0; At + 1 < Length && At + 1 < Volume.size(); At += 2) {
    Sum = static_cast<uint16_t>(Sum + (Volume[At] | (Volume[At + 1] << 8)));
  }
  Put16(Volume, 50, static_cast<uint16_t>(0x10000 - Sum));
}

// A volume's header is read within the bytes given: signature, file system, length, header
// length, checksum, block map and extended header, each refused with its reason; the files
// follow the extended header, 8-byte aligned, up to the free space.
TEST(VolumeEditorParse, ParseVolumeView_Headers_ReadOrRefusedWithTheReason) {
  const EFI_GUID Name = {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  Bytes Good;
  std::string Error;
  ASSERT_TRUE(BuildNamedVolume(Name, 0x400, {FileHeader(40, FFS_ATTRIB_CHECKSUM)}, Good, Error))
      << Error;
  ASSERT_EQ(Good[48], 72); // the fixed header and a block map of one entry and its end
  const struct {
    const char *Name;
    std::function<void(Bytes &)> Change;
    size_t Available;  // 0: all of it
    std::string Error; // empty: read
  } Cases[] = {
      {"the bytes given end inside the fixed header", [](Bytes &) {}, 55,
       "volume header cut off: 55 bytes"},
      {"the fixed header and no more", [](Bytes &) {}, 56, "volume length 0x400 runs past the end"},
      {"no signature", [](Bytes &V) { V[40] = 'x'; }, 0, "signature missing"},
      {"another file system",
       [](Bytes &V) {
         V[16] ^= 1;
         FixHeaderSum(V);
       },
       0, "is neither FFS2 nor FFS3"},
      {"a length past the bytes given", [](Bytes &) {}, 0x3FF,
       "volume length 0x400 runs past the end (0x3FF bytes left)"},
      {"a length of exactly the bytes given", [](Bytes &) {}, 0x400, ""},
      {"a length beyond 4 GiB",
       [](Bytes &V) {
         V[36] = 1;
         FixHeaderSum(V);
       },
       0, "runs past the end"},
      {"a header length with room for one block entry but not its end",
       [](Bytes &V) {
         Put16(V, 48, 64);
         FixHeaderSum(V);
       },
       0, "volume block map has no terminating entry"},
      {"a header length below the fixed header and one block entry",
       [](Bytes &V) {
         Put16(V, 48, 62);
         FixHeaderSum(V);
       },
       0, "volume header length 0x3E is invalid"},
      {"an odd header length",
       [](Bytes &V) {
         Put16(V, 48, 73);
         FixHeaderSum(V);
       },
       0, "volume header length 0x49 is invalid"},
      {"a header length past the volume",
       [](Bytes &V) {
         Put32(V, 32, 0x40);
         Put16(V, 48, 72);
         FixHeaderSum(V);
       },
       0, "volume header length 0x48 is invalid (volume length 0x40)"},
      {"a bad header checksum", [](Bytes &V) { Put16(V, 50, 0x1234); }, 0,
       "bad volume header checksum 0x1234"},
      {"a block map without its end",
       [](Bytes &V) {
         Put32(V, 64, 1);
         FixHeaderSum(V);
       },
       0, "volume block map has no terminating entry"},
      {"a block map that does not cover the volume",
       [](Bytes &V) {
         Put32(V, 56, static_cast<uint32_t>(V[56] | (V[57] << 8)) - 1);
         FixHeaderSum(V);
       },
       0, "volume block map covers 0x3F8 bytes, not its length 0x400"},
      {"an extended header inside the header",
       [](Bytes &V) {
         Put16(V, 52, 70);
         FixHeaderSum(V);
       },
       0, "volume extended header at 0x46 lies outside the volume"},
      {"an extended header past the volume",
       [](Bytes &V) {
         Put16(V, 52, 0x3F0);
         FixHeaderSum(V);
       },
       0, "volume extended header at 0x3F0 lies outside the volume"},
      {"an extended header size below its fields", [](Bytes &V) { Put32(V, 72 + 16, 19); }, 0,
       "volume extended header size 0x13 runs past the volume's end"},
      {"an extended header size past the volume",
       [](Bytes &V) { Put32(V, 72 + 16, 0x400 - 72 + 1); }, 0,
       "volume extended header size 0x3B9 runs past the volume's end"},
  };
  for (const auto &Entry : Cases) {
    SCOPED_TRACE(Entry.Name);
    Bytes Volume = Good;
    Entry.Change(Volume);
    VolumeView View;
    View.Files.resize(3);
    std::string Why;
    const bool Read = ParseVolumeView(Volume.data(),
                                      Entry.Available ? Entry.Available : Volume.size(), View, Why);
    ASSERT_EQ(Read, Entry.Error.empty()) << Why;
    if (!Read) {
      EXPECT_NE(Why.find(Entry.Error), std::string::npos) << Why;
    } else {
      EXPECT_EQ(View.Files.size(), 1u);
    }
  }
  VolumeView View;
  ASSERT_TRUE(ParseVolumeView(Good.data(), Good.size(), View, Error)) << Error;
  EXPECT_EQ(View.Length, 0x400u);
  EXPECT_EQ(View.HeaderLength, 72);
  EXPECT_TRUE(View.HasName);
  EXPECT_TRUE(GuidEqual(View.Name, Name));
  EXPECT_EQ(View.Erase, 0xFF);
  EXPECT_EQ(View.FirstFileOffset, 96u); // the extended header (72 + 20), 8-byte aligned
  ASSERT_EQ(View.Files.size(), 1u);
  EXPECT_EQ(View.Files[0].Offset, 96u);
  EXPECT_EQ(View.FreeOffset, 136u);
  // Without an extended header the files start after the header; a volume filled to its end
  // has no free space.
  Bytes Unnamed = Good;
  Put16(Unnamed, 52, 0);
  FixHeaderSum(Unnamed);
  Bytes Filler = FileHeader(0x400 - 72, 0);
  std::copy(Filler.begin(), Filler.end(), Unnamed.begin() + 72);
  ASSERT_TRUE(ParseVolumeView(Unnamed.data(), Unnamed.size(), View, Error)) << Error;
  EXPECT_FALSE(View.HasName);
  EXPECT_EQ(View.FirstFileOffset, 72u);
  ASSERT_EQ(View.Files.size(), 1u);
  EXPECT_EQ(View.FreeOffset, 0x400u);
  // The last file a bare header that ends the volume.
  Bytes Shorter = FileHeader(0x400 - 72 - 24, 0);
  Bytes Last = FileHeader(24, 0);
  std::copy(Shorter.begin(), Shorter.end(), Unnamed.begin() + 72);
  std::copy(Last.begin(), Last.end(), Unnamed.end() - 24);
  ASSERT_TRUE(ParseVolumeView(Unnamed.data(), Unnamed.size(), View, Error)) << Error;
  ASSERT_EQ(View.Files.size(), 2u);
  EXPECT_EQ(View.Files[1].Offset, 0x400u - 24);
  // A volume that is its header alone: no file, no free space.
  Bytes Bare(Good.begin(), Good.begin() + 72);
  Put32(Bare, 32, 72);
  Put32(Bare, 56, 1);
  Put32(Bare, 60, 72);
  Put16(Bare, 52, 0);
  FixHeaderSum(Bare);
  ASSERT_TRUE(ParseVolumeView(Bare.data(), Bare.size(), View, Error)) << Error;
  EXPECT_TRUE(View.Files.empty());
  EXPECT_EQ(View.FreeOffset, 72u);
  // Erase polarity 0: free space is zeros, and a file's state bits are inverted.
  Bytes Zeroed = Good;
  Zeroed[45] = static_cast<uint8_t>(Zeroed[45] & ~(EFI_FVB2_ERASE_POLARITY >> 8));
  std::fill(Zeroed.begin() + 136, Zeroed.end(), 0);
  Zeroed[96 + 23] = 0x07;
  FixHeaderSum(Zeroed);
  ASSERT_TRUE(ParseVolumeView(Zeroed.data(), Zeroed.size(), View, Error)) << Error;
  EXPECT_EQ(View.Erase, 0x00);
  ASSERT_EQ(View.Files.size(), 1u);
  EXPECT_TRUE(View.Files[0].Live);
  EXPECT_EQ(View.FreeOffset, 136u);
}

// The builder of volumes: a length that is not a multiple of 8 or too small for the headers,
// and files that do not fit, are refused; files that just fit are placed, and the header is
// that of a revision 2 volume.
TEST(VolumeEditor, BuildNamedVolume_LengthAndFit_RefusedOrBuilt) {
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

} // namespace
} // namespace kov::image::test
