// The metadata section of a board module: what kovdb needs, beyond the board data, to give back
// the description a module was made from (the loader never reads it). It holds the family's
// structure as the description gives it — the defaults, each SKU's removals, replacements and
// additions — with every blob's label and type, the changes a "set" makes, the description
// text and the declared types, each once; the bytes stay in the board data. kovdb board writes
// it (unless --strip-metadata), kovdb dump reads it, and reads the types section of earlier
// modules (version 1) as well.
//
// The section: EFI_SECTION_FREEFORM_SUBTYPE_GUID, subtype BOARD_METADATA_SECTION_GUID, then a
// classic LZMA stream (13-byte header; properties lc 0, lp 0, pb 0) of compact JSON, keys
// sorted, so the same description gives the same bytes:
//   {"board": 1 or 2 (the description's format version), "defaults": [DEFAULT...],
//    "description": TEXT (when not empty), "format": "kovdb-metadata",
//    "skus": [{"blobs": [BLOB...] (when any), "remove": [INDEX...] (when any)}, ...],
//    "types": {...} (the description's "types" as written, when any), "version": 2}
//   DEFAULT: {"label": L, "type": T (a typed default)}, and "guid" and "hex" when no SKU keeps
//   it (so its bytes are in no SKU's board data);
//   BLOB, in storing order: a replacement {"default": INDEX} (with "set": {...} as written for
//   a change of fields, or "type": T or "" when its type is not its default's), or an addition
//   {"label": L, "type": T (when typed)}.
#ifndef KOV_KOVDB_MODULE_BOARD_MODULE_METADATA_H
#define KOV_KOVDB_MODULE_BOARD_MODULE_METADATA_H

#include "firmware/foundation/PiTypes.h"
#include "kovdb/boarddata/BoardDataCodec.h"
#include "kovdb/description/BoardDescription.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kov::kovdb {

// 7A3F9C52-1E4B-4D8A-9C61-2B5E8F0D4A37: the subtype of the metadata section.
constexpr EFI_GUID BOARD_METADATA_SECTION_GUID = {
    0x7A3F9C52, 0x1E4B, 0x4D8A, {0x9C, 0x61, 0x2B, 0x5E, 0x8F, 0x0D, 0x4A, 0x37}};

// The metadata section's body (after its section header) for a description: the subtype GUID,
// then the compressed document.
std::vector<uint8_t> BoardMetadataSectionData(const FamilyDescription &Family);

// The metadata's document (before compression), and a section body holding a document.
nlohmann::json BoardMetadataDocument(const FamilyDescription &Family);
std::vector<uint8_t> BoardMetadataSectionBody(const nlohmann::json &Document);

// What a metadata section says, matched with the board data it came with.
struct DecodedBoardMetadata {
  nlohmann::json Document;
  BoardTypeSet Types;
  std::vector<std::vector<std::string>> Labels; // per SKU, per stored blob
  std::vector<std::vector<std::string>> Names;  // per SKU, per stored blob: its type, "" raw
  // Per default: its label, type, GUID and bytes (from a SKU that keeps it, or the document).
  struct Default {
    std::string Label;
    std::string Type;
    EFI_GUID Guid{};
    std::vector<uint8_t> Bytes;
  };
  std::vector<Default> Defaults;
};

// Reads a metadata section's body for the decoded board data Family. False with Error when it
// is not one of ours, does not decompress or parse, or does not match the board data (another
// number of SKUs, a SKU whose structure stores another number of blobs, a default two SKUs keep
// with different bytes or GUIDs, a type that is not declared).
bool DecodeBoardMetadataSection(const std::vector<uint8_t> &Body, const BoardFamilyData &Family,
                                DecodedBoardMetadata &Metadata, std::string &Error);

// The board description the metadata and the board data give back: format version, description
// text, types, identification, defaults, each SKU's record, IDs, removals and blobs (a typed
// blob as its type and value when its bytes decode, a change of fields as "set", otherwise
// hex), the fallback. kovdb board makes the same board module of it.
nlohmann::json BoardMetadataDescription(const DecodedBoardMetadata &Metadata,
                                        const BoardFamilyData &Family);

} // namespace kov::kovdb

#endif
