#include "host/support/BuiltFiles.h"

#include <system_error>

namespace kov::support {

namespace {

namespace fs = std::filesystem;

// Beside if it names a file that exists, else Fallback; normalised.
std::string BesideOr(const fs::path &Beside, const fs::path &Fallback) {
  std::error_code Error;
  if (!Beside.empty() && fs::exists(Beside, Error)) {
    return Beside.lexically_normal().string();
  }
  return Fallback.lexically_normal().string();
}

} // namespace

fs::path ExecutableFolder() {
  std::error_code Error;
  fs::path Self = fs::read_symlink("/proc/self/exe", Error);
  return Error ? fs::path() : Self.parent_path();
}

fs::path InstalledDataFolder() {
  const fs::path Folder = ExecutableFolder();
  if (Folder.empty() || Folder.filename() != "bin") {
    return fs::path();
  }
  const fs::path Data = Folder / ".." / INSTALLED_DATA_FOLDER;
  std::error_code Error;
  return fs::is_directory(Data, Error) ? Data.lexically_normal() : fs::path();
}

fs::path FirmwareFolder(const std::string &Probe) {
  const fs::path Installed = InstalledDataFolder();
  if (!Installed.empty()) {
    return Installed / "firmware";
  }
  const fs::path Folder = ExecutableFolder();
  const fs::path Beside = Folder / "../../firmware";
  std::error_code Error;
  if (!Folder.empty() && fs::exists(Beside / Probe, Error)) {
    return Beside.lexically_normal();
  }
  return fs::path(KOV_SOURCE_DIR) / "build/firmware";
}

std::string FirmwareFile(const std::string &Name) {
  const fs::path Installed = InstalledDataFolder();
  if (!Installed.empty()) {
    return (Installed / "firmware" / Name).string();
  }
  const fs::path Folder = ExecutableFolder();
  return BesideOr(Folder.empty() ? Folder : Folder / "../../firmware" / Name,
                  fs::path(KOV_SOURCE_DIR) / "build/firmware" / Name);
}

std::string LinuxKernelFile() {
  const fs::path Folder = ExecutableFolder();
  // Installed, the machine's own kernels (Debian's linux-image packages put them in /boot).
  const bool Installed = !InstalledDataFolder().empty();
  const fs::path Beside = Folder.empty() || Installed ? fs::path() : Folder / "../../linux/boot";
  const fs::path Source =
      Installed ? fs::path("/boot") : fs::path(KOV_SOURCE_DIR) / "build/linux/boot";
  for (const fs::path &Boot : {Beside, Source}) {
    std::error_code Error;
    if (Boot.empty() || !fs::is_directory(Boot, Error)) {
      continue;
    }
    std::string Last;
    for (fs::directory_iterator Entry(Boot, Error), End; !Error && Entry != End;
         Entry.increment(Error)) {
      const std::string Name = Entry->path().filename().string();
      if (Name.rfind("vmlinuz-", 0) == 0 && Name > Last) {
        Last = Name;
      }
    }
    if (!Last.empty()) {
      return (Boot / Last).lexically_normal().string();
    }
  }
  return (Source / "vmlinuz").lexically_normal().string();
}

std::string SourceFile(const std::string &Relative) {
  const fs::path Installed = InstalledDataFolder();
  if (!Installed.empty()) {
    return (Installed / Relative).string();
  }
  const fs::path Folder = ExecutableFolder();
  return BesideOr(Folder.empty() ? Folder : Folder / "../../.." / Relative,
                  fs::path(KOV_SOURCE_DIR) / Relative);
}

} // namespace kov::support
