// Where a volume's modules execute, derived from the images in it as they are linked.
#ifndef KOV_HOST_VOLUME_RUN_ADDRESS_H
#define KOV_HOST_VOLUME_RUN_ADDRESS_H

#include "host/volume/ImageTree.h"

namespace kov::image {

// Where the volume's modules execute: derived from the PE32 and TE images in it, as an image's
// ImageBase minus its offset in the volume: its PEI core's, else the base on which every image
// agrees; for a top-level volume without either, the flash address (the image ends at 4 GiB).
// False for a nested volume without them. Source receives how it was derived.
bool VolumeRunAddress(const ImageVolume &Volume, uint32_t ImageSize, uint32_t &Address,
                      std::string &Source, std::string &Error);

} // namespace kov::image

#endif
