// Host library of the firmware image formats: PE32 parsing, TE images (build, parse, rebase
// for execute-in-place), FFS files and sections, and firmware volumes with the FFS2 file
// system, as the UEFI PI specification lays them out. The build-time image tools and the image
// runner share it.
//
// Conventions:
//   - Every operation that can fail returns bool and, on failure, leaves a one-line reason in
//     Error and its outputs unspecified. Inputs are never trusted: every offset and size read
//     from a buffer is bounds-checked before use, so a truncated or malformed buffer gives
//     false with a reason, never a crash.
//   - All multi-byte fields are little-endian; sizes and offsets are 32 bits.
//   - Host code of the native (32-bit) build; of the module it uses only EFI_GUID from
//     foundation/PiTypes.h, and nothing of the emulator.
#ifndef KOV_TOOLS_IMAGE_FORMATS_H
#define KOV_TOOLS_IMAGE_FORMATS_H

#include "foundation/PiTypes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kov::image {

using Bytes = std::vector<uint8_t>;

// ---- constants ---------------------------------------------------------------------------

constexpr uint16_t IMAGE_FILE_MACHINE_I386 = 0x014C;
constexpr uint16_t IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
constexpr uint16_t PE32_OPTIONAL_MAGIC = 0x010B;

constexpr uint32_t IMAGE_DIRECTORY_ENTRY_EXPORT = 0;
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_DEBUG = 6;
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_TLS = 9;
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG = 10;
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_IAT = 12;
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT = 13;

constexpr uint32_t IMAGE_SCN_CNT_CODE = 0x00000020;
constexpr uint32_t IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
constexpr uint32_t IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
constexpr uint32_t IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
constexpr uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t IMAGE_SCN_MEM_READ = 0x40000000;
constexpr uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;

// Base relocation types (the high 4 bits of each 16-bit entry).
constexpr uint16_t IMAGE_REL_BASED_ABSOLUTE = 0; // padding, no fix-up
constexpr uint16_t IMAGE_REL_BASED_HIGHLOW = 3;  // 32-bit address

constexpr uint16_t TE_SIGNATURE = 0x5A56; // "VZ"
constexpr uint32_t TE_HEADER_SIZE = 40;

constexpr uint8_t EFI_FV_FILETYPE_RAW = 0x01;
constexpr uint8_t EFI_FV_FILETYPE_FREEFORM = 0x02;
constexpr uint8_t EFI_FV_FILETYPE_PEIM = 0x06;
constexpr uint8_t EFI_FV_FILETYPE_FFS_PAD = 0xF0;

constexpr uint8_t FFS_ATTRIB_CHECKSUM = 0x40;
constexpr uint8_t FFS_ATTRIB_DATA_ALIGNMENT = 0x38;
constexpr uint8_t FFS_FIXED_CHECKSUM = 0xAA;
constexpr uint8_t EFI_FILE_HEADER_CONSTRUCTION = 0x01;
constexpr uint8_t EFI_FILE_HEADER_VALID = 0x02;
constexpr uint8_t EFI_FILE_DATA_VALID = 0x04;
// State of a complete file as stored in a volume of erase polarity 1 (bits inverted).
constexpr uint8_t FFS_STATE_COMPLETE_POLARITY1 = 0xF8;
constexpr uint32_t FFS_FILE_HEADER_SIZE = 24;
constexpr uint32_t FFS_MAX_FILE_SIZE = 0x00FFFFFF;

constexpr uint8_t EFI_SECTION_PE32 = 0x10;
constexpr uint8_t EFI_SECTION_TE = 0x12;
constexpr uint8_t EFI_SECTION_VERSION = 0x14;
constexpr uint8_t EFI_SECTION_USER_INTERFACE = 0x15;
constexpr uint8_t EFI_SECTION_RAW = 0x19;
constexpr uint8_t EFI_SECTION_PEI_DEPEX = 0x1B;
constexpr uint32_t FFS_SECTION_HEADER_SIZE = 4;

constexpr uint8_t EFI_DEP_PUSH = 0x02;
constexpr uint8_t EFI_DEP_AND = 0x03;
constexpr uint8_t EFI_DEP_OR = 0x04;
constexpr uint8_t EFI_DEP_NOT = 0x05;
constexpr uint8_t EFI_DEP_TRUE = 0x06;
constexpr uint8_t EFI_DEP_FALSE = 0x07;
constexpr uint8_t EFI_DEP_END = 0x08;

constexpr uint32_t FV_SIGNATURE = 0x4856465F; // "_FVH"
constexpr uint32_t FV_HEADER_FIXED_SIZE = 56;
constexpr uint32_t EFI_FVB2_ERASE_POLARITY = 0x00000800;
constexpr uint8_t FV_REVISION = 2;

