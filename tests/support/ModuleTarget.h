// The road by which scenario tests reach the module: the driver interface every host user of
// the module shares (host/driver/ModuleDriver.h). A target is one driver: the native build
// linked into the test, or the real IA-32 image run under CPU emulation; scenario tests talk
// only to it, so the same test runs unchanged against every registered target
// (ModuleTargets.h).
#ifndef KOV_TESTS_SUPPORT_MODULE_TARGET_H
#define KOV_TESTS_SUPPORT_MODULE_TARGET_H

#include "host/driver/ModuleDriver.h"

namespace kov::test {

using ModuleTarget = kov::driver::ModuleDriver;
using NotifyCall = kov::driver::NotifyCall;

} // namespace kov::test

#endif
