// The image runner in the emulator's platform: first with a hand-assembled caller of the PEI
// services (the SIDT lookup, the trap table, the cdecl arguments, statuses and faults), then
// with the real firmware volume when the firmware build has made it.
#include "host/ia32/ImageRunner.h"

#include "firmware/include/ConfigDatabase.h"
#include "host/image/ImageFormats.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using kov::host::GuestFault;
using kov::host::ImageRunner;
using kov::host::PeiEmulator;
using kov::host::PeiService;

// Host and guest share one address space here: a host pointer becomes a guest address by keeping
// its number, with no translation table. The pointer must therefore fit in 32 bits, which is also
// the width of a guest stack slot.
UINT32 Address(const void *Pointer) {
  return static_cast<UINT32>(reinterpret_cast<UINTN>(Pointer));
}

// The inverse of Address. It neither checks nor touches the memory, so the tests also use it for
// marker values such as 0x5EED, which are only passed on or compared and are never dereferenced.
template <typename T>
T *At(UINT32 Value) {
  return reinterpret_cast<T *>(static_cast<UINTN>(Value));
}

// CallService(Offset, A, B, C, D): finds the services table as the module does (SIDT, the
// pointer below the IDT) and calls the slot at Offset with (PeiServices, A, B, C, D).
const std::vector<UINT8> CALL_SERVICE = {
    0x53,                   // push %ebx
    0x83, 0xEC, 0x08,       // sub $8,%esp
    0x0F, 0x01, 0x0C, 0x24, // sidtl (%esp)
    0x8B, 0x44, 0x24, 0x02, // mov 2(%esp),%eax       IDT base
    0x83, 0xC4, 0x08,       // add $8,%esp
    0x8B, 0x40, 0xFC,       // mov -4(%eax),%eax      the services pointer
    0x8B, 0x08,             // mov (%eax),%ecx        the table
    0x8B, 0x54, 0x24, 0x08, // mov 8(%esp),%edx       Offset
    0x8B, 0x1C, 0x11,       // mov (%ecx,%edx),%ebx   the slot
    0xFF, 0x74, 0x24, 0x18, // push 24(%esp)          D
    0xFF, 0x74, 0x24, 0x18, // push 24(%esp)          C
    0xFF, 0x74, 0x24, 0x18, // push 24(%esp)          B
    0xFF, 0x74, 0x24, 0x18, // push 24(%esp)          A
    0x50,                   // push %eax              PeiServices
    0xFF, 0xD3,             // call *%ebx
    0x83, 0xC4, 0x14,       // add $20,%esp
    0x5B,                   // pop %ebx
    0xC3,                   // ret
};

// The tests hand the guest the address of this GUID, not a copy, so it needs storage that outlives
// the calls. The descriptor in the trap test points at it as well.
constexpr EFI_GUID HOST_PPI_GUID = {
    0x0BADF00D, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44}};

// Gives each test a new emulator and runner and one page of guest code. A test calls Service on
// the host, the page runs as guest code, and the slot it calls leads back to the emulator on the
// host, so every request crosses the border both ways.
class ImageRunnerServicesTest : public ::testing::Test {
protected:
  ImageRunnerServicesTest() : Runner(Emulator) {
    // The page starts writable because the bytes still have to be copied in, and becomes read-only
    // afterwards. It never gets PROT_EXEC: the host CPU does not jump to it, the bytes are only
    // run through Runner.Machine().
    Page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::memcpy(Page, CALL_SERVICE.data(), CALL_SERVICE.size());
    mprotect(Page, 4096, PROT_READ);
    // Registers the page as guest code. Service relies on this mapping, and so does the InCode
    // check on the address of a fault.
    Runner.Machine().MapCode(Address(Page), 4096, "service caller");
  }
  ~ImageRunnerServicesTest() override { munmap(Page, 4096); }

  // Calls one service through the guest. After its push of ebx the stub finds Offset at 8(%esp)
  // and D at 24(%esp); each push then lowers esp by 4, so the same displacement of 24 fetches C, B
  // and A in turn. Four arguments are always pushed, whatever the service takes: under cdecl the
  // callee ignores the surplus and the stub drops all 20 bytes itself. A guest fault leaves this
  // method as a GuestFault exception instead of a status.
  EFI_STATUS Service(size_t Offset, UINT32 A = 0, UINT32 B = 0, UINT32 C = 0, UINT32 D = 0) {
    // The name given here is the one a fault message reports, as in "in CallService", which the
    // bad request tests look for.
    return Runner.Machine().Call(Address(Page), {static_cast<UINT32>(Offset), A, B, C, D},
                                 "CallService");
  }

  // The order of declaration matters: Runner is constructed from Emulator, so Emulator must come
  // first, and it is then destroyed last.
  PeiEmulator Emulator;
  ImageRunner Runner;
  void *Page = nullptr;
};

// Constructing the runner is enough to make the emulator hand out the guest's table in place of
// its own.
TEST_F(ImageRunnerServicesTest, ServicesPointer_BelowTheIdt_NamesTheGuestTable) {
  EXPECT_EQ(Emulator.ServicesPointer(), Runner.GuestServicesPointer());
  const EFI_PEI_SERVICES *Table = *Runner.GuestServicesPointer();
  EXPECT_EQ(Table->Hdr.Signature, PEI_SERVICES_SIGNATURE);
  // The last argument of GuestCanAccess asks about writing. The guest may read the whole table but
  // not change a slot, so a stray write cannot redirect later service calls.
  EXPECT_TRUE(Runner.Machine().GuestCanAccess(Address(Table), sizeof(EFI_PEI_SERVICES), false));
  EXPECT_FALSE(Runner.Machine().GuestCanAccess(Address(Table), sizeof(EFI_PEI_SERVICES), true));
}

TEST_F(ImageRunnerServicesTest, Destructor_RestoresTheEmulatorsServicesPointer) {
  PeiEmulator Other;
  // Taken before any runner exists, so this is the emulator's own pointer. The temporary runner
  // replaces it and must put the same value back when its scope ends.
  const EFI_PEI_SERVICES **Native = Other.ServicesPointer();
  { ImageRunner Temporary(Other); }
  EXPECT_EQ(Other.ServicesPointer(), Native);
}

