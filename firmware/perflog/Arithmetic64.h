// Unsigned 64-bit division and bit scanning built from the processor's 32-bit DIV and BSR.
//
// The IA-32 firmware image links no compiler support routines, so the module never applies
// `/` or `%` to a 64-bit value; these routines stand in for them, through the CPU facade's
// divide and bit scan. None allocates, keeps state or touches a device; all are safe before
// and after memory migration and with interrupts disabled.
#ifndef KOV_FIRMWARE_PERFLOG_ARITHMETIC64_H
#define KOV_FIRMWARE_PERFLOG_ARITHMETIC64_H

#include "firmware/foundation/PiTypes.h"

// Dividend div Divisor, truncating. When Remainder is not null, *Remainder receives
// Dividend mod Divisor; a null Remainder is never written. A Divisor below 2^32 is handed to
// DivRem64By32; a larger one gives a quotient below 2^32 and the remainder
// Dividend - Quotient * Divisor. Divisor must not be 0.
UINT64 DivRem64(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder);

// Dividend div Divisor by long division in two 32-bit divides, the high half first and its
// remainder carried into the division of the low half. When Remainder is not null,
// *Remainder receives Dividend mod Divisor; a null Remainder is never written. Divisor must
// not be 0.
UINT64 DivRem64By32(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder);

// Index (0 to 63) of the most significant set bit of Value; -1 for 0.
INT32 HighestSetBit64(UINT64 Value);

// Index (0 to 31) of the most significant set bit of Value; -1 for 0.
INT32 HighestSetBit32(UINT32 Value);

#endif
