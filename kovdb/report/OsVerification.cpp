/*
 * Decides whether the bytes of an OS table are the ones the firmware measured into the TPM.
 * VerifyOsTable decodes and hashes the table, then, when evidence is given, walks the event log
 * once, both replaying PCR 1 and looking for the event that names this table. Everything it learns
 * goes into one OsVerification, from which Decide picks the result and its reason. The text and
 * JSON reports read only that record and compute nothing anew, so they need a call of
 * VerifyOsTable that returned true.
 */
#include "kovdb/report/OsVerification.h"

#include "firmware/include/OsTable.h"
#include "firmware/reader/OsTableReader.h"
#include "kovdb/report/OsTableReport.h"

#include <cstring>

namespace kov::kovdb {

namespace {

// The database GUID HOB's name follows its 8-byte generic header.
constexpr size_t GUID_HOB_NAME_OFFSET = 8;

template <typename DIGEST> std::string HexOf(const DIGEST &Digest) {
  return HexString(Digest.data(), Digest.size());
}

// Shows the raw value first, so bits without a name here still reach the reader. With both named
// bits set the value is followed by "(identification, measured)", with neither it stands alone.
std::string FlagsText(uint32_t Flags) {
  std::string Names;
  if ((Flags & KOVDB_OS_TABLE_FLAG_IDENTIFICATION) != 0) {
    Names += "identification";
  }
  if ((Flags & KOVDB_OS_TABLE_FLAG_MEASURED) != 0) {
    Names += std::string(Names.empty() ? "" : ", ") + "measured";
  }
  return Hex(Flags) + (Names.empty() ? "" : " (" + Names + ")");
}

// The order carries meaning, as each branch relies on the ones before it. The replay is compared
// only when there is a TPM, and the event counts only once the log holding it replays to PCR 1. A
// log that fails the replay and also holds another digest is therefore ReplayDiffers, not
// DigestDiffers.
void Decide(OsVerification &Out, bool FromSystem) {
  if (!Out.Measured) {
    Out.Result = VerifyResult::NotMeasured;
    Out.Reason = "the table was not measured: its measured flag is clear (the firmware found no "
                 "TPM to measure it into)";
  } else if (!Out.HasTpm) {
    // FromSystem changes only the wording; the result is NoTpm either way.
    Out.Result = VerifyResult::NoTpm;
    Out.Reason = FromSystem ? "the table says it was measured, but this system shows no TPM "
                              "(no /sys/class/tpm/tpm0)"
                            : "the table says it was measured, but no event log and PCR were "
                              "given to check it against";
  } else if (!Out.ReplayMatches) {
    Out.Result = VerifyResult::ReplayDiffers;
    Out.Reason = "the event log does not match the TPM: its " +
                 std::to_string(Out.ReplayedEvents) + " PCR 1 events replay to " +
                 HexOf(Out.Replayed) + ", the TPM's PCR 1 is " + HexOf(Out.TpmPcr);
  } else if (!Out.EventFound) {
    Out.Result = VerifyResult::NoEvent;
    Out.Reason = "the event log holds no event of ours: no PCR 1 event of type "
                 "EV_PLATFORM_CONFIG_FLAGS with KVEV data naming the table " +
                 GuidToString(KOVDB_OS_TABLE_GUID);
  } else if (!Out.DigestMatches) {
    Out.Result = VerifyResult::DigestDiffers;
    Out.Reason = "the table was changed after it was measured: the SHA-256 of its data (" +
                 std::to_string(Out.DataSize) + " bytes) is " + HexOf(Out.DataSha256) +
                 ", the measured digest is " + HexOf(Out.EventSha256) + " (of " +
                 std::to_string(Out.EventDataSize) + " bytes)";
  } else {
    Out.Result = VerifyResult::Verified;
    Out.Reason = "the table's data is what the firmware measured into PCR 1, and the event log "
                 "replays to the TPM's PCR 1";
  }
}

} // namespace

const char *VerifyResultName(VerifyResult Result) {
  switch (Result) {
  case VerifyResult::Verified:
    return "verified";
  case VerifyResult::NotMeasured:
    return "not-measured";
  case VerifyResult::NoTpm:
    return "no-tpm";
  case VerifyResult::ReplayDiffers:
    return "replay-differs";
  case VerifyResult::NoEvent:
    return "no-event";
  case VerifyResult::DigestDiffers:
    return "digest-differs";
  }
  // Reached only by a value that is no enumerator. The switch has no default, so a compiler that
  // checks enum switches can point at an enumerator added without a name.
  return "unknown";
}

bool VerifyOsTable(const std::string &TablePath, const std::vector<uint8_t> &Table,
                   const std::optional<TpmEvidence> &Evidence, bool FromSystem,
                   OsVerification &Out, std::string &Error) {
  // Clears whatever an earlier call left in Out. Result then holds its default, NoTpm, until
  // Decide runs, so after a false return Out is partly filled and its Result means nothing.
  Out = OsVerification();
  Out.FromSystem = FromSystem;
  Out.TablePath = TablePath;
  DecodedOsTable Decoded;
  if (!DecodeOsTable(Table, Decoded, Error)) {
    Error = Printable(TablePath) + ": " + Error;
    return false;
  }
  // The reader accepted the table: DataOffset <= Length == Table.size(), and the database HOB
  // holds at least its GUID-extension header.
  Out.TableFlags = Decoded.Flags;
  Out.Measured = Decoded.Measured;
  // For a Length of 4096 and a DataOffset of 96 this hashes the 4000 bytes from offset 96 to the
  // end. The ACPI header with its checksum lies before DataOffset and is not part of the digest.
  // The subtraction is unsigned and would wrap if DataOffset could exceed Length.
  Out.DataSize = Decoded.Length - Decoded.DataOffset;
  Out.DataSha256 = kov::host::Sha256(Table.data() + Decoded.DataOffset, Out.DataSize);
  Out.DatabaseGuid = ReadGuid(Decoded.DatabaseHob.data() + GUID_HOB_NAME_OFFSET);

  // Evidence is parsed even when the table's measured flag is clear, so a malformed PCR file or
  // log fails the call before Decide could answer NotMeasured. Without evidence the block is
  // skipped and the replay and event fields keep their defaults.
  Out.HasTpm = Evidence.has_value();
  if (Out.HasTpm) {
    Out.LogPath = Evidence->LogPath;
    Out.PcrPath = Evidence->PcrPath;
    Out.LogSize = Evidence->Log.size();
    std::string Problem;
    if (!ParsePcrText(Evidence->Pcr, Out.TpmPcr, Problem)) {
      Error = Printable(Evidence->PcrPath) + ": " + Problem;
      return false;
    }
    TpmEventLog Log;
    if (!ParseTpmEventLog(Evidence->Log.data(), Evidence->Log.size(), Log, Problem)) {
      Error = Printable(Evidence->LogPath) + ": " + Problem;
      return false;
    }
    Out.Algorithms = Log.Algorithms;
    Out.EventCount = Log.Events.size();
    // The size is checked along with the id because the loop below copies exactly 32 bytes out of
    // each SHA-256 digest it uses.
    bool HasSha256 = false;
    for (const TpmLogAlgorithm &Algorithm : Log.Algorithms) {
      HasSha256 = HasSha256 || (Algorithm.Id == TPM_ALG_SHA256 && Algorithm.DigestSize == 32);
    }
    if (!HasSha256) {
      Error = Printable(Evidence->LogPath) +
              ": the log has no SHA-256 bank (its Spec ID event lists no sha256 of 32 bytes)";
      return false;
    }
    // The running PCR value. Each step hashes the previous result, so the events must be taken in
    // log order: two of them swapped would replay to another value.
    PcrValue Pcr{};
    for (size_t Index = 0; Index < Log.Events.size(); ++Index) {
      const TpmLogEvent &Event = Log.Events[Index];
      // Log.Events leaves out the Spec ID event, which has number 0, so Log.Events[0] is reported
      // as event 1. EventNumber below counts the same way.
      const std::string Where = Printable(Evidence->LogPath) +
                                StringPrintf(": event %zu (at offset 0x%zx)", Index + 1,
                                             Event.Offset);
      if (Event.PcrIndex != KOVDB_OS_TABLE_PCR) {
        continue;
      }
      // EV_NO_ACTION events only carry information and are not extended into a PCR; hashing one in
      // would make the replay of an intact log differ.
      if (Event.EventType != TPM_EV_NO_ACTION) {
        const TpmLogDigest *Digest = Event.Digest(TPM_ALG_SHA256);
        if (Digest == nullptr) {
          Error = Where + ": a PCR 1 event without a sha256 digest, which the log's banks need";
          return false;
        }
        // The TPM's extend operation: the new value is the SHA-256 of the old value (bytes 0 to
        // 31) followed by the event's digest (bytes 32 to 63).
        uint8_t Extend[64];
        std::memcpy(Extend, Pcr.data(), 32);
        std::memcpy(Extend + 32, Digest->Bytes.data(), 32);
        const kov::host::Sha256Digest Next = kov::host::Sha256(Extend, sizeof(Extend));
        std::memcpy(Pcr.data(), Next.data(), 32);
        ++Out.ReplayedEvents;
      }
      // Too short for a signature: another event of this type (and no data to point at).
      if (Event.EventType != KOVDB_OS_TABLE_EVENT_TYPE || Event.Data.size() < 4) {
        continue;
      }
      KOVDB_OS_TABLE_EVENT Kvev;
      const EFI_STATUS Read = ReadOsTableEvent(Event.Data.data(), Event.Data.size(), &Kvev);
      if (Read == EFI_NOT_FOUND) {
        continue; // another event of this type, not KVEV data
      }
      // Data that has the KVEV signature but cannot be read ends the verification as bad input;
      // skipping it would let a malformed event of ours pass as NoEvent.
      if (Read != EFI_SUCCESS) {
        // Version and size are little-endian at offsets 4 and 6, and each is read only if the
        // event is long enough. An event of 6 bytes reports its version and a size of 0.
        const uint16_t Version = Event.Data.size() >= 6 ? ReadLe16(Event.Data.data() + 4) : 0;
        const uint16_t Size = Event.Data.size() >= 8 ? ReadLe16(Event.Data.data() + 6) : 0;
        Error = Where + StringPrintf(": KVEV event data of version %u and size %u in an event "
                                     "of %zu bytes (a version from 1, a size from %zu to the "
                                     "event's)",
                                     Version, Size, Event.Data.size(),
                                     sizeof(KOVDB_OS_TABLE_EVENT));
        return false;
      }
      if (!GuidEqual(Kvev.TableId, KOVDB_OS_TABLE_GUID)) {
        continue;
      }
      // Not null: an event of our type is no EV_NO_ACTION event, so the replay step above has
      // already refused it if the digest was missing.
      const TpmLogDigest *Digest = Event.Digest(TPM_ALG_SHA256);
      // A later event overwrites the fields of an earlier one. If events 12 and 40 both name the
      // table, EventNumber ends as 40, EventsOfOurs as 2, and only the digest of event 40 is
      // compared.
      ++Out.EventsOfOurs;
      Out.EventFound = true;
      Out.EventNumber = Index + 1;
      Out.EventOffset = Event.Offset;
      Out.EventVersion = Kvev.Version;
      Out.EventSize = Kvev.Size;
      Out.EventDatabaseGuid = Kvev.DatabaseGuid;
      Out.EventDataSize = Kvev.DataSize;
      std::memcpy(Out.EventSha256.data(), Digest->Bytes.data(), 32);
    }
    // Compared only after the whole log is walked, since events after ours extend PCR 1 too.
    Out.Replayed = Pcr;
    Out.ReplayMatches = Pcr == Out.TpmPcr;
    // The size the event states must agree as well: an equal digest with another EventDataSize
    // still counts as DigestDiffers.
    Out.DigestMatches = Out.EventFound && Out.EventSha256 == Out.DataSha256 &&
                        Out.EventDataSize == Out.DataSize;
  }
  // True means that a result was reached, not that it is Verified; the caller has to look at
  // Out.Result.
  Decide(Out, FromSystem);
  return true;
}

std::string OsVerificationText(const OsVerification &V) {
  std::string Text = std::string("kovdb verify: ") + VerifyResultName(V.Result) + ": " +
                     V.Reason + "\n";
  Text += "table   " + Printable(V.TablePath) + "\n";
  Text += "  flags " + FlagsText(V.TableFlags) + "\n";
  Text += "  data  " + std::to_string(V.DataSize) + " bytes, sha256 " + HexOf(V.DataSha256) + "\n";
  Text += "  database " + GuidToString(V.DatabaseGuid) + "\n";
  // Without evidence the log, event and PCR fields hold only defaults, and printing them would
  // show zeros as if they had been read.
  if (!V.HasTpm) {
    Text += "tpm     none\n";
    return Text;
  }
  Text += "log     " + Printable(V.LogPath) + ": " + std::to_string(V.LogSize) + " bytes, " +
          std::to_string(V.EventCount) + " events after the Spec ID event; banks";
  for (const TpmLogAlgorithm &Algorithm : V.Algorithms) {
    Text += " " + TpmAlgorithmName(Algorithm.Id) + "/" + std::to_string(Algorithm.DigestSize);
  }
  Text += "\n";
  // The event and its digest are shown whatever the result, so a ReplayDiffers report still tells
  // whether the log's event fits the table.
  if (V.EventFound) {
    Text += StringPrintf("event   %zu at offset 0x%zx: PCR 1, EV_PLATFORM_CONFIG_FLAGS, KVEV "
                         "version %u, %u bytes measured",
                         V.EventNumber, V.EventOffset, V.EventVersion, V.EventDataSize) +
            (V.EventsOfOurs > 1 ? " (the last of " + std::to_string(V.EventsOfOurs) + ")" : "") +
            "\n";
    Text += "  database " + GuidToString(V.EventDatabaseGuid) + "\n";
    Text += "  sha256 " + HexOf(V.EventSha256) +
            (V.DigestMatches ? " (the table's data)" : " (not the table's data)") + "\n";
  } else {
    Text += "event   none of ours\n";
  }
  Text += "replay  " + std::to_string(V.ReplayedEvents) + " PCR 1 events of the sha256 bank: " +
          HexOf(V.Replayed) + "\n";
  Text += "pcr 1   " + Printable(V.PcrPath) + ": " + HexOf(V.TpmPcr) +
          (V.ReplayMatches ? " (equal)" : " (differs)") + "\n";
  return Text;
}

nlohmann::json OsVerificationJson(const OsVerification &V) {
  // "tpm" and "event" start as null so that both keys are present in every document. "event" stays
  // null both without a TPM and when the log holds no event of ours.
  nlohmann::json Document = {
      {"result", VerifyResultName(V.Result)},
      {"verified", V.Result == VerifyResult::Verified},
      {"from", V.FromSystem ? "system" : "files"},
      {"reason", V.Reason},
      {"table",
       {{"source", V.TablePath},
        {"flags", V.TableFlags},
        {"measured", V.Measured},
        {"dataSize", V.DataSize},
        {"dataSha256", HexOf(V.DataSha256)},
        {"databaseGuid", GuidToString(V.DatabaseGuid)}}},
      {"tpm", nullptr},
      {"event", nullptr}};
  if (!V.HasTpm) {
    return Document;
  }
  nlohmann::json Banks = nlohmann::json::array();
  for (const TpmLogAlgorithm &Algorithm : V.Algorithms) {
    // nlohmann turns a list of pairs that each begin with a string into an object, so every bank
    // is one object in the array.
    Banks.push_back({{"algorithm", TpmAlgorithmName(Algorithm.Id)},
                     {"id", Algorithm.Id},
                     {"digestSize", Algorithm.DigestSize}});
  }
  Document["tpm"] = {{"eventLog", V.LogPath},
                     {"logSize", V.LogSize},
                     {"events", V.EventCount},
                     {"banks", Banks},
                     {"pcrFile", V.PcrPath},
                     {"pcr1", HexOf(V.TpmPcr)},
                     {"replayed", HexOf(V.Replayed)},
                     {"replayedEvents", V.ReplayedEvents},
                     {"replayMatches", V.ReplayMatches}};
  if (V.EventFound) {
    Document["event"] = {{"number", V.EventNumber},
                         {"offset", V.EventOffset},
                         {"eventsOfOurs", V.EventsOfOurs},
                         {"version", V.EventVersion},
                         {"size", V.EventSize},
                         {"databaseGuid", GuidToString(V.EventDatabaseGuid)},
                         {"dataSize", V.EventDataSize},
                         {"sha256", HexOf(V.EventSha256)},
                         {"digestMatches", V.DigestMatches}};
  }
  return Document;
}

} // namespace kov::kovdb
