// The volumes of a whole firmware image: the top-level volumes one after the other and the
// volumes nested in them, in firmware-volume-image sections of firmware-volume-image files,
// through LZMA sections, each with the path that leads to it.
#ifndef KOV_HOST_VOLUME_IMAGE_TREE_H
#define KOV_HOST_VOLUME_IMAGE_TREE_H

#include "host/volume/VolumeView.h"

namespace kov::image {

// A volume found in an image, with the path that leads to it.
struct ImageVolume {
  std::string Where; // e.g. "volume 48DB5E17-... at 0x0 > file 9E21FD93-... > LZMA section ..."
  std::string Label; // the name GUID, or "unnamed volume at 0x..."
  VolumeView View;
  Bytes Data; // the volume's bytes
  bool TopLevel = false;
  uint32_t ImageOffset = 0; // top-level volumes: offset in the image
  bool HoldsPeiCore = false;
};

struct ReadLimits {
  uint64_t MaxUnpacked = 256u << 20; // bytes one LZMA section may unpack to
  uint32_t MaxDepth = 8;             // nested volumes and LZMA sections
};

// Reads every volume of an image: the top-level volumes one after the other (bytes between
// them that hold no volume header are skipped), and inside them, depth first, the volumes in
// firmware-volume-image sections of firmware-volume-image files, through LZMA sections.
bool ReadFirmwareImage(const Bytes &Image, std::vector<ImageVolume> &Volumes, std::string &Error,
                       const ReadLimits &Limits = ReadLimits());

} // namespace kov::image

#endif
