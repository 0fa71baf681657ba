// The performance log writer against the emulated PEI Foundation: identifier settling and
// record choice, the room search across several logs, creation of a log, and failures.
#include "firmware/perflog/PerfLog.h"

#include "host/pei/PeiEmulator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kov::host::PeiEmulator;
using kov::host::PeiService;

constexpr UINT16 NO_RECORD = 0;
constexpr UINT16 LOG_HOB_LENGTH = sizeof(EFI_HOB_GUID_TYPE) + PERF_LOG_DATA_SIZE;

const char NAME_23[] = "ABCDEFGHIJKLMNOPQRSTUVW";
const char NAME_30[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";

PERF_LOG_HEADER *HeaderOf(EFI_HOB_GUID_TYPE *Hob) {
  return reinterpret_cast<PERF_LOG_HEADER *>(Hob + 1);
}

UINT8 *RecordsOf(PERF_LOG_HEADER *Log) {
  return reinterpret_cast<UINT8 *>(Log + 1);
}
const UINT8 *RecordsOf(const PERF_LOG_HEADER *Log) {
  return reinterpret_cast<const UINT8 *>(Log + 1);
}

// A record read back byte by byte at the documented offsets, independent of the packed
// layouts the module writes through.
struct DECODED_RECORD {
  UINT16 Type;
  UINT8 Length;
  UINT8 Revision;
  UINT16 ProgressId;
  UINT32 Reserved;
  UINT64 Timestamp;
  bool HasModuleGuid;
  UINT64 Qword;
  std::string String; // the bytes after offset 34 up to Length, for string records
};

UINT64 ReadLittleEndian(const UINT8 *Bytes, unsigned Offset, unsigned Size) {
  UINT64 Value = 0;
  for (unsigned Index = Size; Index > 0; Index--) {
    Value = (Value << 8) | Bytes[Offset + Index - 1];
  }
  return Value;
}

DECODED_RECORD Decode(const UINT8 *Bytes) {
  DECODED_RECORD Record;
  Record.Type = static_cast<UINT16>(ReadLittleEndian(Bytes, 0, 2));
  Record.Length = Bytes[2];
  Record.Revision = Bytes[3];
  Record.ProgressId = static_cast<UINT16>(ReadLittleEndian(Bytes, 4, 2));
  Record.Reserved = static_cast<UINT32>(ReadLittleEndian(Bytes, 6, 4));
  Record.Timestamp = ReadLittleEndian(Bytes, 10, 8);
  Record.HasModuleGuid = std::memcmp(Bytes + 18, &PERF_MODULE_IDENTITY_GUID, 16) == 0;
  Record.Qword = ReadLittleEndian(Bytes, 34, 8);
  if (Record.Type == PERF_STRING_EVENT_TYPE && Record.Length > 34) {
    Record.String.assign(reinterpret_cast<const char *>(Bytes) + 34, Record.Length - 34);
  }
  return Record;
}

// Every log HOB in list order, found by a walk of the test's own.
std::vector<PERF_LOG_HEADER *> FindLogs(PeiEmulator &Emu) {
  std::vector<PERF_LOG_HEADER *> Found;
  UINT8 *Hob = static_cast<UINT8 *>(Emu.HobListStart());
  for (;;) {
    auto *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return Found;
    }
    auto *GuidHob = reinterpret_cast<EFI_HOB_GUID_TYPE *>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        std::memcmp(&GuidHob->Name, &PERF_LOG_HOB_GUID, sizeof(EFI_GUID)) == 0) {
      Found.push_back(HeaderOf(GuidHob));
    }
    Hob += Header->HobLength;
  }
}

