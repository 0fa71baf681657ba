// The files given for insertion and the rules of the volume they go into (Candidate.cpp),
// through InsertFiles: an input that is no FFS file or a bad one, an image for another
// processor, an alignment or header form the volume does not allow.
#include "tests/host/volume/VolumeTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <stdexcept>

namespace kov::image::test {
namespace {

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
TEST(Candidate, InsertFiles_ImageForAnotherProcessor_RefusedNamingBothMachines) {
  const Bytes X64File = BuildFileFromSections(
      NEW_FILE_B, EFI_FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM,
      {BuildSection(EFI_SECTION_PE32, Pe32PlusHeaders(IMAGE_FILE_MACHINE_X64, 0))});
  const std::string Core = "its PEI core " + GuidToString(PEI_CORE_FILE);
  const std::string Pei = "volume " + GuidToString(PEI_VOLUME);
  struct Row {
    const char *Name;
    uint16_t CoreMachine; // 0: the fixture's IA-32 TE core
    std::vector<Bytes> Files;
    std::string Expected; // empty: inserted
  };
  const Row Cases[] = {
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
  for (const Row &Case : Cases) {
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
TEST(Candidate, InsertFiles_AlignmentOrHeaderTheVolumeForbids_RefusedNamingTheRule) {
  const std::string Pei = "volume " + GuidToString(PEI_VOLUME);
  // 0xFFFFFF bytes of raw data: a file only a large-file header can hold.
  const Bytes Huge = BuildFileFromSections(NEW_FILE_B, EFI_FV_FILETYPE_FREEFORM, 0,
                                           {BuildSection(EFI_SECTION_RAW, Bytes(0xFFFFFF))});
  ASSERT_EQ(Huge[19] & FFS_ATTRIB_LARGE_FILE, FFS_ATTRIB_LARGE_FILE);
  struct Row {
    const char *Name;
    uint32_t VolumeAlignmentBits; // attributes bits 16..20
    bool Ffs3;
    Bytes File;
    std::string Expected; // empty: inserted
  };
  const Row Cases[] = {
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
  for (const Row &Case : Cases) {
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
TEST(Candidate, InsertFiles_InputNotAnFfsFileOrBadChecksum_SaysWhatItIs) {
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
  struct Row {
    const char *Name;
    Bytes File;
    std::string Expected;
  };
  const Row Cases[] = {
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
  for (const Row &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const Inserted Result = Insert(Fixture.Image, {Case.File});
    EXPECT_FALSE(Result.Ok);
    EXPECT_NE(Result.Error.find(Case.Expected), std::string::npos) << Result.Error;
  }
}

// ---- the images inside encapsulation sections ---------------------------------------------------

// The encapsulation sections an inserted file's images are looked for in: 8 levels of each kind
// are opened (the AArch64 image at the bottom is then refused for its processor), a ninth is
// refused as too deep; a stream, an LZMA payload or an image inside that does not read is
// refused naming it; a compression section of another type is passed over unopened.
TEST(Candidate, InsertFiles_NestedSections_OpenedToDepth8OrRefusedNamingWhatFails) {
  auto Nest = [](unsigned Levels, const std::function<Bytes(const Bytes &)> &Wrap) {
    return [Levels, Wrap](const Bytes &Inner) {
      Bytes Stream = Inner;
      for (unsigned Level = 0; Level < Levels; ++Level) {
        Stream = Wrap(Stream);
      }
      return Stream;
    };
  };
  auto Plain = [](const Bytes &Stream) { return Guided(Stream, 0); };
  const std::function<Bytes(const Bytes &)> Kinds[] = {Plain, Uncompressed, Lzma};
  const char *const KindNames[] = {"GUID-defined", "uncompressed", "LZMA"};
  const std::string Machine = "its TE image (inside the section at 0x20) is for AArch64";
  const std::string Deeper = "encapsulation sections nest deeper than 8";
  struct Row {
    std::string Name;
    Bytes File;
    std::string Expected; // empty: inserted
  };
  std::vector<Row> Cases;
  for (size_t Kind = 0; Kind < 3; ++Kind) {
    Cases.push_back({std::string("8 ") + KindNames[Kind] + " sections deep",
                     WrappedTePeimFile(IMAGE_FILE_MACHINE_ARM64, Nest(8, Kinds[Kind])), Machine});
    Cases.push_back({std::string("9 ") + KindNames[Kind] + " sections deep",
                     WrappedTePeimFile(IMAGE_FILE_MACHINE_ARM64, Nest(9, Kinds[Kind])), Deeper});
  }
  // A section whose size runs past its stream, and a TE image without its signature.
  const Bytes Broken = {0x40, 0x00, 0x00, EFI_SECTION_RAW, 0, 0, 0, 0};
  auto Concat = [](Bytes A, const Bytes &B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
  };
  auto Unsigned = [](const Bytes &Te) {
    Bytes Changed = Te;
    Changed[4] = 0; // the TE section's body starts after its 4-byte header: 'V' of "VZ"
    return Changed;
  };
  Cases.push_back({"a GUID-defined section whose stream does not read",
                   WrappedTePeimFile(IMAGE_FILE_MACHINE_I386,
                                     [&](const Bytes &Te) { return Plain(Concat(Te, Broken)); }),
                   "runs past"});
  Cases.push_back({"an uncompressed section whose stream does not read",
                   WrappedTePeimFile(IMAGE_FILE_MACHINE_I386,
                                     [&](const Bytes &Te) { return Uncompressed(Concat(Te, Broken)); }),
                   "runs past"});
  Cases.push_back({"an LZMA section whose stream does not read",
                   WrappedTePeimFile(IMAGE_FILE_MACHINE_I386,
                                     [&](const Bytes &Te) { return Lzma(Concat(Te, Broken)); }),
                   "runs past"});
  Cases.push_back({"an image that does not read in an uncompressed section",
                   WrappedTePeimFile(IMAGE_FILE_MACHINE_I386,
                                     [&](const Bytes &Te) { return Uncompressed(Unsigned(Te)); }),
                   "image in the section at 0x20: "});
  Cases.push_back({"an LZMA section whose payload does not unpack",
                   WrappedTePeimFile(IMAGE_FILE_MACHINE_I386,
                                     [&](const Bytes &Te) {
                                       Bytes Section = Lzma(Te);
                                       std::fill(Section.begin() + 24 + 13, Section.end(), 0xFF);
                                       return Section;
                                     }),
                   "LZMA section at 0x20: "});
  Cases.push_back({"a compression section of type 1 (not opened)",
                   WrappedTePeimFile(IMAGE_FILE_MACHINE_ARM64,
                                     [&](const Bytes &Te) {
                                       Bytes Section = Uncompressed(Te);
                                       Section[4 + 4] = 1; // the compression type
                                       return Section;
                                     }),
                   ""});
  for (const Row &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    NestedImage Fixture;
    Fixture.Build();
    const Inserted Result = Insert(Fixture.Image, {Case.File});
    if (Case.Expected.empty()) {
      EXPECT_TRUE(Result.Ok) << Result.Error;
      continue;
    }
    EXPECT_FALSE(Result.Ok);
    EXPECT_EQ(Result.Output, Bytes{0xEE});
    EXPECT_NE(Result.Error.find("FFS file #1 (" + GuidToString(NEW_FILE_B) + "): "),
              std::string::npos)
        << Result.Error;
    EXPECT_NE(Result.Error.find(Case.Expected), std::string::npos) << Result.Error;
  }
}

// A candidate that is a pad file, whose sections do not read, or whose TE image does not read at
// the top of its stream is refused naming the file and what fails.
TEST(Candidate, InsertFiles_CandidateThatDoesNotRead_RefusedNamingIt) {
  // The TE image's signature broken (no data checksum to fix).
  Bytes BadTe = TePeimFile(NEW_FILE_A, 0);
  std::vector<SectionView> Sections;
  std::string Error;
  ASSERT_TRUE(ParseSectionStream(BadTe.data(), 0, 24, static_cast<uint32_t>(BadTe.size()),
                                 Sections, Error))
      << Error;
  uint32_t TeOffset = 0;
  for (const SectionView &Section : Sections) {
    if (Section.Type == EFI_SECTION_TE) {
      TeOffset = Section.Offset;
      BadTe[Section.BodyOffset()] = 0;
    }
  }
  ASSERT_NE(TeOffset, 0u);
  const std::string Named = "FFS file #1 (" + GuidToString(NEW_FILE_A) + ")";
  const struct {
    const char *Name;
    Bytes File;
    std::string Expected;
  } Cases[] = {
      {"a pad file", BuildPadFile(0x40, 0xFF), "FFS file #1 is a pad file"},
      // Its data is 0x42 bytes: a section of 0x424242 bytes.
      {"a section that runs past the file", FileHeader(0x40, 0),
       "FFS file #1 (13121110-1514-1716-1819-1A1B1C1D1E1F): section of type 0x42 at 0x18: "},
      {"a TE image without its signature", BadTe, Named + ", TE section at " + Hex(TeOffset) + ": "},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    NestedImage Fixture;
    Fixture.Build();
    const Inserted Result = Insert(Fixture.Image, {Case.File});
    EXPECT_FALSE(Result.Ok);
    EXPECT_EQ(Result.Output, Bytes{0xEE});
    EXPECT_EQ(Result.Error.find(Case.Expected), 0u) << Result.Error;
  }
}

// A TE image whose sections' RVAs are multiples of 32 (the PE fixture's) waits for the first
// place where its base is 32-byte aligned, not for a larger boundary: it lands within a pad
// file and 32 bytes of the free space's start.
TEST(Candidate, InsertFiles_TeImageAlignedAsItsRvas_FirstPlaceThatKeepsThem) {
  PeFixture Pe;
  const Bytes Aligned = BuildFileFromSections(
      NEW_FILE_A, EFI_FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM,
      {BuildSection(EFI_SECTION_RAW, {}), BuildSection(EFI_SECTION_TE, Pe.BuildTe())});
  TeImage Te;
  std::string Error;
  ASSERT_TRUE(ParseTe(Pe.BuildTe(), Te, Error)) << Error;
  for (uint32_t Lead = 0x20; Lead < 0x40; Lead += 8) {
    SCOPED_TRACE(Lead);
    NestedImage Fixture;
    Fixture.Build();
    const Inserted Result = Insert(Fixture.Image, {RawDataFile(NEW_FILE_B, Lead), Aligned});
    ASSERT_TRUE(Result.Ok) << Result.Error;
    ASSERT_EQ(Result.Report.Files.size(), 2u);
    const uint32_t Free = Result.Report.Files[0].Offset + Result.Report.Files[0].Size;
    const uint32_t Offset = Result.Report.Files[1].Offset;
    EXPECT_EQ(Te.LoadBase(Result.Report.Files[1].TeHeaderAddresses.at(0)) % 32, 0u);
    EXPECT_LT(Offset, ((Free + 7) & ~7u) + FFS_FILE_HEADER_SIZE + 32);
  }
}

} // namespace
} // namespace kov::image::test
