// The checks of kovdb boot --platform qemu, judged on debug logs recorded from real boots of
// Debian's OVMF (tests/kovdb/probe-logs/) without booting QEMU: each recorded boot passes every
// check, and each edit of a log (or of the board it is judged against) fails exactly the
// checks it must.
#include "kovdb/description/BoardDescription.h"
#include "kovdb/platform/qemu/QemuPlatform.h"
#include "kovdb/platform/qemu/QemuProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kov::kovdb::BoardDescription;
using kov::kovdb::Check;
using kov::kovdb::JudgeProbeLog;
using kov::kovdb::QemuBootOptions;
using kov::kovdb::ReadText;

// Defined above LIVE, DEAD and NO_BLOBS because those constants are built from it during static
// initialization, which runs in order of definition within one source file. Moving it below them
// would have them read a string that is not constructed yet.
const std::string LOGS = std::string(KOV_SOURCE_DIR) + "/tests/kovdb/probe-logs/";

// ADD_FAILURE records the failure without leaving the function, which returns a value and so could
// not use an ASSERT macro. The caller then goes on with an empty board, and the loader's error
// stays in the test's output.
BoardDescription LoadBoard(const std::string &Path) {
  kov::kovdb::BoardResult Loaded = kov::kovdb::LoadBoardDescription(Path);
  if (!Loaded.Board) {
    ADD_FAILURE() << Loaded.Error;
    return {};
  }
  return *Loaded.Board;
}

// The board is loaded on the first call, which happens inside a running test, so a load error is
// reported against that test. Later calls share the same object, and the returned reference stays
// valid for the rest of the run. Tests that need another board edit a copy made by Changed.
const BoardDescription &DefaultBoard() {
  static const BoardDescription Board =
      LoadBoard(std::string(KOV_SOURCE_DIR) + "/examples/default-board.json");
  return Board;
}

// Kept apart from DefaultBoard because the NO_BLOBS log has to be judged against the board it was
// recorded with. It is loaded once, on first use, in the same way.
const BoardDescription &NoBlobsBoard() {
  static const BoardDescription Board = LoadBoard(LOGS + "no-blobs-board.json");
  return Board;
}

// Line ends are dropped, and a newline at the end of Text yields no extra empty line: "a\nb\n" and
// "a\nb" both give two lines. Empty text gives an empty vector.
std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> Result;
  std::istringstream Stream(Text);
  for (std::string Line; std::getline(Stream, Line);) {
    Result.push_back(Line);
  }
  return Result;
}

// Undoes Lines for text that ends with a newline. Text whose last line lacks one gains it here.
std::string Joined(const std::vector<std::string> &Lines) {
  std::string Text;
  for (const std::string &Line : Lines) {
    Text += Line + "\n";
  }
  return Text;
}

// The log with the first line that starts with "kovprobe: " + Kind (and a space) changed: its
// field Name set to Value, or, with an empty Name, the whole line replaced by Value ("" drops
// it).
std::string Edit(const std::string &Log, const std::string &Kind, const std::string &Name,
                 const std::string &Value) {
  std::vector<std::string> All = Lines(Log);
  const std::string Start = "kovprobe: " + Kind;
  for (size_t Index = 0; Index < All.size(); ++Index) {
    std::string &Line = All[Index];
    // Start must be followed by a space or the end of the line, so the kind "hob" does not pick a
    // "hobs" line. Kind may take in leading fields as well: "blob before index=00000002" selects
    // the reading of a single blob.
    if (Line.compare(0, Start.size(), Start) != 0 ||
        (Line.size() > Start.size() && Line[Start.size()] != ' ')) {
      continue;
    }
    if (Name.empty()) {
      if (Value.empty()) {
        // Erasing shifts the later lines and leaves Line referring to another element, or to none.
        // That does no harm because the function returns right after, without touching Line or
        // Index again.
        All.erase(All.begin() + static_cast<long>(Index));
      } else {
        Line = Value;
      }
      return Joined(All);
    }
    // The leading space and the trailing "=" make the name match as a whole field. On a blob line
    // " size=" skips "readsize=", and " read=" does not stop at "readsize=" either.
    const size_t Field = Line.find(" " + Name + "=");
    EXPECT_NE(Field, std::string::npos) << Line << " has no " << Name;
    // The 2 covers the space before the name and the "=" after it. For "ppi" the value therefore
    // starts 5 characters after Field.
    const size_t From = Field + Name.size() + 2;
    // A value ends at the next space, or at the end of the line for the last field. The new value
    // may be longer or shorter than the old one, since the rest of the line moves along.
    const size_t To = Line.find(' ', From);
    Line.replace(From, To == std::string::npos ? std::string::npos : To - From, Value);
    return Joined(All);
  }
  // Reaching this point means that no line matched. The failure is recorded so that a case cannot
  // quietly judge an unedited log, and the log is returned as it was so that the remaining cases
  // still run.
  ADD_FAILURE() << "no line " << Start;
  return Log;
}

// The log without any line that starts with "kovprobe: " + Kind (and a space).
std::string Drop(const std::string &Log, const std::string &Kind) {
  // Unlike Edit, this goes on after the first match. Dropping "blob after" takes away the readings
  // of all blobs after the move, while "blob before index=00000002" takes away one.
  const std::string Start = "kovprobe: " + Kind;
  std::string Text;
  for (const std::string &Line : Lines(Log)) {
    if (Line.compare(0, Start.size(), Start) != 0 ||
        (Line.size() > Start.size() && Line[Start.size()] != ' ')) {
      Text += Line + "\n";
    }
  }
  // An unchanged text means that nothing matched, so a mistyped Kind fails the test. The
  // comparison needs a log that ends with a newline, because the rebuilt text ends each line with
  // one.
  EXPECT_NE(Text, Log) << "no line " << Start;
  return Text;
}

