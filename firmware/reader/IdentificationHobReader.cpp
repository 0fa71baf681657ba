/*
 * Checks a board identity record and gives names to its source and reason codes. ReadBoardIdentity
 * copies the bytes into an aligned local record, lets FirstFault test it field by field, and hands
 * it out only when every field passes. The name functions are separate lookups that keep no state.
 */
#include "firmware/reader/IdentificationHobReader.h"

#include "firmware/foundation/MemoryPrimitives.h"

namespace {

// TRUE when the name holds a NUL and nothing but zeros after the first.
BOOLEAN NameWellFormed(const CHAR8 *Name) {
  UINTN Length = 0;
  while (Length < BOARD_DATA_SKU_NAME_SIZE && Name[Length] != '\0') {
    ++Length;
  }
  // A name that fills the whole array has no NUL and is refused before the tail is looked at.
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
  // Version is tested first, so a record of another version is reported as such, whatever its
  // other fields hold.
  if (Read->Version != BOARD_IDENTITY_VERSION) {
    return offsetof(BOARD_IDENTITY, Version);
  }
  if (Read->Source >= BOARD_ID_SOURCE_COUNT) {
    return offsetof(BOARD_IDENTITY, Source);
  }
  // A single unknown bit is enough to refuse the record.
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
  // Clearing first means that every later failure leaves an all-zero record. Data must therefore
  // not overlap *Identity, or the input would be erased before it is read.
  ZeroBytes(Identity, sizeof(*Identity));
  UINTN Fault = 0;
  EFI_STATUS Status = EFI_VOLUME_CORRUPTED;
  BOARD_IDENTITY Read;
  // Extra bytes after the record are ignored. Too few keep the initial values: fault offset 0 and
  // EFI_VOLUME_CORRUPTED.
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
  // Written only on failure; after success the caller's variable is unchanged.
  if (FaultOffset != nullptr) {
    *FaultOffset = Fault;
  }
  return Status;
}

// Switches rather than tables of pointers: the image then holds no address to relocate.
const CHAR8 *IdentitySourceName(UINT32 Source) {
  switch (Source) {
  case BOARD_ID_SOURCE_FIXED:
    return "fixed";
  case BOARD_ID_SOURCE_IO:
    return "io";
  case BOARD_ID_SOURCE_CMOS:
    return "cmos";
  case BOARD_ID_SOURCE_PCI:
    return "pci";
  case BOARD_ID_SOURCE_FW_CFG:
    return "fw-cfg";
  // An unknown code gives null, so test the result before printing it.
  default:
    return nullptr;
  }
}

const CHAR8 *IdentityReasonName(UINT32 Reason) {
  switch (Reason) {
  case BOARD_IDENTITY_MATCHED:
    return "matched";
  case BOARD_IDENTITY_FALLBACK:
    return "fallback";
  case BOARD_IDENTITY_NO_MATCH:
    return "no-match";
  case BOARD_IDENTITY_NO_ID:
    return "no-id";
  default:
    return nullptr;
  }
}