// A log as another module may have left it: the header given, the record area filled.
PERF_LOG_HEADER *AddLog(PeiEmulator &Emu, UINT32 UsedBytes, UINT32 IsFull,
                        UINT32 LoadImageStarts = 0, UINT8 Fill = 0xA5) {
  VOID *Hob = nullptr;
  EXPECT_EQ(Emu.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, LOG_HOB_LENGTH, &Hob), EFI_SUCCESS);
  auto *GuidHob = static_cast<EFI_HOB_GUID_TYPE *>(Hob);
  GuidHob->Name = PERF_LOG_HOB_GUID;
  PERF_LOG_HEADER *Log = HeaderOf(GuidHob);
  std::memset(RecordsOf(Log), Fill, PERF_LOG_CAPACITY);
  Log->UsedBytes = UsedBytes;
  Log->LoadImageStarts = LoadImageStarts;
  Log->IsFull = IsFull;
  return Log;
}

// A GUID-extension HOB of another name, which the search must step over.
VOID AddOtherHob(PeiEmulator &Emu) {
  VOID *Hob = nullptr;
  EXPECT_EQ(Emu.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + 16, &Hob),
            EFI_SUCCESS);
  std::memset(static_cast<UINT8 *>(Hob) + sizeof(EFI_HOB_GENERIC_HEADER), 0x11, 32);
}

// TRUE when the log's 2972 data bytes are all zero.
bool IsEmptyLog(const PERF_LOG_HEADER *Log) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Log);
  for (UINT32 Index = 0; Index < PERF_LOG_DATA_SIZE; Index++) {
    if (Bytes[Index] != 0) {
      return false;
    }
  }
  return true;
}

std::vector<UINT8> DataOf(const PERF_LOG_HEADER *Log) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Log);
  return std::vector<UINT8>(Bytes, Bytes + PERF_LOG_DATA_SIZE);
}

class PerfLogTest : public ::testing::Test {
protected:
  void SetUp() override { Emu.Clock().TraceEvents = true; }
  PeiEmulator Emu;
};

// Where a call ends when it fails.
enum class STAGE {
  Written,      // a record was appended
  BeforeSearch, // nothing searched, created, calibrated or written
  AfterRoom,    // room found (here: a new empty log) and one calibration, nothing written
};

struct SETTLING_CASE {
  const char *Token;
  UINT16 ProgressId;
  UINT32 Attribute;
  EFI_STATUS Status;
  STAGE Stage;
  UINT16 Type; // record written, NO_RECORD on failure
  UINT8 Length;
  UINT16 SettledId;
  const char *String; // string records: the stored name
  UINT64 Qword;       // GUID-and-qword records
};

constexpr EFI_STATUS OK = EFI_SUCCESS;
constexpr EFI_STATUS INVALID = EFI_INVALID_PARAMETER;
constexpr EFI_STATUS UNSUPPORTED = EFI_UNSUPPORTED;
constexpr UINT16 GUID_REC = PERF_GUID_EVENT_TYPE;
constexpr UINT16 STRING_REC = PERF_STRING_EVENT_TYPE;
constexpr UINT16 QWORD_REC = PERF_GUID_QWORD_EVENT_TYPE;
constexpr STAGE W = STAGE::Written;
constexpr STAGE EARLY = STAGE::BeforeSearch;
constexpr STAGE LATE = STAGE::AfterRoom;

