#include "probe/PlatformProbe.h"

#include "foundation/Cpu.h"
#include "foundation/MemoryPrimitives.h"
#include "foundation/PeiAccess.h"
#include "include/ConfigDatabase.h"
#include "probe/ProbeOutput.h"

namespace {

typedef EFI_STATUS(EFIAPI *FIND_SECTION_DATA)(const EFI_PEI_SERVICES **PeiServices,
                                              UINTN SectionType, EFI_PEI_FILE_HANDLE FileHandle,
                                              VOID **SectionData);

// The probe's state, in pool, so that it moves with temporary RAM. The descriptors lead: a
// callback finds the state from the descriptor the Foundation hands it.
struct PROBE_STATE {
  EFI_PEI_NOTIFY_DESCRIPTOR Notify[2]; // memory discovered, End of PEI
  EFI_PEI_NOTIFY_DESCRIPTOR Retry;     // End of PEI again, when the first call came too early
  UINT32 EndOfPeiCalls;
  BOOLEAN ExpectDatabaseHob; // the board stored blobs, so the database will publish
  UINT32 GuidCount;
  // GuidCount GUIDs follow.
};

EFI_GUID *StateGuids(PROBE_STATE *State) { return reinterpret_cast<EFI_GUID *>(State + 1); }

EFI_STATUS EFIAPI MemoryDiscovered(const EFI_PEI_SERVICES **PeiServices,
                                   const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi);
EFI_STATUS EFIAPI EndOfPei(const EFI_PEI_SERVICES **PeiServices,
                           const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi);

// Reads the database at one point: its PPI's address, the SKU, then each GUID with the size
// protocol (a probe with no room, then a read with exactly the size reported). Returns TRUE
// when at least one blob was read.
BOOLEAN ReportDatabase(const CHAR8 *Point, PROBE_STATE *State) {
  const EFI_PEI_SERVICES **Services = GetPeiServices();
  VOID *Located = nullptr;
  const EFI_STATUS LocateStatus =
      (*Services)->LocatePpi(Services, &CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Located);
  ProbeLine("point ");
  ProbeText(Point);
  ProbeField("ppi", static_cast<UINT32>(reinterpret_cast<UINTN>(Located)));
  ProbeField("locate", static_cast<UINT32>(LocateStatus));
  ProbeField("state", static_cast<UINT32>(reinterpret_cast<UINTN>(State)));
  ProbeEndLine();
  if (EFI_ERROR(LocateStatus) || Located == nullptr) {
    return FALSE;
  }
  CONFIG_DATABASE_PPI *Database = static_cast<CONFIG_DATABASE_PPI *>(Located);

  UINT32 SkuValue = 0;
  EFI_GUID SkuGuid = {};
  CHAR8 SkuName[SKU_NAME_SIZE] = {};
  const EFI_STATUS SkuStatus = Database->GetSkuInfo(Database, &SkuValue, &SkuGuid, SkuName);
  UINTN NameLength = 0;
  while (NameLength < SKU_NAME_SIZE && SkuName[NameLength] != '\0') {
    ++NameLength;
  }
  ProbeLine("sku ");
  ProbeText(Point);
  ProbeField("status", static_cast<UINT32>(SkuStatus));
  ProbeField("value", SkuValue);
  ProbeBytes("guid", &SkuGuid, sizeof(SkuGuid));
  ProbeBytes("name", SkuName, NameLength);
  ProbeEndLine();

  BOOLEAN AnyRead = FALSE;
  EFI_GUID *Guids = StateGuids(State);
  for (UINT32 Index = 0; Index < State->GuidCount; ++Index) {
    UINT8 NoRoom = 0;
    UINT32 Size = 0;
    const EFI_STATUS ProbeStatus = Database->GetData(Database, &Guids[Index], &NoRoom, &Size);
    const UINT32 Reported = Size;
    EFI_STATUS ReadStatus = EFI_NOT_FOUND;
    VOID *Buffer = nullptr;
    if (ProbeStatus == EFI_NOT_FOUND && Reported != 0) {
      Buffer = AllocPool(Reported);
      ReadStatus = Buffer == nullptr ? EFI_OUT_OF_RESOURCES
                                     : Database->GetData(Database, &Guids[Index], Buffer, &Size);
    }
    ProbeLine("blob ");
    ProbeText(Point);
    ProbeField("index", Index);
    ProbeBytes("guid", &Guids[Index], sizeof(EFI_GUID));
    ProbeField("probe", static_cast<UINT32>(ProbeStatus));
    ProbeField("size", Reported);
    ProbeField("read", static_cast<UINT32>(ReadStatus));
    ProbeField("readsize", Size);
    if (ReadStatus == EFI_SUCCESS) {
      ProbeBytes("data", Buffer, Size);
      AnyRead = TRUE;
    }
    ProbeEndLine();
  }
  return AnyRead;
}

// Writes the HOB list from the PHIT through the end marker, 32 bytes a line.
VOID ReportHobList(VOID) {
  const UINT8 *Start = static_cast<const UINT8 *>(GetHobListStart());
  UINT32 Size = 0;
  if (Start != nullptr) {
    // Lengths are trusted only while they are whole headers; the walk stops at the end
    // marker, at a length below a header, or after 1 MiB.
    const UINT8 *Hob = Start;
    while (Size < 0x100000) {
      const EFI_HOB_GENERIC_HEADER *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
      if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
          Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
        Size += sizeof(EFI_HOB_GENERIC_HEADER);
        break;
      }
      Size += Header->HobLength;
      Hob += Header->HobLength;
    }
  }
  ProbeLine("hobs");
  ProbeField("base", static_cast<UINT32>(reinterpret_cast<UINTN>(Start)));
  ProbeField("size", Size);
  ProbeEndLine();
  for (UINT32 Offset = 0; Offset < Size; Offset += 32) {
    const UINT32 Count = Size - Offset < 32 ? Size - Offset : 32;
    ProbeLine("hob");
    ProbeField("offset", Offset);
    ProbeBytes("data", Start + Offset, Count);
    ProbeEndLine();
  }
}

