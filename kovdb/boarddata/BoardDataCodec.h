// The board data's host codec: board data of either version (firmware/include/BoardData.h) as one
// structure, a family of SKUs, and that structure as version-2 bytes again; and the
// identification HOB's data decoded. DecodeBoardFamilyData accepts exactly the bytes the board
// loader accepts, and EncodeBoardFamilyData of what it accepted gives those bytes back.
#ifndef KOV_KOVDB_BOARDDATA_BOARD_DATA_CODEC_H
#define KOV_KOVDB_BOARDDATA_BOARD_DATA_CODEC_H

#include "firmware/foundation/PiTypes.h"
#include "kovdb/description/Identification.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

struct FamilyRange {
  uint32_t Low = 0;
  uint32_t High = 0; // inclusive
  uint32_t Sku = 0;  // index into BoardFamilyData::Skus
};

// A blob of a SKU: its bytes are Pool[Offset, Offset + Size).
struct FamilyBlobRef {
  EFI_GUID Guid{};
  uint32_t Offset = 0;
  uint32_t Size = 0;
};

// Version 3: a blob of the item table, its GUID BoardFamilyData::Guids[Guid], its bytes
// Pool[Offset, Offset + Size).
struct FamilyItem {
  uint16_t Guid = 0;
  uint32_t Offset = 0;
  uint32_t Size = 0;
};

// Version 3: what a SKU does differently from the defaults (BOARD_DATA_DELTA): replace default
// Default by item Item, remove it (Item BOARD_DATA_DELTA_REMOVE), or add item Item after the
// defaults (Default BOARD_DATA_DELTA_ADD).
struct FamilyDelta {
  uint16_t Default = 0;
  uint16_t Item = 0;
};

struct FamilySku {
  uint32_t Value = 0;
  std::optional<EFI_GUID> Guid;
  std::optional<std::string> Name;
  std::vector<FamilyBlobRef> Blobs; // in storing order (version 3: what the deltas give)
  std::vector<FamilyDelta> Deltas;  // version 3: changes by ascending default, then additions
};

struct BoardFamilyData {
  uint32_t Version = 2;         // of the bytes decoded; EncodeBoardFamilyData writes this version
  IdentifyDescription Identify; // how the loader reads the board's ID (BOARD_DATA_IDENTIFY)
  std::vector<FamilySku> Skus;
  std::vector<FamilyRange> Ranges;  // ascending, disjoint
  std::vector<uint8_t> Pool;        // the entries, each padded with zeros to a multiple of 4,
                                    // in the order the refs (SKU after SKU) first name them
  std::optional<uint32_t> Fallback; // a SKU index
  uint32_t TotalSize = 0;           // of the bytes decoded (the encoder computes its own)
  // Version 3: the GUID table, the item table (its first DefaultCount items the defaults, in
  // storing order) and the pool in the items' order.
  std::vector<EFI_GUID> Guids;
  std::vector<FamilyItem> Items;
  uint32_t DefaultCount = 0;
};

// Version 3: fills every SKU's Blobs from the defaults, its deltas and the item table (which
// must hold every index they name).
void ApplyFamilyDeltas(BoardFamilyData &Family);

// The bytes of a SKU's blob.
std::vector<uint8_t> FamilyBlobBytes(const BoardFamilyData &Family, const FamilyBlobRef &Blob);

// Lays out a pool in the canonical order: Place is called for every blob in storing order, SKU
// by SKU; a blob's bytes get an entry (padded to 4 bytes) the first time they are placed, and
// bytes-equal blobs share it.
class FamilyPoolBuilder {
public:
  // The offset of Bytes' entry in the pool (which must not be empty).
  uint32_t Place(const std::vector<uint8_t> &Bytes);
  std::vector<uint8_t> Pool;

private:
  std::map<std::vector<uint8_t>, uint32_t> Entries;
};

// Appends a blob to Skus[SkuIndex] (which must exist) and lays the pool out again in the
// canonical order: entries in first-reference order, bytes-equal blobs sharing one entry. Any
// order of calls gives the same pool for the same SKUs and blobs. Bytes must not be empty.
// Version 3: the blob is an addition of the SKU, its item shared with an equal one (GUID and
// bytes) or appended to the item table.
void AddFamilyBlob(BoardFamilyData &Family, size_t SkuIndex, const EFI_GUID &Guid,
                   const std::vector<uint8_t> &Bytes);

// The family as board data. Version 3: the version-3 layout of the GUID, item and delta
// tables and the pool as they are (Skus[].Blobs are not read). Version 2: the version-2
// layout, every count, offset and size computed from the structure, the pool written as it is
// (so a decoded structure gives back its bytes, shared entries and all). Version 1: the
// version-1 layout of Skus[0] and its blobs (identification, ranges and fallback are not
// stored: version 1 has none).
std::vector<uint8_t> EncodeBoardFamilyData(const BoardFamilyData &Family);

// Reads Size bytes of board data, version 1, 2 or 3, with exactly the checks the loader applies:
// true when the loader would accept it. Version 1 reads as a family of one SKU: identification
// fixed with ID 0, one range 0..0 selecting SKU 0, no fallback, each blob its own pool entry.
// Otherwise false, with Error naming the offset and the field ("offset 0x7C: SKU 1 of 3:
// FirstRef 2, expected 1").
bool DecodeBoardFamilyData(const uint8_t *Data, size_t Size, BoardFamilyData &Out,
                           std::string &Error);

// The identification HOB's data (BOARD_IDENTITY); SkuName without its padding.
struct BoardIdentity {
  uint32_t Version = 0;
  uint32_t Source = 0;
  uint32_t Raw = 0;
  uint32_t Flags = 0;
  uint32_t Id = 0;
  uint32_t SkuIndex = 0xFFFFFFFF;
  uint32_t SkuValue = 0;
  std::string SkuName;
  uint32_t Reason = 0;
};

// Decodes the HOB's data (Size bytes after the GUID extension header) with the checks of
// ReadBoardIdentity (firmware/reader/IdentificationHobReader.h), the later phase's reader.
// False with Error naming the offset and the field refused, and Out reset, when it refuses it.
bool DecodeBoardIdentity(const uint8_t *Data, size_t Size, BoardIdentity &Out, std::string &Error);

// IdentitySourceName of the reader ("fixed", "io", "cmos", "pci", "fw-cfg"); "source N" for
// any other.
std::string BoardIdentitySourceName(uint32_t Source);

// IdentityReasonName of the reader ("matched", "fallback", "no-match", "no-id"); "reason N"
// for any other.
std::string BoardIdentityReasonName(uint32_t Reason);

} // namespace kov::kovdb

#endif
