// kovdb insert: FFS files added to a firmware volume of a firmware image.
#include "host/volume/VolumeEditor.h"
#include "kovdb/Commands.h"
#include "kovdb/module/Insertion.h"

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

int RunInsertCommand(int Argc, char **Argv) {
  Arguments Parsed;
  if (!ParseArguments("insert", Argc, Argv, 2, &Parsed)) {
    return EXIT_USAGE;
  }
  if (Parsed.Flags["help"]) {
    std::cout << CommandHelp(*FindCommand("insert"));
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
    std::optional<EFI_GUID> Guid = ParseGuid(Parsed.Values["volume"]);
    if (!Guid) {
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
  if (!ReadFile(ImagePath, Image, Error, InputKind::FirmwareImage)) {
    std::cerr << "kovdb insert: " << Error << "\n";
    return EXIT_USAGE;
  }
  std::vector<img::Bytes> Files;
  for (size_t Index = 1; Index < Parsed.Positional.size(); ++Index) {
    img::Bytes File;
    if (!ReadFile(Parsed.Positional[Index], File, Error, InputKind::FirmwareImage)) {
      std::cerr << "kovdb insert: " << Error << "\n";
      return EXIT_USAGE;
    }
    Files.push_back(std::move(File));
  }
  // Every input read first (a file that cannot be read is named before any of the wrong kind).
  if (!AcceptFileKind("insert", "", ImagePath, Image, {FileKind::FirmwareImage},
                      "a firmware image")) {
    return EXIT_USAGE;
  }
  for (size_t Index = 1; Index < Parsed.Positional.size(); ++Index) {
    if (!AcceptFileKind("insert", "", Parsed.Positional[Index], Files[Index - 1],
                        {FileKind::FfsFile, FileKind::BoardModule}, "an FFS file")) {
      return EXIT_USAGE;
    }
  }
  img::Bytes Output;
  img::InsertReport Report;
  const std::vector<std::string> Names(Parsed.Positional.begin() + 1, Parsed.Positional.end());
  if (!InsertModules(Image, Files, Names, Options, Output, Report, Error)) {
    std::cerr << "kovdb insert: " << Printable(ImagePath) << ": " << Error << "\n";
    return EXIT_USAGE;
  }
  if (!WriteOutputFile(OutputPath, Output, Error)) {
    std::cerr << "kovdb insert: " << Printable(OutputPath) << ": " << Error << "\n";
    return EXIT_USAGE;
  }
  char Line[160];
  std::vector<const img::VolumeInsertion *> Volumes = {&Report};
  for (const img::VolumeInsertion &Other : Report.Others) {
    Volumes.push_back(&Other);
  }
  for (const img::VolumeInsertion *Volume : Volumes) {
    std::cout << "Volume: " << Volume->Volume << " (" << Volume->Where << ")\n";
    if (Volume->HasRunAddress) {
      std::snprintf(Line, sizeof(Line), "Runs at: 0x%08X, %s\n", Volume->RunAddress,
                    Volume->RunAddressSource.c_str());
      std::cout << Line;
    }
    for (const img::InsertedFile &File : Volume->Files) {
      std::snprintf(Line, sizeof(Line), "Inserted: %s at 0x%X, 0x%X bytes",
                    img::GuidToString(File.Name).c_str(), File.Offset, File.Size);
      std::cout << Line;
      for (uint32_t Address : File.TeHeaderAddresses) {
        std::snprintf(Line, sizeof(Line), ", TE rebased to execute at 0x%08X", Address);
        std::cout << Line;
      }
      std::cout << " (" << Printable(Parsed.Positional[File.Input + 1]) << ")\n";
    }
    if (Options.Apriori && Volume == &Report && !Report.Files.empty() &&
        (Report.AprioriEntries != 0 || Report.AprioriCreated)) {
      std::cout << "Apriori file: " << (Report.AprioriCreated ? "created, " : "")
                << Report.AprioriEntries << " entries\n";
    }
    std::snprintf(Line, sizeof(Line), "Free space: 0x%X of 0x%X bytes before, 0x%X after\n",
                  Volume->FreeBefore, Volume->VolumeLength, Volume->FreeAfter);
    std::cout << Line;
    if (Volume->PadTaken != 0) {
      std::snprintf(Line, sizeof(Line), "Pad files taken: 0x%X bytes\n", Volume->PadTaken);
      std::cout << Line;
    }
  }
  for (const img::RepackedSection &Section : Report.Repacked) {
    std::snprintf(Line, sizeof(Line), "Recompressed (LZMA %s): 0x%X -> 0x%X bytes, unpacked 0x%X: ",
                  Section.Settings.c_str(), Section.OldSize, Section.NewSize, Section.Unpacked);
    std::cout << Line << Section.Where << "\n";
  }
  std::cout << "Written: " << Printable(OutputPath) << "\n";
  return EXIT_OK;
}

} // namespace kov::kovdb
