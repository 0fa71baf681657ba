#include "host/support/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kov::support {

namespace {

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

// Closes the descriptor on every path out of ReadRegularFile.
struct Descriptor {
  int Value;
  ~Descriptor() {
    if (Value >= 0) {
      ::close(Value);
    }
  }
};

FileRead Refused(FileReadStatus Status, std::string Reason, uint64_t Size = 0,
                 bool AtLeast = false) {
  FileRead Result;
  Result.Status = Status;
  Result.Reason = std::move(Reason);
  Result.Size = Size;
  Result.AtLeast = AtLeast;
  return Result;
}

// A refusal for the system's error number Error, which it keeps.
FileRead SystemRefused(FileReadStatus Status, int Error) {
  FileRead Result = Refused(Status, std::strerror(Error));
  Result.Errno = Error;
  return Result;
}

// Refused when Status is not that of a regular file of at most Cap bytes. Asked before the
// file is opened and again of what was opened.
bool Readable(const struct stat &Status, uint64_t Cap, FileRead &Result) {
  if (!S_ISREG(Status.st_mode)) {
    Result = Refused(FileReadStatus::NotRegular,
                     std::string("it is ") + NotRegularName(Status.st_mode) +
                         ", not a regular file");
    return false;
  }
  if (static_cast<uint64_t>(Status.st_size) > Cap) {
    Result = Refused(FileReadStatus::TooLarge, "", static_cast<uint64_t>(Status.st_size));
    return false;
  }
  return true;
}

} // namespace

FileRead ReadRegularFile(const std::string &Path, uint64_t Cap, std::vector<uint8_t> &Bytes) {
  Bytes.clear();
  FileRead Result;
  struct stat Status;
  if (::stat(Path.c_str(), &Status) != 0) {
    return SystemRefused(FileReadStatus::CannotOpen, errno);
  }
  if (!Readable(Status, Cap, Result)) {
    return Result;
  }
  Descriptor File{::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (File.Value < 0) {
    return SystemRefused(FileReadStatus::CannotOpen, errno);
  }
  if (::fstat(File.Value, &Status) != 0) {
    return SystemRefused(FileReadStatus::CannotOpen, errno);
  }
  if (!Readable(Status, Cap, Result)) {
    return Result;
  }
  // Read to the end, whatever the size said, but never more than one byte past the cap.
  uint64_t Room = static_cast<uint64_t>(Status.st_size) + 1;
  Room = Room < 65536 ? 65536 : Room;
  std::vector<uint8_t> Content(static_cast<size_t>(Room < Cap + 1 ? Room : Cap + 1));
  size_t Filled = 0;
  for (;;) {
    if (Filled == Content.size()) {
      if (Filled > Cap) {
        return Refused(FileReadStatus::TooLarge, "", Cap, true);
      }
      size_t Grown = Content.size() < 65536 ? 65536 : Content.size() * 2;
      Content.resize(Grown < Cap + 1 ? Grown : static_cast<size_t>(Cap) + 1);
    }
    ssize_t Count = ::read(File.Value, Content.data() + Filled, Content.size() - Filled);
    if (Count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return SystemRefused(FileReadStatus::ReadError, errno);
    }
    if (Count == 0) {
      break;
    }
    Filled += static_cast<size_t>(Count);
  }
  if (Filled > Cap) {
    return Refused(FileReadStatus::TooLarge, "", Cap, true);
  }
  Content.resize(Filled);
  Bytes = std::move(Content);
  return Result;
}

} // namespace kov::support
