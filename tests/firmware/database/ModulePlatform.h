// A small fixture for unit tests of the database's internals in the native build: a fresh
// PEI Foundation emulator (poisoned memory) with the module's entry point run, and the
// instance reached from the PPI as the module reaches it.
#ifndef KOV_TESTS_FIRMWARE_DATABASE_MODULE_PLATFORM_H
#define KOV_TESTS_FIRMWARE_DATABASE_MODULE_PLATFORM_H

#include "firmware/database/DatabaseEntry.h"
#include "firmware/database/DatabaseInternal.h"
#include "host/pei/PeiEmulator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace kov::test {

using Bytes = std::vector<UINT8>;

inline bool SameGuid(const EFI_GUID &Left, const EFI_GUID &Right) {
  return std::memcmp(&Left, &Right, sizeof(EFI_GUID)) == 0;
}

inline EFI_GUID UnitGuid(UINT8 Seed) {
  return {0xD0D0D000u | Seed, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, Seed}};
}

class ModulePlatform : public ::testing::Test {
protected:
  void SetUp() override {
    Emulator = std::make_unique<kov::host::PeiEmulator>();
    Emulator->Activate();
  }
  void TearDown() override { Emulator.reset(); }

  // Runs the entry point and locates the PPI; the test fails unless both succeed.
  CONFIG_DATABASE_PPI *Boot() {
    EXPECT_EQ(ConfigDatabasePeimEntry(nullptr, Emulator->ServicesPointer()), EFI_SUCCESS);
    return Locate();
  }

  CONFIG_DATABASE_PPI *Locate() {
    VOID *Interface = nullptr;
    EXPECT_EQ(Emulator->LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Interface), EFI_SUCCESS);
    return static_cast<CONFIG_DATABASE_PPI *>(Interface);
  }

  static CONFIG_DATABASE_INSTANCE *Instance(CONFIG_DATABASE_PPI *This) {
    return DatabaseInstanceFromPpi(This);
  }

  std::unique_ptr<kov::host::PeiEmulator> Emulator;
};

} // namespace kov::test

#endif
