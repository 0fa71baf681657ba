// Board descriptions: the face of kovdb/description/. Uses kovdb/io/ only.
//   BoardDescription  the board description format's one reader and its checks
//   BoardTypes        declared structures and enumerations: typed blob values, set paths, diffs
//   BoardHeader       the C header of a description for consumers (kovdb header)
#ifndef KOV_KOVDB_DESCRIPTION_DESCRIPTION_H
#define KOV_KOVDB_DESCRIPTION_DESCRIPTION_H

#include "kovdb/description/BoardDescription.h"
#include "kovdb/description/BoardHeader.h"
#include "kovdb/description/BoardTypes.h"

#endif
