// The host backend of the port output seam: every write is recorded, in order, so host tests
// can read what a module wrote to which port.
#ifndef KOV_FIRMWARE_PROBE_PORT_OUTPUT_HOST_H
#define KOV_FIRMWARE_PROBE_PORT_OUTPUT_HOST_H

#include <cstdint>
#include <string>
#include <vector>

namespace kov::host {

struct PortWrite {
  uint16_t Port;
  uint8_t Width; // 1 or 4 bytes
  uint32_t Value;
};

// Every write since the last ClearPortWrites, oldest first.
const std::vector<PortWrite> &PortWrites();
void ClearPortWrites();
// The bytes written to Port with 8-bit writes, as text.
std::string PortText(uint16_t Port);

} // namespace kov::host

#endif
