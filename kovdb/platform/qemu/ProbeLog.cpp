/*
 * Turns the text of a debug log into a ProbeLog, picking out the lines that start with
 * PROBE_LINE_PREFIX among whatever else the firmware printed. ParseProbeLog cuts the text into
 * lines and hands each matching one to a Parser, which splits it into words and name=value fields
 * and lets the first word choose what part of the ProbeLog to fill. A malformed line adds an entry
 * to Log.Problems and reading goes on with the next. Order matters for data sent in pieces, since
 * a piece is accepted only at the offset where the bytes so far end. Two separate functions look
 * only for a closing line in the raw text, without parsing it.
 */
#include "kovdb/platform/qemu/ProbeLog.h"

#include "kovdb/io/Io.h"

#include <cctype>
#include <cstring>
#include <map>
#include <sstream>

namespace kov::kovdb {

namespace {

// One parsed line: its words before the first field, and its "name=value" fields.
struct ProbeLine {
  // The first word names the kind of line; some kinds take a second one, such as "before" or
  // "early".
  std::vector<std::string> Words;
  // Keyed by name, so the order of fields in a line does not matter, and a name given twice keeps
  // its last value.
  std::map<std::string, std::string> Fields;
};

// Leaves *Bytes untouched when the text cannot be decoded, so callers may pass a buffer they
// reuse.
bool HexBytes(const std::string &Text, std::vector<uint8_t> *Bytes) {
  std::optional<std::vector<uint8_t>> Read = BytesOfHexString(Text);
  if (!Read) {
    return false;
  }
  *Bytes = std::move(*Read);
  return true;
}

// Holds the state of one pass over a log. The field readers work on the line in Current and report
// through Problem, so a caller that gets false or a null pointer back just stops: the problem is
// already recorded.
class Parser {
public:
  // The ProbeLog is borrowed, not copied, and must outlive the parser.
  explicit Parser(ProbeLog &Log) : Log(Log) {}

  // Text is the line without its prefix and line ending. Number is the line's place in the whole
  // log, kept for the messages of Problem.
  void Line(size_t Number, const std::string &Text) {
    this->Number = Number;
    ProbeLine Parsed;
    std::istringstream Words(Text);
    std::string Word;
    while (Words >> Word) {
      std::string::size_type Equals = Word.find('=');
      if (Equals == std::string::npos) {
        // Words must come before fields. Returning here skips Dispatch, so nothing of such a line
        // is stored.
        if (!Parsed.Fields.empty()) {
          Problem("a word after the fields: " + Printable(Word));
          return;
        }
        Parsed.Words.push_back(Word);
      } else {
        // Only the first '=' separates: "a=b=c" gives the field a with the value "b=c", and "a="
        // gives an empty value.
        Parsed.Fields[Word.substr(0, Equals)] = Word.substr(Equals + 1);
      }
    }
    // Parsed is local to this call, so Current is valid only while Dispatch runs and is cleared
    // right after.
    Current = &Parsed;
    Dispatch();
    Current = nullptr;
  }

private:
  void Problem(const std::string &Text) {
    Log.Problems.push_back(StringPrintf("debug log line %zu: ", Number) + Text);
  }

  // A field of 8 hex digits; false (with a problem) when missing or malformed.
  bool Number32(const char *Name, uint32_t *Value) {
    auto Found = Current->Fields.find(Name);
    if (Found == Current->Fields.end()) {
      Problem(std::string("no field ") + Name);
      return false;
    }
    std::vector<uint8_t> Bytes;
    // The length is tested before decoding, because the value is put together from exactly four
    // bytes, the most significant first: "00000604" gives 00 00 06 04, which is 0x604. *Value is
    // written only on success.
    if (Found->second.size() != 8 || !HexBytes(Found->second, &Bytes)) {
      Problem(std::string("field ") + Name + " is not 8 hex digits: " + Printable(Found->second));
      return false;
    }
    *Value = (uint32_t{Bytes[0]} << 24) | (uint32_t{Bytes[1]} << 16) | (uint32_t{Bytes[2]} << 8) |
             Bytes[3];
    return true;
  }

