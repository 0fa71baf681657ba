// kovdb's command table, its help and its reference agree: for every command of the table, the
// options `kovdb help COMMAND` lists and the options table of the command's section in
// docs/kovdb.md are exactly the table's (an option missing or extra in either fails), and the
// parser accepts every spelling of every option of the command's entry and nothing else.
#include "kovdb/CommandTable.h"
#include "kovdb/Commands.h"
#include "tests/kovdb/KovdbRunner.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kov::kovdb;
using namespace kov::test;

// An option as a listing shows it: its spellings and its argument ("" for a flag).
using Listed = std::pair<std::set<std::string>, std::string>;

std::string Show(const Listed &Option) {
  std::string Text;
  for (const std::string &Spelling : Option.first) {
    Text += (Text.empty() ? "" : ", ") + Spelling;
  }
  return Option.second.empty() ? Text : Text + " " + Option.second;
}

// Adds one item of a listing, "--output" or "--output FILE", to Option.
void AddItem(const std::string &Item, Listed *Option) {
  std::istringstream Words(Item);
  std::string Spelling;
  std::string Argument;
  Words >> Spelling >> Argument;
  Option->first.insert(Spelling);
  if (!Argument.empty()) {
    Option->second = Argument;
  }
}

// Every option of Command's table entry, by its text.
std::map<std::string, int> TableOptions(const CommandEntry &Command) {
  std::map<std::string, int> Options;
  for (const OptionGroup &Group : Command.Groups) {
    for (const CommandOption &Option : Group.Options) {
      ++Options[Show({{Option.Spellings.begin(), Option.Spellings.end()}, Option.Argument})];
    }
  }
  return Options;
}

// The options of a help text: each line "  -o, --output FILE  description" (two spaces, a dash);
// the label ends at the first two spaces.
std::map<std::string, int> HelpOptions(const std::string &Help) {
  std::map<std::string, int> Options;
  std::istringstream Lines(Help);
  std::string Line;
  while (std::getline(Lines, Line)) {
    if (Line.rfind("  -", 0) != 0) {
      continue;
    }
    const std::string Label = Line.substr(2, Line.find("  ", 2) - 2);
    Listed Option;
    std::istringstream Items(Label);
    std::string Item;
    while (std::getline(Items, Item, ',')) {
      AddItem(Item, &Option);
    }
    ++Options[Show(Option)];
  }
  return Options;
}

// The rows of the options tables (a table whose header is "| Option |") of Section: the first
// cell's code spans, "`-o FILE`, `--output FILE`".
std::map<std::string, int> DocsOptions(const std::string &Section) {
  std::map<std::string, int> Options;
  std::istringstream Lines(Section);
  std::string Line;
  bool InTable = false;
  const std::regex Code("`([^`]+)`");
  while (std::getline(Lines, Line)) {
    if (Line.rfind("| Option |", 0) == 0) {
      InTable = true;
      continue;
    }
    if (!InTable || Line.rfind("|---", 0) == 0) {
      continue;
    }
    if (Line.rfind("|", 0) != 0) {
      InTable = false;
      continue;
    }
    const std::string Cell = Line.substr(1, Line.find('|', 1) - 1);
    Listed Option;
    for (std::sregex_iterator Span(Cell.begin(), Cell.end(), Code), End; Span != End; ++Span) {
      AddItem((*Span)[1].str(), &Option);
    }
    ++Options[Show(Option)];
  }
  return Options;
}

// docs/kovdb.md split at its "## kovdb NAME" headings: each command's section by name.
std::map<std::string, std::string> DocsSections(const std::string &Page) {
  std::map<std::string, std::string> Sections;
  std::istringstream Lines(Page);
  std::string Line;
  std::string *Current = nullptr;
  const std::regex Heading("## kovdb ([a-z-]+)");
  std::smatch Name;
  while (std::getline(Lines, Line)) {
    if (Line.rfind("## ", 0) == 0) {
      Current = std::regex_match(Line, Name, Heading) ? &Sections[Name[1].str()] : nullptr;
      continue;
    }
    if (Current != nullptr) {
      *Current += Line + "\n";
    }
  }
  return Sections;
}

