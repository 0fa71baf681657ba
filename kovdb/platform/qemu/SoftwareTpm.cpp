/*
 * Runs a TPM emulator as a child process for the life of one boot, with its state and control
 * socket in a folder that is wiped at both ends. Start checks what it can before touching
 * anything, then makes the folder, launches the program and polls until the socket exists. Folder
 * is the shared state: Socket derives from it, and a non-empty value tells Stop there is something
 * to remove. Every failure after the folder is claimed goes through Stop, so a false return leaves
 * no process or folder.
 */
#include "kovdb/platform/qemu/SoftwareTpm.h"

#include "host/support/Interrupt.h"
#include "kovdb/io/Io.h"
#include "kovdb/platform/qemu/QemuProcess.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace kov::kovdb {

namespace {

namespace fs = std::filesystem;

// An ordinary file or folder of that name does not count, and a failed stat, as for a path that
// does not exist yet, is simply false.
bool IsSocket(const fs::path &Path) {
  struct stat Status = {};
  return ::stat(Path.c_str(), &Status) == 0 && S_ISSOCK(Status.st_mode);
}

} // namespace

std::vector<std::string> SwtpmArguments(const std::string &Program, const fs::path &Folder) {
  return {Program,  "socket",   "--tpm2", "--tpmstate", "dir=" + Folder.string(),
          "--ctrl", "type=unixio,path=" + (Folder / "sock").string()};
}

bool SwtpmInstalled(const std::string &Program, std::string &Error) {
  if (kov::support::ProgramFound(Program)) {
    return true;
  }
  Error = "--tpm: " + Printable(Program) + " is not installed (install " + SWTPM_PACKAGES +
          ": scripts/install-deps.sh)";
  return false;
}

std::vector<std::string> TpmQemuArguments(const fs::path &Socket) {
  return {"-chardev", "socket,id=chrtpm,path=" + Socket.string(),
          "-tpmdev",  "emulator,id=tpm0,chardev=chrtpm",
          "-device",  "tpm-tis,tpmdev=tpm0"};
}

bool SoftwareTpm::Start(const fs::path &StateFolder, const fs::path &Log,
                        const std::function<void()> &Waiting, std::string &Error,
                        const std::string &ProgramName, double SocketSeconds) {
  if (!SwtpmInstalled(ProgramName, Error)) {
    return false;
  }
  // Tested before Stop, so a refused path leaves an earlier run untouched. The size is in bytes:
  // 107 passes, 108 is refused.
  if ((StateFolder / "sock").string().size() > UNIX_SOCKET_PATH_MAX) {
    Error = "--tpm: the socket path " + Printable((StateFolder / "sock").string()) +
            " is longer than a Unix socket address holds (" +
            std::to_string(UNIX_SOCKET_PATH_MAX) + " bytes)";
    return false;
  }
  Stop();
  std::error_code Problem;
  // Registered before the folder is created, so there is no moment when it exists without being
  // known to the interrupt cleanup.
  kov::support::RegisterTemporaryPath(StateFolder.string());
  Folder = StateFolder;
  // A socket left in the folder by an earlier run would end the wait below at once, before the new
  // program listens.
  fs::remove_all(Folder, Problem);
  fs::create_directories(Folder, Problem);
  if (Problem) {
    Error = "--tpm: " + Printable(Folder.string()) + ": " + Problem.message();
    Stop();
    return false;
  }
  std::string Why;
  if (!Program.Start(SwtpmArguments(ProgramName, Folder), Log, Why)) {
    Error = "--tpm: " + Printable(ProgramName) + " did not start: " + Why;
    Stop();
    return false;
  }
  const auto Start = std::chrono::steady_clock::now();
  while (!IsSocket(Socket())) {
    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    if (!Program.Running()) {
      // The exit status and the log are read before Stop, which ends the program's run and clears
      // Folder.
      Error = "--tpm: " + Printable(ProgramName) + " ended (exit " +
              std::to_string(Program.Status()) + ") before its control socket appeared:\n" +
              Tail(ReadText(Log), LOG_TAIL_LINES);
      Stop();
      return false;
    }
    if (Seconds > SocketSeconds) {
      Error = "--tpm: " + Printable(ProgramName) + " made no control socket within " +
              StringPrintf("%.0f", SocketSeconds) + " s:\n" +
              Tail(ReadText(Log), LOG_TAIL_LINES);
      Stop();
      return false;
    }
    if (Waiting) {
      Waiting();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void SoftwareTpm::Stop() {
  Program.Stop();
  // Clearing Folder makes a second Stop harmless, as when the destructor follows a failed Start.
  if (!Folder.empty()) {
    std::error_code Ignored;
    fs::remove_all(Folder, Ignored);
    kov::support::UnregisterTemporaryPath(Folder.string());
    Folder.clear();
  }
}

} // namespace kov::kovdb
