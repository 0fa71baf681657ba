// Constants and helpers shared by the image formats (see host/image/ImageFormats.h for the
// conventions every format unit follows).
#ifndef KOV_HOST_IMAGE_IMAGE_COMMON_H
#define KOV_HOST_IMAGE_IMAGE_COMMON_H

#include "firmware/foundation/PiTypes.h"
#include "host/support/GuidText.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kov::image {

using Bytes = std::vector<uint8_t>;

// ---- constants ---------------------------------------------------------------------------

constexpr uint16_t IMAGE_FILE_MACHINE_I386 = 0x014C;
constexpr uint16_t IMAGE_FILE_MACHINE_ARMTHUMB_MIXED = 0x01C2;
constexpr uint16_t IMAGE_FILE_MACHINE_ARM64 = 0xAA64;
constexpr uint16_t IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
constexpr uint16_t PE32_OPTIONAL_MAGIC = 0x010B;
constexpr uint16_t IMAGE_FILE_MACHINE_X64 = 0x8664;
constexpr uint16_t IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
constexpr uint16_t PE32_PLUS_OPTIONAL_MAGIC = 0x020B;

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
constexpr uint8_t EFI_FV_FILETYPE_DRIVER = 0x07; // a DXE driver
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
// A section of a subtype named by the GUID that starts its body.
constexpr uint8_t EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
constexpr uint8_t EFI_SECTION_RAW = 0x19;
constexpr uint8_t EFI_SECTION_DXE_DEPEX = 0x13;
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
// 2C894641-4C2B-4049-9798-FE8CA57A6403: the FFS file name of our DXE driver (either build).
constexpr EFI_GUID KOV_DB_DRIVER_FILE_GUID = {
    0x2C894641, 0x4C2B, 0x4049, {0x97, 0x98, 0xFE, 0x8C, 0xA5, 0x7A, 0x64, 0x03}};
constexpr const char *KOV_DB_DRIVER_UI_NAME = "KovDbDriver";
// 5473C07A-3DCB-4DCA-BD6F-1E9689E7349A: the file system of volumes that may hold large files
// (FFS3); an FFS2 volume holds only files of the 24-byte header.
constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM3_GUID = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};
// A large file (FFS3 volumes only) has a 32-byte header: its size in the 64 bits after the
// 24-byte header, the 24-bit size field then unused.
constexpr uint8_t FFS_ATTRIB_LARGE_FILE = 0x01;
constexpr uint32_t FFS_FILE_HEADER2_SIZE = 32;
// 1B45CC0A-156A-428A-AF62-49864DA0E6E6: a volume's PEI apriori file, a freeform file whose raw
// section lists the names of files to dispatch first, in that order.
constexpr EFI_GUID PEI_APRIORI_FILE_GUID = {
    0x1B45CC0A, 0x156A, 0x428A, {0xAF, 0x62, 0x49, 0x86, 0x4D, 0xA0, 0xE6, 0xE6}};

// ---- small helpers -----------------------------------------------------------------------

// GUID text and comparison, for the formats' messages and their callers (host/support).
using kov::support::GuidEqual;
using kov::support::GuidToString;
using kov::support::ParseGuid;

// The processor a PE or TE image's Machine field names, with the value: "IA-32 (0x14C)",
// "X64 (0x8664)", "AArch64 (0xAA64)", "ARM (0x1C2)", ..., "machine 0x1234" for one not known.
std::string MachineName(uint16_t Machine);

// The largest file ReadFileBytes reads: four times a 64 MiB flash image.
constexpr uint64_t MAX_IMAGE_FILE_SIZE = 256ull << 20;

// Reads a whole regular file of at most MAX_IMAGE_FILE_SIZE bytes; false with a reason when it
// cannot be opened, is not a regular file (a directory, a device, a FIFO), is larger or cannot
// be read.
bool ReadFileBytes(const std::string &Path, Bytes &Data, std::string &Error);
// Writes (replaces) a whole file; false with a reason on any error.
bool WriteFileBytes(const std::string &Path, const Bytes &Data, std::string &Error);

} // namespace kov::image

#endif
