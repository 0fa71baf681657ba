// Figures for the timestamp source: polls and PAUSEs per calibration at the emulator's costs,
// the stall bound, and the instructions the module executes outside the wait.
//
// Instruction counts come from single-stepping a child process with ptrace and counting only
// the steps whose address lies in a module function (firmware/perflog/ and firmware/foundation/,
// the CPU facade's host backend and the emulator excluded). They are those of the native build as
// configured (a Debug build counts unoptimised code); the firmware image's figures are measured by
// the image runner.
#include "firmware/foundation/Cpu.h"
#include "firmware/perflog/PerfLog.h"
#include "firmware/perflog/TimestampSource.h"
#include "host/pei/PeiEmulator.h"

#include <cxxabi.h>
#include <elf.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace bench {

using kov::host::PeiEmulator;
using kov::host::VirtualClock;

// ---- Where module code lies in this executable ----------------------------------------------

struct FUNCTION_RANGE {
  // Run-time addresses, half open: Start is the first byte and End is one past the last, which is
  // how KindAt compares them.
  uintptr_t Start;
  uintptr_t End;
  int Kind; // 1 module, 0 other, -1 PIC thunk (belongs to its caller)
};

// Names are matched exactly against what KindOf extracts: no parameter list, and file-local
// functions keep their (anonymous namespace):: prefix. A module function that is not listed here
// gets kind 0, so its instructions silently drop out of the counts; renaming or adding one means
// editing this set.
const std::set<std::string> &ModuleFunctions() {
  static const std::set<std::string> Names = {"LogPerfEvent",
                                              "ResolveProgressId",
                                              "IsKnownPerfToken",
                                              "IsKnownProgressId",
                                              "FindPerfRecordSpace",
                                              "StoreRecordString",
                                              "MeasureTscFrequency",
                                              "ConvertTicksToNanoseconds",
                                              "TscTicksToNanoseconds",
                                              "DivRem64",
                                              "DivRem64By32",
                                              "HighestSetBit64",
                                              "HighestSetBit32",
                                              "CopyBytes",
                                              "ZeroBytes",
                                              "CopyGuidValue",
                                              "GuidEquals",
                                              "AsciiCompare",
                                              "AsciiBoundedLength",
                                              "RangesOverlap",
                                              "AsciiCopyBounded",
                                              "AsciiCopyBoundedN",
                                              "GetPeiServices",
                                              "AllocPool",
                                              "AllocZeroPool",
                                              "AllocCopyPool",
                                              "GetHobListStart",
                                              "CreateGuidHob",
                                              "FindNextGuidHob",
                                              "(anonymous namespace)::DivideNarrow",
                                              "(anonymous namespace)::LowHalf",
                                              "(anonymous namespace)::HighHalf",
                                              "(anonymous namespace)::Join",
                                              "(anonymous namespace)::WaitIsOver",
                                              "(anonymous namespace)::RestoreInterrupts",
                                              "(anonymous namespace)::ChooseLayout",
                                              "(anonymous namespace)::StoreCharacters"};
  return Names;
}

int KindOf(const char *Mangled) {
  // Position-independent 32-bit code calls these small helpers to learn its own address. The 18
  // characters compared leave out the suffix that names the register, so every variant matches.
  if (std::strncmp(Mangled, "__x86.get_pc_thunk", 18) == 0) {
    return -1;
  }
  int Status = 0;
  char *Demangled = abi::__cxa_demangle(Mangled, nullptr, nullptr, &Status);
  // Names that do not demangle, such as main, are compared as they stand. The copy into Name is
  // made before the buffer, which __cxa_demangle allocates with malloc, is freed.
  std::string Name = Status == 0 && Demangled != nullptr ? Demangled : Mangled;
  std::free(Demangled);
  const std::string Anonymous = "(anonymous namespace)::";
  // The prefix itself starts with a parenthesis, so the search for the parameter list has to begin
  // behind it. "(anonymous namespace)::LowHalf(unsigned long long)" gives Skip 23 and Base
  // "(anonymous namespace)::LowHalf"; with Skip 0 the search would stop at position 0 and leave
  // Base empty.
  const size_t Skip = Name.compare(0, Anonymous.size(), Anonymous) == 0 ? Anonymous.size() : 0;
  const std::string Base = Name.substr(0, Name.find('(', Skip));
  return ModuleFunctions().count(Base) != 0 ? 1 : 0;
}

