// Command-line plumbing shared by the image tools: option scanning, number parsing and error
// reporting (the programs they run go through host/support/Subprocess.h). Every tool prints
// "NAME: error: REASON" on standard error and exits with EXIT_USAGE on bad usage or bad input,
// EXIT_CHECK_FAILED only where a check it makes found a difference, EXIT_OK on success.
#ifndef KOV_HOST_SUPPORT_TOOL_SUPPORT_H
#define KOV_HOST_SUPPORT_TOOL_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

namespace kov::support {

// Every program's exit codes, the image tools' and kovdb's: 0 success, 1 a check or comparison
// found a difference (kov-imagecheck: a rule is broken; kov-imagereport: an image is over its
// goal; kovdb: a check failed, the databases differ), 2 bad usage, bad input or a refusal.
constexpr int EXIT_OK = 0;
constexpr int EXIT_CHECK_FAILED = 1;
constexpr int EXIT_USAGE = 2;

class ToolArgs {
public:
  ToolArgs(const char *ToolName, const char *Usage, int Argc, char **Argv);

  // True when --help or -h is among the arguments (the usage is then printed on stdout).
  bool HelpRequested() const;
  // Takes "--name VALUE" (or "--name=VALUE") out of the arguments; false when absent. A missing
  // value is a usage error, reported through UsageError().
  bool TakeValue(const std::string &Name, std::string &Value);
  // Takes a flag "--name"; false when absent.
  bool TakeFlag(const std::string &Name);
  // The arguments left after the options were taken; an unknown "--option" among them is a
  // usage error.
  bool Positionals(std::vector<std::string> &Values);

  // Prints the usage error and the usage on stderr; returns EXIT_USAGE.
  int UsageError(const std::string &Reason) const;
  // Prints "NAME: error: REASON" on stderr; returns EXIT_USAGE (bad input).
  int Fail(const std::string &Reason) const;
  bool HasUsageError() const { return !PendingUsageError.empty(); }
  int PendingUsage() const { return UsageError(PendingUsageError); }
  const char *Name() const { return ToolName; }

private:
  const char *ToolName;
  const char *UsageText;
  std::vector<std::string> Args;
  std::string PendingUsageError;
};

// Parses a 32-bit unsigned number: decimal, or hexadecimal with 0x. False on anything else,
// overflow included.
bool ParseU32(const std::string &Text, uint32_t &Value);

} // namespace kov::support

#endif
