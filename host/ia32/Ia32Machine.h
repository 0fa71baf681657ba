// An IA-32 guest processor (libunicorn) inside this 32-bit host process, sharing the host's
// address space: every guest mapping is host memory mapped at its own address, so a pointer
// is the same number on both sides.
//
// What the machine provides:
//   - code regions, mapped read+execute only; a guest write into one stops the run;
//   - data regions (read+write or read-only) and a guest stack of its own;
//   - host pages that the guest is handed a pointer to (a test's buffer on the host stack or
//     heap) are mapped on first touch, at their own address and with the host's access rights,
//     for the rest of the outermost call; never over a code region, never a page of host code,
//     never a page the host cannot access;
//   - traps: guest-callable addresses in a stub page whose call runs a host handler with the
//     cdecl arguments and returns its value in EAX (RET; the caller pops the arguments);
//   - calls from the host into the guest with the cdecl convention (the PI convention on
//     IA-32), nested to any depth: a trap handler may call into the guest again;
//   - the processor facilities of the platform model (HostCpuModel): RDTSC, port input and
//     output of every width (ReadPort, WritePort), PAUSE and the interrupt flag (CLI, STI,
//     PUSHFD, POPFD) go to the model, so its clock advances and counts as it does for the
//     native build; the IDTR is the model's.
//
// Every guest fault (an access to an unmapped or protected address, execution outside the code
// regions, an invalid instruction, a processor exception, a run past the instruction budget, a
// callee that breaks the calling convention, returns with the interrupt flag changed or the
// direction flag set, or calls a trap with the direction flag set) ends
// the call with a GuestFault naming the address and EIP. The machine stays usable afterwards.
#ifndef KOV_HOST_IA32_IA32_MACHINE_H
#define KOV_HOST_IA32_IA32_MACHINE_H

#include "firmware/foundation/PiTypes.h"
#include "host/cpu/HostCpuModel.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kov::host {

// A guest fault. what() is a complete message ("write to read-only memory at 0x... (image
// 'X') at EIP 0x..., in call of Y"); Eip() is the guest's instruction pointer at the fault.
class GuestFault : public std::runtime_error {
public:
  GuestFault(const std::string &Message, UINT32 Eip);
  UINT32 Eip() const { return FaultEip; }

private:
  UINT32 FaultEip;
};

// Figures of one outermost call (its nested calls included).
struct GuestCallFigures {
  UINT64 Instructions = 0;              // executed in the code regions
  UINT64 InstructionsInterruptsOff = 0; // of these, executed with the interrupt flag clear
  // Deepest stack use: bytes from the return address slot (included) down to the lowest stack
  // byte written, measured on a poisoned stack.
  UINT32 StackBytes = 0;
};

// A trap's view of the guest call that reached it.
class TrapFrame {
public:
  // The Index-th 32-bit cdecl argument (0 = first). A narrower argument (UINT16) occupies a
  // whole slot; take its low bits. A slot beyond the guest stack's top is a GuestFault.
  UINT32 Argument(unsigned Index) const;
  UINT32 ReturnAddress() const;
  UINT32 StackPointer() const { return Esp; }

private:
  friend class Ia32Machine;
  UINT32 Esp = 0;
  UINT32 Top = 0; // the stack's top: arguments are read below it only
};

class Ia32Machine {
public:
  struct Settings {
    UINT32 StackSize = 64 * 1024;           // bytes of guest stack (a multiple of 4096)
    UINT64 InstructionBudget = 50000000ull; // instructions per outermost call, nested included
    // How code regions are watched. false (the default): the emulator reports each translated
    // block as it starts, counted with the block's instruction count, and only the addresses
    // where one of the served instructions (RDTSC, PAUSE, CLI, STI, PUSHFD, POPFD) may begin
    // stop for the host; the figures are the same, at a fraction of the cost per instruction.
    // true: every instruction stops for the host (the reference the fast way is tested against).
    bool HookEveryInstruction = false;
  };