// Function symbols of this executable, relocated to their run-time addresses.
std::vector<FUNCTION_RANGE> LoadFunctionRanges() {
  std::ifstream File("/proc/self/exe", std::ios::binary);
  // The whole file stays in memory until the function returns, because Functions holds pointers to
  // symbols and names inside Image. The Elf32 types tie the parsing to a 32-bit build, as does the
  // use of eip in CountModuleInstructions.
  const std::vector<char> Image((std::istreambuf_iterator<char>(File)),
                                std::istreambuf_iterator<char>());
  const auto *Header = reinterpret_cast<const Elf32_Ehdr *>(Image.data());
  const auto *Sections = reinterpret_cast<const Elf32_Shdr *>(Image.data() + Header->e_shoff);
  std::vector<FUNCTION_RANGE> Ranges;
  // Distance between the addresses in the symbol table and those the program was loaded at. 0 is a
  // valid distance for an executable loaded where it was linked, so HaveBias records separately
  // whether it was found.
  uintptr_t Bias = 0;
  bool HaveBias = false;
  std::vector<std::pair<const Elf32_Sym *, const char *>> Functions;
  for (unsigned Index = 0; Index < Header->e_shnum; Index++) {
    if (Sections[Index].sh_type != SHT_SYMTAB) {
      continue;
    }
    // For a symbol table, sh_link is the section index of the string table holding its names.
    const Elf32_Shdr &Strings = Sections[Sections[Index].sh_link];
    const auto *Symbols =
        reinterpret_cast<const Elf32_Sym *>(Image.data() + Sections[Index].sh_offset);
    const unsigned Count = Sections[Index].sh_size / sizeof(Elf32_Sym);
    for (unsigned Symbol = 0; Symbol < Count; Symbol++) {
      if (ELF32_ST_TYPE(Symbols[Symbol].st_info) != STT_FUNC || Symbols[Symbol].st_value == 0) {
        continue;
      }
      const char *Name = Image.data() + Strings.sh_offset + Symbols[Symbol].st_name;
      // One function whose run-time address is known anchors all the others. The literal is the
      // mangled name of MeasureTscFrequency without parameters; if its signature or linkage
      // changes, nothing matches and the counts are reported as unavailable.
      if (std::strcmp(Name, "_Z19MeasureTscFrequencyv") == 0) {
        Bias = reinterpret_cast<uintptr_t>(&MeasureTscFrequency) - Symbols[Symbol].st_value;
        HaveBias = true;
      }
      // Only collected here, because the anchor may come later in the table than this symbol.
      Functions.push_back({&Symbols[Symbol], Name});
    }
  }
  if (!HaveBias) {
    std::fprintf(stderr, "no symbol table: instruction counts unavailable\n");
    return Ranges;
  }
  for (const auto &Function : Functions) {
    const uintptr_t Start = Function.first->st_value + Bias;
    // A symbol with size 0 still gets one byte, so that its range is not empty.
    Ranges.push_back(
        {Start, Start + std::max<uintptr_t>(Function.first->st_size, 1), KindOf(Function.second)});
  }
  // KindAt does a binary search and depends on this order.
  std::sort(Ranges.begin(), Ranges.end(),
            [](const FUNCTION_RANGE &A, const FUNCTION_RANGE &B) { return A.Start < B.Start; });
  return Ranges;
}

// Finds the first range starting above Address and steps back one. With ranges 0x100-0x140,
// 0x200-0x240 and 0x300-0x340, address 0x210 lands on the second; 0x250 steps back to the same
// range but lies past its End and gives 0, as does anything below the first range.
int KindAt(const std::vector<FUNCTION_RANGE> &Ranges, uintptr_t Address) {
  auto It = std::upper_bound(
      Ranges.begin(), Ranges.end(), Address,
      [](uintptr_t Value, const FUNCTION_RANGE &Range) { return Value < Range.Start; });
  if (It == Ranges.begin()) {
    return 0;
  }
  --It;
  return Address < It->End ? It->Kind : 0;
}

