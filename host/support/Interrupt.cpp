#include "host/support/Interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace kov::support {

namespace {

struct Registry {
  std::recursive_mutex Lock;
  std::vector<std::string> Paths;
  std::vector<pid_t> Children;
  const char *Program = "program";
  bool Installed = false;
};

// Never destroyed: the cleanup thread and the handlers may run while static objects are
// being destroyed at exit.
Registry &TheRegistry() {
  static Registry *const Instance = new Registry();
  return *Instance;
}

// Written by the handlers, read by the cleanup thread.
int SignalPipe[2] = {-1, -1};

extern "C" void OnSignal(int Signal) {
  const int Saved = errno;
  const unsigned char Byte = static_cast<unsigned char>(Signal);
  (void)!write(SignalPipe[1], &Byte, 1);
  errno = Saved;
}

const char *SignalName(int Signal) {
  switch (Signal) {
  case SIGINT:
    return "SIGINT";
  case SIGTERM:
    return "SIGTERM";
  case SIGHUP:
    return "SIGHUP";
  default:
    return "a signal";
  }
}

// Stops Children: SIGTERM to each, then SIGKILL to those still running after two seconds;
// each is waited for, so none is left running or as a zombie.
void StopChildren(std::vector<pid_t> &Children) {
  for (const pid_t Child : Children) {
    kill(Child, SIGTERM);
  }
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!Children.empty()) {
    // Past the deadline every child left is killed before it is waited for, so a child that
    // ignores SIGTERM cannot hold the wait.
    const bool Late = std::chrono::steady_clock::now() > Deadline;
    if (Late) {
      for (const pid_t Child : Children) {
        kill(Child, SIGKILL);
      }
    }
    for (auto Child = Children.begin(); Child != Children.end();) {
      int Status = 0;
      const pid_t Done = waitpid(*Child, &Status, Late ? 0 : WNOHANG);
      if (Done == *Child || (Done < 0 && errno == ECHILD)) {
        Child = Children.erase(Child);
        continue;
      }
      ++Child;
    }
    if (!Children.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void CleanupThread() {
  unsigned char Byte = 0;
  while (read(SignalPipe[0], &Byte, 1) != 1) {
    if (errno != EINTR) {
      return;
    }
  }
  const int Signal = Byte;
  Registry &Self = TheRegistry();
  // Held until the process ends: no child is started and no output renamed after this.
  Self.Lock.lock();
  const size_t ChildCount = Self.Children.size();
  StopChildren(Self.Children);
  size_t Removed = 0;
  for (const std::string &Path : Self.Paths) {
    std::error_code Ignored;
    if (std::filesystem::remove_all(Path, Ignored) > 0) {
      ++Removed;
    }
  }
  const std::string Line = std::string(Self.Program) + ": interrupted by " + SignalName(Signal) +
                           ": stopped " + std::to_string(ChildCount) + " child process" +
                           (ChildCount == 1 ? "" : "es") + ", removed " + std::to_string(Removed) +
                           " temporary file" + (Removed == 1 ? "" : "s") + " or folder" +
                           (Removed == 1 ? "" : "s") + "\n";
  (void)!write(STDERR_FILENO, Line.data(), Line.size());
  _exit(ExitStatusForSignal(Signal));
}

} // namespace

void InstallInterruptCleanup(const char *ProgramName) {
  Registry &Self = TheRegistry();
  {
    std::lock_guard<std::recursive_mutex> Guard(Self.Lock);
    if (Self.Installed) {
      return;
    }
    Self.Installed = true;
    Self.Program = ProgramName;
  }
  if (pipe2(SignalPipe, O_CLOEXEC) != 0) {
    return;
  }
  std::thread(CleanupThread).detach();
  struct sigaction Action = {};
  Action.sa_handler = OnSignal;
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = SA_RESTART;
  for (const int Signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(Signal, &Action, nullptr);
  }
}

void RegisterTemporaryPath(const std::string &Path) {
  Registry &Self = TheRegistry();
  std::lock_guard<std::recursive_mutex> Guard(Self.Lock);
  if (std::find(Self.Paths.begin(), Self.Paths.end(), Path) == Self.Paths.end()) {
    Self.Paths.push_back(Path);
  }
}

void UnregisterTemporaryPath(const std::string &Path) {
  Registry &Self = TheRegistry();
  std::lock_guard<std::recursive_mutex> Guard(Self.Lock);
  Self.Paths.erase(std::remove(Self.Paths.begin(), Self.Paths.end(), Path), Self.Paths.end());
}

void RegisterChildProcess(pid_t Child) {
  Registry &Self = TheRegistry();
  std::lock_guard<std::recursive_mutex> Guard(Self.Lock);
  Self.Children.push_back(Child);
}

void UnregisterChildProcess(pid_t Child) {
  Registry &Self = TheRegistry();
  std::lock_guard<std::recursive_mutex> Guard(Self.Lock);
  Self.Children.erase(std::remove(Self.Children.begin(), Self.Children.end(), Child),
                      Self.Children.end());
}

std::unique_lock<std::recursive_mutex> HoldCleanup() {
  return std::unique_lock<std::recursive_mutex>(TheRegistry().Lock);
}

ScratchFolder::~ScratchFolder() {
  if (!Folder.empty()) {
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
    UnregisterTemporaryPath(Folder);
  }
}

bool ScratchFolder::Make(const std::string &Prefix, std::string &Error) {
  std::string Template = "/tmp/" + Prefix + "-XXXXXX";
  std::unique_lock<std::recursive_mutex> Hold = HoldCleanup();
  if (mkdtemp(Template.data()) == nullptr) {
    Error = "cannot make a scratch folder in /tmp: " + std::string(std::strerror(errno));
    return false;
  }
  // Registered before the hold ends, so an interrupt cannot come between and leave it.
  Folder = Template;
  RegisterTemporaryPath(Folder);
  return true;
}

} // namespace kov::support
