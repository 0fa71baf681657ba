/*
 * Finds a running system's TPM files below a given root, reads them whole under a size cap, and
 * turns the text of a PCR file into 32 bytes. FindTpmFiles tests for the device folder, then the
 * event log, then the PCR file, and stops at the first obstacle, so its error names the earliest
 * one. Both reads go through ReadTpmFile, which can also be called directly for a recorded file.
 * The bytes come back unparsed: ParsePcrText is a separate step for the PCR text.
 */
#include "kovdb/io/SysfsTpm.h"

#include "host/support/HexText.h"
#include "host/support/RegularFile.h"
#include "kovdb/io/TextFormat.h"
#include "kovdb/io/TpmEventLog.h"

#include <cerrno>
#include <filesystem>

namespace kov::kovdb {

namespace {

namespace fs = std::filesystem;

// Normalising works on the text alone, without touching the file system, and escaping afterwards
// keeps a control character in Root from splitting the one-line error.
std::string Shown(const fs::path &Path) {
  return Printable(Path.lexically_normal().string());
}

} // namespace

bool ReadTpmFile(const std::string &Path, uint64_t Cap, std::vector<uint8_t> &Bytes,
                 std::string &Error) {
  const std::string Where = Printable(Path);
  const kov::support::FileRead Read = kov::support::ReadRegularFile(Path, Cap, Bytes);
  switch (Read.Status) {
  case kov::support::FileReadStatus::Read:
    return true;
  case kov::support::FileReadStatus::CannotOpen:
    // A refusal for lack of rights is told apart from other open errors because it has a known
    // remedy, which the message gives.
    if (Read.Errno == EACCES || Read.Errno == EPERM) {
      Error = Where + ": " + Read.Reason +
              ": the kernel lets only root read the TPM's event log and the ACPI tables; run "
              "kovdb verify as root (sudo kovdb verify --os)";
    } else {
      Error = Where + ": cannot open: " + Read.Reason;
    }
    return false;
  case kov::support::FileReadStatus::NotRegular:
    Error = Where + ": cannot read: " + Read.Reason;
    return false;
  case kov::support::FileReadStatus::TooLarge:
    // With AtLeast set, Size is only a lower bound, so the message says "more than".
    Error = Where + ": " + (Read.AtLeast ? "more than " : "") + std::to_string(Read.Size) +
            " bytes, more than the " + std::to_string(Cap) + " such a file holds at most";
    return false;
  case kov::support::FileReadStatus::ReadError:
    Error = Where + ": read error: " + Read.Reason;
    return false;
  }
  return false;
}

TpmFiles FindTpmFiles(const std::string &Root) {
  TpmFiles Files;
  std::error_code Problem;
  // The folder constants have no leading slash on purpose: with operator/ an absolute right-hand
  // path would replace Root.
  const fs::path Device = fs::path(Root) / TPM_DEVICE_FOLDER;
  if (!fs::exists(Device, Problem)) {
    Files.Result = TpmFilesSearch::NoTpm;
    return Files;
  }
  // From here on a TPM is present, so every early return means Refused; Found is set only after
  // both files have been read.
  Files.Result = TpmFilesSearch::Refused;
  const fs::path Log = fs::path(Root) / TPM_EVENT_LOG_PATH;
  const fs::path Pcr = fs::path(Root) / TPM_PCR1_PATH;
  Files.LogPath = Log.lexically_normal().string();
  Files.PcrPath = Pcr.lexically_normal().string();
  if (!fs::exists(Log, Problem)) {
    const fs::path Security = fs::path(Root) / SECURITYFS_FOLDER;
    // An empty folder is the bare mount point, so it gets the mount advice too. The emptiness test
    // runs only once the path is known to be a folder.
    if (!fs::is_directory(Security, Problem) || fs::is_empty(Security, Problem)) {
      Files.Error = Shown(Log) + ": no such file: securityfs is not mounted; mount it with "
                                 "`mount -t securityfs securityfs /sys/kernel/security` (as "
                                 "root) and run kovdb verify --os again";
    } else {
      Files.Error = Shown(Log) + ": no such file: the kernel shows a TPM but no event log of "
                                 "the firmware for it";
    }
    return Files;
  }
  if (!fs::exists(Pcr, Problem)) {
    Files.Error = Shown(Pcr) + ": no such file: this kernel does not show the TPM's SHA-256 PCR "
                               "values (pcr-sha256 needs Linux 5.12 or later and a SHA-256 bank); "
                               "read PCR 1 with tpm2_pcrread sha256:1 and give it with kovdb "
                               "verify --table --event-log --pcr";
    return Files;
  }
  std::string Error;
  // The PCR file is not read when the log fails. When only the PCR file fails, Log is already
  // filled, so callers must go by Result.
  if (!ReadTpmFile(Files.LogPath, TPM_EVENT_LOG_MAX_SIZE, Files.Log, Error) ||
      !ReadTpmFile(Files.PcrPath, TPM_PCR_FILE_CAP, Files.Pcr, Error)) {
    Files.Error = Error;
    return Files;
  }
  Files.Result = TpmFilesSearch::Found;
  return Files;
}

// Counts the leading hex digits, then judges what follows, and converts last, so Value is
// untouched on failure.
bool ParsePcrText(const std::vector<uint8_t> &Text, PcrValue &Value, std::string &Error) {
  size_t Digits = 0;
  while (Digits < Text.size() &&
         kov::support::HexDigitValue(static_cast<char>(Text[Digits])) >= 0) {
    ++Digits;
  }
  if (Digits != 2 * Value.size()) {
    // Names the offending character only when it cut the digits short: 63 digits and a newline
    // give "a line end at offset 63". A text that simply ends early, or has 65 digits, gets the
    // count alone.
    if (Digits < Text.size() && Digits < 2 * Value.size()) {
      const char Bad = static_cast<char>(Text[Digits]);
      const std::string What =
          Bad == '\n' ? "a line end" : "'" + Printable(std::string(1, Bad)) + "'";
      Error = StringPrintf("not a SHA-256 PCR value: %s at offset %zu, after %zu hex digits "
                           "(expected 64)",
                           What.c_str(), Digits, Digits);
    } else {
      Error = StringPrintf("not a SHA-256 PCR value: %zu hex digits (expected 64)", Digits);
    }
    return false;
  }
  const size_t Rest = Text.size() - Digits;
  // Each test of Rest comes before the indexing it permits.
  const bool LineEnd = Rest == 0 || (Rest == 1 && Text[Digits] == '\n') ||
                       (Rest == 2 && Text[Digits] == '\r' && Text[Digits + 1] == '\n');
  if (!LineEnd) {
    Error = StringPrintf("not a SHA-256 PCR value: %zu bytes after its 64 hex digits (expected "
                         "at most a line end)",
                         Rest);
    return false;
  }
  // Two characters make one byte, high digit first: "a3" becomes 0xA0 | 0x03 = 0xA3.
  for (size_t Index = 0; Index < Value.size(); ++Index) {
    Value[Index] =
        static_cast<uint8_t>(kov::support::HexDigitValue(static_cast<char>(Text[2 * Index])) << 4 |
                             kov::support::HexDigitValue(static_cast<char>(Text[2 * Index + 1])));
  }
  return true;
}

} // namespace kov::kovdb
