// The guest processor against small hand-assembled functions: the cdecl convention both ways,
// traps and nested calls, host buffers reaching the guest, the platform facilities, figures,
// and every kind of guest fault ending the call with a clear error instead of a hang or a
// crash.
#include "host/ia32/Ia32Machine.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using kov::host::GuestFault;
using kov::host::HostCpuModel;
using kov::host::Ia32Machine;
using kov::host::TrapFrame;
using Code = std::vector<UINT8>;

// The platform model the guest's facilities must reach: fixed answers, counted events.
struct RecordingCpu : HostCpuModel {
  UINT64 Tsc = 0x1122334455667788ull;
  bool InterruptFlag = true;
  unsigned PortReads = 0;
  unsigned Pauses = 0;
  unsigned Clis = 0;
  unsigned Stis = 0;
  std::string Trace;

  IA32_DESCRIPTOR ReadIdtr() override { return {0x7FF, 0x12345678}; }
  UINT64 ReadTimeStampCounter() override {
    Trace += 'T';
    return Tsc++;
  }
  UINT32 ReadPort32(UINT16 Port) override {
    Trace += 'R';
    PortReads++;
    return 0xAB000000u | Port;
  }
  void Pause() override {
    Trace += 'P';
    Pauses++;
  }
  void DisableInterrupts() override {
    Trace += 'C';
    Clis++;
    InterruptFlag = false;
  }
  void EnableInterrupts() override {
    Trace += 'S';
    Stis++;
    InterruptFlag = true;
  }
  bool InterruptsEnabled() override { return InterruptFlag; }
};

// ---- The functions, as assembled by GNU as --32 ----------------------------------------------

// Combine(a, b, c) = a - b + 2 * c
const Code COMBINE = {
    0x8B, 0x44, 0x24, 0x04, // mov 4(%esp),%eax
    0x2B, 0x44, 0x24, 0x08, // sub 8(%esp),%eax
    0x03, 0x44, 0x24, 0x0C, // add 12(%esp),%eax
    0x03, 0x44, 0x24, 0x0C, // add 12(%esp),%eax
    0xC3,                   // ret
};

// CallTrap(trap, x) = trap(x, x + 1, 7) + 0x1234, the 0x1234 kept in EBX and ESI across the
// call (callee-saved registers of the caller must survive a trap and the calls nested in it).
const Code CALL_TRAP = {
    0x53,                         // push %ebx
    0x56,                         // push %esi
    0xBB, 0x00, 0x10, 0x00, 0x00, // mov $0x1000,%ebx
    0xBE, 0x34, 0x02, 0x00, 0x00, // mov $0x234,%esi
    0x8B, 0x44, 0x24, 0x10,       // mov 16(%esp),%eax
    0x8D, 0x48, 0x01,             // lea 1(%eax),%ecx
    0x6A, 0x07,                   // push $7
    0x51,                         // push %ecx
    0x50,                         // push %eax
    0xFF, 0x54, 0x24, 0x18,       // call *24(%esp)
    0x83, 0xC4, 0x0C,             // add $12,%esp
    0x01, 0xD8,                   // add %ebx,%eax
    0x01, 0xF0,                   // add %esi,%eax
    0x5E,                         // pop %esi
    0x5B,                         // pop %ebx
    0xC3,                         // ret
};

// Store(pointer, value): returns *pointer, then stores value there.
const Code STORE = {
    0x8B, 0x4C, 0x24, 0x04, // mov 4(%esp),%ecx
    0x8B, 0x01,             // mov (%ecx),%eax
    0x8B, 0x54, 0x24, 0x08, // mov 8(%esp),%edx
    0x89, 0x11,             // mov %edx,(%ecx)
    0xC3,                   // ret
};

// Facilities(out): RDTSC to out[0..1], IN from 0x508 to out[2], two PAUSEs, CLI, EFLAGS to
// out[3], STI, EFLAGS to out[4], SIDT to out + 20.
const Code FACILITIES = {
    0x8B, 0x4C, 0x24, 0x04,       // mov 4(%esp),%ecx
    0x0F, 0x31,                   // rdtsc
    0x89, 0x01,                   // mov %eax,(%ecx)
    0x89, 0x51, 0x04,             // mov %edx,4(%ecx)
    0xBA, 0x08, 0x05, 0x00, 0x00, // mov $0x508,%edx
    0xED,                         // in (%dx),%eax
    0x89, 0x41, 0x08,             // mov %eax,8(%ecx)
    0xF3, 0x90,                   // pause
    0xF3, 0x90,                   // pause
    0xFA,                         // cli
    0x9C,                         // pushf
    0x58,                         // pop %eax
    0x89, 0x41, 0x0C,             // mov %eax,12(%ecx)
    0xFB,                         // sti
    0x9C,                         // pushf
    0x58,                         // pop %eax
    0x89, 0x41, 0x10,             // mov %eax,16(%ecx)
    0x0F, 0x01, 0x49, 0x14,       // sidtl 20(%ecx)
    0xC3,                         // ret
};

