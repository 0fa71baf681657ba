#include "firmware/uefi/KovDbDump.h"

#include "firmware/foundation/MemoryPrimitives.h"
#include "firmware/include/OsTable.h"
#include "firmware/probe/ProbeOutput.h"
#include "firmware/reader/IdentificationHobReader.h"
#include "firmware/reader/OsTableReader.h"

namespace {

constexpr UINT32 REPORT_VERSION = 1;
constexpr UINTN CONSOLE_LINE_CHARS = 100; // a console line is flushed when it holds this many
constexpr UINTN COMMAND_LINE_CHARS = 160; // of a Shell command line, the rest is ignored
constexpr UINTN REPORT_BYTES_PER_LINE = 32;
constexpr UINTN PREVIEW_BYTES = 12;
constexpr UINTN GUID_HOB_HEADER_SIZE = sizeof(EFI_HOB_GUID_TYPE);
constexpr CHAR8 HEX_DIGITS[] = "0123456789ABCDEF";
constexpr CHAR8 LOWER_HEX_DIGITS[] = "0123456789abcdef";

const CHAR8 *StatusName(EFI_STATUS Status) {
  switch (ReportStatus(Status)) {
  case 0:
    return "EFI_SUCCESS";
  case 0x80000002u:
    return "EFI_INVALID_PARAMETER";
  case 0x80000003u:
    return "EFI_UNSUPPORTED";
  case 0x80000007u:
    return "EFI_DEVICE_ERROR";
  case 0x8000000Au:
    return "EFI_VOLUME_CORRUPTED";
  case 0x8000000Eu:
    return "EFI_NOT_FOUND";
  default:
    return EFI_ERROR(Status) ? "an error" : "a warning";
  }
}

// ---- console --------------------------------------------------------------------------------

// One line of UCS-2 text being built for ConOut. After the first failure of OutputString (or
// with no console at all) nothing more is sent, and Status keeps the failure.
struct CONSOLE {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out;
  EFI_STATUS Status;
  UINTN Length;
  CHAR16 Line[CONSOLE_LINE_CHARS + 3];
};

VOID ConsoleFlush(CONSOLE *Console) {
  if (Console->Length == 0) {
    return;
  }
  Console->Line[Console->Length] = 0;
  Console->Length = 0;
  if (EFI_ERROR(Console->Status)) {
    return;
  }
  if (Console->Out == nullptr || Console->Out->OutputString == nullptr) {
    Console->Status = EFI_DEVICE_ERROR;
    return;
  }
  const EFI_STATUS Status = Console->Out->OutputString(Console->Out, Console->Line);
  if (EFI_ERROR(Status)) {
    Console->Status = Status;
  }
}

VOID ConsoleChar(CONSOLE *Console, CHAR8 Char) {
  if (Console->Length == CONSOLE_LINE_CHARS) {
    ConsoleFlush(Console);
  }
  Console->Line[Console->Length++] = static_cast<CHAR16>(static_cast<UINT8>(Char));
}

VOID ConsoleText(CONSOLE *Console, const CHAR8 *Text) {
  for (; *Text != '\0'; ++Text) {
    ConsoleChar(Console, *Text);
  }
}

VOID ConsoleEndLine(CONSOLE *Console) {
  ConsoleChar(Console, '\r');
  Console->Line[Console->Length++] = '\n';
  ConsoleFlush(Console);
}

VOID ConsoleHexDigits(CONSOLE *Console, UINT32 Value, UINT32 Digits) {
  for (UINT32 Shift = Digits * 4; Shift != 0; Shift -= 4) {
    ConsoleChar(Console, HEX_DIGITS[(Value >> (Shift - 4)) & 0xF]);
  }
}

// "0x" and Digits upper-case hex digits (at most 8).
VOID ConsoleHex(CONSOLE *Console, UINT32 Value, UINT32 Digits) {
  ConsoleText(Console, "0x");
  ConsoleHexDigits(Console, Value, Digits);
}

VOID ConsoleAddress(CONSOLE *Console, const VOID *Address) {
  const UINT64 Value = static_cast<UINT64>(reinterpret_cast<UINTN>(Address));
  ConsoleText(Console, "0x");
  if (sizeof(UINTN) == 8) {
    ConsoleHexDigits(Console, static_cast<UINT32>(Value >> 32), 8);
  }
  ConsoleHexDigits(Console, static_cast<UINT32>(Value), 8);
}

// Value in decimal, right-aligned in Width characters.
VOID ConsoleDecimal(CONSOLE *Console, UINT32 Value, UINT32 Width) {
  CHAR8 Digits[11];
  UINT32 Count = 0;
  do {
    Digits[Count++] = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  for (UINT32 Pad = Count; Pad < Width; ++Pad) {
    ConsoleChar(Console, ' ');
  }
  while (Count != 0) {
    ConsoleChar(Console, Digits[--Count]);
  }
}

VOID ConsoleGuid(CONSOLE *Console, const EFI_GUID *Guid) {
  ConsoleHexDigits(Console, Guid->Data1, 8);
  ConsoleChar(Console, '-');
  ConsoleHexDigits(Console, Guid->Data2, 4);
  ConsoleChar(Console, '-');
  ConsoleHexDigits(Console, Guid->Data3, 4);
  ConsoleChar(Console, '-');
  for (UINTN Index = 0; Index < 8; ++Index) {
    if (Index == 2) {
      ConsoleChar(Console, '-');
    }
    ConsoleHexDigits(Console, Guid->Data4[Index], 2);
  }
}

VOID ConsoleByte(CONSOLE *Console, UINT8 Byte) {
  ConsoleChar(Console, LOWER_HEX_DIGITS[Byte >> 4]);
  ConsoleChar(Console, LOWER_HEX_DIGITS[Byte & 0xF]);
}

// Text of at most Size characters, stopping at a NUL; other characters outside printable
// ASCII shown as '.'.
VOID ConsoleName(CONSOLE *Console, const CHAR8 *Text, UINTN Size) {
  for (UINTN Index = 0; Index < Size && Text[Index] != '\0'; ++Index) {
    const CHAR8 Char = Text[Index];
    ConsoleChar(Console, (Char >= 0x20 && Char < 0x7F) ? Char : '.');
  }
}

VOID ConsoleStatusLine(CONSOLE *Console, const CHAR8 *Text, EFI_STATUS Status) {
  ConsoleText(Console, Text);
  ConsoleText(Console, " (");
  ConsoleText(Console, StatusName(Status));
  ConsoleText(Console, ")");
  ConsoleEndLine(Console);
}

// ---- report on the debug port ----------------------------------------------------------------

VOID ReportAddress(const CHAR8 *Name, const CHAR8 *HighName, const VOID *Address) {
  const UINT64 Value = static_cast<UINT64>(reinterpret_cast<UINTN>(Address));
  ProbeField(Name, static_cast<UINT32>(Value));
  ProbeField(HighName, static_cast<UINT32>(Value >> 32));
}

// The Size bytes at Bytes as `Kind offset=... data=...` lines of 32 bytes.
VOID ReportBytes(const CHAR8 *Kind, const UINT8 *Bytes, UINTN Size) {
  for (UINTN Offset = 0; Offset < Size; Offset += REPORT_BYTES_PER_LINE) {
    const UINTN Count =
        Size - Offset < REPORT_BYTES_PER_LINE ? Size - Offset : REPORT_BYTES_PER_LINE;
    ProbeLine(Kind);
    ProbeField("offset", static_cast<UINT32>(Offset));
    ProbeBytes("data", Bytes + Offset, Count);
    ProbeEndLine();
  }
}

// ---- command line ----------------------------------------------------------------------------

struct OPTIONS {
  BOOLEAN FromShell;  // a command line came with the image: return to the caller at the end
  BOOLEAN ShowBlob;   // -b was given
  BOOLEAN BlobByGuid; // -b GUID (else -b INDEX)
  BOOLEAN Bad;        // the command line holds something else
  UINT32 BlobIndex;
  EFI_GUID BlobGuid;
};

INT32 HexValue(CHAR8 Char) {
  if (Char >= '0' && Char <= '9') {
    return Char - '0';
  }
  if (Char >= 'a' && Char <= 'f') {
    return Char - 'a' + 10;
  }
  if (Char >= 'A' && Char <= 'F') {
    return Char - 'A' + 10;
  }
  return -1;
}

// Parses Count hex digits at Text into *Value; FALSE when one is not a hex digit.
BOOLEAN ParseHex(const CHAR8 *Text, UINTN Count, UINT32 *Value) {
  UINT32 Result = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    const INT32 Digit = HexValue(Text[Index]);
    if (Digit < 0) {
      return FALSE;
    }
    Result = (Result << 4) | static_cast<UINT32>(Digit);
  }
  *Value = Result;
  return TRUE;
}

// The registry form 8-4-4-4-12 of a GUID, Length characters at Text.
BOOLEAN ParseGuid(const CHAR8 *Text, UINTN Length, EFI_GUID *Guid) {
  if (Length != 36 || Text[8] != '-' || Text[13] != '-' || Text[18] != '-' || Text[23] != '-') {
    return FALSE;
  }
  UINT32 Value = 0;
  if (!ParseHex(Text, 8, &Guid->Data1) || !ParseHex(Text + 9, 4, &Value)) {
    return FALSE;
  }
  Guid->Data2 = static_cast<UINT16>(Value);
  if (!ParseHex(Text + 14, 4, &Value)) {
    return FALSE;
  }
  Guid->Data3 = static_cast<UINT16>(Value);
  const UINTN Positions[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (UINTN Index = 0; Index < 8; ++Index) {
    if (!ParseHex(Text + Positions[Index], 2, &Value)) {
      return FALSE;
    }
    Guid->Data4[Index] = static_cast<UINT8>(Value);
  }
  return TRUE;
}

BOOLEAN ParseIndex(const CHAR8 *Text, UINTN Length, UINT32 *Index) {
  if (Length == 0 || Length > 9) {
    return FALSE;
  }
  UINT32 Value = 0;
  for (UINTN Position = 0; Position < Length; ++Position) {
    if (Text[Position] < '0' || Text[Position] > '9') {
      return FALSE;
    }
    Value = Value * 10 + static_cast<UINT32>(Text[Position] - '0');
  }
  *Index = Value;
  return TRUE;
}

// Load options are a Shell command line when they are UCS-2 text: an even size of at least one
// character, printable ASCII up to a NUL or the end. Anything else (no options, or binary data a
// boot manager attached) makes the image a boot program. The first word is the program's name
// unless it starts with '-'.
VOID ParseOptions(const VOID *LoadOptions, UINT32 LoadOptionsSize, OPTIONS *Options) {
  ZeroBytes(Options, sizeof(*Options));
  if (LoadOptions == nullptr || LoadOptionsSize < 2 || (LoadOptionsSize % 2) != 0) {
    return;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(LoadOptions);
  CHAR8 Text[COMMAND_LINE_CHARS + 1];
  UINTN Length = 0;
  for (UINTN Index = 0; Index < LoadOptionsSize / 2 && Length < COMMAND_LINE_CHARS; ++Index) {
    const UINT32 Char =
        static_cast<UINT32>(Bytes[2 * Index]) | (static_cast<UINT32>(Bytes[2 * Index + 1]) << 8);
    if (Char == 0) {
      break;
    }
    if (Char < 0x20 || Char >= 0x7F) {
      if (Char != '\t') {
        return;
      }
    }
    Text[Length++] = Char == '\t' ? ' ' : static_cast<CHAR8>(Char);
  }
  if (Length == 0) {
    return;
  }
  Text[Length] = '\0';
  Options->FromShell = TRUE;

  UINTN Position = 0;
  UINTN WordIndex = 0;
  BOOLEAN ExpectBlob = FALSE;
  while (Position < Length) {
    while (Position < Length && Text[Position] == ' ') {
      ++Position;
    }
    const UINTN Start = Position;
    while (Position < Length && Text[Position] != ' ') {
      ++Position;
    }
    const UINTN WordLength = Position - Start;
    if (WordLength == 0) {
      break;
    }
    const CHAR8 *Word = Text + Start;
    const UINTN ThisWord = WordIndex++;
    if (ExpectBlob) {
      ExpectBlob = FALSE;
      if (ParseGuid(Word, WordLength, &Options->BlobGuid)) {
        Options->BlobByGuid = TRUE;
      } else if (!ParseIndex(Word, WordLength, &Options->BlobIndex)) {
        Options->Bad = TRUE;
      }
      continue;
    }
    if (WordLength == 2 && Word[0] == '-' && Word[1] == 'b' && !Options->ShowBlob) {
      Options->ShowBlob = TRUE;
      ExpectBlob = TRUE;
      continue;
    }
    if (ThisWord == 0 && Word[0] != '-') {
      continue; // the program's name
    }
    Options->Bad = TRUE;
  }
  if (ExpectBlob) {
    Options->Bad = TRUE;
  }
}

VOID ReadLoadOptions(EFI_HANDLE ImageHandle, const EFI_SYSTEM_TABLE *SystemTable, OPTIONS *Options,
                     UINT32 *LoadOptionsSize) {
  *LoadOptionsSize = 0;
  ParseOptions(nullptr, 0, Options);
  const EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  if (BootServices == nullptr || BootServices->HandleProtocol == nullptr) {
    return;
  }
  VOID *Interface = nullptr;
  const EFI_STATUS Status =
      BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface);
  if (EFI_ERROR(Status) || Interface == nullptr) {
    return;
  }
  const EFI_LOADED_IMAGE_PROTOCOL *Image =
      static_cast<const EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
  *LoadOptionsSize = Image->LoadOptionsSize;
  ParseOptions(Image->LoadOptions, Image->LoadOptionsSize, Options);
}

// ---- the database as `kovdb dump` prints it ---------------------------------------------------

VOID PrintItemHeader(CONSOLE *Console) {
  ConsoleText(Console, "    #  GUID                                    size  offset  bytes");
  ConsoleEndLine(Console);
}

VOID PrintItem(CONSOLE *Console, const DATABASE_ITEM_VIEW *Item) {
  ConsoleText(Console, "  ");
  ConsoleDecimal(Console, Item->Index, 3);
  ConsoleText(Console, "  ");
  ConsoleGuid(Console, &Item->DataGuid);
  ConsoleText(Console, "  ");
  ConsoleDecimal(Console, Item->DataSize, 6);
  ConsoleText(Console, "  ");
  ConsoleHex(Console, Item->DataOffset, 4);
  ConsoleText(Console, "  ");
  const UINTN Shown = Item->DataSize < PREVIEW_BYTES ? Item->DataSize : PREVIEW_BYTES;
  for (UINTN Index = 0; Index < Shown; ++Index) {
    if (Index != 0) {
      ConsoleChar(Console, ' ');
    }
    ConsoleByte(Console, Item->Data[Index]);
  }
  if (Shown < Item->DataSize) {
    ConsoleText(Console, " ...");
  }
  ConsoleEndLine(Console);
}

// The item whole, 16 bytes a line with their offsets.
VOID PrintItemBytes(CONSOLE *Console, const DATABASE_ITEM_VIEW *Item) {
  ConsoleText(Console, "Item ");
  ConsoleDecimal(Console, Item->Index, 0);
  ConsoleText(Console, " ");
  ConsoleGuid(Console, &Item->DataGuid);
  ConsoleText(Console, ", ");
  ConsoleDecimal(Console, Item->DataSize, 0);
  ConsoleText(Console, " bytes:");
  ConsoleEndLine(Console);
  for (UINT32 Offset = 0; Offset < Item->DataSize; Offset += 16) {
    ConsoleText(Console, "  ");
    ConsoleHexDigits(Console, Offset, 8);
    ConsoleText(Console, " ");
    for (UINT32 Index = Offset; Index < Item->DataSize && Index < Offset + 16; ++Index) {
      ConsoleChar(Console, ' ');
      ConsoleByte(Console, Item->Data[Index]);
    }
    ConsoleEndLine(Console);
  }
}

EFI_STATUS PrintDatabase(CONSOLE *Console, const HOB_VIEW *Hob, const DATABASE_BLOCK_VIEW *View) {
  ConsoleText(Console, "Database HOB at ");
  ConsoleHex(Console, static_cast<UINT32>(Hob->Offset), 4);
  ConsoleText(Console, " (address ");
  ConsoleAddress(Console, Hob->Hob);
  ConsoleText(Console, "): ");
  ConsoleDecimal(Console, View->ItemCount, 0);
  ConsoleText(Console, View->ItemCount == 1 ? " item" : " items");
  ConsoleText(Console, ", TotalSize ");
  ConsoleDecimal(Console, View->TotalSize, 0);
  ConsoleText(Console, " of ");
  ConsoleDecimal(Console, View->BlockSize, 0);
  ConsoleText(Console, " data bytes");
  ConsoleEndLine(Console);
  ConsoleText(Console, "  SKU value ");
  ConsoleHex(Console, View->SkuValue, 8);
  ConsoleText(Console, ", GUID ");
  ConsoleGuid(Console, &View->SkuGuid);
  ConsoleText(Console, ", name \"");
  ConsoleName(Console, View->SkuName, SKU_NAME_SIZE);
  ConsoleText(Console, "\"");
  ConsoleEndLine(Console);
  PrintItemHeader(Console);
  for (UINT32 Index = 0; Index < View->ItemCount; ++Index) {
    DATABASE_ITEM_VIEW Item;
    const EFI_STATUS Status = GetDatabaseItem(View, Index, &Item);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    PrintItem(Console, &Item);
  }
  return EFI_SUCCESS;
}

// The identification HOB read by ReadBoardIdentity (so its source and reason have names), as
// kovdb names its fields.
VOID PrintIdentity(CONSOLE *Console, const BOARD_IDENTITY *Identity) {
  ConsoleText(Console, "Board identity: source ");
  ConsoleText(Console, IdentitySourceName(Identity->Source));
  ConsoleText(Console, ", raw ");
  ConsoleHex(Console, Identity->Raw, 8);
  if ((Identity->Flags & BOARD_IDENTITY_FLAG_ID) != 0) {
    ConsoleText(Console, ", ID ");
    ConsoleHex(Console, Identity->Id, 8);
  } else {
    ConsoleText(Console, ", no ID");
  }
  if ((Identity->Flags & BOARD_IDENTITY_FLAG_SKU) != 0) {
    ConsoleText(Console, ", SKU ");
    ConsoleDecimal(Console, Identity->SkuIndex, 0);
    ConsoleText(Console, " (value ");
    ConsoleHex(Console, Identity->SkuValue, 8);
    ConsoleText(Console, ", name \"");
    ConsoleName(Console, Identity->SkuName, BOARD_DATA_SKU_NAME_SIZE);
    ConsoleText(Console, "\")");
  } else {
    ConsoleText(Console, ", no SKU");
  }
  ConsoleText(Console,
              (Identity->Flags & BOARD_IDENTITY_FLAG_FALLBACK) != 0 ? ", the fallback" : "");
  ConsoleText(Console, ", reason ");
  ConsoleText(Console, IdentityReasonName(Identity->Reason));
  ConsoleEndLine(Console);
}

// Where the database and the identification HOB were found: the HOB list, or the OS table the
// configuration table names (offsets then count from the table's first byte).
struct SOURCE {
  BOOLEAN FromTable;
  EFI_STATUS DatabaseFound; // EFI_SUCCESS, EFI_NOT_FOUND, or the list's fault
  HOB_VIEW Database;
  BOOLEAN HasIdentity;
  HOB_VIEW Identity;
};

VOID SourceFromList(const VOID *List, UINTN ListSize, SOURCE *Source) {
  ZeroBytes(Source, sizeof(*Source));
  Source->DatabaseFound =
      FindGuidHobInList(List, ListSize, &DATABASE_HOB_GUID, nullptr, &Source->Database);
  Source->HasIdentity = FindGuidHobInList(List, ListSize, &BOARD_IDENTITY_HOB_GUID, nullptr,
                                          &Source->Identity) == EFI_SUCCESS;
}

VOID TableHob(const OS_TABLE_VIEW *View, const UINT8 *Hob, UINT32 Size, HOB_VIEW *Out) {
  Out->Offset = static_cast<UINTN>(Hob - View->Table);
  Out->HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  Out->HobLength = static_cast<UINT16>(Size);
  Out->Hob = Hob;
}

VOID SourceFromTable(const OS_TABLE_VIEW *View, SOURCE *Source) {
  ZeroBytes(Source, sizeof(*Source));
  Source->FromTable = TRUE;
  Source->DatabaseFound = EFI_SUCCESS;
  TableHob(View, View->DatabaseHob, View->DatabaseHobSize, &Source->Database);
  Source->HasIdentity = View->HasIdentification;
  if (View->HasIdentification) {
    TableHob(View, View->IdentificationHob, View->IdentificationHobSize, &Source->Identity);
  }
}

// Reports, reads and prints the identification HOB when the source holds one: EFI_NOT_FOUND
// when it does not, else ReadBoardIdentity's verdict. Only its first sizeof(BOARD_IDENTITY)
// bytes are reported: the rest is not read.
EFI_STATUS DumpIdentity(CONSOLE *Console, const SOURCE *Source) {
  if (!Source->HasIdentity) {
    return EFI_NOT_FOUND;
  }
  const HOB_VIEW &Hob = Source->Identity;
  const UINT8 *Data = Hob.Hob + GUID_HOB_HEADER_SIZE;
  const UINTN Size = Hob.HobLength - GUID_HOB_HEADER_SIZE;
  BOARD_IDENTITY Identity;
  const EFI_STATUS Status = ReadBoardIdentity(Data, Size, &Identity, nullptr);
  ProbeLine("app-identity");
  ProbeField("status", ReportStatus(Status));
  ProbeField("length", Hob.HobLength);
  ProbeBytes("data", Data, Size < sizeof(BOARD_IDENTITY) ? Size : sizeof(BOARD_IDENTITY));
  ProbeEndLine();
  if (EFI_ERROR(Status)) {
    ConsoleText(Console, "Board identity: refused, ");
    ConsoleDecimal(Console, static_cast<UINT32>(Size), 0);
    ConsoleText(Console, " data bytes");
    ConsoleStatusLine(Console, "", Status);
    return Status;
  }
  PrintIdentity(Console, &Identity);
  return EFI_SUCCESS;
}

// Reports, reads and prints the database HOB of the source; returns the reader's verdict, or
// the status of the -b lookup when that fails.
EFI_STATUS DumpDatabase(CONSOLE *Console, const SOURCE *Source, const OPTIONS *Options) {
  const HOB_VIEW &Hob = Source->Database;
  EFI_STATUS Status = Source->DatabaseFound;
  DATABASE_BLOCK_VIEW View;
  if (!EFI_ERROR(Status)) {
    ReportBytes("app-database-hob", Hob.Hob, Hob.HobLength);
    Status = ValidateDatabaseBlock(Hob.Hob + GUID_HOB_HEADER_SIZE,
                                   Hob.HobLength - GUID_HOB_HEADER_SIZE, &View);
  }
  ProbeLine("app-database");
  ProbeField("status", ReportStatus(Status));
  ProbeField("found", Status == EFI_NOT_FOUND ? 0u : 1u);
  ProbeField("offset", Status == EFI_NOT_FOUND ? 0u : static_cast<UINT32>(Hob.Offset));
  ProbeField("length", Status == EFI_NOT_FOUND ? 0u : Hob.HobLength);
  ProbeField("items", EFI_ERROR(Status) ? 0u : View.ItemCount);
  ProbeField("sku", EFI_ERROR(Status) ? 0u : View.SkuValue);
  ProbeEndLine();

  if (!EFI_ERROR(Status)) {
    Status = PrintDatabase(Console, &Hob, &View);
  }
  switch (ReportStatus(Status)) {
  case 0:
    ConsoleStatusLine(Console, "Reader: the database HOB validates", Status);
    break;
  case 0x8000000Eu:
    ConsoleStatusLine(Console, "Reader: the list holds no database HOB", Status);
    break;
  default:
    ConsoleStatusLine(Console, "Reader: the database HOB does NOT validate", Status);
    break;
  }

  const EFI_STATUS IdentityStatus = DumpIdentity(Console, Source);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (EFI_ERROR(IdentityStatus) && IdentityStatus != EFI_NOT_FOUND) {
    return IdentityStatus;
  }
  if (!Options->ShowBlob) {
    return EFI_SUCCESS;
  }
  DATABASE_ITEM_VIEW Item;
  const EFI_STATUS Found = Options->BlobByGuid ? FindDatabaseItem(&View, &Options->BlobGuid, &Item)
                                               : GetDatabaseItem(&View, Options->BlobIndex, &Item);
  if (EFI_ERROR(Found)) {
    ConsoleStatusLine(Console, "KovDbDump: no such item", Found);
    return Found;
  }
  PrintItemBytes(Console, &Item);
  return EFI_SUCCESS;
}

// Reads the OS table the configuration table names, when it names one, reports what the reader
// said and prints where the database comes from. TRUE with *View when the table validates.
BOOLEAN ReadConfigurationOsTable(CONSOLE *Console, const VOID *Table, OS_TABLE_VIEW *View) {
  EFI_STATUS Status = EFI_NOT_FOUND;
  OS_TABLE_FAULT Fault = {OS_TABLE_VALID, 0};
  UINT32 Length = 0;
  if (Table != nullptr) {
    // The table is ours, in memory the driver allocated: its Length, bounded, bounds the read.
    CopyBytes(&Length, static_cast<const UINT8 *>(Table) + offsetof(KOVDB_OS_TABLE_HEADER, Length),
              sizeof(Length));
    const UINT32 Size = Length < KOVDB_OS_TABLE_MAX_SIZE ? Length : KOVDB_OS_TABLE_MAX_SIZE;
    Status = ReadOsTable(Table, Size, View, &Fault);
  }
  ProbeLine("app-os-table");
  ProbeField("found", Table != nullptr ? 1u : 0u);
  ProbeField("status", ReportStatus(Status));
  ProbeField("length", Length);
  ProbeField("reason", Fault.Reason);
  ReportAddress("base", "base-high", Table);
  ProbeEndLine();
  if (Table == nullptr) {
    ConsoleText(Console, "Source: the HOB list (the configuration table lists no OS table)");
    ConsoleEndLine(Console);
    return FALSE;
  }
  if (EFI_ERROR(Status)) {
    ConsoleText(Console, "Source: the HOB list (the OS table at ");
    ConsoleAddress(Console, Table);
    ConsoleText(Console, " does NOT validate: ");
    ConsoleText(Console, OsTableReasonName(Fault.Reason));
    ConsoleStatusLine(Console, "", Status);
    return FALSE;
  }
  ConsoleText(Console, "Source: the configuration table's OS table at ");
  ConsoleAddress(Console, Table);
  ConsoleText(Console, ", ");
  ConsoleDecimal(Console, View->Length, 0);
  ConsoleText(Console, " bytes");
  ConsoleEndLine(Console);
  return TRUE;
}

// The walk over the configuration table, the HOB list's bound, the OS table and the database:
// from the OS table when the configuration table names one that validates, else from the list.
EFI_STATUS Dump(CONSOLE *Console, const EFI_SYSTEM_TABLE *SystemTable, UINTN MaxListSize,
                const OPTIONS *Options) {
  const VOID *List = FindConfigurationTable(SystemTable, &EFI_HOB_LIST_GUID);
  const VOID *Table = FindConfigurationTable(SystemTable, &KOVDB_CONFIGURATION_TABLE_GUID);
  ProbeLine("app-tables");
  ProbeField("count", static_cast<UINT32>(SystemTable->NumberOfTableEntries));
  ProbeField("found", List != nullptr ? 1u : 0u);
  ReportAddress("base", "base-high", List);
  ProbeEndLine();

  EFI_STATUS ListStatus = EFI_NOT_FOUND;
  UINTN ListSize = 0;
  if (List == nullptr) {
    ConsoleText(Console, "KovDbDump: the configuration table (");
    ConsoleDecimal(Console, static_cast<UINT32>(SystemTable->NumberOfTableEntries), 0);
    ConsoleText(Console, " entries) lists no HOB list");
    ConsoleEndLine(Console);
  } else {
    UINTN HobCount = 0;
    ListStatus = FindHobListEnd(List, MaxListSize, &ListSize, &HobCount);
    ProbeLine("app-hobs");
    ProbeField("status", ReportStatus(ListStatus));
    ProbeField("size", static_cast<UINT32>(ListSize));
    ProbeField("count", static_cast<UINT32>(HobCount));
    ProbeField("bound", static_cast<UINT32>(MaxListSize));
    ProbeEndLine();
    if (EFI_ERROR(ListStatus)) {
      ConsoleText(Console, "KovDbDump: the HOB list at ");
      ConsoleAddress(Console, List);
      ConsoleText(Console, " does not reach its end marker within ");
      ConsoleDecimal(Console, static_cast<UINT32>(MaxListSize), 0);
      ConsoleText(Console, " bytes");
      ConsoleEndLine(Console);
    } else {
      ConsoleText(Console, "HOB list at ");
      ConsoleAddress(Console, List);
      ConsoleText(Console, ": ");
      ConsoleDecimal(Console, static_cast<UINT32>(HobCount), 0);
      ConsoleText(Console, " HOBs, ");
      ConsoleDecimal(Console, static_cast<UINT32>(ListSize), 0);
      ConsoleText(Console, " bytes to the end marker");
      ConsoleEndLine(Console);
    }
  }

  OS_TABLE_VIEW View;
  SOURCE Source;
  if (ReadConfigurationOsTable(Console, Table, &View)) {
    SourceFromTable(&View, &Source);
  } else if (EFI_ERROR(ListStatus)) {
    return ListStatus;
  } else {
    SourceFromList(List, ListSize, &Source);
  }
  return DumpDatabase(Console, &Source, Options);
}

} // namespace

EFI_STATUS KovDbDumpRun(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, UINTN MaxListSize) {
  ProbeLine("app-begin");
  ProbeField("version", REPORT_VERSION);
  ProbeField("width", static_cast<UINT32>(sizeof(UINTN) * 8));
  ProbeEndLine();
  if (SystemTable == nullptr) {
    ProbeLine("app-end");
    ProbeField("status", ReportStatus(EFI_INVALID_PARAMETER));
    ProbeField("shutdown", 0);
    ProbeEndLine();
    return EFI_INVALID_PARAMETER;
  }

  OPTIONS Options;
  UINT32 LoadOptionsSize = 0;
  ReadLoadOptions(ImageHandle, SystemTable, &Options, &LoadOptionsSize);
  ProbeLine("app-options");
  ProbeField("size", LoadOptionsSize);
  ProbeField("shell", Options.FromShell);
  ProbeEndLine();

  CONSOLE Console;
  Console.Out = SystemTable->ConOut;
  Console.Status = EFI_SUCCESS;
  Console.Length = 0;
  ConsoleText(&Console,
              "KovDbDump: the configuration database, from the configuration table's OS table "
              "or the HOB list");
  ConsoleEndLine(&Console);

  EFI_STATUS Status = EFI_SUCCESS;
  if (Options.Bad) {
    ConsoleText(&Console, "usage: KovDbDump.efi [-b GUID | -b INDEX]");
    ConsoleEndLine(&Console);
    Status = EFI_INVALID_PARAMETER;
  } else {
    Status = Dump(&Console, SystemTable, MaxListSize, &Options);
  }
  ConsoleFlush(&Console);
  ProbeLine("app-console");
  ProbeField("status", ReportStatus(Console.Status));
  ProbeEndLine();
  if (!EFI_ERROR(Status) && EFI_ERROR(Console.Status)) {
    Status = EFI_DEVICE_ERROR;
  }

  const BOOLEAN Shutdown = !Options.FromShell && SystemTable->RuntimeServices != nullptr &&
                           SystemTable->RuntimeServices->ResetSystem != nullptr;
  ProbeLine("app-end");
  ProbeField("status", ReportStatus(Status));
  ProbeField("shutdown", Shutdown);
  ProbeEndLine();
  if (Shutdown) {
    SystemTable->RuntimeServices->ResetSystem(EFI_RESET_SHUTDOWN, Status, 0, nullptr);
  }
  return Status;
}
