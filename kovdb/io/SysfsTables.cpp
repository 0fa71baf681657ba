/*
 * Searches a folder of ACPI table files for the one UEFI data table that carries the database's
 * identifier. FindOsTable first collects and sorts the matching names, then reads and checks the
 * files one at a time until one matches, one is refused or the list ends. Every outcome comes back
 * in an OsTableFound, with Refusal building the unsuccessful ones. No state is kept between calls,
 * and the root folder is a parameter, so a caller can pass the result of SysfsRoot or another
 * tree.
 */
#include "kovdb/io/SysfsTables.h"

#include "firmware/include/OsTable.h"
#include "host/support/RegularFile.h"
#include "kovdb/io/TextFormat.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace kov::kovdb {

namespace {

namespace fs = std::filesystem;

// The number of a name UEFI (0), UEFI1, UEFI2, ...; -1 for any other name. The kernel numbers
// a repeated signature from 1; leading zeros and very long numbers are no names it gives.
long TableNumber(const std::string &Name) {
  if (Name.compare(0, 4, "UEFI") != 0) {
    return -1;
  }
  const std::string Digits = Name.substr(4);
  if (Digits.empty()) {
    return 0;
  }
  // At most six digits keeps the value at 999999 or less, so strtol cannot overflow. "UEFI0" and
  // "UEFI01" are rejected, so no two accepted names share a number.
  if (Digits.size() > 6 || Digits[0] == '0' ||
      !std::all_of(Digits.begin(), Digits.end(), [](char C) { return C >= '0' && C <= '9'; })) {
    return -1;
  }
  return std::strtol(Digits.c_str(), nullptr, 10);
}

// Path, Bytes and Others stay empty; a caller that has passed-over tables to report adds them
// afterwards.
OsTableFound Refusal(OsTableSearch Result, std::string Error) {
  OsTableFound Found;
  Found.Result = Result;
  Found.Error = std::move(Error);
  return Found;
}

} // namespace

std::string SysfsRoot() {
  const char *Root = std::getenv("KOVDB_SYSFS_ROOT");
  return Root != nullptr && *Root != '\0' ? std::string(Root) : std::string("/");
}

