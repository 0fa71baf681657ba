#include "firmware/uefi/KovDbDriver.h"

#include "firmware/foundation/MemoryPrimitives.h"
#include "firmware/include/OsTable.h"
#include "firmware/probe/ProbeOutput.h"
#include "firmware/reader/IdentificationHobReader.h"
#include "firmware/reader/OsTableReader.h"

namespace {

constexpr UINTN GUID_HOB_HEADER_SIZE = sizeof(EFI_HOB_GUID_TYPE);

// What the run did, for its last line.
struct OUTCOME {
  EFI_STATUS Status;
  BOOLEAN Acpi;
  BOOLEAN Config;
  BOOLEAN Identification;
  UINT32 Size;
  const CHAR8 *Fault;
  UINT32 Detail;
};

EFI_STATUS Finish(OUTCOME *Outcome, EFI_STATUS Status, const CHAR8 *Fault, UINT32 Detail) {
  Outcome->Status = Status;
  Outcome->Fault = Fault;
  Outcome->Detail = Detail;
  ProbeLine("driver-end");
  ProbeField("status", ReportStatus(Status));
  ProbeField("acpi", Outcome->Acpi);
  ProbeField("config", Outcome->Config);
  ProbeField("identification", Outcome->Identification);
  ProbeField("size", Outcome->Size);
  ProbeText(" fault=");
  ProbeText(Fault);
  ProbeField("detail", Detail);
  ProbeEndLine();
  return Status;
}

// The HOBs the table carries, found and read in the bounded list.
struct SOURCES {
  HOB_VIEW Database;
  BOOLEAN HasIdentification;
  HOB_VIEW Identification;
};

// Finds and checks the database HOB and, when the list holds one, the identification HOB.
// On an error *Fault names the step and *Detail the field refused (identification).
EFI_STATUS ReadSources(const VOID *List, UINTN ListSize, SOURCES *Sources, const CHAR8 **Fault,
                       UINT32 *Detail) {
  EFI_STATUS Status =
      FindGuidHobInList(List, ListSize, &DATABASE_HOB_GUID, nullptr, &Sources->Database);
  if (Status == EFI_NOT_FOUND) {
    *Fault = "no-database-hob";
    return Status;
  }
  if (EFI_ERROR(Status)) {
    *Fault = "hob-list";
    return Status;
  }
  DATABASE_BLOCK_VIEW Block;
  Status = ValidateDatabaseBlock(Sources->Database.Hob + GUID_HOB_HEADER_SIZE,
                                 Sources->Database.HobLength - GUID_HOB_HEADER_SIZE, &Block);
  if (EFI_ERROR(Status)) {
    *Fault = "database-hob";
    return Status;
  }
  Sources->HasIdentification = FALSE;
  Status = FindGuidHobInList(List, ListSize, &BOARD_IDENTITY_HOB_GUID, nullptr,
                             &Sources->Identification);
  if (Status == EFI_NOT_FOUND) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    *Fault = "hob-list";
    return Status;
  }
  BOARD_IDENTITY Identity;
  UINTN FieldOffset = 0;
  Status = ReadBoardIdentity(Sources->Identification.Hob + GUID_HOB_HEADER_SIZE,
                             Sources->Identification.HobLength - GUID_HOB_HEADER_SIZE, &Identity,
                             &FieldOffset);
  if (EFI_ERROR(Status)) {
    *Fault = "identification-hob";
    *Detail = static_cast<UINT32>(FieldOffset);
    return Status;
  }
  Sources->HasIdentification = TRUE;
  return EFI_SUCCESS;
}

// The TCG2 protocol when it is there and can measure; null otherwise.
EFI_TCG2_PROTOCOL *FindTcg2(EFI_BOOT_SERVICES *BootServices) {
  if (BootServices->LocateProtocol == nullptr) {
    return nullptr;
  }
  VOID *Interface = nullptr;
  const EFI_STATUS Status =
      BootServices->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &Interface);
  EFI_TCG2_PROTOCOL *Tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(Interface);
  if (EFI_ERROR(Status) || Tcg2 == nullptr || Tcg2->HashLogExtendEvent == nullptr) {
    return nullptr;
  }
  return Tcg2;
}

// What HashLogExtendEvent is given: the event's size and header, then our event data.
struct MEASUREMENT_EVENT {
  EFI_TCG2_EVENT Event;
  KOVDB_OS_TABLE_EVENT Data;
} __attribute__((packed));
static_assert(sizeof(MEASUREMENT_EVENT) == 18 + 48, "MEASUREMENT_EVENT");

