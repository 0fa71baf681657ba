#include "firmware/reader/IdentificationHobReader.h"

#include "firmware/foundation/MemoryPrimitives.h"

namespace {

// Indexed by BOARD_ID_SOURCE_* and by reason.
constexpr const CHAR8 *SOURCE_NAMES[BOARD_ID_SOURCE_COUNT] = {"fixed", "io", "cmos", "pci",
                                                              "fw-cfg"};
constexpr const CHAR8 *REASON_NAMES[BOARD_IDENTITY_REASON_COUNT] = {"matched", "fallback",
                                                                    "no-match", "no-id"};

static_assert(BOARD_ID_SOURCE_FIXED == 0 && BOARD_ID_SOURCE_IO == 1 && BOARD_ID_SOURCE_CMOS == 2 &&
                  BOARD_ID_SOURCE_PCI == 3 && BOARD_ID_SOURCE_FW_CFG == 4,
              "SOURCE_NAMES");
static_assert(BOARD_IDENTITY_MATCHED == 0 && BOARD_IDENTITY_FALLBACK == 1 &&
                  BOARD_IDENTITY_NO_MATCH == 2 && BOARD_IDENTITY_NO_ID == 3,
              "REASON_NAMES");

// TRUE when the name holds a NUL and nothing but zeros after the first.
BOOLEAN NameWellFormed(const CHAR8 *Name) {
  UINTN Length = 0;
  while (Length < BOARD_DATA_SKU_NAME_SIZE && Name[Length] != '\0') {
    ++Length;
  }
  if (Length == BOARD_DATA_SKU_NAME_SIZE) {
    return FALSE;
  }
  for (UINTN Index = Length; Index < BOARD_DATA_SKU_NAME_SIZE; ++Index) {
    if (Name[Index] != '\0') {
      return FALSE;
    }
  }
  return TRUE;
}

// The offset of the first field of Read that is refused, or sizeof(BOARD_IDENTITY) for none.
UINTN FirstFault(const BOARD_IDENTITY *Read) {
  if (Read->Version != BOARD_IDENTITY_VERSION) {
    return offsetof(BOARD_IDENTITY, Version);
  }
  if (Read->Source >= BOARD_ID_SOURCE_COUNT) {
    return offsetof(BOARD_IDENTITY, Source);
  }
  if ((Read->Flags & ~BOARD_IDENTITY_KNOWN_FLAGS) != 0) {
    return offsetof(BOARD_IDENTITY, Flags);
  }
  if (Read->Reason >= BOARD_IDENTITY_REASON_COUNT) {
    return offsetof(BOARD_IDENTITY, Reason);
  }
  if (!NameWellFormed(Read->SkuName)) {
    return offsetof(BOARD_IDENTITY, SkuName);
  }
  return sizeof(BOARD_IDENTITY);
}

} // namespace

EFI_STATUS ReadBoardIdentity(const VOID *Data, UINTN Size, BOARD_IDENTITY *Identity,
                             UINTN *FaultOffset) {
  if (Data == nullptr || Identity == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ZeroBytes(Identity, sizeof(*Identity));
  UINTN Fault = 0;
  EFI_STATUS Status = EFI_VOLUME_CORRUPTED;
  BOARD_IDENTITY Read;
  if (Size >= sizeof(BOARD_IDENTITY)) {
    CopyBytes(&Read, Data, sizeof(Read));
    Fault = FirstFault(&Read);
    if (Fault == sizeof(BOARD_IDENTITY)) {
      CopyBytes(Identity, &Read, sizeof(Read));
      return EFI_SUCCESS;
    }
    if (Fault == offsetof(BOARD_IDENTITY, Version)) {
      Status = EFI_UNSUPPORTED;
    }
  }
  if (FaultOffset != nullptr) {
    *FaultOffset = Fault;
  }
  return Status;
}

const CHAR8 *IdentitySourceName(UINT32 Source) {
  return Source < BOARD_ID_SOURCE_COUNT ? SOURCE_NAMES[Source] : nullptr;
}

const CHAR8 *IdentityReasonName(UINT32 Reason) {
  return Reason < BOARD_IDENTITY_REASON_COUNT ? REASON_NAMES[Reason] : nullptr;
}
