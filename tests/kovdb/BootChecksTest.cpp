// The checks of kovdb boot on the emulated platform, each seen to fail: the boot runs the
// native module through a driver that misbehaves on purpose (a wrong status, a wrong byte, a
// PPI never installed, a service of the emulator failing at its Nth call), and the report
// must fail exactly the checks that depend on what went wrong, and pass the others.
#include "firmware/include/ConfigDatabase.h"
#include "host/image/ImageCommon.h"
#include "kovdb/description/BoardDescription.h"
#include "kovdb/platform/emulated/Boot.h"
#include "kovdb/platform/emulated/BootModule.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using kov::driver::ModuleDriver;
using kov::host::PeiService;
using kov::kovdb::BoardDescription;
using kov::kovdb::BootModule;
using kov::kovdb::BootOptions;

// What the module does wrong; the defaults do nothing wrong.
struct Faults {
  bool Registered = true;                // its entry point is there to dispatch
  bool EntryRuns = true;                 // the real entry point runs (it installs the PPI)
  EFI_STATUS EntryReturns = EFI_SUCCESS; // returned instead of the entry point's own status
  bool GarbageDatabaseHob = false;       // the entry point first creates a database HOB of junk
  int SkuWrongFrom = -1;                 // GetSkuInfo reads value + 1 from its Nth call (0: first)
  int DataWrongFrom = -1;                // GetData flips the first byte read from its Nth call
  bool ProbeSucceeds = false;            // GetData with no room says EFI_SUCCESS
  EFI_STATUS CreateSkuReturns = EFI_SUCCESS;
  EFI_STATUS AddDataReturns = EFI_SUCCESS; // for the second blob, after storing it
  bool AddDataAltered = false;             // the second blob is stored with its first byte flipped
  int AddDataTimes = 1;                    // how many times the second blob is stored (0: never)
  bool SkuAltered = false;                 // CreateSku stores another value, GUID and name
  bool PublishTwice = false;               // the End of PEI callback runs twice
  std::string OtherPeim; // an FFS file (--ffs) of a PEIM without a depex, run natively
  // A fault (thrown, as a guest fault is) in the ThrowAtCall'th call (0: first) of the driver's
  // function of this name: Entry, CreateSku, GetSkuInfo, AddData, GetData or InvokeNotify.
  std::string ThrowIn;
  int ThrowAtCall = 0;
  // A PPI under the database GUID installed before the module's own, outside temporary RAM,
  // handing out the module's interface: the first found, and not moved (until the module's
  // own callbacks run).
  bool StalePpiFirst = false;
  std::vector<std::tuple<PeiService, unsigned, EFI_STATUS>> Inject; // emulator service faults
  int ArmAtSku = 0; // Armed is injected when GetSkuInfo has run this many times
  std::vector<std::tuple<PeiService, unsigned, EFI_STATUS>> Armed;
};

class FaultyDriver;
FaultyDriver *Active = nullptr;

const EFI_GUID OTHER_PEIM = {0x07E40001, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

EFI_STATUS EFIAPI OtherEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FaultyEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **Services);

class FaultyDriver : public ModuleDriver {
public:
  explicit FaultyDriver(const Faults &Wrong)
      : Wrong(Wrong), Inner(kov::driver::MakeNativeDriver()) {
    Active = this;
  }
  ~FaultyDriver() override { Active = nullptr; }

