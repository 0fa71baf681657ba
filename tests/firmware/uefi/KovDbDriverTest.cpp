// KovDbDriver's portable unit against a fake system table, fake boot services (pool, protocol
// lookup, configuration table) and a fake ACPI table protocol, each of which can fail on
// demand and records what the driver did; the emulator's debug console keeps its report. Every
// HOB list lies in a buffer of exactly the walk's bound, so a read past it is a fault under the
// sanitizers. After every run, nothing may be left half-installed: every pool buffer not
// installed is freed, and an ACPI table is installed only when the configuration table is.
#include "firmware/uefi/KovDbDriver.h"

#include "firmware/include/OsTable.h"
#include "firmware/reader/OsTableReader.h"
#include "host/pei/PeiEmulator.h"
#include "tests/firmware/reader/OsTableFixture.h"
#include "tests/firmware/uefi/DebugReportLines.h"
#include "tests/kovdb/HobListBuilder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kov::test::Bytes;
using kov::test::HobListBuilder;
using kov::test::OsGet32;
using kov::test::OsPut16;
using kov::test::OsPut32;

// What the fakes saw and how they answer; reset by each test's fixture.
struct FakeState {
  EFI_STATUS AllocateStatus = EFI_SUCCESS;
  bool AllocateNull = false; // AllocatePool succeeds without a buffer
  std::vector<EFI_MEMORY_TYPE> AllocatedTypes;
  std::set<VOID *> Live; // pool buffers not freed
  int Frees = 0;
  bool HaveAcpi = true;
  EFI_STATUS InstallAcpiStatus = EFI_SUCCESS;
  std::map<UINTN, Bytes> AcpiTables; // installed, by key
  UINTN NextKey = 0x51;
  std::vector<UINTN> Uninstalled;
  EFI_STATUS ConfigStatus = EFI_SUCCESS;
  std::map<std::string, VOID *> ConfigTables; // installed by the driver, by GUID bytes
  bool HaveTcg2 = false;
  EFI_STATUS MeasureStatus = EFI_SUCCESS;
  // What each HashLogExtendEvent call was given, and whether anything was installed by then.
  struct Measurement {
    UINT64 Flags;
    UINT64 DataToHash;
    UINT64 DataToHashLen;
    Bytes Hashed; // the bytes at DataToHash when it was called
    Bytes Event;  // the event, its Size bytes
    bool InstalledBefore;
  };
  std::vector<Measurement> Measurements;
  // The events the driver made, by address; Registered names the one notified of TCG2.
  struct Event {
    UINT32 Type;
    EFI_TPL Tpl;
    EFI_EVENT_NOTIFY Notify;
    VOID *Context;
    std::string Group; // GUID bytes; empty for none
    bool Closed = false;
  };
  std::deque<Event> Events;
  EFI_EVENT Registered = nullptr;
  int FailEventCall = 0; // the Nth of CreateEvent, RegisterProtocolNotify, CreateEventEx fails
  int EventCalls = 0;
};
FakeState Fake;

std::string GuidKey(const EFI_GUID *Guid) {
  return std::string(reinterpret_cast<const char *>(Guid), sizeof(EFI_GUID));
}

EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  Fake.AllocatedTypes.push_back(Type);
  if (EFI_ERROR(Fake.AllocateStatus)) {
    return Fake.AllocateStatus;
  }
  if (Fake.AllocateNull) {
    *Buffer = nullptr;
    return EFI_SUCCESS;
  }
  // Poisoned, as firmware pool may hold anything.
  VOID *Block = std::malloc(Size);
  std::memset(Block, 0xFF, Size);
  Fake.Live.insert(Block);
  *Buffer = Block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFreePool(VOID *Buffer) {
  ++Fake.Frees;
  if (Fake.Live.erase(Buffer) == 0) {
    ADD_FAILURE() << "FreePool of a buffer the pool did not give";
    return EFI_INVALID_PARAMETER;
  }
  std::free(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeInstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL *, const VOID *Table, UINTN Size,
                                       UINTN *Key) {
  if (EFI_ERROR(Fake.InstallAcpiStatus)) {
    return Fake.InstallAcpiStatus;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Table);
  *Key = Fake.NextKey++;
  Fake.AcpiTables[*Key] = kov::test::Bytes(Bytes, Bytes + Size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeUninstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL *, UINTN Key) {
  Fake.Uninstalled.push_back(Key);
  return Fake.AcpiTables.erase(Key) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_ACPI_TABLE_PROTOCOL FakeAcpi = {FakeInstallAcpiTable, FakeUninstallAcpiTable};

EFI_STATUS EFIAPI FakeHashLogExtendEvent(EFI_TCG2_PROTOCOL *, UINT64 Flags,
                                         EFI_PHYSICAL_ADDRESS Data, UINT64 Length,
                                         EFI_TCG2_EVENT *Event) {
  FakeState::Measurement Call;
  Call.Flags = Flags;
  Call.DataToHash = Data;
  Call.DataToHashLen = Length;
  const UINT8 *Hashed = reinterpret_cast<const UINT8 *>(static_cast<uintptr_t>(Data));
  Call.Hashed = Bytes(Hashed, Hashed + Length);
  UINT32 Size = 0;
  std::memcpy(&Size, Event, sizeof(Size));
  const UINT8 *EventBytes = reinterpret_cast<const UINT8 *>(Event);
  Call.Event = Bytes(EventBytes, EventBytes + Size);
  Call.InstalledBefore = !Fake.AcpiTables.empty() || !Fake.ConfigTables.empty();
  Fake.Measurements.push_back(Call);
  return Fake.MeasureStatus;
}

bool EventCallFails() {
  return ++Fake.EventCalls == Fake.FailEventCall;
}

EFI_STATUS EFIAPI FakeCreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify,
                                    const VOID *Context, const EFI_GUID *Group, EFI_EVENT *Event) {
  if (EventCallFails()) {
    return EFI_OUT_OF_RESOURCES;
  }
  Fake.Events.push_back({Type, Tpl, Notify, const_cast<VOID *>(Context),
                         Group != nullptr ? GuidKey(Group) : std::string()});
  *Event = &Fake.Events.back();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeCreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                  EFI_EVENT *Event) {
  return FakeCreateEventEx(Type, Tpl, Notify, Context, nullptr, Event);
}

EFI_STATUS EFIAPI FakeCloseEvent(EFI_EVENT Event) {
  auto *Made = static_cast<FakeState::Event *>(Event);
  EXPECT_FALSE(Made->Closed) << "an event closed twice";
  Made->Closed = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
                                             VOID **Registration) {
  if (EventCallFails()) {
    return EFI_OUT_OF_RESOURCES;
  }
  EXPECT_EQ(std::memcmp(Protocol, &EFI_TCG2_PROTOCOL_GUID, 16), 0);
  Fake.Registered = Event;
  *Registration = reinterpret_cast<VOID *>(0x7777);
  return EFI_SUCCESS;
}

EFI_TCG2_PROTOCOL FakeTcg2 = {nullptr, nullptr, FakeHashLogExtendEvent, nullptr, nullptr,
                              nullptr, nullptr};

EFI_STATUS EFIAPI FakeLocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  if (Fake.HaveTcg2 && std::memcmp(Protocol, &EFI_TCG2_PROTOCOL_GUID, 16) == 0) {
    *Interface = &FakeTcg2;
    return EFI_SUCCESS;
  }
  if (!Fake.HaveAcpi || std::memcmp(Protocol, &EFI_ACPI_TABLE_PROTOCOL_GUID, 16) != 0) {
    return EFI_NOT_FOUND;
  }
  *Interface = &FakeAcpi;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeInstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  if (EFI_ERROR(Fake.ConfigStatus)) {
    return Fake.ConfigStatus;
  }
  Fake.ConfigTables[GuidKey(Guid)] = Table;
  return EFI_SUCCESS;
}

using kov::test::Hex8;
using kov::test::ReportLine;
using kov::test::ReportLines;

class KovDbDriverTest : public ::testing::Test {
protected:
  // Frees what the pool still holds (the installed table of the run before).
  static void ReleasePool() {
    for (VOID *Block : Fake.Live) {
      std::free(Block);
    }
    Fake.Live.clear();
  }

  void SetUp() override {
    ReleasePool();
    Fake.Events.clear();
    Fake = FakeState();
    FakeTcg2.HashLogExtendEvent = FakeHashLogExtendEvent;
    Emulator.Devices().Reset();
    std::memset(&Boot, 0, sizeof(Boot));
    Boot.AllocatePool = FakeAllocatePool;
    Boot.FreePool = FakeFreePool;
    Boot.LocateProtocol = FakeLocateProtocol;
    Boot.InstallConfigurationTable = FakeInstallConfigurationTable;
    std::memset(&System, 0, sizeof(System));
    System.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    System.BootServices = &Boot;
  }

  void TearDown() override { ReleasePool(); }

  // Lists List (its bytes exactly the walk's bound) in the configuration table among others.
  void Publish(const Bytes &List) {
    HobList = List;
    Tables[0] = {kov::test::MakeGuid(0x11111111), nullptr};
    Tables[1] = {EFI_HOB_LIST_GUID, HobList.data()};
    System.ConfigurationTable = Tables;
    System.NumberOfTableEntries = 2;
  }

  EFI_STATUS Run() {
    const EFI_STATUS Status =
        KovDbDriverRun(reinterpret_cast<EFI_HANDLE>(0x1234), &System, HobList.size());
    CheckNothingHalfInstalled();
    return Status;
  }

  // Nothing half-installed: the ACPI table only with the configuration table, and the one
  // buffer left in the pool is the configuration table's.
  void CheckNothingHalfInstalled() {
    const auto Config = Fake.ConfigTables.find(GuidKey(&KOVDB_CONFIGURATION_TABLE_GUID));
    const bool Installed = Config != Fake.ConfigTables.end();
    EXPECT_LE(Fake.AcpiTables.size(), Installed ? 1u : 0u);
    EXPECT_EQ(Fake.Live.size(), Installed ? 1u : 0u);
    if (Installed) {
      EXPECT_EQ(Fake.Live.count(Config->second), 1u);
    }
  }

  // Boot services that can wait for the TCG2 protocol.
  void AllowEvents() {
    Boot.CreateEvent = FakeCreateEvent;
    Boot.CreateEventEx = FakeCreateEventEx;
    Boot.CloseEvent = FakeCloseEvent;
    Boot.RegisterProtocolNotify = FakeRegisterProtocolNotify;
  }

  // The event the driver made in Group (empty: the one notified of TCG2); null when none.
  static FakeState::Event *EventOf(const std::string &Group) {
    if (Group.empty()) {
      return static_cast<FakeState::Event *>(Fake.Registered);
    }
    for (FakeState::Event &Made : Fake.Events) {
      if (Made.Group == Group) {
        return &Made;
      }
    }
    return nullptr;
  }

  // Signals an open event as the firmware would: its notification function runs.
  static void Signal(FakeState::Event *Event) {
    ASSERT_NE(Event, nullptr);
    ASSERT_FALSE(Event->Closed);
    Event->Notify(Event, Event->Context);
  }

  ReportLine End() {
    const auto Lines = ReportLines(Emulator.Devices().DebugConsole(), "driver-end");
    EXPECT_EQ(Lines.size(), 1u);
    return Lines.empty() ? ReportLine() : Lines[0];
  }

  // The configuration table's bytes (its Length of them), validated by the reader.
  Bytes ConfigTable(OS_TABLE_VIEW &View) {
    VOID *Table = Fake.ConfigTables.at(GuidKey(&KOVDB_CONFIGURATION_TABLE_GUID));
    const UINT8 *Bytes = static_cast<const UINT8 *>(Table);
    UINT32 Length = 0;
    std::memcpy(&Length, Bytes + 4, 4);
    EXPECT_EQ(ReadOsTable(Table, Length, &View, nullptr), EFI_SUCCESS);
    return kov::test::Bytes(Bytes, Bytes + Length);
  }

  kov::host::PeiEmulator Emulator;
  EFI_BOOT_SERVICES Boot;
  EFI_SYSTEM_TABLE System;
  EFI_CONFIGURATION_TABLE Tables[2];
  Bytes HobList;
};

TEST_F(KovDbDriverTest, Run_BothHobsAndTheProtocol_InstallsOneTableTwice) {
  const Bytes Database = kov::test::DatabaseHob();
  const Bytes Identification = kov::test::IdentificationHob();
  Publish(HobListBuilder().Hob(0x0003, Bytes(40, 0x5A)).Raw(Database).Raw(Identification).Finish());

  ASSERT_EQ(Run(), EFI_SUCCESS);

  OS_TABLE_VIEW View;
  const Bytes Table = ConfigTable(View);
  EXPECT_EQ(Fake.AllocatedTypes, std::vector<EFI_MEMORY_TYPE>{EFI_RUNTIME_SERVICES_DATA});
  // The same bytes through the ACPI table protocol (which keeps its own copy).
  ASSERT_EQ(Fake.AcpiTables.size(), 1u);
  EXPECT_EQ(Fake.AcpiTables.begin()->second, Table);
  // The ACPI header: signature, whole-table checksum, identifier, data offset.
  EXPECT_EQ(std::memcmp(Table.data(), "UEFI", 4), 0);
  UINT8 Sum = 0;
  for (const UINT8 Byte : Table) {
    Sum = static_cast<UINT8>(Sum + Byte);
  }
  EXPECT_EQ(Sum, 0);
  EXPECT_EQ(std::memcmp(Table.data() + 36, &KOVDB_OS_TABLE_GUID, 16), 0);
  EXPECT_EQ(Table[52] | (Table[53] << 8), 54);
  // Both HOBs byte for byte as the list holds them.
  ASSERT_EQ(View.DatabaseHobSize, Database.size());
  EXPECT_EQ(std::memcmp(View.DatabaseHob, Database.data(), Database.size()), 0);
  ASSERT_TRUE(View.HasIdentification);
  ASSERT_EQ(View.IdentificationHobSize, Identification.size());
  EXPECT_EQ(std::memcmp(View.IdentificationHob, Identification.data(), Identification.size()), 0);

  const ReportLine Line = End();
  EXPECT_EQ(Line.at("status"), "00000000");
  EXPECT_EQ(Line.at("acpi"), "00000001");
  EXPECT_EQ(Line.at("config"), "00000001");
  EXPECT_EQ(Line.at("identification"), "00000001");
  EXPECT_EQ(Line.at("size"), Hex8(static_cast<UINT32>(Table.size())));
  EXPECT_EQ(Line.at("fault"), "none");
  EXPECT_TRUE(ReportLines(Emulator.Devices().DebugConsole(), "driver-no-acpi-protocol").empty());
}

TEST_F(KovDbDriverTest, Run_NoIdentificationHob_TableWithoutIt) {
  Publish(HobListBuilder().Raw(kov::test::DatabaseHob()).Finish());
  ASSERT_EQ(Run(), EFI_SUCCESS);
  OS_TABLE_VIEW View;
  const Bytes Table = ConfigTable(View);
  EXPECT_FALSE(View.HasIdentification);
  EXPECT_EQ(Table.size(), 54u + 32u + kov::test::DatabaseHob().size());
  EXPECT_EQ(End().at("identification"), "00000000");
}

TEST_F(KovDbDriverTest, Run_NoAcpiTableProtocol_ConfigurationTableOnlyAndSaysSo) {
  for (const bool ServiceMissing : {false, true}) {
    SCOPED_TRACE(ServiceMissing ? "no LocateProtocol" : "the protocol not installed");
    SetUp();
    Fake.HaveAcpi = false;
    if (ServiceMissing) {
      Boot.LocateProtocol = nullptr;
    }
    Publish(HobListBuilder().Raw(kov::test::DatabaseHob()).Finish());
    ASSERT_EQ(Run(), EFI_SUCCESS);
    OS_TABLE_VIEW View;
    ConfigTable(View);
    EXPECT_TRUE(Fake.AcpiTables.empty());
    const auto Absent = ReportLines(Emulator.Devices().DebugConsole(), "driver-no-acpi-protocol");
    ASSERT_EQ(Absent.size(), 1u);
    EXPECT_EQ(Absent[0].at("status"), "8000000E");
    const ReportLine Line = End();
    EXPECT_EQ(Line.at("acpi"), "00000000");
    EXPECT_EQ(Line.at("config"), "00000001");
    EXPECT_EQ(Line.at("fault"), "none");
  }
}

// A HOB list with the database HOB and the identification HOB, Edit applied to the list.
Bytes ListWith(const std::function<void(Bytes &Database, Bytes &Identification)> &Edit) {
  Bytes Database = kov::test::DatabaseHob();
  Bytes Identification = kov::test::IdentificationHob();
  Edit(Database, Identification);
  return HobListBuilder().Raw(Database).Raw(Identification).Finish();
}

TEST_F(KovDbDriverTest, Run_NothingToPublishOrAMalformedHob_NothingInstalledAndTheFaultNamed) {
  struct Row {
    const char *Name;
    Bytes List;
    bool Listed; // the configuration table lists the HOB list
    EFI_STATUS Status;
    const char *Fault;
    UINT32 Detail;
  } Rows[] = {
      {"no HOB list", {}, false, EFI_NOT_FOUND, "no-hob-list", 0},
      {"no database HOB", HobListBuilder().Raw(kov::test::IdentificationHob()).Finish(), true,
       EFI_NOT_FOUND, "no-database-hob", 0},
      {"a list without its end marker",
       [] {
         Bytes List = HobListBuilder().Raw(kov::test::DatabaseHob()).Finish();
         List.resize(List.size() - 8);
         return List;
       }(),
       true, EFI_VOLUME_CORRUPTED, "hob-list", 0},
      {"a database HOB length past the list", ListWith([](Bytes &Database, Bytes &) {
         OsPut16(Database, 2, static_cast<UINT16>(Database.size() + 0x100));
       }),
       true, EFI_VOLUME_CORRUPTED, "hob-list", 0},
      {"a database block of another signature",
       ListWith([](Bytes &Database, Bytes &) { Database[24] = 'X'; }), true, EFI_VOLUME_CORRUPTED,
       "database-hob", 0},
      {"a database block of version 2",
       ListWith([](Bytes &Database, Bytes &) { OsPut32(Database, 28, 2); }), true, EFI_UNSUPPORTED,
       "database-hob", 0},
      {"a database TotalSize past its HOB", ListWith([](Bytes &Database, Bytes &) {
         OsPut32(Database, 24 + 0x18, static_cast<UINT32>(Database.size()));
       }),
       true, EFI_VOLUME_CORRUPTED, "database-hob", 0},
      {"a database item past its block",
       ListWith([](Bytes &Database, Bytes &) { OsPut32(Database, 24 + 68 + 36 + 32, 0x1000); }),
       true, EFI_VOLUME_CORRUPTED, "database-hob", 0},
      {"no item", ListWith([](Bytes &Database, Bytes &) { OsPut32(Database, 24 + 0x40, 0); }), true,
       EFI_VOLUME_CORRUPTED, "database-hob", 0},
      {"a database HOB of length 0xFFF9", ListWith([](Bytes &Database, Bytes &) {
         Database.resize(0xFFF9, 0);
         OsPut16(Database, 2, 0xFFF9);
       }),
       true, EFI_VOLUME_CORRUPTED, "os-table", 0},
      {"identification data of version 2",
       ListWith([](Bytes &, Bytes &Identification) { OsPut32(Identification, 24, 2); }), true,
       EFI_UNSUPPORTED, "identification-hob", 0},
      {"identification data of an unknown source", ListWith([](Bytes &, Bytes &Identification) {
         OsPut32(Identification, 28, BOARD_ID_SOURCE_COUNT);
       }),
       true, EFI_VOLUME_CORRUPTED, "identification-hob", 4},
      {"identification data of an unknown reason", ListWith([](Bytes &, Bytes &Identification) {
         OsPut32(Identification, 24 + 0x2C, BOARD_IDENTITY_REASON_COUNT);
       }),
       true, EFI_VOLUME_CORRUPTED, "identification-hob", 0x2C},
      {"identification data 8 bytes short", ListWith([](Bytes &, Bytes &Identification) {
         Identification.resize(Identification.size() - 8);
         OsPut16(Identification, 2, static_cast<UINT16>(Identification.size()));
       }),
       true, EFI_VOLUME_CORRUPTED, "identification-hob", 0},
  };
  for (const Row &Case : Rows) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    if (Case.Listed) {
      Publish(Case.List);
    } else {
      System.ConfigurationTable = nullptr;
      System.NumberOfTableEntries = 0;
      HobList.clear();
    }
    EXPECT_EQ(Run(), Case.Status);
    EXPECT_TRUE(Fake.ConfigTables.empty());
    EXPECT_TRUE(Fake.AcpiTables.empty());
    EXPECT_TRUE(Fake.AllocatedTypes.empty());
    const ReportLine Line = End();
    EXPECT_EQ(Line.at("status"), Hex8(static_cast<UINT32>(Case.Status & 0x7FFFFFFF) | 0x80000000u));
    EXPECT_EQ(Line.at("fault"), Case.Fault);
    EXPECT_EQ(Line.at("detail"), Hex8(Case.Detail));
    EXPECT_EQ(Line.at("acpi"), "00000000");
    EXPECT_EQ(Line.at("config"), "00000000");
  }
}

