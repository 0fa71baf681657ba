// The emulator's firmware volumes and its FFS services, over volumes built with the image tools
// and called through the native services table (so the thunks are covered too).
#include "host/pei/PeiEmulator.h"
#include "tests/host/pei/TestVolumes.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

using kov::host::InstalledVolume;
using kov::host::PeiEmulator;
using kov::host::PeiService;
using kov::image::Bytes;
using kov::test::File;
using kov::test::Section;
using kov::test::TestGuid;
using kov::test::Volume;
namespace image = kov::image;

// Keeps the low 32 bits of the pointer, so At gives the same pointer back only for an address
// below 4 GiB.
UINT32 Address(const void *Pointer) {
  return static_cast<UINT32>(reinterpret_cast<UINTN>(Pointer));
}

// The reverse of Address: the value is widened to UINTN before it becomes a pointer.
template <typename T>
T *At(UINT32 Value) {
  return reinterpret_cast<T *>(static_cast<UINTN>(Value));
}

// A marker put in an output before a call that must fail. A service that wrote anything there,
// even null, would show up in the comparison afterwards. It is only compared, never read through.
VOID *const UNTOUCHED = At<VOID>(0x5EED5EED);

// GoogleTest builds a new fixture for each test, so each one starts with its own emulator holding
// volume A as instance 0 and volume B as instance 1. The tests call through the services table and
// check the results against the image bytes kept in A and B or against the files the store
// recorded.
class VolumeStoreTest : public ::testing::Test {
protected:
  // Volume A: PEIM 1 (depex, TE-like raw bytes, UI, a second raw), freeform 2, pad, PEIM 3.
  // Volume B: PEIM 4.
  void SetUp() override {
    // Several tests rest on this layout. The two raw sections of file 1 start with different
    // bytes, so a search that returns the wrong one is noticed, and pad file 9 lies between files
    // 2 and 3, so a walk has to step over it.
    A = Volume(
        {File(TestGuid(1), image::EFI_FV_FILETYPE_PEIM,
              {Section(image::EFI_SECTION_PEI_DEPEX, {image::EFI_DEP_TRUE, image::EFI_DEP_END}),
               Section(image::EFI_SECTION_RAW, {0xA1, 0xA2, 0xA3}),
               Section(image::EFI_SECTION_USER_INTERFACE, image::UserInterfaceString("One")),
               Section(image::EFI_SECTION_RAW, {0xB1})}),
         File(TestGuid(2), image::EFI_FV_FILETYPE_FREEFORM,
              {Section(image::EFI_SECTION_RAW, {0x02})}),
         File(TestGuid(9), image::EFI_FV_FILETYPE_FFS_PAD, {}),
         File(TestGuid(3), image::EFI_FV_FILETYPE_PEIM,
              {Section(image::EFI_SECTION_RAW, {0x03, 0x33})})});
    B = Volume({File(TestGuid(4), image::EFI_FV_FILETYPE_PEIM,
                     {Section(image::EFI_SECTION_RAW, {0x04})})});
    std::string Error;
    // The order of these two calls fixes the instance numbers. No address is preferred and no
    // relocator is given, so the placed bytes can be compared with the built ones. A failed ASSERT
    // here keeps the test body from running on null handles.
    ASSERT_EQ(Emulator.AddVolume(A, 0, nullptr, &HandleA, Error), EFI_SUCCESS) << Error;
    ASSERT_EQ(Emulator.AddVolume(B, 0, nullptr, &HandleB, Error), EFI_SUCCESS) << Error;
  }

  const EFI_PEI_SERVICES **Services() { return Emulator.ServicesPointer(); }
  const EFI_PEI_SERVICES &Table() { return **Services(); }

  EFI_STATUS NextFile(EFI_FV_FILETYPE Type, EFI_PEI_FV_HANDLE Volume, EFI_PEI_FILE_HANDLE *File) {
    return Table().FfsFindNextFile(Services(), Type, Volume, File);
  }

  // The names of the files a search of Type visits, in order.
  std::vector<UINT32> Walk(EFI_FV_FILETYPE Type, EFI_PEI_FV_HANDLE Volume) {
    std::vector<UINT32> Names;
    EFI_PEI_FILE_HANDLE Handle = nullptr;
    while (NextFile(Type, Volume, &Handle) == EFI_SUCCESS) {
      // A file handle points at the file's header, which begins with its name GUID. The test GUIDs
      // carry their number in Data1, so 0x7E570003 gives 3.
      Names.push_back(static_cast<const EFI_GUID *>(Handle)->Data1 - 0x7E570000u);
    }
    return Names;
  }