const Code READ_FLAGS = {0x9C, 0x58, 0xC3}; // pushf; pop %eax; ret

// Twelve instructions: mov $10,%ecx; ten times loop; ret.
const Code LOOP = {0xB9, 0x0A, 0x00, 0x00, 0x00, 0xE2, 0xFE, 0xC3};

// cli; nop; nop; sti; ret: three instructions run with the interrupt flag clear.
const Code INTERRUPTS_OFF = {0xFA, 0x90, 0x90, 0xFB, 0xC3};

// Writes a word 256 bytes below its return address.
const Code USE_STACK = {
    0x81, 0xEC, 0x00, 0x01, 0x00, 0x00,       // sub $256,%esp
    0xC7, 0x04, 0x24, 0x00, 0x00, 0x00, 0x00, // movl $0,(%esp)
    0x81, 0xC4, 0x00, 0x01, 0x00, 0x00,       // add $256,%esp
    0xC3,                                     // ret
};

// Writes a word 0x5000 bytes below its return address, below the stack's top 8 KiB, and
// returns what it finds there.
const Code USE_DEEP_STACK = {
    0x81, 0xEC, 0x00, 0x50, 0x00, 0x00,       // sub $0x5000,%esp
    0x8B, 0x04, 0x24,                         // mov (%esp),%eax
    0xC7, 0x04, 0x24, 0x00, 0x00, 0x00, 0x00, // movl $0,(%esp)
    0x81, 0xC4, 0x00, 0x50, 0x00, 0x00,       // add $0x5000,%esp
    0xC3,                                     // ret
};

// RepMove(to, from, words): rep movsl; returns how far EDI and ESI moved, plus the ECX left
// times 65536.
const Code REP_MOVE = {
    0x56,                   // push %esi
    0x57,                   // push %edi
    0x8B, 0x7C, 0x24, 0x0C, // mov 12(%esp),%edi
    0x8B, 0x74, 0x24, 0x10, // mov 16(%esp),%esi
    0x8B, 0x4C, 0x24, 0x14, // mov 20(%esp),%ecx
    0xF3, 0xA5,             // rep movsl
    0x89, 0xF8,             // mov %edi,%eax
    0x2B, 0x44, 0x24, 0x0C, // sub 12(%esp),%eax
    0x01, 0xF0,             // add %esi,%eax
    0x2B, 0x44, 0x24, 0x10, // sub 16(%esp),%eax
    0xC1, 0xE1, 0x10,       // shl $16,%ecx
    0x01, 0xC8,             // add %ecx,%eax
    0x5F,                   // pop %edi
    0x5E,                   // pop %esi
    0xC3,                   // ret
};

// RepFill(to, value, words): rep stosl; returns how far EDI moved, plus the ECX left times
// 65536.
const Code REP_FILL = {
    0x57,                   // push %edi
    0x8B, 0x7C, 0x24, 0x08, // mov 8(%esp),%edi
    0x8B, 0x44, 0x24, 0x0C, // mov 12(%esp),%eax
    0x8B, 0x4C, 0x24, 0x10, // mov 16(%esp),%ecx
    0xF3, 0xAB,             // rep stosl
    0x89, 0xF8,             // mov %edi,%eax
    0x2B, 0x44, 0x24, 0x08, // sub 8(%esp),%eax
    0xC1, 0xE1, 0x10,       // shl $16,%ecx
    0x01, 0xC8,             // add %ecx,%eax
    0x5F,                   // pop %edi
    0xC3,                   // ret
};

