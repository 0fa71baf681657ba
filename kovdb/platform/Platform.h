// The platforms kovdb boots on: the face of kovdb/platform/. Uses kovdb/module/,
// kovdb/boarddata/, kovdb/description/, kovdb/report/ and kovdb/io/.
//   Boot          the emulated platform: the PEI Foundation emulator, the module (image or
//                 native build) and the dispatched board module, with its checks and report
//   QemuPlatform  the real platform: our modules put into an OVMF image and booted under QEMU,
//                 judged on what the platform probe reports (ProbeLog reads that report)
#ifndef KOV_KOVDB_PLATFORM_PLATFORM_H
#define KOV_KOVDB_PLATFORM_PLATFORM_H

#include "kovdb/platform/emulated/Boot.h"
#include "kovdb/platform/qemu/QemuPlatform.h"

#endif
