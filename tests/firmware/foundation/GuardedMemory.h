// Checkers shared by the foundation tests: a page fenced by inaccessible pages, so that a
// read or write one byte outside it faults, and a byte-exact buffer comparison.
#ifndef KOV_TESTS_FIRMWARE_FOUNDATION_GUARDED_MEMORY_H
#define KOV_TESTS_FIRMWARE_FOUNDATION_GUARDED_MEMORY_H

#include "firmware/foundation/PiTypes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kov::test {

// Three pages mapped together: inaccessible, usable (read and write), inaccessible. Bytes
// placed at Head() or Tail() sit directly against a fence.
class GuardedPage {
public:
  GuardedPage() : PageSize(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void *Mapping = mmap(nullptr, 3 * PageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Mapping == MAP_FAILED) {
      std::perror("GuardedPage: mmap");
      std::abort();
    }
    Base = static_cast<UINT8 *>(Mapping);
    if (mprotect(Head(), PageSize, PROT_READ | PROT_WRITE) != 0) {
      std::perror("GuardedPage: mprotect");
      std::abort();
    }
  }
  ~GuardedPage() { munmap(Base, 3 * PageSize); }
  GuardedPage(const GuardedPage &) = delete;
  GuardedPage &operator=(const GuardedPage &) = delete;

  size_t Size() const { return PageSize; }
  // The first usable byte; the byte before it faults.
  UINT8 *Head() const { return Base + PageSize; }
  // The last Count usable bytes; the byte after them faults.
  UINT8 *Tail(size_t Count) const { return Base + 2 * PageSize - Count; }
  // An address whose every access faults.
  UINT8 *Fence() const { return Base + 2 * PageSize; }

  // Copies Count bytes so that they end at the trailing fence; returns where they start.
  UINT8 *PlaceAtTail(const void *Bytes, size_t Count) {
    std::memcpy(Tail(Count), Bytes, Count);
    return Tail(Count);
  }

private:
  size_t PageSize;
  UINT8 *Base = nullptr;
};

// The index of the first byte where the two buffers differ, or -1 when all Count are equal.
inline long FirstDifference(const void *Left, const void *Right, size_t Count) {
  const UINT8 *L = static_cast<const UINT8 *>(Left);
  const UINT8 *R = static_cast<const UINT8 *>(Right);
  for (size_t Index = 0; Index < Count; Index++) {
    if (L[Index] != R[Index]) {
      return static_cast<long>(Index);
    }
  }
  return -1;
}

} // namespace kov::test

#endif