  std::string Name() const override { return "Faulty"; }
  void Attach(kov::host::PeiEmulator &Emulator) override {
    Platform = &Emulator;
    Inner->Attach(Emulator);
    ModuleDriver::Attach(Emulator); // every callback through InvokeNotify below
    for (const auto &[Service, Nth, Status] : Wrong.Inject) {
      Emulator.InjectFault(Service, Nth, Status);
    }
  }
  void PrepareDispatch(kov::host::Dispatcher &Dispatcher) override {
    if (!Wrong.OtherPeim.empty()) {
      Dispatcher.RegisterNative(OTHER_PEIM, OtherEntry);
    }
    if (!Wrong.Registered) {
      return;
    }
    Inner->PrepareDispatch(Dispatcher);
    Dispatcher.RegisterNative(kov::image::KOV_CONFIG_DATABASE_PEIM_FILE_GUID, FaultyEntry);
  }
  EFI_STATUS Entry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **Services) override {
    Throw("Entry");
    if (Wrong.GarbageDatabaseHob) {
      VOID *Hob = nullptr;
      EXPECT_EQ((*Services)->CreateHob(Services, EFI_HOB_TYPE_GUID_EXTENSION, 24 + 68, &Hob),
                EFI_SUCCESS);
      std::memcpy(static_cast<UINT8 *>(Hob) + 8, &DATABASE_HOB_GUID, sizeof(EFI_GUID));
      std::memset(static_cast<UINT8 *>(Hob) + 24, 0x5A, 68);
    }
    if (Wrong.StalePpiFirst) {
      EXPECT_EQ((*Services)->InstallPpi(Services, &Stale), EFI_SUCCESS);
    }
    EFI_STATUS Status = Wrong.EntryRuns ? Inner->Entry(FileHandle, Services) : EFI_SUCCESS;
    if (Wrong.StalePpiFirst) {
      EXPECT_EQ((*Services)->LocatePpi(Services, &CONFIG_DATABASE_PPI_GUID, 1, nullptr, &Stale.Ppi),
                EFI_SUCCESS);
    }
    return Wrong.EntryReturns != EFI_SUCCESS ? Wrong.EntryReturns : Status;
  }
  EFI_STATUS CreateSku(CONFIG_DATABASE_PPI *This, UINT32 SkuValue, const EFI_GUID *SkuGuid,
                       const CHAR8 *SkuName) override {
    Throw("CreateSku");
    const EFI_GUID Other = {0x0BADF00D, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EFI_STATUS Status = Wrong.SkuAltered ? Inner->CreateSku(This, SkuValue ^ 1, &Other, "Other")
                                         : Inner->CreateSku(This, SkuValue, SkuGuid, SkuName);
    return Wrong.CreateSkuReturns != EFI_SUCCESS ? Wrong.CreateSkuReturns : Status;
  }
  EFI_STATUS GetSkuInfo(CONFIG_DATABASE_PPI *This, UINT32 *SkuValue, EFI_GUID *SkuGuid,
                        CHAR8 *SkuName) override {
    Throw("GetSkuInfo");
    EFI_STATUS Status = Inner->GetSkuInfo(This, SkuValue, SkuGuid, SkuName);
    if (Wrong.SkuWrongFrom >= 0 && SkuCalls >= Wrong.SkuWrongFrom) {
      ++*SkuValue;
    }
    if (++SkuCalls == Wrong.ArmAtSku) {
      for (const auto &[Service, Nth, Fault] : Wrong.Armed) {
        Platform->InjectFault(Service, Nth, Fault);
      }
    }
    return Status;
  }
  EFI_STATUS AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, const VOID *Buffer,
                     UINT32 Size) override {
    Throw("AddData");
    const bool Second = AddCalls++ == 1;
    std::vector<UINT8> Copy(static_cast<const UINT8 *>(Buffer),
                            static_cast<const UINT8 *>(Buffer) + Size);
    if (Second && Wrong.AddDataAltered) {
      Copy[0] ^= 1;
    }
    EFI_STATUS Status = EFI_SUCCESS;
    for (int Time = 0; Time < (Second ? Wrong.AddDataTimes : 1); Time++) {
      Status = Inner->AddData(This, Guid, Copy.data(), Size);
    }
    return Second && Wrong.AddDataReturns != EFI_SUCCESS ? Wrong.AddDataReturns : Status;
  }
  EFI_STATUS GetData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, VOID *Buffer,
                     UINT32 *Size) override {
    Throw("GetData");
    const UINT32 Room = *Size;
    EFI_STATUS Status = Inner->GetData(This, Guid, Buffer, Size);
    if (Room == 0 && Wrong.ProbeSucceeds) {
      return EFI_SUCCESS;
    }
    if (Room != 0 && Wrong.DataWrongFrom >= 0 && DataCalls++ >= Wrong.DataWrongFrom) {
      static_cast<UINT8 *>(Buffer)[0] ^= 1;
    }
    return Status;
  }
  EFI_STATUS InvokeNotify(EFI_PEIM_NOTIFY_ENTRY_POINT Notify, const EFI_PEI_SERVICES **Services,
                          const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) override {
    Throw("InvokeNotify");
    // The module's own callbacks find its interface where it is now: only kovdb is misled.
    VOID *Moved = nullptr;
    if (Wrong.StalePpiFirst &&
        Platform->LocatePpi(&CONFIG_DATABASE_PPI_GUID, 1, nullptr, &Moved) == EFI_SUCCESS) {
      Stale.Ppi = Moved;
    }
    if (Wrong.PublishTwice &&
        kov::image::GuidEqual(*Descriptor->Guid, EFI_END_OF_PEI_PHASE_PPI_GUID)) {
      Inner->InvokeNotify(Notify, Services, Descriptor, Ppi);
    }
    return Inner->InvokeNotify(Notify, Services, Descriptor, Ppi);
  }

