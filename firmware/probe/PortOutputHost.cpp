/*
 * Keeps one log of port writes for the whole process: both write functions append to it, and tests
 * read it whole, filter it by port, or clear it between cases.
 */
#include "firmware/probe/PortOutput.h"
#include "firmware/probe/PortOutputHost.h"

namespace kov::host {

namespace {
std::vector<PortWrite> &Writes() {
  static std::vector<PortWrite> Recorded;
  return Recorded;
}
} // namespace

// The reference shows later writes too; copy it to keep a snapshot.
const std::vector<PortWrite> &PortWrites() { return Writes(); }

void ClearPortWrites() { Writes().clear(); }

std::string PortText(uint16_t Port) {
  std::string Text;
  for (const PortWrite &Write : Writes()) {
    if (Write.Port == Port && Write.Width == 1) {
      Text.push_back(static_cast<char>(Write.Value));
    }
  }
  return Text;
}

} // namespace kov::host

VOID PortWrite8(UINT16 Port, UINT8 Value) { kov::host::Writes().push_back({Port, 1, Value}); }

VOID PortWrite32(UINT16 Port, UINT32 Value) { kov::host::Writes().push_back({Port, 4, Value}); }
