// The editor on a firmware image nobody here built: Debian's 32-bit OVMF code image (installed
// by scripts/install-deps.sh; skipped when absent). Its PEI volume lies in an LZMA section of
// a firmware-volume-image file and runs unpacked in RAM; our database PEIM goes in with the
// apriori list, and everything that was there stays byte for byte where it was.
#include "tests/host/volume/UefiExtractCheck.h"
#include "tests/host/volume/VolumeTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <unistd.h>

namespace kov::image::test {
namespace {

class Ovmf : public ::testing::Test {
protected:
  void SetUp() override {
    if (access(KOV_OVMF_CODE, R_OK) != 0) {
      GTEST_SKIP() << KOV_OVMF_CODE << " is not installed (package ovmf-ia32)";
    }
    std::string Error;
    ASSERT_TRUE(ReadFileBytes(KOV_OVMF_CODE, Image, Error)) << Error;
    ASSERT_TRUE(ReadFirmwareImage(Image, Volumes, Error)) << Error;
  }

  const ImageVolume *PeiVolume(const std::vector<ImageVolume> &List) const {
    const ImageVolume *Found = nullptr;
    for (const ImageVolume &V : List) {
      if (V.HoldsPeiCore) {
        EXPECT_EQ(Found, nullptr) << "two volumes hold a PEI core";
        Found = &V;
      }
    }
    return Found;
  }

