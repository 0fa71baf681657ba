// The boot under QEMU and its checks: the files and programs it needs, the image built
// (QemuImage), QEMU run until the last line awaited (QemuProcess), and what the probe and the
// application reported (ProbeLog) judged against the board.
#include "kovdb/platform/qemu/QemuPlatform.h"

#include "firmware/include/BoardData.h"
#include "firmware/include/ConfigDatabase.h"
#include "firmware/reader/DatabaseHobReader.h"
#include "host/support/BuiltFiles.h"
#include "host/support/Interrupt.h"
#include "host/support/Sha256.h"
#include "host/support/Subprocess.h"
#include "kovdb/io/Io.h"
#include "kovdb/platform/BoardChecks.h"
#include "kovdb/platform/qemu/Initramfs.h"
#include "kovdb/platform/qemu/OsPhase.h"
#include "kovdb/platform/qemu/ProbeLog.h"
#include "kovdb/platform/qemu/QemuImage.h"
#include "kovdb/platform/qemu/QemuProcess.h"
#include "kovdb/platform/qemu/SoftwareTpm.h"
#include "kovdb/report/Report.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>

namespace kov::kovdb {

namespace {

namespace fs = std::filesystem;

// A firmware build as the facts were taken on it: q35 with SMM, TCG only (KVM here has no
// SMM), the memory size its addresses depend on, and the application of ours its later phase
// runs, as the removable-media boot program.
struct FirmwareBuild {
  const char *Name;    // as --firmware names it
  const char *Package; // the Debian package holding its images
  const char *CodeImage;
  const char *VarsImage;
  const char *Sha256; // of the code image
  const char *Qemu;   // the QEMU program that runs its later phase
  const char *MemoryMiB;
  const char *Application; // in the firmware folder
  const char *BootFile;    // where the boot manager looks on a removable disk
  uint32_t Width;          // bits of a pointer in its later phase
};

const FirmwareBuild FIRMWARE_BUILDS[] = {
    {"ovmf-ia32", "ovmf-ia32", OVMF_CODE_IMAGE, OVMF_VARS_IMAGE, OVMF_CODE_SHA256,
     "qemu-system-i386", "256", "KovDbDump.efi", "::/EFI/BOOT/BOOTIA32.EFI", 32},
    {"ovmf-x64", "ovmf", OVMF_X64_CODE_IMAGE, OVMF_X64_VARS_IMAGE, OVMF_X64_CODE_SHA256,
     "qemu-system-x86_64", "512", "KovDbDumpX64.efi", "::/EFI/BOOT/BOOTX64.EFI", 64},
};

const FirmwareBuild &BuildOf(QemuFirmware Firmware) {
  return FIRMWARE_BUILDS[Firmware == QemuFirmware::X64 ? 1 : 0];
}

// The blob GUIDs of the board, each once, in the order of their first blob.
std::vector<EFI_GUID> DistinctGuids(const BoardDescription &Board) {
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

class QemuRun : public Platform {
public:
  QemuRun(const BoardDescription &Board, const QemuBootOptions &Options, std::ostream &Err)
      : Board(Board), Options(Options), Err(Err), Stage(Err, Options.ShowStage),
        Outcome(StartResults("kovdb boot --platform qemu", Board, Options)) {
    Outcome.Qemu.emplace();
    Qemu().TimerLive = Options.TimerLive;
    Qemu().BoardModule = !Options.NoBoard;
    Qemu().ToApplication = Options.Phase == QemuPhase::Application;
    if (Options.Phase == QemuPhase::Os) {
      Qemu().Os.emplace();
      Qemu().Os->Tpm = Options.Tpm;
    }
  }

  bool Setup(std::string &Error) override {
    return Prepare(Error) && BuildImage(Error) && StartTpm(Error);
  }

  bool Run(std::string &Failure) override {
    Boot();
    if (BootFailed()) {
      Failure = FailureText();
      return false;
    }
    return true;
  }

  void Check() override { Evaluate(); }

  const BootResults &Results() const override { return Outcome; }

  // Every file and program the boot needs; false with Error set (exit 2).
  bool Prepare(std::string &Error) {
    if (WithTpm() && !SwtpmInstalled(SWTPM_PROGRAM, Error)) {
      return false;
    }
    Firmware = Options.FirmwareDirectory.empty() ? DefaultFirmwareDirectory()
                                                 : fs::path(Options.FirmwareDirectory);
    Build = &BuildOf(Options.Firmware);
    CodeImage = Options.CodeImage.empty() ? Build->CodeImage : Options.CodeImage;
    if (!NeedFiles(
            {fs::path(CodeImage), Firmware / DATABASE_FFS, Firmware / PROBE_TE, Firmware / SHIM_TE},
            Error) ||
        !ReadableImage(CodeImage, &CodeImageBytes, Error)) {
      return false;
    }
    Sha256 = kov::host::Sha256Hex(CodeImageBytes);
    // A code image given by name alone boots as the build whose image it is.
    if (!Options.FirmwareGiven && !Options.CodeImage.empty() &&
        Sha256 == BuildOf(QemuFirmware::X64).Sha256) {
      Build = &BuildOf(QemuFirmware::X64);
    }
    VarsImage = Options.VarsImage.empty() ? Build->VarsImage : Options.VarsImage;
    if (!NeedFiles({fs::path(VarsImage)}, Error) || !ReadableImage(VarsImage, nullptr, Error)) {
      return false;
    }
    if (Options.Phase == QemuPhase::Application &&
        !NeedFiles({Firmware / Build->Application}, Error)) {
      return false;
    }
    if (Options.Phase == QemuPhase::Os) {
      Kernel = Options.Kernel.empty() ? kov::support::LinuxKernelFile() : Options.Kernel;
      if (!NeedFiles({fs::path(Kernel)}, Error)) {
        return false;
      }
      // A regular file of an image's size, as for the firmware: QEMU reads it whole.
      std::vector<uint8_t> Read;
      std::string Why;
      if (!ReadInputFile(Kernel, InputKind::FirmwareImage, Read, Why)) {
        Error = Printable(Kernel) + ": cannot read the kernel: " + Why;
        return false;
      }
    }
    if (Sha256 != Build->Sha256 && Options.GivenImage.empty()) {
      Err << "kovdb boot: note: " << Printable(CodeImage) << " has sha256 " << Sha256
          << "; the OVMF image this tool was checked on (" << Build->Name << ") has sha256 "
          << Build->Sha256
          << ". Its layout is read from the image itself, so it may still boot; figures and "
             "addresses may differ.\n";
    }
    std::error_code Problem;
    if (Options.KeepDirectory.empty()) {
      // Removed when the run ends, and by an interrupt's cleanup.
      if (!ScratchWork.Make("kovdb-qemu", Error)) {
        return false;
      }
      Work = ScratchWork.Path();
      Scratch = true;
    } else {
      Work = Options.KeepDirectory;
      fs::create_directories(Work, Problem);
      if (Problem) {
        Error = Printable(Work.string()) + ": " + Problem.message();
        return false;
      }
    }
    Work = fs::absolute(Work);
    return true;
  }

  // False with Error naming the first of Files that does not exist.
  bool NeedFiles(const std::vector<fs::path> &Files, std::string &Error) const {
    for (const fs::path &Needed : Files) {
      if (!fs::exists(Needed)) {
        Error = Printable(Needed.string()) + " does not exist" +
                (Needed.parent_path() == Firmware ? " (build the firmware first: make firmware)"
                 : Needed.string() == Kernel && Options.Kernel.empty()
                     ? std::string(" (scripts/install-deps.sh unpacks Debian's kernel into "
                                   "build/linux/; or give one with --kernel)")
                 : Needed.string().rfind("/usr/share/OVMF", 0) == 0
                     ? std::string(" (install ") + Build->Package + ": scripts/install-deps.sh)"
                     : std::string());
        return false;
      }
    }
    return true;
  }

  // An image must be a regular file of a firmware image's size before anything reads or copies
  // it: a device or a FIFO would never end. Bytes, when given, receives it.
  static bool ReadableImage(const std::string &Image, std::vector<uint8_t> *Bytes,
                            std::string &Error) {
    std::vector<uint8_t> Read;
    std::string Why;
    if (!ReadInputFile(Image, InputKind::FirmwareImage, Read, Why)) {
      Error = Printable(Image) + ": cannot read the firmware image: " + Why;
      return false;
    }
    if (Bytes != nullptr) {
      *Bytes = std::move(Read);
    }
    return true;
  }

  // The firmware image, the disk and the variable store, in the work folder.
  bool BuildImage(std::string &Error) {
    std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
    Stage.Show("building the image", 0);
    QemuImageInputs Inputs;
    Inputs.Firmware = Firmware;
    Inputs.Work = Work;
    Inputs.CodeImagePath = CodeImage;
    Inputs.CodeImage = std::move(CodeImageBytes);
    // One image serves every ID of a family: the probe reads the GUIDs of every SKU, and each
    // boot gives its SKU's blob count through fw_cfg (the RAW section's is the first SKU's).
    Inputs.ProbeGuids = ProbeGuids();
    Inputs.BlobCount = static_cast<uint32_t>(
        Options.Family != nullptr ? Options.Family->SkuBoard(0).Blobs.size() : Board.Blobs.size());
    Inputs.Cache = Options.Cache.get();
    Inputs.AsGiven = !Options.GivenImage.empty();
    const std::optional<FamilyDescription> Single = Options.Family != nullptr || Options.NoBoard
                                                        ? std::nullopt
                                                        : std::optional(FamilyOfBoard(Board));
    Inputs.BoardModule = Options.NoBoard             ? nullptr
                         : Options.Family != nullptr ? Options.Family
                                                     : &*Single;
    Inputs.TimerLive = Options.TimerLive;
    // A family identified by a CMOS byte: the shim leaves the board ID's raw value there
    // before the board module reads it (QEMU's RTC takes no option that sets a byte).
    if (Options.Family != nullptr && Options.Family->Identify.Source == IdSource::Cmos) {
      const IdentifyDescription &Identify = Options.Family->Identify;
      Inputs.CmosByte = {static_cast<uint8_t>(Identify.Address),
                         static_cast<uint8_t>(Identify.PresentedRaw(Options.BoardId))};
    }
    // Our driver for the processor of the image's DXE phase (which need not be the build's
    // when the code image was given); none when the image does not tell it.
    Inputs.Driver = DxeDriverFor(Inputs.CodeImage);
    if (!Inputs.Driver.empty() && !NeedFiles({Firmware / Inputs.Driver}, Error)) {
      return false;
    }
    Qemu().Driver = Inputs.Driver;
    if (Options.Phase == QemuPhase::Application) {
      Inputs.Application = Build->Application;
      Inputs.BootFile = Build->BootFile;
    }
    Inputs.VarsImage = VarsImage;
    Inputs.FirstModules = Options.FirstModules;
    QemuImageOutcome Built;
    if (!BuildQemuImage(
            Inputs, [&] { Stage.Show("building the image", SecondsSince(Start)); }, Error,
            &Built)) {
      return false;
    }
    Qemu().ImageFromCache = Built.FromCache;
    Qemu().ImageAsGiven = Inputs.AsGiven;
    if (!Built.Note.empty()) {
      Err << "kovdb boot: note: " << Printable(Built.Note) << "\n";
    }
    if (Options.Phase == QemuPhase::Os) {
      OsPhaseResults &Os = *Qemu().Os;
      Os.Kernel = Kernel;
      const std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
      InitramfsInputs Initramfs;
      Initramfs.Work = Work;
      Initramfs.Tpm = WithTpm();
      Stage.Show("building the initramfs", SecondsSince(Start));
      if (!BuildInitramfs(
              Initramfs, [&] { Stage.Show("building the initramfs", SecondsSince(Start)); },
              Os.InitramfsBytes, Error)) {
        return false;
      }
      std::error_code Ignored;
      Os.InitramfsGzipBytes = fs::file_size(Work / "initramfs.cpio.gz", Ignored);
      Os.InitramfsSeconds = SecondsSince(Started);
    }
    Qemu().BuildSeconds = SecondsSince(Start);
    return true;
  }

  // The OS phase with a TPM: swtpm for this boot alone, its state in the work folder (or, when
  // a kept folder's path is too long for the socket's address, in a scratch folder of its own).
  bool StartTpm(std::string &Error) {
    if (!WithTpm()) {
      return true;
    }
    fs::path Folder = Work / "tpm";
    if ((Folder / "sock").string().size() > UNIX_SOCKET_PATH_MAX) {
      if (!TpmScratch.Make("kovdb-tpm", Error)) {
        return false;
      }
      Folder = fs::path(TpmScratch.Path()) / "tpm";
    }
    const std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
    return Tpm.Start(
        Folder, Work / "swtpm.log", [&] { Stage.Show("starting swtpm", SecondsSince(Start)); },
        Error);
  }

  bool WithTpm() const { return Options.Phase == QemuPhase::Os && Options.Tpm; }

  // Boots the image until the last line awaited (the probe's, or the application's), the end
  // of QEMU, or the bound.
  void Boot() {
    std::error_code Ignored;
    fs::remove(Work / "debug.log", Ignored);
    fs::remove(Work / "serial.log", Ignored);
    const bool ToApplication = Options.Phase == QemuPhase::Application;
    const bool ToOs = Options.Phase == QemuPhase::Os;
    const char *Awaited = ToApplication ? "the application's last line"
                          : ToOs        ? "Linux's last line (the init script's)"
                                        : "the probe's last line";
    std::vector<std::string> Arguments = {
        ToOs ? OS_PHASE_QEMU : Build->Qemu,
        "-machine",
        "q35,smm=on,accel=tcg",
        "-m",
        ToOs ? OS_PHASE_MEMORY_MIB : Build->MemoryMiB,
        "-nographic",
        "-no-reboot",
        "-net",
        "none",
        "-monitor",
        "none",
        "-global",
        "driver=cfi.pflash01,property=secure,value=on",
        "-drive",
        "if=pflash,format=raw,unit=0,readonly=on,file=" + (Work / "image.fd").string(),
        "-drive",
        "if=pflash,format=raw,unit=1,file=" + (Work / "vars.fd").string(),
        "-debugcon",
        "file:" + (Work / "debug.log").string(),
        "-global",
        "isa-debugcon.iobase=0x402",
        "-serial",
        "file:" + (Work / "serial.log").string(),
        "-fw_cfg",
        "name=opt/kovdb/probe-blobs,string=" + std::to_string(Board.Blobs.size())};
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
      Arguments.insert(Arguments.end(), {"-drive", "file=" + (Work / "disk.img").string() +
                                                       ",format=raw,media=disk"});
    }
    if (ToOs) {
      const std::vector<std::string> Linux = OsPhaseQemuArguments(Kernel, Work);
      Arguments.insert(Arguments.end(), Linux.begin(), Linux.end());
    }
    if (WithTpm()) {
      const std::vector<std::string> Device = TpmQemuArguments(Tpm.Socket());
      Arguments.insert(Arguments.end(), Device.begin(), Device.end());
    }
    QemuCommand.clear();
    for (const std::string &Argument : Arguments) {
      QemuCommand += (QemuCommand.empty() ? "" : " ") + Argument;
    }
    QemuResults &Qemu = this->Qemu();
    kov::support::ProgramOptions Watch;
    Watch.OutputFile = Work / "qemu.log";
    Watch.TimeoutSeconds = Options.TimeoutSeconds;
    Watch.Arrived = [&](double Seconds) {
      Log = ReadText(Work / "debug.log");
      if (Qemu.ProbeSeconds == 0 && ProbeLogEnded(Log)) {
        Qemu.ProbeSeconds = Seconds;
      }
      if (ToOs) {
        Serial = ReadText(Work / "serial.log");
        if (DumpSeconds == 0 && OsPhaseEnded(Serial, false)) {
          DumpSeconds = Seconds;
        }
        return OsPhaseEnded(Serial, WithTpm());
      }
      return ToApplication ? AppLogEnded(Log) : ProbeLogEnded(Log);
    };
    Watch.Waiting = [&](double Seconds) {
      Stage.Show(Log.find(PROBE_LINE_PREFIX) == std::string::npos ? "booting QEMU"
                 : Qemu.ProbeSeconds == 0                         ? "waiting for the probe"
                 : ToOs                                           ? "waiting for Linux"
                                                                  : "waiting for the application",
                 Seconds);
    };
    const kov::support::ProgramRun Watched = kov::support::RunProgram(Arguments, Watch);
    switch (Watched.End) {
    case kov::support::ProgramRun::Arrived:
      Qemu.BootSeconds = Watched.Seconds;
      break;
    case kov::support::ProgramRun::NotStarted:
      Failure = "QEMU did not start: " + Watched.Problem;
      break;
    case kov::support::ProgramRun::Exited:
      Failure = StringPrintf("QEMU %s after %.1f s, before %s",
                             Watched.Signal == 0
                                 ? StringPrintf("exited with status %d", Watched.Status).c_str()
                                 : "was stopped by a signal",
                             Watched.Seconds, Awaited);
      if (Watched.Signal == 0 && Watched.Status == 127) {
        Failure = "QEMU did not start (" + std::string(Build->Qemu) +
                  "; install qemu-system-x86: scripts/install-deps.sh)";
      }
      WaitedSeconds = Watched.Seconds;
      break;
    case kov::support::ProgramRun::TimedOut:
      Failure =
          StringPrintf("the boot did not reach %s within %.0f s", Awaited, Options.TimeoutSeconds);
      WaitedSeconds = Watched.Seconds;
      break;
    }
    Stage.Clear();
    // swtpm ends when QEMU closes its socket; stopped here whatever it did.
    Tpm.Stop();
    Serial = ReadText(Work / "serial.log");
    QemuOutput = ReadText(Work / "qemu.log");
    if (!Options.LogsPrefix.empty()) {
      // swtpm.log only when the boot had a TPM: a missing log is not copied.
      for (const char *Name : {"debug.log", "serial.log", "qemu.log", "swtpm.log"}) {
        std::error_code Problem;
        fs::copy_file(Work / Name, Options.LogsPrefix + "." + Name,
                      fs::copy_options::overwrite_existing, Problem);
      }
    }
  }

  bool BootFailed() const { return !Failure.empty(); }

  // The checks of a debug log (and, for the OS phase, a console log) read elsewhere.
  ProbeLogJudgement Judge(const std::string &DebugLog, const std::string &Console = "") {
    Build = &BuildOf(Options.Firmware);
    Log = DebugLog;
    Serial = Console;
    Evaluate();
    return {Outcome.Checks, Passed(), Outcome.Verdict};
  }

  std::string FailureText() const {
    std::string Text = "kovdb boot --platform qemu: " + Failure + "\n";
    Text += StringPrintf("  waited %.1f s; the image was built in %.1f s in %s\n", WaitedSeconds,
                         Outcome.Qemu->BuildSeconds,
                         Scratch ? "a scratch folder (removed: --keep DIR keeps the image and logs)"
                                 : Printable(Work.string()).c_str());
    Text += "  QEMU: " + Printable(QemuCommand) + "\n";
    if (!QemuOutput.empty()) {
      Text += "  QEMU's own output (last lines):\n" + Tail(QemuOutput, LOG_TAIL_LINES);
    }
    Text += "  debug log (port 0x402), last lines:\n" + Tail(Log, LOG_TAIL_LINES);
    Text += "  serial log, last lines:\n" + Tail(Serial, LOG_TAIL_LINES);
    return Text;
  }

  void Evaluate() {
    Probe = ParseProbeLog(Log);
    Describe();
    if (Probe.HasHobs) {
      Outcome.HasHobList = true;
      Outcome.HobList = Probe.HobBytes;
      Outcome.HobBase = Probe.HobBase;
      ReadHobList(Outcome, View);
    }
    const std::optional<DecodedHobList> &List = Outcome.List;
    AddCheck("the probe's report is well formed", Probe.Problems.empty(),
             Probe.Problems.empty() ? "" : Probe.Problems.front());

    // Every module ran: the shim said so, the database's PPI was there, the board's SKU was
    // there, and the probe reported.
    std::vector<std::string> Missing;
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
    AddCheck("the services pointer is kept 4 bytes below the IDT",
             Probe.HasEntry && Probe.BelowIdt == Probe.Services,
             StringPrintf("IDT base %s, the 4 bytes below hold %s, the entry point got %s",
                          Hex(Probe.IdtBase, 8).c_str(), Hex(Probe.BelowIdt, 8).c_str(),
                          Hex(Probe.Services, 8).c_str()));
    std::vector<EFI_GUID> Guids = ProbeGuids();
    AddCheck("the probe read its list of blob GUIDs",
             Probe.HasGuids && Probe.GuidsStatus == EFI_SUCCESS && Probe.GuidCount == Guids.size(),
             StringPrintf("status %s, %u GUIDs (the image lists %zu)",
                          StatusName(Probe.GuidsStatus).c_str(), Probe.GuidCount, Guids.size()));
    if (!Board.Blobs.empty()) {
      CheckPoint(Probe.Before, "before permanent memory");
    }
    AddCheck("the probe was notified of permanent memory", Probe.After.Present,
             "no reading after the memory-discovered notification");
    if (Probe.After.Present) {
      bool Moved = (Board.Blobs.empty() || Probe.Before.Present) &&
                   Probe.After.Ppi != Probe.Before.Ppi && Probe.After.LocateStatus == EFI_SUCCESS;
      std::string Where;
      // Temporary RAM moves by one distance: the database's instance and the probe's own pool
      // state, both allocated there, move together.
      if (Probe.Before.Present) {
        uint32_t PpiDistance = Probe.After.Ppi - Probe.Before.Ppi;
        uint32_t StateDistance = Probe.After.State - Probe.Before.State;
        Moved = Moved && PpiDistance == StateDistance;
        Where += StringPrintf(" (by %s; the probe's pool state by %s)", Hex(PpiDistance, 8).c_str(),
                              Hex(StateDistance, 8).c_str());
      }
      // The PHIT of the decoded list, when there is both.
      const DecodedPhit *Phit = !List ? nullptr : !List->Phit ? nullptr : &*List->Phit;
      if (Phit != nullptr) {
        Moved = Moved && Probe.After.Ppi >= Phit->MemoryBottom && Probe.After.Ppi < Phit->MemoryTop;
        Where += ", PHIT memory " + Hex(Phit->MemoryBottom, 8) + ".." + Hex(Phit->MemoryTop, 8);
      }
      AddCheck("the database PPI moved with temporary RAM into permanent memory", Moved,
               Hex(Probe.Before.Ppi, 8) + " -> " + Hex(Probe.After.Ppi, 8) + Where);
      if (Options.NoBoard) {
        AddCheck("without the board module there is no SKU",
                 Probe.After.HasSku && EFI_ERROR(Probe.After.SkuStatus),
                 SkuReadText(SkuOf(Probe.After)));
      } else {
        CheckPoint(Probe.After, "after permanent memory");
      }
    }
    AddCheck("End of PEI reached and the HOB list reported", Probe.Ended && Probe.HasHobs,
             Probe.EndOfPeiCalls.empty() ? "the probe's End of PEI callback never ran"
                                         : "the report stops before the HOB list's end");
    if (Probe.HasHobs) {
      AddCheck("the HOB list decodes", List.has_value(), Outcome.DecodeError);
    }
    if (Options.Family != nullptr && List) {
      Outcome.Checks.push_back(IdentityCheck(*Options.Family, Options.BoardId, Outcome.Identities));
    }
    CheckDatabase();
    CheckPerformance();
    if (Options.Phase == QemuPhase::Application) {
      CheckApplication();
    }
    if (Options.Phase == QemuPhase::Os) {
      CheckOs();
    }
  }

  bool Passed() const { return Outcome.Passed(); }

private:
  static fs::path DefaultFirmwareDirectory() { return kov::support::FirmwareFolder(DATABASE_FFS); }

  QemuResults &Qemu() { return *Outcome.Qemu; }

  void AddCheck(const std::string &Name, bool Passed, const std::string &Detail) {
    Outcome.Checks.push_back(kov::kovdb::Check{Name, Passed, Detail});
  }

  // What the report shows of the platform and of what the probe reported, its readings
  // judged against the board.
  void Describe() {
    QemuResults &Qemu = this->Qemu();
    Qemu.Program = Options.Phase == QemuPhase::Os ? OS_PHASE_QEMU : Build->Qemu;
    Qemu.MemoryMiB = Options.Phase == QemuPhase::Os ? OS_PHASE_MEMORY_MIB : Build->MemoryMiB;
    Qemu.Firmware = Build->Name;
    Qemu.Application = Build->Application;
    Qemu.CodeImage = CodeImage;
    Qemu.Sha256 = Sha256;
    Qemu.KnownImage = Sha256 == Build->Sha256;
    Qemu.KeptIn = Scratch ? std::string() : Work.string();
    Qemu.Shim = Probe.Shim;
    Qemu.ShimPmBase = Probe.ShimPmBase;
    Qemu.ShimAcpiControl = Probe.ShimAcpiControl;
    Qemu.ShimTimer = Probe.ShimTimer;
    Qemu.Services = Probe.Services;
    Qemu.IdtBase = Probe.IdtBase;
    Qemu.BelowIdt = Probe.BelowIdt;
    Qemu.FileHandle = Probe.FileHandle;
    Qemu.Before = PointOf(Probe.Before);
    Qemu.After = PointOf(Probe.After);
    Qemu.NotifyEarly = Probe.NotifyEarlyStatus.has_value();
    Qemu.EntryTscTicks = Probe.Before.Tsc - Probe.NotifyEarlyTsc;
    Qemu.EndOfPeiCalls = Probe.EndOfPeiCalls;
    Qemu.DriverRun = Probe.Driver;
    Qemu.App = Probe.App;
  }

  // No SKU holds the board ID and there is no fallback: the loader stores nothing.
  bool ExpectNothing() const {
    return Options.Family != nullptr && !Options.Family->ChosenSku(Options.BoardId);
  }

  bool SkuSame(const ProbePoint &Point) const {
    if (ExpectNothing()) {
      return Point.HasSku && Point.SkuStatus != EFI_SUCCESS;
    }
    return Point.HasSku && Point.SkuStatus == EFI_SUCCESS && Point.SkuValue == Board.SkuValue &&
           GuidEqual(Point.SkuGuid, Board.SkuGuid.value_or(EFI_GUID{})) &&
           Point.SkuName == Board.SkuName.value_or("").substr(0, SKU_NAME_SIZE - 1);
  }

  // The reading of one blob GUID through the size protocol: a probe with no room reports the
  // size with EFI_NOT_FOUND, the read with that room returns the first blob stored under it.
  bool BlobSame(const ProbeBlobReading &Reading) const {
    const BoardBlob *Blob = FirstBlob(Board, Reading.Guid);
    return Blob != nullptr && Reading.ProbeStatus == EFI_NOT_FOUND &&
           Reading.ProbedSize == Blob->Bytes.size() && Reading.ReadStatus == EFI_SUCCESS &&
           Reading.Data && *Reading.Data == Blob->Bytes;
  }

  // A reading of a GUID the board does not store (a GUID of another SKU of the family, which
  // the image serves as well): absent, through the size protocol's first call.
  static bool BlobAbsent(const ProbeBlobReading &Reading) {
    return Reading.ProbeStatus == EFI_NOT_FOUND && Reading.ProbedSize == 0 && !Reading.Data;
  }

  bool ReadingRight(const ProbeBlobReading &Reading) const {
    return FirstBlob(Board, Reading.Guid) != nullptr ? BlobSame(Reading) : BlobAbsent(Reading);
  }

  // The GUIDs the probe reads back: the board's; for a family, those of every SKU, each once
  // in the order of their first blob, so the image is the same for every ID.
  std::vector<EFI_GUID> ProbeGuids() const {
    if (Options.Family == nullptr) {
      return DistinctGuids(Board);
    }
    BoardDescription All;
    for (size_t Sku = 0; Sku < Options.Family->Skus.size(); ++Sku) {
      const BoardDescription Stored = Options.Family->SkuBoard(Sku);
      All.Blobs.insert(All.Blobs.end(), Stored.Blobs.begin(), Stored.Blobs.end());
    }
    return DistinctGuids(All);
  }

  SkuRead SkuOf(const ProbePoint &Point) const {
    return {Point.HasSku,  Point.SkuStatus, Point.SkuValue,
            Point.SkuGuid, Point.SkuName,   SkuSame(Point)};
  }

  SizedRead ReadOf(const ProbeBlobReading &Reading) const {
    return {Reading.ProbeStatus, Reading.ProbedSize,    Reading.ReadStatus,
            Reading.ReadSize,    ReadingRight(Reading), FirstBlob(Board, Reading.Guid) == nullptr};
  }

  ProbedPoint PointOf(const ProbePoint &Point) const {
    ProbedPoint Shown;
    Shown.Present = Point.Present;
    Shown.Ppi = Point.Ppi;
    Shown.LocateStatus = Point.LocateStatus;
    Shown.State = Point.State;
    Shown.Sku = SkuOf(Point);
    for (const ProbeBlobReading &Reading : Point.Blobs) {
      const BoardBlob *Blob = FirstBlob(Board, Reading.Guid);
      Shown.Blobs.push_back({Reading.Guid,
                             Blob != nullptr ? std::optional(Blob->Label) : std::nullopt,
                             ReadOf(Reading)});
    }
    return Shown;
  }

  void CheckPoint(const ProbePoint &Point, const std::string &When) {
    AddCheck("GetSkuInfo reads the SKU back " + When, SkuSame(Point), SkuReadText(SkuOf(Point)));
    size_t Same = 0;
    std::string Wrong;
    for (const ProbeBlobReading &Reading : Point.Blobs) {
      if (ReadingRight(Reading)) {
        ++Same;
      } else if (Wrong.empty()) {
        Wrong =
            "; first wrong: " + GuidToString(Reading.Guid) + " " + SizedReadText(ReadOf(Reading));
      }
    }
    size_t Expected = ProbeGuids().size();
    AddCheck("every blob reads back " + When + " (size protocol, byte for byte)",
             Same == Expected && Point.Blobs.size() == Expected,
             StringPrintf("%zu of %zu blob GUIDs read back the same", Same, Expected) + Wrong);
  }

  void CheckDatabase() {
    if (!Probe.HasHobs) {
      return;
    }
    const EFI_STATUS ReaderStatus = Outcome.ReaderStatus;
    std::string &Verdict = Outcome.Verdict;
    if (Board.Blobs.empty()) {
      const char *Why = Options.NoBoard ? "the board module" : ExpectNothing() ? "a SKU" : "blobs";
      AddCheck(std::string("nothing is published without ") + Why, ReaderStatus == EFI_NOT_FOUND,
               StatusName(ReaderStatus));
      Verdict = ReaderStatus == EFI_NOT_FOUND
                    ? std::string("no database HOB, as expected without ") + Why
                    : "a database HOB where none was expected";
      return;
    }
    if (ReaderStatus != EFI_SUCCESS) {
      Verdict = ReaderStatus == EFI_NOT_FOUND
                    ? "no database HOB was published (EFI_NOT_FOUND)"
                    : "the database HOB does NOT validate (" + StatusName(ReaderStatus) + ")";
      AddCheck("the database HOB is published and validates", false, Verdict);
      return;
    }
    CheckBoardHeld(Outcome, View);
  }

  // The database HOB of the HOB list the probe reported at End of PEI, whole; empty without one.
  std::vector<uint8_t> PeiDatabaseHob() const {
    HOB_VIEW Hob;
    if (!Probe.HasHobs || FindGuidHobInList(Probe.HobBytes.data(), Probe.HobBytes.size(),
                                            &DATABASE_HOB_GUID, nullptr, &Hob) != EFI_SUCCESS) {
      return {};
    }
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
    return std::vector<uint8_t>(Hob.Hob + sizeof(EFI_HOB_GUID_TYPE), Hob.Hob + Hob.HobLength);
  }

  // When the board loader published its identification HOB: the application read that HOB,
  // accepted it, and reported the bytes it read (the first sizeof(BOARD_IDENTITY)), which kovdb
  // reads as well.
  void CheckIdentity() {
    const AppReport &App = Probe.App;
    uint32_t PeiLength = 0;
    const std::optional<std::vector<uint8_t>> AtEndOfPei = PeiIdentityData(&PeiLength);
    if (!AtEndOfPei && !App.Identity) {
      return;
    }
    BoardIdentity Decoded;
    std::string Error;
    std::string Problem;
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

  // What the driver reported, and what Linux printed, against End of PEI and the board.
  void CheckOs() {
    OsPhaseResults &Os = *Qemu().Os;
    Os.OsSeconds = Qemu().BootSeconds;
    Os.DumpSeconds = WithTpm() ? DumpSeconds : Os.OsSeconds;
    ReadOsPhaseConsole(Serial, Os);
    OsPhaseExpectation Expected;
    Expected.Board = &Board;
    Expected.Published = !Board.Blobs.empty();
    Expected.Width = Build->Width;
    Expected.Tpm = Options.Tpm;
    Expected.PeiDatabaseHob = PeiDatabaseHob();
    HOB_VIEW Hob;
    if (Probe.HasHobs &&
        FindGuidHobInList(Probe.HobBytes.data(), Probe.HobBytes.size(), &BOARD_IDENTITY_HOB_GUID,
                          nullptr, &Hob) == EFI_SUCCESS) {
      Expected.PeiIdentificationHob.assign(Hob.Hob, Hob.Hob + Hob.HobLength);
    }
    for (kov::kovdb::Check &Each : OsPhaseChecks(Os, Probe.Driver, Expected)) {
      Outcome.Checks.push_back(std::move(Each));
    }
  }

  // The console line of the SKU as KovDbDump prints it for this board.
  std::string SkuConsoleLine() const {
    return "  SKU value " + Hex(Board.SkuValue, 8) + ", GUID " +
           GuidToString(Board.SkuGuid.value_or(EFI_GUID{})) + ", name \"" +
           Board.SkuName.value_or("").substr(0, SKU_NAME_SIZE - 1) + "\"";
  }

  // What our DXE driver reported, and where the application then found the database: with a
  // database HOB, the driver installs the OS table both ways and the application reads it from
  // the configuration table; without one, the driver installs nothing and the application reads
  // the HOB list.
  void CheckDriver() {
    const DriverReport &Driver = Probe.Driver;
    const AppReport &App = Probe.App;
    const std::string Said = !Driver.Begun ? std::string("no line of the driver arrived")
                             : !Driver.Ended
                                 ? std::string("its report is incomplete")
                                 : StatusName(Driver.Status) + ", fault " + Driver.Fault +
                                       StringPrintf(", ACPI table %s, configuration table %s",
                                                    Driver.Acpi ? "installed" : "not installed",
                                                    Driver.Config ? "installed" : "not installed");
    const std::string Read = !App.HasOsTable ? std::string("no report of the OS table")
                             : !App.OsTableFound
                                 ? std::string("the configuration table names no OS table")
                             : App.OsTableStatus != EFI_SUCCESS
                                 ? "the reader refused it: " + StatusName(App.OsTableStatus)
                                 : StringPrintf("it read the %u-byte OS table", App.OsTableLength);
    if (Board.Blobs.empty()) {
      AddCheck("our DXE driver ran and, finding no database HOB, installed nothing (EFI_NOT_FOUND)",
               Driver.Begun && Driver.Ended && Driver.Status == EFI_NOT_FOUND && !Driver.Acpi &&
                   !Driver.Config && Driver.Fault == "no-database-hob",
               Said);
      AddCheck("the application found no OS table in the configuration table",
               App.HasOsTable && !App.OsTableFound, Read);
      return;
    }
    AddCheck(StringPrintf("our DXE driver (%s) ran as %u-bit code and installed the OS table as "
                          "a UEFI ACPI data table and a configuration table",
                          Qemu().Driver.empty() ? "none fits the image's DXE phase"
                                                : Qemu().Driver.c_str(),
                          Build->Width),
             Driver.Begun && Driver.Width == Build->Width && Driver.Ended &&
                 Driver.Status == EFI_SUCCESS && Driver.Acpi && Driver.Config,
             Driver.Begun && Driver.Width != Build->Width
                 ? StringPrintf("it reports %u-bit pointers", Driver.Width)
                 : Said);
    AddCheck("the application read the database from the configuration table's OS table",
             App.HasOsTable && App.OsTableFound && App.OsTableStatus == EFI_SUCCESS &&
                 Driver.Ended && App.OsTableLength == Driver.Size,
             Driver.Ended && App.OsTableStatus == EFI_SUCCESS && App.OsTableLength != Driver.Size
                 ? StringPrintf("%u bytes, the driver installed %u", App.OsTableLength, Driver.Size)
                 : Read);
  }

  // What the application read in the later phase, against the End of PEI report and the board.
  void CheckApplication() {
    const AppReport &App = Probe.App;
    AddCheck(std::string("our UEFI application ran as the boot program (") + Build->Application +
                 " as " + (Build->BootFile + 3) + ")",
             App.Begun && App.HasOptions && !App.Shell && App.Ended,
             App.Begun ? "its report is incomplete" : "no line of the application arrived");
    AddCheck(StringPrintf("it ran as %u-bit code", Build->Width), App.Width == Build->Width,
             StringPrintf("it reports %u-bit pointers", App.Width));
    AddCheck("it found the HOB list in the system table's configuration table and bounded it "
             "by its end marker",
             App.HasTables && App.HobListFound && App.HasHobs && App.HobsStatus == EFI_SUCCESS,
             !App.HasTables ? "no report of the configuration table"
             : !App.HobListFound
                 ? StringPrintf("none of its %u entries is the HOB list", App.TableCount)
             : !App.HasHobs ? "no report of the HOB list"
                            : "the walk: " + StatusName(App.HobsStatus));
    AddCheck("its console printed", App.HasConsole && App.ConsoleStatus == EFI_SUCCESS,
             App.HasConsole ? StatusName(App.ConsoleStatus) : "no report of the console");
    CheckDriver();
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
      size_t First = 0;
      while (First < App.DatabaseHob.size() && First < AtEndOfPei.size() &&
             App.DatabaseHob[First] == AtEndOfPei[First]) {
        ++First;
      }
      Difference =
          StringPrintf("%zu bytes against %zu at End of PEI, first difference at offset %zu",
                       App.DatabaseHob.size(), AtEndOfPei.size(), First);
    }
    AddCheck("the database HOB it found is byte-identical to the one at End of PEI",
             App.HasDatabase && App.DatabaseFound && Difference.empty(),
             App.DatabaseFound ? Difference : "it found no database HOB");
    DATABASE_BLOCK_VIEW Later = {};
    const EFI_STATUS Here =
        App.DatabaseHob.size() < sizeof(EFI_HOB_GUID_TYPE)
            ? EFI_NOT_FOUND
            : ValidateDatabaseBlock(App.DatabaseHob.data() + sizeof(EFI_HOB_GUID_TYPE),
                                    App.DatabaseHob.size() - sizeof(EFI_HOB_GUID_TYPE), &Later);
    AddCheck("the reader validates it in the later phase",
             App.HasDatabase && App.DatabaseStatus == EFI_SUCCESS && Here == EFI_SUCCESS,
             "in the application " + StatusName(App.DatabaseStatus) + ", here " + StatusName(Here));
    if (Here == EFI_SUCCESS) {
      std::vector<std::string> Problems = BoardProblems(Later, Board);
      std::string Text;
      for (const std::string &Problem : Problems) {
        Text += (Text.empty() ? "" : "; ") + Problem;
      }
      AddCheck("it holds the board item by item", Problems.empty(), Text);
    }
    AddCheck("the SKU on the console matches the board",
             Serial.find(SkuConsoleLine() + "\r") != std::string::npos ||
                 Serial.find(SkuConsoleLine() + "\n") != std::string::npos,
             "no console line \"" + Printable(SkuConsoleLine().substr(2)) + "\"");
    CheckIdentity();
    AddCheck("it ended with EFI_SUCCESS and shut the platform down",
             App.Ended && App.Status == EFI_SUCCESS && App.Shutdown, StatusName(App.Status));
  }

  // The database's entry point writes a start and an end record. Under TCG the TSC and the
  // PM timer keep no steady ratio, so only zero and non-zero are facts about a timestamp.
  void CheckPerformance() {
    if (!Outcome.List) {
      return;
    }
    std::vector<const DecodedPerfRecord *> Records;
    for (const DecodedPerfLog &PerfLog : Outcome.List->PerfLogs) {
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
    if (Options.TimerLive) {
      AddCheck(
          "timestamps are non-zero with the timer live",
          !Records.empty() && NonZero == Records.size(),
          StringPrintf("%zu of %zu timestamps are zero", Records.size() - NonZero, Records.size()));
    } else {
      AddCheck("timestamps are zero with the timer dead", NonZero == 0,
               StringPrintf("%zu of %zu timestamps are not zero", NonZero, Records.size()));
    }
  }

  const BoardDescription &Board;
  const QemuBootOptions &Options;
  std::ostream &Err;
  StageDisplay Stage;
  fs::path Firmware;
  const FirmwareBuild *Build = nullptr;
  std::string CodeImage;
  std::vector<uint8_t> CodeImageBytes;
  std::string VarsImage;
  std::string Kernel;
  fs::path Work;
  kov::support::ScratchFolder ScratchWork;
  kov::support::ScratchFolder TpmScratch;
  // Declared after the folders it lives in: stopped before they are removed.
  SoftwareTpm Tpm;
  bool Scratch = false;
  std::string Sha256;
  std::string QemuCommand;
  double WaitedSeconds = 0;
  double DumpSeconds = 0; // after QEMU started, when the dump's end marker came
  std::string Failure;
  std::string Log;
  std::string Serial;
  std::string QemuOutput;

  ProbeLog Probe;
  DATABASE_BLOCK_VIEW View = {};
  BootResults Outcome;
};

int RunQemuOne(const BoardDescription &Board, const QemuBootOptions &Options, std::ostream &Out,
               std::ostream &Err, BootSummary *Summary) {
  // Without the board module nothing stores a SKU or a blob: the checks expect an empty board.
  BoardDescription NoBoard;
  NoBoard.Path = "(no board module)";
  QemuRun Run(Options.NoBoard ? NoBoard : Board, Options, Err);
  return RunPlatformBoot(Run, Options, Out, Err, Summary);
}

} // namespace

int RunQemuBoot(const BoardDescription &Board, const QemuBootOptions &Options, std::ostream &Out,
                std::ostream &Err) {
  return RunQemuOne(Board, Options, Out, Err, nullptr);
}

std::string QemuFirmwareText(const QemuBootOptions &Options) {
  const FirmwareBuild &Build = BuildOf(Options.Firmware);
  if (Options.CodeImage.empty()) {
    return std::string(Build.Name) + " (" + Build.CodeImage + ")";
  }
  return (Options.FirmwareGiven ? std::string(Build.Name) + " "
                                : std::string("the build its sha256 names, ")) +
         "(" + Options.CodeImage + ")";
}

bool QemuPresentsBoardId(const IdentifyDescription &Identify, std::string &Why) {
  switch (Identify.Source) {
  case IdSource::Fixed:
  case IdSource::FwCfg:
    return true;
  case IdSource::Io:
    if (Identify.Width == 8) {
      return true;
    }
    Why = "QEMU presents an io board ID through an isa-debugcon device, whose reads return one "
          "byte: a " +
          std::to_string(Identify.Width) + "-bit read gets that byte in every lane";
    return false;
  case IdSource::Cmos:
    // The PM timer shim writes the byte (QEMU 7.2 has no option that sets one); its RTC has
    // 128 bytes, the first 14 its clock and status registers.
    if (Identify.Address >= 0x0E && Identify.Address < 0x80) {
      return true;
    }
    Why = "QEMU presents a cmos board ID through a byte the PM timer shim writes, and its RTC "
          "holds 128 bytes behind 0x70/0x71, of which 0 to 0xD are its clock and status "
          "registers: offsets 0xE to 0x7F only";
    return false;
  case IdSource::Pci:
    Why = "QEMU 7.2 has no PCI device whose configuration registers (IDs, revision) a "
          "property sets, short of passing a host device through";
    return false;
  }
  Why = "unknown source";
  return false;
}

int RunQemuFamilyBoot(const FamilyDescription &Family, uint32_t BoardId,
                      const QemuBootOptions &Options, std::ostream &Out, std::ostream &Err,
                      BootSummary *Summary) {
  QemuBootOptions FamilyOptions = Options;
  const BoardDescription Board = FamilyBoot(Family, BoardId, FamilyOptions, Summary);
  return RunQemuOne(Board, FamilyOptions, Out, Err, Summary);
}

ProbeLogJudgement JudgeProbeLog(const BoardDescription &Board, const QemuBootOptions &Options,
                                const std::string &DebugLog) {
  std::ostringstream Ignored;
  QemuRun Run(Board, Options, Ignored);
  return Run.Judge(DebugLog);
}

ProbeLogJudgement JudgeOsPhaseLogs(const BoardDescription &Board, const QemuBootOptions &Options,
                                   const std::string &DebugLog, const std::string &Console) {
  QemuBootOptions Os = Options;
  Os.Phase = QemuPhase::Os;
  BoardDescription NoBoard;
  std::ostringstream Ignored;
  QemuRun Run(Os.NoBoard ? NoBoard : Board, Os, Ignored);
  return Run.Judge(DebugLog, Console);
}

} // namespace kov::kovdb