// Each option missing from Listing or extra in it, against the table's.
std::vector<std::string> Disagreements(const std::map<std::string, int> &Table,
                                       const std::map<std::string, int> &Listing) {
  std::vector<std::string> Found;
  for (const auto &[Option, Count] : Table) {
    if (Listing.count(Option) == 0) {
      Found.push_back("missing: " + Option);
    } else if (Listing.at(Option) != Count) {
      Found.push_back("listed " + std::to_string(Listing.at(Option)) + " times: " + Option);
    }
  }
  for (const auto &Entry : Listing) {
    if (Table.count(Entry.first) == 0) {
      Found.push_back("not in the table: " + Entry.first);
    }
  }
  return Found;
}

TEST(KovdbOptionsAgree, HelpOfEveryCommand_ListsExactlyTheTablesOptions) {
  ScratchFolder Folder("options-help");
  for (const CommandEntry &Command : CommandTable()) {
    SCOPED_TRACE(Command.Name);
    const KovdbRun Help = RunKovdb(Folder, "help " + Command.Name);
    ASSERT_EQ(Help.ExitCode, 0) << Help.Err;
    EXPECT_TRUE(Contains(Help.Out, "Usage: " + Command.Usage + "\n")) << Help.Out;
    EXPECT_EQ(Disagreements(TableOptions(Command), HelpOptions(Help.Out)),
              std::vector<std::string>{})
        << Help.Out;
    for (const char *Spelling : {"--help", "-h"}) {
      const KovdbRun Own = RunKovdb(Folder, Command.Name + " " + Spelling);
      EXPECT_EQ(Own.ExitCode, 0) << Spelling;
      EXPECT_EQ(Own.Out, Help.Out) << Spelling;
    }
  }
  const KovdbRun Main = RunKovdb(Folder, "--help");
  ASSERT_EQ(Main.ExitCode, 0);
  for (const CommandEntry &Command : CommandTable()) {
    EXPECT_TRUE(Contains(Main.Out, "  " + Command.Usage)) << Command.Name << "\n" << Main.Out;
    EXPECT_TRUE(Contains(Main.Out, Command.Summary + "\n")) << Command.Name << "\n" << Main.Out;
  }
}

TEST(KovdbOptionsAgree, DocsSectionOfEveryCommand_TablesExactlyTheTablesOptions) {
  const std::string Page = ReadText(KOV_SOURCE_DIR "/docs/kovdb.md");
  ASSERT_FALSE(Page.empty());
  const std::map<std::string, std::string> Sections = DocsSections(Page);
  for (const CommandEntry &Command : CommandTable()) {
    SCOPED_TRACE(Command.Name);
    ASSERT_EQ(Sections.count(Command.Name), 1u)
        << "docs/kovdb.md has no \"## kovdb " << Command.Name << "\" section";
    EXPECT_TRUE(Contains(Page, Command.Usage)) << "the usage line is not in the page";
    EXPECT_EQ(Disagreements(TableOptions(Command), DocsOptions(Sections.at(Command.Name))),
              std::vector<std::string>{});
  }
  for (const auto &Section : Sections) {
    EXPECT_NE(FindCommand(Section.first), nullptr)
        << "docs/kovdb.md documents a command the table does not have: " << Section.first;
  }
}

