// kovdb verify: the OS table against the TPM. The DXE driver measures the table's data (the
// bytes after its data offset) into PCR 1 with an event of ours (firmware/include/OsTable.h); the
// verification finds that event in the firmware's event log, compares its SHA-256 digest with
// the SHA-256 of the table's data, and replays every PCR 1 event of the log's SHA-256 bank
// against the TPM's PCR 1, so that the log, and with it the event, is the TPM's own record.
// The event data is read by the firmware's own reader (ReadOsTableEvent).
#ifndef KOV_KOVDB_REPORT_OS_VERIFICATION_H
#define KOV_KOVDB_REPORT_OS_VERIFICATION_H

#include "host/support/Sha256.h"
#include "kovdb/io/Io.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

// The outcome, in the order the checks are made: the first that fails is the result.
enum class VerifyResult {
  Verified,      // the measured digest is the table's data's, and the log replays to PCR 1
  NotMeasured,   // the table's measured flag is clear: the firmware had no TPM to measure into
  NoTpm,         // the table says it was measured, but there is no TPM (no files given)
  ReplayDiffers, // the log's PCR 1 events do not replay to the TPM's PCR 1
  NoEvent,       // the log holds no event of ours for this table
  DigestDiffers, // the table was changed after it was measured
};

// "verified", "not-measured", "no-tpm", "replay-differs", "no-event", "digest-differs".
const char *VerifyResultName(VerifyResult Result);

// The TPM's side: the event log's bytes and the PCR file's text, with where they were read.
struct TpmEvidence {
  std::string LogPath, PcrPath;
  std::vector<uint8_t> Log, Pcr;
};

struct OsVerification {
  VerifyResult Result = VerifyResult::NoTpm;
  std::string Reason; // one line: what the result means here, with the values compared
  bool FromSystem = false;

  std::string TablePath;
  uint32_t TableFlags = 0;
  bool Measured = false; // KOVDB_OS_TABLE_FLAG_MEASURED
  uint32_t DataSize = 0; // the bytes measured: Length - DataOffset
  kov::host::Sha256Digest DataSha256{};
  EFI_GUID DatabaseGuid{}; // the name of the carried database GUID HOB

  bool HasTpm = false; // the evidence below was given
  std::string LogPath, PcrPath;
  size_t LogSize = 0;
  std::vector<TpmLogAlgorithm> Algorithms;
  size_t EventCount = 0;        // after the Spec ID event
  size_t ReplayedEvents = 0;    // PCR 1 events extended (EV_NO_ACTION ones are not)
  PcrValue Replayed{};          // PCR 1 replayed from 32 zero bytes
  PcrValue TpmPcr{};            // the TPM's PCR 1
  bool ReplayMatches = false;

  bool EventFound = false;  // the last event of ours, when there is one:
  size_t EventsOfOurs = 0;  // how many the log holds
  size_t EventNumber = 0;   // its number in the log (0 is the Spec ID event)
  size_t EventOffset = 0;   // of its first byte
  uint16_t EventVersion = 0, EventSize = 0;
  EFI_GUID EventDatabaseGuid{};
  uint32_t EventDataSize = 0;
  kov::host::Sha256Digest EventSha256{};
  bool DigestMatches = false;
};

// Verifies the table file Table (read from TablePath) against Evidence (none: no TPM);
// FromSystem when the files are the running system's (--os), for the wording. False
// with Error (one line) for bad input, which is no result: a table DecodeOsTable refuses, an
// event log ParseTpmEventLog refuses (Error names the log), a PCR file ParsePcrText refuses, a
// log without a SHA-256 bank or with a PCR 1 event that carries no SHA-256 digest, an event of
// ours whose KVEV data lies about its size or is of version 0.
bool VerifyOsTable(const std::string &TablePath, const std::vector<uint8_t> &Table,
                   const std::optional<TpmEvidence> &Evidence, bool FromSystem,
                   OsVerification &Verification, std::string &Error);

// The report: the result and its reason first, then the table, the event and the replay.
std::string OsVerificationText(const OsVerification &Verification);
// The same as one JSON document (docs/verifying.md lists its members).
nlohmann::json OsVerificationJson(const OsVerification &Verification);

} // namespace kov::kovdb

#endif