// (token, identifier, attribute) -> (status, record type, length, settled identifier), each
// against an empty HOB list.
const SETTLING_CASE SETTLING_CASES[] = {
    // Derivation from the token (identifier 0, attribute not 2).
    {"KovConfigDatabasePeim", 0, 0, OK, W, STRING_REC, 56, 0x40, "KovConfigDatabasePeim", 0},
    {"KovConfigDatabasePeim", 0, 1, OK, W, STRING_REC, 56, 0x41, "KovConfigDatabasePeim", 0},
    {"LoadImage:", 0, 0, OK, W, QWORD_REC, 42, 3, nullptr, 1},
    {"LoadImage:", 0, 1, OK, W, QWORD_REC, 42, 4, nullptr, 0},
    {"SEC", 0, 0, OK, W, STRING_REC, 38, 0x50, "SEC", 0},
    {"PEI", 0, 1, OK, W, STRING_REC, 38, 0x51, "PEI", 0},
    {"PEIM", 0, 0, OK, W, GUID_REC, 34, 1, nullptr, 0},
    {"PEIM", 0, 1, OK, W, GUID_REC, 34, 2, nullptr, 0},
    {"DXE", 0, 0, OK, W, STRING_REC, 38, 0x40, "DXE", 0},
    {"", 0, 0, OK, W, STRING_REC, 47, 0x40, "unknown name", 0},
    {"Peim", 0, 0, OK, W, STRING_REC, 39, 0x40, "Peim", 0},
    {nullptr, 0, 0, INVALID, EARLY, NO_RECORD, 0, 0, nullptr, 0},
    {nullptr, 0, 1, INVALID, EARLY, NO_RECORD, 0, 0, nullptr, 0},
    {nullptr, 0, 3, INVALID, EARLY, NO_RECORD, 0, 0, nullptr, 0},
    // Only the low 8 bits of the attribute choose start or end.
    {"SEC", 0, 0x100, OK, W, STRING_REC, 38, 0x50, "SEC", 0},
    {"SEC", 0, 0x101, OK, W, STRING_REC, 38, 0x51, "SEC", 0},
    {"Other", 0, 0x100, OK, W, STRING_REC, 40, 0x40, "Other", 0},
    {"Other", 0, 7, OK, W, STRING_REC, 40, 0x41, "Other", 0},
    // Listed identifiers 1 to 10 need a reserved token, which may be any of them.
    {"SEC", 1, 0, OK, W, GUID_REC, 34, 1, nullptr, 0},
    {"DB:Start:", 2, 1, OK, W, GUID_REC, 34, 2, nullptr, 0},
    {"StartImage:", 3, 0, OK, W, QWORD_REC, 42, 3, nullptr, 1},
    {"BDS", 4, 0, OK, W, QWORD_REC, 42, 4, nullptr, 0},
    {"DXE", 5, 0, OK, W, STRING_REC, 38, 5, "DXE", 0},
    {"DB:Support:", 6, 0, OK, W, STRING_REC, 46, 6, "DB:Support:", 0},
    {"DB:Stop:", 8, 1, OK, W, STRING_REC, 43, 8, "DB:Stop:", 0},
    {"PEIM", 10, 3, OK, W, STRING_REC, 39, 10, "PEIM", 0},
    {"LoadImage:", 9, 0, OK, W, STRING_REC, 45, 9, "LoadImage:", 0},
    {"Other", 5, 0, UNSUPPORTED, EARLY, NO_RECORD, 0, 0, nullptr, 0},
    {nullptr, 5, 0, UNSUPPORTED, EARLY, NO_RECORD, 0, 0, nullptr, 0},
    {"LoadImage", 3, 0, UNSUPPORTED, EARLY, NO_RECORD, 0, 0, nullptr, 0},
    {"sec", 1, 1, UNSUPPORTED, EARLY, NO_RECORD, 0, 0, nullptr, 0},
    {"PEIM ", 10, 0, UNSUPPORTED, EARLY, NO_RECORD, 0, 0, nullptr, 0},
    {"", 7, 0, UNSUPPORTED, EARLY, NO_RECORD, 0, 0, nullptr, 0},
    // Other identifiers: unchanged for a reserved token, else adjusted by the attribute.
    {"Other", 0x1234, 0, OK, W, STRING_REC, 40, 0x1230, "Other", 0},
    {"Other", 0x1234, 1, OK, W, STRING_REC, 40, 0x1234, "Other", 0},
    {"Other", 0x1234, 3, OK, W, STRING_REC, 40, 0x1234, "Other", 0},
    {"Other", 0x1230, 1, OK, W, STRING_REC, 40, 0x1231, "Other", 0},
    {"Other", 0xFFFF, 0, OK, W, STRING_REC, 40, 0xFFF0, "Other", 0},
    {"Other", 0xFFF0, 1, OK, W, STRING_REC, 40, 0xFFF1, "Other", 0},
    {"Other", 0x000F, 0, OK, W, STRING_REC, 40, 0, "Other", 0},
    {nullptr, 0x000F, 0, OK, W, STRING_REC, 47, 0, "unknown name", 0},
    {"Other", 0x30, 1, OK, W, STRING_REC, 40, 0x31, "Other", 0},
    {"SEC", 0x1234, 0, OK, W, STRING_REC, 38, 0x1234, "SEC", 0},
    {"PEIM", 0x40, 1, OK, W, STRING_REC, 39, 0x40, "PEIM", 0},
    {"Other", 0x12, 0, INVALID, LATE, NO_RECORD, 0, 0, nullptr, 0},
    {"Other", 0x20, 1, INVALID, LATE, NO_RECORD, 0, 0, nullptr, 0},
    {"DXE", 0x11, 0, INVALID, LATE, NO_RECORD, 0, 0, nullptr, 0},
    {"Other", 0x21, 0x100, INVALID, LATE, NO_RECORD, 0, 0, nullptr, 0},
    // Attribute 2: the identifier as given, and no layout for the unlisted values.
    {nullptr, 0, 2, OK, W, STRING_REC, 47, 0, "unknown name", 0},
    {"Other", 0, 2, OK, W, STRING_REC, 40, 0, "Other", 0},
    {"Other", 1, 2, OK, W, GUID_REC, 34, 1, nullptr, 0},
    {nullptr, 3, 2, OK, W, QWORD_REC, 42, 3, nullptr, 1},
    {"Other", 0x30, 2, OK, W, STRING_REC, 40, 0x30, "Other", 0},
    {"Other", 0x31, 2, OK, W, STRING_REC, 40, 0x31, "Other", 0},
    {"Other", 0x40, 2, OK, W, STRING_REC, 40, 0x40, "Other", 0},
    {"Other", 0x41, 2, OK, W, STRING_REC, 40, 0x41, "Other", 0},
    {"Other", 0x50, 2, OK, W, STRING_REC, 40, 0x50, "Other", 0},
    {"Other", 0x51, 2, OK, W, STRING_REC, 40, 0x51, "Other", 0},
    {"Other", 2, 2, OK, W, GUID_REC, 34, 2, nullptr, 0},
    {"Other", 4, 2, OK, W, QWORD_REC, 42, 4, nullptr, 0},
    {"Other", 0x42, 2, INVALID, LATE, NO_RECORD, 0, 0, nullptr, 0},
    {"DXE", 5, 2, INVALID, LATE, NO_RECORD, 0, 0, nullptr, 0},
    {"Other", 0x10, 2, INVALID, LATE, NO_RECORD, 0, 0, nullptr, 0},
    {"Other", 0xFFFF, 2, INVALID, LATE, NO_RECORD, 0, 0, nullptr, 0},
    // Names: cut to 23 characters and a NUL.
    {NAME_23, 0, 0, OK, W, STRING_REC, 58, 0x40, NAME_23, 0},
    {NAME_30, 0, 0, OK, W, STRING_REC, 58, 0x40, NAME_23, 0},
};

