// kov-pe2te: converts a PE32 image into a TE image.
#include "host/image/ImageFormats.h"
#include "host/support/ToolSupport.h"

#include <cstdio>

using namespace kov::image;
using namespace kov::support;

static const char USAGE[] =
    "usage: kov-pe2te [--fold-relocations] INPUT.efi -o OUTPUT.te\n"
    "Converts an IA-32 PE32 image into a Terse Executable (TE) image: a 40-byte TE header\n"
    "(\"VZ\", machine, section count, subsystem, StrippedSize, entry point, base of code, image\n"
    "base, base relocation and debug directories), the PE32 section headers unchanged, then the\n"
    "sections' data; every header before the section table and any padding after it are\n"
    "stripped (StrippedSize is chosen so that the data follows the table directly). The image\n"
    "must have equal file and section alignment, so that it can execute in place.\n"
    "--fold-relocations: a .reloc section that directly follows the section before it becomes\n"
    "part of that section (one section header less; the relocation directory is unchanged).\n"
    "The exit status is 0 when the output is written, 2 on bad usage or input.\n";

int main(int Argc, char **Argv) {
  ToolArgs Args("kov-pe2te", USAGE, Argc, Argv);
  if (Args.HelpRequested()) {
    return 0;
  }
  std::string Output;
  const bool HaveOutput = Args.TakeValue("-o", Output);
  TeBuildOptions Options;
  Options.FoldRelocations = Args.TakeFlag("--fold-relocations");
  std::vector<std::string> Inputs;
  // Errors found while taking the arguments are reported before the count of inputs is judged.
  if (!Args.Positionals(Inputs) || Args.HasUsageError()) {
    return Args.PendingUsage();
  }
  if (Inputs.size() != 1 || !HaveOutput) {
    return Args.UsageError("expected one input file and -o OUTPUT");
  }
  Bytes Pe32;
  Bytes Te;
  std::string Error;
  if (!ReadFileBytes(Inputs[0], Pe32, Error)) {
    return Args.Fail(Error);
  }
  // BuildTe's message does not name the file, so the input path is put in front of it.
  if (!BuildTe(Pe32, Te, Error, Options)) {
    return Args.Fail(Inputs[0] + ": " + Error);
  }
  if (!WriteFileBytes(Output, Te, Error)) {
    return Args.Fail(Error);
  }
  return 0;
}