// The HOB list of the log's hob lines, and the log with its hob lines written anew from Bytes.
std::vector<uint8_t> HobBytes(const std::string &Log) {
  // The bytes are appended in the order of the lines and the offset field is not read, so the log
  // must list its hob lines in ascending order without gaps.
  std::vector<uint8_t> Bytes;
  for (const std::string &Line : Lines(Log)) {
    const size_t Data = Line.find(" data=");
    if (Line.rfind("kovprobe: hob ", 0) != 0 || Data == std::string::npos) {
      continue;
    }
    // The 6 is the length of " data=". From there to the end of the line the text is read as pairs
    // of hex digits, so data must be the last field. A text that is not hex makes std::stoul
    // throw.
    for (size_t At = Data + 6; At + 1 < Line.size(); At += 2) {
      Bytes.push_back(static_cast<uint8_t>(std::stoul(Line.substr(At, 2), nullptr, 16)));
    }
  }
  return Bytes;
}

std::string WithHobBytes(const std::string &Log, const std::vector<uint8_t> &Bytes) {
  std::string Text;
  bool Written = false;
  for (const std::string &Line : Lines(Log)) {
    if (Line.rfind("kovprobe: hob ", 0) != 0) {
      Text += Line + "\n";
      continue;
    }
    // The whole new list is written where the first hob line stood, and the other old hob lines
    // are left out. Rewriting all of them lets Bytes be longer or shorter than the list it
    // replaces. The size in the "hobs" line is not touched here, so a caller that changes the
    // length has to edit it too.
    if (Written) {
      continue;
    }
    Written = true;
    // Each line carries 32 bytes, the last one whatever is left. For 40 bytes the lines are
    // offset=00000000 with 64 hex digits and offset=00000020 with 16.
    for (size_t Offset = 0; Offset < Bytes.size(); Offset += 32) {
      char Head[64];
      std::snprintf(Head, sizeof(Head), "kovprobe: hob offset=%08zX data=", Offset);
      Text += Head;
      for (size_t At = Offset; At < Bytes.size() && At < Offset + 32; ++At) {
        char Pair[3];
        std::snprintf(Pair, sizeof(Pair), "%02X", Bytes[At]);
        Text += Pair;
      }
      Text += "\n";
    }
  }
  return Text;
}

// The offset of the first GUID extension HOB (type 4) named Data1 in List.
size_t GuidHob(const std::vector<uint8_t> &List, uint32_t Data1) {
  // A HOB starts with a 16-bit type and a 16-bit length, both little-endian, then 4 reserved
  // bytes. In a GUID extension HOB the GUID follows at offset 8 and the data at 24, which is why
  // 24 bytes must be left before the fields are read.
  for (size_t Offset = 0; Offset + 24 <= List.size();) {
    const uint16_t Type = static_cast<uint16_t>(List[Offset] | (List[Offset + 1] << 8));
    const uint16_t Length = static_cast<uint16_t>(List[Offset + 2] | (List[Offset + 3] << 8));
    uint32_t Name = 0;
    // Copied rather than read through a cast pointer, since the list is a plain byte vector with
    // no promise of alignment. The result equals Data1 on a little-endian host.
    std::memcpy(&Name, &List[Offset + 8], 4);
    if (Type == 4 && Name == Data1) {
      return Offset;
    }
    // Type 0xFFFF ends a HOB list. A length of 0 would leave Offset where it is and loop forever.
    if (Type == 0xFFFF || Length == 0) {
      break;
    }
    Offset += Length;
  }
  // Returns 0 after the failure so that callers, which add 8, 24 or more to the result, still have
  // an offset to work with.
  ADD_FAILURE() << "no GUID HOB " << std::hex << Data1;
  return 0;
}

// The first 32 bits of the two HOBs' GUIDs, the only part that GuidHob compares. In a
// little-endian list the low byte comes first, so flipping a bit at offset 8 of the HOB turns
// 0xE4B2025B into 0xE4B2025A and the HOB is no longer found by its GUID.
constexpr uint32_t DATABASE_HOB = 0xE4B2025B;
constexpr uint32_t PERF_LOG_HOB = 0x3B387BFD;

// Decodes the list, lets Change alter it in place and writes the lines anew. Change may resize the
// vector as well as patch bytes, and it has finished by the time this returns, so it may capture
// locals of the caller by reference.
std::string WithHobEdit(const std::string &Log,
                        const std::function<void(std::vector<uint8_t> &)> &Change) {
  std::vector<uint8_t> Bytes = HobBytes(Log);
  Change(Bytes);
  return WithHobBytes(Log, Bytes);
}

// A set, so the order of the checks does not matter to the cases that compare failures. A check
// that was not run at all is not in it either: with all readings after the move dropped, NOTIFIED
// is the one name here, although nothing after the move was compared.
std::set<std::string> Failed(const std::vector<Check> &Checks) {
  std::set<std::string> Names;
  for (const Check &Entry : Checks) {
    if (!Entry.Passed) {
      Names.insert(Entry.Name);
    }
  }
  return Names;
}

