// The reference model checked against the published behaviour of the database: the worked
// layouts of the database HOB, the size protocol of GetData, the failure rows of each
// operation and the order of the service calls they make.
#include "tests/model/DatabaseModel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

namespace kov::model {
namespace {

using Bytes = std::vector<UINT8>;

// Nonzero on purpose of telling bytes apart: the platform fills a HOB with it, so a byte the model
// never wrote reads 0xFF while a written NUL or zero field reads 0.
constexpr UINT8 POISON = 0xFF;
constexpr UINT32 TEMP_RAM = 256 * 1024;

// Keys 0 to 7, differing in their first and last words.
const EFI_GUID &Key(UINT32 Seed) {
  // Static, because callers keep the reference and pass its address on as a GUID pointer.
  static const EFI_GUID Keys[8] = {
      {0xA0000000u, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 0}},
      {0xA0000001u, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 1}},
      {0xA0000002u, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 2}},
      {0xA0000003u, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 3}},
      {0xA0000004u, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 4}},
      {0xA0000005u, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 5}},
      {0xA0000006u, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 6}},
      {0xA0000007u, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 7}},
  };
  return Keys[Seed % 8];
}

// The terminating NUL is included, as CreateSku needs one among the first 15 bytes or at least 15
// bytes to read; a shorter unterminated name makes the model abort. "board" gives 6 bytes.
Bytes Text(const char *Chars) {
  return Bytes(Chars, Chars + std::strlen(Chars) + 1);
}

// Copied through memcpy because a field need not be aligned. The model stores its words
// little-endian and this reads them in host order. At counts from the start of the vector, so a
// caller passing a whole HOB adds the 24 header bytes to a block offset.
UINT32 U32At(const Bytes &Bytes, size_t At) {
  UINT32 Value = 0;
  std::memcpy(&Value, &Bytes[At], 4);
  return Value;
}

// A platform with the module's entry point already run, the starting point of the tests that do
// not examine the entry itself. Platform is declared before Database because the database keeps a
// reference to it and so must be built after it and destroyed before it.
struct Booted {
  PlatformModel Platform{TEMP_RAM, POISON};
  DatabaseModel Database{Platform};
  // EXPECT rather than ASSERT: a fatal assertion returns from the function, which a constructor
  // does not allow.
  Booted() { EXPECT_EQ(Database.Entry(), EFI_SUCCESS); }

  // The pointers lead into the platform's own HOB list, so collect them after the last call that
  // can create a HOB.
  std::vector<const ModelHob *> DatabaseHobs() const {
    std::vector<const ModelHob *> Found;
    for (const ModelHob &Hob : Platform.Hobs()) {
      // The type is tested first because only a GUID extension has a GUID after its 8-byte generic
      // header, and a HOB of another type may have no bytes to index. The GUID is still needed:
      // the performance log is a GUID extension too.
      if (Hob.Type == HOB_TYPE_GUID_EXTENSION &&
          std::memcmp(&Hob.Bytes[8], &MODEL_DATABASE_HOB_GUID, sizeof(EFI_GUID)) == 0) {
        Found.push_back(&Hob);
      }
    }
    return Found;
  }
};

