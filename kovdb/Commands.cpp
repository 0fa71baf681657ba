// What the commands share: argument parsing, input files, JSON output, HOB list files.
#include "kovdb/Commands.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"

#include <iostream>

namespace kov::kovdb {

void PrintJson(const nlohmann::json &Document) {
  std::cout << Document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

bool ParseArguments(const std::string &Command, int Argc, char **Argv, int First,
                    Arguments *Parsed) {
  const CommandEntry &Entry = *FindCommand(Command);
  // A short spelling ("-o") stands for its long one, the command's own or, where the command
  // has no such option, another command's, so that it is reported as an unknown option rather
  // than taken as a positional argument.
  const auto LongSpelling = [&Entry](const std::string &Short) -> std::optional<std::string> {
    if (const CommandOption *Own = FindOption(Entry, Short)) {
      return Own->Spellings.back();
    }
    for (const CommandEntry &Other : CommandTable()) {
      if (const CommandOption *Option = FindOption(Other, Short)) {
        return Option->Spellings.back();
      }
    }
    return std::nullopt;
  };
  bool OnlyPositional = false;
  for (int Index = First; Index < Argc; ++Index) {
    std::string Argument = Argv[Index];
    std::optional<std::string> Long;
    if (!OnlyPositional && Argument.size() >= 2 && Argument[0] == '-' && Argument[1] != '-') {
      Long = LongSpelling(Argument);
    }
    if (OnlyPositional || Argument.size() < 2 || Argument[0] != '-' ||
        (Argument[1] != '-' && !Long)) {
      Parsed->Positional.push_back(Argument);
      continue;
    }
    if (Argument == "--") {
      OnlyPositional = true;
      continue;
    }
    if (Long) {
      Argument = *Long;
    }
    std::string Name = Argument.substr(2);
    std::optional<std::string> Value;
    std::string::size_type Equals = Name.find('=');
    if (Equals != std::string::npos) {
      Value = Name.substr(Equals + 1);
      Name = Name.substr(0, Equals);
    }
    const CommandOption *Option = FindOption(Entry, "--" + Name);
    if (Option == nullptr) {
      std::cerr << "kovdb " << Command << ": unknown option '" << Printable(Argument)
                << "' (see kovdb " << Command << " --help)\n";
      return false;
    }
    if (Option->Argument.empty()) {
      if (Value) {
        std::cerr << "kovdb " << Command << ": --" << Name << " takes no value\n";
        return false;
      }
      Parsed->Flags[OptionKey(*Option)] = true;
      continue;
    }
    if (!Value) {
      if (Index + 1 >= Argc) {
        std::cerr << "kovdb " << Command << ": --" << Name << " needs a value\n";
        return false;
      }
      Value = Argv[++Index];
    }
    Parsed->Values[OptionKey(*Option)] = *Value;
    Parsed->Lists[OptionKey(*Option)].push_back(*Value);
  }
  return true;
}

// Reads a whole input file of the given kind (see kovdb/io/InputFile.h: regular files only, the
// kind's size cap). Error names the path: "PATH: cannot read: it is a directory, not a
// regular file".
bool ReadFile(const std::string &Path, std::vector<uint8_t> &Bytes, std::string &Error,
              InputKind Kind) {
  std::string Problem;
  if (!ReadInputFile(Path, Kind, Bytes, Problem)) {
    Error = Printable(Path) + ": cannot read: " + Problem;
    return false;
  }
  return true;
}

bool CheckOutput(const std::string &Command, const std::string &Path,
                 const std::vector<std::string> &Inputs) {
  std::string Error;
  if (!CheckOutputPath(Path, Inputs, Error)) {
    std::cerr << "kovdb " << Command << ": " << Printable(Path)
              << ": refused as the output: " << Printable(Error) << "\n";
    return false;
  }
  return true;
}

std::vector<std::string> BoardInputs(const FamilyDescription &Family) {
  std::vector<std::string> Paths;
  if (!Family.Path.empty()) {
    Paths.push_back(Family.Path);
  }
  const auto Add = [&Paths](const BoardBlob &Blob) {
    if (!Blob.FilePath.empty()) {
      Paths.push_back(Blob.FilePath);
    }
  };
  for (const BoardBlob &Blob : Family.Defaults) {
    Add(Blob);
  }
  for (const SkuDescription &Sku : Family.Skus) {
    for (const FamilyBlob &Blob : Sku.Blobs) {
      Add(Blob.Blob);
    }
  }
  return Paths;
}

std::optional<DecodedHobList> LoadHobFile(const std::string &Command, const std::string &Path,
                                          std::optional<uint64_t> Offset,
                                          std::optional<uint32_t> Base) {
  std::vector<uint8_t> Bytes;
  std::string Error;
  if (!ReadFile(Path, Bytes, Error)) {
    std::cerr << "kovdb " << Command << ": " << Error << "\n";
    return std::nullopt;
  }
  DecodeResult Result = DecodeHobFile(Bytes, Offset, Base);
  if (!Result.List) {
    std::cerr << "kovdb " << Command << ": " << Printable(Path) << ": " << Result.Error << "\n";
    return std::nullopt;
  }
  return Result.List;
}

} // namespace kov::kovdb