// The checks above find a fault in the listings they read: a help text or a docs table that
// drops an option, adds one, or lists one twice.
TEST(KovdbOptionsAgree, Listings_AnOptionMissingExtraOrTwice_AreEachNamed) {
  const CommandEntry &Board = *FindCommand("board");
  const std::string Row = "| `--guid GUID` | the file's name |\n";
  const std::string Rows = "| `-o FILE`, `--output FILE` | the file |\n" + Row +
                           "| `--loader TE` | the loader |\n| `--strip-metadata` | x |\n"
                           "| `-h`, `--help` | help |\n";
  const std::string Head = "| Option | Meaning |\n|---|---|\n";
  struct CASE {
    std::string Section;
    std::vector<std::string> Expected;
  };
  const CASE Cases[] = {
      {Head + Rows + "\ntext\n", {}},
      {Head + "| `-o FILE`, `--output FILE` | the file |\n| `--loader TE` | x |\n"
              "| `--strip-metadata` | x |\n| `-h`, `--help` | help |\n",
       {"missing: --guid GUID"}},
      {Head + Rows + "| `--force` | x |\n", {"not in the table: --force"}},
      {Head + Rows + Head + Row, {"listed 2 times: --guid GUID"}},
      {Head + "| `--output FILE` | x |\n" + Row +
           "| `--loader TE` | x |\n| `--strip-metadata` | x |\n| `-h`, `--help` | x |\n",
       {"missing: --output, -o FILE", "not in the table: --output FILE"}},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(Disagreements(TableOptions(Board), DocsOptions(Case.Section)), Case.Expected)
        << Case.Section;
  }
  EXPECT_EQ(Disagreements(TableOptions(Board),
                          HelpOptions("Options:\n  -o, --output FILE  x\n  --guid GUID  x\n"
                                      "  --loader  the loader\n  --strip-metadata  x\n"
                                      "  -h, --help  x\n")),
            (std::vector<std::string>{"missing: --loader TE", "not in the table: --loader"}));
}

// The parser takes every spelling of the command's options from the table, a value after the
// option or after '=', and records it under its key; an option of another command is unknown.
// (The options are given alone, so the command's modes, which the rules' test covers, are left
// out.)
TEST(KovdbOptionsAgree, Parser_TakesEverySpellingOfTheTable_RefusesOthers) {
  for (CommandEntry Command : CommandTable()) {
    SCOPED_TRACE(Command.Name);
    Command.Modes.clear();
    for (const OptionGroup &Group : Command.Groups) {
      for (const CommandOption &Option : Group.Options) {
        for (const std::string &Spelling : Option.Spellings) {
          std::vector<std::vector<std::string>> Forms = {{Spelling}};
          if (!Option.Argument.empty()) {
            Forms = {{Spelling, "-1"}};
            if (Spelling.rfind("--", 0) == 0) {
              Forms.push_back({Spelling + "=-1"});
            }
          }
          for (const std::vector<std::string> &Form : Forms) {
            std::vector<std::string> Words = {"kovdb", Command.Name, "first"};
            Words.insert(Words.end(), Form.begin(), Form.end());
            std::vector<char *> Argv;
            for (std::string &Word : Words) {
              Argv.push_back(Word.data());
            }
            Arguments Parsed;
            ASSERT_TRUE(
                ParseArguments(Command, static_cast<int>(Argv.size()), Argv.data(), 2, &Parsed))
                << Form[0];
            EXPECT_EQ(Parsed.Positional, std::vector<std::string>{"first"}) << Form[0];
            if (Option.Argument.empty()) {
              EXPECT_TRUE(Parsed.Flags[OptionKey(Option)]) << Form[0];
            } else {
              EXPECT_EQ(Parsed.Values[OptionKey(Option)], "-1") << Form[0];
            }
          }
        }
      }
    }
    for (const CommandEntry &Other : CommandTable()) {
      for (const OptionGroup &Group : Other.Groups) {
        for (const CommandOption &Option : Group.Options) {
          const std::string &Spelling = Option.Spellings.back();
          if (FindOption(Command, Spelling) != nullptr) {
            continue;
          }
          std::vector<std::string> Words = {"kovdb", Command.Name, Spelling, "x"};
          std::vector<char *> Argv;
          for (std::string &Word : Words) {
            Argv.push_back(Word.data());
          }
          Arguments Parsed;
          ::testing::internal::CaptureStderr();
          EXPECT_FALSE(ParseArguments(Command, 4, Argv.data(), 2, &Parsed)) << Spelling;
          EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                    "kovdb " + Command.Name + ": unknown option '" + Spelling + "' (see kovdb " +
                        Command.Name + " --help)\n");
        }
      }
    }
  }
}

