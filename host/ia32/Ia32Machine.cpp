#include "host/ia32/Ia32Machine.h"

#include "host/support/HostPages.h"

#include <unicorn/unicorn.h>

#include <sys/mman.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace kov::host {

namespace {

constexpr UINT32 PAGE_SIZE = 4096;
constexpr UINT32 PAGE_MASK = PAGE_SIZE - 1;
// Below this no host page is ever mapped into the guest: a pointer there is a null pointer
// with an offset, and reading it is a fault.
constexpr UINT32 LOWEST_ON_DEMAND_ADDRESS = 0x10000;
constexpr UINT32 STACK_POISON = 0x5CA1AB1Eu;
constexpr UINT32 EFLAGS_RESERVED_ONE = 0x00000002u;
constexpr UINT32 EFLAGS_IF = 0x00000200u;
// The direction flag: clear at every call and every return, as the calling convention says.
constexpr UINT32 EFLAGS_DF = 0x00000400u;
// Layout of the stub page: the return stub, then one byte per trap. Every byte is HLT, which
// never executes: the stub hook stops the guest on arrival.
constexpr UINT32 RETURN_STUB_OFFSET = 0;
constexpr UINT32 FIRST_TRAP_OFFSET = 16;
constexpr UINT32 MAX_TRAPS = 250;
constexpr UINT8 HLT = 0xF4;
// Unicorn gives every mapping a place in its own RAM address space, in the order of mapping,
// and keeps its self-modifying-code records per 4 MiB of that space. It checks every guest
// store to RAM against them; the check costs about twice as much (allocations and a page
// bitmap) where the 4 MiB span also holds translated code. An inaccessible block of this size
// mapped between the code and the data keeps every data page out of the spans of the code.
constexpr UINT32 CODE_DATA_SPACER = 4u << 20;
// The top of the guest stack, always mapped; the rest (the deep stack) is mapped when a call
// first reaches it and unmapped when the outermost call ends, so that a call's stack use is
// found by scanning this much unless the call went deeper.
constexpr UINT32 SHALLOW_STACK = 8 * 1024;
// Values the callee-saved registers hold when an outermost call starts.
constexpr UINT32 SENTINEL_EBX = 0xEB0000EBu;
constexpr UINT32 SENTINEL_ESI = 0xE5100E51u;
constexpr UINT32 SENTINEL_EDI = 0xED100ED1u;
constexpr UINT32 SENTINEL_EBP = 0xEB9000EBu;

std::string Format(const char *Text, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *Text, ...) {
  char Buffer[512];
  va_list Arguments;
  va_start(Arguments, Text);
  std::vsnprintf(Buffer, sizeof(Buffer), Text, Arguments);
  va_end(Arguments);
  return Buffer;
}

// The host's access to the page at Page, from /proc/self/maps.
struct HostAccess {
  bool Readable = false;
  bool Writable = false;
  bool Executable = false;
};

HostAccess QueryHostPage(UINT32 Page) {
  HostAccess Access;
  FILE *Maps = std::fopen("/proc/self/maps", "r");
  if (Maps == nullptr) {
    return Access;
  }
  char Line[512];
  while (std::fgets(Line, sizeof(Line), Maps) != nullptr) {
    unsigned long long Start = 0;
    unsigned long long End = 0;
    char Permissions[8] = {};
    if (std::sscanf(Line, "%llx-%llx %7s", &Start, &End, Permissions) != 3) {
      continue;
    }
    if (Page >= Start && Page < End) {
      Access.Readable = Permissions[0] == 'r';
      Access.Writable = Permissions[1] == 'w';
      Access.Executable = Permissions[2] == 'x';
      break;
    }
  }
  std::fclose(Maps);
  return Access;
}

const char *ExceptionName(UINT32 Vector) {
  switch (Vector) {
  case 0:
    return "divide error";
  case 1:
    return "debug";
  case 3:
    return "breakpoint";
  case 4:
    return "overflow";
  case 5:
    return "bound range";
  case 6:
    return "invalid opcode";
  case 8:
    return "double fault";
  case 12:
    return "stack fault";
  case 13:
    return "general protection";
  case 14:
    return "page fault";
  default:
    return "interrupt";
  }
}

} // namespace

GuestFault::GuestFault(const std::string &Message, UINT32 Eip)
    : std::runtime_error(Message), FaultEip(Eip) {}

UINT32 TrapFrame::Argument(unsigned Index) const {
  if (Index >= (Top - Esp) / 4 - 1) {
    throw GuestFault(Format("trap argument %u lies beyond the guest stack", Index), 0);
  }
  UINT32 Value;
  std::memcpy(&Value, reinterpret_cast<const void *>(static_cast<UINTN>(Esp + 4 + 4 * Index)),
              sizeof(Value));
  return Value;
}

UINT32 TrapFrame::ReturnAddress() const {
  UINT32 Value;
  std::memcpy(&Value, reinterpret_cast<const void *>(static_cast<UINTN>(Esp)), sizeof(Value));
  return Value;
}

struct Ia32Machine::Impl {
  // Reserved: the spacer between code and data, mapped without any access. DeepStack: the
  // stack below the shallow part, while a call uses it.
  enum class Kind { Data, Code, Stack, DeepStack, Stub, OnDemand, Reserved };
  struct Region {
    UINT32 Base;
    UINT32 Size;
    Kind Type;
    bool Writable;
    std::string Name;
  };
  struct Trap {
    std::string Name;
    TrapHandler Handler;
  };

  HostCpuModel &Cpu;
  Settings Config;
  const Settings Constructed; // as constructed: Reset returns to these
  uc_engine *Uc = nullptr;
  uc_context *Fresh = nullptr; // the processor state of a new machine
  support::HostPages StackPages; // a guard page, then the stack
  // An unmapped page, then the stub page. Every run (uc_emu_start) makes unicorn drop the
  // translated code holding the byte before the address where the run is to end, the return
  // stub: with nothing mapped there, no translation is lost (with a mapped page there, the
  // return stub itself was translated again at every return).
  support::HostPages StubPages;
  support::HostPages Spacer; // host address space only: never accessible
  // In the order they are mapped in the emulator: every code region (and the stub page)
  // first, then the spacer, then everything else.
  std::vector<Region> Regions;
  std::vector<Trap> Traps;