TEST_F(KovDbDriverTest, Run_AServiceFails_ItsStatusAndNothingLeftInstalled) {
  struct Row {
    const char *Name;
    void (*Arrange)(EFI_BOOT_SERVICES &Boot);
    EFI_STATUS Status;
    const char *Fault;
    int Frees;
    size_t Uninstalls;
  } Rows[] = {
      {"AllocatePool fails",
       [](EFI_BOOT_SERVICES &) { Fake.AllocateStatus = EFI_OUT_OF_RESOURCES; },
       EFI_OUT_OF_RESOURCES, "allocate", 0, 0},
      {"AllocatePool gives no buffer", [](EFI_BOOT_SERVICES &) { Fake.AllocateNull = true; },
       EFI_OUT_OF_RESOURCES, "allocate", 0, 0},
      {"no AllocatePool", [](EFI_BOOT_SERVICES &Boot) { Boot.AllocatePool = nullptr; },
       EFI_OUT_OF_RESOURCES, "allocate", 0, 0},
      {"InstallAcpiTable fails",
       [](EFI_BOOT_SERVICES &) { Fake.InstallAcpiStatus = EFI_ACCESS_DENIED; }, EFI_ACCESS_DENIED,
       "acpi-install", 1, 0},
      {"InstallConfigurationTable fails",
       [](EFI_BOOT_SERVICES &) { Fake.ConfigStatus = EFI_OUT_OF_RESOURCES; }, EFI_OUT_OF_RESOURCES,
       "config-install", 1, 1},
      {"InstallConfigurationTable fails, no ACPI table protocol",
       [](EFI_BOOT_SERVICES &) {
         Fake.ConfigStatus = EFI_INVALID_PARAMETER;
         Fake.HaveAcpi = false;
       },
       EFI_INVALID_PARAMETER, "config-install", 1, 0},
  };
  for (const Row &Case : Rows) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    Publish(HobListBuilder()
                .Raw(kov::test::DatabaseHob())
                .Raw(kov::test::IdentificationHob())
                .Finish());
    Case.Arrange(Boot);
    EXPECT_EQ(Run(), Case.Status);
    EXPECT_TRUE(Fake.ConfigTables.empty());
    EXPECT_TRUE(Fake.AcpiTables.empty());
    EXPECT_EQ(Fake.Frees, Case.Frees);
    ASSERT_EQ(Fake.Uninstalled.size(), Case.Uninstalls);
    if (Case.Uninstalls != 0) {
      EXPECT_EQ(Fake.Uninstalled[0], 0x51u); // the key InstallAcpiTable gave
    }
    const ReportLine Line = End();
    EXPECT_EQ(Line.at("status"), Hex8(static_cast<UINT32>(Case.Status & 0x7FFFFFFF) | 0x80000000u));
    EXPECT_EQ(Line.at("fault"), Case.Fault);
    EXPECT_EQ(Line.at("acpi"), "00000000");
    EXPECT_EQ(Line.at("config"), "00000000");
  }
}

