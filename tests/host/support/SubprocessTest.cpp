// Tests of running a program from an argument vector: exit statuses, what is captured and where
// standard error goes, arguments reaching the program unchanged (no shell between), output to a
// file, and a watched program stopped when the awaited output appears or the time is up.
#include "host/support/Subprocess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace kov::support {
namespace {

// A file of the test's own (test programs may run side by side).
std::filesystem::path TestFile(const std::string &Name) {
  return ::testing::TempDir() + "kov-subprocess-" + std::to_string(getpid()) + "-" + Name;
}

std::string ReadFile(const std::filesystem::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

// Each argument reaches the program as it is; standard error goes where it was sent: the
// caller's (Stderr), the captured output, or nowhere.
TEST(RunProgram, ToItsEnd_StatusAndOutputAsTheProgramLeftThem) {
  struct CASE {
    std::vector<std::string> Arguments;
    StandardError Errors;
    int Status;
    int Signal;
    const char *Output;
    const char *Stderr; // what reached the caller's standard error
  };
  const StandardError Inherited = StandardError::Inherited;
  const StandardError Captured = StandardError::Captured;
  const StandardError Discarded = StandardError::Discarded;
  const char *const Special = "$HOME `x` \"q\" \\ ;|&";
  const char *const BothStreams = "echo out; echo err >&2; echo end";
  const char *const NotFound = "kov-no-such-program: cannot run: No such file or directory\n";
  const CASE Cases[] = {
      {{"printf", "%s", "plain"}, Inherited, 0, 0, "plain", ""},
      {{"printf", "%s", "two words"}, Inherited, 0, 0, "two words", ""},
      {{"printf", "%s", "it's"}, Inherited, 0, 0, "it's", ""},
      {{"printf", "%s", Special}, Inherited, 0, 0, Special, ""},
      {{"printf", "%s", ""}, Inherited, 0, 0, "", ""},
      {{"printf", "%s|%s", "a b", "'c'"}, Inherited, 0, 0, "a b|'c'", ""},
      {{"sh", "-c", "exit 3"}, Inherited, 3, 0, "", ""},
      {{"sh", "-c", "kill -TERM $$"}, Inherited, 128 + SIGTERM, SIGTERM, "", ""},
      {{"sh", "-c", BothStreams}, Inherited, 0, 0, "out\nend\n", "err\n"},
      {{"sh", "-c", BothStreams}, Captured, 0, 0, "out\nerr\nend\n", ""},
      {{"sh", "-c", BothStreams}, Discarded, 0, 0, "out\nend\n", ""},
      {{"kov-no-such-program"}, Inherited, 127, 0, "", NotFound},
      {{"kov-no-such-program"}, Captured, 127, 0, NotFound, ""},
      {{"kov-no-such-program"}, Discarded, 127, 0, "", ""},
  };
  for (const CASE &Case : Cases) {
    const std::string Name = Case.Arguments[0] + " " + Case.Arguments.back() + " errors " +
                             std::to_string(static_cast<int>(Case.Errors));
    ProgramOptions Options;
    Options.Errors = Case.Errors;
    ::testing::internal::CaptureStderr();
    const ProgramRun Run = RunProgram(Case.Arguments, Options);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), Case.Stderr) << Name;
    EXPECT_EQ(Run.End, ProgramRun::Exited) << Name;
    EXPECT_EQ(Run.Status, Case.Status) << Name;
    EXPECT_EQ(Run.Signal, Case.Signal) << Name;
    EXPECT_EQ(Run.Output, Case.Output) << Name;
  }
}

// Output larger than a pipe holds is read while the program writes, watched or not.
TEST(RunProgram, LargeOutput_IsCapturedWhole) {
  for (const bool Watched : {false, true}) {
    ProgramOptions Options;
    if (Watched) {
      Options.TimeoutSeconds = 600;
    }
    const ProgramRun Run = RunProgram({"head", "-c", "1000000", "/dev/zero"}, Options);
    EXPECT_EQ(Run.Status, 0) << Watched;
    EXPECT_EQ(Run.Output.size(), 1000000u) << Watched;
  }
}

TEST(RunProgram, OutputFile_ReceivesBothStreamsAndIsEmptiedFirst) {
  const std::filesystem::path Path = TestFile("output.log");
  std::ofstream(Path) << "an earlier run's output, longer than this one's\n";
  ProgramOptions Options;
  Options.OutputFile = Path;
  const ProgramRun Run = RunProgram({"sh", "-c", "echo out; echo err >&2"}, Options);
  EXPECT_EQ(Run.Status, 0);
  EXPECT_EQ(Run.Output, "");
  EXPECT_EQ(ReadFile(Path), "out\nerr\n");
  Options.OutputFile = Path / "no-such-folder" / "x.log";
  const ProgramRun Unopened = RunProgram({"true"}, Options);
  EXPECT_EQ(Unopened.End, ProgramRun::NotStarted);
  EXPECT_EQ(Unopened.Status, -1);
  EXPECT_NE(Unopened.Problem.find("cannot create"), std::string::npos) << Unopened.Problem;
  std::filesystem::remove(Path);
}

