// A file that grows in its volume takes the pad files after it (Refit.cpp's room of a file):
// the apriori file given more names, the file of an LZMA section packed again, and files placed
// where pad files end the volume. On small volumes built here, each case checks that the
// volume still reads (our reader checks every header and data checksum) and that UEFIExtract
// reads it without a complaint, that no file but a pad file moved or changed, and what became
// of the pad space.
#include "host/support/HexText.h"
#include "tests/host/volume/UefiExtractCheck.h"
#include "tests/host/volume/VolumeTestSupport.h"

#include <gtest/gtest.h>

namespace kov::image::test {
namespace {

using kov::support::Hex;

constexpr uint32_t LENGTH = 0x1000; // of the volumes of the apriori and placement cases
constexpr uint32_t FIRST = NestedImage::PEI_FIRST_FILE;

// The Index-th name of the files the cases insert.
EFI_GUID NewName(uint32_t Index) {
  return {0xC0DE0000 + Index, 0x00C0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x0C}};
}

std::vector<Bytes> NewFiles(uint32_t Count, uint32_t Size = 8, uint8_t Attributes = 0) {
  std::vector<Bytes> Files;
  for (uint32_t I = 0; I < Count; ++I) {
    Files.push_back(RawDataFile(NewName(I), Size, Attributes, static_cast<uint8_t>(I + 1)));
  }
  return Files;
}

Bytes AprioriFile() {
  return BuildFileFromSections(PEI_APRIORI_FILE_GUID, EFI_FV_FILETYPE_FREEFORM, 0,
                               {BuildSection(EFI_SECTION_RAW, GuidBytes(PEIM_FILE))});
}

// The attribute bits that ask for a file's data at a multiple of Alignment (8, 16 or 128).
uint8_t AlignmentAttributes(uint32_t Alignment) {
  return Alignment == 128 ? 0x10 : Alignment == 16 ? 0x08 : 0;
}

// The sum of the sizes of the pad files of View in [From, To).
uint32_t PadBytes(const VolumeView &View, uint32_t From, uint32_t To) {
  uint32_t Sum = 0;
  for (const FileView &File : View.Files) {
    if (File.Type == EFI_FV_FILETYPE_FFS_PAD && File.Offset >= From && File.Offset < To) {
      Sum += Align8(File.Size);
    }
  }
  return Sum;
}

// Every file of Before that is not a pad file, but Except: at the same offset with the same
// bytes in After.
void ExpectNoFileMoved(const ImageVolume &Before, const ImageVolume &After, const EFI_GUID &Except,
                       const std::string &Case) {
  for (const FileView &Old : Before.View.Files) {
    if (Old.Type == EFI_FV_FILETYPE_FFS_PAD || GuidEqual(Old.Name, Except)) {
      continue;
    }
    const FileView *Now = After.View.FindLiveFile(Old.Name);
    ASSERT_NE(Now, nullptr) << Case << ": " << GuidToString(Old.Name);
    EXPECT_EQ(Now->Offset, Old.Offset) << Case << ": " << GuidToString(Old.Name);
    EXPECT_TRUE(std::equal(Before.Data.begin() + Old.Offset, Before.Data.begin() + Old.End(),
                           After.Data.begin() + Old.Offset))
        << Case << ": " << GuidToString(Old.Name);
  }
}

void ExpectUefiExtractReads(const Bytes &Image, const std::string &Case) {
  const UefiExtractRun Run = RunUefiExtract(Image);
  EXPECT_TRUE(Run.Ran) << Case << ": " << Run.Complaints;
  EXPECT_EQ(Run.Complaints, "") << Case;
}

TEST(PadSpace, AprioriGrowth_TakesThePadFilesUpToTheNextFile) {
  // The volume: the apriori file (0x2C bytes at 0x60, its slot ending at 0x90), the pad files,
  // then a file (its data aligned as asked), then, on demand, another pad file.
  struct Row {
    const char *Name;
    std::vector<uint32_t> Pads; // after the apriori file
    bool Next = true;           // a file after them (else only pad files follow it)
    uint32_t NextAlignment = 8;
    bool PadAfterNext = false;
    uint32_t Names = 0;       // the growth: 16 bytes a name
    uint32_t PadLeft = 0;     // the pad file after the grown apriori file, 0 for none
    bool Filler = false;      // a version section took 8 or 16 bytes left before the next file
    uint32_t PadTaken = 0;    // as the report counts it
    std::string Refused = ""; // the refusal, when the growth does not fit
  };
  const Row Cases[] = {
      {"one pad file, taken exactly", {0x40}, true, 8, false, 4, 0, false, 0x40},
      {"one pad file, the rest a new pad file", {0x40}, true, 8, false, 1, 0x30, false, 0x10},
      {"one pad file, 16 bytes left", {0x40}, true, 8, false, 3, 0, true, 0x40},
      {"one pad file, a pad header's 24 bytes left", {0x28}, true, 8, false, 1, 0x18, false, 0x10},
      {"two pad files, taken exactly", {0x20, 0x40}, true, 8, false, 6, 0, false, 0x60},
      {"two pad files, grown past the first", {0x20, 0x40}, true, 8, false, 3, 0x30, false, 0x30},
      {"the next file's data 128-byte aligned", {0x58}, true, 128, false, 3, 0x28, false, 0x30},
      {"the next file's data aligned, 8 bytes left", {0x58}, true, 128, false, 5, 0, true, 0x58},
      {"only pad files after it: the free space",
       {0x40, 0x80},
       false,
       8,
       false,
       12,
       0,
       false,
       0xC0},
      {"one name too many",
       {0x40},
       true,
       8,
       false,
       5,
       0,
       false,
       0,
       ": apriori file at 0x60: growing it from 0x2C to 0x7C bytes runs past 0xD0 (the next "
       "file): its room is 0x70 bytes, the 0x40 bytes of the pad files after it included; "
       "other files are never moved"},
      {"a pad file after the next file is not its room",
       {0x40},
       true,
       8,
       true,
       5,
       0,
       false,
       0,
       "runs past 0xD0 (the next file): its room is 0x70 bytes"},
  };
  for (const Row &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<Bytes> Files = {AprioriFile()};
    uint32_t At = Align8(FIRST + Files[0].size());
    for (uint32_t Size : Case.Pads) {
      Files.push_back(BuildPadFile(Size, 0xFF));
      At += Size;
    }
    if (Case.Next) {
      Files.push_back(RawDataFile(PEIM_FILE, 8, AlignmentAttributes(Case.NextAlignment)));
      ASSERT_EQ((At + FFS_FILE_HEADER_SIZE) % Case.NextAlignment, 0u) << "the layout";
    }
    if (Case.PadAfterNext) {
      Files.push_back(BuildPadFile(0x100, 0xFF));
    }
    Bytes Image;
    std::string Error;
    ASSERT_TRUE(BuildNamedVolume(PEI_VOLUME, LENGTH, Files, Image, Error)) << Error;
    const ImageVolume Before = Volume(Image, PEI_VOLUME);
    const Inserted Result = Insert(Image, NewFiles(Case.Names), true, PEI_VOLUME);
    if (!Case.Refused.empty()) {
      EXPECT_FALSE(Result.Ok);
      EXPECT_EQ(Result.Output, Bytes{0xEE});
      EXPECT_NE(Result.Error.find(Case.Refused), std::string::npos) << Result.Error;
      continue;
    }
    ASSERT_TRUE(Result.Ok) << Result.Error;
    const ImageVolume After = Volume(Result.Output, PEI_VOLUME);
    ExpectNoFileMoved(Before, After, PEI_APRIORI_FILE_GUID, Case.Name);
    ExpectUefiExtractReads(Result.Output, Case.Name);

    const FileView *Apriori = After.View.FindLiveFile(PEI_APRIORI_FILE_GUID);
    ASSERT_NE(Apriori, nullptr);
    EXPECT_EQ(Apriori->Offset, FIRST);
    std::vector<SectionView> Sections;
    ASSERT_TRUE(ParseSectionStream(After.Data.data(), Apriori->Offset, Apriori->DataOffset(),
                                   Apriori->End(), Sections, Error))
        << Error;
    ASSERT_EQ(Sections.size(), Case.Filler ? 2u : 1u);
    EXPECT_EQ(Sections[0].Size, 4 + 16 * (1 + Case.Names));
    EXPECT_EQ(Result.Report.AprioriEntries, 1 + Case.Names);
    const uint32_t SlotEnd = Case.Next ? At : Align8(Apriori->End());
    if (Case.Filler) {
      EXPECT_EQ(Sections[1].Type, EFI_SECTION_VERSION);
      EXPECT_EQ(Apriori->End(), SlotEnd);
    }
    // What follows the grown apriori file: the pad file left, then the next file.
    const size_t Index = static_cast<size_t>(Apriori - After.View.Files.data());
    if (Case.PadLeft != 0) {
      ASSERT_GT(After.View.Files.size(), Index + 1);
      const FileView &Pad = After.View.Files[Index + 1];
      EXPECT_EQ(Pad.Type, EFI_FV_FILETYPE_FFS_PAD);
      EXPECT_EQ(Pad.Offset, Align8(Apriori->End()));
      EXPECT_EQ(Pad.Size, Case.PadLeft);
      EXPECT_EQ(Pad.End(), At);
    } else if (Case.Next) {
      EXPECT_EQ(Align8(Apriori->End()), At);
    }
    if (Case.Next) {
      const FileView *Next = After.View.FindLiveFile(PEIM_FILE);
      ASSERT_NE(Next, nullptr);
      EXPECT_EQ(Next->DataOffset() % Case.NextAlignment, 0u);
    }
    // The accounting: the pad space before the next file shrank by what the report counts,
    // and the files inserted start where the apriori file's slot ends (or the free space).
    EXPECT_EQ(Result.Report.PadTaken, Case.PadTaken);
    EXPECT_EQ(PadBytes(Before.View, FIRST, At) - PadBytes(After.View, FIRST, At), Case.PadTaken);
    ASSERT_EQ(Result.Report.Files.size(), Case.Names);
    EXPECT_EQ(Result.Report.Files[0].Offset, Case.Next ? Before.View.FreeOffset : SlotEnd);
    EXPECT_EQ(Result.Report.FreeBefore, LENGTH - Before.View.FreeOffset);
    EXPECT_EQ(Result.Report.FreeAfter, LENGTH - After.View.Files.back().End());
  }
}

TEST(PadSpace, AprioriGrowth_MoreThan16MiBLeft_BecomesPadFilesOfTheSmallHeader) {
  // Two pad files of about 8 MiB after the apriori file: what is left after one more name does
  // not fit one 24-byte pad header's size field, so it becomes two pad files, the first as
  // large as that field allows unless the rest would then be under a pad file's header.
  constexpr uint32_t LARGEST = FFS_MAX_FILE_SIZE & ~7u; // 0xFFFFF8
  struct Row {
    const char *Name;
    uint32_t Second; // the second pad file's size (the first: 0x880000 or 0x800000)
    uint32_t First;  // the sizes of the two pad files the rest becomes
  } Cases[] = {
      {"8.5 MiB each", 0x880000, LARGEST},
      {"16 bytes past the largest pad file", 0x800018, LARGEST - 24},
      {"a bare pad header past the largest pad file", 0x800020, LARGEST},
  };
  for (const Row &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const uint32_t FirstPad = Case.Second == 0x880000 ? 0x880000 : 0x800000;
    const std::vector<Bytes> Files = {AprioriFile(), BuildPadFile(FirstPad, 0xFF),
                                      BuildPadFile(Case.Second, 0xFF), RawDataFile(PEIM_FILE, 8)};
    Bytes Image;
    std::string Error;
    ASSERT_TRUE(BuildNamedVolume(PEI_VOLUME, 0x1200000, Files, Image, Error)) << Error;
    const ImageVolume Before = Volume(Image, PEI_VOLUME);
    const Inserted Result = Insert(Image, NewFiles(1), true, PEI_VOLUME);
    ASSERT_TRUE(Result.Ok) << Result.Error;
    const ImageVolume After = Volume(Result.Output, PEI_VOLUME);
    ExpectNoFileMoved(Before, After, PEI_APRIORI_FILE_GUID, Case.Name);
    ExpectUefiExtractReads(Result.Output, Case.Name);
    const uint32_t Slot = Align8(FIRST + Files[0].size());
    const uint32_t Left = FirstPad + Case.Second - 0x10;
    ASSERT_GE(After.View.Files.size(), 4u);
    EXPECT_EQ(After.View.Files[1].Type, EFI_FV_FILETYPE_FFS_PAD);
    EXPECT_EQ(After.View.Files[1].Offset, Slot + 0x10);
    EXPECT_EQ(After.View.Files[1].Size, Case.First);
    EXPECT_EQ(After.View.Files[2].Type, EFI_FV_FILETYPE_FFS_PAD);
    EXPECT_EQ(After.View.Files[2].Size, Left - Case.First);
    EXPECT_EQ(After.View.Files[3].Offset, Slot + FirstPad + Case.Second);
    EXPECT_EQ(Result.Report.PadTaken, 0x10u);
  }
}

TEST(PadSpace, PlacedFiles_TakeThePadFilesThatEndTheVolume) {
  // The volume: a file of 0x100 data bytes at 0x60 (its slot ends at 0x180), pad files up to
  // near the volume's end, 0x20 bytes of free space; the files placed need the pad space.
  struct Row {
    const char *Name;
    std::vector<uint32_t> Pads;
    uint32_t Size = 0; // of the data of the one file placed
    uint32_t Alignment = 8;
    uint32_t Offset = 0; // where it lands
    std::string Refused = "";
    bool PadsAlone = false; // no file before the pad files: they start at the first file's place
  };
  const uint32_t Pads = LENGTH - 0x20 - 0x180; // 0xE60
  const Row Cases[] = {
      {"one pad file", {Pads}, 0x400, 8, 0x180},
      {"pad files alone", {0x180 - FIRST, Pads}, 0x400, 8, FIRST, "", true},
      {"two pad files", {0x200, Pads - 0x200}, 0x400, 8, 0x180},
      {"taken to the volume's end", {Pads}, LENGTH - 0x180 - 0x1C, 8, 0x180},
      // The data at 0x200: a pad file fills 0x180..0x1E8 before it.
      {"data 128-byte aligned", {Pads}, 0x400, 128, 0x1E8},
      {"too large even with them",
       {0x200, Pads - 0x200},
       LENGTH - 0x180 - 0x1B,
       8,
       0,
       "no room: volume " + GuidToString(PEI_VOLUME) +
           " has 0xE80 bytes free from 0x180 (volume length 0x1000, the 0xE60 bytes of the pad "
           "files that ended it included), file " +
           GuidToString(NewName(0)) + " needs 0xE81 bytes"},
  };
  for (const Row &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<Bytes> Files;
    if (!Case.PadsAlone) {
      Files.push_back(RawDataFile(PEIM_FILE, 0x100));
    }
    const uint32_t PadStart = Case.PadsAlone ? FIRST : 0x180;
    uint32_t Taken = 0;
    for (uint32_t Size : Case.Pads) {
      Files.push_back(BuildPadFile(Size, 0xFF));
      Taken += Size;
    }
    Bytes Image;
    std::string Error;
    ASSERT_TRUE(BuildNamedVolume(PEI_VOLUME, LENGTH, Files, Image, Error)) << Error;
    const ImageVolume Before = Volume(Image, PEI_VOLUME);
    ASSERT_EQ(Before.View.FreeOffset, LENGTH - 0x20);
    const Inserted Result = Insert(
        Image, NewFiles(1, Case.Size, AlignmentAttributes(Case.Alignment)), false, PEI_VOLUME);
    if (!Case.Refused.empty()) {
      EXPECT_FALSE(Result.Ok);
      EXPECT_EQ(Result.Output, Bytes{0xEE});
      EXPECT_NE(Result.Error.find(Case.Refused), std::string::npos) << Result.Error;
      continue;
    }
    ASSERT_TRUE(Result.Ok) << Result.Error;
    const ImageVolume After = Volume(Result.Output, PEI_VOLUME);
    ExpectNoFileMoved(Before, After, NewName(0), Case.Name);
    ExpectUefiExtractReads(Result.Output, Case.Name);
    const FileView *Placed = After.View.FindLiveFile(NewName(0));
    ASSERT_NE(Placed, nullptr);
    EXPECT_EQ(Placed->Offset, Case.Offset);
    EXPECT_EQ(Placed->DataOffset() % Case.Alignment, 0u);
    // The pad files became free space, then the file and its alignment gap took some of it.
    EXPECT_EQ(Result.Report.PadTaken, Taken);
    EXPECT_EQ(Result.Report.FreeBefore, 0x20u);
    EXPECT_EQ(Result.Report.FreeAfter, LENGTH - (Placed->End() < LENGTH ? Placed->End() : LENGTH));
    EXPECT_EQ(PadBytes(After.View, 0, LENGTH), Case.Offset - PadStart);
    for (uint32_t I = Placed->End(); I < LENGTH; ++I) {
      ASSERT_EQ(After.Data[I], 0xFF) << "free space at " << I;
    }
  }
}

TEST(PadSpace, RefitFile_GrowsOverThePadFilesAfterIt) {
  // The main volume: the file of the LZMA section holding the PEI volume at 0x60, pad files,
  // then a file. Inserting 0x300 bytes that do not compress grows that file by a fixed amount,
  // Growth; each layout gives it room for that, or a little more, or a little less.
  NestedImage Fixture;
  Fixture.MainLength = 0x10000; // the second volume at its 64 KiB alignment
  Fixture.Build();
  Bytes Section;
  std::string Error;
  ASSERT_TRUE(BuildLzmaSection(Fixture.Stream, 0, Section, Error)) << Error;
  const Bytes FvFile = BuildFileFromSections(FV_IMAGE_FILE, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                                             FFS_ATTRIB_CHECKSUM, {Section});
  const uint32_t SlotEnd = Align8(FIRST + FvFile.size());
  const Bytes Payload = RawDataFile(NEW_FILE_A, 0x300);
  auto Build = [&](const std::vector<uint32_t> &Pads, uint32_t NextAlignment, bool PadAfterNext) {
    std::vector<Bytes> Files = {FvFile};
    for (uint32_t Size : Pads) {
      Files.push_back(BuildPadFile(Size, 0xFF));
    }
    Files.push_back(RawDataFile(NEW_FILE_B, 8, AlignmentAttributes(NextAlignment)));
    if (PadAfterNext) {
      Files.push_back(BuildPadFile(0x1000, 0xFF));
    }
    Bytes Image;
    std::string Reason;
    EXPECT_TRUE(BuildNamedVolume(MAIN_VOLUME, Fixture.MainLength, Files, Image, Reason)) << Reason;
    Image.insert(Image.end(), Fixture.Image.begin() + Fixture.MainLength, Fixture.Image.end());
    return Image;
  };
  const Inserted Probe = Insert(Build({0x1000}, 8, false), {Payload});
  ASSERT_TRUE(Probe.Ok) << Probe.Error;
  const uint32_t Growth =
      Align8(FIRST + Volume(Probe.Output, MAIN_VOLUME).View.Files[0].Size) - SlotEnd;
  ASSERT_GE(Growth, 0x300u);
  // The pad size that puts the next file's data at a multiple of 128, with room for a pad
  // file of at least 24 bytes after the grown file.
  uint32_t Aligned = Growth + FFS_FILE_HEADER_SIZE;
  while ((SlotEnd + Aligned + FFS_FILE_HEADER_SIZE) % 128 != 0) {
    Aligned += 8;
  }
  struct Row {
    std::string Name;
    std::vector<uint32_t> Pads;
    uint32_t NextAlignment = 8;
    bool PadAfterNext = false;
    std::string Refused = "";
  };
  const Row Cases[] = {
      {"one pad file, taken exactly", {Growth}},
      {"one pad file, the rest a new pad file", {Growth + 0x40}},
      {"one pad file, a pad header's 24 bytes left", {Growth + 24}},
      {"two pad files, grown past the first", {0x40, Growth}},
      {"the next file's data 128-byte aligned", {Aligned}, 128},
      {"8 bytes left",
       {Growth + 8},
       8,
       false,
       "leaves 8 bytes before the next file, too few for a pad file"},
      {"8 bytes short", {0x40, Growth - 0x48}, 8, false, "compressed payload no longer fits"},
      {"a pad file after the next file is not its room",
       {Growth - 8},
       8,
       true,
       "has room for " + Hex(SlotEnd + Growth - 8 - FIRST) +
           " bytes from its offset 0x60 (the next file, its pad files' " + Hex(Growth - 8) +
           " bytes included)"},
  };
  for (const Row &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const Bytes Image = Build(Case.Pads, Case.NextAlignment, Case.PadAfterNext);
    const ImageVolume Before = Volume(Image, MAIN_VOLUME);
    const Inserted Result = Insert(Image, {Payload});
    if (!Case.Refused.empty()) {
      EXPECT_FALSE(Result.Ok);
      EXPECT_EQ(Result.Output, Bytes{0xEE});
      EXPECT_NE(Result.Error.find(Case.Refused), std::string::npos) << Result.Error;
      continue;
    }
    ASSERT_TRUE(Result.Ok) << Result.Error;
    const ImageVolume After = Volume(Result.Output, MAIN_VOLUME);
    ExpectNoFileMoved(Before, After, FV_IMAGE_FILE, Case.Name);
    ExpectUefiExtractReads(Result.Output, Case.Name);
    EXPECT_NE(Volume(Result.Output, PEI_VOLUME).View.FindLiveFile(NEW_FILE_A), nullptr);
    const FileView &Grown = After.View.Files[0];
    EXPECT_EQ(Grown.Offset, FIRST);
    EXPECT_EQ(Align8(Grown.End()), SlotEnd + Growth);
    const FileView *Next = After.View.FindLiveFile(NEW_FILE_B);
    ASSERT_NE(Next, nullptr);
    EXPECT_EQ(Next->DataOffset() % Case.NextAlignment, 0u);
    // The pad space before the next file shrank by the growth, into one pad file or none.
    const uint32_t Left = Next->Offset - Align8(Grown.End());
    EXPECT_EQ(PadBytes(After.View, FIRST, Next->Offset), Left);
    EXPECT_EQ(PadBytes(Before.View, FIRST, Next->Offset) - Left, Growth);
    EXPECT_EQ(After.View.Files.size(),
              Before.View.Files.size() - Case.Pads.size() + (Left ? 1 : 0));
  }
  // A grown file that would end 1 byte past a multiple of 8, and so 1 byte into the next file
  // when that lies at the multiple: refused (the grown end, rounded up to 8, is past the next
  // file). The payload's size is the first from 0x300 that grows the file to such an end.
  bool Found = false;
  for (uint32_t Size = 0x300; Size < 0x340 && !Found; ++Size) {
    const Bytes Odd = RawDataFile(NEW_FILE_A, Size);
    const Inserted Trial = Insert(Build({0x1000}, 8, false), {Odd});
    ASSERT_TRUE(Trial.Ok) << Trial.Error;
    const uint32_t End = FIRST + Volume(Trial.Output, MAIN_VOLUME).View.Files[0].Size;
    if (End % 8 != 1) {
      continue;
    }
    Found = true;
    const Inserted Short = Insert(Build({End - 1 - SlotEnd}, 8, false), {Odd});
    EXPECT_FALSE(Short.Ok) << Size;
    EXPECT_NE(Short.Error.find("compressed payload no longer fits"), std::string::npos)
        << Short.Error;
  }
  EXPECT_TRUE(Found);
}

} // namespace
} // namespace kov::image::test
