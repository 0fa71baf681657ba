#include "firmware/perflog/PerfLog.h"

#include "firmware/foundation/Cpu.h"
#include "firmware/foundation/MemoryPrimitives.h"
#include "firmware/foundation/PeiAccess.h"
#include "firmware/foundation/SafeString.h"
#include "firmware/perflog/TimestampSource.h"

namespace {

// Tested in this order; a token matches only when equal byte for byte.
constexpr const CHAR8 *PERF_RESERVED_TOKENS[] = {
    "SEC",         "PEI",      "DXE",        "BDS",         "DB:Start:",
    "DB:Support:", "DB:Stop:", "LoadImage:", "StartImage:", "PEIM",
};

constexpr const CHAR8 *PERF_UNKNOWN_NAME = "unknown name";

constexpr UINT16 PERF_LAST_LISTED_ID = 10;

enum PERF_LAYOUT { PERF_LAYOUT_GUID, PERF_LAYOUT_STRING, PERF_LAYOUT_QWORD, PERF_LAYOUT_NONE };

// The layout of a record for a settled identifier; PERF_LAYOUT_NONE where the identifier has
// no record.
PERF_LAYOUT ChooseLayout(UINT16 ProgressId, UINT32 Attribute) {
  switch (ProgressId) {
  case 0:
  case 0x30:
  case 0x31:
  case 0x40:
  case 0x41:
  case 0x50:
  case 0x51:
    return PERF_LAYOUT_STRING;
  case 1:
  case 2:
    return PERF_LAYOUT_GUID;
  case 3:
  case 4:
    return PERF_LAYOUT_QWORD;
  case 0x10:
  case 0x11:
  case 0x20:
  case 0x21:
    return PERF_LAYOUT_NONE;
  default:
    return Attribute == PERF_ATTR_SINGLE ? PERF_LAYOUT_NONE : PERF_LAYOUT_STRING;
  }
}

} // namespace

