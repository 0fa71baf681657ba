// The guarantees of the PEI Foundation emulator that the module and the scenario tests stand
// on: the services pointer below the IDT, the PPI database with its notifications (re-entrant
// ones included), the HOB list and pool limits, memory migration with record conversion and
// poisoning, End of PEI, fault injection and the CPU model.
#include "host/pei/PeiEmulator.h"

#include "firmware/foundation/Cpu.h"
#include "firmware/foundation/PeiAccess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using kov::host::END_OF_PEI_PHASE_PPI_GUID;
using kov::host::GetHostCpuModel;
using kov::host::PeiEmulator;
using kov::host::PeiEmulatorConfig;
using kov::host::PeiService;

constexpr UINT8 POISON = 0xFF;

EFI_GUID MakeGuid(UINT32 Seed) {
  EFI_GUID Guid = {0xC0DE0000u + Seed, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 0}};
  Guid.Data4[7] = static_cast<UINT8>(Seed);
  return Guid;
}

UINT32 Address(const void *Pointer) {
  return static_cast<UINT32>(reinterpret_cast<UINTN>(Pointer));
}

template <typename T>
T *At(UINT32 Value) {
  return reinterpret_cast<T *>(static_cast<UINTN>(Value));
}

bool AllBytes(UINT32 Base, UINT32 Size, UINT8 Value) {
  const UINT8 *Bytes = At<const UINT8>(Base);
  for (UINT32 Index = 0; Index < Size; Index++) {
    if (Bytes[Index] != Value) {
      return false;
    }
  }
  return true;
}

const EFI_HOB_HANDOFF_INFO_TABLE &Phit(const PeiEmulator &Emu) {
  return *static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(Emu.HobListStart());
}

