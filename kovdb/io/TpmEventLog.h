// A bounded reader of the TPM 2.0 event log in its crypto-agile form, as the firmware leaves it
// and Linux gives it in /sys/kernel/security/tpm0/binary_bios_measurements.
//
// Layout (little-endian, packed):
//   the first event, in the SHA-1 form of the log: UINT32 PCRIndex (0), UINT32 EventType
//     (EV_NO_ACTION, 3), BYTE Digest[20] (zero), UINT32 EventSize, then EventSize bytes: the
//     "Spec ID Event03" structure: CHAR8 Signature[16] ("Spec ID Event03\0"), UINT32
//     PlatformClass, UINT8 SpecVersionMinor, SpecVersionMajor, SpecErrata, UintnSize, UINT32
//     NumberOfAlgorithms, per algorithm {UINT16 AlgorithmId, UINT16 DigestSize}, UINT8
//     VendorInfoSize, then VendorInfoSize bytes;
//   then events to the file's end, each: UINT32 PCRIndex, UINT32 EventType, UINT32 Count, per
//     digest {UINT16 AlgorithmId, the digest, of the size the first event gives that algorithm},
//     UINT32 EventSize, then EventSize bytes.
// Every size is checked against the bytes left and against the limits below before anything
// is read; a digest of an algorithm the first event does not list cannot be sized and is
// refused. Nothing is read outside the bytes given.
#ifndef KOV_KOVDB_IO_TPM_EVENT_LOG_H
#define KOV_KOVDB_IO_TPM_EVENT_LOG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kov::kovdb {

constexpr uint32_t TPM_EV_NO_ACTION = 0x00000003;
constexpr uint16_t TPM_ALG_SHA1 = 0x0004;
constexpr uint16_t TPM_ALG_SHA256 = 0x000B;
constexpr uint16_t TPM_ALG_SHA384 = 0x000C;
constexpr uint16_t TPM_ALG_SHA512 = 0x000D;

// Limits no log of a real firmware comes near.
constexpr size_t TPM_EVENT_LOG_MAX_SIZE = 8u * 1024 * 1024; // the whole log
constexpr uint32_t TPM_LOG_MAX_ALGORITHMS = 16;             // banks in the first event
constexpr uint16_t TPM_LOG_MAX_DIGEST_SIZE = 64;            // SHA-512's
constexpr uint32_t TPM_LOG_MAX_EVENT_SIZE = 1024 * 1024;    // one event's data

struct TpmLogAlgorithm {
  uint16_t Id = 0;
  uint16_t DigestSize = 0;
};

struct TpmLogDigest {
  uint16_t AlgorithmId = 0;
  std::vector<uint8_t> Bytes;
};

struct TpmLogEvent {
  size_t Offset = 0; // of its first byte in the log
  uint32_t PcrIndex = 0;
  uint32_t EventType = 0;
  std::vector<TpmLogDigest> Digests; // in the log's order
  size_t DataOffset = 0;             // of its event data in the log
  std::vector<uint8_t> Data;

  // The digest of Algorithm; null when the event carries none.
  const TpmLogDigest *Digest(uint16_t Algorithm) const;
};

struct TpmEventLog {
  uint8_t SpecVersionMajor = 0, SpecVersionMinor = 0, SpecErrata = 0, UintnSize = 0;
  uint32_t PlatformClass = 0;
  std::vector<TpmLogAlgorithm> Algorithms; // the first event's list, in its order
  std::vector<TpmLogEvent> Events;         // every event after the first, in order
};

// The name of a TPM algorithm ("sha256"), or its number in hex ("0x0012").
std::string TpmAlgorithmName(uint16_t Algorithm);

// Reads the log in Bytes (Size bytes). False with Error (one line, naming the event by its
// number, 0 for the first, and its offset) when: the log is larger than TPM_EVENT_LOG_MAX_SIZE;
// the first event is cut short, is not of PCR 0 and type EV_NO_ACTION, or does not carry the
// "Spec ID Event03" structure; its algorithm count is 0 or above TPM_LOG_MAX_ALGORITHMS, an
// algorithm is listed twice or with a digest size of 0 or above TPM_LOG_MAX_DIGEST_SIZE; its
// sizes do not add up to its EventSize; an event is cut short (its header, a digest, its
// data); an event has no digest, more digests than the algorithms listed, one of an algorithm
// not listed or two of one algorithm; an EventSize is above TPM_LOG_MAX_EVENT_SIZE or above the
// bytes left.
bool ParseTpmEventLog(const uint8_t *Bytes, size_t Size, TpmEventLog &Log, std::string &Error);

} // namespace kov::kovdb

#endif
