// kovdb boot --platform qemu: the boot on a real PEI Foundation, Debian's OVMF under QEMU, and
// on to the phase after it. The boot builds a firmware image (QemuImage.h: the PM timer shim,
// the database, the board module made from the board description unless there is to be none,
// and the platform probe, all in the apriori file, so they run from temporary RAM and see the
// migration) and a FAT disk holding our UEFI application as the removable-media boot program,
// boots both under QEMU (q35, SMM, TCG; the 32-bit build in qemu-system-i386, the X64 one in
// qemu-system-x86_64) for a bounded time (host/support/Subprocess.h), stops QEMU when the
// application's last line arrives (or the probe's, for the PEI phase alone), reads both reports
// from the debug log (ProbeLog.h), decodes the HOB list the probe dumped at End of PEI and checks
// it, and what the application read from the system table's HOB list, against the board.
#ifndef KOV_KOVDB_PLATFORM_QEMU_QEMU_PLATFORM_H
#define KOV_KOVDB_PLATFORM_QEMU_QEMU_PLATFORM_H

#include "kovdb/description/Description.h"
#include "kovdb/platform/PlatformBoot.h"
#include "kovdb/platform/qemu/ImageCache.h"
#include "kovdb/platform/qemu/QemuImage.h"

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace kov::kovdb {

// The OVMF code image the facts and figures were taken on, and its sha256.
constexpr const char *OVMF_CODE_IMAGE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
constexpr const char *OVMF_VARS_IMAGE = "/usr/share/OVMF/OVMF32_VARS_4M.fd";
constexpr const char *OVMF_CODE_SHA256 =
    "d068b51430d3063b6063836a4c633c3e807c9629d3431910a9f4a2a9334da4b7";
// The second build, Debian's `ovmf`: PEI in IA-32, DXE in X64 (qemu-system-x86_64).
constexpr const char *OVMF_X64_CODE_IMAGE = "/usr/share/OVMF/OVMF_CODE_4M.fd";
constexpr const char *OVMF_X64_VARS_IMAGE = "/usr/share/OVMF/OVMF_VARS_4M.fd";
constexpr const char *OVMF_X64_CODE_SHA256 =
    "b157d97b1f69729514feb7f201d2cbe4957f23ab77920e361fe9f822ba49ca4c";

// Which firmware build boots: the one whose later phase runs IA-32 code or X64 code.
enum class QemuFirmware { Ia32, X64 };
// Where the boot stops: at the probe's report at End of PEI, at the last line of our UEFI
// application (KovDbDump), started by the firmware's boot manager from a FAT disk, or at the
// last line of Linux (OsPhase.h), started by the firmware after our DXE driver published the
// OS table.
enum class QemuPhase { Pei, Application, Os };

// The bound on one boot when --timeout is not given: End of PEI comes about 2.5 s after start
// under TCG on an idle machine; the bound leaves room for a loaded one.
constexpr double QEMU_DEFAULT_TIMEOUT_SECONDS = 90;

struct QemuBootOptions : PlatformOptions {
  QemuFirmware Firmware = QemuFirmware::Ia32;
  bool FirmwareGiven = false; // else a CodeImage with the X64 build's sha256 picks that build
  std::string CodeImage;      // empty: the firmware build's
  std::string VarsImage;      // empty: the firmware build's
  QemuPhase Phase = QemuPhase::Application;
  bool NoBoard = false;      // an image without the board module: nothing is published
  bool TimerLive = true;     // put the PM timer shim in the image
  std::string KeepDirectory; // keep the image and the logs here; empty: a scratch folder
  double TimeoutSeconds = QEMU_DEFAULT_TIMEOUT_SECONDS;
  std::string FirmwareDirectory; // our modules (build/firmware); empty: next to the default
  std::string Kernel;            // the Linux kernel of the OS phase; empty: LinuxKernelFile()
  // The OS phase with a TPM 2.0 (swtpm, SoftwareTpm.h): the firmware and our driver measure
  // into it, and Linux verifies the measurement with kovdb verify --os.
  bool Tpm = false;
  // A firmware image that holds our modules already (--image): booted as it is, nothing
  // inserted; empty: CodeImage gets our modules.
  std::string GivenImage;
  // Where built images are kept and looked up; null: each boot builds its own.
  std::shared_ptr<ImageCache> Cache;
  bool ShowStage = true; // the stage line on a terminal (off for a boot among several)
  // Copy the boot's logs to LogsPrefix + ".debug.log", ".serial.log" and ".qemu.log" when it
  // ends; empty: nowhere.
  std::string LogsPrefix;
  // Modules of other vendors dispatched before ours (the tests' fault module); no kovdb option
  // sets them.
  std::vector<QemuTestModule> FirstModules;
};

// Whether QEMU 7.2 can present a board ID to the family's identification: fw-cfg (a file
// -fw_cfg name=opt/...,string=ID), io of 8 bits (an isa-debugcon device at the port whose
// reads return the value), fixed (nothing to present). False with Why for cmos (no option
// sets a CMOS byte), pci (no device takes a property that sets a configuration register) and
// io of 16 or 32 bits (the device answers each byte with the same value).
bool QemuPresentsBoardId(const IdentifyDescription &Identify, std::string &Why);

// What a boot with Options boots, for a run's heading: the firmware build and its code image,
// "ovmf-ia32 (/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd)".
std::string QemuFirmwareText(const QemuBootOptions &Options);

// Boots the family under QEMU with BoardId presented, as RunFamilyBoot does on the emulated
// platform.
int RunQemuFamilyBoot(const FamilyDescription &Family, uint32_t BoardId,
                      const QemuBootOptions &Options, std::ostream &Out, std::ostream &Err,
                      BootSummary *Summary = nullptr);

// Runs the boot and prints the report on Out (problems and, on a terminal, the stage on Err).
// Returns 0 when every check passed, 1 when one failed or the boot did not reach the probe's
// last line (the application's, unless the phase is PEI; with the logs' last lines), 2 when it
// could not be run (missing files, a refused image or board).
int RunQemuBoot(const BoardDescription &Board, const QemuBootOptions &Options, std::ostream &Out,
                std::ostream &Err);

// The checks RunQemuBoot reports, judged on a debug log already read (the probe's report and
// whatever else the platform wrote), with the timer as Options say; nothing is built or booted.
// Passed and Verdict are the report's: kovdb exits 0 only when Passed.
struct ProbeLogJudgement {
  std::vector<Check> Checks;
  bool Passed = false; // every check passed (kovdb's exit status 0)
  std::string Verdict; // what the database HOB holds, as the report says it
};
ProbeLogJudgement JudgeProbeLog(const BoardDescription &Board, const QemuBootOptions &Options,
                                const std::string &DebugLog);
// The checks of a boot on to Linux (--phase os, whatever Options.Phase says), judged on its debug
// log and its console log (the serial port's) as RunQemuBoot judges them.
ProbeLogJudgement JudgeOsPhaseLogs(const BoardDescription &Board, const QemuBootOptions &Options,
                                   const std::string &DebugLog, const std::string &Console);

} // namespace kov::kovdb

#endif
