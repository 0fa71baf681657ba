// kov-imagecheck: enforces the firmware image rules on the objects before the link and on the
// linked PE32 image after it.
#include "host/image/ImageFormats.h"
#include "host/image/ImageRules.h"
#include "host/support/Subprocess.h"
#include "host/support/ToolSupport.h"

#include <cstdio>

using namespace kov::image;
using namespace kov::support;

// Turns the output of nm and objdump, and the bytes of a linked image, into lists of violations
// and those lists into an exit status. main picks the path: the objects mode runs three listings
// over all inputs and hands their text to the rule checks, while the image, application and driver
// modes share CheckImage and differ by ImageKind. CheckImage parses the image first, then lets an
// optional link map find the runs of code, then disassembles them. Both paths end in Report, so a
// run names each violation it collected, whereas a file or tool that fails ends the run at once
// through Args.Fail.
static const char USAGE[] =
    "usage: kov-imagecheck objects [--nm PATH] [--objdump PATH] [--stamp FILE] INPUT...\n"
    "       kov-imagecheck image [--objdump PATH] [--map FILE] [--stamp FILE] IMAGE.efi\n"
    "       kov-imagecheck application [--objdump PATH] [--map FILE] [--stamp FILE] IMAGE.efi\n"
    "       kov-imagecheck driver [--objdump PATH] [--map FILE] [--stamp FILE] IMAGE.efi\n"
    "objects: checks the objects and archives the module is linked from: no call to a compiler\n"
    "  helper (64-bit arithmetic, stack probes, security cookies, floating point support; memcpy,\n"
    "  memset and memmove only when one of the inputs defines them), no constructor, TLS or\n"
    "  writable data section.\n"
    "image: checks the linked PE32 image: machine i386, EFI boot service driver, no import table,\n"
    "  no TLS, no load configuration, relocations kept, equal file and section alignment, no\n"
    "  writable, uninitialised-data or constructor section, and no x87, MMX or SSE instruction\n"
    "  in the disassembly of its code. With --map FILE (the link's lld-link /lldmap listing),\n"
    "  executable sections may hold read-only constants too: the map must describe the image,\n"
    "  every piece of an executable section must be code or a read-only constant (bytes of no\n"
    "  piece must be code filler 0xCC), the entry point must lie in code, and only the code is\n"
    "  disassembled. Without it every executable section is disassembled whole.\n"
    "application: the same checks for a UEFI application: machine i386 with PE32 or x86-64 with\n"
    "  PE32+, EFI application subsystem; writable and uninitialised data sections are allowed.\n"
    "driver: the same checks for a DXE driver: machine i386 with PE32 or x86-64 with PE32+, EFI\n"
    "  boot service driver subsystem, no writable or uninitialised data section.\n"
    "Each violation is printed naming its offender; the exit status is 1 when any is found, 2\n"
    "on bad usage or an input that cannot be read or parsed, 0 when every rule holds.\n"
    "On success --stamp FILE is written (for build systems). Tools default to llvm-nm and\n"
    "llvm-objdump on the PATH.\n";

// The common end of both checks. The stamp is written only when Found is empty, so a build system
// that depends on it runs the check again after a violation.
static int Report(const ToolArgs &Args, const Violations &Found, const std::string &Stamp,
                  const std::string &Summary) {
  if (!Found.empty()) {
    for (const std::string &Violation : Found) {
      std::fprintf(stderr, "%s: error: %s\n", Args.Name(), Violation.c_str());
    }
    std::fprintf(stderr, "%s: %zu image rule violation(s)\n", Args.Name(), Found.size());
    return EXIT_CHECK_FAILED;
  }
  std::string Error;
  // The stamp comes before the success line: when it cannot be written, the run fails without
  // having claimed that the rules hold. An empty Stamp means no file was asked for.
  if (!Stamp.empty() && !WriteFileBytes(Stamp, Bytes(Summary.begin(), Summary.end()), Error)) {
    return Args.Fail(Error);
  }
  std::printf("%s", Summary.c_str());
  return 0;
}

// The command Head over the inputs Files, each of them one argument.
static std::vector<std::string> CommandOver(const std::vector<std::string> &Head,
                                            const std::vector<std::string> &Files) {
  std::vector<std::string> Arguments = Head;
  Arguments.insert(Arguments.end(), Files.begin(), Files.end());
  return Arguments;
}