// The outputs are locals of the test. Their addresses travel through the guest as plain numbers,
// and the emulator writes the results straight into them.
TEST_F(ImageRunnerServicesTest, Traps_EachServiceReachesTheEmulatorWithItsArguments) {
  VOID *HobList = nullptr;
  // offsetof yields the byte displacement of the slot, which the stub adds to the table address it
  // found through SIDT. No service is called by name.
  ASSERT_EQ(Service(offsetof(EFI_PEI_SERVICES, GetHobList), Address(&HobList)), EFI_SUCCESS);
  EXPECT_EQ(HobList, Emulator.HobListStart());

  VOID *Pool = nullptr;
  ASSERT_EQ(Service(offsetof(EFI_PEI_SERVICES, AllocatePool), 40, Address(&Pool)), EFI_SUCCESS);
  EXPECT_TRUE(Emulator.InTempRam(Pool));
  // The total must be this one request, so nothing earlier in the test or in the runner's
  // construction may draw on the pool.
  EXPECT_EQ(Emulator.PoolBytesUsed(), 40u);

  // UINT16 arguments fill a whole slot whose upper half the caller need not clear.
  VOID *Hob = nullptr;
  ASSERT_EQ(Service(offsetof(EFI_PEI_SERVICES, CreateHob),
                    0xABCD0000u | EFI_HOB_TYPE_GUID_EXTENSION, 0x12340020u, Address(&Hob)),
            EFI_SUCCESS);
  // Reads back what the emulator wrote. The length argument 0x12340020 must be cut to its low 16
  // bits, 0x0020, and the type argument likewise loses its 0xABCD half. The length is already a
  // multiple of 8, so the usual rounding of HOB lengths does not alter it.
  const EFI_HOB_GENERIC_HEADER *Header = static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
  EXPECT_EQ(Header->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(Header->HobLength, 0x20u);

  // Static because the emulator keeps the descriptor's address, as the lookup below shows, and the
  // emulator lives in the fixture, which outlasts the locals of the test body.
  static int Interface = 7;
  static const EFI_PEI_PPI_DESCRIPTOR Descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI |
                                                        EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                    &HOST_PPI_GUID, &Interface};
  ASSERT_EQ(Service(offsetof(EFI_PEI_SERVICES, InstallPpi), Address(&Descriptor)), EFI_SUCCESS);
  EFI_PEI_PPI_DESCRIPTOR *Found = nullptr;
  VOID *Ppi = nullptr;
  // LocatePpi takes four arguments, so this call uses every slot from A to D. A stub that pushed
  // them in the wrong order would fail here.
  ASSERT_EQ(Service(offsetof(EFI_PEI_SERVICES, LocatePpi), Address(&HOST_PPI_GUID), 0,
                    Address(&Found), Address(&Ppi)),
            EFI_SUCCESS);
  // Compares addresses, not contents: the guest must get back the very descriptor and interface
  // that were installed.
  EXPECT_EQ(Found, &Descriptor);
  EXPECT_EQ(Ppi, &Interface);
  // Instance numbers count from 0 and one PPI is installed under this GUID, so instance 1 has to
  // be missing.
  EXPECT_EQ(Service(offsetof(EFI_PEI_SERVICES, LocatePpi), Address(&HOST_PPI_GUID), 1,
                    Address(&Found), Address(&Ppi)),
            EFI_NOT_FOUND);

  // Calls are counted whether or not they succeed: the lookup that ended in EFI_NOT_FOUND makes
  // the LocatePpi count 2. The figures also show that setting up the runner made none of these
  // calls.
  EXPECT_EQ(Emulator.CallCount(PeiService::GetHobList), 1u);
  EXPECT_EQ(Emulator.CallCount(PeiService::AllocatePool), 1u);
  EXPECT_EQ(Emulator.CallCount(PeiService::CreateHob), 1u);
  EXPECT_EQ(Emulator.CallCount(PeiService::InstallPpi), 1u);
  EXPECT_EQ(Emulator.CallCount(PeiService::LocatePpi), 2u);
}

