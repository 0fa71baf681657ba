// kovdb verify: the OS table against the TPM's measurement of it, on the running system (--os)
// or from recorded files.
#include "kovdb/Commands.h"
#include "kovdb/io/Io.h"
#include "kovdb/report/Report.h"

#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

// Gathers the table and optional TPM evidence from the system or from files, then passes both
// through one verification and one print step. Bad arguments, unreadable input and a verification
// that cannot be carried out return EXIT_USAGE; EXIT_CHECK_FAILED is kept for a completed check
// whose result is not Verified.
int RunVerifyCommand(int Argc, char **Argv) {
  Arguments Parsed;
  if (!ParseArguments("verify", Argc, Argv, 2, &Parsed)) {
    return EXIT_USAGE;
  }
  if (Parsed.Flags["help"]) {
    std::cout << CommandHelp(*FindCommand("verify"));
    return EXIT_OK;
  }
  if (!Parsed.Positional.empty()) {
    std::cerr << "kovdb verify: takes no FILE argument (got " << Printable(Parsed.Positional[0])
              << "): give --os, or --table FILE with --event-log FILE --pcr FILE\n";
    return EXIT_USAGE;
  }
  const bool FromSystem = Parsed.Flags["os"];
  const bool HasLog = Parsed.Values.count("event-log") != 0;
  const bool HasPcr = Parsed.Values.count("pcr") != 0;
  if (!FromSystem && Parsed.Values.count("table") == 0) {
    std::cerr << "kovdb verify: expected --os, or --table FILE (see kovdb verify --help)\n";
    return EXIT_USAGE;
  }
  // The two differ exactly when one option is given without its partner, and the message names the
  // given one first. Giving neither is accepted.
  if (HasLog != HasPcr) {
    std::cerr << "kovdb verify: " << (HasLog ? "--event-log" : "--pcr") << " needs "
              << (HasLog ? "--pcr" : "--event-log")
              << ": the log is checked against the PCR it extends\n";
    return EXIT_USAGE;
  }
  const std::string Command = FromSystem ? "kovdb verify --os: " : "kovdb verify: ";
  std::string TablePath;
  std::vector<uint8_t> Table;
  std::optional<TpmEvidence> Evidence;
  std::string Error;
  if (FromSystem) {
    const std::string Root = SysfsRoot();
    OsTableFound Found = FindOsTable(Root, "verify --os");
    if (Found.Result != OsTableSearch::Found) {
      std::cerr << Command << Found.Error << "\n";
      return EXIT_USAGE;
    }
    TablePath = Found.Path;
    Table = std::move(Found.Bytes);
    TpmFiles Files = FindTpmFiles(Root);
    if (Files.Result == TpmFilesSearch::Refused) {
      std::cerr << Command << Files.Error << "\n";
      return EXIT_USAGE;
    }
    // A search that was neither Refused nor Found leaves Evidence empty, and verification goes on
    // with the table alone.
    if (Files.Result == TpmFilesSearch::Found) {
      Evidence = TpmEvidence{Files.LogPath, Files.PcrPath, std::move(Files.Log),
                             std::move(Files.Pcr)};
    }
  } else {
    TablePath = Parsed.Values["table"];
    // The kind check runs only after a successful read and is not handed Error. An empty Error
    // below therefore means that the kind check refused the file, and no second message is printed
    // here.
    if (!ReadTpmFile(TablePath, ACPI_TABLE_FILE_CAP, Table, Error) ||
        !AcceptFileKind("verify", "--table", TablePath, Table, {FileKind::AcpiTable},
                        "an ACPI table")) {
      if (!Error.empty()) {
        std::cerr << Command << Error << "\n";
      }
      return EXIT_USAGE;
    }
    // Testing HasLog is enough, because the pairing check above has made HasPcr equal to it.
    if (HasLog) {
      TpmEvidence Given;
      Given.LogPath = Parsed.Values["event-log"];
      Given.PcrPath = Parsed.Values["pcr"];
      if (!ReadTpmFile(Given.LogPath, TPM_EVENT_LOG_MAX_SIZE, Given.Log, Error) ||
          !ReadTpmFile(Given.PcrPath, TPM_PCR_FILE_CAP, Given.Pcr, Error)) {
        std::cerr << Command << Error << "\n";
        return EXIT_USAGE;
      }
      Evidence = std::move(Given);
    }
  }
  OsVerification Verification;
  if (!VerifyOsTable(TablePath, Table, Evidence, FromSystem, Verification, Error)) {
    std::cerr << Command << Error << "\n";
    return EXIT_USAGE;
  }
  if (Parsed.Flags["json"]) {
    PrintJson(OsVerificationJson(Verification));
  } else {
    std::cout << OsVerificationText(Verification);
  }
  // The report is printed for failed checks too; only the exit code tells scripts the difference.
  return Verification.Result == VerifyResult::Verified ? EXIT_OK : EXIT_CHECK_FAILED;
}

} // namespace kov::kovdb
