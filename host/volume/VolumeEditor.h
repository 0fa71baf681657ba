// Editing a firmware image as a firmware engineer does with a volume tool: the image is read as
// volumes, the files in them, and the firmware-volume-image and LZMA sections that nest further
// volumes; FFS files are added to one volume in its free space, their TE images rebased to the
// address at which they execute, optionally listed in the PEI apriori file; then every
// enclosing section is recompressed and refitted, and every length and checksum on the way up
// is fixed. Every offset comes from the image's own headers.
//
// Conventions as in host/image/ImageFormats.h: a failing operation returns false with a one-line
// reason that names the place (the volume, file or section and its offset); no input is
// trusted, nothing is read outside the given bytes.
//
// One unit per concern, each with its header: host/volume/VolumeView.h (the volumes, files and
// sections of an image, read where they lie), host/volume/ImageTree.h (every volume of an
// image, nested ones included), host/volume/RunAddress.h (where a volume's modules execute),
// host/volume/VolumeBuild.h (small volumes, files and sections of our own),
// host/volume/Refit.h (the layers above an edited volume, packed and fixed again) and
// host/volume/Insert.h (inserting files); the checks of the files to insert (Candidate.cpp)
// serve the insertion only. This header includes them all.
#ifndef KOV_HOST_VOLUME_VOLUME_EDITOR_H
#define KOV_HOST_VOLUME_VOLUME_EDITOR_H

#include "host/image/FvFormat.h"
#include "host/image/LzmaSection.h"
#include "host/volume/ImageTree.h"
#include "host/volume/Insert.h"
#include "host/volume/Refit.h"
#include "host/volume/RunAddress.h"
#include "host/volume/VolumeBuild.h"
#include "host/volume/VolumeView.h"

#endif
