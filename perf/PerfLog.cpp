#include "perf/PerfLog.h"

// Placeholder until the performance log lands: logging is best effort and reports that it
// did nothing.
EFI_STATUS LogPerfEvent(const CHAR8 *Token, UINT16 ProgressId, UINT32 Attribute) {
  (void)Token;
  (void)ProgressId;
  (void)Attribute;
  return EFI_UNSUPPORTED;
}
