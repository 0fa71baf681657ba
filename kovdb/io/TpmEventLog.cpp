/*
 * Parses a binary TPM 2.0 event log into its Spec ID fields, its algorithm list and its events,
 * and stops at the first inconsistency. ParseTpmEventLog reads the first event in its fixed SHA-1
 * layout and hands the data to ParseSpecId, which fills Log.Algorithms. That list has to be
 * complete before the later events are read, because a digest carries an algorithm number but no
 * length. All reading goes through Cursor. After a failure Log may hold the events read so far, so
 * callers must go by the return value.
 */
#include "kovdb/io/TpmEventLog.h"

#include "kovdb/io/TextFormat.h"

#include <cstring>

namespace kov::kovdb {

namespace {

// Fifteen characters and the terminating zero fill the array, so comparing 16 bytes checks the
// zero too.
constexpr char SPEC_ID_SIGNATURE[16] = "Spec ID Event03";
// The first event's fixed part: PCRIndex, EventType, the SHA-1 digest, EventSize.
constexpr size_t FIRST_EVENT_HEADER = 4 + 4 + 20 + 4;
// The Spec ID structure up to its algorithm list: signature, platform class, four bytes of
// versions and sizes, the algorithm count.
constexpr size_t SPEC_ID_FIXED = 16 + 4 + 4 + 4;

// A cursor over the log that never moves past its end: each Take first checks that the bytes
// are there.
class Cursor {
public:
  // Borrows the bytes without copying them; they must outlive the cursor.
  Cursor(const uint8_t *Bytes, size_t Size) : Bytes(Bytes), Size(Size) {}
  size_t Offset() const { return At; }
  // At never exceeds Size, so this subtraction cannot wrap.
  size_t Left() const { return Size - At; }
  bool AtEnd() const { return At == Size; }
  bool Take32(uint32_t &Value) {
    if (Left() < 4) {
      return false;
    }
    Value = ReadLe32(Bytes + At);
    At += 4;
    return true;
  }
  bool Take16(uint16_t &Value) {
    if (Left() < 2) {
      return false;
    }
    Value = ReadLe16(Bytes + At);
    At += 2;
    return true;
  }
  bool Take8(uint8_t &Value) {
    if (Left() < 1) {
      return false;
    }
    Value = Bytes[At++];
    return true;
  }
  bool Take(size_t Count, std::vector<uint8_t> &Out) {
    // Compares with the bytes left instead of adding Count to At, a sum that could overflow. On
    // failure neither Out nor the position changes.
    if (Left() < Count) {
      return false;
    }
    Out.assign(Bytes + At, Bytes + At + Count);
    At += Count;
    return true;
  }

private:
  const uint8_t *Bytes;
  size_t Size;
  size_t At = 0;
};

std::string Where(size_t Number, size_t Offset) {
  return StringPrintf("event %zu (at offset 0x%zx)", Number, Offset);
}

// Appends to Log.Algorithms, so the list must be empty on entry; ParseTpmEventLog resets Log
// first.
bool ParseSpecId(const std::vector<uint8_t> &Event, TpmEventLog &Log, std::string &Error) {
  const std::string Here = Where(0, 0) + ": ";
  // The size is tested first so that memcmp has 16 bytes to read.
  if (Event.size() < SPEC_ID_FIXED || std::memcmp(Event.data(), SPEC_ID_SIGNATURE, 16) != 0) {
    Error = Here + "not the \"Spec ID Event03\" event of a crypto-agile log (a log in the SHA-1 "
                   "form only, or no TPM 2.0 event log)";
    return false;
  }
  Cursor Spec(Event.data(), Event.size());
  std::vector<uint8_t> Signature;
  uint32_t Count = 0;
  // The results of these calls are not looked at because the test above guarantees the 28 bytes
  // they take. The minor version is stored before the major one.
  Spec.Take(16, Signature);
  Spec.Take32(Log.PlatformClass);
  Spec.Take8(Log.SpecVersionMinor);
  Spec.Take8(Log.SpecVersionMajor);
  Spec.Take8(Log.SpecErrata);
  Spec.Take8(Log.UintnSize);
  Spec.Take32(Count);
  // Bounds the loop below before a count taken from the log is used.
  if (Count == 0 || Count > TPM_LOG_MAX_ALGORITHMS) {
    Error = Here + StringPrintf("the Spec ID event lists %u algorithms (a log has 1 to %u)", Count,
                                TPM_LOG_MAX_ALGORITHMS);
    return false;
  }
  for (uint32_t Index = 0; Index < Count; ++Index) {
    TpmLogAlgorithm Algorithm;
    // A permitted count does not mean the entries are there, so each read is checked: two
    // algorithms need 28 + 2 * 4 = 36 bytes.
    if (!Spec.Take16(Algorithm.Id) || !Spec.Take16(Algorithm.DigestSize)) {
      Error = Here + StringPrintf("the Spec ID event lists %u algorithms, but its %u bytes end "
                                  "within algorithm %u",
                                  Count, static_cast<unsigned>(Event.size()), Index);
      return false;
    }
    if (Algorithm.DigestSize == 0 || Algorithm.DigestSize > TPM_LOG_MAX_DIGEST_SIZE) {
      Error = Here + StringPrintf("the Spec ID event gives %s a digest of %u bytes (1 to %u)",
                                  TpmAlgorithmName(Algorithm.Id).c_str(), Algorithm.DigestSize,
                                  TPM_LOG_MAX_DIGEST_SIZE);
      return false;
    }
    // A number listed twice, perhaps with different sizes, would leave the length of its digests
    // ambiguous.
    for (const TpmLogAlgorithm &Listed : Log.Algorithms) {
      if (Listed.Id == Algorithm.Id) {
        Error = Here + "the Spec ID event lists " + TpmAlgorithmName(Algorithm.Id) + " twice";
        return false;
      }
    }
    Log.Algorithms.push_back(Algorithm);
  }
  uint8_t VendorSize = 0;
  // The vendor bytes must fill the rest exactly, so both a shortfall and a surplus are refused.
  // With two algorithms and a vendor size of 0 the event is 36 + 1 = 37 bytes long.
  if (!Spec.Take8(VendorSize) || Spec.Left() != VendorSize) {
    Error = Here + StringPrintf("the Spec ID event's sizes do not add up to its size of %u bytes",
                                static_cast<unsigned>(Event.size()));
    return false;
  }
  return true;
}

} // namespace

// The pointer leads into Digests and is valid only while that vector is unchanged.
const TpmLogDigest *TpmLogEvent::Digest(uint16_t Algorithm) const {
  for (const TpmLogDigest &Each : Digests) {
    if (Each.AlgorithmId == Algorithm) {
      return &Each;
    }
  }
  return nullptr;
}

std::string TpmAlgorithmName(uint16_t Algorithm) {
  switch (Algorithm) {
  case TPM_ALG_SHA1:
    return "sha1";
  case TPM_ALG_SHA256:
    return "sha256";
  case TPM_ALG_SHA384:
    return "sha384";
  case TPM_ALG_SHA512:
    return "sha512";
  case 0x0012:
    return "sm3_256";
  default:
    return StringPrintf("0x%04x", Algorithm);
  }
}

bool ParseTpmEventLog(const uint8_t *Bytes, size_t Size, TpmEventLog &Log, std::string &Error) {
  Log = TpmEventLog();
  if (Size > TPM_EVENT_LOG_MAX_SIZE) {
    Error = StringPrintf("%zu bytes, more than any event log this kovdb reads (%zu)", Size,
                         TPM_EVENT_LOG_MAX_SIZE);
    return false;
  }
  // With these 32 bytes present, the four reads of the header below cannot fail, which is why
  // their results are not tested.
  if (Size < FIRST_EVENT_HEADER) {
    Error = StringPrintf("%zu bytes, fewer than the first event's header (%zu): an empty or "
                         "truncated event log",
                         Size, FIRST_EVENT_HEADER);
    return false;
  }
  Cursor Reader(Bytes, Size);
  uint32_t PcrIndex = 0, EventType = 0, EventSize = 0;
  std::vector<uint8_t> Sha1Digest, Event;
  Reader.Take32(PcrIndex);
  Reader.Take32(EventType);
  // Read only to step over it; its value is not checked.
  Reader.Take(20, Sha1Digest);
  Reader.Take32(EventSize);
  if (PcrIndex != 0 || EventType != TPM_EV_NO_ACTION) {
    Error = Where(0, 0) + StringPrintf(": PCR %u, type 0x%08x: a log starts with the Spec ID "
                                       "event (PCR 0, EV_NO_ACTION)",
                                       PcrIndex, EventType);
    return false;
  }
  // The fixed limit also bounds how much memory the copy below can take.
  if (EventSize > TPM_LOG_MAX_EVENT_SIZE || EventSize > Reader.Left()) {
    Error = Where(0, 0) + StringPrintf(": its EventSize of %u bytes is more than the %zu bytes "
                                       "left in the log",
                                       EventSize, Reader.Left());
    return false;
  }
  // ParseSpecId gets its own copy of the event data, so its cursor ends with the event and cannot
  // run on into the next one.
  Reader.Take(EventSize, Event);
  if (!ParseSpecId(Event, Log, Error)) {
    return false;
  }
  // Ends only when the log is used up exactly: one to eleven bytes left over are refused as a
  // truncated header. A log holding nothing but the first event is accepted and leaves Events
  // empty.
  for (size_t Number = 1; !Reader.AtEnd(); ++Number) {
    TpmLogEvent Each;
    Each.Offset = Reader.Offset();
    const std::string Here = Where(Number, Each.Offset);
    uint32_t Count = 0;
    if (!Reader.Take32(Each.PcrIndex) || !Reader.Take32(Each.EventType) || !Reader.Take32(Count)) {
      Error = Here + StringPrintf(": %zu bytes, fewer than an event's header (12): a truncated "
                                  "log",
                                  Size - Each.Offset);
      return false;
    }
    // As repeated algorithms are refused further down, an event can carry at most one digest for
    // each listed algorithm.
    if (Count == 0 || Count > Log.Algorithms.size()) {
      Error = Here + StringPrintf(": %u digests; the log's events carry 1 to %zu (the "
                                  "algorithms of its Spec ID event)",
                                  Count, Log.Algorithms.size());
      return false;
    }
    for (uint32_t Index = 0; Index < Count; ++Index) {
      TpmLogDigest Digest;
      if (!Reader.Take16(Digest.AlgorithmId)) {
        Error = Here + StringPrintf(": the log ends within digest %u of %u", Index, Count);
        return false;
      }
      // Finds the digest's length; ParseSpecId has refused duplicates, so at most one entry
      // matches.
      const TpmLogAlgorithm *Algorithm = nullptr;
      for (const TpmLogAlgorithm &Listed : Log.Algorithms) {
        if (Listed.Id == Digest.AlgorithmId) {
          Algorithm = &Listed;
        }
      }
      if (Algorithm == nullptr) {
        Error = Here + ": a digest of algorithm " + TpmAlgorithmName(Digest.AlgorithmId) +
                ", which the Spec ID event does not list (its size is unknown)";
        return false;
      }
      if (Each.Digest(Digest.AlgorithmId) != nullptr) {
        Error = Here + ": two digests of " + TpmAlgorithmName(Digest.AlgorithmId);
        return false;
      }
      if (!Reader.Take(Algorithm->DigestSize, Digest.Bytes)) {
        Error = Here + StringPrintf(": the log ends within its %s digest (%u bytes, %zu left)",
                                    TpmAlgorithmName(Digest.AlgorithmId).c_str(),
                                    Algorithm->DigestSize, Reader.Left());
        return false;
      }
      Each.Digests.push_back(std::move(Digest));
    }
    if (!Reader.Take32(EventSize)) {
      Error = Here + ": the log ends within its EventSize";
      return false;
    }
    // EventSize is the variable used for the first event, overwritten by the read above. A size of
    // 0 is valid and gives empty Data.
    if (EventSize > TPM_LOG_MAX_EVENT_SIZE || EventSize > Reader.Left()) {
      Error = Here + StringPrintf(": its EventSize of %u bytes is more than the %zu bytes left "
                                  "in the log",
                                  EventSize, Reader.Left());
      return false;
    }
    // Must be noted before Take moves the cursor. For an event at offset 100 with a single SHA-256
    // digest it is 100 + 12 + 2 + 32 + 4 = 150.
    Each.DataOffset = Reader.Offset();
    Reader.Take(EventSize, Each.Data);
    Log.Events.push_back(std::move(Each));
  }
  return true;
}

} // namespace kov::kovdb
