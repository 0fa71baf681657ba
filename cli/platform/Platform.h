// The platforms kovdb boots on: the face of cli/platform/. Uses cli/board/, cli/report/ and
// cli/io/.
//   Boot          the emulated platform: the PEI Foundation emulator, the module (image or
//                 native build) and the dispatched board module, with its checks and report
//   QemuPlatform  the real platform: our modules put into an OVMF image and booted under QEMU,
//                 judged on what the platform probe reports (ProbeLog reads that report)
#ifndef KOV_CLI_PLATFORM_PLATFORM_H
#define KOV_CLI_PLATFORM_PLATFORM_H

#include "cli/platform/Boot.h"
#include "cli/platform/QemuPlatform.h"

#endif
