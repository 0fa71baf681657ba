// Board modules: a board description turned into the board loader's FFS file (the loader's TE
// image, the board data in a RAW section, a PEI dependency expression on the database PPI and
// a user-interface name), and such a file decoded again (kovdb board, kovdb dump).
//
// The board data format is laid out in firmware/include/BoardData.h and described in
// docs/formats.md ("The board data"); kovdb/boarddata writes it (EncodeBoardFamilyData, and
// EncodeBoardData and EncodeFamilyBoardData of a description) and reads it with the loader's
// checks (DecodeBoardFamilyData, under DecodeBoardData here).
#ifndef KOV_KOVDB_MODULE_BOARD_MODULE_H
#define KOV_KOVDB_MODULE_BOARD_MODULE_H

#include "firmware/foundation/PiTypes.h"
#include "host/image/FfsFormat.h"
#include "host/image/TeFormat.h"
#include "kovdb/boarddata/BoardDataCodec.h"
#include "kovdb/boarddata/FamilyData.h"
#include "kovdb/description/BoardDescription.h"
#include "kovdb/module/BoardModuleMetadata.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

// ---- board data ----------------------------------------------------------------------------

struct DecodedBoardBlob {
  EFI_GUID Guid;
  uint32_t Offset = 0; // of the blob's bytes within the board data
  std::vector<uint8_t> Bytes;
};

struct DecodedBoardData {
  uint32_t Version = 0;
  uint32_t TotalSize = 0;
  uint32_t SkuValue = 0;
  std::optional<EFI_GUID> SkuGuid;
  std::optional<std::string> SkuName;
  std::vector<DecodedBoardBlob> Blobs;
};

// Reads Size bytes of board data with the checks the loader applies (every rule of
// firmware/include/BoardData.h): true when the loader would store it. Otherwise false, with Error
// naming the offset and the field ("offset 0x4C: blob 1 of 2: size 0: a blob holds at least one
// byte").
bool DecodeBoardData(const uint8_t *Data, size_t Size, DecodedBoardData &Board, std::string &Error);

// ---- the types section ---------------------------------------------------------------------

// 5E93E1CF-C259-415F-A266-1F92A5328AE5: the subtype of the FREEFORM_SUBTYPE_GUID section that
// carries a typed board's types for kovdb (the loader reads only the RAW section).
constexpr EFI_GUID BOARD_TYPES_SECTION_GUID = {
    0x5E93E1CF, 0xC259, 0x415F, {0xA2, 0x66, 0x1F, 0x92, 0xA5, 0x32, 0x8A, 0xE5}};

// The body of the types section of a board with types: BOARD_TYPES_SECTION_GUID, then the
// compact JSON {"format": "kovdb-types", "skus": [[{"label": L, "type": T}, {"label": L}, ...],
// ...], "types": {...}, "version": 1}: the "types" member as the description gives it, and per
// SKU (in the board data's order) per blob in storing order its label and, when typed, its
// type's name. Keys sorted, no spaces: the same effective contents give the same bytes. Empty
// when the description declares no types.
std::vector<uint8_t> BoardTypesSectionData(const FamilyDescription &Family);

// What a types section says of a board module's blobs.
struct DecodedBoardTypes {
  BoardTypeSet Types;
  std::vector<std::vector<std::string>> Labels; // per SKU, per blob
  std::vector<std::vector<std::string>> Names;  // per SKU, per blob: the type, "" for raw bytes
};

// Reads a types section's body (after its header) for board data whose SKUs hold BlobCounts
// blobs. False with Error when it is not one of ours or does not read (another GUID, JSON that
// does not parse, types refused, counts that differ from the board data's).
bool DecodeBoardTypesSection(const std::vector<uint8_t> &Body,
                             const std::vector<size_t> &BlobCounts, DecodedBoardTypes &Types,
                             std::string &Error);

// ---- file names ------------------------------------------------------------------------------

// A name-based GUID (version 5: SHA-1 over the namespace in network byte order, then Name),
// in EFI_GUID form: GuidToString of it is the registry form of that UUID.
EFI_GUID NameBasedGuid(const EFI_GUID &Namespace, const uint8_t *Name, size_t Size);

// The file name of a board module whose file name is not given: the name-based GUID of its
// board data in the namespace BOARD_LOADER_MODULE_GUID. Boards that differ in any stored byte
// (SKU, GUIDs, blobs, their order) get different names.
EFI_GUID DefaultBoardModuleGuid(const std::vector<uint8_t> &BoardData);

// ---- the FFS file ----------------------------------------------------------------------------

// The loader's dependency expression: PUSH CONFIG_DATABASE_PPI_GUID END.
std::vector<uint8_t> BoardLoaderDepex();