QemuBootOptions Timer(bool Live) {
  QemuBootOptions Options;
  Options.Phase = kov::kovdb::QemuPhase::Pei; // the logs end at End of PEI
  Options.TimerLive = Live;
  return Options;
}

// Read once, before main, and shared by the tests. They are constants: Edit, Drop and WithHobEdit
// return altered copies.
const std::string LIVE = ReadText(LOGS + "default-board-timer-live.log");
const std::string DEAD = ReadText(LOGS + "default-board-timer-dead.log");
const std::string NO_BLOBS = ReadText(LOGS + "no-blobs-timer-live.log");

// These texts must equal the names that JudgeProbeLog gives its checks, character for character,
// because the tests compare them. Rewording a check there means changing it here.
const char *const WELL_FORMED = "the probe's report is well formed";
// Which readings count as proof of dispatch depends on the board. With blobs, a failed locate or
// SKU status before the move fails this check; without blobs, it is the same failure after the
// move. With the default board, a failed locate after the move fails MOVED alone.
const char *const DISPATCHED = "every module of ours was dispatched";
// The judgement uses SHIM_MOVED with the timer live and SHIM_OBSERVED with it dead, never both in
// one recorded boot. The PM timer sits 8 above the PM base, so a base of 0x500 puts it at 0x508.
// The log's pmbase field has bit 0 set as well: 00000501 stands for 0x500.
const char *const SHIM_MOVED = "the shim moved the PM base to 0x500";
const char *const SHIM_OBSERVED = "the PM timer is not at port 0x508 (the shim only observed)";
const char *const BELOW_IDT = "the services pointer is kept 4 bytes below the IDT";
const char *const GUIDS = "the probe read its list of blob GUIDs";
const char *const SKU_BEFORE = "GetSkuInfo reads the SKU back before permanent memory";
const char *const BLOBS_BEFORE =
    "every blob reads back before permanent memory (size protocol, byte for byte)";
const char *const NOTIFIED = "the probe was notified of permanent memory";
const char *const MOVED = "the database PPI moved with temporary RAM into permanent memory";
const char *const SKU_AFTER = "GetSkuInfo reads the SKU back after permanent memory";
const char *const BLOBS_AFTER =
    "every blob reads back after permanent memory (size protocol, byte for byte)";
const char *const END_OF_PEI = "End of PEI reached and the HOB list reported";
const char *const DECODES = "the HOB list decodes";
const char *const NOTHING_PUBLISHED = "nothing is published without blobs";
// VALIDATES is not among the checks of a recorded boot that passes; HOLDS is there in its place.
// Breaking the HOB's signature or removing the HOB fails VALIDATES, while a HOB that validates but
// differs from the board fails HOLDS.
const char *const VALIDATES = "the database HOB is published and validates";
const char *const HOLDS = "the database HOB holds the board";
const char *const PERF_RECORDS = "the database's entry point wrote its start and end records";
// One of this pair is judged, chosen by the TimerLive option and not by the log. That is why the
// live log judged as dead fails ZERO, and the dead log judged as live fails NON_ZERO.
const char *const NON_ZERO = "timestamps are non-zero with the timer live";
const char *const ZERO = "timestamps are zero with the timer dead";

// Each recorded boot passes, with every check that applies to it.
TEST(QemuChecks, RecordedBoots_EveryCheckPasses) {
  const std::vector<std::string> Common = {WELL_FORMED, DISPATCHED};
  struct Case {
    const char *Name;
    // The recorded logs and shared boards are judged unedited here, so references to them are
    // enough. The later tables own their strings and boards because their cases build edited
    // copies.
    const std::string &Log;
    const BoardDescription &Board;
    bool Live;
    std::vector<std::string> Checks;
  } Cases[] = {
      {"default board, timer live",
       LIVE,
       DefaultBoard(),
       true,
       {WELL_FORMED, DISPATCHED, SHIM_MOVED, BELOW_IDT, GUIDS, SKU_BEFORE, BLOBS_BEFORE, NOTIFIED,
        MOVED, SKU_AFTER, BLOBS_AFTER, END_OF_PEI, DECODES, HOLDS, PERF_RECORDS, NON_ZERO}},
      {"default board, timer dead",
       DEAD,
       DefaultBoard(),
       false,
       {WELL_FORMED, DISPATCHED, SHIM_OBSERVED, BELOW_IDT, GUIDS, SKU_BEFORE, BLOBS_BEFORE,
        NOTIFIED, MOVED, SKU_AFTER, BLOBS_AFTER, END_OF_PEI, DECODES, HOLDS, PERF_RECORDS, ZERO}},
      {"no blobs, timer live",
       NO_BLOBS,
       NoBlobsBoard(),
       true,
       {WELL_FORMED, DISPATCHED, SHIM_MOVED, BELOW_IDT, GUIDS, NOTIFIED, MOVED, SKU_AFTER,
        BLOBS_AFTER, END_OF_PEI, DECODES, NOTHING_PUBLISHED, PERF_RECORDS, NON_ZERO}},
  };
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Name);
    const kov::kovdb::ProbeLogJudgement Judged =
        JudgeProbeLog(Entry.Board, Timer(Entry.Live), Entry.Log);
    const std::vector<Check> &Checks = Judged.Checks;
    EXPECT_TRUE(Judged.Passed);
    std::vector<std::string> Names;
    for (const Check &Result : Checks) {
      Names.push_back(Result.Name);
      EXPECT_TRUE(Result.Passed) << Result.Name << ": " << Result.Detail;
    }
    // Comparing vectors pins the order of the checks and also shows that none is missing or extra.
    // The boot without blobs has no SKU_BEFORE or BLOBS_BEFORE in its list, yet still has
    // SKU_AFTER and BLOBS_AFTER.
    EXPECT_EQ(Names, Entry.Checks);
  }
}