// Argv for ParseArguments: "kovdb", the command's name, then Words.
struct COMMAND_LINE {
  explicit COMMAND_LINE(const std::string &Name, const std::vector<std::string> &Words) {
    Storage = {"kovdb", Name};
    Storage.insert(Storage.end(), Words.begin(), Words.end());
    for (std::string &Word : Storage) {
      Argv.push_back(Word.data());
    }
  }
  int Argc() const { return static_cast<int>(Argv.size()); }
  std::vector<std::string> Storage;
  std::vector<char *> Argv;
};

// A command of two axes of modes (where it runs, chosen by a value; how many runs, chosen by
// either of two flags), with options held to each kind of rule.
CommandEntry RulesFixture() {
  const std::vector<ModeAxis> Modes = {
      {"where",
       {{"near", {"--where=near"}, "nearby"}, {"far", {"--where=far"}, "with --where far"}}},
      {"runs", {{"one", {}, "in one run"}, {"many", {"--many", "--every"}, "with --many"}}},
  };
  return CommandEntry("try", "kovdb try [options]", "", "",
                      {{"Options",
                        {{{"--where"}, "W", ""},
                         {{"--many"}, "", ""},
                         {{"--every"}, "", "", Excluding({"--many"})},
                         {{"--close"}, "", "", In({"near"})},
                         {{"--remote"}, "N", "", In({"far"})},
                         {{"--single"}, "", "", In({"one"})},
                         {{"--keep"}, "DIR", "", In({"far", "one"})},
                         {{"-a", "--add"}, "FILE", "", Repeatable()},
                         {{"-o", "--output"}, "FILE", "", Excluding({"--add"})},
                         {{"-h", "--help"}, "", ""}}}},
                      "", nullptr, Modes);
}

