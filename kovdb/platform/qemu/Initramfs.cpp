/*
 * Builds the small root file system that Linux boots with in the operating system phase.
 * BuildInitramfs strips kovdb, asks ldd which libraries it and busybox need, lists folders, files,
 * a console device and the init script as archive members, and has the archive written and
 * compressed with gzip. The members' order matters, because the kernel unpacks them one after
 * another: a folder has to come before what it holds. The marker lines that the init script prints
 * are the ones the console reader later looks for, so both sides use the same constants.
 */
#include "kovdb/platform/qemu/Initramfs.h"

#include "host/support/BuiltFiles.h"
#include "host/support/RegularFile.h"
#include "host/support/Subprocess.h"
#include "kovdb/io/Io.h"
#include "kovdb/platform/qemu/QemuProcess.h"

#include <cstdio>
#include <set>
#include <sstream>

namespace kov::kovdb {

namespace {

namespace fs = std::filesystem;

// The largest file put into the archive: far above any program or library of ours.
constexpr uint64_t RUNTIME_FILE_CAP = 512u * 1024 * 1024;

// The file type bits of a Unix mode, in octal; the permissions are added below them. A folder with
// 0755 becomes 040755, which the header shows as 000041ED.
constexpr uint32_t MODE_FOLDER = 0040000;
constexpr uint32_t MODE_FILE = 0100000;
constexpr uint32_t MODE_SYMLINK = 0120000;
constexpr uint32_t MODE_CHARACTER = 0020000;

void AppendField(std::vector<uint8_t> &Out, uint32_t Value) {
  // Eight digits and the NUL that snprintf writes; the NUL stays out of the archive. The value 493
  // gives "000001ED".
  char Text[9];
  std::snprintf(Text, sizeof Text, "%08X", Value);
  Out.insert(Out.end(), Text, Text + 8);
}

void PadTo4(std::vector<uint8_t> &Out) {
  // The size of the whole output is what is rounded up, which works because each member starts at
  // a multiple of 4. For the name "init", the 110-byte header and 5 bytes of name make 115, so one
  // zero follows.
  while (Out.size() % 4 != 0) {
    Out.push_back(0);
  }
}

void AppendMember(std::vector<uint8_t> &Out, uint32_t Inode, uint32_t Mode, uint32_t Links,
                  uint32_t Major, uint32_t Minor, const std::string &Name, const uint8_t *Data,
                  size_t Size) {
  const char Magic[] = "070701";
  Out.insert(Out.end(), Magic, Magic + 6);
  // Thirteen fields of 8 digits after the 6 magic characters make the 110 bytes of the header.
  // Their order is fixed by the format, as nothing in the archive labels them, and the name's size
  // counts its NUL.
  for (uint32_t Value : {Inode, Mode, 0u, 0u, Links, 0u, static_cast<uint32_t>(Size), 0u, 0u, Major,
                         Minor, static_cast<uint32_t>(Name.size() + 1), 0u}) {
    AppendField(Out, Value);
  }
  Out.insert(Out.end(), Name.begin(), Name.end());
  Out.push_back(0);
  PadTo4(Out);
  // Folders and devices come with a null Data and size 0, so there is nothing to copy.
  if (Size != 0) {
    Out.insert(Out.end(), Data, Data + Size);
  }
  PadTo4(Out);
}

bool ValidName(const std::string &Name) {
  if (Name.empty() || Name[0] == '/' || Name.find('\0') != std::string::npos) {
    return false;
  }
  std::istringstream Parts(Name);
  std::string Part;
  while (std::getline(Parts, Part, '/')) {
    // Refuses "lib//x" for its empty part and "lib/../x" for climbing out of a folder.
    if (Part.empty() || Part == "..") {
      return false;
    }
  }
  // getline gives no empty last part for "lib/", so the loop lets it through and the trailing
  // slash is checked here.
  return Name.back() != '/';
}

// Every folder above Name, outermost first ("lib/x/y.so": "lib", "lib/x").
std::vector<std::string> ParentsOf(const std::string &Name) {
  std::vector<std::string> Parents;
  for (size_t Slash = Name.find('/'); Slash != std::string::npos;
       Slash = Name.find('/', Slash + 1)) {
    Parents.push_back(Name.substr(0, Slash));
  }
  return Parents;
}

bool ReadRuntimeFile(const std::string &Path, std::vector<uint8_t> &Bytes, std::string &Error) {
  const kov::support::FileRead Read = kov::support::ReadRegularFile(Path, RUNTIME_FILE_CAP, Bytes);
  if (Read.Status != kov::support::FileReadStatus::Read) {
    Error = Printable(Path) + ": cannot read: " +
            (Read.Status == kov::support::FileReadStatus::TooLarge
                 ? "it holds more than " + std::to_string(RUNTIME_FILE_CAP) + " bytes"
                 : Read.Reason);
    return false;
  }
  return true;
}

// The runtime files ldd lists for Program.
bool LibrariesOf(const std::string &Program, std::vector<RuntimeFile> &Files,
                 const std::function<void()> &Waiting, std::string &Error) {
  kov::support::ProgramOptions Captured;
  Captured.Errors = kov::support::StandardError::Captured;
  // A minute bounds the wait for ldd; Waiting goes on being called meanwhile, so the caller can do
  // its own work.
  Captured.TimeoutSeconds = 60;
  Captured.Waiting = [&](double) { Waiting(); };
  const kov::support::ProgramRun Run = kov::support::RunProgram({"ldd", Program}, Captured);
  // ldd exits 1 for a static program, saying so.
  const bool Static = Run.Output.find("not a dynamic executable") != std::string::npos;
  if (Run.End != kov::support::ProgramRun::Exited || (Run.Status != 0 && !Static)) {
    Error =
        "ldd " + Printable(Program) + " failed" +
        (Run.Problem.empty() ? " (exit " + std::to_string(Run.Status) + ")" : ": " + Run.Problem) +
        ":\n" + Tail(Run.Output, LOG_TAIL_LINES);
    return false;
  }
  std::string Why;
  if (!ParseLddOutput(Run.Output, Files, Why)) {
    Error = "ldd " + Printable(Program) + ": " + Why;
    return false;
  }
  return true;
}

} // namespace

bool WriteCpioArchive(const std::vector<CpioEntry> &Entries, std::vector<uint8_t> &Archive,
                      std::string &Error) {
  // Members are gathered in Out and moved over at the end, so after a failure Archive is empty
  // rather than half written.
  Archive.clear();
  std::set<std::string> Names;
  uint32_t Inode = 1;
  std::vector<uint8_t> Out;
  for (const CpioEntry &Entry : Entries) {
    if (!ValidName(Entry.Name)) {
      Error = "cpio: the member name \"" + Printable(Entry.Name) +
              "\" is not a relative path of plain parts";
      return false;
    }
    if (!Names.insert(Entry.Name).second) {
      Error = "cpio: the member " + Printable(Entry.Name) + " is given twice";
      return false;
    }
    // The mask keeps the caller's value out of the type bits, which the member's kind decides.
    const uint32_t Permissions = Entry.Permissions & 07777;
    switch (Entry.Kind) {
    case CpioEntry::Folder:
      AppendMember(Out, Inode, MODE_FOLDER | Permissions, 2, 0, 0, Entry.Name, nullptr, 0);
      break;
    case CpioEntry::File:
      // The header's size field has 8 hex digits, so 0xFFFFFFFF is the largest size it can state.
      if (Entry.Data.size() > 0xFFFFFFFFull) {
        Error = "cpio: the member " + Printable(Entry.Name) + " is larger than 4 GiB";
        return false;
      }
      AppendMember(Out, Inode, MODE_FILE | Permissions, 1, 0, 0, Entry.Name, Entry.Data.data(),
                   Entry.Data.size());
      break;
    case CpioEntry::Symlink:
      // A symlink's data is its target path, with no NUL; its length is given by the size field.
      // The entry's own permissions are not used.
      AppendMember(Out, Inode, MODE_SYMLINK | 0777, 1, 0, 0, Entry.Name,
                   reinterpret_cast<const uint8_t *>(Entry.Target.data()), Entry.Target.size());
      break;
    case CpioEntry::CharacterDevice:
      AppendMember(Out, Inode, MODE_CHARACTER | Permissions, 1, Entry.Major, Entry.Minor,
                   Entry.Name, nullptr, 0);
      break;
    }
    ++Inode;
  }
  // The kernel takes this name as the end of the archive. Its inode of 0 lies outside the numbers
  // given to the members.
  AppendMember(Out, 0, 0, 1, 0, 0, "TRAILER!!!", nullptr, 0);
  Archive = std::move(Out);
  return true;
}

bool ParseLddOutput(const std::string &LddOutput, std::vector<RuntimeFile> &Files,
                    std::string &Error) {
  Files.clear();
  // A static program needs nothing beside itself, so an empty list is a success here, ahead of the
  // check for an interpreter.
  if (LddOutput.find("not a dynamic executable") != std::string::npos ||
      LddOutput.find("statically linked") != std::string::npos) {
    return true;
  }
  std::istringstream Lines(LddOutput);
  std::string Line;
  bool Interpreter = false;
  while (std::getline(Lines, Line)) {
    std::istringstream Words(Line);
    std::string Name, Arrow, Path;
    if (!(Words >> Name)) {
      continue;
    }
    // In "libc.so.6 => /lib32/libc.so.6 (0xf7c00000)" the third word is the file on this machine,
    // archived as lib/libc.so.6. The address is not read.
    if (Words >> Arrow && Arrow == "=>") {
      Words >> Path;
      // "=> not found" is read word by word, so "not" stands where the path would be.
      if (Path == "not") {
        Error = "the library " + Printable(Name) + " is not found";
        return false;
      }
      if (Path.empty() || Path[0] != '/') {
        continue; // the vDSO: "linux-gate.so.1 =>  (0x...)" on older systems
      }
      Files.push_back({Path, "lib/" + fs::path(Name).filename().string()});
    } else if (Name[0] == '/') {
      // The interpreter, at the path the program names.
      Files.push_back({Name, Name.substr(1)});
      Interpreter = true;
    }
    // Otherwise the vDSO ("linux-gate.so.1 (0x...)"), which the kernel maps.
  }
  // Without its interpreter a dynamic program cannot start in the guest, so this is reported here
  // instead of showing up as a failed boot.
  if (!Interpreter) {
    Error = "its output names no program interpreter";
    return false;
  }
  return true;
}

std::string InitScript(bool Tpm) {
  std::string Script = "#!/bin/busybox sh\n"
                       "# The operating system phase of kovdb boot --platform qemu: the database as\n"
                       "# this system sees it, on the console, then power off.\n"
                       "/bin/busybox mount -t proc proc /proc\n"
                       "/bin/busybox mount -t sysfs sysfs /sys\n";
  if (Tpm) {
    // The mount point lies inside sysfs, so this has to follow the mount of /sys.
    Script += "/bin/busybox mount -t securityfs securityfs /sys/kernel/security\n";
  }
  // Standard error joins the output between the markers, so kovdb's message is seen when the dump
  // fails. The exit status is stored at once, before another command replaces it.
  Script += std::string("echo \"") + OS_PHASE_BEGIN +
            "\"\n"
            "/bin/kovdb dump --os --json 2>&1\n"
            "status=$?\n"
            "echo \"" +
            OS_PHASE_END_PREFIX + "$status\"\n";
  if (Tpm) {
    Script += std::string("echo \"") + OS_PHASE_VERIFY_BEGIN +
              "\"\n"
              "/bin/kovdb verify --os --json 2>&1\n"
              "status=$?\n"
              "echo \"" +
              OS_PHASE_VERIFY_END_PREFIX + "$status\"\n";
  }
  // The script is the guest's first process, so there is no init to ask for a shutdown; -f powers
  // off directly.
  return Script + "/bin/busybox poweroff -f\n";
}

bool BuildInitramfs(const InitramfsInputs &Inputs, const std::function<void()> &Waiting,
                    uint64_t &Bytes, std::string &Error) {
  const std::string Busybox = Inputs.Busybox.empty() ? "/bin/busybox" : Inputs.Busybox;
  std::string Program = Inputs.Program;
  if (Program.empty()) {
    std::error_code Problem;
    // The link leads to the running program's own file, whatever name or folder it was started by.
    Program = fs::read_symlink("/proc/self/exe", Problem).string();
    if (Problem) {
      Error = "cannot tell where this program is: " + Problem.message();
      return false;
    }
  }
  // kovdb without its debug information (a quarter of the size of a debug build): the guest
  // unpacks every byte under emulation.
  const fs::path Stripped = Inputs.Work / "kovdb";
  kov::support::ProgramOptions Logged;
  Logged.OutputFile = Inputs.Work / "strip.log";
  Logged.Waiting = [&](double) { Waiting(); };
  const kov::support::ProgramRun Strip = kov::support::RunProgram(
      {"strip", "--strip-debug", "-o", Stripped.string(), Program}, Logged);
  // A status of 127 is the usual sign of a command that was not found, hence the hint about
  // binutils.
  if (Strip.Status != 0) {
    Error = "strip " + Printable(Program) + " failed (exit " + std::to_string(Strip.Status) +
            (Strip.Status == 127 ? "; install binutils: scripts/install-deps.sh" : "") + "):\n" +
            Tail(ReadText(Inputs.Work / "strip.log"), LOG_TAIL_LINES);
    return false;
  }
  std::vector<RuntimeFile> Files = {{Busybox, "bin/busybox"}, {Stripped.string(), "bin/kovdb"}};
  // ldd is given the unstripped program: removing debug information leaves the list of needed
  // libraries as it is, so the answer holds for the copy in the archive.
  for (const std::string &Needing : {Busybox, Program}) {
    std::vector<RuntimeFile> Libraries;
    if (!LibrariesOf(Needing, Libraries, Waiting, Error)) {
      return false;
    }
    Files.insert(Files.end(), Libraries.begin(), Libraries.end());
  }
  std::vector<CpioEntry> Entries;
  std::set<std::string> Made;
  // Adds a folder once. Made also holds the files' archive paths, so one set answers for both
  // kinds.
  auto Folder = [&](const std::string &Name) {
    if (Made.insert(Name).second) {
      CpioEntry Entry;
      Entry.Kind = CpioEntry::Folder;
      Entry.Name = Name;
      Entry.Permissions = 0755;
      Entries.push_back(std::move(Entry));
    }
  };
  // These come first, since the console device needs dev, the programs need bin, and the init
  // script mounts on proc and sys.
  for (const char *Name : {"bin", "lib", "dev", "proc", "sys"}) {
    Folder(Name);
  }
  // Device 5:1 is the Linux console. The kernel opens /dev/console for the first process, and
  // without it the script's output would have nowhere to go.
  CpioEntry Console;
  Console.Kind = CpioEntry::CharacterDevice;
  Console.Name = "dev/console";
  Console.Permissions = 0600;
  Console.Major = 5;
  Console.Minor = 1;
  Entries.push_back(Console);
  for (const RuntimeFile &File : Files) {
    // The first file with an archive path wins. A second one would make WriteCpioArchive refuse
    // the whole archive as holding a name twice.
    if (Made.count(File.ArchivePath) != 0) {
      continue; // a library both programs need
    }
    for (const std::string &Parent : ParentsOf(File.ArchivePath)) {
      Folder(Parent);
    }
    Made.insert(File.ArchivePath);
    CpioEntry Entry;
    Entry.Name = File.ArchivePath;
    Entry.Permissions = 0755;
    if (!ReadRuntimeFile(File.HostPath, Entry.Data, Error)) {
      return false;
    }
    Entries.push_back(std::move(Entry));
  }
  CpioEntry Sh;
  Sh.Kind = CpioEntry::Symlink;
  Sh.Name = "bin/sh";
  // The target is relative to the link's own folder, so it leads to bin/busybox.
  Sh.Target = "busybox";
  Entries.push_back(Sh);
  CpioEntry Init;
  // The kernel starts /init from an initramfs, so the name and the execute permission both matter.
  Init.Name = "init";
  Init.Permissions = 0755;
  const std::string Script = InitScript(Inputs.Tpm);
  Init.Data.assign(Script.begin(), Script.end());
  Entries.push_back(std::move(Init));

  std::vector<uint8_t> Archive;
  if (!WriteCpioArchive(Entries, Archive, Error)) {
    return false;
  }
  const fs::path Cpio = Inputs.Work / "initramfs.cpio";
  std::error_code Ignored;
  // An archive from an earlier boot goes first; otherwise a failure further down would leave it
  // where QEMU is told to look.
  fs::remove(Inputs.Work / "initramfs.cpio.gz", Ignored);
  std::string Problem;
  if (!WriteOutputFile(Cpio.string(), Archive, Problem)) {
    Error = Printable(Cpio.string()) + ": " + Problem;
    return false;
  }
  Bytes = Archive.size();
  // Fastest compression: the guest decompresses it under emulation, the host once per boot.
  Logged.OutputFile = Inputs.Work / "gzip.log";
  // gzip replaces its input, so after a success initramfs.cpio is gone and initramfs.cpio.gz
  // stands in its place.
  const kov::support::ProgramRun Run =
      kov::support::RunProgram({"gzip", "-n", "-1", "-f", Cpio.string()}, Logged);
  if (Run.Status != 0) {
    Error = "gzip " + Printable(Cpio.string()) + " failed (exit " + std::to_string(Run.Status) +
            "):\n" + Tail(ReadText(Inputs.Work / "gzip.log"), LOG_TAIL_LINES);
    return false;
  }
  return true;
}

} // namespace kov::kovdb
