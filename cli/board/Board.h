// Board descriptions and board modules: the face of cli/board/. Uses cli/io/ only.
//   BoardData         board data of either version as a family structure, and back (the
//                     codec the loader's checks are mirrored in); the identification HOB
//   BoardDescription  the board description format's one reader and its checks
//   BoardTypes        declared structures and enumerations: typed blob values, set paths, diffs
//   BoardHeader       the C header of a description for consumers (kovdb header)
//   BoardModule       board data and the board module's FFS file: built from a description,
//                     and decoded again for kovdb dump
//   FamilyData        a family description as the codec's structure, and decoded family data
//                     shown again or written back as a description
#ifndef KOV_CLI_BOARD_BOARD_H
#define KOV_CLI_BOARD_BOARD_H

#include "cli/board/BoardData.h"
#include "cli/board/BoardDescription.h"
#include "cli/board/BoardHeader.h"
#include "cli/board/BoardTypes.h"
#include "cli/board/BoardModule.h"
#include "cli/board/FamilyData.h"

#endif