// Checks that the PHIT describes the emulator's temporary RAM and that the end marker sits
// where the PHIT says, reached by walking the list from the PHIT.
void ExpectPhitConsistent(const PeiEmulator &Emu) {
  const EFI_HOB_HANDOFF_INFO_TABLE &Table = Phit(Emu);
  const UINT64 Base = Emu.TempRamBase();
  EXPECT_EQ(Address(&Table), Emu.TempRamBase());
  EXPECT_EQ(Table.Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(Table.Header.HobLength, 56);
  EXPECT_EQ(Table.EfiMemoryBottom, Base);
  EXPECT_EQ(Table.EfiMemoryTop, Base + Emu.TempRamSize());
  EXPECT_EQ(Table.EfiFreeMemoryTop, Base + Emu.TempRamSize());
  EXPECT_EQ(Table.EfiFreeMemoryBottom, Table.EfiEndOfHobList + 8);
  UINT32 Hob = Emu.TempRamBase();
  while (At<EFI_HOB_GENERIC_HEADER>(Hob)->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    ASSERT_GE(At<EFI_HOB_GENERIC_HEADER>(Hob)->HobLength, 8);
    Hob += At<EFI_HOB_GENERIC_HEADER>(Hob)->HobLength;
  }
  EXPECT_EQ(Hob, Table.EfiEndOfHobList);
  EXPECT_EQ(At<EFI_HOB_GENERIC_HEADER>(Hob)->HobLength, 8);
  EXPECT_EQ(Emu.HobListBytes().size(), Hob + 8 - Emu.TempRamBase());
}

// ---- Notification recording ---------------------------------------------------------------

// A notify descriptor with a test-side action: the descriptor is first, so the callback finds
// its record from the descriptor it is handed.
struct NOTIFY_RECORD {
  EFI_PEI_NOTIFY_DESCRIPTOR Descriptor;
  std::function<void(VOID *Ppi)> Action;
};

struct CALL {
  const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor;
  VOID *Ppi;
};
std::vector<CALL> *CallLog = nullptr;

EFI_STATUS EFIAPI RecordingCallback(const EFI_PEI_SERVICES **PeiServices,
                                    const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  EXPECT_EQ(PeiServices, PeiEmulator::Active()->ServicesPointer());
  CallLog->push_back({Descriptor, Ppi});
  const NOTIFY_RECORD *Record = reinterpret_cast<const NOTIFY_RECORD *>(Descriptor);
  if (Record->Action) {
    Record->Action(Ppi);
  }
  return EFI_DEVICE_ERROR; // never changes the result of the service that ran it
}

// For notify descriptors that carry nothing after them.
EFI_STATUS EFIAPI PlainCallback(const EFI_PEI_SERVICES **,
                                const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  CallLog->push_back({Descriptor, Ppi});
  return EFI_SUCCESS;
}

class PeiEmulatorTest : public ::testing::Test {
protected:
  void SetUp() override { CallLog = &Calls; }
  void TearDown() override { CallLog = nullptr; }

  NOTIFY_RECORD &Notify(UINTN Flags, const EFI_GUID *Guid) {
    Records.push_back(std::make_unique<NOTIFY_RECORD>());
    NOTIFY_RECORD &Record = *Records.back();
    Record.Descriptor = {Flags | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, Guid, RecordingCallback};
    return Record;
  }

  static EFI_PEI_PPI_DESCRIPTOR Ppi(const EFI_GUID *Guid, VOID *Interface, bool Last = true) {
    return {EFI_PEI_PPI_DESCRIPTOR_PPI | (Last ? EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST : 0), Guid,
            Interface};
  }

  PeiEmulatorConfig SmallConfig() const {
    PeiEmulatorConfig Config;
    Config.TempRamSize = 64 * 1024;
    Config.MigrationRoom = 128 * 1024;
    return Config;
  }

  std::vector<CALL> Calls;
  std::vector<std::unique_ptr<NOTIFY_RECORD>> Records;
  EFI_GUID GuidA = MakeGuid(1);
  EFI_GUID GuidB = MakeGuid(2);
  UINT32 InterfaceA = 0xA;
  UINT32 InterfaceB = 0xB;
};

// ---- The platform -----------------------------------------------------------------------------

TEST_F(PeiEmulatorTest, Construction_ServicesPointer_SitsBelowTheIdtAndReachesTheTable) {
  PeiEmulator Emu;
  const IA32_DESCRIPTOR Idtr = Emu.Idtr();
  EXPECT_EQ(Idtr.Limit, 0x7FF);
  EXPECT_EQ(*At<UINT32>(Idtr.Base - 4), Address(Emu.ServicesPointer()));
  EXPECT_EQ(*Emu.ServicesPointer(), Emu.ServicesTable());
  const EFI_PEI_SERVICES *Table = Emu.ServicesTable();
  EXPECT_EQ(Table->Hdr.Signature, PEI_SERVICES_SIGNATURE);
  EXPECT_EQ(Table->Hdr.HeaderSize, sizeof(EFI_PEI_SERVICES));

  // The module's own lookup (SIDT through the host CPU backend) finds the same pointer, and a
  // call through its slot reaches the emulator.
  ASSERT_EQ(GetHostCpuModel(), &Emu);
  EXPECT_EQ(GetPeiServices(), Emu.ServicesPointer());
  EXPECT_EQ(GetHobListStart(), Emu.HobListStart());
  EXPECT_EQ(Emu.CallCount(PeiService::GetHobList), 1u);

  // The arena and regions: the system area and the window, page-aligned, not overlapping.
  const std::vector<kov::host::MemoryRegion> Regions = Emu.Regions();
  ASSERT_EQ(Regions.size(), 2u);
  EXPECT_EQ(Regions[0].Base, Emu.ArenaBase());
  EXPECT_EQ(Regions[0].Base + Regions[0].Size, Regions[1].Base);
  EXPECT_EQ(Regions[1].Base + Regions[1].Size, Emu.ArenaBase() + Emu.ArenaSize());
  for (const auto &Region : Regions) {
    EXPECT_EQ(Region.Base % 4096, 0u) << Region.Name;
    EXPECT_EQ(Region.Size % 4096, 0u) << Region.Name;
  }
  EXPECT_TRUE(Idtr.Base >= Regions[0].Base && Idtr.Base + 0x800 <= Regions[1].Base);
}

TEST_F(PeiEmulatorTest, SetServicesPointer_Replaced_IsWhatTheModuleFindsUntilRestored) {
  PeiEmulator Emu;
  const EFI_PEI_SERVICES *Other = nullptr;
  Emu.SetServicesPointer(&Other);
  EXPECT_EQ(GetPeiServices(), &Other);
  Emu.SetServicesPointer(nullptr);
  EXPECT_EQ(GetPeiServices(), Emu.ServicesPointer());
  EXPECT_EQ(*GetPeiServices(), Emu.ServicesTable());
}

TEST_F(PeiEmulatorTest, Construction_FreeMemory_IsPoisonedAndTheHobListIsPhitThenEnd) {
  PeiEmulatorConfig Config = SmallConfig();
  Config.PoisonByte = 0x5C;
  PeiEmulator Emu(Config);
  EXPECT_EQ(Emu.TempRamSize(), 64u * 1024);
  EXPECT_EQ(Emu.TempRamBase(), Emu.WindowBase() + Config.MigrationRoom);
  EXPECT_EQ(Emu.WindowSize(), 2 * Config.MigrationRoom + Config.TempRamSize);
  ASSERT_NO_FATAL_FAILURE(ExpectPhitConsistent(Emu));
  EXPECT_EQ(Phit(Emu).EfiEndOfHobList, Emu.TempRamBase() + 56u);
  EXPECT_EQ(Emu.HobListBytes().size(), 64u);
  const UINT32 Free = static_cast<UINT32>(Phit(Emu).EfiFreeMemoryBottom);
  EXPECT_TRUE(AllBytes(Free, Emu.TempRamBase() + Emu.TempRamSize() - Free, 0x5C));
  EXPECT_TRUE(AllBytes(Emu.WindowBase(), Config.MigrationRoom, 0x5C));
  EXPECT_TRUE(AllBytes(Emu.TempRamBase() + Emu.TempRamSize(), Config.MigrationRoom, 0x5C));
}

TEST_F(PeiEmulatorTest, Lifetime_Constructor_ActivatesAndDestructorRemovesTheModel) {
  {
    PeiEmulator First;
    EXPECT_EQ(PeiEmulator::Active(), &First);
    {
      PeiEmulator Second;
      EXPECT_EQ(PeiEmulator::Active(), &Second);
      EXPECT_EQ(GetHostCpuModel(), &Second);
      First.Activate();
      EXPECT_EQ(GetHostCpuModel(), &First);
    } // Second was not active: First stays.
    EXPECT_EQ(PeiEmulator::Active(), &First);
    EXPECT_EQ(GetHostCpuModel(), &First);
  }
  EXPECT_EQ(PeiEmulator::Active(), nullptr);
  EXPECT_EQ(GetHostCpuModel(), nullptr);
}

TEST_F(PeiEmulatorTest, CpuModel_FacadeCalls_ReachIdtAndVirtualClock) {
  PeiEmulator Emu;
  IA32_DESCRIPTOR Idtr;
  CpuReadIdtr(&Idtr);
  // The descriptor is packed (Base at offset 2): its members are read by value.
  const UINT32 Base = Idtr.Base;
  const UINT32 EmulatorBase = Emu.Idtr().Base;
  const UINT16 Limit = Idtr.Limit;
  EXPECT_EQ(Base, EmulatorBase);
  EXPECT_EQ(Limit, 0x7FF);

  auto &Clock = Emu.Clock();
  Clock.Reset(1000, 0x123456);
  Clock.PmUpperBits = 0x7E;
  EXPECT_EQ(CpuReadTimeStampCounter(), 1000u);
  EXPECT_EQ(CpuReadTimeStampCounter(), 1000u + Clock.TscReadCost);
  EXPECT_EQ(CpuReadPort32(0x508) & 0xFF000000u, 0x7E000000u);
  EXPECT_EQ(CpuReadPort32(0x80), Clock.OtherPortValue);
  CpuPause();
  EXPECT_EQ(Clock.Tsc(), 1000u + 2 * Clock.TscReadCost + 2 * Clock.PortReadCost + Clock.PauseCost);
  CpuDisableInterrupts();
  EXPECT_FALSE(CpuInterruptsEnabled());
  CpuEnableInterrupts();
  EXPECT_TRUE(CpuInterruptsEnabled());
  EXPECT_EQ(Clock.Clis, 1u);
  EXPECT_EQ(Clock.Stis, 1u);
  EXPECT_EQ(Clock.Pauses, 1u);
}

// ---- PPI database -----------------------------------------------------------------------------

TEST_F(PeiEmulatorTest, LocatePpi_Instances_FollowInstallOrder) {
  PeiEmulator Emu;
  UINT32 Interfaces[4] = {};
  // A list of three (A, B, A), then a single A.
  const EFI_PEI_PPI_DESCRIPTOR List[3] = {Ppi(&GuidA, &Interfaces[0], false),
                                          Ppi(&GuidB, &Interfaces[1], false),
                                          Ppi(&GuidA, &Interfaces[2])};
  const EFI_PEI_PPI_DESCRIPTOR Single = Ppi(&GuidA, &Interfaces[3]);
  ASSERT_EQ(Emu.InstallPpi(List), EFI_SUCCESS);
  ASSERT_EQ(Emu.InstallPpi(&Single), EFI_SUCCESS);

  struct CASE {
    const EFI_GUID *Guid;
    UINTN Instance;
    const EFI_PEI_PPI_DESCRIPTOR *Descriptor; // null: not found
  };
  const EFI_GUID Absent = MakeGuid(99);
  const CASE Cases[] = {{&GuidA, 0, &List[0]}, {&GuidA, 1, &List[2]}, {&GuidA, 2, &Single},
                        {&GuidA, 3, nullptr},  {&GuidB, 0, &List[1]}, {&GuidB, 1, nullptr},
                        {&Absent, 0, nullptr}};
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(::testing::Message()
                 << "GUID " << Case.Guid->Data1 << " instance " << Case.Instance);
    EFI_PEI_PPI_DESCRIPTOR *Descriptor = At<EFI_PEI_PPI_DESCRIPTOR>(0x1111);
    VOID *Interface = At<VOID>(0x2222);
    const EFI_STATUS Status = Emu.LocatePpi(Case.Guid, Case.Instance, &Descriptor, &Interface);
    if (Case.Descriptor == nullptr) {
      EXPECT_EQ(Status, EFI_NOT_FOUND);
      EXPECT_EQ(Address(Descriptor), 0x1111u);
      EXPECT_EQ(Address(Interface), 0x2222u);
    } else {
      EXPECT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(Descriptor, Case.Descriptor);
      EXPECT_EQ(Interface, Case.Descriptor->Ppi);
    }
  }
  // The descriptor output is optional; the interface output and the GUID are not.
  VOID *Interface = nullptr;
  EXPECT_EQ(Emu.LocatePpi(&GuidB, 0, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Interfaces[1]);
  EXPECT_EQ(Emu.LocatePpi(&GuidB, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Emu.LocatePpi(nullptr, 0, nullptr, &Interface), EFI_INVALID_PARAMETER);
}

TEST_F(PeiEmulatorTest, InstallPpi_InvalidList_IsRefusedWithNothingInstalled) {
  PeiEmulator Emu;
  EXPECT_EQ(Emu.InstallPpi(nullptr), EFI_INVALID_PARAMETER);
  // The second descriptor lacks the PPI flag: the valid first one is not installed either.
  const EFI_PEI_PPI_DESCRIPTOR List[2] = {
      Ppi(&GuidA, &InterfaceA, false),
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidB,
       &InterfaceB}};
  EXPECT_EQ(Emu.InstallPpi(List), EFI_INVALID_PARAMETER);
  const EFI_PEI_PPI_DESCRIPTOR NoGuid = Ppi(nullptr, &InterfaceA);
  EXPECT_EQ(Emu.InstallPpi(&NoGuid), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Emu.Ppis().empty());
  EXPECT_EQ(Emu.CallCount(PeiService::InstallPpi), 3u);
}

TEST_F(PeiEmulatorTest, NotifyPpi_AlreadyInstalled_RunsAtOnceInInstallOrder) {
  PeiEmulator Emu;
  const EFI_PEI_PPI_DESCRIPTOR List[3] = {
      Ppi(&GuidA, &InterfaceA, false), Ppi(&GuidB, &InterfaceB, false), Ppi(&GuidA, &InterfaceB)};
  ASSERT_EQ(Emu.InstallPpi(List), EFI_SUCCESS);
  NOTIFY_RECORD &OnA = Notify(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidA);
  EXPECT_EQ(Emu.NotifyPpi(&OnA.Descriptor), EFI_SUCCESS); // the callback's status is ignored
  ASSERT_EQ(Calls.size(), 2u);
  EXPECT_EQ(Calls[0].Descriptor, &OnA.Descriptor);
  EXPECT_EQ(Calls[0].Ppi, &InterfaceA);
  EXPECT_EQ(Calls[1].Ppi, &InterfaceB);

  // A dispatch-type notification is only recorded, never called.
  NOTIFY_RECORD &Dispatch = Notify(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, &GuidA);
  EXPECT_EQ(Emu.NotifyPpi(&Dispatch.Descriptor), EFI_SUCCESS);
  const EFI_PEI_PPI_DESCRIPTOR Later = Ppi(&GuidA, &InterfaceA);
  ASSERT_EQ(Emu.InstallPpi(&Later), EFI_SUCCESS);
  ASSERT_EQ(Calls.size(), 3u);
  EXPECT_EQ(Calls[2].Descriptor, &OnA.Descriptor);
  EXPECT_EQ(Emu.Notifies().size(), 2u);
}

TEST_F(PeiEmulatorTest, NotifyPpi_InvalidList_IsRefusedWithNothingRegistered) {
  PeiEmulator Emu;
  const EFI_PEI_PPI_DESCRIPTOR Installed = Ppi(&GuidA, &InterfaceA);
  ASSERT_EQ(Emu.InstallPpi(&Installed), EFI_SUCCESS);
  EXPECT_EQ(Emu.NotifyPpi(nullptr), EFI_INVALID_PARAMETER);
  // A valid first descriptor, then one with neither notify flag.
  EFI_PEI_NOTIFY_DESCRIPTOR List[2] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidA, RecordingCallback},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidA,
       RecordingCallback}};
  EXPECT_EQ(Emu.NotifyPpi(List), EFI_INVALID_PARAMETER);
  EFI_PEI_NOTIFY_DESCRIPTOR NoFunction = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK |
                                              EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                          &GuidA, nullptr};
  EXPECT_EQ(Emu.NotifyPpi(&NoFunction), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Emu.Notifies().empty());
  EXPECT_TRUE(Calls.empty());
}