// ---- Faulty functions -----------------------------------------------------------------------
const Code WRITE_SELF = {
    0xE8, 0x00, 0x00, 0x00, 0x00,       // call 1f
    0x58,                               // 1: pop %eax
    0xC7, 0x00, 0x00, 0x00, 0x00, 0x00, // movl $0,(%eax)
    0xC3,                               // ret
};
const Code READ_LOW = {0xA1, 0x00, 0x01, 0x00, 0x00, 0xC3}; // mov 0x100,%eax; ret
const Code CALL_NULL = {0x31, 0xC0, 0xFF, 0xD0, 0xC3};      // xor %eax,%eax; call *%eax; ret
const Code INVALID = {0x0F, 0x0B};                          // ud2
const Code BREAKPOINT = {0xCC, 0xC3};                       // int3; ret
const Code FOREVER = {0xEB, 0xFE};                          // 1: jmp 1b
const Code LEAVE_CLI = {0xFA, 0xC3};                        // cli; ret
const Code CLOBBER = {0xBB, 0x00, 0x00, 0x00, 0x00, 0xC3};  // mov $0,%ebx; ret
const Code STDCALL = {0xC2, 0x04, 0x00};                    // ret $4
const Code RECURSE = {0xE8, 0xFB, 0xFF, 0xFF, 0xFF, 0xC3};  // 1: call 1b; ret
const Code POPF_OFF = {
    0x9C,                                     // pushf
    0x81, 0x24, 0x24, 0xFF, 0xFD, 0xFF, 0xFF, // andl $~0x200,(%esp)
    0x9D,                                     // popf
    0xC3,                                     // ret
};
const Code PORT_OUT = {0x66, 0xBA, 0x80, 0x00, 0xEE, 0xC3}; // mov $0x80,%dx; out %al,%dx; ret
const Code HALT = {0xF4, 0xC3};                             // hlt; ret
const Code EXECUTE_STACK = {0xFF, 0xD4, 0xC3};              // call *%esp; ret
const Code LEAVE_STD = {0xFD, 0xC3};                        // std; ret
// std; call *4(%esp) (the trap given as argument); cld; ret
const Code STD_CALL = {0xFD, 0xFF, 0x54, 0x24, 0x04, 0xFC, 0xC3};

// One page of guest code in host memory, mapped read+execute; each function has its own slot.
class CodePage {
public:
  static constexpr UINT32 SLOT = 64;

  explicit CodePage(const std::vector<const Code *> &Functions) {
    Page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::memset(Page, 0xCC, 4096);
    for (size_t Index = 0; Index < Functions.size(); Index++) {
      std::memcpy(static_cast<UINT8 *>(Page) + SLOT * Index, Functions[Index]->data(),
                  Functions[Index]->size());
      Slots[Functions[Index]] = Base() + static_cast<UINT32>(SLOT * Index);
    }
    mprotect(Page, 4096, PROT_READ);
  }
  ~CodePage() { munmap(Page, 4096); }
  UINT32 Base() const { return static_cast<UINT32>(reinterpret_cast<UINTN>(Page)); }
  UINT32 operator[](const Code &Function) const { return Slots.at(&Function); }

private:
  void *Page;
  std::map<const Code *, UINT32> Slots;
};

const std::vector<const Code *> ALL_FUNCTIONS = {
    &COMBINE,        &CALL_TRAP, &STORE,      &FACILITIES,    &READ_FLAGS, &LOOP,
    &INTERRUPTS_OFF, &USE_STACK, &WRITE_SELF, &READ_LOW,      &CALL_NULL,  &INVALID,
    &BREAKPOINT,     &FOREVER,   &LEAVE_CLI,  &CLOBBER,       &STDCALL,    &RECURSE,
    &POPF_OFF,       &PORT_OUT,  &HALT,       &EXECUTE_STACK, &LEAVE_STD,  &STD_CALL,
    &USE_DEEP_STACK, &REP_MOVE,  &REP_FILL,
};

UINT32 Address(const void *Pointer) {
  return static_cast<UINT32>(reinterpret_cast<UINTN>(Pointer));
}

class Ia32MachineTest : public ::testing::Test {
protected:
  Ia32MachineTest() : Functions(ALL_FUNCTIONS), Machine(Cpu) {
    Machine.MapCode(Functions.Base(), 4096, "test code");
    Machine.SetIdtr(Cpu.ReadIdtr());
    Machine.SetInstructionBudget(100000); // a runaway guest ends quickly
  }

  // Expects Function to fault with a message holding Expected, then the machine to be usable.
  void ExpectFault(const Code &Function, const std::vector<UINT32> &Arguments,
                   const std::string &Expected) {
    try {
      Machine.Call(Functions[Function], Arguments, "the faulty function");
      ADD_FAILURE() << "no fault; expected: " << Expected;
    } catch (const GuestFault &Fault) {
      EXPECT_NE(std::string(Fault.what()).find(Expected), std::string::npos) << Fault.what();
      EXPECT_NE(std::string(Fault.what()).find("in the faulty function"), std::string::npos)
          << Fault.what();
      EXPECT_NE(std::string(Fault.what()).find("EIP 0x"), std::string::npos) << Fault.what();
    }
    EXPECT_EQ(Machine.Depth(), 0u);
    EXPECT_EQ(Machine.OnDemandPages(), 0u);
    Cpu.InterruptFlag = true;
    EXPECT_EQ(Machine.Call(Functions[COMBINE], {10, 3, 1}, "a sound call"), 9u);
  }

