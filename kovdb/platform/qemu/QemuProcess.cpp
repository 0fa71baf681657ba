/*
 * Reads logs back whole, reduces them to an indented tail for a failure report, and redraws one
 * stage line in place, where Width remembers the length last drawn so that the next draw or clear
 * can blank it.
 */
#include "kovdb/platform/qemu/QemuProcess.h"

#include "kovdb/io/Io.h"

#include <unistd.h>

#include <fstream>
#include <ostream>
#include <sstream>

namespace kov::kovdb {

std::string ReadText(const std::filesystem::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

std::string Tail(const std::string &Text, size_t Lines) {
  size_t Position = Text.size();
  if (Position != 0 && Text[Position - 1] == '\n') {
    --Position;
  }
  // Position steps back from newline to newline, and 0 means the start was reached: for "a\nb\n"
  // and one line it goes from 3 to 1, and the text after it is "b\n".
  for (size_t Count = 0; Count < Lines && Position != 0; ++Count) {
    size_t Newline = Text.rfind('\n', Position - 1);
    Position = Newline == std::string::npos ? 0 : Newline;
  }
  std::string Result = Text.substr(Position == 0 ? 0 : Position + 1);
  // The probe's hex lines are long: keep each line readable.
  std::string Cut;
  std::istringstream Stream(Result);
  std::string Line;
  while (std::getline(Stream, Line)) {
    Cut += "    " + Printable(Line.size() > 160 ? Line.substr(0, 160) + "..." : Line) + "\n";
  }
  return Cut.empty() ? "    (empty)\n" : Cut;
}

StageDisplay::StageDisplay(std::ostream &Err, bool Wanted)
    : Err(Err), Enabled(Wanted && isatty(STDERR_FILENO) != 0) {}

StageDisplay::~StageDisplay() {
  Clear();
}

void StageDisplay::Show(const std::string &Stage, double Seconds) {
  if (!Enabled) {
    return;
  }
  std::string Line =
      StringPrintf("kovdb boot --platform qemu: %s (%.1f s)", Stage.c_str(), Seconds);
  // The carriage return erases nothing, so a shorter line is padded over the old one: 60
  // characters, then 55, adds 5 spaces.
  Err << "\r" << Line << std::string(Width > Line.size() ? Width - Line.size() : 0, ' ')
      << std::flush;
  Width = Line.size();
}

void StageDisplay::Clear() {
  // Width 0 means nothing is drawn, so a repeated call, such as the destructor's, writes nothing.
  if (Enabled && Width != 0) {
    Err << "\r" << std::string(Width, ' ') << "\r" << std::flush;
    Width = 0;
  }
}

} // namespace kov::kovdb
