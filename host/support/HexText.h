// Numbers as hex text on the host: the one form every host library, tool and kovdb command
// prints addresses, sizes and field values in.
#ifndef KOV_HOST_SUPPORT_HEX_TEXT_H
#define KOV_HOST_SUPPORT_HEX_TEXT_H

#include <cstdint>
#include <string>

namespace kov::support {

// "0x" and upper-case hex digits, at least Digits of them (zeros in front), more when the value
// needs them: Hex(0x1F) is "0x1F", Hex(0x1F, 8) is "0x0000001F".
std::string Hex(uint64_t Value, int Digits = 0);

// The value (0 to 15) of a hex digit of either case, or -1 for any other character.
int HexDigitValue(char Character);

} // namespace kov::support

#endif
