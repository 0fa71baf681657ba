/*
 * Turns text, numbers and byte strings into single-byte writes to the debug port. Nothing is
 * buffered, so a line appears as it is built, and the caller makes the calls in order: ProbeLine,
 * then fields, then ProbeEndLine.
 */
#include "firmware/probe/ProbeOutput.h"

#include "firmware/foundation/Cpu.h"

namespace {

constexpr CHAR8 HEX_DIGITS[] = "0123456789ABCDEF";
constexpr CHAR8 LINE_PREFIX[] = "kovprobe: ";

VOID PutByteHex(UINT8 Value) {
  CpuWritePort8(PROBE_DEBUG_PORT, static_cast<UINT8>(HEX_DIGITS[Value >> 4]));
  CpuWritePort8(PROBE_DEBUG_PORT, static_cast<UINT8>(HEX_DIGITS[Value & 0x0F]));
}

} // namespace

VOID ProbeText(const CHAR8 *Text) {
  for (; *Text != '\0'; ++Text) {
    CpuWritePort8(PROBE_DEBUG_PORT, static_cast<UINT8>(*Text));
  }
}

VOID ProbeLine(const CHAR8 *Text) {
  ProbeText(LINE_PREFIX);
  ProbeText(Text);
}

VOID ProbeField(const CHAR8 *Name, UINT32 Value) {
  ProbeText(" ");
  ProbeText(Name);
  ProbeText("=");
  // The highest byte goes first, with shifts of 24, 16, 8 and 0, so 0x501 prints as 00000501.
  for (UINT32 Shift = 32; Shift != 0; Shift -= 8) {
    PutByteHex(static_cast<UINT8>(Value >> (Shift - 8)));
  }
}

VOID ProbeBytes(const CHAR8 *Name, const VOID *Bytes, UINTN ByteCount) {
  ProbeText(" ");
  ProbeText(Name);
  ProbeText("=");
  const UINT8 *Byte = static_cast<const UINT8 *>(Bytes);
  for (UINTN Index = 0; Index < ByteCount; ++Index) {
    PutByteHex(Byte[Index]);
  }
}

VOID ProbeEndLine(VOID) {
  CpuWritePort8(PROBE_DEBUG_PORT, '\n');
}
