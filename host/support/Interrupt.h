// Clean stops: what a program leaves behind when SIGINT, SIGTERM or SIGHUP ends it.
//
// The helpers that make temporary files and folders and start child processes register them
// here while they exist (kovdb's output files, the QEMU boot's scratch folder, every program
// run through Subprocess.h), so any code built on those helpers is covered without doing
// anything itself. A program that wants clean stops calls InstallInterruptCleanup once; the
// signal handlers then only write the signal's number to a pipe, and a cleanup thread woken by
// it stops every registered child (SIGTERM, then SIGKILL after two seconds, each one waited
// for), removes every registered path (folders with their contents), prints one line naming the
// signal on standard error, and ends the process with status 128 + the signal's number.
// Without InstallInterruptCleanup the registry only keeps its lists.
#ifndef KOV_HOST_SUPPORT_INTERRUPT_H
#define KOV_HOST_SUPPORT_INTERRUPT_H

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>

namespace kov::support {

// Status of a process ended by signal Signal, as shells report it.
constexpr int ExitStatusForSignal(int Signal) {
  return 128 + Signal;
}

// Installs the handlers (SIGINT, SIGTERM, SIGHUP) and starts the cleanup thread; the line it
// prints starts with ProgramName. Calls after the first do nothing.
void InstallInterruptCleanup(const char *ProgramName);

// A file or folder to remove on an interrupt (a folder with everything in it), until
// UnregisterTemporaryPath. Registering a path twice keeps it once.
void RegisterTemporaryPath(const std::string &Path);
void UnregisterTemporaryPath(const std::string &Path);

// A child process to stop on an interrupt, until UnregisterChildProcess (once it has been
// waited for). RegisterChildProcess is called with HoldCleanup() held, taken before the fork,
// so that no child can be started and missed.
void RegisterChildProcess(pid_t Child);
void UnregisterChildProcess(pid_t Child);

// While the lock is held (by one thread; it may take it again, and the registry's functions
// may be called under it), an interrupt's cleanup waits; once the cleanup has begun, taking
// the lock never returns (the process ends first). Hold it only for short steps: a fork and
// its registration, or the rename that makes a finished output the target.
std::unique_lock<std::recursive_mutex> HoldCleanup();

// A scratch folder /tmp/PREFIX-XXXXXX, registered for removal on an interrupt and removed
// with everything in it when it goes. Make is false with Error when it cannot be made.
class ScratchFolder {
public:
  ScratchFolder() = default;
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder &operator=(const ScratchFolder &) = delete;
  ~ScratchFolder();
  bool Make(const std::string &Prefix, std::string &Error);
  const std::string &Path() const { return Folder; }

private:
  std::string Folder;
};

} // namespace kov::support

#endif
