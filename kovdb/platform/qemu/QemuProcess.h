// Around the programs the real platform runs (QEMU, and the FAT tools for the application's
// disk; started and watched through host/support/Subprocess.h, each with its output in a file):
// the logs they leave, read back, and the stage shown on a terminal meanwhile.
#ifndef KOV_KOVDB_PLATFORM_QEMU_QEMU_PROCESS_H
#define KOV_KOVDB_PLATFORM_QEMU_QEMU_PROCESS_H

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <string>

namespace kov::kovdb {

// The whole file at Path; "" when it cannot be read.
std::string ReadText(const std::filesystem::path &Path);

// Lines of each log shown when the boot fails.
constexpr size_t LOG_TAIL_LINES = 15;
// The last Lines lines of Text, each indented by four spaces, escaped with Printable and cut
// at 160 characters; "    (empty)" for no line.
std::string Tail(const std::string &Text, size_t Lines);

// The stage line on a terminal: "kovdb boot --platform qemu: booting QEMU (3.2 s)", rewritten
// in place; nothing when standard error is not a terminal, or when not Wanted (a boot among
// several, whose run shows one line for them all). Cleared when it goes.
class StageDisplay {
public:
  explicit StageDisplay(std::ostream &Err, bool Wanted = true);
  ~StageDisplay();

  void Show(const std::string &Stage, double Seconds);
  void Clear();

private:
  std::ostream &Err;
  bool Enabled;
  size_t Width = 0;
};

} // namespace kov::kovdb

#endif