private:
  void Throw(const std::string &Function) {
    if (Function == Wrong.ThrowIn && ThrowCalls++ == Wrong.ThrowAtCall) {
      throw std::runtime_error("a fault in " + Function);
    }
  }

  Faults Wrong;
  EFI_PEI_PPI_DESCRIPTOR Stale = {EFI_PEI_PPI_DESCRIPTOR_PPI |
                                      EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                  &CONFIG_DATABASE_PPI_GUID, &Stale};
  std::unique_ptr<ModuleDriver> Inner;
  kov::host::PeiEmulator *Platform = nullptr;
  int SkuCalls = 0;
  int DataCalls = 0;
  int AddCalls = 0;
  int ThrowCalls = 0;
};

EFI_STATUS EFIAPI FaultyEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **Services) {
  return Active->Entry(FileHandle, Services);
}

class FaultyModule : public BootModule {
public:
  explicit FaultyModule(const Faults &Wrong) : BootModule(std::make_unique<FaultyDriver>(Wrong)) {}
};

const BoardDescription &Board(const std::string &Name) {
  static std::map<std::string, BoardDescription> Loaded;
  auto Found = Loaded.find(Name);
  if (Found == Loaded.end()) {
    kov::kovdb::BoardResult Result =
        kov::kovdb::LoadBoardDescription(std::string(KOV_SOURCE_DIR) + "/examples/" + Name);
    EXPECT_TRUE(Result.Board) << Result.Error;
    Found = Loaded.emplace(Name, Result.Board ? *Result.Board : BoardDescription()).first;
  }
  return Found->second;
}

BoardDescription NoBlobs() {
  BoardDescription Copy = Board("minimal-board.json");
  Copy.Blobs.clear();
  return Copy;
}

struct Outcome {
  int Status = -1;
  std::vector<std::string> Names;
  std::set<std::string> Failed;
  std::string Report;
  std::map<std::string, std::string> Details; // of every check
  nlohmann::json Fault;                       // the report's "fault": null, or step and message
  nlohmann::json Document;
};

Outcome Boot(const BoardDescription &Described, const Faults &Wrong, bool HostBoard,
             std::optional<int64_t> Migrate = kov::kovdb::DEFAULT_MIGRATION_DISTANCE) {
  BootOptions Options;
  Options.Native = true;
  Options.Json = true;
  Options.HostBoard = HostBoard;
  Options.Migrate = Migrate;
  if (!Wrong.OtherPeim.empty()) {
    Options.FfsFiles = {Wrong.OtherPeim};
  }
  std::ostringstream Out, Err;
  Outcome Result;
  Result.Status = kov::kovdb::RunBootWith(
      [&Wrong](std::string &) { return std::make_unique<FaultyModule>(Wrong); }, Described, Options,
      Out, Err);
  Result.Report = Out.str() + Err.str();
  const nlohmann::json Document = nlohmann::json::parse(Out.str(), nullptr, false);
  if (Document.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << Result.Report;
    return Result;
  }
  Result.Fault = Document["fault"];
  Result.Document = Document;
  for (const nlohmann::json &Check : Document["checks"]) {
    Result.Names.push_back(Check["name"]);
    Result.Details[Check["name"]] = Check["detail"];
    if (!Check["passed"].get<bool>()) {
      Result.Failed.insert(Check["name"].get<std::string>());
      EXPECT_FALSE(Check["detail"].get<std::string>().empty()) << Check["name"];
    }
  }
  return Result;
}

