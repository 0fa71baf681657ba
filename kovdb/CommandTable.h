// kovdb's one command table: each command's name, usage, summary, help, options and handler.
// Dispatch (Main.cpp), `kovdb --help`, `kovdb help COMMAND` and `kovdb COMMAND --help`, the
// "unknown command" lists and the option set every command's parser accepts (ParseArguments)
// all come from it; docs/kovdb.md documents the same options, and KovdbOptionsAgreeTest holds
// the help, the docs and this table to one another.
#ifndef KOV_KOVDB_COMMAND_TABLE_H
#define KOV_KOVDB_COMMAND_TABLE_H

#include <string>
#include <vector>

namespace kov::kovdb {

// One option as users type it.
struct CommandOption {
  std::vector<std::string> Spellings; // every spelling, the long one ("--output") last
  std::string Argument;               // the value's name ("FILE"); empty for a flag
  std::string Description;            // one line; the help wraps it
};

// Options under one heading of a command's help ("Options", "Board families (...)").
struct OptionGroup {
  std::string Heading;
  std::vector<CommandOption> Options;
};

struct CommandEntry {
  std::string Name;                // "boot": Argv[1]
  std::string Usage;               // "kovdb boot [BOARD] [options]"
  std::string Summary;             // one line, for `kovdb --help`
  std::string Description;         // the help's text between the usage and the options
  std::vector<OptionGroup> Groups; // every option the command accepts, in help order
  std::string ExitCodes;           // the help's last paragraph
  // Runs the command: Argv[1] is its name, its arguments start at Argv[2]; returns the exit
  // code.
  int (*Run)(int Argc, char **Argv);
};

// The commands' handlers, each in a file of its own (BootCommand.cpp, ...): Argv[1] is the command's name, its
// arguments start at Argv[2]. Each returns the exit code.
int RunBootCommand(int Argc, char **Argv);
int RunDumpCommand(int Argc, char **Argv);
int RunDiffCommand(int Argc, char **Argv);
int RunBoardCommand(int Argc, char **Argv);
int RunHeaderCommand(int Argc, char **Argv);
int RunValidateCommand(int Argc, char **Argv);
int RunInsertCommand(int Argc, char **Argv);

// Every command, in the order `kovdb --help` lists them.
const std::vector<CommandEntry> &CommandTable();

// The command named Name; null when there is none.
const CommandEntry *FindCommand(const std::string &Name);

// The option of Command spelt Spelling ("--output", "-o"); null when it has none.
const CommandOption *FindOption(const CommandEntry &Command, const std::string &Spelling);

// The long spelling without its dashes ("output"): the key of the option in Arguments.
std::string OptionKey(const CommandOption &Option);

// The commands' names, "boot, dump, diff, board, header, validate, insert".
std::string CommandNames();

// `kovdb --help` and `kovdb help`: every command's usage and summary.
std::string MainHelp();

// `kovdb help COMMAND` and `kovdb COMMAND --help`: usage, description, every option with its
// description under its heading, exit codes.
std::string CommandHelp(const CommandEntry &Command);

} // namespace kov::kovdb

#endif
