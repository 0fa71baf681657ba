// Checks of the real firmware image that the firmware build left in build/firmware: the image
// obeys the rules, and each step of the chain is what the tools make of the step before, with
// the TE image rebased to execute exactly where the volume puts it. Skipped when the image has
// not been built.
#include "host/image/ImageFormats.h"
#include "host/image/ImageRules.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace kov::image {
namespace {

class FirmwareImage : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string Dir = KOV_FIRMWARE_DIR;
    for (const char *Name : {"KovConfigDatabasePeim.efi", "KovConfigDatabasePeim.te",
                             "KovConfigDatabasePeim.ffs", "KovConfigDatabase.fv"}) {
      if (access((Dir + "/" + Name).c_str(), R_OK) != 0) {
        GTEST_SKIP() << Dir << "/" << Name << " does not exist: build the firmware image first "
                     << "(make firmware)";
      }
    }
    std::string Error;
    ASSERT_TRUE(ReadFileBytes(Dir + "/KovConfigDatabasePeim.efi", Pe, Error)) << Error;
    ASSERT_TRUE(ReadFileBytes(Dir + "/KovConfigDatabasePeim.te", Te, Error)) << Error;
    ASSERT_TRUE(ReadFileBytes(Dir + "/KovConfigDatabasePeim.ffs", Ffs, Error)) << Error;
    ASSERT_TRUE(ReadFileBytes(Dir + "/KovConfigDatabase.fv", Fv, Error)) << Error;
    ASSERT_TRUE(ParsePe32(Pe, Image, Error)) << Error;
    ASSERT_TRUE(FindTeInFv(Fv, KOV_CONFIG_DATABASE_PEIM_FILE_GUID, Location, Error)) << Error;
  }

  static constexpr uint32_t FV_BASE = KOV_FV_BASE;
  Bytes Pe;
  Bytes Te;
  Bytes Ffs;
  Bytes Fv;
  Pe32Image Image;
  TeLocation Location;
};

TEST_F(FirmwareImage, Pe32_ObeysTheImageRules) {
  EXPECT_EQ(CheckPeRules(Image), Violations());
  EXPECT_NE(Image.Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size, 0u);
}

TEST_F(FirmwareImage, TeFile_IsThePe32ConvertedAndRebasedToItsPlaceInTheVolume) {
  Bytes Expected;
  std::string Error;
  TeImage Parsed;
  ASSERT_TRUE(ParseTe(Te, Parsed, Error)) << Error;
  // The build may fold the relocations into the section before them: one header less.
  TeBuildOptions Options;
  Options.FoldRelocations = Parsed.NumberOfSections < Image.Sections.size();
  ASSERT_GE(Parsed.NumberOfSections + 1u, Image.Sections.size());
  ASSERT_TRUE(BuildTe(Pe, Expected, Error, Options)) << Error;
  // No gap: the first section's data follows the section table.
  EXPECT_EQ(Parsed.RvaToOffset(Parsed.Sections[0].VirtualAddress),
            TE_HEADER_SIZE + 40u * Parsed.NumberOfSections);
  ASSERT_TRUE(RebaseTe(Expected, FV_BASE + Location.TeOffset, Error)) << Error;
  EXPECT_EQ(Te, Expected);
  EXPECT_TRUE(TeIsRebasedFor(Location, FV_BASE));
  EXPECT_EQ(RebasedFvBase(Location), FV_BASE);
  EXPECT_EQ(Location.TeSize, Te.size());
  EXPECT_TRUE(std::equal(Te.begin(), Te.end(), Fv.begin() + Location.TeOffset));
}

TEST_F(FirmwareImage, EveryFixup_PointsIntoTheImageAtItsFlashAddress) {
  TeImage Parsed;
  std::string Error;
  ASSERT_TRUE(ParseTe(Te, Parsed, Error)) << Error;
  const uint32_t Base = Parsed.LoadBase(FV_BASE + Location.TeOffset);
  const uint32_t Reloc = Parsed.RvaToOffset(Parsed.BaseRelocation.Rva);
  uint32_t Fixups = 0;
  for (uint32_t Block = 0; Block < Parsed.BaseRelocation.Size;) {
    const uint32_t Page = Te[Reloc + Block] | (Te[Reloc + Block + 1] << 8) |
                          (Te[Reloc + Block + 2] << 16) |
                          (static_cast<uint32_t>(Te[Reloc + Block + 3]) << 24);
    const uint32_t Size = Te[Reloc + Block + 4] | (Te[Reloc + Block + 5] << 8);
    ASSERT_GE(Size, 8u);
    for (uint32_t Entry = 8; Entry < Size; Entry += 2) {
      const uint16_t Value =
          static_cast<uint16_t>(Te[Reloc + Block + Entry] | (Te[Reloc + Block + Entry + 1] << 8));
      if ((Value >> 12) == IMAGE_REL_BASED_ABSOLUTE) {
        continue;
      }
      ASSERT_EQ(Value >> 12, IMAGE_REL_BASED_HIGHLOW);
      const uint32_t At = Parsed.RvaToOffset(Page + (Value & 0xFFF));
      const uint32_t Target = Te[At] | (Te[At + 1] << 8) | (Te[At + 2] << 16) |
                              (static_cast<uint32_t>(Te[At + 3]) << 24);
      EXPECT_GE(Target, Base) << "fix-up at RVA " << std::hex << Page + (Value & 0xFFF);
      EXPECT_LT(Target - Base, Image.SizeOfImage)
          << "fix-up at RVA " << std::hex << Page + (Value & 0xFFF);
      ++Fixups;
    }
    Block += Size;
  }
  EXPECT_GT(Fixups, 0u);
}

TEST_F(FirmwareImage, FfsFile_IsThePeimFileInTheVolumeWithItsNameDepexAndUiSection) {
  EXPECT_TRUE(std::equal(Ffs.begin(), Ffs.end(), Fv.begin() + Location.FileOffset));
  FfsFile File;
  std::string Error;
  ASSERT_TRUE(ParseFfsFile(Ffs, File, Error)) << Error;
  EXPECT_EQ(File.Type, EFI_FV_FILETYPE_PEIM);
  EXPECT_EQ(File.State, FFS_STATE_COMPLETE_POLARITY1);
  ASSERT_NE(File.FindSection(EFI_SECTION_PEI_DEPEX), nullptr);
  EXPECT_EQ(File.FindSection(EFI_SECTION_PEI_DEPEX)->Data, PeiDepexTrue());
  ASSERT_NE(File.FindSection(EFI_SECTION_USER_INTERFACE), nullptr);
  std::string Name;
  ASSERT_TRUE(DecodeUserInterfaceString(File.FindSection(EFI_SECTION_USER_INTERFACE)->Data, Name));
  EXPECT_EQ(Name, KOV_CONFIG_DATABASE_PEIM_UI_NAME);
  ASSERT_NE(File.FindSection(EFI_SECTION_TE), nullptr);
  EXPECT_EQ(File.FindSection(EFI_SECTION_TE)->Data, Te);
  FirmwareVolume Volume;
  ASSERT_TRUE(ParseFv(Fv, Volume, Error)) << Error;
  EXPECT_EQ(Volume.Files.size(), 1u);
  EXPECT_EQ(Volume.FvLength, Fv.size());
  EXPECT_LE(static_cast<uint64_t>(FV_BASE) + Fv.size(), 0x100000000ull);
}

} // namespace
} // namespace kov::image