// Extends KOVDB_OS_TABLE_PCR with the data of the table View describes (its flag already set),
// logging KOVDB_OS_TABLE_EVENT. HashLogExtendEvent's status.
EFI_STATUS Measure(EFI_TCG2_PROTOCOL *Tcg2, const OS_TABLE_VIEW *View) {
  MEASUREMENT_EVENT Measurement;
  Measurement.Event.Size = sizeof(Measurement);
  Measurement.Event.Header.HeaderSize = EFI_TCG2_EVENT_HEADER_SIZE;
  Measurement.Event.Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  Measurement.Event.Header.PCRIndex = KOVDB_OS_TABLE_PCR;
  Measurement.Event.Header.EventType = KOVDB_OS_TABLE_EVENT_TYPE;
  BuildOsTableEvent(View->DataSize, &Measurement.Data);
  const UINTN Data = reinterpret_cast<UINTN>(View->Table + View->DataOffset);
  return Tcg2->HashLogExtendEvent(Tcg2, 0, static_cast<EFI_PHYSICAL_ADDRESS>(Data), View->DataSize,
                                  &Measurement.Event);
}

// Installs the table at Table (Size bytes, already checked) through the ACPI table protocol
// when it is there, then as the configuration table entry; undoes the ACPI install when the
// second fails.
EFI_STATUS Install(EFI_BOOT_SERVICES *BootServices, VOID *Table, UINT32 Size, OUTCOME *Outcome) {
  EFI_ACPI_TABLE_PROTOCOL *Acpi = nullptr;
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (BootServices->LocateProtocol != nullptr) {
    VOID *Interface = nullptr;
    Status = BootServices->LocateProtocol(&EFI_ACPI_TABLE_PROTOCOL_GUID, nullptr, &Interface);
    if (!EFI_ERROR(Status)) {
      Acpi = static_cast<EFI_ACPI_TABLE_PROTOCOL *>(Interface);
    }
  }
  if (Acpi == nullptr || Acpi->InstallAcpiTable == nullptr) {
    ProbeLine("driver-no-acpi-protocol");
    ProbeField("status", ReportStatus(EFI_ERROR(Status) ? Status : EFI_NOT_FOUND));
    ProbeEndLine();
    Acpi = nullptr;
  }
  UINTN TableKey = 0;
  if (Acpi != nullptr) {
    Status = Acpi->InstallAcpiTable(Acpi, Table, Size, &TableKey);
    if (EFI_ERROR(Status)) {
      return Finish(Outcome, Status, "acpi-install", 0);
    }
    Outcome->Acpi = TRUE;
  }
  Status = BootServices->InstallConfigurationTable(&KOVDB_CONFIGURATION_TABLE_GUID, Table);
  if (EFI_ERROR(Status)) {
    if (Outcome->Acpi && Acpi->UninstallAcpiTable != nullptr) {
      Acpi->UninstallAcpiTable(Acpi, TableKey);
      Outcome->Acpi = FALSE;
    }
    return Finish(Outcome, Status, "config-install", 0);
  }
  Outcome->Config = TRUE;
  return Finish(Outcome, EFI_SUCCESS, "none", 0);
}

// Finds the HOB list, bounds it and reads the HOBs the table carries; on an error the run's
// last line names it.
EFI_STATUS CheckSources(EFI_SYSTEM_TABLE *SystemTable, UINTN MaxListSize, SOURCES *Sources,
                        OUTCOME *Outcome) {
  const VOID *List = FindConfigurationTable(SystemTable, &EFI_HOB_LIST_GUID);
  if (List == nullptr) {
    return Finish(Outcome, EFI_NOT_FOUND, "no-hob-list", 0);
  }
  UINTN ListSize = 0;
  UINTN HobCount = 0;
  EFI_STATUS Status = FindHobListEnd(List, MaxListSize, &ListSize, &HobCount);
  if (EFI_ERROR(Status)) {
    return Finish(Outcome, Status, "hob-list", 0);
  }
  const CHAR8 *Fault = "none";
  UINT32 Detail = 0;
  Status = ReadSources(List, ListSize, Sources, &Fault, &Detail);
  if (EFI_ERROR(Status)) {
    return Finish(Outcome, Status, Fault, Detail);
  }
  Outcome->Identification = Sources->HasIdentification;
  return EFI_SUCCESS;
}

