// What the fuzz targets share: a reader that turns the fuzzer's bytes into choices, memory
// with inaccessible guard pages around it, and the report of a mismatch.
#ifndef KOV_TESTS_FUZZ_FUZZ_SUPPORT_H
#define KOV_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>

namespace kov::fuzz {

// Reads little-endian values from the input; past its end every read gives 0, so any input
// decodes to some run.
class ByteReader {
public:
  ByteReader(const uint8_t *Data, size_t Size) : Data(Data), Size(Size) {}
  bool Empty() const { return Position >= Size; }
  size_t Remaining() const { return Empty() ? 0 : Size - Position; }
  [[gnu::always_inline]] uint8_t U8() { return Position >= Size ? 0 : Data[Position++]; }
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  // Count bytes into Out (zeros past the end).
  void Read(void *Out, size_t Count);

private:
  const uint8_t *Data;
  size_t Size;
  size_t Position = 0;
};

// A read-write region of Size bytes (rounded up to pages) with a PROT_NONE page on each side,
// so that a read or write one byte before or after it faults. Made once per process and
// reused: mapping per input would dominate the fuzzers' time.
class GuardedRegion {
public:
  explicit GuardedRegion(size_t Size);
  ~GuardedRegion();
  GuardedRegion(const GuardedRegion &) = delete;
  GuardedRegion &operator=(const GuardedRegion &) = delete;

  uint8_t *Begin() const { return Start; }
  uint8_t *End() const { return Start + Bytes; }
  size_t Size() const { return Bytes; }
  // The last Count bytes: the byte after them is the guard page.
  uint8_t *Tail(size_t Count) const { return End() - Count; }

private:
  uint8_t *Mapping = nullptr;
  size_t MappingBytes = 0;
  uint8_t *Start = nullptr;
  size_t Bytes = 0;
};

// Prints what differs (printf format) and aborts, so the fuzzer keeps the input.
[[noreturn]] void Mismatch(const char *Format, ...) __attribute__((format(printf, 1, 2)));

// Mismatch when Expected differs from Actual.
void ExpectEqual(uint64_t Expected, uint64_t Actual, const char *What);
void ExpectBytes(const void *Expected, const void *Actual, size_t Count, const char *What);

} // namespace kov::fuzz

#endif