  Bytes Image;
  std::vector<ImageVolume> Volumes;
};

// The run address comes from the PEI core; every other image of the volume must agree, and it
// is where the platform unpacks the volume.
TEST_F(Ovmf, RunAddress_PeiCoreAndEveryPeimAgree) {
  const ImageVolume *Pei = PeiVolume(Volumes);
  ASSERT_NE(Pei, nullptr);
  EXPECT_FALSE(Pei->TopLevel);
  uint32_t Run = 0;
  std::string Source, Error;
  ASSERT_TRUE(VolumeRunAddress(*Pei, static_cast<uint32_t>(Image.size()), Run, Source, Error))
      << Error;
  EXPECT_EQ(Run, 0x00820000u) << Source;
  size_t Images = 0;
  for (const FileView &File : Pei->View.Files) {
    if (!File.Live || File.Type == EFI_FV_FILETYPE_FFS_PAD) {
      continue;
    }
    std::vector<SectionView> Sections;
    ASSERT_TRUE(ParseSectionStream(Pei->Data.data(), File.Offset, File.DataOffset(), File.End(),
                                   Sections, Error))
        << Error;
    for (const SectionView &Section : Sections) {
      if (Section.Type != EFI_SECTION_PE32) {
        continue;
      }
      Pe32Image Pe;
      ASSERT_TRUE(ParsePe32(
          Bytes(Pei->Data.begin() + Section.BodyOffset(), Pei->Data.begin() + Section.End()), Pe,
          Error));
      EXPECT_EQ(Pe.ImageBase - Section.BodyOffset(), Run) << GuidToString(File.Name);
      ++Images;
    }
  }
  EXPECT_GT(Images, 10u);
  // A top-level volume runs at its flash address, and its images (where any agree) say so too.
  for (const ImageVolume &V : Volumes) {
    if (V.TopLevel &&
        VolumeRunAddress(V, static_cast<uint32_t>(Image.size()), Run, Source, Error)) {
      EXPECT_EQ(Run, static_cast<uint32_t>(0x100000000ull - Image.size() + V.ImageOffset))
          << V.Label << ": " << Source;
    }
  }
}

TEST_F(Ovmf, InsertDatabasePeim_WithApriori_KeepsEverythingElseInPlace) {
  Bytes File;
  std::string Error;
  const std::string Built = std::string(KOV_FIRMWARE_DIR) + "/KovConfigDatabasePeim.ffs";
  if (access(Built.c_str(), R_OK) == 0) {
    ASSERT_TRUE(ReadFileBytes(Built, File, Error)) << Error;
  } else {
    File = TePeimFile(KOV_CONFIG_DATABASE_PEIM_FILE_GUID);
  }
  ASSERT_NE(PeiVolume(Volumes), nullptr);
  const ImageVolume Before = *PeiVolume(Volumes);
  InsertOptions Options;
  Options.Apriori = true;
  Bytes Output;
  InsertReport Report;
  const auto Start = std::chrono::steady_clock::now();
  ASSERT_TRUE(InsertFiles(Image, {File}, Options, Output, Report, Error)) << Error;
  const double Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  ASSERT_EQ(Report.Repacked.size(), 1u);
  std::printf("insert into OVMF: %.2f s; LZMA section 0x%X -> 0x%X bytes (%s), unpacked 0x%X; "
              "PEI volume free 0x%X -> 0x%X\n",
              Seconds, Report.Repacked[0].OldSize, Report.Repacked[0].NewSize,
              Report.Repacked[0].Settings.c_str(), Report.Repacked[0].Unpacked, Report.FreeBefore,
              Report.FreeAfter);
  ASSERT_EQ(Output.size(), Image.size());

  std::vector<ImageVolume> After;
  ASSERT_TRUE(ReadFirmwareImage(Output, After, Error)) << Error;
  ASSERT_EQ(After.size(), Volumes.size());
  ASSERT_NE(PeiVolume(After), nullptr);
  const ImageVolume &Pei = *PeiVolume(After);
  const FileView *Inserted = Pei.View.FindLiveFile(KOV_CONFIG_DATABASE_PEIM_FILE_GUID);
  ASSERT_NE(Inserted, nullptr);
  EXPECT_GE(Inserted->Offset, Before.View.FreeOffset);
  // Every file of the volume but the apriori file and the pad after it: same bytes, same place.
  bool AfterApriori = false;
  for (const FileView &Old : Before.View.Files) {
    const bool Apriori = GuidEqual(Old.Name, PEI_APRIORI_FILE_GUID);
    AfterApriori = Apriori || (AfterApriori && Old.Type == EFI_FV_FILETYPE_FFS_PAD);
    if (AfterApriori) {
      continue;
    }
    EXPECT_TRUE(std::equal(Before.Data.begin() + Old.Offset, Before.Data.begin() + Old.End(),
                           Pei.Data.begin() + Old.Offset))
        << GuidToString(Old.Name);
  }
  // The TE image executes where it lies once the volume is unpacked.
  std::vector<SectionView> Sections;
  ASSERT_TRUE(ParseSectionStream(Pei.Data.data(), Inserted->Offset, Inserted->DataOffset(),
                                 Inserted->End(), Sections, Error));
  bool SawTe = false;
  for (const SectionView &Section : Sections) {
    if (Section.Type == EFI_SECTION_TE) {
      TeImage Te;
      ASSERT_TRUE(ParseTe(Pei.Data.data() + Section.BodyOffset(), Section.Size - 4, Te, Error));
      EXPECT_EQ(Te.ImageBase, Te.LoadBase(Report.RunAddress + Section.BodyOffset()));
      SawTe = true;
    }
  }
  EXPECT_TRUE(SawTe);
  // The apriori list ends with our file; the volumes that were not touched are identical.
  const FileView *Apriori = Pei.View.FindLiveFile(PEI_APRIORI_FILE_GUID);
  ASSERT_NE(Apriori, nullptr);
  const Bytes Guid = GuidBytes(KOV_CONFIG_DATABASE_PEIM_FILE_GUID);
  EXPECT_TRUE(std::equal(Guid.begin(), Guid.end(), Pei.Data.begin() + Apriori->End() - 16));
  EXPECT_EQ(Apriori->Size, Before.View.FindLiveFile(PEI_APRIORI_FILE_GUID)->Size + 16);
  for (size_t I = 0; I < Volumes.size(); ++I) {
    const bool Encloses = Before.Where.rfind(Volumes[I].Where + " > ", 0) == 0;
    if (&Volumes[I] != PeiVolume(Volumes) && !Encloses) {
      EXPECT_EQ(After[I].Data, Volumes[I].Data) << Volumes[I].Where;
    }
  }
}

// The apriori file (0x2C bytes, one name) and the 0x40-byte pad file after it make a room of
// 0x70 bytes before the PEI core: four more names take it whole (no pad file is left, the PEI
// core and every other file stay where they were, UEFIExtract reads the image clean); a fifth
// is refused before any compression, naming the room with its pad file.
TEST_F(Ovmf, AprioriGrowth_TakesThePadFileBeforeThePeiCore) {
  ASSERT_NE(PeiVolume(Volumes), nullptr);
  const ImageVolume Before = *PeiVolume(Volumes);
  std::vector<Bytes> Files;
  for (uint8_t I = 0; I < 5; ++I) {
    const EFI_GUID Name = {0xC0DE0000u + I, 0x00C0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x0C}};
    Files.push_back(RawDataFile(Name, 8, 0, static_cast<uint8_t>(I + 1)));
  }
  InsertOptions Options;
  Options.Apriori = true;
  Options.LzmaPreset = 0;
  Bytes Output;
  InsertReport Report;
  std::string Error;
  EXPECT_FALSE(InsertFiles(Image, Files, Options, Output, Report, Error));
  EXPECT_NE(Error.find("apriori file at 0x78: growing it from 0x2C to 0x7C bytes runs past 0xE8 "
                       "(the next file): its room is 0x70 bytes, the 0x40 bytes of the pad files "
                       "after it included"),
            std::string::npos)
      << Error;
  EXPECT_TRUE(Output.empty());

