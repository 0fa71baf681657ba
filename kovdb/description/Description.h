// Board descriptions: the face of kovdb/description/. Uses kovdb/io/, and firmware/reader/ for
// the names of the identification's sources.
//   JsonDocument      the JSON text parsed with where each value was written, and the member
//                     access with path-named refusals that descriptions and types share
//   Identification    how a board identifies itself, for descriptions and board data alike
//   BoardDescription  the board description format's one reader and its checks
//   BoardTypes        declared structures and enumerations: typed blob values, set paths, diffs
//   BoardHeader       the C header of a description for consumers (kovdb header)
#ifndef KOV_KOVDB_DESCRIPTION_DESCRIPTION_H
#define KOV_KOVDB_DESCRIPTION_DESCRIPTION_H

#include "kovdb/description/BoardDescription.h"
#include "kovdb/description/BoardHeader.h"
#include "kovdb/description/BoardTypes.h"
#include "kovdb/description/Identification.h"
#include "kovdb/description/JsonDocument.h"

#endif
