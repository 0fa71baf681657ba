// The report the platform probe and the PM timer shim write to the debug port, read back from
// the debug log. Lines that do not start with "kovprobe: " are ignored (the platform may
// write its own); a line of ours that is malformed is a problem, named with its line number.
// The End of PEI calls and the application's report are the boot report's (BootReport.h),
// which shows them as the probe gave them.
#ifndef KOV_KOVDB_PLATFORM_QEMU_PROBE_LOG_H
#define KOV_KOVDB_PLATFORM_QEMU_PROBE_LOG_H

#include "firmware/foundation/PiTypes.h"
#include "kovdb/report/BootReport.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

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

struct ProbeLog {
  bool Shim = false;      // the PM timer shim reported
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
  DriverReport Driver;           // the DXE driver's lines, when it ran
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

} // namespace kov::kovdb

#endif
