// Runs the kovdb executable for the kovdb tests and captures what it prints.
#ifndef KOV_TESTS_KOVDB_KOVDB_RUNNER_H
#define KOV_TESTS_KOVDB_KOVDB_RUNNER_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kov::test {

struct KovdbRun {
  int ExitCode = -1; // the exit status; -1 when the program did not exit normally
  int Signal = 0;    // the signal that ended it, if any
  std::string Out;
  std::string Err;
};

// A folder of its own, removed with the object.
class ScratchFolder {
public:
  explicit ScratchFolder(const std::string &Name)
      : Path(std::filesystem::temp_directory_path() /
             ("kovdb-test-" + std::to_string(::getpid()) + "-" + Name)) {
    std::filesystem::remove_all(Path);
    std::filesystem::create_directories(Path);
  }
  ~ScratchFolder() { std::filesystem::remove_all(Path); }
  std::string operator/(const std::string &File) const { return (Path / File).string(); }
  const std::filesystem::path Path;
};

inline std::string ReadText(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  std::stringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

// Runs a shell Command whose standard error goes to ErrPath: its exit code or the signal
// that ended it, and what it wrote to ErrPath (Out is left empty).
inline KovdbRun RunShell(const std::string &Command, const std::string &ErrPath) {
  int Status = std::system(Command.c_str());
  KovdbRun Run;
  if (WIFEXITED(Status)) {
    Run.ExitCode = WEXITSTATUS(Status);
    // The shell reports a child killed by a signal as 128 + the signal.
    if (Run.ExitCode > 128) {
      Run.Signal = Run.ExitCode - 128;
      Run.ExitCode = -1;
    }
  } else if (WIFSIGNALED(Status)) {
    Run.Signal = WTERMSIG(Status);
  }
  Run.Err = ReadText(ErrPath);
  return Run;
}

// Runs KOVDB_EXECUTABLE with Arguments (a shell word list; the tests pass only paths without
// spaces) in the scratch folder.
inline KovdbRun RunKovdb(const ScratchFolder &Folder, const std::string &Arguments) {
  const std::string Out = Folder / "stdout.txt";
  const std::string Err = Folder / "stderr.txt";
  KovdbRun Run = RunShell("cd " + Folder.Path.string() + " && " KOVDB_EXECUTABLE " " + Arguments +
                              " >" + Out + " 2>" + Err,
                          Err);
  Run.Out = ReadText(Out);
  return Run;
}

inline bool Contains(const std::string &Text, const std::string &Part) {
  return Text.find(Part) != std::string::npos;
}

} // namespace kov::test

#endif
