/*
 * Drives a module through an emulated PEI platform and turns what it leaves behind into plain
 * values a test can compare. SetUp picks the target by the suite's parameter and Restart builds
 * the emulator and attaches the target; Boot then runs the entry point and remembers the database
 * PPI, which the later operations pass as This. Consumers are registered with the emulator and
 * record what they read when they are notified. The HOB readers work on a copy of the HOB list,
 * and ExpectedBlock builds the bytes to hold against it.
 */
#include "tests/support/ScenarioFixture.h"

#include "firmware/perflog/PerfLogFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>

// A byte comparison is enough because the 4, 2, 2 and 8 bytes of the fields fill the GUID's 16
// bytes with no padding between them.
bool operator==(const EFI_GUID &Left, const EFI_GUID &Right) {
  return std::memcmp(&Left, &Right, sizeof(EFI_GUID)) == 0;
}

bool operator!=(const EFI_GUID &Left, const EFI_GUID &Right) {
  return !(Left == Right);
}

std::ostream &operator<<(std::ostream &Stream, const EFI_GUID &Guid) {
  // The text takes 36 characters and a NUL, so 40 bytes hold it.
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Stream << Text;
}

namespace kov::test {

using kov::host::PeiEmulator;
using kov::host::PeiEmulatorConfig;

// The multiplier is odd, so multiplying modulo 2^32 maps no two Seeds to the same Data1; that
// alone keeps the GUIDs apart. Seed 1 gives E06079B1-1001-4001-8011-223344550001.
EFI_GUID TestGuid(UINT32 Seed) {
  EFI_GUID Guid = {0x7E570000u ^ (Seed * 0x9E3779B1u),
                   static_cast<UINT16>(0x1000 + Seed),
                   static_cast<UINT16>(0x4000 | (Seed & 0x0FFF)),
                   {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
  // The low 16 bits of Seed end the printed GUID, so a failure message shows which Seed it came
  // from: Seed 0x0102 prints as ...0102.
  Guid.Data4[7] = static_cast<UINT8>(Seed);
  Guid.Data4[6] = static_cast<UINT8>(Seed >> 8);
  return Guid;
}

Bytes Pattern(UINT32 Size, UINT32 Seed) {
  Bytes Data(Size);
  for (UINT32 Index = 0; Index < Size; Index++) {
    // Index * 31 alone repeats every 256 bytes; the shifted term breaks that, so with Seed 0 byte
    // 0 is 0 and byte 256 is 1, and data moved by a whole page is noticed. Only the low byte of
    // Seed counts: Seeds 1 and 257 give the same bytes.
    Data[Index] = static_cast<UINT8>((Index * 31u) ^ (Seed * 97u) ^ (Index >> 8));
  }
  return Data;
}

std::string StatusText(EFI_STATUS Status) {
  // A status without a case below keeps the "?", and its number still tells it apart.
  const char *Name = "?";
  switch (Status) {
  case EFI_SUCCESS:
    Name = "EFI_SUCCESS";
    break;
  case EFI_INVALID_PARAMETER:
    Name = "EFI_INVALID_PARAMETER";
    break;
  case EFI_UNSUPPORTED:
    Name = "EFI_UNSUPPORTED";
    break;
  case EFI_BUFFER_TOO_SMALL:
    Name = "EFI_BUFFER_TOO_SMALL";
    break;
  case EFI_OUT_OF_RESOURCES:
    Name = "EFI_OUT_OF_RESOURCES";
    break;
  case EFI_NOT_FOUND:
    Name = "EFI_NOT_FOUND";
    break;
  case EFI_ACCESS_DENIED:
    Name = "EFI_ACCESS_DENIED";
    break;
  case EFI_DEVICE_ERROR:
    Name = "EFI_DEVICE_ERROR";
    break;
  default:
    break;
  }
  char Text[64];
  std::snprintf(Text, sizeof(Text), "%s (0x%08X)", Name, Status);
  return Text;
}

// ---- Consumer -------------------------------------------------------------------------------

EFI_STATUS EFIAPI Consumer::Callback(const EFI_PEI_SERVICES **PeiServices,
                                     const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  (void)PeiServices;
  // The cast holds because Notify is the first member of a standard-layout record. It needs the
  // very descriptor AddConsumer registered: a copy of the descriptor alone would have no Owner
  // behind it.
  Consumer *Self = reinterpret_cast<const DescriptorRecord *>(Descriptor)->Owner;
  ModuleTarget &Module = Self->Fixture->Target();
  CONFIG_DATABASE_PPI *Database = static_cast<CONFIG_DATABASE_PPI *>(Ppi);

  Read Entry;
  Entry.Ppi = Database;
  // The guard bytes lie past the Size the module is told, so any of them that no longer holds the
  // fill marks a write beyond Room.
  Entry.Result.Buffer.assign(Self->Room + GET_DATA_GUARD, CALLER_FILL);
  Entry.Result.Size = Self->Room;
  Entry.Result.Status =
      Module.GetData(Database, &Self->Guid, Entry.Result.Buffer.data(), &Entry.Result.Size);
  // The read is recorded before the store below, so if AddData leads to this callback again, the
  // inner read lands after this one and Reads stays in the order the callbacks began.
  Self->Reads.push_back(std::move(Entry));

  if (Self->AddOnNotify) {
    Self->AddStatuses.push_back(Module.AddData(Database, &Self->AddGuid, Self->AddBlob.data(),
                                               static_cast<UINT32>(Self->AddBlob.size())));
  }
  // Success is returned even when the read or the store failed; the test judges those from Reads
  // and AddStatuses.
  return EFI_SUCCESS;
}

// ---- Fixture: set-up ------------------------------------------------------------------------

PeiEmulatorConfig ScenarioFixture::EmulatorConfig() const {
  // Asked for anew on each Restart, so an override can give each case of a table its own settings.
  PeiEmulatorConfig Config;
  Config.PoisonByte = 0xFF;
  return Config;
}

void ScenarioFixture::SetUp() {
  // This first target only answers whether the name is known and the target can run; Restart
  // replaces it. Asking first matters because attaching may need what SkipReason looks for, as the
  // image target loads its firmware volume there.
  Module = MakeModuleTarget(GetParam());
  ASSERT_NE(Module, nullptr) << "no module target named " << GetParam();
  const std::string Reason = Module->SkipReason();
  if (!Reason.empty()) {
    // The skip returns from SetUp before an emulator exists. GoogleTest still calls TearDown,
    // where resetting the null Platform does nothing.
    GTEST_SKIP() << Module->Name() << " target unavailable: " << Reason;
  }
  Restart();
}

void ScenarioFixture::Restart() {
  // References to consumers and PPI pointers obtained before a Restart are dead after it.
  Consumers.clear();
  Database = nullptr;
  DatabaseInstance = 0;
  // Assigning here destroys the old target while its emulator still exists, the same order as in
  // TearDown.
  Module = MakeModuleTarget(GetParam());
  // Without this reset the new emulator would be constructed while the old one was still alive,
  // since an assignment evaluates its right side first.
  Platform.reset();
  Platform = std::make_unique<PeiEmulator>(EmulatorConfig());
  Platform->Activate();
  Module->Attach(*Platform);
}

void ScenarioFixture::TearDown() {
  // The target goes first: the emulator's invoker refers to it, and nothing runs between.
  Consumers.clear();
  Module.reset();
  Platform.reset();
}

// ---- Platform -------------------------------------------------------------------------------

EFI_STATUS ScenarioFixture::DispatchEntry() {
  return Module->Entry(reinterpret_cast<EFI_PEI_FILE_HANDLE>(FILE_HANDLE),
                       Platform->ServicesPointer());
}

CONFIG_DATABASE_PPI *ScenarioFixture::LocateDatabase() {
  VOID *Interface = nullptr;
  const EFI_STATUS Status =
      Platform->LocatePpi(&CONFIG_DATABASE_PPI_GUID, DatabaseInstance, nullptr, &Interface);
  // A failed lookup clears the remembered pointer, so operations after it pass a null This and not
  // a stale one.
  Database = Status == EFI_SUCCESS ? static_cast<CONFIG_DATABASE_PPI *>(Interface) : nullptr;
  return Database;
}

CONFIG_DATABASE_PPI *ScenarioFixture::Boot() {
  const EFI_STATUS Status = DispatchEntry();
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value. The lookup
  // runs even after a failed entry point, and a caller that needs the PPI checks for null.
  EXPECT_EQ(Status, EFI_SUCCESS) << "entry point: " << StatusText(Status);
  CONFIG_DATABASE_PPI *Located = LocateDatabase();
  EXPECT_NE(Located, nullptr) << "the database PPI is not installed";
  return Located;
}

std::vector<CONFIG_DATABASE_PPI *> ScenarioFixture::LocateAll(const EFI_GUID &Guid) {
  std::vector<CONFIG_DATABASE_PPI *> Found;
  for (UINTN Instance = 0;; Instance++) {
    VOID *Interface = nullptr;
    // The first instance that is not found ends the walk, so the index in the result equals the
    // LocatePpi instance.
    if (Platform->LocatePpi(&Guid, Instance, nullptr, &Interface) != EFI_SUCCESS) {
      return Found;
    }
    Found.push_back(static_cast<CONFIG_DATABASE_PPI *>(Interface));
  }
}

EFI_STATUS ScenarioFixture::Migrate(INT64 Distance) {
  const EFI_STATUS Status = Platform->Migrate(Distance);
  // The old pointer refers to the place the RAM moved from. A test that had no PPI yet keeps null,
  // and a failed migration leaves the pointer as it was.
  if (Status == EFI_SUCCESS && Database != nullptr) {
    LocateDatabase();
  }
  return Status;
}

EFI_STATUS ScenarioFixture::SignalEndOfPei() {
  return Platform->SignalEndOfPei();
}

std::vector<NotifyCall> ScenarioFixture::ModuleCallbacks() const {
  std::vector<NotifyCall> Calls;
  for (const NotifyCall &Call : Module->NotifyCalls()) {
    bool FromConsumer = false;
    for (const auto &Owned : Consumers) {
      // A call belongs to a consumer when its descriptor has the address of one the fixture owns;
      // whatever is left counts as the module's.
      FromConsumer = FromConsumer || Call.Descriptor == Owned->Descriptor();
    }
    if (!FromConsumer) {
      Calls.push_back(Call);
    }
  }
  return Calls;
}

// ---- The module's operations ----------------------------------------------------------------

EFI_STATUS ScenarioFixture::CreateSku(UINT32 SkuValue, const EFI_GUID *SkuGuid,
                                      const CHAR8 *SkuName) {
  return Module->CreateSku(Database, SkuValue, SkuGuid, SkuName);
}

EFI_STATUS ScenarioFixture::AddData(const EFI_GUID &Guid, const Bytes &Blob) {
  return Module->AddData(Database, &Guid, Blob.data(), static_cast<UINT32>(Blob.size()));
}

GetDataResult ScenarioFixture::GetData(const EFI_GUID &Guid, UINT32 Room) {
  GetDataResult Result;
  // Widened before the guard is added, so that with a 64-bit size_t a Room near the 32-bit limit
  // does not wrap to a tiny buffer. Room 0 still gives a real buffer of 16 guard bytes.
  Result.Buffer.assign(static_cast<size_t>(Room) + GET_DATA_GUARD, CALLER_FILL);
  Result.Size = Room;
  Result.Status = Module->GetData(Database, &Guid, Result.Buffer.data(), &Result.Size);
  return Result;
}

SkuInfoResult ScenarioFixture::GetSkuInfo() {
  SkuInfoResult Result;
  // The fill also covers the 8 bytes of SkuName past SKU_NAME_SIZE, where a name written too long
  // would show.
  std::memset(&Result, CALLER_FILL, sizeof(Result));
  Result.Status = Module->GetSkuInfo(Database, &Result.SkuValue, &Result.SkuGuid, Result.SkuName);
  return Result;
}

void ScenarioFixture::StoreBoard(UINT32 SkuValue, const EFI_GUID &SkuGuid, const CHAR8 *SkuName,
                                 const std::vector<Blob> &Blobs) {
  // A failed ASSERT leaves only this function, so the calling test goes on unless it wraps the
  // call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(CreateSku(SkuValue, &SkuGuid, SkuName), EFI_SUCCESS);
  for (const Blob &Item : Blobs) {
    ASSERT_EQ(AddData(Item.Guid, Item.Data), EFI_SUCCESS) << "AddData " << Item.Guid;
  }
}

// ---- Consumers ------------------------------------------------------------------------------

Consumer &ScenarioFixture::AddConsumer(const EFI_GUID &Guid, UINT32 Room) {
  // Each consumer is allocated on its own because the emulator is given the address of its
  // descriptor, and Owner and Notify.Guid point into it too; growth of the vector must not move
  // it.
  Consumers.push_back(std::make_unique<Consumer>());
  Consumer &Added = *Consumers.back();
  Added.Guid = Guid;
  Added.Room = Room;
  Added.Fixture = this;
  Added.Record.Owner = &Added;
  // The descriptor is a list of one: without the terminate flag a reader of the list would go on
  // into the Owner field.
  Added.Record.Notify.Flags =
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Added.Record.Notify.Guid = &Added.Guid;
  Added.Record.Notify.Notify = &Consumer::Callback;
  // Registered last, when each field the callback uses is set, since a notification may run from
  // inside this call.
  EXPECT_EQ(Platform->NotifyPpi(&Added.Record.Notify), EFI_SUCCESS);
  return Added;
}

// ---- The HOB list ---------------------------------------------------------------------------

Bytes ScenarioFixture::HobList() const {
  return Platform->HobListBytes();
}

std::vector<UINT16> ScenarioFixture::ModulePerfRecords() {
  // sizeof(TOKEN) is 22, the 21 characters and the NUL, and both the length test and the
  // comparison below include that NUL.
  static const char TOKEN[] = "KovConfigDatabasePeim";
  std::vector<UINT16> Found;
  // The HOB views point into this copy, so it has to outlive the loop.
  const Bytes List = HobList();
  HOB_VIEW Hob;
  HOB_VIEW Previous;
  const HOB_VIEW *After = nullptr;
  while (FindGuidHobInList(List.data(), List.size(), &PERF_LOG_HOB_GUID, After, &Hob) ==
         EFI_SUCCESS) {
    const UINT8 *Data = Hob.Hob + sizeof(EFI_HOB_GUID_TYPE);
    const size_t DataSize = Hob.HobLength - sizeof(EFI_HOB_GUID_TYPE);
    PERF_LOG_HEADER Header;
    std::memcpy(&Header, Data, sizeof(Header));
    // Records end at UsedBytes or at the end of the HOB's data, whichever comes first, so an
    // overstated count does not lead past the HOB.
    const size_t End = std::min(DataSize, sizeof(Header) + static_cast<size_t>(Header.UsedBytes));
    for (size_t At = sizeof(Header); At + sizeof(PERF_RECORD_COMMON) <= End;) {
      PERF_RECORD_COMMON Common;
      std::memcpy(&Common, Data + At, sizeof(Common));
      // A length of 0 would keep At in place and the loop would never end.
      if (Common.Length == 0) {
        ADD_FAILURE() << "a performance record of length 0";
        break;
      }
      const char *String = reinterpret_cast<const char *>(Data + At + sizeof(Common));
      if (Common.Type == PERF_STRING_EVENT_TYPE &&
          Common.Length == sizeof(Common) + sizeof(TOKEN) &&
          std::memcmp(String, TOKEN, sizeof(TOKEN)) == 0) {
        Found.push_back(Common.ProgressId);
      }
      At += Common.Length;
    }
    // The search writes its result into Hob, so the place to go on from is kept in a copy.
    Previous = Hob;
    After = &Previous;
  }
  return Found;
}

std::vector<PublishedDatabase> ScenarioFixture::DatabaseHobs() {
  std::vector<PublishedDatabase> Found;
  const Bytes List = HobList();
  HOB_VIEW Hob;
  HOB_VIEW Previous;
  const HOB_VIEW *After = nullptr;
  for (;;) {
    const EFI_STATUS Status =
        FindGuidHobInList(List.data(), List.size(), &DATABASE_HOB_GUID, After, &Hob);
    // Only this status is the normal end of the list; another one fails the test, and the
    // databases read so far are still returned.
    if (Status == EFI_NOT_FOUND) {
      return Found;
    }
    if (Status != EFI_SUCCESS) {
      ADD_FAILURE() << "the HOB list does not validate: " << StatusText(Status);
      return Found;
    }
    DATABASE_BLOCK_VIEW View;
    const UINT8 *Data = Hob.Hob + sizeof(EFI_HOB_GUID_TYPE);
    const UINTN DataSize = Hob.HobLength - sizeof(EFI_HOB_GUID_TYPE);
    const EFI_STATUS BlockStatus = ValidateDatabaseBlock(Data, DataSize, &View);
    if (BlockStatus != EFI_SUCCESS) {
      ADD_FAILURE() << "a database block does not validate: " << StatusText(BlockStatus);
      return Found;
    }
    // This local hides the fixture's Database member, the PPI pointer, for the rest of the loop
    // body.
    PublishedDatabase Database;
    Database.HobLength = Hob.HobLength;
    // The block is copied, as the item bytes are below, because the view's pointers die with List.
    Database.Block.assign(Data, Data + DataSize);
    Database.TotalSize = View.TotalSize;
    Database.SkuValue = View.SkuValue;
    Database.SkuGuid = View.SkuGuid;
    Database.SkuName = View.SkuName;
    for (UINT32 Index = 0; Index < View.ItemCount; Index++) {
      DATABASE_ITEM_VIEW Item;
      EXPECT_EQ(GetDatabaseItem(&View, Index, &Item), EFI_SUCCESS);
      Database.Items.push_back({Item.Signature, Item.Version, Item.DataGuid, Item.DataOffset,
                                Bytes(Item.Data, Item.Data + Item.DataSize)});
    }
    Found.push_back(std::move(Database));
    Previous = Hob;
    After = &Previous;
  }
}

namespace {

void PutUint32(Bytes &Block, size_t Offset, UINT32 Value) {
  for (int Index = 0; Index < 4; Index++) {
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
    Block[Offset + Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
}

void PutGuid(Bytes &Block, size_t Offset, const EFI_GUID &Guid) {
  std::memcpy(Block.data() + Offset, &Guid, sizeof(Guid));
}

} // namespace

Bytes ScenarioFixture::ExpectedBlock(UINT32 SkuValue, const EFI_GUID &SkuGuid,
                                     const std::string &Name, const std::vector<Blob> &Blobs,
                                     UINT8 Unwritten) {
  size_t DataBytes = 0;
  for (const Blob &Item : Blobs) {
    DataBytes += Item.Data.size();
  }
  // The header takes 68 bytes and each descriptor 36, with the data after the last descriptor.
  // Blobs of 5 and 3 bytes give DataStart 140, a block of 148 bytes and data offsets 140 and 145.
  // The layout is spelled out in numbers, so a changed structure shows as a mismatch and does not
  // shift both sides alike.
  const size_t DataStart = 68 + 36 * Blobs.size();
  Bytes Block(DataStart + DataBytes, 0);
  PutUint32(Block, 0x00, SIGNATURE_32('K', 'O', 'V', 'H'));
  PutUint32(Block, 0x04, 1);
  PutGuid(Block, 0x08, DATABASE_HOB_GUID);
  PutUint32(Block, 0x18, static_cast<UINT32>(Block.size()));
  PutUint32(Block, 0x1C, SkuValue);
  PutGuid(Block, 0x20, SkuGuid);
  // The name field has 16 bytes, so at most 15 characters and a NUL are kept. "ABC" gives 41 42 43
  // 00 and then twelve Unwritten bytes; a name of 15 or more leaves none.
  const std::string Stored = Name.substr(0, 15);
  for (size_t Index = 0; Index < 16; Index++) {
    Block[0x30 + Index] = Index < Stored.size()    ? static_cast<UINT8>(Stored[Index])
                          : Index == Stored.size() ? 0
                                                   : Unwritten;
  }
  PutUint32(Block, 0x40, static_cast<UINT32>(Blobs.size()));
  size_t Cursor = DataStart;
  for (size_t Index = 0; Index < Blobs.size(); Index++) {
    const size_t Descriptor = 68 + 36 * Index;
    PutUint32(Block, Descriptor + 0x00, SIGNATURE_32('S', 'K', 'U', 'D'));
    PutUint32(Block, Descriptor + 0x04, 1);
    PutGuid(Block, Descriptor + 0x08, Blobs[Index].Guid);
    // Offsets count from the start of the block, not from the start of the data.
    PutUint32(Block, Descriptor + 0x18, static_cast<UINT32>(Cursor));
    PutUint32(Block, Descriptor + 0x1C, 0);
    PutUint32(Block, Descriptor + 0x20, static_cast<UINT32>(Blobs[Index].Data.size()));
    std::memcpy(Block.data() + Cursor, Blobs[Index].Data.data(), Blobs[Index].Data.size());
    // Blobs lie back to back without alignment padding, so an empty blob has the same offset as
    // the one after it.
    Cursor += Blobs[Index].Data.size();
  }
  return Block;
}

} // namespace kov::test