TEST_F(KovDbDriverTest, Run_NoSystemTableOrBootServices_InvalidParameter) {
  EXPECT_EQ(KovDbDriverRun(nullptr, nullptr, 0), EFI_INVALID_PARAMETER);
  System.BootServices = nullptr;
  EXPECT_EQ(KovDbDriverRun(nullptr, &System, 0), EFI_INVALID_PARAMETER);
  const auto Lines = ReportLines(Emulator.Devices().DebugConsole(), "driver-end");
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_EQ(Lines[1].at("fault"), "system-table");
}

// The measurement: with the TCG2 protocol, the table carries the measured flag, and before
// anything is installed PCR 1 is extended with exactly the installed table's data part, with
// our event (its size, header and 48 data bytes exact).
TEST_F(KovDbDriverTest, Run_Tcg2Present_MeasuresTheInstalledDataBeforeInstalling) {
  for (const bool WithIdentification : {true, false}) {
    SCOPED_TRACE(WithIdentification ? "with the identification HOB" : "database only");
    SetUp();
    Fake.HaveTcg2 = true;
    HobListBuilder List;
    List.Raw(kov::test::DatabaseHob());
    if (WithIdentification) {
      List.Raw(kov::test::IdentificationHob());
    }
    Publish(List.Finish());
    ASSERT_EQ(Run(), EFI_SUCCESS);

    OS_TABLE_VIEW View;
    const Bytes Table = ConfigTable(View);
    ASSERT_EQ(Fake.AcpiTables.size(), 1u);
    EXPECT_EQ(Fake.AcpiTables.begin()->second, Table);
    EXPECT_EQ(View.Flags, KOVDB_OS_TABLE_FLAG_MEASURED |
                              (WithIdentification ? KOVDB_OS_TABLE_FLAG_IDENTIFICATION : 0u));

    ASSERT_EQ(Fake.Measurements.size(), 1u);
    const FakeState::Measurement &Call = Fake.Measurements[0];
    EXPECT_FALSE(Call.InstalledBefore);
    EXPECT_EQ(Call.Flags, 0u);
    // The range is the installed buffer's data part, and its bytes then are those installed.
    const UINTN Installed =
        reinterpret_cast<UINTN>(Fake.ConfigTables.at(GuidKey(&KOVDB_CONFIGURATION_TABLE_GUID)));
    EXPECT_EQ(Call.DataToHash, static_cast<UINT64>(Installed + 54));
    EXPECT_EQ(Call.DataToHashLen, Table.size() - 54);
    EXPECT_EQ(Call.Hashed, Bytes(Table.begin() + 54, Table.end()));
    EXPECT_EQ(OsGet32(Call.Hashed, 8) & KOVDB_OS_TABLE_FLAG_MEASURED, KOVDB_OS_TABLE_FLAG_MEASURED);

    // Size, {HeaderSize, HeaderVersion, PCRIndex, EventType}, then "KVEV" version 1, size 48,
    // the table's identifier, the database HOB's name, the bytes measured, 0.
    Bytes Expected;
    const auto Le = [&Expected](UINT64 Value, int Count) {
      for (int Index = 0; Index < Count; ++Index) {
        Expected.push_back(static_cast<UINT8>(Value >> (8 * Index)));
      }
    };
    Le(66, 4);
    Le(14, 4);
    Le(1, 2);
    Le(1, 4);
    Le(0x0000000A, 4);
    Expected.insert(Expected.end(), {'K', 'V', 'E', 'V'});
    Le(1, 2);
    Le(48, 2);
    const UINT8 *TableId = reinterpret_cast<const UINT8 *>(&KOVDB_OS_TABLE_GUID);
    const UINT8 *DatabaseId = reinterpret_cast<const UINT8 *>(&DATABASE_HOB_GUID);
    Expected.insert(Expected.end(), TableId, TableId + 16);
    Expected.insert(Expected.end(), DatabaseId, DatabaseId + 16);
    Le(Table.size() - 54, 4);
    Le(0, 4);
    EXPECT_EQ(Call.Event, Expected);

    const std::string &Console = Emulator.Devices().DebugConsole();
    const auto Measured = ReportLines(Console, "driver-measured");
    ASSERT_EQ(Measured.size(), 1u);
    EXPECT_EQ(Measured[0].at("pcr"), "00000001");
    EXPECT_EQ(Measured[0].at("size"), Hex8(static_cast<UINT32>(Table.size() - 54)));
    EXPECT_EQ(Console.find("driver-not-measured"), std::string::npos);
    const ReportLine Line = End();
    EXPECT_EQ(Line.at("status"), "00000000");
    EXPECT_EQ(Line.at("fault"), "none");
  }
}