  // Runs a trap; its result is the trap's EAX. It may call into the guest again (Call) and
  // may throw (GuestFault or any exception): the exception reaches the caller of the
  // outermost Call, with every suspended guest call unwound. A GuestFault with an Eip() of 0
  // (a bad request found by the handler) is given the calling instruction's address.
  using TrapHandler = std::function<UINT32(const TrapFrame &Frame)>;

  Ia32Machine(HostCpuModel &Cpu, const Settings &Config);
  explicit Ia32Machine(HostCpuModel &Cpu) : Ia32Machine(Cpu, Settings()) {}
  ~Ia32Machine();
  Ia32Machine(const Ia32Machine &) = delete;
  Ia32Machine &operator=(const Ia32Machine &) = delete;

  // Forgets what earlier calls did: the host pages lent on demand are released, the
  // registers (the IDTR among them) are those of a new machine, the figures and the
  // instruction total are zero and the budget is the constructed one. Mappings, code hooks
  // and traps stay, and so does the translated code (the reason to reuse a machine). Not
  // inside a call (std::logic_error).
  void Reset();

  // ---- Memory ------------------------------------------------------------------------------
  // Maps host memory [Base, Base + Size) into the guest at the same address. Base and Size
  // must be multiples of 4096 and the range must not overlap an earlier mapping (a
  // std::invalid_argument otherwise). The memory must stay valid while the machine lives.
  void MapData(UINT32 Base, UINT32 Size, bool Writable, const std::string &Name);
  // As MapData, read+execute only. The instructions of code regions are counted, scanned for
  // the facilities the platform model serves, and subject to the budget. The code must be in
  // place when the region is mapped: that is when the served instructions are looked for.
  void MapCode(UINT32 Base, UINT32 Size, const std::string &Name);
  // True when Address lies in a code region.
  bool InCode(UINT32 Address) const;
  // True when the guest may access all of [Address, Address + Size) (write access when Write):
  // mapped so, or host memory that would be mapped so on first touch. For checking pointers
  // the guest hands to host code before the host follows them.
  bool GuestCanAccess(UINT32 Address, UINT32 Size, bool Write) const;
  // The guest stack: host memory [StackBase(), StackTop()), with an inaccessible guard page
  // below it.
  UINT32 StackBase() const;
  UINT32 StackTop() const;

  // Sets the guest's IDTR (SIDT returns it).
  void SetIdtr(const IA32_DESCRIPTOR &Idtr);

  // ---- Traps -----------------------------------------------------------------------------
  // A new guest-callable address that runs Handler. At most 250 traps per machine.
  UINT32 AddTrap(const std::string &Name, TrapHandler Handler);

  // ---- Calls ------------------------------------------------------------------------------
  // Calls the guest function at Function with the cdecl convention: Arguments pushed right to
  // left, a return address that ends the call, the caller removing the arguments. Returns EAX.
  // What names the call in fault messages. Called from a trap handler, the call nests: it runs
  // on the guest stack below the suspended caller, whose registers are restored afterwards.
  // The callee must preserve EBX, ESI, EDI, EBP and ESP, leave the interrupt flag as it found
  // it and return with the direction flag clear (a GuestFault otherwise).
  UINT32 Call(UINT32 Function, const std::vector<UINT32> &Arguments, const std::string &What);
  // Calls in progress (0 outside any call).
  unsigned Depth() const;

  // ---- Figures ----------------------------------------------------------------------------
  // The figures of the last outermost call that returned (or faulted).
  const GuestCallFigures &LastCall() const;
  // Instructions executed in code regions since construction.
  UINT64 TotalInstructions() const;
  // Host pages mapped on demand during the current outermost call.
  unsigned OnDemandPages() const;
  void SetInstructionBudget(UINT64 Instructions);

private:
  struct Impl;
  Impl *Self;
};

} // namespace kov::host

#endif
