// The report of kovdb boot, whatever platform ran the boot: the platform (kovdb/platform/)
// fills BootResults with what the boot did and what its checks found, and one function per
// form renders it, as text for a person or as JSON. What both platforms show is shown by the
// same code; what one platform alone does is a section of the results that the same functions
// render. Every text that comes from outside kovdb (paths, the description's text, labels,
// names read back) is escaped with Printable in the text report.
#ifndef KOV_KOVDB_REPORT_BOOT_REPORT_H
#define KOV_KOVDB_REPORT_BOOT_REPORT_H

#include "host/ia32/Ia32Machine.h"
#include "host/pei/Dispatcher.h"
#include "kovdb/description/Description.h"
#include "kovdb/report/HobDecoder.h"
#include "kovdb/report/OsPhaseReport.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

struct ReportOptions;

// ---- checks -------------------------------------------------------------------------------

// One check of a boot: a passed check is shown by its name, a failed one with its detail.
struct Check {
  std::string Name;
  bool Passed;
  std::string Detail;
};

// True when every check passed.
bool AllPassed(const std::vector<Check> &Checks);
// "NAME: DETAIL" of every failed check, in order, for a summary line.
std::vector<std::string> FailedChecks(const std::vector<Check> &Checks);

// ---- readings through the database PPI, on either platform -----------------------------------

// A blob read back through the size protocol: GetData with no room (the size probe), then
// with exactly the room the probe reported.
struct SizedRead {
  EFI_STATUS ProbeStatus = EFI_SUCCESS;
  uint32_t ProbedSize = 0;
  EFI_STATUS ReadStatus = EFI_SUCCESS;
  uint32_t ReadSize = 0;
  bool Same = false; // the probe and the read gave what the board stores under the GUID
  // The board stores nothing under the GUID (another SKU of the family does): Same means it
  // reads as absent.
  bool NotStored = false;
};

// "size probe EFI_NOT_FOUND with 16 bytes; read EFI_SUCCESS, 16 bytes, same as stored"
// ("DIFFERENT from what was stored" unless Same; for a GUID NotStored, "absent, as this SKU
// stores none" or "PRESENT although this SKU stores none").
std::string SizedReadText(const SizedRead &Read);

// The SKU read back with GetSkuInfo.
struct SkuRead {
  bool Done = false; // GetSkuInfo was called
  EFI_STATUS Status = EFI_SUCCESS;
  uint32_t Value = 0;
  EFI_GUID Guid = {};
  std::string Name;
  bool Same = false; // what the board was to store
};

// "value 0x000000A2, GUID 6B0E5B7A-..., name "KovEvb-A2"", followed by " (differs from the
// board)" unless Same; the status when GetSkuInfo failed; "not read" when it was not called.
std::string SkuReadText(const SkuRead &Sku);

// ---- the emulated platform's part ------------------------------------------------------------

// A distance as the report shows it: "+0x100000", "-0x80000".
std::string SignedHex(int64_t Value);
// How the report names a module file: its user-interface name (escaped), else its GUID.
std::string ModuleFileName(const std::string &UiName, const EFI_GUID &File);

// What ran the module: the native build linked into kovdb, or the image under the image
// runner, where it lay and executed.
struct ModuleResults {
  bool Image = false;
  std::string Path; // the firmware volume
  uint64_t VolumeSize = 0;
  uint32_t VolumeBase = 0;
  uint32_t FlashBase = 0;
  bool AtFlashAddress = false; // the volume lies at the flash address it was built for
  uint32_t ImageAddress = 0;
  uint32_t ImageSize = 0;
  uint32_t EntryPoint = 0;
  std::optional<kov::host::GuestCallFigures> Entry; // the database's entry point, once run
};

// One module the PEI Foundation emulator dispatched, with what the image runner measured of
// its entry point (the image only).
struct DispatchedModule {
  kov::host::DispatchRecord Record;
  std::optional<kov::host::GuestCallFigures> Figures;
};

// One blob of the board, as it was stored and read back after the migration.
struct StoredBlob {
  bool Added = false; // AddData ran for it (the board module's status stands for its calls)
  EFI_STATUS AddStatus = EFI_SUCCESS;
  bool FirstOfGuid = false; // the first blob stored under its GUID: what GetData returns
  bool CheckedAfterMove = false;
  EFI_STATUS AfterMoveStatus = EFI_SUCCESS;
  uint32_t AfterMoveSize = 0;
  bool AfterMoveSame = false;
};

// What the consumer saw of one blob GUID it waited on with NotifyPpi.
struct ConsumerResults {
  EFI_GUID Guid = {};
  size_t FirstBlob = 0;  // the board's first blob under the GUID
  unsigned Expected = 0; // blobs stored under the GUID: notifications to expect
  unsigned Notified = 0;
  int InsideAddData = -1;     // the blob whose AddData ran the first notification, or -1
  bool PpiIsDatabase = false; // the PPI the first notification delivered
  SizedRead Read;             // inside the first notification
};