const std::string ENTRY = "entry point returns EFI_SUCCESS";
const std::string BOARD_RETURNS = "module KovBoardLoaderPeim returns EFI_SUCCESS";
const std::string DATABASE_DISPATCHED = "the database module is dispatched";
const std::string BOARD_DISPATCHED = "module KovBoardLoaderPeim is dispatched";
const std::string PPI = "the database PPI is installed";
const std::string BOARD_SKU = "GetSkuInfo reads the SKU the board module stored";
const std::string HOST_SKU = "GetSkuInfo reads the SKU back";
const std::string CREATE_SKU = "CreateSku";
const std::string MOVES = "temporary RAM moves by +0x100000";
const std::string PPI_MOVED = "the database PPI is found at its new place";
const std::string SKU_SURVIVES = "the SKU survives the migration";
const std::string BLOBS_SURVIVE = "every blob survives the migration byte for byte";
const std::string END_OF_PEI = "End of PEI signalled";
const std::string RUNS_TO_END = "the boot runs to its end";
const std::string DECODES = "the HOB list decodes";
const std::string NOTHING = "nothing is published without blobs";
const std::string VALIDATES = "the database HOB is published and validates";
const std::string HOLDS = "the database HOB holds the board";

std::string Consumer(const std::string &Label) {
  return "the consumer waiting on " + Label + " reads it";
}
std::string AddData(const std::string &Label) {
  return "AddData of " + Label;
}

// The minimal board: one blob, labelled "blob 0".
const std::string BLOB = "blob 0";

// Without a fault every check passes, and each is there: the dispatched board module and the
// board played from the host.
TEST(BootChecks, NoFault_EveryCheckPasses) {
  const Outcome Dispatched = Boot(Board("minimal-board.json"), Faults(), false);
  EXPECT_EQ(Dispatched.Status, 0) << Dispatched.Report;
  EXPECT_EQ(Dispatched.Names,
            (std::vector<std::string>{ENTRY, BOARD_RETURNS, PPI, BOARD_SKU, Consumer(BLOB), MOVES,
                                      PPI_MOVED, SKU_SURVIVES, BLOBS_SURVIVE, END_OF_PEI, HOLDS}));
  const Outcome Played = Boot(Board("minimal-board.json"), Faults(), true);
  EXPECT_EQ(Played.Status, 0) << Played.Report;
  EXPECT_EQ(Played.Names, (std::vector<std::string>{ENTRY, PPI, CREATE_SKU, HOST_SKU, AddData(BLOB),
                                                    Consumer(BLOB), MOVES, PPI_MOVED, SKU_SURVIVES,
                                                    BLOBS_SURVIVE, END_OF_PEI, HOLDS}));
  const Outcome Empty = Boot(NoBlobs(), Faults(), false, std::nullopt);
  EXPECT_EQ(Empty.Status, 0) << Empty.Report;
  EXPECT_EQ(Empty.Names,
            (std::vector<std::string>{ENTRY, BOARD_RETURNS, PPI, BOARD_SKU, END_OF_PEI, NOTHING}));
}

Faults With(const std::function<void(Faults &)> &Set) {
  Faults Made;
  Set(Made);
  return Made;
}

