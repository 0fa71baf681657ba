// Board descriptions: what a board module stores in the database, written as a JSON document.
// Version 1 describes one SKU and its blobs, in order; version 2 a board family: how the board
// identifies itself, the default blobs, and the SKUs, each selected by IDs and storing the
// defaults as it replaces, removes and adds to them. The format is described in
// docs/board-descriptions.md; this is its one reader.
#ifndef KOV_KOVDB_DESCRIPTION_BOARD_DESCRIPTION_H
#define KOV_KOVDB_DESCRIPTION_BOARD_DESCRIPTION_H

#include "firmware/foundation/PiTypes.h"
#include "kovdb/description/BoardTypes.h"
#include "kovdb/description/Identification.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

// The newest format version this reader understands; every earlier one is read as well.
constexpr unsigned BOARD_FORMAT_VERSION = 2;
// The "format" member every description carries.
constexpr const char *BOARD_FORMAT_NAME = "kovdb-board";

struct BoardBlob {
  std::string Label; // the blob's "label", or "blob N" when it has none
  EFI_GUID Guid;
  std::vector<uint8_t> Bytes; // at least one byte
  std::string Source;         // how the bytes were given: "hex", "text", "values/16", "file NAME",
                              // "type NAME"
  std::string Type;           // a typed blob: its type's name; empty for raw bytes
  nlohmann::json Value;       // a typed blob: its field tree (DecodeTypedValue of Bytes)
  std::string FilePath;       // the file the bytes were read from ("file" blobs only)
  nlohmann::json Set;         // a SKU's blob that changes fields of a default: its "set" member
                              // as written; null otherwise
};

struct BoardDescription {
  std::string Path;        // the file it was read from ("" for text)
  std::string Description; // free text, may be empty
  uint32_t SkuValue = 0;
  std::optional<EFI_GUID> SkuGuid;    // absent: CreateSku gets a null GUID
  std::optional<std::string> SkuName; // absent: CreateSku gets a null name; at most 15 chars
  BoardTypeSet Types;                 // the "types" member: empty when there is none
  std::vector<BoardBlob> Blobs;
};

// Bytes of the published block for this board: 68 + 36 per blob + the blobs' bytes.
uint64_t PublishedBlockSize(const BoardDescription &Board);

// ---- board families (version 2; a version-1 description is a family of one SKU) -----------

// Where a SKU's effective blob comes from.
enum class BlobOrigin {
  Default,  // a default the SKU keeps
  Replaced, // the SKU's blob under a default's label, in that default's place
  Added,    // the SKU's blob under a new label, after the defaults
};

// "default", "replaced", "added".
const char *BlobOriginName(BlobOrigin Origin);

struct FamilyBlob {
  BoardBlob Blob;
  BlobOrigin Origin = BlobOrigin::Default;
  std::string Place; // the member it was read from: "defaults[1]", "skus[2].blobs[0]"
};

// An inclusive range of IDs, as given: "ids": [1, "4-7"].
struct IdRange {
  uint32_t Low = 0;
  uint32_t High = 0;
  std::string Place; // "skus[0].ids[1]"
};

struct SkuDescription {
  std::string Place; // "skus[2]" (version 1: "sku")
  uint32_t Value = 0;
  std::optional<EFI_GUID> Guid;
  std::optional<std::string> Name;
  std::vector<IdRange> Ids;         // may be empty for the fallback only
  std::vector<std::string> Removed; // the default labels it removes, as given
  std::vector<FamilyBlob> Blobs;    // what it stores, in storing order
};

struct FamilyDescription {
  unsigned Version = BOARD_FORMAT_VERSION; // the description's format version: 1 or 2
  std::string Path;
  std::string Description;
  IdentifyDescription Identify;
  BoardTypeSet Types; // the "types" member: empty when there is none
  std::vector<BoardBlob> Defaults;
  std::vector<SkuDescription> Skus; // at least one
  std::optional<size_t> Fallback;   // the SKU stored when no SKU's IDs hold the ID

  // The SKU whose IDs hold Id (the fallback is not considered), or none.
  std::optional<size_t> SkuOfId(uint32_t Id) const;
  // The SKU the loader stores for Id: SkuOfId, else the fallback, else none.
  std::optional<size_t> ChosenSku(uint32_t Id) const;
  // The SKU's effective board: its SKU record and its blobs in storing order.
  BoardDescription SkuBoard(size_t Sku) const;
  // What the loader stores for Id: the ChosenSku's board, or a board of no blobs (Path and
  // Description only) when no SKU is chosen.
  BoardDescription BoardOfId(uint32_t Id) const;
  // The SKU's display name: its name, or its value in hex.
  std::string SkuLabel(size_t Sku) const;
  // The lowest ID no SKU claims (at most MaxId), or none when every ID is claimed.
  std::optional<uint32_t> UnclaimedId() const;
};

// The family of a version-1 board: identification fixed with ID 0, one SKU holding ID 0
// whose blobs are the board's, every one a default.
FamilyDescription FamilyOfBoard(const BoardDescription &Board);

// A description or the reason it cannot be used. Messages start with the file name and the
// place: "FILE:LINE:COLUMN: ..." for a JSON syntax error, "FILE: blobs[2].guid: ..." for a
// member with a bad value.
// Version 1 gives Board and its Family; version 2 the Family only.
struct BoardResult {
  std::optional<BoardDescription> Board;
  std::optional<FamilyDescription> Family;
  std::string Error;
};

// Reads the description in Text. SourceName names it in messages; "file" blobs are read
// relative to BaseDirectory.
BoardResult ParseBoardDescription(const std::string &Text, const std::string &SourceName,
                                  const std::string &BaseDirectory);

// Reads the description in the file at Path; "file" blobs are relative to Path's folder. A
// file of another kind (kovdb/io/FileKind.h: a board module, a HOB list, an image) is refused
// naming what it is and the form that takes it, worded for `kovdb Command` (Option: the option
// that named the file, empty for a positional argument).
BoardResult LoadBoardDescription(const std::string &Path, const std::string &Command = "",
                                 const std::string &Option = "");

} // namespace kov::kovdb

#endif
