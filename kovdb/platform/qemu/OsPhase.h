// The operating system phase of the boot under QEMU (--phase os): after our PEI modules, our DXE
// driver (in the firmware's DXE volume) publishes the OS table, the firmware starts Debian's
// Linux kernel given to QEMU (-kernel, through the kernel's EFI stub, on both OVMF builds; QEMU
// is qemu-system-x86_64 for both) with the initramfs kovdb builds (Initramfs.h), whose init
// prints `kovdb dump --os --json` on the serial console between two markers and powers off.
// This unit holds the phase's files, its QEMU arguments, the reading of the console and the
// checks of what the driver and the OS reported against End of PEI and the board.
#ifndef KOV_KOVDB_PLATFORM_QEMU_OS_PHASE_H
#define KOV_KOVDB_PLATFORM_QEMU_OS_PHASE_H

#include "kovdb/description/Description.h"
#include "kovdb/platform/qemu/ProbeLog.h"
#include "kovdb/report/BootReport.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kov::kovdb {

// The QEMU program of the phase: the amd64 kernel needs a 64-bit processor on both builds.
constexpr const char *OS_PHASE_QEMU = "qemu-system-x86_64";
// The memory of the phase on both builds: with 256 MiB the kernel's EFI stub, started by the
// 32-bit firmware, finds no room for the initramfs (EFI_OUT_OF_RESOURCES).
constexpr const char *OS_PHASE_MEMORY_MIB = "512";
// The kernel's command line: the serial console, no messages but errors, no reboot on panic.
constexpr const char *OS_PHASE_KERNEL_ARGUMENTS = "console=ttyS0 quiet panic=-1";

// QEMU's arguments that start Linux: -kernel KERNEL -initrd WORK/initramfs.cpio.gz -append ...
std::vector<std::string> OsPhaseQemuArguments(const std::string &Kernel,
                                              const std::filesystem::path &Work);

// Whether the console log holds the init script's last line (with Tpm, the verification's end
// marker), or the kernel's EFI stub said it failed (the firmware then waits for ever).
bool OsPhaseEnded(const std::string &Serial, bool Tpm);

// Reads the console log into Os: the markers, kovdb's exit status, what it printed between
// them (carriage returns removed) and, when that is one JSON document, the document; with
// Os.Tpm, the same of kovdb verify --os after it.
void ReadOsPhaseConsole(const std::string &Serial, OsPhaseResults &Os);

// What the OS phase is judged by, besides the earlier phases' checks.
struct OsPhaseExpectation {
  const BoardDescription *Board = nullptr; // what the database must hold
  bool Published = true; // a database HOB was expected at End of PEI (a board with blobs)
  uint32_t Width = 32;   // the DXE phase's pointer width
  bool Tpm = false;      // the boot had a TPM: the driver measured, Linux verified
  std::vector<uint8_t> PeiDatabaseHob;       // the whole HOB at End of PEI; empty: none
  std::vector<uint8_t> PeiIdentificationHob; // likewise
};

// The checks: the driver ran as Width-bit code and, when a database was published, installed
// both tables (else returned EFI_NOT_FOUND, nothing installed); Linux ran the init script to
// its end; with a database, kovdb dump --os exited 0 with a JSON document whose table is the
// size the driver built, whose database HOB is the one at End of PEI byte for byte and holds
// the board item by item, and whose identification HOB is the one at End of PEI (or none,
// as there), and whose measured flag is set exactly with a TPM; without one, kovdb dump --os
// refused with "does not publish the database" (and, with a TPM, kovdb verify --os too). With a
// database, the driver said it measured the table's data into PCR 1 (with a TPM) or found no
// TCG2 protocol (without one: no failure). With a TPM and a database: kovdb verify --os ran to
// its end and said "verified", and the digest of our event in the log is the SHA-256 of the
// table's data rebuilt from the HOBs of End of PEI with the measured flag set (what was
// measured is what the firmware had). Os.ExpectedDigest is set to that SHA-256.
std::vector<Check> OsPhaseChecks(OsPhaseResults &Os, const DriverReport &Driver,
                                 const OsPhaseExpectation &Expected);

// The SHA-256 (hex) of the data part of the OS table built from DatabaseHob and
// IdentificationHob (none when empty) with the measured flag set: what the driver measures;
// empty when no table can be built (no database HOB).
std::string MeasuredDataDigest(const std::vector<uint8_t> &DatabaseHob,
                               const std::vector<uint8_t> &IdentificationHob);

} // namespace kov::kovdb

#endif