  RecordingCpu Cpu;
  CodePage Functions;
  Ia32Machine Machine;
};

// ---- Calls and traps -----------------------------------------------------------------------

TEST_F(Ia32MachineTest, Call_CdeclArguments_PassedInOrderAndEaxReturned) {
  EXPECT_EQ(Machine.Call(Functions[COMBINE], {100, 30, 5}, "Combine"), 80u);
  EXPECT_EQ(Machine.Call(Functions[COMBINE], {0, 1, 0}, "Combine"), 0xFFFFFFFFu);
  EXPECT_EQ(Machine.Depth(), 0u);
}

TEST_F(Ia32MachineTest, Trap_CalledByGuest_SeesArgumentsAndReturnsIntoEax) {
  std::vector<UINT32> Seen;
  UINT32 ReturnAddress = 0;
  const UINT32 Trap = Machine.AddTrap("Sum", [&](const TrapFrame &Frame) {
    Seen = {Frame.Argument(0), Frame.Argument(1), Frame.Argument(2)};
    ReturnAddress = Frame.ReturnAddress();
    return Frame.Argument(0) + Frame.Argument(1) + Frame.Argument(2);
  });
  EXPECT_EQ(Machine.Call(Functions[CALL_TRAP], {Trap, 40}, "CallTrap"), 40u + 41 + 7 + 0x1234);
  EXPECT_EQ(Seen, (std::vector<UINT32>{40, 41, 7}));
  EXPECT_TRUE(Machine.InCode(ReturnAddress));
}

// A trap whose handler calls the guest, whose callee calls a trap that calls the guest again:
// every level gets its own arguments and result, and each suspended guest keeps its registers.
TEST_F(Ia32MachineTest, Call_NestedInTraps_EveryLevelResumesIntact) {
  std::vector<unsigned> Depths;
  const UINT32 Inner = Machine.AddTrap("Inner", [&](const TrapFrame &Frame) {
    Depths.push_back(Machine.Depth());
    return Machine.Call(Functions[COMBINE], {Frame.Argument(0), Frame.Argument(1), 1000},
                        "Combine inside Inner");
  });
  const UINT32 Outer = Machine.AddTrap("Outer", [&](const TrapFrame &Frame) {
    Depths.push_back(Machine.Depth());
    // CallTrap(Inner, x) = Combine(x, x + 1, 1000) + 0x1234 = 1999 + 0x1234
    return Machine.Call(Functions[CALL_TRAP], {Inner, Frame.Argument(0) * 2}, "CallTrap") +
           Frame.Argument(2);
  });
  const UINT32 Result = Machine.Call(Functions[CALL_TRAP], {Outer, 5}, "the outermost call");
  // Outer(5, 6, 7) = CallTrap(Inner, 10) + 7; the outermost adds 0x1234 again.
  EXPECT_EQ(Result, 1999u + 0x1234 + 7 + 0x1234);
  EXPECT_EQ(Depths, (std::vector<unsigned>{1, 2}));
  EXPECT_EQ(Machine.Depth(), 0u);
}

TEST_F(Ia32MachineTest, Trap_HandlerThrows_ExceptionReachesOutermostCallerUnwound) {
  const UINT32 Failing = Machine.AddTrap("Failing", [&](const TrapFrame &) -> UINT32 {
    throw std::runtime_error("host service failed");
  });
  const UINT32 Outer = Machine.AddTrap("Outer", [&](const TrapFrame &) {
    return Machine.Call(Functions[CALL_TRAP], {Failing, 1}, "the inner call");
  });
  EXPECT_THROW(Machine.Call(Functions[CALL_TRAP], {Outer, 1}, "the outer call"),
               std::runtime_error);
  EXPECT_EQ(Machine.Depth(), 0u);
  EXPECT_EQ(Machine.Call(Functions[COMBINE], {1, 1, 1}, "a sound call"), 2u);
}

// ---- Host memory reaching the guest ---------------------------------------------------------

