#include "kovdb/platform/qemu/QemuProcess.h"

#include "kovdb/io/Io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>

namespace kov::kovdb {

namespace {

// Starts a program with its output (both streams) in OutputPath and its input from /dev/null;
// the child's pid, or -1 (errno set) when it could not be forked. A program that cannot be
// executed exits with 127 after saying why in OutputPath.
pid_t StartProgram(const std::vector<std::string> &Arguments,
                   const std::filesystem::path &OutputPath) {
  pid_t Child = fork();
  if (Child == 0) {
    int Output = open(OutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int Input = open("/dev/null", O_RDONLY);
    if (Output >= 0) {
      dup2(Output, STDOUT_FILENO);
      dup2(Output, STDERR_FILENO);
    }
    if (Input >= 0) {
      dup2(Input, STDIN_FILENO);
    }
    std::vector<char *> Argv;
    for (const std::string &Argument : Arguments) {
      Argv.push_back(const_cast<char *>(Argument.c_str()));
    }
    Argv.push_back(nullptr);
    execvp(Argv[0], Argv.data());
    std::fprintf(stderr, "%s: cannot run: %s\n", Argv[0], std::strerror(errno));
    _exit(127);
  }
  return Child;
}

} // namespace

double SecondsSince(QemuClock::time_point Start) {
  return std::chrono::duration<double>(QemuClock::now() - Start).count();
}

std::string ReadText(const std::filesystem::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

std::string Tail(const std::string &Text, size_t Lines) {
  size_t Position = Text.size();
  if (Position != 0 && Text[Position - 1] == '\n') {
    --Position;
  }
  for (size_t Count = 0; Count < Lines && Position != 0; ++Count) {
    size_t Newline = Text.rfind('\n', Position - 1);
    Position = Newline == std::string::npos ? 0 : Newline;
  }
  std::string Result = Text.substr(Position == 0 ? 0 : Position + 1);
  // The probe's hex lines are long: keep each line readable.
  std::string Cut;
  std::istringstream Stream(Result);
  std::string Line;
  while (std::getline(Stream, Line)) {
    Cut += "    " + Printable(Line.size() > 160 ? Line.substr(0, 160) + "..." : Line) + "\n";
  }
  return Cut.empty() ? "    (empty)\n" : Cut;
}

StageDisplay::StageDisplay(std::ostream &Err) : Err(Err), Enabled(isatty(STDERR_FILENO) != 0) {}

StageDisplay::~StageDisplay() {
  Clear();
}

void StageDisplay::Show(const std::string &Stage, double Seconds) {
  if (!Enabled) {
    return;
  }
  std::string Line =
      StringPrintf("kovdb boot --platform qemu: %s (%.1f s)", Stage.c_str(), Seconds);
  Err << "\r" << Line << std::string(Width > Line.size() ? Width - Line.size() : 0, ' ')
      << std::flush;
  Width = Line.size();
}

void StageDisplay::Clear() {
  if (Enabled && Width != 0) {
    Err << "\r" << std::string(Width, ' ') << "\r" << std::flush;
    Width = 0;
  }
}

int RunProgram(const std::vector<std::string> &Arguments, const std::filesystem::path &OutputPath,
               const std::function<void()> &Waiting) {
  pid_t Child = StartProgram(Arguments, OutputPath);
  if (Child < 0) {
    return -1;
  }
  int Status = 0;
  while (true) {
    pid_t Done = waitpid(Child, &Status, WNOHANG);
    if (Done == Child || (Done < 0 && errno != EINTR)) {
      break;
    }
    Waiting();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return WIFEXITED(Status) ? WEXITSTATUS(Status)
                           : 128 + (WIFSIGNALED(Status) ? WTERMSIG(Status) : 0);
}

WatchedRun WatchProgram(const std::vector<std::string> &Arguments,
                        const std::filesystem::path &OutputPath, double TimeoutSeconds,
                        const std::function<bool(double Seconds)> &Arrived,
                        const std::function<void(double Seconds)> &Waiting) {
  WatchedRun Run;
  const QemuClock::time_point Start = QemuClock::now();
  pid_t Child = StartProgram(Arguments, OutputPath);
  if (Child < 0) {
    Run.Problem = std::string("fork: ") + std::strerror(errno);
    return Run;
  }
  int Status = 0;
  while (true) {
    const double Seconds = SecondsSince(Start);
    Run.Seconds = Seconds;
    if (Arrived(Seconds)) {
      Run.End = WatchedRun::Arrived;
      break;
    }
    if (waitpid(Child, &Status, WNOHANG) == Child) {
      Run.End = Arrived(Seconds) ? WatchedRun::Arrived : WatchedRun::Exited;
      Run.Status = Status;
      return Run;
    }
    if (Seconds > TimeoutSeconds) {
      Run.End = WatchedRun::TimedOut;
      break;
    }
    Waiting(Seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  kill(Child, SIGTERM);
  while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  return Run;
}

} // namespace kov::kovdb