// A watched program ends by itself, or is stopped (SIGTERM) when the awaited line is in its
// output file or when the time is up; the awaited line is asked for once more as it exits.
TEST(RunProgram, Watched_EndsWhenItExitsArrivesOrTimesOut) {
  struct CASE {
    const char *Script;
    double TimeoutSeconds;
    ProgramRun::EndKind End;
    int Signal; // -1: either (it may exit before it is stopped)
    int Status; // -1: not looked at
  };
  const CASE Cases[] = {
      {"exec sleep 600", 0.2, ProgramRun::TimedOut, SIGTERM, 128 + SIGTERM},
      {"echo ready; exec sleep 600", 600, ProgramRun::Arrived, SIGTERM, 128 + SIGTERM},
      {"echo ready", 600, ProgramRun::Arrived, -1, -1},
      {"echo almost; exit 5", 600, ProgramRun::Exited, 0, 5},
  };
  const std::filesystem::path Path = TestFile("watched.log");
  for (const CASE &Case : Cases) {
    ProgramOptions Options;
    Options.OutputFile = Path;
    Options.TimeoutSeconds = Case.TimeoutSeconds;
    // The first look is slow: a short program has exited, its line written, by the next one.
    int Looks = 0;
    Options.Arrived = [&](double) {
      if (Looks++ == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      }
      return ReadFile(Path).find("ready") != std::string::npos;
    };
    int Waits = 0;
    Options.Waiting = [&](double) { ++Waits; };
    const ProgramRun Run = RunProgram({"sh", "-c", Case.Script}, Options);
    EXPECT_EQ(Run.End, Case.End) << Case.Script;
    if (Case.Signal >= 0) {
      EXPECT_EQ(Run.Signal, Case.Signal) << Case.Script;
    }
    if (Case.Status >= 0) {
      EXPECT_EQ(Run.Status, Case.Status) << Case.Script;
    }
    if (Case.End == ProgramRun::TimedOut) {
      EXPECT_GE(Run.Seconds, Case.TimeoutSeconds) << Case.Script;
      EXPECT_GT(Waits, 0) << Case.Script;
    }
  }
  std::filesystem::remove(Path);
}

// Output captured while a program is watched is kept whole, whether it exits while the caller
// looks elsewhere or is stopped (at the time, or as soon as it was written: the look finds
// what was awaited before the output is read).
TEST(RunProgram, CapturedAndWatched_KeepsTheOutput) {
  struct CASE {
    const char *Script;
    double TimeoutSeconds;
    bool Arrives; // the first look
    ProgramRun::EndKind End;
    const char *Output;
  };
  const CASE Cases[] = {
      {"echo partial; exec sleep 600", 1, false, ProgramRun::TimedOut, "partial\n"},
      {"echo all; echo of it", 600, false, ProgramRun::Exited, "all\nof it\n"},
      {"echo partial; exec sleep 600", 600, true, ProgramRun::Arrived, "partial\n"},
  };
  for (const CASE &Case : Cases) {
    ProgramOptions Options;
    Options.TimeoutSeconds = Case.TimeoutSeconds;
    // Slow looks: the program writes, and may end, while the caller is not reading.
    Options.Arrived = [&](double) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return Case.Arrives;
    };
    const ProgramRun Run = RunProgram({"sh", "-c", Case.Script}, Options);
    EXPECT_EQ(Run.End, Case.End) << Case.Script;
    EXPECT_EQ(Run.Output, Case.Output) << Case.Script;
  }
}

TEST(RunProgram, NoArguments_IsNotStarted) {
  const ProgramRun Run = RunProgram({});
  EXPECT_EQ(Run.End, ProgramRun::NotStarted);
  EXPECT_EQ(Run.Status, -1);
  EXPECT_FALSE(Run.Problem.empty());
}

// A program beside its caller: its end as it left it, its output in the file, a stop that
// SIGTERM ends and one that needs SIGKILL (it ignores SIGTERM), and a program that cannot be
// executed; none is left running or as a zombie.
TEST(BackgroundProgram, StartedAndStopped_EndsEveryWayAndIsWaitedFor) {
  struct CASE {
    const char *Script;
    bool Stop;
    int Status;
  };
  const CASE Cases[] = {
      {"echo out; echo err >&2; exit 3", false, 3},
      {"echo out; echo err >&2; exec sleep 30", true, 128 + SIGTERM},
      {"trap '' TERM; echo out; echo err >&2; while :; do sleep 0.05; done", true, 128 + SIGKILL},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Script);
    const std::filesystem::path Output = TestFile("background.log");
    BackgroundProgram Program;
    std::string Problem;
    ASSERT_TRUE(Program.Start({"sh", "-c", Case.Script}, Output, Problem)) << Problem;
    const pid_t Pid = Program.Pid();
    ASSERT_NE(Pid, 0);
    EXPECT_FALSE(Program.Start({"true"}, Output, Problem));
    // Both lines written before the stop: the file holds them once they are there.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFile(Output) != "out\nerr\n" && std::chrono::steady_clock::now() < Deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(ReadFile(Output), "out\nerr\n");
    if (Case.Stop) {
      EXPECT_TRUE(Program.Running());
      Program.Stop(0.2);
    } else {
      while (Program.Running() && std::chrono::steady_clock::now() < Deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    EXPECT_FALSE(Program.Running());
    EXPECT_EQ(Program.Status(), Case.Status);
    EXPECT_EQ(Program.Pid(), 0);
    EXPECT_NE(kill(Pid, 0), 0); // waited for: no such process any more
    std::filesystem::remove(Output);
  }
  BackgroundProgram Missing;
  std::string Problem;
  const std::filesystem::path Output = TestFile("missing.log");
  ASSERT_TRUE(Missing.Start({"/nonexistent/kov-no-such-program"}, Output, Problem));
  Missing.Stop(5); // it has ended by itself, or ends at SIGTERM
  EXPECT_TRUE(Missing.Status() == 127 || Missing.Status() == 128 + SIGTERM) << Missing.Status();
  std::filesystem::remove(Output);
  BackgroundProgram Never;
  EXPECT_FALSE(Never.Start({}, Output, Problem));
  EXPECT_FALSE(Never.Running());
  Never.Stop();
  EXPECT_EQ(Never.Status(), -1);
}

} // namespace
} // namespace kov::support
