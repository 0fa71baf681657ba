// Tests of the image-format library: PE32 parsing, TE conversion and rebasing, FFS files and
// firmware volumes, on a controlled PE32 fixture; round trips, then one change at a time.
#include "host/image/ImageFormats.h"
#include "tests/host/image/PeFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

namespace kov::image {
namespace {

using test::Get16;
using test::Get32;
using test::PeFixture;
using test::Put16;
using test::Put32;
using test::TeOffsetOf;

uint8_t Sum8(const uint8_t *Data, size_t Size) {
  return static_cast<uint8_t>(std::accumulate(Data, Data + Size, 0u));
}

// ---- PE32 ----------------------------------------------------------------------------------

TEST(ParsePe32, Fixture_DecodesHeadersDirectoriesAndSections) {
  Pe32Image Image;
  std::string Error;
  ASSERT_TRUE(ParsePe32(PeFixture().Build(), Image, Error)) << Error;
  EXPECT_EQ(Image.Machine, IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(Image.Subsystem, IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_EQ(Image.ImageBase, PeFixture::IMAGE_BASE);
  EXPECT_EQ(Image.AddressOfEntryPoint, PeFixture::TEXT_RVA);
  EXPECT_EQ(Image.SectionTableOffset, PeFixture::SECTION_TABLE);
  EXPECT_EQ(Image.Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC).Rva, PeFixture::RELOC_RVA);
  EXPECT_EQ(Image.Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size,
            PeFixture().RelocDirectorySize());
  EXPECT_EQ(Image.Directory(99).Size, 0u);
  ASSERT_EQ(Image.Sections.size(), 3u);
  EXPECT_EQ(Image.Sections[0].Name, ".text");
  EXPECT_EQ(Image.Sections[1].Name, ".rdata");
  EXPECT_EQ(Image.Sections[2].Name, ".reloc");
  EXPECT_EQ(Image.Sections[1].VirtualAddress, PeFixture::RDATA_RVA);
}

TEST(ParsePe32, TruncatedAtEveryLength_FailsWithReason) {
  const Bytes Full = PeFixture().Build();
  for (size_t Length = 0; Length < Full.size(); ++Length) {
    Pe32Image Image;
    std::string Error;
    EXPECT_FALSE(ParsePe32(Bytes(Full.begin(), Full.begin() + Length), Image, Error)) << Length;
    EXPECT_FALSE(Error.empty()) << Length;
  }
}

TEST(ParsePe32, MalformedField_FailsNamingIt) {
  struct CASE {
    const char *What;
    size_t Offset;
    uint32_t Value;
    int Width;
    const char *Expected;
  };
  const CASE Cases[] = {
      {"DOS magic", 0, 'X', 1, "MZ"},
      {"e_lfanew beyond the file", 0x3C, 0x10000, 4, "beyond the file"},
      {"PE signature", PeFixture::PE_OFFSET, 0x00004551, 4, "signature"},
      {"PE32+ magic", PeFixture::PE_OFFSET + 24, 0x20B, 2, "magic"},
      {"optional header too small", PeFixture::PE_OFFSET + 20, 64, 2, "optional header"},
      {"too many directories", PeFixture::PE_OFFSET + 24 + 92, 17, 4, "data directories"},
      {"section table beyond the file", PeFixture::PE_OFFSET + 6, 200, 2, "section table"},
      {"section data beyond the file", PeFixture::SECTION_TABLE + 40 + 16, 0x10000, 4,
       "section .rdata"},
  };
  for (const CASE &Case : Cases) {
    Bytes Pe = PeFixture().Build();
    if (Case.Width == 1) {
      Pe[Case.Offset] = static_cast<uint8_t>(Case.Value);
    } else if (Case.Width == 2) {
      Put16(Pe, Case.Offset, Case.Value);
    } else {
      Put32(Pe, Case.Offset, Case.Value);
    }
    Pe32Image Image;
    std::string Error;
    EXPECT_FALSE(ParsePe32(Pe, Image, Error)) << Case.What;
    EXPECT_NE(Error.find(Case.Expected), std::string::npos) << Case.What << ": " << Error;
  }
}

// ---- TE ------------------------------------------------------------------------------------

TEST(BuildTe, Fixture_WritesTheHeaderTheSectionTableAndTheSectionsWithNoGap) {
  const Bytes Pe = PeFixture().Build();
  Bytes Te;
  std::string Error;
  ASSERT_TRUE(BuildTe(Pe, Te, Error)) << Error;
  constexpr uint32_t TABLE = 3 * 40;
  ASSERT_EQ(Te.size(), TE_HEADER_SIZE + TABLE + Pe.size() - PeFixture::TEXT_RVA);
  EXPECT_EQ(Get16(Te, 0), TE_SIGNATURE);
  EXPECT_EQ(Get16(Te, 2), IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(Te[4], 3);
  EXPECT_EQ(Te[5], IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_EQ(Get16(Te, 6), PeFixture::TE_STRIPPED_SIZE);
  EXPECT_EQ(Get32(Te, 8), PeFixture::TEXT_RVA);
  EXPECT_EQ(Get32(Te, 12), PeFixture::TEXT_RVA);
  EXPECT_EQ(Get32(Te, 16), PeFixture::IMAGE_BASE);
  EXPECT_EQ(Get32(Te, 20), 0u);
  EXPECT_EQ(Get32(Te, 24), PeFixture::RELOC_RVA);
  EXPECT_EQ(Get32(Te, 28), PeFixture().RelocDirectorySize());
  EXPECT_EQ(Get32(Te, 32), 0u);
  EXPECT_EQ(Get32(Te, 36), 0u);
  // The section table unchanged, then the first section's data at once: the padding between
  // the two in the PE32 is gone.
  EXPECT_TRUE(std::equal(Te.begin() + TE_HEADER_SIZE, Te.begin() + TE_HEADER_SIZE + TABLE,
                         Pe.begin() + PeFixture::SECTION_TABLE));
  EXPECT_TRUE(
      std::equal(Te.begin() + TE_HEADER_SIZE + TABLE, Te.end(), Pe.begin() + PeFixture::TEXT_RVA));
  TeImage Image;
  ASSERT_TRUE(ParseTe(Te, Image, Error)) << Error;
  // A byte at RVA r lies at r - StrippedSize + 40.
  for (uint32_t Rva = PeFixture::TEXT_RVA; Rva < Pe.size(); ++Rva) {
    ASSERT_EQ(Te[Image.RvaToOffset(Rva)], Pe[Rva]) << Rva;
  }
  EXPECT_EQ(Image.RvaToOffset(PeFixture::TEXT_RVA), TE_HEADER_SIZE + TABLE);
  EXPECT_EQ(Image.LoadBase(0x1000), 0x1000 + 40 - PeFixture::TE_STRIPPED_SIZE);
  EXPECT_EQ(Image.EntryAddress(0x1000), Image.LoadBase(0x1000) + PeFixture::TEXT_RVA);
}

// Folding: .reloc follows .rdata directly in the fixture, so .rdata grows over it and the TE
// has two section headers; the relocations still apply. Where .reloc does not follow the
// section before it, or folding is not asked for, the three headers stay.
TEST(BuildTe, FoldRelocations_GrowsTheSectionBeforeThemOnlyWhereTheyFollowIt) {
  const Bytes Pe = PeFixture().Build();
  TeBuildOptions Fold;
  Fold.FoldRelocations = true;
  Bytes Te;
  std::string Error;
  ASSERT_TRUE(BuildTe(Pe, Te, Error, Fold)) << Error;
  TeImage Image;
  ASSERT_TRUE(ParseTe(Te, Image, Error)) << Error;
  ASSERT_EQ(Image.NumberOfSections, 2);
  EXPECT_EQ(Image.Sections[1].Name, ".rdata");
  EXPECT_EQ(Image.Sections[1].VirtualAddress, PeFixture::RDATA_RVA);
  EXPECT_EQ(Image.Sections[1].SizeOfRawData, PeFixture::RDATA_SIZE + PeFixture::RELOC_SIZE);
  EXPECT_EQ(Image.Sections[1].VirtualSize,
            PeFixture::RELOC_RVA + PeFixture().RelocDirectorySize() - PeFixture::RDATA_RVA);
  EXPECT_EQ(Image.Sections[1].Characteristics, PeFixture().RdataCharacteristics);
  EXPECT_EQ(Image.BaseRelocation.Rva, PeFixture::RELOC_RVA);
  EXPECT_EQ(Image.StrippedSize, PeFixture::TEXT_RVA - 2 * 40);
  EXPECT_EQ(Te.size(), TE_HEADER_SIZE + 2 * 40 + Pe.size() - PeFixture::TEXT_RVA);
  for (uint32_t Rva = PeFixture::TEXT_RVA; Rva < Pe.size(); ++Rva) {
    ASSERT_EQ(Te[Image.RvaToOffset(Rva)], Pe[Rva]) << Rva;
  }
  RelocationSummary Summary;
  ASSERT_TRUE(RebaseTe(Te, 0xFFF0006C, Error, &Summary)) << Error;
  EXPECT_EQ(Summary.HighLow, 3u);

  Bytes Unfolded;
  ASSERT_TRUE(BuildTe(Pe, Unfolded, Error)) << Error;
  EXPECT_EQ(Unfolded[4], 3);
  Bytes Apart = Pe;
  Put32(Apart, PeFixture::SECTION_TABLE + 40 + 16, PeFixture::RDATA_SIZE - 0x10);
  ASSERT_TRUE(BuildTe(Apart, Unfolded, Error, Fold)) << Error;
  EXPECT_EQ(Unfolded[4], 3) << ".reloc does not follow .rdata's raw data";
}

TEST(BuildTe, ImageThatCannotExecuteInPlaceOrIsNotIa32_IsRefused) {
  struct CASE {
    const char *What;
    PeFixture Fixture;
    const char *Expected;
  };
  std::vector<CASE> Cases(4);
  Cases[0] = {"machine x64", PeFixture(), "not i386"};
  Cases[0].Fixture.Machine = 0x8664;
  Cases[1] = {"file alignment differs", PeFixture(), "cannot execute in place"};
  Cases[1].Fixture.FileAlignment = 0x200;
  Cases[2] = {"subsystem above 255", PeFixture(), "subsystem"};
  Cases[2].Fixture.Subsystem = 0x100;
  Cases[3] = {"raw data not at its RVA", PeFixture(), "file offset"};
  for (const CASE &Case : Cases) {
    Bytes Pe = Case.Fixture.Build();
    if (&Case == &Cases[3]) {
      Put32(Pe, PeFixture::SECTION_TABLE + 40 + 20, PeFixture::RDATA_RVA + 0x10);
    }
    Bytes Te;
    std::string Error;
    EXPECT_FALSE(BuildTe(Pe, Te, Error)) << Case.What;
    EXPECT_NE(Error.find(Case.Expected), std::string::npos) << Case.What << ": " << Error;
  }
}

TEST(ParseTe, TruncatedOrMalformed_FailsWithReason) {
  const Bytes Te = PeFixture().BuildTe();
  ASSERT_FALSE(Te.empty());
  for (size_t Length = 0; Length < Te.size(); ++Length) {
    TeImage Image;
    std::string Error;
    EXPECT_FALSE(ParseTe(Te.data(), Length, Image, Error)) << Length;
    EXPECT_FALSE(Error.empty());
  }
  struct CASE {
    const char *What;
    size_t Offset;
    uint32_t Value;
    const char *Expected;
  };
  const CASE Cases[] = {
      {"signature", 0, 0x5A4D, "VZ"},
      {"StrippedSize below 40", 6, 39, "StrippedSize"},
      {"relocations beyond the image", 28, 0x1000, "relocation"},
      {"section data beyond the image", TE_HEADER_SIZE + 40 + 16, 0x1000, "section .rdata"},
  };
  for (const CASE &Case : Cases) {
    Bytes Bad = Te;
    if (Case.Offset == 0 || Case.Offset == 6) {
      Put16(Bad, Case.Offset, Case.Value);
    } else {
      Put32(Bad, Case.Offset, Case.Value);
    }
    TeImage Image;
    std::string Error;
    EXPECT_FALSE(ParseTe(Bad, Image, Error)) << Case.What;
    EXPECT_NE(Error.find(Case.Expected), std::string::npos) << Case.What << ": " << Error;
  }
}

// ---- rebase --------------------------------------------------------------------------------

TEST(RebaseTe, ToAnyAddress_ShiftsExactlyTheFixupsAndRecordsTheImageBase) {
  const Bytes Original = PeFixture().BuildTe();
  const uint32_t Fixups[] = {PeFixture::FIXUP_TEXT_1, PeFixture::FIXUP_TEXT_2,
                             PeFixture::FIXUP_RDATA};
  // Up, down, wrapping past 4 GiB, and the image's own base.
  const uint32_t Addresses[] = {0xFFF0006C, 0x00001000, 0xFFFFFFF0,
                                0x00400000 - 40 + PeFixture::TE_STRIPPED_SIZE};
  for (const uint32_t Address : Addresses) {
    Bytes Te = Original;
    std::string Error;
    RelocationSummary Summary;
    ASSERT_TRUE(RebaseTe(Te, Address, Error, &Summary)) << Error;
    EXPECT_EQ(Summary.Blocks, 1u);
    EXPECT_EQ(Summary.HighLow, 3u);
    EXPECT_EQ(Summary.Absolute, 1u);
    TeImage Image;
    ASSERT_TRUE(ParseTe(Te, Image, Error)) << Error;
    const uint32_t NewBase = Address + 40 - PeFixture::TE_STRIPPED_SIZE;
    EXPECT_EQ(Image.ImageBase, NewBase);
    const uint32_t Delta = NewBase - PeFixture::IMAGE_BASE;
    Bytes Expected = Original;
    Put32(Expected, 16, NewBase);
    for (const uint32_t Rva : Fixups) {
      Put32(Expected, TeOffsetOf(Rva), Get32(Original, TeOffsetOf(Rva)) + Delta);
    }
    EXPECT_EQ(Te, Expected) << std::hex << Address;
    // The pointers now name their targets at the new place.
    EXPECT_EQ(Get32(Te, TeOffsetOf(PeFixture::FIXUP_RDATA)), NewBase + PeFixture::TEXT_RVA);
  }
}

TEST(RebaseTe, Twice_EqualsOnceToTheSecondAddress) {
  Bytes Twice = PeFixture().BuildTe();
  Bytes Once = Twice;
  std::string Error;
  ASSERT_TRUE(RebaseTe(Twice, 0x00020000, Error)) << Error;
  ASSERT_TRUE(RebaseTe(Twice, 0xFFF0006C, Error)) << Error;
  ASSERT_TRUE(RebaseTe(Once, 0xFFF0006C, Error)) << Error;
  EXPECT_EQ(Twice, Once);
}

TEST(RebaseTe, UnknownTypeBadBlockOrFixupOutsideTheData_IsRefusedAndChangesNothing) {
  struct CASE {
    const char *What;
    std::vector<uint16_t> Entries;
    const char *Expected;
  };
  const CASE Cases[] = {
      {"DIR64 relocation",
       {0x3000 | PeFixture::FIXUP_TEXT_1, 0xA000 | PeFixture::FIXUP_RDATA},
       "type 10"},
      {"HIGH relocation", {0x1000 | PeFixture::FIXUP_TEXT_1}, "type 1"},
      {"fix-up in the section table", {0x3000 | (PeFixture::TE_STRIPPED_SIZE + 8)}, "outside"},
      {"fix-up in the TE header (below the section table)", {0x3000 | 0x10}, "outside"},
      {"fix-up beyond the image", {0x3000 | 0xFFE}, "outside"},
  };
  for (const CASE &Case : Cases) {
    PeFixture Fixture;
    Fixture.Relocations = Case.Entries;
    if (Fixture.Relocations.size() % 2 != 0) {
      Fixture.Relocations.push_back(0);
    }
    Bytes Te = Fixture.BuildTe();
    ASSERT_FALSE(Te.empty()) << Case.What;
    const Bytes Before = Te;
    std::string Error;
    EXPECT_FALSE(RebaseTe(Te, 0xFFF0006C, Error)) << Case.What;
    EXPECT_NE(Error.find(Case.Expected), std::string::npos) << Case.What << ": " << Error;
    EXPECT_EQ(Te, Before) << Case.What;
  }
  // A block whose size runs past the directory.
  Bytes Te = PeFixture().BuildTe();
  Put32(Te, TeOffsetOf(PeFixture::RELOC_RVA) + 4, 0x100);
  const Bytes Before = Te;
  std::string Error;
  EXPECT_FALSE(RebaseTe(Te, 0xFFF0006C, Error));
  EXPECT_NE(Error.find("bad size"), std::string::npos) << Error;
  EXPECT_EQ(Te, Before);
}

TEST(ApplyRelocations, ImageViewByRva_AddsDeltaToEachHighLow) {
  Bytes Image(0x20, 0);
  Put32(Image, 0x04, 0x1000);
  Put32(Image, 0x1C, 0xFFFFFFFF);
  Bytes Relocs(16, 0);
  Put32(Relocs, 0, 0);
  Put32(Relocs, 4, 12);
  Put16(Relocs, 8, 0x3004);
  Put16(Relocs, 10, 0x301C);
  Put32(Relocs, 12, 0); // a second, empty block of 8 bytes would follow: cut to a bad one
  std::string Error;
  EXPECT_FALSE(
      ApplyRelocations(Image.data(), Image.size(), Relocs.data(), Relocs.size(), 1, Error));
  EXPECT_NE(Error.find("truncated"), std::string::npos) << Error;
  RelocationSummary Summary;
  ASSERT_TRUE(ApplyRelocations(Image.data(), Image.size(), Relocs.data(), 12, 2, Error, &Summary))
      << Error;
  EXPECT_EQ(Get32(Image, 0x04), 0x1002u);
  EXPECT_EQ(Get32(Image, 0x1C), 1u); // wraps
  EXPECT_EQ(Summary.HighLow, 2u);
}

// ---- FFS -----------------------------------------------------------------------------------

class PeimFile : public ::testing::Test {
protected:
  void SetUp() override {
    Te = PeFixture().BuildTe();
    std::string Error;
    ASSERT_TRUE(BuildPeimFile(KOV_CONFIG_DATABASE_PEIM_FILE_GUID, Te,
                              KOV_CONFIG_DATABASE_PEIM_UI_NAME, File, Error, &TeOffset))
        << Error;
  }
  Bytes Te;
  Bytes File;
  uint32_t TeOffset = 0;
};

TEST_F(PeimFile, Build_HasPiHeaderChecksumsStateAndThreeAlignedSections) {
  EXPECT_EQ(Get32(File, 20) & 0xFFFFFF, File.size());
  EXPECT_EQ(File[18], EFI_FV_FILETYPE_PEIM);
  EXPECT_EQ(File[19], FFS_ATTRIB_CHECKSUM);
  EXPECT_EQ(File[23], 0xF8);
  Bytes Header(File.begin(), File.begin() + 24);
  Header[17] = 0;
  Header[23] = 0;
  EXPECT_EQ(Sum8(Header.data(), Header.size()), 0);
  EXPECT_EQ(Sum8(File.data() + 24, File.size() - 24), static_cast<uint8_t>(0x100 - File[17]));
  // Depex TRUE END first, TE image next, UI name last, each header 4-byte aligned.
  EXPECT_EQ(Get32(File, 24), 0x1B000006u);
  EXPECT_EQ(File[28], EFI_DEP_TRUE);
  EXPECT_EQ(File[29], EFI_DEP_END);
  EXPECT_EQ(TeOffset, 36u);
  EXPECT_EQ(File[TeOffset - 1], EFI_SECTION_TE);
  EXPECT_TRUE(std::equal(Te.begin(), Te.end(), File.begin() + TeOffset));
  FfsFile Parsed;
  std::string Error;
  ASSERT_TRUE(ParseFfsFile(File, Parsed, Error)) << Error;
  EXPECT_TRUE(GuidEqual(Parsed.Name, KOV_CONFIG_DATABASE_PEIM_FILE_GUID));
  ASSERT_EQ(Parsed.Sections.size(), 3u);
  std::string Name;
  ASSERT_TRUE(DecodeUserInterfaceString(Parsed.Sections[2].Data, Name));
  EXPECT_EQ(Name, "KovConfigDatabasePeim");
  EXPECT_EQ(Parsed.Sections[2].Data.size(), 2 * (Name.size() + 1));
  for (const FfsSection &Section : Parsed.Sections) {
    EXPECT_EQ((Section.DataOffset - FFS_SECTION_HEADER_SIZE) % 4, 0u);
  }
  ASSERT_NE(Parsed.FindSection(EFI_SECTION_TE), nullptr);
  EXPECT_EQ(Parsed.FindSection(EFI_SECTION_TE)->Data, Te);
  EXPECT_EQ(Parsed.FindSection(EFI_SECTION_PE32), nullptr);
}

// Every mix of parts our PEIM files use: the sections come in the one order (depex, TE, RAW,
// UI, trailing), the offsets name the TE image's and the RAW data's bodies, and a part the file
// does not hold has offset 0.
TEST_F(PeimFile, Parts_LaidOutInOrderWithTheirOffsets) {
  const Bytes Raw = {1, 2, 3, 4, 5};
  const Bytes Depex = {EFI_DEP_FALSE, EFI_DEP_END};
  const FfsSection Trailing = {EFI_SECTION_FREEFORM_SUBTYPE_GUID, Bytes(20, 0x5A), 0};
  struct Row {
    const char *Name;
    bool WithTe, WithRaw, WithTrailing;
    std::vector<uint8_t> Types;
  };
  const Row Rows[] = {
      {"depex and UI (native module)",
       false,
       false,
       false,
       {EFI_SECTION_PEI_DEPEX, EFI_SECTION_USER_INTERFACE}},
      {"RAW without TE (native board module)",
       false,
       true,
       false,
       {EFI_SECTION_PEI_DEPEX, EFI_SECTION_RAW, EFI_SECTION_USER_INTERFACE}},
      {"TE and RAW (QEMU board module)",
       true,
       true,
       false,
       {EFI_SECTION_PEI_DEPEX, EFI_SECTION_TE, EFI_SECTION_RAW, EFI_SECTION_USER_INTERFACE}},
      {"TE, RAW and trailing (board module)",
       true,
       true,
       true,
       {EFI_SECTION_PEI_DEPEX, EFI_SECTION_TE, EFI_SECTION_RAW, EFI_SECTION_USER_INTERFACE,
        EFI_SECTION_FREEFORM_SUBTYPE_GUID}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    PeimFileParts Parts;
    Parts.Depex = Depex;
    if (R.WithTe) {
      Parts.Te = Te;
    }
    if (R.WithRaw) {
      Parts.Raw = Raw;
    }
    if (R.WithTrailing) {
      Parts.Trailing.push_back(Trailing);
    }
    Parts.UiName = "Mix";
    Bytes Built;
    PeimFileOffsets Offsets;
    std::string Error;
    ASSERT_TRUE(BuildPeimFile(KOV_CONFIG_DATABASE_PEIM_FILE_GUID, Parts, Built, Error, &Offsets))
        << Error;
    FfsFile Parsed;
    ASSERT_TRUE(ParseFfsFile(Built, Parsed, Error)) << Error;
    EXPECT_EQ(Parsed.Type, EFI_FV_FILETYPE_PEIM);
    ASSERT_EQ(Parsed.Sections.size(), R.Types.size());
    for (size_t I = 0; I < R.Types.size(); ++I) {
      EXPECT_EQ(Parsed.Sections[I].Type, R.Types[I]) << "section " << I;
    }
    EXPECT_EQ(Parsed.Sections[0].Data, Depex);
    EXPECT_EQ(Offsets.Te, R.WithTe ? Parsed.Sections[1].DataOffset : 0u);
    EXPECT_EQ(Offsets.Raw, R.WithRaw ? Parsed.Sections[R.WithTe ? 2 : 1].DataOffset : 0u);
    if (R.WithRaw) {
      EXPECT_TRUE(std::equal(Raw.begin(), Raw.end(), Built.begin() + Offsets.Raw));
    }
  }
  PeimFileParts Broken;
  Broken.Te = Bytes(Te.begin(), Te.begin() + 20);
  Bytes Built;
  std::string Error;
  EXPECT_FALSE(BuildPeimFile(KOV_CONFIG_DATABASE_PEIM_FILE_GUID, Broken, Built, Error));
  EXPECT_FALSE(Error.empty());
}

TEST_F(PeimFile, AnyByteChanged_IsDetected) {
  for (size_t I = 0; I < File.size(); ++I) {
    Bytes Bad = File;
    Bad[I] ^= 0x01;
    FfsFile Parsed;
    std::string Error;
    EXPECT_FALSE(ParseFfsFile(Bad, Parsed, Error)) << "byte " << I;
  }
}

TEST_F(PeimFile, Truncated_FailsWithReason) {
  for (size_t Length = 0; Length < File.size(); ++Length) {
    FfsFile Parsed;
    std::string Error;
    EXPECT_FALSE(ParseFfsFile(File.data(), Length, Parsed, Error)) << Length;
    EXPECT_FALSE(Error.empty());
  }
}

// Our DXE driver's file: type DRIVER, the DXE depex TRUE END, the image as a PE32 section, the
// name; anything but a PE32 or PE32+ image is refused.
TEST(DxeDriverFile, Build_DepexPe32AndNameInOrder_OrRefusedForOtherBytes) {
  const Bytes Image = PeFixture().Build();
  Bytes File;
  std::string Error;
  ASSERT_TRUE(BuildDxeDriverFile(KOV_DB_DRIVER_FILE_GUID, Image, "Drv", File, Error)) << Error;
  FfsFile Parsed;
  ASSERT_TRUE(ParseFfsFile(File, Parsed, Error)) << Error;
  EXPECT_TRUE(GuidEqual(Parsed.Name, KOV_DB_DRIVER_FILE_GUID));
  EXPECT_EQ(Parsed.Type, EFI_FV_FILETYPE_DRIVER);
  ASSERT_EQ(Parsed.Sections.size(), 3u);
  EXPECT_EQ(Parsed.Sections[0].Type, EFI_SECTION_DXE_DEPEX);
  EXPECT_EQ(Parsed.Sections[0].Data, (Bytes{EFI_DEP_TRUE, EFI_DEP_END}));
  EXPECT_EQ(Parsed.Sections[1].Type, EFI_SECTION_PE32);
  EXPECT_EQ(Parsed.Sections[1].Data, Image);
  EXPECT_EQ(Parsed.Sections[2].Type, EFI_SECTION_USER_INTERFACE);
  EXPECT_EQ(Parsed.Sections[2].Data, UserInterfaceString("Drv"));
  for (const Bytes &Other : {Bytes(), Bytes(64, 0x4D), PeFixture().BuildTe()}) {
    EXPECT_FALSE(BuildDxeDriverFile(KOV_DB_DRIVER_FILE_GUID, Other, "Drv", File, Error));
    EXPECT_NE(Error.find("not a PE image"), std::string::npos) << Error;
  }
}

TEST(FfsFileBuild, WithoutChecksumAttribute_StoresFixedChecksumAndUnalignedBodiesArePadded) {
  std::vector<FfsSection> Sections(2);
  Sections[0].Type = EFI_SECTION_RAW;
  Sections[0].Data = {1, 2, 3};
  Sections[1].Type = EFI_SECTION_RAW;
  Sections[1].Data = {4};
  Bytes File;
  std::vector<uint32_t> Offsets;
  std::string Error;
  ASSERT_TRUE(BuildFfsFile(KOV_CONFIG_DATABASE_PEIM_FILE_GUID, EFI_FV_FILETYPE_FREEFORM, 0,
                           Sections, File, Error, &Offsets))
      << Error;
  EXPECT_EQ(File[17], FFS_FIXED_CHECKSUM);
  ASSERT_EQ(Offsets.size(), 2u);
  EXPECT_EQ(Offsets[0], 28u);
  EXPECT_EQ(Offsets[1], 36u); // 24 + 7 rounded to 32, + 4
  EXPECT_EQ(File.size(), 37u);
  FfsFile Parsed;
  ASSERT_TRUE(ParseFfsFile(File, Parsed, Error)) << Error;
  ASSERT_EQ(Parsed.Sections.size(), 2u);
  EXPECT_EQ(Parsed.Sections[1].Data, Bytes{4});
  File[17] = 0x55; // outside the header checksum
  EXPECT_FALSE(ParseFfsFile(File, Parsed, Error));
  EXPECT_NE(Error.find("0xAA"), std::string::npos) << Error;
}

TEST(FfsFileParse, BadSectionSizes_AreRefused) {
  struct CASE {
    const char *What;
    uint32_t SectionSize;
    const char *Expected;
  };
  const CASE Cases[] = {{"below the section header", 3, "bad size"},
                        {"beyond the file", 0x100, "bad size"},
                        {"extended size", 0xFFFFFF, "extended"}};
  for (const CASE &Case : Cases) {
    std::vector<FfsSection> Sections(1);
    Sections[0].Type = EFI_SECTION_RAW;
    Sections[0].Data = Bytes(8, 0x5A);
    Bytes File;
    std::string Error;
    ASSERT_TRUE(BuildFfsFile(KOV_CONFIG_DATABASE_PEIM_FILE_GUID, EFI_FV_FILETYPE_FREEFORM, 0,
                             Sections, File, Error));
    File[24] = static_cast<uint8_t>(Case.SectionSize);
    File[25] = static_cast<uint8_t>(Case.SectionSize >> 8);
    File[26] = static_cast<uint8_t>(Case.SectionSize >> 16);
    FfsFile Parsed;
    EXPECT_FALSE(ParseFfsFile(File, Parsed, Error)) << Case.What;
    EXPECT_NE(Error.find(Case.Expected), std::string::npos) << Case.What << ": " << Error;
  }
}

// The sections of a file are read by the one section-stream reader; ParseFfsFile refuses an
// extended size wherever it stands (a well-formed section, a header the file's end cuts off)
// and names the section where the stream stops.
TEST(FfsFileParse, SectionStreamStops_RefusedAtTheSectionWithTheReason) {
  const Bytes Good = {0x08, 0x00, 0x00, EFI_SECTION_RAW, 1, 2, 3, 4};
  const std::string Which = "FFS file " + GuidToString(KOV_CONFIG_DATABASE_PEIM_FILE_GUID);
  const struct {
    const char *What;
    std::vector<Bytes> Sections;
    std::string Error; // empty: read, with one section
  } Cases[] = {
      {"padding after the last section", {{0x05, 0x00, 0x00, EFI_SECTION_RAW, 9, 0, 0}}, ""},
      {"a well-formed extended section",
       {{0xFF, 0xFF, 0xFF, EFI_SECTION_RAW, 12, 0, 0, 0, 1, 2, 3, 4}},
       Which + ": section at 0x18 uses an extended size (not supported)"},
      {"an extended section after a good one",
       {Good, {0xFF, 0xFF, 0xFF, EFI_SECTION_RAW, 8, 0, 0, 0}},
       Which + ": section at 0x20 uses an extended size (not supported)"},
      {"an extended header the file's end cuts off",
       {Good, {0xFF, 0xFF, 0xFF, EFI_SECTION_RAW, 8, 0}},
       Which + ": section at 0x20 uses an extended size (not supported)"},
      {"a section header the file's end cuts off",
       {Good, {0x04, 0x00}},
       "truncated " + Which + ": section header at 0x20 cut off"},
      {"a size past the file's end after a good section",
       {Good, {0x10, 0x00, 0x00, EFI_SECTION_RAW}},
       Which + ": section at 0x20 has a bad size 0x10"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.What);
    const Bytes File = BuildFileFromSections(KOV_CONFIG_DATABASE_PEIM_FILE_GUID,
                                             EFI_FV_FILETYPE_FREEFORM, 0, Case.Sections);
    FfsFile Parsed;
    std::string Error;
    ASSERT_EQ(ParseFfsFile(File, Parsed, Error), Case.Error.empty()) << Error;
    if (!Case.Error.empty()) {
      EXPECT_EQ(Error, Case.Error);
      continue;
    }
    ASSERT_EQ(Parsed.Sections.size(), 1u);
    EXPECT_EQ(Parsed.Sections[0].Data, Bytes{9});
  }
}

// The header reader says how far the bytes hold the file and keeps what it decoded: the name
// and the large-file form even when the large header is cut off, the 64-bit size of a large
// file, and the checksum its header must carry.
TEST(FfsFileHeaderRead, Extents_AtEachEdge_WithWhatWasDecoded) {
  Bytes Small;
  std::string Error;
  ASSERT_TRUE(BuildFfsFile(KOV_CONFIG_DATABASE_PEIM_FILE_GUID, EFI_FV_FILETYPE_FREEFORM, 0,
                           {{EFI_SECTION_RAW, Bytes(12, 0x5A), 0}}, Small, Error))
      << Error;
  ASSERT_EQ(Small.size(), 40u);
  // The same bytes as a large file: the attribute, 0xFFFFFF in the 24-bit field, 0x48 in the
  // 64-bit one after it.
  Bytes Large(Small.begin(), Small.begin() + 24);
  Large[19] |= FFS_ATTRIB_LARGE_FILE;
  Large[20] = Large[21] = Large[22] = 0xFF;
  Large.insert(Large.end(), {0x48, 0, 0, 0, 0, 0, 0, 0});
  Large.insert(Large.end(), Small.begin() + 24, Small.end());
  Large.resize(0x48, 0);
  const auto WithSize = [](Bytes File, uint32_t Size) {
    File[20] = static_cast<uint8_t>(Size);
    File[21] = static_cast<uint8_t>(Size >> 8);
    File[22] = static_cast<uint8_t>(Size >> 16);
    return File;
  };
  const struct {
    const char *What;
    Bytes File;
    size_t Available;
    FfsFileExtent Extent;
    uint32_t HeaderSize;
    uint64_t Size;
  } Cases[] = {
      {"23 bytes", Small, 23, FfsFileExtent::HEADER_CUT_OFF, 0, 0},
      {"a header and nothing more", WithSize(Small, 24), 24, FfsFileExtent::WHOLE, 24, 24},
      {"a size below the header", WithSize(Small, 23), 40, FfsFileExtent::SIZE_BELOW_HEADER, 24,
       23},
      {"one byte short", Small, 39, FfsFileExtent::SIZE_PAST_END, 24, 40},
      {"every byte there", Small, 40, FfsFileExtent::WHOLE, 24, 40},
      {"a large header cut off", Large, 31, FfsFileExtent::LARGE_HEADER_CUT_OFF, 32, 0xFFFFFF},
      {"a large file one byte short", Large, 0x47, FfsFileExtent::SIZE_PAST_END, 32, 0x48},
      {"a large file, every byte there", Large, 0x48, FfsFileExtent::WHOLE, 32, 0x48},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.What);
    FfsFileHeader Header;
    Header.Size = 0x1234;
    EXPECT_EQ(ReadFfsFileHeader(Case.File.data(), Case.Available, Header), Case.Extent);
    EXPECT_EQ(Header.HeaderSize, Case.HeaderSize);
    EXPECT_EQ(Header.Size, Case.Size);
    if (Case.Extent == FfsFileExtent::HEADER_CUT_OFF) {
      continue;
    }
    EXPECT_TRUE(GuidEqual(Header.Name, KOV_CONFIG_DATABASE_PEIM_FILE_GUID));
    EXPECT_EQ(Header.Type, EFI_FV_FILETYPE_FREEFORM);
    EXPECT_EQ(Header.State, 0xF8);
    EXPECT_EQ(Header.FileChecksum, FFS_FIXED_CHECKSUM);
    EXPECT_EQ(Header.Large, Case.HeaderSize == 32);
  }
  // The computed header checksum covers the whole header of either form, State and
  // IntegrityCheck.File left out.
  for (const Bytes &File : {Small, Large}) {
    FfsFileHeader Header;
    ASSERT_EQ(ReadFfsFileHeader(File.data(), File.size(), Header), FfsFileExtent::WHOLE);
    const uint8_t Computed = Header.ComputedHeaderChecksum;
    for (uint32_t At = 0; At < Header.HeaderSize; ++At) {
      Bytes Changed = File;
      Changed[At] ^= 0x08; // a size of 0x28 or 0x48 then still fits
      if (ReadFfsFileHeader(Changed.data(), Changed.size(), Header) != FfsFileExtent::WHOLE) {
        continue; // a higher size byte: the file no longer fits
      }
      const bool Covered = At != 16 && At != 17 && At != 23;
      EXPECT_EQ(Header.ComputedHeaderChecksum != Computed, Covered) << "byte " << At;
    }
  }
}

// BuildFfsFile refuses, at the first section that makes it so, a section whose size the
// 24-bit field cannot hold and a file past FFS_MAX_FILE_SIZE, and leaves File as it was; a
// file of exactly that size is built with the 24-byte header.
TEST(FfsFileBuild, SectionOrFileTooLarge_RefusedAtTheFirstSectionThatMakesItSo) {
  const uint32_t Largest = FFS_MAX_FILE_SIZE - FFS_FILE_HEADER_SIZE - FFS_SECTION_HEADER_SIZE;
  const std::string Exceeds = "file " + GuidToString(KOV_CONFIG_DATABASE_PEIM_FILE_GUID) +
                              " exceeds the 24-bit FFS file size";
  const struct {
    const char *What;
    std::vector<uint32_t> Bodies;
    std::string Error; // empty: built
  } Cases[] = {
      {"a file of the largest size", {Largest}, ""},
      {"a section of the largest 24-bit size", {0xFFFFFE - FFS_SECTION_HEADER_SIZE}, Exceeds},
      {"a section whose size needs 0xFFFFFF",
       {0xFFFFFF - FFS_SECTION_HEADER_SIZE},
       "section of type 0x19 is too large (16777211 bytes) for a 24-bit size"},
      {"a file one byte past the largest", {Largest + 1}, Exceeds},
      {"a file past the largest, then a section too large", {Largest - 7, 4, 0xFFFFFF}, Exceeds},
      {"a section too large, then a file past the largest",
       {1, 0xFFFFFF, Largest},
       "section of type 0x19 is too large (16777215 bytes) for a 24-bit size"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.What);
    std::vector<FfsSection> Sections;
    for (const uint32_t Body : Case.Bodies) {
      Sections.push_back({EFI_SECTION_RAW, Bytes(Body, 0x5A), 0});
    }
    Bytes File = {0xEE};
    std::string Error;
    ASSERT_EQ(BuildFfsFile(KOV_CONFIG_DATABASE_PEIM_FILE_GUID, EFI_FV_FILETYPE_FREEFORM, 0,
                           Sections, File, Error),
              Case.Error.empty())
        << Error;
    if (!Case.Error.empty()) {
      EXPECT_EQ(Error, Case.Error);
      EXPECT_EQ(File, Bytes{0xEE});
      continue;
    }
    ASSERT_EQ(File.size(), FFS_MAX_FILE_SIZE);
    EXPECT_EQ(File[19] & FFS_ATTRIB_LARGE_FILE, 0);
    EXPECT_EQ(Get32(File, 20) & 0xFFFFFF, FFS_MAX_FILE_SIZE);
  }
}

TEST(UserInterfaceString, NotNulTerminatedOddOrWide_IsRejected) {
  std::string Name;
  EXPECT_TRUE(DecodeUserInterfaceString(UserInterfaceString("A"), Name));
  EXPECT_EQ(Name, "A");
  EXPECT_FALSE(DecodeUserInterfaceString(Bytes{'A', 0}, Name));
  EXPECT_FALSE(DecodeUserInterfaceString(Bytes{'A', 0, 0}, Name));
  EXPECT_FALSE(DecodeUserInterfaceString(Bytes{0, 0, 'A', 0, 0, 0}, Name));
  EXPECT_FALSE(DecodeUserInterfaceString(Bytes{0xE9, 0x00, 0, 0}, Name)); // not ASCII
  EXPECT_FALSE(DecodeUserInterfaceString(Bytes{0xE9, 0x01, 0, 0}, Name));
}

// ---- firmware volumes ------------------------------------------------------------------------

class Volume : public PeimFile {
protected:
  void SetUp() override {
    PeimFile::SetUp();
    std::string Error;
    ASSERT_TRUE(BuildFv({File}, FvLayout(), Fv, Error)) << Error;
  }
  Bytes Fv;
};

TEST_F(Volume, Build_HasFfs2HeaderChecksumBlockMapAndErasedFreeSpace) {
  ASSERT_EQ(Fv.size(), 0x1000u);
  EXPECT_TRUE(std::all_of(Fv.begin(), Fv.begin() + 16, [](uint8_t B) { return B == 0; }));
  EXPECT_EQ(Get32(Fv, 16), EFI_FIRMWARE_FILE_SYSTEM2_GUID.Data1);
  EXPECT_EQ(Get32(Fv, 32), 0x1000u);
  EXPECT_EQ(Get32(Fv, 36), 0u);
  EXPECT_EQ(Get32(Fv, 40), FV_SIGNATURE);
  EXPECT_NE(Get32(Fv, 44) & EFI_FVB2_ERASE_POLARITY, 0u);
  EXPECT_EQ(Get16(Fv, 48), 72u);
  EXPECT_EQ(Fv[55], 2);
  EXPECT_EQ(Get32(Fv, 56), 1u);
  EXPECT_EQ(Get32(Fv, 60), 0x1000u);
  EXPECT_EQ(Get32(Fv, 64), 0u);
  EXPECT_EQ(Get32(Fv, 68), 0u);
  uint32_t Sum = 0;
  for (size_t I = 0; I < 72; I += 2) {
    Sum += Get16(Fv, I);
  }
  EXPECT_EQ(Sum & 0xFFFF, 0u);
  EXPECT_EQ(FvFirstFileOffset(), 72u);
  EXPECT_TRUE(std::equal(File.begin(), File.end(), Fv.begin() + 72));
  EXPECT_TRUE(
      std::all_of(Fv.begin() + 72 + File.size(), Fv.end(), [](uint8_t B) { return B == 0xFF; }));
  FirmwareVolume Parsed;
  std::string Error;
  ASSERT_TRUE(ParseFv(Fv, Parsed, Error)) << Error;
  ASSERT_EQ(Parsed.Files.size(), 1u);
  EXPECT_EQ(Parsed.Files[0].Offset, 72u);
  EXPECT_NE(Parsed.FindFile(KOV_CONFIG_DATABASE_PEIM_FILE_GUID), nullptr);
}

TEST_F(Volume, SeveralFiles_AreEightByteAlignedWithErasedGaps) {
  std::vector<FfsSection> Sections(1);
  Sections[0].Type = EFI_SECTION_RAW;
  Sections[0].Data = {1, 2, 3};
  Bytes Odd;
  std::string Error;
  EFI_GUID Other = KOV_CONFIG_DATABASE_PEIM_FILE_GUID;
  Other.Data1 ^= 1;
  ASSERT_TRUE(
      BuildFfsFile(Other, EFI_FV_FILETYPE_FREEFORM, FFS_ATTRIB_CHECKSUM, Sections, Odd, Error));
  const std::vector<Bytes> Files = {Odd, File, Odd};
  const std::vector<uint32_t> Offsets = FvFileOffsets(Files);
  ASSERT_EQ(Offsets.size(), 3u);
  EXPECT_EQ(Offsets[0], 72u);
  EXPECT_EQ(Offsets[1], 72u + 32u); // 31 bytes rounded up to 8
  Bytes Multi;
  FvLayout Layout;
  Layout.BlockSize = 0x200;
  Layout.MinimumLength = 0x3000;
  ASSERT_TRUE(BuildFv(Files, Layout, Multi, Error)) << Error;
  EXPECT_EQ(Multi.size(), 0x3000u);
  EXPECT_EQ(Get32(Multi, 56), 0x18u);
  EXPECT_EQ(Multi[72 + 31], 0xFF);
  FirmwareVolume Parsed;
  ASSERT_TRUE(ParseFv(Multi, Parsed, Error)) << Error;
  ASSERT_EQ(Parsed.Files.size(), 3u);
  for (size_t I = 0; I < 3; ++I) {
    EXPECT_EQ(Parsed.Files[I].Offset, Offsets[I]);
  }
  TeLocation Location;
  ASSERT_TRUE(FindTeInFv(Multi, KOV_CONFIG_DATABASE_PEIM_FILE_GUID, Location, Error)) << Error;
  EXPECT_EQ(Location.TeOffset, Offsets[1] + TeOffset);
}

TEST_F(Volume, HeaderByteChangedTruncatedOrDirtyFreeSpace_IsDetected) {
  for (size_t I = 0; I < 72; ++I) {
    Bytes Bad = Fv;
    Bad[I] ^= 0x01;
    FirmwareVolume Parsed;
    std::string Error;
    EXPECT_FALSE(ParseFv(Bad, Parsed, Error)) << "byte " << I;
  }
  for (const size_t Length : {size_t(0), size_t(55), size_t(72), size_t(100), Fv.size() - 1}) {
    FirmwareVolume Parsed;
    std::string Error;
    EXPECT_FALSE(ParseFv(Fv.data(), Length, Parsed, Error)) << Length;
    EXPECT_FALSE(Error.empty());
  }
  Bytes Dirty = Fv;
  Dirty[Fv.size() - 1] = 0x00;
  FirmwareVolume Parsed;
  std::string Error;
  EXPECT_FALSE(ParseFv(Dirty, Parsed, Error));
  EXPECT_NE(Error.find("free space"), std::string::npos) << Error;
  Bytes BadFile = Fv;
  BadFile[72 + 40] ^= 0xFF; // inside the PEIM file
  EXPECT_FALSE(ParseFv(BadFile, Parsed, Error));
  EXPECT_NE(Error.find("file at 0x48"), std::string::npos) << Error;
}

// ParseFv reads its header with ReadFvHeader, which also takes FFS3 volumes and any
// revision: ParseFv refuses both itself, and an extended header that starts inside the header.
TEST_F(Volume, ParseFv_Ffs3OtherRevisionOrExtendedHeaderInside_Refused) {
  auto Changed = [&](const std::function<void(Bytes &)> &Change) {
    Bytes Volume = Fv;
    Change(Volume);
    Put16(Volume, 50, 0);
    uint32_t Sum = 0;
    for (size_t I = 0; I < 72; I += 2) {
      Sum += Get16(Volume, I);
    }
    Put16(Volume, 50, 0x10000 - Sum);
    return Volume;
  };
  const struct {
    const char *Name;
    Bytes Volume;
    bool HeaderReads; // ReadFvHeader takes it
    std::string Error;
  } Cases[] = {
      {"the FFS3 file system", Changed([](Bytes &V) {
         const EFI_GUID &Ffs3 = EFI_FIRMWARE_FILE_SYSTEM3_GUID;
         Put32(V, 16, Ffs3.Data1);
         Put16(V, 20, Ffs3.Data2);
         Put16(V, 22, Ffs3.Data3);
         std::copy(Ffs3.Data4, Ffs3.Data4 + 8, V.begin() + 24);
       }),
       true, "is not FFS2"},
      {"revision 1", Changed([](Bytes &V) { V[55] = 1; }), true,
       "firmware volume revision 1 is not 2"},
      {"an extended header at 56", Changed([](Bytes &V) { Put16(V, 52, 56); }), false,
       "volume extended header at 0x38 lies outside the volume"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    FvHeader Header;
    std::string Error;
    EXPECT_EQ(ReadFvHeader(Case.Volume.data(), Case.Volume.size(), Header, Error), Case.HeaderReads)
        << Error;
    FirmwareVolume Parsed;
    EXPECT_FALSE(ParseFv(Case.Volume, Parsed, Error));
    EXPECT_NE(Error.find(Case.Error), std::string::npos) << Error;
  }
}

TEST_F(Volume, RebaseTeInFv_PlacesTheImageForItsFlashAddress) {
  TeLocation Location;
  std::string Error;
  ASSERT_TRUE(FindTeInFv(Fv, KOV_CONFIG_DATABASE_PEIM_FILE_GUID, Location, Error)) << Error;
  EXPECT_EQ(Location.FileOffset, 72u);
  EXPECT_EQ(Location.TeOffset, 72u + TeOffset);
  EXPECT_EQ(Location.TeSize, Te.size());
  EXPECT_FALSE(TeIsRebasedFor(Location, DEFAULT_FV_BASE));
  for (const uint32_t Base : {DEFAULT_FV_BASE, 0x00800000u}) {
    Bytes Placed = Fv;
    ASSERT_TRUE(RebaseTeInFv(Placed, Base, KOV_CONFIG_DATABASE_PEIM_FILE_GUID, Error)) << Error;
    FirmwareVolume Parsed;
    ASSERT_TRUE(ParseFv(Placed, Parsed, Error)) << Error; // file checksum kept right
    ASSERT_TRUE(FindTeInFv(Placed, KOV_CONFIG_DATABASE_PEIM_FILE_GUID, Location, Error)) << Error;
    EXPECT_TRUE(TeIsRebasedFor(Location, Base));
    EXPECT_FALSE(TeIsRebasedFor(Location, Base + 8));
    EXPECT_EQ(RebasedFvBase(Location), Base);
    Bytes Expected = Te;
    ASSERT_TRUE(RebaseTe(Expected, Base + Location.TeOffset, Error)) << Error;
    EXPECT_TRUE(std::equal(Expected.begin(), Expected.end(), Placed.begin() + Location.TeOffset));
  }
}

TEST_F(Volume, FindTeInFv_MissingFileOrSection_FailsNamingIt) {
  EFI_GUID Other = KOV_CONFIG_DATABASE_PEIM_FILE_GUID;
  Other.Data4[7] ^= 0xFF;
  TeLocation Location;
  std::string Error;
  EXPECT_FALSE(FindTeInFv(Fv, Other, Location, Error));
  EXPECT_NE(Error.find(GuidToString(Other)), std::string::npos) << Error;
  std::vector<FfsSection> Sections(1);
  Sections[0].Type = EFI_SECTION_RAW;
  Sections[0].Data = {1};
  Bytes NoTe;
  ASSERT_TRUE(
      BuildFfsFile(Other, EFI_FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM, Sections, NoTe, Error));
  Bytes Volume2;
  ASSERT_TRUE(BuildFv({NoTe}, FvLayout(), Volume2, Error)) << Error;
  EXPECT_FALSE(FindTeInFv(Volume2, Other, Location, Error));
  EXPECT_NE(Error.find("no TE section"), std::string::npos) << Error;
}

TEST(BuildFv, BadBlockSizeOrUnparsableFile_IsRefused) {
  Bytes Fv;
  std::string Error;
  FvLayout Layout;
  Layout.BlockSize = 0x300;
  EXPECT_FALSE(BuildFv({}, Layout, Fv, Error));
  EXPECT_NE(Error.find("power of two"), std::string::npos) << Error;
  EXPECT_FALSE(BuildFv({Bytes(30, 0)}, FvLayout(), Fv, Error));
  EXPECT_FALSE(Error.empty());
}

} // namespace
} // namespace kov::image