PROBE_STATE *StateOf(const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, UINTN Offset) {
  return reinterpret_cast<PROBE_STATE *>(
      reinterpret_cast<UINTN>(const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(Descriptor)) - Offset);
}

EFI_STATUS EFIAPI MemoryDiscovered(const EFI_PEI_SERVICES **PeiServices,
                                   const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  (void)PeiServices;
  (void)Ppi;
  PROBE_STATE *State = StateOf(Descriptor, offsetof(PROBE_STATE, Notify));
  State->ExpectDatabaseHob = ReportDatabase("after", State);
  return EFI_SUCCESS;
}

VOID HandleEndOfPei(PROBE_STATE *State) {
  ++State->EndOfPeiCalls;
  const BOOLEAN Published = FindNextGuidHob(&DATABASE_HOB_GUID, GetHobListStart()) != nullptr;
  ProbeLine("end-of-pei");
  ProbeField("call", State->EndOfPeiCalls);
  ProbeField("database-hob", Published ? 1u : 0u);
  ProbeEndLine();
  // Nobody orders the callbacks of one notification. When the database has not published yet
  // (its callback comes after this one), this callback registers again, once, and reports
  // from there: a Foundation that runs callbacks in registration order runs the new one after
  // the database's.
  if (!Published && State->ExpectDatabaseHob && State->EndOfPeiCalls == 1) {
    const EFI_PEI_SERVICES **Services = GetPeiServices();
    const EFI_STATUS Status = (*Services)->NotifyPpi(Services, &State->Retry);
    ProbeLine("end-of-pei-retry");
    ProbeField("status", static_cast<UINT32>(Status));
    ProbeEndLine();
    if (!EFI_ERROR(Status)) {
      return;
    }
  }
  if (State->EndOfPeiCalls > 2) {
    return;
  }
  ReportHobList();
  ProbeLine("end");
  ProbeEndLine();
  State->EndOfPeiCalls = 3;
}

