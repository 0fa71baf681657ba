// The registry of module targets: every scenario suite is instantiated once per entry.
//
// To add a target, add one line with its driver's factory to the list in ModuleTargets.cpp.
// The image driver is listed there under KOV_HAVE_IMAGE_TARGET (defined when the image
// driver library is built).
#ifndef KOV_TESTS_SUPPORT_MODULE_TARGETS_H
#define KOV_TESTS_SUPPORT_MODULE_TARGETS_H

#include "tests/support/ModuleTarget.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kov::test {

struct ModuleTargetEntry {
  std::string Name; // the ModuleTarget's Name()
  std::function<std::unique_ptr<ModuleTarget>()> Make;
};

// The registered targets, in the order their instantiations run.
const std::vector<ModuleTargetEntry> &ModuleTargets();

// Their names, for INSTANTIATE_TEST_SUITE_P.
std::vector<std::string> ModuleTargetNames();

// A new target by name; null for a name that is not registered.
std::unique_ptr<ModuleTarget> MakeModuleTarget(const std::string &Name);

// gtest's name generator for suites parameterised by target name.
struct ModuleTargetParamName {
  template <typename ParamInfo>
  std::string operator()(const ParamInfo &Info) const {
    return Info.param;
  }
};

} // namespace kov::test

// Instantiates a suite derived from ScenarioFixture once per registered target.
#define KOV_INSTANTIATE_FOR_EVERY_TARGET(Suite)                                                    \
  INSTANTIATE_TEST_SUITE_P(Targets, Suite, ::testing::ValuesIn(::kov::test::ModuleTargetNames()),  \
                           ::kov::test::ModuleTargetParamName())

#endif