TEST(BootChecks, Fault_FailsExactlyItsChecks) {
  const BoardDescription &Minimal = Board("minimal-board.json");
  const BoardDescription &Default = Board("default-board.json");
  const BoardDescription Empty = NoBlobs();
  struct Case {
    const char *Name;
    const BoardDescription &Described;
    Faults Wrong;
    bool HostBoard;
    std::set<std::string> Fail;
    std::optional<int64_t> Migrate = kov::kovdb::DEFAULT_MIGRATION_DISTANCE;
  } Cases[] = {
      {"the entry point fails",
       Minimal,
       With([](Faults &F) { F.EntryReturns = EFI_DEVICE_ERROR; }),
       false,
       {ENTRY}},
      {"the module is not there to dispatch",
       Minimal,
       With([](Faults &F) { F.Registered = false; }),
       false,
       {DATABASE_DISPATCHED, BOARD_DISPATCHED}},
      {"no PPI, the board module waits for it",
       Minimal,
       With([](Faults &F) { F.EntryRuns = false; }),
       false,
       {BOARD_DISPATCHED, PPI}},
      {"no PPI, the board played from the host",
       Minimal,
       With([](Faults &F) { F.EntryRuns = false; }),
       true,
       {PPI}},
      {"a wrong SKU read back from the board module",
       Minimal,
       With([](Faults &F) { F.SkuWrongFrom = 0; }),
       false,
       {BOARD_SKU, SKU_SURVIVES}},
      {"a wrong SKU after the move",
       Minimal,
       With([](Faults &F) { F.SkuWrongFrom = 1; }),
       false,
       {SKU_SURVIVES}},
      {"a wrong SKU read back on the host",
       Minimal,
       With([](Faults &F) { F.SkuWrongFrom = 0; }),
       true,
       {HOST_SKU, SKU_SURVIVES}},
      // No blob is stored after it, and none is then missed after the move.
      {"CreateSku fails",
       Minimal,
       With([](Faults &F) { F.CreateSkuReturns = EFI_OUT_OF_RESOURCES; }),
       true,
       {CREATE_SKU}},
      {"a wrong byte to the consumer",
       Minimal,
       With([](Faults &F) { F.DataWrongFrom = 0; }),
       false,
       {Consumer(BLOB), BLOBS_SURVIVE}},
      {"a wrong byte after the move",
       Minimal,
       With([](Faults &F) { F.DataWrongFrom = 1; }),
       false,
       {BLOBS_SURVIVE}},
      {"a size probe that succeeds",
       Minimal,
       With([](Faults &F) { F.ProbeSucceeds = true; }),
       false,
       {Consumer(BLOB)}},
      {"AddData of the second blob fails",
       Default,
       With([](Faults &F) { F.AddDataReturns = EFI_OUT_OF_RESOURCES; }),
       true,
       {AddData("memory-config")}},
      {"the second blob stored altered",
       Default,
       With([](Faults &F) { F.AddDataAltered = true; }),
       true,
       {Consumer("memory-config"), BLOBS_SURVIVE, HOLDS}},
      {"a fault in GetSkuInfo",
       Minimal,
       With([](Faults &F) { F.ThrowIn = "GetSkuInfo"; }),
       false,
       {RUNS_TO_END}},
      {"the consumer's registration refused",
       Minimal,
       With([](Faults &F) {
         F.Inject = {{PeiService::NotifyPpi, 1, EFI_OUT_OF_RESOURCES}};
       }),
       false,
       {"the consumer waits on 00000001-0000-4000-8000-000000000001", Consumer(BLOB)}},
      {"a junk database HOB first",
       Minimal,
       With([](Faults &F) { F.GarbageDatabaseHob = true; }),
       false,
       {DECODES, VALIDATES}},
      {"a junk database HOB for a board without blobs",
       Empty,
       With([](Faults &F) { F.GarbageDatabaseHob = true; }),
       false,
       {DECODES, NOTHING},
       std::nullopt},
      {"the PPI not found after the move",
       Minimal,
       With([](Faults &F) {
         F.ArmAtSku = 1;
         F.Armed = {{PeiService::LocatePpi, 1, EFI_NOT_FOUND}};
       }),
       false,
       {PPI_MOVED}},
      {"End of PEI refused",
       Minimal,
       With([](Faults &F) {
         F.ArmAtSku = 2;
         F.Armed = {{PeiService::InstallPpi, 1, EFI_OUT_OF_RESOURCES}};
       }),
       false,
       {END_OF_PEI, VALIDATES}},
      // The blob's PPI is refused: the module fails, nothing counts as stored, and the consumer
      // is never told.
      {"the board module's AddData refused",
       Minimal,
       With([](Faults &F) {
         F.Inject = {{PeiService::InstallPpi, 2, EFI_OUT_OF_RESOURCES}};
       }),
       false,
       {BOARD_RETURNS, NOTHING, Consumer(BLOB)}},
      {"the PPI found at its old place after the move",
       Minimal,
       With([](Faults &F) { F.StalePpiFirst = true; }),
       false,
       {PPI_MOVED}},
      {"a move of 0", Minimal, Faults(), false, {"temporary RAM moves by +0x0"}, 0},
  };
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Name);
    const Outcome Result = Boot(Entry.Described, Entry.Wrong, Entry.HostBoard, Entry.Migrate);
    EXPECT_EQ(Result.Failed, Entry.Fail) << Result.Report;
    EXPECT_EQ(Result.Status, 1);
  }
}

