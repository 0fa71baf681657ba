#include "kovdb/platform/BoardChecks.h"

#include "firmware/include/ConfigDatabase.h"
#include "kovdb/io/Io.h"

#include <cstring>

namespace kov::kovdb {

void ReadHobList(BootResults &Results, DATABASE_BLOCK_VIEW &View) {
  DecodeResult Decoded =
      DecodeHobList(Results.HobList.data(), Results.HobList.size(), Results.HobBase);
  if (Decoded.List) {
    Results.List = std::move(Decoded.List);
  } else {
    Results.DecodeError = Decoded.Error;
  }
  Results.ReaderStatus = FindDatabaseBlock(Results.HobList.data(), Results.HobList.size(), &View);
  if (Results.List) {
    for (const DecodedIdentity &Entry : Results.List->Identities) {
      Results.Identities.push_back(Entry.Identity);
    }
  }
}

std::vector<std::string> BoardProblems(const DATABASE_BLOCK_VIEW &View,
                                       const BoardDescription &Board) {
  std::vector<std::string> Problems;
  if (View.SkuValue != Board.SkuValue) {
    Problems.push_back("SKU value " + Hex(View.SkuValue, 8));
  }
  if (!GuidEqual(View.SkuGuid, Board.SkuGuid.value_or(EFI_GUID{}))) {
    Problems.push_back("SKU GUID " + GuidToString(View.SkuGuid));
  }
  if (std::string(View.SkuName) != Board.SkuName.value_or("").substr(0, SKU_NAME_SIZE - 1)) {
    Problems.push_back("SKU name \"" + Printable(View.SkuName) + "\"");
  }
  if (View.ItemCount != Board.Blobs.size()) {
    Problems.push_back(StringPrintf("%u items instead of %zu", View.ItemCount, Board.Blobs.size()));
  }
  for (UINT32 Index = 0; Index < View.ItemCount && Index < Board.Blobs.size(); ++Index) {
    DATABASE_ITEM_VIEW Item;
    EFI_STATUS Status = GetDatabaseItem(&View, Index, &Item);
    const BoardBlob &Blob = Board.Blobs[Index];
    if (Status != EFI_SUCCESS) {
      Problems.push_back(StringPrintf("item %u: ", Index) + StatusName(Status));
    } else if (!GuidEqual(Item.DataGuid, Blob.Guid) || Item.DataSize != Blob.Bytes.size() ||
               std::memcmp(Item.Data, Blob.Bytes.data(), Blob.Bytes.size()) != 0) {
      Problems.push_back(StringPrintf("item %u differs from ", Index) + Printable(Blob.Label));
    }
  }
  return Problems;
}

void CheckBoardHeld(BootResults &Results, const DATABASE_BLOCK_VIEW &View) {
  std::vector<std::string> Problems = BoardProblems(View, *Results.Board);
  if (Results.List && Results.List->Databases.size() != 1) {
    Problems.push_back(StringPrintf("%zu database HOBs", Results.List->Databases.size()));
  }
  if (Problems.empty()) {
    Results.Verdict = StringPrintf("the database HOB validates (EFI_SUCCESS) and holds the SKU "
                                   "and all %u blobs, in order, byte for byte",
                                   View.ItemCount);
  } else {
    Results.Verdict = "the database HOB validates but does NOT match the board:";
    for (const std::string &Problem : Problems) {
      Results.Verdict += " " + Problem + ";";
    }
    Results.Verdict.pop_back();
  }
  Results.Checks.push_back(
      Check{"the database HOB holds the board", Problems.empty(), Results.Verdict});
}

} // namespace kov::kovdb
