/*
 * Reads one whole input file into memory under a size cap set by its kind, and turns a failure
 * into one line of text. ReadInputFile gets the cap from InputFileCap, leaves the reading to the
 * support library and maps the returned status to true or to a message. TooLarge words the refusal
 * of an oversized file from the kind's name and the reason for its limit.
 */
#include "kovdb/io/InputFile.h"

#include "host/support/RegularFile.h"

namespace kov::kovdb {

namespace {

// Why a file of this kind cannot be larger than its cap, for the message.
const char *CapReason(InputKind Kind) {
  // Each text opens with the cap itself, since TooLarge puts it right after "holds at most "; a
  // cap changed in the header must be changed here too.
  switch (Kind) {
  case InputKind::BoardDescription:
    return "16 MiB; a whole database written as JSON takes far less";
  case InputKind::BlobFile:
    return "65407 bytes: the 65511 a database block may take, less its 68-byte header and one "
           "36-byte item";
  case InputKind::HobFile:
    return "64 MiB; cut the part holding the HOB list out of a larger dump";
  case InputKind::FirmwareImage:
    return "64 MiB, the largest flash part";
  }
  return "";
}

// AtLeast means Size is only a lower bound, hence "more than". A blob of 70000 bytes gives "it
// holds 70000 bytes; a blob file holds at most 65407 bytes: ...".
std::string TooLarge(uint64_t Size, InputKind Kind, bool AtLeast) {
  return std::string("it holds ") + (AtLeast ? "more than " : "") + std::to_string(Size) +
         " bytes; a " + InputKindName(Kind) + " holds at most " + CapReason(Kind);
}

} // namespace

uint64_t InputFileCap(InputKind Kind) {
  switch (Kind) {
  case InputKind::BoardDescription:
    return BOARD_DESCRIPTION_CAP;
  case InputKind::BlobFile:
    return BLOB_FILE_CAP;
  case InputKind::HobFile:
    return HOB_FILE_CAP;
  case InputKind::FirmwareImage:
    return FIRMWARE_IMAGE_CAP;
  }
  return 0;
}

const char *InputKindName(InputKind Kind) {
  switch (Kind) {
  case InputKind::BoardDescription:
    return "board description";
  case InputKind::BlobFile:
    return "blob file";
  case InputKind::HobFile:
    return "HOB list or memory dump";
  case InputKind::FirmwareImage:
    return "firmware image";
  }
  return "file";
}

bool ReadInputFile(const std::string &Path, InputKind Kind, std::vector<uint8_t> &Bytes,
                   std::string &Error) {
  const kov::support::FileRead Read =
      kov::support::ReadRegularFile(Path, InputFileCap(Kind), Bytes);
  switch (Read.Status) {
  case kov::support::FileReadStatus::Read:
    return true;
  case kov::support::FileReadStatus::TooLarge:
    Error = TooLarge(Read.Size, Kind, Read.AtLeast);
    return false;
  case kov::support::FileReadStatus::ReadError:
    Error = "read error: " + Read.Reason;
    return false;
  // Reason already reads as a full message in both cases, so it gets no prefix.
  case kov::support::FileReadStatus::CannotOpen:
  case kov::support::FileReadStatus::NotRegular:
    Error = Read.Reason;
    return false;
  }
  return false;
}

} // namespace kov::kovdb
