// Reading a whole file that must be a regular one, of bounded size: the one reader beneath the
// image tools' and kovdb's file inputs. Anything else (a directory, a FIFO, a device, a
// socket) is refused by its kind before it is opened, and the file is opened without blocking
// and checked again, so a FIFO put in its place never stalls the program. The size is checked
// against the cap before a byte is read, and the read stops one byte past the cap (a file that
// grows, or one that reports no size, like those under /proc). Nothing throws.
#ifndef KOV_HOST_SUPPORT_REGULAR_FILE_H
#define KOV_HOST_SUPPORT_REGULAR_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace kov::support {

enum class FileReadStatus {
  Read,       // the whole file is in Bytes
  CannotOpen, // it does not exist or cannot be opened: Reason is the system's message
  NotRegular, // Reason: "it is a directory, not a regular file" (a FIFO, a device, a socket)
  TooLarge,   // it holds Size bytes (more than Size with AtLeast), above the cap
  ReadError,  // Reason is the system's message
};

struct FileRead {
  FileReadStatus Status = FileReadStatus::Read;
  std::string Reason;
  int Errno = 0; // CannotOpen and ReadError: the system's error number (EACCES, ENOENT, ...)
  uint64_t Size = 0;
  bool AtLeast = false;
};

// Reads the whole regular file at Path, of at most Cap bytes, into Bytes (empty unless Read).
FileRead ReadRegularFile(const std::string &Path, uint64_t Cap, std::vector<uint8_t> &Bytes);

} // namespace kov::support

#endif
