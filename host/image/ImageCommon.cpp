// Helpers shared by the image formats: machine names and whole-file reads and writes.
#include "host/image/ImageCommon.h"

#include "host/support/HexText.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace kov::image {

using kov::support::Hex;

// ---- helpers -----------------------------------------------------------------------------

std::string MachineName(uint16_t Machine) {
  struct NamedMachine {
    uint16_t Machine;
    const char *Name;
  };
  static const NamedMachine Names[] = {
      {IMAGE_FILE_MACHINE_I386, "IA-32"},
      {IMAGE_FILE_MACHINE_X64, "X64"},
      {IMAGE_FILE_MACHINE_ARM64, "AArch64"},
      {IMAGE_FILE_MACHINE_ARMTHUMB_MIXED, "ARM"},
      {0x0200, "Itanium"},
      {0x0EBC, "EFI byte code"},
      {0x5032, "RISC-V 32"},
      {0x5064, "RISC-V 64"},
      {0x6232, "LoongArch 32"},
      {0x6264, "LoongArch 64"},
  };
  const std::string Value = Hex(Machine);
  for (const NamedMachine &Entry : Names) {
    if (Entry.Machine == Machine) {
      return std::string(Entry.Name) + " (" + Value + ")";
    }
  }
  return std::string("machine ") + Value;
}

bool ReadFileBytes(const std::string &Path, Bytes &Data, std::string &Error) {
  Data.clear();
  // Without blocking, so that a FIFO in the file's place cannot stall the read; what was opened
  // is then asked whether it is a regular file of a size an image may have.
  const int File = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (File < 0) {
    Error = "cannot open " + Path;
    return false;
  }
  struct stat Status;
  bool Read = ::fstat(File, &Status) == 0;
  if (Read && !S_ISREG(Status.st_mode)) {
    Error = "cannot read " + Path + ": not a regular file";
    ::close(File);
    return false;
  }
  if (Read && static_cast<uint64_t>(Status.st_size) > MAX_IMAGE_FILE_SIZE) {
    Error = "cannot read " + Path + ": " + std::to_string(Status.st_size) +
            " bytes, more than an image file holds (" + std::to_string(MAX_IMAGE_FILE_SIZE) + ")";
    ::close(File);
    return false;
  }
  // In blocks, never past the bound even if the file grows while it is read.
  uint8_t Block[1 << 16];
  while (Read) {
    const ssize_t Got = ::read(File, Block, sizeof(Block));
    if (Got < 0) {
      Read = errno == EINTR;
      continue;
    }
    if (Got == 0) {
      break;
    }
    Data.insert(Data.end(), Block, Block + Got);
    if (Data.size() > MAX_IMAGE_FILE_SIZE) {
      Read = false;
    }
  }
  ::close(File);
  if (!Read) {
    Data.clear();
    Error = "cannot read " + Path;
    return false;
  }
  return true;
}

bool WriteFileBytes(const std::string &Path, const Bytes &Data, std::string &Error) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  if (!Out) {
    Error = "cannot create " + Path;
    return false;
  }
  Out.write(reinterpret_cast<const char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
  Out.close();
  if (!Out) {
    Error = "cannot write " + Path;
    return false;
  }
  return true;
}

} // namespace kov::image