  Files.pop_back();
  ASSERT_TRUE(InsertFiles(Image, Files, Options, Output, Report, Error)) << Error;
  EXPECT_EQ(Report.PadTaken, 0x40u);
  EXPECT_EQ(Report.AprioriEntries, 5u);
  std::vector<ImageVolume> After;
  ASSERT_TRUE(ReadFirmwareImage(Output, After, Error)) << Error;
  ASSERT_NE(PeiVolume(After), nullptr);
  const ImageVolume &Pei = *PeiVolume(After);
  const FileView *Apriori = Pei.View.FindLiveFile(PEI_APRIORI_FILE_GUID);
  ASSERT_NE(Apriori, nullptr);
  EXPECT_EQ(Apriori->Size, 0x6Cu);
  const FileView *Core = Pei.View.FindLiveFile(Before.View.Files[2].Name);
  ASSERT_NE(Core, nullptr);
  EXPECT_EQ(Core->Type, EFI_FV_FILETYPE_PEI_CORE);
  EXPECT_EQ(Core->Offset, Align8(Apriori->End()));
  EXPECT_EQ(Pei.View.Files[1].Offset, Core->Offset) << "a pad file is left before the PEI core";
  for (const FileView &Old : Before.View.Files) {
    if (Old.Type == EFI_FV_FILETYPE_FFS_PAD && Old.Offset < Core->Offset) {
      continue;
    }
    if (GuidEqual(Old.Name, PEI_APRIORI_FILE_GUID)) {
      continue;
    }
    EXPECT_TRUE(std::equal(Before.Data.begin() + Old.Offset, Before.Data.begin() + Old.End(),
                           Pei.Data.begin() + Old.Offset))
        << GuidToString(Old.Name) << " at " << Old.Offset;
  }
  const UefiExtractRun Run = RunUefiExtract(Output);
  EXPECT_TRUE(Run.Ran) << Run.Complaints;
  EXPECT_EQ(Run.Complaints, "");
}

// A DXE driver file of ours for Machine: the built one when the firmware build is there, else a
// PE32 (IA-32) or PE32+ (X64) fixture in the same file form.
Bytes DriverFile(uint16_t Machine) {
  const std::string Built =
      std::string(KOV_FIRMWARE_DIR) +
      (Machine == IMAGE_FILE_MACHINE_I386 ? "/KovDbDriver.ffs" : "/KovDbDriverX64.ffs");
  Bytes File;
  std::string Error;
  if (access(Built.c_str(), R_OK) == 0 && ReadFileBytes(Built, File, Error)) {
    return File;
  }
  const Bytes Image = Machine == IMAGE_FILE_MACHINE_I386 ? PeFixture().Build()
                                                         : Pe32PlusHeaders(Machine, 0x10000000);
  EXPECT_TRUE(
      BuildDxeDriverFile(KOV_DB_DRIVER_FILE_GUID, Image, KOV_DB_DRIVER_UI_NAME, File, Error))
      << Error;
  return File;
}

// Both 4 MiB images, as the real-platform boot uses them: one run puts the database PEIM into
// the PEI volume and the driver into the DXE volume (7CB8BDC9-...) inside the same LZMA
// section, packed again once; the driver for the other processor is refused by the DXE phase's
// images, and so is a driver when the volume holding the DXE core is not there to be found.
TEST(OvmfDxe, InsertPeimAndDriver_EachIntoItsPhasesVolume) {
  const EFI_GUID DxeVolume = {
      0x7CB8BDC9, 0xF8EB, 0x4F34, {0xAA, 0xEA, 0x3E, 0xE4, 0xAF, 0x65, 0x16, 0xA1}};
  struct Row {
    const char *Path;
    uint16_t Dxe;   // the DXE phase's processor
    uint16_t Other; // a driver for it is refused
    const char *Refusal;
  } Cases[] = {
      {KOV_OVMF_CODE, IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_X64,
       "is for X64 (0x8664), but volume 7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1 runs IA-32 (0x14C) "
       "code (its images)"},
      {"/usr/share/OVMF/OVMF_CODE_4M.fd", IMAGE_FILE_MACHINE_X64, IMAGE_FILE_MACHINE_I386,
       "is for IA-32 (0x14C), but volume 7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1 runs X64 (0x8664) "
       "code (its images)"},
  };
  size_t Tried = 0;
  for (const Row &Case : Cases) {
    if (access(Case.Path, R_OK) != 0) {
      continue;
    }
    SCOPED_TRACE(Case.Path);
    ++Tried;
    Bytes Image;
    std::string Error;
    ASSERT_TRUE(ReadFileBytes(Case.Path, Image, Error)) << Error;
    const Bytes Driver = DriverFile(Case.Dxe);
    InsertOptions Options;
    Options.Apriori = true;
    Bytes Output;
    InsertReport Report;
    ASSERT_TRUE(InsertFiles(Image, {Driver, TePeimFile(KOV_CONFIG_DATABASE_PEIM_FILE_GUID)},
                            Options, Output, Report, Error))
        << Error;
    ASSERT_EQ(Report.Repacked.size(), 1u);
    ASSERT_EQ(Report.Files.size(), 1u);
    EXPECT_EQ(Report.Files[0].Input, 1u);
    ASSERT_EQ(Report.Others.size(), 1u);
    EXPECT_EQ(Report.Others[0].Volume, "volume " + GuidToString(DxeVolume));
    ASSERT_EQ(Report.Others[0].Files.size(), 1u);
    EXPECT_EQ(Report.Others[0].Files[0].Input, 0u);
    EXPECT_TRUE(Report.Others[0].Files[0].TeHeaderAddresses.empty());

    // Only the PEIM joins the PEI apriori list, as its last entry.
    const EFI_GUID PeiVolumeName = {
        0x6938079B, 0xB503, 0x4E3D, {0x9D, 0x24, 0xB2, 0x83, 0x37, 0xA2, 0x58, 0x06}};
    const ImageVolume Pei = Volume(Output, PeiVolumeName);
    const FileView *Apriori = Pei.View.FindLiveFile(PEI_APRIORI_FILE_GUID);
    ASSERT_NE(Apriori, nullptr);
    EXPECT_EQ(Apriori->Size,
              Volume(Image, PeiVolumeName).View.FindLiveFile(PEI_APRIORI_FILE_GUID)->Size + 16);
    const Bytes Guid = GuidBytes(KOV_CONFIG_DATABASE_PEIM_FILE_GUID);
    EXPECT_TRUE(std::equal(Guid.begin(), Guid.end(), Pei.Data.begin() + Apriori->End() - 16));
    const ImageVolume Dxe = Volume(Output, DxeVolume);
    const FileView *Placed = Dxe.View.FindLiveFile(KOV_DB_DRIVER_FILE_GUID);
    ASSERT_NE(Placed, nullptr);
    EXPECT_EQ(Placed->Type, EFI_FV_FILETYPE_DRIVER);
    EXPECT_EQ(Placed->Offset, Report.Others[0].Files[0].Offset);
    // The file's bytes as given, but its state, which the volume's erase polarity sets.
    Bytes Stored(Dxe.Data.begin() + Placed->Offset, Dxe.Data.begin() + Placed->End());
    Stored[23] = Driver[23];
    EXPECT_EQ(Stored, Driver);
    const ImageVolume Before = Volume(Image, DxeVolume);
    for (const FileView &Old : Before.View.Files) {
      EXPECT_TRUE(std::equal(Before.Data.begin() + Old.Offset, Before.Data.begin() + Old.End(),
                             Dxe.Data.begin() + Old.Offset))
          << GuidToString(Old.Name);
    }

    Output.clear();
    EXPECT_FALSE(InsertFiles(Image, {DriverFile(Case.Other)}, Options, Output, Report, Error));
    EXPECT_NE(Error.find(Case.Refusal), std::string::npos) << Error;
    EXPECT_TRUE(Output.empty());
  }
  if (Tried == 0) {
    GTEST_SKIP() << "neither 4 MiB OVMF image is installed (packages ovmf-ia32, ovmf)";
  }
}

// Debian's firmware images for other processors (packages ovmf, qemu-efi-aarch64,
// qemu-efi-arm, which scripts/install-deps.sh installs; each skipped when absent): our IA-32
// PEIM is refused by the processor rule, naming both machines, before anything is recompressed.
// The 2 MiB X64 image's PEI volume holds an X64 PEI core and PE32+ modules, which are read.
TEST(OvmfOtherProcessors, InsertIa32Peim_RefusedNamingBothMachines) {
  const Bytes File = TePeimFile(KOV_CONFIG_DATABASE_PEIM_FILE_GUID);
  // 7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1: the X64 image's DXE volume, of X64 PE32+ drivers.
  const EFI_GUID DxeVolume = {
      0x7CB8BDC9, 0xF8EB, 0x4F34, {0xAA, 0xEA, 0x3E, 0xE4, 0xAF, 0x65, 0x16, 0xA1}};
  struct Row {
    const char *Path;
    std::optional<EFI_GUID> Volume;
    const char *Machine;
  };
  const Row Cases[] = {
      {"/usr/share/AAVMF/AAVMF_CODE.fd", std::nullopt, "runs AArch64 (0xAA64) code (its PEI core"},
      {"/usr/share/AAVMF/AAVMF32_CODE.fd", std::nullopt, "runs ARM (0x1C2) code (its PEI core"},
      {"/usr/share/OVMF/OVMF_CODE.fd", std::nullopt, "runs X64 (0x8664) code (its PEI core"},
      {"/usr/share/OVMF/OVMF_CODE_4M.fd", DxeVolume, "runs X64 (0x8664) code (its images)"},
  };
  size_t Tried = 0;
  for (const Row &Case : Cases) {
    if (access(Case.Path, R_OK) != 0) {
      continue;
    }
    SCOPED_TRACE(Case.Path);
    ++Tried;
    Bytes Image;
    std::string Error;
    ASSERT_TRUE(ReadFileBytes(Case.Path, Image, Error)) << Error;
    InsertOptions Options;
    Options.Volume = Case.Volume;
    Bytes Output;
    InsertReport Report;
    EXPECT_FALSE(InsertFiles(Image, {File}, Options, Output, Report, Error));
    EXPECT_TRUE(Output.empty());
    EXPECT_NE(Error.find("is for IA-32 (0x14C), but "), std::string::npos) << Error;
    EXPECT_NE(Error.find(Case.Machine), std::string::npos) << Error;
  }
  if (Tried == 0) {
    GTEST_SKIP() << "none of Debian's AArch64, ARM or X64 firmware images is installed";
  }
}

} // namespace
} // namespace kov::image::test