TEST(PerfLog, LogPerfEvent_SettlingTable_GivesStatusRecordAndIdentifier) {
  for (const SETTLING_CASE &Case : SETTLING_CASES) {
    SCOPED_TRACE(::testing::Message()
                 << "token " << (Case.Token ? Case.Token : "(null)") << ", id 0x" << std::hex
                 << Case.ProgressId << ", attribute 0x" << Case.Attribute);
    PeiEmulator Emu;
    Emu.Clock().TraceEvents = true;
    const std::vector<UINT8> Before = Emu.HobListBytes();
    const unsigned CreatesBefore = Emu.CallCount(PeiService::CreateHob);
    const unsigned ListsBefore = Emu.CallCount(PeiService::GetHobList);

    EXPECT_EQ(LogPerfEvent(Case.Token, Case.ProgressId, Case.Attribute), Case.Status);

    if (Case.Stage == STAGE::BeforeSearch) {
      EXPECT_EQ(Emu.HobListBytes(), Before);
      EXPECT_EQ(Emu.CallCount(PeiService::GetHobList), ListsBefore);
      EXPECT_EQ(Emu.CallCount(PeiService::CreateHob), CreatesBefore);
      EXPECT_EQ(Emu.Clock().Trace, "");
      continue;
    }
    // Room was found in a new log, and one counter read and one calibration ran.
    EXPECT_EQ(Emu.CallCount(PeiService::CreateHob), CreatesBefore + 1);
    EXPECT_EQ(Emu.Clock().TscReads, 3u);
    EXPECT_EQ(Emu.Clock().Trace.substr(0, 4), "TCRT");
    EXPECT_TRUE(Emu.Clock().InterruptsEnabled());
    const std::vector<PERF_LOG_HEADER *> Logs = FindLogs(Emu);
    ASSERT_EQ(Logs.size(), 1u);
    const PERF_LOG_HEADER *Log = Logs[0];
    if (Case.Stage == STAGE::AfterRoom) {
      EXPECT_TRUE(IsEmptyLog(Log));
      continue;
    }

    const UINT8 *Bytes = RecordsOf(Log);
    const DECODED_RECORD Record = Decode(Bytes);
    EXPECT_EQ(Record.Type, Case.Type);
    EXPECT_EQ(Record.Length, Case.Length);
    EXPECT_EQ(Record.Revision, 1);
    EXPECT_EQ(Record.ProgressId, Case.SettledId);
    EXPECT_EQ(Record.Reserved, 0u);
    EXPECT_TRUE(Record.HasModuleGuid);
    EXPECT_EQ(Log->UsedBytes, Case.Length);
    EXPECT_EQ(Log->LoadImageStarts, Case.SettledId == 3 ? 1u : 0u);
    EXPECT_EQ(Log->IsFull, 0u);
    if (Case.Type == STRING_REC) {
      EXPECT_EQ(Record.String, std::string(Case.String, std::strlen(Case.String) + 1));
    }
    if (Case.Type == QWORD_REC) {
      EXPECT_EQ(Record.Qword, Case.Qword);
    }
    for (UINT32 Index = Case.Length; Index < PERF_LOG_CAPACITY; Index++) {
      ASSERT_EQ(Bytes[Index], 0) << "record byte " << Index << " was written";
    }
  }
}

