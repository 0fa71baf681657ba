// kovdb's commands. Each command has a file of its own on top of the concerns' folders
// (BootCommand.cpp, DumpCommand.cpp, DiffCommand.cpp, BoardCommand.cpp, HeaderCommand.cpp,
// ValidateCommand.cpp, InsertCommand.cpp, VerifyCommand.cpp):
// it parses its arguments, runs through the faces of kovdb/description, kovdb/boarddata,
// kovdb/module, kovdb/platform, kovdb/report and kovdb/io, and maps the outcome to the exit code.
// Main.cpp picks the command from the command table (kovdb/CommandTable.h), which holds each
// command's help and the options its parser accepts.
#ifndef KOV_KOVDB_COMMANDS_H
#define KOV_KOVDB_COMMANDS_H

#include "host/support/ToolSupport.h"
#include "kovdb/CommandTable.h"
#include "kovdb/io/Io.h"
#include "kovdb/report/Report.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

struct BoardDescription;

// Exit codes, every program's (host/support/ToolSupport.h): 0 success, 1 a failed check (or,
// for diff, databases that differ), 2 bad usage or input.
using kov::support::EXIT_CHECK_FAILED;
using kov::support::EXIT_OK;
using kov::support::EXIT_USAGE;

// ---- shared by the commands ------------------------------------------------------------------

// Writes Document on standard output, indented, invalid UTF-8 replaced.
void PrintJson(const nlohmann::json &Document);

// The arguments of one command: positional ones, flags, and options with a value.
struct Arguments {
  std::vector<std::string> Positional;
  std::map<std::string, std::string> Values;             // each option's value
  std::map<std::string, std::vector<std::string>> Lists; // every value, for repeatable ones
  std::map<std::string, bool> Flags;
  std::map<std::string, std::string> Typed; // each option given, by key: the spelling typed

  // The option of Key as the user typed it ("-o"), for messages; its long spelling when it
  // was not given.
  std::string Spelling(const std::string &Key) const;
};

// Parses Argv[First..] for the command of the table named Command, which accepts exactly the
// options of its table entry, under any of their spellings; each is recorded under its key
// (OptionKey: "output" for -o and --output). Options take "--name value" or "--name=value".
// Then holds the command line to the rules of the table (OptionRules, CommandMode): an option
// given twice that is not repeatable, two modes of one axis, a value of a mode's option that
// chooses no mode, an option that does nothing in the modes chosen and two options that
// exclude each other are refused. With -h or --help given, the rules are not checked (the
// command prints its help). Returns false (after a message on stderr that names each option as
// typed) on an unknown option, a value given to a flag, a missing value or a broken rule.
bool ParseArguments(const std::string &Command, int Argc, char **Argv, int First,
                    Arguments *Parsed);
// The same for a command entry of one's own (the table's, or a test's).
bool ParseArguments(const CommandEntry &Entry, int Argc, char **Argv, int First, Arguments *Parsed);

// Reads a whole input file of the given kind (see kovdb/io/InputFile.h: regular files only, the
// kind's size cap). Error names the path: "PATH: cannot read: it is a directory, not a
// regular file".
bool ReadFile(const std::string &Path, std::vector<uint8_t> &Bytes, std::string &Error,
              InputKind Kind = InputKind::HobFile);

// False, after a message on stderr ("kovdb COMMAND: PATH: not WHAT: it is a board
// description: ..."), when Bytes (the file at Path, named by Option or positional when Option
// is empty) is of a kind kovdb recognises (kovdb/io/FileKind.h) that is none of Accepted;
// true for an accepted kind and for a file of no known kind, which the command's own reader
// judges.
bool AcceptFileKind(const std::string &Command, const std::string &Option, const std::string &Path,
                    const std::vector<uint8_t> &Bytes, const std::vector<FileKind> &Accepted,
                    const std::string &What);

// The same for the file at Path, read first (as a firmware image: its cap is the largest);
// true when it cannot be read, which the command's own read then reports.
bool AcceptFileKindAt(const std::string &Command, const std::string &Option,
                      const std::string &Path, const std::vector<FileKind> &Accepted,
                      const std::string &What);

// Checks, before any work, that Path can be the command's output (kovdb/io/OutputFile.h,
// CheckOutputPath: not one of Inputs, its folder there); false after a message on stderr that
// names the command, the path and the rule.
bool CheckOutput(const std::string &Command, const std::string &Path,
                 const std::vector<std::string> &Inputs);

// The files a board description was read from: the description itself and its "file" blobs.
std::vector<std::string> BoardInputs(const FamilyDescription &Family);

// Reads and decodes the HOB list file Path (a saved list, or a raw list or memory dump at
// Offset, its first HOB at Base); a message on stderr names the command and the path when it
// cannot. Without Offset and Base, a file of another kind kovdb recognises (a board
// description, a board module, an image) is refused as AcceptFileKind refuses it.
std::optional<DecodedHobList> LoadHobFile(const std::string &Command, const std::string &Path,
                                          std::optional<uint64_t> Offset,
                                          std::optional<uint32_t> Base);

} // namespace kov::kovdb

#endif