// Without the board module (--no-board), the reading after the move must find no SKU: a SKU read
// back there fails the check, a refused read passes it, and no reading at all fails it.
TEST(QemuChecks, NoBoard_TheReadingAfterMustFindNoSku) {
  const char *const NO_SKU = "without the board module there is no SKU";
  QemuBootOptions Options = Timer(true);
  Options.NoBoard = true;
  const struct {
    const char *Name;
    std::string Log;
    bool Passes;
  } Cases[] = {
      {"a SKU read back after", LIVE, false},
      {"the read refused (EFI_NOT_FOUND)", Edit(LIVE, "sku after", "status", "8000000E"), true},
      {"no SKU reading after", Drop(LIVE, "sku after"), false},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const kov::kovdb::ProbeLogJudgement Judged =
        JudgeProbeLog(DefaultBoard(), Options, Case.Log);
    const Check *Found = nullptr;
    for (const Check &Result : Judged.Checks) {
      // Keeps a pointer into Judged.Checks, which lives until the end of this iteration.
      Found = Result.Name == NO_SKU ? &Result : Found;
      EXPECT_NE(Result.Name, SKU_AFTER) << "no SKU is compared without the board module";
    }
    // ASSERT rather than EXPECT, since the next line dereferences Found. The other checks and the
    // overall verdict are left out of account in this test.
    ASSERT_NE(Found, nullptr);
    EXPECT_EQ(Found->Passed, Case.Passes) << Found->Detail;
  }
}

// Works on a copy, so the board shared through DefaultBoard stays as it was loaded for the other
// cases and tests.
BoardDescription Changed(const BoardDescription &Board,
                         const std::function<void(BoardDescription &)> &Change) {
  BoardDescription Copy = Board;
  Change(Copy);
  return Copy;
}

