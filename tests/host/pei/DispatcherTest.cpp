// The emulator's dispatcher over hand-built volumes of small native PEIMs.
//
// Every test PEIM is the same native function, registered under each file's GUID: it finds its
// own RAW section through FfsFindSectionData with the FileHandle it was given, installs a PPI
// under the GUID the section names and returns the status the section asks for. So what runs,
// in which order, with which handle, and what it installed, is all read back from the files.
#include "host/pei/Dispatcher.h"
#include "host/image/DepexFormat.h"
#include "tests/host/pei/TestVolumes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kov::host::Dispatcher;
using kov::host::DispatchKind;
using kov::host::DispatchRecord;
using kov::host::PeiEmulator;
using kov::host::UndispatchedFile;
using kov::image::Bytes;
using kov::test::File;
using kov::test::Section;
using kov::test::TestGuid;
using kov::test::Volume;
namespace image = kov::image;

UINT32 Address(const void *Pointer) {
  return static_cast<UINT32>(reinterpret_cast<UINTN>(Pointer));
}

// What each run of the test PEIM saw: its FileHandle and the section data it found there.
struct EntryRun {
  EFI_PEI_FILE_HANDLE FileHandle;
  UINT32 Installs; // Data1 of the GUID it installed
};
std::vector<EntryRun> Runs;

// RAW section of a test PEIM: the GUID to install, then the status to return.
Bytes Behaviour(const EFI_GUID &Installs, EFI_STATUS Returns = EFI_SUCCESS) {
  Bytes Data(20);
  std::memcpy(Data.data(), &Installs, 16);
  std::memcpy(Data.data() + 16, &Returns, 4);
  return Data;
}

EFI_STATUS EFIAPI TestPeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                const EFI_PEI_SERVICES **PeiServices) {
  VOID *Data = nullptr;
  EFI_STATUS Status =
      (*PeiServices)->FfsFindSectionData(PeiServices, image::EFI_SECTION_RAW, FileHandle, &Data);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Pool = nullptr;
  Status = (*PeiServices)->AllocatePool(PeiServices, sizeof(EFI_PEI_PPI_DESCRIPTOR), &Pool);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *Descriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR *>(Pool);
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid = static_cast<const EFI_GUID *>(Data); // lives in the volume
  Descriptor->Ppi = nullptr;
  Runs.push_back({FileHandle, Descriptor->Guid->Data1});
  Status = (*PeiServices)->InstallPpi(PeiServices, Descriptor);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_STATUS Returns;
  std::memcpy(&Returns, static_cast<const UINT8 *>(Data) + 16, 4);
  return Returns;
}

// PPI GUIDs the test PEIMs install: PpiGuid(N) = TestGuid(100 + N).
EFI_GUID PpiGuid(UINT32 N) {
  return TestGuid(100 + N);
}

image::DepexOp Push(UINT32 Ppi) {
  image::DepexOp Op;
  Op.Opcode = image::EFI_DEP_PUSH;
  Op.Guid = PpiGuid(Ppi);
  return Op;
}
image::DepexOp Op(UINT8 Opcode) {
  image::DepexOp Made;
  Made.Opcode = Opcode;
  return Made;
}
const image::DepexOp AND = Op(image::EFI_DEP_AND), END = Op(image::EFI_DEP_END),
                     NOT = Op(image::EFI_DEP_NOT), TRUE_ = Op(image::EFI_DEP_TRUE);

// Test PEIM N: installs PpiGuid(N); Depex empty means no depex section at all.
Bytes Peim(UINT32 N, const Bytes &Depex, EFI_STATUS Returns = EFI_SUCCESS,
           UINT8 Type = image::EFI_FV_FILETYPE_PEIM) {
  std::vector<image::FfsSection> Sections;
  if (!Depex.empty()) {
    Sections.push_back(Section(image::EFI_SECTION_PEI_DEPEX, Depex));
  }
  Sections.push_back(Section(image::EFI_SECTION_RAW, Behaviour(PpiGuid(N), Returns)));
  Sections.push_back(Section(image::EFI_SECTION_USER_INTERFACE,
                             image::UserInterfaceString("Peim" + std::to_string(N))));
  return File(TestGuid(N), Type, Sections);
}