// The FFS services over a volume the emulator was given after the runner was made: the volume
// is mapped for the guest to read (never to write), handles are addresses in it, and UINT8
// arguments fill a whole slot whose upper bytes the caller need not clear.
TEST_F(ImageRunnerServicesTest, Traps_FfsServicesOverAVolume_HandlesAreItsAddresses) {
  namespace image = kov::image;
  const EFI_GUID Name = {0xF11E0001, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  image::FfsSection Raw;
  Raw.Type = image::EFI_SECTION_RAW;
  // Three bytes, so the payload does not fill a multiple of 4. The comparison at the end uses this
  // size and ignores whatever padding the builder adds.
  Raw.Data = {0xC0, 0xFF, 0xEE};
  image::Bytes File, Volume;
  std::string Error;
  ASSERT_TRUE(image::BuildFfsFile(Name, image::EFI_FV_FILETYPE_PEIM, image::FFS_ATTRIB_CHECKSUM,
                                  {Raw}, File, Error))
      << Error;
  ASSERT_TRUE(image::BuildFv({File}, image::FvLayout(), Volume, Error)) << Error;
  EFI_PEI_FV_HANDLE Added = nullptr;
  ASSERT_EQ(Emulator.AddVolume(Volume, 0, nullptr, &Added, Error), EFI_SUCCESS) << Error;
  // The runner was constructed by the fixture before this volume existed, so it has to be told to
  // map the emulator's volumes now. The two checks that follow probe the result, one for reading
  // and one for writing.
  Runner.MapVolumes();
  EXPECT_TRUE(Runner.Machine().GuestCanAccess(Address(Added), 4, false));
  EXPECT_FALSE(Runner.Machine().GuestCanAccess(Address(Added), 4, true));

  EFI_PEI_FV_HANDLE Found = nullptr;
  // Volumes are numbered from 0. Only one was added, so index 0 returns the handle AddVolume gave
  // and index 1 finds nothing.
  ASSERT_EQ(Service(offsetof(EFI_PEI_SERVICES, FfsFindNextVolume), 0, Address(&Found)),
            EFI_SUCCESS);
  EXPECT_EQ(Found, Added);
  EXPECT_EQ(Service(offsetof(EFI_PEI_SERVICES, FfsFindNextVolume), 1, Address(&Found)),
            EFI_NOT_FOUND);
  // Passed in as well as out: null asks for the first match in the volume, while a handle from an
  // earlier call would continue the search after that file.
  EFI_PEI_FILE_HANDLE FileHandle = nullptr;
  ASSERT_EQ(Service(offsetof(EFI_PEI_SERVICES, FfsFindNextFile),
                    0xABCDEF00u | image::EFI_FV_FILETYPE_PEIM, Address(Added),
                    Address(&FileHandle)),
            EFI_SUCCESS);
  // A file handle is the address of the file's header. With a single file in the volume, that is
  // the volume's base plus the offset at which files begin.
  EXPECT_EQ(Address(FileHandle), Address(Added) + image::FvFirstFileOffset());
  VOID *Data = nullptr;
  ASSERT_EQ(Service(offsetof(EFI_PEI_SERVICES, FfsFindSectionData),
                    0x12345600u | image::EFI_SECTION_RAW, Address(FileHandle), Address(&Data)),
            EFI_SUCCESS);
  // Data points at the section's payload, past the section header, so it can be compared directly
  // with the bytes the section was built from.
  EXPECT_EQ(std::memcmp(Data, Raw.Data.data(), Raw.Data.size()), 0);
  // The file holds a raw section only, so a search for a TE section must fail even though the file
  // handle is good.
  EXPECT_EQ(Service(offsetof(EFI_PEI_SERVICES, FfsFindSectionData), image::EFI_SECTION_TE,
                    Address(FileHandle), Address(&Data)),
            EFI_NOT_FOUND);
  EXPECT_EQ(Emulator.CallCount(PeiService::FfsFindNextVolume), 2u);
  EXPECT_EQ(Emulator.CallCount(PeiService::FfsFindNextFile), 1u);
  EXPECT_EQ(Emulator.CallCount(PeiService::FfsFindSectionData), 2u);
}

TEST_F(ImageRunnerServicesTest, Traps_InjectedFault_StatusReachesTheGuest) {
  // The next AllocatePool call gets this status in place of an allocation. The guest must receive
  // it in eax just as it would a real failure.
  Emulator.InjectFault(PeiService::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  // A recognisable value rather than null, so that a failed call which wrote anything to the
  // output, null included, would be noticed.
  VOID *Pool = At<VOID>(0x5EED);
  EXPECT_EQ(Service(offsetof(EFI_PEI_SERVICES, AllocatePool), 16, Address(&Pool)),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Pool, At<VOID>(0x5EED));
}

// One request the emulator must refuse. Name becomes the suffix of the test's name, so it has to
// be unique and made of letters and digits. Expected is searched for as a part of the fault's
// message, not compared with the whole of it.
struct BadServiceCall {
  const char *Name;
  size_t Offset;
  // May hold fewer than four words; the test fills the rest with zeros.
  std::vector<UINT32> Arguments;
  const char *Expected;
};

class ImageRunnerBadServiceTest : public ImageRunnerServicesTest,
                                  public ::testing::WithParamInterface<BadServiceCall> {};

// A request the host would have to follow into memory the guest cannot reach ends the call with
// a fault naming the service, the pointer and the caller, and the host is not touched.
TEST_P(ImageRunnerBadServiceTest, Service_BadRequest_FaultsNamingTheCaller) {
  // Copied because the parameter is const. {0x200} grows to {0x200, 0, 0, 0} and an empty list to
  // four zeros, which makes the four indexed reads below valid. A list longer than four would be
  // cut.
  std::vector<UINT32> Arguments = GetParam().Arguments;
  Arguments.resize(4, 0);
  try {
    Service(GetParam().Offset, Arguments[0], Arguments[1], Arguments[2], Arguments[3]);
    // Reached only when Service returns normally, which is a failure of the test whatever status
    // came back.
    ADD_FAILURE() << "no fault";
  } catch (const GuestFault &Fault) {
    const std::string Message = Fault.what();
    EXPECT_NE(Message.find(GetParam().Expected), std::string::npos) << Message;
    EXPECT_NE(Message.find("in CallService"), std::string::npos) << Message;
    // The reported instruction pointer must lie in registered guest code, so that a fault detected
    // on the host side still points at an instruction of the guest.
    EXPECT_TRUE(Runner.Machine().InCode(Fault.Eip())) << Message;
  }
  // The exception leaves the call from within a trap. If the depth were not unwound to 0, later
  // calls on this machine would count as nested ones.
  EXPECT_EQ(Runner.Machine().Depth(), 0u);
}

// Each bad pointer has its own small value, 0x100 to 0x600, so the message proves which argument
// was rejected. For AllocatePool, {8, 0x300} is a size of 8 and an output at 0x300, reported with
// eight digits as 0x00000300. The arguments before the bad one may be 0, and the named pointer
// must still be the one reported.
INSTANTIATE_TEST_SUITE_P(
    Requests, ImageRunnerBadServiceTest,
    ::testing::Values(
        BadServiceCall{"UnsupportedService",
                       offsetof(EFI_PEI_SERVICES, GetBootMode),
                       {},
                       "the PEI service GetBootMode, which the platform does not provide"},
        BadServiceCall{"GuidNearNull",
                       offsetof(EFI_PEI_SERVICES, LocatePpi),
                       {0x100, 0, 0, 0},
                       "LocatePpi called with a GUID at 0x00000100"},
        BadServiceCall{"DescriptorNearNull",
                       offsetof(EFI_PEI_SERVICES, InstallPpi),
                       {0x200},
                       "InstallPpi called with a descriptor at 0x00000200"},
        BadServiceCall{"OutputNearNull",
                       offsetof(EFI_PEI_SERVICES, AllocatePool),
                       {8, 0x300},
                       "AllocatePool called with an output at 0x00000300"},
        BadServiceCall{"VolumeOutputNearNull",
                       offsetof(EFI_PEI_SERVICES, FfsFindNextVolume),
                       {0, 0x400},
                       "FfsFindNextVolume called with an output at 0x00000400"},
        BadServiceCall{"FileHandleNearNull",
                       offsetof(EFI_PEI_SERVICES, FfsFindNextFile),
                       {0, 0, 0x500},
                       "FfsFindNextFile called with a file handle at 0x00000500"},
        BadServiceCall{"SectionOutputNearNull",
                       offsetof(EFI_PEI_SERVICES, FfsFindSectionData),
                       {0x19, 0, 0x600},
                       "FfsFindSectionData called with an output at 0x00000600"}),
    [](const ::testing::TestParamInfo<BadServiceCall> &Info) { return Info.param.Name; });

// ---- The real image ---------------------------------------------------------------------------

bool VolumeExists() {
  // Tests only that the file can be opened. A damaged volume passes this check and then fails in
  // the tests instead of skipping them.
  return std::ifstream(kov::host::DefaultFirmwareVolumePath()).good();
}

// The key under which the tests store their blobs. AddData installs a PPI under the same GUID,
// which is why NestedConsumer can register for it. RunOperations derives further keys by adding to
// Data1.
constexpr EFI_GUID BLOB_GUID = {
    0xB10B0001, 0x0001, 0x4001, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

// Runs the built module in the emulator. Runner is a pointer because it can only be set up once
// the volume is known to exist.
class ImageRunnerImageTest : public ::testing::Test {
protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp at once and the test body is not run, so no test sees the null
    // Runner.
    if (!VolumeExists()) {
      GTEST_SKIP() << "the firmware volume " << kov::host::DefaultFirmwareVolumePath()
                   << " does not exist (make firmware builds it)";
    }
    Runner = std::make_unique<ImageRunner>(Emulator);
    Runner->LoadFirmwareVolumeFile(kov::host::DefaultFirmwareVolumePath());
    // The callbacks the image registers are guest code, which the emulator cannot call like a host
    // function. This lets it run them through the runner, as SignalEndOfPei needs.
    Runner->InstallNotifyInvoker();
  }

  // Runs the module's entry point and returns its PPI. It uses EXPECT because ASSERT cannot be
  // used in a function that returns a value, so a failed boot shows up as a null result and the
  // callers have to check for it. The first argument is only a marker for the file handle.
  CONFIG_DATABASE_PPI *Boot() {
    EXPECT_EQ(Runner->Entry(At<VOID>(0x5A5A0000), Emulator.ServicesPointer()), EFI_SUCCESS);
    return Locate();
  }

  // Asks the emulator directly on the host, without a guest call, so LastCall still describes the
  // entry after Boot returns.
  CONFIG_DATABASE_PPI *Locate() {
    VOID *Ppi = nullptr;
    EXPECT_EQ(Emulator.LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Ppi), EFI_SUCCESS);
    return static_cast<CONFIG_DATABASE_PPI *>(Ppi);
  }

  // Must stay ahead of Runner: the runner is constructed from it, restores its services pointer on
  // destruction and so has to be destroyed first.
  PeiEmulator Emulator;
  std::unique_ptr<ImageRunner> Runner;
};

TEST_F(ImageRunnerImageTest, Load_Volume_TeImageExecutesWhereItWasRebasedFor) {
  const UINT8 *Te = At<const UINT8>(Runner->ImageAddress());
  // 'V' and 'Z' are the signature of a TE header, so the image address is that of the header and
  // not of the first section.
  EXPECT_EQ(Te[0], 'V');
  EXPECT_EQ(Te[1], 'Z');
  kov::image::TeImage Header;
  std::string Error;
  ASSERT_TRUE(kov::image::ParseTe(Te, Runner->ImageSize(), Header, Error)) << Error;
  // LoadBase works out the base that belongs to the header's present address, allowing for the
  // headers a TE image has had stripped. Equality with ImageBase means the relocations fit the
  // place where the image lies. The cast is needed because the header stores a 64-bit base.
  EXPECT_EQ(Header.LoadBase(Runner->ImageAddress()), static_cast<UINT32>(Header.ImageBase));
  EXPECT_EQ(Runner->EntryPoint(), Header.EntryAddress(Runner->ImageAddress()));
  EXPECT_TRUE(Runner->InImage(Runner->EntryPoint()));
  EXPECT_TRUE(Runner->Machine().InCode(Runner->EntryPoint()));
  // The image executes in place as it would from flash, so the guest must not be able to write to
  // it.
  EXPECT_FALSE(Runner->Machine().GuestCanAccess(Runner->ImageAddress(), 4, true));
  // Built for 0xFFF00000, in the top of the address space where the host's stack lies on some
  // runs: never placed there, but in the fixed volume zone, the same way every run.
  EXPECT_FALSE(Runner->AtFlashAddress());
  EXPECT_GE(Runner->VolumeBase(), 0x10000000u);
  EXPECT_LT(Runner->VolumeBase(), 0x20000000u);
}

// A second runner finds the place of the first taken: it rebases the image to where it can
// lie, and the image runs there as well.
TEST_F(ImageRunnerImageTest, Load_PlaceTaken_RebasedElsewhereAndStillRuns) {
  // The first runner stays alive with its volume in place, which is what forces the second one to
  // look elsewhere.
  ASSERT_NE(Boot(), nullptr);
  PeiEmulator Second;
  ImageRunner Rebased(Second);
  Rebased.LoadFirmwareVolumeFile(kov::host::DefaultFirmwareVolumePath());
  Rebased.InstallNotifyInvoker();
  EXPECT_FALSE(Rebased.AtFlashAddress());
  // FlashBase is the address the volume was built for and is the same for both runners; only
  // VolumeBase, where it really lies, may differ.
  EXPECT_EQ(Rebased.FlashBase(), Runner->FlashBase());
  EXPECT_NE(Rebased.VolumeBase(), Runner->VolumeBase());

  ASSERT_EQ(Rebased.Entry(nullptr, Second.ServicesPointer()), EFI_SUCCESS);
  VOID *Interface = nullptr;
  ASSERT_EQ(Second.LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Interface), EFI_SUCCESS);
  CONFIG_DATABASE_PPI *Ppi = static_cast<CONFIG_DATABASE_PPI *>(Interface);
  // The image builds this pointer from its own relocated addresses. Had it not been rebased, the
  // pointer would fall outside the second runner's image.
  EXPECT_TRUE(Rebased.InImage(Address(reinterpret_cast<const void *>(Ppi->GetData))));
  EXPECT_EQ(Rebased.CreateSku(Ppi, 3, nullptr, "rebased"), EFI_SUCCESS);
  UINT32 Value = 0;
  // The outputs that are not wanted are passed as null, which the module accepts here.
  EXPECT_EQ(Rebased.GetSkuInfo(Ppi, &Value, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Value, 3u);
}

// A volume with a second TE image (the module's image again, under another name, where it was
// not rebased to lie): the runner places the volume at the module's flash address and rebases
// the other image for where it lies, so both execute in place.
TEST_F(ImageRunnerImageTest, Load_VolumeWithAnotherImage_EveryImageRebasedForWhereItLies) {
  namespace image = kov::image;
  image::Bytes Original;
  std::string Error;
  ASSERT_TRUE(image::ReadFileBytes(kov::host::DefaultFirmwareVolumePath(), Original, Error));
  image::FirmwareVolume Parsed;
  ASSERT_TRUE(image::ParseFv(Original, Parsed, Error)) << Error;
  // Cuts out the whole first file, header included, so it can go into the new volume unchanged.
  // This takes the first file to be the configuration module, as the lookup by its GUID below
  // confirms.
  image::Bytes Database(Original.begin() + Parsed.Files[0].Offset,
                        Original.begin() + Parsed.Files[0].Offset + Parsed.Files[0].File.Size);
  const EFI_GUID OtherName = {0x07E20001, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // Only the TE section is copied. It keeps the base it had in the first file, which is wrong for
  // the second file's offset until the runner rebases it.
  image::FfsSection Te = *Parsed.Files[0].File.FindSection(image::EFI_SECTION_TE);
  image::Bytes Other, Volume;
  ASSERT_TRUE(image::BuildFfsFile(OtherName, image::EFI_FV_FILETYPE_PEIM,
                                  image::FFS_ATTRIB_CHECKSUM, {Te}, Other, Error))
      << Error;
  ASSERT_TRUE(image::BuildFv({Database, Other}, image::FvLayout(), Volume, Error)) << Error;

  PeiEmulator Second;
  ImageRunner Runner2(Second);
  Runner2.LoadFirmwareVolume(Volume);
  // The bytes are read from where the runner placed them, since Volume itself still holds the
  // images as they were built and would not show the rebasing.
  const UINT8 *Placed = At<const UINT8>(Runner2.VolumeBase());
  const image::Bytes Bytes(Placed, Placed + Volume.size());
  // Checks both images against the one volume base: each location is found by file name in the
  // placed bytes, and its header must carry the base that follows from its offset.
  for (const EFI_GUID &Name : {image::KOV_CONFIG_DATABASE_PEIM_FILE_GUID, OtherName}) {
    image::TeLocation Location;
    ASSERT_TRUE(image::FindTeInFv(Bytes, Name, Location, Error)) << Error;
    EXPECT_TRUE(image::TeIsRebasedFor(Location, Runner2.VolumeBase())) << image::GuidToString(Name);
  }
}

TEST_F(ImageRunnerImageTest, Entry_RealImage_InstallsThePpiAndUsesTheClock) {
  // Clears what loading may have counted, so the figures below belong to the entry alone.
  Emulator.Clock().ResetCounters();
  CONFIG_DATABASE_PPI *Ppi = Boot();
  ASSERT_NE(Ppi, nullptr);
  EXPECT_EQ(Ppi->Signature, CONFIG_DATABASE_PPI_SIGNATURE);
  EXPECT_EQ(Ppi->Version, CONFIG_DATABASE_PPI_VERSION);
  // Function pointers of the PPI must lead into the image, while the PPI structure itself must lie
  // in temporary RAM, since the image cannot be written.
  for (const void *Slot : {reinterpret_cast<const void *>(Ppi->CreateSku),
                           reinterpret_cast<const void *>(Ppi->GetSkuInfo),
                           reinterpret_cast<const void *>(Ppi->AddData),
                           reinterpret_cast<const void *>(Ppi->GetData)}) {
    EXPECT_TRUE(Runner->InImage(Address(Slot)));
  }
  EXPECT_TRUE(Emulator.InTempRam(Ppi));
  // An ASSERT, because calling back() on an empty list would be undefined behaviour.
  ASSERT_FALSE(Emulator.Notifies().empty());
  EXPECT_TRUE(Runner->InImage(
      Address(reinterpret_cast<const void *>(Emulator.Notifies().back().Descriptor->Notify))));

  const kov::host::VirtualClock &Clock = Emulator.Clock();
  EXPECT_GE(Clock.TscReads, 2u);
  EXPECT_GT(Clock.PmTimerReads, 0u);
  EXPECT_GE(Clock.Clis, 1u);
  // Each cli must be matched by an sti, so the module leaves interrupts as it found them. The
  // count of instructions run with interrupts off proves that there was such a stretch at all.
  EXPECT_EQ(Clock.Stis, Clock.Clis);
  EXPECT_TRUE(Clock.InterruptsEnabled());
  EXPECT_GT(Runner->LastCall().InstructionsInterruptsOff, 0u);
}

TEST_F(ImageRunnerImageTest, Entry_InterruptsOffAtTheCall_LeftOff) {
  // Set before the counters are cleared, so the test's own change is not part of what is measured.
  Emulator.Clock().SetInterruptsEnabled(false);
  Emulator.Clock().ResetCounters();
  ASSERT_NE(Boot(), nullptr);
  EXPECT_FALSE(Emulator.Clock().InterruptsEnabled());
  // No sti at all: the module restores the flag it found instead of enabling interrupts
  // unconditionally. Every instruction of the call then counts as run with interrupts off, so the
  // two figures are equal.
  EXPECT_EQ(Emulator.Clock().Stis, 0u);
  EXPECT_EQ(Runner->LastCall().InstructionsInterruptsOff, Runner->LastCall().Instructions);
}

// A host consumer notified inside the InstallPpi that AddData makes reads the blob back with
// GetData in the guest: a guest call nested in a trap nested in a guest call.
struct NestedConsumer {
  // Must remain the first member. Callback receives only the descriptor's address and casts it
  // back to the whole structure, which works because both start at the same address.
  EFI_PEI_NOTIFY_DESCRIPTOR Descriptor;
  ImageRunner *Runner;
  unsigned DepthSeen;
  EFI_STATUS Status;
  // Capacity on the way in, length of the blob on the way out: 64 before the call and 16 after it
  // in the test below.
  UINT32 Size;
  UINT8 Data[64];

  static EFI_STATUS EFIAPI Callback(const EFI_PEI_SERVICES **,
                                    const EFI_PEI_NOTIFY_DESCRIPTOR *Notify, VOID *Ppi) {
    NestedConsumer *Self =
        reinterpret_cast<NestedConsumer *>(const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(Notify));
    // Read before GetData is called, so it counts the guest calls already under way and not the
    // one made next.
    Self->DepthSeen = Self->Runner->Machine().Depth();
    Self->Size = sizeof(Self->Data);
    Self->Status = Self->Runner->GetData(static_cast<CONFIG_DATABASE_PPI *>(Ppi), &BLOB_GUID,
                                         Self->Data, &Self->Size);
    // The outcome goes into Status for the test to check, so a failed read does not disturb the
    // InstallPpi that is still running.
    return EFI_SUCCESS;
  }
};

TEST_F(ImageRunnerImageTest, AddData_ConsumerCallsGetDataInsideInstallPpi_NestedCallWorks) {
  CONFIG_DATABASE_PPI *Ppi = Boot();
  ASSERT_NE(Ppi, nullptr);
  ASSERT_EQ(Runner->CreateSku(Ppi, 7, nullptr, "nested"), EFI_SUCCESS);
  NestedConsumer Consumer = {};
  Consumer.Descriptor = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK |
                             EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                         &BLOB_GUID, &NestedConsumer::Callback};
  Consumer.Runner = Runner.get();
  // Zero would mean EFI_SUCCESS, so after the {} initialisation a callback that never ran could
  // pass for a successful one. An error value rules that out.
  Consumer.Status = EFI_DEVICE_ERROR;
  // Registered before AddData, because the blob's PPI is to be installed while the consumer is
  // already waiting for it.
  ASSERT_EQ(Emulator.NotifyPpi(&Consumer.Descriptor), EFI_SUCCESS);

  const UINT8 Blob[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(Runner->AddData(Ppi, &BLOB_GUID, Blob, sizeof(Blob)), EFI_SUCCESS);
  // Depth 1 is the AddData call alone. Had the consumer run after AddData returned, it would have
  // seen 0.
  EXPECT_EQ(Consumer.DepthSeen, 1u) << "the consumer runs inside AddData";
  EXPECT_EQ(Consumer.Status, EFI_SUCCESS);
  EXPECT_EQ(Consumer.Size, sizeof(Blob));
  EXPECT_EQ(std::memcmp(Consumer.Data, Blob, sizeof(Blob)), 0);
}

TEST_F(ImageRunnerImageTest, SignalEndOfPei_CallbackInTheImage_PublishesTheDatabase) {
  CONFIG_DATABASE_PPI *Ppi = Boot();
  ASSERT_NE(Ppi, nullptr);
  ASSERT_EQ(Runner->CreateSku(Ppi, 0x42, nullptr, "board"), EFI_SUCCESS);
  const UINT8 Blob[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_EQ(Runner->AddData(Ppi, &BLOB_GUID, Blob, sizeof(Blob)), EFI_SUCCESS);
  // Moves the temporary RAM, and with it the PPI, down by 64 KiB, so Ppi must not be used after
  // this. The callback that follows has to cope with the moved data.
  ASSERT_EQ(Emulator.Migrate(-0x10000), EFI_SUCCESS);
  ASSERT_EQ(Emulator.SignalEndOfPei(), EFI_SUCCESS);

  const DATABASE_HOB_HEADER *Published = nullptr;
  // Walks the list by adding each entry's HobLength. The loop has no condition of its own and ends
  // only at the END entry, which a HOB list must have.
  for (const UINT8 *Hob = static_cast<const UINT8 *>(Emulator.HobListStart());;) {
    const EFI_HOB_GENERIC_HEADER *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      break;
    }
    const EFI_HOB_GUID_TYPE *Guided = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        std::memcmp(&Guided->Name, &DATABASE_HOB_GUID, sizeof(EFI_GUID)) == 0) {
      // The data of a GUID extension begins right after its generic header and GUID, hence Guided
      // + 1.
      Published = reinterpret_cast<const DATABASE_HOB_HEADER *>(Guided + 1);
    }
    Hob += Header->HobLength;
  }
  ASSERT_NE(Published, nullptr);
  EXPECT_EQ(Published->Signature, DATABASE_HOB_SIGNATURE);
  EXPECT_EQ(Published->SkuValue, 0x42u);
  EXPECT_EQ(Published->ItemCount, 1u);
  // The last term is the size of Blob, so changing the blob means changing this sum, which is 108
  // now.
  EXPECT_EQ(Published->TotalSize, 68u + 36u + 4u);
}

// What one boot on the image shows: statuses, the guest's figures, the clock's trace and the
// HOB list it leaves. The run ends with the budget lowered and the interrupt flag off, for a
// reset to undo.
std::vector<UINT64> RunImageOnce(PeiEmulator &Emulator, ImageRunner &Runner, bool LeaveTraps) {
  // One flat list of numbers, so that two runs can be compared value by value. The order of the
  // pushes has to be the same in every run, because a mismatch is reported only by its index.
  std::vector<UINT64> Seen;
  Emulator.Clock().TraceEvents = true;
  // These three are taken before the boot, so a reset that left an instruction count or the
  // services pointer changed is seen at once and not only through its effects.
  Seen.push_back(Runner.Machine().TotalInstructions());
  Seen.push_back(Runner.Machine().LastCall().Instructions);
  Seen.push_back(Address(Emulator.ServicesPointer()));
  Seen.push_back(Runner.Entry(At<VOID>(0x5A5A0000), Emulator.ServicesPointer()));
  Seen.push_back(Runner.LastCall().Instructions);
  Seen.push_back(Runner.LastCall().InstructionsInterruptsOff);
  Seen.push_back(Runner.LastCall().StackBytes);
  VOID *Interface = nullptr;
  Seen.push_back(Emulator.LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Interface));
  CONFIG_DATABASE_PPI *Ppi = static_cast<CONFIG_DATABASE_PPI *>(Interface);
  Seen.push_back(Runner.CreateSku(Ppi, 0x42, nullptr, "board"));
  const UINT8 Blob[6] = {1, 2, 3, 4, 5, 6};
  Seen.push_back(Runner.AddData(Ppi, &BLOB_GUID, Blob, sizeof(Blob)));
  // The PPI moves with the temporary RAM, so Ppi is stale from here on and the remaining steps do
  // not use it.
  Seen.push_back(Emulator.Migrate(0x10000));
  Seen.push_back(Emulator.SignalEndOfPei());
  // The last guest call is now the end of PEI callback, which the emulator ran through the runner,
  // so this records its cost and not that of AddData.
  Seen.push_back(Runner.LastCall().Instructions);
  Seen.push_back(Runner.Machine().TotalInstructions());
  // The HOB list and the clock's trace vary in length, so they go last. A difference in either
  // also shows up in the size of the result.
  for (const UINT8 Byte : Emulator.HobListBytes()) {
    Seen.push_back(Byte);
  }
  for (const char Event : Emulator.Clock().Trace) {
    Seen.push_back(static_cast<UINT8>(Event));
  }
  // If a reset failed to undo these, the next boot would be held to 100 instructions and would
  // start with interrupts off, and its figures could not match.
  if (LeaveTraps) {
    Runner.Machine().SetInstructionBudget(100);
    Emulator.Clock().SetInterruptsEnabled(false);
  }
  return Seen;
}

