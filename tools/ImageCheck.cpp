// kov-imagecheck: enforces the firmware image rules on the objects before the link and on the
// linked PE32 image after it.
#include "tools/ImageFormats.h"
#include "tools/ImageRules.h"
#include "tools/ToolSupport.h"

#include <cstdio>

using namespace kov::image;

static const char USAGE[] =
    "usage: kov-imagecheck objects [--nm PATH] [--objdump PATH] [--stamp FILE] INPUT...\n"
    "       kov-imagecheck image [--objdump PATH] [--stamp FILE] IMAGE.efi\n"
    "objects: checks the objects and archives the module is linked from: no call to a compiler\n"
    "  helper (64-bit arithmetic, stack probes, security cookies, floating point support; memcpy,\n"
    "  memset and memmove only when one of the inputs defines them), no constructor, TLS or\n"
    "  writable data section.\n"
    "image: checks the linked PE32 image: machine i386, EFI boot service driver, no import table,\n"
    "  no TLS, no load configuration, relocations kept, equal file and section alignment, no\n"
    "  writable, uninitialised-data or constructor section, and no x87, MMX or SSE instruction\n"
    "  in the disassembly of its code.\n"
    "Each violation is printed naming its offender; the exit status is 1 when any is found.\n"
    "On success --stamp FILE is written (for build systems). Tools default to llvm-nm and\n"
    "llvm-objdump on the PATH.\n";

static int Report(const ToolArgs &Args, const Violations &Found, const std::string &Stamp,
                  const std::string &Summary) {
  if (!Found.empty()) {
    for (const std::string &Violation : Found) {
      std::fprintf(stderr, "%s: error: %s\n", Args.Name(), Violation.c_str());
    }
    std::fprintf(stderr, "%s: %zu image rule violation(s)\n", Args.Name(), Found.size());
    return EXIT_BAD_INPUT;
  }
  std::string Error;
  if (!Stamp.empty() && !WriteFileBytes(Stamp, Bytes(Summary.begin(), Summary.end()), Error)) {
    return Args.Fail(Error);
  }
  std::printf("%s", Summary.c_str());
  return 0;
}

static int CheckObjects(ToolArgs &Args, const std::vector<std::string> &Inputs,
                        const std::string &Nm, const std::string &Objdump,
                        const std::string &Stamp) {
  std::string Files;
  for (const std::string &Input : Inputs) {
    Files += " " + ShellQuote(Input);
  }
  std::string Undefined;
  std::string Defined;
  std::string Sections;
  int Status = 0;
  if (!RunCapture(ShellQuote(Nm) + " -A -u" + Files, Undefined, Status)) {
    return Args.Fail(Nm + " could not list the undefined symbols (status " +
                     std::to_string(Status) + ")");
  }
  if (!RunCapture(ShellQuote(Nm) + " -A --defined-only" + Files, Defined, Status)) {
    return Args.Fail(Nm + " could not list the defined symbols (status " + std::to_string(Status) +
                     ")");
  }
  if (!RunCapture(ShellQuote(Objdump) + " -h" + Files, Sections, Status)) {
    return Args.Fail(Objdump + " could not list the sections (status " + std::to_string(Status) +
                     ")");
  }
  Violations Found = CheckSymbolListings(Undefined, Defined);
  const Violations SectionViolations = CheckObjectSections(Sections);
  Found.insert(Found.end(), SectionViolations.begin(), SectionViolations.end());
  return Report(Args, Found, Stamp,
                "kov-imagecheck: " + std::to_string(Inputs.size()) +
                    " object inputs: no compiler helper call, no constructor, TLS or writable "
                    "data\n");
}

static int CheckImage(ToolArgs &Args, const std::string &Input, const std::string &Objdump,
                      const std::string &Stamp) {
  Bytes File;
  Pe32Image Image;
  std::string Error;
  if (!ReadFileBytes(Input, File, Error)) {
    return Args.Fail(Error);
  }
  if (!ParsePe32(File, Image, Error)) {
    return Args.Fail(Input + ": " + Error);
  }
  Violations Found;
  for (const std::string &Violation : CheckPeRules(Image)) {
    Found.push_back(Input + ": " + Violation);
  }
  std::string Listing;
  int Status = 0;
  if (!RunCapture(ShellQuote(Objdump) + " -d --no-show-raw-insn " + ShellQuote(Input), Listing,
                  Status)) {
    return Args.Fail(Objdump + " could not disassemble " + Input + " (status " +
                     std::to_string(Status) + ")");
  }
  size_t Instructions = 0;
  const Violations Code = CheckDisassembly(Listing, &Instructions);
  if (Instructions == 0) {
    Found.push_back(Input + ": the disassembly holds no instruction to check");
  }
  for (const std::string &Violation : Code) {
    Found.push_back(Input + ": " + Violation);
  }
  return Report(Args, Found, Stamp,
                "kov-imagecheck: " + Input + ": " + std::to_string(Image.Sections.size()) +
                    " sections, " + std::to_string(Instructions) +
                    " instructions checked; all image rules hold\n");
}

int main(int Argc, char **Argv) {
  ToolArgs Args("kov-imagecheck", USAGE, Argc, Argv);
  if (Args.HelpRequested()) {
    return 0;
  }
  std::string Nm = "llvm-nm";
  std::string Objdump = "llvm-objdump";
  std::string Stamp;
  Args.TakeValue("--nm", Nm);
  Args.TakeValue("--objdump", Objdump);
  Args.TakeValue("--stamp", Stamp);
  std::vector<std::string> Inputs;
  if (!Args.Positionals(Inputs) || Args.HasUsageError()) {
    return Args.PendingUsage();
  }
  if (Inputs.empty()) {
    return Args.UsageError("expected a mode (objects or image)");
  }
  const std::string Mode = Inputs[0];
  Inputs.erase(Inputs.begin());
  if (Mode == "objects" && !Inputs.empty()) {
    return CheckObjects(Args, Inputs, Nm, Objdump, Stamp);
  }
  if (Mode == "image" && Inputs.size() == 1) {
    return CheckImage(Args, Inputs[0], Objdump, Stamp);
  }
  return Args.UsageError("expected \"objects INPUT...\" or \"image IMAGE.efi\"");
}
