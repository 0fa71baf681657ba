// kovdb insert: FFS files added to a firmware volume of a firmware image.
#include "kovdb/Commands.h"
#include "kovdb/module/Insertion.h"
#include "host/volume/VolumeEditor.h"

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace kov::cli {

const char *const INSERT_HELP = R"(Usage: kovdb insert IMAGE.fd FILE.ffs... -o OUT.fd [options]

Adds FFS files to a firmware volume inside the firmware image IMAGE.fd and writes the result
to OUT.fd (the same size). The volume is found by its name GUID, or by default as the one
volume that holds a PEI core, also inside firmware-volume-image and LZMA sections. Each file
goes into the volume's free space with the alignment its sections need, without moving any
file already there; each TE image is rebased to the address at which it executes (read from
the image: for a volume unpacked to RAM, from where its PEI core is linked to run). Every
enclosing section is then recompressed and every length and checksum fixed.

Options:
  -o, --output FILE  where to write the new image (required; never IMAGE or a FILE.ffs,
                     under any name)
  --volume GUID      the volume's name GUID
  --apriori          also list the files in the PEI apriori file, to be dispatched first
  --preset N         LZMA preset 0..9 for recompressed sections (default 6; each section
                     keeps its own dictionary size and properties)
  --help             this text

Exit codes: 0 written, 2 bad usage or input, or refused (an output that is an input or has
no folder, a file that is not an FFS file or fails its checks, an image for another processor
than the volume's, an alignment above the volume's, a large file in an FFS2 volume, a file
already in the volume, volume not found, no room, a payload that no longer fits): nothing is
written then, and a file already at OUT.fd is left as it was.
)";

int RunInsertCommand(int Argc, char **Argv) {
  // -o is the one short option: rewrite it to its long form for the parser.
  std::vector<std::string> Storage(Argv, Argv + Argc);
  for (std::string &Argument : Storage) {
    if (Argument == "-o") {
      Argument = "--output";
    }
  }
  std::vector<char *> Pointers;
  for (std::string &Argument : Storage) {
    Pointers.push_back(Argument.data());
  }
  Arguments Parsed;
  if (!ParseArguments("insert", Argc, Pointers.data(), 2, {"help", "apriori"},
                      {"output", "volume", "preset"}, &Parsed)) {
    return EXIT_USAGE;
  }
  if (Parsed.Flags["help"]) {
    std::cout << INSERT_HELP;
    return EXIT_OK;
  }
  if (Parsed.Positional.size() < 2 || Parsed.Values.count("output") == 0) {
    std::cerr << "kovdb insert: expected IMAGE, at least one FFS file and -o OUT (see kovdb "
                 "insert --help)\n";
    return EXIT_USAGE;
  }
  namespace img = kov::image;
  img::InsertOptions Options;
  Options.Apriori = Parsed.Flags["apriori"];
  if (Parsed.Values.count("volume") != 0) {
    EFI_GUID Guid;
    if (!img::ParseGuid(Parsed.Values["volume"], Guid)) {
      std::cerr << "kovdb insert: --volume " << Printable(Parsed.Values["volume"])
                << ": not a GUID (expected 8-4-4-4-12 hex digits)\n";
      return EXIT_USAGE;
    }
    Options.Volume = Guid;
  }
  if (Parsed.Values.count("preset") != 0) {
    std::optional<uint64_t> Preset = ParseInteger(Parsed.Values["preset"]);
    if (!Preset || *Preset > 9) {
      std::cerr << "kovdb insert: --preset " << Printable(Parsed.Values["preset"])
                << ": expected 0..9\n";
      return EXIT_USAGE;
    }
    Options.LzmaPreset = static_cast<uint32_t>(*Preset);
  }
  const std::string &ImagePath = Parsed.Positional[0];
  const std::string &OutputPath = Parsed.Values["output"];
  if (!CheckOutput("insert", OutputPath, Parsed.Positional)) {
    return EXIT_USAGE;
  }
  img::Bytes Image;
  std::string Error;
  if (!ReadFile(ImagePath, &Image, &Error, InputKind::FirmwareImage)) {
    std::cerr << "kovdb insert: " << Error << "\n";
    return EXIT_USAGE;
  }
  std::vector<img::Bytes> Files;
  for (size_t Index = 1; Index < Parsed.Positional.size(); ++Index) {
    img::Bytes File;
    if (!ReadFile(Parsed.Positional[Index], &File, &Error, InputKind::FirmwareImage)) {
      std::cerr << "kovdb insert: " << Error << "\n";
      return EXIT_USAGE;
    }
    Files.push_back(std::move(File));
  }
  img::Bytes Output;
  img::InsertReport Report;
  const std::vector<std::string> Names(Parsed.Positional.begin() + 1, Parsed.Positional.end());
  if (!InsertModules(Image, Files, Names, Options, Output, Report, Error)) {
    std::cerr << "kovdb insert: " << Printable(ImagePath) << ": " << Error << "\n";
    return EXIT_USAGE;
  }
  if (!WriteOutputFile(OutputPath, Output, &Error)) {
    std::cerr << "kovdb insert: " << Printable(OutputPath) << ": " << Error << "\n";
    return EXIT_USAGE;
  }
  char Line[160];
  std::cout << "Volume: " << Report.Volume << " (" << Report.Where << ")\n";
  if (Report.HasRunAddress) {
    std::snprintf(Line, sizeof(Line), "Runs at: 0x%08X, %s\n", Report.RunAddress,
                  Report.RunAddressSource.c_str());
    std::cout << Line;
  }
  for (size_t Index = 0; Index < Report.Files.size(); ++Index) {
    const img::InsertedFile &File = Report.Files[Index];
    std::snprintf(Line, sizeof(Line), "Inserted: %s at 0x%X, 0x%X bytes",
                  img::GuidToString(File.Name).c_str(), File.Offset, File.Size);
    std::cout << Line;
    for (uint32_t Address : File.TeHeaderAddresses) {
      std::snprintf(Line, sizeof(Line), ", TE rebased to execute at 0x%08X", Address);
      std::cout << Line;
    }
    std::cout << " (" << Printable(Parsed.Positional[Index + 1]) << ")\n";
  }
  if (Options.Apriori) {
    std::cout << "Apriori file: " << (Report.AprioriCreated ? "created, " : "")
              << Report.AprioriEntries << " entries\n";
  }
  std::snprintf(Line, sizeof(Line), "Free space: 0x%X of 0x%X bytes before, 0x%X after\n",
                Report.FreeBefore, Report.VolumeLength, Report.FreeAfter);
  std::cout << Line;
  for (const img::RepackedSection &Section : Report.Repacked) {
    std::snprintf(Line, sizeof(Line), "Recompressed (LZMA %s): 0x%X -> 0x%X bytes, unpacked 0x%X: ",
                  Section.Settings.c_str(), Section.OldSize, Section.NewSize, Section.Unpacked);
    std::cout << Line << Section.Where << "\n";
  }
  std::cout << "Written: " << Printable(OutputPath) << "\n";
  return EXIT_OK;
}

} // namespace kov::cli