// Expected values follow from a 68-byte header and 36 bytes per item. One 5-byte blob starts at 68
// + 36 = 104 and ends at 109; 24 + 109 = 133 rounds up to 136. Blobs of 3 and 4 bytes start at 68
// + 72 = 140 and, unpadded, at 143, and end at 147; 24 + 147 = 171 rounds up to 176.
TEST(DatabaseModelPublication, EndOfPei_WorkedLayouts_MatchOffsets) {
  struct CASE {
    std::vector<UINT32> Sizes;
    UINT32 TotalSize;
    std::vector<UINT32> DataOffsets;
    UINT16 HobLength; // 24 + TotalSize rounded up to 8
  };
  const CASE Cases[] = {
      {{5}, 109, {104}, 136},
      {{3, 4}, 147, {140, 143}, 176},
  };
  for (const CASE &Case : Cases) {
    Booted Run;
    ASSERT_EQ(Run.Database.CreateSku(7, nullptr, nullptr), EFI_SUCCESS);
    for (size_t Index = 0; Index < Case.Sizes.size(); Index++) {
      // Each blob has its own fill byte, so the byte found at a data offset tells which blob lies
      // there. The items share one key, which AddData accepts.
      const Bytes Blob(Case.Sizes[Index], static_cast<UINT8>(0x30 + Index));
      ASSERT_EQ(Run.Database.AddData(&Key(1), Blob.data(), Case.Sizes[Index]), EFI_SUCCESS);
    }
    ASSERT_EQ(Run.Platform.SignalEndOfPei(), EFI_SUCCESS);
    const auto Hobs = Run.DatabaseHobs();
    ASSERT_EQ(Hobs.size(), 1u);
    const ModelHob &Hob = *Hobs[0];
    EXPECT_EQ(Hob.Length, Case.HobLength);
    // Runs to the end of the HOB, not of the block, so that the rounding bytes are included: 136 -
    // 24 = 112 bytes for a block of 109 leaves three to check.
    const Bytes Block(Hob.Bytes.begin() + 24, Hob.Bytes.end());
    EXPECT_EQ(U32At(Block, 0x18), Case.TotalSize);
    EXPECT_EQ(U32At(Block, 0x40), Case.Sizes.size());
    for (size_t Index = 0; Index < Case.Sizes.size(); Index++) {
      // Literals instead of the model's constants, so a changed layout constant fails here rather
      // than moving the expectation with it.
      const size_t Descriptor = 68 + 36 * Index;
      EXPECT_EQ(U32At(Block, Descriptor + 0x18), Case.DataOffsets[Index]);
      EXPECT_EQ(U32At(Block, Descriptor + 0x1C), 0u);
      EXPECT_EQ(U32At(Block, Descriptor + 0x20), Case.Sizes[Index]);
      EXPECT_EQ(Block[Case.DataOffsets[Index]], 0x30 + Index);
    }
    // The rounding bytes after the block are not written.
    for (size_t At = Case.TotalSize; At < Block.size(); At++) {
      EXPECT_EQ(Block[At], POISON) << At;
    }
  }
}

TEST(DatabaseModelPublication, SkuName_OnlyNameAndNulWritten) {
  struct CASE {
    const char *Name; // null: no name
    // Bytes of the 16-byte name field that are written, the NUL included.
    size_t Written;
  };
  // A null and an empty name both leave a lone NUL. The 20-letter name is cut to 15 letters, which
  // with the NUL fill the field.
  const CASE Cases[] = {{nullptr, 1}, {"", 1}, {"abcdefg", 8}, {"abcdefghijklmno", 16},
                        {"abcdefghijklmnopqrst", 16}};
  for (const CASE &Case : Cases) {
    Booted Run;
    const Bytes Name = Case.Name != nullptr ? Text(Case.Name) : Bytes();
    ASSERT_EQ(Run.Database.CreateSku(1, nullptr, Case.Name != nullptr ? &Name : nullptr),
              EFI_SUCCESS);
    const UINT8 One = 1;
    ASSERT_EQ(Run.Database.AddData(&Key(1), &One, 1), EFI_SUCCESS);
    ASSERT_EQ(Run.Platform.SignalEndOfPei(), EFI_SUCCESS);
    // The vector of pointers is a temporary, but the HOB it points to belongs to the platform and
    // outlives it.
    const Bytes &Hob = Run.DatabaseHobs().at(0)->Bytes;
    for (size_t At = 0; At < 16; At++) {
      // For "abcdefg", Written is 8: positions 0 to 6 hold letters, 7 the NUL and 8 to 15 the
      // poison. With a null name Written is 1, so the first branch is never taken and Name is not
      // dereferenced.
      const UINT8 Expected = At + 1 < Case.Written ? static_cast<UINT8>(Case.Name[At])
                             : At + 1 == Case.Written ? 0
                                                      : POISON;
      EXPECT_EQ(Hob[24 + 0x30 + At], Expected) << (Case.Name ? Case.Name : "(null)") << " @" << At;
    }
  }
}