EFI_STATUS EFIAPI EndOfPei(const EFI_PEI_SERVICES **PeiServices,
                           const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  (void)PeiServices;
  (void)Ppi;
  HandleEndOfPei(StateOf(Descriptor, offsetof(PROBE_STATE, Notify) + sizeof(EFI_PEI_NOTIFY_DESCRIPTOR)));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EndOfPeiRetry(const EFI_PEI_SERVICES **PeiServices,
                                const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  (void)PeiServices;
  (void)Ppi;
  HandleEndOfPei(StateOf(Descriptor, offsetof(PROBE_STATE, Retry)));
  return EFI_SUCCESS;
}

} // namespace

extern "C" EFI_STATUS EFIAPI PlatformProbeEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                const EFI_PEI_SERVICES **PeiServices) {
  IA32_DESCRIPTOR Idtr;
  CpuReadIdtr(&Idtr);
  const UINTN IdtBase = static_cast<UINTN>(Idtr.Base);
  const UINTN BelowIdt = *reinterpret_cast<const UINTN *>(IdtBase - sizeof(UINTN));
  ProbeLine("begin");
  ProbeField("version", 1);
  ProbeEndLine();
  ProbeLine("entry");
  ProbeField("services", static_cast<UINT32>(reinterpret_cast<UINTN>(PeiServices)));
  ProbeField("idt", static_cast<UINT32>(IdtBase));
  ProbeField("below-idt", static_cast<UINT32>(BelowIdt));
  ProbeField("file", static_cast<UINT32>(reinterpret_cast<UINTN>(FileHandle)));
  ProbeEndLine();

  // The GUIDs to read back: the RAW section's count, checked against the section's size.
  const EFI_PEI_SERVICES **Services = GetPeiServices();
  FIND_SECTION_DATA FindSectionData = reinterpret_cast<FIND_SECTION_DATA>((*Services)->FfsFindSectionData);
  VOID *Section = nullptr;
  EFI_STATUS Status = FindSectionData(Services, PLATFORM_PROBE_RAW_SECTION, FileHandle, &Section);
  UINT32 Count = 0;
  if (!EFI_ERROR(Status) && Section != nullptr) {
    const UINT8 *Header = static_cast<const UINT8 *>(Section) - 4;
    const UINT32 SectionSize = static_cast<UINT32>(Header[0]) |
                               (static_cast<UINT32>(Header[1]) << 8) |
                               (static_cast<UINT32>(Header[2]) << 16);
    CopyBytes(&Count, Section, sizeof(Count));
    if (SectionSize < 8 || Count > PLATFORM_PROBE_MAX_GUIDS ||
        Count * sizeof(EFI_GUID) > SectionSize - 8) {
      Status = EFI_VOLUME_CORRUPTED;
    }
  } else if (!EFI_ERROR(Status)) {
    Status = EFI_NOT_FOUND;
  }
  ProbeLine("guids");
  ProbeField("status", static_cast<UINT32>(Status));
  ProbeField("count", EFI_ERROR(Status) ? 0 : Count);
  ProbeEndLine();
  if (EFI_ERROR(Status)) {
    return EFI_VOLUME_CORRUPTED;
  }

  PROBE_STATE *State = static_cast<PROBE_STATE *>(
      AllocZeroPool(sizeof(PROBE_STATE) + Count * sizeof(EFI_GUID)));
  if (State == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  State->Notify[0].Flags = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK;
  State->Notify[0].Guid = &EFI_PEI_MEMORY_DISCOVERED_PPI_GUID;
  State->Notify[0].Notify = MemoryDiscovered;
  State->Notify[1].Flags =
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  State->Notify[1].Guid = &EFI_END_OF_PEI_PHASE_PPI_GUID;
  State->Notify[1].Notify = EndOfPei;
  State->Retry.Flags =
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  State->Retry.Guid = &EFI_END_OF_PEI_PHASE_PPI_GUID;
  State->Retry.Notify = EndOfPeiRetry;
  State->GuidCount = Count;
  CopyBytes(StateGuids(State), static_cast<const UINT8 *>(Section) + 4, Count * sizeof(EFI_GUID));

  State->ExpectDatabaseHob = ReportDatabase("before", State);

  Services = GetPeiServices();
  Status = (*Services)->NotifyPpi(Services, State->Notify);
  ProbeLine("notify");
  ProbeField("status", static_cast<UINT32>(Status));
  ProbeEndLine();
  return Status;
}
