// The emulated platform's debug console and write log, reached as the module reaches them:
// through the CPU facade's port output, served by the emulator's devices.
#include "firmware/foundation/Cpu.h"
#include "host/pei/PeiEmulator.h"

#include <gtest/gtest.h>

#include <iterator>

namespace kov::host {
namespace {

TEST(PlatformDevices, DebugConsole_WritesThroughTheFacade_KeptInOrderAndLogged) {
  PeiEmulator Emulator;
  CpuWritePort8(DEBUG_CONSOLE_PORT, 'o');
  CpuWritePort8(0x80, 'x');                    // another port: not on the console
  CpuWritePort16(DEBUG_CONSOLE_PORT, 0x4B6Bu); // the low byte reaches the console
  CpuWritePort32(DEBUG_CONSOLE_PORT, 0x0000000Au);
  PlatformDevices &Devices = Emulator.Devices();
  EXPECT_EQ(Devices.DebugConsole(), "ok\n");

  struct Expected {
    UINT16 Port;
    UINT32 Width;
    UINT32 Value;
  };
  const Expected Log[] = {{DEBUG_CONSOLE_PORT, 8, 'o'},
                          {0x80, 8, 'x'},
                          {DEBUG_CONSOLE_PORT, 16, 0x4B6B},
                          {DEBUG_CONSOLE_PORT, 32, 0x0A}};
  ASSERT_EQ(Devices.WriteLog().size(), std::size(Log));
  for (size_t Index = 0; Index < std::size(Log); ++Index) {
    EXPECT_EQ(Devices.WriteLog()[Index].Port, Log[Index].Port) << Index;
    EXPECT_EQ(Devices.WriteLog()[Index].Width, Log[Index].Width) << Index;
    EXPECT_EQ(Devices.WriteLog()[Index].Value, Log[Index].Value) << Index;
  }
  EXPECT_EQ(Devices.Writes, std::size(Log));
  // The console answers no read.
  EXPECT_EQ(CpuReadPort8(DEBUG_CONSOLE_PORT), 0xFF);

  Devices.Reset();
  EXPECT_EQ(Devices.DebugConsole(), "");
  EXPECT_TRUE(Devices.WriteLog().empty());
}

} // namespace
} // namespace kov::host