  // Reads a field of any length; callers that need a certain size check it themselves, as
  // GuidField does.
  bool ByteField(const char *Name, std::vector<uint8_t> *Bytes) {
    auto Found = Current->Fields.find(Name);
    if (Found == Current->Fields.end()) {
      Problem(std::string("no field ") + Name);
      return false;
    }
    if (!HexBytes(Found->second, Bytes)) {
      Problem(std::string("field ") + Name + " is not hex pairs");
      return false;
    }
    return true;
  }

  bool GuidField(const char *Name, EFI_GUID *Guid) {
    std::vector<uint8_t> Bytes;
    if (!ByteField(Name, &Bytes)) {
      return false;
    }
    // The size must match before the copy below, which reads sizeof(EFI_GUID) bytes from the
    // buffer.
    if (Bytes.size() != sizeof(EFI_GUID)) {
      Problem(std::string("field ") + Name + " is not 16 bytes");
      return false;
    }
    // The field holds the bytes of the GUID as they lie in memory, not its usual printed form, so
    // they are copied without any swapping.
    std::memcpy(Guid, Bytes.data(), sizeof(EFI_GUID));
    return true;
  }

  // The second word, one of First or Second: 0 or 1; -1 (with a problem) otherwise.
  int Which(const char *First, const char *Second) {
    // Words[0] is there to be quoted in the message, because Dispatch has already turned away
    // lines without words.
    if (Current->Words.size() != 2 || (Current->Words[1] != First && Current->Words[1] != Second)) {
      Problem("expected '" + std::string(First) + "' or '" + Second + "' after '" +
              Current->Words[0] + "'");
      return -1;
    }
    return Current->Words[1] == First ? 0 : 1;
  }

  // Picks the half of the log that a "before" or "after" line belongs to; null means the second
  // word was wrong and that the problem is recorded.
  ProbePoint *Point() {
    int Side = Which("before", "after");
    return Side < 0 ? nullptr : Side == 0 ? &Log.Before : &Log.After;
  }

