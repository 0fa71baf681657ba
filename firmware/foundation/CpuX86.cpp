// The CPU facade's firmware backend: one inline-assembly statement per facility, for IA-32 (the
// PEI modules) and for X64 (the later-phase code: the HOB reader and the UEFI application), which
// differ only in the width of the flags and count registers. CpuReadIdtr is IA-32 only:
// IA32_DESCRIPTOR is the IA-32 form of the register (X64 stores 10 bytes), and nothing built for
// X64 finds a services table through it.
//
// The string moves leave EDI and ESI (RDI and RSI) past the bytes they moved, so the byte moves
// that follow the word moves, in the same assembly statement, continue where those stopped. Only
// CpuCopyDown sets the direction flag, and it clears it again in the same assembly statement: no
// code the compiler generates ever runs with it set.
#include "firmware/foundation/Cpu.h"

#if defined(__x86_64__)
#define KOV_READ_FLAGS "pushfq\n\tpopq %0"
#define KOV_BYTE_COUNT_TO_C(Operand) "movq " Operand ", %%rcx"
#else
#define KOV_READ_FLAGS "pushfl\n\tpopl %0"
#define KOV_BYTE_COUNT_TO_C(Operand) "movl " Operand ", %%ecx"
#endif

#if !defined(__x86_64__)
VOID CpuReadIdtr(IA32_DESCRIPTOR *Idtr) {
  __asm__ __volatile__("sidt %0" : "=m"(*Idtr));
}
#endif

UINT64 CpuReadTimeStampCounter(VOID) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return (static_cast<UINT64>(High) << 32) | Low;
}

UINT8 CpuReadPort8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT16 CpuReadPort16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT32 CpuReadPort32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID CpuWritePort8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}

VOID CpuWritePort16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port));
}

VOID CpuWritePort32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port));
}

VOID CpuPause(VOID) {
  __asm__ __volatile__("pause" ::: "memory");
}

VOID CpuDisableInterrupts(VOID) {
  __asm__ __volatile__("cli" ::: "memory");
}

VOID CpuEnableInterrupts(VOID) {
  __asm__ __volatile__("sti" ::: "memory");
}

BOOLEAN CpuInterruptsEnabled(VOID) {
  UINTN Flags;
  __asm__ __volatile__(KOV_READ_FLAGS : "=r"(Flags));
  return (Flags & 0x200u) != 0 ? TRUE : FALSE;
}

VOID CpuCopyUp(VOID *Destination, const VOID *Source, UINTN ByteCount) {
  UINTN Words = ByteCount / 4;
  __asm__ __volatile__("rep movsl\n\t" KOV_BYTE_COUNT_TO_C("%3") "\n\trep movsb"
                       : "+D"(Destination), "+S"(Source), "+&c"(Words)
                       : "r"(ByteCount % 4)
                       : "memory");
}

VOID CpuCopyDown(VOID *Destination, const VOID *Source, UINTN ByteCount) {
  UINT8 *Last = static_cast<UINT8 *>(Destination) + ByteCount - 1;
  const UINT8 *SourceLast = static_cast<const UINT8 *>(Source) + ByteCount - 1;
  __asm__ __volatile__("std\n\trep movsb\n\tcld"
                       : "+D"(Last), "+S"(SourceLast), "+c"(ByteCount)
                       :
                       : "memory", "cc");
}

VOID CpuZeroUp(VOID *Destination, UINTN ByteCount) {
  UINTN Words = ByteCount / 4;
  __asm__ __volatile__("rep stosl\n\t" KOV_BYTE_COUNT_TO_C("%2") "\n\trep stosb"
                       : "+D"(Destination), "+&c"(Words)
                       : "r"(ByteCount % 4), "a"(0)
                       : "memory");
}

BOOLEAN CpuWordsEqual(const VOID *Left, const VOID *Right, UINTN Count) {
  BOOLEAN Equal;
  __asm__ __volatile__("repe cmpsl"
                       : "=@ccz"(Equal), "+S"(Left), "+D"(Right), "+c"(Count)
                       :
                       : "memory");
  return Equal;
}

UINT32 CpuDivide64By32(UINT32 High, UINT32 Low, UINT32 Divisor, UINT32 *Remainder) {
  UINT32 Quotient;
  UINT32 Rest;
  __asm__ __volatile__("divl %4"
                       : "=a"(Quotient), "=d"(Rest)
                       : "a"(Low), "d"(High), "r"(Divisor)
                       : "cc");
  *Remainder = Rest;
  return Quotient;
}

UINT32 CpuHighestBit32(UINT32 Value) {
  UINT32 Index;
  __asm__("bsrl %1, %0" : "=r"(Index) : "r"(Value) : "cc");
  return Index;
}
