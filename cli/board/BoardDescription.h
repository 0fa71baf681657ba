// Board descriptions: what a board module stores in the database (its SKU and its blobs, in
// order), written as a JSON document. The format is described in README.md ("Board
// descriptions"); this is its one reader.
#ifndef KOV_CLI_BOARD_DESCRIPTION_H
#define KOV_CLI_BOARD_DESCRIPTION_H

#include "cli/board/BoardTypes.h"
#include "foundation/PiTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kov::cli {

// The format version this reader understands.
constexpr unsigned BOARD_FORMAT_VERSION = 1;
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
};

struct BoardDescription {
  std::string Path;        // the file it was read from ("" for text)
  std::string Description; // free text, may be empty
  uint32_t SkuValue = 0;
  std::optional<EFI_GUID> SkuGuid;    // absent: CreateSku gets a null GUID
  std::optional<std::string> SkuName; // absent: CreateSku gets a null name; at most 15 chars
  BoardTypeSet Types; // the "types" member: empty when there is none
  std::vector<BoardBlob> Blobs;
};

// Bytes of the published block for this board: 68 + 36 per blob + the blobs' bytes.
uint64_t PublishedBlockSize(const BoardDescription &Board);

// A description or the reason it cannot be used. Messages start with the file name and the
// place: "FILE:LINE:COLUMN: ..." for a JSON syntax error, "FILE: blobs[2].guid: ..." for a
// member with a bad value.
struct BoardResult {
  std::optional<BoardDescription> Board;
  std::string Error;
};

// Reads the description in Text. SourceName names it in messages; "file" blobs are read
// relative to BaseDirectory.
BoardResult ParseBoardDescription(const std::string &Text, const std::string &SourceName,
                                  const std::string &BaseDirectory);

// Reads the description in the file at Path; "file" blobs are relative to Path's folder.
BoardResult LoadBoardDescription(const std::string &Path);

} // namespace kov::cli

#endif