  // ---- State of the calls in progress ----
  unsigned Depth = 0;
  GuestCallFigures Current;
  GuestCallFigures Last;
  UINT64 Total = 0;
  bool GuestInterruptsOn = true; // the guest's EFLAGS.IF as last seen
  bool PopfPending = false;      // a POPFD ran: read EFLAGS.IF at the next instruction
  UINT32 StackDirty = 0;         // stack bytes at and above this may differ from the poison
  bool DeepStackUsed = false;    // the current outermost call reached the deep stack
  // Instructions of the translated block that starts at an address (counted from there to
  // the block's end), as the emulator reports them: one slot per byte of each code region,
  // so that the count of a block is found at once as it starts.
  struct BlockCount {
    UINT32 Size = 0; // bytes of the block; 0: not known yet
    UINT32 Instructions = 0;
  };
  struct CodeCounts {
    Impl *Owner;
    UINT32 Base;
    std::vector<BlockCount> At;
  };
  std::vector<std::unique_ptr<CodeCounts>> Counts;

  // ---- Why the last uc_emu_start stopped ----
  int PendingTrap = -1;
  bool Faulted = false;
  std::string FaultMessage;
  UINT32 FaultEip = 0;

  Impl(HostCpuModel &Model, const Settings &Chosen)
      : Cpu(Model), Config(Chosen), Constructed(Chosen) {
    using Access = support::HostPages::Access;
    if (!StackPages.TakeAnywhere(Chosen.StackSize + PAGE_SIZE, Access::None) ||
        !StubPages.TakeAnywhere(2 * PAGE_SIZE, Access::None) ||
        !Spacer.TakeAnywhere(CODE_DATA_SPACER, Access::None)) {
      throw std::runtime_error("image runner: out of host memory");
    }
  }

  UINT32 StackBase() const { return StackPages.Address() + PAGE_SIZE; }
  UINT32 StackTop() const { return StackBase() + Config.StackSize; }
  UINT32 ShallowBase() const {
    return Config.StackSize > SHALLOW_STACK ? StackTop() - SHALLOW_STACK : StackBase();
  }
  UINT32 StubPage() const { return StubPages.Address() + PAGE_SIZE; }
  UINT32 ReturnStub() const { return StubPage() + RETURN_STUB_OFFSET; }

  // ---- Registers ----
  UINT32 Read(int Register) const {
    UINT32 Value = 0;
    uc_reg_read(Uc, Register, &Value);
    return Value;
  }
  void Write(int Register, UINT32 Value) { uc_reg_write(Uc, Register, &Value); }

  const Region *Find(UINT32 Address) const {
    for (const Region &Each : Regions) {
      if (Address >= Each.Base && Address - Each.Base < Each.Size) {
        return &Each;
      }
    }
    return nullptr;
  }

  bool Overlaps(UINT32 Base, UINT32 Size) const {
    for (const Region &Each : Regions) {
      if (Base < Each.Base + Each.Size && Each.Base < Base + Size) {
        return true;
      }
    }
    return false;
  }

  std::string Describe(UINT32 Address) const {
    const Region *Where = Find(Address);
    return Where == nullptr ? std::string() : " ('" + Where->Name + "')";
  }

  static bool HoldsCode(Kind Type) { return Type == Kind::Code || Type == Kind::Stub; }

  void MapInEmulator(const Region &Each) {
    uint32_t Protection = UC_PROT_NONE;
    if (HoldsCode(Each.Type)) {
      Protection = UC_PROT_READ | UC_PROT_EXEC;
    } else if (Each.Type != Kind::Reserved) {
      Protection = UC_PROT_READ | (Each.Writable ? UC_PROT_WRITE : 0);
    }
    const uc_err Error = uc_mem_map_ptr(Uc, Each.Base, Each.Size, Protection,
                                        reinterpret_cast<void *>(static_cast<UINTN>(Each.Base)));
    if (Error != UC_ERR_OK) {
      throw std::runtime_error(Format("image runner: cannot map '%s' at 0x%08X: %s",
                                      Each.Name.c_str(), Each.Base, uc_strerror(Error)));
    }
  }

  // Maps a region; code goes in front of every region that holds none (those are unmapped
  // and mapped again behind it, their host memory untouched), so the spacer stays between.
  // Never while the guest runs: only data is mapped from inside a hook.
  void Map(UINT32 Base, UINT32 Size, Kind Type, bool Writable, const std::string &Name) {
    if ((Base & PAGE_MASK) != 0 || (Size & PAGE_MASK) != 0 || Size == 0 || Base + Size < Base) {
      throw std::invalid_argument(
          Format("image runner: region '%s' at 0x%08X size 0x%X is not page-aligned", Name.c_str(),
                 Base, Size));
    }
    if (Overlaps(Base, Size)) {
      throw std::invalid_argument(
          Format("image runner: region '%s' at 0x%08X size 0x%X overlaps an earlier mapping",
                 Name.c_str(), Base, Size));
    }
    const Region Added{Base, Size, Type, Writable, Name};
    if (!HoldsCode(Type)) {
      MapInEmulator(Added);
      Regions.push_back(Added);
      return;
    }
    size_t FirstOther = 0;
    while (FirstOther < Regions.size() && HoldsCode(Regions[FirstOther].Type)) {
      FirstOther++;
    }
    for (size_t Index = Regions.size(); Index-- > FirstOther;) {
      uc_mem_unmap(Uc, Regions[Index].Base, Regions[Index].Size);
    }
    MapInEmulator(Added);
    Regions.insert(Regions.begin() + static_cast<std::ptrdiff_t>(FirstOther), Added);
    for (size_t Index = FirstOther + 1; Index < Regions.size(); Index++) {
      MapInEmulator(Regions[Index]);
    }
  }

