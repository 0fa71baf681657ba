// The platform probe (native build) on the emulated PEI Foundation, its port output read back
// with kovdb's probe log reader: what it reports at each point must be what the emulator and
// the database did, and its HOB dump must come after the database's publication whichever
// order the End of PEI callbacks run in.
#include "firmware/probe/PlatformProbe.h"

#include "firmware/database/DatabaseEntry.h"
#include "firmware/include/ConfigDatabase.h"
#include "firmware/probe/PmTimerShim.h"
#include "firmware/probe/ProbeOutput.h"
#include "host/pei/PeiEmulator.h"
#include "kovdb/platform/qemu/ProbeLog.h"
#include "kovdb/report/HobDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using kov::kovdb::ParseProbeLog;
using kov::kovdb::ProbeLog;

// The probe writes its report where the emulated platform's debug console listens.
static_assert(PROBE_DEBUG_PORT == kov::host::DEBUG_CONSOLE_PORT);

struct Blob {
  EFI_GUID Guid;
  std::vector<UINT8> Bytes;
};

constexpr EFI_GUID GUID_A = {0x11111111, 0x1111, 0x4111, {0x81, 1, 2, 3, 4, 5, 6, 7}};
constexpr EFI_GUID GUID_B = {0x22222222, 0x2222, 0x4222, {0x82, 1, 2, 3, 4, 5, 6, 7}};

// The RAW section the probe finds with FfsFindSectionData: header, counts, GUIDs.
std::vector<UINT8> RawSection;
// End of PEI callbacks held back by the test, to run them in an order of its choosing.
std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> HeldEndOfPei;
bool HoldEndOfPei = false;
kov::host::PeiEmulator *Platform = nullptr;

EFI_STATUS EFIAPI FindSection(const EFI_PEI_SERVICES **, UINT8 SectionType, EFI_PEI_FILE_HANDLE,
                              VOID **SectionData) {
  if (RawSection.empty() || SectionType != RawSection[3]) {
    return EFI_NOT_FOUND;
  }
  *SectionData = RawSection.data() + 4;
  return EFI_SUCCESS;
}

// NotifyPpi that keeps End of PEI registrations (one descriptor each, as both modules make
// them) and hands everything else to the emulator.
EFI_STATUS EFIAPI HoldingNotifyPpi(const EFI_PEI_SERVICES **,
                                   const EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  if (HoldEndOfPei &&
      std::memcmp(List->Guid, &EFI_END_OF_PEI_PHASE_PPI_GUID, sizeof(EFI_GUID)) == 0) {
    EXPECT_NE(List->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, 0u);
    HeldEndOfPei.push_back(List);
    return EFI_SUCCESS;
  }
  // The probe registers memory discovered and End of PEI in one list.
  if (HoldEndOfPei && (List->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) == 0 &&
      std::memcmp(List[1].Guid, &EFI_END_OF_PEI_PHASE_PPI_GUID, sizeof(EFI_GUID)) == 0) {
    EFI_PEI_NOTIFY_DESCRIPTOR *First = const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(List);
    First->Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    EFI_STATUS Status = Platform->NotifyPpi(First);
    First->Flags &= ~EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    HeldEndOfPei.push_back(&List[1]);
    return Status;
  }
  return Platform->NotifyPpi(List);
}

