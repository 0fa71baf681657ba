// The HOB list decoder against lists built byte by byte: a well-formed list decoded in full,
// every truncation and a table of corruptions refused with a message, a sweep of mutations of
// the database block that must agree with the bounds-checked reader, and the saved-file
// container.
#include "kovdb/report/HobDecoder.h"

#include "firmware/reader/DatabaseHobReader.h"
#include "kovdb/io/TextFormat.h"
#include "tests/kovdb/HobListBuilder.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace kov::kovdb;
using namespace kov::test;

// Builds HOB lists in memory with HobListBuilder, hands them to DecodeHobList or, inside a file,
// to DecodeHobFile, and checks either the decoded parts or the refusal text. SampleList is the
// common starting point: its layout is fixed, so tests can name byte offsets in it, and corruption
// tests damage a fresh copy for each case. A result holds a list on success and otherwise an error
// message. The database block is also given to the firmware's FindDatabaseBlock, which must accept
// and refuse the same bytes as the decoder.
const EFI_GUID SKU_GUID = MakeGuid(0x5C0);
const EFI_GUID GUID_A = MakeGuid(0xA);
const EFI_GUID GUID_B = MakeGuid(0xB);

// PHIT, a memory pool HOB, a performance log with an entry point's start and end, a database
// of three items (GUID_A twice), the end marker.
Bytes SampleList() {
  // Offsets that the tests rely on: PHIT at 0, memory pool HOB at 56, log at 104, database at
  // 3100, end marker at 3308, 3316 bytes in all. The log is 24 + 12 + 2960 = 2996 bytes long, not
  // a multiple of 8, so the database HOB starts unaligned. Changing anything here moves the
  // numbers written into the expected messages.
  return HobListBuilder(0x00200000)
      .Hob(0x0007, Bytes(40, 0xEE))
      .PerfLog(PerfLogData({{0x1011, 0x40, 1000000, "KovConfigDatabasePeim"},
                            {0x1011, 0x41, 1250500, "KovConfigDatabasePeim"},
                            {0x1013, 3, 1300000, ""}}))
      .Database(DatabaseBlock(0x42, SKU_GUID, "EvalBoard",
                              {{GUID_A, {1, 2, 3}}, {GUID_B, {4, 5, 6, 7}}, {GUID_A, {8}}}))
      .Finish();
}

