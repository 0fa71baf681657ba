// What a file given to kovdb is, told by its content alone (never by its name), and how a file
// of the wrong kind is refused: what it is and which command or form takes it.
//
// Every command that reads a file asks RecogniseFile first and refuses a recognised kind that
// is not the one it reads (FileKindRefusal words the message); a file of no kind known
// (FileKind::Unknown) goes to the command's own reader, whose messages then apply (a memory
// dump, a document that is not JSON).
#ifndef KOV_KOVDB_IO_FILE_KIND_H
#define KOV_KOVDB_IO_FILE_KIND_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kov::kovdb {

enum class FileKind {
  Unknown,
  BoardDescription, // a JSON object: the first byte other than whitespace (or a UTF-8 BOM) is '{'
  BoardModule,      // an FFS file of type PEIM with the user-interface name KovBoardLoaderPeim
  FfsFile,          // another FFS file: a complete state and a header checksum that holds
  SavedHobList,     // "KOVHOBS\0" first (kovdb boot --save)
  HobList,          // a bare HOB list: a handoff (PHIT) HOB of 56 bytes first
  FirmwareImage,    // a firmware volume, or a flash image that starts with one ("_FVH" at 40)
  TeImage,          // "VZ" first, IA-32 machine (0x014C)
  PeImage,          // "MZ" first, "PE\0\0" where its e_lfanew says
  AcpiTable,        // a 36-byte ACPI header: 4 signature characters (A-Z, 0-9, _) and a
                    // Length that is the file's size; or our OS table's signature "UEFI"
};

// What the file holding Bytes is. A board module is told by its header and its sections, never
// by its board data, so that every version of the data is recognised alike.
FileKind RecogniseFile(const uint8_t *Bytes, size_t Size);

// The kind with its article, for messages: "a board description", "a board module (FFS file)",
// "an FFS file", "a saved HOB list", "a HOB list", "a firmware image", "a TE image",
// "a PE image", "an ACPI table", "a file of no kind kovdb knows".
const char *FileKindName(FileKind Kind);

// Which command or form takes a file of kind Found that Path names, worded for a user who gave
// it to `kovdb Command` (with Option, when the file was the value of one: "--ffs"; empty for a
// positional argument): "name a SKU as good.json:SKU" for a description given to diff, "make
// its board module first: kovdb board widget.json -o widget.ffs" for one given to insert,
// "decode it with kovdb dump widget.ffs" for a board module given to diff.
std::string FileKindHint(FileKind Found, const std::string &Command, const std::string &Option,
                         const std::string &Path);

// The refusal of a file of kind Found where What was expected ("a saved HOB list"): "not a
// saved HOB list: it is a board description: name a SKU as good.json:SKU". Callers put
// "kovdb COMMAND: PATH: " before it.
std::string FileKindRefusal(FileKind Found, const std::string &What, const std::string &Command,
                            const std::string &Option, const std::string &Path);

} // namespace kov::kovdb

#endif
