// kovdb boot --platform qemu: the boot on a real PEI Foundation, Debian's 32-bit OVMF under
// QEMU. The boot builds a firmware image with kovdb insert (the PM timer shim unless the timer
// is to stay dead, the database, the board module made from the board description with kovdb
// board, and the platform probe, all in the apriori file, so they run from temporary RAM and
// see the migration), boots it in qemu-system-i386 (q35, SMM, TCG) for a bounded time, stops
// QEMU when the probe's last line arrives, reads the probe's report from the debug log,
// decodes the HOB list it dumped and checks it against the board.
#ifndef KOV_CLI_QEMU_PLATFORM_H
#define KOV_CLI_QEMU_PLATFORM_H

#include "cli/board/Board.h"
#include "cli/platform/Boot.h"

#include <iosfwd>
#include <string>

namespace kov::cli {

// The OVMF code image the facts and figures were taken on, and its sha256.
constexpr const char *OVMF_CODE_IMAGE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
constexpr const char *OVMF_VARS_IMAGE = "/usr/share/OVMF/OVMF32_VARS_4M.fd";
constexpr const char *OVMF_CODE_SHA256 =
    "d068b51430d3063b6063836a4c633c3e807c9629d3431910a9f4a2a9334da4b7";

// The bound on one boot when --timeout is not given: End of PEI comes about 2.5 s after start
// under TCG on an idle machine; the bound leaves room for a loaded one.
constexpr double QEMU_DEFAULT_TIMEOUT_SECONDS = 90;

struct QemuBootOptions {
  std::string CodeImage = OVMF_CODE_IMAGE;
  std::string VarsImage = OVMF_VARS_IMAGE;
  bool TimerLive = true;       // put the PM timer shim in the image
  std::string KeepDirectory;   // keep the image and the logs here; empty: a scratch folder
  double TimeoutSeconds = QEMU_DEFAULT_TIMEOUT_SECONDS;
  std::string FirmwareDirectory; // our modules (build/firmware); empty: next to the default
  bool Json = false;
  bool HexDumps = false;
  std::string SavePath;
  // The board family the board module carries and the board ID QEMU presents to its
  // identification (QemuPresentsBoardId says which sources it can); null: a version-1 board.
  const FamilyDescription *Family = nullptr;
  uint32_t BoardId = 0;
};

// Whether QEMU 7.2 can present a board ID to the family's identification: fw-cfg (a file
// -fw_cfg name=opt/...,string=ID), io of 8 bits (an isa-debugcon device at the port whose
// reads return the value), fixed (nothing to present). False with Why for cmos (no option
// sets a CMOS byte), pci (no device takes a property that sets a configuration register) and
// io of 16 or 32 bits (the device answers each byte with the same value).
bool QemuPresentsBoardId(const IdentifyDescription &Identify, std::string *Why);

// Boots the family under QEMU with BoardId presented, as RunFamilyBoot does on the emulated
// platform.
int RunQemuFamilyBoot(const FamilyDescription &Family, uint32_t BoardId,
                      const QemuBootOptions &Options, std::ostream &Out, std::ostream &Err,
                      BootSummary *Summary = nullptr);

// Runs the boot and prints the report on Out (problems and, on a terminal, the stage on Err).
// Returns 0 when every check passed, 1 when one failed or the boot did not reach the probe's
// last line (with the logs' last lines), 2 when it could not be run (missing files, a refused
// image or board).
int RunQemuBoot(const BoardDescription &Board, const QemuBootOptions &Options, std::ostream &Out,
                std::ostream &Err);

} // namespace kov::cli

#endif
