// kovdb verify's reader of the TPM event log on arbitrary bytes. It must never read outside
// the bytes it is given (the log ends at a guard page) and never crash; a log it accepts must
// be exactly its events: each event's digests of the sizes the Spec ID event gives, its data
// within the bytes, the events back to back from the first to the last byte.
#include "kovdb/io/TextFormat.h"
#include "kovdb/io/TpmEventLog.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"

#include <cstring>
#include <string>

namespace kov::fuzz {
namespace {

constexpr size_t MAX_INPUT = 1 << 16;

void CheckAccepted(const kovdb::TpmEventLog &Log, const uint8_t *Bytes, size_t Size) {
  if (Log.Algorithms.empty() || Log.Algorithms.size() > kovdb::TPM_LOG_MAX_ALGORITHMS) {
    Mismatch("accepted log: algorithm count out of bounds");
  }
  // The first event: its fixed 32 bytes, then its EventSize.
  size_t Next = 32 + static_cast<size_t>(kovdb::ReadLe32(Bytes + 28));
  for (const kovdb::TpmLogEvent &Event : Log.Events) {
    ExpectEqual(Next, Event.Offset, "event offset follows the previous event");
    size_t Expected = Event.Offset + 12;
    for (const kovdb::TpmLogDigest &Digest : Event.Digests) {
      size_t Sized = 0;
      for (const kovdb::TpmLogAlgorithm &Algorithm : Log.Algorithms) {
        if (Algorithm.Id == Digest.AlgorithmId) {
          Sized = Algorithm.DigestSize;
        }
      }
      ExpectEqual(Sized, Digest.Bytes.size(), "digest of the listed size");
      if (std::memcmp(Bytes + Expected + 2, Digest.Bytes.data(), Sized) != 0) {
        Mismatch("digest bytes are not the log's");
      }
      Expected += 2 + Sized;
    }
    ExpectEqual(Expected + 4, Event.DataOffset, "event data follows the digests");
    if (Event.DataOffset + Event.Data.size() > Size ||
        (!Event.Data.empty() &&
         std::memcmp(Bytes + Event.DataOffset, Event.Data.data(), Event.Data.size()) != 0)) {
      Mismatch("event data is not the log's");
    }
    Next = Event.DataOffset + Event.Data.size();
  }
  ExpectEqual(Size, Next, "the events end where the log ends");
}

} // namespace

int FuzzEventLog(const uint8_t *Data, size_t Size) {
  static GuardedRegion Region(MAX_INPUT);
  if (Size > MAX_INPUT) {
    return 0;
  }
  uint8_t *Log = Region.Tail(Size);
  if (Size != 0) {
    std::memcpy(Log, Data, Size);
  }
  kovdb::TpmEventLog Parsed;
  std::string Error;
  if (kovdb::ParseTpmEventLog(Log, Size, Parsed, Error)) {
    CheckAccepted(Parsed, Log, Size);
  } else if (Error.empty()) {
    Mismatch("event log refused without a reason");
  }
  return 0;
}

} // namespace kov::fuzz
