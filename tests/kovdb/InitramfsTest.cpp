// The initramfs of the OS phase: the newc cpio writer read back by another implementation
// (busybox cpio, which the kernel's unpacker agrees with on this format), its refusals, ldd's
// output read into the files a program needs, and the whole initramfs built from the real
// kovdb: as root, kovdb runs inside it (chroot) on nothing but what the archive holds.
#include "kovdb/platform/qemu/Initramfs.h"

#include "tests/kovdb/KovdbRunner.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using kov::kovdb::CpioEntry;
using kov::kovdb::RuntimeFile;
using kov::test::Contains;
using kov::test::ScratchFolder;
namespace fs = std::filesystem;

const char *const BUSYBOX = "/bin/busybox";

// Whether this build (and so its kovdb) has AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

void WriteBytes(const std::string &Path, const std::vector<uint8_t> &Data) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(Data.data()),
             static_cast<std::streamsize>(Data.size()));
}

CpioEntry Member(CpioEntry::KindType Kind, const std::string &Name, const std::string &Data = "",
                 uint32_t Permissions = 0644) {
  CpioEntry Entry;
  Entry.Kind = Kind;
  Entry.Name = Name;
  Entry.Permissions = Permissions;
  if (Kind == CpioEntry::Symlink) {
    Entry.Target = Data;
  } else {
    Entry.Data.assign(Data.begin(), Data.end());
  }
  return Entry;
}

// Names of 1 to 6 characters and data of 0 to 5 bytes: every padding of the header's name and
// of the data to 4 bytes, which an unpacker that lost its place would refuse or misread.
TEST(Initramfs, CpioArchive_EveryPadding_ReadBackByBusybox) {
  if (access(BUSYBOX, X_OK) != 0) {
    GTEST_SKIP() << BUSYBOX << " is missing (busybox-static: scripts/install-deps.sh)";
  }
  ScratchFolder Folder("cpio");
  std::vector<CpioEntry> Entries = {Member(CpioEntry::Folder, "d", "", 0755)};
  std::vector<std::pair<std::string, std::string>> Files;
  const std::string Names = "abcdef";
  for (size_t NameSize = 1; NameSize <= 6; ++NameSize) {
    for (size_t DataSize = 0; DataSize <= 5; ++DataSize) {
      const std::string Name = "d/" + Names.substr(0, NameSize) + std::to_string(DataSize);
      const std::string Data = std::string("0123456789").substr(0, DataSize);
      Entries.push_back(Member(CpioEntry::File, Name, Data, DataSize % 2 ? 0755 : 0600));
      Files.emplace_back(Name, Data);
    }
  }
  Entries.push_back(Member(CpioEntry::Symlink, "d/link", "a0"));
  std::vector<uint8_t> Archive;
  std::string Error;
  ASSERT_TRUE(kov::kovdb::WriteCpioArchive(Entries, Archive, Error)) << Error;
  EXPECT_EQ(Archive.size() % 4, 0u);
  WriteBytes(Folder / "a.cpio", Archive);
  fs::create_directories(Folder.Path / "out");
  const std::string Command =
      "cd " + (Folder / "out") + " && " + BUSYBOX + " cpio -i -d < ../a.cpio 2> ../cpio.err";
  ASSERT_EQ(std::system(Command.c_str()), 0) << kov::test::ReadText(Folder / "cpio.err");
  for (const auto &[Name, Data] : Files) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(kov::test::ReadText(Folder / ("out/" + Name)), Data);
    const fs::perms Mode = fs::status(Folder.Path / "out" / Name).permissions();
    EXPECT_EQ(Mode & fs::perms::owner_exec,
              Data.size() % 2 ? fs::perms::owner_exec : fs::perms::none);
  }
  EXPECT_EQ(fs::read_symlink(Folder.Path / "out/d/link"), "a0");

  // A device: its mode, and as root (who may make one) its numbers once extracted.
  std::vector<uint8_t> Device;
  CpioEntry Console = Member(CpioEntry::CharacterDevice, "console", "", 0600);
  Console.Major = 5;
  Console.Minor = 1;
  ASSERT_TRUE(kov::kovdb::WriteCpioArchive({Console}, Device, Error)) << Error;
  WriteBytes(Folder / "device.cpio", Device);
  ASSERT_EQ(std::system((std::string(BUSYBOX) + " cpio -t -v < " + (Folder / "device.cpio") +
                         " > " + (Folder / "list.txt") + " 2>&1")
                            .c_str()),
            0);
  const std::string Listed = kov::test::ReadText(Folder / "list.txt");
  EXPECT_TRUE(Contains(Listed, "crw-------")) << Listed;
  if (geteuid() == 0) {
    ASSERT_EQ(std::system(("cd " + (Folder / "out") + " && " + BUSYBOX +
                           " cpio -i < ../device.cpio 2>/dev/null")
                              .c_str()),
              0);
    struct stat Status;
    ASSERT_EQ(::lstat((Folder / "out/console").c_str(), &Status), 0);
    EXPECT_TRUE(S_ISCHR(Status.st_mode));
    EXPECT_EQ(major(Status.st_rdev), 5u);
    EXPECT_EQ(minor(Status.st_rdev), 1u);
  }
}

