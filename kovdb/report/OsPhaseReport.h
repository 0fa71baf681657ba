// The operating system phase of a boot on the real platform (kovdb boot --platform qemu
// --phase os): what kovdb dump --os said on the console of the Linux system booted after our
// DXE driver published the OS table, and its section of the boot report.
#ifndef KOV_KOVDB_REPORT_OS_PHASE_REPORT_H
#define KOV_KOVDB_REPORT_OS_PHASE_REPORT_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

// What the Linux system printed between the init script's markers, and what kovdb made of it.
struct OsPhaseResults {
  std::string Kernel;          // the kernel booted
  uint64_t InitramfsBytes = 0; // the cpio archive, uncompressed
  uint64_t InitramfsGzipBytes = 0;
  double InitramfsSeconds = 0;        // to write and compress it
  double OsSeconds = 0;               // after QEMU started, when the last end marker came
  double DumpSeconds = 0;             // after QEMU started, when the dump's end marker came
  bool Begun = false;                 // the begin marker arrived
  bool Ended = false;                 // the end marker arrived
  int DumpStatus = -1;                // kovdb dump --os's exit status
  std::string Output;                 // what it printed, between the markers
  std::optional<nlohmann::json> Dump; // its JSON, when the output is one document
  std::string DumpError;              // why the output is no JSON document
  // With a TPM (--tpm): what kovdb verify --os --json printed after the dump, likewise.
  bool Tpm = false;
  bool VerifyBegun = false;
  bool VerifyEnded = false;
  int VerifyStatus = -1;
  std::string VerifyOutput;
  std::optional<nlohmann::json> Verify;
  std::string VerifyError;
  // The SHA-256 of the table's data as the firmware had it (rebuilt from End of PEI's HOBs
  // with the measured flag set), in hex; empty when there is none to rebuild.
  std::string ExpectedDigest;
};

// "Operating system" section of the text report, and its JSON member.
std::string OsPhaseText(const OsPhaseResults &Os);
nlohmann::json OsPhaseJson(const OsPhaseResults &Os);

} // namespace kov::kovdb

#endif