Bytes Depex(const image::Depex &Program) {
  return image::EncodeDepex(Program);
}

class DispatcherTest : public ::testing::Test {
protected:
  DispatcherTest() : Foundation(Emulator) { Runs.clear(); }

  void Give(const std::vector<Bytes> &Files) {
    std::string Error;
    ASSERT_EQ(Foundation.AddVolume(Volume(Files), nullptr, Error), EFI_SUCCESS) << Error;
    for (UINT32 N = 1; N < 20; N++) {
      Foundation.RegisterNative(TestGuid(N), TestPeimEntry);
    }
  }

  // The file numbers in dispatch order.
  std::vector<UINT32> Order() const {
    std::vector<UINT32> Names;
    for (const DispatchRecord &Record : Foundation.Dispatched()) {
      Names.push_back(Record.File.Data1 - 0x7E570000u);
    }
    return Names;
  }

  const UndispatchedFile *Left(UINT32 N) const {
    static std::vector<UndispatchedFile> List;
    List = Foundation.Undispatched();
    for (const UndispatchedFile &File : List) {
      if (File.File.Data1 == 0x7E570000u + N) {
        return &File;
      }
    }
    return nullptr;
  }

  PeiEmulator Emulator;
  Dispatcher Foundation;
};

// Pass 1: 1 waits for 2; 2 runs; 3 has no depex; 4 waits for 1 and 2. Pass 2: 1, then 4 in
// the same pass (it sees what 1 installed). Pass 3 finds nothing more.
TEST_F(DispatcherTest, Dispatch_Dependencies_VolumeOrderAndRepeatedPasses) {
  ASSERT_NO_FATAL_FAILURE(Give({Peim(1, Depex({Push(2), END})), Peim(2, Depex({TRUE_, END})),
                                Peim(3, {}), Peim(4, Depex({Push(1), Push(2), AND, END}))}));
  Foundation.Dispatch();
  EXPECT_EQ(Order(), (std::vector<UINT32>{2, 3, 1, 4}));
  const std::vector<DispatchRecord> &Records = Foundation.Dispatched();
  ASSERT_EQ(Records.size(), 4u);
  EXPECT_EQ(Records[0].Pass, 1u);
  EXPECT_EQ(Records[1].Pass, 1u);
  EXPECT_EQ(Records[2].Pass, 2u);
  EXPECT_EQ(Records[3].Pass, 2u);
  EXPECT_EQ(Foundation.Passes(), 3u);
  for (unsigned Index = 0; Index < Records.size(); Index++) {
    EXPECT_EQ(Records[Index].Order, Index);
    EXPECT_EQ(Records[Index].Status, EFI_SUCCESS);
    EXPECT_TRUE(Records[Index].Returned);
    EXPECT_EQ(Records[Index].Kind, DispatchKind::Native);
    EXPECT_EQ(Records[Index].EntryPoint,
              static_cast<UINT32>(reinterpret_cast<UINTN>(TestPeimEntry)));
  }
  EXPECT_EQ(Records[0].UiName, "Peim2");
  EXPECT_EQ(Records[1].Depex, "(none)");
  EXPECT_EQ(Records[2].Depex, "PUSH " + image::GuidToString(PpiGuid(2)) + " END");
  EXPECT_TRUE(Foundation.Undispatched().empty());
}

