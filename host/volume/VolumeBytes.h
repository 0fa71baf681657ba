// The rules of the FFS layout the volume units share: alignment in a volume, the state byte
// of either erase polarity, data alignment (file checksums are host/image/ImageBytes.h's).
// Internal to host/volume/.
#ifndef KOV_HOST_VOLUME_VOLUME_BYTES_H
#define KOV_HOST_VOLUME_VOLUME_BYTES_H

#include "host/image/ImageBytes.h"

namespace kov::image::volume {

// Value rounded up to the 8-byte alignment of files in a volume (32-bit wrap).
inline uint32_t Align8(uint64_t Value) {
  return static_cast<uint32_t>((Value + 7) & ~7ull);
}

// The state bits as if the erase polarity were 0.
inline uint8_t EffectiveState(uint8_t State, uint8_t Erase) {
  return Erase == 0xFF ? static_cast<uint8_t>(~State) : State;
}

// The state byte of a complete file in a volume of erase byte Erase.
inline uint8_t CompleteState(uint8_t Erase) {
  return Erase == 0xFF ? FFS_STATE_COMPLETE_POLARITY1
                       : static_cast<uint8_t>(~FFS_STATE_COMPLETE_POLARITY1);
}

// The data alignment an FFS attribute byte asks for.
inline uint32_t DataAlignment(uint8_t Attributes) {
  constexpr uint32_t ALIGNMENTS[8] = {8, 16, 128, 512, 1024, 4096, 32768, 65536};
  return ALIGNMENTS[(Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3];
}

} // namespace kov::image::volume

#endif
