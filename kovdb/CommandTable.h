// kovdb's one command table: each command's name, usage, summary, help, options and handler.
// Dispatch (Main.cpp), `kovdb --help`, `kovdb help COMMAND` and `kovdb COMMAND --help`, the
// "unknown command" lists and the option set every command's parser accepts (ParseArguments)
// all come from it; docs/kovdb.md documents the same options, and KovdbOptionsAgreeTest holds
// the help, the docs and this table to one another.
#ifndef KOV_KOVDB_COMMAND_TABLE_H
#define KOV_KOVDB_COMMAND_TABLE_H

#include <string>
#include <utility>
#include <vector>

namespace kov::kovdb {

// The rules the parser holds every option to, declared with the option (see ParseArguments):
//   - given once: an option given a second time is refused, unless it is Repeatable (every
//     value then kept, in order);
//   - useful: an option that applies only In some of the command's modes (CommandMode) is
//     refused in any other mode, since it would do nothing there;
//   - alone: an option is refused together with any option it Excludes (the rule holds both
//     ways, whichever of the two declares it).
// A refusal names each option as the user typed it ("-o", not "--output").
struct OptionRules {
  bool MayRepeat = false;
  std::vector<std::string> Modes;    // CommandMode names; empty: every mode
  std::vector<std::string> Excludes; // long spellings of the options it cannot go with

  // These rules, and the option may be given more than once.
  OptionRules Repeatable() const;
  // These rules, and the option cannot go with any of Options (long spellings).
  OptionRules Excluding(std::vector<std::string> Options) const;
};

// An option that applies only in Modes (for each axis a mode of which Modes names, the current
// mode of that axis must be one of them): In({"qemu"}), In({"emulated", "one-boot"}).
OptionRules In(std::vector<std::string> Modes);
// An option that applies in every mode and cannot go with any of Options.
OptionRules Excluding(std::vector<std::string> Options);
// An option that applies in every mode and may be given more than once.
OptionRules Repeatable();

// One option as users type it.
struct CommandOption {
  std::vector<std::string> Spellings; // every spelling, the long one ("--output") last
  std::string Argument;               // the value's name ("FILE"); empty for a flag
  std::string Description;            // one line; the help wraps it
  OptionRules Rules;                  // given once, in every mode, with any other: the default

  CommandOption(std::vector<std::string> Spellings, std::string Argument, std::string Description,
                OptionRules Rules = {})
      : Spellings(std::move(Spellings)), Argument(std::move(Argument)),
        Description(std::move(Description)), Rules(std::move(Rules)) {}
};

// Options under one heading of a command's help ("Options", "Board families (...)").
struct OptionGroup {
  std::string Heading;
  std::vector<CommandOption> Options;
};

// One way a command runs, chosen by its command line. Modes come in axes (ModeAxis): the
// current mode of an axis is the one whose Chosen the command line holds, else the axis's
// first mode, its default. Two modes of one axis chosen at once are refused, as is a value of
// an option that chooses modes by value ("--platform=...") that chooses none.
struct CommandMode {
  std::string Name;                // what OptionRules::Modes names: "qemu"
  std::vector<std::string> Chosen; // what chooses it: "--all-skus" (the option given at all),
                                   // "--platform=qemu" (given with this value); may be empty
                                   // for the default
  std::string Phrase;              // the mode in a message: "on the emulated platform"
};

struct ModeAxis {
  std::string Name;               // "platform"
  std::vector<CommandMode> Modes; // the first is the default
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
  std::vector<ModeAxis> Modes; // the modes options apply in; none: every option always applies

  CommandEntry(std::string Name, std::string Usage, std::string Summary, std::string Description,
               std::vector<OptionGroup> Groups, std::string ExitCodes,
               int (*Run)(int Argc, char **Argv), std::vector<ModeAxis> Modes = {})
      : Name(std::move(Name)), Usage(std::move(Usage)), Summary(std::move(Summary)),
        Description(std::move(Description)), Groups(std::move(Groups)),
        ExitCodes(std::move(ExitCodes)), Run(Run), Modes(std::move(Modes)) {}
};

// The commands' handlers, each in a file of its own (BootCommand.cpp, ...): Argv[1] is the
// command's name, its arguments start at Argv[2]. Each returns the exit code.
int RunBootCommand(int Argc, char **Argv);
int RunDumpCommand(int Argc, char **Argv);
int RunDiffCommand(int Argc, char **Argv);
int RunBoardCommand(int Argc, char **Argv);
int RunHeaderCommand(int Argc, char **Argv);
int RunValidateCommand(int Argc, char **Argv);
int RunInsertCommand(int Argc, char **Argv);
int RunVerifyCommand(int Argc, char **Argv);

// Every command, in the order `kovdb --help` lists them.
const std::vector<CommandEntry> &CommandTable();

// The command named Name; null when there is none.
const CommandEntry *FindCommand(const std::string &Name);

// The option of Command spelt Spelling ("--output", "-o"); null when it has none.
const CommandOption *FindOption(const CommandEntry &Command, const std::string &Spelling);

// The long spelling without its dashes ("output"): the key of the option in Arguments.
std::string OptionKey(const CommandOption &Option);

// The commands' names, "boot, dump, verify, diff, board, header, validate, insert".
std::string CommandNames();

// `kovdb --help` and `kovdb help`: every command's usage and summary.
std::string MainHelp();

// `kovdb help COMMAND` and `kovdb COMMAND --help`: usage, description, every option with its
// description under its heading, exit codes.
std::string CommandHelp(const CommandEntry &Command);

} // namespace kov::kovdb

#endif
