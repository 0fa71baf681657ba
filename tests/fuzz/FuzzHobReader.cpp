// The database HOB reader on arbitrary bytes: the input is a HOB list, placed so that its
// last byte lies just before a guard page. Every answer of the walk, the search and the block
// validation is compared with an independent reading of the same bytes (HobReference.h), and
// every item of a block the reader accepts must lie inside the block. The same bytes as the
// identification HOB's data: what the identification reader accepts is its first 48 bytes
// unchanged and well-formed, and what it refuses leaves nothing behind but the field refused.
// The same bytes as an OS table: a table the reader accepts lies within the bytes, sums to 0,
// carries HOBs the HOB readers accept, and is rebuilt byte for byte from them when its header
// has the form the builder writes (the measured flag set again when it is); one byte less is
// refused; a refusal has a known reason. The same bytes as the measurement's event data.
#include "firmware/reader/DatabaseHobReader.h"
#include "firmware/reader/IdentificationHobReader.h"
#include "firmware/reader/OsTableReader.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"
#include "tests/fuzz/HobReference.h"

#include <algorithm>
#include <cstring>

namespace kov::fuzz {
namespace {

constexpr size_t MAX_INPUT = 1 << 17;

void CheckWalk(const uint8_t *List, size_t Size) {
  const RefWalk Reference = WalkHobList(List, Size);
  HOB_VIEW Current = {};
  const HOB_VIEW *Previous = nullptr;
  size_t Index = 0;
  for (;;) {
    HOB_VIEW Next = {};
    const EFI_STATUS Status = GetNextHob(List, Size, Previous, &Next);
    if (Index < Reference.Hobs.size()) {
      ExpectEqual(EFI_SUCCESS, Status, "GetNextHob on a well-formed HOB");
      ExpectEqual(Reference.Hobs[Index].Offset, Next.Offset, "GetNextHob offset");
      ExpectEqual(Reference.Hobs[Index].Type, Next.HobType, "GetNextHob type");
      ExpectEqual(Reference.Hobs[Index].Length, Next.HobLength, "GetNextHob length");
      if (Next.Hob != List + Next.Offset) {
        Mismatch("GetNextHob: Hob does not point at its offset");
      }
    } else {
      const EFI_STATUS Expected =
          Reference.Status == EFI_SUCCESS ? EFI_NOT_FOUND : EFI_VOLUME_CORRUPTED;
      ExpectEqual(Expected, Status, "GetNextHob after the last HOB");
      return;
    }
    Current = Next;
    Previous = &Current;
    Index++;
  }
}

void CheckBlock(const DATABASE_BLOCK_VIEW &View, const RefBlock &Reference) {
  ExpectEqual(Reference.TotalSize, View.TotalSize, "block TotalSize");
  ExpectEqual(Reference.SkuValue, View.SkuValue, "block SkuValue");
  ExpectBytes(&Reference.SkuGuid, &View.SkuGuid, 16, "block SkuGuid");
  if (std::memchr(View.SkuName, 0, SKU_NAME_SIZE) == nullptr || Reference.SkuName != View.SkuName) {
    Mismatch("block SkuName");
  }
  ExpectEqual(Reference.Items.size(), View.ItemCount, "block ItemCount");
  for (UINT32 Index = 0; Index <= View.ItemCount; Index++) {
    DATABASE_ITEM_VIEW Item = {};
    const EFI_STATUS Status = GetDatabaseItem(&View, Index, &Item);
    if (Index == View.ItemCount) {
      ExpectEqual(EFI_NOT_FOUND, Status, "GetDatabaseItem past the last item");
      break;
    }
    ExpectEqual(EFI_SUCCESS, Status, "GetDatabaseItem");
    const RefItem &Want = Reference.Items[Index];
    ExpectEqual(Want.Signature, Item.Signature, "item Signature");
    ExpectEqual(Want.Version, Item.Version, "item Version");
    ExpectBytes(&Want.Guid, &Item.DataGuid, 16, "item DataGuid");
    ExpectEqual(Want.DataOffset, Item.DataOffset, "item DataOffset");
    ExpectEqual(Want.DataSize, Item.DataSize, "item DataSize");
    if (Item.Data != View.Block + Item.DataOffset) {
      Mismatch("item Data does not point at its offset");
    }
    // The first item under this GUID is the one FindDatabaseItem gives.
    DATABASE_ITEM_VIEW Found = {};
    ExpectEqual(EFI_SUCCESS, FindDatabaseItem(&View, &Want.Guid, &Found), "FindDatabaseItem");
    UINT32 First = 0;
    while (std::memcmp(&Reference.Items[First].Guid, &Want.Guid, 16) != 0) {
      First++;
    }
    ExpectEqual(First, Found.Index, "FindDatabaseItem index");
  }
}

// The identification reader's verdict on Size bytes, read independently: the field refused
// first (0 for too few bytes and for Version), or sizeof(BOARD_IDENTITY) for none.
size_t IdentityFault(const uint8_t *Data, size_t Size) {
  if (Size < sizeof(BOARD_IDENTITY)) {
    return 0;
  }
  auto Field = [Data](size_t Offset) {
    uint32_t Value;
    std::memcpy(&Value, Data + Offset, sizeof(Value));
    return Value;
  };
  const char *Name = reinterpret_cast<const char *>(Data + offsetof(BOARD_IDENTITY, SkuName));
  const size_t Length = strnlen(Name, BOARD_DATA_SKU_NAME_SIZE);
  bool Padded = Length < BOARD_DATA_SKU_NAME_SIZE;
  for (size_t Index = Length; Padded && Index < BOARD_DATA_SKU_NAME_SIZE; Index++) {
    Padded = Name[Index] == 0;
  }
  return Field(offsetof(BOARD_IDENTITY, Version)) != BOARD_IDENTITY_VERSION ? 0
         : Field(offsetof(BOARD_IDENTITY, Source)) >= BOARD_ID_SOURCE_COUNT
             ? offsetof(BOARD_IDENTITY, Source)
         : (Field(offsetof(BOARD_IDENTITY, Flags)) & ~BOARD_IDENTITY_KNOWN_FLAGS) != 0
             ? offsetof(BOARD_IDENTITY, Flags)
         : Field(offsetof(BOARD_IDENTITY, Reason)) >= BOARD_IDENTITY_REASON_COUNT
             ? offsetof(BOARD_IDENTITY, Reason)
         : !Padded ? offsetof(BOARD_IDENTITY, SkuName)
                   : sizeof(BOARD_IDENTITY);
}

void CheckIdentity(const uint8_t *Data, size_t Size) {
  const size_t Want = IdentityFault(Data, Size);
  BOARD_IDENTITY Identity;
  std::memset(&Identity, 0xA5, sizeof(Identity));
  UINTN Fault = 0xA5A5A5A5;
  const EFI_STATUS Status = ReadBoardIdentity(Data, Size, &Identity, &Fault);
  if (Want == sizeof(BOARD_IDENTITY)) {
    ExpectEqual(EFI_SUCCESS, Status, "ReadBoardIdentity on well-formed data");
    ExpectBytes(Data, &Identity, sizeof(Identity), "identity read");
    ExpectEqual(0xA5A5A5A5, Fault, "FaultOffset after a success");
    return;
  }
  const bool Unsupported = Size >= sizeof(BOARD_IDENTITY) && Want == 0;
  ExpectEqual(Unsupported ? EFI_UNSUPPORTED : EFI_VOLUME_CORRUPTED, Status,
              "ReadBoardIdentity on malformed data");
  ExpectEqual(Want, Fault, "the field ReadBoardIdentity refuses");
  const BOARD_IDENTITY Zero = {};
  ExpectBytes(&Zero, &Identity, sizeof(Identity), "identity after a refusal");
}

uint32_t Field32(const uint8_t *Data, size_t Offset) {
  uint32_t Value;
  std::memcpy(&Value, Data + Offset, sizeof(Value));
  return Value;
}

void CheckOsTable(const uint8_t *Data, size_t Size) {
  OS_TABLE_VIEW View;
  OS_TABLE_FAULT Fault = {0xA5A5A5A5, 0};
  const EFI_STATUS Status = ReadOsTable(Data, Size, &View, &Fault);
  if (Status != EFI_SUCCESS) {
    if (Fault.Reason == OS_TABLE_VALID || Fault.Reason >= OS_TABLE_REASON_COUNT) {
      Mismatch("ReadOsTable refused with reason %u", Fault.Reason);
    }
    const bool MayBeUnsupported = Fault.Reason == OS_TABLE_DATA_VERSION ||
                                  Fault.Reason == OS_TABLE_DATABASE_BLOCK ||
                                  Fault.Reason == OS_TABLE_IDENTIFICATION_DATA;
    if (Status == EFI_UNSUPPORTED ? !MayBeUnsupported : Status != EFI_VOLUME_CORRUPTED) {
      Mismatch("ReadOsTable: status %llx for reason %u", static_cast<unsigned long long>(Status),
               Fault.Reason);
    }
    return;
  }
  ExpectEqual(Field32(Data, 4), View.Length, "OS table Length");
  if (View.Length > Size || View.Table != Data) {
    Mismatch("OS table view outside the bytes");
  }
  uint8_t Sum = 0;
  for (size_t Index = 0; Index < View.Length; ++Index) {
    Sum = static_cast<uint8_t>(Sum + Data[Index]);
  }
  ExpectEqual(0, Sum, "OS table checksum");
  const uint8_t *DataStart = Data + View.DataOffset;
  const uint8_t *End = Data + View.Length;
  if (View.DatabaseHob < DataStart + View.HeaderSize ||
      View.DatabaseHobSize > static_cast<size_t>(End - View.DatabaseHob)) {
    Mismatch("OS table database HOB outside the data");
  }
  DATABASE_BLOCK_VIEW Block;
  ExpectEqual(EFI_SUCCESS,
              ValidateDatabaseBlock(View.DatabaseHob + 24, View.DatabaseHobSize - 24, &Block),
              "the OS table's database HOB validates again");
  if (View.HasIdentification) {
    if (View.IdentificationHob < DataStart + View.HeaderSize ||
        View.IdentificationHobSize > static_cast<size_t>(End - View.IdentificationHob)) {
      Mismatch("OS table identification HOB outside the data");
    }
    BOARD_IDENTITY Identity;
    ExpectEqual(EFI_SUCCESS,
                ReadBoardIdentity(View.IdentificationHob + 24, View.IdentificationHobSize - 24,
                                  &Identity, nullptr),
                "the OS table's identification HOB reads again");
  }
  // One byte short of its Length, the table is refused (and the view is kept).
  ExpectEqual(EFI_VOLUME_CORRUPTED, ReadOsTable(Data, View.Length - 1, &View, nullptr),
              "ReadOsTable one byte short");

  // A table whose header is the builder's form is what the builder makes of its HOBs.
  const uint8_t *D = DataStart;
  const uint32_t DatabaseEnd = 32 + View.DatabaseHobSize;
  const uint32_t IdentificationOffset = (DatabaseEnd + 7) & ~7u;
  const bool BuilderForm =
      View.Revision == 1 && std::memcmp(Data + 10, "KOVDB KOVDBTBL", 14) == 0 &&
      Field32(Data, 24) == 1 && std::memcmp(Data + 28, "KOVD", 4) == 0 && Field32(Data, 32) == 1 &&
      View.DataOffset == 54 && View.HeaderSize == 32 &&
      (Field32(D, 8) & ~KOVDB_OS_TABLE_FLAG_MEASURED) == (View.HasIdentification ? 1u : 0u) &&
      Field32(D, 12) == 32 && Field32(D, 28) == 0 &&
      (!View.HasIdentification ||
       (Field32(D, 20) == IdentificationOffset &&
        View.Length == 54 + IdentificationOffset + View.IdentificationHobSize &&
        std::all_of(D + DatabaseEnd, D + IdentificationOffset,
                    [](uint8_t B) { return B == 0; }))) &&
      (View.HasIdentification || View.Length == 54 + DatabaseEnd);
  if (!BuilderForm) {
    return;
  }
  static uint8_t Rebuilt[KOVDB_OS_TABLE_MAX_SIZE];
  UINT32 RebuiltSize = 0;
  ExpectEqual(EFI_SUCCESS,
              BuildOsTable(View.DatabaseHob, View.DatabaseHobSize,
                           View.HasIdentification ? View.IdentificationHob : nullptr,
                           View.IdentificationHobSize, Rebuilt, sizeof(Rebuilt), &RebuiltSize),
              "BuildOsTable from a table's HOBs");
  if ((Field32(D, 8) & KOVDB_OS_TABLE_FLAG_MEASURED) != 0) {
    ExpectEqual(EFI_SUCCESS, SetOsTableMeasured(Rebuilt, RebuiltSize),
                "SetOsTableMeasured on the rebuilt table");
  }
  ExpectEqual(View.Length, RebuiltSize, "rebuilt OS table size");
  ExpectBytes(Data, Rebuilt, RebuiltSize, "rebuilt OS table");
}

// The same bytes as the measurement's event data: accepted exactly when they start with "KVEV",
// hold the 48 bytes, a Version other than 0 and a Size from 48 to the bytes given; then the
// first 48 bytes unchanged.
void CheckOsTableEvent(const uint8_t *Data, size_t Size) {
  KOVDB_OS_TABLE_EVENT Event;
  std::memset(&Event, 0xA5, sizeof(Event));
  const EFI_STATUS Status = ReadOsTableEvent(Data, Size, &Event);
  EFI_STATUS Expected = EFI_NOT_FOUND;
  if (Size >= 4 && std::memcmp(Data, "KVEV", 4) == 0) {
    Expected = EFI_VOLUME_CORRUPTED;
    if (Size >= sizeof(Event)) {
      const uint16_t Version = static_cast<uint16_t>(Data[4] | (Data[5] << 8));
      const uint16_t Stored = static_cast<uint16_t>(Data[6] | (Data[7] << 8));
      if (Version != 0 && Stored >= sizeof(Event) && Stored <= Size) {
        Expected = EFI_SUCCESS;
      }
    }
  }
  ExpectEqual(Expected, Status, "ReadOsTableEvent");
  if (Status == EFI_SUCCESS) {
    ExpectBytes(Data, reinterpret_cast<const uint8_t *>(&Event), sizeof(Event),
                "ReadOsTableEvent's copy");
  }
}

} // namespace

int FuzzHobReader(const uint8_t *Data, size_t Size) {
  static GuardedRegion Region(MAX_INPUT);
  if (Size > MAX_INPUT) {
    return 0;
  }
  uint8_t *List = Region.Tail(Size);
  std::memcpy(List, Data, Size);

  CheckWalk(List, Size);

  const RefBlock Reference = FindBlock(List, Size);
  DATABASE_BLOCK_VIEW View = {};
  const EFI_STATUS Status = FindDatabaseBlock(List, Size, &View);
  ExpectEqual(Reference.Status, Status, "FindDatabaseBlock");
  if (Status == EFI_SUCCESS) {
    CheckBlock(View, Reference);
  }

  // The same bytes as a bare block.
  const RefBlock Bare = ValidateBlock(List, Size);
  DATABASE_BLOCK_VIEW BareView = {};
  const EFI_STATUS BareStatus = ValidateDatabaseBlock(List, Size, &BareView);
  ExpectEqual(Bare.Status, BareStatus, "ValidateDatabaseBlock");
  if (BareStatus == EFI_SUCCESS) {
    CheckBlock(BareView, Bare);
  }

  CheckIdentity(List, Size);
  CheckOsTable(List, Size);
  CheckOsTableEvent(List, Size);
  return 0;
}

} // namespace kov::fuzz