TEST(HobDecoder, DecodeHobList_WellFormedList_DecodesEveryPart) {
  Bytes List = SampleList();
  DecodeResult Result = DecodeHobList(List.data(), List.size(), 0x00200000);
  ASSERT_TRUE(Result.List) << Result.Error;
  const DecodedHobList &Decoded = *Result.List;

  // The PHIT and the end marker count as HOBs too, hence five for the three added in between.
  ASSERT_EQ(Decoded.Hobs.size(), 5u);
  const uint16_t Types[] = {0x0001, 0x0007, 0x0004, 0x0004, 0xFFFF};
  for (size_t Index = 0; Index < 5; ++Index) {
    EXPECT_EQ(Decoded.Hobs[Index].Type, Types[Index]) << Index;
  }
  EXPECT_EQ(Decoded.Hobs[1].Offset, 56u);
  EXPECT_EQ(Decoded.Hobs[2].Offset, 56u + 48u);
  EXPECT_EQ(Decoded.ListSize, List.size());
  EXPECT_EQ(Decoded.TrailingBytes, 0u);
  ASSERT_TRUE(Decoded.Phit);
  // The PHIT holds the address of the end marker, not the address after it: the base plus
  // everything before the last 8 bytes.
  EXPECT_EQ(Decoded.Phit->EndOfHobList, 0x00200000u + List.size() - 8);

  ASSERT_EQ(Decoded.Databases.size(), 1u);
  const DecodedDatabase &Database = Decoded.Databases[0];
  EXPECT_EQ(Database.SkuValue, 0x42u);
  EXPECT_TRUE(GuidEqual(Database.SkuGuid, SKU_GUID));
  EXPECT_EQ(Database.SkuName, "EvalBoard");
  // A 68-byte header, three descriptors of 36 bytes and 3 + 4 + 1 data bytes make 184. Data starts
  // at 68 + 108 = 176 and is packed without padding, so the items lie at 176, 179 and 183.
  EXPECT_EQ(Database.TotalSize, 68u + 3 * 36 + 8);
  ASSERT_EQ(Database.Items.size(), 3u);
  EXPECT_EQ(Database.Items[0].DataOffset, 176u);
  EXPECT_EQ(Database.Items[1].DataOffset, 179u);
  EXPECT_EQ(Database.Items[2].DataOffset, 183u);
  EXPECT_EQ(Database.Items[1].Data, (Bytes{4, 5, 6, 7}));
  // The repeated GUID must stay a separate item in its original place, neither merged with item 0
  // nor dropped.
  EXPECT_TRUE(GuidEqual(Database.Items[2].Guid, GUID_A));
  EXPECT_EQ(Database.Items[2].Signature, 0x44554B53u);

  ASSERT_EQ(Decoded.PerfLogs.size(), 1u);
  const DecodedPerfLog &Log = Decoded.PerfLogs[0];
  // A string record takes 34 bytes plus its text and NUL: the 21 characters of the name give 34 +
  // 22 = 56. The record of type 0x1013 carries a 64-bit value instead and takes 34 + 8 = 42.
  EXPECT_EQ(Log.UsedBytes, 56u + 56u + 42u);
  EXPECT_EQ(Log.LoadImageStarts, 1u);
  ASSERT_EQ(Log.Records.size(), 3u);
  EXPECT_EQ(Log.Records[0].String, "KovConfigDatabasePeim");
  EXPECT_EQ(Log.Records[1].ProgressId, 0x41u);
  EXPECT_EQ(Log.Records[1].Timestamp, 1250500u);
  EXPECT_EQ(Log.Records[1].RecordOffset, 56u);
  EXPECT_TRUE(Log.Records[2].HasQword);
  // The builder stores the running count of load-image starts here, so the first such record holds
  // 1.
  EXPECT_EQ(Log.Records[2].Qword, 1u);

  EXPECT_EQ(Decoded.ReaderStatus, EFI_SUCCESS);
}

TEST(HobDecoder, DecodeHobList_EveryTruncation_RefusedWithAMessage) {
  Bytes List = SampleList();
  // Size stops one short of the full list, so each prefix lacks at least the last byte of the end
  // marker. Prefixes that end exactly between two HOBs, such as the first 56 bytes, must be
  // refused as well.
  for (size_t Size = 0; Size < List.size(); ++Size) {
    // A copy of exactly Size bytes, so that a read past them is caught by the sanitizers.
    Bytes Prefix(List.begin(), List.begin() + static_cast<std::ptrdiff_t>(Size));
    DecodeResult Result = DecodeHobList(Prefix.data(), Prefix.size());
    ASSERT_FALSE(Result.List) << "prefix of " << Size << " bytes decoded";
    EXPECT_FALSE(Result.Error.empty());
  }
}

