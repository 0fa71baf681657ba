// The scenario fixture: the module booted in the PEI Foundation emulator, as a platform
// would, reached only through its external interface (entry point, PPI calls, per-item PPIs,
// notifications, the HOB list).
//
// Each test gets a fresh emulator whose free and vacated memory is poisoned (0xFF), so that
// memory the module must not rely on, and the old place of temporary RAM after a migration,
// fail loudly. The suite is parameterised by target name (ModuleTargets.h).
#ifndef KOV_TESTS_SUPPORT_SCENARIO_FIXTURE_H
#define KOV_TESTS_SUPPORT_SCENARIO_FIXTURE_H

#include "firmware/foundation/PiTypes.h"
#include "firmware/include/ConfigDatabase.h"
#include "firmware/reader/DatabaseHobReader.h"
#include "host/pei/PeiEmulator.h"
#include "tests/support/ModuleTarget.h"
#include "tests/support/ModuleTargets.h"

#include <gtest/gtest.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

// GUIDs compared and printed in tests (global, where argument-dependent lookup finds them).
bool operator==(const EFI_GUID &Left, const EFI_GUID &Right);
bool operator!=(const EFI_GUID &Left, const EFI_GUID &Right);
std::ostream &operator<<(std::ostream &Stream, const EFI_GUID &Guid);

namespace kov::test {

using Bytes = std::vector<UINT8>;
class ScenarioFixture;

// A GUID that differs from every other made with another Seed.
EFI_GUID TestGuid(UINT32 Seed);
// Size bytes of a pattern that differs with Seed and along the blob.
Bytes Pattern(UINT32 Size, UINT32 Seed);
// A status as text, e.g. "EFI_NOT_FOUND (0x8000000E)", for failure messages.
std::string StatusText(EFI_STATUS Status);

// Guard bytes after the Room bytes of every GetData buffer, to see a write past the room.
constexpr UINT32 GET_DATA_GUARD = 16;
// The fill of caller buffers before a call, so untouched bytes are recognised.
constexpr UINT8 CALLER_FILL = 0xA5;

// What GetData delivered: its status, the size it left, and the caller's buffer (Room bytes
// and GET_DATA_GUARD bytes after them) as it was left.
struct GetDataResult {
  EFI_STATUS Status;
  UINT32 Size;
  Bytes Buffer;
};

// What GetSkuInfo delivered, with the caller's buffers as they were left (poisoned first).
struct SkuInfoResult {
  EFI_STATUS Status;
  UINT32 SkuValue;
  EFI_GUID SkuGuid;
  CHAR8 SkuName[SKU_NAME_SIZE + 8];
};

// One item of a published database, as read back with the HOB reader.
struct PublishedItem {
  UINT32 Signature;
  UINT32 Version;
  EFI_GUID DataGuid;
  UINT32 DataOffset;
  Bytes Data;
};

// One database HOB of the HOB list: its length, its whole data, and the reader's view.
struct PublishedDatabase {
  UINT16 HobLength;
  Bytes Block; // HobLength - 24 bytes, the HOB's whole data
  UINT32 TotalSize;
  UINT32 SkuValue;
  EFI_GUID SkuGuid;
  std::string SkuName;
  std::vector<PublishedItem> Items;
};

// A stand-in for a later module that depends on a blob: a notification registered on the
// blob's GUID whose callback locates nothing itself, reads the blob with GetData through the
// PPI it is handed (with Room bytes of buffer), and optionally stores another blob with
// AddData from inside the callback.
class Consumer {
public:
  struct Read {
    CONFIG_DATABASE_PPI *Ppi;
    GetDataResult Result;
  };

  EFI_GUID Guid;
  UINT32 Room = 4096;
  // When set, each notification also calls AddData(AddGuid, AddBlob) after the read.
  bool AddOnNotify = false;
  EFI_GUID AddGuid = {};
  Bytes AddBlob;

  std::vector<Read> Reads;
  std::vector<EFI_STATUS> AddStatuses;

  const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor() const { return &Record.Notify; }

private:
  friend class ScenarioFixture;
  // Standard layout with the descriptor first, so the callback finds the consumer from the
  // descriptor it is handed.
  struct DescriptorRecord {
    EFI_PEI_NOTIFY_DESCRIPTOR Notify;
    Consumer *Owner;
  };
  DescriptorRecord Record = {};
  ScenarioFixture *Fixture = nullptr;

