// kovdb header: the C header of a board description, for the code that consumes its blobs.
#include "kovdb/Commands.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"

#include <iostream>
#include <string>
#include <vector>

namespace kov::cli {

const char *const HEADER_HELP = R"(Usage: kovdb header BOARD -o FILE.h

Writes the C header of the board described in BOARD, for the code that reads its blobs: a
GUID constant per blob label (FAN_CURVE_GUID, FAN_CURVE_GUID_VALUE), each SKU's value, GUID
and the IDs that select it, every declared structure as a packed typedef with an offset
comment on each field, the enumerations' values and the flags' masks and shifts as
constants, and a compile-time check of every field's offset and every structure's size. It
compiles as C11 and C++17, standing alone or after firmware/foundation/PiTypes.h, and gives the same
layouts on every compiler and target. The text depends on the description alone.

Options:
  -o FILE, --output FILE   the header to write
  --help                   this text

Exit codes: 0 written, 2 bad usage or input (nothing written then; an output that is an
input under any name, or whose folder is missing, is refused before any work).
)";

int RunHeaderCommand(int Argc, char **Argv) {
  Arguments Parsed;
  if (!ParseArguments("header", Argc, Argv, 2, {"help"}, {"output"}, &Parsed)) {
    return EXIT_USAGE;
  }
  if (Parsed.Flags["help"]) {
    std::cout << HEADER_HELP;
    return EXIT_OK;
  }
  if (Parsed.Positional.size() != 1) {
    std::cerr << "kovdb header: expected one board description (see kovdb header --help)\n";
    return EXIT_USAGE;
  }
  if (Parsed.Values.count("output") == 0) {
    std::cerr << "kovdb header: -o FILE.h is required (see kovdb header --help)\n";
    return EXIT_USAGE;
  }
  const std::string &Output = Parsed.Values["output"];
  if (!CheckOutput("header", Output, {Parsed.Positional[0]})) {
    return EXIT_USAGE;
  }
  BoardResult Board = LoadBoardDescription(Parsed.Positional[0]);
  if (!Board.Family) {
    std::cerr << "kovdb header: " << Board.Error << "\n";
    return EXIT_USAGE;
  }
  // The description's "file" blobs are inputs too.
  if (!CheckOutput("header", Output, BoardInputs(*Board.Family))) {
    return EXIT_USAGE;
  }
  std::string Text;
  std::string Error;
  BoardHeaderInput Input =
      Board.Board ? BoardHeaderInputOf(*Board.Board) : BoardHeaderInputOf(*Board.Family);
  if (!BoardHeaderText(Input, &Text, &Error)) {
    std::cerr << "kovdb header: " << Printable(Parsed.Positional[0]) << ": " << Error << "\n";
    return EXIT_USAGE;
  }
  if (!WriteOutputFile(Output, std::vector<uint8_t>(Text.begin(), Text.end()), &Error)) {
    std::cerr << "kovdb header: " << Printable(Output) << ": " << Error << "\n";
    return EXIT_USAGE;
  }
  return EXIT_OK;
}

} // namespace kov::cli