TEST_F(PerfLogTest, LogPerfEvent_CalibratedClock_StampsNanosecondsOfTheCounterReadFirst) {
  auto &Clock = Emu.Clock();
  const UINT64 Frequency = 2958300000ull;
  Clock.TscReadCost = 0;
  Clock.PauseCost = 0;
  Clock.PortReadCost = 300000; // one poll: a Frequency of 300,000 x 9861
  Clock.Reset(3 * Frequency + Frequency / 2, 0x100);
  Clock.PmScript = {0x100, 0x100 + 364};
  ASSERT_EQ(LogPerfEvent("SEC", 0, PERF_ATTR_START), EFI_SUCCESS);
  EXPECT_EQ(Decode(RecordsOf(FindLogs(Emu)[0])).Timestamp, 3500000000ull);
  EXPECT_EQ(Clock.Trace, "TCRTRTS");
}

TEST_F(PerfLogTest, LogPerfEvent_EntryPointPair_AppendsTwoStringRecords) {
  ASSERT_EQ(LogPerfEvent("KovConfigDatabasePeim", 0, PERF_ATTR_START), EFI_SUCCESS);
  ASSERT_EQ(LogPerfEvent("KovConfigDatabasePeim", 0, PERF_ATTR_END), EFI_SUCCESS);
  const std::vector<PERF_LOG_HEADER *> Logs = FindLogs(Emu);
  ASSERT_EQ(Logs.size(), 1u);
  EXPECT_EQ(Logs[0]->UsedBytes, 112u);
  const UINT16 Ids[] = {0x40, 0x41};
  UINT64 Timestamps[2] = {};
  for (int Index = 0; Index < 2; Index++) {
    const DECODED_RECORD Record = Decode(RecordsOf(Logs[0]) + 56 * Index);
    EXPECT_EQ(Record.Type, PERF_STRING_EVENT_TYPE);
    EXPECT_EQ(Record.Length, 56);
    EXPECT_EQ(Record.ProgressId, Ids[Index]);
    EXPECT_EQ(Record.String, std::string("KovConfigDatabasePeim", 22));
    EXPECT_TRUE(Record.HasModuleGuid);
    Timestamps[Index] = Record.Timestamp;
  }
  EXPECT_GT(Timestamps[1], Timestamps[0]);
}