TEST(Initramfs, CpioArchive_BadNames_Refused) {
  const std::vector<std::pair<std::string, const char *>> Cases = {
      {"", "not a relative path"},       {"/init", "not a relative path"},
      {"a/../b", "not a relative path"}, {"a//b", "not a relative path"},
      {"bin/", "not a relative path"},   {"twice", "given twice"},
  };
  for (const auto &[Name, Message] : Cases) {
    SCOPED_TRACE(Name);
    std::vector<CpioEntry> Entries = {Member(CpioEntry::File, "twice"),
                                      Member(CpioEntry::File, Name)};
    std::vector<uint8_t> Archive = {1};
    std::string Error;
    EXPECT_FALSE(kov::kovdb::WriteCpioArchive(Entries, Archive, Error));
    EXPECT_TRUE(Contains(Error, Message)) << Error;
    EXPECT_TRUE(Archive.empty());
  }
}

TEST(Initramfs, LddOutput_FilesAndRefusals) {
  std::vector<RuntimeFile> Files;
  std::string Error;
  // An i386 program on an amd64 system: the vDSO, libraries in two folders, the interpreter.
  ASSERT_TRUE(
      kov::kovdb::ParseLddOutput("\tlinux-gate.so.1 (0xf7ee5000)\n"
                                 "\tliblzma.so.5 => /lib/i386-linux-gnu/liblzma.so.5 (0xf7b33000)\n"
                                 "\tlibstdc++.so.6 => /lib32/libstdc++.so.6 (0xf639c000)\n"
                                 "\t/lib/ld-linux.so.2 (0xf7ee8000)\n",
                                 Files, Error))
      << Error;
  ASSERT_EQ(Files.size(), 3u);
  EXPECT_EQ(Files[0].HostPath, "/lib/i386-linux-gnu/liblzma.so.5");
  EXPECT_EQ(Files[0].ArchivePath, "lib/liblzma.so.5");
  EXPECT_EQ(Files[1].ArchivePath, "lib/libstdc++.so.6");
  EXPECT_EQ(Files[2].HostPath, "/lib/ld-linux.so.2");
  EXPECT_EQ(Files[2].ArchivePath, "lib/ld-linux.so.2");

  EXPECT_TRUE(kov::kovdb::ParseLddOutput("\tnot a dynamic executable\n", Files, Error));
  EXPECT_TRUE(Files.empty());

  EXPECT_FALSE(kov::kovdb::ParseLddOutput(
      "\tlibgone.so.1 => not found\n\t/lib/ld-linux.so.2 (0xf7ee8000)\n", Files, Error));
  EXPECT_TRUE(Contains(Error, "libgone.so.1 is not found")) << Error;
  EXPECT_FALSE(kov::kovdb::ParseLddOutput(
      "\tlibc.so.6 => /lib/i386-linux-gnu/libc.so.6 (0xf6048000)\n", Files, Error));
  EXPECT_TRUE(Contains(Error, "no program interpreter")) << Error;
}

