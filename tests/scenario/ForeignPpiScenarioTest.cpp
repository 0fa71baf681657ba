// The database beside PPIs of other modules under its own GUID: a module that reuses the GUID
// for something else, look-alikes that differ from an instance in one field, a second copy of
// the module. Each is installed before the database or after it, in pool (moved with
// temporary RAM) or outside it (not moved), with and without a migration; the database must
// find its own instance every time, publish exactly what was stored, and write nothing into
// the other PPI.
#include "tests/support/ScenarioFixture.h"

#include <algorithm>
#include <cstring>

namespace kov::test {
namespace {

using kov::host::PeiService;

// Where the other module's PPI lies.
enum class Place { Pool, Outside };
// What it looks like, seen from the database's instance layout: Signature, Version,
// CurrentSku, SelfAddress (16 bytes), the 24-byte PPI, then the descriptor.
enum class Shape {
  Stranger,       // its own layout: junk where an instance keeps CurrentSku and SelfAddress,
                  // the descriptor elsewhere
  NoInstanceMark, // the descriptor right after the PPI, the PPI signed, the instance not
  NoPpiMark,      // the descriptor right after the PPI, the instance signed, the PPI not
  Detached,       // both signed, as a copy of an instance would be, the descriptor elsewhere
};

constexpr UINT32 FOREIGN_BYTES = 96;
constexpr UINT32 PPI_OFFSET = 16;
constexpr UINT32 ADJACENT_DESCRIPTOR = PPI_OFFSET + sizeof(CONFIG_DATABASE_PPI); // 40
constexpr UINT32 DISTANT_DESCRIPTOR = 64;

struct ForeignCase {
  const char *Name;
  Shape Form;
  Place Where;
  bool Before;  // installed before the database is dispatched
  bool Migrate; // temporary RAM moves after the board is stored
};

class ForeignPpiScenario : public ScenarioFixture {
protected:
  // Outside temporary RAM: host memory the module must never read (nothing of a stranger
  // is read), so the image target, which does not see it, runs the same case.
  alignas(8) UINT8 OutsideBlock[FOREIGN_BYTES] = {};
  UINT8 *Foreign = nullptr;
  UINT32 DescriptorOffset = 0;

  void InstallForeign(const ForeignCase &Case) {
    if (Case.Where == Place::Pool) {
      VOID *Block = nullptr;
      ASSERT_EQ(Emulator().AllocatePool(FOREIGN_BYTES, &Block), EFI_SUCCESS);
      Foreign = static_cast<UINT8 *>(Block);
    } else {
      Foreign = OutsideBlock;
    }
    const UINTN Ppi = reinterpret_cast<UINTN>(Foreign + PPI_OFFSET);
    UINT32 Words[FOREIGN_BYTES / 4];
    for (UINT32 Index = 0; Index < FOREIGN_BYTES / 4; Index++) {
      Words[Index] = 0x5A000000u + Index;
    }
    // Where an instance keeps CurrentSku and SelfAddress: a record pointer into the block and
    // a place 4 KiB below the PPI, so a database that took this for its instance would shift
    // every pointer by 4 KiB and follow the block's junk.
    Words[2] = static_cast<UINT32>(Ppi + 8);
    Words[3] = static_cast<UINT32>(Ppi - 4096);
    const bool Adjacent = Case.Form != Shape::Stranger && Case.Form != Shape::Detached;
    if (Case.Form != Shape::Stranger) {
      Words[0] = Case.Form == Shape::NoInstanceMark ? SIGNATURE_32('S', 'K', 'U', 'E')
                                                    : SIGNATURE_32('S', 'K', 'U', 'D');
      Words[1] = 1;
      Words[PPI_OFFSET / 4] = Case.Form == Shape::NoPpiMark ? SIGNATURE_32('U', 'S', 'K', 'V')
                                                            : CONFIG_DATABASE_PPI_SIGNATURE;
      Words[PPI_OFFSET / 4 + 1] = CONFIG_DATABASE_PPI_VERSION;
    }
    std::memcpy(Foreign, Words, sizeof(Words));
    DescriptorOffset = Adjacent ? ADJACENT_DESCRIPTOR : DISTANT_DESCRIPTOR;
    auto *Descriptor = reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR *>(Foreign + DescriptorOffset);
    Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    Descriptor->Guid = &CONFIG_DATABASE_PPI_GUID;
    Descriptor->Ppi = Foreign + PPI_OFFSET;
    ASSERT_EQ(Emulator().InstallPpi(Descriptor), EFI_SUCCESS);
  }

