#include "kovdb/platform/qemu/OsPhase.h"

#include "firmware/reader/DatabaseHobReader.h"
#include "kovdb/io/Io.h"
#include "kovdb/platform/BoardChecks.h"
#include "kovdb/platform/qemu/Initramfs.h"

#include <cstdlib>

namespace kov::kovdb {

namespace {

using Json = nlohmann::json;

// The bytes of a hex string as HexString writes them; none for anything else.
std::optional<std::vector<uint8_t>> BytesOfHex(const std::string &Text) {
  if (Text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> Bytes;
  for (size_t Index = 0; Index < Text.size(); Index += 2) {
    const int High = kov::support::HexDigitValue(Text[Index]);
    const int Low = kov::support::HexDigitValue(Text[Index + 1]);
    if (High < 0 || Low < 0) {
      return std::nullopt;
    }
    Bytes.push_back(static_cast<uint8_t>(High * 16 + Low));
  }
  return Bytes;
}

// Where two byte strings first differ, for a check's detail.
std::string Difference(const std::vector<uint8_t> &Os, const std::vector<uint8_t> &Pei) {
  size_t First = 0;
  while (First < Os.size() && First < Pei.size() && Os[First] == Pei[First]) {
    ++First;
  }
  return StringPrintf("%zu bytes against %zu at End of PEI, first difference at offset %zu",
                      Os.size(), Pei.size(), First);
}

// The bytes of the HOB the dump's table member Member carries; none when it carries none.
std::optional<std::vector<uint8_t>> CarriedHob(const Json &Dump, const char *Member) {
  const Json *Table = Dump.contains("table") ? &Dump["table"] : nullptr;
  if (Table == nullptr || !Table->contains(Member) || !(*Table)[Member].is_object() ||
      !(*Table)[Member].contains("bytes") || !(*Table)[Member]["bytes"].is_string()) {
    return std::nullopt;
  }
  return BytesOfHex((*Table)[Member]["bytes"].get<std::string>());
}

// What the driver's report says, for its check's detail.
std::string DriverSaid(const DriverReport &Driver) {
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

} // namespace

std::vector<std::string> OsPhaseQemuArguments(const std::string &Kernel,
                                              const std::filesystem::path &Work) {
  return {"-kernel", Kernel,
          "-initrd", (Work / "initramfs.cpio.gz").string(),
          "-append", OS_PHASE_KERNEL_ARGUMENTS};
}

bool OsPhaseEnded(const std::string &Serial) {
  if (Serial.find("EFI stub: ERROR") != std::string::npos) {
    return true;
  }
  const size_t End = Serial.find(OS_PHASE_END_PREFIX);
  return End != std::string::npos && Serial.find('\n', End) != std::string::npos;
}

void ReadOsPhaseConsole(const std::string &Serial, OsPhaseResults &Os) {
  std::string Text;
  for (char Character : Serial) {
    if (Character != '\r') {
      Text += Character;
    }
  }
  const std::string Begin = std::string(OS_PHASE_BEGIN) + "\n";
  const size_t Start = Text.find(Begin);
  Os.Begun = Start != std::string::npos;
  if (!Os.Begun) {
    return;
  }
  const size_t From = Start + Begin.size();
  const size_t End = Text.find(OS_PHASE_END_PREFIX, From);
  Os.Output = Text.substr(From, End == std::string::npos ? std::string::npos : End - From);
  if (End == std::string::npos) {
    return;
  }
  const size_t Number = End + std::string(OS_PHASE_END_PREFIX).size();
  const size_t LineEnd = Text.find('\n', Number);
  if (LineEnd == std::string::npos) {
    return;
  }
  const std::optional<uint64_t> Status = ParseInteger(Text.substr(Number, LineEnd - Number));
  Os.Ended = Status.has_value() && *Status <= 255;
  Os.DumpStatus = Os.Ended ? static_cast<int>(*Status) : -1;
  Json Parsed = Json::parse(Os.Output, nullptr, false);
  if (Parsed.is_discarded() || !Parsed.is_object()) {
    Os.DumpError = "what it printed is no JSON document";
    return;
  }
  Os.Dump = std::move(Parsed);
}

std::vector<Check> OsPhaseChecks(const OsPhaseResults &Os, const DriverReport &Driver,
                                 const OsPhaseExpectation &Expected) {
  std::vector<Check> Checks;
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
  Checks.push_back({"Linux ran kovdb dump --os in our initramfs to the end", Os.Begun && Os.Ended,
                    Os.Begun ? "the init script's last line never came"
                             : "the init script's first line never came"});
  if (!Os.Ended) {
    return Checks;
  }
  if (!Expected.Published) {
    Checks.push_back(
        {"without a database the OS side reports no table (exit 2, \"does not "
         "publish the database\")",
         Os.DumpStatus == 2 && Os.Output.find("does not publish the database") != std::string::npos,
         StringPrintf("exit %d: ", Os.DumpStatus) + Printable(Os.Output.substr(0, 200))});
    return Checks;
  }
  Checks.push_back(
      {"kovdb dump --os found the OS table and decoded it",
       Os.DumpStatus == 0 && Os.Dump.has_value(),
       StringPrintf("exit %d: ", Os.DumpStatus) +
           (Os.Dump ? std::string("a JSON document") : Printable(Os.Output.substr(0, 200)))});
  if (Os.DumpStatus != 0 || !Os.Dump) {
    return Checks;
  }
  const Json &Dump = *Os.Dump;
  const uint64_t Length = Dump["table"].value("length", uint64_t{0});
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
      for (const std::string &Problem : BoardProblems(View, *Expected.Board)) {
        Text += (Text.empty() ? "" : "; ") + Problem;
      }
    }
    Checks.push_back({"its items are the board's, item by item", Text.empty(), Text});
  }
  const std::optional<std::vector<uint8_t>> Identification = CarriedHob(Dump, "identificationHob");
  if (Identification || !Expected.PeiIdentificationHob.empty()) {
    Checks.push_back({"its identification HOB is the one at End of PEI, byte for byte",
                      Identification && *Identification == Expected.PeiIdentificationHob,
                      !Identification ? "the table carries no identification HOB"
                      : Expected.PeiIdentificationHob.empty()
                          ? "no identification HOB at End of PEI"
                          : Difference(*Identification, Expected.PeiIdentificationHob)});
  }
  return Checks;
}

} // namespace kov::kovdb