// No TCG2 protocol (or one that cannot measure): published as before, the flag clear, and the
// debug port says so.
TEST_F(KovDbDriverTest, Run_NoTcg2_PublishedNotMeasuredAndSaysSo) {
  struct Row {
    const char *Name;
    void (*Arrange)(EFI_BOOT_SERVICES &Boot);
  } Rows[] = {
      {"the protocol not installed", [](EFI_BOOT_SERVICES &) {}},
      {"no HashLogExtendEvent in it",
       [](EFI_BOOT_SERVICES &) {
         Fake.HaveTcg2 = true;
         FakeTcg2.HashLogExtendEvent = nullptr;
       }},
  };
  for (const Row &Case : Rows) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    Case.Arrange(Boot);
    Publish(HobListBuilder()
                .Raw(kov::test::DatabaseHob())
                .Raw(kov::test::IdentificationHob())
                .Finish());
    ASSERT_EQ(Run(), EFI_SUCCESS);
    OS_TABLE_VIEW View;
    ConfigTable(View);
    EXPECT_EQ(Fake.AcpiTables.size(), 1u);
    EXPECT_EQ(View.Flags, KOVDB_OS_TABLE_FLAG_IDENTIFICATION);
    EXPECT_TRUE(Fake.Measurements.empty());
    const std::string &Console = Emulator.Devices().DebugConsole();
    EXPECT_NE(Console.find("kovprobe: driver-not-measured no-tcg2\n"), std::string::npos)
        << Console;
    EXPECT_TRUE(ReportLines(Console, "driver-measured").empty());
    EXPECT_EQ(End().at("fault"), "none");
  }
}

