// What the commands share: argument parsing, input files, JSON output, HOB list files.
#include "kovdb/Commands.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"

#include <iostream>

namespace kov::cli {

void PrintJson(const nlohmann::json &Document) {
  std::cout << Document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// Parses Argv[First..] for a command. Options take "--name value" or "--name=value".
// Returns false (after a message on stderr) on an unknown option or a missing value.
bool ParseArguments(const std::string &Command, int Argc, char **Argv, int First,
                    const std::vector<std::string> &FlagNames,
                    const std::vector<std::string> &ValueNames, Arguments *Parsed) {
  auto Known = [](const std::vector<std::string> &Names, const std::string &Name) {
    for (const std::string &Candidate : Names) {
      if (Candidate == Name) {
        return true;
      }
    }
    return false;
  };
  bool OnlyPositional = false;
  for (int Index = First; Index < Argc; ++Index) {
    std::string Argument = Argv[Index];
    if (OnlyPositional || Argument.size() < 2 || Argument[0] != '-' ||
        (Argument[1] != '-' && Argument != "-h" && Argument != "-o")) {
      Parsed->Positional.push_back(Argument);
      continue;
    }
    if (Argument == "--") {
      OnlyPositional = true;
      continue;
    }
    if (Argument == "-h") {
      Argument = "--help";
    }
    if (Argument == "-o") {
      Argument = "--output";
    }
    std::string Name = Argument.substr(2);
    std::optional<std::string> Value;
    std::string::size_type Equals = Name.find('=');
    if (Equals != std::string::npos) {
      Value = Name.substr(Equals + 1);
      Name = Name.substr(0, Equals);
    }
    if (Known(FlagNames, Name)) {
      if (Value) {
        std::cerr << "kovdb " << Command << ": --" << Name << " takes no value\n";
        return false;
      }
      Parsed->Flags[Name] = true;
    } else if (Known(ValueNames, Name)) {
      if (!Value) {
        if (Index + 1 >= Argc) {
          std::cerr << "kovdb " << Command << ": --" << Name << " needs a value\n";
          return false;
        }
        Value = Argv[++Index];
      }
      Parsed->Values[Name] = *Value;
      Parsed->Lists[Name].push_back(*Value);
    } else {
      std::cerr << "kovdb " << Command << ": unknown option '" << Printable(Argument)
                << "' (see kovdb " << Command << " --help)\n";
      return false;
    }
  }
  return true;
}

// Reads a whole input file of the given kind (see kovdb/io/InputFile.h: regular files only, the
// kind's size cap). Error names the path: "PATH: cannot read: it is a directory, not a
// regular file".
bool ReadFile(const std::string &Path, std::vector<uint8_t> *Bytes, std::string *Error,
              InputKind Kind) {
  std::string Problem;
  if (!ReadInputFile(Path, Kind, Bytes, &Problem)) {
    *Error = Printable(Path) + ": cannot read: " + Problem;
    return false;
  }
  return true;
}

bool CheckOutput(const std::string &Command, const std::string &Path,
                 const std::vector<std::string> &Inputs) {
  std::string Error;
  if (!CheckOutputPath(Path, Inputs, &Error)) {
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
  if (!ReadFile(Path, &Bytes, &Error)) {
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

} // namespace kov::cli