  // The kinds below share one pattern: a chain of && reads the fields and stops at the first bad
  // one. The flag, such as Shim or HasEntry, becomes true only when the whole chain succeeded.
  // Fields read before the bad one are already stored, so readers of the ProbeLog must test the
  // flag before they use the values.
  void Dispatch() {
    if (Current->Words.empty()) {
      Problem("an empty line");
      return;
    }
    const std::string &Kind = Current->Words[0];
    if (Kind == "shim") {
      uint32_t Moved = 0;
      Log.Shim = Number32("moved", &Moved) && Number32("pmbase", &Log.ShimPmBase) &&
                 Number32("acpi-control", &Log.ShimAcpiControl) &&
                 Number32("timer", &Log.ShimTimer);
      // Moved starts at 0, so a line whose first field is bad leaves ShimMoved false.
      Log.ShimMoved = Moved != 0;
    } else if (Kind == "begin") {
      Log.Begun = Number32("version", &Log.Version);
    } else if (Kind == "entry") {
      Log.HasEntry = Number32("services", &Log.Services) && Number32("idt", &Log.IdtBase) &&
                     Number32("below-idt", &Log.BelowIdt) && Number32("file", &Log.FileHandle);
    } else if (Kind == "guids") {
      Log.HasGuids = Number32("status", &Log.GuidsStatus) && Number32("count", &Log.GuidCount) &&
                     Number32("blobs", &Log.BlobCount);
    } else if (Kind == "point") {
      ProbePoint *Target = Point();
      if (Target != nullptr) {
        Target->Present = Number32("ppi", &Target->Ppi) &&
                          Number32("locate", &Target->LocateStatus) &&
                          Number32("state", &Target->State) && Number32("tsc", &Target->Tsc);
      }
    } else if (Kind == "sku") {
      ProbePoint *Target = Point();
      std::vector<uint8_t> Name;
      // The name travels as hex pairs and goes into a local buffer first, so SkuName changes only
      // when the whole line is good.
      if (Target != nullptr && Number32("status", &Target->SkuStatus) &&
          Number32("value", &Target->SkuValue) && GuidField("guid", &Target->SkuGuid) &&
          ByteField("name", &Name)) {
        Target->HasSku = true;
        Target->SkuName.assign(Name.begin(), Name.end());
      }
    } else if (Kind == "blob") {
      ProbePoint *Target = Point();
      ProbeBlobReading Blob;
      // The reading is built in a local and added at the end, so a line with a bad field adds no
      // blob at all.
      if (Target != nullptr && Number32("index", &Blob.Index) && GuidField("guid", &Blob.Guid) &&
          Number32("probe", &Blob.ProbeStatus) && Number32("size", &Blob.ProbedSize) &&
          Number32("read", &Blob.ReadStatus) && Number32("readsize", &Blob.ReadSize)) {
        // The data field is optional: without it the blob is still added, with no bytes and no
        // comparison with readsize. With it, the number of bytes must equal readsize or the blob
        // is dropped.
        if (Current->Fields.count("data") != 0) {
          std::vector<uint8_t> Data;
          if (!ByteField("data", &Data)) {
            return;
          }
          if (Data.size() != Blob.ReadSize) {
            Problem(StringPrintf("blob %u: %zu data bytes, readsize %u", Blob.Index, Data.size(),
                                 Blob.ReadSize));
            return;
          }
          Blob.Data = std::move(Data);
        }
        Target->Blobs.push_back(std::move(Blob));
      }
    } else if (Kind == "notify") {
      int Side = Which("early", "late");
      uint32_t Status = 0;
      // Only the early line has to carry a tsc field. The status goes through a local because its
      // target depends on Side.
      if (Side >= 0 && Number32("status", &Status) &&
          (Side == 1 || Number32("tsc", &Log.NotifyEarlyTsc))) {
        (Side == 0 ? Log.NotifyEarlyStatus : Log.NotifyLateStatus) = Status;
      }
    } else if (Kind == "end-of-pei") {
      int Side = Which("early", "late");
      ProbeEndOfPeiCall Call;
      uint32_t Published = 0;
      if (Side >= 0 && Number32("call", &Call.Call) && Number32("registered", &Call.Registered) &&
          Number32("database-hob", &Published)) {
        // Which returned 0 for "early" and 1 for "late". The calls are kept in the order of their
        // lines.
        Call.Early = Side == 0;
        Call.DatabaseHob = Published != 0;
        Log.EndOfPeiCalls.push_back(Call);
      }
    } else if (Kind == "hobs") {
      // This line must come before the hob lines, which are refused until HasHobs is set; its size
      // is checked against the collected bytes at the end line.
      Log.HasHobs = Number32("base", &Log.HobBase) && Number32("size", &Log.HobSize);
    } else if (Kind == "hob") {
      uint32_t Offset = 0;
      std::vector<uint8_t> Data;
      if (!Number32("offset", &Offset) || !ByteField("data", &Data)) {
        return;
      }
      // Pieces must arrive without gap or repeat: after 32 bytes the next offset has to be
      // 00000020. Once a piece is lost, the later ones no longer fit either and are refused too,
      // so HobBytes stays an unbroken start of the list.
      if (!Log.HasHobs || Offset != Log.HobBytes.size()) {
        Problem(StringPrintf("hob line at offset %u out of sequence (%zu bytes so far)", Offset,
                             Log.HobBytes.size()));
        return;
      }
      Log.HobBytes.insert(Log.HobBytes.end(), Data.begin(), Data.end());
    } else if (Kind == "end") {
      // Ended says only that the closing line was seen; an incomplete HOB list is recorded as a
      // problem and does not clear it.
      Log.Ended = true;
      if (Log.HasHobs && Log.HobBytes.size() != Log.HobSize) {
        Problem(
            StringPrintf("the HOB list has %zu of its %u bytes", Log.HobBytes.size(), Log.HobSize));
      }
    } else if (Kind.compare(0, 4, "app-") == 0) {
      DispatchApp(Kind);
    } else if (Kind.compare(0, 7, "driver-") == 0) {
      DispatchDriver(Kind);
    } else {
      Problem("unknown line '" + Printable(Kind) + "'");
    }
  }

  // Flags are written as 8 hex digits like other numbers, and any value but zero counts as true.
  bool Flag(const char *Name, bool *Value) {
    uint32_t Number = 0;
    if (!Number32(Name, &Number)) {
      return false;
    }
    *Value = Number != 0;
    return true;
  }

