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
TEST(KovdbOptionsAgree, Parser_TakesEverySpellingOfTheTable_RefusesOthers) {
  for (const CommandEntry &Command : CommandTable()) {
    SCOPED_TRACE(Command.Name);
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
            ASSERT_TRUE(ParseArguments(Command.Name, static_cast<int>(Argv.size()), Argv.data(), 2,
                                       &Parsed))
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
          EXPECT_FALSE(ParseArguments(Command.Name, 4, Argv.data(), 2, &Parsed)) << Spelling;
          EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                    "kovdb " + Command.Name + ": unknown option '" + Spelling + "' (see kovdb " +
                        Command.Name + " --help)\n");
        }
      }
    }
  }
}

} // namespace