  // The file handle of file N, pad files included, from what the store recorded. Without one
  // the test stops here (gtest reports the exception) rather than going on with a null handle.
  EFI_PEI_FILE_HANDLE FileNamed(UINT32 N) {
    for (const EFI_PEI_FV_HANDLE Volume : {HandleA, HandleB}) {
      for (const kov::host::StoredFile &Stored : Emulator.VolumeFiles().Files(Volume)) {
        if (Stored.Name.Data1 == 0x7E570000u + N) {
          return At<VOID>(Stored.Header);
        }
      }
    }
    throw std::runtime_error("no file " + std::to_string(N) + " in the store");
  }

  PeiEmulator Emulator;
  // The images as built, kept so that tests can compare them with what lies in the emulator's
  // memory.
  Bytes A, B;
  EFI_PEI_FV_HANDLE HandleA = nullptr;
  EFI_PEI_FV_HANDLE HandleB = nullptr;
};

TEST_F(VolumeStoreTest, AddVolume_Placed_BytesEqualAndHandleIsTheHeader) {
  const std::vector<InstalledVolume> Volumes = Emulator.Volumes();
  ASSERT_EQ(Volumes.size(), 2u);
  EXPECT_EQ(Volumes[0].Base, Address(HandleA));
  EXPECT_EQ(Volumes[0].Size, A.size());
  EXPECT_EQ(Volumes[0].Base % 4096, 0u);
  EXPECT_GE(Volumes[0].MappedSize, Volumes[0].Size);
  // The comparison starts at the handle itself and covers the whole image, which shows both that
  // the handle is the volume's first byte and that placing changed nothing.
  EXPECT_EQ(std::memcmp(HandleA, A.data(), A.size()), 0);
  EXPECT_EQ(std::memcmp(HandleB, B.data(), B.size()), 0);
}