  // ---- Faults (raised inside hooks: recorded, then the guest is stopped) ----
  void Fault(const std::string &Message) {
    if (!Faulted) {
      Faulted = true;
      FaultEip = Read(UC_X86_REG_EIP);
      FaultMessage = Message + Format(" at EIP 0x%08X", FaultEip);
      FaultMessage += Describe(FaultEip);
    }
    uc_emu_stop(Uc);
  }

  // Maps the host pages under [Address, Address + Size) that are not mapped yet. False, with
  // nothing more mapped, when a page is below LOWEST_ON_DEMAND_ADDRESS, holds host code (the
  // host's programs and the emulator's translated code are never lent) or is not accessible
  // to the host as the access needs.
  bool MapOnDemand(UINT32 Address, UINT32 Size, bool ForWrite) {
    const UINT32 First = Address & ~PAGE_MASK;
    const UINT32 Last = (Address + (Size == 0 ? 0 : Size - 1)) & ~PAGE_MASK;
    for (UINT32 Page = First;; Page += PAGE_SIZE) {
      if (Find(Page) == nullptr) {
        if (Page < LOWEST_ON_DEMAND_ADDRESS) {
          return false;
        }
        const HostAccess Access = QueryHostPage(Page);
        if (!Lendable(Access, ForWrite)) {
          return false;
        }
        Map(Page, PAGE_SIZE, Kind::OnDemand, Access.Writable,
            Access.Writable ? "host memory" : "read-only host memory");
      }
      if (Page == Last) {
        return true;
      }
    }
  }

  static bool Lendable(const HostAccess &Access, bool ForWrite) {
    return Access.Readable && !Access.Executable && (!ForWrite || Access.Writable);
  }

  // Maps the deep stack when the access at Address begins in it (false otherwise).
  bool MapDeepStack(UINT32 Address) {
    if (Address < StackBase() || Address >= ShallowBase()) {
      return false;
    }
    Map(StackBase(), ShallowBase() - StackBase(), Kind::DeepStack, true, "guest stack");
    DeepStackUsed = true;
    return true;
  }

  // Unmaps the host pages lent during the outermost call, and the deep stack.
  void UnmapOnDemand() {
    for (size_t Index = Regions.size(); Index-- > 0;) {
      if (Regions[Index].Type == Kind::OnDemand || Regions[Index].Type == Kind::DeepStack) {
        uc_mem_unmap(Uc, Regions[Index].Base, Regions[Index].Size);
        Regions.erase(Regions.begin() + static_cast<std::ptrdiff_t>(Index));
      }
    }
  }

  // ---- The interrupt flag: the model is the truth, the guest's EFLAGS.IF follows it ----
  void LoadGuestInterruptFlag() {
    const bool On = Cpu.InterruptsEnabled();
    UINT32 Flags = Read(UC_X86_REG_EFLAGS);
    Flags = On ? (Flags | EFLAGS_IF) : (Flags & ~EFLAGS_IF);
    Write(UC_X86_REG_EFLAGS, Flags);
    GuestInterruptsOn = On;
  }

  // After guest code changed EFLAGS.IF other than by CLI or STI (POPFD), the model follows.
  void StoreGuestInterruptFlag() {
    const bool On = (Read(UC_X86_REG_EFLAGS) & EFLAGS_IF) != 0;
    GuestInterruptsOn = On;
    if (On != Cpu.InterruptsEnabled()) {
      if (On) {
        Cpu.EnableInterrupts();
      } else {
        Cpu.DisableInterrupts();
      }
    }
  }

  // ---- Hooks ----
  static void OnCode(uc_engine *, uint64_t Address, uint32_t Size, void *User) {
    static_cast<Impl *>(User)->Instruction(static_cast<UINT32>(Address), Size);
  }

