// Board data: the face of kovdb/boarddata/. Uses kovdb/description/, kovdb/io/ and
// firmware/reader/ (the identification HOB's reader).
//   BoardDataCodec  board data of either version as a family structure, and back (the codec
//                   the loader's checks are mirrored in, the one board data writer); the
//                   identification HOB
//   FamilyData      a description as the codec's structure and as board data, and decoded
//                   family data shown again or written back as a description
#ifndef KOV_KOVDB_BOARDDATA_CODEC_H
#define KOV_KOVDB_BOARDDATA_CODEC_H

#include "kovdb/boarddata/BoardDataCodec.h"
#include "kovdb/boarddata/FamilyData.h"

#endif
