// Tests of the tools' command-line plumbing: number parsing, option scanning and error reporting.
#include "host/support/ToolSupport.h"

#include <gtest/gtest.h>

namespace kov::support {
namespace {

TEST(ParseU32, DecimalAndHexadecimal_ParseUpToFourGibMinusOne_RestIsRejected) {
  struct CASE {
    const char *Text;
    bool Valid;
    uint32_t Value;
  };
  const CASE Cases[] = {
      {"0", true, 0},
      {"4096", true, 4096},
      {"4294967295", true, 0xFFFFFFFF},
      {"0xFFF00000", true, 0xFFF00000},
      {"0Xfff0006c", true, 0xFFF0006C},
      {"0xFFFFFFFF", true, 0xFFFFFFFF},
      {"4294967296", false, 0},
      {"0x100000000", false, 0},
      {"", false, 0},
      {"0x", false, 0},
      {"12abc", false, 0},
      {"-1", false, 0},
      {" 1", false, 0},
      {"0xFG", false, 0},
  };
  for (const CASE &Case : Cases) {
    uint32_t Value = 0x5A5A5A5A;
    EXPECT_EQ(ParseU32(Case.Text, Value), Case.Valid) << Case.Text;
    EXPECT_EQ(Value, Case.Valid ? Case.Value : 0x5A5A5A5Au) << Case.Text;
  }
}

TEST(ToolArgs, OptionsFlagsAndPositionals_AreTakenInAnyOrder) {
  const char *Argv[] = {"tool", "in.te", "--address=0x10", "-o", "out.te", "--rebase", "more"};
  ToolArgs Args("tool", "usage: tool\n", 7, const_cast<char **>(Argv));
  std::string Address;
  std::string Output;
  EXPECT_TRUE(Args.TakeValue("--address", Address));
  EXPECT_TRUE(Args.TakeValue("-o", Output));
  EXPECT_TRUE(Args.TakeFlag("--rebase"));
  EXPECT_FALSE(Args.TakeFlag("--absent"));
  std::vector<std::string> Rest;
  ASSERT_TRUE(Args.Positionals(Rest));
  EXPECT_EQ(Address, "0x10");
  EXPECT_EQ(Output, "out.te");
  EXPECT_EQ(Rest, (std::vector<std::string>{"in.te", "more"}));
}

TEST(ToolArgs, MissingValueOrUnknownOption_IsAUsageError) {
  const char *MissingValue[] = {"tool", "in.te", "-o"};
  ToolArgs First("tool", "usage\n", 3, const_cast<char **>(MissingValue));
  std::string Output;
  EXPECT_FALSE(First.TakeValue("-o", Output));
  std::vector<std::string> Rest;
  EXPECT_FALSE(First.Positionals(Rest));
  EXPECT_TRUE(First.HasUsageError());
  const char *Unknown[] = {"tool", "--what", "in.te"};
  ToolArgs Second("tool", "usage\n", 3, const_cast<char **>(Unknown));
  EXPECT_FALSE(Second.Positionals(Rest));
  EXPECT_TRUE(Second.HasUsageError());
}

// Bad usage and bad input end a tool alike, with status 2 and a message naming the tool; only
// the usage error repeats the usage.
TEST(ToolArgs, UsageErrorAndFail_ExitTwoNamingTheTool) {
  const char *Argv[] = {"tool"};
  ToolArgs Args("kov-tool", "usage: kov-tool INPUT\n", 1, const_cast<char **>(Argv));
  struct CASE {
    bool Usage;
    const char *Expected;
  };
  const CASE Cases[] = {
      {true, "kov-tool: error: expected INPUT\nusage: kov-tool INPUT\n"},
      {false, "kov-tool: error: expected INPUT\n"},
  };
  for (const CASE &Case : Cases) {
    ::testing::internal::CaptureStderr();
    const int Status = Case.Usage ? Args.UsageError("expected INPUT") : Args.Fail("expected INPUT");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), Case.Expected);
    EXPECT_EQ(Status, 2) << Case.Expected;
  }
}

} // namespace
} // namespace kov::support