// A fault in the module stops the boot: the report names the step it stopped in and the fault.
TEST(BootChecks, FaultInTheModule_ReportNamesTheStepAndTheFault) {
  const struct {
    const char *Function;
    int AtCall;
    bool HostBoard;
    std::string Step;
  } Cases[] = {
      {"Entry", 0, false, "the dispatch"},
      {"GetSkuInfo", 0, false, "GetSkuInfo"},
      {"CreateSku", 0, true, "CreateSku"},
      {"GetSkuInfo", 0, true, "GetSkuInfo"},
      {"AddData", 0, true, "AddData of " + BLOB},
      {"GetSkuInfo", 1, false, "GetSkuInfo after the migration"},
      {"GetData", 2, false, "GetData of " + BLOB + " after the migration"},
      {"InvokeNotify", 1, false, "End of PEI"}, // after the consumer's notification
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(std::string(Case.Function) + " " + std::to_string(Case.AtCall));
    const Outcome Result = Boot(Board("minimal-board.json"), With([&Case](Faults &F) {
                                  F.ThrowIn = Case.Function;
                                  F.ThrowAtCall = Case.AtCall;
                                }),
                                Case.HostBoard);
    const std::string Message = std::string("a fault in ") + Case.Function;
    EXPECT_EQ(Result.Status, 1);
    EXPECT_EQ(Result.Failed.count(RUNS_TO_END), 1u) << Result.Report;
    EXPECT_EQ(Result.Details.at(RUNS_TO_END), "during " + Case.Step + ": " + Message);
    EXPECT_EQ(Result.Fault, nlohmann::json({{"step", Case.Step}, {"message", Message}}));
    EXPECT_EQ(Result.Document["verdict"], "no verdict: the boot did not reach End of PEI");
  }
}

// The report's record of the migration: where temporary RAM and the PPI were before and after.
TEST(BootChecks, Migration_ReportedWithBothPlaces) {
  const Outcome Moved = Boot(Board("minimal-board.json"), Faults(), false);
  const nlohmann::json &Migration = Moved.Document["migration"];
  EXPECT_EQ(Migration["status"], "EFI_SUCCESS");
  EXPECT_EQ(Migration["tempRamAfter"].get<int64_t>() - Migration["tempRamBefore"].get<int64_t>(),
            kov::kovdb::DEFAULT_MIGRATION_DISTANCE);
  EXPECT_EQ(Migration["ppiAfter"].get<int64_t>() - Migration["ppiBefore"].get<int64_t>(),
            kov::kovdb::DEFAULT_MIGRATION_DISTANCE);
  EXPECT_EQ(Migration["skuSame"], true);
  EXPECT_EQ(Moved.Document["blobs"][0]["afterMigration"],
            nlohmann::json({{"status", "EFI_SUCCESS"},
                            {"size", Board("minimal-board.json").Blobs[0].Bytes.size()},
                            {"same", true}}));

  const Outcome Stale =
      Boot(Board("minimal-board.json"), With([](Faults &F) { F.StalePpiFirst = true; }), false);
  EXPECT_EQ(Stale.Failed, (std::set<std::string>{PPI_MOVED})) << Stale.Report;
  const nlohmann::json &Unmoved = Stale.Document["migration"];
  EXPECT_EQ(Unmoved["ppiAfter"], Unmoved["ppiBefore"]);
  EXPECT_EQ(Unmoved.count("skuSame"), 0u) << "read through a PPI that was not moved";
  EXPECT_NE(Stale.Details.at(PPI_MOVED).find(" -> "), std::string::npos) << Stale.Report;

  // A move refused: nothing is read at the place it did not go to.
  const Outcome Refused = Boot(Board("minimal-board.json"), Faults(), false, 0);
  EXPECT_EQ(Refused.Document["migration"]["status"], "EFI_INVALID_PARAMETER");
  EXPECT_EQ(Refused.Document["migration"].count("skuSame"), 0u);
  EXPECT_EQ(Refused.Details.count(PPI_MOVED), 0u);
}

