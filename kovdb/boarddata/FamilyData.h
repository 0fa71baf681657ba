// Board families between their two forms: a description turned into the family structure of
// the board data (kovdb/boarddata/BoardDataCodec.h), and decoded family data shown again
// (kovdb dump of a board module) or written back as a description that gives the same bytes.
#ifndef KOV_KOVDB_BOARDDATA_FAMILY_DATA_H
#define KOV_KOVDB_BOARDDATA_FAMILY_DATA_H

#include "kovdb/boarddata/BoardDataCodec.h"
#include "kovdb/description/BoardDescription.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kov::kovdb {

// The board data version kovdb writes for a description: 1 for a version-1 description; for a
// family, 3 (the version every source's loader image reads).
uint32_t BoardDataVersionOf(const FamilyDescription &Family);

// The family's board data structure in BoardDataVersionOf, or in Version (1, 2 or 3): its
// identification, each SKU with its effective blobs (bytes-equal blobs share one pool entry),
// the ID ranges in ascending order and the fallback; in version 3 also its tables
// (FamilyDataV3Of).
BoardFamilyData FamilyDataOf(const FamilyDescription &Family);
BoardFamilyData FamilyDataOf(const FamilyDescription &Family, uint32_t Version);

// The family's board data structure in version 3: the identification, the SKU records, the ID
// ranges and the fallback as FamilyDataOf gives them; the defaults as items 0 to N - 1 in
// order; each SKU's replacements and removals by ascending default, then its additions in
// order, each replacement or addition an item shared with any equal one (GUID and bytes); the
// GUIDs in first-use order and the pool in the items' order, bytes-equal blobs stored once.
// Every SKU's Blobs hold what it stores, as FamilyDataOf's do.
BoardFamilyData FamilyDataV3Of(const FamilyDescription &Family);

// The family's board data: EncodeBoardFamilyData of FamilyDataOf, so a version-1 description
// gives version-1 board data (its one SKU and its blobs in storing order), a family version-3
// board data, bytes-equal blobs stored once.
std::vector<uint8_t> EncodeFamilyBoardData(const FamilyDescription &Family);

// A version-1 board's SKU and blobs as version-1 board data: EncodeFamilyBoardData of
// FamilyOfBoard.
std::vector<uint8_t> EncodeBoardData(const BoardDescription &Board);

// A version-2 description of decoded family data: the identification, and each SKU with its
// ranges; version 2: no defaults, every blob of a SKU as hex, labelled "blob N"; version 3: the
// defaults ("default-N"), each SKU's replacements, removals and additions ("added-N") as its
// deltas give them. kovdb board turns it into the same board data whenever the data's pool and
// items store bytes-equal blobs once (as kovdb board does).
nlohmann::json FamilyDataDescription(const BoardFamilyData &Data);

// The family in a board module's dump: the identification, the fallback, and each SKU with its
// ranges and blobs (index, GUID, size, pool offset, shared with an earlier blob or not, a hex
// preview; HexDumps: in full). DataOffset is where the board data lies in the file.
std::string FamilyDataText(const BoardFamilyData &Data, uint32_t DataOffset, bool HexDumps);
nlohmann::json FamilyDataJson(const BoardFamilyData &Data, uint32_t DataOffset);

} // namespace kov::kovdb

#endif
