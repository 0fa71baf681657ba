// The TPM 2.0 of a boot with --tpm: Debian's swtpm, started for the one boot with its state in a
// folder of the boot's, its control socket given to QEMU (whose TPM TIS device then reaches the
// firmware and Linux), stopped and its folder removed when the boot is done. swtpm runs as a
// child registered for an interrupt's cleanup (host/support/Subprocess.h), and its folder as a
// temporary path, so an interrupted boot leaves neither behind. swtpm ends by itself when QEMU
// closes the socket; Stop does not rely on that.
#ifndef KOV_KOVDB_PLATFORM_QEMU_SOFTWARE_TPM_H
#define KOV_KOVDB_PLATFORM_QEMU_SOFTWARE_TPM_H

#include "host/support/Subprocess.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kov::kovdb {

// The program, and the Debian packages a missing one is installed from.
constexpr const char *SWTPM_PROGRAM = "swtpm";
constexpr const char *SWTPM_PACKAGES = "swtpm and swtpm-tools";
// How long swtpm may take to make its control socket (it takes milliseconds on an idle
// machine; the bound leaves room for a loaded one).
constexpr double SWTPM_SOCKET_SECONDS = 20;
// The longest socket path a Unix socket address holds (sun_path, less its NUL).
constexpr size_t UNIX_SOCKET_PATH_MAX = 107;

// swtpm's arguments for a TPM 2.0 whose state is in Folder and whose control socket is
// Folder/sock.
std::vector<std::string> SwtpmArguments(const std::string &Program,
                                        const std::filesystem::path &Folder);

// Whether Program (swtpm) is installed; false with Error naming the packages to install.
bool SwtpmInstalled(const std::string &Program, std::string &Error);

// QEMU's arguments that give the machine a TPM TIS device backed by the emulator at Socket.
std::vector<std::string> TpmQemuArguments(const std::filesystem::path &Socket);

class SoftwareTpm {
public:
  SoftwareTpm() = default;
  SoftwareTpm(const SoftwareTpm &) = delete;
  SoftwareTpm &operator=(const SoftwareTpm &) = delete;
  ~SoftwareTpm() { Stop(); }

  // Makes Folder (registered for removal on an interrupt; its socket path must fit a Unix
  // socket address), starts Program (swtpm, or a stand-in) with its output (its messages) in Log, and waits
  // up to SocketSeconds for the control socket, calling Waiting meanwhile. False with Error
  // when the program is missing (naming the packages), ends before the socket appears, or
  // the socket does not appear in time (swtpm is stopped then, its folder removed).
  bool Start(const std::filesystem::path &Folder, const std::filesystem::path &Log,
             const std::function<void()> &Waiting, std::string &Error,
             const std::string &Program = SWTPM_PROGRAM,
             double SocketSeconds = SWTPM_SOCKET_SECONDS);
  // The control socket QEMU connects to.
  std::filesystem::path Socket() const { return Folder / "sock"; }
  // Stops swtpm when it still runs (SIGTERM, then SIGKILL) and removes its folder.
  void Stop();
  // swtpm's process ID while it runs, else 0.
  pid_t Pid() const { return Program.Pid(); }

private:
  kov::support::BackgroundProgram Program;
  std::filesystem::path Folder;
};

} // namespace kov::kovdb

#endif