// A measurement that fails: nothing is published (neither table), the table is freed, the
// status is returned and named.
TEST_F(KovDbDriverTest, Run_HashLogExtendEventFails_NothingPublishedAndTheStatusNamed) {
  for (const EFI_STATUS Status : {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}) {
    SCOPED_TRACE(Hex8(static_cast<UINT32>(Status)));
    SetUp();
    Fake.HaveTcg2 = true;
    Fake.MeasureStatus = Status;
    Publish(HobListBuilder().Raw(kov::test::DatabaseHob()).Finish());
    EXPECT_EQ(Run(), Status);
    EXPECT_EQ(Fake.Measurements.size(), 1u);
    EXPECT_TRUE(Fake.ConfigTables.empty());
    EXPECT_TRUE(Fake.AcpiTables.empty());
    EXPECT_EQ(Fake.Frees, 1);
    const std::string Named = Hex8(static_cast<UINT32>(Status & 0x7FFFFFFF) | 0x80000000u);
    const auto Failed = ReportLines(Emulator.Devices().DebugConsole(), "driver-measure-failed");
    ASSERT_EQ(Failed.size(), 1u);
    EXPECT_EQ(Failed[0].at("status"), Named);
    EXPECT_TRUE(ReportLines(Emulator.Devices().DebugConsole(), "driver-measured").empty());
    const ReportLine Line = End();
    EXPECT_EQ(Line.at("status"), Named);
    EXPECT_EQ(Line.at("fault"), "measure");
    EXPECT_EQ(Line.at("acpi"), "00000000");
    EXPECT_EQ(Line.at("config"), "00000000");
  }
}

