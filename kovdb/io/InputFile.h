// The one way kovdb reads the files it is given: board descriptions, blob files, saved HOB
// lists or memory dumps, firmware images.
//
// Only a regular file of at most the kind's cap is read (host/support/RegularFile: a directory,
// a FIFO, a device or a socket is refused by its kind before it is opened, a FIFO put in its
// place never stalls the program, the read stops one byte past the cap). Every failure is a
// message naming the kind's cap and why; nothing throws.
#ifndef KOV_KOVDB_IO_INPUT_FILE_H
#define KOV_KOVDB_IO_INPUT_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace kov::kovdb {

enum class InputKind {
  BoardDescription, // a JSON board description
  BlobFile,         // the bytes of one blob ("file" member of a board description)
  HobFile,          // a saved HOB list, a bare HOB list or a memory dump
  FirmwareImage,    // a firmware volume or a whole flash image
};

// The largest file of each kind that is read at all, in bytes:
//   board description   16 MiB (a full database written as JSON hex takes well under 1 MiB)
//   blob file           65407: the 65511 bytes a database block may take (0xFFFF less the
//                       24-byte GUID HOB header), less its 68-byte header and one 36-byte item
//   HOB list or dump    64 MiB
//   firmware image      64 MiB (the largest SPI flash parts in use)
constexpr uint64_t BOARD_DESCRIPTION_CAP = 16u * 1024 * 1024;
constexpr uint64_t BLOB_FILE_CAP = 0xFFFF - 24 - 68 - 36;
constexpr uint64_t HOB_FILE_CAP = 64u * 1024 * 1024;
constexpr uint64_t FIRMWARE_IMAGE_CAP = 64u * 1024 * 1024;

uint64_t InputFileCap(InputKind Kind);
// "board description", "blob file", "HOB list or memory dump", "firmware image".
const char *InputKindName(InputKind Kind);

// Reads the whole regular file at Path into Bytes. False, with Error set and Bytes empty, when
// the file cannot be opened (the system's message: "No such file or directory"), is not a
// regular file ("it is a directory, not a regular file"; likewise a FIFO, a character or block
// device, a socket), is larger than the kind's cap ("it holds 1073741824 bytes; a blob file
// holds at most 65407 bytes: ...") or cannot be read ("read error: Input/output error").
// Error does not name the path; callers say "PATH: cannot read ...: " before it.
bool ReadInputFile(const std::string &Path, InputKind Kind, std::vector<uint8_t> &Bytes,
                   std::string &Error);

} // namespace kov::kovdb

#endif