// Each check fails on a log (or a board) that breaks what it checks, and only the checks that
// depend on what was broken fail with it.
TEST(QemuChecks, BrokenLogOrBoard_FailsExactlyItsChecks) {
  // The cases about the move rest on these numbers: the PPI goes from 0x00811860 to 0x0AF99860,
  // and after the move it lies 0xCB0 above the probe's state at 0x0AF98BB0. Cases that shift both
  // keep that distance, as in 0x0EF78000 and 0x0EF77350, so the place alone is wrong. Shifting the
  // PPI by 8 and not the state breaks the distance alone.
  const BoardDescription &Board = DefaultBoard();
  // Blobs are numbered from 0, so this is the third of the default board's five, and an appended
  // reading takes index 5. The log prints a GUID in memory order, with its first three fields
  // little-endian: D4C3B2A1F6E50847 begins the GUID A1B2C3D4-E5F6-4708.
  const std::string Blob2 = "blob before index=00000002";
  // Offsets used in the HOB edits: the PHIT that opens the list is 0x38 bytes long, so 0x3A and
  // 0x3B hold the length of the second HOB. In the database HOB, 24 is the first byte after the
  // header and GUID, and 60 lies 36 bytes into the data, within the SKU GUID.
  struct Case {
    const char *Name;
    std::string Log;
    // A changed board contradicts the same log wherever the value shows up. Another SKU value
    // fails both readings and the HOB. A sixth blob that repeats a GUID leaves the five distinct
    // GUIDs and their readings as they were, so the HOB's item count is all that disagrees.
    BoardDescription Judged;
    bool Live;
    // The complete set of failures. A case also fails if breaking its one thing makes an unrelated
    // check fail.
    std::set<std::string> Fail;
  } Cases[] = {
      {"a malformed line of ours", LIVE + "kovprobe: whatever\n", Board, true, {WELL_FORMED}},
      {"the shim never reported", Drop(LIVE, "shim"), Board, true, {DISPATCHED, SHIM_MOVED}},
      {"the probe's begin line missing", Drop(LIVE, "begin"), Board, true, {DISPATCHED}},
      {"no database PPI before the move",
       Edit(LIVE, "point before", "locate", "8000000E"),
       Board,
       true,
       {DISPATCHED}},
      {"no SKU before the move",
       Edit(LIVE, "sku before", "status", "8000000E"),
       Board,
       true,
       {DISPATCHED, SKU_BEFORE}},
      {"no sku line before the move",
       Drop(LIVE, "sku before"),
       Board,
       true,
       {DISPATCHED, SKU_BEFORE}},
      {"no blobs: no database PPI after the move",
       Edit(NO_BLOBS, "point after", "locate", "8000000E"),
       NoBlobsBoard(),
       true,
       {DISPATCHED, MOVED}},
      {"no blobs: no SKU after the move",
       Edit(NO_BLOBS, "sku after", "status", "8000000E"),
       NoBlobsBoard(),
       true,
       {DISPATCHED, SKU_AFTER}},
      {"the shim did not move the PM base",
       Edit(LIVE, "shim", "moved", "00000000"),
       Board,
       true,
       {SHIM_MOVED}},
      {"the PM base moved elsewhere",
       Edit(LIVE, "shim", "pmbase", "00000581"),
       Board,
       true,
       {SHIM_MOVED}},
      {"timer dead, yet the shim moved it",
       Edit(DEAD, "shim", "moved", "00000001"),
       Board,
       false,
       {SHIM_OBSERVED}},
      {"timer dead, the PM base at 0x500",
       Edit(DEAD, "shim", "pmbase", "00000501"),
       Board,
       false,
       {SHIM_OBSERVED}},
      {"timer dead, no shim", Drop(DEAD, "shim"), Board, false, {DISPATCHED, SHIM_OBSERVED}},
      {"the live log judged as dead", LIVE, Board, false, {SHIM_OBSERVED, ZERO}},
      {"the dead log judged as live", DEAD, Board, true, {SHIM_MOVED, NON_ZERO}},
      {"the services pointer not below the IDT",
       Edit(LIVE, "entry", "below-idt", "0081FA80"),
       Board,
       true,
       {BELOW_IDT}},
      {"no entry line", Drop(LIVE, "entry"), Board, true, {BELOW_IDT}},
      {"the GUID list not read", Edit(LIVE, "guids", "status", "8000000E"), Board, true, {GUIDS}},
      {"one GUID too few", Edit(LIVE, "guids", "count", "00000004"), Board, true, {GUIDS}},
      {"no guids line", Drop(LIVE, "guids"), Board, true, {GUIDS}},
      {"the SKU value differs before",
       Edit(LIVE, "sku before", "value", "000000A3"),
       Board,
       true,
       {SKU_BEFORE}},
      {"the SKU GUID differs after",
       Edit(LIVE, "sku after", "guid", "7A5B0E6B1D3C2F4E9A8B7C6D5E4F3A22"),
       Board,
       true,
       {SKU_AFTER}},
      {"the SKU name differs after",
       Edit(LIVE, "sku after", "name", "4B6F764576622D4133"),
       Board,
       true,
       {SKU_AFTER}},
      {"a blob's bytes differ before",
       Edit(LIVE, Blob2, "data", "4B6F76204576616C756174696F6E20426F61726420413201"),
       Board,
       true,
       {BLOBS_BEFORE}},
      {"a size probe that succeeds",
       Edit(LIVE, Blob2, "probe", "00000000"),
       Board,
       true,
       {BLOBS_BEFORE}},
      {"a size probe of the wrong size",
       Edit(LIVE, Blob2, "size", "00000017"),
       Board,
       true,
       {BLOBS_BEFORE}},
      {"a read that fails", Edit(LIVE, Blob2, "read", "80000005"), Board, true, {BLOBS_BEFORE}},
      {"a read without data",
       Edit(LIVE, Blob2, "",
            "kovprobe: " + Blob2 +
                " guid=D4C3B2A1F6E508479A1B2C3D4E5F6071 probe=8000000E "
                "size=00000018 read=00000000 readsize=00000018"),
       Board,
       true,
       {BLOBS_BEFORE}},
      {"a blob GUID the board lacks",
       Edit(LIVE, Blob2, "guid", "D4C3B2A1F6E508479A1B2C3D4E5F6072"),
       Board,
       true,
       {BLOBS_BEFORE}},
      {"a blob not read before", Drop(LIVE, Blob2), Board, true, {BLOBS_BEFORE}},
      {"a blob read twice after",
       LIVE + "kovprobe: blob after index=00000005 guid=604E5A1C7D2B194F8E3A0D6C5B4A3F10 "
              "probe=8000000E size=00000010 read=00000000 readsize=00000010 "
              "data=03000100010002000000030002000400\n",
       Board,
       true,
       {BLOBS_AFTER}},
      {"no reading after the move",
       Drop(Drop(Drop(LIVE, "point after"), "sku after"), "blob after"),
       Board,
       true,
       {NOTIFIED}},
      {"the PPI did not move", Edit(LIVE, "point after", "ppi", "00811860"), Board, true, {MOVED}},
      // Both readings at the same place, inside the PHIT's memory, the probe's state as well:
      // every distance agrees and the place is permanent memory, but nothing moved.
      {"nothing moved (the reading before is the one after)",
       Edit(Edit(LIVE, "point before", "ppi", "0AF99860"), "point before", "state", "0AF98BB0"),
       Board,
       true,
       {MOVED}},
      {"the PPI moved apart from the probe's state",
       Edit(LIVE, "point after", "ppi", "0AF99868"),
       Board,
       true,
       {MOVED}},
      {"the PPI not found after the move",
       Edit(LIVE, "point after", "locate", "8000000E"),
       Board,
       true,
       {MOVED}},
      {"the PPI moved below the PHIT's memory",
       Edit(Edit(LIVE, "point after", "ppi", "0AF71860"), "point after", "state", "0AF70BB0"),
       Board,
       true,
       {MOVED}},
      {"the PPI moved to the PHIT's memory top",
       Edit(Edit(LIVE, "point after", "ppi", "0EF78000"), "point after", "state", "0EF77350"),
       Board,
       true,
       {MOVED}},
      {"no reading before the move, the PPI after",
       Drop(Drop(Drop(LIVE, "point before"), "sku before"), "blob before"),
       Board,
       true,
       {SKU_BEFORE, BLOBS_BEFORE, MOVED}},
      {"the report stops before its end", Drop(LIVE, "end"), Board, true, {END_OF_PEI}},
      {"no HOB list", Drop(LIVE, "hobs"), Board, true, {WELL_FORMED, END_OF_PEI}},
      {"a HOB of length 0",
       WithHobEdit(LIVE, [](std::vector<uint8_t> &List) { List[0x3A] = List[0x3B] = 0; }),
       Board,
       true,
       {DECODES, VALIDATES}},
      {"the database HOB's signature broken",
       WithHobEdit(LIVE,
                   [](std::vector<uint8_t> &List) { List[GuidHob(List, DATABASE_HOB) + 24] ^= 1; }),
       Board,
       true,
       {DECODES, VALIDATES}},
      {"the database HOB's SKU GUID changed",
       WithHobEdit(LIVE,
                   [](std::vector<uint8_t> &List) { List[GuidHob(List, DATABASE_HOB) + 60] ^= 1; }),
       Board,
       true,
       {HOLDS}},
      {"no database HOB",
       WithHobEdit(LIVE,
                   [](std::vector<uint8_t> &List) { List[GuidHob(List, DATABASE_HOB) + 8] ^= 1; }),
       Board,
       true,
       {VALIDATES}},
      {"one performance record",
       WithHobEdit(LIVE,
                   [](std::vector<uint8_t> &List) {
                     // Skips the 8-byte HOB header and the 16-byte GUID, to the start of the
                     // performance log, whose first 4 bytes are UsedBytes.
                     const size_t Data = GuidHob(List, PERF_LOG_HOB) + 24;
                     // The first record starts 12 bytes into the log and has its length in its
                     // third byte. With that length as UsedBytes, the log ends right after the
                     // first record, though the bytes of the later ones are still in the HOB. A
                     // live timestamp remains, so NON_ZERO still passes.
                     List[Data] = List[Data + 12 + 2]; // UsedBytes: the first record's length
                     // The three upper bytes of the little-endian UsedBytes. Anything left in them
                     // would make the log longer than one record.
                     List[Data + 1] = List[Data + 2] = List[Data + 3] = 0;
                   }),
       Board,
       true,
       {PERF_RECORDS}},
      {"no performance log",
       WithHobEdit(LIVE,
                   [](std::vector<uint8_t> &List) { List[GuidHob(List, PERF_LOG_HOB) + 8] ^= 1; }),
       Board,
       true,
       {PERF_RECORDS, NON_ZERO}},
      {"a board with another SKU value",
       LIVE,
       Changed(Board, [](BoardDescription &B) { B.SkuValue++; }),
       true,
       {SKU_BEFORE, SKU_AFTER, HOLDS}},
      {"a board with another SKU GUID",
       LIVE,
       Changed(Board, [](BoardDescription &B) { B.SkuGuid->Data4[7] ^= 1; }),
       true,
       {SKU_BEFORE, SKU_AFTER, HOLDS}},
      {"a board with another SKU name",
       LIVE,
       Changed(Board, [](BoardDescription &B) { B.SkuName = "KovEvb-A3"; }),
       true,
       {SKU_BEFORE, SKU_AFTER, HOLDS}},
      {"a board whose last blob differs",
       LIVE,
       Changed(Board, [](BoardDescription &B) { B.Blobs.back().Bytes[63] ^= 1; }),
       true,
       {BLOBS_BEFORE, BLOBS_AFTER, HOLDS}},
      {"a board whose second blob has another GUID",
       LIVE,
       Changed(Board, [](BoardDescription &B) { B.Blobs[1].Guid.Data1 ^= 1; }),
       true,
       {BLOBS_BEFORE, BLOBS_AFTER, HOLDS}},
      {"a board with a longer first blob",
       LIVE,
       Changed(Board, [](BoardDescription &B) { B.Blobs[0].Bytes.push_back(0); }),
       true,
       {BLOBS_BEFORE, BLOBS_AFTER, HOLDS}},
      {"a board with one blob more, of a GUID it has",
       LIVE,
       Changed(Board, [](BoardDescription &B) { B.Blobs.push_back(B.Blobs[0]); }),
       true,
       {HOLDS}},
      {"a board with one blob fewer",
       LIVE,
       Changed(Board, [](BoardDescription &B) { B.Blobs.pop_back(); }),
       true,
       {GUIDS, BLOBS_BEFORE, BLOBS_AFTER, HOLDS}},
      {"a board without blobs whose boot published a database HOB",
       LIVE,
       Changed(Board, [](BoardDescription &B) { B.Blobs.clear(); }),
       true,
       {GUIDS, BLOBS_AFTER, NOTHING_PUBLISHED}},
  };
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Name);
    const kov::kovdb::ProbeLogJudgement Judged =
        JudgeProbeLog(Entry.Judged, Timer(Entry.Live), Entry.Log);
    const std::vector<Check> &Checks = Judged.Checks;
    EXPECT_EQ(Failed(Checks), Entry.Fail);
    // The overall result must follow from the checks: passed exactly when the case expects no
    // failure.
    EXPECT_EQ(Judged.Passed, Entry.Fail.empty());
    for (const Check &Result : Checks) {
      if (!Result.Passed) {
        // A failed check has to say what was wrong; a name alone would not help whoever reads the
        // output.
        EXPECT_FALSE(Result.Detail.empty()) << Result.Name;
      }
    }
  }
}

