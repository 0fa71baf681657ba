// Where a program of ours finds the files it needs from the build: the firmware build's images
// (build/firmware/) and files of the source tree (examples/, schema/).
//
// Installed (make install, the Debian package), the program is PREFIX/bin/<program> and its
// files are in PREFIX/share/kovdb/ (firmware/ the images, examples/, schema/): when that folder
// exists, every file is looked for there and only there, so an installed program runs from any
// folder and never reaches into the tree it was built from. In a build tree, a program lives in
// build/<preset>/<folder>/; each file is looked for beside that build tree first, so a copied
// tree keeps working, then in the source tree the program was built from.
#ifndef KOV_HOST_SUPPORT_BUILT_FILES_H
#define KOV_HOST_SUPPORT_BUILT_FILES_H

#include <filesystem>
#include <string>

namespace kov::support {

// The installed tree's data folder beneath PREFIX ("share/kovdb").
constexpr const char *INSTALLED_DATA_FOLDER = "share/kovdb";

// PREFIX/share/kovdb when the running program is installed (PREFIX/bin/<program>, that folder
// there), else an empty path.
std::filesystem::path InstalledDataFolder();

// The folder of the running executable, or "" when it cannot be told.
std::filesystem::path ExecutableFolder();

// The firmware build's output folder: PREFIX/share/kovdb/firmware when installed, else
// build/firmware beside the running program's build tree when it holds Probe (a file name),
// else the source tree's build/firmware.
std::filesystem::path FirmwareFolder(const std::string &Probe);

// The path of the firmware build's file Name, normalised: in PREFIX/share/kovdb/firmware when
// installed, else beside the running program's build tree when it is there, else in the source
// tree's build/firmware (whether or not it exists there, so that a message can name it).
std::string FirmwareFile(const std::string &Name);

// The Linux kernel scripts/install-deps.sh unpacks into build/linux/boot/ (vmlinuz-VERSION, the
// last in name order when there are several): beside the running program's build tree when it
// holds one, else in the source tree's build/linux/boot; "build/linux/boot/vmlinuz" of the source
// tree when neither does (so that a message can name where it belongs). Installed, the newest
// /boot/vmlinuz-* of the machine (else "/boot/vmlinuz").
std::string LinuxKernelFile();

// The path of the source tree's file Relative (such as "examples/default-board.json"),
// normalised: in PREFIX/share/kovdb when installed, else in the tree above the running
// program's build tree when it is there, else in the source tree the program was built from.
std::string SourceFile(const std::string &Relative);

} // namespace kov::support

#endif