// Reads the HOBs, builds and checks the table, measures it when Tcg2 is not null, and installs
// it; the run's last line says how it ended. SystemTable and its BootServices are not null.
EFI_STATUS Publish(EFI_SYSTEM_TABLE *SystemTable, UINTN MaxListSize, EFI_TCG2_PROTOCOL *Tcg2) {
  OUTCOME Outcome = {EFI_SUCCESS, FALSE, FALSE, FALSE, 0, "none", 0};
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  SOURCES Sources;
  EFI_STATUS Status = CheckSources(SystemTable, MaxListSize, &Sources, &Outcome);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT8 *IdentificationHob = Sources.HasIdentification ? Sources.Identification.Hob : nullptr;
  const UINTN IdentificationSize = Sources.HasIdentification ? Sources.Identification.HobLength : 0;

  UINT32 Size = 0;
  // A HOB longer than 0xFFF8 bytes (its length not a multiple of 8) has no table.
  Status = OsTableSize(Sources.Database.HobLength, IdentificationSize, &Size);
  if (EFI_ERROR(Status)) {
    return Finish(&Outcome, EFI_VOLUME_CORRUPTED, "os-table", 0);
  }
  Outcome.Size = Size;
  if (BootServices->AllocatePool == nullptr || BootServices->FreePool == nullptr ||
      BootServices->InstallConfigurationTable == nullptr) {
    return Finish(&Outcome, EFI_OUT_OF_RESOURCES, "allocate", 0);
  }
  VOID *Table = nullptr;
  Status = BootServices->AllocatePool(KOVDB_CONFIGURATION_TABLE_MEMORY, Size, &Table);
  if (EFI_ERROR(Status) || Table == nullptr) {
    return Finish(&Outcome, EFI_ERROR(Status) ? Status : EFI_OUT_OF_RESOURCES, "allocate", 0);
  }

  // The flag is part of the measured bytes: set before the table is checked and hashed.
  UINT32 Built = 0;
  Status = BuildOsTable(Sources.Database.Hob, Sources.Database.HobLength, IdentificationHob,
                        IdentificationSize, Table, Size, &Built);
  if (!EFI_ERROR(Status) && Tcg2 != nullptr) {
    Status = SetOsTableMeasured(Table, Built);
  }
  OS_TABLE_VIEW View;
  OS_TABLE_FAULT TableFault = {OS_TABLE_VALID, 0};
  if (!EFI_ERROR(Status)) {
    Status = ReadOsTable(Table, Built, &View, &TableFault);
  }
  if (EFI_ERROR(Status)) {
    BootServices->FreePool(Table);
    return Finish(&Outcome, Status, "os-table", TableFault.Reason);
  }

  // A table whose measurement failed is never published: it would say it was measured, and
  // no event in the log would vouch for its bytes.
  if (Tcg2 == nullptr) {
    ProbeLine("driver-not-measured no-tcg2");
    ProbeEndLine();
  } else {
    Status = Measure(Tcg2, &View);
    if (EFI_ERROR(Status)) {
      ProbeLine("driver-measure-failed");
      ProbeField("status", ReportStatus(Status));
      ProbeEndLine();
      BootServices->FreePool(Table);
      return Finish(&Outcome, Status, "measure", 0);
    }
    ProbeLine("driver-measured");
    ProbeField("pcr", KOVDB_OS_TABLE_PCR);
    ProbeField("size", View.DataSize);
    ProbeEndLine();
  }

  Status = Install(BootServices, Table, Built, &Outcome);
  if (EFI_ERROR(Status)) {
    BootServices->FreePool(Table);
  }
  return Status;
}

// The wait for the TCG2 protocol, in pool memory (the driver keeps no writable static data):
// what Publish needs, and the events to close once one of them has fired.
struct WAIT {
  EFI_SYSTEM_TABLE *SystemTable;
  UINTN MaxListSize;
  EFI_EVENT Tcg2Event;
  VOID *Registration;
  EFI_EVENT EndOfDxeEvent;
  EFI_EVENT ReadyToBootEvent;
};

VOID CloseWait(EFI_BOOT_SERVICES *BootServices, WAIT *Wait) {
  EFI_EVENT *Events[] = {&Wait->Tcg2Event, &Wait->EndOfDxeEvent, &Wait->ReadyToBootEvent};
  for (EFI_EVENT *Event : Events) {
    if (*Event != nullptr) {
      BootServices->CloseEvent(*Event);
      *Event = nullptr;
    }
  }
}

// Ends the wait (its events closed, its memory freed) and publishes, measured when Tcg2 is not
// null. Reason names what ended it.
VOID Resume(WAIT *Wait, const CHAR8 *Reason, EFI_TCG2_PROTOCOL *Tcg2) {
  EFI_SYSTEM_TABLE *SystemTable = Wait->SystemTable;
  const UINTN MaxListSize = Wait->MaxListSize;
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  CloseWait(BootServices, Wait);
  BootServices->FreePool(Wait);
  ProbeLine("driver-resumed ");
  ProbeText(Reason);
  ProbeEndLine();
  Publish(SystemTable, MaxListSize, Tcg2);
}

