/*
 * Boots a board's configuration on an OVMF image under QEMU and judges what the firmware modules
 * report on the debug port. RunQemuOne takes one QemuRun through Prepare, BuildImage, Boot and
 * Evaluate in that order, since each step reads paths, logs or parsed data the step before left in
 * the object. Boot polls the debug log until the awaited last line, QEMU's exit or the time limit.
 * Evaluate parses that log, decodes the HOB list in it and compares both with the board
 * description, which yields the list of checks that the text, the JSON and the exit code are drawn
 * from. JudgeProbeLog enters at Evaluate with a log obtained elsewhere.
 */
#include "kovdb/platform/qemu/QemuPlatform.h"

#include "kovdb/io/Io.h"
#include "kovdb/platform/qemu/ProbeLog.h"
#include "kovdb/report/Report.h"
#include "firmware/include/BoardData.h"
#include "firmware/include/ConfigDatabase.h"
#include "firmware/reader/DatabaseHobReader.h"
#include "firmware/probe/PlatformProbe.h"
#include "firmware/probe/PmTimerShim.h"
#include "host/image/FfsFormat.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <thread>

namespace kov::cli {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The names of our modules in the firmware folder.
constexpr const char *DATABASE_FFS = "KovConfigDatabasePeim.ffs";
constexpr const char *PROBE_TE = "KovPlatformProbe.te";
constexpr const char *SHIM_TE = "KovPmTimerShim.te";

// A firmware build as the facts were taken on it: q35 with SMM, TCG only (KVM here has no
// SMM), the memory size its addresses depend on, and the application of ours its later phase
// runs, as the removable-media boot program.
struct FirmwareBuild {
  const char *Name;        // as --firmware names it
  const char *Package;     // the Debian package holding its images
  const char *CodeImage;
  const char *VarsImage;
  const char *Sha256;      // of the code image
  const char *Qemu;        // the QEMU program that runs its later phase
  const char *MemoryMiB;
  const char *Application; // in the firmware folder
  const char *BootFile;    // where the boot manager looks on a removable disk
  uint32_t Width;          // bits of a pointer in its later phase
};

// BuildOf picks an entry by position, so the order matters: the IA-32 build is entry 0 and the X64
// build entry 1. A new build needs a change there as well as a row here.
const FirmwareBuild FIRMWARE_BUILDS[] = {
    {"ovmf-ia32", "ovmf-ia32", OVMF_CODE_IMAGE, OVMF_VARS_IMAGE, OVMF_CODE_SHA256,
     "qemu-system-i386", "256", "KovDbDump.efi", "::/EFI/BOOT/BOOTIA32.EFI", 32},
    {"ovmf-x64", "ovmf", OVMF_X64_CODE_IMAGE, OVMF_X64_VARS_IMAGE, OVMF_X64_CODE_SHA256,
     "qemu-system-x86_64", "512", "KovDbDumpX64.efi", "::/EFI/BOOT/BOOTX64.EFI", 64},
};

// Any value other than X64 selects entry 0. The reference is to static storage, so QemuRun can
// keep its address for the whole run.
const FirmwareBuild &BuildOf(QemuFirmware Firmware) {
  return FIRMWARE_BUILDS[Firmware == QemuFirmware::X64 ? 1 : 0];
}

// The FAT disk holding the application: 2 MiB, the smallest size mkfs.fat and the firmware's
// FAT driver handle without a second thought.
constexpr const char *DISK_KIB = "2048";

// Lines of each log shown when the boot fails.
constexpr size_t LOG_TAIL_LINES = 15;

// Uses the steady clock, so a change of the system time during a long boot neither ends the wait
// early nor prolongs it.
double SecondsSince(Clock::time_point Start) {
  return std::chrono::duration<double>(Clock::now() - Start).count();
}

// A file that does not exist or cannot be opened reads as an empty string, with no error. Boot
// depends on this: it starts polling the debug log before QEMU has had time to create it.
std::string ReadText(const fs::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

// Returns the last Lines lines of Text, indented for an error message. With "a\nb\nc\n" and 2
// lines, the final newline at offset 5 is stepped over, the search finds the newlines at 3 and
// then 1, and the text from offset 2 on, "b\nc\n", is kept.
std::string Tail(const std::string &Text, size_t Lines) {
  size_t Position = Text.size();
  // The newline that ends the text closes the last line and does not start another; counting it
  // would show one line fewer than asked for.
  if (Position != 0 && Text[Position - 1] == '\n') {
    --Position;
  }
  // Walks back one newline per line wanted. Reaching the start of the text sets Position to 0 and
  // ends the loop, so a text with fewer lines than asked for is returned whole.
  for (size_t Count = 0; Count < Lines && Position != 0; ++Count) {
    size_t Newline = Text.rfind('\n', Position - 1);
    Position = Newline == std::string::npos ? 0 : Newline;
  }
  std::string Result = Text.substr(Position == 0 ? 0 : Position + 1);
  // The probe's hex lines are long: keep each line readable.
  std::string Cut;
  std::istringstream Stream(Result);
  std::string Line;
  while (std::getline(Stream, Line)) {
    // A line over 160 characters is cut there and marked with "...". The cut comes before
    // Printable, so what Printable adds to the line does not count towards the 160.
    Cut += "    " + Printable(Line.size() > 160 ? Line.substr(0, 160) + "..." : Line) + "\n";
  }
  return Cut.empty() ? "    (empty)\n" : Cut;
}

// The stage line on a terminal: "  booting ... 3.2 s", rewritten in place.
class StageDisplay {
public:
  // What is tested is the process's standard error, not the stream passed in, as an ostream cannot
  // tell whether it is a terminal. When standard error goes to a file or a pipe, Show and Clear
  // write nothing.
  explicit StageDisplay(std::ostream &Err) : Err(Err), Enabled(isatty(STDERR_FILENO) != 0) {}
  ~StageDisplay() { Clear(); }

  void Show(const std::string &Stage, double Seconds) {
    if (!Enabled) {
      return;
    }
    std::string Line = StringPrintf("kovdb boot --platform qemu: %s (%.1f s)", Stage.c_str(), Seconds);
    // The carriage return goes back to the start of the line, and spaces cover what is left of a
    // longer previous text: after a line of 70 characters, one of 62 is followed by 8 spaces. The
    // flush is needed because no newline is written.
    Err << "\r" << Line << std::string(Width > Line.size() ? Width - Line.size() : 0, ' ') << std::flush;
    Width = Line.size();
  }
  void Clear() {
    // Width is 0 until something has been shown and again after clearing, so a second call, such
    // as the one from the destructor after Boot has already cleared, writes nothing.
    if (Enabled && Width != 0) {
      Err << "\r" << std::string(Width, ' ') << "\r" << std::flush;
      Width = 0;
    }
  }

private:
  std::ostream &Err;
  bool Enabled;
  size_t Width = 0;
};

// Starts a program with its output (both streams) in OutputPath and its input from /dev/null;
// the child's pid, or -1 (errno set) when it could not be forked. A program that cannot be
// executed exits with 127 after saying why in OutputPath.
pid_t StartProgram(const std::vector<std::string> &Arguments, const fs::path &OutputPath) {
  // From here two processes run the same code. The child goes through the block below and ends in
  // execvp or _exit, so it never returns to the caller; the parent skips the block and gets the
  // pid, or -1.
  pid_t Child = fork();
  if (Child == 0) {
    // O_TRUNC empties the log at each start. Programs run one after the other with the same
    // OutputPath therefore leave just the last one's output, which is what the callers quote when
    // a step fails.
    int Output = open(OutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int Input = open("/dev/null", O_RDONLY);
    if (Output >= 0) {
      dup2(Output, STDOUT_FILENO);
      dup2(Output, STDERR_FILENO);
    }
    if (Input >= 0) {
      dup2(Input, STDIN_FILENO);
    }
    std::vector<char *> Argv;
    for (const std::string &Argument : Arguments) {
      Argv.push_back(const_cast<char *>(Argument.c_str()));
    }
    // execvp finds the end of the argument list by this null pointer. The const_cast above is
    // sound because execvp does not modify the strings, which belong to Arguments and stay alive
    // until the program is replaced.
    Argv.push_back(nullptr);
    execvp(Argv[0], Argv.data());
    // Standard error already points to OutputPath here, so the message lands in the log the caller
    // quotes. It goes through the C stream, which is unbuffered, and so is written before _exit.
    std::fprintf(stderr, "%s: cannot run: %s\n", Argv[0], std::strerror(errno));
    // _exit, not exit: the child holds copies of the parent's stdio buffers and exit handlers, and
    // exit would flush and run them a second time. Callers test for 127 to suggest installing the
    // missing program.
    _exit(127);
  }
  return Child;
}

// Runs a program to its end with its output (both streams) in OutputPath, calling Waiting
// every 100 ms meanwhile; the exit status, or -1 when it could not be started.
int RunProgram(const std::vector<std::string> &Arguments, const fs::path &OutputPath,
               const std::function<void()> &Waiting) {
  pid_t Child = StartProgram(Arguments, OutputPath);
  if (Child < 0) {
    return -1;
  }
  int Status = 0;
  while (true) {
    // WNOHANG makes waitpid return 0 at once while the child runs, which leaves room to redraw the
    // progress line between polls. An interrupted call (EINTR) counts as still running; any other
    // error ends the loop, since there is no child left to wait for.
    pid_t Done = waitpid(Child, &Status, WNOHANG);
    if (Done == Child || (Done < 0 && errno != EINTR)) {
      break;
    }
    Waiting();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Follows the shell's convention for a program ended by a signal: 128 plus the signal number, so
  // SIGKILL (9) gives 137. A normal exit gives its own status, so callers need a single comparison
  // with 0.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + (WIFSIGNALED(Status) ? WTERMSIG(Status) : 0);
}

// The sha256 of the file at Path as sha256sum prints it (64 hex digits), or "" when it cannot
// be computed. The path is passed as an argument, never through a shell.
std::string Sha256Of(const std::string &Path) {
  int Pipe[2];
  if (pipe(Pipe) != 0) {
    return "";
  }
  pid_t Child = fork();
  if (Child == 0) {
    // The pipe's write end becomes standard output, after which both original descriptors are
    // closed. sha256sum then holds a single copy of the write end, and its exit closes the pipe.
    dup2(Pipe[1], STDOUT_FILENO);
    close(Pipe[0]);
    close(Pipe[1]);
    int Null = open("/dev/null", O_RDWR);
    if (Null >= 0) {
      dup2(Null, STDIN_FILENO);
      dup2(Null, STDERR_FILENO);
    }
    execlp("sha256sum", "sha256sum", "--", Path.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // The parent has to drop its own copy of the write end before reading. With it open, read would
  // never see the end of the data if sha256sum wrote fewer than 64 bytes, and the loop below would
  // block.
  close(Pipe[1]);
  char Buffer[64];
  size_t Have = 0;
  // One read may return less than asked for, so the loop collects pieces until the 64 digits are
  // there. sha256sum prints the digest first and the file name after it, so the rest of the line
  // is left unread. A failed fork (-1) skips the loop and gives the empty result.
  while (Child > 0 && Have < sizeof(Buffer)) {
    ssize_t Got = read(Pipe[0], Buffer + Have, sizeof(Buffer) - Have);
    if (Got <= 0) {
      break;
    }
    Have += static_cast<size_t>(Got);
  }
  close(Pipe[0]);
  int Status = 0;
  if (Child > 0) {
    // Reaps the child so that it does not stay behind as a zombie. Its status is not looked at:
    // having read 64 bytes is the test of success.
    waitpid(Child, &Status, 0);
  }
  return Have == sizeof(Buffer) ? std::string(Buffer, Have) : std::string();
}

// The link names the running program itself, so it works however the program was started. The
// error_code overload does not throw; on failure the path is empty, which DefaultFirmwareDirectory
// tests for.
fs::path ExecutablePath() {
  std::error_code Error;
  return fs::read_symlink("/proc/self/exe", Error);
}

// The blob GUIDs of the board, each once, in the order of their first blob.
std::vector<EFI_GUID> DistinctGuids(const BoardDescription &Board) {
  // For blobs stored under A, B, A the result is A, B. The probe's RAW section is written from
  // this list and the counts it reports are checked against it, so both sides must use this
  // function. The search is quadratic, which suits a board's short list.
  std::vector<EFI_GUID> Guids;
  for (const BoardBlob &Blob : Board.Blobs) {
    bool Seen = false;
    for (const EFI_GUID &Guid : Guids) {
      Seen = Seen || GuidEqual(Guid, Blob.Guid);
    }
    if (!Seen) {
      Guids.push_back(Blob.Guid);
    }
  }
  return Guids;
}

const BoardBlob *FirstBlob(const BoardDescription &Board, const EFI_GUID &Guid) {
  for (const BoardBlob &Blob : Board.Blobs) {
    if (GuidEqual(Blob.Guid, Guid)) {
      return &Blob;
    }
  }
  return nullptr;
}

// A PEIM file of ours: depex, TE, optional RAW section, UI name.
bool BuildModuleFile(const EFI_GUID &Name, const fs::path &TePath, const kov::image::Bytes &Depex,
                     const kov::image::Bytes *Raw, const std::string &UiName, const fs::path &Out,
                     std::string *Error) {
  kov::image::Bytes Te;
  std::string Problem;
  if (!kov::image::ReadFileBytes(TePath.string(), Te, Problem)) {
    *Error = Problem;
    return false;
  }
  // The sections are written in the order they are pushed. A null Raw leaves the RAW section out
  // altogether, which differs from passing an empty one.
  std::vector<kov::image::FfsSection> Sections;
  Sections.push_back({kov::image::EFI_SECTION_PEI_DEPEX, Depex, 0});
  Sections.push_back({kov::image::EFI_SECTION_TE, Te, 0});
  if (Raw != nullptr) {
    Sections.push_back({kov::image::EFI_SECTION_RAW, *Raw, 0});
  }
  Sections.push_back({kov::image::EFI_SECTION_USER_INTERFACE,
                      kov::image::UserInterfaceString(UiName), 0});
  kov::image::Bytes File;
  if (!kov::image::BuildFfsFile(Name, kov::image::EFI_FV_FILETYPE_PEIM,
                                kov::image::FFS_ATTRIB_CHECKSUM, Sections, File, Problem) ||
      !WriteOutputFile(Out.string(), File, &Problem)) {
    *Error = Out.string() + ": " + Problem;
    return false;
  }
  return true;
}

// One boot, from the files it needs to its report. It keeps references to the board, the options
// and the error stream, so those must outlive it. The methods share their results through the
// fields: Prepare sets the paths and the build, Boot the logs and times, Evaluate the parsed
// report and the checks.
class QemuRun {
public:
  QemuRun(const BoardDescription &Board, const QemuBootOptions &Options, std::ostream &Err)
      : Board(Board), Options(Options), Err(Err), Stage(Err) {}

  // Removes the working folder just when Prepare made it. A folder the user named is left alone,
  // and so is everything when Prepare failed before it created one. Errors are dropped, as a
  // destructor has nobody to report them to.
  ~QemuRun() {
    if (Scratch) {
      std::error_code Ignored;
      fs::remove_all(Work, Ignored);
    }
  }

  // Every file and program the boot needs; false with Error set (exit 2).
  bool Prepare(std::string *Error) {
    // Firmware and Build must be set before the first call of NeedFiles, which compares paths with
    // the one and reads the package name from the other for its hints.
    Firmware = Options.FirmwareDirectory.empty() ? DefaultFirmwareDirectory()
                                                 : fs::path(Options.FirmwareDirectory);
    Build = &BuildOf(Options.Firmware);
    CodeImage = Options.CodeImage.empty() ? Build->CodeImage : Options.CodeImage;
    if (!NeedFiles({fs::path(CodeImage), Firmware / DATABASE_FFS, Firmware / PROBE_TE,
                    Firmware / SHIM_TE},
                   Error) ||
        !ReadableImage(CodeImage, Error)) {
      return false;
    }
    // Comes after ReadableImage, because sha256sum would read a FIFO or an endless device without
    // stopping. An empty result means the digest could not be computed: the build is then not
    // switched and no note about an unfamiliar image is written.
    Sha256 = Sha256Of(CodeImage);
    // A code image given by name alone boots as the build whose image it is.
    if (!Options.FirmwareGiven && !Options.CodeImage.empty() &&
        Sha256 == BuildOf(QemuFirmware::X64).Sha256) {
      // Has to happen before the lines below, because the default variable store, the application,
      // the QEMU program and the memory size come from Build. A later switch would pair X64 code
      // with the files of the IA-32 build.
      Build = &BuildOf(QemuFirmware::X64);
    }
    VarsImage = Options.VarsImage.empty() ? Build->VarsImage : Options.VarsImage;
    if (!NeedFiles({fs::path(VarsImage)}, Error) || !ReadableImage(VarsImage, Error)) {
      return false;
    }
    // The application is asked for just when the boot goes that far, so a PEI boot works in a
    // firmware folder without it.
    if (Options.Phase == QemuPhase::Application &&
        !NeedFiles({Firmware / Build->Application}, Error)) {
      return false;
    }
    // An unfamiliar image draws a note, not an error, and the boot goes on. Build has been settled
    // by now, so the digest quoted is that of the build really used.
    if (!Sha256.empty() && Sha256 != Build->Sha256) {
      Err << "kovdb boot: note: " << CodeImage << " has sha256 " << Sha256
          << "; the OVMF image this tool was checked on (" << Build->Name << ") has sha256 "
          << Build->Sha256
          << ". Its layout is read from the image itself, so it may still boot; figures and "
             "addresses may differ.\n";
    }
    std::error_code Problem;
    if (Options.KeepDirectory.empty()) {
      // mkdtemp writes the generated name over the six X characters, so this must be a writable
      // array and not a pointer to a literal. The folder is created with access for its owner
      // alone.
      char Template[] = "/tmp/kovdb-qemu-XXXXXX";
      if (mkdtemp(Template) == nullptr) {
        *Error = std::string("cannot make a scratch folder in /tmp: ") + std::strerror(errno);
        return false;
      }
      Work = Template;
      Scratch = true;
    } else {
      Work = Options.KeepDirectory;
      fs::create_directories(Work, Problem);
      // The error code is tested, not the return value: create_directories also returns false when
      // the folder already exists, which is the normal case when a folder is used again.
      if (Problem) {
        *Error = Work.string() + ": " + Problem.message();
        return false;
      }
    }
    // A folder given relative to the current one becomes absolute, so the paths handed to the
    // tools and printed in the report hold wherever they are used later.
    Work = fs::absolute(Work);
    return true;
  }

  // False with Error naming the first of Files that does not exist.
  bool NeedFiles(const std::vector<fs::path> &Files, std::string *Error) const {
    for (const fs::path &Needed : Files) {
      // The hint depends on where the file was expected: one directly in the firmware folder has
      // to be built, one under /usr/share/OVMF comes from the build's Debian package, and
      // elsewhere there is no advice. rfind with position 0 looks at the start of the path alone,
      // so it is a prefix test.
      if (!fs::exists(Needed)) {
        *Error = Needed.string() + " does not exist" +
                 (Needed.parent_path() == Firmware ? " (build the firmware first: make firmware)"
                  : Needed.string().rfind("/usr/share/OVMF", 0) == 0
                      ? std::string(" (install ") + Build->Package + ": scripts/install-deps.sh)"
                      : std::string());
        return false;
      }
    }
    return true;
  }

  // An image must be a regular file of a firmware image's size before anything reads or copies
  // it: a device or a FIFO would never end.
  static bool ReadableImage(const std::string &Image, std::string *Error) {
    // The bytes are read for the test and then dropped. The image is opened again by name later,
    // by sha256sum and kovdb insert or by the copy of the variable store.
    std::vector<uint8_t> Bytes;
    std::string Why;
    if (!ReadInputFile(Image, InputKind::FirmwareImage, &Bytes, &Why)) {
      *Error = Printable(Image) + ": cannot read the firmware image: " + Why;
      return false;
    }
    return true;
  }

  // The FAT disk with the application as the removable-media boot program, made with
  // dosfstools and mtools (no root, no loop mount).
  bool BuildDisk(const std::function<void()> &Waiting, std::string *Error) {
    const std::string Disk = (Work / "disk.img").string();
    std::error_code Ignored;
    // mkfs.fat with -C creates the image file itself, so one left by an earlier run in the same
    // folder has to go first. There being nothing to remove is no error.
    fs::remove(Work / "disk.img", Ignored);
    // Each step works on the result of the one before: the file system, then the two nested
    // folders with the outer one first, then the application under the name the boot manager looks
    // for. The loop stops at the first failure, whose output is what disk.log then holds.
    const std::vector<std::vector<std::string>> Steps = {
        {"mkfs.fat", "-C", Disk, DISK_KIB},
        {"mmd", "-i", Disk, "::/EFI", "::/EFI/BOOT"},
        {"mcopy", "-i", Disk, (Firmware / Build->Application).string(), Build->BootFile}};
    for (const std::vector<std::string> &Step : Steps) {
      const int Status = RunProgram(Step, Work / "disk.log", Waiting);
      if (Status != 0) {
        *Error = Step[0] + " failed (exit " + std::to_string(Status) + ")" +
                 (Status == 127 ? " (install dosfstools and mtools: scripts/install-deps.sh)"
                                : "") +
                 ":\n" + Tail(ReadText(Work / "disk.log"), LOG_TAIL_LINES);
        return false;
      }
    }
    return true;
  }

  // The firmware image: our modules into the OVMF code image with kovdb insert.
  bool BuildImage(std::string *Error) {
    // Builds the inputs before their users: the probe and shim files, then the board module, then
    // the image that combines them, then the disk and the variable store. A failure at any step
    // returns with Error set, and nothing is booted.
    Clock::time_point Start = Clock::now();
    Stage.Show("building the image", 0);
    std::string Problem;
    kov::image::Bytes Raw;
    std::vector<EFI_GUID> Guids = DistinctGuids(Board);
    // The probe's RAW section: the GUID count, the blob count, the GUIDs.
    for (uint32_t Count : {static_cast<uint32_t>(Guids.size()), static_cast<uint32_t>(Board.Blobs.size())}) {
      // Writes each count as four bytes, lowest first, whatever the host's byte order. Three blobs
      // under two GUIDs give 02 00 00 00 03 00 00 00, followed by the two GUIDs of 16 bytes, 40
      // bytes in all.
      for (unsigned Byte = 0; Byte < 4; ++Byte) {
        Raw.push_back(static_cast<uint8_t>(Count >> (8 * Byte)));
      }
    }
    for (const EFI_GUID &Guid : Guids) {
      // The GUIDs are copied as they lie in memory, so the section has the layout of EFI_GUID on
      // the host, which is the firmware's own on a little-endian machine.
      const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(&Guid);
      Raw.insert(Raw.end(), Bytes, Bytes + sizeof(EFI_GUID));
    }
    if (!BuildModuleFile(PLATFORM_PROBE_FILE_GUID, Firmware / PROBE_TE, kov::image::PeiDepexTrue(), &Raw,
                         "KovPlatformProbe", Work / "probe.ffs", Error)) {
      return false;
    }
    // With the timer dead the shim only observes: it reports that port 0x508 reads a timer
    // that never moves, so the report shows the dead timer rather than assuming it. Keeping its
    // file also keeps the image's layout the same in both boots.
    kov::image::Bytes Mode = {Options.TimerLive ? PM_TIMER_SHIM_MOVE : PM_TIMER_SHIM_OBSERVE};
    // A family identified by a CMOS byte: the shim leaves the board ID's raw value there
    // before the board module reads it (QEMU's RTC takes no option that sets a byte).
    if (Options.Family != nullptr && Options.Family->Identify.Source == IdSource::Cmos) {
      // The shim's RAW section then has three bytes: the mode, the CMOS offset and the value.
      // Without a CMOS family it is the mode byte alone. Offsets that QemuPresentsBoardId accepts,
      // 0xE to 0x7F, fit the one byte written here.
      const IdentifyDescription &Identify = Options.Family->Identify;
      Mode.push_back(static_cast<uint8_t>(Identify.Address));
      Mode.push_back(static_cast<uint8_t>(Identify.PresentedRaw(Options.BoardId)));
    }
    if (!BuildModuleFile(PM_TIMER_SHIM_FILE_GUID, Firmware / SHIM_TE, kov::image::PeiDepexTrue(),
                         &Mode, "KovPmTimerShim", Work / "shim.ffs", Error)) {
      return false;
    }
    // The board module and the image are made by running this same executable with its board and
    // insert commands, so what is booted is what a user would get from those commands. Their
    // output goes to a log that is quoted on failure.
    std::string Self = ExecutablePath().string();
    auto Waiting = [&] { Stage.Show("building the image", SecondsSince(Start)); };
    int Status = 0;
    // Without the board module there is no board file, and the insertion below must leave out its
    // name under the same condition.
    if (!Options.NoBoard) {
      Status = RunProgram({Self, "board", Board.Path, "-o", (Work / "board.ffs").string()},
                          Work / "board.log", Waiting);
      if (Status != 0) {
        *Error = "kovdb board " + Board.Path + " failed (exit " + std::to_string(Status) +
                 "):\n" + Tail(ReadText(Work / "board.log"), LOG_TAIL_LINES);
        return false;
      }
    }
    // Apriori order: the shim moves the timer before the database calibrates at its entry;
    // the probe registers its first End of PEI callback before the database registers its
    // own; the board needs the database.
    std::vector<std::string> Insert = {Self, "insert", CodeImage, (Work / "shim.ffs").string()};
    Insert.push_back((Work / "probe.ffs").string());
    Insert.push_back((Firmware / DATABASE_FFS).string());
    if (!Options.NoBoard) {
      Insert.push_back((Work / "board.ffs").string());
    }
    Insert.insert(Insert.end(), {"-o", (Work / "image.fd").string(), "--apriori"});
    Status = RunProgram(Insert, Work / "insert.log", Waiting);
    if (Status != 0) {
      *Error = "kovdb insert failed (exit " + std::to_string(Status) + "):\n" +
               Tail(ReadText(Work / "insert.log"), LOG_TAIL_LINES);
      return false;
    }
    // The disk is made last among the parts that run tools, and just for the application phase;
    // Boot attaches it to QEMU under the same condition.
    if (Options.Phase == QemuPhase::Application && !BuildDisk(Waiting, Error)) {
      return false;
    }
    BuildSeconds = SecondsSince(Start);
    std::error_code Copy;
    // QEMU gets the variable store writable, so the boot works on a copy and the installed file
    // stays as it was. Overwriting a copy from an earlier run makes each boot start from the same
    // variables.
    fs::copy_file(VarsImage, Work / "vars.fd", fs::copy_options::overwrite_existing, Copy);
    if (!Copy) {
      // The copy can inherit a read-only mode from the installed file, and QEMU could not open it
      // for writing then. The same error code serves both calls, so the test below covers the copy
      // and the change of mode.
      fs::permissions(Work / "vars.fd", fs::perms::owner_write, fs::perm_options::add, Copy);
    }
    if (Copy) {
      *Error = (Work / "vars.fd").string() + ": " + Copy.message();
      return false;
    }
    return true;
  }

  // Boots the image until the last line awaited (the probe's, or the application's), the end
  // of QEMU, or the bound.
  void Boot() {
    std::error_code Ignored;
    // In a kept folder the logs of an earlier boot may still be there. An old debug log holds the
    // awaited last line and would end the wait below at once, with old results.
    fs::remove(Work / "debug.log", Ignored);
    fs::remove(Work / "serial.log", Ignored);
    const bool ToApplication = Options.Phase == QemuPhase::Application;
    const char *Awaited = ToApplication ? "the application's last line" : "the probe's last line";
    // The code image is flash unit 0, read-only, and the variable copy unit 1; the secure property
    // limits writes to the flash to code running in SMM. The debug console at port 0x402 is the
    // file polled below, and -no-reboot turns a reset of the machine into an exit of QEMU, which
    // the loop notices.
    std::vector<std::string> Arguments = {
        Build->Qemu, "-machine", "q35,smm=on,accel=tcg", "-m", Build->MemoryMiB, "-nographic",
        "-no-reboot", "-net", "none", "-monitor", "none",
        "-global", "driver=cfi.pflash01,property=secure,value=on",
        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + (Work / "image.fd").string(),
        "-drive", "if=pflash,format=raw,unit=1,file=" + (Work / "vars.fd").string(),
        "-debugcon", "file:" + (Work / "debug.log").string(),
        "-global", "isa-debugcon.iobase=0x402",
        "-serial", "file:" + (Work / "serial.log").string()};
    // How the board ID reaches the firmware depends on the family's source. For fw_cfg the ID
    // itself is passed as a decimal string, while an I/O port returns the raw value. A CMOS source
    // needs no argument, as the shim's file carries the byte, and a fixed ID needs none either.
    if (Options.Family != nullptr) {
      const IdentifyDescription &Identify = Options.Family->Identify;
      const uint32_t Raw = Identify.PresentedRaw(Options.BoardId);
      if (Identify.Source == IdSource::FwCfg) {
        Arguments.insert(Arguments.end(), {"-fw_cfg", "name=" + Identify.FwCfgFile + ",string=" +
                                                          std::to_string(Options.BoardId)});
      } else if (Identify.Source == IdSource::Io) {
        // The device's properties override the -global that places the probe's debugcon.
        Arguments.insert(Arguments.end(), {"-chardev", "null,id=kovboardid", "-device",
                                           "isa-debugcon,chardev=kovboardid,iobase=" +
                                               Hex(Identify.Address) + ",readback=" + Hex(Raw)});
      }
    }
    if (ToApplication) {
      Arguments.insert(Arguments.end(),
                       {"-drive", "file=" + (Work / "disk.img").string() + ",format=raw,media=disk"});
    }
    // Kept for the failure message. The arguments are joined with spaces and not quoted, so this
    // is for reading and not for splitting again.
    QemuCommand.clear();
    for (const std::string &Argument : Arguments) {
      QemuCommand += (QemuCommand.empty() ? "" : " ") + Argument;
    }
    Clock::time_point Start = Clock::now();
    pid_t Child = StartProgram(Arguments, Work / "qemu.log");
    if (Child < 0) {
      Failure = std::string("QEMU did not start: fork: ") + std::strerror(errno);
      // The return also keeps the kill at the end of this function from running with a pid of -1,
      // which would signal every process the user may signal.
      return;
    }
    bool Exited = false;
    int Status = 0;
    // The probe's report ends earlier in the boot than the application's. Which of them finishes
    // the wait depends on the phase, while the time of the probe's last line is noted in both.
    auto Reached = [&](const std::string &Text) {
      return ToApplication ? AppLogEnded(Text) : ProbeLogEnded(Text);
    };
    while (true) {
      // The whole log is read again in each round, and both tests look for a whole last line, so a
      // line QEMU has half written is not taken for the end.
      Log = ReadText(Work / "debug.log");
      double Seconds = SecondsSince(Start);
      // Zero stands for "not seen yet", so the time is taken in the first round that finds the
      // line and is not moved by later ones.
      if (ProbeSeconds == 0 && ProbeLogEnded(Log)) {
        ProbeSeconds = Seconds;
      }
      if (Reached(Log)) {
        BootSeconds = Seconds;
        break;
      }
      if (waitpid(Child, &Status, WNOHANG) == Child) {
        Exited = true;
        // QEMU may write its last lines and exit between the read above and waitpid, so the log is
        // read once more before the exit is called a failure. This is the usual case for the
        // application, which shuts the platform down right after its last line.
        Log = ReadText(Work / "debug.log");
        if (Reached(Log)) {
          BootSeconds = Seconds;
          break;
        }
        // The text of the inner StringPrintf lives until the end of this whole statement, so its
        // c_str() is still valid when the outer call reads it. Moving it to a pointer declared
        // beforehand would leave that pointer dangling.
        Failure = StringPrintf("QEMU %s after %.1f s, before %s",
                               WIFEXITED(Status) ? StringPrintf("exited with status %d",
                                                                WEXITSTATUS(Status)).c_str()
                                                 : "was stopped by a signal",
                               Seconds, Awaited);
        // StartProgram's child exits with 127 when execvp fails, so this status means that there
        // was no QEMU to run. The more general message above is replaced.
        if (WIFEXITED(Status) && WEXITSTATUS(Status) == 127) {
          Failure = "QEMU did not start (" + std::string(Build->Qemu) +
                    "; install qemu-system-x86: scripts/install-deps.sh)";
        }
        WaitedSeconds = Seconds;
        break;
      }
      // Tested after the log and the exit, so a report that completes in the last round still
      // counts. The process is alive at this point, and the code after the loop stops it.
      if (Seconds > Options.TimeoutSeconds) {
        Failure = StringPrintf("the boot did not reach %s within %.0f s", Awaited,
                               Options.TimeoutSeconds);
        WaitedSeconds = Seconds;
        break;
      }
      // The stage shown is read from the log: no line of ours yet means QEMU or early firmware is
      // still at work, then the probe's report is under way, and once that has ended the
      // application is awaited.
      Stage.Show(Log.find(PROBE_LINE_PREFIX) == std::string::npos ? "booting QEMU"
                 : ProbeSeconds == 0                              ? "waiting for the probe"
                                                                  : "waiting for the application",
                 Seconds);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // A process that waitpid has already reaped must not be signalled, as its pid may belong to
    // another process by now. Otherwise QEMU is still running, either because the awaited line
    // came or because time ran out.
    if (!Exited) {
      kill(Child, SIGTERM);
      // Blocks until QEMU is gone and retries when a signal interrupts the wait. The logs are read
      // after this, so QEMU can add nothing to them later.
      while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
      }
    }
    Stage.Clear();
    Serial = ReadText(Work / "serial.log");
    QemuOutput = ReadText(Work / "qemu.log");
  }

  // An empty Failure is the mark of success, so each way out of Boot that did not reach the
  // awaited line has to set it.
  bool BootFailed() const { return !Failure.empty(); }

  // The checks of a debug log read elsewhere.
  ProbeLogJudgement Judge(const std::string &DebugLog) {
    // Stands in for Prepare and Boot: Evaluate needs just the build, for what is expected of the
    // application, and the log. No file is read or made, and since Scratch stays false the
    // destructor removes nothing.
    Build = &BuildOf(Options.Firmware);
    Log = DebugLog;
    Evaluate();
    return {Checks, Passed(), Verdict};
  }

  std::string FailureText() const {
    // The tails of the logs are put into the message itself because a scratch folder is gone once
    // this object is destroyed. The caller has to take the text before that.
    std::string Text = "kovdb boot --platform qemu: " + Failure + "\n";
    Text += StringPrintf("  waited %.1f s; the image was built in %.1f s in %s\n", WaitedSeconds,
                         BuildSeconds,
                         Scratch ? "a scratch folder (removed: --keep DIR keeps the image and logs)"
                                 : Work.string().c_str());
    Text += "  QEMU: " + QemuCommand + "\n";
    if (!QemuOutput.empty()) {
      Text += "  QEMU's own output (last lines):\n" + Tail(QemuOutput, LOG_TAIL_LINES);
    }
    Text += "  debug log (port 0x402), last lines:\n" + Tail(Log, LOG_TAIL_LINES);
    Text += "  serial log, last lines:\n" + Tail(Serial, LOG_TAIL_LINES);
    return Text;
  }

  void Evaluate() {
    // Turns the debug log into checks. The parsed report comes first, then the HOB list from its
    // bytes; the checks that follow read those and are added in the order in which the report
    // shows them. A later check does not depend on an earlier one having passed, so one run can
    // show several failures.
    Probe = ParseProbeLog(Log);
    if (Probe.HasHobs) {
      // The bytes were captured at HobBase in the guest's memory. The decoder gets that address
      // along with them, as the list on the host lies somewhere else.
      DecodeResult Decoded = DecodeHobList(Probe.HobBytes.data(), Probe.HobBytes.size(), Probe.HobBase);
      if (Decoded.List) {
        List = std::move(Decoded.List);
      } else {
        DecodeError = Decoded.Error;
      }
      // The list is read twice: above by the host's decoder and here by the reader the firmware
      // code shares. ReaderStatus and View hold the second result, and CheckDatabase judges the
      // database by it.
      ReaderStatus = FindDatabaseBlock(Probe.HobBytes.data(), Probe.HobBytes.size(), &View);
    }
    Checks.clear();
    AddCheck("the probe's report is well formed", Probe.Problems.empty(),
             Probe.Problems.empty() ? "" : Probe.Problems.front());

    // Every module ran: the shim said so, the database's PPI was there, the board's SKU was
    // there, and the probe reported.
    std::vector<std::string> Missing;
    // Each part is recognised by a trace it leaves, and those absent are gathered, so that one
    // check names them together instead of stopping at the first.
    if (!Probe.Shim) {
      Missing.push_back("the PM timer shim");
    }
    // A board without blobs gives the probe no "before" point; its "after" point tells.
    const ProbePoint &Seen = Probe.Before.Present ? Probe.Before : Probe.After;
    if (!Seen.Present || Seen.LocateStatus != EFI_SUCCESS) {
      Missing.push_back("the database (no PPI found by the probe)");
    }
    if (Options.NoBoard) {
      // Without the board module nothing is stored, and nothing is expected.
    } else if (ExpectNothing()) {
      // A family board whose ID selects no SKU stores nothing: its identification HOB is the
      // trace the board module leaves.
      if (!List || List->Identities.empty()) {
        // An undecodable HOB list counts as a missing trace too, since there is then nothing to
        // show that the module ran.
        Missing.push_back("the board module (no identification HOB; no SKU is expected)");
      }
    } else if (!Seen.HasSku || Seen.SkuStatus != EFI_SUCCESS) {
      Missing.push_back("the board module (no SKU found by the probe)");
    }
    if (!Probe.Begun) {
      Missing.push_back("the probe");
    }
    std::string MissingText;
    for (const std::string &Module : Missing) {
      MissingText += (MissingText.empty() ? "" : "; ") + Module;
    }
    AddCheck("every module of ours was dispatched", Missing.empty(), "missing: " + MissingText);
    // The mask 0xFF80 drops the low seven bits of the register, which do not belong to the base
    // address; the lowest reads as 1 for an I/O range. A reading of 0x501 gives 0x500, and the
    // timer, 8 bytes above the base, is then at port 0x508.
    if (Options.TimerLive) {
      AddCheck("the shim moved the PM base to 0x500",
               Probe.Shim && Probe.ShimMoved && (Probe.ShimPmBase & 0xFF80) == 0x500,
               "PM base register reads " + Hex(Probe.ShimPmBase, 8));
    } else {
      // A timer that never moves reads all ones where nothing decodes the port.
      AddCheck("the PM timer is not at port 0x508 (the shim only observed)",
               Probe.Shim && !Probe.ShimMoved && (Probe.ShimPmBase & 0xFF80) != 0x500,
               "PM base register reads " + Hex(Probe.ShimPmBase, 8) + ", port 0x508 " +
                   Hex(Probe.ShimTimer, 8));
    }
    // HasEntry is part of the condition because both fields start as 0: without an entry line they
    // would compare equal and the check would pass with nothing reported.
    AddCheck("the services pointer is kept 4 bytes below the IDT",
             Probe.HasEntry && Probe.BelowIdt == Probe.Services,
             StringPrintf("IDT base %s, the 4 bytes below hold %s, the entry point got %s",
                          Hex(Probe.IdtBase, 8).c_str(), Hex(Probe.BelowIdt, 8).c_str(),
                          Hex(Probe.Services, 8).c_str()));
    // The list is computed again by the function that filled the probe's RAW section, so a
    // different count means that the probe did not get or did not read the section as written.
    std::vector<EFI_GUID> Guids = DistinctGuids(Board);
    AddCheck("the probe read its list of blob GUIDs",
             Probe.HasGuids && Probe.GuidsStatus == EFI_SUCCESS && Probe.GuidCount == Guids.size(),
             StringPrintf("status %s, %u GUIDs (the board has %zu)", StatusName(Probe.GuidsStatus).c_str(),
                          Probe.GuidCount, Guids.size()));
    // For a board without blobs the probe has no reading from before permanent memory, and
    // CheckPoint would report a failure where nothing is wrong.
    if (!Board.Blobs.empty()) {
      CheckPoint(Probe.Before, "before permanent memory");
    }
    AddCheck("the probe was notified of permanent memory", Probe.After.Present,
             "no reading after the memory-discovered notification");
    if (Probe.After.Present) {
      // For a board without blobs there is no earlier address: Before.Ppi is then 0, and the
      // comparison merely asks for a non-zero address now.
      bool Moved = (Board.Blobs.empty() || Probe.Before.Present) && Probe.After.Ppi != Probe.Before.Ppi &&
                   Probe.After.LocateStatus == EFI_SUCCESS;
      std::string Where;
      // Temporary RAM moves by one distance: the database's instance and the probe's own pool
      // state, both allocated there, move together.
      if (Probe.Before.Present) {
        // The subtraction is unsigned, so a move to a lower address wraps and still compares
        // correctly. If the PPI goes from 0x00820100 to 0x0E820100 and the pool state from
        // 0x00820400 to 0x0E820400, both distances are 0x0E000000 and the check holds.
        uint32_t PpiDistance = Probe.After.Ppi - Probe.Before.Ppi;
        uint32_t StateDistance = Probe.After.State - Probe.Before.State;
        Moved = Moved && PpiDistance == StateDistance;
        Where += StringPrintf(" (by %s; the probe's pool state by %s)", Hex(PpiDistance, 8).c_str(),
                              Hex(StateDistance, 8).c_str());
      }
      // A second condition, added when the decoded list has its PHIT: the new address must lie
      // within the memory it describes, the top itself excluded. Without a PHIT the check rests on
      // the distances alone.
      if (List && List->Phit) {
        Moved = Moved && Probe.After.Ppi >= List->Phit->MemoryBottom &&
                Probe.After.Ppi < List->Phit->MemoryTop;
        Where += ", PHIT memory " + Hex(List->Phit->MemoryBottom, 8) + ".." + Hex(List->Phit->MemoryTop, 8);
      }
      AddCheck("the database PPI moved with temporary RAM into permanent memory", Moved,
               Hex(Probe.Before.Ppi, 8) + " -> " + Hex(Probe.After.Ppi, 8) + Where);
      // With the board module left out, an error from GetSkuInfo is the right answer. HasSku is
      // still needed, so that a probe that never asked does not pass.
      if (Options.NoBoard) {
        AddCheck("without the board module there is no SKU",
                 Probe.After.HasSku && EFI_ERROR(Probe.After.SkuStatus), SkuText(Probe.After));
      } else {
        CheckPoint(Probe.After, "after permanent memory");
      }
    }
    // The detail tells two failures apart: with no callback recorded the boot did not reach End of
    // PEI as the probe sees it, whereas a recorded one means that the report broke off afterwards.
    AddCheck("End of PEI reached and the HOB list reported", Probe.Ended && Probe.HasHobs,
             Probe.EndOfPeiCalls.empty() ? "the probe's End of PEI callback never ran"
                                         : "the report stops before the HOB list's end");
    if (Probe.HasHobs) {
      AddCheck("the HOB list decodes", List.has_value(), DecodeError);
    }
    if (List) {
      // Copied out of the list because the identity check, the summary and both reports use them.
      // A list with none leaves Identities empty.
      for (const DecodedIdentity &Entry : List->Identities) {
        Identities.push_back(Entry.Identity);
      }
    }
    // Without a decoded list this check is left out; the checks above have already failed for that
    // reason.
    if (Options.Family != nullptr && List) {
      Checks.push_back(IdentityCheck(*Options.Family, Options.BoardId, Identities));
    }
    // CheckDatabase also sets Verdict, the sentence shown with the result. The application's
    // checks come last, as they compare the later phase with the End of PEI data.
    CheckDatabase();
    CheckPerformance();
    if (Options.Phase == QemuPhase::Application) {
      CheckApplication();
    }
  }

  void Summarize(BootSummary *Summary) const {
    // One identification HOB is what a family boot should give. With none or several there is no
    // single choice to show, so a dash is set and Reason is left as it was.
    if (Identities.size() == 1) {
      Summary->Chosen = IdentityChosenText(Identities.front());
      Summary->Reason = BoardIdentityReasonName(Identities.front().Reason);
    } else {
      Summary->Chosen = "-";
    }
    Summary->Failed = FailedChecks(Checks);
  }

  bool Passed() const { return AllPassed(Checks); }

  bool Save(std::string *Error) const {
    // No path means that nothing was asked for, which counts as success. A path given without a
    // HOB list to write is an error, so the caller does not take an absent file for a saved one.
    if (Options.SavePath.empty()) {
      return true;
    }
    if (!Probe.HasHobs) {
      *Error = Options.SavePath + ": no HOB list to save (the probe did not report one)";
      return false;
    }
    std::string Problem;
    if (!WriteOutputFile(Options.SavePath, EncodeSavedHobList(Probe.HobBytes, Probe.HobBase),
                         &Problem)) {
      *Error = Printable(Options.SavePath) + ": cannot save the HOB list: " + Problem;
      return false;
    }
    return true;
  }

  // These three read what the earlier steps left and run no check themselves. The pass or fail
  // they show comes from the same Checks, so the text and the JSON cannot disagree on it.
  std::string Text() const;
  std::string ApplicationText() const;
  Json Document() const;

private:
  static fs::path DefaultFirmwareDirectory() {
    // Looks for the firmware beside the program's own build tree: an executable in build/host/bin
    // leads to build/firmware. The database module's presence decides whether that folder is the
    // right one. An unknown executable path is empty and goes straight to the source tree's build
    // folder.
    fs::path Folder = ExecutablePath().parent_path();
    fs::path Beside = Folder / "../../firmware";
    if (!Folder.empty() && fs::exists(Beside / DATABASE_FFS)) {
      return Beside.lexically_normal();
    }
    return fs::path(KOV_SOURCE_DIR) / "build/firmware";
  }

  void AddCheck(const std::string &Name, bool Passed, const std::string &Detail) {
    // Callers build Detail whether or not the check passed, so the text must make sense to compute
    // in both cases, as with "missing: " followed by nothing.
    Checks.push_back(Check{Name, Passed, Detail});
  }

  // No SKU holds the board ID and there is no fallback: the loader stores nothing.
  bool ExpectNothing() const {
    return Options.Family != nullptr && !Options.Family->ChosenSku(Options.BoardId);
  }

  bool SkuSame(const ProbePoint &Point) const {
    // When no SKU is expected, the right reading is an error from GetSkuInfo. It must have been
    // read, though: a point without a SKU line does not pass.
    if (ExpectNothing()) {
      return Point.HasSku && Point.SkuStatus != EFI_SUCCESS;
    }
    // A board without a GUID or a name is expected to read back a zeroed GUID and an empty name. A
    // long name is compared after cutting it to SKU_NAME_SIZE - 1 characters, which leaves room
    // for the terminator.
    return Point.HasSku && Point.SkuStatus == EFI_SUCCESS && Point.SkuValue == Board.SkuValue &&
           GuidEqual(Point.SkuGuid, Board.SkuGuid.value_or(EFI_GUID{})) &&
           Point.SkuName == Board.SkuName.value_or("").substr(0, SKU_NAME_SIZE - 1);
  }

  // The reading of one blob GUID through the size protocol: a probe with no room reports the
  // size with EFI_NOT_FOUND, the read with that room returns the first blob stored under it.
  bool BlobSame(const ProbeBlobReading &Reading) const {
    // A GUID the board does not have gives null and so counts as wrong. The size is compared with
    // the board's blob, not with what the probe claimed for its second read, and Data is tested
    // before it is dereferenced.
    const BoardBlob *Blob = FirstBlob(Board, Reading.Guid);
    return Blob != nullptr && Reading.ProbeStatus == EFI_NOT_FOUND &&
           Reading.ProbedSize == Blob->Bytes.size() && Reading.ReadStatus == EFI_SUCCESS &&
           Reading.Data && *Reading.Data == Blob->Bytes;
  }

  void CheckPoint(const ProbePoint &Point, const std::string &When) {
    AddCheck("GetSkuInfo reads the SKU back " + When, SkuSame(Point), SkuText(Point));
    size_t Same = 0;
    std::string Wrong;
    for (const ProbeBlobReading &Reading : Point.Blobs) {
      if (BlobSame(Reading)) {
        ++Same;
      } else if (Wrong.empty()) {
        Wrong = "; first wrong: " + GuidToString(Reading.Guid) + " " + ReadingText(Reading);
      }
    }
    // Both counts have to match. With two GUIDs, readings of A, B and A again would give three
    // equal ones and fail, as would A and B followed by a wrong third. A board without blobs
    // expects none and passes with none.
    size_t Expected = DistinctGuids(Board).size();
    AddCheck("every blob reads back " + When + " (size protocol, byte for byte)",
             Same == Expected && Point.Blobs.size() == Expected,
             StringPrintf("%zu of %zu blob GUIDs read back the same", Same, Expected) + Wrong);
  }

  void CheckDatabase() {
    if (!Probe.HasHobs) {
      return;
    }
    // A database without blobs publishes no HOB, so for an empty board EFI_NOT_FOUND is the
    // success. Why names the reason that applies: no board module, an ID that selects no SKU, or a
    // board that just has no blobs.
    if (Board.Blobs.empty()) {
      const char *Why = Options.NoBoard ? "the board module" : ExpectNothing() ? "a SKU" : "blobs";
      AddCheck(std::string("nothing is published without ") + Why, ReaderStatus == EFI_NOT_FOUND,
               StatusName(ReaderStatus));
      Verdict = ReaderStatus == EFI_NOT_FOUND
                    ? std::string("no database HOB, as expected without ") + Why
                    : "a database HOB where none was expected";
      return;
    }
    // Two different failures end here. Not found means that nothing was published; any other
    // status means that a block is there but the reader rejects it. Its contents are not compared
    // in either case.
    if (ReaderStatus != EFI_SUCCESS) {
      Verdict = ReaderStatus == EFI_NOT_FOUND ? "no database HOB was published (EFI_NOT_FOUND)"
                                              : "the database HOB does NOT validate (" +
                                                    StatusName(ReaderStatus) + ")";
      AddCheck("the database HOB is published and validates", false, Verdict);
      return;
    }
    std::vector<std::string> Problems = BoardProblems(View);
    // The reader's view describes a single block, so a surplus HOB would not show in the
    // comparison above. The host's decoder lists the database HOBs, and exactly one is expected.
    if (List && List->Databases.size() != 1) {
      Problems.push_back(StringPrintf("%zu database HOBs", List->Databases.size()));
    }
    if (Problems.empty()) {
      Verdict = StringPrintf("the database HOB validates (EFI_SUCCESS) and holds the SKU and all "
                             "%u blobs, in order, byte for byte",
                             View.ItemCount);
    } else {
      Verdict = "the database HOB validates but does NOT match the board:";
      for (const std::string &Problem : Problems) {
        Verdict += " " + Problem + ";";
      }
      // Each problem was added with a semicolon after it; this takes off the last one. Problems is
      // not empty here, so the character removed is that semicolon.
      Verdict.pop_back();
    }
    AddCheck("the database HOB holds the board", Problems.empty(), Verdict);
  }

  // How a validated block differs from the board: SKU, item count, each item's GUID and bytes.
  std::vector<std::string> BoardProblems(const DATABASE_BLOCK_VIEW &View) const {
    // Used for the block at End of PEI and again for the one the application found. It reads on
    // after a difference, so the result lists what is wrong and not just the first thing; an empty
    // list means that the block matches.
    std::vector<std::string> Problems;
    if (View.SkuValue != Board.SkuValue) {
      Problems.push_back("SKU value " + Hex(View.SkuValue, 8));
    }
    if (!GuidEqual(View.SkuGuid, Board.SkuGuid.value_or(EFI_GUID{}))) {
      Problems.push_back("SKU GUID " + GuidToString(View.SkuGuid));
    }
    if (std::string(View.SkuName) != Board.SkuName.value_or("").substr(0, SKU_NAME_SIZE - 1)) {
      Problems.push_back("SKU name \"" + Printable(View.SkuName) + "\"");
    }
    if (View.ItemCount != Board.Blobs.size()) {
      Problems.push_back(StringPrintf("%u items instead of %zu", View.ItemCount, Board.Blobs.size()));
    }
    // Bounded by both counts, so neither side is read past its end when they differ; the
    // difference itself has been noted above. Items are compared by position, so equal blobs in
    // another order are a problem.
    for (UINT32 Index = 0; Index < View.ItemCount && Index < Board.Blobs.size(); ++Index) {
      DATABASE_ITEM_VIEW Item;
      EFI_STATUS Status = GetDatabaseItem(&View, Index, &Item);
      const BoardBlob &Blob = Board.Blobs[Index];
      if (Status != EFI_SUCCESS) {
        // An item the reader cannot give is noted and the loop goes on with the next. The sizes
        // are compared before the bytes below, so memcmp never runs past the shorter one.
        Problems.push_back(StringPrintf("item %u: ", Index) + StatusName(Status));
      } else if (!GuidEqual(Item.DataGuid, Blob.Guid) || Item.DataSize != Blob.Bytes.size() ||
                 std::memcmp(Item.Data, Blob.Bytes.data(), Blob.Bytes.size()) != 0) {
        Problems.push_back(StringPrintf("item %u differs from ", Index) + Blob.Label);
      }
    }
    return Problems;
  }

  // The database HOB of the HOB list the probe reported at End of PEI, whole; empty without one.
  std::vector<uint8_t> PeiDatabaseHob() const {
    HOB_VIEW Hob;
    if (!Probe.HasHobs || FindGuidHobInList(Probe.HobBytes.data(), Probe.HobBytes.size(),
                                            &DATABASE_HOB_GUID, nullptr, &Hob) != EFI_SUCCESS) {
      return {};
    }
    // The HOB's header is included, because the application reports the HOB it found from its
    // first byte and the two are compared as they are. The copy is independent of the probe's
    // bytes.
    return std::vector<uint8_t>(Hob.Hob, Hob.Hob + Hob.HobLength);
  }

  // The identification HOB's data in the HOB list the probe reported at End of PEI, whole, and
  // its HobLength; nothing without one.
  std::optional<std::vector<uint8_t>> PeiIdentityData(uint32_t *HobLength) const {
    HOB_VIEW Hob;
    if (!Probe.HasHobs ||
        FindGuidHobInList(Probe.HobBytes.data(), Probe.HobBytes.size(), &BOARD_IDENTITY_HOB_GUID,
                          nullptr, &Hob) != EFI_SUCCESS) {
      return std::nullopt;
    }
    *HobLength = Hob.HobLength;
    // Here the GUID HOB's header is skipped, as the application reports just the data. HobLength
    // keeps the length with the header, and it is written just when the HOB is found.
    return std::vector<uint8_t>(Hob.Hob + sizeof(EFI_HOB_GUID_TYPE), Hob.Hob + Hob.HobLength);
  }

  // When the board loader published its identification HOB: the application read that HOB,
  // accepted it, and reported the bytes it read (the first sizeof(BOARD_IDENTITY)), which kovdb
  // reads as well.
  void CheckIdentity() {
    const AppReport &App = Probe.App;
    uint32_t PeiLength = 0;
    const std::optional<std::vector<uint8_t>> AtEndOfPei = PeiIdentityData(&PeiLength);
    // With no identification HOB on either side there is nothing to compare, as with a board that
    // is not part of a family, and no check is added. A HOB on one side alone is a failure.
    if (!AtEndOfPei && !App.Identity) {
      return;
    }
    BoardIdentity Decoded;
    std::string Error;
    std::string Problem;
    // The order of the tests matters: each optional is found to be set before a later branch reads
    // through it. Lengths are compared for the whole HOB but bytes only up to
    // sizeof(BOARD_IDENTITY), so a HOB with more data after that passes when its start agrees.
    // Decoding comes last, on bytes known to match.
    if (!AtEndOfPei) {
      Problem = "no identification HOB at End of PEI";
    } else if (!App.Identity) {
      Problem = "it found no identification HOB";
    } else if (App.IdentityStatus != EFI_SUCCESS) {
      Problem = "it refused it: " + StatusName(App.IdentityStatus);
    } else if (App.IdentityLength != PeiLength ||
               *App.Identity !=
                   std::vector<uint8_t>(AtEndOfPei->begin(),
                                        AtEndOfPei->begin() +
                                            std::min(AtEndOfPei->size(), sizeof(BOARD_IDENTITY)))) {
      Problem = StringPrintf("it read %zu bytes of a %u-byte HOB that differ from the %u-byte "
                             "HOB at End of PEI",
                             App.Identity->size(), App.IdentityLength, PeiLength);
    } else if (!DecodeBoardIdentity(App.Identity->data(), App.Identity->size(), Decoded, Error)) {
      Problem = "kovdb refuses it: " + Error;
    }
    AddCheck("the identification HOB it read is the one at End of PEI, and valid", Problem.empty(),
             Problem);
  }

  // The console line of the SKU as KovDbDump prints it for this board.
  std::string SkuConsoleLine() const {
    // Must stay letter for letter what the application prints, since the serial log is searched
    // for it. The two leading spaces are part of the line and are cut off again in the failure's
    // detail.
    return "  SKU value " + Hex(Board.SkuValue, 8) + ", GUID " +
           GuidToString(Board.SkuGuid.value_or(EFI_GUID{})) + ", name \"" +
           Board.SkuName.value_or("").substr(0, SKU_NAME_SIZE - 1) + "\"";
  }

  // What the application read in the later phase, against the End of PEI report and the board.
  void CheckApplication() {
    const AppReport &App = Probe.App;
    // BootFile starts with the "::/" that mtools uses for the disk's root; adding 3 skips it and
    // leaves EFI/BOOT/BOOTIA32.EFI, for example. An application started from the UEFI shell does
    // not count as the boot program.
    AddCheck(std::string("our UEFI application ran as the boot program (") + Build->Application +
                 " as " + (Build->BootFile + 3) + ")",
             App.Begun && App.HasOptions && !App.Shell && App.Ended,
             App.Begun ? "its report is incomplete" : "no line of the application arrived");
    AddCheck(StringPrintf("it ran as %u-bit code", Build->Width), App.Width == Build->Width,
             StringPrintf("it reports %u-bit pointers", App.Width));
    // The detail names the first stage that is absent: the configuration table, then its HOB list
    // entry, then the walk. The stages build on each other, so a later one would say nothing
    // useful when an earlier one is missing.
    AddCheck("it found the HOB list in the system table's configuration table and bounded it "
             "by its end marker",
             App.HasTables && App.HobListFound && App.HasHobs && App.HobsStatus == EFI_SUCCESS,
             !App.HasTables       ? "no report of the configuration table"
             : !App.HobListFound ? StringPrintf("none of its %u entries is the HOB list", App.TableCount)
             : !App.HasHobs      ? "no report of the HOB list"
                                 : "the walk: " + StatusName(App.HobsStatus));
    AddCheck("its console printed", App.HasConsole && App.ConsoleStatus == EFI_SUCCESS,
             App.HasConsole ? StatusName(App.ConsoleStatus) : "no report of the console");
    // For an empty board success means that the reader's status, the application's exit status and
    // the console line all say EFI_NOT_FOUND. The comparisons further down need a database and are
    // skipped.
    if (Board.Blobs.empty()) {
      AddCheck("it reports that no database was published (EFI_NOT_FOUND)",
               App.HasDatabase && !App.DatabaseFound && App.DatabaseStatus == EFI_NOT_FOUND &&
                   App.Ended && App.Status == EFI_NOT_FOUND &&
                   Serial.find("Reader: the list holds no database HOB (EFI_NOT_FOUND)") !=
                       std::string::npos,
               App.HasDatabase ? "the reader says " + StatusName(App.DatabaseStatus) +
                                     ", the application ends with " + StatusName(App.Status)
                               : "no report of the database");
      // A family ID that selects no SKU still leaves the loader's identification HOB.
      CheckIdentity();
      return;
    }
    const std::vector<uint8_t> AtEndOfPei = PeiDatabaseHob();
    std::string Difference;
    if (AtEndOfPei.empty()) {
      Difference = "no database HOB at End of PEI";
    } else if (App.DatabaseHob != AtEndOfPei) {
      // Finds where the two copies part. If one is the start of the other, the loop stops at the
      // shorter length: 100 bytes against 104 with equal beginnings give offset 100.
      size_t First = 0;
      while (First < App.DatabaseHob.size() && First < AtEndOfPei.size() &&
             App.DatabaseHob[First] == AtEndOfPei[First]) {
        ++First;
      }
      Difference = StringPrintf("%zu bytes against %zu at End of PEI, first difference at offset %zu",
                                App.DatabaseHob.size(), AtEndOfPei.size(), First);
    }
    AddCheck("the database HOB it found is byte-identical to the one at End of PEI",
             App.HasDatabase && App.DatabaseFound && Difference.empty(),
             App.DatabaseFound ? Difference : "it found no database HOB");
    // The block is validated again on the host, from the bytes the application sent back. The size
    // is tested first because subtracting the header from a shorter, or empty, HOB would wrap to a
    // huge length.
    DATABASE_BLOCK_VIEW Later = {};
    const EFI_STATUS Here =
        App.DatabaseHob.size() < sizeof(EFI_HOB_GUID_TYPE)
            ? EFI_NOT_FOUND
            : ValidateDatabaseBlock(App.DatabaseHob.data() + sizeof(EFI_HOB_GUID_TYPE),
                                    App.DatabaseHob.size() - sizeof(EFI_HOB_GUID_TYPE), &Later);
    AddCheck("the reader validates it in the later phase",
             App.HasDatabase && App.DatabaseStatus == EFI_SUCCESS && Here == EFI_SUCCESS,
             "in the application " + StatusName(App.DatabaseStatus) + ", here " + StatusName(Here));
    // Later is filled in by a successful validation, so the items are not looked at otherwise. In
    // that case the check above has already failed.
    if (Here == EFI_SUCCESS) {
      std::vector<std::string> Problems = BoardProblems(Later);
      std::string Text;
      for (const std::string &Problem : Problems) {
        Text += (Text.empty() ? "" : "; ") + Problem;
      }
      AddCheck("it holds the board item by item", Problems.empty(), Text);
    }
    // Looking for the line together with its end makes sure that nothing follows the name. Either
    // a carriage return or a newline is accepted, depending on how the console ends its lines.
    AddCheck("the SKU on the console matches the board",
             Serial.find(SkuConsoleLine() + "\r") != std::string::npos ||
                 Serial.find(SkuConsoleLine() + "\n") != std::string::npos,
             "no console line \"" + SkuConsoleLine().substr(2) + "\"");
    CheckIdentity();
    AddCheck("it ended with EFI_SUCCESS and shut the platform down",
             App.Ended && App.Status == EFI_SUCCESS && App.Shutdown, StatusName(App.Status));
  }

  // The database's entry point writes a start and an end record. Under TCG the TSC and the
  // PM timer keep no steady ratio, so only zero and non-zero are facts about a timestamp.
  void CheckPerformance() {
    // Without a decoded list there are no records to judge, and the failure is already among the
    // earlier checks.
    if (!List) {
      return;
    }
    // Gathers the records of all logs by address, without copying. The pointers lead into List,
    // which stays unchanged while they are in use.
    std::vector<const DecodedPerfRecord *> Records;
    for (const DecodedPerfLog &PerfLog : List->PerfLogs) {
      for (const DecodedPerfRecord &Record : PerfLog.Records) {
        Records.push_back(&Record);
      }
    }
    AddCheck("the database's entry point wrote its start and end records", Records.size() >= 2,
             StringPrintf("%zu performance records", Records.size()));
    size_t NonZero = 0;
    for (const DecodedPerfRecord *Record : Records) {
      NonZero += Record->Timestamp != 0 ? 1 : 0;
    }
    // With the timer live, an empty set is a failure too; otherwise no records would pass as "none
    // of them is zero". With the timer dead the count alone is tested, and missing records are
    // caught by the check above.
    if (Options.TimerLive) {
      AddCheck("timestamps are non-zero with the timer live", !Records.empty() && NonZero == Records.size(),
               StringPrintf("%zu of %zu timestamps are zero", Records.size() - NonZero, Records.size()));
    } else {
      AddCheck("timestamps are zero with the timer dead", NonZero == 0,
               StringPrintf("%zu of %zu timestamps are not zero", NonZero, Records.size()));
    }
  }

  std::string SkuText(const ProbePoint &Point) const {
    if (!Point.HasSku) {
      return "not read";
    }
    if (Point.SkuStatus != EFI_SUCCESS) {
      return StatusName(Point.SkuStatus);
    }
    // The remark at the end comes from SkuSame, so the reading in the report and the check always
    // agree on whether the SKU matches the board.
    return StringPrintf("value %s, GUID %s, name \"%s\"%s", Hex(Point.SkuValue, 8).c_str(),
                        GuidToString(Point.SkuGuid).c_str(), Printable(Point.SkuName).c_str(),
                        SkuSame(Point) ? "" : " (differs from the board)");
  }

  std::string ReadingText(const ProbeBlobReading &Reading) const {
    return StringPrintf("size probe %s with %u bytes; read %s, %u bytes, %s",
                        StatusName(Reading.ProbeStatus).c_str(), Reading.ProbedSize,
                        StatusName(Reading.ReadStatus).c_str(), Reading.ReadSize,
                        BlobSame(Reading) ? "same as stored" : "DIFFERENT from what was stored");
  }

  std::string PointText(const ProbePoint &Point) const {
    std::string Text;
    if (!Point.Present) {
      return "  no reading\n";
    }
    Text += "  database PPI at " + Hex(Point.Ppi, 8) + " (LocatePpi " + StatusName(Point.LocateStatus) +
            "); probe state at " + Hex(Point.State, 8) + "\n";
    Text += "  GetSkuInfo: " + SkuText(Point) + "\n";
    for (const ProbeBlobReading &Reading : Point.Blobs) {
      // A reading is shown by the board's label for its first blob. A GUID the board does not have
      // falls back to the GUID itself, so an unexpected reading can still be identified.
      const BoardBlob *Blob = FirstBlob(Board, Reading.Guid);
      Text += StringPrintf("  %-16s %s\n", Blob ? Printable(Blob->Label).c_str() : GuidToString(Reading.Guid).c_str(),
                           ReadingText(Reading).c_str());
    }
    return Text;
  }

  Json PointJson(const ProbePoint &Point) const {
    if (!Point.Present) {
      // A null pointer becomes a JSON null, so a consumer can tell a point that was not read from
      // one read with zeros.
      return nullptr;
    }
    Json Blobs = Json::array();
    for (const ProbeBlobReading &Reading : Point.Blobs) {
      Blobs.push_back({{"guid", GuidToString(Reading.Guid)},
                       {"probeStatus", StatusName(Reading.ProbeStatus)},
                       {"probedSize", Reading.ProbedSize},
                       {"readStatus", StatusName(Reading.ReadStatus)},
                       {"readSize", Reading.ReadSize},
                       {"same", BlobSame(Reading)}});
    }
    return {{"ppi", Point.Ppi},
            {"locateStatus", StatusName(Point.LocateStatus)},
            {"probeState", Point.State},
            {"sku",
             {{"status", StatusName(Point.SkuStatus)},
              {"value", Point.SkuValue},
              {"guid", GuidToString(Point.SkuGuid)},
              {"name", Printable(Point.SkuName)},
              {"same", SkuSame(Point)}}},
            {"blobs", Blobs}};
  }

  // What the probe's End of PEI calls say about the order of callbacks: its early callback
  // was registered before the database's, its late one after.
  std::string OrderText() const {
    if (Probe.EndOfPeiCalls.empty()) {
      return "the probe's End of PEI callbacks did not run";
    }
    std::string Text;
    for (const ProbeEndOfPeiCall &Call : Probe.EndOfPeiCalls) {
      Text += StringPrintf("%scall %u: the %s callback, database HOB %s", Text.empty() ? "" : "; ",
                           Call.Call, Call.Early ? "early" : "late",
                           Call.DatabaseHob ? "there" : "not there yet");
    }
    // There is at least one call here, because an empty list returned above.
    const ProbeEndOfPeiCall &First = Probe.EndOfPeiCalls.front();
    // A conclusion is drawn from two calls where the HOB is absent in the first and there in the
    // second, since the database's callback must have run between them. Early before late is
    // registration order; late before early is the reverse. Other patterns are listed without a
    // conclusion.
    if (Probe.EndOfPeiCalls.size() == 2 && First.Early && !First.DatabaseHob &&
        Probe.EndOfPeiCalls[1].DatabaseHob) {
      Text += " => callbacks run in registration order (the database's between the probe's two)";
    } else if (Probe.EndOfPeiCalls.size() == 2 && !First.Early && !First.DatabaseHob &&
               Probe.EndOfPeiCalls[1].DatabaseHob) {
      Text += " => callbacks run in reverse registration order (the database's between the "
              "probe's two)";
    }
    return Text;
  }

  // Board and Options are references to the caller's objects, not copies. When the board module is
  // left out, Board is the empty description RunQemuOne keeps beside this object.
  const BoardDescription &Board;
  const QemuBootOptions &Options;
  std::ostream &Err;
  StageDisplay Stage;
  fs::path Firmware;
  // Null until Prepare or Judge sets it, and the other methods read through it without a test.
  // Prepare may change it once, when the image's digest is that of the X64 build.
  const FirmwareBuild *Build = nullptr;
  std::string CodeImage;
  std::string VarsImage;
  fs::path Work;
  // True when Work is a folder this object made and its destructor therefore removes. It becomes
  // true after mkdtemp has succeeded, never for a folder the user named.
  bool Scratch = false;
  std::string Sha256;
  std::string QemuCommand;
  double BuildSeconds = 0;
  // Time from QEMU's start to the awaited last line of the chosen phase; for a PEI boot that is
  // the probe's. It stays 0 when the boot fails, where WaitedSeconds is used.
  double BootSeconds = 0;
  double ProbeSeconds = 0; // when the probe's last line arrived
  double WaitedSeconds = 0;
  std::string Failure;
  std::string Log;
  std::string Serial;
  std::string QemuOutput;

  ProbeLog Probe;
  std::optional<DecodedHobList> List;
  std::string DecodeError;
  // Starts as not found, so a report without a HOB list reads the same as a list without a
  // database. CheckDatabase tells them apart by looking at HasHobs first.
  EFI_STATUS ReaderStatus = EFI_NOT_FOUND;
  DATABASE_BLOCK_VIEW View = {};
  // Set by CheckDatabase, and empty when the probe reported no HOB list.
  std::string Verdict;
  std::vector<BoardIdentity> Identities; // the identification HOBs of the HOB list
  std::vector<Check> Checks;
};

// The identification HOB the application reported, as kovdb reads it: its fields, or why the
// application or kovdb refuses it.
std::string IdentityText(const AppReport &App) {
  // Reads through App.Identity further down, so it may be called just when that is set, which
  // ApplicationText tests. A HOB the application refused is described by its status alone, without
  // trying to decode it here.
  if (App.IdentityStatus != EFI_SUCCESS) {
    return StringPrintf("%u bytes, refused by the application (", App.IdentityLength) +
           StatusName(App.IdentityStatus) + ")";
  }
  BoardIdentity Identity;
  std::string Error;
  if (!DecodeBoardIdentity(App.Identity->data(), App.Identity->size(), Identity, Error)) {
    return "kovdb refuses it: " + Error;
  }
  std::string Text =
      "source " + BoardIdentitySourceName(Identity.Source) + ", raw " + Hex(Identity.Raw, 8);
  // The ID and the SKU fields carry a meaning just when their flag is set, so the flags decide
  // what is printed; otherwise a zero left in the field would look like a real value.
  Text += (Identity.Flags & BOARD_IDENTITY_FLAG_ID) != 0 ? ", ID " + Hex(Identity.Id, 8)
                                                         : std::string(", no ID");
  Text += (Identity.Flags & BOARD_IDENTITY_FLAG_SKU) != 0
              ? StringPrintf(", SKU %u (value ", Identity.SkuIndex) + Hex(Identity.SkuValue, 8) +
                    ", name \"" + Identity.SkuName + "\")"
              : std::string(", no SKU");
  if ((Identity.Flags & BOARD_IDENTITY_FLAG_FALLBACK) != 0) {
    Text += ", the fallback";
  }
  return Text + ", reason " + BoardIdentityReasonName(Identity.Reason);
}

std::string QemuRun::ApplicationText() const {
  const AppReport &App = Probe.App;
  std::string Text = StringPrintf("\nLater phase (%s, started by the boot manager%s)\n",
                                  Build->Application,
                                  App.Begun ? StringPrintf(", %u-bit code", App.Width).c_str() : "");
  // Nothing after this point has a value when the application sent no line. Past it, each part of
  // its report is shown just if it arrived, which tells a reader where an incomplete report broke
  // off.
  if (!App.Begun) {
    return Text + "  no report\n";
  }
  Text += StringPrintf("  configuration table: %u entries, the HOB list %s\n", App.TableCount,
                       App.HobListFound ? ("at " + Hex(App.HobListBase, 8)).c_str() : "not listed");
  if (App.HasHobs) {
    Text += StringPrintf("  the HOB list: %u HOBs, %u bytes to the end marker (walk %s, bound %u "
                         "bytes)\n",
                         App.HobCount, App.HobListSize, StatusName(App.HobsStatus).c_str(),
                         App.Bound);
  }
  if (App.HasDatabase) {
    Text += App.DatabaseFound
                ? StringPrintf("  the database HOB at offset %s, %u bytes; the reader: %s, %u "
                               "items, SKU value %s\n",
                               Hex(App.DatabaseOffset, 4).c_str(), App.DatabaseLength,
                               StatusName(App.DatabaseStatus).c_str(), App.ItemCount,
                               Hex(App.SkuValue, 8).c_str())
                : "  no database HOB; the reader: " + StatusName(App.DatabaseStatus) + "\n";
  }
  if (App.Identity) {
    Text += "  board identification HOB: " + IdentityText(App) + "\n";
  }
  Text += "  console " + (App.HasConsole ? StatusName(App.ConsoleStatus) : std::string("?")) +
          "; it ended with " + StatusName(App.Status) +
          (App.Shutdown ? " and shut the platform down\n" : "\n");
  return Text;
}

std::string QemuRun::Text() const {
  // Needs Prepare, Boot and Evaluate to have run. It shows readings even where checks failed, with
  // the checks and the verdict at the end, so a failed run can be traced from its own output.
  std::string Text = "kovdb boot --platform qemu " + Board.Path + "\n";
  if (!Board.Description.empty()) {
    Text += "  " + Board.Description + "\n";
  }
  Text += "\nPlatform\n";
  Text += std::string("  ") + Build->Qemu + " q35 (TCG, SMM, " + Build->MemoryMiB +
          " MiB), firmware " + Build->Name + ", OVMF code image " + CodeImage + "\n";
  Text += "  sha256 " + (Sha256.empty() ? std::string("unknown") : Sha256) +
          (Sha256 == Build->Sha256 ? " (the image this tool was checked on)\n"
                                   : " (NOT the image this tool was checked on)\n");
  Text += std::string("  PM timer at port 0x508: ") +
          (Options.TimerLive ? "live (the shim moves the ICH9 PM base to 0x500)"
                             : "dead (the shim leaves the PM base alone: port 0x508 never moves)") +
          "\n";
  // Shown as the registers were read, next to the line above that states what was asked for, so a
  // shim that did not do its part is visible.
  if (Probe.Shim) {
    Text += "  shim: PM base register " + Hex(Probe.ShimPmBase, 8) + ", ACPI control " +
            Hex(Probe.ShimAcpiControl, 8) + ", port 0x508 read " + Hex(Probe.ShimTimer, 8) + "\n";
  }
  Text += StringPrintf("  image built by kovdb insert in %.1f s; modules in the apriori file: shim, "
                       "probe, database%s\n",
                       BuildSeconds, Options.NoBoard ? " (no board module: --no-board)" : ", board");
  Text += StringPrintf("  the probe's last line came %.1f s after QEMU started\n", ProbeSeconds);
  if (Options.Phase == QemuPhase::Application) {
    Text += StringPrintf("  the application's last line came %.1f s after QEMU started\n",
                         BootSeconds);
  }
  if (!Scratch) {
    Text += "  image and logs kept in " + Work.string() + "\n";
  }

  if (Options.Family != nullptr) {
    const IdentifyDescription &Identify = Options.Family->Identify;
    Text += "\nBoard family\n  identification  " + IdentifyText(Identify) + "\n";
    Text += "  board ID        " + std::to_string(Options.BoardId) + ", presented as raw value " +
            Hex(Identify.PresentedRaw(Options.BoardId)) + "\n";
    for (const BoardIdentity &Identity : Identities) {
      Text += "  identification HOB: " + IdentityText(Identity) + "\n";
    }
  }

  Text += "\nProbe entry\n";
  Text += "  PeiServices " + Hex(Probe.Services, 8) + ", IDT base " + Hex(Probe.IdtBase, 8) +
          ", 4 bytes below it " + Hex(Probe.BelowIdt, 8) + ", file handle " +
          Hex(Probe.FileHandle, 8) + "\n";
  Text += "\nBefore permanent memory (the board's last blob stored, from temporary RAM)\n" +
          PointText(Probe.Before);
  // Both values are the low 32 bits of the counter, and the unsigned difference stays right across
  // one wrap: from 0xFFFFFF00 to 0x00000100 is 0x200, or 512 ticks. The early status tells that
  // the probe reported the end of its entry and hence a starting value.
  if (Probe.Before.Present && Probe.NotifyEarlyStatus) {
    // The database's and the board's entry points ran between these two readings.
    Text += StringPrintf("  %u TSC ticks from the end of the probe's entry to this point (the "
                         "database's and the board's entry points)\n",
                         Probe.Before.Tsc - Probe.NotifyEarlyTsc);
  }
  Text += "\nAfter permanent memory (memory-discovered notification)\n" + PointText(Probe.After);
  Text += "\nEnd of PEI\n  " + OrderText() + "\n";
  if (Options.Phase == QemuPhase::Application) {
    Text += ApplicationText();
  }

  ReportOptions Report;
  Report.HexDumps = Options.HexDumps;
  // The items are shown by label and field as the board description gives them.
  const std::optional<FamilyDescription> Single =
      Options.Family != nullptr ? std::nullopt : std::optional(FamilyOfBoard(Board));
  // Single holds a value exactly when there is no family, and it is dereferenced in that case
  // alone. It is a local variable, so it outlives the call that gets its address.
  Text += BootHobListText(List ? &*List : nullptr, DecodeError, Report, Options.SavePath,
                          Probe.HobBytes.size() + 32, Options.Family != nullptr ? Options.Family : &*Single);
  Text += BootChecksText(Checks, Verdict, Passed());
  return Text;
}

Json QemuRun::Document() const {
  // Needs the same steps to have run as the text report. Parts with no data, such as the shim or a
  // reading point, become null instead of an object of zeros, and the family and application
  // sections are left out when they do not apply.
  Json Result;
  Result["board"] = BoardJson(Board);
  Result["platform"] = {{"name", "qemu"},
                        {"firmware", Build->Name},
                        {"qemu", Build->Qemu},
                        {"codeImage", CodeImage},
                        {"sha256", Sha256},
                        {"knownImage", Sha256 == Build->Sha256},
                        {"phase", Options.Phase == QemuPhase::Application ? "application" : "pei"},
                        {"board", !Options.NoBoard},
                        {"probeSeconds", ProbeSeconds},
                        {"timer", Options.TimerLive ? "live" : "dead"},
                        {"buildSeconds", BuildSeconds},
                        {"entryTscTicks", Probe.Before.Present ? Json(Probe.Before.Tsc - Probe.NotifyEarlyTsc) : Json(nullptr)},
                        {"bootSeconds", BootSeconds}};
  Result["shim"] = Probe.Shim ? Json{{"pmBase", Probe.ShimPmBase},
                                     {"acpiControl", Probe.ShimAcpiControl},
                                     {"timer", Probe.ShimTimer}}
                              : Json(nullptr);
  Result["entry"] = {{"services", Probe.Services},
                     {"idtBase", Probe.IdtBase},
                     {"belowIdt", Probe.BelowIdt},
                     {"fileHandle", Probe.FileHandle}};
  Result["before"] = PointJson(Probe.Before);
  Result["after"] = PointJson(Probe.After);
  Json Calls = Json::array();
  for (const ProbeEndOfPeiCall &Call : Probe.EndOfPeiCalls) {
    Calls.push_back({{"call", Call.Call}, {"databaseHob", Call.DatabaseHob}});
  }
  Result["endOfPei"] = {{"calls", Calls}, {"order", OrderText()}};
  if (Options.Family != nullptr) {
    Result["family"] = {{"identify", IdentifyJson(Options.Family->Identify)},
                        {"boardId", Options.BoardId},
                        {"raw", Options.Family->Identify.PresentedRaw(Options.BoardId)}};
  }
  Json IdentityDocuments = Json::array();
  for (const BoardIdentity &Identity : Identities) {
    IdentityDocuments.push_back(IdentityJson(Identity));
  }
  Result["identification"] = IdentityDocuments;
  // The same choice as in the text report: a board on its own is presented as a family of one, so
  // that the HOB list is labelled by one routine.
  const std::optional<FamilyDescription> Single =
      Options.Family != nullptr ? std::nullopt : std::optional(FamilyOfBoard(Board));
  if (Options.Phase == QemuPhase::Application) {
    const AppReport &App = Probe.App;
    Result["application"] = {
        {"file", Build->Application},
        {"ran", App.Begun},
        {"width", App.Width},
        {"shell", App.Shell},
        {"configurationTables", App.TableCount},
        {"hobList", App.HobListFound ? Json(App.HobListBase) : Json(nullptr)},
        {"hobListSize", App.HobListSize},
        {"hobCount", App.HobCount},
        {"walkStatus", StatusName(App.HobsStatus)},
        {"databaseFound", App.DatabaseFound},
        {"readerStatus", StatusName(App.DatabaseStatus)},
        {"databaseHobSize", App.DatabaseHob.size()},
        {"identityHob", App.Identity
                            ? Json(HexPreview(App.Identity->data(), App.Identity->size(), 48))
                            : Json(nullptr)},
        {"identityStatus", App.Identity ? Json(StatusName(App.IdentityStatus)) : Json(nullptr)},
        {"consoleStatus", StatusName(App.ConsoleStatus)},
        {"status", StatusName(App.Status)},
        {"shutdown", App.Shutdown}};
  }
  // The address of Single is taken just when no family was given, and it is set then.
  AddBootHobListJson(Result, List ? &*List : nullptr, DecodeError, ReaderStatus,
                     Options.SavePath, Options.Family != nullptr ? Options.Family : &*Single);
  AddBootChecksJson(Result, Checks, Verdict, Passed());
  return Result;
}

} // namespace

namespace {

int RunQemuOne(const BoardDescription &Board, const QemuBootOptions &Options, std::ostream &Out,
               std::ostream &Err, BootSummary *Summary) {
  // The result is an exit code: 0 when the checks pass, 1 when the boot fails or a check does, 2
  // when the files, the image or the saved HOB list cannot be made. With a Summary the report
  // itself is not printed.
  const auto Start = std::chrono::steady_clock::now();
  // Without the board module nothing stores a SKU or a blob: the checks expect an empty board.
  BoardDescription NoBoard;
  // Declared before Run, which keeps a reference to it, so it is destroyed after Run. The
  // conditional below picks one of two existing objects and makes no copy.
  NoBoard.Path = "(no board module)";
  QemuRun Run(Options.NoBoard ? NoBoard : Board, Options, Err);
  std::string Error;
  // Fills in the exit code and the time taken, measured from the start of this function, so the
  // time includes building the image. Without a Summary it just passes the code through.
  auto Finish = [&](int Code) {
    if (Summary != nullptr) {
      Summary->ExitCode = Code;
      Summary->Seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    }
    return Code;
  };
  // BuildImage runs just when Prepare succeeded, as it writes into the folder that one sets up.
  // Both leave their message in Error.
  if (!Run.Prepare(&Error) || !Run.BuildImage(&Error)) {
    if (Summary != nullptr) {
      Summary->Error = Error;
      return Finish(2);
    }
    Err << "kovdb boot --platform qemu: " << Error << "\n";
    return 2;
  }
  Run.Boot();
  if (Run.BootFailed()) {
    if (Summary != nullptr) {
      // The text is taken while Run still exists; its destructor then removes the scratch folder
      // and the logs in it.
      Summary->Error = Run.FailureText();
      return Finish(1);
    }
    Err << Run.FailureText();
    return 1;
  }
  Run.Evaluate();
  if (!Run.Save(&Error)) {
    Err << "kovdb boot: " << Error << "\n";
    return 2;
  }
  const int Code = Run.Passed() ? 0 : 1;
  if (Summary != nullptr) {
    Run.Summarize(Summary);
  } else if (Options.Json) {
    // Strings read from the firmware or a description may not be valid UTF-8. The replace handler
    // puts a replacement character there, whereas the default handler would throw and lose the
    // report.
    Out << Run.Document().dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  } else {
    Out << Run.Text();
  }
  return Finish(Code);
}

} // namespace

int RunQemuBoot(const BoardDescription &Board, const QemuBootOptions &Options, std::ostream &Out,
                std::ostream &Err) {
  return RunQemuOne(Board, Options, Out, Err, nullptr);
}

bool QemuPresentsBoardId(const IdentifyDescription &Identify, std::string *Why) {
  // Tells before a boot whether the family's way of reading its board ID can be imitated. Why is
  // written just when the answer is false. A fixed ID needs nothing from the machine, and fw_cfg
  // is a QEMU option.
  switch (Identify.Source) {
  case IdSource::Fixed:
  case IdSource::FwCfg:
    return true;
  case IdSource::Io:
    // An 8-bit port matches the one byte that the device set up in Boot returns. For a wider read
    // the explanation goes to the user instead of a boot that would read a wrong ID.
    if (Identify.Width == 8) {
      return true;
    }
    *Why = "QEMU presents an io board ID through an isa-debugcon device, whose reads return one "
           "byte: a " +
           std::to_string(Identify.Width) + "-bit read gets that byte in every lane";
    return false;
  case IdSource::Cmos:
    // The PM timer shim writes the byte (QEMU 7.2 has no option that sets one); its RTC has
    // 128 bytes, the first 14 its clock and status registers.
    if (Identify.Address >= 0x0E && Identify.Address < 0x80) {
      return true;
    }
    *Why = "QEMU presents a cmos board ID through a byte the PM timer shim writes, and its RTC "
           "holds 128 bytes behind 0x70/0x71, of which 0 to 0xD are its clock and status "
           "registers: offsets 0xE to 0x7F only";
    return false;
  case IdSource::Pci:
    *Why = "QEMU 7.2 has no PCI device whose configuration registers (IDs, revision) a "
           "property sets, short of passing a host device through";
    return false;
  }
  *Why = "unknown source";
  // Reached when Source holds a value that is none of the listed ones; the cases above all return.
  return false;
}

int RunQemuFamilyBoot(const FamilyDescription &Family, uint32_t BoardId,
                      const QemuBootOptions &Options, std::ostream &Out, std::ostream &Err,
                      BootSummary *Summary) {
  // The caller's options are copied so that the family and the ID can be set without changing
  // them. Family is kept as a pointer and has to live until the run is over.
  QemuBootOptions FamilyOptions = Options;
  FamilyOptions.Family = &Family;
  FamilyOptions.BoardId = BoardId;
  if (Summary != nullptr) {
    // Set before the boot, so a summary of a boot that fails still says which ID was tried and
    // which SKU was expected. ExpectedSku holds no SKU when the ID selects none.
    Summary->Id = BoardId;
    Summary->ExpectedSku = Family.ChosenSku(BoardId);
  }
  // The board for the ID is made in the call itself; even as a temporary it lives until RunQemuOne
  // returns, which is as long as the run refers to it.
  return RunQemuOne(Family.BoardOfId(BoardId), FamilyOptions, Out, Err, Summary);
}

ProbeLogJudgement JudgeProbeLog(const BoardDescription &Board, const QemuBootOptions &Options,
                                const std::string &DebugLog) {
  // A run needs a stream for notes and progress. Judging a finished log has no use for either, so
  // they go to a string that is dropped.
  std::ostringstream Ignored;
  QemuRun Run(Board, Options, Ignored);
  return Run.Judge(DebugLog);
}

} // namespace kov::cli
