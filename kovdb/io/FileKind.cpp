/*
 * Tells what kind of file a block of bytes is by testing its content for signatures, and words the
 * refusal of a file of the wrong kind. RecogniseFile takes the first test that matches, so the
 * order of the tests is part of the result. FileKindRefusal joins the name from FileKindName to
 * the advice from FileKindHint, which can depend on the command and option the file was given to.
 * No state is kept between calls.
 */
#include "kovdb/io/FileKind.h"

#include "firmware/include/BoardData.h"
#include "firmware/include/OsTable.h"
#include "host/image/FfsFormat.h"
#include "host/image/ImageCommon.h"
#include "kovdb/io/TextFormat.h"

#include <algorithm>
#include <cstring>

namespace kov::kovdb {

namespace {

namespace img = kov::image;

// Little-endian, as in the size field of an FFS header: bytes 00 10 00 give 0x1000. The caller
// must have checked that three bytes are there.
uint32_t Read24(const uint8_t *Bytes) {
  return static_cast<uint32_t>(Bytes[0]) | (static_cast<uint32_t>(Bytes[1]) << 8) |
         (static_cast<uint32_t>(Bytes[2]) << 16);
}

// Looks no further than the first character that counts, so a document with a fault further on is
// still taken for a description. An empty or blank file gives false.
bool IsJsonObject(const uint8_t *Bytes, size_t Size) {
  size_t At = 0;
  if (Size >= 3 && Bytes[0] == 0xEF && Bytes[1] == 0xBB && Bytes[2] == 0xBF) {
    At = 3;
  }
  while (At < Size &&
         (Bytes[At] == ' ' || Bytes[At] == '\t' || Bytes[At] == '\n' || Bytes[At] == '\r')) {
    ++At;
  }
  return At < Size && Bytes[At] == '{';
}

// A complete FFS file header whose checksum holds (State and the file checksum taken as 0).
bool IsFfsFile(const uint8_t *Bytes, size_t Size) {
  // The length test must come first, since the fixed offsets below are read without another check.
  if (Size < img::FFS_FILE_HEADER_SIZE || Bytes[23] != img::FFS_STATE_COMPLETE_POLARITY1) {
    return false;
  }
  uint8_t Sum = 0;
  for (size_t Index = 0; Index < img::FFS_FILE_HEADER_SIZE; ++Index) {
    // Bytes 17 and 23 are the file checksum and the state, which the header checksum leaves out;
    // the others must add up to 0 modulo 256.
    if (Index != 17 && Index != 23) {
      Sum = static_cast<uint8_t>(Sum + Bytes[Index]);
    }
  }
  // The size field must at least cover the header. It is not compared with Size, so a file cut
  // short still counts as FFS.
  return Sum == 0 && Read24(Bytes + 20) >= img::FFS_FILE_HEADER_SIZE;
}

// True when a PEIM FFS file's user-interface section names the board loader.
bool IsBoardModule(const uint8_t *Bytes, size_t Size) {
  // Relies on IsFfsFile having accepted the bytes, which makes the header fields readable.
  if (Bytes[18] != img::EFI_FV_FILETYPE_PEIM) {
    return false;
  }
  // The smaller size is the bound: a header that claims more than was read cannot push End past
  // the buffer, and bytes after the declared file are left out.
  const uint32_t End = static_cast<uint32_t>(std::min<size_t>(Size, Read24(Bytes + 20)));
  img::FfsSectionStream Stream;
  img::ReadFfsSectionStream(Bytes, 0, img::FFS_FILE_HEADER_SIZE, End, Stream);
  for (const img::FfsSectionHeader &Section : Stream.Sections) {
    std::string Name;
    if (Section.Type == img::EFI_SECTION_USER_INTERFACE &&
        img::DecodeUserInterfaceString(
            img::Bytes(Bytes + Section.BodyOffset(), Bytes + Section.End()), Name) &&
        Name == BOARD_LOADER_UI_NAME) {
      return true;
    }
  }
  return false;
}

// An ACPI header whose Length is the file's size and whose signature is four of the
// characters signatures are made of; our OS table ("UEFI") whatever its Length says, so that
// its reader can refuse a wrong one by name.
bool IsAcpiTable(const uint8_t *Bytes, size_t Size) {
  constexpr size_t ACPI_HEADER_SIZE = 36;
  if (Size < ACPI_HEADER_SIZE) {
    return false;
  }
  for (size_t Index = 0; Index < 4; ++Index) {
    const uint8_t Byte = Bytes[Index];
    if (!((Byte >= 'A' && Byte <= 'Z') || (Byte >= '0' && Byte <= '9') || Byte == '_')) {
      return false;
    }
  }
  // Bytes 4 to 7 hold the table's Length. A 100-byte file whose field says 96 is refused unless it
  // has the OS table's signature.
  return ReadLe32(Bytes) == KOVDB_OS_TABLE_SIGNATURE || ReadLe32(Bytes + 4) == Size;
}

} // namespace

// The signatures that bind most come first: an FFS header's checksum and its state byte 0xF8
// (which UTF-8 text never holds), the saved list's magic, then a JSON object.
FileKind RecogniseFile(const uint8_t *Bytes, size_t Size) {
  if (IsFfsFile(Bytes, Size)) {
    return IsBoardModule(Bytes, Size) ? FileKind::BoardModule : FileKind::FfsFile;
  }
  // The literal spells out its zero byte, so the eight bytes compared are all part of the magic.
  if (Size >= 8 && std::memcmp(Bytes, "KOVHOBS\0", 8) == 0) {
    return FileKind::SavedHobList;
  }
  if (IsJsonObject(Bytes, Size)) {
    return FileKind::BoardDescription;
  }
  if (Size >= img::FV_HEADER_FIXED_SIZE && ReadLe32(Bytes + 40) == img::FV_SIGNATURE) {
    return FileKind::FirmwareImage;
  }
  if (Size >= img::TE_HEADER_SIZE && ReadLe16(Bytes) == img::TE_SIGNATURE &&
      ReadLe16(Bytes + 2) == 0x014C) {
    return FileKind::TeImage;
  }
  if (Size >= 0x40 && Bytes[0] == 'M' && Bytes[1] == 'Z') {
    const uint32_t Pe = ReadLe32(Bytes + 0x3C);
    // Written as a subtraction because Pe + 4 could wrap round in 32 bits, while Size is at least
    // 0x40 here. In a 64-byte file the highest offset accepted is 60. An MZ file without the PE
    // mark goes on to the later tests.
    if (Pe <= Size - 4 && std::memcmp(Bytes + Pe, "PE\0\0", 4) == 0) {
      return FileKind::PeImage;
    }
  }
  // A handoff HOB: type 0x0001, length 56.
  if (Size >= 56 && ReadLe16(Bytes) == 0x0001 && ReadLe16(Bytes + 2) == 56) {
    return FileKind::HobList;
  }
  if (IsAcpiTable(Bytes, Size)) {
    return FileKind::AcpiTable;
  }
  return FileKind::Unknown;
}

const char *FileKindName(FileKind Kind) {
  // With no default label, a compiler that checks enum switches can point out a kind added without
  // a name. Unknown leaves the switch for the final return.
  switch (Kind) {
  case FileKind::BoardDescription:
    return "a board description";
  case FileKind::BoardModule:
    return "a board module (FFS file)";
  case FileKind::FfsFile:
    return "an FFS file";
  case FileKind::SavedHobList:
    return "a saved HOB list";
  case FileKind::HobList:
    return "a HOB list";
  case FileKind::FirmwareImage:
    return "a firmware image";
  case FileKind::TeImage:
    return "a TE image";
  case FileKind::PeImage:
    return "a PE image";
  case FileKind::AcpiTable:
    return "an ACPI table";
  case FileKind::Unknown:
    break;
  }
  return "a file of no kind kovdb knows";
}

std::string FileKindHint(FileKind Found, const std::string &Command, const std::string &Option,
                         const std::string &Path) {
  const std::string File = Printable(Path);
  switch (Found) {
  case FileKind::BoardDescription:
    // The order matters: insert and --ffs are settled before boot, so a description given to boot
    // --ffs is told to become a module first, not to be given as BOARD.
    if (Command == "diff") {
      return "name a SKU as " + File + ":SKU";
    }
    if (Command == "insert" || Option == "--ffs") {
      return "make its board module first: kovdb board " + File + " -o BOARD.ffs";
    }
    return Command == "boot" ? "give it as BOARD (kovdb boot " + File + ")"
                             : "kovdb boot, board, header, validate and dump read it";
  case FileKind::BoardModule:
  case FileKind::FfsFile:
    // A module given to boot in another way is sent to --ffs. When --ffs was already used, this is
    // passed over and the advice is to decode the file.
    if (Command == "boot" && Option != "--ffs") {
      return "dispatch it with kovdb boot --ffs " + File;
    }
    if (Command == "insert") {
      return "give it after the image: kovdb insert IMAGE " + File + " -o OUT";
    }
    return "decode it with kovdb dump " + File;
  case FileKind::SavedHobList:
  case FileKind::HobList:
    return "decode it with kovdb dump " + File + ", compare two with kovdb diff";
  case FileKind::FirmwareImage:
    // insert and boot both take an image, so the advice for them is about its place or option;
    // other commands are pointed to insert.
    if (Command == "insert") {
      return "give it first: kovdb insert " + File + " FILE.ffs... -o OUT";
    }
    return Command == "boot" ? "give it as --image " + File +
                                   " (a volume for the emulated "
                                   "platform) or --ovmf " +
                                   File + " (--platform qemu)"
                             : "put modules into it with kovdb insert " + File;
  case FileKind::TeImage:
    return "kovdb board takes the loader's TE image as --loader " + File;
  case FileKind::PeImage:
    return "kovdb board takes the loader as a TE image (--loader), made from it by kov-pe2te";
  case FileKind::AcpiTable:
    return "decode it with kovdb dump " + File;
  case FileKind::Unknown:
    break;
  }
  return "see kovdb --help";
}

std::string FileKindRefusal(FileKind Found, const std::string &What, const std::string &Command,
                            const std::string &Option, const std::string &Path) {
  // A TE image x.te given for a saved HOB list reads: not a saved HOB list: it is a TE image:
  // kovdb board takes the loader's TE image as --loader x.te.
  return "not " + What + ": it is " + FileKindName(Found) + ": " +
         FileKindHint(Found, Command, Option, Path);
}

} // namespace kov::kovdb