TEST_F(VolumeStoreTest, FfsFindNextVolume_ByInstance_InTheOrderGiven) {
  EFI_PEI_FV_HANDLE Handle = nullptr;
  ASSERT_EQ(Table().FfsFindNextVolume(Services(), 0, &Handle), EFI_SUCCESS);
  EXPECT_EQ(Handle, HandleA);
  ASSERT_EQ(Table().FfsFindNextVolume(Services(), 1, &Handle), EFI_SUCCESS);
  EXPECT_EQ(Handle, HandleB);
  // Both failing calls below get the same marker, one just past the last instance and one with the
  // largest possible number; a single check then covers both.
  Handle = UNTOUCHED;
  EXPECT_EQ(Table().FfsFindNextVolume(Services(), 2, &Handle), EFI_NOT_FOUND);
  EXPECT_EQ(Table().FfsFindNextVolume(Services(), 0xFFFFFFFFu, &Handle), EFI_NOT_FOUND);
  EXPECT_EQ(Handle, UNTOUCHED);
  // Instance 0 exists, so the null output alone is the reason for the refusal.
  EXPECT_EQ(Table().FfsFindNextVolume(Services(), 0, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(VolumeStoreTest, FfsFindNextFile_Searches_VisitMatchingFilesInVolumeOrder) {
  EXPECT_EQ(Walk(EFI_FV_FILETYPE_ALL, HandleA), (std::vector<UINT32>{1, 2, 3})) << "pad skipped";
  EXPECT_EQ(Walk(image::EFI_FV_FILETYPE_PEIM, HandleA), (std::vector<UINT32>{1, 3}));
  EXPECT_EQ(Walk(image::EFI_FV_FILETYPE_FREEFORM, HandleA), (std::vector<UINT32>{2}));
  // Pad files are left out only of the search for all types; asking for their type finds them.
  EXPECT_EQ(Walk(image::EFI_FV_FILETYPE_FFS_PAD, HandleA), (std::vector<UINT32>{9}));
  EXPECT_EQ(Walk(image::EFI_FV_FILETYPE_RAW, HandleA), (std::vector<UINT32>{}));
  EXPECT_EQ(Walk(EFI_FV_FILETYPE_ALL, HandleB), (std::vector<UINT32>{4}));
}

TEST_F(VolumeStoreTest, FfsFindNextFile_Handle_IsTheFileHeaderInsideTheVolume) {
  EFI_PEI_FILE_HANDLE Handle = nullptr;
  ASSERT_EQ(NextFile(EFI_FV_FILETYPE_ALL, HandleA, &Handle), EFI_SUCCESS);
  EXPECT_EQ(Address(Handle), Address(HandleA) + image::FvFirstFileOffset());
  // 24 bytes are the length of the standard FFS file header.
  EXPECT_EQ(std::memcmp(Handle, &A[image::FvFirstFileOffset()], 24), 0);
}

// One search with a single bad argument. Volume and After are codes rather than handles because
// the handles exist only once SetUp has run, after the parameters are made.
struct BadFileSearch {
  const char *Name;
  int Volume; // 0: A, 1: B, 2: not a volume (the first file of A)
  int After;  // -1: null; N: file N; 100: inside file 1; 101: a host variable
  bool NullOutput;
};

// Deriving from the fixture gives each case both volumes freshly placed.
class VolumeStoreBadSearchTest : public VolumeStoreTest,
                                 public ::testing::WithParamInterface<BadFileSearch> {};

// A search the emulator cannot follow is refused, and the caller's handle stays as it was.
TEST_P(VolumeStoreBadSearchTest, FfsFindNextFile_BadHandle_InvalidParameter) {
  const BadFileSearch &Case = GetParam();
  EFI_PEI_FILE_HANDLE FirstOfA = FileNamed(1);
  // Code 2 passes an address that the store does know, but as a file, so being known is not enough
  // to count as a volume.
  const EFI_PEI_FV_HANDLE Volume = Case.Volume == 0   ? HandleA
                                   : Case.Volume == 1 ? HandleB
                                                      : FirstOfA;
  int Host = 0;
  // Code 100 lies 8 bytes past the start of file 1: inside the volume, but not at the start of a
  // file. A plain N may name a file of the other volume, which is a real handle used with the
  // wrong volume.
  EFI_PEI_FILE_HANDLE Handle = Case.After < 0      ? nullptr
                               : Case.After == 100 ? At<VOID>(Address(FirstOfA) + 8)
                               : Case.After == 101 ? static_cast<VOID *>(&Host)
                                                   : FileNamed(static_cast<UINT32>(Case.After));
  // Handle is both input and output, so its starting value is saved to show that the refused call
  // did not move it.
  const EFI_PEI_FILE_HANDLE Before = Handle;
  EXPECT_EQ(NextFile(EFI_FV_FILETYPE_ALL, Volume, Case.NullOutput ? nullptr : &Handle),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Handle, Before);
}

INSTANTIATE_TEST_SUITE_P(Searches, VolumeStoreBadSearchTest,
                         ::testing::Values(BadFileSearch{"NullOutput", 0, -1, true},
                                           BadFileSearch{"NotAVolume", 2, -1, false},
                                           BadFileSearch{"FileOfAnotherVolume", 1, 1, false},
                                           BadFileSearch{"InsideAFile", 0, 100, false},
                                           BadFileSearch{"HostAddress", 0, 101, false}),
                         [](const ::testing::TestParamInfo<BadFileSearch> &Info) {
                           // GoogleTest needs these names to be unique and made of letters, digits
                           // and underscores only.
                           return Info.param.Name;
                         });

TEST_F(VolumeStoreTest, FfsFindNextFile_AfterTheLast_NotFoundHandleKept) {
  EFI_PEI_FILE_HANDLE Handle = FileNamed(3);
  EXPECT_EQ(NextFile(EFI_FV_FILETYPE_ALL, HandleA, &Handle), EFI_NOT_FOUND);
  EXPECT_EQ(Handle, FileNamed(3));
  // The starting file need not match the type: file 1 is a PEIM, yet the freeform search goes on
  // from it and finds file 2.
  Handle = FileNamed(1);
  EXPECT_EQ(NextFile(image::EFI_FV_FILETYPE_FREEFORM, HandleA, &Handle), EFI_SUCCESS);
  EXPECT_EQ(Handle, FileNamed(2));
}

TEST_F(VolumeStoreTest, FfsFindSectionData_FirstSectionOfType_DataJustPastItsHeader) {
  struct Case {
    UINT32 File;
    UINT8 Type;
    Bytes Expected; // the data's first bytes
  };
  const Case Cases[] = {
      {1, image::EFI_SECTION_PEI_DEPEX, {image::EFI_DEP_TRUE, image::EFI_DEP_END}},
      {1, image::EFI_SECTION_RAW, {0xA1, 0xA2, 0xA3}}, // not the second raw section
      {1, image::EFI_SECTION_USER_INTERFACE, {'O', 0, 'n', 0, 'e', 0, 0, 0}},
      {3, image::EFI_SECTION_RAW, {0x03, 0x33}},
      {4, image::EFI_SECTION_RAW, {0x04}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "file " << C.File << " type " << int(C.Type));
    // Reset for each case, so a pointer from the case before cannot pass for a result.
    VOID *Data = nullptr;
    ASSERT_EQ(Table().FfsFindSectionData(Services(), C.Type, FileNamed(C.File), &Data),
              EFI_SUCCESS);
    EXPECT_EQ(Bytes(static_cast<UINT8 *>(Data), static_cast<UINT8 *>(Data) + C.Expected.size()),
              C.Expected);
    // The data follows a 4-byte section header: a 24-bit size, low byte first, then the type.
    const UINT8 *Header = static_cast<UINT8 *>(Data) - 4;
    EXPECT_EQ(Header[3], C.Type);
    // The size counts header and data but not the padding before the next section. The first raw
    // section of file 1 has 3 data bytes, so its header says 4 + 3 = 7; the user interface section
    // says 4 + 8 = 12.
    EXPECT_EQ(Header[0] | Header[1] << 8 | Header[2] << 16,
              4 + static_cast<int>(
                      C.Type == image::EFI_SECTION_RAW && C.File == 1 ? 3 : C.Expected.size()));
  }
}

TEST_F(VolumeStoreTest, FfsFindSectionData_MissingOrBad_StatusAndOutputKept) {
  // The same marker goes through all the failing calls up to its check, so a write by any one of
  // them is caught.
  VOID *Data = UNTOUCHED;
  EXPECT_EQ(Table().FfsFindSectionData(Services(), image::EFI_SECTION_TE, FileNamed(1), &Data),
            EFI_NOT_FOUND);
  EXPECT_EQ(Table().FfsFindSectionData(Services(), image::EFI_SECTION_RAW, FileNamed(9), &Data),
            EFI_NOT_FOUND)
      << "a pad file has no sections";
  EXPECT_EQ(Table().FfsFindSectionData(Services(), image::EFI_SECTION_RAW, HandleA, &Data),
            EFI_INVALID_PARAMETER)
      << "a volume handle is no file handle";
  EXPECT_EQ(Table().FfsFindSectionData(Services(), image::EFI_SECTION_RAW, nullptr, &Data),
            EFI_INVALID_PARAMETER);
  // An address 4 bytes into a file's header is refused: a file handle must be the exact start of a
  // file.
  EXPECT_EQ(Table().FfsFindSectionData(Services(), image::EFI_SECTION_RAW,
                                       At<VOID>(Address(FileNamed(1)) + 4), &Data),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Data, UNTOUCHED);
  EXPECT_EQ(Table().FfsFindSectionData(Services(), image::EFI_SECTION_RAW, FileNamed(1), nullptr),
            EFI_INVALID_PARAMETER);
}

// Each FFS service counts its calls and meets injected faults like every other service: an
// error skips the work, a warning comes back after it.
TEST_F(VolumeStoreTest, FfsServices_CountedAndFaultInjectable) {
  // Call must succeed with a non-null output when no fault is set, because the test tells done
  // work from skipped work by that output.
  struct Row {
    PeiService Service;
    std::function<EFI_STATUS(VOID **)> Call;
  };
  const Row Rows[] = {
      {PeiService::FfsFindNextVolume,
       [&](VOID **Out) { return Table().FfsFindNextVolume(Services(), 1, Out); }},
      {PeiService::FfsFindNextFile,
       [&](VOID **Out) { return Table().FfsFindNextFile(Services(), 0, HandleB, Out); }},
      {PeiService::FfsFindSectionData,
       [&](VOID **Out) {
         return Table().FfsFindSectionData(Services(), image::EFI_SECTION_RAW, FileNamed(4), Out);
       }},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(kov::host::PeiServiceName(R.Service));
    const unsigned Before = Emulator.CallCount(R.Service);
    VOID *Out = nullptr;
    ASSERT_EQ(R.Call(&Out), EFI_SUCCESS);
    VOID *const Expected = Out;
    // The 1 means the next call from here on, not the first since the emulator started: the
    // service has already been called once.
    Emulator.InjectFault(R.Service, 1, EFI_DEVICE_ERROR);
    // For FfsFindNextFile this is also the input. Null makes the search start over; the handle of
    // file 4 left here would make the later call search past the only file of volume B.
    Out = nullptr;
    EXPECT_EQ(R.Call(&Out), EFI_DEVICE_ERROR);
    EXPECT_EQ(Out, nullptr);
    Emulator.InjectFault(R.Service, 1, EFI_WARN_BUFFER_TOO_SMALL);
    EXPECT_EQ(R.Call(&Out), EFI_WARN_BUFFER_TOO_SMALL);
    // The warning replaces only the status: the output is the one the successful call gave.
    EXPECT_EQ(Out, Expected);
    // The successful call, the one failed by the error and the one with the warning all count.
    EXPECT_GE(Emulator.CallCount(R.Service) - Before, 3u);
  }
}

TEST(VolumeStorePlacementTest, AddVolume_Corrupted_RefusedAndNothingAdded) {
  PeiEmulator Emulator;
  Bytes Good = Volume({File(TestGuid(1), image::EFI_FV_FILETYPE_PEIM,
                            {Section(image::EFI_SECTION_RAW, {1, 2, 3})})});
  struct Case {
    const char *Name;
    size_t Offset;
  };
  // A byte of the volume header (checksum) and one of the file's body (file checksum).
  for (const Case C :
       {Case{"VolumeHeader", 33}, Case{"FileBody", image::FvFirstFileOffset() + 28}}) {
    SCOPED_TRACE(C.Name);
    // A fresh copy for each case, so that each image has exactly one damaged byte.
    Bytes Bad = Good;
    Bad[C.Offset] ^= 0x40;
    std::string Error;
    EFI_PEI_FV_HANDLE Handle = UNTOUCHED;
    EXPECT_EQ(Emulator.AddVolume(Bad, 0, nullptr, &Handle, Error), EFI_VOLUME_CORRUPTED);
    EXPECT_FALSE(Error.empty());
    EXPECT_EQ(Handle, UNTOUCHED);
  }
  // Checked after both refusals, through the volume list and through the service's own search.
  EXPECT_TRUE(Emulator.Volumes().empty());
  EFI_PEI_FV_HANDLE Handle = nullptr;
  EXPECT_EQ(Emulator.FfsFindNextVolume(0, &Handle), EFI_NOT_FOUND);
}

// A volume asked for at a free address lies there; asked for an address in use, it lies
// elsewhere. Either way the relocator is told where before the bytes are placed, and what it
// makes must still parse.
TEST(VolumeStorePlacementTest, AddVolume_PreferredBase_TakenWhenFreeElseRelocated) {
  PeiEmulator Emulator;
  const Bytes Data = Volume({File(TestGuid(1), image::EFI_FV_FILETYPE_PEIM,
                                  {Section(image::EFI_SECTION_RAW, {1, 2, 3})})});
  std::string Error;
  // Mapping a page and releasing it again yields an address that was free a moment ago. Nothing
  // reserves it afterwards.
  void *Probe = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(Probe, MAP_FAILED);
  munmap(Probe, 4096);
  const UINT32 Free = Address(Probe);
  std::vector<UINT32> Seen;
  // Leaves the bytes alone and notes the base it is told; returning true lets the placing go on.
  auto Record = [&](Bytes &, UINT32 Base, std::string &) {
    Seen.push_back(Base);
    return true;
  };
  EFI_PEI_FV_HANDLE First = nullptr;
  ASSERT_EQ(Emulator.AddVolume(Data, Free, Record, &First, Error), EFI_SUCCESS) << Error;
  EXPECT_EQ(Address(First), Free);
  EFI_PEI_FV_HANDLE Second = nullptr;
  // The first volume still occupies Free, so the same request has to end up elsewhere.
  ASSERT_EQ(Emulator.AddVolume(Data, Free, Record, &Second, Error), EFI_SUCCESS) << Error;
  // One call for each volume, each with the final address; for the second that is not the address
  // asked for.
  EXPECT_EQ(Seen, (std::vector<UINT32>{Free, Address(Second)}));
  EXPECT_NE(Address(Second), Free);
  // The record keeps the address asked for, even though the volume lies at another one.
  EXPECT_EQ(Emulator.Volumes()[1].PreferredBase, Free);

  auto Corrupt = [](Bytes &Volume, UINT32, std::string &) {
    Volume[image::FvFirstFileOffset() + 28] ^= 0x40; // breaks the file checksum
    return true;
  };
  // The same damage in the image handed in gives EFI_VOLUME_CORRUPTED; made by the relocator, it
  // gives EFI_LOAD_ERROR.
  EXPECT_EQ(Emulator.AddVolume(Data, Free, Corrupt, nullptr, Error), EFI_LOAD_ERROR);
  EXPECT_NE(Error.find("does not parse"), std::string::npos) << Error;
  // A relocator refuses by returning false, and its text reaches the caller as the error.
  auto Refuse = [](Bytes &, UINT32, std::string &Why) {
    Why = "cannot";
    return false;
  };
  EXPECT_EQ(Emulator.AddVolume(Data, Free, Refuse, nullptr, Error), EFI_LOAD_ERROR);
  EXPECT_EQ(Error, "cannot");
  // Neither failed attempt left a volume behind.
  EXPECT_EQ(Emulator.Volumes().size(), 2u);
}

} // namespace
