/*
 * Bounded measuring and copying of NUL-terminated ASCII. Both copies check arguments first, then
 * measure the source, test the fit and test for overlap, and only then write, so a refused call
 * leaves the destination untouched. The measured length feeds every later step.
 */
#include "firmware/foundation/SafeString.h"

UINTN AsciiBoundedLength(const CHAR8 *Text, UINTN Limit) {
  if (Text == nullptr || Limit == 0) {
    return 0;
  }
  UINTN Length = 0;
  while (Text[Length] != '\0') {
    // Tested before advancing, so the last index read is Limit - 1: with Limit 4 and "abcd", the
    // 'd' at index 3 returns 4.
    if (Length >= Limit - 1) {
      return Limit;
    }
    Length++;
  }
  return Length;
}

BOOLEAN RangesOverlap(const VOID *StartA, UINTN SizeA, const VOID *StartB, UINTN SizeB) {
  const UINTN A = reinterpret_cast<UINTN>(StartA);
  const UINTN B = reinterpret_cast<UINTN>(StartB);
  // Distances instead of end addresses, so a range that reaches the top of the address
  // space cannot wrap its end below its start.
  if (A >= B && A - B < SizeB) {
    return TRUE;
  }
  if (B >= A && B - A < SizeA) {
    return TRUE;
  }
  return FALSE;
}

namespace {

// Writes the first Length characters of Source and a NUL; the caller has checked the room.
VOID StoreCharacters(CHAR8 *Destination, const CHAR8 *Source, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    Destination[Index] = Source[Index];
  }
  Destination[Length] = '\0';
}

} // namespace

EFI_STATUS AsciiCopyBounded(CHAR8 *Destination, UINTN DestinationSize, const CHAR8 *Source) {
  if (Destination == nullptr || Source == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DestinationSize > SAFE_STRING_MAX || DestinationSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Length = AsciiBoundedLength(Source, DestinationSize);
  // A length equal to DestinationSize means no NUL was found; "abc" needs a size of at least 4.
  if (DestinationSize <= Length) {
    return EFI_BUFFER_TOO_SMALL;
  }
  if (RangesOverlap(Destination, DestinationSize, Source, Length + 1)) {
    return EFI_ACCESS_DENIED;
  }
  StoreCharacters(Destination, Source, Length);
  return EFI_SUCCESS;
}

EFI_STATUS AsciiCopyBoundedN(CHAR8 *Destination, UINTN DestinationSize, const CHAR8 *Source,
                             UINTN CopyLimit) {
  if (Destination == nullptr || Source == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DestinationSize > SAFE_STRING_MAX || CopyLimit > SAFE_STRING_MAX || DestinationSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The smaller bound keeps the scan inside both limits; a CopyLimit of 0 gives length 0 and
  // stores just the NUL.
  const UINTN Bound = DestinationSize < CopyLimit ? DestinationSize : CopyLimit;
  const UINTN Length = AsciiBoundedLength(Source, Bound);
  // With CopyLimit below DestinationSize, Length is at most CopyLimit, so the NUL still fits: size
  // 8, limit 3 and "abcdef" store "abc".
  if (CopyLimit >= DestinationSize && DestinationSize <= Length) {
    return EFI_BUFFER_TOO_SMALL;
  }
  if (RangesOverlap(Destination, DestinationSize, Source, Length + 1)) {
    return EFI_ACCESS_DENIED;
  }
  StoreCharacters(Destination, Source, Length);
  return EFI_SUCCESS;
}
