/*
 * Walks a HOB list and decodes the database block inside one of its GUID HOBs, without trusting a
 * length or offset before checking it. GetHobAt holds the list checks, and both GetNextHob and
 * FindGuidHobInList go through it. FindDatabaseBlock joins the two halves: it finds the HOB and
 * hands its data to ValidateDatabaseBlock, whose view the item functions then take. ReadItem is
 * the single place where descriptors are decoded, during validation and again at each lookup. The
 * views point into the caller's bytes, which must outlive them.
 */
#include "firmware/reader/DatabaseHobReader.h"

#include "firmware/foundation/MemoryPrimitives.h"

namespace {

constexpr UINTN GENERIC_HEADER_SIZE = sizeof(EFI_HOB_GENERIC_HEADER);
constexpr UINTN GUID_HOB_HEADER_SIZE = sizeof(EFI_HOB_GUID_TYPE);
constexpr UINT32 HEADER_SIZE = sizeof(DATABASE_HOB_HEADER);
constexpr UINT32 DESCRIPTOR_SIZE = sizeof(DATABASE_HOB_ITEM);

// Little-endian fields read byte by byte: the caller's bytes have no alignment guarantee.
UINT16 ReadUint16(const UINT8 *Bytes) {
  return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8));
}

UINT32 ReadUint32(const UINT8 *Bytes) {
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) |
         (static_cast<UINT32>(Bytes[2]) << 16) | (static_cast<UINT32>(Bytes[3]) << 24);
}

VOID ReadGuid(const UINT8 *Bytes, EFI_GUID *Guid) {
  CopyBytes(Guid, Bytes, sizeof(EFI_GUID));
}

// TRUE when [Offset, Offset + Size) lies inside [0, Limit), without forming Offset + Size.
BOOLEAN RangeInside(UINT32 Offset, UINT32 Size, UINT32 Limit) {
  // With Offset 100, Size 0xFFFFFFF0 and Limit 200, the sum would wrap to 84 and seem to fit; here
  // Size is compared with 100 and refused.
  return Offset <= Limit && Size <= Limit - Offset;
}

// Where the descriptors end and the data area begins; the caller has checked that the
// descriptors fit, so the product cannot wrap.
UINT32 DataAreaStart(UINT32 ItemCount) {
  return HEADER_SIZE + DESCRIPTOR_SIZE * ItemCount;
}

// TRUE when ItemCount descriptors fit after the header inside TotalSize.
BOOLEAN DescriptorsFit(UINT32 ItemCount, UINT32 TotalSize) {
  // Without this test the subtraction below would wrap for a TotalSize under 68 and let a huge
  // count through.
  if (TotalSize < HEADER_SIZE) {
    return FALSE;
  }
  // Dividing the room avoids multiplying an unchecked count. The division rounds down, so a
  // partial descriptor at the end does not count.
  return ItemCount <= (TotalSize - HEADER_SIZE) / DESCRIPTOR_SIZE;
}

