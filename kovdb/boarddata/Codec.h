// Board data: the face of kovdb/boarddata/. Uses kovdb/description/ and kovdb/io/.
//   BoardDataCodec  board data of either version as a family structure, and back (the codec
//                   the loader's checks are mirrored in); the identification HOB
//   FamilyData      a family description as the codec's structure, and decoded family data
//                   shown again or written back as a description
#ifndef KOV_KOVDB_BOARDDATA_CODEC_H
#define KOV_KOVDB_BOARDDATA_CODEC_H

#include "kovdb/boarddata/BoardDataCodec.h"
#include "kovdb/boarddata/FamilyData.h"

#endif
