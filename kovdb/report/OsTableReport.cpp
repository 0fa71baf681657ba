/*
 * Checks and decodes an ACPI table that carries the database's HOBs, then reports it as text or
 * JSON. DecodeOsTable comes first: it tests the bytes, lets ReadOsTable locate the HOBs, copies
 * them out, and joins them into a small HOB list for the same decoder that kovdb uses for whole
 * lists. OsTableText and OsTableJson then work from the filled DecodedOsTable alone and state some
 * checked facts as fixed text, so they must not be given a table whose decoding failed.
 */
#include "kovdb/report/OsTableReport.h"

#include "firmware/include/OsTable.h"
#include "firmware/reader/OsTableReader.h"
#include "kovdb/io/Io.h"

#include <cstring>
#include <optional>

namespace kov::kovdb {

namespace {

using Json = nlohmann::json;

// For fixed-width fields that need no terminator: exactly Count bytes are taken, zeros included,
// and Printable makes them fit to show.
std::string Chars(const uint8_t *Bytes, size_t Count) {
  return Printable(std::string(reinterpret_cast<const char *>(Bytes), Count));
}

// The reader's refusal as one line: its reason and, where the reason names one, the value.
std::string ReaderRefusal(EFI_STATUS Status, const OS_TABLE_FAULT &Fault) {
  // A reason without a name is still reported, by its number.
  const CHAR8 *Name = OsTableReasonName(Fault.Reason);
  const std::string Reason = Name != nullptr ? Name : "reason " + std::to_string(Fault.Reason);
  // Here the value is a version number, so it gets its own sentence in decimal instead of the
  // general hex form below.
  if (Fault.Reason == OS_TABLE_DATA_VERSION) {
    return "the OS table is of data version " + std::to_string(Fault.Value) +
           ", which this kovdb does not read (it reads version " +
           std::to_string(KOVDB_OS_TABLE_DATA_VERSION) + ")";
  }
  std::string Text = "the OS table is refused: " + Reason;
  // Zero counts as no value, so a fault at value 0 shows its reason alone.
  if (Fault.Value != 0) {
    Text += " (value " + Hex(Fault.Value, 8) + ")";
  }
  if (Status == EFI_UNSUPPORTED) {
    Text += ": a HOB of a version this kovdb does not read";
  }
  return Text;
}

// The list the carried HOBs make: database, identification, end marker.
std::vector<uint8_t> CarriedList(const DecodedOsTable &Table) {
  // The decoder needs a terminated list, and the table carries bare HOBs. The marker is just a HOB
  // header, little-endian: type 0xFFFF, length 8, four reserved zero bytes. Without an
  // identification HOB its vector is empty and adds nothing.
  std::vector<uint8_t> List = Table.DatabaseHob;
  List.insert(List.end(), Table.IdentificationHob.begin(), Table.IdentificationHob.end());
  const uint8_t EndMarker[8] = {0xFF, 0xFF, 0x08, 0x00, 0, 0, 0, 0};
  List.insert(List.end(), EndMarker, EndMarker + sizeof EndMarker);
  return List;
}

// Only the first database is matched against the board, which is enough because CarriedList puts
// in a single database HOB. Empty when no board was given.
std::optional<KnownItems> KnownOf(const FamilyDescription *Board, const DecodedHobList &List) {
  if (Board == nullptr || List.Databases.empty()) {
    return std::nullopt;
  }
  return KnownItemsOf(*Board, List.Databases.front());
}

} // namespace

// Table is reset first, so nothing from an earlier call survives. On false, Error holds the reason
// and Table may be partly filled; on true, Error is left as it was.
bool DecodeOsTable(const std::vector<uint8_t> &Bytes, DecodedOsTable &Table, std::string &Error) {
  Table = DecodedOsTable();
  // Covers the fixed-offset header reads below, the last of which ends at byte 36.
  if (Bytes.size() < KOVDB_ACPI_HEADER_SIZE) {
    Error = StringPrintf("%zu bytes, fewer than an ACPI table header's %u", Bytes.size(),
                         KOVDB_ACPI_HEADER_SIZE);
    return false;
  }
  const std::string Signature = Chars(Bytes.data(), 4);
  if (ReadLe32(Bytes.data()) != KOVDB_OS_TABLE_SIGNATURE) {
    Error = "an ACPI table with signature \"" + Signature +
            "\", not the database's (a \"UEFI\" data table with identifier " +
            GuidToString(KOVDB_OS_TABLE_GUID) + ")";
    return false;
  }
  // The lengths must match exactly, so both a truncated file and one with trailing bytes are
  // refused before the checksum is taken.
  const uint32_t Length = ReadLe32(Bytes.data() + 4);
  if (Length != Bytes.size()) {
    Error = StringPrintf("the table's header gives its length as %u bytes; the file holds %zu",
                         Length, Bytes.size());
    return false;
  }
  // The sum wraps at 256 and includes the checksum byte itself. If the other bytes sum to 0x1F0, a
  // checksum of 0x10 brings the total to 0x200, whose low byte is 0.
  uint8_t Sum = 0;
  for (uint8_t Byte : Bytes) {
    Sum = static_cast<uint8_t>(Sum + Byte);
  }
  if (Sum != 0) {
    Error = "the table's checksum disagrees with its bytes: they sum to " + Hex(Sum, 2) +
            " (mod 256), not 0";
    return false;
  }
  // The ACPI header alone does not reach the identifier, so the size is tested again before the
  // GUID is read.
  if (Bytes.size() < sizeof(KOVDB_OS_TABLE_HEADER)) {
    Error = StringPrintf("a UEFI data table of %zu bytes, too short for its identifier and data "
                         "offset (%zu bytes)",
                         Bytes.size(), sizeof(KOVDB_OS_TABLE_HEADER));
    return false;
  }
  // Other UEFI data tables share the "UEFI" signature; only this GUID tells the database's table
  // from them.
  const EFI_GUID Identifier = ReadGuid(Bytes.data() + offsetof(KOVDB_OS_TABLE_HEADER, Identifier));
  if (!GuidEqual(Identifier, KOVDB_OS_TABLE_GUID)) {
    Error = "a UEFI data table with identifier GUID " + GuidToString(Identifier) +
            ", not the database's (" + GuidToString(KOVDB_OS_TABLE_GUID) + ")";
    return false;
  }
  OS_TABLE_VIEW View;
  OS_TABLE_FAULT Fault = {OS_TABLE_VALID, 0};
  // The checks above give plainer messages for common mistakes. The reader judges the rest, and
  // View is used only after it succeeds.
  const EFI_STATUS Status = ReadOsTable(Bytes.data(), Bytes.size(), &View, &Fault);
  if (Status != EFI_SUCCESS) {
    Error = ReaderRefusal(Status, Fault);
    return false;
  }
  Table.Length = View.Length;
  Table.Revision = View.Revision;
  // ACPI header layout: signature at 0, length at 4, revision at 8, checksum at 9, then OEM ID (6
  // bytes), OEM table ID (8), OEM revision (4), creator ID (4) and creator revision (4), ending at
  // 36.
  Table.Checksum = Bytes[9];
  Table.OemId = Chars(Bytes.data() + 10, 6);
  Table.OemTableId = Chars(Bytes.data() + 16, 8);
  Table.OemRevision = ReadLe32(Bytes.data() + 24);
  Table.CreatorId = Chars(Bytes.data() + 28, 4);
  Table.CreatorRevision = ReadLe32(Bytes.data() + 32);
  Table.DataOffset = View.DataOffset;
  Table.DataVersion = KOVDB_OS_TABLE_DATA_VERSION;
  Table.HeaderSize = View.HeaderSize;
  Table.Flags = View.Flags;
  Table.Measured = (View.Flags & KOVDB_OS_TABLE_FLAG_MEASURED) != 0;
  // The stored HOB offsets count from the data, not from the table's start; add DataOffset for a
  // position in the file. With DataOffset 0x40 and a HOB offset of 0x10, the HOB is at 0x50.
  const uint8_t *Data = View.Table + View.DataOffset;
  Table.DatabaseHobOffset = static_cast<uint32_t>(View.DatabaseHob - Data);
  // Copies the HOB, so Table does not depend on Bytes afterwards.
  Table.DatabaseHob.assign(View.DatabaseHob, View.DatabaseHob + View.DatabaseHobSize);
  Table.HasIdentification = View.HasIdentification != 0;
  if (Table.HasIdentification) {
    Table.IdentificationHobOffset = static_cast<uint32_t>(View.IdentificationHob - Data);
    Table.IdentificationHob.assign(View.IdentificationHob,
                                   View.IdentificationHob + View.IdentificationHobSize);
  }
  const std::vector<uint8_t> List = CarriedList(Table);
  DecodeResult Decoded = DecodeHobList(List.data(), List.size());
  if (!Decoded.List) {
    // The reader accepted both HOBs, so the decoder must too: a disagreement is a fault of ours.
    Error = "the OS table's HOBs do not decode: " + Decoded.Error;
    return false;
  }
  Table.List = std::move(*Decoded.List);
  // Offsets in the report are those in the table.
  for (DecodedDatabase &Database : Table.List.Databases) {
    // The decoder saw the rebuilt list, where the database HOB comes first, so its own offset
    // would not match the file.
    Database.HobOffset = Table.DataOffset + Table.DatabaseHobOffset;
  }
  for (DecodedIdentity &Identity : Table.List.Identities) {
    Identity.HobOffset = Table.DataOffset + Table.IdentificationHobOffset;
  }
  return true;
}

// Expects a Table that DecodeOsTable accepted: the zero sum and the identifier are printed as
// facts, not tested again.
std::string OsTableText(const DecodedOsTable &Table, const std::string &Source,
                        const ReportOptions &Options, const FamilyDescription *Board) {
  std::string Text = "kovdb dump " + Printable(Source) + "\n\n";
  Text += StringPrintf("OS table: a UEFI ACPI data table of %u bytes, revision %u, checksum %s "
                       "(the bytes sum to 0)\n",
                       Table.Length, Table.Revision, Hex(Table.Checksum, 2).c_str());
  Text += "  OEM \"" + Table.OemId + "\" \"" + Table.OemTableId + "\" revision " +
          std::to_string(Table.OemRevision) + ", creator \"" + Table.CreatorId + "\" revision " +
          std::to_string(Table.CreatorRevision) + "\n";
  Text += "  identifier " + GuidToString(KOVDB_OS_TABLE_GUID) + " (the database's)\n";
  Text += StringPrintf("  data at %s: version %u, header %u bytes, flags %s\n",
                       Hex(Table.DataOffset, 4).c_str(), Table.DataVersion, Table.HeaderSize,
                       Hex(Table.Flags, 8).c_str());
  Text += Table.Measured ? StringPrintf("  measured: the driver extended PCR %u with the data\n",
                                        KOVDB_OS_TABLE_PCR)
                         : std::string("  not measured: the driver found no TPM\n");
  Text += StringPrintf("  database HOB at %s, %zu bytes",
                       Hex(Table.DataOffset + Table.DatabaseHobOffset, 4).c_str(),
                       Table.DatabaseHob.size());
  Text += Table.HasIdentification
              ? StringPrintf("; identification HOB at %s, %zu bytes\n",
                             Hex(Table.DataOffset + Table.IdentificationHobOffset, 4).c_str(),
                             Table.IdentificationHob.size())
              : std::string("; no identification HOB\n");
  Text += "\n";
  for (const DecodedIdentity &Identity : Table.List.Identities) {
    Text += "Identification HOB at " + Hex(Identity.HobOffset, 4) + ": " +
            IdentityText(Identity.Identity) + "\n\n";
  }
  // Known must outlive the loop, since DatabaseText gets a pointer into it, or null when there is
  // no board.
  const std::optional<KnownItems> Known = KnownOf(Board, Table.List);
  for (const DecodedDatabase &Database : Table.List.Databases) {
    Text += DatabaseText(Database, Table.List, Options, Known ? &*Known : nullptr);
  }
  Text += "\n" + ReaderVerdictText(Table.List);
  return Text;
}

// Offsets here have two bases: "offset" under databaseHob and identificationHob counts from the
// table's data, while an identification entry's "hobOffset" counts from the table's start.
Json OsTableJson(const DecodedOsTable &Table, const std::string &Source,
                 const FamilyDescription *Board) {
  Json Databases = Json::array();
  const std::optional<KnownItems> Known = KnownOf(Board, Table.List);
  for (const DecodedDatabase &Database : Table.List.Databases) {
    Databases.push_back(DatabaseJson(Database, Known ? &*Known : nullptr));
  }
  Json Identities = Json::array();
  for (const DecodedIdentity &Identity : Table.List.Identities) {
    Json Entry = IdentityJson(Identity.Identity);
    Entry["hobOffset"] = Identity.HobOffset;
    Identities.push_back(Entry);
  }
  Json Header = {{"signature", "UEFI"},
                 {"length", Table.Length},
                 {"revision", Table.Revision},
                 {"checksum", Table.Checksum},
                 {"oemId", Table.OemId},
                 {"oemTableId", Table.OemTableId},
                 {"oemRevision", Table.OemRevision},
                 {"creatorId", Table.CreatorId},
                 {"creatorRevision", Table.CreatorRevision},
                 {"identifier", GuidToString(KOVDB_OS_TABLE_GUID)},
                 {"dataOffset", Table.DataOffset},
                 {"dataVersion", Table.DataVersion},
                 {"headerSize", Table.HeaderSize},
                 {"flags", Table.Flags},
                 {"measured", Table.Measured},
                 {"databaseHob",
                  {{"offset", Table.DatabaseHobOffset},
                   {"size", Table.DatabaseHob.size()},
                   {"bytes", HexString(Table.DatabaseHob.data(), Table.DatabaseHob.size())}}}};
  // The key is always present, null when the table has no identification HOB; "identification" is
  // then an empty array.
  Header["identificationHob"] = Table.HasIdentification
                                    ? Json{{"offset", Table.IdentificationHobOffset},
                                           {"size", Table.IdentificationHob.size()},
                                           {"bytes", HexString(Table.IdentificationHob.data(),
                                                               Table.IdentificationHob.size())}}
                                    : Json(nullptr);
  return {{"source", Source},       {"board", Board != nullptr ? Json(Board->Path) : Json(nullptr)},
          {"table", Header},        {"identification", Identities},
          {"databases", Databases}, {"reader", ReaderVerdictJson(Table.List)}};
}

} // namespace kov::kovdb