// A fuzzer reuses one emulator and one runner: reset, they run the image as new ones do.
TEST_F(ImageRunnerImageTest, Reset_AfterABoot_RunsTheNextBootAsOnANewPlatform) {
  const UINT8 *Arena = At<const UINT8>(Emulator.ArenaBase());
  // Copied after the image was loaded and before it first ran: this is the state a reset has to
  // bring back, byte for byte over the whole arena.
  const std::vector<UINT8> Fresh(Arena, Arena + Emulator.ArenaSize());
  const std::vector<UINT64> First = RunImageOnce(Emulator, *Runner, true);
  // Both have to be reset: memory and clock belong to the emulator, while the instruction counts
  // and the budget belong to the runner's machine.
  Emulator.Reset();
  Runner->Reset();
  EXPECT_EQ(std::memcmp(Fresh.data(), Arena, Fresh.size()), 0);
  EXPECT_EQ(Runner->Machine().OnDemandPages(), 0u);
  const std::vector<UINT64> Second = RunImageOnce(Emulator, *Runner, false);
  // An ASSERT, since the loop indexes Second with the length of First.
  ASSERT_EQ(Second.size(), First.size());
  for (size_t Index = 0; Index < First.size(); Index++) {
    EXPECT_EQ(Second[Index], First[Index]) << "value " << Index;
  }
}