// The TCG2 protocol installed after the driver runs (as on both OVMF builds): the driver waits,
// publishing nothing, and on the protocol's installation measures and publishes; the wait's
// events are then all closed and its memory freed. A notification with no protocol to be found
// changes nothing.
TEST_F(KovDbDriverTest, Run_Tcg2Later_WaitsThenMeasuresWhenItIsInstalled) {
  AllowEvents();
  Publish(
      HobListBuilder().Raw(kov::test::DatabaseHob()).Raw(kov::test::IdentificationHob()).Finish());
  EXPECT_EQ(KovDbDriverRun(nullptr, &System, HobList.size()), EFI_SUCCESS);
  const std::string &Console = Emulator.Devices().DebugConsole();
  EXPECT_NE(Console.find("kovprobe: driver-deferred no-tcg2\n"), std::string::npos) << Console;
  EXPECT_TRUE(ReportLines(Console, "driver-end").empty());
  EXPECT_TRUE(Fake.ConfigTables.empty() && Fake.AcpiTables.empty());
  ASSERT_EQ(Fake.Events.size(), 3u);
  for (const FakeState::Event &Made : Fake.Events) {
    EXPECT_EQ(Made.Type, EVT_NOTIFY_SIGNAL);
    EXPECT_EQ(Made.Tpl, TPL_CALLBACK);
  }
  FakeState::Event *Tcg2 = EventOf("");
  ASSERT_NE(Tcg2, nullptr);
  EXPECT_TRUE(Tcg2->Group.empty());
  ASSERT_NE(EventOf(GuidKey(&EFI_END_OF_DXE_EVENT_GROUP_GUID)), nullptr);
  ASSERT_NE(EventOf(GuidKey(&EFI_EVENT_GROUP_READY_TO_BOOT)), nullptr);

  Signal(Tcg2);
  EXPECT_TRUE(Fake.ConfigTables.empty());
  EXPECT_FALSE(Tcg2->Closed);

  Fake.HaveTcg2 = true;
  Signal(Tcg2);
  CheckNothingHalfInstalled();
  OS_TABLE_VIEW View;
  const Bytes Table = ConfigTable(View);
  EXPECT_EQ(View.Flags, KOVDB_OS_TABLE_FLAG_MEASURED | KOVDB_OS_TABLE_FLAG_IDENTIFICATION);
  ASSERT_EQ(Fake.Measurements.size(), 1u);
  EXPECT_FALSE(Fake.Measurements[0].InstalledBefore);
  EXPECT_EQ(Fake.Measurements[0].Hashed, Bytes(Table.begin() + 54, Table.end()));
  for (const FakeState::Event &Made : Fake.Events) {
    EXPECT_TRUE(Made.Closed);
  }
  EXPECT_NE(Console.find("kovprobe: driver-resumed tcg2\n"), std::string::npos) << Console;
  EXPECT_EQ(ReportLines(Console, "driver-measured").size(), 1u);
  EXPECT_EQ(End().at("fault"), "none");
}