constexpr uint32_t DEFAULT_FV_BASE = 0xFFF00000;
constexpr uint32_t DEFAULT_FV_BLOCK_SIZE = 0x1000;

// 8C8CE578-8A3D-4F1C-9935-896185C32DD3
constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
// 2C181BE1-8BAC-4433-873C-E5074CB5A723: the FFS file name of the database PEIM.
constexpr EFI_GUID KOV_CONFIG_DATABASE_PEIM_FILE_GUID = {
    0x2C181BE1, 0x8BAC, 0x4433, {0x87, 0x3C, 0xE5, 0x07, 0x4C, 0xB5, 0xA7, 0x23}};
constexpr const char *KOV_CONFIG_DATABASE_PEIM_UI_NAME = "KovConfigDatabasePeim";

// ---- small helpers -----------------------------------------------------------------------

bool GuidEqual(const EFI_GUID &A, const EFI_GUID &B);
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case.
std::string GuidToString(const EFI_GUID &Guid);
// Parses the registry format above (either case). False on anything else.
bool ParseGuid(const std::string &Text, EFI_GUID &Guid);

// Reads a whole file; false with a reason when it cannot be opened or read.
bool ReadFileBytes(const std::string &Path, Bytes &Data, std::string &Error);
// Writes (replaces) a whole file; false with a reason on any error.
bool WriteFileBytes(const std::string &Path, const Bytes &Data, std::string &Error);

// ---- PE32 --------------------------------------------------------------------------------

struct DataDirectory {
  uint32_t Rva = 0;
  uint32_t Size = 0;
};

// A PE/TE section header, decoded. The raw 40 bytes are kept so TE keeps them unchanged.
struct SectionHeader {
  std::string Name; // up to 8 characters, NULs removed
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t PointerToRawData = 0;
  uint32_t Characteristics = 0;
  uint8_t Raw[40] = {};
};

struct Pe32Image {
  uint32_t PeHeaderOffset = 0; // e_lfanew
  uint16_t Machine = 0;
  uint16_t NumberOfSections = 0;
  uint16_t Characteristics = 0;
  uint16_t SizeOfOptionalHeader = 0;
  uint16_t Magic = 0;
  uint32_t AddressOfEntryPoint = 0;
  uint32_t BaseOfCode = 0;
  uint32_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  std::vector<DataDirectory> DataDirectories; // NumberOfRvaAndSizes entries
  uint32_t SectionTableOffset = 0;            // file offset of the first section header
  std::vector<SectionHeader> Sections;

  // The directory at Index, or an empty one when the image has fewer directories.
  DataDirectory Directory(uint32_t Index) const;
};

// Parses the DOS header, the PE signature, the COFF header, the PE32 (not PE32+) optional
// header and the section table, checking that every section's raw data lies in the file.
bool ParsePe32(const Bytes &File, Pe32Image &Image, std::string &Error);

// ---- TE ----------------------------------------------------------------------------------

struct TeImage {
  uint16_t Machine = 0;
  uint8_t NumberOfSections = 0;
  uint8_t Subsystem = 0;
  uint16_t StrippedSize = 0;
  uint32_t AddressOfEntryPoint = 0;
  uint32_t BaseOfCode = 0;
  uint64_t ImageBase = 0;
  DataDirectory BaseRelocation;
  DataDirectory Debug;
  std::vector<SectionHeader> Sections;

  // TE file offset of the byte at Rva: Rva - StrippedSize + 40. Meaningful only for an RVA
  // inside a section (file and section alignment equal).
  uint32_t RvaToOffset(uint32_t Rva) const;
  // The address of RVA 0 when the TE header lies at TeHeaderAddress:
  // TeHeaderAddress + 40 - StrippedSize (32-bit wrap). A TE image rebased for execute in place
  // at TeHeaderAddress records exactly this as ImageBase.
  uint32_t LoadBase(uint32_t TeHeaderAddress) const;
  // The address of the entry point when the TE header lies at TeHeaderAddress.
  uint32_t EntryAddress(uint32_t TeHeaderAddress) const;
};

// Parses a TE image: the 40-byte header and the section headers after it, checking the
// signature, that StrippedSize >= 40, and that every section's data and the relocation data
// lie inside the buffer.
bool ParseTe(const uint8_t *Data, size_t Size, TeImage &Image, std::string &Error);
inline bool ParseTe(const Bytes &Data, TeImage &Image, std::string &Error) {
  return ParseTe(Data.data(), Data.size(), Image, Error);
}