// An interface was installed under the TCG2 protocol: publish, measured, unless it cannot
// measure (then the wait goes on).
VOID EFIAPI OnTcg2(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  WAIT *Wait = static_cast<WAIT *>(Context);
  EFI_TCG2_PROTOCOL *Tcg2 = FindTcg2(Wait->SystemTable->BootServices);
  if (Tcg2 != nullptr) {
    Resume(Wait, "tcg2", Tcg2);
  }
}

// The end of DXE (or, on a platform that does not signal it, the boot) came first: every driver
// that could install the TCG2 protocol has run, so the table is published, measured only if the
// protocol came after all.
VOID EFIAPI OnLastChance(EFI_EVENT Event, VOID *Context) {
  WAIT *Wait = static_cast<WAIT *>(Context);
  Resume(Wait, Event == Wait->EndOfDxeEvent ? "end-of-dxe" : "ready-to-boot",
         FindTcg2(Wait->SystemTable->BootServices));
}

// Waits for the TCG2 protocol: a notification of its installation, and the end of DXE and
// ready-to-boot event groups as the last chance. EFI_SUCCESS when waiting; an error (nothing
// left behind) when the boot services cannot wait, and then the caller publishes at once.
EFI_STATUS StartWait(EFI_SYSTEM_TABLE *SystemTable, UINTN MaxListSize) {
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  if (BootServices->CreateEvent == nullptr || BootServices->CreateEventEx == nullptr ||
      BootServices->CloseEvent == nullptr || BootServices->RegisterProtocolNotify == nullptr ||
      BootServices->AllocatePool == nullptr || BootServices->FreePool == nullptr) {
    return EFI_UNSUPPORTED;
  }
  VOID *Memory = nullptr;
  EFI_STATUS Status = BootServices->AllocatePool(EFI_BOOT_SERVICES_DATA, sizeof(WAIT), &Memory);
  if (EFI_ERROR(Status) || Memory == nullptr) {
    return EFI_ERROR(Status) ? Status : EFI_OUT_OF_RESOURCES;
  }
  WAIT *Wait = static_cast<WAIT *>(Memory);
  ZeroBytes(Wait, sizeof(*Wait));
  Wait->SystemTable = SystemTable;
  Wait->MaxListSize = MaxListSize;
  Status =
      BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTcg2, Wait, &Wait->Tcg2Event);
  if (!EFI_ERROR(Status)) {
    Status = BootServices->RegisterProtocolNotify(&EFI_TCG2_PROTOCOL_GUID, Wait->Tcg2Event,
                                                  &Wait->Registration);
  }
  if (!EFI_ERROR(Status)) {
    Status = BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnLastChance, Wait,
                                         &EFI_END_OF_DXE_EVENT_GROUP_GUID, &Wait->EndOfDxeEvent);
  }
  if (!EFI_ERROR(Status)) {
    Status = BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnLastChance, Wait,
                                         &EFI_EVENT_GROUP_READY_TO_BOOT, &Wait->ReadyToBootEvent);
  }
  if (EFI_ERROR(Status)) {
    CloseWait(BootServices, Wait);
    BootServices->FreePool(Wait);
    return Status;
  }
  ProbeLine("driver-deferred no-tcg2");
  ProbeEndLine();
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS KovDbDriverRun(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                          UINTN MaxListSize) {
  (VOID) ImageHandle;
  ProbeLine("driver-begin");
  ProbeField("version", KOVDB_DRIVER_REPORT_VERSION);
  ProbeField("width", static_cast<UINT32>(sizeof(UINTN) * 8));
  ProbeEndLine();
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    OUTCOME Outcome = {EFI_SUCCESS, FALSE, FALSE, FALSE, 0, "none", 0};
    return Finish(&Outcome, EFI_INVALID_PARAMETER, "system-table", 0);
  }
  EFI_TCG2_PROTOCOL *Tcg2 = FindTcg2(SystemTable->BootServices);
  if (Tcg2 != nullptr) {
    return Publish(SystemTable, MaxListSize, Tcg2);
  }
  // The TCG2 protocol may be installed after this driver runs: the table waits for it. A HOB
  // list with nothing to publish says so at once, and nothing waits.
  OUTCOME Outcome = {EFI_SUCCESS, FALSE, FALSE, FALSE, 0, "none", 0};
  SOURCES Sources;
  EFI_STATUS Status = CheckSources(SystemTable, MaxListSize, &Sources, &Outcome);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (StartWait(SystemTable, MaxListSize) == EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  return Publish(SystemTable, MaxListSize, nullptr);
}
