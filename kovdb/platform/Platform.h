// The platforms kovdb boots on: the face of kovdb/platform/. Uses kovdb/module/,
// kovdb/boarddata/, kovdb/description/, kovdb/report/ and kovdb/io/.
//   PlatformBoot  the shape of a platform (setup, run, checks, results) and the one driver
//                 that runs it, prints its report or sums it up, and boots every SKU
//   BootPlan      runs of several boots: every SKU or every ID, a shard of them, side by side
//   BoardChecks   the checks both platforms make of the HOB list against the board
//   Boot          the emulated platform: the PEI Foundation emulator, the module (image or
//                 native build) and the dispatched board module
//   QemuPlatform  the real platform: our modules put into an OVMF image (QemuImage) and
//                 booted under QEMU (QemuRun, through host/support/Subprocess; QemuProcess
//                 reads the logs back), judged on what the platform probe reports (ProbeLog);
//                 the images it builds kept by ImageCache, one that holds our modules
//                 already recognised by GivenImage
#ifndef KOV_KOVDB_PLATFORM_PLATFORM_H
#define KOV_KOVDB_PLATFORM_PLATFORM_H

#include "kovdb/platform/BootPlan.h"
#include "kovdb/platform/PlatformBoot.h"
#include "kovdb/platform/emulated/Boot.h"
#include "kovdb/platform/qemu/QemuPlatform.h"

#endif