// Converts a PE32 file to a TE image: a 40-byte TE header, the PE32 section headers unchanged,
// then the rest of the file from the end of the section table. StrippedSize is the section
// table's file offset (everything before it is removed); ImageBase is the PE32 ImageBase. Refuses:
// a file that is not PE32, a machine other than i386, a subsystem or section count above 255,
// FileAlignment different from SectionAlignment (the image would not execute in place), a section
// whose raw data does not start at its RVA, a StrippedSize above 0xFFFF or below 40.
bool BuildTe(const Bytes &Pe32, Bytes &Te, std::string &Error);

// ---- base relocations --------------------------------------------------------------------

struct RelocationSummary {
  uint32_t Blocks = 0;
  uint32_t HighLow = 0;  // 32-bit fix-ups applied
  uint32_t Absolute = 0; // padding entries skipped
};

// Rebases a TE image in place so it executes with its TE header at TeHeaderAddress: every
// IMAGE_REL_BASED_HIGHLOW fix-up gets NewBase - ImageBase added (32-bit wrap), where NewBase is
// LoadBase(TeHeaderAddress), and ImageBase becomes NewBase. ABSOLUTE entries are skipped; any
// other relocation type, a block with a bad size, or a fix-up outside the image's section data
// is refused, and then Te is left unchanged. Rebasing to the current base changes nothing;
// rebasing twice equals rebasing once to the second address.
bool RebaseTe(Bytes &Te, uint32_t TeHeaderAddress, std::string &Error,
              RelocationSummary *Summary = nullptr);

// The relocation walk itself, over an image in memory laid out by RVA (Image[Rva] is the byte
// at Rva, ImageSize bytes in all; Relocations points at the relocation directory's bytes).
// Adds Delta to each HIGHLOW target; same refusals as RebaseTe, in which case Image is left
// unchanged.
bool ApplyRelocations(uint8_t *Image, size_t ImageSize, const uint8_t *Relocations,
                      size_t RelocationsSize, uint32_t Delta, std::string &Error,
                      RelocationSummary *Summary = nullptr);

// ---- FFS sections and files ----------------------------------------------------------------

struct FfsSection {
  uint8_t Type = 0;
  Bytes Data;              // the section's body, without its 4-byte header
  uint32_t DataOffset = 0; // parse only: offset of the body within the file
};

struct FfsFile {
  EFI_GUID Name = {};
  uint8_t Type = 0;
  uint8_t Attributes = 0;
  uint8_t State = 0;
  uint8_t HeaderChecksum = 0; // IntegrityCheck.Header as stored
  uint8_t FileChecksum = 0;   // IntegrityCheck.File as stored
  uint32_t Size = 0;          // whole file, header included
  std::vector<FfsSection> Sections;

  // The first section of Type, or null.
  const FfsSection *FindSection(uint8_t Type) const;
};

// The body of a PEI dependency expression section that is always satisfied: TRUE END.
Bytes PeiDepexTrue();
// The body of a user-interface section: Name (ASCII) in UCS-2, with its NUL.
Bytes UserInterfaceString(const std::string &Name);
// Decodes a user-interface body (UCS-2 with NUL) to ASCII; false when it is not such a string.
bool DecodeUserInterfaceString(const Bytes &Body, std::string &Name);

// Builds one FFS file: a 24-byte header, then each section (4-byte header + body), every
// section starting 4-byte aligned (zero padding in between, none after the last).
// The header checksum is set so the header sums to 0 with State and IntegrityCheck.File taken
// as 0; with FFS_ATTRIB_CHECKSUM in Attributes the file checksum makes the bytes after the
// header sum to 0, otherwise IntegrityCheck.File is 0xAA. State is the complete state for
// erase polarity 1 (0xF8). Refuses a section body too large for a 24-bit size and a file above
// FFS_MAX_FILE_SIZE. SectionOffsets, when given, receives each section body's file offset.
bool BuildFfsFile(const EFI_GUID &Name, uint8_t Type, uint8_t Attributes,
                  const std::vector<FfsSection> &Sections, Bytes &File, std::string &Error,
                  std::vector<uint32_t> *SectionOffsets = nullptr);

// The database PEIM's file: type PEIM, checksummed, sections PEI depex (TRUE END), TE (Te) and
// user interface (UiName). TeOffset, when given, receives the TE image's offset in the file.
bool BuildPeimFile(const EFI_GUID &Name, const Bytes &Te, const std::string &UiName, Bytes &File,
                   std::string &Error, uint32_t *TeOffset = nullptr);

