/*
 * Decodes an OS table and prints it as text or JSON, whether the caller supplies the bytes or they
 * are found under the sysfs root, in which case the search simply feeds the same decode and print
 * step.
 */
#include "kovdb/OsTableDump.h"

#include "kovdb/Commands.h"
#include "kovdb/io/Io.h"
#include "kovdb/report/Report.h"

#include <iostream>

namespace kov::kovdb {

int DumpOsTableBytes(const std::string &Command, const std::string &Path,
                     const std::vector<uint8_t> &Bytes, bool Json, bool HexDumps,
                     const FamilyDescription *Board) {
  DecodedOsTable Table;
  std::string Error;
  if (!DecodeOsTable(Bytes, Table, Error)) {
    std::cerr << "kovdb " << Command << ": " << Printable(Path) << ": " << Error << "\n";
    return EXIT_USAGE;
  }
  if (Json) {
    PrintJson(OsTableJson(Table, Path, Board));
  } else {
    ReportOptions Options;
    Options.HexDumps = HexDumps;
    std::cout << OsTableText(Table, Path, Options, Board);
  }
  return EXIT_OK;
}

int DumpSystemOsTable(bool Json, bool HexDumps, const FamilyDescription *Board) {
  const OsTableFound Found = FindOsTable(SysfsRoot());
  // Stopping here on a result other than Found keeps an unfilled Bytes away from the decoder.
  if (Found.Result != OsTableSearch::Found) {
    std::cerr << "kovdb dump --os: " << Found.Error << "\n";
    return EXIT_USAGE;
  }
  return DumpOsTableBytes("dump --os", Found.Path, Found.Bytes, Json, HexDumps, Board);
}

} // namespace kov::kovdb