  // Same pattern as Dispatch, for the lines starting with "app-", stored in Log.App.
  void DispatchApp(const std::string &Kind) {
    AppReport &App = Log.App;
    if (Kind == "app-begin") {
      App.Begun = Number32("version", &App.Version) && Number32("width", &App.Width);
    } else if (Kind == "app-options") {
      App.HasOptions = Number32("size", &App.OptionsSize) && Flag("shell", &App.Shell);
    } else if (Kind == "app-tables") {
      uint32_t Low = 0;
      uint32_t High = 0;
      App.HasTables = Number32("count", &App.TableCount) && Flag("found", &App.HobListFound) &&
                      Number32("base", &Low) && Number32("base-high", &High);
      // The 64-bit address comes as two 32-bit halves: base-high 00000001 and base 80000000 give
      // 0x180000000. High is widened before the shift, since shifting a 32-bit value by 32 is
      // undefined.
      App.HobListBase = (uint64_t{High} << 32) | Low;
    } else if (Kind == "app-hobs") {
      App.HasHobs = Number32("status", &App.HobsStatus) && Number32("size", &App.HobListSize) &&
                    Number32("count", &App.HobCount) && Number32("bound", &App.Bound);
    } else if (Kind == "app-database-hob") {
      uint32_t Offset = 0;
      std::vector<uint8_t> Data;
      if (!Number32("offset", &Offset) || !ByteField("data", &Data)) {
        return;
      }
      // Same rule as for the hob lines, but no header line has to come first: the first piece must
      // have offset 0.
      if (Offset != App.DatabaseHob.size()) {
        Problem(StringPrintf("app-database-hob line at offset %u out of sequence (%zu bytes so "
                             "far)",
                             Offset, App.DatabaseHob.size()));
        return;
      }
      App.DatabaseHob.insert(App.DatabaseHob.end(), Data.begin(), Data.end());
    } else if (Kind == "app-database") {
      App.HasDatabase =
          Number32("status", &App.DatabaseStatus) && Flag("found", &App.DatabaseFound) &&
          Number32("offset", &App.DatabaseOffset) && Number32("length", &App.DatabaseLength) &&
          Number32("items", &App.ItemCount) && Number32("sku", &App.SkuValue);
      // The total is compared here, so the app-database-hob lines have to come before this one.
      // When no database was found there is no length to compare with.
      if (App.HasDatabase && App.DatabaseFound && App.DatabaseHob.size() != App.DatabaseLength) {
        Problem(StringPrintf("the application reported %zu of the database HOB's %u bytes",
                             App.DatabaseHob.size(), App.DatabaseLength));
      }
    } else if (Kind == "app-os-table") {
      App.HasOsTable = Flag("found", &App.OsTableFound) && Number32("status", &App.OsTableStatus) &&
                       Number32("length", &App.OsTableLength) &&
                       Number32("reason", &App.OsTableReason);
    } else if (Kind == "app-identity") {
      std::vector<uint8_t> Data;
      if (Number32("status", &App.IdentityStatus) && Number32("length", &App.IdentityLength) &&
          ByteField("data", &Data)) {
        App.Identity = std::move(Data);
      }
    } else if (Kind == "app-console") {
      App.HasConsole = Number32("status", &App.ConsoleStatus);
    } else if (Kind == "app-end") {
      App.Ended = Number32("status", &App.Status) && Flag("shutdown", &App.Shutdown);
    } else {
      Problem("unknown line '" + Printable(Kind) + "'");
    }
  }

  // A word field (letters, digits and '-'); false (with a problem) when missing or malformed.
  bool WordField(const char *Name, std::string *Value) {
    auto Found = Current->Fields.find(Name);
    if (Found == Current->Fields.end()) {
      Problem(std::string("no field ") + Name);
      return false;
    }
    for (const char Char : Found->second) {
      // The cast is needed because isalnum is undefined for negative values, which a plain char
      // can hold for bytes above 127.
      if (!std::isalnum(static_cast<unsigned char>(Char)) && Char != '-') {
        Problem(std::string("field ") + Name + " is not a word: " + Printable(Found->second));
        return false;
      }
    }
    *Value = Found->second;
    return true;
  }

  // The second word is Word, and the last; false (with a problem) otherwise.
  bool OneWord(const char *Word) {
    if (Current->Words.size() != 2 || Current->Words[1] != Word) {
      Problem("expected '" + std::string(Word) + "' after '" + Current->Words[0] + "'");
      return false;
    }
    return true;
  }

