// Host pages of this 32-bit process, at a chosen address or anywhere: firmware volumes must lie
// where their images were rebased to execute, which is often a flash address near the top of
// the address space, where the host keeps its stack; the guest processor's stack, stubs and
// images lie in pages whose host access it sets page by page.
#ifndef KOV_HOST_SUPPORT_HOST_PAGES_H
#define KOV_HOST_SUPPORT_HOST_PAGES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kov::support {

constexpr uint32_t HOST_PAGE_SIZE = 4096;

// The top of this process's address space, where the kernel puts the host's stack at an address
// it picks afresh on every run (up to 8 MiB below the top), with room below for its growth:
// nothing is ever placed there, so that a placement does not depend on where the stack fell.
constexpr uint64_t HOST_STACK_ZONE_BASE = 0xFE000000;

// Why [Base, Base + Size) cannot be taken at exactly that address in this process (in use by
// a mapping, or reserved for the growth of the host's stack), or empty when it is free.
std::string WhyNotFree(uint64_t Base, uint64_t Size);

// Anonymous pages released by the destructor; Base is null when empty.
class HostPages {
public:
  // The host's access to the pages.
  enum class Access { None, Read, ReadWrite };

  HostPages() = default;
  ~HostPages();
  HostPages(HostPages &&Other) noexcept;
  HostPages &operator=(HostPages &&Other) noexcept;
  HostPages(const HostPages &) = delete;
  HostPages &operator=(const HostPages &) = delete;

  // Takes Size bytes (rounded up to pages), readable and writable, at exactly Base
  // (page-aligned); false, with nothing taken, when the process cannot spare that range or it
  // reaches into HOST_STACK_ZONE_BASE and above.
  bool TakeAt(uint32_t Base, uint32_t Size);
  // Takes Size bytes (rounded up to pages), readable and writable, at the lowest page-aligned
  // address from From (page-aligned) whose range is free and ends by Limit, else anywhere:
  // the same process asking the same things in the same order gets the same addresses on
  // every run. False, with nothing taken, when the host gives none.
  bool TakeFirstFree(uint32_t From, uint32_t Limit, uint32_t Size);
  // Takes Size bytes (rounded up to pages) with Given access wherever the host gives them;
  // false, with nothing taken, when it gives none. Pages taken before are released.
  bool TakeAnywhere(uint32_t Size, Access Given = Access::ReadWrite);
  // Makes the pages read-only for the host (the guest's view is set by its own mapping).
  void MakeReadOnly();

  uint8_t *Base() const { return static_cast<uint8_t *>(Pages); }
  uint32_t Address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Pages)); }
  size_t Size() const { return Bytes; }

private:
  void Release();
  void *Pages = nullptr;
  size_t Bytes = 0;
};

// Maps Size bytes (rounded up to pages) readable and writable as TakeFirstFree places them;
// null when the host gives none. The caller unmaps them (munmap, Size rounded up to pages).
void *MapFirstFree(uint32_t From, uint32_t Limit, uint32_t Size);

// Size rounded up to whole pages.
uint32_t PagesFor(uint64_t Size);

} // namespace kov::support

#endif
