#include "firmware/probe/PlatformProbe.h"

#include "firmware/foundation/Cpu.h"
#include "firmware/foundation/MemoryPrimitives.h"
#include "firmware/foundation/PeiAccess.h"
#include "firmware/include/ConfigDatabase.h"
#include "firmware/probe/ProbeOutput.h"

namespace {

// A notification on one blob GUID, each registered alone so that its callback finds the state
// by the offset it keeps (the state lies StateOffset bytes before the descriptor).
struct PROBE_BLOB_NOTIFY {
  EFI_PEI_NOTIFY_DESCRIPTOR Descriptor;
  UINT32 StateOffset;
};

// The probe's state, in pool, so that it moves with temporary RAM. The descriptors lead: a
// callback finds the state from the descriptor the Foundation hands it.
struct PROBE_STATE {
  EFI_PEI_NOTIFY_DESCRIPTOR Early[2]; // memory discovered, End of PEI (before the database's)
  EFI_PEI_NOTIFY_DESCRIPTOR Late;     // End of PEI again (after the database's)
  UINT32 EndOfPeiRegistered;          // the probe's End of PEI callbacks registered
  UINT32 EndOfPeiCalls;
  BOOLEAN Reported; // the HOB list has been written
  UINT32 GuidCount;
  UINT32 BlobCount; // blob PPIs the board installs: the notifications to wait for
  UINT32 BlobsSeen;
  // GuidCount GUIDs follow, then GuidCount PROBE_BLOB_NOTIFY.
};

EFI_GUID *StateGuids(PROBE_STATE *State) {
  return reinterpret_cast<EFI_GUID *>(State + 1);
}

PROBE_BLOB_NOTIFY *StateBlobNotifies(PROBE_STATE *State) {
  return reinterpret_cast<PROBE_BLOB_NOTIFY *>(StateGuids(State) + State->GuidCount);
}

// Reads the database at one point: its PPI's address, the SKU, then each GUID with the size
// protocol (a probe with no room, then a read with exactly the size reported).
VOID ReportDatabase(const CHAR8 *Point, PROBE_STATE *State) {
  const EFI_PEI_SERVICES **Services = GetPeiServices();
  CONFIG_DATABASE_PPI *Located = nullptr;
  const EFI_STATUS LocateStatus = LocateConfigDatabasePpi(Services, &Located);
  ProbeLine("point ");
  ProbeText(Point);
  ProbeField("ppi", static_cast<UINT32>(reinterpret_cast<UINTN>(Located)));
  ProbeField("locate", static_cast<UINT32>(LocateStatus));
  ProbeField("state", static_cast<UINT32>(reinterpret_cast<UINTN>(State)));
  ProbeField("tsc", static_cast<UINT32>(CpuReadTimeStampCounter()));
  ProbeEndLine();
  if (EFI_ERROR(LocateStatus) || Located == nullptr) {
    return;
  }
  CONFIG_DATABASE_PPI *Database = Located;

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
    }
    ProbeEndLine();
  }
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
  ReportDatabase("after", StateOf(Descriptor, offsetof(PROBE_STATE, Early)));
  return EFI_SUCCESS;
}

VOID HandleEndOfPei(PROBE_STATE *State, const CHAR8 *Which) {
  ++State->EndOfPeiCalls;
  const BOOLEAN Published = FindNextGuidHob(&DATABASE_HOB_GUID, GetHobListStart()) != nullptr;
  ProbeLine("end-of-pei ");
  ProbeText(Which);
  ProbeField("call", State->EndOfPeiCalls);
  ProbeField("registered", State->EndOfPeiRegistered);
  ProbeField("database-hob", Published ? 1u : 0u);
  ProbeEndLine();
  if (State->Reported || (!Published && State->EndOfPeiCalls < State->EndOfPeiRegistered)) {
    return;
  }
  State->Reported = TRUE;
  ReportHobList();
  ProbeLine("end");
  ProbeEndLine();
}