TEST_F(PeiEmulatorTest, InstallPpi_MatchingNotification_RunsInsideAfterTheWholeList) {
  PeiEmulator Emu;
  NOTIFY_RECORD &OnA = Notify(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidA);
  NOTIFY_RECORD &OnB = Notify(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidB);
  ASSERT_EQ(Emu.NotifyPpi(&OnA.Descriptor), EFI_SUCCESS);
  ASSERT_EQ(Emu.NotifyPpi(&OnB.Descriptor), EFI_SUCCESS);
  EXPECT_TRUE(Calls.empty());
  // Inside the callback for A, B (later in the same list) is already installed.
  EFI_STATUS SeenB = EFI_SUCCESS + 1;
  OnA.Action = [&](VOID *) {
    VOID *Interface = nullptr;
    SeenB = Emu.LocatePpi(&GuidB, 0, nullptr, &Interface);
  };
  const EFI_PEI_PPI_DESCRIPTOR List[2] = {Ppi(&GuidA, &InterfaceA, false),
                                          Ppi(&GuidB, &InterfaceB)};
  EXPECT_EQ(Emu.InstallPpi(List), EFI_SUCCESS);
  ASSERT_EQ(Calls.size(), 2u);
  EXPECT_EQ(Calls[0].Descriptor, &OnA.Descriptor);
  EXPECT_EQ(Calls[0].Ppi, &InterfaceA);
  EXPECT_EQ(Calls[1].Descriptor, &OnB.Descriptor);
  EXPECT_EQ(Calls[1].Ppi, &InterfaceB);
  EXPECT_EQ(SeenB, EFI_SUCCESS);
}

TEST_F(PeiEmulatorTest, Callbacks_ReEntrant_InstallAndRegisterWithoutRepeats) {
  PeiEmulator Emu;
  // The callback on A installs B and registers a notification on A; the one on B registers a
  // notification on B. Each notification must run exactly once per matching PPI.
  NOTIFY_RECORD &OnA = Notify(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidA);
  NOTIFY_RECORD &LateOnA = Notify(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidA);
  NOTIFY_RECORD &OnB = Notify(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidB);
  NOTIFY_RECORD &LateOnB = Notify(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidB);
  const EFI_PEI_PPI_DESCRIPTOR PpiB = Ppi(&GuidB, &InterfaceB);
  OnA.Action = [&](VOID *) {
    EXPECT_EQ(Emu.InstallPpi(&PpiB), EFI_SUCCESS);
    EXPECT_EQ(Emu.NotifyPpi(&LateOnA.Descriptor), EFI_SUCCESS);
  };
  OnB.Action = [&](VOID *) { EXPECT_EQ(Emu.NotifyPpi(&LateOnB.Descriptor), EFI_SUCCESS); };
  ASSERT_EQ(Emu.NotifyPpi(&OnA.Descriptor), EFI_SUCCESS);
  ASSERT_EQ(Emu.NotifyPpi(&OnB.Descriptor), EFI_SUCCESS);

  const EFI_PEI_PPI_DESCRIPTOR PpiA = Ppi(&GuidA, &InterfaceA);
  ASSERT_EQ(Emu.InstallPpi(&PpiA), EFI_SUCCESS);
  // OnA(A) -> InstallPpi(B) -> OnB(B) -> NotifyPpi(LateOnB) -> LateOnB(B); then
  // NotifyPpi(LateOnA) -> LateOnA(A).
  const std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> Expected = {
      &OnA.Descriptor, &OnB.Descriptor, &LateOnB.Descriptor, &LateOnA.Descriptor};
  ASSERT_EQ(Calls.size(), Expected.size());
  for (size_t Index = 0; Index < Expected.size(); Index++) {
    EXPECT_EQ(Calls[Index].Descriptor, Expected[Index]) << "call " << Index;
  }
  EXPECT_EQ(Calls[3].Ppi, &InterfaceA);

  // A second A runs OnA (which installs B again) and LateOnA once each.
  Calls.clear();
  OnA.Action = nullptr;
  const EFI_PEI_PPI_DESCRIPTOR SecondA = Ppi(&GuidA, &InterfaceB);
  ASSERT_EQ(Emu.InstallPpi(&SecondA), EFI_SUCCESS);
  ASSERT_EQ(Calls.size(), 2u);
  EXPECT_EQ(Calls[0].Descriptor, &OnA.Descriptor);
  EXPECT_EQ(Calls[1].Descriptor, &LateOnA.Descriptor);
}

// Records are found by GUID: a callback that registers and installs under many new GUIDs
// while the emulator dispatches (so its indexes grow and rehash) still sees every notification
// run once, in order, and LocatePpi finds every instance.
TEST_F(PeiEmulatorTest, Callbacks_ManyNewGuidsWhileDispatching_EachRunsOnceInOrder) {
  PeiEmulator Emu;
  constexpr UINT32 COUNT = 200;
  std::vector<EFI_GUID> Guids;
  for (UINT32 Index = 0; Index < COUNT; Index++) {
    Guids.push_back(MakeGuid(100 + Index));
  }
  std::vector<NOTIFY_RECORD *> Waits;
  for (UINT32 Index = 0; Index < COUNT; Index++) {
    Waits.push_back(&Notify(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &Guids[Index]));
  }
  std::vector<EFI_PEI_PPI_DESCRIPTOR> Ppis;
  for (UINT32 Index = 0; Index < COUNT; Index++) {
    Ppis.push_back(Ppi(&Guids[Index], &InterfaceB));
  }
  NOTIFY_RECORD &OnA = Notify(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidA);
  OnA.Action = [&](VOID *) {
    for (UINT32 Index = 0; Index < COUNT; Index++) {
      EXPECT_EQ(Emu.NotifyPpi(&Waits[Index]->Descriptor), EFI_SUCCESS);
      EXPECT_EQ(Emu.InstallPpi(&Ppis[Index]), EFI_SUCCESS);
    }
  };
  ASSERT_EQ(Emu.NotifyPpi(&OnA.Descriptor), EFI_SUCCESS);
  const EFI_PEI_PPI_DESCRIPTOR PpiA = Ppi(&GuidA, &InterfaceA);
  ASSERT_EQ(Emu.InstallPpi(&PpiA), EFI_SUCCESS);
  ASSERT_EQ(Calls.size(), COUNT + 1);
  EXPECT_EQ(Calls[0].Descriptor, &OnA.Descriptor);
  for (UINT32 Index = 0; Index < COUNT; Index++) {
    EXPECT_EQ(Calls[Index + 1].Descriptor, &Waits[Index]->Descriptor) << "call " << Index + 1;
    VOID *Found = nullptr;
    EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
    EXPECT_EQ(Emu.LocatePpi(&Guids[Index], 0, &Descriptor, &Found), EFI_SUCCESS);
    EXPECT_EQ(Descriptor, &Ppis[Index]);
    EXPECT_EQ(Emu.LocatePpi(&Guids[Index], 1, nullptr, &Found), EFI_NOT_FOUND);
  }
}