// The init script with and without a TPM: valid for busybox's shell; with one, securityfs is
// mounted before anything reads the TPM and kovdb verify runs after the dump's end marker,
// between its own markers, before the power-off; without one, neither.
TEST(Initramfs, InitScript_VerifiesAfterTheDumpOnlyWithATpm) {
  if (access(BUSYBOX, X_OK) != 0) {
    GTEST_SKIP() << BUSYBOX << " is missing (busybox-static: scripts/install-deps.sh)";
  }
  ScratchFolder Folder("init-script");
  for (const bool Tpm : {false, true}) {
    SCOPED_TRACE(Tpm ? "with a TPM" : "without a TPM");
    const std::string Script = kov::kovdb::InitScript(Tpm);
    const std::string Path = Folder / "init";
    std::ofstream(Path) << Script;
    EXPECT_EQ(std::system((std::string(BUSYBOX) + " sh -n " + Path).c_str()), 0) << Script;
    const size_t Security = Script.find("mount -t securityfs securityfs /sys/kernel/security");
    const size_t Dump = Script.find("/bin/kovdb dump --os --json");
    const size_t DumpEnd = Script.find(kov::kovdb::OS_PHASE_END_PREFIX);
    const size_t Begin = Script.find(kov::kovdb::OS_PHASE_VERIFY_BEGIN);
    const size_t Verify = Script.find("/bin/kovdb verify --os --json");
    const size_t End = Script.find(kov::kovdb::OS_PHASE_VERIFY_END_PREFIX);
    const size_t Off = Script.find("poweroff -f");
    ASSERT_NE(Dump, std::string::npos);
    ASSERT_NE(Off, std::string::npos);
    if (!Tpm) {
      EXPECT_EQ(Security, std::string::npos);
      EXPECT_EQ(Verify, std::string::npos);
      EXPECT_EQ(Begin, std::string::npos);
      continue;
    }
    EXPECT_LT(Security, Dump);
    EXPECT_LT(DumpEnd, Begin);
    EXPECT_LT(Begin, Verify);
    EXPECT_LT(Verify, End);
    EXPECT_LT(End, Off);
  }
}

// The initramfs of the real kovdb: it unpacks, its init is a valid script, and as root kovdb
// runs inside it with nothing from this machine's folders.
TEST(Initramfs, Build_RealKovdb_RunsOnItsOwnLibraries) {
  if (access(BUSYBOX, X_OK) != 0) {
    GTEST_SKIP() << BUSYBOX << " is missing (busybox-static: scripts/install-deps.sh)";
  }
  ScratchFolder Folder("initramfs");
  kov::kovdb::InitramfsInputs Inputs;
  Inputs.Program = KOVDB_EXECUTABLE;
  Inputs.Work = Folder.Path;
  uint64_t Bytes = 0;
  std::string Error;
  ASSERT_TRUE(kov::kovdb::BuildInitramfs(
      Inputs, [] {}, Bytes, Error))
      << Error;
  EXPECT_FALSE(fs::exists(Folder.Path / "initramfs.cpio")); // gzip replaced it
  const std::string Root = Folder / "root";
  fs::create_directories(Root);
  const std::string Unpack = "cd " + Root +
                             " && gzip -dc ../initramfs.cpio.gz > ../again.cpio && " + BUSYBOX +
                             " cpio -t < ../again.cpio > ../list.txt 2>/dev/null";
  ASSERT_EQ(std::system(Unpack.c_str()), 0);
  EXPECT_EQ(fs::file_size(Folder.Path / "again.cpio"), Bytes);
  const std::string Listed = kov::test::ReadText(Folder / "list.txt");
  for (const char *Name :
       {"init", "bin/busybox", "bin/kovdb", "bin/sh", "dev/console", "lib/ld-linux.so.2",
        "lib/libc.so.6", "lib/libstdc++.so.6", "proc", "sys"}) {
    EXPECT_TRUE(Contains(Listed, std::string(Name) + "\n")) << Name << " not in\n" << Listed;
  }
  if (geteuid() != 0) {
    GTEST_SKIP() << "running kovdb inside the initramfs (chroot) needs root";
  }
  if (ADDRESS_SANITIZER) {
    GTEST_SKIP() << "kovdb built with AddressSanitizer reads /proc at its start, which the "
                    "unpacked initramfs has not mounted";
  }
  const std::string Extract = "cd " + Root + " && " + BUSYBOX +
                              " cpio -i -d < ../again.cpio 2>/dev/null && chroot " + Root +
                              " /bin/busybox sh -n /init && chroot " + Root +
                              " /bin/kovdb --version > ../version.txt 2>&1";
  EXPECT_EQ(std::system(Extract.c_str()), 0) << kov::test::ReadText(Folder / "version.txt");
  EXPECT_TRUE(Contains(kov::test::ReadText(Folder / "version.txt"), "kovdb "));
}

} // namespace
