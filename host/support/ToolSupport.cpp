// Command-line plumbing shared by the image tools.
#include "host/support/ToolSupport.h"

#include <cstddef>
#include <cstdio>

namespace kov::support {

ToolArgs::ToolArgs(const char *Name, const char *Usage, int Argc, char **Argv)
    : ToolName(Name), UsageText(Usage) {
  for (int I = 1; I < Argc; ++I) {
    Args.emplace_back(Argv[I]);
  }
}

bool ToolArgs::HelpRequested() const {
  for (const std::string &Arg : Args) {
    if (Arg == "--help" || Arg == "-h") {
      std::printf("%s", UsageText);
      return true;
    }
  }
  return false;
}

bool ToolArgs::TakeValue(const std::string &Option, std::string &Value) {
  for (size_t I = 0; I < Args.size(); ++I) {
    if (Args[I] == Option) {
      if (I + 1 >= Args.size()) {
        PendingUsageError = Option + " needs a value";
        Args.erase(Args.begin() + static_cast<std::ptrdiff_t>(I));
        return false;
      }
      Value = Args[I + 1];
      Args.erase(Args.begin() + static_cast<std::ptrdiff_t>(I),
                 Args.begin() + static_cast<std::ptrdiff_t>(I) + 2);
      return true;
    }
    if (Args[I].compare(0, Option.size() + 1, Option + "=") == 0) {
      Value = Args[I].substr(Option.size() + 1);
      Args.erase(Args.begin() + static_cast<std::ptrdiff_t>(I));
      return true;
    }
  }
  return false;
}

bool ToolArgs::TakeFlag(const std::string &Option) {
  for (size_t I = 0; I < Args.size(); ++I) {
    if (Args[I] == Option) {
      Args.erase(Args.begin() + static_cast<std::ptrdiff_t>(I));
      return true;
    }
  }
  return false;
}

bool ToolArgs::Positionals(std::vector<std::string> &Values) {
  Values.clear();
  for (const std::string &Arg : Args) {
    if (Arg.size() > 1 && Arg[0] == '-') {
      if (PendingUsageError.empty()) {
        PendingUsageError = "unknown option " + Arg;
      }
      return false;
    }
    Values.push_back(Arg);
  }
  return PendingUsageError.empty();
}

int ToolArgs::UsageError(const std::string &Reason) const {
  std::fprintf(stderr, "%s: error: %s\n%s", ToolName, Reason.c_str(), UsageText);
  return EXIT_USAGE;
}

int ToolArgs::Fail(const std::string &Reason) const {
  std::fprintf(stderr, "%s: error: %s\n", ToolName, Reason.c_str());
  return EXIT_USAGE;
}

bool ParseU32(const std::string &Text, uint32_t &Value) {
  if (Text.empty()) {
    return false;
  }
  const bool IsHex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const size_t First = IsHex ? 2 : 0;
  uint64_t Result = 0;
  for (size_t I = First; I < Text.size(); ++I) {
    const char C = Text[I];
    uint32_t Digit;
    if (C >= '0' && C <= '9') {
      Digit = static_cast<uint32_t>(C - '0');
    } else if (IsHex && C >= 'a' && C <= 'f') {
      Digit = static_cast<uint32_t>(C - 'a' + 10);
    } else if (IsHex && C >= 'A' && C <= 'F') {
      Digit = static_cast<uint32_t>(C - 'A' + 10);
    } else {
      return false;
    }
    Result = Result * (IsHex ? 16 : 10) + Digit;
    if (Result > 0xFFFFFFFFull) {
      return false;
    }
  }
  Value = static_cast<uint32_t>(Result);
  return true;
}

} // namespace kov::support
