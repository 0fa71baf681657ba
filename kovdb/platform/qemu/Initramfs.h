// The initramfs the operating system phase boots Linux with: a newc cpio archive written here,
// then compressed with gzip (run through host/support/Subprocess.h, no shell). It holds
// busybox (a static build), kovdb itself with the shared libraries its ELF dynamic section
// names (as ldd resolves them) and its program interpreter, a console device, the mount points
// and an init script that mounts proc and sysfs, prints `kovdb dump --os --json` between two
// marker lines on the console and powers off.
#ifndef KOV_KOVDB_PLATFORM_QEMU_INITRAMFS_H
#define KOV_KOVDB_PLATFORM_QEMU_INITRAMFS_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kov::kovdb {

// ---- newc cpio ------------------------------------------------------------------------------

// One member of an archive. Names are relative ("bin/kovdb"); a parent folder must come before
// what it holds, as the kernel creates each member in order.
struct CpioEntry {
  enum KindType { Folder, File, Symlink, CharacterDevice };
  KindType Kind = File;
  std::string Name;
  uint32_t Permissions = 0644;   // the low 12 bits of the mode
  std::vector<uint8_t> Data;     // a file's bytes
  std::string Target;            // a symlink's target
  uint32_t Major = 0, Minor = 0; // a device's numbers
};

// The archive in the "new ASCII" format (magic 070701): per member a 110-byte header of
// 8-digit hex fields (inode, mode, uid 0, gid 0, links, mtime 0, size, device 0:0, the
// member's device numbers, name size with its NUL, check 0), the name and its NUL padded to
// 4 bytes, the data padded to 4 bytes; then the member "TRAILER!!!". Inodes count from 1 in
// member order, so the same members give the same bytes. False with Error for a name that is
// empty, absolute, holds ".." or a NUL, or is given twice, or a file above 4 GiB.
bool WriteCpioArchive(const std::vector<CpioEntry> &Entries, std::vector<uint8_t> &Archive,
                      std::string &Error);

// ---- What the archive holds -----------------------------------------------------------------

// A file the program needs at run time: where it is on this machine, where it goes in the
// archive.
struct RuntimeFile {
  std::string HostPath;
  std::string ArchivePath; // relative, e.g. "lib/libc.so.6"
};

// The shared libraries and the interpreter of the ELF program Program, from ldd's output
// (LddOutput): "NAME => PATH (ADDRESS)" lines give lib/NAME, the interpreter's line
// "/lib/ld-linux.so.2 (ADDRESS)" gives its own path; the vDSO ("linux-vdso.so.1",
// "linux-gate.so.1") has no file and is left out. False with Error naming a library that ldd
// did not find ("NAME => not found"), or for output that lists no interpreter (a static
// program needs none: "not a dynamic executable" gives true and nothing).
bool ParseLddOutput(const std::string &LddOutput, std::vector<RuntimeFile> &Files,
                    std::string &Error);

// The init script (run by busybox sh as /init): mounts /proc and /sys, prints
// OS_PHASE_BEGIN, the output of `kovdb dump --os --json` (its standard error too), then
// OS_PHASE_END_PREFIX and kovdb's exit status; with Tpm, it also mounts securityfs at
// /sys/kernel/security (where the kernel shows the TPM's event log) and then prints
// OS_PHASE_VERIFY_BEGIN, the output of `kovdb verify --os --json` and OS_PHASE_VERIFY_END_PREFIX
// with its exit status; then it powers off at once.
constexpr const char *OS_PHASE_BEGIN = "kovdb-os-phase: begin";
constexpr const char *OS_PHASE_END_PREFIX = "kovdb-os-phase: end, status ";
constexpr const char *OS_PHASE_VERIFY_BEGIN = "kovdb-os-phase: verify begin";
constexpr const char *OS_PHASE_VERIFY_END_PREFIX = "kovdb-os-phase: verify end, status ";
std::string InitScript(bool Tpm);

struct InitramfsInputs {
  std::string Busybox;        // a static busybox (default /bin/busybox)
  std::string Program;        // kovdb (default: the running program)
  std::filesystem::path Work; // initramfs.cpio and initramfs.cpio.gz are written here
  bool Tpm = false;           // the boot has a TPM: the init script verifies its measurement
};

// Writes Work/initramfs.cpio.gz (the archive, then gzip -n: no name or time in its header),
// calling Waiting while a program runs, and sets Bytes to the uncompressed archive's size.
// False with Error naming the file or program that failed.
bool BuildInitramfs(const InitramfsInputs &Inputs, const std::function<void()> &Waiting,
                    uint64_t &Bytes, std::string &Error);

} // namespace kov::kovdb

#endif