EFI_STATUS ResolveProgressId(UINT8 Attribute, const CHAR8 *Token, UINT16 *ProgressId) {
  if (Token == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const BOOLEAN IsStart = Attribute == PERF_ATTR_START ? TRUE : FALSE;
  if (AsciiCompare(Token, "LoadImage:") == 0) {
    *ProgressId = IsStart ? 3 : 4;
  } else if (AsciiCompare(Token, "SEC") == 0 || AsciiCompare(Token, "PEI") == 0) {
    *ProgressId = IsStart ? 0x50 : 0x51;
  } else if (AsciiCompare(Token, "PEIM") == 0) {
    *ProgressId = IsStart ? 1 : 2;
  } else {
    *ProgressId = IsStart ? 0x40 : 0x41;
  }
  return EFI_SUCCESS;
}

BOOLEAN IsKnownPerfToken(const CHAR8 *Token) {
  if (Token == nullptr) {
    return FALSE;
  }
  for (const CHAR8 *Reserved : PERF_RESERVED_TOKENS) {
    if (AsciiCompare(Token, Reserved) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN IsKnownProgressId(UINT16 ProgressId) {
  return ProgressId >= 1 && ProgressId <= PERF_LAST_LISTED_ID ? TRUE : FALSE;
}

EFI_STATUS FindPerfRecordSpace(VOID **Record, PERF_LOG_HEADER **Header) {
  const UINT8 *Hob =
      static_cast<const UINT8 *>(FindNextGuidHob(&PERF_LOG_HOB_GUID, GetHobListStart()));
  while (Hob != nullptr) {
    PERF_LOG_HEADER *Log =
        reinterpret_cast<PERF_LOG_HEADER *>(const_cast<UINT8 *>(Hob) + sizeof(EFI_HOB_GUID_TYPE));
    // Stated as a bound on UsedBytes, the room check cannot wrap for a corrupt count.
    if (Log->IsFull == 0 && Log->UsedBytes > PERF_LOG_CAPACITY - PERF_MAX_RECORD_SIZE) {
      Log->IsFull = 1;
    }
    if (Log->IsFull == 0) {
      *Record = reinterpret_cast<UINT8 *>(Log) + sizeof(PERF_LOG_HEADER) + Log->UsedBytes;
      *Header = Log;
      return EFI_SUCCESS;
    }
    const UINT16 HobLength = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob)->HobLength;
    Hob = static_cast<const UINT8 *>(FindNextGuidHob(&PERF_LOG_HOB_GUID, Hob + HobLength));
  }

  VOID *Data = CreateGuidHob(&PERF_LOG_HOB_GUID, PERF_LOG_DATA_SIZE);
  if (Data == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroBytes(Data, PERF_LOG_DATA_SIZE);
  *Record = static_cast<UINT8 *>(Data) + sizeof(PERF_LOG_HEADER);
  *Header = static_cast<PERF_LOG_HEADER *>(Data);
  return EFI_SUCCESS;
}

VOID StoreRecordString(CHAR8 *Destination, const CHAR8 *Name, UINT8 *Length) {
  const UINTN Characters = AsciiBoundedLength(Name, PERF_STRING_SIZE - 1);
  const UINTN FieldSize = Characters + 1;
  // The limit is below the field size, so the copy truncates instead of failing.
  (void)AsciiCopyBoundedN(Destination, FieldSize, Name, Characters);
  *Length = static_cast<UINT8>(*Length + FieldSize);
}

EFI_STATUS LogPerfEvent(const CHAR8 *Token, UINT16 ProgressId, UINT32 Attribute) {
  UINT16 Settled = ProgressId;
  if (Attribute != PERF_ATTR_SINGLE) {
    if (Settled == 0) {
      const EFI_STATUS Status =
          ResolveProgressId(static_cast<UINT8>(Attribute & 0xFFu), Token, &Settled);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    } else if (IsKnownProgressId(Settled)) {
      if (!IsKnownPerfToken(Token)) {
        return EFI_UNSUPPORTED;
      }
    } else if (!IsKnownPerfToken(Token)) {
      if (Attribute == PERF_ATTR_START) {
        Settled = static_cast<UINT16>(Settled & 0xFFF0u);
      } else if (Attribute == PERF_ATTR_END && (Settled & 0x000Fu) == 0) {
        Settled = static_cast<UINT16>(Settled + 1);
      }
    }
  }

  VOID *Space = nullptr;
  PERF_LOG_HEADER *Log = nullptr;
  const EFI_STATUS Status = FindPerfRecordSpace(&Space, &Log);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  const UINT64 Timestamp = TscTicksToNanoseconds(CpuReadTimeStampCounter());

  const PERF_LAYOUT Layout = ChooseLayout(Settled, Attribute);
  if (Layout == PERF_LAYOUT_NONE) {
    return EFI_INVALID_PARAMETER;
  }

  // From here on the record is written; the bytes at offset 6 keep what the log holds there.
  PERF_RECORD_COMMON *Common = static_cast<PERF_RECORD_COMMON *>(Space);
  Common->Revision = PERF_RECORD_REVISION;
  Common->ProgressId = Settled;
  Common->Timestamp = Timestamp;
  CopyBytes(reinterpret_cast<UINT8 *>(Common) + offsetof(PERF_RECORD_COMMON, Guid),
            &PERF_MODULE_IDENTITY_GUID, sizeof(EFI_GUID));
  if (Layout == PERF_LAYOUT_GUID) {
    Common->Type = PERF_GUID_EVENT_TYPE;
    Common->Length = sizeof(PERF_GUID_EVENT_RECORD);
  } else if (Layout == PERF_LAYOUT_QWORD) {
    PERF_GUID_QWORD_EVENT_RECORD *Record = static_cast<PERF_GUID_QWORD_EVENT_RECORD *>(Space);
    Common->Type = PERF_GUID_QWORD_EVENT_TYPE;
    Common->Length = sizeof(PERF_GUID_QWORD_EVENT_RECORD);
    if (Settled == 3) {
      Log->LoadImageStarts++;
    }
    Record->Qword = Log->LoadImageStarts;
  } else {
    PERF_STRING_EVENT_RECORD *Record = static_cast<PERF_STRING_EVENT_RECORD *>(Space);
    Common->Type = PERF_STRING_EVENT_TYPE;
    Common->Length = sizeof(PERF_RECORD_COMMON);
    const CHAR8 *Name = (Token == nullptr || Token[0] == '\0') ? PERF_UNKNOWN_NAME : Token;
    StoreRecordString(Record->String, Name, &Common->Length);
  }
  Log->UsedBytes += Common->Length;
  return EFI_SUCCESS;
}