// Collects all three listings before judging any rule. A tool that exits with a non-zero status
// ends the check, because its partial or empty output could otherwise pass for a listing without
// violations.
static int CheckObjects(ToolArgs &Args, const std::vector<std::string> &Inputs,
                        const std::string &Nm, const std::string &Objdump,
                        const std::string &Stamp) {
  const ProgramRun Undefined = RunProgram(CommandOver({Nm, "-A", "-u"}, Inputs));
  if (Undefined.Status != 0) {
    return Args.Fail(Nm + " could not list the undefined symbols (status " +
                     std::to_string(Undefined.Status) + ")");
  }
  const ProgramRun Defined = RunProgram(CommandOver({Nm, "-A", "--defined-only"}, Inputs));
  if (Defined.Status != 0) {
    return Args.Fail(Nm + " could not list the defined symbols (status " +
                     std::to_string(Defined.Status) + ")");
  }
  const ProgramRun Sections = RunProgram(CommandOver({Objdump, "-h"}, Inputs));
  if (Sections.Status != 0) {
    return Args.Fail(Objdump + " could not list the sections (status " +
                     std::to_string(Sections.Status) + ")");
  }
  // The two symbol listings are judged together because an undefined memcpy, memset or memmove is
  // acceptable only if some input defines it, which neither listing shows alone.
  Violations Found = CheckSymbolListings(Undefined.Output, Defined.Output);
  const Violations SectionViolations = CheckObjectSections(Sections.Output);
  Found.insert(Found.end(), SectionViolations.begin(), SectionViolations.end());
  return Report(Args, Found, Stamp,
                "kov-imagecheck: " + std::to_string(Inputs.size()) +
                    " object inputs: no compiler helper call, no constructor, TLS or writable "
                    "data\n");
}

// Disassembles the code of Input: the given runs of code, or every executable section when
// Code is empty. Listing receives the listings, one after the other.
static bool Disassemble(const std::string &Objdump, const std::string &Input,
                        const Pe32Image &Image, const std::vector<CodeRange> &Code,
                        std::string &Listing, std::string &Error) {
  std::vector<std::vector<std::string>> Commands;
  const std::vector<std::string> Base = {Objdump, "-d", "--no-show-raw-insn"};
  // An empty Code stands for the whole image here. A caller whose link map yielded no code must
  // therefore not call this, or constants would be decoded as instructions.
  if (Code.empty()) {
    Commands.push_back(CommandOver(Base, {Input}));
  }
  // objdump takes virtual addresses, so the image base is added to each RVA, and its stop address
  // is exclusive. With base 0x10000000, RVA 0x1000 and size 0x200 the range runs from 0x10001000
  // up to, but not including, 0x10001200.
  for (const CodeRange &Range : Code) {
    char Start[48];
    char Stop[48];
    std::snprintf(Start, sizeof(Start), "--start-address=0x%X", Image.ImageBase + Range.Rva);
    std::snprintf(Stop, sizeof(Stop), "--stop-address=0x%X",
                  Image.ImageBase + Range.Rva + Range.Size);
    Commands.push_back(CommandOver(Base, {Start, Stop, Input}));
  }
  for (const std::vector<std::string> &Command : Commands) {
    const ProgramRun Part = RunProgram(Command);
    if (Part.Status != 0) {
      Error = Objdump + " could not disassemble " + Input + " (status " +
              std::to_string(Part.Status) + ")";
      return false;
    }
    Listing += Part.Output;
  }
  return true;
}

// Which rules an image is checked against: the PEI module's, a UEFI application's or a DXE
// driver's (the last two may be PE32+).
enum class ImageKind { MODULE, APPLICATION, DXE_DRIVER };