TEST_F(ImageRunnerImageTest, GetData_BufferInsideTheImage_WriteFaultNamesTheAddress) {
  CONFIG_DATABASE_PPI *Ppi = Boot();
  ASSERT_NE(Ppi, nullptr);
  ASSERT_EQ(Runner->CreateSku(Ppi, 1, nullptr, nullptr), EFI_SUCCESS);
  const UINT8 Blob[16] = {};
  ASSERT_EQ(Runner->AddData(Ppi, &BLOB_GUID, Blob, sizeof(Blob)), EFI_SUCCESS);
  // An address within the image, which the guest can read but not write. The entry and AddData
  // must succeed first, so that GetData finds a blob and gets as far as copying it.
  const UINT32 Target = Runner->ImageAddress() + 0x40;
  UINT32 Size = sizeof(Blob);
  try {
    Runner->GetData(Ppi, &BLOB_GUID, At<VOID>(Target), &Size);
    ADD_FAILURE() << "no fault";
  } catch (const GuestFault &Fault) {
    const std::string Message = Fault.what();
    // This local hides the At template for the rest of the block, so At<VOID> cannot be used here.
    const size_t At = Message.find("into code at 0x");
    ASSERT_NE(At, std::string::npos) << Message;
    // "into code at 0x" is 15 characters long, and the eight hexadecimal digits after it are the
    // address.
    const UINT32 Written = static_cast<UINT32>(std::stoul(Message.substr(At + 15, 8), nullptr, 16));
    // A range instead of one address, because the copy may start at either end of the buffer or
    // write several bytes at a time. With 16 bytes the fault must lie from Target to Target + 15.
    EXPECT_GE(Written, Target) << Message;
    EXPECT_LT(Written, Target + sizeof(Blob)) << Message;
    EXPECT_NE(Message.find("in GetData"), std::string::npos) << Message;
    EXPECT_TRUE(Runner->InImage(Fault.Eip())) << Message;
  }
}