// The probe's RAW section for Blobs: their GUIDs each once, then Extra, and Blobs' count.
void SetRawSection(const std::vector<Blob> &Blobs, const std::vector<EFI_GUID> &Extra = {}) {
  std::vector<EFI_GUID> Guids;
  for (const Blob &Item : Blobs) {
    if (std::none_of(Guids.begin(), Guids.end(), [&](const EFI_GUID &Guid) {
          return std::memcmp(&Guid, &Item.Guid, sizeof(EFI_GUID)) == 0;
        })) {
      Guids.push_back(Item.Guid);
    }
  }
  Guids.insert(Guids.end(), Extra.begin(), Extra.end());
  UINT32 Counts[2] = {static_cast<UINT32>(Guids.size()), static_cast<UINT32>(Blobs.size())};
  UINT32 Size = 4 + sizeof(Counts) + static_cast<UINT32>(Guids.size() * sizeof(EFI_GUID));
  RawSection = {static_cast<UINT8>(Size), static_cast<UINT8>(Size >> 8),
                static_cast<UINT8>(Size >> 16), PLATFORM_PROBE_RAW_SECTION};
  const UINT8 *CountBytes = reinterpret_cast<const UINT8 *>(Counts);
  RawSection.insert(RawSection.end(), CountBytes, CountBytes + sizeof(Counts));
  for (const EFI_GUID &Guid : Guids) {
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Guid);
    RawSection.insert(RawSection.end(), Bytes, Bytes + sizeof(EFI_GUID));
  }
}

class PlatformProbe : public ::testing::Test {
protected:
  void SetUp() override {
    HeldEndOfPei.clear();
    HoldEndOfPei = false;
    Platform = &Emulator;
    Emulator.ServicesTable()->FfsFindSectionData = FindSection;
  }

  // The boot as the real platform runs it: probe, database, board (from temporary RAM), the
  // move to permanent memory with its notification, End of PEI.
  void Boot(const std::vector<Blob> &Blobs, INT64 Distance) {
    SetRawSection(Blobs);
    Run(Blobs, Distance);
  }

  void Run(const std::vector<Blob> &Blobs, INT64 Distance) {
    ASSERT_EQ(PlatformProbeEntry(nullptr, Emulator.ServicesPointer()), EFI_SUCCESS);
    ASSERT_EQ(ConfigDatabasePeimEntry(nullptr, Emulator.ServicesPointer()), EFI_SUCCESS);
    VOID *Ppi = nullptr;
    ASSERT_EQ(Emulator.LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Ppi), EFI_SUCCESS);
    PpiBefore = reinterpret_cast<UINTN>(Ppi);
    auto *Database = static_cast<CONFIG_DATABASE_PPI *>(Ppi);
    ASSERT_EQ(Database->CreateSku(Database, 0xA2, &GUID_B, "Probe board"), EFI_SUCCESS);
    for (const Blob &Item : Blobs) {
      ASSERT_EQ(Database->AddData(Database, &Item.Guid, Item.Bytes.data(),
                                  static_cast<UINT32>(Item.Bytes.size())),
                EFI_SUCCESS);
    }
    ASSERT_EQ(Emulator.Migrate(Distance), EFI_SUCCESS);
    ASSERT_EQ(Emulator.SignalMemoryDiscovered(), EFI_SUCCESS);
    ASSERT_EQ(Emulator.SignalEndOfPei(), EFI_SUCCESS);
  }

  kov::host::PeiEmulator Emulator;
  UINTN PpiBefore = 0;
};

const std::vector<Blob> BLOBS = {{GUID_A, {1, 2, 3}}, {GUID_B, {4}}, {GUID_A, {5, 6}}};