  // The other module's bytes as they must stay, but for its descriptor's Ppi field, which
  // the Foundation moves with the block.
  Bytes ForeignBytes() const {
    Bytes Copy(Foreign, Foreign + FOREIGN_BYTES);
    const size_t Field = DescriptorOffset + offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi);
    std::fill(Copy.begin() + Field, Copy.begin() + Field + sizeof(VOID *), 0);
    return Copy;
  }
};

TEST_P(ForeignPpiScenario, PpiOfAnotherModuleUnderTheGuid_DatabaseFindsItsOwnInstance) {
  std::vector<ForeignCase> Cases;
  for (const bool Before : {true, false}) {
    for (const bool Moves : {false, true}) {
      Cases.push_back({"stranger in pool", Shape::Stranger, Place::Pool, Before, Moves});
      Cases.push_back({"stranger outside", Shape::Stranger, Place::Outside, Before, Moves});
      Cases.push_back({"unsigned instance", Shape::NoInstanceMark, Place::Pool, Before, Moves});
      Cases.push_back({"unsigned PPI", Shape::NoPpiMark, Place::Pool, Before, Moves});
      Cases.push_back({"detached descriptor", Shape::Detached, Place::Pool, Before, Moves});
    }
  }
  for (const ForeignCase &Case : Cases) {
    SCOPED_TRACE(std::string(Case.Name) + (Case.Before ? ", before" : ", after") +
                 (Case.Migrate ? ", moved" : ", not moved"));
    Restart();
    if (Case.Before) {
      ASSERT_NO_FATAL_FAILURE(InstallForeign(Case));
      SetDatabaseInstance(1);
    }
    ASSERT_NE(Boot(), nullptr);
    if (!Case.Before) {
      ASSERT_NO_FATAL_FAILURE(InstallForeign(Case));
    }
    const Bytes ForeignBefore = ForeignBytes();
    ASSERT_EQ(LocateAll(CONFIG_DATABASE_PPI_GUID).size(), 2u);

    const EFI_GUID SkuGuid = TestGuid(40);
    std::vector<Blob> Blobs = {{TestGuid(41), Pattern(9, 41)}, {TestGuid(42), Pattern(300, 42)}};
    ASSERT_NO_FATAL_FAILURE(StoreBoard(40, SkuGuid, "foreign", Blobs));
    if (Case.Migrate) {
      ASSERT_EQ(Migrate(8192), EFI_SUCCESS);
      if (Case.Where == Place::Pool) {
        Foreign += 8192;
      }
    }
    Blobs.push_back({TestGuid(43), Pattern(17, 43)});
    ASSERT_EQ(AddData(Blobs.back().Guid, Blobs.back().Data), EFI_SUCCESS);
    const GetDataResult Got = GetData(TestGuid(42), 300);
    EXPECT_EQ(Got.Status, EFI_SUCCESS);
    EXPECT_EQ(Bytes(Got.Buffer.begin(), Got.Buffer.begin() + 300), Blobs[1].Data);

    EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);
    const std::vector<NotifyCall> Callbacks = ModuleCallbacks();
    ASSERT_EQ(Callbacks.size(), 1u);
    EXPECT_EQ(Callbacks[0].Status, EFI_SUCCESS);
    const std::vector<PublishedDatabase> Hobs = DatabaseHobs();
    ASSERT_EQ(Hobs.size(), 1u);
    const Bytes Expected = ExpectedBlock(40, SkuGuid, "foreign", Blobs, Emulator().PoisonByte());
    EXPECT_EQ(Bytes(Hobs[0].Block.begin(), Hobs[0].Block.begin() + Expected.size()), Expected);
    EXPECT_EQ(ForeignBytes(), ForeignBefore) << "the database wrote into another module's PPI";
  }
}