TEST_F(PerfLogTest, LogPerfEvent_ForeignLog_AppendsAfterUsedBytesKeepingOtherBytes) {
  PERF_LOG_HEADER *Log = AddLog(Emu, 101, 0, 7, 0xA5);
  ASSERT_EQ(LogPerfEvent("LoadImage:", 0, PERF_ATTR_START), EFI_SUCCESS);
  ASSERT_EQ(LogPerfEvent("LoadImage:", 0, PERF_ATTR_END), EFI_SUCCESS);
  EXPECT_EQ(FindLogs(Emu).size(), 1u);
  EXPECT_EQ(Log->UsedBytes, 101u + 42 + 42);
  EXPECT_EQ(Log->LoadImageStarts, 8u);
  const UINT8 *Bytes = RecordsOf(Log);
  for (int Index = 0; Index < 2; Index++) {
    const DECODED_RECORD Record = Decode(Bytes + 101 + 42 * Index);
    EXPECT_EQ(Record.Type, PERF_GUID_QWORD_EVENT_TYPE);
    EXPECT_EQ(Record.ProgressId, Index == 0 ? 3 : 4);
    EXPECT_EQ(Record.Qword, 8u);
    EXPECT_EQ(Record.Reserved, 0xA5A5A5A5u); // what the log held there
  }
  for (UINT32 Index = 0; Index < PERF_LOG_CAPACITY; Index++) {
    if (Index < 101 || Index >= 101 + 84) {
      ASSERT_EQ(Bytes[Index], 0xA5) << "record byte " << Index;
    }
  }
}

TEST(PerfLog, LogPerfEvent_SeveralLogs_UsesFirstWithRoomAndMarksFullOnes) {
  struct CASE {
    const char *Name;
    std::vector<std::pair<UINT32, UINT32>> Logs; // (UsedBytes, IsFull) in list order
    int Target;                                  // the log that takes the record; -1: a new one
    std::vector<UINT32> IsFullAfter;
  };
  const CASE Cases[] = {
      {"2886 takes a record", {{2886, 0}}, 0, {0}},
      {"2887 is marked and a new log is made", {{2887, 0}}, -1, {1}},
      {"2887 is marked and the next log is used", {{2887, 0}, {0, 0}}, 1, {1, 0}},
      {"marked logs are skipped whatever their use", {{0, 1}, {2960, 1}, {5, 0}}, 2, {1, 1, 0}},
      {"a mark other than 1 counts as full", {{0, 2}, {5, 0}}, 1, {2, 0}},
      {"only logs before the first with room are marked",
       {{2900, 0}, {10, 0}, {2900, 0}},
       1,
       {1, 0, 0}},
      {"a used count that would wrap the room check is full", {{0xFFFFFFF0u, 0}}, -1, {1}},
      {"every log full", {{2960, 0}, {2887, 0}, {0, 1}}, -1, {1, 1, 1}},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    PeiEmulator Emu;
    std::vector<PERF_LOG_HEADER *> Given;
    for (const auto &Entry : Case.Logs) {
      AddOtherHob(Emu);
      Given.push_back(AddLog(Emu, Entry.first, Entry.second, 0, 0x5A));
    }
    ASSERT_EQ(LogPerfEvent("PEIM", 0, PERF_ATTR_START), EFI_SUCCESS);

    for (size_t Index = 0; Index < Given.size(); Index++) {
      SCOPED_TRACE(::testing::Message() << "log " << Index);
      const UINT32 Used = Case.Logs[Index].first;
      EXPECT_EQ(Given[Index]->IsFull, Case.IsFullAfter[Index]);
      if (static_cast<int>(Index) == Case.Target) {
        EXPECT_EQ(Given[Index]->UsedBytes, Used + 34);
        const DECODED_RECORD Record = Decode(RecordsOf(Given[Index]) + Used);
        EXPECT_EQ(Record.Type, PERF_GUID_EVENT_TYPE);
        EXPECT_EQ(Record.ProgressId, 1);
      } else {
        EXPECT_EQ(Given[Index]->UsedBytes, Used);
      }
    }
    const std::vector<PERF_LOG_HEADER *> Logs = FindLogs(Emu);
    ASSERT_EQ(Logs.size(), Given.size() + (Case.Target < 0 ? 1 : 0));
    if (Case.Target < 0) {
      const PERF_LOG_HEADER *Created = Logs.back();
      EXPECT_EQ(Created->UsedBytes, 34u);
      EXPECT_EQ(Created->IsFull, 0u);
      EXPECT_EQ(Decode(RecordsOf(Created)).ProgressId, 1);
    }
  }
}

