// The operating system phase of a boot on the real platform (kovdb boot --platform qemu
// --phase os): what our DXE driver reported on the debug port, and what kovdb dump --os said
// on the console of the Linux system booted after it; their section of the boot report.
#ifndef KOV_KOVDB_REPORT_OS_PHASE_REPORT_H
#define KOV_KOVDB_REPORT_OS_PHASE_REPORT_H

#include "firmware/foundation/PiTypes.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

// The lines of kind "driver-..." our DXE driver (firmware/uefi/KovDbDriver) writes to the
// debug port (docs/real-platform.md, "The driver's report").
struct DriverReport {
  bool Begun = false;
  uint32_t Version = 0;
  uint32_t Width = 0;          // bits of a pointer: 32 (IA-32) or 64 (X64)
  bool NoAcpiProtocol = false; // it found no ACPI table protocol
  EFI_STATUS NoAcpiStatus = 0;
  bool Ended = false;
  EFI_STATUS Status = 0;
  bool Acpi = false;           // the ACPI data table is installed
  bool Config = false;         // the configuration table is installed
  bool Identification = false; // the table carries the identification HOB
  uint32_t Size = 0;           // the table's bytes
  std::string Fault;           // "none", or the step that failed
  uint32_t Detail = 0;
};

// What the Linux system printed between the init script's markers, and what kovdb made of it.
struct OsPhaseResults {
  std::string Kernel;          // the kernel booted
  std::string Driver;          // the driver's FFS file put into the DXE volume
  uint64_t InitramfsBytes = 0; // the cpio archive, uncompressed
  uint64_t InitramfsGzipBytes = 0;
  double OsSeconds = 0;               // after QEMU started, when the end marker came
  DriverReport Report;                // the driver's lines
  bool Begun = false;                 // the begin marker arrived
  bool Ended = false;                 // the end marker arrived
  int DumpStatus = -1;                // kovdb dump --os's exit status
  std::string Output;                 // what it printed, between the markers
  std::optional<nlohmann::json> Dump; // its JSON, when the output is one document
  std::string DumpError;              // why the output is no JSON document
};

// "Operating system" section of the text report, and its JSON member.
std::string OsPhaseText(const OsPhaseResults &Os);
nlohmann::json OsPhaseJson(const OsPhaseResults &Os);

// The driver's report in one line: "ran as 64-bit code: EFI_SUCCESS, ACPI table and
// configuration table installed, 512 bytes, with the identification HOB".
std::string DriverReportText(const DriverReport &Report);

} // namespace kov::kovdb

#endif
