// The refit of the layers above an edited volume, as a report shows it: each LZMA section
// packed again on the way up. The refit itself serves insertion (host/volume/Insert.h).
#ifndef KOV_HOST_VOLUME_REFIT_H
#define KOV_HOST_VOLUME_REFIT_H

#include "host/image/ImageCommon.h"

namespace kov::image {

// An LZMA section packed again (a report lists them innermost first).
struct RepackedSection {
  std::string Where;
  uint32_t OldSize = 0;
  uint32_t NewSize = 0;
  uint32_t Unpacked = 0;
  std::string Settings; // "preset 6"
};

} // namespace kov::image

#endif