// Each entry point gets the handle of its own file: the header in the volume, through which
// FfsFindSectionData finds that file's own section.
TEST_F(DispatcherTest, Dispatch_EachEntryPoint_GetsItsOwnFileHandle) {
  ASSERT_NO_FATAL_FAILURE(Give({Peim(1, {}), Peim(2, {}), Peim(3, {})}));
  Foundation.Dispatch();
  ASSERT_EQ(Runs.size(), 3u);
  const std::vector<DispatchRecord> &Records = Foundation.Dispatched();
  for (size_t Index = 0; Index < Runs.size(); Index++) {
    EXPECT_EQ(Address(Runs[Index].FileHandle), Records[Index].FileHandle);
    EXPECT_EQ(std::memcmp(Runs[Index].FileHandle, &Records[Index].File, sizeof(EFI_GUID)), 0);
    EXPECT_EQ(Runs[Index].Installs, PpiGuid(static_cast<UINT32>(Index + 1)).Data1);
  }
  EXPECT_NE(Runs[0].FileHandle, Runs[1].FileHandle);
}

// A malformed expression never dispatches its file, even when what it pushes is installed;
// an expression that never holds is reported with its text.
TEST_F(DispatcherTest, Dispatch_MalformedOrUnsatisfied_NeverDispatchedWithReason) {
  Bytes Truncated = Depex({Push(1), END});
  Truncated.resize(10);
  ASSERT_NO_FATAL_FAILURE(Give({Peim(1, {}), Peim(2, Depex({Push(1), AND, END})), // underflow
                                Peim(3, Depex({Push(1)})),                        // no END
                                Peim(4, Bytes{0x0A, image::EFI_DEP_END}),         // unknown opcode
                                Peim(5, Truncated),                               // truncated GUID
                                Peim(6, Depex({Push(1), TRUE_, END})),            // two values left
                                Peim(7, Depex({Push(1), NOT, END})), // well formed, false
                                Peim(8, Depex({Push(9), END})), // waits for a PPI nobody installs
                                Peim(25, Depex({Push(1)}))}));  // no END, and nothing to run it
  Foundation.Dispatch();
  EXPECT_EQ(Order(), (std::vector<UINT32>{1}));
  const struct {
    UINT32 File;
    const char *Reason;
  } Expected[] = {
      {2, "malformed dependency expression: AND at offset 17 needs 2 values"},
      {3, "malformed dependency expression: no END"},
      {4, "malformed dependency expression: unknown opcode 0xA"},
      {5, "malformed dependency expression: PUSH at offset 0: its GUID is cut off"},
      {6, "malformed dependency expression: END at offset 18 leaves 2 values"},
      {7, "dependency expression never held: PUSH "},
      {25, "malformed dependency expression: no END"},
  };
  ASSERT_EQ(Foundation.Undispatched().size(), 8u);
  for (const auto &Row : Expected) {
    const UndispatchedFile *File = Left(Row.File);
    ASSERT_NE(File, nullptr) << Row.File;
    EXPECT_EQ(File->Reason.rfind(Row.Reason, 0), 0u) << Row.File << ": " << File->Reason;
    EXPECT_EQ(File->UiName, "Peim" + std::to_string(Row.File));
  }
  EXPECT_EQ(Left(8)->Reason,
            "dependency expression never held: PUSH " + image::GuidToString(PpiGuid(9)) + " END");

  // What 8 waits for appears after the dispatch: it is said so, and the next dispatch runs it
  // (and nothing malformed).
  static const EFI_GUID Nine = PpiGuid(9);
  static const EFI_PEI_PPI_DESCRIPTOR Late = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &Nine, nullptr};
  ASSERT_EQ(Emulator.InstallPpi(&Late), EFI_SUCCESS);
  EXPECT_EQ(Left(8)->Reason, "dependency expression holds now, but did not while the dispatch ran");
  Foundation.Dispatch();
  EXPECT_EQ(Order(), (std::vector<UINT32>{1, 8}));
}

// An entry point's error is recorded and the file is not run again; a second dispatch (after a
// new volume) runs only what is new, and what it installs releases files of the first volume.
TEST_F(DispatcherTest, Dispatch_AgainWithANewVolume_RunsOnlyWhatIsNew) {
  ASSERT_NO_FATAL_FAILURE(Give({Peim(1, {}, EFI_DEVICE_ERROR), Peim(2, Depex({Push(3), END}))}));
  Foundation.Dispatch();
  EXPECT_EQ(Order(), (std::vector<UINT32>{1}));
  EXPECT_EQ(Foundation.Dispatched()[0].Status, EFI_DEVICE_ERROR);
  ASSERT_NO_FATAL_FAILURE(Give({Peim(3, {})}));
  Foundation.Dispatch();
  EXPECT_EQ(Order(), (std::vector<UINT32>{1, 3, 2}));
  EXPECT_EQ(Runs.size(), 3u);
}