TEST_F(PeiEmulatorTest, NotifyPpi_CallbackInstallsMatchingPpi_RunsOncePerPpi) {
  PeiEmulator Emu;
  const EFI_PEI_PPI_DESCRIPTOR First = Ppi(&GuidA, &InterfaceA);
  const EFI_PEI_PPI_DESCRIPTOR Second = Ppi(&GuidA, &InterfaceB);
  ASSERT_EQ(Emu.InstallPpi(&First), EFI_SUCCESS);
  NOTIFY_RECORD &OnA = Notify(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidA);
  bool Installed = false;
  OnA.Action = [&](VOID *) {
    if (!Installed) {
      Installed = true;
      EXPECT_EQ(Emu.InstallPpi(&Second), EFI_SUCCESS);
    }
  };
  // OnA(First) -> InstallPpi(Second) -> OnA(Second); the registration then ends.
  ASSERT_EQ(Emu.NotifyPpi(&OnA.Descriptor), EFI_SUCCESS);
  ASSERT_EQ(Calls.size(), 2u);
  EXPECT_EQ(Calls[0].Ppi, &InterfaceA);
  EXPECT_EQ(Calls[1].Ppi, &InterfaceB);
}

TEST_F(PeiEmulatorTest, SetNotifyInvoker_Replaced_RunsEveryCallbackUntilRestored) {
  PeiEmulator Emu;
  std::vector<EFI_PEIM_NOTIFY_ENTRY_POINT> Invoked;
  Emu.SetNotifyInvoker([&](EFI_PEIM_NOTIFY_ENTRY_POINT Function, const EFI_PEI_SERVICES **Services,
                           const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Interface) {
    Invoked.push_back(Function);
    return Function(Services, Descriptor, Interface);
  });
  NOTIFY_RECORD &OnA = Notify(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidA);
  ASSERT_EQ(Emu.NotifyPpi(&OnA.Descriptor), EFI_SUCCESS);
  const EFI_PEI_PPI_DESCRIPTOR PpiA = Ppi(&GuidA, &InterfaceA);
  ASSERT_EQ(Emu.InstallPpi(&PpiA), EFI_SUCCESS);
  EXPECT_EQ(Invoked.size(), 1u);
  EXPECT_EQ(Calls.size(), 1u);
  Emu.SetNotifyInvoker(nullptr);
  ASSERT_EQ(Emu.InstallPpi(&PpiA), EFI_SUCCESS);
  EXPECT_EQ(Invoked.size(), 1u);
  EXPECT_EQ(Calls.size(), 2u);
}

