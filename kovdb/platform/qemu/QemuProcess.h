// The programs the real platform runs (QEMU, and the FAT tools for the application's disk), each
// with its output in a file and its input from /dev/null, QEMU watched for a bounded time; the
// logs they leave, read back; and the stage shown on a terminal meanwhile.
#ifndef KOV_KOVDB_PLATFORM_QEMU_QEMU_PROCESS_H
#define KOV_KOVDB_PLATFORM_QEMU_QEMU_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace kov::kovdb {

using QemuClock = std::chrono::steady_clock;

double SecondsSince(QemuClock::time_point Start);

// The whole file at Path; "" when it cannot be read.
std::string ReadText(const std::filesystem::path &Path);

// Lines of each log shown when the boot fails.
constexpr size_t LOG_TAIL_LINES = 15;
// The last Lines lines of Text, each indented by four spaces, escaped with Printable and cut
// at 160 characters; "    (empty)" for no line.
std::string Tail(const std::string &Text, size_t Lines);

// The stage line on a terminal: "kovdb boot --platform qemu: booting QEMU (3.2 s)", rewritten
// in place; nothing when standard error is not a terminal. Cleared when it goes.
class StageDisplay {
public:
  explicit StageDisplay(std::ostream &Err);
  ~StageDisplay();

  void Show(const std::string &Stage, double Seconds);
  void Clear();

private:
  std::ostream &Err;
  bool Enabled;
  size_t Width = 0;
};

// Runs a program (Arguments[0], looked up in PATH) to its end with its output (both streams)
// in OutputPath, calling Waiting every 100 ms meanwhile. Returns its exit status: 127 when it
// could not be executed (it says why in OutputPath), 128 + the signal when one ended it, -1
// when it could not be started.
int RunProgram(const std::vector<std::string> &Arguments, const std::filesystem::path &OutputPath,
               const std::function<void()> &Waiting);

// How a watched program's run ended.
struct WatchedRun {
  enum { Arrived, Exited, TimedOut, NotStarted } End = NotStarted;
  int Status = 0;      // Exited: the wait status
  double Seconds = 0;  // since the start, when it ended
  std::string Problem; // NotStarted: why
};

// Starts a program as RunProgram does and watches it every 25 ms until Arrived(Seconds) holds
// (asked once more when the program exits), the program exits first, or TimeoutSeconds pass;
// Waiting(Seconds) is called between looks. A program still running then is stopped (SIGTERM)
// and waited for.
WatchedRun WatchProgram(const std::vector<std::string> &Arguments,
                        const std::filesystem::path &OutputPath, double TimeoutSeconds,
                        const std::function<bool(double Seconds)> &Arrived,
                        const std::function<void(double Seconds)> &Waiting);

} // namespace kov::kovdb

#endif