  // Same pattern again, for the lines starting with "driver-", stored in Log.Driver.
  void DispatchDriver(const std::string &Kind) {
    DriverReport &Driver = Log.Driver;
    if (Kind == "driver-begin") {
      Driver.Begun = Number32("version", &Driver.Version) && Number32("width", &Driver.Width);
    } else if (Kind == "driver-no-acpi-protocol") {
      uint32_t Status = 0;
      // The status has to be well formed for the line to count, but its value is not kept.
      Driver.NoAcpiProtocol = Number32("status", &Status);
    } else if (Kind == "driver-deferred") {
      Driver.Deferred = OneWord("no-tcg2");
    } else if (Kind == "driver-resumed") {
      // Three words are possible here, so neither Which nor OneWord fits; on any other word
      // ResumedOn keeps what it had.
      if (Current->Words.size() == 2 &&
          (Current->Words[1] == "tcg2" || Current->Words[1] == "end-of-dxe" ||
           Current->Words[1] == "ready-to-boot")) {
        Driver.ResumedOn = Current->Words[1];
      } else {
        Problem("expected 'tcg2', 'end-of-dxe' or 'ready-to-boot' after 'driver-resumed'");
      }
    } else if (Kind == "driver-measured") {
      Driver.Measured =
          Number32("pcr", &Driver.MeasuredPcr) && Number32("size", &Driver.MeasuredSize);
    } else if (Kind == "driver-not-measured") {
      Driver.NotMeasured = OneWord("no-tcg2");
    } else if (Kind == "driver-measure-failed") {
      Driver.MeasureFailed = Number32("status", &Driver.MeasureStatus);
    } else if (Kind == "driver-end") {
      Driver.Ended = Number32("status", &Driver.Status) && Flag("acpi", &Driver.Acpi) &&
                     Flag("config", &Driver.Config) &&
                     Flag("identification", &Driver.Identification) &&
                     Number32("size", &Driver.Size) && WordField("fault", &Driver.Fault) &&
                     Number32("detail", &Driver.Detail);
    } else {
      Problem("unknown line '" + Printable(Kind) + "'");
    }
  }

  ProbeLog &Log;
  size_t Number = 0;
  // Null outside Dispatch; the field readers use it without a test, so they may be called only
  // from there.
  const ProbeLine *Current = nullptr;
};

} // namespace

// Problems found on the way are returned inside the ProbeLog; an empty text gives one with nothing
// filled in.
ProbeLog ParseProbeLog(const std::string &Text) {
  ProbeLog Log;
  Parser Reader(Log);
  size_t Start = 0;
  size_t Number = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    // A line is whole only when its newline is there; without one, the rest of the text is taken
    // and the loop ends.
    bool Whole = End != std::string::npos;
    std::string Line = Text.substr(Start, Whole ? End - Start : std::string::npos);
    // Counts the firmware's lines too, so the number in a problem is the line's place in the log
    // file.
    ++Number;
    Start = Whole ? End + 1 : Text.size();
    // Serial output may end its lines with "\r\n"; a carriage return left in place would be of no
    // use to the parser.
    if (!Line.empty() && Line.back() == '\r') {
      Line.pop_back();
    }
    // The firmware's own output may share the log: only our lines are read. A line of ours
    // cut short by the end of the log is not read either.
    if (Line.compare(0, std::strlen(PROBE_LINE_PREFIX), PROBE_LINE_PREFIX) != 0 || !Whole) {
      continue;
    }
    Reader.Line(Number, Line.substr(std::strlen(PROBE_LINE_PREFIX)));
  }
  return Log;
}

bool ProbeLogEnded(const std::string &Log) {
  const std::string Last = std::string(PROBE_LAST_LINE) + "\n";
  // The line must start the log or follow a newline, so the same text in the middle of another
  // line does not count. The newline after it is part of the search, so a last line still being
  // written does not count either.
  return Log.compare(0, Last.size(), Last) == 0 || Log.find("\n" + Last) != std::string::npos;
}

bool AppLogEnded(const std::string &Log) {
  // APP_LAST_LINE is only matched as the start of a line, and anything may follow it up to the
  // newline. A match in the middle of a line is passed over and the search goes on one character
  // later, so a real one further on is still found.
  for (size_t At = Log.find(APP_LAST_LINE); At != std::string::npos;
       At = Log.find(APP_LAST_LINE, At + 1)) {
    // Testing At for 0 first keeps Log[At - 1] inside the string.
    if ((At == 0 || Log[At - 1] == '\n') && Log.find('\n', At) != std::string::npos) {
      return true;
    }
  }
  return false;
}

} // namespace kov::kovdb