TEST_F(PeiEmulatorTest, SignalEndOfPei_RegisteredNotification_RunsWithTheEndOfPeiPpi) {
  PeiEmulator Emu;
  NOTIFY_RECORD &OnEnd = Notify(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &END_OF_PEI_PHASE_PPI_GUID);
  ASSERT_EQ(Emu.NotifyPpi(&OnEnd.Descriptor), EFI_SUCCESS);
  EXPECT_TRUE(Calls.empty());
  EXPECT_EQ(Emu.SignalEndOfPei(), EFI_SUCCESS);
  ASSERT_EQ(Calls.size(), 1u);
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  VOID *Interface = At<VOID>(1);
  ASSERT_EQ(Emu.LocatePpi(&END_OF_PEI_PHASE_PPI_GUID, 0, &Descriptor, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Calls[0].Ppi, Interface);
  EXPECT_FALSE(Emu.InTempRam(Descriptor)); // the emulator's own, in the system area
  EXPECT_EQ(Emu.CallCount(PeiService::InstallPpi), 1u);
  // It is an InstallPpi: an injected fault reaches it.
  Emu.InjectFault(PeiService::InstallPpi, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Emu.SignalEndOfPei(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Calls.size(), 1u);
}

// A real Foundation installs the memory-discovered PPI after the move: a callback registered
// from temporary RAM before it runs with its descriptor at the new place.
TEST_F(PeiEmulatorTest, SignalMemoryDiscovered_AfterMigrate_CallbackGetsTheMovedDescriptor) {
  PeiEmulator Emu;
  static const EFI_GUID MEMORY_DISCOVERED = {
      0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};
  VOID *Pool = nullptr;
  ASSERT_EQ(Emu.AllocatePool(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR), &Pool), EFI_SUCCESS);
  auto *InPool = static_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(Pool);
  *InPool = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
             &MEMORY_DISCOVERED, PlainCallback};
  ASSERT_EQ(Emu.NotifyPpi(InPool), EFI_SUCCESS);
  ASSERT_EQ(Emu.Migrate(0x100000), EFI_SUCCESS);
  EXPECT_TRUE(Calls.empty());
  ASSERT_EQ(Emu.SignalMemoryDiscovered(), EFI_SUCCESS);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(reinterpret_cast<UINTN>(Calls[0].Descriptor),
            reinterpret_cast<UINTN>(InPool) + 0x100000);
  VOID *Interface = At<VOID>(1);
  ASSERT_EQ(Emu.LocatePpi(&MEMORY_DISCOVERED, 0, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, nullptr);
}

// ---- HOB list ---------------------------------------------------------------------------------

TEST_F(PeiEmulatorTest, CreateHob_Lengths_RoundUpOrAreRefused) {
  struct CASE {
    UINT16 Length;
    EFI_STATUS Status;
    UINT16 HobLength;
  };
  const CASE Cases[] = {
      {0, EFI_INVALID_PARAMETER, 0},
      {7, EFI_INVALID_PARAMETER, 0},
      {8, EFI_SUCCESS, 8},
      {9, EFI_SUCCESS, 16},
      {24, EFI_SUCCESS, 24},
      {0xFFF1, EFI_SUCCESS, 0xFFF8},
      {0xFFF8, EFI_SUCCESS, 0xFFF8},
      {0xFFF9, EFI_OUT_OF_RESOURCES, 0},
      {0xFFFC, EFI_OUT_OF_RESOURCES, 0},
      {0xFFFF, EFI_OUT_OF_RESOURCES, 0},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(::testing::Message() << "Length 0x" << std::hex << Case.Length);
    PeiEmulator Emu;
    const std::vector<UINT8> Before = Emu.HobListBytes();
    const UINT32 OldEnd = static_cast<UINT32>(Phit(Emu).EfiEndOfHobList);
    VOID *Hob = At<VOID>(0x3333);
    EXPECT_EQ(Emu.CreateHob(0x0004, Case.Length, &Hob), Case.Status);
    if (Case.Status != EFI_SUCCESS) {
      EXPECT_EQ(Address(Hob), 0x3333u);
      EXPECT_EQ(Emu.HobListBytes(), Before);
      continue;
    }
    // The new HOB sits where the end marker was; its data is left poisoned.
    EXPECT_EQ(Address(Hob), OldEnd);
    const auto *Header = static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
    EXPECT_EQ(Header->HobType, 0x0004);
    EXPECT_EQ(Header->HobLength, Case.HobLength);
    EXPECT_EQ(Header->Reserved, 0u);
    EXPECT_TRUE(AllBytes(OldEnd + 8, Case.HobLength - 8u, POISON));
    EXPECT_EQ(Phit(Emu).EfiEndOfHobList, OldEnd + Case.HobLength);
    ASSERT_NO_FATAL_FAILURE(ExpectPhitConsistent(Emu));
  }
}

TEST_F(PeiEmulatorTest, CreateHob_FreeMemory_ExactFitAcceptedThenRefused) {
  PeiEmulatorConfig Config = SmallConfig();
  Config.TempRamSize = 4096;
  PeiEmulator Emu(Config);
  VOID *Hob = nullptr;
  EXPECT_EQ(Emu.CreateHob(0x0004, 1, &Hob), EFI_INVALID_PARAMETER);
  // Free memory: 4096 - 56 (PHIT) - 8 (end marker) = 4032 bytes; the new HOB starts at the
  // old end marker, so a HOB of 4032 fits exactly and 4033 (rounded to 4040) does not.
  EXPECT_EQ(Emu.CreateHob(0x0004, 4033, &Hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Emu.CreateHob(0x0004, 4032, &Hob), EFI_SUCCESS);
  EXPECT_EQ(Phit(Emu).EfiFreeMemoryBottom, Phit(Emu).EfiFreeMemoryTop);
  ASSERT_NO_FATAL_FAILURE(ExpectPhitConsistent(Emu));
  const std::vector<UINT8> Full = Emu.HobListBytes();
  VOID *Untouched = At<VOID>(0x4444);
  EXPECT_EQ(Emu.CreateHob(0x0004, 8, &Untouched), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Address(Untouched), 0x4444u);
  EXPECT_EQ(Emu.HobListBytes(), Full);
  VOID *Pool = nullptr;
  EXPECT_EQ(Emu.AllocatePool(0, &Pool), EFI_OUT_OF_RESOURCES);
}

TEST_F(PeiEmulatorTest, GetHobList_Always_GivesThePhit) {
  PeiEmulator Emu;
  VOID *List = nullptr;
  EXPECT_EQ(Emu.GetHobList(&List), EFI_SUCCESS);
  EXPECT_EQ(List, Emu.HobListStart());
  EXPECT_EQ(Emu.GetHobList(nullptr), EFI_INVALID_PARAMETER);
}

// ---- Pool -------------------------------------------------------------------------------------

TEST_F(PeiEmulatorTest, AllocatePool_Sizes_GiveMemoryPoolHobsOrAreRefused) {
  struct CASE {
    UINTN Size;
    EFI_STATUS Status;
    UINT16 HobLength;
  };
  const CASE Cases[] = {
      {0, EFI_SUCCESS, 8},
      {1, EFI_SUCCESS, 16},
      {8, EFI_SUCCESS, 16},
      {13, EFI_SUCCESS, 24},
      {0xFFF0, EFI_SUCCESS, 0xFFF8},
      {0xFFF1, EFI_OUT_OF_RESOURCES, 0},
      {0x10000, EFI_OUT_OF_RESOURCES, 0},
      {0xFFFFFFFFu, EFI_OUT_OF_RESOURCES, 0},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(::testing::Message() << "Size 0x" << std::hex << Case.Size);
    PeiEmulator Emu;
    const UINT32 OldEnd = static_cast<UINT32>(Phit(Emu).EfiEndOfHobList);
    VOID *Buffer = At<VOID>(0x5555);
    EXPECT_EQ(Emu.AllocatePool(Case.Size, &Buffer), Case.Status);
    if (Case.Status != EFI_SUCCESS) {
      EXPECT_EQ(Address(Buffer), 0x5555u);
      EXPECT_EQ(Emu.PoolBytesUsed(), 0u);
      EXPECT_EQ(Phit(Emu).EfiEndOfHobList, OldEnd);
      continue;
    }
    EXPECT_EQ(Address(Buffer), OldEnd + 8);
    const auto *Header = At<const EFI_HOB_GENERIC_HEADER>(OldEnd);
    EXPECT_EQ(Header->HobType, EFI_HOB_TYPE_MEMORY_POOL);
    EXPECT_EQ(Header->HobLength, Case.HobLength);
    EXPECT_TRUE(AllBytes(Address(Buffer), Case.HobLength - 8u, POISON));
    EXPECT_EQ(Emu.PoolBytesUsed(), Case.Size);
    EXPECT_TRUE(Emu.InTempRam(Buffer));
    ASSERT_NO_FATAL_FAILURE(ExpectPhitConsistent(Emu));
  }
}

TEST_F(PeiEmulatorTest, AllocatePool_Capacity_ExactFillAcceptedOneMoreByteRefused) {
  PeiEmulatorConfig Config;
  Config.PoolCapacity = 100;
  PeiEmulator Emu(Config);
  VOID *Buffer = nullptr;
  EXPECT_EQ(Emu.AllocatePool(60, &Buffer), EFI_SUCCESS);
  EXPECT_EQ(Emu.AllocatePool(41, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Emu.AllocatePool(40, &Buffer), EFI_SUCCESS);
  EXPECT_EQ(Emu.PoolBytesUsed(), 100u);
  EXPECT_EQ(Emu.AllocatePool(1, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Emu.AllocatePool(0, &Buffer), EFI_SUCCESS);
  Emu.SetPoolCapacity(101);
  EXPECT_EQ(Emu.AllocatePool(1, &Buffer), EFI_SUCCESS);
  EXPECT_EQ(Emu.AllocatePool(1, nullptr), EFI_INVALID_PARAMETER);
  // The capacity does not limit CreateHob.
  VOID *Hob = nullptr;
  EXPECT_EQ(Emu.CreateHob(0x0004, 1024, &Hob), EFI_SUCCESS);
}

// ---- Memory migration -------------------------------------------------------------------------

// Temporary RAM holding a PPI and a notification whose descriptors, GUIDs and interface lie
// in pool, plus a PPI and a notification whose descriptors lie outside it.
class MigrationTest : public PeiEmulatorTest {
protected:
  struct POOL_PPI {
    EFI_PEI_PPI_DESCRIPTOR Descriptor;
    EFI_GUID Guid;
    UINT32 Interface;
  };

  void Populate(PeiEmulator &Emu) {
    VOID *Buffer = nullptr;
    ASSERT_EQ(Emu.AllocatePool(sizeof(POOL_PPI), &Buffer), EFI_SUCCESS);
    Pooled = static_cast<POOL_PPI *>(Buffer);
    Pooled->Guid = GuidA;
    Pooled->Interface = 0x600D;
    Pooled->Descriptor = Ppi(&Pooled->Guid, &Pooled->Interface);
    ASSERT_EQ(Emu.InstallPpi(&Pooled->Descriptor), EFI_SUCCESS);

    ASSERT_EQ(Emu.AllocatePool(sizeof(NOTIFY_RECORD_IN_POOL), &Buffer), EFI_SUCCESS);
    PooledNotify = static_cast<NOTIFY_RECORD_IN_POOL *>(Buffer);
    PooledNotify->Guid = GuidB;
    PooledNotify->Descriptor = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK |
                                    EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                &PooledNotify->Guid, PlainCallback};
    ASSERT_EQ(Emu.NotifyPpi(&PooledNotify->Descriptor), EFI_SUCCESS);

    // Outside temporary RAM: a descriptor naming the pooled interface (not converted: the
    // emulator writes only into the moved range).
    Outside = Ppi(&GuidB, &Pooled->Interface);
    ASSERT_EQ(Emu.InstallPpi(&Outside), EFI_SUCCESS);
    ASSERT_EQ(Calls.size(), 1u);
    Calls.clear();
    OldBase = Emu.TempRamBase();
    OldHobs = Emu.HobListBytes();
  }

  // After a move by Distance: records and PHIT converted, bytes carried, old bytes poisoned.
  void ExpectMoved(PeiEmulator &Emu, INT64 Distance) {
    const UINT32 Shift = static_cast<UINT32>(Distance);
    const UINT32 NewBase = OldBase + Shift;
    ASSERT_EQ(Emu.TempRamBase(), NewBase);
    ASSERT_NO_FATAL_FAILURE(ExpectPhitConsistent(Emu));

    auto *Moved = At<POOL_PPI>(Address(Pooled) + Shift);
    EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
    VOID *Interface = nullptr;
    ASSERT_EQ(Emu.LocatePpi(&GuidA, 0, &Descriptor, &Interface), EFI_SUCCESS);
    EXPECT_EQ(Descriptor, &Moved->Descriptor);
    EXPECT_EQ(Interface, &Moved->Interface);
    EXPECT_EQ(Moved->Descriptor.Guid, &Moved->Guid);
    EXPECT_EQ(Moved->Interface, 0x600Du);

    auto *MovedNotify = At<NOTIFY_RECORD_IN_POOL>(Address(PooledNotify) + Shift);
    ASSERT_EQ(Emu.Notifies().size(), 1u);
    EXPECT_EQ(Emu.Notifies()[0].Descriptor, &MovedNotify->Descriptor);
    EXPECT_EQ(MovedNotify->Descriptor.Guid, &MovedNotify->Guid);
    EXPECT_EQ(MovedNotify->Descriptor.Notify, PlainCallback); // outside: unchanged

    ASSERT_EQ(Emu.LocatePpi(&GuidB, 0, &Descriptor, &Interface), EFI_SUCCESS);
    EXPECT_EQ(Descriptor, &Outside);
    EXPECT_EQ(Interface, &Pooled->Interface);

    // Every HOB byte came along; only the PHIT's five address fields and the converted
    // pointers of the pooled descriptors differ, by the distance.
    std::vector<UINT8> Expected = OldHobs;
    for (UINT32 Field = 16; Field < 56; Field += 8) {
      UINT64 Value;
      std::memcpy(&Value, &Expected[Field], 8);
      Value += Distance;
      std::memcpy(&Expected[Field], &Value, 8);
    }
    for (const void *Field : {static_cast<const void *>(&Pooled->Descriptor.Guid),
                              static_cast<const void *>(&Pooled->Descriptor.Ppi),
                              static_cast<const void *>(&PooledNotify->Descriptor.Guid)}) {
      UINT32 Value;
      const UINT32 Offset = Address(Field) - OldBase;
      std::memcpy(&Value, &Expected[Offset], 4);
      Value += Shift;
      std::memcpy(&Expected[Offset], &Value, 4);
    }
    EXPECT_EQ(Emu.HobListBytes(), Expected);

    const UINT32 Size = Emu.TempRamSize();
    for (UINT32 Offset = 0; Offset < Size; Offset++) {
      const UINT32 Old = OldBase + Offset;
      if (Old - NewBase >= Size && *At<UINT8>(Old) != POISON) {
        ADD_FAILURE() << "vacated byte at offset " << Offset << " not poisoned";
        break;
      }
    }
  }

  struct NOTIFY_RECORD_IN_POOL {
    EFI_PEI_NOTIFY_DESCRIPTOR Descriptor;
    EFI_GUID Guid;
  };

  POOL_PPI *Pooled = nullptr;
  NOTIFY_RECORD_IN_POOL *PooledNotify = nullptr;
  EFI_PEI_PPI_DESCRIPTOR Outside = {};
  UINT32 OldBase = 0;
  std::vector<UINT8> OldHobs;
};

TEST_F(MigrationTest, Migrate_Distances_MoveAndConvertRecords) {
  const PeiEmulatorConfig Config = SmallConfig();
  const INT64 Size = Config.TempRamSize;
  const INT64 Room = Config.MigrationRoom;
  const INT64 Distances[] = {Room, -Room, Size, -Size, Size / 2, -Size / 2,
                             8,    -8,    16,   -16,   24,       Room - 8};
  for (const INT64 Distance : Distances) {
    SCOPED_TRACE(::testing::Message() << "Distance " << Distance);
    PeiEmulator Emu(Config);
    ASSERT_NO_FATAL_FAILURE(Populate(Emu));
    ASSERT_EQ(Emu.Migrate(Distance), EFI_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(ExpectMoved(Emu, Distance));
  }
}

TEST_F(MigrationTest, Migrate_SeveralTimes_MeasuresEachFromTheCurrentPlace) {
  PeiEmulator Emu(SmallConfig());
  ASSERT_NO_FATAL_FAILURE(Populate(Emu));
  INT64 Total = 0;
  for (const INT64 Distance : {64 * 1024, -96 * 1024, 40, 128 * 1024 - 40 + 32 * 1024}) {
    SCOPED_TRACE(::testing::Message() << "Distance " << Distance);
    const UINT32 Before = Emu.TempRamBase();
    ASSERT_EQ(Emu.Migrate(Distance), EFI_SUCCESS);
    EXPECT_EQ(Emu.TempRamBase(), Before + static_cast<UINT32>(Distance));
    Total += Distance;
  }
  ASSERT_NO_FATAL_FAILURE(ExpectMoved(Emu, Total));
  // A notification registered in pool still fires, with the interface's new place.
  const EFI_PEI_PPI_DESCRIPTOR PpiB = Ppi(&GuidB, &InterfaceB);
  ASSERT_EQ(Emu.InstallPpi(&PpiB), EFI_SUCCESS);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Address(Calls[0].Descriptor), Address(&PooledNotify->Descriptor) + Total);
  // Pool and HOBs keep growing at the new place.
  VOID *Buffer = nullptr;
  ASSERT_EQ(Emu.AllocatePool(16, &Buffer), EFI_SUCCESS);
  EXPECT_TRUE(Emu.InTempRam(Buffer));
  ASSERT_NO_FATAL_FAILURE(ExpectPhitConsistent(Emu));
}

TEST_F(MigrationTest, Migrate_OutsideTheWindowZeroOrUnaligned_IsRefusedWithNothingMoved) {
  const PeiEmulatorConfig Config = SmallConfig();
  PeiEmulator Emu(Config);
  ASSERT_NO_FATAL_FAILURE(Populate(Emu));
  const INT64 Room = Config.MigrationRoom;
  // Inside the window but not a multiple of 8: the HOBs would lose their alignment.
  for (const INT64 Distance :
       {INT64(1), INT64(-1), INT64(4), INT64(-4), INT64(12), Room - 4, -Room + 7}) {
    SCOPED_TRACE(::testing::Message() << "Distance " << Distance);
    EXPECT_EQ(Emu.Migrate(Distance), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Emu.TempRamBase(), OldBase);
    EXPECT_EQ(Emu.HobListBytes(), OldHobs);
  }
  for (const INT64 Distance : {INT64(0), Room + 1, -Room - 1, Room + 8, -(INT64(1) << 32),
                               INT64(1) << 32, INT64(0x7FFFFFFFFFFFFFFF)}) {
    SCOPED_TRACE(::testing::Message() << "Distance " << Distance);
    EXPECT_EQ(Emu.Migrate(Distance), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Emu.TempRamBase(), OldBase);
    EXPECT_EQ(Emu.HobListBytes(), OldHobs);
  }
  // The edges of the window are reachable.
  ASSERT_EQ(Emu.Migrate(-Room), EFI_SUCCESS);
  EXPECT_EQ(Emu.TempRamBase(), Emu.WindowBase());
  ASSERT_EQ(Emu.Migrate(2 * Room), EFI_SUCCESS);
  EXPECT_EQ(Emu.TempRamBase() + Emu.TempRamSize(), Emu.WindowBase() + Emu.WindowSize());
  ASSERT_NO_FATAL_FAILURE(ExpectMoved(Emu, Room));
}

TEST_F(MigrationTest, Migrate_DescriptorInstalledTwice_IsConvertedOnce) {
  PeiEmulator Emu(SmallConfig());
  ASSERT_NO_FATAL_FAILURE(Populate(Emu));
  ASSERT_EQ(Emu.InstallPpi(&Pooled->Descriptor), EFI_SUCCESS);
  // An overlapping move of 8: a second conversion would leave the GUID pointer 16 bytes on.
  ASSERT_EQ(Emu.Migrate(8), EFI_SUCCESS);
  auto *Moved = At<POOL_PPI>(Address(Pooled) + 8);
  EXPECT_EQ(Moved->Descriptor.Guid, &Moved->Guid);
  EXPECT_EQ(Moved->Descriptor.Ppi, &Moved->Interface);
  VOID *Interface = nullptr;
  ASSERT_EQ(Emu.LocatePpi(&GuidA, 1, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Moved->Interface);
}

// Only the HOB list moves: free memory holds the poison at the new place, and a byte written
// into free memory by no service stays where it was, where FirstStrayByte finds it (until
// Reset poisons it again).
TEST_F(MigrationTest, Migrate_StrayByteInFreeMemory_StaysBehindAndIsFound) {
  const PeiEmulatorConfig Config = SmallConfig();
  const INT64 Room = Config.MigrationRoom;
  for (const INT64 Distance : {INT64(8), INT64(-8), INT64(4096), Room, -Room}) {
    SCOPED_TRACE(::testing::Message() << "Distance " << Distance);
    PeiEmulator Emu(Config);
    ASSERT_NO_FATAL_FAILURE(Populate(Emu));
    EXPECT_FALSE(Emu.FirstStrayByte().has_value());
    const UINT32 Stray = OldBase + static_cast<UINT32>(OldHobs.size()) + 40;
    *At<UINT8>(Stray) = 0x5A;
    EXPECT_EQ(Emu.FirstStrayByte(), std::optional<UINT32>(Stray));

    ASSERT_EQ(Emu.Migrate(Distance), EFI_SUCCESS);
    EXPECT_EQ(Emu.TempRamBase(), OldBase + static_cast<UINT32>(Distance));
    EXPECT_EQ(Emu.HobListBytes().size(), OldHobs.size());
    EXPECT_EQ(*At<UINT8>(Stray), 0x5A);
    const UINT32 NewBase = Emu.TempRamBase();
    const UINT32 ListEnd = NewBase + static_cast<UINT32>(Emu.HobListBytes().size());
    for (UINT32 Address = ListEnd; Address < NewBase + Emu.TempRamSize(); Address++) {
      if (Address != Stray && *At<UINT8>(Address) != POISON) {
        ADD_FAILURE() << "free byte at offset " << Address - NewBase << " not poison";
        break;
      }
    }
    EXPECT_EQ(Emu.FirstStrayByte(), std::optional<UINT32>(Stray));
    Emu.Reset();
    EXPECT_FALSE(Emu.FirstStrayByte().has_value());
  }
}

// Watched (builds with AddressSanitizer, as the native sequence fuzzer runs): a touch of
// free memory is reported at the instruction that makes it, wherever free memory is: past
// the list's end, below the list after a move up, at the place a move vacated, where the
// list was before a reset. What the list holds (a pool block, at its new place after a move)
// stays usable, and a reset leaves the emulator as a fresh one.
TEST_F(MigrationTest, WatchFreeMemory_TouchOfFreeMemory_ReportedWhereItHappens) {
  PeiEmulatorConfig Config = SmallConfig();
  Config.WatchFreeMemory = true;
  if (!PeiEmulator(Config).WatchesFreeMemory()) {
    GTEST_SKIP() << "built without AddressSanitizer: FirstStrayByte's scan watches free memory";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct CASE {
    const char *Name;
    INT64 Distance; // 0: no move
    bool Reset;
    std::function<UINT32(PeiEmulator &, UINT32 OldBase)> Touched;
  };
  const CASE Cases[] = {
      {"past the list's end", 0, false,
       [](PeiEmulator &Emu, UINT32) {
         return Emu.TempRamBase() + static_cast<UINT32>(Emu.HobListBytes().size());
       }},
      {"below the list after a move up", 4096, false,
       [](PeiEmulator &Emu, UINT32) { return Emu.TempRamBase() - 1; }},
      {"the vacated place", 4096, false, [](PeiEmulator &, UINT32 Old) { return Old + 8; }},
      {"the place of a list that overlaps its move", 8, false,
       [](PeiEmulator &, UINT32 Old) { return Old; }},
      {"the old list after a reset", -4096, true, [](PeiEmulator &, UINT32 Old) {
         return Old - 4096 + 64;
       }},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    PeiEmulator Emu(Config);
    ASSERT_NO_FATAL_FAILURE(Populate(Emu));
    if (Case.Distance != 0) {
      ASSERT_EQ(Emu.Migrate(Case.Distance), EFI_SUCCESS);
      // The pool block moved with the list and is usable at its new place.
      At<POOL_PPI>(static_cast<UINT32>(reinterpret_cast<UINTN>(Pooled)) + static_cast<UINT32>(Case.Distance))->Interface = 0x1234;
    }
    if (Case.Reset) {
      Emu.Reset();
      EXPECT_EQ(Emu.TempRamBase(), OldBase);
      EXPECT_EQ(Emu.HobListBytes().size(), PeiEmulator(Config).HobListBytes().size());
      VOID *Block = nullptr;
      ASSERT_EQ(Emu.AllocatePool(64, &Block), EFI_SUCCESS);
      std::memset(Block, 0x11, 64);
    }
    const UINT32 Address = Case.Touched(Emu, OldBase);
    EXPECT_DEATH(*At<volatile UINT8>(Address) = 0x5A, "use-after-poison");
    EXPECT_FALSE(Emu.FirstStrayByte().has_value());
  }
}

// ---- Fault injection ----------------------------------------------------------------------

TEST_F(PeiEmulatorTest, InjectFault_NthCall_FailsThatCallOnlyAndLeavesOutputs) {
  PeiEmulator Emu;
  const std::vector<UINT8> Before = Emu.HobListBytes();
  Emu.InjectFault(PeiService::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
  VOID *Buffer = At<VOID>(0x7777);
  EXPECT_EQ(Emu.AllocatePool(16, &Buffer), EFI_SUCCESS);
  const std::vector<UINT8> AfterFirst = Emu.HobListBytes();
  EXPECT_NE(AfterFirst, Before);
  Buffer = At<VOID>(0x7777);
  EXPECT_EQ(Emu.AllocatePool(16, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Address(Buffer), 0x7777u);
  EXPECT_EQ(Emu.HobListBytes(), AfterFirst);
  EXPECT_EQ(Emu.PoolBytesUsed(), 16u);
  EXPECT_EQ(Emu.AllocatePool(16, &Buffer), EFI_SUCCESS);
  EXPECT_EQ(Emu.CallCount(PeiService::AllocatePool), 3u);

  // An error on an InstallPpi installs nothing and runs no notification.
  NOTIFY_RECORD &OnA = Notify(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidA);
  ASSERT_EQ(Emu.NotifyPpi(&OnA.Descriptor), EFI_SUCCESS);
  Emu.InjectFault(PeiService::InstallPpi, 1, EFI_DEVICE_ERROR);
  const EFI_PEI_PPI_DESCRIPTOR PpiA = Ppi(&GuidA, &InterfaceA);
  EXPECT_EQ(Emu.InstallPpi(&PpiA), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Emu.Ppis().empty());
  EXPECT_TRUE(Calls.empty());

  // Counting is per service, from the moment of arming, and through the thunks as well.
  Emu.InjectFault(PeiService::GetHobList, 1, EFI_NOT_FOUND);
  VOID *List = At<VOID>(0x8888);
  const EFI_PEI_SERVICES **Services = Emu.ServicesPointer();
  EXPECT_EQ((*Services)->GetHobList(Services, &List), EFI_NOT_FOUND);
  EXPECT_EQ(Address(List), 0x8888u);
  EXPECT_EQ((*Services)->GetHobList(Services, &List), EFI_SUCCESS);
  EXPECT_EQ(List, Emu.HobListStart());
}

TEST_F(PeiEmulatorTest, InjectFault_Warning_DoesTheWorkAndReturnsTheWarning) {
  PeiEmulator Emu;
  struct CASE {
    PeiService Service;
    std::function<EFI_STATUS()> Call;
    std::function<bool()> Done;
  };
  VOID *Out = nullptr;
  VOID *LocateOut = nullptr;
  NOTIFY_RECORD &OnB = Notify(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidB);
  const EFI_PEI_PPI_DESCRIPTOR PpiA = Ppi(&GuidA, &InterfaceA);
  const CASE Cases[] = {
      {PeiService::AllocatePool, [&] { return Emu.AllocatePool(4, &Out); },
       [&] { return Emu.PoolBytesUsed() == 4 && Emu.InTempRam(Out); }},
      {PeiService::CreateHob, [&] { return Emu.CreateHob(0x0004, 32, &Out); },
       [&] { return static_cast<EFI_HOB_GENERIC_HEADER *>(Out)->HobLength == 32; }},
      {PeiService::InstallPpi, [&] { return Emu.InstallPpi(&PpiA); },
       [&] { return Emu.Ppis().size() == 1; }},
      {PeiService::LocatePpi, [&] { return Emu.LocatePpi(&GuidA, 0, nullptr, &LocateOut); },
       [&] { return LocateOut == &InterfaceA; }},
      {PeiService::NotifyPpi, [&] { return Emu.NotifyPpi(&OnB.Descriptor); },
       [&] { return Emu.Notifies().size() == 1; }},
      {PeiService::GetHobList, [&] { return Emu.GetHobList(&Out); },
       [&] { return Out == Emu.HobListStart(); }},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(kov::host::PeiServiceName(Case.Service));
    Emu.InjectFault(Case.Service, 1, EFI_WARN_BUFFER_TOO_SMALL);
    EXPECT_EQ(Case.Call(), EFI_WARN_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Case.Done());
    EXPECT_EQ(Emu.CallCount(Case.Service), 1u);
  }
  // A warning on a call whose work fails gives the work's error.
  Emu.InjectFault(PeiService::CreateHob, 1, EFI_WARN_UNKNOWN_GLYPH);
  EXPECT_EQ(Emu.CreateHob(0x0004, 4, &Out), EFI_INVALID_PARAMETER);
}

TEST_F(PeiEmulatorTest, InjectFault_SeveralArmedAndCleared_FireAsArmed) {
  PeiEmulator Emu;
  VOID *Hob = nullptr;
  Emu.InjectFault(PeiService::CreateHob, 3, EFI_DEVICE_ERROR);
  Emu.InjectFault(PeiService::CreateHob, 1, EFI_OUT_OF_RESOURCES);
  Emu.InjectFault(PeiService::CreateHob, 0, EFI_DEVICE_ERROR); // arms nothing
  const EFI_STATUS Expected[] = {EFI_OUT_OF_RESOURCES, EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS};
  for (const EFI_STATUS Status : Expected) {
    EXPECT_EQ(Emu.CreateHob(0x0004, 8, &Hob), Status);
  }
  Emu.InjectFault(PeiService::CreateHob, 1, EFI_DEVICE_ERROR);
  Emu.ClearFaults();
  EXPECT_EQ(Emu.CreateHob(0x0004, 8, &Hob), EFI_SUCCESS);
  EXPECT_EQ(Emu.CallCount(PeiService::CreateHob), 5u);
  EXPECT_EQ(Emu.CallCount(PeiService::AllocatePool), 0u);
}

} // namespace

// ---- Reset ------------------------------------------------------------------------------------

// Everything a run can observe of the platform, with addresses taken relative to the arena (a
// reset keeps the arena, so a reset run and the fresh run must agree number for number).
struct Transcript {
  std::vector<UINT64> Values;
  std::string Trace;
  void Add(UINT64 Value) { Values.push_back(Value); }
};

EFI_STATUS EFIAPI TranscriptCallback(const EFI_PEI_SERVICES **, const EFI_PEI_NOTIFY_DESCRIPTOR *,
                                     VOID *Ppi) {
  CallLog->push_back({nullptr, Ppi});
  return EFI_SUCCESS;
}

// One run on Emu: it sees the state it starts from (pointer, counts, records, pool, clock),
// uses every service (a callback before and after a custom invoker), migrates, and leaves as
// much behind as it can: an armed fault, a tiny pool capacity, a stuck clock with a script, a
// replaced services pointer and invoker, HOBs written past their headers.
Transcript RunOnce(PeiEmulator &Emu, std::vector<CALL> &Calls, const EFI_GUID &Guid,
                   bool LeaveTraps) {
  Transcript Out;
  const UINT32 Base = Emu.ArenaBase();
  auto Relative = [Base](const void *Pointer) {
    return static_cast<UINT64>(Address(Pointer) - Base);
  };
  Out.Add(Relative(Emu.ServicesPointer()));
  Out.Add(Relative(Emu.HobListStart()));
  for (unsigned Service = 0; Service < static_cast<unsigned>(PeiService::Count); Service++) {
    Out.Add(Emu.CallCount(static_cast<PeiService>(Service)));
  }
  Out.Add(Emu.Ppis().size());
  Out.Add(Emu.Notifies().size());
  Out.Add(Emu.PoolBytesUsed());

  kov::host::VirtualClock &Clock = Emu.Clock();
  Out.Add(Clock.Tsc());
  Out.Add(Clock.PmTimerNow());
  Out.Add(Clock.PortReads + Clock.Pauses + Clock.TscReads + Clock.Clis + Clock.Stis);
  Out.Add(Clock.InterruptsEnabled());
  Clock.TraceEvents = true;
  Out.Add(Clock.ReadTsc());
  Out.Add(Clock.ReadPort32(kov::host::ACPI_PM_TIMER_PORT));
  Clock.Pause();
  Clock.DisableInterrupts();
  Out.Add(Clock.ReadPort32(kov::host::ACPI_PM_TIMER_PORT));

  // Pool holding a PPI descriptor and a notify descriptor; the callback runs once natively.
  VOID *Pool = nullptr;
  Out.Add(Emu.AllocatePool(64, &Pool));
  Out.Add(Relative(Pool));
  auto *Descriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR *>(Pool);
  *Descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &Guid,
                 Descriptor + 2};
  auto *Notify = reinterpret_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(Descriptor + 1);
  *Notify = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &Guid,
             TranscriptCallback};
  Out.Add(Emu.NotifyPpi(Notify));
  Out.Add(Emu.InstallPpi(Descriptor));
  Out.Add(Calls.size());
  unsigned Invoked = 0;
  Emu.SetNotifyInvoker([&Invoked](EFI_PEIM_NOTIFY_ENTRY_POINT Function,
                                  const EFI_PEI_SERVICES **Services,
                                  const EFI_PEI_NOTIFY_DESCRIPTOR *Which, VOID *Ppi) {
    Invoked++;
    return Function(Services, Which, Ppi);
  });
  Out.Add(Emu.SignalEndOfPei());
  Out.Add(Emu.InstallPpi(Descriptor));
  Out.Add(Invoked);
  Out.Add(Calls.size());

  VOID *Hob = nullptr;
  Out.Add(Emu.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 40, &Hob));
  Out.Add(Relative(Hob));
  std::memset(Hob, 0x3C, 40);
  Emu.InjectFault(PeiService::AllocatePool, 1, EFI_DEVICE_ERROR);
  Out.Add(Emu.AllocatePool(8, &Pool));
  VOID *Ignored = nullptr;
  Out.Add(Emu.LocatePpi(&Guid, 1, nullptr, &Ignored));
  Out.Add(Emu.Migrate(4096));
  Out.Add(Relative(Emu.HobListStart()));
  Out.Add(Relative(Emu.Ppis().back().Descriptor));
  Out.Add(Emu.Migrate(-8192));
  for (const UINT8 Byte : Emu.HobListBytes()) {
    Out.Add(Byte);
  }
  Out.Trace = Clock.Trace;

  // Left behind for the next run to meet if a reset missed it.
  if (!LeaveTraps) {
    return Out;
  }
  std::memset(reinterpret_cast<UINT8 *>(Emu.ServicesTable()) + sizeof(EFI_PEI_SERVICES), 0x5E, 4);
  std::memset(At<void>(Emu.TempRamBase() + Emu.TempRamSize() - 16), 0x77, 16); // a stray write
  Emu.Migrate(12288); // temporary RAM ends above its first place (the run without traps: below)
  Emu.InjectFault(PeiService::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  Emu.InjectFault(PeiService::InstallPpi, 2, EFI_LOAD_ERROR);
  Emu.InjectFault(PeiService::LocatePpi, 3, EFI_DEVICE_ERROR);
  Emu.SetPoolCapacity(0);
  Clock.PortReadCost = 7;
  Clock.TscHz = 0;
  Clock.PmTimerRunning = false;
  Clock.PmUpperBits = 0xAB;
  Clock.PmScript = {1, 2, 3};
  Emu.SetServicesPointer(reinterpret_cast<const EFI_PEI_SERVICES **>(&Out));
  return Out;
}

// A fuzzer reuses one emulator for many runs: after Reset the arena holds the bytes it held
// when new, and a run sees, counts and leaves what it did on the fresh emulator.
TEST_F(PeiEmulatorTest, Reset_AfterARun_EqualsTheFreshPlatformByteForByteAndCallForCall) {
  PeiEmulator Emu(SmallConfig());
  const UINT8 *Arena = At<const UINT8>(Emu.ArenaBase());
  const std::vector<UINT8> Fresh(Arena, Arena + Emu.ArenaSize());

  const Transcript First = RunOnce(Emu, Calls, GuidA, true);
  EXPECT_NE(std::memcmp(Fresh.data(), Arena, Fresh.size()), 0);
  PeiEmulator Other; // construction activates another emulator; Reset makes this one active
  auto ResetAndCompare = [&] {
    Emu.Reset();
    EXPECT_EQ(PeiEmulator::Active(), &Emu);
    EXPECT_EQ(GetHostCpuModel(), &Emu);
    for (size_t Offset = 0; Offset < Fresh.size(); Offset++) {
      ASSERT_EQ(Arena[Offset], Fresh[Offset]) << "arena byte " << Offset << " differs after Reset";
    }
    ASSERT_NO_FATAL_FAILURE(ExpectPhitConsistent(Emu));
  };
  ResetAndCompare();

  Calls.clear();
  const Transcript Second = RunOnce(Emu, Calls, GuidA, false);
  ASSERT_EQ(Second.Values.size(), First.Values.size());
  for (size_t Index = 0; Index < First.Values.size(); Index++) {
    EXPECT_EQ(Second.Values[Index], First.Values[Index]) << "value " << Index;
  }
  EXPECT_EQ(Second.Trace, First.Trace);
  // The faults the first run left armed for its next calls died with the reset.
  VOID *Pool = nullptr;
  VOID *Ppi = nullptr;
  EXPECT_EQ(Emu.AllocatePool(8, &Pool), EFI_SUCCESS);
  for (unsigned Call = 0; Call < 3; Call++) {
    EXPECT_EQ(Emu.LocatePpi(&GuidA, 0, nullptr, &Ppi), EFI_SUCCESS);
  }
  ResetAndCompare();
}
