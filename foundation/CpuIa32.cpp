// The CPU facade's firmware backend: one inline-assembly instruction per facility.
#include "foundation/Cpu.h"

VOID CpuReadIdtr(IA32_DESCRIPTOR *Idtr) { __asm__ __volatile__("sidt %0" : "=m"(*Idtr)); }

UINT64 CpuReadTimeStampCounter(VOID) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  // RDTSC returns its count in EDX:EAX; High 1 and Low 2 join to 0x100000002.
  return (static_cast<UINT64>(High) << 32) | Low;
}

UINT32 CpuReadPort32(UINT16 Port) {
  UINT32 Value;
  // A constant port below 256 can be encoded in the instruction; any other goes through DX.
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID CpuPause(VOID) { __asm__ __volatile__("pause" ::: "memory"); }

// The memory clobber keeps the compiler from moving memory accesses across the interrupt switch.
VOID CpuDisableInterrupts(VOID) { __asm__ __volatile__("cli" ::: "memory"); }

VOID CpuEnableInterrupts(VOID) { __asm__ __volatile__("sti" ::: "memory"); }

BOOLEAN CpuInterruptsEnabled(VOID) {
  UINT32 Flags;
  __asm__ __volatile__("pushfl\n\tpopl %0" : "=r"(Flags));
  return (Flags & 0x200u) != 0 ? TRUE : FALSE;
}
