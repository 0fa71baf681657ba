// Helpers shared by the image formats: machine names and whole-file reads and writes.
#include "host/image/ImageCommon.h"

#include "host/support/HexText.h"
#include "host/support/RegularFile.h"

#include <fstream>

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
  const kov::support::FileRead Read = kov::support::ReadRegularFile(Path, MAX_IMAGE_FILE_SIZE, Data);
  switch (Read.Status) {
  case kov::support::FileReadStatus::Read:
    return true;
  case kov::support::FileReadStatus::CannotOpen:
    Error = "cannot open " + Path;
    return false;
  case kov::support::FileReadStatus::TooLarge:
    Error = "cannot read " + Path + ": " + (Read.AtLeast ? "more than " : "") +
            std::to_string(Read.Size) + " bytes, more than an image file holds (" +
            std::to_string(MAX_IMAGE_FILE_SIZE) + ")";
    return false;
  case kov::support::FileReadStatus::NotRegular:
    Error = "cannot read " + Path + ": " + Read.Reason;
    return false;
  case kov::support::FileReadStatus::ReadError:
    Error = "cannot read " + Path + ": read error: " + Read.Reason;
    return false;
  }
  return false;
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
