#include "host/support/HostPages.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kov::support {
namespace {

// Kernel guard gap kept between a growing stack and the mapping below it.
constexpr uint64_t STACK_GUARD_GAP = 1024 * 1024;
// The stack growth reserved when the stack limit is unlimited or very large.
constexpr uint64_t STACK_RESERVE_CAP = 256ull * 1024 * 1024;

} // namespace

std::string WhyNotFree(uint64_t Base, uint64_t Size) {
  FILE *Maps = std::fopen("/proc/self/maps", "r");
  if (Maps == nullptr) {
    return "/proc/self/maps is unreadable";
  }
  rlimit Limit = {};
  getrlimit(RLIMIT_STACK, &Limit);
  const uint64_t StackReserve =
      (Limit.rlim_cur == RLIM_INFINITY || Limit.rlim_cur > STACK_RESERVE_CAP)
          ? STACK_RESERVE_CAP
          : static_cast<uint64_t>(Limit.rlim_cur);
  std::string Reason;
  char Line[512];
  while (Reason.empty() && std::fgets(Line, sizeof(Line), Maps) != nullptr) {
    unsigned long long Start = 0;
    unsigned long long End = 0;
    char Name[256] = {};
    if (std::sscanf(Line, "%llx-%llx %*s %*s %*s %*s %255s", &Start, &End, Name) < 2) {
      continue;
    }
    uint64_t Low = Start;
    if (std::strcmp(Name, "[stack]") == 0) {
      Low = End > StackReserve + STACK_GUARD_GAP ? End - StackReserve - STACK_GUARD_GAP : 0;
    }
    if (Base < End && Low < Base + Size) {
      Reason = Low == Start
                   ? "in use by " + std::string(Name[0] != 0 ? Name : "an anonymous mapping")
                   : "reserved for the growth of the host's stack";
    }
  }
  std::fclose(Maps);
  return Reason;
}

namespace {

// Pages at exactly Base, or null.
void *MapExactly(uint64_t Base, uint32_t Length) {
  void *Taken =
      mmap(reinterpret_cast<void *>(static_cast<uintptr_t>(Base)), Length, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (Taken == MAP_FAILED) {
    return nullptr;
  }
  if (Taken != reinterpret_cast<void *>(static_cast<uintptr_t>(Base))) {
    munmap(Taken, Length); // a kernel without MAP_FIXED_NOREPLACE treats it as a hint
    return nullptr;
  }
  return Taken;
}

} // namespace

void *MapFirstFree(uint32_t From, uint32_t Limit, uint32_t Size) {
  const uint32_t Length = PagesFor(Size);
  if (Length == 0) {
    return nullptr;
  }
  const uint64_t End = std::min<uint64_t>(Limit, HOST_STACK_ZONE_BASE);
  for (uint64_t Base = From & ~static_cast<uint64_t>(HOST_PAGE_SIZE - 1); Base + Length <= End;
       Base += HOST_PAGE_SIZE) {
    if (void *Taken = MapExactly(Base, Length)) {
      return Taken;
    }
  }
  void *Taken = mmap(nullptr, Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return Taken == MAP_FAILED ? nullptr : Taken;
}

uint32_t PagesFor(uint64_t Size) {
  return static_cast<uint32_t>((Size + HOST_PAGE_SIZE - 1) &
                               ~static_cast<uint64_t>(HOST_PAGE_SIZE - 1));
}

HostPages::~HostPages() {
  Release();
}

HostPages::HostPages(HostPages &&Other) noexcept
    : Pages(std::exchange(Other.Pages, nullptr)), Bytes(std::exchange(Other.Bytes, 0)) {}

HostPages &HostPages::operator=(HostPages &&Other) noexcept {
  if (this != &Other) {
    Release();
    Pages = std::exchange(Other.Pages, nullptr);
    Bytes = std::exchange(Other.Bytes, 0);
  }
  return *this;
}

void HostPages::Release() {
  if (Pages != nullptr) {
    munmap(Pages, Bytes);
  }
  Pages = nullptr;
  Bytes = 0;
}

bool HostPages::TakeAt(uint32_t Base, uint32_t Size) {
  const uint32_t Length = PagesFor(Size);
  if ((Base & (HOST_PAGE_SIZE - 1)) != 0 || Length == 0 ||
      static_cast<uint64_t>(Base) + Length > HOST_STACK_ZONE_BASE ||
      !WhyNotFree(Base, Length).empty()) {
    return false;
  }
  void *Taken = MapExactly(Base, Length);
  if (Taken == nullptr) {
    return false;
  }
  Release();
  Pages = Taken;
  Bytes = Length;
  return true;
}

bool HostPages::TakeFirstFree(uint32_t From, uint32_t Limit, uint32_t Size) {
  void *Taken = MapFirstFree(From, Limit, Size);
  if (Taken == nullptr) {
    return false;
  }
  Release();
  Pages = Taken;
  Bytes = PagesFor(Size);
  return true;
}

bool HostPages::TakeAnywhere(uint32_t Size, Access Given) {
  const uint32_t Length = PagesFor(Size);
  if (Length == 0) {
    return false;
  }
  const int Protection = Given == Access::ReadWrite ? PROT_READ | PROT_WRITE
                         : Given == Access::Read    ? PROT_READ
                                                    : PROT_NONE;
  void *Taken = mmap(nullptr, Length, Protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Taken == MAP_FAILED) {
    return false;
  }
  Release();
  Pages = Taken;
  Bytes = Length;
  return true;
}

void HostPages::MakeReadOnly() {
  if (Pages != nullptr) {
    mprotect(Pages, Bytes, PROT_READ);
  }
}

} // namespace kov::support