  void Instruction(UINT32 Address, UINT32 Size) {
    try {
      if (Config.HookEveryInstruction) {
        if (PopfPending) {
          PopfPending = false;
          StoreGuestInterruptFlag();
        }
        Count(1);
        if (Faulted) {
          return;
        }
      }
      const bool WasOn = GuestInterruptsOn;
      // Code regions are host memory at the same address: the instruction's bytes are here.
      const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Address));
      switch (Bytes[0]) {
      case 0x0F:
        if (Size == 2 && Bytes[1] == 0x31) { // RDTSC: served by the model, then skipped
          const UINT64 Tsc = Cpu.ReadTimeStampCounter();
          Write(UC_X86_REG_EAX, static_cast<UINT32>(Tsc));
          Write(UC_X86_REG_EDX, static_cast<UINT32>(Tsc >> 32));
          AdjustRestOfBlock(Address, WasOn, true);
          Write(UC_X86_REG_EIP, Address + 2);
        }
        break;
      case 0xFA: // CLI
        if (Size == 1) {
          Cpu.DisableInterrupts();
          GuestInterruptsOn = false;
          AdjustRestOfBlock(Address, WasOn, false);
        }
        break;
      case 0xFB: // STI
        if (Size == 1) {
          Cpu.EnableInterrupts();
          GuestInterruptsOn = true;
          AdjustRestOfBlock(Address, WasOn, false);
        }
        break;
      case 0xF3: // PAUSE; REP MOVSD and REP STOSD, done by the host where that is exact
        if (Size == 2 && Bytes[1] == 0x90) {
          Cpu.Pause();
        } else if (Size == 2 && (Bytes[1] == 0xA5 || Bytes[1] == 0xAB)) {
          RepeatWords(Address, Bytes[1] == 0xA5);
        }
        break;
      case 0x9C: // PUSHFD pushes the model's interrupt flag
        if (Size == 1 && Cpu.InterruptsEnabled() != GuestInterruptsOn) {
          LoadGuestInterruptFlag();
          AdjustRestOfBlock(Address, WasOn, false);
        }
        break;
      case 0x9D: // POPFD
        if (Size == 1) {
          PopfPending = true;
        }
        break;
      default:
        break;
      }
    } catch (const std::exception &Error) {
      Fault(std::string("platform model failed: ") + Error.what());
    } catch (...) {
      Fault("platform model failed");
    }
  }

  // True when every byte of [Address, Address + Size) lies in data the emulator has mapped
  // for the guest to access so, or host pages already lent: not the stack, whose use is
  // measured, nor code, nor pages not mapped yet, whose first touch the emulator handles.
  bool PlainData(UINT32 Address, UINT32 Size, bool ForWrite) const {
    if (Size == 0 || Address + (Size - 1) < Address) {
      return false;
    }
    for (UINT32 At = Address;;) {
      const Region *Where = Find(At);
      if (Where == nullptr || (Where->Type != Kind::Data && Where->Type != Kind::OnDemand) ||
          (ForWrite && !Where->Writable)) {
        return false;
      }
      const UINT32 RegionEnd = Where->Base + (Where->Size - 1);
      if (Address + (Size - 1) <= RegionEnd) {
        return true;
      }
      At = RegionEnd + 1;
    }
  }

  // REP MOVSD (Move) or REP STOSD at Address, its block counted as far as it: a string of
  // words between plain data pages is moved by the host at once, instead of one emulated
  // store per word, which in this emulator takes the slow path of every store. The result is
  // the processor's: registers as after the last repetition, the count of instructions as the
  // emulator's (each repetition after the first runs as a block of its own, and one more
  // finds the count at 0). Anything else (a count below 2, the direction flag set, a
  // destination inside the source above it, a page that is not plain data, a budget the
  // repetitions would exceed) the emulator runs.
  void RepeatWords(UINT32 Address, bool Move) {
    const UINT32 Words = Read(UC_X86_REG_ECX);
    if (Words < 2 || Words > 0x3FFFFFFFu || (Read(UC_X86_REG_EFLAGS) & EFLAGS_DF) != 0 ||
        Current.Instructions + Words > Config.InstructionBudget) {
      return;
    }
    const UINT32 Bytes = Words * 4;
    const UINT32 Destination = Read(UC_X86_REG_EDI);
    const UINT32 Source = Move ? Read(UC_X86_REG_ESI) : 0;
    if (!PlainData(Destination, Bytes, true) || (Move && !PlainData(Source, Bytes, false)) ||
        (Move && Destination > Source && Destination - Source < Bytes)) {
      return;
    }
    UINT8 *To = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Destination));
    if (Move) {
      // Ascending words: where the destination lies below the source, what memmove leaves.
      std::memmove(To, reinterpret_cast<const void *>(static_cast<UINTN>(Source)), Bytes);
      Write(UC_X86_REG_ESI, Source + Bytes);
    } else {
      const UINT32 Value = Read(UC_X86_REG_EAX);
      for (UINT32 Offset = 0; Offset < Bytes; Offset += 4) {
        std::memcpy(To + Offset, &Value, 4);
      }
    }
    Write(UC_X86_REG_EDI, Destination + Bytes);
    Write(UC_X86_REG_ECX, 0);
    Count(static_cast<INT64>(Words));
    Write(UC_X86_REG_EIP, Address + 2);
  }

  // The instructions from Address to the end of its translated block (Size bytes, or 0 when
  // unknown), from the emulator's translation cache; remembered per address.
  UINT32 InstructionsFrom(CodeCounts *Region, UINT32 Address, UINT32 Size) {
    BlockCount &Known = Region->At[Address - Region->Base];
    if (Known.Size != 0 && (Size == 0 || Known.Size == Size)) {
      return Known.Instructions;
    }
    uc_tb Block = {};
    if (uc_ctl_request_cache(Uc, static_cast<uint64_t>(Address), &Block) != UC_ERR_OK ||
        Block.pc != Address || Block.icount == 0) {
      Fault(Format("the emulator gives no instruction count for the block at 0x%08X", Address));
      return 0;
    }
    Known.Size = Size != 0 ? Size : Block.size;
    Known.Instructions = Block.icount;
    return Block.icount;
  }

  CodeCounts *CountsFor(UINT32 Address) {
    for (const std::unique_ptr<CodeCounts> &Region : Counts) {
      if (Address - Region->Base < Region->At.size()) {
        return Region.get();
      }
    }
    return nullptr;
  }

  // Counts Count instructions that execute (or no longer execute, when negative) with the
  // interrupt flag as it stands now, and holds the call to its budget.
  void Count(INT64 Count) {
    Total += static_cast<UINT64>(Count);
    Current.Instructions += static_cast<UINT64>(Count);
    if (!GuestInterruptsOn) {
      Current.InstructionsInterruptsOff += static_cast<UINT64>(Count);
    }
    if (Current.Instructions > Config.InstructionBudget) {
      Fault(Format("instruction budget of %" PRIu64 " exceeded", Config.InstructionBudget));
    }
  }

  static void OnBlock(uc_engine *, uint64_t Address, uint32_t Size, void *User) {
    CodeCounts *Region = static_cast<CodeCounts *>(User);
    Impl *Self = Region->Owner;
    if (Self->PopfPending) { // POPFD ends its block: the flag it loaded holds from here
      Self->PopfPending = false;
      Self->StoreGuestInterruptFlag();
    }
    Self->Count(Self->InstructionsFrom(Region, static_cast<UINT32>(Address), Size));
  }

  // A served instruction at Address, in a block already counted at its start: the instructions
  // after it in the block change their interrupt flag when this one changed it (CLI; STI and
  // POPFD end their blocks), and are counted again by the block the emulator starts after an
  // RDTSC that the host has skipped.
  void AdjustRestOfBlock(UINT32 Address, bool WasOn, bool Skipped) {
    if (Config.HookEveryInstruction) {
      return;
    }
    CodeCounts *Region = CountsFor(Address);
    if (Region == nullptr) {
      return;
    }
    const INT64 Rest = static_cast<INT64>(InstructionsFrom(Region, Address, 0)) - 1;
    if (Rest <= 0) {
      return;
    }
    if (Skipped) {
      GuestInterruptsOn = WasOn;
      Count(-Rest);
      return;
    }
    if (WasOn != GuestInterruptsOn) {
      Current.InstructionsInterruptsOff += static_cast<UINT64>(GuestInterruptsOn ? -Rest : Rest);
    }
  }

  static void OnStub(uc_engine *Engine, uint64_t Address, uint32_t, void *User) {
    Impl *Self = static_cast<Impl *>(User);
    const UINT32 Offset = static_cast<UINT32>(Address) - Self->StubPage();
    if (Offset >= FIRST_TRAP_OFFSET && Offset - FIRST_TRAP_OFFSET < Self->Traps.size()) {
      Self->PendingTrap = static_cast<int>(Offset - FIRST_TRAP_OFFSET);
    } else if (Offset != RETURN_STUB_OFFSET) {
      Self->Fault(Format("call of an address in the stub page that is no trap (0x%08X)",
                         static_cast<UINT32>(Address)));
      return;
    }
    uc_emu_stop(Engine);
  }

  static uint32_t OnPortIn(uc_engine *, uint32_t Port, int Size, void *User) {
    Impl *Self = static_cast<Impl *>(User);
    try {
      return Self->Cpu.ReadPort(static_cast<UINT16>(Port), static_cast<UINT32>(Size) * 8);
    } catch (const std::exception &Error) {
      Self->Fault(std::string("platform model failed: ") + Error.what());
    } catch (...) {
      Self->Fault("platform model failed");
    }
    return 0xFFFFFFFFu;
  }

  static void OnPortOut(uc_engine *, uint32_t Port, int Size, uint32_t Value, void *User) {
    Impl *Self = static_cast<Impl *>(User);
    const UINT32 Width = static_cast<UINT32>(Size) * 8;
    const UINT32 Bits = Width == 32 ? Value : Value & ((1u << Width) - 1);
    try {
      Self->Cpu.WritePort(static_cast<UINT16>(Port), Width, Bits);
    } catch (const std::exception &Error) {
      Self->Fault(Error.what());
    } catch (...) {
      Self->Fault("platform model failed");
    }
  }

  static bool OnUnmapped(uc_engine *, uc_mem_type Type, uint64_t Address64, int Size, int64_t,
                         void *User) {
    Impl *Self = static_cast<Impl *>(User);
    const UINT32 Address = static_cast<UINT32>(Address64);
    try {
      if (Type == UC_MEM_FETCH_UNMAPPED) {
        Self->Fault(Format("execution at unmapped address 0x%08X", Address));
        return false;
      }
      const bool ForWrite = Type == UC_MEM_WRITE_UNMAPPED;
      if (Self->MapDeepStack(Address) ||
          Self->MapOnDemand(Address, static_cast<UINT32>(Size), ForWrite)) {
        return true;
      }
      Self->Fault(Format("%s of %d bytes at unmapped address 0x%08X", ForWrite ? "write" : "read",
                         Size, Address));
    } catch (const std::exception &Error) {
      Self->Fault(Format("access at 0x%08X: ", Address) + Error.what());
    }
    return false;
  }

  static bool OnProtected(uc_engine *, uc_mem_type Type, uint64_t Address64, int Size, int64_t,
                          void *User) {
    Impl *Self = static_cast<Impl *>(User);
    const UINT32 Address = static_cast<UINT32>(Address64);
    const Region *Where = Self->Find(Address);
    const std::string Name = Where == nullptr ? std::string("?") : Where->Name;
    if (Type == UC_MEM_WRITE_PROT) {
      const bool IntoCode = Where != nullptr && Where->Type == Kind::Code;
      Self->Fault(Format("write of %d bytes %s at 0x%08X ('%s')", Size,
                         IntoCode ? "into code" : "to read-only memory", Address, Name.c_str()));
    } else if (Type == UC_MEM_FETCH_PROT) {
      Self->Fault(Format("execution of data at 0x%08X ('%s')", Address, Name.c_str()));
    } else {
      Self->Fault(Format("read of protected memory at 0x%08X ('%s')", Address, Name.c_str()));
    }
    return false;
  }

  static void OnInterrupt(uc_engine *, uint32_t Vector, void *User) {
    static_cast<Impl *>(User)->Fault(
        Format("processor exception %u (%s)", Vector, ExceptionName(Vector)));
  }

  static bool OnInvalid(uc_engine *, void *User) {
    static_cast<Impl *>(User)->Fault("invalid instruction");
    return false;
  }

  void AddHook(int Type, void *Callback, UINT64 Begin, UINT64 End, void *Data = nullptr) {
    uc_hook Handle;
    const uc_err Error =
        uc_hook_add(Uc, &Handle, Type, Callback, Data != nullptr ? Data : this, Begin, End);
    if (Error != UC_ERR_OK) {
      throw std::runtime_error(Format("image runner: hook: %s", uc_strerror(Error)));
    }
  }

  void AddInstructionHook(void *Callback, int Instruction) {
    uc_hook Handle;
    const uc_err Error = uc_hook_add(Uc, &Handle, UC_HOOK_INSN, Callback, this, 1, 0, Instruction);
    if (Error != UC_ERR_OK) {
      throw std::runtime_error(Format("image runner: hook: %s", uc_strerror(Error)));
    }
  }

  // ---- Calls ----
  [[noreturn]] void ThrowFault(const std::string &What) {
    Faulted = false;
    throw GuestFault(FaultMessage + ", in " + What, FaultEip);
  }

  [[noreturn]] void ThrowAtEip(const std::string &Message, const std::string &What) {
    const UINT32 Eip = Read(UC_X86_REG_EIP);
    throw GuestFault(Message + Format(" at EIP 0x%08X", Eip) + Describe(Eip) + ", in " + What, Eip);
  }

  // Runs the guest from its EIP until it reaches the return stub, serving traps.
  void RunToReturn(const std::string &What) {
    for (;;) {
      PendingTrap = -1;
      Faulted = false;
      const uc_err Error = uc_emu_start(Uc, Read(UC_X86_REG_EIP), ReturnStub(), 0, 0);
      if (Faulted) {
        ThrowFault(What);
      }
      if (Error != UC_ERR_OK) {
        ThrowAtEip(std::string("emulation stopped: ") + uc_strerror(Error), What);
      }
      if (PendingTrap >= 0) {
        ServeTrap(static_cast<unsigned>(PendingTrap), What);
        continue;
      }
      if (Read(UC_X86_REG_EIP) == ReturnStub()) {
        return;
      }
      ThrowAtEip("the guest stopped (HLT)", What);
    }
  }

  void ServeTrap(unsigned Index, const std::string &What) {
    TrapFrame Frame;
    Frame.Esp = Read(UC_X86_REG_ESP);
    Frame.Top = StackTop();
    if (Frame.Esp < StackBase() || Frame.Esp > StackTop() - 4 || (Frame.Esp & 3) != 0) {
      ThrowAtEip(Format("trap '%s' reached with ESP 0x%08X outside the guest stack",
                        Traps[Index].Name.c_str(), Frame.Esp),
                 What);
    }
    if ((Read(UC_X86_REG_EFLAGS) & EFLAGS_DF) != 0) {
      ThrowAtEip(Format("trap '%s' called with the direction flag set", Traps[Index].Name.c_str()),
                 What);
    }
    StoreGuestInterruptFlag();
    UINT32 Result;
    try {
      Result = Traps[Index].Handler(Frame);
    } catch (const GuestFault &Fault) {
      if (Fault.Eip() != 0) {
        throw;
      }
      // A fault the handler found in the guest's request: name the calling instruction.
      const UINT32 Caller = Frame.ReturnAddress();
      throw GuestFault(
          std::string(Fault.what()) +
              Format(" (trap '%s' called from 0x%08X)", Traps[Index].Name.c_str(), Caller) +
              Describe(Caller) + ", in " + What,
          Caller);
    }
    // Return to the caller as RET would; the caller pops the arguments.
    Write(UC_X86_REG_EAX, Result);
    Write(UC_X86_REG_EIP, Frame.ReturnAddress());
    Write(UC_X86_REG_ESP, Frame.Esp + 4);
    LoadGuestInterruptFlag();
  }

  // A page of the stack poison, to fill the stack a page at a time.
  static const UINT8 *PoisonPage() {
    static const std::vector<UINT8> Page = [] {
      std::vector<UINT8> Bytes(PAGE_SIZE);
      for (UINT32 Offset = 0; Offset < PAGE_SIZE; Offset += 4) {
        std::memcpy(&Bytes[Offset], &STACK_POISON, 4);
      }
      return Bytes;
    }();
    return Page.data();
  }

  // Poisons the stack from StackDirty up (below it the poison is known intact: the last
  // StackUse found it there).
  void PoisonStack() {
    for (UINT32 Page = StackDirty & ~PAGE_MASK; Page < StackTop(); Page += PAGE_SIZE) {
      std::memcpy(reinterpret_cast<void *>(static_cast<UINTN>(Page)), PoisonPage(), PAGE_SIZE);
    }
    StackDirty = StackTop();
  }

  // The lowest stack byte written since the stack was poisoned, found from below: from the
  // stack's base when the call reached the deep stack, from the shallow part's base otherwise
  // (the deep stack was not mapped, so the guest cannot have written it, nor the host: it
  // lays calls out in the shallow part unless DeepStackUsed says otherwise).
  UINT32 StackUse(UINT32 ReturnSlot) {
    const UINT32 Top = StackTop();
    UINT32 Lowest = DeepStackUsed ? StackBase() : ShallowBase();
    while (Lowest < Top && std::memcmp(reinterpret_cast<const void *>(static_cast<UINTN>(Lowest)),
                                       PoisonPage(), PAGE_SIZE) == 0) {
      Lowest += PAGE_SIZE;
    }
    // Then 64 bytes at a time, then two words at a time; the lower word of the first pair that
    // differs may be intact.
    const UINT64 PoisonPair = (static_cast<UINT64>(STACK_POISON) << 32) | STACK_POISON;
    for (; Lowest < Top; Lowest += 64) {
      UINT64 Chunk[8];
      std::memcpy(Chunk, reinterpret_cast<const void *>(static_cast<UINTN>(Lowest)), 64);
      UINT64 Differs = 0;
      for (const UINT64 Pair : Chunk) {
        Differs |= Pair ^ PoisonPair;
      }
      if (Differs != 0) {
        break;
      }
    }
    for (; Lowest < Top; Lowest += 8) {
      UINT64 Pair;
      std::memcpy(&Pair, reinterpret_cast<const void *>(static_cast<UINTN>(Lowest)), 8);
      if (Pair != PoisonPair) {
        Lowest += static_cast<UINT32>(Pair) == STACK_POISON ? 4 : 0;
        break;
      }
    }
    StackDirty = Lowest;
    return Lowest < ReturnSlot ? ReturnSlot + 4 - Lowest : 4;
  }

  UINT32 Call(UINT32 Function, const std::vector<UINT32> &Arguments, const std::string &What) {
    const bool Outermost = Depth == 0;
    uc_context *Saved = nullptr;
    UINT32 Esp;
    if (Outermost) {
      Current = GuestCallFigures();
      PoisonStack();
      Esp = StackTop();
      Write(UC_X86_REG_EBX, SENTINEL_EBX);
      Write(UC_X86_REG_ESI, SENTINEL_ESI);
      Write(UC_X86_REG_EDI, SENTINEL_EDI);
      Write(UC_X86_REG_EBP, SENTINEL_EBP);
    } else {
      uc_context_alloc(Uc, &Saved);
      uc_context_save(Uc, Saved);
      Esp = Read(UC_X86_REG_ESP);
    }

    // The arguments, the return address, alignment and a margin must fit below Esp.
    const UINT32 Needed = 4 * static_cast<UINT32>(Arguments.size()) + 4 + 16 + 64;
    const bool Fits = Esp >= StackBase() && Esp <= StackTop() && Esp - StackBase() >= Needed;
    const UINT32 ArgumentBase = (Esp - 4 * static_cast<UINT32>(Arguments.size())) & ~15u;
    const UINT32 ReturnSlot = ArgumentBase - 4;
    Depth++;
    try {
      if (!Fits) {
        throw GuestFault(Format("guest stack exhausted before the call of 0x%08X, in ", Function) +
                             What,
                         Read(UC_X86_REG_EIP));
      }
      if (ReturnSlot < ShallowBase()) {
        DeepStackUsed = true;
      }
      UINT8 *Slots = reinterpret_cast<UINT8 *>(static_cast<UINTN>(ArgumentBase));
      for (size_t Index = 0; Index < Arguments.size(); Index++) {
        std::memcpy(Slots + 4 * Index, &Arguments[Index], 4);
      }
      const UINT32 Return = ReturnStub();
      std::memcpy(reinterpret_cast<void *>(static_cast<UINTN>(ReturnSlot)), &Return, 4);

      const UINT32 Ebx = Read(UC_X86_REG_EBX);
      const UINT32 Esi = Read(UC_X86_REG_ESI);
      const UINT32 Edi = Read(UC_X86_REG_EDI);
      const UINT32 Ebp = Read(UC_X86_REG_EBP);
      Write(UC_X86_REG_ESP, ReturnSlot);
      Write(UC_X86_REG_EFLAGS, EFLAGS_RESERVED_ONE);
      LoadGuestInterruptFlag();
      const bool InterruptsAtEntry = GuestInterruptsOn;
      Write(UC_X86_REG_EIP, Function);

      RunToReturn(What);

      const UINT32 Eax = Read(UC_X86_REG_EAX);
      if (Read(UC_X86_REG_ESP) != ReturnSlot + 4) {
        ThrowAtEip(Format("the callee returned with ESP 0x%08X instead of 0x%08X",
                          Read(UC_X86_REG_ESP), ReturnSlot + 4),
                   What);
      }
      if (Read(UC_X86_REG_EBX) != Ebx || Read(UC_X86_REG_ESI) != Esi ||
          Read(UC_X86_REG_EDI) != Edi || Read(UC_X86_REG_EBP) != Ebp) {
        ThrowAtEip("the callee did not preserve EBX, ESI, EDI and EBP", What);
      }
      if ((Read(UC_X86_REG_EFLAGS) & EFLAGS_DF) != 0) {
        ThrowAtEip("the callee returned with the direction flag set", What);
      }
      StoreGuestInterruptFlag();
      if (GuestInterruptsOn != InterruptsAtEntry) {
        ThrowAtEip(Format("the callee returned with interrupts %s (they were %s at the call)",
                          GuestInterruptsOn ? "enabled" : "disabled",
                          InterruptsAtEntry ? "enabled" : "disabled"),
                   What);
      }
      Leave(Outermost, Saved, ReturnSlot);
      return Eax;
    } catch (...) {
      Leave(Outermost, Saved, ReturnSlot);
      throw;
    }
  }

  void Leave(bool Outermost, uc_context *Saved, UINT32 ReturnSlot) {
    Depth--;
    if (Saved != nullptr) {
      uc_context_restore(Uc, Saved);
      uc_context_free(Saved);
    }
    if (Outermost) {
      Current.StackBytes = StackUse(ReturnSlot);
      Last = Current;
      UnmapOnDemand();
      DeepStackUsed = false;
    }
  }
};

