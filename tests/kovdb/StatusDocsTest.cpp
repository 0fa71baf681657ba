// The table of the PPI's statuses in docs/using-the-database.md holds every status the PPI's
// header gives for each operation, so that neither drifts from the other.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string ReadText(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  std::stringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

// "CREATE_SKU" -> "CreateSku".
std::string OperationName(const std::string &Upper) {
  std::string Name;
  bool Start = true;
  for (char Character : Upper) {
    if (Character == '_') {
      Start = true;
      continue;
    }
    Name +=
        Start ? Character : static_cast<char>(std::tolower(static_cast<unsigned char>(Character)));
    Start = false;
  }
  return Name;
}

// For each operation typedef of the header, the EFI_ statuses of the comment above it.
std::map<std::string, std::set<std::string>> HeaderStatuses(const std::string &Header) {
  std::map<std::string, std::set<std::string>> Found;
  std::istringstream Lines(Header);
  std::string Line;
  std::set<std::string> Comment;
  const std::regex Status(R"(EFI_[A-Z_]+)");
  const std::regex Operation(R"(typedef EFI_STATUS\(EFIAPI \*CONFIG_DATABASE_([A-Z_]+)\))");
  std::smatch Match;
  while (std::getline(Lines, Line)) {
    if (Line.rfind("//", 0) == 0) {
      for (std::sregex_iterator At(Line.begin(), Line.end(), Status), End; At != End; ++At) {
        Comment.insert(At->str());
      }
    } else if (std::regex_search(Line, Match, Operation)) {
      Found[OperationName(Match[1].str())] = Comment;
      Comment.clear();
    } else {
      Comment.clear();
    }
  }
  return Found;
}

// For each operation of the docs' table (a row "| `Name` |", and the rows "| |" after it), the
// EFI_ statuses its rows name.
std::map<std::string, std::set<std::string>> DocsStatuses(const std::string &Page) {
  std::map<std::string, std::set<std::string>> Found;
  std::istringstream Lines(Page);
  std::string Line;
  std::string Current;
  const std::regex Status(R"(EFI_[A-Z_]+)");
  const std::regex Operation(R"(^\| `([A-Za-z]+)` \|)");
  std::smatch Match;
  while (std::getline(Lines, Line)) {
    if (std::regex_search(Line, Match, Operation)) {
      Current = Match[1].str();
    } else if (Line.rfind("| |", 0) != 0) {
      Current.clear();
      continue;
    }
    for (std::sregex_iterator At(Line.begin(), Line.end(), Status), End; At != End; ++At) {
      Found[Current].insert(At->str());
    }
  }
  return Found;
}

TEST(StatusDocs, EveryStatusOfEveryOperation_IsInTheTable) {
  const auto Header = HeaderStatuses(ReadText(KOV_SOURCE_DIR "/firmware/include/ConfigDatabase.h"));
  const auto Docs = DocsStatuses(ReadText(KOV_SOURCE_DIR "/docs/using-the-database.md"));
  ASSERT_EQ(Header.size(), 4u);
  for (const auto &[Operation, Statuses] : Header) {
    ASSERT_EQ(Docs.count(Operation), 1u) << Operation << " has no rows in the table";
    for (const std::string &Status : Statuses) {
      EXPECT_EQ(Docs.at(Operation).count(Status), 1u) << Operation << ": " << Status;
    }
  }
}

} // namespace
