// The facade's host backend: the platform facilities (IDTR, time-stamp counter, port input and
// output, PAUSE, interrupt flag) go to the installed HostCpuModel; the string moves, the
// division and the bit scan are computed here in portable code, in the order of steps the
// facade states, and need no model.
#include "firmware/foundation/Cpu.h"
#include "host/cpu/HostCpuModel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kov::host {
namespace {
HostCpuModel *ActiveModel = nullptr;

HostCpuModel &Model(const char *Facility) {
  if (ActiveModel == nullptr) {
    std::fprintf(stderr, "CPU facade: %s called with no host CPU model installed\n", Facility);
    std::abort();
  }
  return *ActiveModel;
}
} // namespace

HostCpuModel *SetHostCpuModel(HostCpuModel *NewModel) {
  HostCpuModel *Previous = ActiveModel;
  ActiveModel = NewModel;
  return Previous;
}

HostCpuModel *GetHostCpuModel() { return ActiveModel; }

UINT32 HostCpuModel::ReadPort(UINT16 Port, UINT32 Width) {
  const UINT32 Value = ReadPort32(Port);
  return Width == 8 ? (Value & 0xFFu) : Width == 16 ? (Value & 0xFFFFu) : Value;
}

void HostCpuModel::WritePort(UINT16 Port, UINT32 Width, UINT32 Value) {
  char Message[128];
  std::snprintf(Message, sizeof(Message),
                "output of 0x%X (%u bytes) to port 0x%04X, which the platform does not model",
                Value, Width / 8, Port);
  throw std::runtime_error(Message);
}

} // namespace kov::host

using kov::host::Model;

// Field by field: a copy of the packed 6-byte struct is a memcpy call, which AddressSanitizer
// serves through its checked memcpy, and the module reads the register on every service call.
VOID CpuReadIdtr(IA32_DESCRIPTOR *Idtr) {
  const IA32_DESCRIPTOR Read = Model("SIDT").ReadIdtr();
  Idtr->Limit = Read.Limit;
  Idtr->Base = Read.Base;
}
UINT64 CpuReadTimeStampCounter(VOID) { return Model("RDTSC").ReadTimeStampCounter(); }
UINT8 CpuReadPort8(UINT16 Port) { return static_cast<UINT8>(Model("IN").ReadPort(Port, 8)); }
UINT16 CpuReadPort16(UINT16 Port) { return static_cast<UINT16>(Model("IN").ReadPort(Port, 16)); }
UINT32 CpuReadPort32(UINT16 Port) { return Model("IN").ReadPort32(Port); }
VOID CpuWritePort8(UINT16 Port, UINT8 Value) { Model("OUT").WritePort(Port, 8, Value); }
VOID CpuWritePort16(UINT16 Port, UINT16 Value) { Model("OUT").WritePort(Port, 16, Value); }
VOID CpuWritePort32(UINT16 Port, UINT32 Value) { Model("OUT").WritePort(Port, 32, Value); }
VOID CpuPause(VOID) { Model("PAUSE").Pause(); }
VOID CpuDisableInterrupts(VOID) { Model("CLI").DisableInterrupts(); }
VOID CpuEnableInterrupts(VOID) { Model("STI").EnableInterrupts(); }
BOOLEAN CpuInterruptsEnabled(VOID) { return Model("PUSHFD").InterruptsEnabled() ? TRUE : FALSE; }

// Word moves go through memcpy: the module's buffers have no alignment guarantee.
VOID CpuCopyUp(VOID *Destination, const VOID *Source, UINTN ByteCount) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  // Unless the destination starts inside the source, an ascending copy leaves what memmove
  // leaves; only that overlap (which repeats the source's first bytes) needs the steps.
  // Disjoint ranges (every copy of a blob) go through memcpy, which AddressSanitizer serves
  // at its full speed; its memmove moves byte by byte.
  if (To + ByteCount <= From || From + ByteCount <= To) {
    std::memcpy(To, From, ByteCount);
    return;
  }
  if (To <= From) {
    std::memmove(To, From, ByteCount);
    return;
  }
  for (UINTN Words = ByteCount / 4; Words > 0; Words--, To += 4, From += 4) {
    UINT32 Word;
    std::memcpy(&Word, From, 4);
    std::memcpy(To, &Word, 4);
  }
  for (UINTN Rest = ByteCount % 4; Rest > 0; Rest--) {
    *To++ = *From++;
  }
}

VOID CpuCopyDown(VOID *Destination, const VOID *Source, UINTN ByteCount) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  for (UINTN Index = ByteCount; Index > 0; Index--) {
    To[Index - 1] = From[Index - 1];
  }
}

VOID CpuZeroUp(VOID *Destination, UINTN ByteCount) { std::memset(Destination, 0, ByteCount); }

BOOLEAN CpuWordsEqual(const VOID *Left, const VOID *Right, UINTN Count) {
  const UINT8 *L = static_cast<const UINT8 *>(Left);
  const UINT8 *R = static_cast<const UINT8 *>(Right);
  for (; Count > 0; Count--, L += 4, R += 4) {
    UINT32 LeftWord;
    UINT32 RightWord;
    std::memcpy(&LeftWord, L, 4);
    std::memcpy(&RightWord, R, 4);
    if (LeftWord != RightWord) {
      return FALSE;
    }
  }
  return TRUE;
}

UINT32 CpuDivide64By32(UINT32 High, UINT32 Low, UINT32 Divisor, UINT32 *Remainder) {
  if (High >= Divisor) {
    // The processor raises a divide error here; the host stops as loudly.
    std::fprintf(stderr, "CPU facade: DIV of 0x%08X%08X by 0x%08X overflows 32 bits\n", High, Low,
                 Divisor);
    std::abort();
  }
  const UINT64 Dividend = (static_cast<UINT64>(High) << 32) | Low;
  *Remainder = static_cast<UINT32>(Dividend % Divisor);
  return static_cast<UINT32>(Dividend / Divisor);
}

UINT32 CpuHighestBit32(UINT32 Value) {
  if (Value == 0) {
    std::fprintf(stderr, "CPU facade: BSR of 0, whose result the processor leaves undefined\n");
    std::abort();
  }
  UINT32 Index = 31;
  while ((Value >> Index) == 0) {
    Index--;
  }
  return Index;
}
