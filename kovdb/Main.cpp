// kovdb: the command line. Picks the command Argv names from the command table
// (kovdb/CommandTable.h) and runs it (each command lives in a file of its own, see
// kovdb/Commands.h); its exit code is that of the command unless standard output cannot be
// written.
#include "host/support/Interrupt.h"
#include "kovdb/CommandTable.h"
#include "kovdb/Commands.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"

#include <exception>
#include <iostream>
#include <string>

namespace {

using namespace kov::kovdb;

// Runs the command Argv names; its exit code before the output is checked.
int RunCommand(const std::string &Command, int Argc, char **Argv) {
  if (Command == "--help" || Command == "-h") {
    std::cout << MainHelp();
    return EXIT_OK;
  }
  if (Command == "--version") {
    std::cout << "kovdb " << KOV_VERSION << " (board description format " << BOARD_FORMAT_VERSION
              << ", saved HOB list format " << SAVED_HOB_LIST_VERSION << ")\n";
    return EXIT_OK;
  }
  if (Command == "help") {
    std::string Topic = Argc > 2 ? Argv[2] : "";
    if (Argc > 3) {
      std::cerr << "kovdb help: one COMMAND at most (got '" << Printable(Argv[3]) << "' too)\n";
      return EXIT_USAGE;
    }
    if (Topic.empty() || Topic == "--help" || Topic == "-h" || Topic == "help") {
      std::cout << MainHelp();
      return EXIT_OK;
    }
    const CommandEntry *Entry = FindCommand(Topic);
    if (Entry == nullptr) {
      std::cerr << "kovdb help: no command '" << Printable(Topic) << "' (" << CommandNames()
                << ")\n";
      return EXIT_USAGE;
    }
    std::cout << CommandHelp(*Entry);
    return EXIT_OK;
  }
  if (const CommandEntry *Entry = FindCommand(Command)) {
    return Entry->Run(Argc, Argv);
  }
  std::cerr << "kovdb: unknown command '" << Printable(Command) << "' (" << CommandNames()
            << "; see kovdb --help)\n";
  return EXIT_USAGE;
}

} // namespace

int main(int Argc, char **Argv) {
  PrepareStandardOutput();
  // SIGINT, SIGTERM and SIGHUP stop every child, remove the temporary outputs and folders, and
  // end kovdb with 128 + the signal's number.
  kov::support::InstallInterruptCleanup("kovdb");
  // Bare `kovdb` runs nothing: a boot takes seconds and is asked for by name (make run).
  if (Argc < 2) {
    std::cerr << MainHelp();
    return EXIT_USAGE;
  }
  std::string Command = Argv[1];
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
  if (!FinishStandardOutput(Error)) {
    std::cerr << "kovdb " << Printable(Command) << ": cannot write the output: " << Error << "\n";
    return EXIT_USAGE;
  }
  return Code;
}
