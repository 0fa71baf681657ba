// A bounds-checked reader of HOB lists and of the published database block, for later-phase
// modules and host tools (a saved HOB list, a memory dump). It is not linked into the PEIM.
//
// Every function takes the bytes it may read as (address, byte count) and never reads outside
// them, whatever the bytes hold: lengths, counts and offsets are checked before they are
// followed, with sums that cannot wrap. Fields are read bytewise, so the input may have any
// alignment. Nothing is allocated, nothing is kept between calls, and no output is written
// unless the status is EFI_SUCCESS.
#ifndef KOV_FIRMWARE_READER_DATABASE_HOB_READER_H
#define KOV_FIRMWARE_READER_DATABASE_HOB_READER_H

#include "firmware/foundation/PiTypes.h"
#include "firmware/include/ConfigDatabase.h"

// Malformed input (a HOB list or database block whose bytes contradict its own lengths, counts
// or offsets) is reported as EFI_VOLUME_CORRUPTED.

// ---- HOB list walk --------------------------------------------------------------------------

// One HOB of a list, as checked by the walk. Hob points into the caller's bytes.
struct HOB_VIEW {
  UINTN Offset; // of the HOB's first byte from the start of the list
  UINT16 HobType;
  UINT16 HobLength; // as stored; for the end marker only its 8 header bytes were checked
  const UINT8 *Hob;
};

// Checks the HOB at Offset of the list [List, List + ListSize) and describes it:
//   - its 8-byte generic header lies inside the list;
//   - unless it is the end marker (type 0xFFFF): its HobLength is at least 8, at least 24 for
//     a GUID-extension HOB, and the whole HOB lies inside the list.
//   EFI_SUCCESS             *Hob describes it
//   EFI_INVALID_PARAMETER   List or Hob null
//   EFI_VOLUME_CORRUPTED    Offset at or past the end, or any check above fails
EFI_STATUS GetHobAt(const VOID *List, UINTN ListSize, UINTN Offset, HOB_VIEW *Hob);

// The walk's step: with Current null, the first HOB of the list; otherwise the HOB after
// Current, which is checked again at Current->Offset (Current need not come from this list's
// walk). A caller decodes every HOB by stepping until it gets the end marker.
//   EFI_SUCCESS             *Next describes the HOB
//   EFI_INVALID_PARAMETER   List or Next null
//   EFI_NOT_FOUND           Current is the end marker: nothing follows it
//   EFI_VOLUME_CORRUPTED    Current or the HOB after it fails GetHobAt's checks; a list that
//                           ends before its end marker gives this status
EFI_STATUS GetNextHob(const VOID *List, UINTN ListSize, const HOB_VIEW *Current, HOB_VIEW *Next);

// The first GUID-extension HOB named Guid after After (from the list's start when After is
// null). The whole list is walked to its end marker first, so a malformed list is reported
// even when a match comes before the fault.
//   EFI_SUCCESS             *Found describes the HOB; its data is Found->Hob + 24, of
//                           Found->HobLength - 24 bytes
//   EFI_INVALID_PARAMETER   List, Guid or Found null
//   EFI_NOT_FOUND           the list is well formed and holds no such HOB after After
//   EFI_VOLUME_CORRUPTED    the list (or After) is malformed
EFI_STATUS FindGuidHobInList(const VOID *List, UINTN ListSize, const EFI_GUID *Guid,
                             const HOB_VIEW *After, HOB_VIEW *Found);

// ---- Database block -------------------------------------------------------------------------

// A validated database block. Block points into the caller's bytes; the identity fields are
// copies, SkuName always holding a NUL within its 16 bytes.
struct DATABASE_BLOCK_VIEW {
  const UINT8 *Block;
  UINT32 BlockSize; // bytes available to the block (the HOB's data length)
  UINT32 TotalSize;
  UINT32 SkuValue;
  EFI_GUID SkuGuid;
  CHAR8 SkuName[SKU_NAME_SIZE];
  UINT32 ItemCount;
};

// One item of a validated block. Data points into the caller's bytes.
struct DATABASE_ITEM_VIEW {
  UINT32 Index;
  UINT32 Signature;
  UINT32 Version;
  EFI_GUID DataGuid;
  UINT32 DataOffset;
  UINT32 DataSize;
  const UINT8 *Data;
};

// Checks a database block of BlockSize bytes:
//   - BlockSize holds the 68-byte header; Signature is "KOVH"; HobGuid is DATABASE_HOB_GUID;
//   - TotalSize is at most BlockSize; ItemCount is at least 1 and its descriptors fit inside
//     TotalSize after the header;
//   - SkuName holds a NUL within its 16 bytes;
//   - every descriptor's DataOffset has a high half of 0, starts at or after the end of the
//     descriptors, and with its DataSize (at least 1) ends inside TotalSize.
//   EFI_SUCCESS             *View describes the block
//   EFI_INVALID_PARAMETER   Block or View null
//   EFI_UNSUPPORTED         the signature and GUID are right but Version is not 1
//   EFI_VOLUME_CORRUPTED    any other check fails
EFI_STATUS ValidateDatabaseBlock(const VOID *Block, UINTN BlockSize, DATABASE_BLOCK_VIEW *View);

// Finds the first database HOB of a HOB list and validates its data as a database block
// (BlockSize the HOB's length minus 24).
//   EFI_SUCCESS             *View describes the block
//   EFI_INVALID_PARAMETER   List or View null
//   EFI_NOT_FOUND           the list is well formed and holds no database HOB
//   EFI_UNSUPPORTED, EFI_VOLUME_CORRUPTED   as FindGuidHobInList and ValidateDatabaseBlock
EFI_STATUS FindDatabaseBlock(const VOID *List, UINTN ListSize, DATABASE_BLOCK_VIEW *View);

// The item at Index (0 for the first) of a validated block; its descriptor and data range
// are checked again against View.
//   EFI_SUCCESS             *Item describes it
//   EFI_INVALID_PARAMETER   View, View->Block or Item null
//   EFI_NOT_FOUND           Index is ItemCount or more
//   EFI_VOLUME_CORRUPTED    View does not describe a well-formed block at this item
EFI_STATUS GetDatabaseItem(const DATABASE_BLOCK_VIEW *View, UINT32 Index, DATABASE_ITEM_VIEW *Item);

// The first item of a validated block stored under Guid.
//   EFI_SUCCESS             *Item describes it
//   EFI_INVALID_PARAMETER   View, View->Block, Guid or Item null
//   EFI_NOT_FOUND           no item has the GUID
//   EFI_VOLUME_CORRUPTED    as GetDatabaseItem
EFI_STATUS FindDatabaseItem(const DATABASE_BLOCK_VIEW *View, const EFI_GUID *Guid,
                            DATABASE_ITEM_VIEW *Item);

#endif
