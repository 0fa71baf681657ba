// The debug-port report lines our UEFI programs write ("kovprobe: KIND name=value ..."), read
// back by the tests of those programs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kov::test {

// The lines of one kind in Console, in order, each as its fields by name.
using ReportLine = std::map<std::string, std::string>;
inline std::vector<ReportLine> ReportLines(const std::string &Console, const std::string &Kind) {
  std::vector<ReportLine> Lines;
  std::istringstream Text(Console);
  std::string Line;
  while (std::getline(Text, Line)) {
    std::istringstream Words(Line);
    std::string Prefix;
    std::string Word;
    Words >> Prefix >> Word;
    if (Prefix != "kovprobe:" || Word != Kind) {
      continue;
    }
    ReportLine Fields;
    while (Words >> Word) {
      const size_t Equals = Word.find('=');
      Fields[Word.substr(0, Equals)] = Word.substr(Equals + 1);
    }
    Lines.push_back(Fields);
  }
  return Lines;
}

// A 32-bit value as the report writes it: eight upper-case hex digits.
inline std::string Hex8(uint32_t Value) {
  char Text[9];
  std::snprintf(Text, sizeof(Text), "%08X", Value);
  return Text;
}

} // namespace kov::test
