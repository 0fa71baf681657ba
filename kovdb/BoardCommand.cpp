// kovdb board: a board description turned into a board module (an FFS file).
#include "firmware/include/BoardData.h"
#include "kovdb/Commands.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

// Turns a board description and a loader TE image into one board module file and prints a one-line
// summary of it. The steps run in a fixed order: command line, description, loader image, module
// built in memory, file written. Each refusal prints its reason and returns EXIT_USAGE, and
// nothing is written before the module is complete. The output path is checked twice, because the
// description itself names further input files.
int RunBoardCommand(int Argc, char **Argv) {
  Arguments Parsed;
  if (!ParseArguments("board", Argc, Argv, 2, &Parsed)) {
    return EXIT_USAGE;
  }
  // Answered before the checks below, so that --help works without a description or -o.
  if (Parsed.Flags["help"]) {
    std::cout << CommandHelp(*FindCommand("board"));
    return EXIT_OK;
  }
  if (Parsed.Positional.size() != 1) {
    std::cerr << "kovdb board: expected one board description (see kovdb board --help)\n";
    return EXIT_USAGE;
  }
  if (Parsed.Values.count("output") == 0) {
    std::cerr << "kovdb board: -o FILE is required (see kovdb board --help)\n";
    return EXIT_USAGE;
  }
  // Stays empty without --guid; the file name is then derived from the board data (BoardData.h).
  std::optional<EFI_GUID> FileGuid;
  if (Parsed.Values.count("guid") != 0) {
    FileGuid = ParseGuid(Parsed.Values["guid"]);
    if (!FileGuid) {
      std::cerr << "kovdb board: --guid " << Printable(Parsed.Values["guid"])
                << ": not a GUID (expected 8-4-4-4-12 hex digits, like "
                   "C1176733-159F-42D5-BCB9-320660B17310)\n";
      return EXIT_USAGE;
    }
  }
  const std::string &Output = Parsed.Values["output"];
  // First check, against the paths known from the command line alone, before the description is
  // read.
  std::vector<std::string> Inputs = {Parsed.Positional[0]};
  if (Parsed.Values.count("loader") != 0) {
    Inputs.push_back(Parsed.Values["loader"]);
  }
  if (!CheckOutput("board", Output, Inputs)) {
    return EXIT_USAGE;
  }
  BoardResult Board = LoadBoardDescription(Parsed.Positional[0], "board");
  if (!Board.Family) {
    std::cerr << "kovdb board: " << Board.Error << "\n";
    return EXIT_USAGE;
  }
  const FamilyDescription &Family = *Board.Family;
  // Each identification source has its own loader image; a version-1 board's is the fixed one.
  const std::string LoaderPath = Parsed.Values.count("loader") != 0
                                     ? Parsed.Values["loader"]
                                     : DefaultLoaderTePath(Family.Identify.Source);
  // Second check, now with the files the description reads and the loader image chosen, the
  // default one included; a name among them must not be overwritten by the output.
  Inputs = BoardInputs(Family);
  Inputs.push_back(LoaderPath);
  if (!CheckOutput("board", Output, Inputs)) {
    return EXIT_USAGE;
  }
  std::vector<uint8_t> LoaderTe;
  std::string Error;
  // The hint to build the firmware is added only for the default loader path; a path given with
  // --loader gets the plain reason.
  if (!ReadFile(LoaderPath, LoaderTe, Error, InputKind::FirmwareImage)) {
    std::cerr << "kovdb board: " << Error
              << (Parsed.Values.count("loader") != 0
                      ? "\n"
                      : " (build the firmware image first: make firmware; or give --loader)\n");
    return EXIT_USAGE;
  }
  // The first text names the option that gave the file; it is empty when the default loader was
  // taken, as the user typed none.
  if (!AcceptFileKind("board", Parsed.Values.count("loader") != 0 ? Parsed.Spelling("loader") : "",
                      LoaderPath, LoaderTe, {FileKind::TeImage}, "a TE image")) {
    return EXIT_USAGE;
  }
  BoardModule Module;
  if (!BuildBoardModule(Family, LoaderTe, FileGuid, Module, Error,
                        Parsed.Flags["strip-metadata"])) {
    std::cerr << "kovdb board: " << Printable(LoaderPath) << ": " << Error << "\n";
    return EXIT_USAGE;
  }
  if (!WriteOutputFile(Output, Module.File, Error)) {
    std::cerr << "kovdb board: " << Printable(Output) << ": " << Error << "\n";
    return EXIT_USAGE;
  }
  std::cout << Printable(Output) << ": board module " << GuidToString(Module.Name) << " ("
            << BOARD_LOADER_UI_NAME << "), " << Module.File.size() << " bytes: ";
  // A version-1 board is described by its single SKU, so its value can be printed; front() needs
  // the list to hold that one entry.
  if (Family.Version == 1) {
    const SkuDescription &Sku = Family.Skus.front();
    std::cout << "SKU " << Hex(Sku.Value, 8) << ", " << Sku.Blobs.size()
              << (Sku.Blobs.size() == 1 ? " blob" : " blobs");
  } else {
    // Blobs are summed over the SKUs: three SKUs with 2, 1 and 0 blobs print as "3 SKUs" and "3
    // blobs".
    size_t Blobs = 0;
    for (const SkuDescription &Sku : Family.Skus) {
      Blobs += Sku.Blobs.size();
    }
    std::cout << Family.Skus.size() << (Family.Skus.size() == 1 ? " SKU" : " SKUs") << " ("
              << IdSourceName(Family.Identify.Source) << " identification), " << Blobs
              << (Blobs == 1 ? " blob" : " blobs");
  }
  std::cout << " in " << Module.BoardData.size() << " bytes of board data (version "
            << BoardDataVersionOf(Family) << "), ";
  if (Parsed.Flags["strip-metadata"]) {
    std::cout << "no metadata";
  } else {
    // The metadata is made again from the family just to learn its size; with --strip-metadata the
    // module was built without it.
    std::cout << BoardMetadataSectionData(Family).size() << " bytes of metadata";
  }
  std::cout << ", loader " << Printable(LoaderPath) << " (" << LoaderTe.size() << " bytes)\n";
  return EXIT_OK;
}

} // namespace kov::kovdb
