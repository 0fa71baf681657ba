// The image runner's own costs, in host time: what a guest store, a guest load, a call into
// the guest and a trap out of it take, measured on small hand-assembled functions. A figure,
// not a test: it shows where an image run's time goes (unicorn checks every guest store to
// RAM for self-modifying code, so stores cost far more than loads).
//
//   kov_runner_figures
#include "host/ia32/Ia32Machine.h"

#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

namespace {

using kov::host::HostCpuModel;
using kov::host::Ia32Machine;
using kov::host::TrapFrame;
using Code = std::vector<UINT8>;

struct QuietCpu : HostCpuModel {
  IA32_DESCRIPTOR ReadIdtr() override { return {0, 0}; }
  UINT64 ReadTimeStampCounter() override { return 0; }
  UINT32 ReadPort32(UINT16) override { return 0; }
  void Pause() override {}
  void DisableInterrupts() override {}
  void EnableInterrupts() override {}
  bool InterruptsEnabled() override { return true; }
};

// Copy(destination, source, words): rep movsl.
const Code COPY = {
    0x57,                   // push %edi
    0x56,                   // push %esi
    0x8B, 0x7C, 0x24, 0x0C, // mov 12(%esp),%edi
    0x8B, 0x74, 0x24, 0x10, // mov 16(%esp),%esi
    0x8B, 0x4C, 0x24, 0x14, // mov 20(%esp),%ecx
    0xF3, 0xA5,             // rep movsl
    0x5E,                   // pop %esi
    0x5F,                   // pop %edi
    0xC3,                   // ret
};
// Stores(words, blocks) and Loads(words, blocks): 16 stores (loads) of one word per loop
// iteration, so the cost of the loop's translated block is shared by 16 accesses.
Code Unrolled(bool Store) {
  Code Made = {
      0x57,                   // push %edi
      0x8B, 0x7C, 0x24, 0x08, // mov 8(%esp),%edi
      0x8B, 0x4C, 0x24, 0x0C, // mov 12(%esp),%ecx
  };
  const size_t Loop = Made.size();
  for (UINT8 Offset = 0; Offset < 64; Offset += 4) {
    // mov %eax,Offset(%edi) or add Offset(%edi),%eax
    Made.insert(Made.end(), {static_cast<UINT8>(Store ? 0x89 : 0x03), 0x47, Offset});
  }
  Made.insert(Made.end(), {0x83, 0xC7, 0x40, 0x49, 0x75}); // add $64,%edi; dec %ecx; jnz
  Made.push_back(static_cast<UINT8>(Loop - (Made.size() + 1)));
  Made.insert(Made.end(), {0x5F, 0xC3}); // pop %edi; ret
  return Made;
}
const Code STORES = Unrolled(true);
const Code LOADS = Unrolled(false);
const Code RETURN = {0xC3};
// CallTrap(trap): calls the trap with no arguments.
const Code CALL_TRAP = {0xFF, 0x54, 0x24, 0x04, 0xC3}; // call *4(%esp); ret

UINT32 Address(const void *Pointer) {
  return static_cast<UINT32>(reinterpret_cast<UINTN>(Pointer));
}

template <typename Body>
double NanosecondsPer(double Count, unsigned Repeats, Body &&Run) {
  double Best = 0;
  for (unsigned Round = 0; Round < Repeats; Round++) {
    const auto Start = std::chrono::steady_clock::now();
    Run();
    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    if (Round == 0 || Seconds < Best) {
      Best = Seconds;
    }
  }
  return Best * 1e9 / Count;
}

int Figures() {
  void *CodeMemory =
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  constexpr UINT32 DATA_BYTES = 256 * 1024;
  void *Data =
      mmap(nullptr, DATA_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (CodeMemory == MAP_FAILED || Data == MAP_FAILED) {
    std::fprintf(stderr, "kov_runner_figures: out of memory\n");
    return 1;
  }
  UINT8 *Bytes = static_cast<UINT8 *>(CodeMemory);
  std::memset(Bytes, 0xCC, 4096);
  const Code *Functions[] = {&COPY, &STORES, &LOADS, &RETURN, &CALL_TRAP};
  UINT32 At[5];
  for (unsigned Index = 0; Index < 5; Index++) {
    std::memcpy(Bytes + 128 * Index, Functions[Index]->data(), Functions[Index]->size());
    At[Index] = Address(Bytes + 128 * Index);
  }
  mprotect(CodeMemory, 4096, PROT_READ);

  QuietCpu Cpu;
  Ia32Machine Machine(Cpu);
  Machine.MapCode(Address(CodeMemory), 4096, "figures code");
  Machine.MapData(Address(Data), DATA_BYTES, true, "figures data");
  const UINT32 Trap = Machine.AddTrap("Nothing", [](const TrapFrame &) { return 0u; });

  const UINT32 Half = DATA_BYTES / 2;
  const UINT32 Words = Half / 4;
  const double Store = NanosecondsPer(Words, 5, [&] {
    Machine.Call(At[0], {Address(Data), Address(Data) + Half, Words}, "Copy");
  });
  const double Stores = NanosecondsPer(Words, 5, [&] {
    Machine.Call(At[1], {Address(Data), Words / 16}, "Stores");
  });
  const double Loads = NanosecondsPer(Words, 5, [&] {
    Machine.Call(At[2], {Address(Data), Words / 16}, "Loads");
  });
  constexpr unsigned CALLS = 2000;
  const double Call = NanosecondsPer(CALLS, 5, [&] {
    for (unsigned Index = 0; Index < CALLS; Index++) {
      Machine.Call(At[3], {}, "Return");
    }
  });
  const double TrapCall = NanosecondsPer(CALLS, 5, [&] {
    for (unsigned Index = 0; Index < CALLS; Index++) {
      Machine.Call(At[4], {Trap}, "CallTrap");
    }
  });

  std::printf("image runner, host time (best of 5):\n");
  std::printf("  guest store of a word:                %8.1f ns\n", Stores);
  std::printf("  guest load of a word:                 %8.1f ns\n", Loads);
  std::printf("  guest copy (rep movsl), per word:     %8.1f ns\n", Store);
  std::printf("  call into the guest (RET only):       %8.2f us\n", Call / 1000);
  std::printf("  call with one trap out and back:      %8.2f us\n", TrapCall / 1000);
  munmap(Data, DATA_BYTES);
  munmap(CodeMemory, 4096);
  return 0;
}

} // namespace

int main() {
  try {
    return Figures();
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "kov_runner_figures: %s\n", Error.what());
    return 1;
  }
}