// One image for every SKU of a family (tests/kovdb/probe-logs/two-sku-family.json: Five holds
// 5-6 with blobs a and b, Seven holds 7 and adds c; recorded from the same image): the probe
// lists the GUIDs of both SKUs and takes the boot's blob count from fw_cfg (3 for Seven, where
// the image's RAW section says 2, Five's). Each boot passes as the ID's SKU; a GUID the SKU does
// not store must read as absent, and judged as another ID the same log fails the SKU's checks.
TEST(QemuChecks, FamilyImage_EachIdPasses_AnotherSkusGuidMustReadAbsent) {
  const kov::kovdb::BoardResult Loaded =
      kov::kovdb::LoadBoardDescription(LOGS + "two-sku-family.json");
  // Stops the test when no family was loaded, since the next line dereferences it.
  ASSERT_TRUE(Loaded.Family) << Loaded.Error;
  const kov::kovdb::FamilyDescription &Family = *Loaded.Family;
  const std::string Five = ReadText(LOGS + "two-sku-family-id5-timer-live.log");
  const std::string Seven = ReadText(LOGS + "two-sku-family-id7-timer-live.log");
  // Confirms that the recording itself shows 3 blobs for ID 7. Without this, a log recorded anew
  // with another count could change what the ID 7 case proves and nobody would notice.
  ASSERT_NE(Seven.find("kovprobe: guids status=00000000 count=00000003 blobs=00000003"),
            std::string::npos);
  const std::string IdentifiesFive = "the loader identifies board ID 5 as Five";
  // In the third case the absent blob c is made to look stored: size 2, a successful read and
  // readsize 2. The probe status needs no edit, because a stored blob's size probe answers
  // 8000000E too. The last case does not fail GUIDS, as the image lists the same GUIDs for both
  // IDs.
  struct Case {
    const char *Name;
    std::string Log;
    uint32_t Id;
    std::set<std::string> Fail;
  } Cases[] = {
      {"ID 5", Five, 5, {}},
      {"ID 7", Seven, 7, {}},
      {"ID 5, Seven's blob c present",
       Edit(Edit(Edit(Five, "blob before index=00000002", "size", "00000002"),
                 "blob before index=00000002", "read", "00000000"),
            "blob before index=00000002", "readsize", "00000002"),
       5,
       {BLOBS_BEFORE}},
      {"ID 7's log judged as ID 5",
       Seven,
       5,
       {SKU_BEFORE, BLOBS_BEFORE, SKU_AFTER, BLOBS_AFTER, HOLDS, IdentifiesFive}},
  };
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Name);
    QemuBootOptions Options = Timer(true);
    // Options keeps a pointer, so the family, which belongs to Loaded, must outlive the judging.
    // BoardId and the board passed to JudgeProbeLog are taken from the same ID, so both describe
    // one SKU.
    Options.Family = &Family;
    Options.BoardId = Entry.Id;
    const BoardDescription Board = Family.BoardOfId(Entry.Id);
    const kov::kovdb::ProbeLogJudgement Judged = JudgeProbeLog(Board, Options, Entry.Log);
    EXPECT_EQ(Failed(Judged.Checks), Entry.Fail);
    EXPECT_EQ(Judged.Passed, Entry.Fail.empty());
  }
}