struct BoardModule {
  EFI_GUID Name;
  std::vector<uint8_t> File;
  std::vector<uint8_t> BoardData;
  uint32_t TeOffset = 0;        // of the TE image (the TE section's body) within the file
  uint32_t BoardDataOffset = 0; // of the board data (the RAW section's body) within the file
};

// Builds the board module's FFS file: type PEIM, checksummed, sections PEI depex
// (BoardLoaderDepex), TE (LoaderTe, as given: not rebased), RAW (the board data) and user
// interface (BOARD_LOADER_UI_NAME), and, unless StripMetadata, the metadata section
// (FREEFORM_SUBTYPE_GUID, BoardMetadataSectionData) last. The name is FileGuid, or
// DefaultBoardModuleGuid. False with Error when LoaderTe is not a TE image or the file would
// not fit an FFS file.
bool BuildBoardModule(const FamilyDescription &Family, const std::vector<uint8_t> &LoaderTe,
                      const std::optional<EFI_GUID> &FileGuid, BoardModule &Module,
                      std::string &Error, bool StripMetadata = false);
// The same for one board, as the family of its one SKU (FamilyOfBoard).
bool BuildBoardModule(const BoardDescription &Board, const std::vector<uint8_t> &LoaderTe,
                      const std::optional<EFI_GUID> &FileGuid, BoardModule &Module,
                      std::string &Error);
// The same for board data already encoded (EncodeFamilyBoardData), with the body of a
// trailing freeform section (BoardMetadataSectionData, or an earlier module's types section;
// empty: none).
bool BuildBoardModule(const std::vector<uint8_t> &BoardData, const std::vector<uint8_t> &LoaderTe,
                      const std::optional<EFI_GUID> &FileGuid, BoardModule &Module,
                      std::string &Error, const std::vector<uint8_t> &MetadataSection = {});

// The file name of the loader's TE image for an identification source: each source has its
// own image (KovBoardLoaderPeimFixed.te, ...Io, ...Cmos, ...Pci, ...FwCfg), and only the fixed
// source's image reads version-1 board data.
std::string LoaderTeFileName(IdSource Source);
// Where kovdb looks for the loader's TE image for Source: build/firmware/<LoaderTeFileName>
// next to the executable's build tree, then in the source tree (the last is returned when
// neither exists).
std::string DefaultLoaderTePath(IdSource Source);

// ---- decoding (kovdb dump) ---------------------------------------------------------------------

// True when Data starts with an FFS file header: a valid header checksum, a complete state, and
// a size that is at least the header. A saved or bare HOB list never does (their first bytes
// are a magic or a PHIT header).
bool LooksLikeFfsFile(const uint8_t *Data, size_t Size);

struct DecodedBoardModule {
  kov::image::FfsFile File;
  std::vector<std::string> Depex; // the expression's opcodes, one per entry; empty: none
  std::string DepexError;         // a depex that does not decode
  std::optional<std::string> UiName;
  std::optional<kov::image::TeImage> Te;
  uint32_t TeOffset = 0;
  uint32_t TeSize = 0;
  std::string TeError; // a TE section that does not parse
  uint32_t BoardDataOffset = 0;
  DecodedBoardData Board;                 // version 1; for version 2 only Version and TotalSize
  std::optional<BoardFamilyData> Family;  // version 2
  std::optional<DecodedBoardTypes> Types; // labels and types, from the metadata section (or
                                          // an earlier module's types section)
  std::string TypesError;                 // a metadata or types section that does not read
  std::optional<DecodedBoardMetadata> Metadata; // the metadata section, when it reads
  uint32_t MetadataSize = 0;                    // bytes of its section body; 0: none
};

// Decodes a board module file (the whole of Data). False with Error when it is not an FFS file
// (or has bytes after it), has no RAW section, or its board data is malformed; the other
// sections are decoded as far as they go and their problems recorded, not refused.
bool DecodeBoardModule(const std::vector<uint8_t> &Data, DecodedBoardModule &Module,
                       std::string &Error);

// The report of kovdb dump for a board module, as text (HexDumps: every blob in full) or JSON.
std::string BoardModuleText(const DecodedBoardModule &Module, const std::string &Path,
                            bool HexDumps);
nlohmann::json BoardModuleJson(const DecodedBoardModule &Module, const std::string &Path);

// kovdb dump --json of a board module: the board description it was made from, from its
// metadata (BoardMetadataDescription), which kovdb board turns into the same FFS file; without
// metadata, a description of the board data alone (labels made up, every blob as hex; version
// 1 for version-1 data; version-3 data with its defaults, removals and replacements), which
// kovdb board --strip-metadata turns into the same FFS file. BoardModuleJson under
// "boardModule", a member the description reader ignores.
nlohmann::json BoardModuleDescriptionJson(const DecodedBoardModule &Module,
                                          const std::string &Path);

} // namespace kov::kovdb

#endif