// The figures of every call, counted block by block with hooks only where a served
// instruction may begin (the default), equal those counted instruction by instruction; so do
// the clock's events. Run over the module's operations, with interrupts on and off at the entry.
struct CALL_FIGURES {
  std::string Step;
  UINT64 Instructions;
  UINT64 InterruptsOff;
  UINT32 StackBytes;
  // Step is compared too, so figures from different operations never count as equal even when
  // their numbers agree.
  bool operator==(const CALL_FIGURES &Other) const {
    return Step == Other.Step && Instructions == Other.Instructions &&
           InterruptsOff == Other.InterruptsOff && StackBytes == Other.StackBytes;
  }
};

// Builds a whole new platform for each run, so two runs differ only in the way of counting. The
// interrupt flag is set before the entry and the hook setting before the runner is constructed.
std::vector<CALL_FIGURES> RunOperations(bool HookEveryInstruction, bool InterruptsOn,
                                        std::string *Trace) {
  PeiEmulator Emulator;
  Emulator.Clock().SetInterruptsEnabled(InterruptsOn);
  Emulator.Clock().TraceEvents = true;
  ImageRunner::Settings Config;
  Config.Machine.HookEveryInstruction = HookEveryInstruction;
  ImageRunner Runner(Emulator, Config);
  Runner.LoadFirmwareVolumeFile(kov::host::DefaultFirmwareVolumePath());
  Runner.InstallNotifyInvoker();
  std::vector<CALL_FIGURES> Figures;
  // Must be called straight after each operation, because LastCall describes only the latest guest
  // call and the next one overwrites it.
  auto Took = [&](const std::string &Step) {
    const kov::host::GuestCallFigures &Last = Runner.LastCall();
    Figures.push_back({Step, Last.Instructions, Last.InstructionsInterruptsOff, Last.StackBytes});
  };
  EXPECT_EQ(Runner.Entry(nullptr, Emulator.ServicesPointer()), EFI_SUCCESS);
  Took("entry");
  VOID *Located = nullptr;
  EXPECT_EQ(Emulator.LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Located), EFI_SUCCESS);
  CONFIG_DATABASE_PPI *Ppi = static_cast<CONFIG_DATABASE_PPI *>(Located);
  EXPECT_EQ(Runner.CreateSku(Ppi, 7, &BLOB_GUID, "figures"), EFI_SUCCESS);
  Took("CreateSku");
  std::vector<UINT8> Blob(4096, 0x5A);
  for (UINT32 Index = 0; Index < 4; Index++) {
    EFI_GUID Guid = BLOB_GUID;
    Guid.Data1 += Index;
    // The lengths are 1, 2, 3 and 4096 bytes, so both short odd copies and a long one are counted.
    // Data1 runs from 0xB10B0001 to 0xB10B0004 to keep the keys apart.
    EXPECT_EQ(Runner.AddData(Ppi, &Guid, Blob.data(), Index == 3 ? 4096 : Index + 1), EFI_SUCCESS);
    Took("AddData " + std::to_string(Index));
  }
  EFI_GUID Last = BLOB_GUID;
  // The key of the fourth blob, the one of 4096 bytes, so Size is exactly large enough.
  Last.Data1 += 3;
  UINT32 Size = 4096;
  EXPECT_EQ(Runner.GetData(Ppi, &Last, Blob.data(), &Size), EFI_SUCCESS);
  Took("GetData");
  EXPECT_EQ(Emulator.Migrate(0x100000), EFI_SUCCESS);
  // The PPI lies in the temporary RAM and moved with it, so the pointer is shifted by the same
  // 0x100000. Its function pointers need no change, as the image itself stays where it is.
  Ppi = reinterpret_cast<CONFIG_DATABASE_PPI *>(reinterpret_cast<UINT8 *>(Ppi) + 0x100000);
  UINT32 Value = 0;
  EXPECT_EQ(Runner.GetSkuInfo(Ppi, &Value, nullptr, nullptr), EFI_SUCCESS);
  Took("GetSkuInfo after the move");
  EXPECT_EQ(Emulator.SignalEndOfPei(), EFI_SUCCESS);
  // The signal came from the host, but the last guest call it caused is the module's callback,
  // whose figures are recorded here.
  Took("End of PEI");
  *Trace = Emulator.Clock().Trace;
  return Figures;
}