// Upper-case digits, as in the log's name fields, without a terminating zero. The loop variable is
// unsigned because a negative char would be widened to an int such as FFFFFF80 and no longer print
// as two digits.
std::string HexText(const std::string &Text) {
  std::string Hex;
  for (unsigned char Byte : Text) {
    char Pair[3];
    std::snprintf(Pair, sizeof(Pair), "%02X", Byte);
    Hex += Pair;
  }
  return Hex;
}

// A recorded boot whose SKU name is the longest a SKU record keeps (15 characters), judged
// against a board whose name goes on past it: only the kept part is compared.
std::string LongestNameLog() {
  const std::string Name = "KovEvb-A2-Long.";
  // The name occurs in three places: both SKU readings and the database HOB. All three must change
  // together, or the case would fail SKU_BEFORE, SKU_AFTER or HOLDS for a reason it is not about.
  std::string Log =
      Edit(Edit(LIVE, "sku before", "name", HexText(Name)), "sku after", "name", HexText(Name));
  return WithHobEdit(Log, [&Name](std::vector<uint8_t> &List) {
    // 24 bytes of HOB header and GUID, then 0x30 into the database to the SKU name, 72 bytes from
    // the start of the HOB.
    const size_t At = GuidHob(List, DATABASE_HOB) + 24 + 0x30;
    // Clears the whole 16-byte field first. The 15 characters copied next leave the last byte
    // zero, so the name stays terminated.
    std::memset(&List[At], 0, 16);
    std::memcpy(&List[At], Name.data(), Name.size());
  });
}

// A second copy of the database HOB, just before the end of the list.
std::string TwoDatabasesLog() {
  size_t Size = 0;
  const std::string Log = WithHobEdit(LIVE, [&Size](std::vector<uint8_t> &List) {
    const size_t At = GuidHob(List, DATABASE_HOB);
    const size_t Length = List[At + 2] | (List[At + 3] << 8);
    // Copied out before the insertion, since insert may move the vector's storage and must not be
    // given a range of the vector itself.
    const std::vector<uint8_t> Copy(List.begin() + At, List.begin() + At + Length);
    size_t End = 0;
    // Walks from HOB to HOB by their lengths until the end marker of type 0xFFFF. This relies on a
    // well-formed list, which the recorded one is expected to be.
    while (List[End] != 0xFF || List[End + 1] != 0xFF) {
      End += List[End + 2] | (List[End + 3] << 8);
    }
    // Placed before the end marker, because readers of the list stop there and would not see a HOB
    // behind it.
    List.insert(List.begin() + End, Copy.begin(), Copy.end());
    Size = List.size();
  });
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%08zX", Size);
  // The list has grown by one HOB, so the size given in the "hobs" line is brought in step with
  // the bytes now in the log. The case is then about the second database and not about a truncated
  // list.
  return Edit(Log, "hobs", "size", Text);
}

