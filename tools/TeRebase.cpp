// kov-rebase: rebases a TE image so that it executes in place at a given address.
#include "host/image/ImageFormats.h"
#include "host/support/ToolSupport.h"

#include <cstdio>

using namespace kov::image;
using namespace kov::support;

static const char USAGE[] =
    "usage: kov-rebase INPUT.te (--address ADDRESS | --address-file FILE) -o OUTPUT.te\n"
    "Applies the TE image's base relocations so that it executes in place with its TE header\n"
    "at ADDRESS (decimal or 0x-hexadecimal), and records the matching image base\n"
    "(ADDRESS + 40 - StrippedSize). --address-file reads ADDRESS from the first word of FILE\n"
    "(as written by kov-fv --te-address-out). Only ABSOLUTE and HIGHLOW relocations are known;\n"
    "any other type is refused.\n"
    "The exit status is 0 when the output is written, 2 on bad usage or input.\n";

int main(int Argc, char **Argv) {
  ToolArgs Args("kov-rebase", USAGE, Argc, Argv);
  if (Args.HelpRequested()) {
    return 0;
  }
  std::string Output;
  std::string AddressText;
  std::string AddressFile;
  const bool HaveOutput = Args.TakeValue("-o", Output);
  const bool HaveAddress = Args.TakeValue("--address", AddressText);
  const bool HaveAddressFile = Args.TakeValue("--address-file", AddressFile);
  std::vector<std::string> Inputs;
  if (!Args.Positionals(Inputs) || Args.HasUsageError()) {
    return Args.PendingUsage();
  }
  // The two flags are equal when both address options are given and when neither is, so this
  // demands exactly one.
  if (Inputs.size() != 1 || !HaveOutput || HaveAddress == HaveAddressFile) {
    return Args.UsageError("expected one input file, one of --address or --address-file, and -o");
  }
  std::string Error;
  if (HaveAddressFile) {
    Bytes Text;
    if (!ReadFileBytes(AddressFile, Text, Error)) {
      return Args.Fail(Error);
    }
    const std::string Content(Text.begin(), Text.end());
    const size_t End = Content.find_first_of(" \t\r\n");
    // Without any whitespace End is npos and substr takes the whole content. A file holding
    // "0xFFFC0000" and a newline yields just the number.
    AddressText = Content.substr(0, End);
  }
  uint32_t Address = 0;
  if (!ParseU32(AddressText, Address)) {
    return Args.Fail("address \"" + AddressText + "\" is not a 32-bit number");
  }
  Bytes Te;
  if (!ReadFileBytes(Inputs[0], Te, Error)) {
    return Args.Fail(Error);
  }
  RelocationSummary Summary;
  if (!RebaseTe(Te, Address, Error, &Summary)) {
    return Args.Fail(Inputs[0] + ": " + Error);
  }
  if (!WriteFileBytes(Output, Te, Error)) {
    return Args.Fail(Error);
  }
  TeImage Image;
  // Reads back the new ImageBase for the report. The result is not tested because RebaseTe parsed
  // these bytes before and changed only ImageBase and section data, not the fields that ParseTe
  // checks.
  ParseTe(Te, Image, Error);
  std::printf("kov-rebase: %u fix-ups in %u blocks; TE header at 0x%08X, image base 0x%08X, "
              "entry 0x%08X\n",
              Summary.HighLow, Summary.Blocks, Address, static_cast<unsigned>(Image.ImageBase),
              Image.EntryAddress(Address));
  return 0;
}
