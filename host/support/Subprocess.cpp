// Running a program from an argument vector (fork and exec, no shell).
#include "host/support/Subprocess.h"

#include "host/support/Interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kov::support {

namespace {

constexpr int LOOK_MILLISECONDS = 25;

using Clock = std::chrono::steady_clock;

// The descriptors the child's three streams come from; -1 leaves the caller's. All of them
// are close-on-exec in the parent, so the program holds only its own three.
struct Streams {
  int Input = -1;
  int Output = -1;
  int Errors = -1;
  int CaptureRead = -1; // the parent's end of the capture pipe, or -1

  ~Streams() {
    for (int Fd : {Input, Output, Errors, CaptureRead}) {
      Close(Fd);
    }
  }
  // Closes what only the child needs (the parent keeps CaptureRead).
  void CloseChildSide() {
    Close(Input);
    Close(Output);
    Close(Errors);
  }
  static void Close(int &Fd) {
    if (Fd >= 0) {
      close(Fd);
      Fd = -1;
    }
  }
};

bool OpenStreams(const ProgramOptions &Options, Streams &Fds, std::string &Problem) {
  Fds.Input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (Fds.Input < 0) {
    Problem = std::string("cannot open /dev/null: ") + std::strerror(errno);
    return false;
  }
  if (!Options.OutputFile.empty()) {
    Fds.Output = open(Options.OutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Fds.Output < 0) {
      Problem = "cannot create " + Options.OutputFile.string() + ": " + std::strerror(errno);
      return false;
    }
    Fds.Errors = fcntl(Fds.Output, F_DUPFD_CLOEXEC, 0);
  } else {
    int Pipe[2];
    if (pipe2(Pipe, O_CLOEXEC) != 0) {
      Problem = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    Fds.CaptureRead = Pipe[0];
    Fds.Output = Pipe[1];
    if (Options.Errors == StandardError::Captured) {
      Fds.Errors = fcntl(Fds.Output, F_DUPFD_CLOEXEC, 0);
    } else if (Options.Errors == StandardError::Discarded) {
      Fds.Errors = open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else {
      return true;
    }
  }
  if (Fds.Errors < 0) {
    Problem = std::string("cannot set up standard error: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// In the child, between fork and exec: only async-signal-safe calls.
void BecomeStream(int From, int To) {
  if (From < 0) {
    return;
  }
  if (From == To) {
    fcntl(To, F_SETFD, 0);
  } else {
    dup2(From, To);
  }
}

void WriteAll(int Fd, const char *Text, size_t Size) {
  while (Size != 0) {
    const ssize_t Written = write(Fd, Text, Size);
    if (Written <= 0) {
      return;
    }
    Text += Written;
    Size -= static_cast<size_t>(Written);
  }
}

// Reads what the pipe offers within Milliseconds (-1: until something comes); closes it at its
// end. False when nothing was read.
bool ReadPipe(int &Pipe, std::string &Output, int Milliseconds) {
  if (Pipe < 0) {
    return false;
  }
  pollfd Poll = {Pipe, POLLIN, 0};
  if (poll(&Poll, 1, Milliseconds) <= 0) {
    return false;
  }
  char Buffer[65536];
  const ssize_t Count = read(Pipe, Buffer, sizeof(Buffer));
  if (Count > 0) {
    Output.append(Buffer, static_cast<size_t>(Count));
    return true;
  }
  if (Count == 0 || (errno != EINTR && errno != EAGAIN)) {
    Streams::Close(Pipe);
  }
  return false;
}

// What the pipe holds now, without waiting for more.
void DrainPipe(int &Pipe, std::string &Output) {
  while (ReadPipe(Pipe, Output, 0)) {
  }
}

void SetEnd(ProgramRun &Run, int WaitStatus) {
  if (WIFEXITED(WaitStatus)) {
    Run.Status = WEXITSTATUS(WaitStatus);
  } else if (WIFSIGNALED(WaitStatus)) {
    Run.Signal = WTERMSIG(WaitStatus);
    Run.Status = 128 + Run.Signal;
  }
}

// Forks and executes Arguments with the streams Fds names, the child registered for an
// interrupt's cleanup before that cleanup can run; closes the child's side of Fds in the parent.
// False with Problem when the fork fails.
bool StartChild(const std::vector<std::string> &Arguments, Streams &Fds, pid_t &Started,
                std::string &Problem) {
  // Everything the child needs is made before the fork: after it, the child only calls
  // async-signal-safe functions.
  std::vector<char *> Argv;
  for (const std::string &Argument : Arguments) {
    Argv.push_back(const_cast<char *>(Argument.c_str()));
  }
  Argv.push_back(nullptr);
  const std::string CannotRun = Arguments[0] + ": cannot run: ";
  // An interrupt stops the child with its parent: it is registered before the cleanup can run.
  std::unique_lock<std::recursive_mutex> Hold = HoldCleanup();
  const pid_t Child = fork();
  if (Child < 0) {
    Problem = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (Child == 0) {
    BecomeStream(Fds.Input, STDIN_FILENO);
    BecomeStream(Fds.Output, STDOUT_FILENO);
    BecomeStream(Fds.Errors, STDERR_FILENO);
    execvp(Argv[0], Argv.data());
    const char *Reason = std::strerror(errno);
    WriteAll(STDERR_FILENO, CannotRun.data(), CannotRun.size());
    WriteAll(STDERR_FILENO, Reason, std::strlen(Reason));
    WriteAll(STDERR_FILENO, "\n", 1);
    _exit(127);
  }
  RegisterChildProcess(Child);
  Hold.unlock();
  Fds.CloseChildSide();
  Started = Child;
  return true;
}

} // namespace

ProgramRun RunProgram(const std::vector<std::string> &Arguments, const ProgramOptions &Options) {
  ProgramRun Run;
  if (Arguments.empty()) {
    Run.Problem = "no program named";
    return Run;
  }
  const Clock::time_point Start = Clock::now();
  Streams Fds;
  if (!OpenStreams(Options, Fds, Run.Problem)) {
    return Run;
  }
  pid_t Child = 0;
  if (!StartChild(Arguments, Fds, Child, Run.Problem)) {
    return Run;
  }
  // Unregistered once waited for, on every way out.
  struct Registered {
    pid_t Child;
    ~Registered() { UnregisterChildProcess(Child); }
  } Unregister{Child};
  const bool Watched = Options.Arrived || Options.Waiting || std::isfinite(Options.TimeoutSeconds);
  const auto SecondsSoFar = [&] {
    return std::chrono::duration<double>(Clock::now() - Start).count();
  };
  int WaitStatus = 0;
  while (true) {
    Run.Seconds = SecondsSoFar();
    if (Options.Arrived && Options.Arrived(Run.Seconds)) {
      Run.End = ProgramRun::Arrived;
      break;
    }
    // Unwatched, with nothing more to read, the wait may block.
    const pid_t Done = waitpid(Child, &WaitStatus, Watched || Fds.CaptureRead >= 0 ? WNOHANG : 0);
    if (Done == Child) {
      DrainPipe(Fds.CaptureRead, Run.Output);
      SetEnd(Run, WaitStatus);
      Run.End = Options.Arrived && Options.Arrived(Run.Seconds) ? ProgramRun::Arrived
                                                                : ProgramRun::Exited;
      return Run;
    }
    if (Done < 0 && errno != EINTR) {
      Run.Problem = std::string("waitpid: ") + std::strerror(errno);
      Run.End = ProgramRun::Exited;
      return Run;
    }
    if (Run.Seconds > Options.TimeoutSeconds) {
      Run.End = ProgramRun::TimedOut;
      break;
    }
    if (Options.Waiting) {
      Options.Waiting(Run.Seconds);
    }
    if (Fds.CaptureRead >= 0) {
      ReadPipe(Fds.CaptureRead, Run.Output, Watched ? LOOK_MILLISECONDS : -1);
    } else if (Watched) {
      std::this_thread::sleep_for(std::chrono::milliseconds(LOOK_MILLISECONDS));
    }
  }
  kill(Child, SIGTERM);
  while (waitpid(Child, &WaitStatus, 0) < 0) {
    if (errno != EINTR) {
      Run.Problem = std::string("waitpid: ") + std::strerror(errno);
      return Run;
    }
  }
  DrainPipe(Fds.CaptureRead, Run.Output);
  SetEnd(Run, WaitStatus);
  return Run;
}

bool ProgramFound(const std::string &Program) {
  const auto Executable = [](const std::filesystem::path &Path) {
    std::error_code Problem;
    return std::filesystem::is_regular_file(Path, Problem) && access(Path.c_str(), X_OK) == 0;
  };
  if (Program.empty()) {
    return false;
  }
  if (Program.find('/') != std::string::npos) {
    return Executable(Program);
  }
  const char *Path = std::getenv("PATH");
  const std::string Folders = Path != nullptr ? Path : "/usr/local/bin:/usr/bin:/bin";
  size_t Start = 0;
  while (true) {
    const size_t End = Folders.find(':', Start);
    const std::string Folder = Folders.substr(Start, End - Start);
    if (Executable(std::filesystem::path(Folder.empty() ? "." : Folder) / Program)) {
      return true;
    }
    if (End == std::string::npos) {
      return false;
    }
    Start = End + 1;
  }
}

bool BackgroundProgram::Start(const std::vector<std::string> &Arguments,
                              const std::filesystem::path &OutputFile, std::string &Problem) {
  if (Arguments.empty()) {
    Problem = "no program named";
    return false;
  }
  if (Child != 0) {
    Problem = Arguments[0] + " runs already";
    return false;
  }
  ProgramOptions Options;
  Options.OutputFile = OutputFile;
  Streams Fds;
  if (!OpenStreams(Options, Fds, Problem)) {
    return false;
  }
  EndStatus = -1;
  return StartChild(Arguments, Fds, Child, Problem);
}

void BackgroundProgram::Ended(int WaitStatus) {
  ProgramRun Run;
  SetEnd(Run, WaitStatus);
  EndStatus = Run.Status;
  UnregisterChildProcess(Child);
  Child = 0;
}

bool BackgroundProgram::Running() {
  if (Child == 0) {
    return false;
  }
  int WaitStatus = 0;
  const pid_t Done = waitpid(Child, &WaitStatus, WNOHANG);
  if (Done == Child) {
    Ended(WaitStatus);
    return false;
  }
  if (Done < 0 && errno == ECHILD) {
    Ended(0);
    return false;
  }
  return true;
}

void BackgroundProgram::Stop(double GraceSeconds) {
  if (!Running()) {
    return;
  }
  kill(Child, SIGTERM);
  const Clock::time_point Deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(GraceSeconds));
  while (Running()) {
    if (Clock::now() > Deadline) {
      kill(Child, SIGKILL);
      int WaitStatus = 0;
      while (waitpid(Child, &WaitStatus, 0) < 0 && errno == EINTR) {
      }
      Ended(WaitStatus);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

} // namespace kov::support