// Module instructions executed by Work, run in a traced child after Setup.
long CountModuleInstructions(const std::vector<FUNCTION_RANGE> &Ranges,
                             const std::function<void(PeiEmulator &)> &Setup,
                             const std::function<void()> &Work) {
  // The child has its own copy of memory at the same addresses, so Ranges stays valid for it and
  // nothing Setup or Work changes reaches the parent or a later count.
  const pid_t Child = fork();
  if (Child == 0) {
    PeiEmulator Emu;
    Setup(Emu);
    // Tracing starts only after Setup, which therefore runs at full speed and uncounted. The two
    // SIGSTOPs bracket Work: the first hands control to the parent, the second ends its stepping
    // loop.
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    Work();
    raise(SIGSTOP);
    // Leaves without flushing stdio, so output the parent had buffered before the fork is not
    // printed twice.
    _exit(0);
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
  long Module = 0;
  int Previous = 0;
  for (;;) {
    // Passing no signal also discards the pending SIGSTOP, so the child carries on instead of
    // stopping again.
    if (ptrace(PTRACE_SINGLESTEP, Child, nullptr, nullptr) != 0) {
      return -1;
    }
    waitpid(Child, &Status, 0);
    // The child ended before its second SIGSTOP, so the count is incomplete and -1 is returned.
    if (!WIFSTOPPED(Status)) {
      return -1;
    }
    if (WSTOPSIG(Status) == SIGSTOP) {
      break;
    }
    user_regs_struct Registers;
    ptrace(PTRACE_GETREGS, Child, nullptr, &Registers);
    // After a step eip points at the instruction about to run, so each stop counts the next
    // instruction, not the one just finished.
    int Kind = KindAt(Ranges, static_cast<uintptr_t>(Registers.eip));
    if (Kind < 0) {
      // A thunk takes the kind of the code that called it. Previous stores the resolved kind, so
      // it is never -1: a thunk of several instructions keeps its caller's kind throughout, and
      // Module never decreases.
      Kind = Previous;
    }
    Module += Kind;
    Previous = Kind;
  }
  ptrace(PTRACE_CONT, Child, nullptr, nullptr);
  waitpid(Child, &Status, 0);
  return Module;
}

// A wait that ends at poll Polls.
void ScriptWait(VirtualClock &Clock, unsigned Polls) {
  // The first value answers the start read, the rest answer the polls. Polls = 3 gives 0x1000,
  // 0x1001, 0x1002, 0x116C. Polls has to stay below 365, or an intermediate value would already
  // reach the final distance of 364.
  Clock.PmScript.clear();
  Clock.PmScript.push_back(0x1000);
  for (unsigned Poll = 1; Poll < Polls; Poll++) {
    Clock.PmScript.push_back(0x1000 + Poll);
  }
  Clock.PmScript.push_back(0x1000 + 364);
}

void PrintCalibrationFigures() {
  std::printf("Calibration against the emulated PM timer\n");
  std::printf("%-10s %-10s %8s %8s %6s %10s %14s %9s\n", "TSC rate", "port read", "polls", "PAUSEs",
              "RDTSC", "wait (us)", "Frequency", "error");
  const UINT64 Rates[] = {1000000000ull, 2000000000ull, 3000000000ull, 5000000000ull};
  const UINT64 ReadCosts[] = {300, 900, 3000};
  for (const UINT64 Rate : Rates) {
    for (const UINT64 ReadCost : ReadCosts) {
      PeiEmulator Emu;
      VirtualClock &Clock = Emu.Clock();
      Clock.TscHz = Rate;
      Clock.PortReadCost = ReadCost;
      Clock.Reset(1000000, 0x123456);
      Clock.ResetCounters();
      const UINT64 Before = Clock.Tsc();
      const UINT64 Frequency = MeasureTscFrequency();
      const UINT64 Spent = Clock.Tsc() - Before;
      // Signed error in parts per million: 3,000,300,000 measured at 3 GHz prints +100. Both
      // values become double before the subtraction, since an unsigned difference would wrap when
      // the measured frequency is the lower one.
      const double Error = (static_cast<double>(Frequency) - static_cast<double>(Rate)) /
                           static_cast<double>(Rate) * 1e6;
      std::printf("%5.1f GHz  %6" PRIu64 "%s %8u %8u %6u %10.1f %14" PRIu64 " %+7.0fppm\n",
                  static_cast<double>(Rate) / 1e9, ReadCost, ReadCost == 900 ? "*  " : "   ",
                  Clock.PmTimerReads - 1, Clock.Pauses, Clock.TscReads,
                  static_cast<double>(Spent) / static_cast<double>(Rate) * 1e6, Frequency, Error);
    }
  }
  std::printf("(* the emulator's default read cost; polls exclude the start read)\n\n");

  PeiEmulator Emu;
  VirtualClock &Clock = Emu.Clock();
  // With the timer standing still, the wait cannot end by elapsed PM time, so the figures show how
  // long MeasureTscFrequency keeps polling before it gives up.
  Clock.PmTimerRunning = false;
  Clock.ResetCounters();
  const UINT64 Before = Clock.Tsc();
  const UINT64 Frequency = MeasureTscFrequency();
  std::printf("Frozen PM timer at default costs: Frequency %" PRIu64
              " after %u polls and %u PAUSEs, "
              "%.1f ms of virtual time with interrupts disabled\n\n",
              Frequency, Clock.PmTimerReads - 1, Clock.Pauses,
              static_cast<double>(Clock.Tsc() - Before) / static_cast<double>(Clock.TscHz) * 1e3);
}

void PrintInstructionFigures() {
  const std::vector<FUNCTION_RANGE> Ranges = LoadFunctionRanges();
  // Without ranges every address would count as 0 and the table would show zeros as if they were
  // measured.
  if (Ranges.empty()) {
    return;
  }
  auto Calibration = [&](unsigned Polls) {
    return CountModuleInstructions(
        Ranges, [Polls](PeiEmulator &Emu) { ScriptWait(Emu.Clock(), Polls); },
        [] { (void)MeasureTscFrequency(); });
  };
  const long OnePoll = Calibration(1);
  const long TenPolls = Calibration(10);
  // The difference cancels the cost common to both runs and leaves nine further polls. If one poll
  // took 100 instructions and ten took 190, PerPoll would be 10 and the part outside the wait 90.
  const long PerPoll = (TenPolls - OnePoll) / 9;
  auto Conversion = [&](UINT64 Ticks, UINT64 Frequency) {
    return CountModuleInstructions(
        Ranges, [](PeiEmulator &) {}, [=] { (void)ConvertTicksToNanoseconds(Ticks, Frequency); });
  };
  // Ten whole seconds and 12345 ticks. Any remainder below this frequency times 10^9 stays under
  // 2^64.
  const long Exact = Conversion(10 * 2958300000ull + 12345, 2958300000ull);
  // Here the remainder is one less than a frequency of 2^64 - 1, so its product with 10^9 cannot
  // fit in 64 bits.
  const long Shifted = Conversion(~0ull - 1, ~0ull);
  auto Log = [&](bool WithLog) {
    return CountModuleInstructions(
        Ranges,
        [WithLog](PeiEmulator &Emu) {
          if (WithLog) {
            // This first event runs inside Setup, untraced, so the measured call finds a log
            // already there. Without it the fresh emulator in each child has none.
            ScriptWait(Emu.Clock(), 1);
            (void)LogPerfEvent("KovConfigDatabasePeim", 0, PERF_ATTR_START);
          }
          // Scripted again in both cases, so the measured call gets a complete one-poll wait
          // whatever the earlier event consumed.
          ScriptWait(Emu.Clock(), 1);
        },
        [] { (void)LogPerfEvent("KovConfigDatabasePeim", 0, PERF_ATTR_END); });
  };
  const long LogNew = Log(false);
  const long LogExisting = Log(true);

  std::printf("Module instructions (native build, facade backend and emulator excluded)\n");
  std::printf("  calibration, wait ended by the first poll:     %6ld\n", OnePoll);
  std::printf("  each further poll with its PAUSE:               %6ld\n", PerPoll);
  std::printf("  outside the wait (calibration minus one poll): %6ld\n", OnePoll - PerPoll);
  std::printf("  conversion, exact path (F = 2,958,300,000):     %6ld\n", Exact);
  std::printf("  conversion, shifted path (S = 30):              %6ld\n", Shifted);
  std::printf("  LogPerfEvent with a one-poll wait, new log:     %6ld\n", LogNew);
  std::printf("  LogPerfEvent with a one-poll wait, open log:    %6ld\n", LogExisting);
}

} // namespace bench

// Returns 0 even when the instruction counts are unavailable: the figures are for reading and no
// limit is checked.
int main() {
  bench::PrintCalibrationFigures();
  bench::PrintInstructionFigures();
  return 0;
}
