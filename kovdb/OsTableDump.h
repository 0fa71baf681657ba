// kovdb dump of the OS table: a table file given by name, or the table the running system's
// firmware published (--os), found among /sys/firmware/acpi/tables/UEFI*.
#ifndef KOV_KOVDB_OS_TABLE_DUMP_H
#define KOV_KOVDB_OS_TABLE_DUMP_H

#include "kovdb/description/Description.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kov::kovdb {

// Decodes Bytes, read from Path (an ACPI table: RecogniseFile, kovdb/io/FileKind.h), and prints the report on
// standard output: text, or JSON when Json. Returns 0, or 2 after a message on standard error
// naming Command ("dump" or "dump --os") and Path.
int DumpOsTableBytes(const std::string &Command, const std::string &Path,
                     const std::vector<uint8_t> &Bytes, bool Json, bool HexDumps,
                     const FamilyDescription *Board);

// kovdb dump --os: finds the table under the sysfs root (KOVDB_SYSFS_ROOT, else /) and prints
// it as DumpOsTableBytes does. Returns 0, or 2 after the refusal on standard error.
int DumpSystemOsTable(bool Json, bool HexDumps, const FamilyDescription *Board);

} // namespace kov::kovdb

#endif