// Reads and checks the descriptor at Index of a block of TotalSize bytes that holds
// ItemCount descriptors.
EFI_STATUS ReadItem(const UINT8 *Block, UINT32 TotalSize, UINT32 ItemCount, UINT32 Index,
                    DATABASE_ITEM_VIEW *Item) {
  // The descriptor is read before any check made here, so the caller must already know that Index
  // is below ItemCount and that the descriptors fit.
  const UINT8 *Descriptor = Block + HEADER_SIZE + DESCRIPTOR_SIZE * Index;
  const UINT32 OffsetLow = ReadUint32(Descriptor + offsetof(DATABASE_HOB_ITEM, DataOffset));
  const UINT32 OffsetHigh = ReadUint32(Descriptor + offsetof(DATABASE_HOB_ITEM, DataOffset) + 4);
  const UINT32 DataSize = ReadUint32(Descriptor + offsetof(DATABASE_HOB_ITEM, DataSize));
  // The size needs its own test against 0: an empty item at an offset equal to TotalSize would
  // pass RangeInside. The lower bound keeps item data from overlapping the header or the
  // descriptors.
  if (OffsetHigh != 0 || DataSize == 0 || OffsetLow < DataAreaStart(ItemCount) ||
      !RangeInside(OffsetLow, DataSize, TotalSize)) {
    return EFI_VOLUME_CORRUPTED;
  }
  // Filled locally and copied out at the end, so a refused descriptor leaves *Item as it was.
  DATABASE_ITEM_VIEW Local;
  Local.Index = Index;
  Local.Signature = ReadUint32(Descriptor + offsetof(DATABASE_HOB_ITEM, Signature));
  Local.Version = ReadUint32(Descriptor + offsetof(DATABASE_HOB_ITEM, Version));
  ReadGuid(Descriptor + offsetof(DATABASE_HOB_ITEM, DataGuid), &Local.DataGuid);
  Local.DataOffset = OffsetLow;
  Local.DataSize = DataSize;
  Local.Data = Block + OffsetLow;
  CopyBytes(Item, &Local, sizeof(Local));
  return EFI_SUCCESS;
}

// The checks GetDatabaseItem repeats on a view it is handed.
BOOLEAN ViewIsSound(const DATABASE_BLOCK_VIEW *View) {
  // BlockSize and Block are taken from the view as given; only the fields that follow from them
  // are compared. Callers test Block for null first.
  return View->TotalSize <= View->BlockSize && View->ItemCount != 0 &&
         DescriptorsFit(View->ItemCount, View->TotalSize);
}

} // namespace