// A board whose database HOB would pass the largest HOB a Foundation creates: the verdict says
// so when nothing was published, and only then; a HOB of just the largest size is published.
TEST(BootChecks, LargestHob_VerdictNamesTheLimitOnlyPastIt) {
  const auto WithBlobOf = [](size_t Size) {
    BoardDescription Made = Board("minimal-board.json");
    Made.Blobs.resize(1);
    Made.Blobs[0].Bytes.assign(Size, 0x3C);
    return Made;
  };
  // The block is 68 + 36 bytes of headers and the blob; its HOB 24 bytes more.
  const BoardDescription Largest = WithBlobOf(0xFFF8 - 24 - 104);
  const BoardDescription Past = WithBlobOf(0xFFF9 - 24 - 104);
  const Outcome Published = Boot(Largest, Faults(), false);
  EXPECT_EQ(Published.Status, 0) << Published.Report;

  const Outcome TooLarge = Boot(Past, Faults(), false);
  EXPECT_EQ(TooLarge.Failed, std::set<std::string>{VALIDATES}) << TooLarge.Report;
  EXPECT_EQ(TooLarge.Document["verdict"],
            "no database HOB was published (EFI_NOT_FOUND); its HOB of 65529 bytes, rounded up "
            "to a multiple of 8, exceeds the largest HOB the PEI Foundation creates (0xFFF8)");

  // Of the largest size but refused by the Foundation: no word of the limit.
  const Outcome Refused = Boot(Largest, With([](Faults &F) {
                                 F.ArmAtSku = 2;
                                 F.Armed = {{PeiService::CreateHob, 1, EFI_OUT_OF_RESOURCES}};
                               }),
                               false);
  EXPECT_EQ(Refused.Document["verdict"], "no database HOB was published (EFI_NOT_FOUND)")
      << Refused.Report;
}

// What the published database HOB holds, compared with the board: each difference named.
TEST(BootChecks, PublishedDatabase_EachDifferenceNamed) {
  const struct {
    const char *Name;
    Faults Wrong;
    std::string Verdict;
  } Cases[] = {
      {"another SKU value, GUID and name", With([](Faults &F) { F.SkuAltered = true; }),
       "SKU value 0x000000A3; SKU GUID 0BADF00D-0001-0002-0304-05060708090A; SKU name \"Other\""},
      {"the database published twice", With([](Faults &F) { F.PublishTwice = true; }),
       "2 database HOBs"},
      {"the second blob never stored", With([](Faults &F) { F.AddDataTimes = 0; }),
       "4 items instead of 5; item 1 differs from memory-config; item 2 differs from board-name; "
       "item 3 differs from fan-curve"},
      {"the second blob stored twice", With([](Faults &F) { F.AddDataTimes = 2; }),
       "6 items instead of 5; item 2 differs from board-name; item 3 differs from fan-curve; item "
       "4 differs from display-table"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const Outcome Result = Boot(Board("default-board.json"), Case.Wrong, true);
    EXPECT_EQ(Result.Failed.count(HOLDS), 1u) << Result.Report;
    EXPECT_EQ(Result.Details.at(HOLDS),
              "the database HOB validates but does NOT match the board: " + Case.Verdict);
  }
}

// A module that runs while the database module is not there is never taken for the database.
TEST(BootChecks, OtherModuleWithoutTheDatabase_NotTakenForIt) {
  std::vector<kov::image::FfsSection> Sections(1);
  Sections[0].Type = kov::image::EFI_SECTION_USER_INTERFACE;
  Sections[0].Data = kov::image::UserInterfaceString("Other");
  kov::image::Bytes File;
  std::string Error;
  ASSERT_TRUE(kov::image::BuildFfsFile(OTHER_PEIM, kov::image::EFI_FV_FILETYPE_PEIM,
                                       kov::image::FFS_ATTRIB_CHECKSUM, Sections, File, Error))
      << Error;
  const std::string Path = ::testing::TempDir() + "BootChecksTest-other.ffs";
  ASSERT_TRUE(kov::image::WriteFileBytes(Path, File, Error)) << Error;

  const Outcome Result = Boot(Board("minimal-board.json"), With([&Path](Faults &F) {
                                F.Registered = false;
                                F.OtherPeim = Path;
                              }),
                              false);
  std::remove(Path.c_str());
  EXPECT_EQ(Result.Names, (std::vector<std::string>{"module Other returns EFI_SUCCESS",
                                                    DATABASE_DISPATCHED, BOARD_DISPATCHED}))
      << Result.Report;
  EXPECT_EQ(Result.Failed, (std::set<std::string>{DATABASE_DISPATCHED, BOARD_DISPATCHED}));
}

} // namespace