TEST_F(PlatformProbe, Boot_ReportsEveryPointAsTheEmulatorSawIt) {
  ASSERT_NO_FATAL_FAILURE(Boot(BLOBS, 0x100000));
  ProbeLog Log = ParseProbeLog(Emulator.Devices().DebugConsole());
  ASSERT_TRUE(Log.Problems.empty()) << Log.Problems.front();
  ASSERT_TRUE(Log.Ended);
  EXPECT_EQ(Log.Services, reinterpret_cast<UINTN>(Emulator.ServicesPointer()));
  EXPECT_EQ(Log.BelowIdt, Log.Services);
  const UINT32 IdtBase = Emulator.Idtr().Base; // a packed member, read by value
  EXPECT_EQ(Log.IdtBase, IdtBase);
  EXPECT_EQ(Log.GuidCount, 2u);
  EXPECT_EQ(Log.BlobCount, 3u);
  EXPECT_EQ(Log.Before.Ppi, PpiBefore);
  EXPECT_EQ(Log.After.Ppi, PpiBefore + 0x100000);
  for (const kov::kovdb::ProbePoint *Point : {&Log.Before, &Log.After}) {
    ASSERT_TRUE(Point->HasSku);
    EXPECT_EQ(Point->SkuValue, 0xA2u);
    EXPECT_EQ(Point->SkuName, "Probe board");
    ASSERT_EQ(Point->Blobs.size(), 2u);
    // The first blob stored under a GUID, through the size protocol.
    EXPECT_EQ(Point->Blobs[0].ProbeStatus, EFI_NOT_FOUND);
    EXPECT_EQ(Point->Blobs[0].ProbedSize, 3u);
    EXPECT_EQ(*Point->Blobs[0].Data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(*Point->Blobs[1].Data, (std::vector<uint8_t>{4}));
  }
  // The dump is the emulator's HOB list, byte for byte, with the database HOB in it.
  EXPECT_EQ(Log.HobBase, Emulator.TempRamBase());
  EXPECT_EQ(Log.HobBytes, Emulator.HobListBytes());
  kov::kovdb::DecodeResult Decoded =
      kov::kovdb::DecodeHobList(Log.HobBytes.data(), Log.HobBytes.size());
  ASSERT_TRUE(Decoded.List) << Decoded.Error;
  EXPECT_EQ(Decoded.List->ReaderStatus, EFI_SUCCESS);
  ASSERT_EQ(Decoded.List->Databases.size(), 1u);
  EXPECT_EQ(Decoded.List->Databases[0].Items.size(), 3u);
}

// Both orders a Foundation may choose: the probe's dump must follow the database's callback.
TEST_F(PlatformProbe, EndOfPei_CallbacksInEitherOrder_DumpFollowsThePublication) {
  for (bool Reverse : {false, true}) {
    SCOPED_TRACE(Reverse ? "reverse registration order" : "registration order");
    kov::host::PeiEmulator Fresh;
    Platform = &Fresh;
    HeldEndOfPei.clear();
    HoldEndOfPei = true;
    Fresh.ServicesTable()->FfsFindSectionData = FindSection;
    Fresh.ServicesTable()->NotifyPpi = HoldingNotifyPpi;
    SetRawSection(BLOBS);
    ASSERT_EQ(PlatformProbeEntry(nullptr, Fresh.ServicesPointer()), EFI_SUCCESS);
    ASSERT_EQ(ConfigDatabasePeimEntry(nullptr, Fresh.ServicesPointer()), EFI_SUCCESS);
    VOID *Ppi = nullptr;
    ASSERT_EQ(Fresh.LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Ppi), EFI_SUCCESS);
    auto *Database = static_cast<CONFIG_DATABASE_PPI *>(Ppi);
    ASSERT_EQ(Database->CreateSku(Database, 1, nullptr, nullptr), EFI_SUCCESS);
    for (const Blob &Item : BLOBS) {
      ASSERT_EQ(Database->AddData(Database, &Item.Guid, Item.Bytes.data(),
                                  static_cast<UINT32>(Item.Bytes.size())),
                EFI_SUCCESS);
    }
    // probe (early), database, probe (late)
    ASSERT_EQ(HeldEndOfPei.size(), 3u);
    std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> Order = HeldEndOfPei;
    if (Reverse) {
      std::reverse(Order.begin(), Order.end());
    }
    for (const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor : Order) {
      Descriptor->Notify(Fresh.ServicesPointer(), Descriptor, nullptr);
    }
    ProbeLog Log = ParseProbeLog(Fresh.Devices().DebugConsole());
    ASSERT_TRUE(Log.Problems.empty()) << Log.Problems.front();
    ASSERT_TRUE(Log.Ended);
    ASSERT_EQ(Log.EndOfPeiCalls.size(), 2u);
    EXPECT_EQ(Log.EndOfPeiCalls[0].Early, !Reverse);
    EXPECT_FALSE(Log.EndOfPeiCalls[0].DatabaseHob);
    EXPECT_TRUE(Log.EndOfPeiCalls[1].DatabaseHob);
    kov::kovdb::DecodeResult Decoded =
        kov::kovdb::DecodeHobList(Log.HobBytes.data(), Log.HobBytes.size());
    ASSERT_TRUE(Decoded.List) << Decoded.Error;
    EXPECT_EQ(Decoded.List->ReaderStatus, EFI_SUCCESS);
    // One dump only.
    std::string Text = Fresh.Devices().DebugConsole();
    EXPECT_EQ(Text.find("kovprobe: hobs "), Text.rfind("kovprobe: hobs "));
  }
  Platform = &Emulator;
}