Ia32Machine::Ia32Machine(HostCpuModel &Cpu, const Settings &Config) {
  if (Config.StackSize < 2 * PAGE_SIZE || (Config.StackSize & PAGE_MASK) != 0) {
    throw std::invalid_argument("image runner: the stack size must be a multiple of 4096, "
                                "at least 8192");
  }
  Self = new Impl(Cpu, Config);
  Self->StackDirty = Self->StackBase();
  try {
    const uc_err Error = uc_open(UC_ARCH_X86, UC_MODE_32, &Self->Uc);
    if (Error != UC_ERR_OK) {
      throw std::runtime_error(Format("image runner: uc_open: %s", uc_strerror(Error)));
    }
    void *Stubs = reinterpret_cast<void *>(static_cast<UINTN>(Self->StubPage()));
    mprotect(Stubs, PAGE_SIZE, PROT_READ | PROT_WRITE);
    std::memset(Stubs, HLT, PAGE_SIZE);
    mprotect(Stubs, PAGE_SIZE, PROT_READ);
    Self->Map(Self->StubPage(), PAGE_SIZE, Impl::Kind::Stub, false, "trap stubs");
    Self->Map(Self->Spacer.Address(), CODE_DATA_SPACER, Impl::Kind::Reserved, false,
              "reserved, no access");
    mprotect(reinterpret_cast<void *>(static_cast<UINTN>(Self->StackBase())), Config.StackSize,
             PROT_READ | PROT_WRITE);
    Self->Map(Self->ShallowBase(), Self->StackTop() - Self->ShallowBase(), Impl::Kind::Stack, true,
              "guest stack");

    Self->AddHook(UC_HOOK_CODE, reinterpret_cast<void *>(&Impl::OnStub), Self->StubPage(),
                  Self->StubPage() + PAGE_SIZE - 1);
    Self->AddHook(UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(&Impl::OnUnmapped), 1, 0);
    Self->AddHook(UC_HOOK_MEM_PROT, reinterpret_cast<void *>(&Impl::OnProtected), 1, 0);
    Self->AddHook(UC_HOOK_INTR, reinterpret_cast<void *>(&Impl::OnInterrupt), 1, 0);
    Self->AddHook(UC_HOOK_INSN_INVALID, reinterpret_cast<void *>(&Impl::OnInvalid), 1, 0);
    Self->AddInstructionHook(reinterpret_cast<void *>(&Impl::OnPortIn), UC_X86_INS_IN);
    Self->AddInstructionHook(reinterpret_cast<void *>(&Impl::OnPortOut), UC_X86_INS_OUT);
    if (uc_context_alloc(Self->Uc, &Self->Fresh) != UC_ERR_OK ||
        uc_context_save(Self->Uc, Self->Fresh) != UC_ERR_OK) {
      throw std::runtime_error("image runner: cannot save the processor state");
    }
  } catch (...) {
    if (Self->Fresh != nullptr) {
      uc_context_free(Self->Fresh);
    }
    if (Self->Uc != nullptr) {
      uc_close(Self->Uc);
    }
    delete Self;
    throw;
  }
}

