// Nanosecond timestamps from the processor's time-stamp counter, whose rate is measured
// against the ACPI power-management timer on every conversion.
//
// No value survives a call: there is no cached frequency. The functions run on the boot
// processor in the caller's context, are safe before and after memory migration, and leave
// the caller's interrupt flag as they found it.
#ifndef KOV_FIRMWARE_PERFLOG_TIMESTAMP_SOURCE_H
#define KOV_FIRMWARE_PERFLOG_TIMESTAMP_SOURCE_H

#include "firmware/foundation/PiTypes.h"

// I/O port of the ACPI PM timer (24-bit up-counter at 3,579,545 Hz).
constexpr UINT16 PM_TIMER_PORT = 0x508;
// Mask of the PM timer bits that count; the upper 8 bits of a read are ignored.
constexpr UINT32 PM_TIMER_MASK = 0x00FFFFFFu;
// PM timer ticks the calibration waits: about 101.4 us.
constexpr UINT32 TSC_CALIBRATION_TICKS = 363;
// Counter ticks over the wait to Hz: 3,579,545 / 363 truncated (363 x 9861 = 3,579,543).
constexpr UINT32 TSC_CALIBRATION_MULTIPLIER = 9861;
// Consecutive polls that show an unchanged PM timer after which the calibration gives up.
constexpr UINT32 TSC_CALIBRATION_STALL_POLLS = 65536;
constexpr UINT32 NANOSECONDS_PER_SECOND = 1000000000u;
// A remainder whose highest set bit lies above this index is shifted down before scaling.
constexpr INT32 TSC_SHIFT_THRESHOLD = 33;

// Measures the time-stamp counter's rate: counter ticks over slightly more than 363 PM timer
// ticks, times 9861. Returns the Frequency in Hz, always a multiple of 9861; 0 when the PM
// timer showed the same value for TSC_CALIBRATION_STALL_POLLS polls in a row (a timer that
// does not run), and 0 when the counter did not advance.
// Interrupts are disabled from before the first timer read until after the second counter
// read and restored to the caller's state on every path. PAUSE is executed only between
// timer polls.
UINT64 MeasureTscFrequency(VOID);

// Ticks of a counter running at Frequency Hz, in nanoseconds:
// (Ticks div F) x 10^9 + ((Ticks mod F) x 10^9) div F, modulo 2^64. A remainder at or above
// 2^34 and the frequency are first shifted right until the remainder is below 2^34, so the
// result may then differ from the exact floor of Ticks x 10^9 / F by at most one; otherwise
// (always when F is below 2^33) it is exact. A Frequency of 0 gives 0. Touches no hardware.
UINT64 ConvertTicksToNanoseconds(UINT64 Ticks, UINT64 Frequency);

// Ticks of the time-stamp counter in nanoseconds, at a Frequency measured afresh by
// MeasureTscFrequency (one calibration per call); 0 when the measurement gives 0.
UINT64 TscTicksToNanoseconds(UINT64 Ticks);

#endif
