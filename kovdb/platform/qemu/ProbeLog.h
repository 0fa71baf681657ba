// The report the platform probe and the PM timer shim write to the debug port, read back from
// the debug log. Lines that do not start with "kovprobe: " are ignored (the platform may
// write its own); a line of ours that is malformed is a problem, named with its line number.
#ifndef KOV_KOVDB_PLATFORM_QEMU_PROBE_LOG_H
#define KOV_KOVDB_PLATFORM_QEMU_PROBE_LOG_H

#include "firmware/foundation/PiTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kov::cli {

struct ProbeBlobReading {
  uint32_t Index = 0;
  EFI_GUID Guid = {};
  EFI_STATUS ProbeStatus = 0; // GetData with no room
  uint32_t ProbedSize = 0;    // the size it reported
  EFI_STATUS ReadStatus = 0;  // GetData with exactly that room
  uint32_t ReadSize = 0;
  std::optional<std::vector<uint8_t>> Data; // when the read succeeded
};

// What the probe read through the database PPI at one point ("before" or "after").
struct ProbePoint {
  bool Present = false;
  uint32_t Ppi = 0;
  EFI_STATUS LocateStatus = 0;
  uint32_t State = 0; // the probe's own pool state
  uint32_t Tsc = 0;   // low 32 bits of the time-stamp counter when the point was read
  bool HasSku = false;
  EFI_STATUS SkuStatus = 0;
  uint32_t SkuValue = 0;
  EFI_GUID SkuGuid = {};
  std::string SkuName;
  std::vector<ProbeBlobReading> Blobs;
};

struct ProbeEndOfPeiCall {
  bool Early = false;       // the callback registered before the database's (else after it)
  uint32_t Call = 0;
  uint32_t Registered = 0;  // the probe's End of PEI callbacks registered at that time
  bool DatabaseHob = false; // the database HOB was already in the list
};

// What our UEFI application (firmware/uefi/KovDbDump) reported from the later phase: the lines of kind
// "app-..." (docs/real-platform.md, "The application's report").
struct AppReport {
  bool Begun = false;
  uint32_t Version = 0;
  uint32_t Width = 0; // bits of a pointer: 32 (IA-32) or 64 (X64)
  bool HasOptions = false;
  uint32_t OptionsSize = 0;
  bool Shell = false; // started with a command line (else as the boot program)
  bool HasTables = false;
  uint32_t TableCount = 0;
  bool HobListFound = false; // the configuration table lists the HOB list
  uint64_t HobListBase = 0;
  bool HasHobs = false;
  EFI_STATUS HobsStatus = 0; // of the bounded walk to the end marker
  uint32_t HobListSize = 0;
  uint32_t HobCount = 0;
  uint32_t Bound = 0;
  std::vector<uint8_t> DatabaseHob; // the app-database-hob lines, in order: the HOB whole
  bool HasDatabase = false;
  EFI_STATUS DatabaseStatus = 0; // the reader's verdict
  bool DatabaseFound = false;
  uint32_t DatabaseOffset = 0;
  uint32_t DatabaseLength = 0;
  uint32_t ItemCount = 0;
  uint32_t SkuValue = 0;
  std::optional<std::vector<uint8_t>> Identity; // the identification HOB's data (48 bytes at most)
  EFI_STATUS IdentityStatus = 0;                // the application's verdict on it
  uint32_t IdentityLength = 0;                  // its HobLength
  bool HasConsole = false;
  EFI_STATUS ConsoleStatus = 0;
  bool Ended = false; // its last line arrived
  EFI_STATUS Status = 0;
  bool Shutdown = false;
};

struct ProbeLog {
  bool Shim = false; // the PM timer shim reported
  bool ShimMoved = false; // it moved the PM base (else it only observed)
  uint32_t ShimPmBase = 0;
  uint32_t ShimAcpiControl = 0;
  uint32_t ShimTimer = 0;

  bool Begun = false;
  uint32_t Version = 0;
  bool HasEntry = false;
  uint32_t Services = 0;
  uint32_t IdtBase = 0;
  uint32_t BelowIdt = 0; // the 4 bytes below the IDT base
  uint32_t FileHandle = 0;
  bool HasGuids = false;
  EFI_STATUS GuidsStatus = 0;
  uint32_t GuidCount = 0;
  uint32_t BlobCount = 0;
  ProbePoint Before;
  ProbePoint After;
  std::optional<EFI_STATUS> NotifyEarlyStatus; // registrations at the entry
  uint32_t NotifyEarlyTsc = 0;                 // low 32 bits of the TSC at the end of the entry
  std::optional<EFI_STATUS> NotifyLateStatus;  // End of PEI again, once the blobs are stored
  std::vector<ProbeEndOfPeiCall> EndOfPeiCalls;
  bool HasHobs = false;
  uint32_t HobBase = 0;
  uint32_t HobSize = 0;
  std::vector<uint8_t> HobBytes; // the hob lines, in order
  bool Ended = false;            // the last line arrived
  AppReport App;                 // the application's lines, when it ran

  std::vector<std::string> Problems;
};

// The line that ends the probe's report; a boot is done when it arrives.
constexpr const char *PROBE_LAST_LINE = "kovprobe: end";
constexpr const char *PROBE_LINE_PREFIX = "kovprobe: ";

ProbeLog ParseProbeLog(const std::string &Log);

// TRUE when Log holds the last line of the probe's report (a whole line).
bool ProbeLogEnded(const std::string &Log);

// The line that ends the application's report (followed by its fields).
constexpr const char *APP_LAST_LINE = "kovprobe: app-end ";
// TRUE when Log holds the application's last line, whole.
bool AppLogEnded(const std::string &Log);

} // namespace kov::cli

#endif
