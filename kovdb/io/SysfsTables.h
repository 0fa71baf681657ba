// Finding the OS table on a running Linux system: the kernel gives every ACPI table of the
// firmware's XSDT a read-only file under /sys/firmware/acpi/tables/, named by its signature
// and numbered when signatures repeat (UEFI, UEFI1, UEFI2, ...), mode 0400. The database's is
// the "UEFI" data table whose identifier (the GUID at offset 36) is KOVDB_OS_TABLE_GUID.
#ifndef KOV_KOVDB_IO_SYSFS_TABLES_H
#define KOV_KOVDB_IO_SYSFS_TABLES_H

#include <cstdint>
#include <string>
#include <vector>

namespace kov::kovdb {

// Where the tables are below the system's root.
constexpr const char *ACPI_TABLES_FOLDER = "sys/firmware/acpi/tables";
// The most entries of that folder looked at: far more than any firmware publishes.
constexpr size_t MAX_ACPI_TABLE_ENTRIES = 4096;
// The largest table file read: an ACPI table's Length is 32 bits, the database's under 128 KiB.
constexpr uint64_t ACPI_TABLE_FILE_CAP = 16u * 1024 * 1024;

// The root below which the tables are looked for: the environment's KOVDB_SYSFS_ROOT when set
// and not empty (a fake tree, for tests), else "/".
std::string SysfsRoot();

enum class OsTableSearch {
  Found,   // Path and Bytes hold the first table of ours, in numeric order of the names
  NotRoot, // a table file cannot be opened for lack of permission (EACCES, EPERM)
  NoTable, // the folder lists no "UEFI" table with our identifier
  Refused, // the folder is missing or unreadable, or an entry is malformed: Error says which
};

struct OsTableFound {
  OsTableSearch Result = OsTableSearch::NoTable;
  std::string Path;           // the table's file
  std::vector<uint8_t> Bytes; // its bytes
  std::string Error;          // one line, naming the path, for every result but Found
  // The UEFI data tables of others that were passed over: "UEFI1 (identifier GUID)".
  std::vector<std::string> Others;
};

// Looks through Root/sys/firmware/acpi/tables for the entries named UEFI or UEFI followed by
// digits, in numeric order, each read whole with a bound (host/support/RegularFile.h). Each is
// checked before its identifier is believed: a regular file, at least the 36-byte ACPI header
// and the 52 bytes up to the identifier's end, signature "UEFI", a header Length equal to the
// file's size, the bytes summing to 0. The first that fails any check is refused by name. A
// table with another identifier is passed over (another vendor's data table); the first of
// ours is returned without further checks (DecodeOsTable makes them). Command ("dump --os",
// "verify --os") is the one the not-root refusal tells the user to run as root.
OsTableFound FindOsTable(const std::string &Root, const std::string &Command = "dump --os");

} // namespace kov::kovdb

#endif