// A freeform file named like the PEI apriori file, listing files N... (and Tail bytes after).
Bytes Apriori(const std::vector<UINT32> &Listed, const Bytes &Tail = {}) {
  Bytes List;
  for (const UINT32 N : Listed) {
    const EFI_GUID Name = TestGuid(N);
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Name);
    List.insert(List.end(), Bytes, Bytes + sizeof(Name));
  }
  List.insert(List.end(), Tail.begin(), Tail.end());
  const EFI_GUID AprioriName = {
      0x1B45CC0A, 0x156A, 0x428A, {0xAF, 0x62, 0x49, 0x86, 0x4D, 0xA0, 0xE6, 0xE6}};
  return File(AprioriName, image::EFI_FV_FILETYPE_FREEFORM,
              {Section(image::EFI_SECTION_RAW, List)});
}

// The files a volume's apriori file lists go first, in its order (names of no PEIM and a name
// cut short passed over, each name once); their expressions must still hold.
TEST_F(DispatcherTest, Dispatch_AprioriFile_ListedFilesFirstInItsOrder) {
  const struct {
    const char *Name;
    std::vector<UINT32> Listed;
    Bytes Tail;
    std::vector<UINT32> Order;
  } Cases[] = {
      {"a name of no PEIM and a name cut short", {3, 9, 1}, {0xAB, 0xCD}, {3, 1, 2, 4}},
      {"the last name ends the file", {3, 2}, {}, {3, 2, 1, 4}},
      {"a name listed twice", {4, 4, 2}, {}, {4, 2, 1, 3}},
      {"only a name cut short", {}, Bytes(15, 0x11), {1, 2, 3, 4}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    PeiEmulator Own;
    Dispatcher Fresh(Own);
    std::string Error;
    ASSERT_EQ(Fresh.AddVolume(Volume({Peim(1, {}), Peim(2, {}), Peim(3, {}), Peim(4, {}),
                                      Apriori(Case.Listed, Case.Tail)}),
                              nullptr, Error),
              EFI_SUCCESS)
        << Error;
    for (UINT32 N = 1; N <= 4; N++) {
      Fresh.RegisterNative(TestGuid(N), TestPeimEntry);
    }
    Fresh.Dispatch();
    std::vector<UINT32> Names;
    for (const DispatchRecord &Record : Fresh.Dispatched()) {
      Names.push_back(Record.File.Data1 - 0x7E570000u);
    }
    EXPECT_EQ(Names, Case.Order);
  }
}

TEST_F(DispatcherTest, Dispatch_AprioriFileListsAWaitingFile_ItWaitsLikeAnyOther) {
  ASSERT_NO_FATAL_FAILURE(
      Give({Apriori({2, 1}), Peim(1, {}), Peim(2, Depex({Push(3), END})), Peim(3, {})}));
  Foundation.Dispatch();
  EXPECT_EQ(Order(), (std::vector<UINT32>{1, 3, 2}));
  EXPECT_EQ(Foundation.Dispatched()[2].Pass, 2u);
}

EFI_STATUS EFIAPI FaultingEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **) {
  throw std::runtime_error("guest fault");
}

