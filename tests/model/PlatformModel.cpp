#include "tests/model/PlatformModel.h"

#include <cstring>
#include <utility>

namespace kov::model {

namespace {

// 605EA650-C65C-42E1-BA80-91A52AB618C6, the End of PEI Phase PPI of the UEFI PI standard.
constexpr EFI_GUID END_OF_PEI_GUID = {
    0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};

// Low byte first, whatever the host's byte order.
void PutU16(std::vector<UINT8> &Bytes, size_t At, UINT16 Value) {
  Bytes[At] = static_cast<UINT8>(Value);
  Bytes[At + 1] = static_cast<UINT8>(Value >> 8);
}

} // namespace

bool PlatformModel::GATE::Fails() const { return Found && EFI_ERROR(Status); }

// An error from the work itself outranks an injected warning: a warning on an allocation that does
// not fit still gives EFI_OUT_OF_RESOURCES.
EFI_STATUS PlatformModel::GATE::Finish(EFI_STATUS Work) const {
  return Found && Status != EFI_SUCCESS && !EFI_ERROR(Work) ? Status : Work;
}

PlatformModel::PlatformModel(UINT32 TempRamSize, UINT8 PoisonByte)
    : TempBytes((TempRamSize + 7u) & ~7u), EndOffset(PHIT_LENGTH), Poison(PoisonByte) {
  StartHobList();
}

void PlatformModel::Reset() {
  EndOffset = PHIT_LENGTH;
  PoolUsed = 0;
  PoolCapacity = 0xFFFFFFFFu;
  for (unsigned &Count : Calls) {
    Count = 0;
  }
  ClearFaults();
  Ppis.clear();
  Notifies.clear();
  // The PHIT's predicted bytes never change: only the HOBs after it go, their buffers kept.
  constexpr size_t SPARE_LIMIT = 64;
  for (size_t Index = 1; Index < HobList.size() && SpareBytes.size() < SPARE_LIMIT; Index++) {
    if (HobList[Index].Bytes.capacity() != 0) {
      SpareBytes.push_back(std::move(HobList[Index].Bytes));
    }
  }
  HobList.resize(1);
}

void PlatformModel::StartHobList() {
  ModelHob Phit;
  Phit.Type = 0x0001;
  Phit.Length = static_cast<UINT16>(PHIT_LENGTH);
  Phit.Bytes.assign(PHIT_LENGTH, 0);
  Phit.KnownBytes = HOB_HEADER_LENGTH;
  Phit.DataKnown = false;
  PutU16(Phit.Bytes, 0, Phit.Type);
  PutU16(Phit.Bytes, 2, Phit.Length);
  HobList.push_back(std::move(Phit));
}

void PlatformModel::InjectFault(Service Which, unsigned Nth, EFI_STATUS Status) {
  const unsigned Index = static_cast<unsigned>(Which);
  if (Nth == 0 || Index >= static_cast<unsigned>(Service::Count)) {
    return;
  }
  // Stored as an absolute call number: after 3 calls, Nth 2 arms call 5.
  Faults[Index].push_back({Calls[Index] + Nth, Status});
}

void PlatformModel::ClearFaults() {
  for (std::vector<ARMED> &Armed : Faults) {
    Armed.clear();
  }
}

PlatformModel::GATE PlatformModel::Enter(Service Which) {
  const unsigned Index = static_cast<unsigned>(Which);
  // Counted before any fault is looked up, so a call that is made to fail counts too.
  const unsigned Call = ++Calls[Index];
  GATE Gate = {false, EFI_SUCCESS};
  std::vector<ARMED> &Armed = Faults[Index];
  if (Armed.empty()) {
    return Gate;
  }
  // Filtered in place: a fault armed on a service that is seldom called stays armed for the
  // rest of a sequence, and every call would otherwise build a new list.
  size_t Kept = 0;
  for (size_t Slot = 0; Slot < Armed.size(); Slot++) {
    const ARMED Fault = Armed[Slot];
    if (Fault.AtCall == Call && !Gate.Found) {
      Gate = {true, Fault.Status};
    }
    // Faults aimed at this call are dropped whether they fired or not; later ones move down in
    // their order. Kept never passes Slot, so no unread entry is overwritten.
    if (Fault.AtCall > Call) {
      Armed[Kept++] = Fault;
    }
  }
  Armed.resize(Kept);
  return Gate;
}

EFI_STATUS PlatformModel::AppendHob(UINT16 Type, UINT32 Length, size_t *Index, bool DataKnown) {
  if (static_cast<UINT64>(EndOffset) + Length + HOB_HEADER_LENGTH > TempBytes) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Made in place at the list's end (its room is kept from run to run).
  ModelHob &Hob = HobList.emplace_back();
  Hob.Type = Type;
  Hob.Length = static_cast<UINT16>(Length);
  // Bytes that are not predicted are not kept, and a HOB known only by its header keeps none
  // (a pool block: one per allocation, which a sequence makes thousands of).
  Hob.KnownBytes = HOB_HEADER_LENGTH;
  Hob.DataKnown = DataKnown;
  if (DataKnown) {
    if (!SpareBytes.empty()) {
      Hob.Bytes.swap(SpareBytes.back());
      SpareBytes.pop_back();
    }
    Hob.Bytes.assign(Length, Poison);
    std::memset(Hob.Bytes.data(), 0, HOB_HEADER_LENGTH);
    PutU16(Hob.Bytes, 0, Type);
    PutU16(Hob.Bytes, 2, Hob.Length);
  }
  EndOffset += Length;
  if (Index != nullptr) {
    *Index = HobList.size() - 1;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PlatformModel::AllocatePool(UINT32 Size) {
  const GATE Gate = Enter(Service::AllocatePool);
  if (Gate.Fails()) {
    return Gate.Status;
  }
  // Computed in 64 bits, so a Size near the 32-bit maximum cannot wrap to a small length. Size 7
  // gives 22 with the low bits cleared, which is 16.
  const UINT64 Length = (HOB_HEADER_LENGTH + static_cast<UINT64>(Size) + 7) & ~7ull;
  if (Length > MAX_HOB_LENGTH || static_cast<UINT64>(PoolUsed) + Size > PoolCapacity) {
    return Gate.Finish(EFI_OUT_OF_RESOURCES);
  }
  // The pool block's contents are the module's business: not predicted.
  const EFI_STATUS Status =
      AppendHob(HOB_TYPE_MEMORY_POOL, static_cast<UINT32>(Length), nullptr, false);
  if (EFI_ERROR(Status)) {
    return Gate.Finish(Status);
  }
  // Counts the bytes asked for, without header or rounding, and only once the HOB exists, so a
  // refused call uses up no capacity.
  PoolUsed += Size;
  return Gate.Finish(EFI_SUCCESS);
}

EFI_STATUS PlatformModel::CreateHob(UINT16 Type, UINT16 Length, size_t *Index) {
  const GATE Gate = Enter(Service::CreateHob);
  if (Gate.Fails()) {
    return Gate.Status;
  }
  if (Length < HOB_HEADER_LENGTH) {
    return Gate.Finish(EFI_INVALID_PARAMETER);
  }
  // Needs more than 16 bits: 0xFFF9 rounds to 0x10000, which would become 0 in a UINT16 and pass
  // the limit.
  const UINT32 Rounded = (static_cast<UINT32>(Length) + 7u) & ~7u;
  if (Rounded > MAX_HOB_LENGTH) {
    return Gate.Finish(EFI_OUT_OF_RESOURCES);
  }
  return Gate.Finish(AppendHob(Type, Rounded, Index, true));
}

// Models the count and the status alone; the list itself is read through Hobs.
EFI_STATUS PlatformModel::GetHobList() {
  const GATE Gate = Enter(Service::GetHobList);
  if (Gate.Fails()) {
    return Gate.Status;
  }
  return Gate.Finish(EFI_SUCCESS);
}

EFI_STATUS PlatformModel::InstallPpi(const EFI_GUID &Guid, int Interface) {
  const GATE Gate = Enter(Service::InstallPpi);
  if (Gate.Fails()) {
    return Gate.Status;
  }
  // Recorded before the notifications run, so a callback can already locate the PPI.
  Ppis.push_back({Guid, Interface});
  // Notifications registered inside a callback have already seen this PPI.
  const size_t NotifyCount = Notifies.size();
  for (size_t Slot = 0; Slot < NotifyCount; Slot++) {
    if (SameGuid(Notifies[Slot].Guid, Guid)) {
      // Slots are used instead of iterators for the same reason: a callback that registers another
      // notification can move the vector.
      const Callback Notify = Notifies[Slot].Notify; // the records may grow while it runs
      Notify(Interface);
    }
  }
  return Gate.Finish(EFI_SUCCESS);
}

EFI_STATUS PlatformModel::LocatePpi(const EFI_GUID &Guid, unsigned Instance, int *Interface) {
  const GATE Gate = Enter(Service::LocatePpi);
  if (Gate.Fails()) {
    return Gate.Status;
  }
  // Counts matches only, so Instance 0 is the first PPI installed under Guid, whatever was
  // installed in between.
  unsigned Seen = 0;
  for (const PPI_RECORD &Record : Ppis) {
    if (!SameGuid(Record.Guid, Guid)) {
      continue;
    }
    if (Seen == Instance) {
      if (Interface != nullptr) {
        *Interface = Record.Interface;
      }
      return Gate.Finish(EFI_SUCCESS);
    }
    Seen++;
  }
  return Gate.Finish(EFI_NOT_FOUND);
}

EFI_STATUS PlatformModel::NotifyPpi(const EFI_GUID &Guid, Callback Notify) {
  const GATE Gate = Enter(Service::NotifyPpi);
  if (Gate.Fails()) {
    return Gate.Status;
  }
  // Registered before the loop, so a PPI that a callback installs on the same GUID finds this
  // notification.
  Notifies.push_back({Guid, Notify});
  // PPIs installed inside a callback run this notification themselves.
  const size_t PpiCount = Ppis.size();
  for (size_t Slot = 0; Slot < PpiCount; Slot++) {
    if (SameGuid(Ppis[Slot].Guid, Guid)) {
      const int Interface = Ppis[Slot].Interface;
      Notify(Interface);
    }
  }
  return Gate.Finish(EFI_SUCCESS);
}

// Each signal adds another PPI record and runs the callbacks again, so signalling twice gives two
// runs.
EFI_STATUS PlatformModel::SignalEndOfPei() { return InstallPpi(END_OF_PEI_GUID, NULL_INTERFACE); }

} // namespace kov::model
