// The OS table reader against a table built by BuildOsTable with one field changed at a time,
// every input ending at an inaccessible page so that a read past the bytes given faults; every
// truncation of a good table; and the builder's layout and refusals.
#include "firmware/reader/OsTableReader.h"

#include "tests/firmware/reader/OsTableFixture.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

namespace {

using kov::test::OsBytes;
using kov::test::OsGet32;
using kov::test::OsPut16;
using kov::test::OsPut32;

// A copy of some bytes that ends exactly at a PROT_NONE page.
class GuardedCopy {
public:
  // Maps whole pages, makes the last one inaccessible and places the bytes right before it. With
  // 4096-byte pages and a Count of 334, DataPages is 2, MappedSize is 12288, the guard starts at
  // 8192 and Start is at 7858, so reading byte 334 faults.
  explicit GuardedCopy(const UINT8 *Source, size_t Count) {
    const size_t Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds Count up to whole pages and adds one, so that a Count of 0 still has a writable page
    // before the guard.
    const size_t DataPages = (Count + Page - 1) / Page + 1;
    MappedSize = (DataPages + 1) * Page;
    void *Map =
        mmap(nullptr, MappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(Map, MAP_FAILED);
    Base = static_cast<UINT8 *>(Map);
    UINT8 *Guard = Base + DataPages * Page;
    EXPECT_EQ(mprotect(Guard, Page, PROT_NONE), 0);
    Start = Guard - Count;
    // With a Count of 0, Start is the guard page itself and Source may be null, which memcpy does
    // not allow even for 0 bytes.
    if (Count != 0) {
      std::memcpy(Start, Source, Count);
    }
  }
  // Releases the data pages and the guard together. A pointer obtained from Data(), or a view into
  // it, must not be used after this.
  ~GuardedCopy() { munmap(Base, MappedSize); }
  // The object owns its mapping; a copy would unmap the same pages a second time.
  GuardedCopy(const GuardedCopy &) = delete;
  GuardedCopy &operator=(const GuardedCopy &) = delete;
  const UINT8 *Data() const { return Start; }

private:
  UINT8 *Base = nullptr;
  UINT8 *Start = nullptr;
  size_t MappedSize = 0;
};

// The identifier takes 16 bytes at 36 and the 16-bit DataOffset follows at 52, so the data starts
// at 36 + 16 + 2 = 54.
constexpr size_t DATA = 54; // where the data starts in a version-1 table

// Builds a good table and cuts it to the size the builder reports: 54 + 32 + 176 + 72 = 334 bytes
// with the identification HOB, 262 without. The identification size is passed in both cases, so it
// is the null pointer that tells the builder to leave that HOB out.
OsBytes Build(bool WithIdentification = true) {
  const OsBytes Database = kov::test::DatabaseHob();
  const OsBytes Identification = kov::test::IdentificationHob();
  // Filled with 0xEE so that a byte the builder fails to write does not pass for a written 0.
  OsBytes Table(KOVDB_OS_TABLE_MAX_SIZE, 0xEE);
  UINT32 Size = 0;
  const EFI_STATUS Status = BuildOsTable(Database.data(), Database.size(),
                                         WithIdentification ? Identification.data() : nullptr,
                                         Identification.size(), Table.data(), Table.size(), &Size);
  EXPECT_EQ(Status, EFI_SUCCESS);
  Table.resize(Size);
  return Table;
}

// What one call of the reader gave, held by value so that it outlives the guarded copy the reader
// worked on.
struct Outcome {
  EFI_STATUS Status;
  OS_TABLE_FAULT Fault;
  OS_TABLE_VIEW View;
};

// Runs the reader on the first Size bytes of Table, placed against a guard page. Size must not
// exceed Table.size(), because that many bytes are copied out of it.
Outcome Read(const OsBytes &Table, size_t Size) {
  const GuardedCopy Copy(Table.data(), Size);
  Outcome Result;
  // The 0xCC fill keeps a fault or view that the reader did not write from matching an expected
  // value such as 0.
  std::memset(&Result.Fault, 0xCC, sizeof(Result.Fault));
  std::memset(&Result.View, 0xCC, sizeof(Result.View));
  Result.Status = ReadOsTable(Copy.Data(), Size, &Result.View, &Result.Fault);
  if (Result.Status == EFI_SUCCESS) {
    // The view points into the guarded copy, which goes: keep only what the tests compare.
    Result.View.Table = nullptr;
    Result.View.DatabaseHob = nullptr;
    Result.View.IdentificationHob = nullptr;
    Result.View.Database.Block = nullptr;
  }
  return Result;
}

TEST(OsTableReader, ReadOsTable_OneFieldChanged_RefusedWithItsReason) {
  // Offsets in the table built by Build(): the data at 54, the database HOB at data + 32 (176
  // bytes), the identification HOB at data + 208 (72 bytes); Length 334.
  constexpr size_t DB = DATA + 32;
  // The database HOB ends at 32 + 176 = 208, already a multiple of 8, so no padding comes before
  // the identification HOB. It fills the table to its end: 54 + 208 + 72 = 334.
  constexpr size_t ID = DATA + 208;
  struct Row {
    const char *Name;
    void (*Edit)(OsBytes &Table);
    // Set where the edited field is checked after the checksum, or might be: without a corrected
    // sum the reader would stop at the checksum and never reach that field. It is clear for the
    // Length rows, whose stale checksum shows that Length is judged first, and for the rows about
    // the checksum itself.
    bool FixChecksum;
    long Size; // bytes given: -1 for the table's, otherwise this many
    EFI_STATUS Status;
    // Compared for refusals; a row that expects success skips both this and Value.
    UINT32 Reason;
    // The number reported with the reason, mostly the offending field. For a checksum it is the
    // sum that should have been 0: flipping the top bit of a byte moves the sum by 0x80 in either
    // direction. For a HOB it is the length in the HOB's own header, hence 176 when the data
    // header says 168. For identification data it is the offset of the refused field, 4 for
    // Source.
    UINT32 Value;
  } Rows[] = {
      {"well-formed", [](OsBytes &) {}, false, -1, EFI_SUCCESS, OS_TABLE_VALID, 0},
      {"35 bytes given", [](OsBytes &) {}, false, 35, EFI_VOLUME_CORRUPTED, OS_TABLE_INPUT_SHORT,
       35},
      {"another table", [](OsBytes &T) { std::memcpy(T.data(), "FACP", 4); }, true, -1,
       EFI_VOLUME_CORRUPTED, OS_TABLE_SIGNATURE, SIGNATURE_32('F', 'A', 'C', 'P')},
      {"a Length one past the bytes", [](OsBytes &T) { OsPut32(T, 4, 335); }, false, -1,
       EFI_VOLUME_CORRUPTED, OS_TABLE_LENGTH_PAST_INPUT, 335},
      {"a Length of 0xFFFFFFFF", [](OsBytes &T) { OsPut32(T, 4, 0xFFFFFFFF); }, false, -1,
       EFI_VOLUME_CORRUPTED, OS_TABLE_LENGTH_PAST_INPUT, 0xFFFFFFFF},
      {"a Length of 53", [](OsBytes &T) { OsPut32(T, 4, 53); }, false, -1, EFI_VOLUME_CORRUPTED,
       OS_TABLE_LENGTH_SHORT, 53},
      {"another identifier", [](OsBytes &T) { T[36] ^= 1; }, true, -1, EFI_VOLUME_CORRUPTED,
       OS_TABLE_IDENTIFIER, 0},
      {"a checksum off by one", [](OsBytes &T) { T[9]++; }, false, -1, EFI_VOLUME_CORRUPTED,
       OS_TABLE_CHECKSUM, 1},
      {"a byte of the last HOB changed", [](OsBytes &T) { T[333] ^= 0x80; }, false, -1,
       EFI_VOLUME_CORRUPTED, OS_TABLE_CHECKSUM, 0x80},
      {"a revision of 2", [](OsBytes &T) { T[8] = 2; }, true, -1, EFI_SUCCESS, OS_TABLE_VALID, 0},
      {"a DataOffset of 53", [](OsBytes &T) { OsPut16(T, 52, 53); }, true, -1, EFI_VOLUME_CORRUPTED,
       OS_TABLE_DATA_OFFSET, 53},
      {"a DataOffset one past Length", [](OsBytes &T) { OsPut16(T, 52, 335); }, true, -1,
       EFI_VOLUME_CORRUPTED, OS_TABLE_DATA_OFFSET, 335},
      {"31 data bytes", [](OsBytes &T) { OsPut16(T, 52, 334 - 31); }, true, -1,
       EFI_VOLUME_CORRUPTED, OS_TABLE_DATA_SHORT, 31},
      {"another data signature", [](OsBytes &T) { T[DATA] = 'X'; }, true, -1, EFI_VOLUME_CORRUPTED,
       OS_TABLE_DATA_SIGNATURE, SIGNATURE_32('X', 'V', 'D', 'T')},
      {"data version 2", [](OsBytes &T) { OsPut16(T, DATA + 4, 2); }, true, -1, EFI_UNSUPPORTED,
       OS_TABLE_DATA_VERSION, 2},
      {"data version 0", [](OsBytes &T) { OsPut16(T, DATA + 4, 0); }, true, -1, EFI_UNSUPPORTED,
       OS_TABLE_DATA_VERSION, 0},
      {"a HeaderSize of 31", [](OsBytes &T) { OsPut16(T, DATA + 6, 31); }, true, -1,
       EFI_VOLUME_CORRUPTED, OS_TABLE_HEADER_SIZE, 31},
      {"a HeaderSize past the data", [](OsBytes &T) { OsPut16(T, DATA + 6, 281); }, true, -1,
       EFI_VOLUME_CORRUPTED, OS_TABLE_HEADER_SIZE, 281},
      {"a HeaderSize over the database HOB", [](OsBytes &T) { OsPut16(T, DATA + 6, 40); }, true, -1,
       EFI_VOLUME_CORRUPTED, OS_TABLE_DATABASE_RANGE, 32},
      {"unknown flags", [](OsBytes &T) { OsPut32(T, DATA + 8, 0xFFFFFFFF); }, true, -1, EFI_SUCCESS,
       OS_TABLE_VALID, 0},
      {"a database HOB of size 0", [](OsBytes &T) { OsPut32(T, DATA + 16, 0); }, true, -1,
       EFI_VOLUME_CORRUPTED, OS_TABLE_DATABASE_RANGE, 32},
      {"a database HOB one byte past the data", [](OsBytes &T) { OsPut32(T, DATA + 16, 249); },
       true, -1, EFI_VOLUME_CORRUPTED, OS_TABLE_DATABASE_RANGE, 32},
      {"a database offset that wraps with its size",
       [](OsBytes &T) { OsPut32(T, DATA + 12, 0xFFFFFFF8); }, true, -1, EFI_VOLUME_CORRUPTED,
       OS_TABLE_DATABASE_RANGE, 0xFFFFFFF8},
      {"a database size 8 short of its HOB", [](OsBytes &T) { OsPut32(T, DATA + 16, 168); }, true,
       -1, EFI_VOLUME_CORRUPTED, OS_TABLE_DATABASE_HOB, 176},
      {"a database HOB of another type", [](OsBytes &T) { OsPut16(T, DB, EFI_HOB_TYPE_UNUSED); },
       true, -1, EFI_VOLUME_CORRUPTED, OS_TABLE_DATABASE_HOB, 176},
      {"a database HOB of another name", [](OsBytes &T) { T[DB + 8] ^= 1; }, true, -1,
       EFI_VOLUME_CORRUPTED, OS_TABLE_DATABASE_HOB, 176},
      {"a database HOB whose length runs past it", [](OsBytes &T) { OsPut16(T, DB + 2, 184); },
       true, -1, EFI_VOLUME_CORRUPTED, OS_TABLE_DATABASE_HOB, 184},
      {"a database block of another signature", [](OsBytes &T) { T[DB + 24] = 'X'; }, true, -1,
       EFI_VOLUME_CORRUPTED, OS_TABLE_DATABASE_BLOCK, 0},
      {"a database block of version 2", [](OsBytes &T) { OsPut32(T, DB + 28, 2); }, true, -1,
       EFI_UNSUPPORTED, OS_TABLE_DATABASE_BLOCK, 0},
      {"a database block whose item runs past it",
       [](OsBytes &T) { OsPut32(T, DB + 24 + 68 + 36 + 32, 200); }, true, -1, EFI_VOLUME_CORRUPTED,
       OS_TABLE_DATABASE_BLOCK, 0},
      {"no identification flag, its fields 0",
       [](OsBytes &T) {
         // Without the flag, the offset and the size must both be 0, so all three are cleared
         // together. The row after this one clears the flag alone and is refused for the offset
         // 208 left behind.
         OsPut32(T, DATA + 8, 0);
         OsPut32(T, DATA + 20, 0);
         OsPut32(T, DATA + 24, 0);
       },
       true, -1, EFI_SUCCESS, OS_TABLE_VALID, 0},
      {"no identification flag, its offset kept", [](OsBytes &T) { OsPut32(T, DATA + 8, 0); }, true,
       -1, EFI_VOLUME_CORRUPTED, OS_TABLE_IDENTIFICATION_RANGE, 208},
      {"an identification HOB of size 0", [](OsBytes &T) { OsPut32(T, DATA + 24, 0); }, true, -1,
       EFI_VOLUME_CORRUPTED, OS_TABLE_IDENTIFICATION_RANGE, 208},
      {"an identification HOB one byte past the data",
       [](OsBytes &T) { OsPut32(T, DATA + 24, 73); }, true, -1, EFI_VOLUME_CORRUPTED,
       OS_TABLE_IDENTIFICATION_RANGE, 208},
      {"an identification HOB inside the data header", [](OsBytes &T) { OsPut32(T, DATA + 20, 8); },
       true, -1, EFI_VOLUME_CORRUPTED, OS_TABLE_IDENTIFICATION_RANGE, 8},
      {"an identification HOB of another name", [](OsBytes &T) { T[ID + 8] ^= 1; }, true, -1,
       EFI_VOLUME_CORRUPTED, OS_TABLE_IDENTIFICATION_HOB, 72},
      {"an identification HOB shorter than its header",
       [](OsBytes &T) { OsPut32(T, DATA + 24, 16); }, true, -1, EFI_VOLUME_CORRUPTED,
       OS_TABLE_IDENTIFICATION_HOB, 72},
      {"identification data of version 2", [](OsBytes &T) { OsPut32(T, ID + 24, 2); }, true, -1,
       EFI_UNSUPPORTED, OS_TABLE_IDENTIFICATION_DATA, 0},
      {"identification data of an unknown source",
       [](OsBytes &T) { OsPut32(T, ID + 28, BOARD_ID_SOURCE_COUNT); }, true, -1,
       EFI_VOLUME_CORRUPTED, OS_TABLE_IDENTIFICATION_DATA, 4},
  };
  // The range rows sit one past a limit of this table. Its data is 280 bytes, so a HeaderSize of
  // 281 is too large, as are a database size of 249 (32 + 249 = 281) and an identification size of
  // 73 (208 + 73 = 281). The database offset 0xFFFFFFF8 plus 176 would wrap in 32 bits to 168 and
  // seem to fit, so the reader has to refuse it without trusting that sum.
  const OsBytes Good = Build();
  // The rows hold literal offsets and lengths such as 333 and 335. If the fixture's size changed,
  // they would edit other bytes than their names say, so the test stops here.
  ASSERT_EQ(Good.size(), 334u);
  for (const Row &Case : Rows) {
    SCOPED_TRACE(Case.Name);
    // Each row starts from a fresh copy, so that edits do not add up.
    OsBytes Table = Good;
    Case.Edit(Table);
    // Must come after the edit, since the checksum covers the edited bytes.
    if (Case.FixChecksum) {
      kov::test::FixOsTableChecksum(Table);
    }
    const Outcome Result = Read(Table, Case.Size < 0 ? Table.size() : size_t(Case.Size));
    EXPECT_EQ(Result.Status, Case.Status);
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(Result.View.Length, 334u);
      continue;
    }
    EXPECT_EQ(Result.Fault.Reason, Case.Reason) << OsTableReasonName(Result.Fault.Reason);
    EXPECT_EQ(Result.Fault.Value, Case.Value);
  }
}

TEST(OsTableReader, ReadOsTable_WellFormed_DescribesBothHobs) {
  const OsBytes Table = Build();
  // Has to live as long as View is used, because the view's pointers lead into this copy.
  const GuardedCopy Copy(Table.data(), Table.size());
  OS_TABLE_VIEW View;
  ASSERT_EQ(ReadOsTable(Copy.Data(), Table.size(), &View, nullptr), EFI_SUCCESS);
  const OsBytes Database = kov::test::DatabaseHob();
  const OsBytes Identification = kov::test::IdentificationHob();
  EXPECT_EQ(View.Table, Copy.Data());
  EXPECT_EQ(View.DataOffset, 54);
  EXPECT_EQ(View.DataSize, 334u - 54u);
  EXPECT_EQ(View.HeaderSize, 32);
  EXPECT_EQ(View.Flags, KOVDB_OS_TABLE_FLAG_IDENTIFICATION);
  // Stops on a size mismatch, so that the memcmp below stays inside both HOBs.
  ASSERT_EQ(View.DatabaseHobSize, Database.size());
  EXPECT_EQ(std::memcmp(View.DatabaseHob, Database.data(), Database.size()), 0);
  EXPECT_EQ(View.Database.ItemCount, 2u);
  EXPECT_EQ(View.Database.SkuValue, 0x17u);
  // The database block starts after the HOB's 24-byte header.
  EXPECT_EQ(View.Database.Block, View.DatabaseHob + 24);
  ASSERT_TRUE(View.HasIdentification);
  ASSERT_EQ(View.IdentificationHobSize, Identification.size());
  EXPECT_EQ(std::memcmp(View.IdentificationHob, Identification.data(), Identification.size()), 0);
  EXPECT_EQ(View.Identity.Id, 3u);
  EXPECT_STREQ(View.Identity.SkuName, "board");
  // A reader of a table with a longer input (bytes past Length) reads only Length bytes.
  OsBytes Longer = Table;
  // The added bytes would spoil a checksum taken over the whole input: 20 times 0x5A is 1800,
  // which leaves 8 modulo 256. Success therefore shows that the sum stops at Length.
  Longer.resize(Table.size() + 20, 0x5A);
  const GuardedCopy LongerCopy(Longer.data(), Longer.size());
  EXPECT_EQ(ReadOsTable(LongerCopy.Data(), Longer.size(), &View, nullptr), EFI_SUCCESS);
  EXPECT_EQ(View.Length, 334u);
}

TEST(OsTableReader, ReadOsTable_EveryTruncation_RefusedWithinTheBytesGiven) {
  for (const bool WithIdentification : {true, false}) {
    const OsBytes Table = Build(WithIdentification);
    for (size_t Size = 0; Size < Table.size(); ++Size) {
      SCOPED_TRACE(Size);
      const Outcome Result = Read(Table, Size);
      EXPECT_EQ(Result.Status, EFI_VOLUME_CORRUPTED);
      // Length is believed only once the 36-byte header is there. From 36 bytes on, it reads 334
      // (262 without the identification HOB), which is more than the bytes given at each size
      // tried.
      EXPECT_EQ(Result.Fault.Reason, Size < 36 ? OS_TABLE_INPUT_SHORT : OS_TABLE_LENGTH_PAST_INPUT);
    }
  }
}

TEST(OsTableReader, ReadOsTable_NullArguments_InvalidParameter) {
  const OsBytes Table = Build();
  OS_TABLE_VIEW View;
  // One required pointer is null in each call and the rest is valid. The null fault argument is
  // not the cause, since the well-formed test passes null there and succeeds.
  EXPECT_EQ(ReadOsTable(nullptr, Table.size(), &View, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadOsTable(Table.data(), Table.size(), nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST(OsTableReader, OsTableReasonName_EveryReason_DistinctNameAndNoneBeyond) {
  std::set<std::string> Names;
  for (UINT32 Reason = 0; Reason < OS_TABLE_REASON_COUNT; ++Reason) {
    const CHAR8 *Name = OsTableReasonName(Reason);
    // Has to stop the test on null: the next line makes a std::string from Name, which a null
    // pointer does not allow.
    ASSERT_NE(Name, nullptr) << Reason;
    // insert reports false when the name is already in the set, so two reasons sharing a name fail
    // here.
    EXPECT_TRUE(Names.insert(Name).second) << Name;
  }
  EXPECT_EQ(OsTableReasonName(OS_TABLE_REASON_COUNT), nullptr);
}

TEST(OsTableBuilder, BuildOsTable_BothHobs_LaidOutAsDocumented) {
  const OsBytes Table = Build();
  const OsBytes Database = kov::test::DatabaseHob();
  const OsBytes Identification = kov::test::IdentificationHob();
  EXPECT_EQ(std::memcmp(Table.data(), "UEFI", 4), 0);
  EXPECT_EQ(OsGet32(Table, 4), Table.size());
  EXPECT_EQ(Table[8], 1);
  // Two fields of the ACPI table header side by side: the 6-byte OEM ID, padded with a space, and
  // the 8-byte OEM table ID. Neither has a NUL.
  EXPECT_EQ(std::memcmp(Table.data() + 10, "KOVDB KOVDBTBL", 14), 0);
  EXPECT_EQ(OsGet32(Table, 24), 1u);
  EXPECT_EQ(std::memcmp(Table.data() + 28, "KOVD", 4), 0);
  EXPECT_EQ(OsGet32(Table, 32), 1u);
  EXPECT_EQ(std::memcmp(Table.data() + 36, &KOVDB_OS_TABLE_GUID, 16), 0);
  // DataOffset is 16 bits, low byte first, and counts from the start of the table.
  EXPECT_EQ(Table[52] | (Table[53] << 8), 54);
  // An ACPI table's bytes, the checksum byte included, sum to 0 modulo 256; the 8-bit Sum drops
  // the carries.
  UINT8 Sum = 0;
  for (const UINT8 Byte : Table) {
    Sum = static_cast<UINT8>(Sum + Byte);
  }
  EXPECT_EQ(Sum, 0);
  // The bytes 4B 56 44 54 in memory, which spell "KVDT"; the rows that write 'X' over the first
  // byte therefore expect "XVDT".
  EXPECT_EQ(OsGet32(Table, DATA), 0x5444564Bu);
  EXPECT_EQ(OsGet32(Table, DATA + 4), 32u << 16 | 1u); // Version 1, HeaderSize 32
  EXPECT_EQ(OsGet32(Table, DATA + 8), 1u);
  EXPECT_EQ(OsGet32(Table, DATA + 12), 32u);
  EXPECT_EQ(OsGet32(Table, DATA + 16), Database.size());
  // It is the offset within the data that is a multiple of 8, not the place in the table: 208 is
  // one, while 54 + 208 = 262 is not.
  EXPECT_EQ(OsGet32(Table, DATA + 20) % 8, 0u);
  EXPECT_EQ(OsGet32(Table, DATA + 24), Identification.size());
  EXPECT_EQ(OsGet32(Table, DATA + 28), 0u);
  EXPECT_EQ(std::memcmp(Table.data() + DATA + 32, Database.data(), Database.size()), 0);
  EXPECT_EQ(std::memcmp(Table.data() + DATA + OsGet32(Table, DATA + 20), Identification.data(),
                        Identification.size()),
            0);

  // Without the identification HOB its flag, offset and size are all 0, which is the one form the
  // reader accepts when the flag is clear.
  const OsBytes Alone = Build(false);
  EXPECT_EQ(Alone.size(), 54u + 32u + Database.size());
  EXPECT_EQ(OsGet32(Alone, DATA + 8), 0u);
  EXPECT_EQ(OsGet32(Alone, DATA + 20), 0u);
  EXPECT_EQ(OsGet32(Alone, DATA + 24), 0u);
}

TEST(OsTableBuilder, BuildOsTable_PaddingBeforeTheIdentification_Zero) {
  // A database HOB whose length is not a multiple of 8 (a HOB never has one, but the builder
  // copies what it is given): the identification HOB still starts 8-byte aligned.
  const OsBytes Database(36, 0x77);
  // The 36-byte database HOB ends at data offset 32 + 36 = 68, which is rounded up to 72 for this
  // one.
  const OsBytes Identification = kov::test::IdentificationHob();
  // The 0xEE fill gives the padding check its force: the 4 bytes at data offsets 68 to 71 are 0
  // only if the builder writes them. The 512 bytes leave ample room for the 54 + 72 + 72 = 198
  // needed.
  OsBytes Table(512, 0xEE);
  UINT32 Size = 0;
  ASSERT_EQ(BuildOsTable(Database.data(), Database.size(), Identification.data(),
                         Identification.size(), Table.data(), Table.size(), &Size),
            EFI_SUCCESS);
  EXPECT_EQ(Size, 54u + 72u + Identification.size());
  EXPECT_EQ(OsGet32(Table, DATA + 20), 72u);
  for (size_t At = DATA + 32 + 36; At < DATA + 72; ++At) {
    EXPECT_EQ(Table[At], 0) << At;
  }
}

TEST(OsTableBuilder, BuildOsTable_Refusals_NothingWritten) {
  const OsBytes Database = kov::test::DatabaseHob();
  const OsBytes Identification = kov::test::IdentificationHob();
  UINT32 Expected = 0;
  ASSERT_EQ(OsTableSize(Database.size(), Identification.size(), &Expected), EFI_SUCCESS);
  EXPECT_EQ(Expected, 334u);

  // One byte too small, the tightest buffer that must be refused.
  OsBytes Table(Expected - 1, 0xEE);
  UINT32 Size = 0;
  EXPECT_EQ(BuildOsTable(Database.data(), Database.size(), Identification.data(),
                         Identification.size(), Table.data(), Table.size(), &Size),
            EFI_BUFFER_TOO_SMALL);
  // The needed size is reported even on this refusal, so a caller can provide a buffer of that
  // size and call again.
  EXPECT_EQ(Size, Expected);
  EXPECT_EQ(Table, OsBytes(Expected - 1, 0xEE));

  struct Row {
    const char *Name;
    const void *DatabaseHob;
    // A HOB's length is a 16-bit multiple of 8, so 0xFFF8 is the largest and 0xFFF9 the first
    // value past it. The vectors behind these pointers are far smaller than that, so the builder
    // must refuse the size before it copies anything.
    size_t DatabaseSize;
    // Null means no identification HOB, as in the first three rows. A pointer given with a size of
    // 0 is refused instead of being taken as absent.
    const void *IdentificationHob;
    size_t IdentificationSize;
  } Rows[] = {
      {"no database HOB", nullptr, 176, nullptr, 0},
      {"a database HOB of 0 bytes", Database.data(), 0, nullptr, 0},
      {"a database HOB longer than any HOB", Database.data(), 0xFFF9, nullptr, 0},
      {"an identification HOB of 0 bytes", Database.data(), 176, Identification.data(), 0},
      {"an identification HOB longer than any HOB", Database.data(), 176, Identification.data(),
       0xFFF9},
  };
  for (const Row &Case : Rows) {
    SCOPED_TRACE(Case.Name);
    // The largest table fits in here, so a refusal cannot be for lack of room.
    OsBytes Room(KOVDB_OS_TABLE_MAX_SIZE, 0xEE);
    EXPECT_EQ(BuildOsTable(Case.DatabaseHob, Case.DatabaseSize, Case.IdentificationHob,
                           Case.IdentificationSize, Room.data(), Room.size(), &Size),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(Room, OsBytes(KOVDB_OS_TABLE_MAX_SIZE, 0xEE));
  }
}

// The measured flag: set in the data header with the checksum written again, nothing else
// changed, and the table still reads; a table the reader refuses is left untouched.
TEST(OsTableBuilder, SetOsTableMeasured_SetsTheFlagOnly) {
  for (const bool WithIdentification : {false, true}) {
    SCOPED_TRACE(WithIdentification ? "with the identification HOB" : "database only");
    const OsBytes Before = Build(WithIdentification);
    OsBytes Table = Before;
    ASSERT_EQ(SetOsTableMeasured(Table.data(), Table.size()), EFI_SUCCESS);
    // The flag is added to those already set; the identification flag has to survive.
    EXPECT_EQ(OsGet32(Table, DATA + 8), OsGet32(Before, DATA + 8) | KOVDB_OS_TABLE_FLAG_MEASURED);
    // The reader checks the checksum, so a successful read also proves that it was written again.
    const Outcome Result = Read(Table, Table.size());
    ASSERT_EQ(Result.Status, EFI_SUCCESS);
    EXPECT_EQ(Result.View.Flags & KOVDB_OS_TABLE_FLAG_MEASURED, KOVDB_OS_TABLE_FLAG_MEASURED);
    EXPECT_EQ(Result.View.HasIdentification, WithIdentification ? TRUE : FALSE);
    for (size_t At = 0; At < Table.size(); ++At) {
      // Only the checksum byte and the lowest byte of the flags, at 54 + 8 = 62, may differ from
      // the table before.
      if (At != 9 && At != DATA + 8) {
        EXPECT_EQ(Table[At], Before[At]) << At;
      }
    }
    // Setting it again changes nothing.
    const OsBytes Once = Table;
    ASSERT_EQ(SetOsTableMeasured(Table.data(), Table.size()), EFI_SUCCESS);
    EXPECT_EQ(Table, Once);
  }
  OsBytes Broken = Build();
  // The checksum is left stale as well. Either defect alone gives the reader's
  // EFI_VOLUME_CORRUPTED, and the same status is expected from the setter, with no byte changed.
  OsPut32(Broken, DATA, SIGNATURE_32('X', 'V', 'D', 'T'));
  const OsBytes Kept = Broken;
  EXPECT_EQ(SetOsTableMeasured(Broken.data(), Broken.size()), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Broken, Kept);
  EXPECT_EQ(SetOsTableMeasured(nullptr, 0), EFI_INVALID_PARAMETER);
}

// The event data: the layout written byte for byte, read back, and each malformed field refused
// without a read past the bytes given.
TEST(OsTableEvent, BuildAndRead_LayoutAndRefusals) {
  KOVDB_OS_TABLE_EVENT Event;
  // Filled so that a field the builder leaves unset shows up in the byte comparison below.
  std::memset(&Event, 0xCC, sizeof(Event));
  BuildOsTableEvent(0x1234, &Event);
  // The signature, then the version 1 and the size 48 as 16-bit values, low byte first. With two
  // 16-byte GUIDs and an 8-byte data size this makes 8 + 32 + 8 = 48 bytes.
  OsBytes Expected = {'K', 'V', 'E', 'V', 1, 0, 48, 0};
  const UINT8 *TableId = reinterpret_cast<const UINT8 *>(&KOVDB_OS_TABLE_GUID);
  const UINT8 *DatabaseId = reinterpret_cast<const UINT8 *>(&DATABASE_HOB_GUID);
  Expected.insert(Expected.end(), TableId, TableId + 16);
  Expected.insert(Expected.end(), DatabaseId, DatabaseId + 16);
  Expected.insert(Expected.end(), {0x34, 0x12, 0, 0, 0, 0, 0, 0});
  const UINT8 *Built = reinterpret_cast<const UINT8 *>(&Event);
  // Stops on a mismatch, because the inputs below are all made from Expected.
  ASSERT_EQ(OsBytes(Built, Built + sizeof(Event)), Expected);

  // The guarded copy is gone when this returns, so the event has to come back by value in Out.
  const auto ReadEvent = [](const OsBytes &Data, KOVDB_OS_TABLE_EVENT *Out) {
    const GuardedCopy Copy(Data.data(), Data.size());
    return ReadOsTableEvent(Copy.Data(), Data.size(), Out);
  };
  // From here on this variable hides the helper function Read in this test.
  KOVDB_OS_TABLE_EVENT Read;
  ASSERT_EQ(ReadEvent(Expected, &Read), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&Read, &Event, sizeof(Event)), 0);
  // A later, larger version: the first 48 bytes are read, the rest ignored.
  OsBytes Later = Expected;
  OsPut16(Later, 4, 2);
  // The size field matches the 56 bytes given; one larger than the input is refused, as a row
  // below shows.
  OsPut16(Later, 6, 56);
  Later.resize(56, 0x99);
  ASSERT_EQ(ReadEvent(Later, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read.Version, 2);
  EXPECT_EQ(Read.DataSize, 0x1234u);

  struct Row {
    const char *Name;
    OsBytes Data;
    // EFI_NOT_FOUND means that the data is not this kind of event: the signature differs or is not
    // complete. Once the signature matches, a bad length, version or size is EFI_VOLUME_CORRUPTED.
    EFI_STATUS Status;
  } Rows[] = {
      {"3 bytes", OsBytes(Expected.begin(), Expected.begin() + 3), EFI_NOT_FOUND},
      {"another signature",
       [&] {
         OsBytes D = Expected;
         D[3] = 'T';
         return D;
       }(),
       EFI_NOT_FOUND},
      {"47 bytes", OsBytes(Expected.begin(), Expected.end() - 1), EFI_VOLUME_CORRUPTED},
      {"version 0",
       [&] {
         OsBytes D = Expected;
         // Version 0 is refused although the later version 2 was accepted above, so the check is
         // for a minimum and not for one exact version.
         OsPut16(D, 4, 0);
         return D;
       }(),
       EFI_VOLUME_CORRUPTED},
      {"a size of 47",
       [&] {
         OsBytes D = Expected;
         // All 48 bytes are present here; it is the stated size, one below the smallest layout,
         // that is refused.
         OsPut16(D, 6, 47);
         return D;
       }(),
       EFI_VOLUME_CORRUPTED},
      {"a size past the bytes",
       [&] {
         OsBytes D = Expected;
         // One more than the 48 bytes given.
         OsPut16(D, 6, 49);
         return D;
       }(),
       EFI_VOLUME_CORRUPTED},
  };
  for (const Row &Case : Rows) {
    SCOPED_TRACE(Case.Name);
    std::memset(&Read, 0xCC, sizeof(Read));
    EXPECT_EQ(ReadEvent(Case.Data, &Read), Case.Status);
  }
  EXPECT_EQ(ReadOsTableEvent(nullptr, 48, &Read), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadOsTableEvent(Expected.data(), 48, nullptr), EFI_INVALID_PARAMETER);
}

} // namespace