// An entry point that ends in a fault (an exception, as the image runner throws for a guest
// fault) reaches the caller; its record says it did not return, and it is not run again.
TEST_F(DispatcherTest, Dispatch_EntryPointFaults_RecordKeptAndNotRunAgain) {
  ASSERT_NO_FATAL_FAILURE(Give({Peim(1, {}), Peim(2, {})}));
  Foundation.RegisterNative(TestGuid(1), FaultingEntry);
  EXPECT_THROW(Foundation.Dispatch(), std::runtime_error);
  ASSERT_EQ(Foundation.Dispatched().size(), 1u);
  EXPECT_FALSE(Foundation.Dispatched()[0].Returned);
  Foundation.Dispatch();
  EXPECT_EQ(Order(), (std::vector<UINT32>{1, 2}));
  EXPECT_TRUE(Foundation.Dispatched()[1].Returned);
}

// Volumes are visited in the order they were given; files that are not PEIMs never run, nor
// does a PEIM with neither a native registration nor an image runner for its TE section.
TEST_F(DispatcherTest, Dispatch_VolumesInOrder_OnlyRunnablePeims) {
  ASSERT_NO_FATAL_FAILURE(
      Give({Peim(1, {}), Peim(2, {}, EFI_SUCCESS, image::EFI_FV_FILETYPE_FREEFORM)}));
  ASSERT_NO_FATAL_FAILURE(
      Give({Peim(3, {}), File(TestGuid(19), image::EFI_FV_FILETYPE_PEIM,
                              {Section(image::EFI_SECTION_RAW, Behaviour(PpiGuid(19)))})}));
  Bytes Te(64, 0);
  ASSERT_NO_FATAL_FAILURE(
      Give({File(TestGuid(30), image::EFI_FV_FILETYPE_PEIM, {Section(image::EFI_SECTION_TE, Te)}),
            Peim(4, {})}));
  Foundation.Dispatch();
  EXPECT_EQ(Order(), (std::vector<UINT32>{1, 3, 19, 4}));
  const UndispatchedFile *Image = Left(30);
  ASSERT_NE(Image, nullptr);
  EXPECT_EQ(Image->Reason, "a TE image, and no image runner to run it");
  // With an image runner, the TE section that does not parse is reported as such, not run.
  Dispatcher Fresh(Emulator);
  Fresh.SetImageCaller([](UINT32, EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **) {
    ADD_FAILURE() << "a TE image that does not parse was run";
    return EFI_SUCCESS;
  });
  Fresh.Dispatch();
  bool Reported = false;
  for (const UndispatchedFile &File : Fresh.Undispatched()) {
    if (File.File.Data1 == TestGuid(30).Data1) {
      Reported = File.Reason.rfind("its TE image does not parse", 0) == 0;
    }
  }
  EXPECT_TRUE(Reported);
  EXPECT_EQ(Left(2), nullptr) << "not a PEIM";
}

// A volume that does not parse is refused as corrupted, and nothing of it is installed.
TEST_F(DispatcherTest, AddVolume_NotAVolume_VolumeCorrupted) {
  Bytes Broken = Volume({Peim(1, {})});
  Broken[40] ^= 1; // the signature
  std::string Error;
  EXPECT_EQ(Foundation.AddVolume(Broken, nullptr, Error), EFI_VOLUME_CORRUPTED);
  EXPECT_FALSE(Error.empty());
  EXPECT_TRUE(Emulator.Volumes().empty());
}