TEST(HobDecoder, DecodeHobList_Corruptions_NameTheOffsetAndProblem) {
  struct Case {
    const char *Name;
    std::function<void(Bytes &)> Corrupt;
    const char *Message;
  };
  // Computed from a separate sample; they fit the copies damaged below because SampleList returns
  // the same bytes on each call. The 24 skips the GUID HOB header, and the further 12 the log's
  // own header, up to its first record.
  const size_t Log = FindHobOffset(SampleList(), 0x0004, 0);
  const size_t Db = FindHobOffset(SampleList(), 0x0004, 1);
  const size_t Block = Db + 24;
  const size_t Records = Log + 24 + 12;
  // Many rows miss a limit by one. Item 1 starts at 179, so a size of 6 ends at 185, past 184;
  // UsedBytes 153 cuts the third record, which needs 112 + 42 = 154. The count 0x10000000 needs 68
  // + 36 * 268435456 = 9663676484 bytes, which does not fit 32 bits, so the size has to be
  // computed wider. With the high half set to 1, the low half of the offset is still the right
  // 0xB0, so ignoring the upper bits would hide the error.
  const Case Cases[] = {
      {"HOB length 0", [](Bytes &List) { Put16(List, 56 + 2, 0); },
       "memory pool HOB at offset 0x38 has HobLength 0, less than the 8 bytes of its header"},
      {"GUID HOB shorter than its header", [&](Bytes &List) { Put16(List, Log + 2, 16); },
       "GUID extension HOB at offset 0x68 has HobLength 16, less than the 24"},
      {"HOB running past the end", [&](Bytes &List) { Put16(List, Db + 2, 0xFFF0); },
       "the HOB list is truncated: GUID extension HOB at offset"},
      {"PHIT too short",
       [](Bytes &List) {
         Put16(List, 2, 48);
         // Removes the 8 bytes the shortened PHIT no longer covers, so the next HOB begins right
         // at 48 and the PHIT's length is the only thing wrong.
         List.erase(List.begin() + 48, List.begin() + 56);
       },
       "handoff HOB (PHIT) at offset 0x0 is 48 bytes long, shorter than the 56"},
      {"database signature", [&](Bytes &List) { List[Block] = 'X'; },
       "signature 0x48564F58 is not \"KOVH\""},
      {"database version", [&](Bytes &List) { Put32(List, Block + 4, 2); },
       "version 2 is not supported"},
      {"database TotalSize beyond the HOB", [&](Bytes &List) { Put32(List, Block + 24, 500); },
       "TotalSize 500 exceeds the HOB's 184 data bytes"},
      {"database without items", [&](Bytes &List) { Put32(List, Block + 64, 0); },
       "ItemCount is 0"},
      {"database with too many items", [&](Bytes &List) { Put32(List, Block + 64, 0x10000000); },
       "ItemCount 268435456 needs 9663676484 bytes"},
      {"SKU name without NUL", [&](Bytes &List) { std::fill_n(&List[Block + 48], 16, 'N'); },
       "SkuName has no NUL within its 16 bytes"},
      {"item inside the descriptors", [&](Bytes &List) { Put64(List, Block + 68 + 24, 100); },
       "item 0: DataOffset 0x64 lies inside the header and descriptors (they end at 0xB0)"},
      {"item past TotalSize", [&](Bytes &List) { Put32(List, Block + 68 + 36 + 32, 6); },
       "item 1: DataOffset 0xB3 + DataSize 6 runs past TotalSize 184"},
      {"item offset high half", [&](Bytes &List) { Put32(List, Block + 68 + 24 + 4, 1); },
       "item 0: DataOffset 0x1000000B0 has a high half that is not 0"},
      {"item without bytes", [&](Bytes &List) { Put32(List, Block + 68 + 72 + 32, 0); },
       "item 2: DataSize is 0"},
      {"log UsedBytes beyond the HOB", [&](Bytes &List) { Put32(List, Log + 24, 2961); },
       "UsedBytes 2961 exceeds the 2960 record bytes the HOB holds"},
      {"record Length 0", [&](Bytes &List) { List[Records + 56 + 2] = 0; },
       "record at 0x38: Length 0 is less than 34"},
      {"record past UsedBytes", [&](Bytes &List) { Put32(List, Log + 24, 56 + 56 + 41); },
       "record at 0x70: Length 42 runs past UsedBytes 153"},
      {"partial record", [&](Bytes &List) { Put32(List, Log + 24, 56 + 20); },
       "record at 0x38: only 20 bytes are left of UsedBytes"},
      {"string record too long", [&](Bytes &List) { List[Records + 2] = 59; },
       "a string record has Length 35 to 58, not 59"},
      {"GUID record of the wrong length", [&](Bytes &List) { Put16(List, Records, 0x1010); },
       "a GUID record has Length 34, not 56"},
      {"no end marker", [](Bytes &List) { List.resize(List.size() - 8); },
       "without an end-of-list HOB"},
  };
  for (const Case &Entry : Cases) {
    Bytes List = SampleList();
    Entry.Corrupt(List);
    DecodeResult Result = DecodeHobList(List.data(), List.size());
    EXPECT_FALSE(Result.List) << Entry.Name;
    // Searches for a part of the message, so rows may leave out the text around it. EXPECT rather
    // than ASSERT lets the remaining rows run after a failure.
    EXPECT_NE(Result.Error.find(Entry.Message), std::string::npos)
        << Entry.Name << "\nmessage:  " << Result.Error << "\nexpected: " << Entry.Message;
  }
}