  static EFI_STATUS EFIAPI Callback(const EFI_PEI_SERVICES **PeiServices,
                                    const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi);
};

class ScenarioFixture : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override;
  void TearDown() override;

  // The emulator's settings for this test; override to change them.
  virtual kov::host::PeiEmulatorConfig EmulatorConfig() const;

  kov::host::PeiEmulator &Emulator() { return *Platform; }
  ModuleTarget &Target() { return *Module; }

  // Replaces the emulator and the target with fresh ones, as at the start of a test: a test
  // that runs a table of cases restarts before each case.
  void Restart();

  // ---- Platform -------------------------------------------------------------------------
  // Dispatches the entry point with a file handle and the services pointer.
  EFI_STATUS DispatchEntry();
  // LocatePpi of the database PPI (instance 0, or the one SetDatabaseInstance names);
  // remembers it as Ppi(). Null when absent.
  CONFIG_DATABASE_PPI *LocateDatabase();
  // Which instance under the database GUID is the database's own PPI, for a test that
  // installs PPIs of other modules under that GUID before the database. Restart resets it.
  void SetDatabaseInstance(UINTN Instance) { DatabaseInstance = Instance; }
  // DispatchEntry and LocateDatabase, failing the test unless both succeed.
  CONFIG_DATABASE_PPI *Boot();
  // The database PPI as last located.
  CONFIG_DATABASE_PPI *Ppi() const { return Database; }
  // Every PPI installed under Guid, in install order (LocatePpi instances 0, 1, ...).
  std::vector<CONFIG_DATABASE_PPI *> LocateAll(const EFI_GUID &Guid);
  // Moves temporary RAM by Distance, then locates the PPI again at its new place.
  EFI_STATUS Migrate(INT64 Distance);
  EFI_STATUS SignalEndOfPei();
  // The callbacks run for the End of PEI notification the module registered, with their
  // statuses (consumers excluded).
  std::vector<NotifyCall> ModuleCallbacks() const;

  // ---- The module's operations, through the target, on Ppi() -----------------------------
  EFI_STATUS CreateSku(UINT32 SkuValue, const EFI_GUID *SkuGuid, const CHAR8 *SkuName);
  EFI_STATUS AddData(const EFI_GUID &Guid, const Bytes &Blob);
  // GetData into a buffer of Room bytes (and guard bytes) filled with CALLER_FILL first.
  GetDataResult GetData(const EFI_GUID &Guid, UINT32 Room);
  // GetSkuInfo with all three outputs, into buffers filled with CALLER_FILL first.
  SkuInfoResult GetSkuInfo();

  // ---- A board: one SKU and a list of blobs ------------------------------------------------
  struct Blob {
    EFI_GUID Guid;
    Bytes Data;
  };
  // CreateSku then AddData for every blob, each expected to succeed.
  void StoreBoard(UINT32 SkuValue, const EFI_GUID &SkuGuid, const CHAR8 *SkuName,
                  const std::vector<Blob> &Blobs);

  // ---- Consumers ------------------------------------------------------------------------
  // Registers a consumer on Guid with NotifyPpi; the fixture owns it.
  Consumer &AddConsumer(const EFI_GUID &Guid, UINT32 Room = 4096);

  // ---- The HOB list ---------------------------------------------------------------------
  Bytes HobList() const;
  // The ProgressIds of the performance string records that carry the module's token, in the
  // order written, over every performance log HOB of the list.
  std::vector<UINT16> ModulePerfRecords();
  // Every database HOB of the list, read back with the HOB reader; the list and every
  // block are expected to validate.
  std::vector<PublishedDatabase> DatabaseHobs();
  // The bytes a database block must hold for this SKU and these blobs, with the bytes of the
  // name field after its NUL set to Unwritten (what the HOB's data held before).
  static Bytes ExpectedBlock(UINT32 SkuValue, const EFI_GUID &SkuGuid, const std::string &Name,
                             const std::vector<Blob> &Blobs, UINT8 Unwritten);

  static constexpr UINTN FILE_HANDLE = 0x5A5A0000;

private:
  std::unique_ptr<kov::host::PeiEmulator> Platform;
  std::unique_ptr<ModuleTarget> Module;
  std::vector<std::unique_ptr<Consumer>> Consumers;
  CONFIG_DATABASE_PPI *Database = nullptr;
  UINTN DatabaseInstance = 0;

  friend class Consumer;
};

} // namespace kov::test

#endif