TEST_F(Ia32MachineTest, Call_HostStackAndHeapBuffers_ReadAndWrittenInPlace) {
  UINT32 OnStack = 0x11111111;
  auto OnHeap = std::make_unique<UINT32>(0x22222222);
  std::vector<UINT32> LargeHeap(100000, 0x33333333);

  EXPECT_EQ(Machine.Call(Functions[STORE], {Address(&OnStack), 0xAAAA}, "Store"), 0x11111111u);
  EXPECT_EQ(OnStack, 0xAAAAu);
  EXPECT_EQ(Machine.Call(Functions[STORE], {Address(OnHeap.get()), 0xBBBB}, "Store"), 0x22222222u);
  EXPECT_EQ(*OnHeap, 0xBBBBu);
  UINT32 *Far = &LargeHeap[99999];
  EXPECT_EQ(Machine.Call(Functions[STORE], {Address(Far), 0xCCCC}, "Store"), 0x33333333u);
  EXPECT_EQ(*Far, 0xCCCCu);
  // The pages were lent for the call only: the host may free its buffers afterwards.
  EXPECT_EQ(Machine.OnDemandPages(), 0u);
}

TEST_F(Ia32MachineTest, Call_AccessStraddlingTwoHostPages_BothLent) {
  UINT8 *Pages = static_cast<UINT8 *>(
      mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(Pages, MAP_FAILED);
  std::memset(Pages, 0x11, 8192);
  Machine.Call(Functions[STORE], {Address(Pages + 4094), 0xA1B2C3D4u}, "Store");
  const UINT8 Expected[] = {0x11, 0xD4, 0xC3, 0xB2, 0xA1, 0x11};
  EXPECT_EQ(std::memcmp(Pages + 4093, Expected, sizeof(Expected)), 0);
  munmap(Pages, 8192);
}

TEST_F(Ia32MachineTest, Call_HostPagesTouched_LentDuringTheOutermostCallOnly) {
  UINT32 Buffer = 0;
  unsigned PagesDuringCall = 0;
  const UINT32 Probe = Machine.AddTrap("Probe", [&](const TrapFrame &) {
    Machine.Call(Functions[STORE], {Address(&Buffer), 5}, "Store");
    PagesDuringCall = Machine.OnDemandPages();
    return 0u;
  });
  Machine.Call(Functions[CALL_TRAP], {Probe, 0}, "CallTrap");
  EXPECT_GE(PagesDuringCall, 1u);
  EXPECT_EQ(Machine.OnDemandPages(), 0u);
  EXPECT_EQ(Buffer, 5u);
}

// Code mapped while data regions and lent pages are mapped (from a trap, inside a call) is
// put in front of them: every region keeps its contents and its access, before and after.
TEST_F(Ia32MachineTest, MapCode_AfterDataAndInsideACall_EveryRegionKeepsItsAccess) {
  UINT8 *Pages = static_cast<UINT8 *>(
      mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(Pages, MAP_FAILED);
  UINT32 *Writable = reinterpret_cast<UINT32 *>(Pages);
  UINT32 *ReadOnly = reinterpret_cast<UINT32 *>(Pages + 4096);
  *Writable = 0x1111;
  *ReadOnly = 0x2222;
  Machine.MapData(Address(Writable), 4096, true, "writable data");
  Machine.MapData(Address(ReadOnly), 4096, false, "read-only data");
  UINT32 Lent = 0x3333;
  CodePage Later({&COMBINE, &STORE});
  const UINT32 MapLater = Machine.AddTrap("MapLater", [&](const TrapFrame &) {
    Machine.MapCode(Later.Base(), 4096, "later code");
    EXPECT_GE(Machine.OnDemandPages(), 1u);
    EXPECT_EQ(Machine.Call(Later[STORE], {Address(&Lent), 0x4444}, "Store"), 0x5555u);
    EXPECT_EQ(Machine.Call(Later[STORE], {Address(Writable), 0x6666}, "Store"), 0x1111u);
    return Machine.Call(Later[COMBINE], {1, 2, 3}, "Combine");
  });
  const UINT32 TouchThenMap = Machine.AddTrap("TouchThenMap", [&](const TrapFrame &Frame) {
    Machine.Call(Functions[STORE], {Address(&Lent), 0x5555}, "Store");
    return Machine.Call(Functions[CALL_TRAP], {Frame.Argument(0), 0}, "CallTrap");
  });
  EXPECT_EQ(Machine.Call(Functions[CALL_TRAP], {TouchThenMap, MapLater}, "CallTrap"),
            5u + 0x1234 + 0x1234);
  EXPECT_EQ(Lent, 0x4444u);
  EXPECT_EQ(*Writable, 0x6666u);
  EXPECT_EQ(Machine.OnDemandPages(), 0u);
  EXPECT_TRUE(Machine.InCode(Later.Base()));
  EXPECT_FALSE(Machine.GuestCanAccess(Later.Base(), 4, true));
  EXPECT_TRUE(Machine.GuestCanAccess(Address(ReadOnly), 4, false));
  EXPECT_FALSE(Machine.GuestCanAccess(Address(ReadOnly), 4, true));

  EXPECT_EQ(Machine.Call(Later[STORE], {Address(Writable), 0x7777}, "Store"), 0x6666u);
  ExpectFault(STORE, {Address(ReadOnly), 0}, "write of 4 bytes to read-only memory at 0x");
  ExpectFault(STORE, {Later.Base(), 0}, "write of 4 bytes into code at 0x");
  EXPECT_EQ(*ReadOnly, 0x2222u);
  munmap(Pages, 2 * 4096);
}

// REP MOVSD and REP STOSD between mapped data pages are done by the host at once; anywhere
// else (memory lent on first touch, a destination inside the source above it, read-only
// memory) the emulator repeats them. Either way the bytes, the registers and the instruction
// count are the processor's.
TEST_F(Ia32MachineTest, RepeatedWords_HostOrEmulator_SameBytesRegistersAndCount) {
  constexpr UINT32 HALF = 4 * 4096;
  UINT8 *Data = static_cast<UINT8 *>(
      mmap(nullptr, 3 * HALF, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(Data, MAP_FAILED);
  UINT8 *ReadOnly = Data + 2 * HALF;
  Machine.MapData(Address(Data), 2 * HALF, true, "data");
  Machine.MapData(Address(ReadOnly), HALF, false, "read-only data");
  std::vector<UINT8> Lent(HALF); // host memory the guest has not touched yet
  auto Pattern = [&] {
    for (UINT32 Index = 0; Index < 2 * HALF; Index++) {
      Data[Index] = static_cast<UINT8>(Index * 7 + 1);
    }
    std::memset(Lent.data(), 0x5A, Lent.size());
  };
  // Word after word, upwards, each read before it is written: what the processor does.
  auto Reference = [](UINT8 *To, const UINT8 *From, UINT32 Words) {
    for (UINT32 Word = 0; Word < Words; Word++) {
      UINT8 Bytes[4];
      std::memcpy(Bytes, From + 4 * Word, 4);
      std::memcpy(To + 4 * Word, Bytes, 4);
    }
  };

  struct CASE {
    const char *Name;
    UINT8 *To;
    UINT8 *From;
    UINT32 Words;
  };
  const CASE Cases[] = {
      {"between pages of data", Data + HALF, Data, 1000},
      {"unaligned", Data + HALF + 1, Data + 3, 999},
      {"down over the source", Data, Data + 8, 1000},
      // Four bytes up: the destination stays inside the rest of the source to the last word.
      {"up into the source (the emulator)", Data + 4, Data, 1000},
      // Lent on first touch: the emulator, until the rest lies in pages it has mapped.
      {"into lent memory", Lent.data(), Data, 1000},
      {"out of lent memory", Data, Lent.data(), 1000},
      {"one word", Data + HALF, Data, 1},
      {"no word", Data + HALF, Data, 0},
  };
  std::map<UINT32, UINT64> InstructionsFor; // by word count: the same whoever moves them
  for (const CASE &Each : Cases) {
    SCOPED_TRACE(Each.Name);
    Pattern();
    std::vector<UINT8> WantData(Data, Data + 2 * HALF);
    std::vector<UINT8> WantLent = Lent;
    auto Mirror = [&](UINT8 *Pointer) {
      return Pointer >= Data && Pointer < Data + 2 * HALF
                 ? WantData.data() + (Pointer - Data)
                 : WantLent.data() + (Pointer - Lent.data());
    };
    Reference(Mirror(Each.To), Mirror(Each.From), Each.Words);
    EXPECT_EQ(Machine.Call(Functions[REP_MOVE], {Address(Each.To), Address(Each.From), Each.Words},
                           "RepMove"),
              8 * Each.Words);
    EXPECT_EQ(std::memcmp(Data, WantData.data(), 2 * HALF), 0);
    EXPECT_EQ(Lent, WantLent);
    const UINT64 Instructions = Machine.LastCall().Instructions;
    EXPECT_EQ(InstructionsFor.emplace(Each.Words, Instructions).first->second, Instructions);
  }

  Pattern();
  for (UINT8 *To : {Data + HALF + 4, Lent.data()}) {
    EXPECT_EQ(Machine.Call(Functions[REP_FILL], {Address(To), 0xDEADBEEFu, 1000}, "RepFill"),
              4000u);
    for (UINT32 Word = 0; Word < 1000; Word++) {
      UINT32 Value;
      std::memcpy(&Value, To + 4 * Word, 4);
      ASSERT_EQ(Value, 0xDEADBEEFu) << "word " << Word;
    }
    EXPECT_EQ(To[4000], To == Lent.data() ? 0x5A : static_cast<UINT8>((HALF + 4000 + 4) * 7 + 1));
    EXPECT_EQ(Machine.LastCall().Instructions, InstructionsFor[1000] - 4); // four fewer around it
  }

  // Read-only memory: the emulator's first store faults, nothing is written.
  std::memset(ReadOnly, 0x33, HALF);
  ExpectFault(REP_MOVE, {Address(ReadOnly), Address(Data), 100},
              "write of 4 bytes to read-only memory at 0x");
  EXPECT_EQ(ReadOnly[0], 0x33);
  munmap(Data, 3 * HALF);
}

// ---- Platform facilities --------------------------------------------------------------------

TEST_F(Ia32MachineTest, Facilities_TscPortPauseAndInterruptFlag_ServedByTheModel) {
  Cpu.Trace.clear();
  UINT32 Out[8] = {};
  Machine.Call(Functions[FACILITIES], {Address(Out)}, "Facilities");
  EXPECT_EQ(Out[0], 0x55667788u);
  EXPECT_EQ(Out[1], 0x11223344u);
  EXPECT_EQ(Out[2], 0xAB000508u);
  EXPECT_EQ(Out[3] & 0x200u, 0u) << "PUSHFD after CLI";
  EXPECT_EQ(Out[4] & 0x200u, 0x200u) << "PUSHFD after STI";
  IA32_DESCRIPTOR Idtr;
  std::memcpy(&Idtr, reinterpret_cast<const UINT8 *>(Out) + 20, sizeof(Idtr));
  const UINT32 Base = Idtr.Base; // packed members, read by value
  const UINT16 Limit = Idtr.Limit;
  EXPECT_EQ(Base, 0x12345678u);
  EXPECT_EQ(Limit, 0x7FFu);
  EXPECT_EQ(Cpu.Trace, "TRPPCS");
  EXPECT_TRUE(Cpu.InterruptFlag);
}

TEST_F(Ia32MachineTest, Facilities_ModelInterruptsOff_GuestSeesThemOff) {
  Cpu.InterruptFlag = false;
  EXPECT_EQ(Machine.Call(Functions[READ_FLAGS], {}, "ReadFlags") & 0x200u, 0u);
  Cpu.InterruptFlag = true;
  EXPECT_EQ(Machine.Call(Functions[READ_FLAGS], {}, "ReadFlags") & 0x200u, 0x200u);
}

// ---- Figures --------------------------------------------------------------------------------

TEST_F(Ia32MachineTest, Figures_InstructionsAndInterruptsOff_Counted) {
  Machine.Call(Functions[LOOP], {}, "Loop");
  EXPECT_EQ(Machine.LastCall().Instructions, 12u);
  EXPECT_EQ(Machine.LastCall().InstructionsInterruptsOff, 0u);
  Machine.Call(Functions[INTERRUPTS_OFF], {}, "InterruptsOff");
  EXPECT_EQ(Machine.LastCall().Instructions, 5u);
  EXPECT_EQ(Machine.LastCall().InstructionsInterruptsOff, 3u);
}

TEST_F(Ia32MachineTest, Figures_NestedCalls_CountedInTheOutermost) {
  const UINT32 Looping = Machine.AddTrap(
      "Looping", [&](const TrapFrame &) { return Machine.Call(Functions[LOOP], {}, "Loop"); });
  Machine.Call(Functions[CALL_TRAP], {Looping, 0}, "CallTrap");
  EXPECT_EQ(Machine.LastCall().Instructions, 16u + 12u);
}

// Each call is measured on a freshly poisoned stack, at any depth: a deep call, then shallow
// ones, then the deep one again (which finds the poison where it wrote before).
TEST_F(Ia32MachineTest, Figures_StackUse_MeasuredFromTheReturnAddress) {
  const struct {
    const Code *Function;
    UINT32 StackBytes;
  } Calls[] = {{&COMBINE, 4}, {&USE_STACK, 256 + 4},         {&USE_DEEP_STACK, 0x5000 + 4},
               {&COMBINE, 4}, {&USE_DEEP_STACK, 0x5000 + 4}, {&USE_STACK, 256 + 4}};
  for (const auto &Each : Calls) {
    const UINT32 Found = Machine.Call(Functions[*Each.Function], {1, 2, 3}, "the function");
    EXPECT_EQ(Machine.LastCall().StackBytes, Each.StackBytes);
    if (Each.Function == &USE_DEEP_STACK) {
      EXPECT_EQ(Found, 0x5CA1AB1Eu) << "the stack poison";
    }
  }
  EXPECT_EQ(Machine.OnDemandPages(), 0u);
}

// ---- Faults ---------------------------------------------------------------------------------

struct FaultCase {
  const char *Name;
  const Code *Function;
  std::vector<UINT32> Arguments;
  const char *Expected;
};

class Ia32MachineFaultTest : public Ia32MachineTest,
                             public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Ia32MachineFaultTest, Call_FaultyGuest_EndsWithClearError) {
  ExpectFault(*GetParam().Function, GetParam().Arguments, GetParam().Expected);
}

static const char READ_ONLY_WORD[8] = "rodata";

INSTANTIATE_TEST_SUITE_P(
    Faults, Ia32MachineFaultTest,
    ::testing::Values(
        FaultCase{"WriteIntoCode", &WRITE_SELF, {}, "write of 4 bytes into code at 0x"},
        FaultCase{"ReadNearNull", &READ_LOW, {}, "read of 4 bytes at unmapped address 0x00000100"},
        FaultCase{"CallNull", &CALL_NULL, {}, "execution at unmapped address 0x00000000"},
        FaultCase{"WriteReadOnlyHostMemory",
                  &STORE,
                  {Address(READ_ONLY_WORD), 0},
                  "write of 4 bytes to read-only memory at 0x"},
        FaultCase{"ReadHostCode",
                  &STORE,
                  {static_cast<UINT32>(reinterpret_cast<UINTN>(&Address))},
                  "read of 4 bytes at unmapped address"},
        FaultCase{"InvalidInstruction", &INVALID, {}, "invalid instruction"},
        FaultCase{"Breakpoint", &BREAKPOINT, {}, "processor exception 3 (breakpoint)"},
        FaultCase{"RunawayLoop", &FOREVER, {}, "instruction budget of 100000 exceeded"},
        FaultCase{"InterruptsLeftOff", &LEAVE_CLI, {}, "returned with interrupts disabled"},
        FaultCase{"InterruptsPoppedOff", &POPF_OFF, {}, "returned with interrupts disabled"},
        FaultCase{"CalleeSavedClobbered", &CLOBBER, {}, "did not preserve EBX"},
        FaultCase{"CalleePopsArguments", &STDCALL, {1}, "returned with ESP"},
        FaultCase{"StackOverflow", &RECURSE, {}, "write of 4 bytes at unmapped address"},
        FaultCase{"PortOutput", &PORT_OUT, {}, "to port 0x0080"},
        FaultCase{"Halt", &HALT, {}, "the guest stopped (HLT)"},
        FaultCase{"ExecuteStack", &EXECUTE_STACK, {}, "execution of data at 0x"},
        FaultCase{"DirectionFlagLeftSet", &LEAVE_STD, {}, "returned with the direction flag set"}),
    [](const ::testing::TestParamInfo<FaultCase> &Info) { return Info.param.Name; });

// The convention holds at calls out of the guest too: a service reached with the direction
// flag set is a fault, before the handler runs.
TEST_F(Ia32MachineTest, Trap_CalledWithDirectionFlagSet_FaultsBeforeTheHandler) {
  bool Ran = false;
  const UINT32 Trap = Machine.AddTrap("service", [&](const TrapFrame &) {
    Ran = true;
    return 0u;
  });
  ExpectFault(STD_CALL, {Trap}, "trap 'service' called with the direction flag set");
  EXPECT_FALSE(Ran);
}

TEST_F(Ia32MachineTest, Call_FaultInNestedCall_ReachesOutermostCaller) {
  const UINT32 Faulting = Machine.AddTrap("Faulting", [&](const TrapFrame &) {
    return Machine.Call(Functions[WRITE_SELF], {}, "the nested call");
  });
  try {
    Machine.Call(Functions[CALL_TRAP], {Faulting, 0}, "the outer call");
    ADD_FAILURE() << "no fault";
  } catch (const GuestFault &Fault) {
    EXPECT_NE(std::string(Fault.what()).find("in the nested call"), std::string::npos);
    EXPECT_TRUE(Machine.InCode(Fault.Eip()));
  }
  EXPECT_EQ(Machine.Depth(), 0u);
  EXPECT_EQ(Machine.Call(Functions[CALL_TRAP],
                         {Machine.AddTrap("One", [](const TrapFrame &) { return 1u; }), 0},
                         "a sound call"),
            1u + 0x1234);
}

} // namespace