// A second copy of the module (another volume, a second dispatch) finds the installed
// database, before the move or after it (before anything has rebased it), and returns
// EFI_ALREADY_STARTED having called nothing after its search: no pool, no PPI, no
// notification, no performance record. The first database keeps working and publishes once.
TEST_P(ForeignPpiScenario, SecondCopyDispatched_AlreadyStartedAndTheFirstUndisturbed) {
  for (const bool Moved : {false, true}) {
    SCOPED_TRACE(Moved ? "after the move" : "before the move");
    Restart();
    ASSERT_NE(Boot(), nullptr);
    const EFI_GUID SkuGuid = TestGuid(50);
    std::vector<Blob> Blobs = {{TestGuid(51), Pattern(33, 51)}};
    ASSERT_NO_FATAL_FAILURE(StoreBoard(50, SkuGuid, "first", Blobs));
    if (Moved) {
      ASSERT_EQ(Emulator().Migrate(-4096), EFI_SUCCESS);
    }
    const Bytes ListBefore = HobList();
    const size_t PpisBefore = Emulator().Ppis().size();
    const size_t NotifiesBefore = Emulator().Notifies().size();
    const std::vector<UINT16> RecordsBefore = ModulePerfRecords();
    const unsigned Calls[] = {
        Emulator().CallCount(PeiService::AllocatePool),
        Emulator().CallCount(PeiService::InstallPpi), Emulator().CallCount(PeiService::NotifyPpi),
        Emulator().CallCount(PeiService::GetHobList), Emulator().CallCount(PeiService::CreateHob)};

    EXPECT_EQ(DispatchEntry(), EFI_ALREADY_STARTED);

    EXPECT_EQ(HobList(), ListBefore) << "the second copy wrote into the HOB list or the pool";
    EXPECT_EQ(Emulator().Ppis().size(), PpisBefore);
    EXPECT_EQ(Emulator().Notifies().size(), NotifiesBefore);
    EXPECT_EQ(ModulePerfRecords(), RecordsBefore);
    const unsigned After[] = {
        Emulator().CallCount(PeiService::AllocatePool),
        Emulator().CallCount(PeiService::InstallPpi), Emulator().CallCount(PeiService::NotifyPpi),
        Emulator().CallCount(PeiService::GetHobList), Emulator().CallCount(PeiService::CreateHob)};
    EXPECT_TRUE(std::equal(std::begin(Calls), std::end(Calls), std::begin(After)))
        << "the second copy called a service other than LocatePpi";
    EXPECT_FALSE(Emulator().FirstStrayByte().has_value());

    ASSERT_NE(LocateDatabase(), nullptr);
    Blobs.push_back({TestGuid(52), Pattern(6, 52)});
    ASSERT_EQ(AddData(Blobs.back().Guid, Blobs.back().Data), EFI_SUCCESS);
    EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);
    ASSERT_EQ(ModuleCallbacks().size(), 1u);
    EXPECT_EQ(ModuleCallbacks()[0].Status, EFI_SUCCESS);
    const std::vector<PublishedDatabase> Hobs = DatabaseHobs();
    ASSERT_EQ(Hobs.size(), 1u);
    const Bytes Expected = ExpectedBlock(50, SkuGuid, "first", Blobs, Emulator().PoisonByte());
    EXPECT_EQ(Bytes(Hobs[0].Block.begin(), Hobs[0].Block.begin() + Expected.size()), Expected);
  }
}

KOV_INSTANTIATE_FOR_EVERY_TARGET(ForeignPpiScenario);

} // namespace
} // namespace kov::test
