// kovdb diff: the databases of two saved HOB lists, compared item by item.
#include "cli/Commands.h"

#include <iostream>
#include <optional>
#include <string>

namespace kov::cli {

const char *const DIFF_HELP = R"(Usage: kovdb diff A B [options]

Compares the first database HOB of two saved HOB lists item by item. Items are matched by
GUID and by occurrence (the second item under a GUID with the second), and listed as
  =  unchanged    ~  changed    +  added (only in B)    -  removed (only in A)
  >  unchanged but moved to another position
with their positions in A and B.

Options:
  --json        the comparison as one JSON document
  --help        this text

Exit codes: 0 identical, 1 different, 2 bad usage or input.
)";

int RunDiffCommand(int Argc, char **Argv) {
  Arguments Parsed;
  if (!ParseArguments("diff", Argc, Argv, 2, {"help", "json"}, {}, &Parsed)) {
    return EXIT_USAGE;
  }
  if (Parsed.Flags["help"]) {
    std::cout << DIFF_HELP;
    return EXIT_OK;
  }
  if (Parsed.Positional.size() != 2) {
    std::cerr << "kovdb diff: expected two files A and B (see kovdb diff --help)\n";
    return EXIT_USAGE;
  }
  DecodedDatabase Databases[2];
  for (int Side = 0; Side < 2; ++Side) {
    const std::string &Path = Parsed.Positional[Side];
    std::optional<DecodedHobList> List = LoadHobFile("diff", Path, std::nullopt, std::nullopt);
    if (!List) {
      return EXIT_USAGE;
    }
    if (List->Databases.empty()) {
      std::cerr << "kovdb diff: " << Printable(Path) << ": the HOB list holds no database HOB\n";
      return EXIT_USAGE;
    }
    Databases[Side] = List->Databases.front();
  }
  DatabaseDifference Difference = CompareDatabases(Databases[0], Databases[1]);
  if (Parsed.Flags["json"]) {
    PrintJson(DiffJson(Databases[0], Databases[1], Difference, Parsed.Positional[0],
                       Parsed.Positional[1]));
  } else {
    std::cout << DiffText(Databases[0], Databases[1], Difference, Parsed.Positional[0],
                          Parsed.Positional[1]);
  }
  return Difference.Identical() ? EXIT_OK : EXIT_CHECK_FAILED;
}

} // namespace kov::cli
