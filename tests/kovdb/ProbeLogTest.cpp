// The reader of the probe's report in the debug log: foreign lines are ignored, a cut last
// line is not read, and every malformed line of ours is named with its line number.
#include "kovdb/platform/qemu/ProbeLog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kov::kovdb::ParseProbeLog;
using kov::kovdb::ProbeLog;
using kov::kovdb::ProbeLogEnded;

// Sixteen bytes that count up from 00 to 0F, so a field read from the wrong place or in the wrong
// byte order shows at once in its value.
const std::string GUID_HEX = "000102030405060708090A0B0C0D0E0F";

// One report goes through the parser whole. The checks follow the order of its lines, and the
// ASSERT ones guard the indexing or dereferencing after them: a failed one leaves the test instead
// of reading past an empty list.
TEST(ProbeLog, WellFormedReport_ReadsEveryLine) {
  // The HOB list is announced with size 3 and comes in two pieces, two bytes at offset 0 and one
  // at offset 2. Each offset must equal the bytes gathered so far, and the sum must reach the size
  // by the end line, or the report would have a problem. The late notify line has no tsc, which
  // the early one must have.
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
  // The message is streamed only when the check fails, so front() is never called on an empty list
  // here.
  ASSERT_TRUE(Log.Problems.empty()) << Log.Problems.front();
  EXPECT_TRUE(Log.Begun);
  EXPECT_EQ(Log.BelowIdt, 0x0081FA7Cu);
  EXPECT_EQ(Log.Before.Ppi, 0x00811860u);
  ASSERT_EQ(Log.Before.Blobs.size(), 1u);
  // The GUID's bytes are taken as they lie in memory, with Data1 little-endian: 00 01 02 03 reads
  // as 0x03020100.
  EXPECT_EQ(Log.Before.Blobs[0].Guid.Data1, 0x03020100u);
  EXPECT_EQ(*Log.Before.Blobs[0].Data, (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(Log.NotifyEarlyStatus, 0u);
  EXPECT_EQ(Log.NotifyEarlyTsc, 0xABCDu);
  EXPECT_EQ(Log.NotifyLateStatus, 0x80000009u);
  // Both lines are kept, in log order. The first says early, call 1, no database HOB; the second
  // late, call 2, with the HOB. A swap or an overwrite would fail the checks below.
  ASSERT_EQ(Log.EndOfPeiCalls.size(), 2u);
  EXPECT_TRUE(Log.EndOfPeiCalls[0].Early);
  EXPECT_FALSE(Log.EndOfPeiCalls[0].DatabaseHob);
  EXPECT_FALSE(Log.EndOfPeiCalls[1].Early);
  EXPECT_EQ(Log.EndOfPeiCalls[1].Call, 2u);
  EXPECT_TRUE(Log.EndOfPeiCalls[1].DatabaseHob);
  EXPECT_EQ(Log.HobBytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(Log.Ended);
  // ProbeLogEnded takes the raw text, not the parsed log, so its answer is checked apart from
  // Log.Ended; the two must agree on a complete report.
  EXPECT_TRUE(ProbeLogEnded(Text));
}

// Each line is parsed in a log of its own, so no case depends on what an earlier one left behind.
// Problem is only a fragment of the expected message.
TEST(ProbeLog, MalformedLines_NamedWithTheirLineNumber) {
  struct Case {
    const char *Line;
    const char *Problem;
  };
  // Several cases differ from a good line in one point. version=1 is hex but too short, while
  // 0000000G has the length but a wrong digit. The hob line is refused even at offset 0, as no
  // hobs line came before it. The app-database line announces length 0x18, which is 24 bytes, with
  // no app-database-hob line before it, hence 0 of 24.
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
      {"kovprobe: app-database-hob offset=00000004 data=00", "out of sequence"},
      {"kovprobe: app-database status=00000000 found=00000001 offset=00000010 length=00000018 "
       "items=00000001 sku=00000001",
       "reported 0 of the database HOB's 24 bytes"},
      {"kovprobe: app-identity length=00000030 data=00", "no field status"},
      {"kovprobe: app-end status=00000000", "no field shutdown"},
      {"kovprobe: app-whatever", "unknown line 'app-whatever'"},
      {"kovprobe: app-os-table found=00000001 status=00000000 length=00000236", "no field reason"},
      {"kovprobe: driver-begin version=00000001", "no field width"},
      {"kovprobe: driver-end status=00000000 acpi=00000001 config=00000001 "
       "identification=00000001 size=00000236 fault=no/ne detail=00000000",
       "field fault is not a word"},
      {"kovprobe: driver-end status=00000000 acpi=00000001 config=00000001 "
       "identification=00000001 size=00000236 detail=00000000",
       "no field fault"},
      {"kovprobe: driver-whatever", "unknown line 'driver-whatever'"},
      {"kovprobe: driver-measured pcr=00000001", "no field size"},
      {"kovprobe: driver-not-measured", "expected 'no-tcg2'"},
      {"kovprobe: driver-deferred later", "expected 'no-tcg2'"},
      {"kovprobe: driver-resumed", "expected 'tcg2', 'end-of-dxe' or 'ready-to-boot'"},
      {"kovprobe: driver-measure-failed", "no field status"},
  };
  for (const Case &Entry : Cases) {
    // The assertions below are the same source lines for every case; the trace adds the log line
    // at fault to a failure's output.
    SCOPED_TRACE(Entry.Line);
    ProbeLog Log = ParseProbeLog(std::string("noise\n") + Entry.Line + "\n");
    // Exactly one: a bad line must not set off follow-up problems. On failure the test ends here,
    // with the remaining cases not run.
    ASSERT_EQ(Log.Problems.size(), 1u);
    EXPECT_NE(Log.Problems[0].find("debug log line 2: "), std::string::npos) << Log.Problems[0];
    EXPECT_NE(Log.Problems[0].find(Entry.Problem), std::string::npos) << Log.Problems[0];
  }
}

// The application's lines come after the probe's own end line and must still be read: that line
// closes only the probe's part of the log.
TEST(ProbeLog, ApplicationReport_ReadsEveryLine) {
  const std::string Text =
      "kovprobe: end\n"
      "kovprobe: app-begin version=00000001 width=00000040\n"
      "kovprobe: app-options size=00000000 shell=00000000\n"
      "kovprobe: app-tables count=0000000B found=00000001 base=1F4E6018 base-high=00000001\n"
      "kovprobe: app-hobs status=00000000 size=00003918 count=00000064 bound=00100000\n"
      "kovprobe: app-database-hob offset=00000000 data=0400\n"
      "kovprobe: app-database-hob offset=00000002 data=1A\n"
      "kovprobe: app-database status=8000000A found=00000001 offset=00003718 length=00000003 "
      "items=00000000 sku=00000000\n"
      "kovprobe: app-identity status=8000000A length=00000019 data=07\n"
      "kovprobe: app-console status=80000007\n"
      "kovprobe: app-end status=8000000A shutdown=00000001\n";
  ProbeLog Log = ParseProbeLog(Text);
  ASSERT_TRUE(Log.Problems.empty()) << Log.Problems.front();
  const kov::kovdb::AppReport &App = Log.App;
  EXPECT_TRUE(App.Begun && App.HasOptions && App.HasTables && App.HasHobs && App.HasDatabase);
  EXPECT_EQ(App.Width, 64u);
  EXPECT_FALSE(App.Shell);
  // The address is sent as two 32-bit halves: base-high 00000001 shifted up by 32 bits, with base
  // 1F4E6018 below it, gives 0x11F4E6018.
  EXPECT_EQ(App.HobListBase, 0x11F4E6018ull);
  EXPECT_EQ(App.HobCount, 100u);
  // Joined from two lines, 04 00 at offset 0 and 1A at offset 2. The three bytes match
  // length=00000003 of the app-database line, which would otherwise be reported as a problem.
  EXPECT_EQ(App.DatabaseHob, (std::vector<uint8_t>{0x04, 0x00, 0x1A}));
  EXPECT_EQ(App.DatabaseStatus, 0x8000000Au);
  EXPECT_EQ(App.DatabaseOffset, 0x3718u);
  // One data byte arrives although the length says 0x19, or 25. Unlike the blob's readsize, this
  // length is not held against the data: both are recorded as sent and no problem is raised.
  EXPECT_EQ(*App.Identity, (std::vector<uint8_t>{0x07}));
  EXPECT_EQ(App.IdentityStatus, 0x8000000Au);
  EXPECT_EQ(App.IdentityLength, 0x19u);
  EXPECT_EQ(App.ConsoleStatus, 0x80000007u);
  EXPECT_TRUE(App.Ended && App.Shutdown);
  EXPECT_TRUE(kov::kovdb::AppLogEnded(Text));
}

// The driver's lines and the application's OS table line stand here without any begin or end line
// of the probe or the application. The parser takes each on its own and files it under Driver or
// App.
TEST(ProbeLog, DriverReportAndOsTable_ReadEveryLine) {
  const std::string Text =
      "kovprobe: driver-begin version=00000001 width=00000020\n"
      "kovprobe: driver-no-acpi-protocol status=8000000E\n"
      "kovprobe: driver-end status=00000000 acpi=00000000 config=00000001 "
      "identification=00000001 size=00000236 fault=none detail=00000000\n"
      "kovprobe: app-os-table found=00000001 status=8000000A length=00000236 reason=00000006 "
      "base=0EBE0000 base-high=00000000\n";
  ProbeLog Log = ParseProbeLog(Text);
  ASSERT_TRUE(Log.Problems.empty()) << Log.Problems.front();
  const kov::kovdb::DriverReport &Driver = Log.Driver;
  EXPECT_TRUE(Driver.Begun && Driver.NoAcpiProtocol && Driver.Ended);
  EXPECT_EQ(Driver.Width, 32u);
  // The status is that of driver-end. The 8000000E of the earlier driver-no-acpi-protocol line
  // must not show up here.
  EXPECT_EQ(Driver.Status, 0u);
  EXPECT_FALSE(Driver.Acpi);
  EXPECT_TRUE(Driver.Config && Driver.Identification);
  EXPECT_EQ(Driver.Size, 0x236u);
  EXPECT_EQ(Driver.Fault, "none");
  const kov::kovdb::AppReport &App = Log.App;
  EXPECT_TRUE(App.HasOsTable && App.OsTableFound);
  EXPECT_EQ(App.OsTableStatus, 0x8000000Au);
  EXPECT_EQ(App.OsTableLength, 0x236u);
  EXPECT_EQ(App.OsTableReason, 6u);
  // None of the measurement lines is in this log, so all three outcomes must stay unset; a driver
  // that reports nothing about measuring is not taken as having failed.
  EXPECT_FALSE(Driver.Measured || Driver.NotMeasured || Driver.MeasureFailed);
}

TEST(ProbeLog, DriverMeasurement_ReadsEachOutcome) {
  // The outcomes are put in one log only to read them all in one go. The parser does not treat
  // them as exclusive: each line sets its own flag and leaves the others alone, so code that needs
  // a single outcome must decide that itself.
  ProbeLog Log = ParseProbeLog("kovprobe: driver-deferred no-tcg2\n"
                               "kovprobe: driver-resumed end-of-dxe\n"
                               "kovprobe: driver-measured pcr=00000001 size=00000118\n"
                               "kovprobe: driver-not-measured no-tcg2\n"
                               "kovprobe: driver-measure-failed status=80000007\n");
  ASSERT_TRUE(Log.Problems.empty()) << Log.Problems.front();
  const kov::kovdb::DriverReport &Driver = Log.Driver;
  EXPECT_TRUE(Driver.Deferred);
  EXPECT_EQ(Driver.ResumedOn, "end-of-dxe");
  EXPECT_TRUE(Driver.Measured && Driver.NotMeasured && Driver.MeasureFailed);
  EXPECT_EQ(Driver.MeasuredPcr, 1u);
  EXPECT_EQ(Driver.MeasuredSize, 0x118u);
  EXPECT_EQ(Driver.MeasureStatus, 0x80000007u);
}

TEST(ProbeLog, CutOrIncompleteReport_NotEnded) {
  // The application's last line counts only whole and at the start of a line.
  EXPECT_FALSE(kov::kovdb::AppLogEnded("kovprobe: app-end status=00000000 shutdown=0000"));
  EXPECT_FALSE(kov::kovdb::AppLogEnded("xkovprobe: app-end status=00000000 shutdown=00000001\n"));
  // The probe's end line does not end the application's report; the two ends are looked for
  // separately.
  EXPECT_FALSE(kov::kovdb::AppLogEnded("kovprobe: end\n"));
  EXPECT_TRUE(kov::kovdb::AppLogEnded("x\nkovprobe: app-end status=00000000 shutdown=00000001\n"));
  // The last line without its newline is still being written: neither read nor an end.
  EXPECT_FALSE(ProbeLogEnded("kovprobe: end"));
  // The parser and ProbeLogEnded must agree on a cut line, or a log could count as ended while its
  // last line went unread.
  EXPECT_FALSE(ParseProbeLog("kovprobe: end").Ended);
  // A line that only starts like the last one is not the last one.
  EXPECT_FALSE(ProbeLogEnded("kovprobe: end-of-pei early call=00000001\n"));
  EXPECT_TRUE(ProbeLogEnded("kovprobe: end\n"));
  // A HOB list that stops short of its size is a problem at the end line.
  ProbeLog Log = ParseProbeLog("kovprobe: hobs base=00000000 size=00000010\n"
                               "kovprobe: hob offset=00000000 data=0102\n"
                               "kovprobe: end\n");
  // Size 00000010 is 16 and the single hob line brings 2 bytes. The gap can be judged only at the
  // end line, since until then more pieces may follow.
  ASSERT_EQ(Log.Problems.size(), 1u);
  EXPECT_NE(Log.Problems[0].find("2 of its 16 bytes"), std::string::npos);
}

// A malformed line gives one problem, and nothing of it is recorded.
TEST(ProbeLog, MalformedLine_OneProblemAndNothingRecorded) {
  // A complete blob line but for its data, so that the cases built on it can fail only through the
  // data field they add.
  const std::string Blob = "kovprobe: blob before index=00000000 guid=" + GUID_HEX +
                           " probe=8000000E size=00000002 read=00000000 readsize=00000002";
  struct Case {
    // An owning string, since several lines are joined at run time; a pointer into such a
    // temporary would dangle once the table is built.
    std::string Line;
    const char *Problem;
  };
  // Some values start well and then break: data=ABC has a good pair AB, and data=01ZZ a good 01.
  // The whole field must be refused, not cut to its good part.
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
    // The valid hobs line makes the hob cases fail for their own fields, not for a missing list.
    // No end line follows, so the one announced byte that never comes adds no second problem.
    ProbeLog Log =
        ParseProbeLog("kovprobe: hobs base=00000000 size=00000001\n" + Entry.Line + "\n");
    ASSERT_EQ(Log.Problems.size(), 1u) << Log.Problems.front() << " ... " << Log.Problems.back();
    EXPECT_NE(Log.Problems[0].find("debug log line 2: "), std::string::npos) << Log.Problems[0];
    EXPECT_NE(Log.Problems[0].find(Entry.Problem), std::string::npos) << Log.Problems[0];
    // Both points are checked, as a line with the wrong word in place of before or after must not
    // land in either.
    EXPECT_TRUE(Log.Before.Blobs.empty());
    EXPECT_TRUE(Log.After.Blobs.empty());
    EXPECT_FALSE(Log.NotifyEarlyStatus);
    EXPECT_FALSE(Log.NotifyLateStatus);
    EXPECT_TRUE(Log.EndOfPeiCalls.empty());
    // Stays empty even after data=01ZZ: a field is checked whole before its bytes join the list,
    // or the next offset would no longer fit.
    EXPECT_TRUE(Log.HobBytes.empty());
  }
}

} // namespace
