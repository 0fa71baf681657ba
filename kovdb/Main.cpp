// kovdb: the command line. Picks the command Argv names and runs it (each command lives in a
// file of its own, see kovdb/Commands.h); its exit code is that of the command unless standard
// output cannot be written.
#include "kovdb/Commands.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"

#include <exception>
#include <iostream>
#include <string>

namespace {

using namespace kov::cli;

const char *const MAIN_HELP =
    R"(kovdb - the board configuration database PEIM, booted and inspected off the board

Usage:
  kovdb boot [BOARD] [options]   boot the module with a board description and report
  kovdb dump FILE [options]      decode a saved HOB list, a memory dump or a board module
  kovdb diff A B [options]       compare the databases of two saved HOB lists
  kovdb board BOARD -o FILE      build a board module (FFS file) from a board description
  kovdb header BOARD -o FILE.h   write the C header of a board description for consumers
  kovdb validate BOARD           check a board description as kovdb board does, write nothing
  kovdb insert IMAGE FFS... -o OUT [options]
                                 add FFS files to a firmware volume of a firmware image
  kovdb help [COMMAND]           this text, or a command's
  kovdb --version

Run 'kovdb COMMAND --help' for a command's options. Exit codes: 0 success, 1 a check
failed (diff: the databases differ), 2 bad usage or input, or output that cannot be written.
)";

// Runs the command Argv names; its exit code before the output is checked.
int RunCommand(const std::string &Command, int Argc, char **Argv) {
  if (Command == "--help" || Command == "-h") {
    std::cout << MAIN_HELP;
    return EXIT_OK;
  }
  if (Command == "--version") {
    std::cout << "kovdb " << KOV_VERSION << " (board description format " << BOARD_FORMAT_VERSION
              << ", saved HOB list format " << SAVED_HOB_LIST_VERSION << ")\n";
    return EXIT_OK;
  }
  if (Command == "help") {
    std::string Topic = Argc > 2 ? Argv[2] : "";
    const char *Text = Topic == "boot"     ? BOOT_HELP
                       : Topic == "dump"   ? DUMP_HELP
                       : Topic == "diff"   ? DIFF_HELP
                       : Topic == "board"  ? BOARD_HELP
                       : Topic == "header" ? HEADER_HELP
                       : Topic == "validate" ? VALIDATE_HELP
                       : Topic == "insert" ? INSERT_HELP
                       : Topic.empty()     ? MAIN_HELP
                                           : nullptr;
    if (Text == nullptr) {
      std::cerr << "kovdb help: no command '" << Printable(Topic)
                << "' (boot, dump, diff, board, header, validate, insert)\n";
      return EXIT_USAGE;
    }
    std::cout << Text;
    return EXIT_OK;
  }
  if (Command == "boot") {
    return RunBootCommand(Argc, Argv);
  }
  if (Command == "dump") {
    return RunDumpCommand(Argc, Argv);
  }
  if (Command == "diff") {
    return RunDiffCommand(Argc, Argv);
  }
  if (Command == "board") {
    return RunBoardCommand(Argc, Argv);
  }
  if (Command == "header") {
    return RunHeaderCommand(Argc, Argv);
  }
  if (Command == "validate") {
    return RunValidateCommand(Argc, Argv);
  }
  if (Command == "insert") {
    return RunInsertCommand(Argc, Argv);
  }
  std::cerr << "kovdb: unknown command '" << Printable(Command)
            << "' (boot, dump, diff, board, header, validate, insert; see kovdb --help)\n";
  return EXIT_USAGE;
}

} // namespace

int main(int Argc, char **Argv) {
  PrepareStandardOutput();
  std::string Command = Argc > 1 ? Argv[1] : "boot";
  int Code = EXIT_USAGE;
  // Every input fault known is reported where it is found; this is the last resort for one
  // that is not, so that the program still ends with a message and exit code 2.
  try {
    Code = RunCommand(Command, Argc, Argv);
  } catch (const std::exception &Fault) {
    std::cerr << "kovdb " << Printable(Command) << ": internal error: " << Printable(Fault.what())
              << "\n";
    return EXIT_USAGE;
  } catch (...) {
    std::cerr << "kovdb " << Printable(Command) << ": internal error\n";
    return EXIT_USAGE;
  }
  std::string Error;
  if (!FinishStandardOutput(&Error)) {
    std::cerr << "kovdb " << Printable(Command) << ": cannot write the output: " << Error << "\n";
    return EXIT_USAGE;
  }
  return Code;
}