// "notified 1 time; size probe ...; read ..." ("never notified", "(expected 2)", ", the PPI is
// not the database PPI" as the case is).
std::string ConsumerText(const ConsumerResults &Consumer);

// The boot on the PEI Foundation emulator.
struct EmulatedResults {
  ModuleResults Module;
  uint32_t TempRamBase = 0; // before any migration
  uint32_t TempRamSize = 0;
  uint64_t TscHz = 0;
  unsigned Passes = 0; // of the dispatcher
  size_t Volumes = 0;
  std::vector<DispatchedModule> Dispatched;
  std::vector<kov::host::UndispatchedFile> Undispatched;
  std::optional<EFI_STATUS> Entry; // what the database's entry point returned, once dispatched

  bool HostBoard = false; // kovdb played the board (CreateSku, AddData) instead of a module
  EFI_GUID BoardModuleName = {};
  std::optional<EFI_STATUS> BoardModuleStatus; // what its entry point returned
  EFI_STATUS LocateStatus = EFI_NOT_FOUND;     // of the database PPI, before the migration
  uint32_t PpiBefore = 0;
  EFI_STATUS CreateSkuStatus = EFI_NOT_FOUND;
  SkuRead SkuBefore;
  std::vector<StoredBlob> Blobs; // one per blob of the board
  std::vector<ConsumerResults> Consumer;

  std::optional<int64_t> Migrate; // the distance asked for; none: no migration
  bool Migrated = false;
  EFI_STATUS MigrateStatus = EFI_SUCCESS;
  uint32_t TempBefore = 0;
  uint32_t TempAfter = 0;
  uint32_t PpiAfter = 0; // 0: not found, or not looked for
  SkuRead SkuAfter;

  std::optional<EFI_STATUS> EndOfPei;
  std::string Step;  // what the boot was doing when it stopped on a fault
  std::string Fault; // the fault's message; empty: none
};

// ---- the real platform's part ----------------------------------------------------------------

// One of the probe's End of PEI callbacks as it reported it.
struct ProbeEndOfPeiCall {
  bool Early = false; // the callback registered before the database's (else after it)
  uint32_t Call = 0;
  uint32_t Registered = 0;  // the probe's End of PEI callbacks registered at that time
  bool DatabaseHob = false; // the database HOB was already in the list
};

// What our UEFI application (firmware/uefi/KovDbDump) reported from the later phase: the lines of
// kind "app-..." (docs/real-platform.md, "The application's report").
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
  bool HasOsTable = false;      // the app-os-table line arrived
  bool OsTableFound = false;    // the configuration table names our OS table
  EFI_STATUS OsTableStatus = 0; // the OS table reader's verdict (EFI_SUCCESS: the database
                                // and identification came from it)
  uint32_t OsTableLength = 0;   // its Length field
  uint32_t OsTableReason = 0;   // OS_TABLE_REASON of a refusal
  std::optional<std::vector<uint8_t>> Identity; // the identification HOB's data (48 bytes at most)
  EFI_STATUS IdentityStatus = 0;                // the application's verdict on it
  uint32_t IdentityLength = 0;                  // its HobLength
  bool HasConsole = false;
  EFI_STATUS ConsoleStatus = 0;
  bool Ended = false; // its last line arrived
  EFI_STATUS Status = 0;
  bool Shutdown = false;
};

// What our DXE driver (firmware/uefi/KovDbDriver) reported: the lines of kind "driver-..."
// (docs/real-platform.md, "The driver's report").
struct DriverReport {
  bool Begun = false;
  uint32_t Version = 0;
  uint32_t Width = 0;          // bits of a pointer: 32 (IA-32) or 64 (X64)
  bool NoAcpiProtocol = false; // it found no ACPI table protocol
  bool Deferred = false;       // no TCG2 protocol at its entry: it waited (driver-deferred)
  std::string ResumedOn;       // what ended the wait: tcg2, end-of-dxe or ready-to-boot
  bool Measured = false;       // it measured the table's data (driver-measured)
  uint32_t MeasuredPcr = 0;
  uint32_t MeasuredSize = 0;  // the bytes measured
  bool NotMeasured = false;   // it found no TCG2 protocol (driver-not-measured)
  bool MeasureFailed = false; // HashLogExtendEvent failed (driver-measure-failed)
  EFI_STATUS MeasureStatus = 0;
  bool Ended = false; // its last line arrived
  EFI_STATUS Status = 0;
  bool Acpi = false;           // the UEFI ACPI data table is installed
  bool Config = false;         // the configuration table entry is installed
  bool Identification = false; // the table carries the identification HOB
  uint32_t Size = 0;           // of the table
  std::string Fault;           // "none", or the step that failed
  uint32_t Detail = 0;
};