// What a check or the verdict says: where the PPI went, which blob was wrong, what the
// database HOB holds; and the edges that must pass.
TEST(QemuChecks, Details_NameWhatIsWrongAndEdgesPass) {
  // The case at the PHIT's memory bottom shows that the range includes its start: 0x0AF78000
  // passes, while the top, 0x0EF78000, fails in the test above. Its distance is 0x0AF78000 -
  // 0x00811860 = 0x0A7667A0, and the state is moved to 0x0AF77350 to agree with it.
  const BoardDescription &Board = DefaultBoard();
  const std::string Blob2 = "blob before index=00000002";
  // Names the default board's 5 blobs, so adding a blob to that board means changing this text and
  // the item counts in the cases below.
  const std::string ALL_HELD = "the database HOB validates (EFI_SUCCESS) and holds the SKU and "
                               "all 5 blobs, in order, byte for byte";
  const std::string NOT_HELD = "the database HOB validates but does NOT match the board: ";
  struct Case {
    const char *Name;
    std::string Log;
    BoardDescription Judged;
    std::set<std::string> Fail;
    std::string Check; // whose detail is Detail; empty: the verdict
    std::string Detail;
  } Cases[] = {
      {"the recorded boot",
       LIVE,
       Board,
       {},
       MOVED,
       "0x00811860 -> 0x0AF99860 (by 0x0A788000; the probe's pool state by 0x0A788000), PHIT "
       "memory 0x0AF78000..0x0EF78000"},
      {"the recorded boot's verdict", LIVE, Board, {}, "", ALL_HELD},
      {"the PPI moved to the PHIT's memory bottom",
       Edit(Edit(LIVE, "point after", "ppi", "0AF78000"), "point after", "state", "0AF77350"),
       Board,
       {},
       MOVED,
       "0x00811860 -> 0x0AF78000 (by 0x0A7667A0; the probe's pool state by 0x0A7667A0), PHIT "
       "memory 0x0AF78000..0x0EF78000"},
      {"a blob's bytes differ before",
       Edit(LIVE, Blob2, "data", "4B6F76204576616C756174696F6E20426F61726420413201"),
       Board,
       {BLOBS_BEFORE},
       BLOBS_BEFORE,
       "4 of 5 blob GUIDs read back the same; first wrong: A1B2C3D4-E5F6-4708-9A1B-2C3D4E5F6071 "
       "size probe EFI_NOT_FOUND with 24 bytes; read EFI_SUCCESS, 24 bytes, DIFFERENT from what "
       "was stored"},
      {"the longest SKU name kept",
       LongestNameLog(),
       Changed(Board, [](BoardDescription &B) { B.SkuName = "KovEvb-A2-Long.Name"; }),
       {},
       "",
       ALL_HELD},
      {"the database HOB twice",
       TwoDatabasesLog(),
       Board,
       {HOLDS},
       HOLDS,
       NOT_HELD + "2 database HOBs"},
      {"no database HOB",
       WithHobEdit(LIVE,
                   [](std::vector<uint8_t> &List) { List[GuidHob(List, DATABASE_HOB) + 8] ^= 1; }),
       Board,
       {VALIDATES},
       VALIDATES,
       "no database HOB was published (EFI_NOT_FOUND)"},
      {"a board with one blob more, of a GUID it has",
       LIVE,
       Changed(Board, [](BoardDescription &B) { B.Blobs.push_back(B.Blobs[0]); }),
       {HOLDS},
       HOLDS,
       NOT_HELD + "5 items instead of 6"},
      {"a board with one blob fewer",
       LIVE,
       Changed(Board, [](BoardDescription &B) { B.Blobs.pop_back(); }),
       {GUIDS, BLOBS_BEFORE, BLOBS_AFTER, HOLDS},
       HOLDS,
       NOT_HELD + "5 items instead of 4"},
      {"no blobs", NO_BLOBS, NoBlobsBoard(), {}, "", "no database HOB, as expected without blobs"},
      {"a board without blobs whose boot published a database HOB",
       LIVE,
       Changed(Board, [](BoardDescription &B) { B.Blobs.clear(); }),
       {GUIDS, BLOBS_AFTER, NOTHING_PUBLISHED},
       "",
       "a database HOB where none was expected"},
  };
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Name);
    const kov::kovdb::ProbeLogJudgement Judged =
        JudgeProbeLog(Entry.Judged, Timer(true), Entry.Log);
    EXPECT_EQ(Failed(Judged.Checks), Entry.Fail);
    EXPECT_EQ(Judged.Passed, Entry.Fail.empty());
    // Starts from the verdict and is replaced by the detail of the check the case names. If that
    // check was not run, the verdict is what gets compared, and the mismatch shows it.
    std::string Detail = Judged.Verdict;
    for (const Check &Result : Judged.Checks) {
      Detail = Result.Name == Entry.Check ? Result.Detail : Detail;
    }
    EXPECT_EQ(Detail, Entry.Detail);
  }
}

} // namespace