// Parses one FFS file at Data (Size bytes available, the file may be shorter): checks the size
// field against Size, the header checksum, the file checksum (or 0xAA), the state (complete,
// for erase polarity 1) and every section's bounds and 4-byte alignment.
bool ParseFfsFile(const uint8_t *Data, size_t Size, FfsFile &File, std::string &Error);
inline bool ParseFfsFile(const Bytes &Data, FfsFile &File, std::string &Error) {
  return ParseFfsFile(Data.data(), Data.size(), File, Error);
}

// ---- firmware volumes ----------------------------------------------------------------------

struct FvBlockMapEntry {
  uint32_t NumBlocks = 0;
  uint32_t Length = 0;
};

struct FvFileEntry {
  uint32_t Offset = 0; // of the file header within the volume
  FfsFile File;
};

struct FirmwareVolume {
  EFI_GUID FileSystemGuid = {};
  uint64_t FvLength = 0;
  uint32_t Attributes = 0;
  uint16_t HeaderLength = 0;
  uint16_t Checksum = 0;
  uint16_t ExtHeaderOffset = 0;
  uint8_t Revision = 0;
  std::vector<FvBlockMapEntry> BlockMap; // without the terminating {0, 0}
  std::vector<FvFileEntry> Files;

  const FvFileEntry *FindFile(const EFI_GUID &Name) const;
};

struct FvLayout {
  uint32_t BlockSize = DEFAULT_FV_BLOCK_SIZE; // a power of two, at least 8
  uint32_t MinimumLength = 0; // the volume is at least this long (rounded up to blocks)
};

// The offset of the first file in a volume built by BuildFv (its header length).
uint32_t FvFirstFileOffset();

// The offsets at which BuildFv places Files (each 8-byte aligned, one after the other).
std::vector<uint32_t> FvFileOffsets(const std::vector<Bytes> &Files);

// Builds a firmware volume: the FFS2 header with one block-map entry, attributes readable,
// memory mapped and erase polarity 1 (0x00000C06), the header checksum, then Files at FvFileOffsets, the gaps
// and the free space filled with 0xFF. The length is the smallest multiple of BlockSize that
// holds header and files and is at least MinimumLength. Each file must parse (ParseFfsFile).
bool BuildFv(const std::vector<Bytes> &Files, const FvLayout &Layout, Bytes &Fv,
             std::string &Error);

// Parses a firmware volume: the header (signature, FFS2 file system, length within Size,
// header checksum, revision, block map summing to FvLength), then the files from the header's
// end (or after the extension header), 8-byte aligned, up to free space (a header of all
// erase bytes) or the end; every file must parse and fit inside the volume, and free space
// must hold only erase bytes.
bool ParseFv(const uint8_t *Data, size_t Size, FirmwareVolume &Fv, std::string &Error);
inline bool ParseFv(const Bytes &Data, FirmwareVolume &Fv, std::string &Error) {
  return ParseFv(Data.data(), Data.size(), Fv, Error);
}

// Where a file's TE image lies in a volume.
struct TeLocation {
  uint32_t FileOffset = 0; // of the FFS file header within the volume
  uint32_t TeOffset = 0;   // of the TE header within the volume
  uint32_t TeSize = 0;     // bytes of the TE section's body
  TeImage Te;              // the parsed TE header
};

// Finds the file named FileName in the volume and its TE section. False when the volume does
// not parse, the file is missing, it has no TE section or the TE does not parse.
bool FindTeInFv(const uint8_t *Fv, size_t Size, const EFI_GUID &FileName, TeLocation &Location,
                std::string &Error);
inline bool FindTeInFv(const Bytes &Fv, const EFI_GUID &FileName, TeLocation &Location,
                       std::string &Error) {
  return FindTeInFv(Fv.data(), Fv.size(), FileName, Location, Error);
}

// Rebases, inside the volume, the TE image of the file named FileName so that it executes in
// place when the volume lies at FvBase, and updates that file's checksum. Same refusals as
// FindTeInFv and RebaseTe; on failure Fv is left unchanged.
bool RebaseTeInFv(Bytes &Fv, uint32_t FvBase, const EFI_GUID &FileName, std::string &Error);

// True when the TE image at Location is rebased to execute in place in a volume at FvBase:
// its ImageBase equals LoadBase(FvBase + TeOffset).
bool TeIsRebasedFor(const TeLocation &Location, uint32_t FvBase);

// The volume base for which the TE image at Location is rebased:
// ImageBase - 40 + StrippedSize - TeOffset (32-bit wrap). TeIsRebasedFor(Location,
// RebasedFvBase(Location)) holds for every location.
uint32_t RebasedFvBase(const TeLocation &Location);

} // namespace kov::image

#endif
