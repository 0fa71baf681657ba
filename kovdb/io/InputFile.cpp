#include "kovdb/io/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kov::kovdb {

namespace {

// Why a file of this kind cannot be larger than its cap, for the message.
const char *CapReason(InputKind Kind) {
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

// The kind of a file that is not a regular one, as the message names it.
const char *NotRegularName(mode_t Mode) {
  if (S_ISDIR(Mode)) {
    return "a directory";
  }
  if (S_ISFIFO(Mode)) {
    return "a FIFO (named pipe)";
  }
  if (S_ISCHR(Mode)) {
    return "a character device";
  }
  if (S_ISBLK(Mode)) {
    return "a block device";
  }
  if (S_ISSOCK(Mode)) {
    return "a socket";
  }
  return "not a file";
}

std::string NotRegular(mode_t Mode) {
  return std::string("it is ") + NotRegularName(Mode) + ", not a regular file";
}

std::string TooLarge(uint64_t Size, InputKind Kind, bool AtLeast) {
  return std::string("it holds ") + (AtLeast ? "more than " : "") + std::to_string(Size) +
         " bytes; a " + InputKindName(Kind) + " holds at most " + CapReason(Kind);
}

// Closes the descriptor on every path out of ReadInputFile.
struct Descriptor {
  int Value;
  ~Descriptor() {
    if (Value >= 0) {
      ::close(Value);
    }
  }
};

// True when Status is that of a regular file no larger than Cap; otherwise false, with the
// reason in Error. Asked before the file is opened and again of what was opened.
bool Readable(const struct stat &Status, InputKind Kind, uint64_t Cap, std::string &Error) {
  if (!S_ISREG(Status.st_mode)) {
    Error = NotRegular(Status.st_mode);
    return false;
  }
  if (static_cast<uint64_t>(Status.st_size) > Cap) {
    Error = TooLarge(static_cast<uint64_t>(Status.st_size), Kind, false);
    return false;
  }
  return true;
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
  Bytes.clear();
  const uint64_t Cap = InputFileCap(Kind);
  struct stat Status;
  if (::stat(Path.c_str(), &Status) != 0) {
    Error = std::strerror(errno);
    return false;
  }
  if (!Readable(Status, Kind, Cap, Error)) {
    return false;
  }
  // Without blocking: should a FIFO have taken the file's place since stat, open returns at
  // once and fstat tells.
  Descriptor File{::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (File.Value < 0) {
    Error = std::strerror(errno);
    return false;
  }
  if (::fstat(File.Value, &Status) != 0) {
    Error = std::strerror(errno);
    return false;
  }
  if (!Readable(Status, Kind, Cap, Error)) {
    return false;
  }
  // Read to the end, whatever the size said, but never more than one byte past the cap.
  uint64_t Room = static_cast<uint64_t>(Status.st_size) + 1;
  Room = Room < 65536 ? 65536 : Room;
  std::vector<uint8_t> Content(static_cast<size_t>(Room < Cap + 1 ? Room : Cap + 1));
  size_t Filled = 0;
  for (;;) {
    if (Filled == Content.size()) {
      if (Filled > Cap) {
        Error = TooLarge(Cap, Kind, true);
        return false;
      }
      size_t Grown = Content.size() < 65536 ? 65536 : Content.size() * 2;
      Content.resize(Grown < Cap + 1 ? Grown : static_cast<size_t>(Cap) + 1);
    }
    ssize_t Count = ::read(File.Value, Content.data() + Filled, Content.size() - Filled);
    if (Count < 0) {
      if (errno == EINTR) {
        continue;
      }
      Error = std::string("read error: ") + std::strerror(errno);
      return false;
    }
    if (Count == 0) {
      break;
    }
    Filled += static_cast<size_t>(Count);
  }
  if (Filled > Cap) {
    Error = TooLarge(Cap, Kind, true);
    return false;
  }
  Content.resize(Filled);
  Bytes = std::move(Content);
  return true;
}

} // namespace kov::kovdb