Bytes ReadFile(const std::string &Path) {
  std::ifstream Stream(Path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
}

// A volume whose TE images were rebased for a page-aligned address is accepted (where it is
// placed is not checked: about one run in four the emulator puts it elsewhere although that
// range is free); a TE image that cannot be rebased for where its volume lies refuses the
// volume with the relocation's reason.
TEST_F(DispatcherTest, AddVolume_TeImages_PlacedWhereRebasedOrRefused) {
  const Bytes Fv = ReadFile(KOV_FIRMWARE_DIR "/KovConfigDatabase.fv");
  const Bytes Te = ReadFile(KOV_FIRMWARE_DIR "/KovBoardLoaderPeim.te");
  if (Fv.empty() || Te.size() < 40) {
    GTEST_SKIP() << "no firmware in " KOV_FIRMWARE_DIR " (make firmware)";
  }
  image::FirmwareVolume Parsed;
  std::string Error;
  ASSERT_TRUE(image::ParseFv(Fv, Parsed, Error)) << Error;
  image::TeLocation Location;
  bool Found = false;
  for (const image::FvFileEntry &Entry : Parsed.Files) {
    Found = Found || image::FindTeInFv(Fv, Entry.File.Name, Location, Error);
  }
  ASSERT_TRUE(Found);
  const UINT32 Base = image::RebasedFvBase(Location);
  ASSERT_EQ(Base % kov::support::HOST_PAGE_SIZE, 0u);
  // Built for the top of the address space, where the host's stack lies on some runs, the
  // volume goes to the first free pages of the fixed volume zone, on every run; rebased for a
  // page-aligned address the host can give, it lies exactly there.
  ASSERT_GE(Base, kov::support::HOST_STACK_ZONE_BASE);
  ASSERT_EQ(Foundation.AddVolume(Fv, nullptr, Error), EFI_SUCCESS) << Error;
  ASSERT_EQ(Emulator.Volumes().size(), 1u);
  EXPECT_EQ(Emulator.Volumes()[0].Base, 0x10000000u);
  const UINT32 Chosen = 0x18000000;
  Bytes AtChosen = Fv;
  for (const image::FvFileEntry &Entry : Parsed.Files) {
    image::TeLocation Other;
    if (image::FindTeInFv(AtChosen, Entry.File.Name, Other, Error)) {
      ASSERT_TRUE(image::RebaseTeInFv(AtChosen, Chosen, Entry.File.Name, Error)) << Error;
    }
  }
  {
    PeiEmulator Second;
    kov::host::Dispatcher SecondFoundation(Second);
    ASSERT_EQ(SecondFoundation.AddVolume(AtChosen, nullptr, Error), EFI_SUCCESS) << Error;
    ASSERT_EQ(Second.Volumes().size(), 1u);
    EXPECT_EQ(Second.Volumes()[0].Base, Chosen);
  }

  // The first relocation of the loader's image moved to an RVA far outside it.
  Bytes Bad = Te;
  UINT16 Stripped;
  UINT32 RelocRva;
  std::memcpy(&Stripped, &Bad[6], 2);
  std::memcpy(&RelocRva, &Bad[24], 4);
  const size_t Block = RelocRva - Stripped + 40;
  ASSERT_LT(Block + 10, Bad.size());
  const UINT32 FarPage = 0x7FFF0000;
  std::memcpy(&Bad[Block], &FarPage, 4);
  std::string Why;
  EXPECT_EQ(Foundation.AddVolume(Volume({File(TestGuid(40), image::EFI_FV_FILETYPE_PEIM,
                                              {Section(image::EFI_SECTION_TE, Bad)})}),
                                 nullptr, Why),
            EFI_LOAD_ERROR);
  EXPECT_NE(Why.find("relocation"), std::string::npos) << Why;
  EXPECT_EQ(Emulator.Volumes().size(), 1u);

  // A volume installed without the dispatcher's rebasing: its image, linked for another
  // address, is reported and never run.
  ASSERT_EQ(Emulator.AddVolume(Volume({File(TestGuid(41), image::EFI_FV_FILETYPE_PEIM,
                                            {Section(image::EFI_SECTION_TE, Te)})}),
                               0, {}, nullptr, Error),
            EFI_SUCCESS)
      << Error;
  Foundation.SetImageCaller([](UINT32, EFI_PEI_FILE_HANDLE Handle, const EFI_PEI_SERVICES **) {
    const EFI_GUID Unrebased = TestGuid(41);
    EXPECT_NE(std::memcmp(Handle, &Unrebased, sizeof(EFI_GUID)), 0)
        << "an image not rebased for where it lies was run";
    return EFI_SUCCESS;
  });
  Foundation.Dispatch();
  const UndispatchedFile *Unrebased = Left(41);
  ASSERT_NE(Unrebased, nullptr);
  EXPECT_EQ(Unrebased->Reason, "its TE image is not rebased for where it lies");
}

} // namespace
