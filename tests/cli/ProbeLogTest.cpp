// The reader of the probe's report in the debug log: foreign lines are ignored, a cut last
// line is not read, and every malformed line of ours is named with its line number.
#include "cli/platform/ProbeLog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kov::cli::ParseProbeLog;
using kov::cli::ProbeLog;
using kov::cli::ProbeLogEnded;

// Feeds hand-written report text to ParseProbeLog and checks the ProbeLog it returns, and asks
// ProbeLogEnded, which works from the text alone, whether a report is complete. One test reads a
// whole report into its fields, two run tables of malformed lines and look into Problems, and one
// covers reports that stop early. No test depends on another. The shared GUID has sixteen
// different bytes in rising order, so a swapped or shifted byte would show.
const std::string GUID_HEX = "000102030405060708090A0B0C0D0E0F";

TEST(ProbeLog, WellFormedReport_ReadsEveryLine) {
  std::string Text =
      "firmware noise\n"
      "kovprobe: begin version=00000001\n"
      "kovprobe: entry services=0081FA7C idt=0081FEC8 below-idt=0081FA7C file=008474D8\n"
      "kovprobe: point before ppi=00811860 locate=00000000 state=00810BB0 tsc=00000010\n"
      "kovprobe: blob before index=00000000 guid=" +
      GUID_HEX +
      " probe=8000000E size=00000002 read=00000000 readsize=00000002 data=ABCD\n"
      "kovprobe: notify early status=00000000 tsc=0000ABCD\n"
      "kovprobe: notify late status=80000009\n"
      "kovprobe: end-of-pei early call=00000001 registered=00000002 database-hob=00000000\n"
      "kovprobe: end-of-pei late call=00000002 registered=00000002 database-hob=00000001\n"
      "kovprobe: hobs base=0AF98000 size=00000003\n"
      "kovprobe: hob offset=00000000 data=0102\n"
      "kovprobe: hob offset=00000002 data=03\n"
      "kovprobe: end\n";
  ProbeLog Log = ParseProbeLog(Text);
  // The message after << is evaluated only when the assertion fails, that is when Problems has an
  // entry, so front() is not called on an empty list.
  ASSERT_TRUE(Log.Problems.empty()) << Log.Problems.front();
  EXPECT_TRUE(Log.Begun);
  EXPECT_EQ(Log.BelowIdt, 0x0081FA7Cu);
  EXPECT_EQ(Log.Before.Ppi, 0x00811860u);
  ASSERT_EQ(Log.Before.Blobs.size(), 1u);
  // Data1 is little-endian: the first four bytes in the text, 00 01 02 03, make 0x03020100.
  EXPECT_EQ(Log.Before.Blobs[0].Guid.Data1, 0x03020100u);
  // The line's readsize of 2 agrees with the four hex digits of data, ABCD, which give the two
  // bytes AB and CD.
  EXPECT_EQ(*Log.Before.Blobs[0].Data, (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(Log.NotifyEarlyStatus, 0u);
  EXPECT_EQ(Log.NotifyEarlyTsc, 0xABCDu);
  // The late line carries a status only, while an early line must also have a tsc; the last test
  // has a case for an early line without it.
  EXPECT_EQ(Log.NotifyLateStatus, 0x80000009u);
  ASSERT_EQ(Log.EndOfPeiCalls.size(), 2u);
  EXPECT_TRUE(Log.EndOfPeiCalls[0].Early);
  EXPECT_FALSE(Log.EndOfPeiCalls[0].DatabaseHob);
  EXPECT_FALSE(Log.EndOfPeiCalls[1].Early);
  EXPECT_EQ(Log.EndOfPeiCalls[1].Call, 2u);
  EXPECT_TRUE(Log.EndOfPeiCalls[1].DatabaseHob);
  // The bytes come from two hob lines: offset 0 brings 01 02 and offset 2 continues with 03, which
  // fills the size of 3 given by the hobs line.
  EXPECT_EQ(Log.HobBytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(Log.Ended);
  EXPECT_TRUE(ProbeLogEnded(Text));
}

TEST(ProbeLog, MalformedLines_NamedWithTheirLineNumber) {
  struct Case {
    const char *Line;
    const char *Problem;
  };
  // Problem is a part of the expected message, not all of it. The hob line is well formed in
  // itself and fails only because no hobs line came before it. In the blob line, data=AB is one
  // byte where readsize promises two.
  const Case Cases[] = {
      {"kovprobe: begin", "no field version"},
      {"kovprobe: begin version=1", "not 8 hex digits"},
      {"kovprobe: begin version=0000000G", "not 8 hex digits"},
      {"kovprobe: point during ppi=00000000 locate=00000000 state=00000000 tsc=00000000",
       "expected 'before' or 'after'"},
      {"kovprobe: sku after status=00000000 value=00000001 guid=0001 name=", "not 16 bytes"},
      {"kovprobe: blob after index=00000000 guid=000102030405060708090A0B0C0D0E0F probe=8000000E "
       "size=00000002 read=00000000 readsize=00000002 data=AB",
       "1 data bytes, readsize 2"},
      {"kovprobe: hob offset=00000000 data=00", "out of sequence"},
      {"kovprobe: sku before status=00000000 value=00000001 guid="
       "000102030405060708090A0B0C0D0E0F name=4",
       "not hex pairs"},
      {"kovprobe: begin version=00000001 extra", "a word after the fields"},
      {"kovprobe: whatever", "unknown line 'whatever'"},
  };
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Line);
    ProbeLog Log = ParseProbeLog(std::string("noise\n") + Entry.Line + "\n");
    // This must be an ASSERT, since the checks below index Problems[0]. It also demands that one
    // bad line is reported once.
    ASSERT_EQ(Log.Problems.size(), 1u);
    EXPECT_NE(Log.Problems[0].find("debug log line 2: "), std::string::npos) << Log.Problems[0];
    EXPECT_NE(Log.Problems[0].find(Entry.Problem), std::string::npos) << Log.Problems[0];
  }
}

TEST(ProbeLog, CutOrIncompleteReport_NotEnded) {
  // The last line without its newline is still being written: neither read nor an end.
  EXPECT_FALSE(ProbeLogEnded("kovprobe: end"));
  EXPECT_FALSE(ParseProbeLog("kovprobe: end").Ended);
  // A line that only starts like the last one is not the last one.
  EXPECT_FALSE(ProbeLogEnded("kovprobe: end-of-pei early call=00000001\n"));
  // Only the newline sets this text apart from the first one in this test.
  EXPECT_TRUE(ProbeLogEnded("kovprobe: end\n"));
  // A HOB list that stops short of its size is a problem at the end line.
  ProbeLog Log = ParseProbeLog("kovprobe: hobs base=00000000 size=00000010\n"
                               "kovprobe: hob offset=00000000 data=0102\n"
                               "kovprobe: end\n");
  // The size field is hexadecimal, so 00000010 announces 16 bytes, of which the single hob line
  // delivers 2.
  ASSERT_EQ(Log.Problems.size(), 1u);
  EXPECT_NE(Log.Problems[0].find("2 of its 16 bytes"), std::string::npos);
}

// A malformed line gives one problem, and nothing of it is recorded.
TEST(ProbeLog, MalformedLine_OneProblemAndNothingRecorded) {
  // A valid blob line without its optional data, so that a case which appends a bad data field has
  // that field as its only fault.
  const std::string Blob = "kovprobe: blob before index=00000000 guid=" + GUID_HEX +
                           " probe=8000000E size=00000002 read=00000000 readsize=00000002";
  // Line is a std::string here because many cases are put together at run time from GUID_HEX or
  // Blob.
  struct Case {
    std::string Line;
    const char *Problem;
  };
  // The blob cases drop or spoil one part at a time: the before/after word, a field that is
  // absent, a GUID of 4 bytes, a non-hex digit, an odd number of digits (ABC, A). In the hob cases
  // 01ZZ starts with a good pair, and 1_ has a good first digit.
  const Case Cases[] = {
      {"kovprobe: ", "an empty line"},
      {"kovprobe: blob sideways index=00000000 guid=" + GUID_HEX +
           " probe=8000000E size=00000002 read=00000000 readsize=00000002",
       "expected 'before' or 'after' after 'blob'"},
      {"kovprobe: blob before guid=" + GUID_HEX +
           " probe=8000000E size=00000002 read=00000000 readsize=00000002",
       "no field index"},
      {"kovprobe: blob before index=00000000 guid=00010203 probe=8000000E size=00000002 "
       "read=00000000 readsize=00000002",
       "field guid is not 16 bytes"},
      {"kovprobe: blob before index=00000000 probe=8000000E size=00000002 read=00000000 "
       "readsize=00000002",
       "no field guid"},
      {"kovprobe: blob before index=00000000 guid=XY probe=8000000E size=00000002 "
       "read=00000000 readsize=00000002",
       "field guid is not hex pairs"},
      {"kovprobe: blob before index=0000000X guid=" + GUID_HEX +
           " probe=8000000E size=00000002 read=00000000 readsize=00000002",
       "field index is not 8 hex digits: 0000000X"},
      {Blob + " data=ABC", "field data is not hex pairs"},
      {Blob + " data=A", "field data is not hex pairs"},
      {"kovprobe: notify early status=00000000", "no field tsc"},
      {"kovprobe: notify late", "no field status"},
      {"kovprobe: notify sideways status=00000000", "expected 'early' or 'late'"},
      {"kovprobe: end-of-pei early call=00000001 registered=00000002", "no field database-hob"},
      {"kovprobe: end-of-pei midway call=00000001 registered=00000002 database-hob=00000000",
       "expected 'early' or 'late'"},
      {"kovprobe: hob offset=0000000 data=00", "field offset is not 8 hex digits"},
      {"kovprobe: hob offset=00000000 data=0", "field data is not hex pairs"},
      {"kovprobe: hob offset=00000000 data=01ZZ", "field data is not hex pairs"},
      {"kovprobe: hob offset=00000000 data=1_", "field data is not hex pairs"},
  };
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Line);
    ProbeLog Log =
        ParseProbeLog("kovprobe: hobs base=00000000 size=00000001\n" + Entry.Line + "\n");
    ASSERT_EQ(Log.Problems.size(), 1u) << Log.Problems.front() << " ... " << Log.Problems.back();
    EXPECT_NE(Log.Problems[0].find("debug log line 2: "), std::string::npos) << Log.Problems[0];
    EXPECT_NE(Log.Problems[0].find(Entry.Problem), std::string::npos) << Log.Problems[0];
    // From here on the checks cover every place the cases could have written to, whichever kind of
    // line the case is, so a field stored before the fault was noticed would be caught.
    EXPECT_TRUE(Log.Before.Blobs.empty());
    EXPECT_TRUE(Log.After.Blobs.empty());
    EXPECT_FALSE(Log.NotifyEarlyStatus);
    EXPECT_FALSE(Log.NotifyLateStatus);
    EXPECT_TRUE(Log.EndOfPeiCalls.empty());
    // Matters most for data=01ZZ: a reader that appended bytes while decoding would leave the 01
    // behind.
    EXPECT_TRUE(Log.HobBytes.empty());
  }
}

} // namespace
