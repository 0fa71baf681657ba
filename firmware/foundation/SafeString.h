// Bounded ASCII measuring and copying that reports through a status instead of writing past
// a buffer or reading past a bound.
//
// None allocates or keeps state; all are safe before and after memory migration and with
// interrupts disabled.
#ifndef KOV_FIRMWARE_FOUNDATION_SAFE_STRING_H
#define KOV_FIRMWARE_FOUNDATION_SAFE_STRING_H

#include "firmware/foundation/PiTypes.h"

// The largest DestinationSize and CopyLimit the bounded copies accept.
constexpr UINTN SAFE_STRING_MAX = 1000000;

// Characters before the first NUL of Text, examining at most Limit characters: Limit when
// none of Text[0..Limit-1] is NUL. 0 for a null Text or a Limit of 0. Never reads
// Text[Limit] or beyond.
UINTN AsciiBoundedLength(const CHAR8 *Text, UINTN Limit);

// TRUE when the byte ranges [StartA, StartA+SizeA) and [StartB, StartB+SizeB) overlap: when
// one range's start lies inside the other. Ranges that only touch do not overlap.
BOOLEAN RangesOverlap(const VOID *StartA, UINTN SizeA, const VOID *StartB, UINTN SizeB);

// Copies the NUL-terminated Source into Destination, which holds DestinationSize bytes.
//   EFI_SUCCESS            the characters and a NUL were written
//   EFI_INVALID_PARAMETER  Destination or Source null, DestinationSize 0 or above SAFE_STRING_MAX
//   EFI_BUFFER_TOO_SMALL   none of the first DestinationSize characters of Source is NUL
//   EFI_ACCESS_DENIED      the whole destination buffer overlaps Source with its NUL
// Nothing is written unless the status is EFI_SUCCESS.
EFI_STATUS AsciiCopyBounded(CHAR8 *Destination, UINTN DestinationSize, const CHAR8 *Source);

// As AsciiCopyBounded, copying at most CopyLimit characters. A CopyLimit below
// DestinationSize truncates silently (EFI_BUFFER_TOO_SMALL cannot occur); a CopyLimit of
// DestinationSize or more refuses a source that does not fit. CopyLimit above SAFE_STRING_MAX
// gives EFI_INVALID_PARAMETER. Nothing is written unless the status is EFI_SUCCESS.
EFI_STATUS AsciiCopyBoundedN(CHAR8 *Destination, UINTN DestinationSize, const CHAR8 *Source,
                             UINTN CopyLimit);

#endif