// Unreadable or unparsable input returns at once, while broken rules are gathered in Found, so
// header, map and instruction violations all appear in one report.
static int CheckImage(ToolArgs &Args, const std::string &Input, const std::string &Objdump,
                      const std::string &MapPath, const std::string &Stamp, ImageKind Kind) {
  Bytes File;
  Pe32Image Image;
  std::string Error;
  if (!ReadFileBytes(Input, File, Error)) {
    return Args.Fail(Error);
  }
  if (!ParsePe32(File, Image, Error, Kind != ImageKind::MODULE)) {
    return Args.Fail(Input + ": " + Error);
  }
  Violations Found;
  // Each violation gets the input path in front, since the rule checks see only the parsed image
  // and cannot name the file.
  for (const std::string &Violation : Kind == ImageKind::APPLICATION  ? CheckApplicationRules(Image)
                                      : Kind == ImageKind::DXE_DRIVER ? CheckDxeDriverRules(Image)
                                                                      : CheckPeRules(Image)) {
    Found.push_back(Input + ": " + Violation);
  }
  std::vector<CodeRange> Code;
  std::string Constants;
  // The map serves two ends: CheckExecutableContents compares it with the image and fills Code
  // with the ranges to disassemble, and its pieces give the constant count for the summary.
  // Without a map, Code and Constants stay empty.
  if (!MapPath.empty()) {
    Bytes MapText;
    std::vector<LinkMapSection> Sections;
    std::vector<LinkMapPiece> Pieces;
    if (!ReadFileBytes(MapPath, MapText, Error) ||
        !ParseLinkMap(std::string(MapText.begin(), MapText.end()), Sections, Pieces, Error)) {
      return Args.Fail(MapPath + ": " + Error);
    }
    for (const std::string &Violation :
         CheckExecutableContents(Image, File, Sections, Pieces, Code)) {
      Found.push_back(Input + ": " + Violation);
    }
    uint32_t ConstantBytes = 0;
    for (const LinkMapPiece &Piece : Pieces) {
      if (ClassifyInputSection(Piece.InputSection) == PieceKind::Constant) {
        ConstantBytes += Piece.Size;
      }
    }
    Constants = ", " + std::to_string(ConstantBytes) + " bytes of constants told from code by " +
                "the link map";
    // With a map given, empty Code is a violation and not a request to disassemble everything. The
    // test below relies on the same distinction to skip Disassemble.
    if (Code.empty()) {
      Found.push_back(Input + ": the link map places no code in the image");
    }
  }
  std::string Listing;
  if ((MapPath.empty() || !Code.empty()) &&
      !Disassemble(Objdump, Input, Image, Code, Listing, Error)) {
    return Args.Fail(Error);
  }
  // Counting the instructions guards against a check that passes because nothing was decoded. An
  // image whose map places no code reaches this point with an empty listing and so gets this
  // violation besides the one above.
  size_t Instructions = 0;
  const Violations Decoded = CheckDisassembly(Listing, &Instructions);
  if (Instructions == 0) {
    Found.push_back(Input + ": the disassembly holds no instruction to check");
  }
  for (const std::string &Violation : Decoded) {
    Found.push_back(Input + ": " + Violation);
  }
  return Report(Args, Found, Stamp,
                "kov-imagecheck: " + Input + ": " + std::to_string(Image.Sections.size()) +
                    " sections, " + std::to_string(Instructions) + " instructions checked" +
                    Constants + "; all image rules hold\n");
}

int main(int Argc, char **Argv) {
  ToolArgs Args("kov-imagecheck", USAGE, Argc, Argv);
  if (Args.HelpRequested()) {
    return 0;
  }
  std::string Nm = "llvm-nm";
  std::string Objdump = "llvm-objdump";
  std::string Stamp;
  std::string MapPath;
  // The named options are taken out first, so that Positionals is left with the mode and the input
  // files.
  Args.TakeValue("--nm", Nm);
  Args.TakeValue("--map", MapPath);
  Args.TakeValue("--objdump", Objdump);
  Args.TakeValue("--stamp", Stamp);
  std::vector<std::string> Inputs;
  if (!Args.Positionals(Inputs) || Args.HasUsageError()) {
    return Args.PendingUsage();
  }
  if (Inputs.empty()) {
    return Args.UsageError("expected a mode (objects or image)");
  }
  // The mode is removed from Inputs so that the size tests below count files only: "image A.efi"
  // leaves one entry. A known mode with the wrong number of files matches no branch and ends in
  // the usage error at the bottom.
  const std::string Mode = Inputs[0];
  Inputs.erase(Inputs.begin());
  if (Mode == "objects" && !Inputs.empty()) {
    return CheckObjects(Args, Inputs, Nm, Objdump, Stamp);
  }
  if (Mode == "image" && Inputs.size() == 1) {
    return CheckImage(Args, Inputs[0], Objdump, MapPath, Stamp, ImageKind::MODULE);
  }
  if (Mode == "application" && Inputs.size() == 1) {
    return CheckImage(Args, Inputs[0], Objdump, MapPath, Stamp, ImageKind::APPLICATION);
  }
  if (Mode == "driver" && Inputs.size() == 1) {
    return CheckImage(Args, Inputs[0], Objdump, MapPath, Stamp, ImageKind::DXE_DRIVER);
  }
  return Args.UsageError(
      "expected \"objects INPUT...\", \"image IMAGE.efi\", \"application IMAGE.efi\" or "
      "\"driver IMAGE.efi\"");
}