EFI_STATUS GetHobAt(const VOID *List, UINTN ListSize, UINTN Offset, HOB_VIEW *Hob) {
  if (List == nullptr || Hob == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Offset is compared first so that the subtraction cannot wrap. With a list of 100 bytes, offset
  // 92 leaves exactly the 8 header bytes and passes, while 93 fails.
  if (Offset > ListSize || ListSize - Offset < GENERIC_HEADER_SIZE) {
    return EFI_VOLUME_CORRUPTED;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(List) + Offset;
  const UINT16 HobType = ReadUint16(Bytes + offsetof(EFI_HOB_GENERIC_HEADER, HobType));
  const UINT16 HobLength = ReadUint16(Bytes + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
  // The end marker's length is not checked because nothing is ever reached through it: GetNextHob
  // stops at this type.
  if (HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    // A length of 0 would make the walk return to the same HOB forever.
    if (HobLength < GENERIC_HEADER_SIZE) {
      return EFI_VOLUME_CORRUPTED;
    }
    // Callers read the name, and subtract the 24-byte header from HobLength, relying on this
    // minimum.
    if (HobType == EFI_HOB_TYPE_GUID_EXTENSION && HobLength < GUID_HOB_HEADER_SIZE) {
      return EFI_VOLUME_CORRUPTED;
    }
    if (HobLength > ListSize - Offset) {
      return EFI_VOLUME_CORRUPTED;
    }
  }
  Hob->Offset = Offset;
  Hob->HobType = HobType;
  Hob->HobLength = HobLength;
  Hob->Hob = Bytes;
  return EFI_SUCCESS;
}

EFI_STATUS GetNextHob(const VOID *List, UINTN ListSize, const HOB_VIEW *Current, HOB_VIEW *Next) {
  if (List == nullptr || Next == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Current == nullptr) {
    return GetHobAt(List, ListSize, 0, Next);
  }
  // Only Current's offset is used; its type and length are read again from the list. Next is
  // written last, so Current and Next may be the same object, as in FindGuidHobInList's loop.
  HOB_VIEW Checked;
  const EFI_STATUS Status = GetHobAt(List, ListSize, Current->Offset, &Checked);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Checked.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
    return EFI_NOT_FOUND;
  }
  // GetHobAt has checked that the HOB lies inside the list, so this sum cannot wrap.
  return GetHobAt(List, ListSize, Checked.Offset + Checked.HobLength, Next);
}

EFI_STATUS FindGuidHobInList(const VOID *List, UINTN ListSize, const EFI_GUID *Guid,
                             const HOB_VIEW *After, HOB_VIEW *Found) {
  if (List == nullptr || Guid == nullptr || Found == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN StartAfter = 0;
  BOOLEAN HaveStart = FALSE;
  if (After != nullptr) {
    HOB_VIEW Checked;
    const EFI_STATUS Status = GetHobAt(List, ListSize, After->Offset, &Checked);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // After counts by its offset alone: with matches at offsets 56 and 120, an After at 56 gives
    // the one at 120.
    StartAfter = Checked.Offset;
    HaveStart = TRUE;
  }

  // Every step moves forward by at least 8 bytes inside the list, so the walk ends.
  HOB_VIEW Hob;
  HOB_VIEW Match = {0, 0, 0, nullptr};
  BOOLEAN HaveMatch = FALSE;
  EFI_STATUS Status = GetNextHob(List, ListSize, nullptr, &Hob);
  while (!EFI_ERROR(Status) && Hob.HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    // HaveStart is needed beside the offset: without it, StartAfter's 0 would exclude a match at
    // the very start of the list. Once a match is held, the loop goes on only to check the
    // remaining HOBs.
    if (!HaveMatch && Hob.HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        (!HaveStart || Hob.Offset > StartAfter)) {
      EFI_GUID Name;
      ReadGuid(Hob.Hob + offsetof(EFI_HOB_GUID_TYPE, Name), &Name);
      if (GuidEquals(&Name, Guid)) {
        Match = Hob;
        HaveMatch = TRUE;
      }
    }
    Status = GetNextHob(List, ListSize, &Hob, &Hob);
  }
  // A fault takes precedence over a match already held.
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!HaveMatch) {
    return EFI_NOT_FOUND;
  }
  CopyBytes(Found, &Match, sizeof(Match));
  return EFI_SUCCESS;
}

EFI_STATUS ValidateDatabaseBlock(const VOID *Block, UINTN BlockSize, DATABASE_BLOCK_VIEW *View) {
  if (Block == nullptr || View == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (BlockSize < HEADER_SIZE) {
    return EFI_VOLUME_CORRUPTED;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Block);
  if (ReadUint32(Bytes + offsetof(DATABASE_HOB_HEADER, Signature)) != DATABASE_HOB_SIGNATURE) {
    return EFI_VOLUME_CORRUPTED;
  }
  EFI_GUID HobGuid;
  ReadGuid(Bytes + offsetof(DATABASE_HOB_HEADER, HobGuid), &HobGuid);
  if (!GuidEquals(&HobGuid, &DATABASE_HOB_GUID)) {
    return EFI_VOLUME_CORRUPTED;
  }
  // Tested after the signature and GUID, so EFI_UNSUPPORTED is given only for a block that carries
  // both, and before the fields whose meaning depends on the version.
  if (ReadUint32(Bytes + offsetof(DATABASE_HOB_HEADER, Version)) != DATABASE_HOB_VERSION) {
    return EFI_UNSUPPORTED;
  }

  // Where UINTN is wider than 32 bits, the kept low half is never more than the real size, so the
  // checks below still stay inside the caller's bytes.
  const UINT32 Available = static_cast<UINT32>(BlockSize);
  const UINT32 TotalSize = ReadUint32(Bytes + offsetof(DATABASE_HOB_HEADER, TotalSize));
  const UINT32 ItemCount = ReadUint32(Bytes + offsetof(DATABASE_HOB_HEADER, ItemCount));
  // DescriptorsFit must pass before the loop below, since ReadItem and DataAreaStart rely on it.
  if (TotalSize > Available || ItemCount == 0 || !DescriptorsFit(ItemCount, TotalSize)) {
    return EFI_VOLUME_CORRUPTED;
  }

  const UINT8 *Name = Bytes + offsetof(DATABASE_HOB_HEADER, SkuName);
  BOOLEAN Terminated = FALSE;
  // Only the presence of a NUL matters; bytes after the first are copied into the view as they
  // are.
  for (UINTN Index = 0; Index < SKU_NAME_SIZE; Index++) {
    if (Name[Index] == 0) {
      Terminated = TRUE;
      break;
    }
  }
  if (!Terminated) {
    return EFI_VOLUME_CORRUPTED;
  }

  // Each decoded item is dropped; the loop exists for ReadItem's checks, so one bad descriptor
  // refuses the whole block.
  for (UINT32 Index = 0; Index < ItemCount; Index++) {
    DATABASE_ITEM_VIEW Item;
    const EFI_STATUS Status = ReadItem(Bytes, TotalSize, ItemCount, Index, &Item);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }

  DATABASE_BLOCK_VIEW Local;
  Local.Block = Bytes;
  Local.BlockSize = Available;
  Local.TotalSize = TotalSize;
  Local.SkuValue = ReadUint32(Bytes + offsetof(DATABASE_HOB_HEADER, SkuValue));
  ReadGuid(Bytes + offsetof(DATABASE_HOB_HEADER, SkuGuid), &Local.SkuGuid);
  CopyBytes(Local.SkuName, Name, SKU_NAME_SIZE);
  Local.ItemCount = ItemCount;
  CopyBytes(View, &Local, sizeof(Local));
  return EFI_SUCCESS;
}

EFI_STATUS FindDatabaseBlock(const VOID *List, UINTN ListSize, DATABASE_BLOCK_VIEW *View) {
  if (List == nullptr || View == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HOB_VIEW Hob;
  const EFI_STATUS Status = FindGuidHobInList(List, ListSize, &DATABASE_HOB_GUID, nullptr, &Hob);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The subtraction cannot wrap: GetHobAt has refused GUID HOBs shorter than 24 bytes. A length of
  // exactly 24 leaves 0 bytes, which ValidateDatabaseBlock refuses.
  return ValidateDatabaseBlock(Hob.Hob + GUID_HOB_HEADER_SIZE, Hob.HobLength - GUID_HOB_HEADER_SIZE,
                               View);
}

EFI_STATUS GetDatabaseItem(const DATABASE_BLOCK_VIEW *View, UINT32 Index,
                           DATABASE_ITEM_VIEW *Item) {
  if (View == nullptr || View->Block == nullptr || Item == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!ViewIsSound(View)) {
    return EFI_VOLUME_CORRUPTED;
  }
  if (Index >= View->ItemCount) {
    return EFI_NOT_FOUND;
  }
  return ReadItem(View->Block, View->TotalSize, View->ItemCount, Index, Item);
}

EFI_STATUS FindDatabaseItem(const DATABASE_BLOCK_VIEW *View, const EFI_GUID *Guid,
                            DATABASE_ITEM_VIEW *Item) {
  if (View == nullptr || View->Block == nullptr || Guid == nullptr || Item == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!ViewIsSound(View)) {
    return EFI_VOLUME_CORRUPTED;
  }
  // A linear search in descriptor order, so the lowest index wins when a GUID occurs twice. A bad
  // descriptor ahead of the match ends the search with its error; those behind it are not looked
  // at.
  for (UINT32 Index = 0; Index < View->ItemCount; Index++) {
    DATABASE_ITEM_VIEW Candidate;
    const EFI_STATUS Status =
        ReadItem(View->Block, View->TotalSize, View->ItemCount, Index, &Candidate);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (GuidEquals(&Candidate.DataGuid, Guid)) {
      CopyBytes(Item, &Candidate, sizeof(Candidate));
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