TEST(HobDecoder, DecodeHobList_UnknownRecordTypeAndTrailingBytes_Accepted) {
  Bytes Log = PerfLogData({{0x1011, 0x40, 5, "A"}, {0x1011, 0x41, 9, "A"}});
  // Data offset 12 is the type of the first record. Its Length of 36 stays, and that is what lets
  // the decoder step over the unknown kind and still read the second record.
  Put16(Log, 12, 0x2222); // another writer's record kind, 36 bytes long
  Bytes List = HobListBuilder().PerfLog(Log).Finish();
  List.resize(List.size() + 13, 0xCC);
  DecodeResult Result = DecodeHobList(List.data(), List.size());
  ASSERT_TRUE(Result.List) << Result.Error;
  ASSERT_EQ(Result.List->PerfLogs[0].Records.size(), 2u);
  EXPECT_FALSE(Result.List->PerfLogs[0].Records[0].HasString);
  EXPECT_EQ(Result.List->PerfLogs[0].Records[1].String, "A");
  EXPECT_EQ(Result.List->TrailingBytes, 13u);
  // A list without a database still decodes; the missing block shows only in ReaderStatus and the
  // empty Databases.
  EXPECT_EQ(Result.List->ReaderStatus, EFI_NOT_FOUND);
  EXPECT_TRUE(Result.List->Databases.empty());
}

TEST(HobDecoder, DecodeHobList_MutatedDatabaseBlock_AgreesWithTheReader) {
  const Bytes Original = SampleList();
  const size_t Block = FindHobOffset(Original, 0x0004, 1) + 24;
  // 184 is the TotalSize of the sample's database. The sweep covers the header, descriptors and
  // item data, and leaves the HOB header in front of them alone.
  const size_t BlockEnd = Block + 184;
  size_t Refused = 0;
  for (size_t At = Block; At < BlockEnd; ++At) {
    // The third value is the neighbour of the original byte and wraps from 0xFF to 0x00. Where a
    // byte is already 0x00 or 0xFF, one of the trials changes nothing, and both sides must then
    // accept the list.
    for (uint8_t Value : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(Original[At] + 1)}) {
      Bytes List = Original;
      List[At] = Value;
      DecodeResult Result = DecodeHobList(List.data(), List.size());
      DATABASE_BLOCK_VIEW View;
      EFI_STATUS Reader = FindDatabaseBlock(List.data(), List.size(), &View);
      // Only acceptance is compared, not the reason for a refusal. ASSERT ends the sweep at the
      // first disagreement, and the message names the byte relative to the block.
      ASSERT_EQ(Result.List.has_value(), Reader == EFI_SUCCESS)
          << "byte " << At - Block << " of the block set to " << int(Value) << ": decoder says '"
          << Result.Error << "', reader " << StatusName(Reader);
      Refused += Result.List ? 0 : 1;
    }
  }
  // Agreement would mean little if both sides accepted all the mutations, so at least one must
  // have been refused.
  EXPECT_GT(Refused, 0u);
}

