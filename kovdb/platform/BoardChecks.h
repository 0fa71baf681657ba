// The checks both platforms make of what a boot left behind: the HOB list after End of PEI read
// back into the results, and the database HOB the bounds-checked reader validated held against
// the board the boot stored.
#ifndef KOV_KOVDB_PLATFORM_BOARD_CHECKS_H
#define KOV_KOVDB_PLATFORM_BOARD_CHECKS_H

#include "firmware/reader/DatabaseHobReader.h"
#include "kovdb/description/Description.h"
#include "kovdb/report/BootReport.h"

#include <string>
#include <vector>

namespace kov::kovdb {

// Reads Results.HobList (its first HOB at Results.HobBase) into Results: the decoded list or
// why it does not decode, the reader's status on the database HOB, and the identification
// HOBs. View receives the validated database block (pointing into Results.HobList) when the
// reader's status is EFI_SUCCESS.
void ReadHobList(BootResults &Results, DATABASE_BLOCK_VIEW &View);

// How a validated database block differs from Board: the SKU record (the name as far as a SKU
// record keeps it), the item count, and each item's GUID and bytes against the board's blobs in
// storing order ("item 2 differs from fan-curve", the label escaped); empty when it holds the
// board.
std::vector<std::string> BoardProblems(const DATABASE_BLOCK_VIEW &View,
                                       const BoardDescription &Board);

// The check "the database HOB holds the board" on the validated block View: BoardProblems, and
// more than one database HOB in Results.List; it sets Results.Verdict to what the block holds.
void CheckBoardHeld(BootResults &Results, const DATABASE_BLOCK_VIEW &View);

} // namespace kov::kovdb

#endif