// No TCG2 protocol by the end of DXE, or by the boot on a platform that does not signal that
// group: published then, not measured.
TEST_F(KovDbDriverTest, Run_NoTcg2ByTheLastChance_PublishedNotMeasured) {
  for (const EFI_GUID *Group : {&EFI_END_OF_DXE_EVENT_GROUP_GUID, &EFI_EVENT_GROUP_READY_TO_BOOT}) {
    const char *Word = Group == &EFI_END_OF_DXE_EVENT_GROUP_GUID ? "end-of-dxe" : "ready-to-boot";
    SCOPED_TRACE(Word);
    SetUp();
    AllowEvents();
    Publish(HobListBuilder().Raw(kov::test::DatabaseHob()).Finish());
    EXPECT_EQ(KovDbDriverRun(nullptr, &System, HobList.size()), EFI_SUCCESS);
    Signal(EventOf(GuidKey(Group)));
    CheckNothingHalfInstalled();
    OS_TABLE_VIEW View;
    ConfigTable(View);
    EXPECT_EQ(View.Flags, 0u);
    EXPECT_EQ(Fake.AcpiTables.size(), 1u);
    for (const FakeState::Event &Made : Fake.Events) {
      EXPECT_TRUE(Made.Closed);
    }
    const std::string &Console = Emulator.Devices().DebugConsole();
    EXPECT_NE(Console.find(std::string("kovprobe: driver-resumed ") + Word + "\n"),
              std::string::npos)
        << Console;
    EXPECT_NE(Console.find("kovprobe: driver-not-measured no-tcg2\n"), std::string::npos);
    EXPECT_EQ(End().at("fault"), "none");
  }
}

// A measurement that fails after the wait: nothing published, the table and the wait freed,
// the status named.
TEST_F(KovDbDriverTest, Run_Tcg2LaterMeasurementFails_NothingPublished) {
  AllowEvents();
  Publish(HobListBuilder().Raw(kov::test::DatabaseHob()).Finish());
  EXPECT_EQ(KovDbDriverRun(nullptr, &System, HobList.size()), EFI_SUCCESS);
  Fake.HaveTcg2 = true;
  Fake.MeasureStatus = EFI_DEVICE_ERROR;
  Signal(EventOf(""));
  CheckNothingHalfInstalled();
  EXPECT_TRUE(Fake.ConfigTables.empty() && Fake.AcpiTables.empty());
  EXPECT_TRUE(Fake.Live.empty());
  const auto Failed = ReportLines(Emulator.Devices().DebugConsole(), "driver-measure-failed");
  ASSERT_EQ(Failed.size(), 1u);
  EXPECT_EQ(Failed[0].at("status"), "80000007");
  EXPECT_EQ(End().at("fault"), "measure");
}

// When the wait cannot be set up, the table is published at once, not measured, and whatever
// the driver made for the wait is closed and freed; with nothing to publish, nothing waits.
TEST_F(KovDbDriverTest, Run_CannotWait_PublishedAtOnceNotMeasured) {
  for (const int Failing : {1, 2, 3, 4}) {
    SCOPED_TRACE("event call " + std::to_string(Failing) + " fails");
    SetUp();
    AllowEvents();
    Fake.FailEventCall = Failing;
    Publish(HobListBuilder().Raw(kov::test::DatabaseHob()).Finish());
    ASSERT_EQ(Run(), EFI_SUCCESS);
    OS_TABLE_VIEW View;
    ConfigTable(View);
    EXPECT_EQ(View.Flags, 0u);
    for (const FakeState::Event &Made : Fake.Events) {
      EXPECT_TRUE(Made.Closed);
    }
    const std::string &Console = Emulator.Devices().DebugConsole();
    EXPECT_EQ(Console.find("driver-deferred"), std::string::npos);
    EXPECT_NE(Console.find("kovprobe: driver-not-measured no-tcg2\n"), std::string::npos);
  }
  SetUp();
  AllowEvents();
  Publish(HobListBuilder().Raw(kov::test::IdentificationHob()).Finish());
  EXPECT_EQ(Run(), EFI_NOT_FOUND);
  EXPECT_TRUE(Fake.Events.empty());
  EXPECT_EQ(End().at("fault"), "no-database-hob");
}

} // namespace