TEST(HobDecoder, DecodeHobList_SecondDatabaseHob_ListedAfterTheFirst) {
  // The first block is 68 + 36 + 1 = 105 bytes, which makes its HOB 129 bytes long. The second HOB
  // therefore starts at offset 185, and the decoder must follow HobLength as it stands, without
  // rounding it up to 8.
  Bytes List = HobListBuilder()
                   .Database(DatabaseBlock(1, SKU_GUID, "", {{GUID_A, {1}}}))
                   .Database(DatabaseBlock(2, SKU_GUID, "Second", {{GUID_B, {2}}}))
                   .Finish();
  DecodeResult Result = DecodeHobList(List.data(), List.size());
  ASSERT_TRUE(Result.List) << Result.Error;
  ASSERT_EQ(Result.List->Databases.size(), 2u);
  EXPECT_EQ(Result.List->Databases[0].SkuName, "");
  EXPECT_EQ(Result.List->Databases[1].SkuValue, 2u);
}

TEST(HobDecoder, DecodeHobFile_SavedList_RoundTripsWithItsBase) {
  Bytes List = SampleList();
  // The base given here differs from the 0x00200000 the sample's PHIT was built with, so the
  // address checked below can only come from the saved file's header.
  Bytes File = EncodeSavedHobList(List, 0x00300000);
  ASSERT_EQ(File.size(), List.size() + 32);
  DecodeResult Result = DecodeHobFile(File, std::nullopt);
  ASSERT_TRUE(Result.List) << Result.Error;
  EXPECT_TRUE(Result.List->HasBaseAddress);
  EXPECT_EQ(Result.List->BaseAddress, 0x00300000u);
  EXPECT_EQ(Result.List->Databases.size(), 1u);
}

TEST(HobDecoder, DecodeHobFile_MemoryDumpWithOffset_DecodesFromThere) {
  Bytes List = SampleList();
  Bytes Dump(100, 0xAB);
  Dump.insert(Dump.end(), List.begin(), List.end());
  Dump.resize(Dump.size() + 64, 0x00);
  // With an explicit offset the list is read in the middle of a plain dump that has no saved-file
  // header. The 64 zero bytes after the end marker count as trailing bytes, not as an error.
  DecodeResult Result = DecodeHobFile(Dump, 100, 0x1000);
  ASSERT_TRUE(Result.List) << Result.Error;
  EXPECT_EQ(Result.List->BaseAddress, 0x1000u);
  EXPECT_EQ(Result.List->TrailingBytes, 64u);
  // One byte too early, the first type reads as 0x01AB, from the filler byte 0xAB and the PHIT's
  // 0x01, so the list does not start with a PHIT.
  EXPECT_FALSE(DecodeHobFile(Dump, 99).List);
}

TEST(HobDecoder, DecodeHobFile_BadContainer_Refused) {
  const Bytes Good = EncodeSavedHobList(SampleList(), 0x1000);
  struct Case {
    const char *Name;
    std::function<void(Bytes &)> Corrupt;
    std::optional<uint64_t> Offset;
    const char *Message;
  };
  // A header size of 0xFFFFFFF0 plus the 3316 list bytes would wrap in 32 bits to 3300, which is
  // less than the file's 3348 bytes, so an unwidened sum would look plausible. A list size of 100
  // passes the container's checks but ends inside the memory pool HOB, which spans 56 to 104, so
  // there the list decoder itself refuses. The row with offset 100000 leaves the bytes good and
  // tests the offset alone.
  const Case Cases[] = {
      {"header cut", [](Bytes &File) { File.resize(20); }, std::nullopt,
       "saved HOB list is truncated: its header takes 32 bytes, the file has 20"},
      {"version", [](Bytes &File) { Put32(File, 8, 7); }, std::nullopt,
       "saved HOB list of format version 7 is not supported"},
      {"header size", [](Bytes &File) { Put32(File, 12, 0xFFFFFFF0u); }, std::nullopt,
       "saved HOB list header size 4294967280 is wrong"},
      {"list cut", [](Bytes &File) { File.resize(File.size() - 1); }, std::nullopt,
       "saved HOB list is truncated: its header announces"},
      {"list size lies short", [](Bytes &File) { Put32(File, 20, 100); }, std::nullopt,
       "the HOB list is truncated"},
      {"offset beyond", [](Bytes &) {}, 100000, "offset 0x186A0 lies beyond the"},
      {"empty file", [](Bytes &File) { File.clear(); }, std::nullopt, "the HOB list is empty"},
  };
  for (const Case &Entry : Cases) {
    Bytes File = Good;
    Entry.Corrupt(File);
    DecodeResult Result = DecodeHobFile(File, Entry.Offset);
    EXPECT_FALSE(Result.List) << Entry.Name;
    EXPECT_NE(Result.Error.find(Entry.Message), std::string::npos)
        << Entry.Name << "\nmessage:  " << Result.Error << "\nexpected: " << Entry.Message;
  }
}

