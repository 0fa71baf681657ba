// What the commands share: argument parsing, input files, JSON output, HOB list files.
#include "kovdb/Commands.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"

#include <algorithm>
#include <iostream>

namespace kov::kovdb {

void PrintJson(const nlohmann::json &Document) {
  std::cout << Document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

std::string Arguments::Spelling(const std::string &Key) const {
  const auto Found = Typed.find(Key);
  return Found != Typed.end() ? Found->second : "--" + Key;
}

namespace {

// One option as it was given: its entry, the spelling typed, and its value as typed.
struct Given {
  const CommandOption *Option;
  std::string Spelling;             // "-o", "--platform"
  std::optional<std::string> Value; // none for a flag
  bool Equals = false;              // typed as "--name=value"

  // The option and its value as the user typed them: "--platform qemu", "--platform=qemu".
  std::string Text() const {
    if (!Value) {
      return Spelling;
    }
    return Spelling + (Equals ? "=" : " ") + Printable(*Value);
  }
};

// The option of Given whose long spelling is Long; null when it was not given.
const Given *GivenAs(const std::vector<Given> &Options, const std::string &Long) {
  for (const Given &Option : Options) {
    if (Option.Option->Spellings.back() == Long) {
      return &Option;
    }
  }
  return nullptr;
}

bool Names(const std::vector<std::string> &List, const std::string &Name) {
  return std::find(List.begin(), List.end(), Name) != List.end();
}

// The mode of one axis that the command line chose, and the option that chose it (null for
// the axis's default).
struct CurrentMode {
  const CommandMode *Mode = nullptr;
  const Given *ChosenBy = nullptr;
};

// The mode of Axis that Options choose; false after a message when two modes are chosen, or an
// option that chooses by value has a value that chooses none.
bool ChooseMode(const std::string &Command, const ModeAxis &Axis, const std::vector<Given> &Options,
                CurrentMode *Current) {
  // Values that choose a mode, per option: "--platform" -> {"emulated", "qemu"}.
  std::map<std::string, std::vector<std::string>> Valued;
  for (const CommandMode &Mode : Axis.Modes) {
    for (const std::string &Chooser : Mode.Chosen) {
      const size_t Equals = Chooser.find('=');
      if (Equals != std::string::npos) {
        Valued[Chooser.substr(0, Equals)].push_back(Chooser.substr(Equals + 1));
      }
    }
  }
  for (const auto &[Long, Values] : Valued) {
    const Given *Option = GivenAs(Options, Long);
    if (Option != nullptr && Option->Value && !Names(Values, *Option->Value)) {
      std::string Expected;
      for (size_t Index = 0; Index < Values.size(); ++Index) {
        Expected += (Index == 0                   ? "'"
                     : Index + 1 == Values.size() ? " or '"
                                                  : ", '") +
                    Values[Index] + "'";
      }
      std::cerr << "kovdb " << Command << ": " << Option->Text() << ": expected " << Expected
                << "\n";
      return false;
    }
  }
  if (!Axis.Modes.empty()) {
    Current->Mode = &Axis.Modes.front();
  }
  for (const CommandMode &Mode : Axis.Modes) {
    for (const std::string &Chooser : Mode.Chosen) {
      const size_t Equals = Chooser.find('=');
      const Given *Option = GivenAs(Options, Chooser.substr(0, Equals));
      if (Option == nullptr ||
          (Equals != std::string::npos && Option->Value != Chooser.substr(Equals + 1))) {
        continue;
      }
      if (Current->ChosenBy != nullptr && Current->Mode != &Mode) {
        std::cerr << "kovdb " << Command << ": " << Current->ChosenBy->Text() << " and "
                  << Option->Text() << " exclude each other\n";
        return false;
      }
      if (Current->ChosenBy == nullptr) {
        Current->Mode = &Mode;
        Current->ChosenBy = Option;
      }
    }
  }
  return true;
}

// Holds the options given to the rules of Entry (see ParseArguments); false after a message.
bool CheckRules(const CommandEntry &Entry, const std::vector<Given> &Options) {
  const std::string &Command = Entry.Name;
  std::vector<CurrentMode> Current(Entry.Modes.size());
  for (size_t Axis = 0; Axis < Entry.Modes.size(); ++Axis) {
    if (!ChooseMode(Command, Entry.Modes[Axis], Options, &Current[Axis])) {
      return false;
    }
  }
  for (const Given &Option : Options) {
    for (size_t Axis = 0; Axis < Entry.Modes.size(); ++Axis) {
      std::string Wanted;
      bool Applies = false;
      for (const CommandMode &Mode : Entry.Modes[Axis].Modes) {
        if (Names(Option.Option->Rules.Modes, Mode.Name)) {
          Wanted += (Wanted.empty() ? "" : " or ") + Mode.Phrase;
          Applies = Applies || Current[Axis].Mode == &Mode;
        }
      }
      if (Wanted.empty() || Applies) {
        continue;
      }
      const std::string Here = Current[Axis].ChosenBy != nullptr
                                   ? "with " + Current[Axis].ChosenBy->Text()
                               : Current[Axis].Mode != nullptr ? Current[Axis].Mode->Phrase
                                                               : "here";
      std::cerr << "kovdb " << Command << ": " << Option.Spelling << " does nothing " << Here
                << ": it applies " << Wanted << " only\n";
      return false;
    }
  }
  for (size_t A = 0; A < Options.size(); ++A) {
    for (size_t B = A + 1; B < Options.size(); ++B) {
      const CommandOption &First = *Options[A].Option;
      const CommandOption &Second = *Options[B].Option;
      if (Names(First.Rules.Excludes, Second.Spellings.back()) ||
          Names(Second.Rules.Excludes, First.Spellings.back())) {
        std::cerr << "kovdb " << Command << ": " << Options[A].Spelling << " and "
                  << Options[B].Spelling << " exclude each other\n";
        return false;
      }
    }
  }
  return true;
}

} // namespace

bool ParseArguments(const std::string &Command, int Argc, char **Argv, int First,
                    Arguments *Parsed) {
  return ParseArguments(*FindCommand(Command), Argc, Argv, First, Parsed);
}

bool ParseArguments(const CommandEntry &Entry, int Argc, char **Argv, int First,
                    Arguments *Parsed) {
  const std::string &Command = Entry.Name;
  // A short spelling ("-o") of an option the command lacks is still an option, so that it is
  // reported as an unknown option rather than taken as a positional argument.
  const auto IsShortOption = [&Entry](const std::string &Short) {
    if (FindOption(Entry, Short) != nullptr) {
      return true;
    }
    for (const CommandEntry &Any : CommandTable()) {
      if (FindOption(Any, Short) != nullptr) {
        return true;
      }
    }
    return false;
  };
  std::vector<Given> Options;
  bool OnlyPositional = false;
  for (int Index = First; Index < Argc; ++Index) {
    const std::string Argument = Argv[Index];
    const bool Short = Argument.size() >= 2 && Argument[0] == '-' && Argument[1] != '-';
    if (OnlyPositional || Argument.size() < 2 || Argument[0] != '-' ||
        (Short && !IsShortOption(Argument))) {
      Parsed->Positional.push_back(Argument);
      continue;
    }
    if (Argument == "--") {
      OnlyPositional = true;
      continue;
    }
    Given This{nullptr, Argument, std::nullopt};
    const std::string::size_type Equals = Short ? std::string::npos : Argument.find('=');
    if (Equals != std::string::npos) {
      This.Spelling = Argument.substr(0, Equals);
      This.Value = Argument.substr(Equals + 1);
      This.Equals = true;
    }
    This.Option = FindOption(Entry, This.Spelling);
    if (This.Option == nullptr) {
      std::cerr << "kovdb " << Command << ": unknown option '" << Printable(This.Spelling)
                << "' (see kovdb " << Command << " --help)\n";
      return false;
    }
    const std::string Key = OptionKey(*This.Option);
    if (This.Option->Argument.empty()) {
      if (This.Value) {
        std::cerr << "kovdb " << Command << ": " << This.Spelling << " takes no value\n";
        return false;
      }
    } else if (!This.Value) {
      if (Index + 1 >= Argc) {
        std::cerr << "kovdb " << Command << ": " << This.Spelling << " needs a value\n";
        return false;
      }
      This.Value = Argv[++Index];
    }
    if (const Given *Earlier = GivenAs(Options, This.Option->Spellings.back())) {
      if (!This.Option->Rules.MayRepeat && Key != "help") {
        std::cerr << "kovdb " << Command << ": " << This.Spelling << " is given twice ("
                  << Earlier->Text() << ", then " << This.Text() << "); give it once\n";
        return false;
      }
    } else {
      Parsed->Typed[Key] = This.Spelling;
      Options.push_back(This);
    }
    if (This.Value) {
      Parsed->Values[Key] = *This.Value;
      Parsed->Lists[Key].push_back(*This.Value);
    } else {
      Parsed->Flags[Key] = true;
    }
  }
  return Parsed->Flags["help"] || CheckRules(Entry, Options);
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

bool AcceptFileKind(const std::string &Command, const std::string &Option, const std::string &Path,
                    const std::vector<uint8_t> &Bytes, const std::vector<FileKind> &Accepted,
                    const std::string &What) {
  const FileKind Kind = RecogniseFile(Bytes.data(), Bytes.size());
  if (Kind == FileKind::Unknown ||
      std::find(Accepted.begin(), Accepted.end(), Kind) != Accepted.end()) {
    return true;
  }
  std::cerr << "kovdb " << Command << ": " << Printable(Path) << ": "
            << FileKindRefusal(Kind, What, Command, Option, Path) << "\n";
  return false;
}

bool AcceptFileKindAt(const std::string &Command, const std::string &Option,
                      const std::string &Path, const std::vector<FileKind> &Accepted,
                      const std::string &What) {
  std::vector<uint8_t> Bytes;
  std::string Problem;
  if (!ReadInputFile(Path, InputKind::FirmwareImage, Bytes, Problem)) {
    return true;
  }
  return AcceptFileKind(Command, Option, Path, Bytes, Accepted, What);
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
  if (!Offset && !Base &&
      !AcceptFileKind(Command, "", Path, Bytes, {FileKind::SavedHobList, FileKind::HobList},
                      "a saved HOB list")) {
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