Ia32Machine::~Ia32Machine() {
  uc_context_free(Self->Fresh);
  uc_close(Self->Uc);
  delete Self;
}

void Ia32Machine::Reset() {
  if (Self->Depth != 0) {
    throw std::logic_error("image runner: the machine cannot be reset inside a call");
  }
  Self->UnmapOnDemand();
  Self->DeepStackUsed = false;
  uc_context_restore(Self->Uc, Self->Fresh);
  Self->Config = Self->Constructed;
  Self->Current = GuestCallFigures();
  Self->Last = GuestCallFigures();
  Self->Total = 0;
  Self->GuestInterruptsOn = true;
  Self->PopfPending = false;
  Self->PendingTrap = -1;
  Self->StackDirty = Self->StackBase();
  Self->Faulted = false;
  Self->FaultMessage.clear();
  Self->FaultEip = 0;
}

void Ia32Machine::MapData(UINT32 Base, UINT32 Size, bool Writable, const std::string &Name) {
  Self->Map(Base, Size, Impl::Kind::Data, Writable, Name);
}

void Ia32Machine::MapCode(UINT32 Base, UINT32 Size, const std::string &Name) {
  Self->Map(Base, Size, Impl::Kind::Code, false, Name);
  if (Self->Config.HookEveryInstruction) {
    Self->AddHook(UC_HOOK_CODE, reinterpret_cast<void *>(&Impl::OnCode), Base, Base + Size - 1);
    return;
  }
  Self->Counts.push_back(std::make_unique<Impl::CodeCounts>());
  Impl::CodeCounts &Region = *Self->Counts.back();
  Region.Owner = Self;
  Region.Base = Base;
  Region.At.resize(Size);
  Self->AddHook(UC_HOOK_BLOCK, reinterpret_cast<void *>(&Impl::OnBlock), Base, Base + Size - 1,
                &Region);
  // The emulator runs a code hook only where an instruction begins, so a hook on every byte
  // that could begin a served instruction stops exactly at the served instructions; the
  // handler checks the whole instruction as before.
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Base));
  for (UINT32 Offset = 0; Offset < Size; Offset++) {
    const UINT8 Byte = Bytes[Offset];
    const UINT8 Next = Offset + 1 < Size ? Bytes[Offset + 1] : 0;
    if ((Byte == 0x0F && Next == 0x31) ||
        (Byte == 0xF3 && (Next == 0x90 || Next == 0xA5 || Next == 0xAB)) || Byte == 0xFA ||
        Byte == 0xFB || Byte == 0x9C || Byte == 0x9D) {
      Self->AddHook(UC_HOOK_CODE, reinterpret_cast<void *>(&Impl::OnCode), Base + Offset,
                    Base + Offset);
    }
  }
}

