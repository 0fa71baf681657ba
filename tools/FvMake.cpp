// kov-fv: places FFS files in a firmware volume that executes in place at a base address.
#include "host/image/ImageFormats.h"
#include "host/support/ToolSupport.h"

#include <cstdio>

using namespace kov::image;
using namespace kov::support;

static const char USAGE[] =
    "usage: kov-fv [--base ADDRESS] [--block-size N] [--size N] [--rebase]\n"
    "              [--te-address-out FILE] [-o OUTPUT.fv] INPUT.ffs...\n"
    "Builds a firmware volume (FFS2 file system, one block-map entry, erase polarity 1, header\n"
    "checksum, free space 0xFF) that lies in flash at ADDRESS (default 0xFFF00000). The files are\n"
    "placed one after the other, 8-byte aligned, from the end of the volume header. Every TE\n"
    "image in them must be rebased to execute in place exactly where it lands; with --rebase the\n"
    "tool rebases them itself, otherwise it refuses a TE image based elsewhere and names the\n"
    "address it needs. --te-address-out writes the flash address of the TE header of the first\n"
    "file holding a TE section (input for kov-rebase --address-file); without -o nothing else is\n"
    "written. --block-size (default 0x1000) and --size (minimum volume length) shape the volume.\n"
    "The exit status is 0 when the output is written, 2 on bad usage or input.\n";

int main(int Argc, char **Argv) {
  ToolArgs Args("kov-fv", USAGE, Argc, Argv);
  if (Args.HelpRequested()) {
    return 0;
  }
  std::string Output;
  std::string TeAddressOut;
  std::string Text;
  uint32_t Base = DEFAULT_FV_BASE;
  FvLayout Layout;
  const bool HaveOutput = Args.TakeValue("-o", Output);
  const bool HaveTeAddressOut = Args.TakeValue("--te-address-out", TeAddressOut);
  const bool Rebase = Args.TakeFlag("--rebase");
  // Text is shared by the numeric options; each value is converted before the next option
  // overwrites it. An absent option leaves the default in place.
  if (Args.TakeValue("--base", Text) && !ParseU32(Text, Base)) {
    return Args.UsageError("--base \"" + Text + "\" is not a 32-bit number");
  }
  if (Args.TakeValue("--block-size", Text) && !ParseU32(Text, Layout.BlockSize)) {
    return Args.UsageError("--block-size \"" + Text + "\" is not a 32-bit number");
  }
  if (Args.TakeValue("--size", Text) && !ParseU32(Text, Layout.MinimumLength)) {
    return Args.UsageError("--size \"" + Text + "\" is not a 32-bit number");
  }
  std::vector<std::string> Inputs;
  if (!Args.Positionals(Inputs) || Args.HasUsageError()) {
    return Args.PendingUsage();
  }
  if (Inputs.empty() || (!HaveOutput && !HaveTeAddressOut)) {
    return Args.UsageError("expected at least one FFS file and -o OUTPUT or --te-address-out");
  }
  char BaseText[16];
  std::snprintf(BaseText, sizeof(BaseText), "0x%08X", Base);
  // File offsets are multiples of 8 within the volume, so they are 8-byte aligned in memory only
  // if the base is too.
  if ((Base & 7) != 0) {
    return Args.Fail(std::string("base ") + BaseText + " is not 8-byte aligned");
  }
  std::string Error;
  std::vector<Bytes> Files(Inputs.size());
  std::vector<FfsFile> Parsed(Inputs.size());
  for (size_t I = 0; I < Inputs.size(); ++I) {
    if (!ReadFileBytes(Inputs[I], Files[I], Error)) {
      return Args.Fail(Error);
    }
    if (!ParseFfsFile(Files[I], Parsed[I], Error)) {
      return Args.Fail(Inputs[I] + ": " + Error);
    }
    // The parser tolerates a longer buffer, but the offsets below are computed from the buffer
    // sizes.
    if (Parsed[I].Size != Files[I].size()) {
      return Args.Fail(Inputs[I] + ": trailing bytes after the FFS file");
    }
  }
  // BuildFv uses this same function, so these offsets match the volume it builds later.
  const std::vector<uint32_t> Offsets = FvFileOffsets(Files);
  if (HaveTeAddressOut) {
    bool Found = false;
    for (size_t I = 0; I < Inputs.size() && !Found; ++I) {
      const FfsSection *Te = Parsed[I].FindSection(EFI_SECTION_TE);
      if (Te != nullptr) {
        char Line[16];
        // For the default base, a first file at 72 and a TE body 36 bytes into it, the line reads
        // 0xFFF0006C. Its 11 characters are written with the newline but without the NUL.
        std::snprintf(Line, sizeof(Line), "0x%08X\n", Base + Offsets[I] + Te->DataOffset);
        if (!WriteFileBytes(TeAddressOut, Bytes(Line, Line + 11), Error)) {
          return Args.Fail(Error);
        }
        Found = true;
      }
    }
    if (!Found) {
      return Args.Fail("no input file holds a TE section");
    }
  }
  // Stopping here lets the address be obtained from files whose TE image is not rebased yet, since
  // the image base is only examined below.
  if (!HaveOutput) {
    return 0;
  }
  Bytes Fv;
  if (!BuildFv(Files, Layout, Fv, Error)) {
    return Args.Fail(Error);
  }
  // The end is exclusive and computed in 64 bits: 0x100000 bytes at 0xFFF00000 end exactly at 4
  // GiB and are accepted, one more block is not.
  if (static_cast<uint64_t>(Base) + Fv.size() > 0x100000000ull) {
    return Args.Fail("a volume of " + std::to_string(Fv.size()) + " bytes at base " + BaseText +
                     " extends beyond 4 GiB");
  }
  for (size_t I = 0; I < Inputs.size(); ++I) {
    if (Parsed[I].FindSection(EFI_SECTION_TE) == nullptr) {
      continue;
    }
    // Rebasing works on the built volume, so the input files stay as they are. The check below
    // runs in both modes and also confirms the result of a rebase.
    if (Rebase && !RebaseTeInFv(Fv, Base, Parsed[I].Name, Error)) {
      return Args.Fail(Inputs[I] + ": " + Error);
    }
    TeLocation Location;
    if (!FindTeInFv(Fv, Parsed[I].Name, Location, Error)) {
      return Args.Fail(Inputs[I] + ": " + Error);
    }
    if (!TeIsRebasedFor(Location, Base)) {
      char Message[200];
      std::snprintf(Message, sizeof(Message),
                    "its TE image has image base 0x%08llX but executes in place with its TE header "
                    "at 0x%08X (image base 0x%08X); rebase it to --address 0x%08X",
                    static_cast<unsigned long long>(Location.Te.ImageBase),
                    Base + Location.TeOffset, Location.Te.LoadBase(Base + Location.TeOffset),
                    Base + Location.TeOffset);
      return Args.Fail(Inputs[I] + ": " + Message);
    }
  }
  FirmwareVolume Check;
  // Rebasing has changed bytes since BuildFv, so the final image is validated as a whole, file
  // checksums included.
  if (!ParseFv(Fv, Check, Error)) {
    return Args.Fail("the volume built does not parse: " + Error);
  }
  if (!WriteFileBytes(Output, Fv, Error)) {
    return Args.Fail(Error);
  }
  return 0;
}