// One image for every SKU of a family: the RAW section lists the GUIDs of all of them and a
// count for none in particular; the boot's count comes from fw_cfg. The probe reads the
// database once the SKU's blobs are in, and a GUID the SKU does not store reads as absent.
TEST_F(PlatformProbe, Boot_BlobCountFromFwCfg_ReadsWhenTheSkusBlobsAreIn) {
  constexpr EFI_GUID GUID_C = {0x33333333, 0x3333, 0x4333, {0x83, 1, 2, 3, 4, 5, 6, 7}};
  SetRawSection({BLOBS[0]}, {GUID_B, GUID_C}); // says 1 blob: too few for this SKU
  Emulator.Devices().AddFwCfgFile("opt/kovdb/probe-blobs", {'3'});
  ASSERT_NO_FATAL_FAILURE(Run(BLOBS, 0x100000));
  ProbeLog Log = ParseProbeLog(Emulator.Devices().DebugConsole());
  ASSERT_TRUE(Log.Problems.empty()) << Log.Problems.front();
  EXPECT_EQ(Log.GuidCount, 3u);
  EXPECT_EQ(Log.BlobCount, 3u);
  ASSERT_TRUE(Log.Before.Present);
  for (const kov::kovdb::ProbePoint *Point : {&Log.Before, &Log.After}) {
    ASSERT_EQ(Point->Blobs.size(), 3u);
    EXPECT_EQ(*Point->Blobs[0].Data, (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_TRUE(Point->Blobs[1].Data) << "read before the SKU's blobs were in";
    EXPECT_EQ(*Point->Blobs[1].Data, (std::vector<uint8_t>{4}));
    EXPECT_EQ(Point->Blobs[2].ProbeStatus, EFI_NOT_FOUND);
    EXPECT_EQ(Point->Blobs[2].ProbedSize, 0u);
    EXPECT_FALSE(Point->Blobs[2].Data);
  }
}

// A RAW section whose counts exceed its bytes is refused before any GUID is read.
TEST_F(PlatformProbe, Entry_RawSectionShorterThanItsCounts_VolumeCorrupted) {
  SetRawSection(BLOBS);
  RawSection[0] = static_cast<UINT8>(RawSection[0] - 1); // one GUID byte short
  EXPECT_EQ(PlatformProbeEntry(nullptr, Emulator.ServicesPointer()), EFI_VOLUME_CORRUPTED);
  ProbeLog Log = ParseProbeLog(Emulator.Devices().DebugConsole());
  EXPECT_TRUE(Log.Problems.empty());
  EXPECT_EQ(Log.GuidsStatus, EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Emulator.CallCount(kov::host::PeiService::NotifyPpi), 0u);
  // No RAW section at all: the service's EFI_NOT_FOUND is reported, the entry refuses.
  Emulator.Devices().Reset();
  RawSection.clear();
  EXPECT_EQ(PlatformProbeEntry(nullptr, Emulator.ServicesPointer()), EFI_VOLUME_CORRUPTED);
  Log = ParseProbeLog(Emulator.Devices().DebugConsole());
  EXPECT_EQ(Log.GuidsStatus, EFI_NOT_FOUND);
  EXPECT_EQ(Emulator.CallCount(kov::host::PeiService::NotifyPpi), 0u);
}

// The shim writes the PM base and the ACPI enable bit through the PCI configuration ports.
TEST(PmTimerShim, Entry_WritesPmBaseThenAcpiEnable) {
  kov::host::PeiEmulator Emulator;
  Emulator.ServicesTable()->FfsFindSectionData = FindSection;
  RawSection.clear(); // no RAW section: move
  ASSERT_EQ(PmTimerShimEntry(nullptr, Emulator.ServicesPointer()), EFI_SUCCESS);
  const std::vector<kov::host::PortWrite> &Writes = Emulator.Devices().WriteLog();
  ASSERT_GE(Writes.size(), 4u);
  EXPECT_EQ(Writes[0].Port, 0xCF8);
  EXPECT_EQ(Writes[0].Value, 0x8000F840u);
  EXPECT_EQ(Writes[1].Port, 0xCFC);
  EXPECT_EQ(Writes[1].Value, 0x501u);
  EXPECT_EQ(Writes[2].Value, 0x8000F844u);
  EXPECT_EQ(Writes[3].Port, 0xCFC);
  EXPECT_NE(Writes[3].Value & 0x80u, 0u);
  EXPECT_EQ(Writes[3].Width, 32u);
  ProbeLog Log = ParseProbeLog(Emulator.Devices().DebugConsole());
  EXPECT_TRUE(Log.Shim);
  EXPECT_TRUE(Log.ShimMoved);

  // Told to observe, it writes no configuration data: only addresses, then reads.
  Emulator.Devices().Reset();
  RawSection = {5, 0, 0, PM_TIMER_SHIM_RAW_SECTION, PM_TIMER_SHIM_OBSERVE};
  ASSERT_EQ(PmTimerShimEntry(nullptr, Emulator.ServicesPointer()), EFI_SUCCESS);
  for (const kov::host::PortWrite &Write : Emulator.Devices().WriteLog()) {
    EXPECT_NE(Write.Port, 0xCFC);
  }
  Log = ParseProbeLog(Emulator.Devices().DebugConsole());
  EXPECT_TRUE(Log.Shim);
  EXPECT_FALSE(Log.ShimMoved);

  // With a CMOS offset and value it writes them through the index and data ports first; an
  // offset of 0x80 or more (no CMOS byte on QEMU's RTC) is left alone.
  Emulator.Devices().Reset();
  RawSection = {7, 0, 0, PM_TIMER_SHIM_RAW_SECTION, PM_TIMER_SHIM_MOVE, 0x52, 0xA7};
  ASSERT_EQ(PmTimerShimEntry(nullptr, Emulator.ServicesPointer()), EFI_SUCCESS);
  ASSERT_GE(Emulator.Devices().WriteLog().size(), 3u);
  EXPECT_EQ(Emulator.Devices().WriteLog()[0].Port, 0x70);
  EXPECT_EQ(Emulator.Devices().WriteLog()[0].Width, 8u);
  EXPECT_EQ(Emulator.Devices().WriteLog()[0].Value, 0x52u);
  EXPECT_EQ(Emulator.Devices().WriteLog()[1].Port, 0x71);
  EXPECT_EQ(Emulator.Devices().WriteLog()[1].Value, 0xA7u);
  EXPECT_EQ(Emulator.Devices().WriteLog()[2].Port, 0xCF8);
  EXPECT_EQ(Emulator.Devices().Cmos(0x52), 0xA7);
  Emulator.Devices().Reset();
  RawSection = {7, 0, 0, PM_TIMER_SHIM_RAW_SECTION, PM_TIMER_SHIM_OBSERVE, 0x80, 0xA7};
  ASSERT_EQ(PmTimerShimEntry(nullptr, Emulator.ServicesPointer()), EFI_SUCCESS);
  for (const kov::host::PortWrite &Write : Emulator.Devices().WriteLog()) {
    EXPECT_NE(Write.Port, 0x70);
    EXPECT_NE(Write.Port, 0x71);
  }
}

} // namespace