TEST(DatabaseModelPublication, Signal_NoRecordOrNoItems_NoHob) {
  Booted Run;
  const size_t Before = Run.Platform.Hobs().size();
  // No record exists yet: the callback finds the instance, has nothing to publish and succeeds.
  // The second signal finds a record without items and ends the same way, and both runs are
  // recorded.
  ASSERT_EQ(Run.Platform.SignalEndOfPei(), EFI_SUCCESS);
  ASSERT_EQ(Run.Database.CreateSku(1, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Run.Platform.SignalEndOfPei(), EFI_SUCCESS);
  EXPECT_EQ(Run.Platform.Hobs().size(), Before + 1); // the SKU record's pool block only
  ASSERT_EQ(Run.Database.Publications().size(), 2u);
  for (const PublicationModel &Publication : Run.Database.Publications()) {
    EXPECT_EQ(Publication.Status, EFI_SUCCESS);
    EXPECT_FALSE(Publication.HobIndex.has_value());
  }
}

TEST(DatabaseModelPublication, BlockTooLargeForHob_RefusedWithoutCreateHob) {
  // Two items, 0xF000 bytes and Second bytes: 24 + TotalSize is 164 + 0xF000 + Second. Above
  // 0xFFFF the module refuses without CreateHob; 0xFFF9 to 0xFFFF reach CreateHob, which
  // refuses the length once rounded to 8.
  struct CASE {
    UINT32 HobLength; // 24 + TotalSize
    EFI_STATUS Status;
    unsigned CreateHobCalls;
  };
  const CASE Cases[] = {{0x10000, EFI_OUT_OF_RESOURCES, 0},
                        {0xFFFF, EFI_OUT_OF_RESOURCES, 1},
                        {0xFFF9, EFI_OUT_OF_RESOURCES, 1},
                        {0xFFF8, EFI_SUCCESS, 1}};
  for (const CASE &Case : Cases) {
    Booted Run;
    ASSERT_EQ(Run.Database.CreateSku(1, nullptr, nullptr), EFI_SUCCESS);
    // 164 is the HOB header, the block header and two item headers: 24 + 68 + 2 * 36. For 0x10000
    // the second blob is 65536 - 164 - 61440 = 3932 bytes.
    const UINT32 Second = Case.HobLength - 164 - 0xF000;
    const Bytes Big(0xF000, 1), Small(Second, 2);
    ASSERT_EQ(Run.Database.AddData(&Key(1), Big.data(), 0xF000), EFI_SUCCESS);
    ASSERT_EQ(Run.Database.AddData(&Key(2), Small.data(), Second), EFI_SUCCESS);
    // Counted as a difference, since the entry point has already called CreateHob for the
    // performance log.
    const unsigned Before = Run.Platform.CallCount(Service::CreateHob);
    // The signal succeeds even where the callback fails; the callback's own status is seen only
    // through Publications.
    ASSERT_EQ(Run.Platform.SignalEndOfPei(), EFI_SUCCESS);
    EXPECT_EQ(Run.Database.Publications().at(0).Status, Case.Status) << Case.HobLength;
    EXPECT_EQ(Run.Platform.CallCount(Service::CreateHob) - Before, Case.CreateHobCalls)
        << Case.HobLength;
  }
}

TEST(DatabaseModelData, GetData_SizeProtocol) {
  struct CASE {
    UINT32 Room;
    bool Stored;
    EFI_STATUS Status;
    UINT32 SizeAfter;
    size_t Written;
  };
  // Size goes in as the room and comes out as the stored size once the key is found, even if the
  // blob does not fit. Both failures return EFI_NOT_FOUND, but a missing key leaves Size as it
  // was: 4 becomes 5 for the stored blob, 9 stays 9 for the absent one.
  const CASE Cases[] = {
      {5, true, EFI_SUCCESS, 5, 5},   {9, true, EFI_SUCCESS, 5, 5},
      {4, true, EFI_NOT_FOUND, 5, 0}, {0, true, EFI_NOT_FOUND, 5, 0},
      {0, false, EFI_NOT_FOUND, 0, 0}, {9, false, EFI_NOT_FOUND, 9, 0},
  };
  for (const CASE &Case : Cases) {
    Booted Run;
    ASSERT_EQ(Run.Database.CreateSku(1, nullptr, nullptr), EFI_SUCCESS);
    const Bytes Blob = {1, 2, 3, 4, 5};
    ASSERT_EQ(Run.Database.AddData(&Key(1), Blob.data(), 5), EFI_SUCCESS);
    // Exactly as large as the room claimed, which GetData requires. The fill value does not occur
    // in the blob, so a partial copy would show.
    Bytes Buffer(Case.Room, 0xA5);
    UINT32 Size = Case.Room;
    EXPECT_EQ(Run.Database.GetData(Case.Stored ? &Key(1) : &Key(2), &Buffer, &Size), Case.Status);
    EXPECT_EQ(Size, Case.SizeAfter);
    for (size_t At = 0; At < Buffer.size(); At++) {
      EXPECT_EQ(Buffer[At], At < Case.Written ? Blob[At] : 0xA5) << At;
    }
  }
}

TEST(DatabaseModelData, SameGuidTwice_FirstReturnedBothPublished) {
  Booted Run;
  ASSERT_EQ(Run.Database.CreateSku(1, nullptr, nullptr), EFI_SUCCESS);
  const Bytes First = {1, 1}, Second = {2, 2, 2};
  ASSERT_EQ(Run.Database.AddData(&Key(1), First.data(), 2), EFI_SUCCESS);
  ASSERT_EQ(Run.Database.AddData(&Key(1), Second.data(), 3), EFI_SUCCESS);
  Bytes Buffer(8, 0);
  UINT32 Size = 8;
  ASSERT_EQ(Run.Database.GetData(&Key(1), &Buffer, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 2u);
  int Interface = NULL_INTERFACE;
  // Instance 1 is the second PPI under this key: the duplicate is installed too, although GetData
  // stops at the first match.
  EXPECT_EQ(Run.Platform.LocatePpi(Key(1), 1, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, DATABASE_INTERFACE);
  ASSERT_EQ(Run.Platform.SignalEndOfPei(), EFI_SUCCESS);
  EXPECT_EQ(U32At(Run.DatabaseHobs().at(0)->Bytes, 24 + 0x40), 2u);
}

TEST(DatabaseModelData, AddData_EachAllocationFails_RowsOfTheTable) {
  // The Nth AllocatePool of AddData fails: item, copy, descriptor; then InstallPpi fails.
  struct CASE {
    Service Fails;
    unsigned Nth;
    EFI_STATUS Status;
    bool Stored;
    bool PpiInstalled;
  };
  // AddData appends the item after its second allocation and before the third, so later failures
  // leave it stored without a PPI. The injected EFI_DEVICE_ERROR comes back as
  // EFI_OUT_OF_RESOURCES from an allocation but unchanged from InstallPpi.
  const CASE Cases[] = {
      {Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, false, false},
      {Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES, false, false},
      {Service::AllocatePool, 3, EFI_OUT_OF_RESOURCES, true, false},
      {Service::InstallPpi, 1, EFI_DEVICE_ERROR, true, false},
  };
  for (const CASE &Case : Cases) {
    Booted Run;
    ASSERT_EQ(Run.Database.CreateSku(1, nullptr, nullptr), EFI_SUCCESS);
    // Armed after CreateSku, so that Nth counts AddData's own calls.
    Run.Platform.InjectFault(Case.Fails, Case.Nth, EFI_DEVICE_ERROR);
    const UINT8 Blob = 9;
    EXPECT_EQ(Run.Database.AddData(&Key(1), &Blob, 1), Case.Status);
    EXPECT_EQ(Run.Database.FirstItemSize(Key(1)).has_value(), Case.Stored);
    EXPECT_EQ(Run.Platform.LocatePpi(Key(1), 0, nullptr) == EFI_SUCCESS, Case.PpiInstalled);
  }
}

TEST(DatabaseModelData, WarningFromAllocatePool_CountsAsSuccess) {
  Booted Run;
  Run.Platform.InjectFault(Service::AllocatePool, 1, EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Run.Database.CreateSku(3, nullptr, nullptr), EFI_SUCCESS);
  Run.Platform.InjectFault(Service::InstallPpi, 1, EFI_WARN_UNKNOWN_GLYPH);
  const UINT8 Blob = 9;
  // AddData returns the status of InstallPpi as it is, so the warning reaches the caller although
  // the PPI is installed.
  EXPECT_EQ(Run.Database.AddData(&Key(1), &Blob, 1), EFI_WARN_UNKNOWN_GLYPH);
  EXPECT_EQ(Run.Platform.LocatePpi(Key(1), 0, nullptr), EFI_SUCCESS);
}

TEST(DatabaseModelData, NotificationInsideAddData_SeesTheNewItem) {
  Booted Run;
  ASSERT_EQ(Run.Database.CreateSku(1, nullptr, nullptr), EFI_SUCCESS);
  std::vector<EFI_STATUS> Seen;
  ASSERT_EQ(Run.Platform.NotifyPpi(Key(4),
                                   [&](int Interface) {
                                     EXPECT_EQ(Interface, DATABASE_INTERFACE);
                                     Bytes Buffer(4, 0);
                                     UINT32 Size = 4;
                                     // InstallPpi runs this callback before AddData returns.
                                     // GetData succeeds here only because the item is stored
                                     // before its PPI is installed.
                                     Seen.push_back(Run.Database.GetData(&Key(4), &Buffer, &Size));
                                     return EFI_SUCCESS;
                                   }),
            EFI_SUCCESS);
  const Bytes Blob = {1, 2, 3};
  ASSERT_EQ(Run.Database.AddData(&Key(4), Blob.data(), 3), EFI_SUCCESS);
  EXPECT_EQ(Seen, std::vector<EFI_STATUS>({EFI_SUCCESS}));
}

TEST(DatabaseModelSku, CreateSkuFails_EarlierRecordStaysCurrent) {
  Booted Run;
  ASSERT_EQ(Run.Database.CreateSku(1, &Key(7), nullptr), EFI_SUCCESS);
  Run.Platform.InjectFault(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  // The allocation comes before any change to the current record, so a failure leaves its value,
  // GUID and items whole.
  EXPECT_EQ(Run.Database.CreateSku(2, nullptr, nullptr), EFI_OUT_OF_RESOURCES);
  UINT32 Value = 0;
  EFI_GUID Guid = {};
  Bytes Name(16, 0xA5);
  EXPECT_EQ(Run.Database.GetSkuInfo(&Value, &Guid, &Name), EFI_SUCCESS);
  EXPECT_EQ(Value, 1u);
  EXPECT_TRUE(SameGuid(Guid, Key(7)));
  EXPECT_EQ(Name[0], 0);
  // The record has no name, so only the NUL is written and the rest of the buffer is untouched.
  EXPECT_EQ(Name[1], 0xA5);
}

TEST(DatabaseModelEntry, FailurePaths) {
  struct CASE {
    Service Fails;
    EFI_STATUS Injected;
    EFI_STATUS Returned;
    bool Installed;
    unsigned NotifyCalls;
  };
  // A warning from InstallPpi is dropped, as Entry goes on and returns the status of NotifyPpi.
  // When NotifyPpi fails, Entry returns an error but the PPI stays installed.
  const CASE Cases[] = {
      {Service::AllocatePool, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, false, 0},
      {Service::InstallPpi, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, false, 0},
      {Service::InstallPpi, EFI_WARN_UNKNOWN_GLYPH, EFI_SUCCESS, true, 1},
      {Service::NotifyPpi, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, true, 1},
  };
  for (const CASE &Case : Cases) {
    // Built by hand instead of through Booted, which would run Entry before the fault could be
    // armed.
    PlatformModel Platform(TEMP_RAM, POISON);
    DatabaseModel Database(Platform);
    Platform.InjectFault(Case.Fails, 1, Case.Injected);
    EXPECT_EQ(Database.Entry(), Case.Returned);
    EXPECT_EQ(Database.PpiInstalled(), Case.Installed);
    EXPECT_EQ(Platform.CallCount(Service::NotifyPpi), Case.NotifyCalls);
    if (Case.Installed) {
      ASSERT_EQ(Database.CreateSku(1, nullptr, nullptr), EFI_SUCCESS);
      const UINT8 Blob = 1;
      ASSERT_EQ(Database.AddData(&Key(1), &Blob, 1), EFI_SUCCESS);
      Platform.SignalEndOfPei();
      // The database still takes records and items after a failed NotifyPpi, but no callback was
      // registered, so End of PEI records no run.
      EXPECT_EQ(Database.Publications().size(), Case.Fails == Service::NotifyPpi ? 0u : 1u);
    }
  }
}

TEST(DatabaseModelEntry, PoolBlocks_SizedAsTheLayouts) {
  Booted Run;
  EXPECT_EQ(Run.Platform.PoolBytesUsed(), INSTANCE_BYTES);
  ASSERT_EQ(Run.Database.CreateSku(1, nullptr, nullptr), EFI_SUCCESS);
  const Bytes Blob(7, 0);
  ASSERT_EQ(Run.Database.AddData(&Key(1), Blob.data(), 7), EFI_SUCCESS);
  EXPECT_EQ(Run.Platform.PoolBytesUsed(),
            INSTANCE_BYTES + SKU_RECORD_BYTES + DATA_ITEM_BYTES + 7 + PPI_DESCRIPTOR_BYTES);
  // PHIT, the performance log, then the pool blocks in allocation order.
  std::vector<UINT16> Lengths;
  for (const ModelHob &Hob : Run.Platform.Hobs()) {
    Lengths.push_back(Hob.Length);
  }
  // A pool block's HOB is its size plus an 8-byte header, rounded up to 8: 52 gives 64, 56 gives
  // 64, 40 gives 48, 7 gives 16 and 12 gives 24. The log is 24 + 2972 = 2996, rounded to 3000;
  // both records of the entry point fit in it.
  EXPECT_EQ(Lengths, std::vector<UINT16>({56, 3000, 64, 64, 48, 16, 24}));
}

// What a run leaves, in full: every status it returned, the HOB list (type, length, known
// bytes), the pool, the call counts and the publications.
struct Outcome {
  // Also carries two plain values, the installed flag before Entry and the size GetData left, so
  // that they are compared along with the statuses.
  std::vector<EFI_STATUS> Statuses;
  std::vector<Bytes> Hobs;
  UINT32 Pool;
  std::vector<unsigned> Calls;
  std::vector<EFI_STATUS> Publications;
  bool operator==(const Outcome &Other) const {
    return Statuses == Other.Statuses && Hobs == Other.Hobs && Pool == Other.Pool &&
           Calls == Other.Calls && Publications == Other.Publications;
  }
};

// A run that leaves something in every part of both models: records with names and GUIDs,
// items and their blobs, faults armed for later, pool capacities, a notification, End of PEI
// twice (two database HOBs and a performance log).
Outcome BusyRun(PlatformModel &Platform, DatabaseModel &Database, UINT8 Seed) {
  Outcome Out;
  std::vector<EFI_STATUS> &S = Out.Statuses;
  S.push_back(Database.PpiInstalled() ? 1 : 0);
  S.push_back(Database.Entry());
  const Bytes Name = Text("board");
  S.push_back(Database.CreateSku(Seed, &Key(Seed), &Name));
  const Bytes Blob(300 + Seed, Seed);
  S.push_back(Database.AddData(&Key(1), Blob.data(), static_cast<UINT32>(Blob.size())));
  S.push_back(Database.AddData(&Key(2), Blob.data(), 5));
  S.push_back(Platform.NotifyPpi(Key(2), [](int) { return EFI_SUCCESS; }));
  S.push_back(Platform.SignalEndOfPei());
  // Counted from here, the third allocation is the copy of the Key(3) blob: the record takes the
  // first and the item the second. That item is therefore never stored, and the GetData below must
  // miss it and leave Size at 400.
  Platform.InjectFault(Service::AllocatePool, 3, EFI_OUT_OF_RESOURCES);
  // Room for the rest of the run: 56 for the record, 40 for the failed item, then 40 + 200 + 12
  // for Key(4), 348 of the 400 bytes.
  Platform.SetPoolCapacity(Platform.PoolBytesUsed() + 400);
  S.push_back(Database.CreateSku(Seed + 1u, nullptr, nullptr));
  S.push_back(Database.AddData(&Key(3), Blob.data(), 200));
  S.push_back(Database.AddData(&Key(4), Blob.data(), 200));
  S.push_back(Platform.SignalEndOfPei());
  Bytes Read(400, 0);
  UINT32 Size = 400;
  S.push_back(Database.GetData(&Key(3), &Read, &Size));
  S.push_back(static_cast<EFI_STATUS>(Size));
  for (const ModelHob &Hob : Platform.Hobs()) {
    // Limits the comparison to predicted bytes; for the performance log these are its 24 header
    // bytes, as its records are not modelled.
    const size_t Known = Hob.DataKnown ? Hob.Length : Hob.KnownBytes;
    UINT8 Header[8];
    Hob.HeaderBytes(Header);
    Bytes Seen(Header, Header + 8);
    // A HOB without stored bytes is represented by its generic header alone, so its type and
    // length are still compared.
    if (!Hob.Bytes.empty()) {
      Seen.assign(Hob.Bytes.begin(), Hob.Bytes.begin() + static_cast<ptrdiff_t>(Known));
    }
    Out.Hobs.push_back(Seen);
  }
  Out.Pool = Platform.PoolBytesUsed();
  for (unsigned Index = 0; Index < static_cast<unsigned>(Service::Count); Index++) {
    Out.Calls.push_back(Platform.CallCount(static_cast<Service>(Index)));
  }
  for (const PublicationModel &Run : Database.Publications()) {
    Out.Publications.push_back(Run.Status);
  }
  // Left armed for whatever runs next: a reset must drop them.
  Platform.InjectFault(Service::InstallPpi, 1, EFI_DEVICE_ERROR);
  Platform.SetPoolCapacity(0);
  return Out;
}

TEST(DatabaseModelReset, AfterAnyRun_BehavesAsNew) {
  PlatformModel Kept(TEMP_RAM, POISON);
  DatabaseModel KeptDatabase(Kept);
  for (UINT8 Seed = 0; Seed < 4; Seed++) {
    PlatformModel Fresh(TEMP_RAM, POISON);
    DatabaseModel FreshDatabase(Fresh);
    const Outcome Want = BusyRun(Fresh, FreshDatabase, Seed);
    // The first run uses the pair as constructed. Each later one starts from what the previous
    // seed left, including the armed fault and the zero pool capacity. The platform is reset
    // before the database, the order Reset asks for.
    if (Seed != 0) {
      Kept.Reset();
      KeptDatabase.Reset();
    }
    EXPECT_TRUE(BusyRun(Kept, KeptDatabase, Seed) == Want) << "run " << int(Seed);
    // Not part of Outcome, so compared apart. A run copies three blobs, Key(3) failing before its
    // copy; a count that survived Reset would show 6 after the second run.
    EXPECT_EQ(KeptDatabase.BlobsCopied(), FreshDatabase.BlobsCopied());
  }
}

} // namespace
} // namespace kov::model