// What the platform probe read through the database PPI at one point of the boot.
struct ProbedPoint {
  struct Blob {
    EFI_GUID Guid = {};
    std::optional<std::string> Label; // of the board's first blob under the GUID
    SizedRead Read;
  };
  bool Present = false;
  uint32_t Ppi = 0;
  EFI_STATUS LocateStatus = EFI_SUCCESS;
  uint32_t State = 0; // the probe's own pool state
  SkuRead Sku;
  std::vector<Blob> Blobs;
};

// The boot of our modules in Debian's OVMF under QEMU, as the probe reported it.
struct QemuResults {
  std::string Program; // the QEMU program
  std::string MemoryMiB;
  std::string Firmware; // the firmware build, as --firmware names it
  std::string CodeImage;
  std::string Sha256;        // of the code image; empty when it could not be told
  bool KnownImage = false;   // the image this tool was checked on
  bool TimerLive = true;     // the shim moves the PM timer to port 0x508
  bool BoardModule = true;   // the image holds the board module
  bool ToApplication = true; // the boot went on to our UEFI application
  std::string Application;   // its file
  double BuildSeconds = 0;
  bool ImageFromCache = false; // the image was one kept from an earlier build of the same inputs
  bool ImageAsGiven = false;   // the image held our modules already (--image): booted as it is
  double ProbeSeconds = 0;     // after QEMU started, when the probe's last line came
  double BootSeconds = 0;      // when the last line awaited came
  std::string KeptIn;          // where the image and the logs are kept; empty: nowhere

  bool Shim = false; // the PM timer shim reported
  uint32_t ShimPmBase = 0;
  uint32_t ShimAcpiControl = 0;
  uint32_t ShimTimer = 0;
  uint32_t Services = 0; // what the probe's entry point was given and found
  uint32_t IdtBase = 0;
  uint32_t BelowIdt = 0;
  uint32_t FileHandle = 0;
  ProbedPoint Before;         // the board's last blob stored, from temporary RAM
  ProbedPoint After;          // at the memory-discovered notification
  bool NotifyEarly = false;   // the probe registered its notifications at its entry
  uint32_t EntryTscTicks = 0; // from the end of the probe's entry to Before
  std::vector<ProbeEndOfPeiCall> EndOfPeiCalls;
  std::string Driver;     // our DXE driver's file in the image; empty: none
  DriverReport DriverRun; // what it reported, when it ran
  AppReport App;          // when the boot went on to the application
  // When the boot went on to Linux (--phase os).
  std::optional<OsPhaseResults> Os;
};

// ---- the results and their renderers --------------------------------------------------------

struct BootResults {
  std::string Command; // "kovdb boot", "kovdb boot --platform qemu": the report's first word
  const BoardDescription *Board = nullptr; // what the board module stores (owned by the caller)
  // A family boot: the family, the board ID presented and the SKU the description says it
  // selects; null for a version-1 board booted as it is.
  const FamilyDescription *Family = nullptr;
  uint32_t BoardId = 0;
  std::optional<size_t> ExpectedSku;

  // The HOB list after End of PEI, as read back; HasHobList false when the platform gave
  // none (the probe did not report one).
  bool HasHobList = false;
  std::vector<uint8_t> HobList;
  uint32_t HobBase = 0;
  std::optional<DecodedHobList> List; // none: the list does not decode (DecodeError says why)
  std::string DecodeError;
  EFI_STATUS ReaderStatus = EFI_NOT_FOUND; // the bounds-checked reader's, on the database HOB
  std::vector<BoardIdentity> Identities;   // the identification HOBs of the list, in order
  std::string SavePath;                    // where the HOB list was saved; empty: nowhere

  std::vector<Check> Checks;
  std::string Verdict; // what the database HOB holds, in one sentence
  // The SKU kovdb played from the host when no identification HOB names one, for a summary.
  std::optional<size_t> PlayedSku;

  std::optional<EmulatedResults> Emulated;
  std::optional<QemuResults> Qemu;

  bool Passed() const { return AllPassed(Checks); }
};

// The report as text: the board, the platform's sections, the HOB list's sections (the
// performance timeline, each database HOB with the items the description names, the HOB
// table, where it was saved), the checks, the verdict and the result.
std::string BootReportText(const BootResults &Results, const ReportOptions &Options);
// The report as one JSON document.
nlohmann::json BootReportJson(const BootResults &Results);

// The check of a family boot on the loader's identification HOBs (Identities, in list order)
// against the description: one HOB, the family's source, BoardId read, the SKU the ID selects
// (or none) and why, the fallback marked as such.
Check IdentityCheck(const FamilyDescription &Family, uint32_t BoardId,
                    const std::vector<BoardIdentity> &Identities);

} // namespace kov::kovdb

#endif