TEST_F(PerfLogTest, LogPerfEvent_LogFilledByRecords_OverflowsIntoNewLog) {
  // 52 records of 56 bytes use 2912 bytes, above 2886, so the 53rd goes to a new log.
  for (int Index = 0; Index < 53; Index++) {
    ASSERT_EQ(LogPerfEvent("KovConfigDatabasePeim", 0, PERF_ATTR_START), EFI_SUCCESS);
  }
  const std::vector<PERF_LOG_HEADER *> Logs = FindLogs(Emu);
  ASSERT_EQ(Logs.size(), 2u);
  EXPECT_EQ(Logs[0]->UsedBytes, 52u * 56);
  EXPECT_EQ(Logs[0]->IsFull, 1u);
  EXPECT_EQ(Logs[1]->UsedBytes, 56u);
  EXPECT_EQ(Logs[1]->IsFull, 0u);
}

TEST_F(PerfLogTest, LogPerfEvent_CreateHobFails_ReturnsOutOfResourcesWithMarksKept) {
  PERF_LOG_HEADER *Full = AddLog(Emu, 2900, 0);
  const unsigned Creates = Emu.CallCount(PeiService::CreateHob);
  Emu.InjectFault(PeiService::CreateHob, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(LogPerfEvent("SEC", 0, PERF_ATTR_START), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Emu.CallCount(PeiService::CreateHob), Creates + 1);
  EXPECT_EQ(Full->IsFull, 1u);
  EXPECT_EQ(Full->UsedBytes, 2900u);
  EXPECT_EQ(FindLogs(Emu).size(), 1u);
  EXPECT_EQ(Emu.Clock().Trace, ""); // no timestamp was taken

  // Any error status is a failure; once CreateHob works again, a log is made.
  Emu.InjectFault(PeiService::CreateHob, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(LogPerfEvent("SEC", 0, PERF_ATTR_START), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(LogPerfEvent("SEC", 0, PERF_ATTR_START), EFI_SUCCESS);
  const std::vector<PERF_LOG_HEADER *> Logs = FindLogs(Emu);
  ASSERT_EQ(Logs.size(), 2u);
  EXPECT_EQ(Logs[1]->UsedBytes, 38u);
}

TEST_F(PerfLogTest, LogPerfEvent_CreateHobWarns_WritesIntoTheNewLog) {
  Emu.InjectFault(PeiService::CreateHob, 1, EFI_WARN_UNKNOWN_GLYPH);
  EXPECT_EQ(LogPerfEvent("SEC", 0, PERF_ATTR_START), EFI_SUCCESS);
  const std::vector<PERF_LOG_HEADER *> Logs = FindLogs(Emu);
  ASSERT_EQ(Logs.size(), 1u);
  EXPECT_EQ(Logs[0]->UsedBytes, 38u);
}

// With no HOB list to search, the writer finds no log and starts one.
TEST_F(PerfLogTest, LogPerfEvent_GetHobListFails_StartsANewLog) {
  PERF_LOG_HEADER *Existing = AddLog(Emu, 0, 0);
  Emu.InjectFault(PeiService::GetHobList, 1, EFI_NOT_FOUND);
  EXPECT_EQ(LogPerfEvent("SEC", 0, PERF_ATTR_START), EFI_SUCCESS);
  EXPECT_EQ(Existing->UsedBytes, 0u);
  const std::vector<PERF_LOG_HEADER *> Logs = FindLogs(Emu);
  ASSERT_EQ(Logs.size(), 2u);
  EXPECT_EQ(Logs[1]->UsedBytes, 38u);
}

TEST_F(PerfLogTest, LogPerfEvent_LateFailure_KeepsMarksAndLeavesTheLogUnchanged) {
  PERF_LOG_HEADER *Full = AddLog(Emu, 2887, 0, 3);
  PERF_LOG_HEADER *Open = AddLog(Emu, 40, 0, 3);
  const std::vector<UINT8> OpenBefore = DataOf(Open);
  for (const UINT16 Id : {UINT16(0x10), UINT16(0x11), UINT16(0x20), UINT16(0x21)}) {
    EXPECT_EQ(LogPerfEvent("SEC", Id, PERF_ATTR_START), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(LogPerfEvent("Other", 0x42, PERF_ATTR_SINGLE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Full->IsFull, 1u);
  EXPECT_EQ(Full->UsedBytes, 2887u);
  EXPECT_EQ(DataOf(Open), OpenBefore);
  EXPECT_EQ(FindLogs(Emu).size(), 2u);
  EXPECT_EQ(Emu.Clock().TscReads, 5u * 3); // a counter read and a calibration each
}

TEST_F(PerfLogTest, LogPerfEvent_EarlyFailure_SearchesNothing) {
  PERF_LOG_HEADER *Full = AddLog(Emu, 2887, 0);
  const std::vector<UINT8> Before = Emu.HobListBytes();
  EXPECT_EQ(LogPerfEvent(nullptr, 0, PERF_ATTR_START), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LogPerfEvent("Other", 4, PERF_ATTR_END), EFI_UNSUPPORTED);
  EXPECT_EQ(Emu.HobListBytes(), Before);
  EXPECT_EQ(Full->IsFull, 0u);
}

TEST_F(PerfLogTest, LogPerfEvent_InterruptsDisabled_StayDisabled) {
  Emu.Clock().SetInterruptsEnabled(false);
  EXPECT_EQ(LogPerfEvent("SEC", 0, PERF_ATTR_START), EFI_SUCCESS);
  EXPECT_FALSE(Emu.Clock().InterruptsEnabled());
  EXPECT_EQ(Emu.Clock().Stis, 0u);
}

TEST(PerfLogSteps, ResolveProgressId_NullToken_WritesNothing) {
  UINT16 Id = 0x7777;
  EXPECT_EQ(ResolveProgressId(0, nullptr, &Id), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Id, 0x7777);
}

TEST(PerfLogSteps, StoreRecordString_Names_WriteFieldAndAddItsSize) {
  struct CASE {
    const char *Name;
    UINTN FieldSize;
  };
  const CASE Cases[] = {{"", 1}, {"SEC", 4}, {NAME_23, 24}, {NAME_30, 24}};
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    CHAR8 Field[32];
    std::memset(Field, 0x7E, sizeof(Field));
    UINT8 Length = 34;
    StoreRecordString(Field, Case.Name, &Length);
    EXPECT_EQ(Length, 34 + Case.FieldSize);
    EXPECT_EQ(std::strncmp(Field, Case.Name, Case.FieldSize - 1), 0);
    EXPECT_EQ(Field[Case.FieldSize - 1], '\0');
    EXPECT_EQ(Field[Case.FieldSize], 0x7E); // nothing past the field
  }
}

TEST(PerfLogSteps, IsKnownProgressId_Boundaries_OnlyTheListedOneToTen) {
  const struct {
    UINT16 Id;
    BOOLEAN Known;
  } Cases[] = {{0, FALSE}, {1, TRUE}, {10, TRUE}, {11, FALSE}, {0x8001, FALSE}, {0xFFFF, FALSE}};
  for (const auto &Case : Cases) {
    EXPECT_EQ(IsKnownProgressId(Case.Id), Case.Known) << "identifier " << Case.Id;
  }
}

} // namespace