// This test has no fixture to skip it, so it checks for the volume itself.
TEST(ImageRunnerCountingTest, Figures_CountedByBlock_EqualCountedByInstruction) {
  if (!VolumeExists()) {
    GTEST_SKIP() << "the firmware volume does not exist (make firmware builds it)";
  }
  for (const bool InterruptsOn : {true, false}) {
    SCOPED_TRACE(InterruptsOn ? "interrupts on" : "interrupts off");
    std::string ByBlock;
    std::string ByInstruction;
    const std::vector<CALL_FIGURES> Fast = RunOperations(false, InterruptsOn, &ByBlock);
    const std::vector<CALL_FIGURES> Reference = RunOperations(true, InterruptsOn, &ByInstruction);
    ASSERT_EQ(Fast.size(), Reference.size());
    for (size_t Index = 0; Index < Fast.size(); Index++) {
      EXPECT_TRUE(Fast[Index] == Reference[Index])
          << Fast[Index].Step << ": " << Fast[Index].Instructions << " instructions ("
          << Fast[Index].InterruptsOff << " off), " << Fast[Index].StackBytes
          << " bytes of stack; counted by instruction " << Reference[Index].Instructions << " ("
          << Reference[Index].InterruptsOff << " off), " << Reference[Index].StackBytes;
    }
    // Entry 0 is the module's entry point. Without this check, two runs that both counted no
    // instructions with interrupts off would agree and prove nothing.
    EXPECT_GT(Fast[0].InterruptsOff, 0u);
    EXPECT_EQ(ByBlock, ByInstruction);
  }
}

} // namespace