// The board loader's identification HOB: 48 bytes, the source, the raw value and ID, the SKU
// chosen and why.
Bytes IdentityData(uint32_t Flags, uint32_t SkuIndex, const std::string &Name, uint32_t Reason) {
  // The zero fill also pads the name field, which runs from 28 to 44. Name must therefore be at
  // most 16 bytes long.
  Bytes Data(48, 0);
  Put32(Data, 0, 1); // version
  Put32(Data, 4, 4); // fw-cfg
  Put32(Data, 8, 9); // raw
  Put32(Data, 12, Flags);
  Put32(Data, 16, 9); // ID
  Put32(Data, 20, SkuIndex);
  Put32(Data, 24, 0xA3);
  // Copies by size, not up to the first NUL, so a test can place bytes after a NUL inside the
  // name.
  std::memcpy(&Data[28], Name.data(), Name.size());
  Put32(Data, 44, Reason);
  return Data;
}

TEST(HobDecoder, DecodeHobList_IdentificationHob_DecodedOrRefusedWithItsOffset) {
  const EFI_GUID IdentityGuid = {
      0x0BE118F1, 0x91A8, 0x464F, {0xB2, 0x19, 0x16, 0x1F, 0x4B, 0xD1, 0x71, 0x32}};
  Bytes Good = HobListBuilder().GuidHob(IdentityGuid, IdentityData(3, 1, "KovEvb-A3", 0)).Finish();
  DecodeResult Result = DecodeHobList(Good.data(), Good.size());
  ASSERT_TRUE(Result.List) << Result.Error;
  ASSERT_EQ(Result.List->Identities.size(), 1u);
  const BoardIdentity &Identity = Result.List->Identities[0].Identity;
  // The HOB follows the PHIT directly, so it lies at 56, the 0x38 named in the refusals below.
  EXPECT_EQ(Result.List->Identities[0].HobOffset, 56u);
  EXPECT_EQ(Identity.Source, 4u);
  EXPECT_EQ(Identity.Id, 9u);
  EXPECT_EQ(Identity.SkuIndex, 1u);
  EXPECT_EQ(Identity.SkuName, "KovEvb-A3");

  // Each row breaks one rule: 40 bytes instead of 48, a reason of 9, and a stray 'x' after the
  // name's NUL. The explicit length 4 is needed there, since a string built from the literal alone
  // would stop at "A3".
  const struct {
    const char *Name;
    Bytes Data;
  } Bad[] = {
      {"short", Bytes(40, 0)},
      {"unknown reason", IdentityData(3, 1, "A3", 9)},
      {"name not zero-padded", IdentityData(3, 1, std::string("A3\0x", 4), 0)},
  };
  for (const auto &Case : Bad) {
    Bytes List = HobListBuilder().GuidHob(IdentityGuid, Case.Data).Finish();
    DecodeResult Refused = DecodeHobList(List.data(), List.size());
    // A bad identification HOB refuses the whole list; it is not skipped as an unknown HOB would
    // be.
    EXPECT_FALSE(Refused.List) << Case.Name;
    EXPECT_NE(Refused.Error.find("identification HOB at offset 0x38: data offset 0x"),
              std::string::npos)
        << Case.Name << ": " << Refused.Error;
  }
}

} // namespace