OsTableFound FindOsTable(const std::string &Root, const std::string &Command) {
  // ACPI_TABLES_FOLDER must stay relative: joining an absolute path would discard Root.
  const fs::path Folder = fs::path(Root) / ACPI_TABLES_FOLDER;
  const std::string Shown = Printable(Folder.lexically_normal().string());
  std::error_code Problem;
  if (!fs::is_directory(Folder, Problem)) {
    return Refusal(OsTableSearch::Refused,
                   Shown + ": no such folder: this is not a Linux system that lists its ACPI "
                           "tables (sysfs mounted at /sys, a kernel with ACPI)");
  }
  std::vector<std::pair<long, std::string>> Names;
  fs::directory_iterator Entries(Folder, Problem);
  size_t Seen = 0;
  // The error_code forms do not throw on a listing failure; they set Problem and end the loop, so
  // it has to be tested afterwards. The limit counts every entry, not just the UEFI names.
  for (; !Problem && Entries != fs::directory_iterator(); Entries.increment(Problem)) {
    if (++Seen > MAX_ACPI_TABLE_ENTRIES) {
      return Refusal(OsTableSearch::Refused,
                     Shown + ": more than " + std::to_string(MAX_ACPI_TABLE_ENTRIES) +
                         " entries, more tables than any firmware publishes");
    }
    const std::string Name = Entries->path().filename().string();
    const long Number = TableNumber(Name);
    if (Number >= 0) {
      Names.emplace_back(Number, Name);
    }
  }
  if (Problem) {
    return Refusal(Problem.value() == EACCES ? OsTableSearch::NotRoot : OsTableSearch::Refused,
                   Shown + ": cannot list: " + Problem.message());
  }
  // Pairs sort by number first, so UEFI2 comes before UEFI10, which sorting by text would reverse.
  std::sort(Names.begin(), Names.end());
  std::vector<std::string> Others;
  for (const auto &[Number, Name] : Names) {
    const std::string Path = (Folder / Name).lexically_normal().string();
    // Where is only for messages; the file is opened by the unaltered Path.
    const std::string Where = Printable(Path);
    std::vector<uint8_t> Bytes;
    const kov::support::FileRead Read =
        kov::support::ReadRegularFile(Path, ACPI_TABLE_FILE_CAP, Bytes);
    switch (Read.Status) {
    case kov::support::FileReadStatus::Read:
      break;
    case kov::support::FileReadStatus::CannotOpen:
      // Lack of permission has its own result so that the caller can tell it from a damaged table;
      // any other open failure is Refused.
      if (Read.Errno == EACCES || Read.Errno == EPERM) {
        return Refusal(OsTableSearch::NotRoot,
                       Where + ": " + Read.Reason +
                           ": the kernel lets only root read the ACPI table files (mode 0400); "
                           "run kovdb " + Command + " as root (sudo kovdb " + Command + ")");
      }
      return Refusal(OsTableSearch::Refused, Where + ": cannot open: " + Read.Reason);
    case kov::support::FileReadStatus::NotRegular:
      return Refusal(OsTableSearch::Refused, Where + ": not a table file: " + Read.Reason);
    case kov::support::FileReadStatus::TooLarge:
      return Refusal(OsTableSearch::Refused, Where + ": more than " +
                                                 std::to_string(ACPI_TABLE_FILE_CAP) +
                                                 " bytes, larger than any table this kovdb reads");
    case kov::support::FileReadStatus::ReadError:
      return Refusal(OsTableSearch::Refused, Where + ": read error: " + Read.Reason);
    }
    // The identifier ends at 36 + 16 = 52 bytes. Checking this first keeps the fixed-offset reads
    // of the signature, length and identifier below inside Bytes.
    constexpr size_t IdentifierEnd = offsetof(KOVDB_OS_TABLE_HEADER, Identifier) + sizeof(EFI_GUID);
    if (Bytes.size() < IdentifierEnd) {
      return Refusal(OsTableSearch::Refused,
                     Where + StringPrintf(": %zu bytes, fewer than a UEFI data table's header "
                                          "and identifier (%zu)",
                                          Bytes.size(), IdentifierEnd));
    }
    if (ReadLe32(Bytes.data()) != KOVDB_OS_TABLE_SIGNATURE) {
      return Refusal(OsTableSearch::Refused,
                     Where + ": its signature is \"" +
                         Printable(std::string(Bytes.begin(), Bytes.begin() + 4)) +
                         "\", not the \"UEFI\" its name says");
    }
    const uint32_t Length = ReadLe32(Bytes.data() + 4);
    // An exact match is required, so both a truncated file and one with trailing bytes are refused
    // before the checksum is taken over the whole file.
    if (Length != Bytes.size()) {
      return Refusal(OsTableSearch::Refused,
                     Where + StringPrintf(": the table's header gives its length as %u bytes; "
                                          "the file holds %zu",
                                          Length, Bytes.size()));
    }
    // The sum wraps at 256: bytes adding up to 0x200 leave 0 and pass, while 0x1FF leaves 0xFF and
    // is refused.
    uint8_t Sum = 0;
    for (uint8_t Byte : Bytes) {
      Sum = static_cast<uint8_t>(Sum + Byte);
    }
    if (Sum != 0) {
      return Refusal(OsTableSearch::Refused,
                     Where + ": the table's checksum disagrees with its bytes: they sum to " +
                         Hex(Sum, 2) + " (mod 256), not 0");
    }
    const EFI_GUID Identifier =
        ReadGuid(Bytes.data() + offsetof(KOVDB_OS_TABLE_HEADER, Identifier));
    if (!GuidEqual(Identifier, KOVDB_OS_TABLE_GUID)) {
      // A sound table with another identifier is no error; it is noted for the final message and
      // the search goes on.
      Others.push_back(Name + " (identifier " + GuidToString(Identifier) + ")");
      continue;
    }
    // The search ends at the first match, so files later in the order are not opened. Others then
    // holds just the tables that came before it.
    OsTableFound Found;
    Found.Result = OsTableSearch::Found;
    Found.Path = Path;
    Found.Bytes = std::move(Bytes);
    Found.Others = std::move(Others);
    return Found;
  }
  // The list is built as separate text, so Others can still be moved into the result after the
  // message is made. Two tables passed over read as "UEFI (identifier ...), UEFI1 (identifier
  // ...)".
  std::string Listed;
  for (const std::string &Other : Others) {
    Listed += (Listed.empty() ? "" : ", ") + Other;
  }
  OsTableFound None = Refusal(
      OsTableSearch::NoTable,
      "this system's firmware does not publish the database: " + Shown +
          " holds no UEFI data table with the identifier " + GuidToString(KOVDB_OS_TABLE_GUID) +
          (Listed.empty() ? std::string(" (no UEFI table at all)") : " (only " + Listed + ")"));
  None.Others = std::move(Others);
  return None;
}

} // namespace kov::kovdb
