// The firmware image and the disk a boot on the real platform boots: our modules put into the
// OVMF code image, all of them in the apriori file so that they run from temporary RAM and see
// the migration: the PM timer shim, the platform probe, the database and the board module made
// from the board description (as kovdb board makes it), inserted as kovdb insert --apriori
// inserts them, and our DXE driver (the file for the processor of the image's DXE phase, which
// DxeDriverFor tells), put into its DXE volume by the same insertion; a FAT disk holding our UEFI
// application as the removable-media boot program (made with dosfstools and mtools: no root, no
// loop mount); and a writable copy of the variable store.
#ifndef KOV_KOVDB_PLATFORM_QEMU_QEMU_IMAGE_H
#define KOV_KOVDB_PLATFORM_QEMU_QEMU_IMAGE_H

#include "kovdb/description/Description.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

// The names of our modules in the firmware folder.
constexpr const char *DATABASE_FFS = "KovConfigDatabasePeim.ffs";
constexpr const char *PROBE_TE = "KovPlatformProbe.te";
constexpr const char *SHIM_TE = "KovPmTimerShim.te";
// Our DXE driver's files, for a DXE phase of IA-32 and of X64 code.
constexpr const char *DRIVER_FFS = "KovDbDriver.ffs";
constexpr const char *DRIVER_X64_FFS = "KovDbDriverX64.ffs";

// A module of another vendor for the tests, put first in the apriori file (before ours): its
// unrebased TE image in the firmware folder, its file name, its RAW section (none when empty)
// and its UI name.
struct QemuTestModule {
  std::string Te;
  EFI_GUID Name;
  std::vector<uint8_t> Raw;
  std::string UiName;
};

struct QemuImageInputs {
  std::filesystem::path Firmware; // our modules (DATABASE_FFS, PROBE_TE, SHIM_TE, Application)
  std::filesystem::path Work;     // where every file is written
  std::string CodeImagePath;      // the OVMF code image, for messages
  std::vector<uint8_t> CodeImage;
  std::vector<EFI_GUID> ProbeGuids; // the blob GUIDs the probe reads back, each once
  uint32_t BlobCount = 0;           // the board's blobs
  // The description the board module is made from; null: the image holds no board module.
  const FamilyDescription *BoardModule = nullptr;
  bool TimerLive = true; // the shim moves the PM timer to port 0x508 (else it only observes)
  // A CMOS byte the shim writes before the board module reads it (offset, value): the board
  // ID of a family identified by CMOS, which no QEMU option sets.
  std::optional<std::pair<uint8_t, uint8_t>> CmosByte;
  std::string Driver;      // our DXE driver's FFS file in Firmware; empty: none
  std::string Application; // in Firmware; empty: no disk
  std::string BootFile;    // where on the disk the boot manager looks ("::/EFI/BOOT/...")
  std::string VarsImage;   // the variable store to copy
  std::vector<QemuTestModule> FirstModules; // dispatched before ours, in this order
};

// The driver file (DRIVER_FFS or DRIVER_X64_FFS) for the processor Image's DXE phase runs; empty
// when the image has no DXE volume to tell it by, or its DXE code is for another processor.
std::string DxeDriverFor(const std::vector<uint8_t> &Image);

// Writes Work/image.fd (with shim.ffs, probe.ffs, board.ffs and test-N.ffs beside it),
// Work/disk.img when there is an application (its tools' output in Work/disk.log) and
// Work/vars.fd, calling Waiting while a tool runs. False with Error naming the part that failed.
bool BuildQemuImage(const QemuImageInputs &Inputs, const std::function<void()> &Waiting,
                    std::string &Error);

} // namespace kov::kovdb

#endif