// Each rule refuses what breaks it, naming the options as typed, and lets through what keeps it.
TEST(KovdbOptionsAgree, Rules_EveryKindOfBreak_RefusedNamingTheOptionAsTyped) {
  const CommandEntry Fixture = RulesFixture();
  struct CASE {
    std::vector<std::string> Words;
    std::string Refusal; // empty: accepted
  };
  const CASE Cases[] = {
      {{"--close", "--single", "--add", "x", "-a", "y", "--add=z"}, ""},
      {{"--where", "far", "--remote", "3", "--keep", "d"}, ""},
      {{"--every", "--where=far", "--remote=1"}, ""},
      {{"-o", "x", "--output=y"},
       "kovdb try: --output is given twice (-o x, then --output=y); give it once"},
      {{"--single", "--single"},
       "kovdb try: --single is given twice (--single, then --single); give it once"},
      {{"--remote", "1"},
       "kovdb try: --remote does nothing nearby: it applies with --where far only"},
      {{"--where", "near", "--remote", "1"},
       "kovdb try: --remote does nothing with --where near: it applies with --where far only"},
      {{"--where=far", "--close"},
       "kovdb try: --close does nothing with --where=far: it applies nearby only"},
      {{"--every", "--single"},
       "kovdb try: --single does nothing with --every: it applies in one run only"},
      {{"--where", "far", "--keep", "d", "--many"},
       "kovdb try: --keep does nothing with --many: it applies in one run only"},
      {{"--keep", "d"}, "kovdb try: --keep does nothing nearby: it applies with --where far only"},
      {{"--where", "moon"}, "kovdb try: --where moon: expected 'near' or 'far'"},
      {{"--many", "--every"}, "kovdb try: --many and --every exclude each other"},
      {{"-a", "x", "-o", "y"}, "kovdb try: -a and -o exclude each other"},
      {{"-o", "y", "--add", "x"}, "kovdb try: -o and --add exclude each other"},
      {{"-o"}, "kovdb try: -o needs a value"},
      {{"--many=1"}, "kovdb try: --many takes no value"},
      {{"--colour=red"}, "kovdb try: unknown option '--colour' (see kovdb try --help)"},
      {{"--keep", "d", "--keep", "e", "--help"},
       "kovdb try: --keep is given twice (--keep d, then --keep e); give it once"},
      {{"--many", "--single", "--help"}, ""},
  };
  for (const CASE &Case : Cases) {
    COMMAND_LINE Line("try", Case.Words);
    Arguments Parsed;
    ::testing::internal::CaptureStderr();
    const bool Accepted = ParseArguments(Fixture, Line.Argc(), Line.Argv.data(), 2, &Parsed);
    const std::string Err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Accepted, Case.Refusal.empty()) << Case.Words[0] << ": " << Err;
    EXPECT_EQ(Err, Case.Refusal.empty() ? "" : Case.Refusal + "\n") << Case.Words[0];
  }
  COMMAND_LINE Line("try", {"-a", "x", "--add", "y", "-a=z"});
  Arguments Parsed;
  ASSERT_TRUE(ParseArguments(Fixture, Line.Argc(), Line.Argv.data(), 2, &Parsed));
  EXPECT_EQ(Parsed.Lists["add"], (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(Parsed.Positional, std::vector<std::string>{"-a=z"});
  EXPECT_EQ(Parsed.Spelling("add"), "-a");
  EXPECT_EQ(Parsed.Spelling("output"), "--output");
}

// The table's own rules name what its commands have: a mode of the command's axes, an option
// of the command, a chooser that is an option of the command (with a value where it chooses by
// one), so that a misspelt declaration cannot leave an option unchecked.
TEST(KovdbOptionsAgree, TableRules_NameModesAndOptionsOfTheirCommand) {
  for (const CommandEntry &Command : CommandTable()) {
    SCOPED_TRACE(Command.Name);
    std::set<std::string> Modes;
    for (const ModeAxis &Axis : Command.Modes) {
      ASSERT_FALSE(Axis.Modes.empty()) << Axis.Name;
      for (const CommandMode &Mode : Axis.Modes) {
        EXPECT_TRUE(Modes.insert(Mode.Name).second) << "mode named twice: " << Mode.Name;
        EXPECT_FALSE(Mode.Phrase.empty()) << Mode.Name;
        for (const std::string &Chooser : Mode.Chosen) {
          const size_t Equals = Chooser.find('=');
          const CommandOption *Option = FindOption(Command, Chooser.substr(0, Equals));
          ASSERT_NE(Option, nullptr) << Mode.Name << ": " << Chooser;
          EXPECT_EQ(Option->Spellings.back(), Chooser.substr(0, Equals)) << Chooser;
          EXPECT_EQ(Option->Argument.empty(), Equals == std::string::npos) << Chooser;
        }
      }
    }
    for (const OptionGroup &Group : Command.Groups) {
      for (const CommandOption &Option : Group.Options) {
        for (const std::string &Mode : Option.Rules.Modes) {
          EXPECT_EQ(Modes.count(Mode), 1u) << Option.Spellings.back() << ": mode " << Mode;
        }
        for (const std::string &Other : Option.Rules.Excludes) {
          const CommandOption *Excluded = FindOption(Command, Other);
          ASSERT_NE(Excluded, nullptr) << Option.Spellings.back() << " excludes " << Other;
          EXPECT_EQ(Excluded->Spellings.back(), Other);
        }
      }
    }
  }
}

} // namespace
