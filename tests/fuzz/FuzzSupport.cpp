/*
 * Decodes input bytes into integers, maps memory bordered by inaccessible pages, and ends the
 * process at the first difference. The wider reads are all built on U8, so they share its position
 * and its zeros past the end. Failed mappings and failed comparisons both end in Mismatch, which
 * never returns, so callers need no error path.
 */
#include "tests/fuzz/FuzzSupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kov::fuzz {

uint16_t ByteReader::U16() {
  // Read in its own statement because the operands of | have no fixed evaluation order; bytes 34
  // 12 give 0x1234.
  const uint16_t Low = U8();
  return static_cast<uint16_t>(Low | (U8() << 8));
}

uint32_t ByteReader::U32() {
  const uint32_t Low = U16();
  return Low | (static_cast<uint32_t>(U16()) << 16);
}

uint64_t ByteReader::U64() {
  const uint64_t Low = U32();
  return Low | (static_cast<uint64_t>(U32()) << 32);
}

void ByteReader::Read(void *Out, size_t Count) {
  uint8_t *Bytes = static_cast<uint8_t *>(Out);
  for (size_t Index = 0; Index < Count; Index++) {
    Bytes[Index] = U8();
  }
}

GuardedRegion::GuardedRegion(size_t Size) {
  const size_t Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
  Bytes = (Size + Page - 1) / Page * Page;
  MappingBytes = Bytes + 2 * Page;
  // Everything starts inaccessible and only the middle is opened below, which leaves one closed
  // page on each side.
  void *Map = mmap(nullptr, MappingBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Map == MAP_FAILED) {
    Mismatch("cannot map a guarded region of %zu bytes", Size);
  }
  Mapping = static_cast<uint8_t *>(Map);
  Start = Mapping + Page;
  if (mprotect(Start, Bytes, PROT_READ | PROT_WRITE) != 0) {
    Mismatch("cannot open a guarded region of %zu bytes", Size);
  }
}

GuardedRegion::~GuardedRegion() { munmap(Mapping, MappingBytes); }

void Mismatch(const char *Format, ...) {
  std::fprintf(stderr, "MISMATCH: ");
  va_list Arguments;
  va_start(Arguments, Format);
  std::vfprintf(stderr, Format, Arguments);
  va_end(Arguments);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  std::abort();
}

void ExpectEqual(uint64_t Expected, uint64_t Actual, const char *What) {
  if (Expected != Actual) {
    Mismatch("%s: expected 0x%llX, got 0x%llX", What, static_cast<unsigned long long>(Expected),
             static_cast<unsigned long long>(Actual));
  }
}

void ExpectBytes(const void *Expected, const void *Actual, size_t Count, const char *What) {
  if (Count == 0 || std::memcmp(Expected, Actual, Count) == 0) {
    return;
  }
  const uint8_t *Want = static_cast<const uint8_t *>(Expected);
  const uint8_t *Got = static_cast<const uint8_t *>(Actual);
  // memcmp only says that the ranges differ; this finds the first differing byte for the report.
  for (size_t Index = 0; Index < Count; Index++) {
    if (Want[Index] != Got[Index]) {
      Mismatch("%s: byte %zu of %zu: expected 0x%02X, got 0x%02X", What, Index, Count,
               Want[Index], Got[Index]);
    }
  }
}

} // namespace kov::fuzz