bool Ia32Machine::InCode(UINT32 Address) const {
  const Impl::Region *Where = Self->Find(Address);
  return Where != nullptr && Where->Type == Impl::Kind::Code;
}

bool Ia32Machine::GuestCanAccess(UINT32 Address, UINT32 Size, bool Write) const {
  if (Size == 0) {
    return true;
  }
  if (Address + (Size - 1) < Address) {
    return false;
  }
  const UINT32 Last = (Address + (Size - 1)) & ~PAGE_MASK;
  for (UINT32 Page = Address & ~PAGE_MASK;; Page += PAGE_SIZE) {
    const Impl::Region *Where = Self->Find(Page);
    if (Where != nullptr) {
      if (Where->Type == Impl::Kind::Reserved || (Write && !Where->Writable)) {
        return false;
      }
    } else {
      if (Page < LOWEST_ON_DEMAND_ADDRESS || !Impl::Lendable(QueryHostPage(Page), Write)) {
        return false;
      }
    }
    if (Page == Last) {
      return true;
    }
  }
}

UINT32 Ia32Machine::StackBase() const {
  return Self->StackBase();
}
UINT32 Ia32Machine::StackTop() const {
  return Self->StackTop();
}

void Ia32Machine::SetIdtr(const IA32_DESCRIPTOR &Idtr) {
  uc_x86_mmr Register = {};
  Register.base = Idtr.Base;
  Register.limit = Idtr.Limit;
  uc_reg_write(Self->Uc, UC_X86_REG_IDTR, &Register);
}

UINT32 Ia32Machine::AddTrap(const std::string &Name, TrapHandler Handler) {
  if (Self->Traps.size() >= MAX_TRAPS) {
    throw std::length_error("image runner: too many traps");
  }
  Self->Traps.push_back({Name, std::move(Handler)});
  return Self->StubPage() + FIRST_TRAP_OFFSET + static_cast<UINT32>(Self->Traps.size() - 1);
}

UINT32 Ia32Machine::Call(UINT32 Function, const std::vector<UINT32> &Arguments,
                         const std::string &What) {
  return Self->Call(Function, Arguments, What);
}

unsigned Ia32Machine::Depth() const {
  return Self->Depth;
}
const GuestCallFigures &Ia32Machine::LastCall() const {
  return Self->Last;
}
UINT64 Ia32Machine::TotalInstructions() const {
  return Self->Total;
}

unsigned Ia32Machine::OnDemandPages() const {
  unsigned Count = 0;
  for (const Impl::Region &Each : Self->Regions) {
    Count += Each.Type == Impl::Kind::OnDemand ? 1 : 0;
  }
  return Count;
}

void Ia32Machine::SetInstructionBudget(UINT64 Instructions) {
  Self->Config.InstructionBudget = Instructions;
}

} // namespace kov::host
