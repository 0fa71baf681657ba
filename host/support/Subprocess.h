// Running a program from an argument vector, without a shell: Arguments[0] is looked up in PATH
// and every argument reaches the program as it is, spaces and quotes included. The program's
// standard input is /dev/null; its output is captured in a string or sent to a file; the caller
// waits for its end, or watches it for a bounded time and stops it.
#ifndef KOV_HOST_SUPPORT_SUBPROCESS_H
#define KOV_HOST_SUPPORT_SUBPROCESS_H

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

} // namespace kov::support

#endif
