// Running a program from an argument vector, without a shell: Arguments[0] is looked up in PATH
// and every argument reaches the program as it is, spaces and quotes included. The program's
// standard input is /dev/null; its output is captured in a string or sent to a file; the caller
// waits for its end, or watches it for a bounded time and stops it.
#ifndef KOV_HOST_SUPPORT_SUBPROCESS_H
#define KOV_HOST_SUPPORT_SUBPROCESS_H

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kov::support {

// Where a program's standard error goes when its standard output is captured.
enum class StandardError {
  Inherited, // the caller's standard error
  Discarded, // /dev/null
  Captured,  // into the captured output, interleaved with standard output as written
};

struct ProgramOptions {
  // When set, both streams go to this file (created, or emptied) and nothing is captured; else
  // standard output is captured in ProgramRun::Output and standard error goes as Errors says.
  std::filesystem::path OutputFile;
  StandardError Errors = StandardError::Inherited;
  // The program is stopped (SIGTERM, then waited for) once this many seconds have passed.
  double TimeoutSeconds = std::numeric_limits<double>::infinity();
  // Asked every 25 ms, and once more when the program exits; when it holds, the run has
  // arrived where the caller waited for and a program still running is stopped.
  std::function<bool(double Seconds)> Arrived;
  // Called every 25 ms while the program runs (to show progress).
  std::function<void(double Seconds)> Waiting;
};

// How a program's run ended.
struct ProgramRun {
  enum EndKind {
    NotStarted, // it could not be started: Problem says why
    Exited,     // it ended by itself before anything awaited arrived
    Arrived,    // Arrived held (before or as it exited)
    TimedOut,   // TimeoutSeconds passed first
  };
  EndKind End = NotStarted;
  // The exit code; 128 + the signal when a signal ended it (a stopped run's too); 127 when the
  // program could not be executed (it said why on its standard error, "NAME: cannot run:
  // REASON"); -1 when it was not started or its end could not be learnt (Problem says why).
  int Status = -1;
  int Signal = 0;      // the signal that ended it, else 0
  double Seconds = 0;  // from the start to its end (or to when it was stopped)
  std::string Output;  // the captured output (nothing when it went to a file)
  std::string Problem; // why it was not started or its end could not be learnt
};

// Runs Arguments (Arguments[0] the program) as Options say and waits for its end. Without
// Arrived, Waiting or a timeout it simply waits; otherwise it looks every 25 ms.
ProgramRun RunProgram(const std::vector<std::string> &Arguments,
                      const ProgramOptions &Options = {});

// Whether Program would run: a name without a slash is looked up in PATH (as execvp does), a
// path is taken as it is; true when that names an executable regular file.
bool ProgramFound(const std::string &Program);

// A program that runs beside its caller (a server another program talks to) until it ends by
// itself or is stopped: standard input /dev/null, both output streams into one file. It is
// registered as a child (Interrupt.h) from its start until it has been waited for, so an
// interrupt stops it too; the object stops it when it goes.
class BackgroundProgram {
public:
  BackgroundProgram() = default;
  BackgroundProgram(const BackgroundProgram &) = delete;
  BackgroundProgram &operator=(const BackgroundProgram &) = delete;
  ~BackgroundProgram() { Stop(); }

  // Starts Arguments (Arguments[0] looked up in PATH) with its output in OutputFile (created,
  // or emptied). False with Problem when it cannot be started (or one runs already); a program
  // that cannot be executed starts, then ends with status 127 at once (as RunProgram's).
  bool Start(const std::vector<std::string> &Arguments, const std::filesystem::path &OutputFile,
             std::string &Problem);
  // Whether it still runs; once it has ended, Status says how.
  bool Running();
  // Stops it: SIGTERM, then SIGKILL when it still runs after GraceSeconds; waits for it. Does
  // nothing when it was not started or has ended.
  void Stop(double GraceSeconds = 2);
  // Its process ID while it runs; 0 before it was started and after it ended.
  pid_t Pid() const { return Child; }
  // How it ended, as ProgramRun::Status; -1 while it runs or when it was never started.
  int Status() const { return EndStatus; }

private:
  void Ended(int WaitStatus);
  pid_t Child = 0;
  int EndStatus = -1;
};

} // namespace kov::support

#endif
