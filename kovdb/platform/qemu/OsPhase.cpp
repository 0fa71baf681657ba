/*
 * Judges how the database reached Linux, from the serial console and the DXE driver's report.
 * ReadOsPhaseConsole cuts the console into the dump and, with a TPM, the verification that follows
 * it, each with its exit status and JSON document. OsPhaseChecks then compares these with the
 * driver's report and the HOBs saved at End of PEI, and stops early where a failed step leaves
 * nothing to compare. It relies on the results already read into Os, whose Tpm member has to be
 * set before the console is read.
 */
#include "kovdb/platform/qemu/OsPhase.h"

#include "firmware/reader/DatabaseHobReader.h"
#include "firmware/reader/OsTableReader.h"
#include "host/support/Sha256.h"
#include "kovdb/io/Io.h"
#include "kovdb/platform/BoardChecks.h"
#include "kovdb/platform/qemu/Initramfs.h"

#include <cctype>
#include <cstdlib>

namespace kov::kovdb {

namespace {

using Json = nlohmann::json;

// Where two byte strings first differ, for a check's detail.
std::string Difference(const std::vector<uint8_t> &Os, const std::vector<uint8_t> &Pei) {
  // When one string is the start of the other, the offset is the shorter one's length: 3 bytes
  // against their first 2 differ at offset 2.
  size_t First = 0;
  while (First < Os.size() && First < Pei.size() && Os[First] == Pei[First]) {
    ++First;
  }
  return StringPrintf("%zu bytes against %zu at End of PEI, first difference at offset %zu",
                      Os.size(), Pei.size(), First);
}

// The bytes of the HOB the dump's table member Member carries; none when it carries none.
std::optional<std::vector<uint8_t>> CarriedHob(const Json &Dump, const char *Member) {
  // Each level is tested before it is entered, because looking up a missing member of a constant
  // JSON object is undefined in this library.
  const Json *Table = Dump.contains("table") ? &Dump["table"] : nullptr;
  if (Table == nullptr || !Table->contains(Member) || !(*Table)[Member].is_object() ||
      !(*Table)[Member].contains("bytes") || !(*Table)[Member]["bytes"].is_string()) {
    return std::nullopt;
  }
  return BytesOfHexString((*Table)[Member]["bytes"].get<std::string>());
}

// What the driver's report says, for its check's detail.
std::string DriverSaid(const DriverReport &Driver) {
  // The report is told by how far it got: the width is known once it has begun, the status and the
  // two tables once it has ended.
  if (!Driver.Begun) {
    return "no line of the driver arrived";
  }
  if (!Driver.Ended) {
    return StringPrintf("%u-bit code; its report is incomplete", Driver.Width);
  }
  return StringPrintf("%u-bit code: %s, fault %s, ACPI table %s, configuration table %s",
                      Driver.Width, StatusName(Driver.Status).c_str(),
                      Printable(Driver.Fault).c_str(), Driver.Acpi ? "installed" : "not installed",
                      Driver.Config ? "installed" : "not installed");
}

// What the init script printed between a begin marker and the end marker's status line.
struct ConsoleSection {
  bool Begun = false;
  bool Ended = false;
  // Stays -1, which no exit status can be, until a valid one is read.
  int Status = -1;
  std::string Output;
  std::optional<Json> Document; // when Output is one JSON object
  std::string Error;            // why it is not
};

// The section of Text that begins with the line Begin at or after From; After is set past its
// end marker's line (or to From when it has none).
ConsoleSection ReadSection(const std::string &Text, const char *Begin, const char *EndPrefix,
                           size_t From, size_t &After) {
  ConsoleSection Section;
  After = From;
  // The newline is part of the match, so the output starts right at the first line after the
  // marker.
  const std::string BeginLine = std::string(Begin) + "\n";
  const size_t Start = Text.find(BeginLine, From);
  Section.Begun = Start != std::string::npos;
  if (!Section.Begun) {
    return Section;
  }
  const size_t Inside = Start + BeginLine.size();
  const size_t End = Text.find(EndPrefix, Inside);
  // With no end marker, the output is all the rest of the console, kept so that a check can quote
  // what did arrive.
  Section.Output = Text.substr(Inside, End == std::string::npos ? std::string::npos : End - Inside);
  if (End == std::string::npos) {
    return Section;
  }
  const size_t Number = End + std::string(EndPrefix).size();
  const size_t LineEnd = Text.find('\n', Number);
  // Without its newline the number may be cut short, a 1 being all that has arrived of a 12, so
  // the section does not count as ended.
  if (LineEnd == std::string::npos) {
    return Section;
  }
  After = LineEnd + 1;
  const std::optional<uint64_t> Status = ParseInteger(Text.substr(Number, LineEnd - Number));
  // An exit status fits in 8 bits; a larger number, or text that is no number, leaves the section
  // not ended.
  Section.Ended = Status.has_value() && *Status <= 255;
  Section.Status = Section.Ended ? static_cast<int>(*Status) : -1;
  // Parsing without exceptions gives a discarded value for bad text. An error message mixed into
  // the output has this effect, and the raw text is then what the checks quote.
  Json Parsed = Json::parse(Section.Output, nullptr, false);
  if (Parsed.is_discarded() || !Parsed.is_object()) {
    Section.Error = "what it printed is no JSON document";
    return Section;
  }
  Section.Document = std::move(Parsed);
  return Section;
}

// The digest kovdb verify --os found in our event of the log (its SHA-256 bank), in lowercase
// hex; empty when the document names none.
std::string EventDigest(const Json &Verify) {
  const Json *Event =
      Verify.contains("event") && Verify["event"].is_object() ? &Verify["event"] : nullptr;
  if (Event == nullptr || !Event->contains("sha256") || !(*Event)["sha256"].is_string()) {
    return "";
  }
  std::string Digest = (*Event)["sha256"].get<std::string>();
  // The digest is later compared as text with one made here, so the case of its letters must not
  // matter. The cast is needed because tolower is undefined for negative values.
  for (char &Character : Digest) {
    Character = static_cast<char>(std::tolower(static_cast<unsigned char>(Character)));
  }
  return Digest;
}

// What the driver said of the measurement: with a TPM, that it measured the table's data (the
// bytes after the data offset) into PCR 1; without one, that it found no TCG2 protocol and did
// not measure (no failure: the table is still published).
void MeasurementChecks(const DriverReport &Driver, const OsPhaseExpectation &Expected,
                       std::vector<Check> &Checks) {
  const std::string Said =
      Driver.Measured
          ? StringPrintf("measured %u bytes into PCR %u", Driver.MeasuredSize, Driver.MeasuredPcr)
      : Driver.NotMeasured   ? std::string("not measured: no TCG2 protocol")
      : Driver.MeasureFailed ? "the measurement failed: " + StatusName(Driver.MeasureStatus)
                             : std::string("it said nothing of a measurement");
  // Silence is not enough without a TPM: the driver has to have said that it did not measure.
  if (!Expected.Tpm) {
    Checks.push_back({"without a TPM our DXE driver did not measure the table (no TCG2 protocol)",
                      Driver.NotMeasured && !Driver.Measured && !Driver.MeasureFailed, Said});
    return;
  }
  // A size at or below the offset gives 0 instead of wrapping round to a huge number, and the
  // check refuses 0. Were the offset 64, a table of 1000 bytes would have 936 bytes of data.
  const uint32_t DataSize =
      Driver.Size > KOVDB_OS_TABLE_DATA_OFFSET ? Driver.Size - KOVDB_OS_TABLE_DATA_OFFSET : 0;
  Checks.push_back(
      {StringPrintf("our DXE driver measured the table's data into PCR %u (the %u bytes after "
                    "its data offset)",
                    KOVDB_OS_TABLE_PCR, DataSize),
       Driver.Measured && !Driver.MeasureFailed && Driver.MeasuredPcr == KOVDB_OS_TABLE_PCR &&
           DataSize != 0 && Driver.MeasuredSize == DataSize,
       Said});
}

// With a TPM: the verification ran, said "verified", and what it found measured is what the
// firmware had at End of PEI.
void VerificationChecks(OsPhaseResults &Os, const OsPhaseExpectation &Expected,
                        std::vector<Check> &Checks) {
  Checks.push_back({"Linux ran kovdb verify --os in our initramfs to the end",
                    Os.VerifyBegun && Os.VerifyEnded,
                    Os.VerifyBegun ? "its end marker never came" : "its begin marker never came"});
  // Without the end marker there is no exit status to judge, and further checks would repeat this
  // one failure.
  if (!Os.VerifyEnded) {
    return;
  }
  // A missing document, or one without a result, gives an empty string, which fails the comparison
  // with "verified" and needs no check of its own.
  const std::string Result =
      Os.Verify && (*Os.Verify).contains("result") && (*Os.Verify)["result"].is_string()
          ? (*Os.Verify)["result"].get<std::string>()
          : std::string();
  Checks.push_back(
      {"kovdb verify --os verified the measurement (our event against the table's data, the "
       "event log against PCR 1)",
       Os.VerifyStatus == 0 && Result == "verified",
       StringPrintf("exit %d: ", Os.VerifyStatus) +
           (Os.Verify ? "result " + Printable(Result)
                      : Printable(Os.VerifyOutput.substr(0, 200)))});
  // This ties both ends together: the digest is rebuilt from the HOBs seen before the driver ran
  // and compared with what the event log holds. It is stored in Os whether or not the check
  // passes.
  Os.ExpectedDigest = MeasuredDataDigest(Expected.PeiDatabaseHob, Expected.PeiIdentificationHob);
  const std::string Measured = Os.Verify ? EventDigest(*Os.Verify) : std::string();
  Checks.push_back(
      {"the measured digest is the SHA-256 of the table data rebuilt from End of PEI's HOBs "
       "(measured flag set)",
       !Measured.empty() && Measured == Os.ExpectedDigest,
       Measured.empty() ? std::string("kovdb verify names no digest of our event")
       : Os.ExpectedDigest.empty()
           ? std::string("no database HOB at End of PEI to rebuild the table from")
           : "measured " + Printable(Measured) + ", rebuilt " + Os.ExpectedDigest});
}

} // namespace

std::vector<std::string> OsPhaseQemuArguments(const std::string &Kernel,
                                              const std::filesystem::path &Work) {
  // The initramfs has the name BuildInitramfs gives it in the same Work folder.
  return {"-kernel", Kernel,
          "-initrd", (Work / "initramfs.cpio.gz").string(),
          "-append", OS_PHASE_KERNEL_ARGUMENTS};
}

bool OsPhaseEnded(const std::string &Serial, bool Tpm) {
  // If the kernel's EFI stub gives up, the init script does not run and its markers do not come,
  // so waiting longer is pointless.
  if (Serial.find("EFI stub: ERROR") != std::string::npos) {
    return true;
  }
  // With a TPM the verification is the last thing printed, so the dump's end marker would be too
  // early. The newline after it shows that the status has arrived whole.
  const size_t End = Serial.find(Tpm ? OS_PHASE_VERIFY_END_PREFIX : OS_PHASE_END_PREFIX);
  return End != std::string::npos && Serial.find('\n', End) != std::string::npos;
}

void ReadOsPhaseConsole(const std::string &Serial, OsPhaseResults &Os) {
  std::string Text;
  for (char Character : Serial) {
    // A serial console ends its lines with a carriage return and a newline; left in, the return
    // would come between a marker and the newline that ReadSection expects.
    if (Character != '\r') {
      Text += Character;
    }
  }
  size_t After = 0;
  ConsoleSection Dump = ReadSection(Text, OS_PHASE_BEGIN, OS_PHASE_END_PREFIX, 0, After);
  Os.Begun = Dump.Begun;
  Os.Ended = Dump.Ended;
  Os.DumpStatus = Dump.Status;
  Os.Output = std::move(Dump.Output);
  Os.Dump = std::move(Dump.Document);
  Os.DumpError = std::move(Dump.Error);
  // The script verifies after the dump, so a dump that did not end leaves no verification to look
  // for.
  if (!Os.Tpm || !Os.Ended) {
    return;
  }
  // The search goes on from the end of the dump. Passing After twice works because the starting
  // point is taken by value before the reference is written.
  ConsoleSection Verify =
      ReadSection(Text, OS_PHASE_VERIFY_BEGIN, OS_PHASE_VERIFY_END_PREFIX, After, After);
  Os.VerifyBegun = Verify.Begun;
  Os.VerifyEnded = Verify.Ended;
  Os.VerifyStatus = Verify.Status;
  Os.VerifyOutput = std::move(Verify.Output);
  Os.Verify = std::move(Verify.Document);
  Os.VerifyError = std::move(Verify.Error);
}

std::string MeasuredDataDigest(const std::vector<uint8_t> &DatabaseHob,
                               const std::vector<uint8_t> &IdentificationHob) {
  // An empty digest means that no table can be rebuilt; the steps below answer a failure in the
  // same way.
  if (DatabaseHob.empty()) {
    return "";
  }
  std::vector<uint8_t> Table(KOVDB_OS_TABLE_MAX_SIZE);
  UINT32 Size = 0;
  // The table is built again with the shared builder, so the digest covers the same layout as the
  // driver's. The identification HOB is optional and goes in as null when there is none.
  if (BuildOsTable(DatabaseHob.data(), DatabaseHob.size(),
                   IdentificationHob.empty() ? nullptr : IdentificationHob.data(),
                   IdentificationHob.size(), Table.data(), Table.size(), &Size) != EFI_SUCCESS) {
    return "";
  }
  OS_TABLE_VIEW View;
  // The flag is set before the table is read back, so that the digest is taken of a table marked
  // as measured.
  if (SetOsTableMeasured(Table.data(), Size) != EFI_SUCCESS ||
      ReadOsTable(Table.data(), Size, &View, nullptr) != EFI_SUCCESS) {
    return "";
  }
  // The buffer has the largest size a table may have, so the range ends at Size; the unused bytes
  // after it would change the digest.
  const std::vector<uint8_t> Measured(Table.begin() + View.DataOffset, Table.begin() + Size);
  return kov::host::Sha256Hex(Measured);
}

std::vector<Check> OsPhaseChecks(OsPhaseResults &Os, const DriverReport &Driver,
                                 const OsPhaseExpectation &Expected) {
  std::vector<Check> Checks;
  // Both outcomes are spelled out in full, so a half success, such as one table installed without
  // the other, matches neither of them.
  const bool Installed = Driver.Ended && Driver.Status == EFI_SUCCESS && Driver.Acpi &&
                         Driver.Config && Driver.Fault == "none";
  const bool NothingInstalled = Driver.Ended && Driver.Status == EFI_NOT_FOUND && !Driver.Acpi &&
                                !Driver.Config && Driver.Fault == "no-database-hob";
  Checks.push_back({StringPrintf("our DXE driver ran as %u-bit code and %s", Expected.Width,
                                 Expected.Published
                                     ? "installed the ACPI table and the configuration table"
                                     : "found no database HOB (EFI_NOT_FOUND, nothing installed)"),
                    Driver.Begun && Driver.Width == Expected.Width &&
                        (Expected.Published ? Installed : NothingInstalled),
                    DriverSaid(Driver)});
  if (Expected.Published) {
    MeasurementChecks(Driver, Expected, Checks);
  }
  Checks.push_back({"Linux ran kovdb dump --os in our initramfs to the end", Os.Begun && Os.Ended,
                    Os.Begun ? "the init script's last line never came"
                             : "the init script's first line never came"});
  // A dump that did not end has no status or whole output, so the checks below would have nothing
  // to judge.
  if (!Os.Ended) {
    return Checks;
  }
  // Here a refusal is the right answer: exit status 2 together with the message, so that a crash
  // or another error does not pass for it.
  if (!Expected.Published) {
    Checks.push_back(
        {"without a database the OS side reports no table (exit 2, \"does not "
         "publish the database\")",
         Os.DumpStatus == 2 && Os.Output.find("does not publish the database") != std::string::npos,
         StringPrintf("exit %d: ", Os.DumpStatus) + Printable(Os.Output.substr(0, 200))});
    if (Expected.Tpm) {
      Checks.push_back(
          {"without a database kovdb verify --os refuses likewise (exit 2, \"does not publish "
           "the database\")",
           Os.VerifyEnded && Os.VerifyStatus == 2 &&
               Os.VerifyOutput.find("does not publish the database") != std::string::npos,
           !Os.VerifyEnded ? std::string("its end marker never came")
                           : StringPrintf("exit %d: ", Os.VerifyStatus) +
                                 Printable(Os.VerifyOutput.substr(0, 200))});
    }
    return Checks;
  }
  Checks.push_back(
      {"kovdb dump --os found the OS table and decoded it",
       Os.DumpStatus == 0 && Os.Dump.has_value(),
       StringPrintf("exit %d: ", Os.DumpStatus) +
           (Os.Dump ? std::string("a JSON document") : Printable(Os.Output.substr(0, 200)))});
  // The checks below read the document's members, so they need one that parsed.
  if (Os.DumpStatus != 0 || !Os.Dump) {
    return Checks;
  }
  const Json &Dump = *Os.Dump;
  // A missing length reads as 0 and a missing flag as false. The length then differs from any
  // table the driver built, and the flag fails the check when a TPM is expected.
  const uint64_t Length = Dump["table"].value("length", uint64_t{0});
  const bool FlagSeen = Dump["table"].value("measured", false);
  // The flag has to match in both directions: one that is set without a TPM fails as well.
  Checks.push_back({std::string("the table the OS read says it was ") +
                        (Expected.Tpm ? "measured" : "not measured") + " (its measured flag)",
                    FlagSeen == Expected.Tpm, FlagSeen ? "the flag is set" : "the flag is clear"});
  Checks.push_back({"the table the OS lists is the one the driver built (its size)",
                    Length == Driver.Size,
                    StringPrintf("%llu bytes in the OS, %u built by the driver",
                                 static_cast<unsigned long long>(Length), Driver.Size)});
  const std::optional<std::vector<uint8_t>> Database = CarriedHob(Dump, "databaseHob");
  const bool SameDatabase = Database && *Database == Expected.PeiDatabaseHob;
  Checks.push_back({"it carries the database HOB byte for byte as at End of PEI", SameDatabase,
                    !Database ? "no database HOB in the report"
                    : Expected.PeiDatabaseHob.empty()
                        ? "no database HOB at End of PEI"
                        : Difference(*Database, Expected.PeiDatabaseHob)});
  // Runs even when the bytes differ, as it can then name the items that are wrong.
  if (Database && Expected.Board != nullptr) {
    DATABASE_BLOCK_VIEW View = {};
    const EFI_STATUS Status =
        Database->size() < sizeof(EFI_HOB_GUID_TYPE)
            ? EFI_VOLUME_CORRUPTED
            : ValidateDatabaseBlock(Database->data() + sizeof(EFI_HOB_GUID_TYPE),
                                    Database->size() - sizeof(EFI_HOB_GUID_TYPE), &View);
    std::string Text;
    if (Status != EFI_SUCCESS) {
      Text = "the reader refuses it here: " + StatusName(Status);
    } else {
      // An empty text at the end means a pass, so each problem is added to it, separated by
      // semicolons.
      for (const std::string &Problem : BoardProblems(View, *Expected.Board)) {
        Text += (Text.empty() ? "" : "; ") + Problem;
      }
    }
    Checks.push_back({"its items are the board's, item by item", Text.empty(), Text});
  }
  const std::optional<std::vector<uint8_t>> Identification = CarriedHob(Dump, "identificationHob");
  // The identification HOB is optional. When both sides lack it there is nothing to check; when
  // one side has it, the other must have the same bytes.
  if (Identification || !Expected.PeiIdentificationHob.empty()) {
    Checks.push_back({"its identification HOB is the one at End of PEI, byte for byte",
                      Identification && *Identification == Expected.PeiIdentificationHob,
                      !Identification ? "the table carries no identification HOB"
                      : Expected.PeiIdentificationHob.empty()
                          ? "no identification HOB at End of PEI"
                          : Difference(*Identification, Expected.PeiIdentificationHob)});
  }
  // Comes last because it depends on the dump having ended: ReadOsPhaseConsole reads the
  // verification after it.
  if (Expected.Tpm) {
    VerificationChecks(Os, Expected, Checks);
  }
  return Checks;
}

} // namespace kov::kovdb