EFI_STATUS EFIAPI EndOfPeiEarly(const EFI_PEI_SERVICES **PeiServices,
                                const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  (void)PeiServices;
  (void)Ppi;
  HandleEndOfPei(
      StateOf(Descriptor, offsetof(PROBE_STATE, Early) + sizeof(EFI_PEI_NOTIFY_DESCRIPTOR)),
      "early");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EndOfPeiLate(const EFI_PEI_SERVICES **PeiServices,
                               const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  (void)PeiServices;
  (void)Ppi;
  HandleEndOfPei(StateOf(Descriptor, offsetof(PROBE_STATE, Late)), "late");
  return EFI_SUCCESS;
}

// A blob PPI was installed. When the last of the board's blobs is in, the probe reads the
// database back and registers its second End of PEI callback, after the database's own.
EFI_STATUS EFIAPI BlobStored(const EFI_PEI_SERVICES **PeiServices,
                             const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  (void)PeiServices;
  (void)Ppi;
  const PROBE_BLOB_NOTIFY *Notify = reinterpret_cast<const PROBE_BLOB_NOTIFY *>(Descriptor);
  PROBE_STATE *State = StateOf(Descriptor, Notify->StateOffset);
  ++State->BlobsSeen;
  if (State->BlobsSeen != State->BlobCount) {
    return EFI_SUCCESS;
  }
  ReportDatabase("before", State);
  const EFI_PEI_SERVICES **Services = GetPeiServices();
  const EFI_STATUS Status = (*Services)->NotifyPpi(Services, &State->Late);
  State->EndOfPeiRegistered += EFI_ERROR(Status) ? 0 : 1;
  ProbeLine("notify late");
  ProbeField("status", static_cast<UINT32>(Status));
  ProbeEndLine();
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

  // The GUIDs to read back: the RAW section's counts, checked against the section's size.
  VOID *Section = nullptr;
  EFI_STATUS Status = FindSectionData(PLATFORM_PROBE_RAW_SECTION, FileHandle, &Section);
  UINT32 Counts[2] = {0, 0};
  if (!EFI_ERROR(Status) && Section != nullptr) {
    const UINT8 *Header = static_cast<const UINT8 *>(Section) - 4;
    const UINT32 SectionSize = static_cast<UINT32>(Header[0]) |
                               (static_cast<UINT32>(Header[1]) << 8) |
                               (static_cast<UINT32>(Header[2]) << 16);
    if (SectionSize >= 12) {
      CopyBytes(Counts, Section, sizeof(Counts));
    }
    if (SectionSize < 12 || Counts[0] > PLATFORM_PROBE_MAX_GUIDS ||
        Counts[0] * sizeof(EFI_GUID) > SectionSize - 12 || Counts[1] < Counts[0]) {
      Status = EFI_VOLUME_CORRUPTED;
    }
  } else if (!EFI_ERROR(Status)) {
    Status = EFI_NOT_FOUND;
  }
  ProbeLine("guids");
  ProbeField("status", static_cast<UINT32>(Status));
  ProbeField("count", EFI_ERROR(Status) ? 0 : Counts[0]);
  ProbeField("blobs", EFI_ERROR(Status) ? 0 : Counts[1]);
  ProbeEndLine();
  if (EFI_ERROR(Status)) {
    return EFI_VOLUME_CORRUPTED;
  }
  const UINT32 Count = Counts[0];

  PROBE_STATE *State = static_cast<PROBE_STATE *>(
      AllocZeroPool(sizeof(PROBE_STATE) + Count * (sizeof(EFI_GUID) + sizeof(PROBE_BLOB_NOTIFY))));
  if (State == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  State->Early[0].Flags = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK;
  State->Early[0].Guid = &EFI_PEI_MEMORY_DISCOVERED_PPI_GUID;
  State->Early[0].Notify = MemoryDiscovered;
  State->Early[1].Flags =
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  State->Early[1].Guid = &EFI_END_OF_PEI_PHASE_PPI_GUID;
  State->Early[1].Notify = EndOfPeiEarly;
  State->Late = State->Early[1];
  State->Late.Notify = EndOfPeiLate;
  State->GuidCount = Count;
  State->BlobCount = Counts[1];
  CopyBytes(StateGuids(State), static_cast<const UINT8 *>(Section) + 8, Count * sizeof(EFI_GUID));

  const EFI_PEI_SERVICES **Services = GetPeiServices();
  Status = (*Services)->NotifyPpi(Services, State->Early);
  State->EndOfPeiRegistered = EFI_ERROR(Status) ? 0 : 1;
  // The blob notifications name GUIDs in the probe's own file, which does not move with
  // temporary RAM (the Foundation keeps the GUID pointers it is given).
  const EFI_GUID *FileGuids =
      reinterpret_cast<const EFI_GUID *>(static_cast<const UINT8 *>(Section) + 8);
  PROBE_BLOB_NOTIFY *Notifies = StateBlobNotifies(State);
  for (UINT32 Index = 0; Index < Count && !EFI_ERROR(Status); ++Index) {
    Notifies[Index].Descriptor.Flags =
        EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    Notifies[Index].Descriptor.Guid = &FileGuids[Index];
    Notifies[Index].Descriptor.Notify = BlobStored;
    Notifies[Index].StateOffset = static_cast<UINT32>(reinterpret_cast<UINTN>(&Notifies[Index]) -
                                                      reinterpret_cast<UINTN>(State));
    Services = GetPeiServices();
    Status = (*Services)->NotifyPpi(Services, &Notifies[Index].Descriptor);
  }
  ProbeLine("notify early");
  ProbeField("status", static_cast<UINT32>(Status));
  ProbeField("tsc", static_cast<UINT32>(CpuReadTimeStampCounter()));
  ProbeEndLine();
  return Status;
}
