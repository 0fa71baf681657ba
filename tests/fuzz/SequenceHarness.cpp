#include "tests/fuzz/SequenceHarness.h"

#include "host/pei/PeiEmulator.h"
#ifdef KOV_HAVE_IMAGE_TARGET
#include "host/driver/ImageModuleDriver.h"
#endif
#include "firmware/include/ConfigDatabase.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/model/DatabaseModel.h"
#include "tests/support/ModuleTarget.h"
#include "tests/support/ModuleTargets.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace kov::fuzz {
namespace {

using kov::host::PeiEmulator;
using kov::host::PeiEmulatorConfig;
using kov::host::PeiService;
using kov::model::DatabaseModel;
using kov::model::PlatformModel;
using kov::model::Service;

constexpr UINT32 TEMP_RAM = 128 * 1024;
constexpr UINT32 MIGRATION_ROOM = 64 * 1024;
constexpr UINT8 POISON = 0xFF;
constexpr UINT8 CALLER_FILL = 0xA5;
// A bound far past what the longest inputs decode to: the input's length sets how long a
// sequence is, not this.
constexpr unsigned MAX_STEPS = 100000;
constexpr unsigned MAX_CONSUMERS = 6;
constexpr unsigned MAX_DEPTH = MAX_CONSUMERS + 2;
constexpr size_t BUFFER_ROOM = 0x10000; // largest caller buffer; every blob fits
// Bytes of a GetData caller's buffer after the blob that are mapped and compared with the fill.
constexpr size_t PAST_BLOB_CHECKED = 256;
constexpr UINTN FILE_HANDLE = 0x5A5A0000;
// TSC ticks of one port read: at this cost the calibration wait of every entry ends after a
// handful of polls (its loop, exit and wrap still run) instead of about three hundred, which
// would take most of the time of a short sequence.
constexpr UINT64 PORT_READ_COST = 60000;

// The guarded places of one call's arguments. One set per nesting depth: a notification that
// runs inside a call uses the next set, so it never clobbers its caller's arguments.
struct ArgumentSlots {
  GuardedRegion Guid{4096};
  GuardedRegion Buffer{BUFFER_ROOM};
  GuardedRegion Size{4096};
  GuardedRegion Value{4096};
  GuardedRegion SkuGuid{4096};
  GuardedRegion Name{4096};
};

ArgumentSlots *AllSlots() {
  static ArgumentSlots *const All = new ArgumentSlots[MAX_DEPTH];
  return All;
}

ArgumentSlots &Slots(unsigned Depth) {
  if (Depth >= MAX_DEPTH) {
    Mismatch("notifications nested deeper than %u", MAX_DEPTH);
  }
  return AllSlots()[Depth];
}

// One module target with its emulator, made on the target's first input and reset before
// each later one: a reset platform is a fresh one (the emulator's and the runner's tests
// show it), without the cost of mapping, poisoning and loading for every input.
struct PLATFORM {
  std::unique_ptr<PeiEmulator> Emulator;
  std::unique_ptr<kov::test::ModuleTarget> Module;
  std::string SkipReason;
  bool Used = false;
};

std::string &ImageVolume() {
  static std::string Path;
  return Path;
}

PLATFORM &PlatformFor(const std::string &TargetName) {
  static std::vector<std::pair<std::string, std::unique_ptr<PLATFORM>>> Made;
  for (auto &Entry : Made) {
    if (Entry.first == TargetName) {
      return *Entry.second;
    }
  }
  auto Platform = std::make_unique<PLATFORM>();
#ifdef KOV_HAVE_IMAGE_TARGET
  if (TargetName == "Image" && !ImageVolume().empty()) {
    Platform->Module = std::make_unique<kov::driver::ImageModuleDriver>(ImageVolume());
  }
#endif
  if (!Platform->Module) {
    Platform->Module = kov::test::MakeModuleTarget(TargetName);
  }
  if (!Platform->Module) {
    Mismatch("no module target named %s", TargetName.c_str());
  }
  Platform->SkipReason = Platform->Module->SkipReason();
  if (Platform->SkipReason.empty()) {
    PeiEmulatorConfig Config;
    Config.TempRamSize = TEMP_RAM;
    Config.MigrationRoom = MIGRATION_ROOM;
    Config.PoisonByte = POISON;
    // The native module's every access is instrumented: under AddressSanitizer a touch of
    // free memory is reported where it happens, which spares the scan of the window after
    // every input and most of the reset. The guest's stores are not seen: the image keeps
    // the scan.
    Config.WatchFreeMemory = TargetName == "Native";
    Platform->Emulator = std::make_unique<PeiEmulator>(Config);
    Platform->Module->Attach(*Platform->Emulator);
    // Every argument of every call lies in the slots: lent to the module once.
    for (unsigned Depth = 0; Depth < MAX_DEPTH; Depth++) {
      ArgumentSlots &Args = AllSlots()[Depth];
      for (GuardedRegion *Region : {&Args.Guid, &Args.Buffer, &Args.Size, &Args.Value,
                                    &Args.SkuGuid, &Args.Name}) {
        Platform->Module->LendHostMemory(Region->Begin(), Region->Size());
      }
    }
  }
  Made.emplace_back(TargetName, std::move(Platform));
  return *Made.back().second;
}

// GUIDs of the sequences: a palette, so that keys repeat, with the database PPI's and End of
// PEI's GUIDs among them (storing under the latter runs the publication inside AddData).
const EFI_GUID PALETTE[] = {
    {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}},
    {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBC}},
    {0x91111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}},
    {0x0BADF00D, 0xCAFE, 0xBEEF, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    kov::model::MODEL_END_OF_PEI_GUID,
    kov::model::MODEL_DATABASE_PPI_GUID,
};
constexpr unsigned PALETTE_SIZE = sizeof(PALETTE) / sizeof(PALETTE[0]);
constexpr unsigned END_OF_PEI_SLOT = 4;

const EFI_STATUS FAULT_STATUSES[] = {
    EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, EFI_NOT_FOUND,          EFI_INVALID_PARAMETER,
    EFI_LOAD_ERROR,       EFI_WARN_UNKNOWN_GLYPH, EFI_WARN_BUFFER_TOO_SMALL, EFI_SUCCESS,
};

const PeiService REAL_SERVICES[] = {PeiService::AllocatePool, PeiService::InstallPpi,
                                    PeiService::LocatePpi, PeiService::NotifyPpi,
                                    PeiService::CreateHob};
const Service MODEL_SERVICES[] = {Service::AllocatePool, Service::InstallPpi, Service::LocatePpi,
                                  Service::NotifyPpi, Service::CreateHob};
const char *const SERVICE_NAMES[] = {"AllocatePool", "InstallPpi", "LocatePpi", "NotifyPpi",
                                     "CreateHob"};

// The blob of a seed: byte Index is (Index * 31) ^ (Seed * 97) ^ (Index >> 8). Each of the
// 256 seeds' BUFFER_ROOM bytes is made once, from the table of seed 0 and one byte XORed into
// every byte, word by word through plain pointers (byte by byte through the smart pointer, a
// seed's table took a millisecond in the unoptimized build, and a replay of a seed that uses a
// hundred seeds most of its time); a blob of Size bytes is their first Size.
const UINT8 *PatternOf(UINT8 Seed) {
  static std::unique_ptr<UINT8[]> Made[256];
  if (!Made[Seed]) {
    static const std::unique_ptr<UINT8[]> Base = [] {
      auto Bytes = std::make_unique<UINT8[]>(BUFFER_ROOM);
      UINT8 *To = Bytes.get();
      for (UINT32 Index = 0; Index < BUFFER_ROOM; Index++) {
        To[Index] = static_cast<UINT8>((Index * 31u) ^ (Index >> 8));
      }
      return Bytes;
    }();
    Made[Seed] = std::make_unique<UINT8[]>(BUFFER_ROOM);
    const UINT32 Mask = static_cast<UINT8>(Seed * 97u) * 0x01010101u;
    const UINT8 *From = Base.get();
    UINT8 *To = Made[Seed].get();
    for (size_t At = 0; At < BUFFER_ROOM; At += 4) {
      UINT32 Word;
      std::memcpy(&Word, From + At, 4);
      Word ^= Mask;
      std::memcpy(To + At, &Word, 4);
    }
  }
  return Made[Seed].get();
}

// Size bytes as a vector, through memcpy: a vector made from a range copies through memmove,
// which AddressSanitizer runs byte by byte.
void CopyInto(std::vector<UINT8> &Into, const UINT8 *Bytes, size_t Size) {
  Into.resize(Size);
  if (Size != 0) {
    std::memcpy(Into.data(), Bytes, Size);
  }
}

// BUFFER_ROOM bytes of the fill a caller's buffer holds before a call.
const UINT8 *Fill() {
  static const std::unique_ptr<UINT8[]> Bytes = [] {
    auto Made = std::make_unique<UINT8[]>(BUFFER_ROOM);
    std::memset(Made.get(), CALLER_FILL, BUFFER_ROOM);
    return Made;
  }();
  return Bytes.get();
}

// The model's caller buffer for GetData, Size bytes of fill; kept between calls (each call
// restores what the model wrote), so a large buffer is not made and filled for every call.
std::vector<UINT8> &ModelScratch(size_t Size) {
  static std::vector<UINT8> Buffer;
  Buffer.resize(Size, CALLER_FILL);
  return Buffer;
}

bool TraceWanted() {
  static const bool Wanted = std::getenv("KOV_FUZZ_TRACE") != nullptr;
  return Wanted;
}

// What a notification did, on either side. The lists of them are kept from input to input
// with their read buffers, so a notification allocates nothing once they have grown.
struct CONSUMER_EVENT {
  unsigned Consumer;
  EFI_STATUS ReadStatus;
  UINT32 ReadSize;
  std::vector<UINT8> ReadBuffer;
  bool Acted;
  EFI_STATUS ActStatus;
};

class Harness;

// A later module waiting on a blob GUID: on each notification it reads the blob through the
// PPI it is handed (Room bytes of buffer); on its first it may also store a blob or create a
// SKU record, from inside the notification.
struct Consumer {
  enum class ACTION { None, AddData, CreateSku };
  // Standard layout with the descriptor first: the callback finds the consumer from it.
  struct RECORD {
    EFI_PEI_NOTIFY_DESCRIPTOR Descriptor;
    Consumer *Owner;
  } Record;
  Harness *Owner = nullptr;
  unsigned Id = 0;
  EFI_GUID Guid = {};
  UINT32 Room = 0;
  ACTION Action = ACTION::None;
  EFI_GUID ActionGuid = {};
  std::vector<UINT8> ActionBlob;
  UINT32 ActionValue = 0;
  bool RealActed = false;
  bool ModelActed = false;

  static EFI_STATUS EFIAPI Callback(const EFI_PEI_SERVICES **PeiServices,
                                    const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi);
};

// One harness per target, made on the target's first input and kept: Start returns it, its
// models, its consumers and its records of the notifications to the state of a new one, and
// resets the platform. Nothing it holds is made again for an input: the containers keep the
// room they have grown to, so an input allocates almost nothing (under AddressSanitizer each
// allocation and free costs more than most steps).
class Harness {
public:
  explicit Harness(const std::string &TargetName)
      : Platform(TEMP_RAM, POISON), Model(Platform), Bench(PlatformFor(TargetName)) {}
  Harness(const Harness &) = delete;
  Harness &operator=(const Harness &) = delete;

  // False, with Run.Skipped set, when the target cannot run here.
  bool Start(SequenceRun &Run, bool WantLog) {
    Run.SkipReason = Bench.SkipReason;
    if (!Run.SkipReason.empty()) {
      Run.Skipped = true;
      return false;
    }
    Out = &Run;
    KeepLog = WantLog;
    Emulator = Bench.Emulator.get();
    Module = Bench.Module.get();
    if (Bench.Used) {
      Emulator->Reset();
      Module->Reset(*Emulator);
      Platform.Reset();
      Model.Reset();
    }
    Bench.Used = true;
    Emulator->Activate();
    Emulator->Clock().PortReadCost = PORT_READ_COST;
    This = nullptr;
    ConsumerCount = 0;
    RealEventCount = 0;
    ModelEventCount = 0;
    CallsSeen = 0;
    EndOfPeiRuns.clear();
    RunsCompared = 0;
    Depth = 0;
    ModelDepth = 0;
    Step = 0;
    StepName = "entry";
    return true;
  }

  void Run(ByteReader &In);

private:
  friend struct Consumer;

  [[gnu::always_inline]] void Observe(UINT32 Value) {
    if (KeepLog) {
      Out->Log.push_back(Value);
    }
  }
  void ObserveBytes(const UINT8 *Bytes, size_t Count) {
    // FNV-1a over 32-bit words (the tail bytewise): runs only need to compare equal.
    UINT32 Hash = 2166136261u;
    size_t Index = 0;
    for (; Index + 4 <= Count; Index += 4) {
      UINT32 Word;
      std::memcpy(&Word, Bytes + Index, 4);
      Hash = (Hash ^ Word) * 16777619u;
    }
    for (; Index < Count; Index++) {
      Hash = (Hash ^ Bytes[Index]) * 16777619u;
    }
    Observe(static_cast<UINT32>(Count));
    Observe(Hash);
  }
  // Runs several times per step: the usual case (equal, no trace) is kept to two tests.
  [[gnu::always_inline]] void Compare(UINT32 Expected, UINT32 Actual, const char *What) {
    if (Expected != Actual || Trace) {
      CompareSlowly(Expected, Actual, What);
    }
    Observe(Actual);
  }
  [[gnu::noinline]] void CompareSlowly(UINT32 Expected, UINT32 Actual, const char *What) {
    if (Trace) {
      std::fprintf(stderr, "step %u %s: %s = 0x%X\n", Step, StepName, What, Actual);
    }
    if (Expected != Actual) {
      Mismatch("step %u (%s): %s: model 0x%X, module 0x%X", Step, StepName, What, Expected,
               Actual);
    }
  }
  // Byte for byte. Only the count goes into the log: the bytes are the model's, so two runs
  // that both pass this agree on them.
  void CompareBytes(const UINT8 *Expected, const UINT8 *Actual, size_t Count, const char *What) {
    if (Count != 0 && std::memcmp(Expected, Actual, Count) != 0) {
      for (size_t Index = 0; Index < Count; Index++) {
        if (Expected[Index] != Actual[Index]) {
          Mismatch("step %u (%s): %s: byte %zu of %zu: model 0x%02X, module 0x%02X", Step,
                   StepName, What, Index, Count, Expected[Index], Actual[Index]);
        }
      }
    }
    Observe(static_cast<UINT32>(Count));
  }
  void CompareBytes(const std::vector<UINT8> &Expected, const UINT8 *Actual, const char *What) {
    CompareBytes(Expected.data(), Actual, Expected.size(), What);
  }

  std::optional<EFI_GUID> PickGuid(ByteReader &In, bool AllowNull);
  const EFI_GUID *PlaceGuid(const std::optional<EFI_GUID> &Guid, GuardedRegion &Region);

  void Entry(ByteReader &In);
  void CreateSku(ByteReader &In);
  void GetSkuInfo(ByteReader &In);
  void AddData(ByteReader &In);
  void GetData(ByteReader &In);
  void Migrate(ByteReader &In);
  void SignalEndOfPei();
  void InjectFault(ByteReader &In);
  void SetPoolCapacity(ByteReader &In);
  void AddConsumer(ByteReader &In);
  void CheckState();
  void CheckHobList();

  // The notifications' two sides.
  EFI_STATUS RealNotify(Consumer &Who, CONFIG_DATABASE_PPI *Ppi);
  EFI_STATUS ModelNotify(Consumer &Who, int Interface);

  // The next event of a list (Count of them are this step's), with its read buffer swapped
  // for Read: the event keeps the bytes read, Read gets room for a later read.
  static CONSUMER_EVENT &RecordEvent(std::vector<CONSUMER_EVENT> &Events, size_t &Count,
                                     std::vector<UINT8> &Read) {
    if (Count == Events.size()) {
      Events.emplace_back();
    }
    CONSUMER_EVENT &Event = Events[Count++];
    Event.ReadBuffer.swap(Read);
    return Event;
  }

  PlatformModel Platform;
  DatabaseModel Model;
  SequenceRun *Out = nullptr;
  bool KeepLog = false;
  // KOV_FUZZ_TRACE=1 prints every compared value: how an input decodes.
  const bool Trace = TraceWanted();
  PLATFORM &Bench;
  PeiEmulator *Emulator = nullptr;
  kov::test::ModuleTarget *Module = nullptr;
  CONFIG_DATABASE_PPI *This = nullptr;
  // The consumers of this input: the first ConsumerCount slots (a descriptor points into its
  // slot, which never moves).
  Consumer Consumers[MAX_CONSUMERS];
  unsigned ConsumerCount = 0;
  // This step's notifications on each side: the first ...Count entries.
  std::vector<CONSUMER_EVENT> RealEvents;
  std::vector<CONSUMER_EVENT> ModelEvents;
  size_t RealEventCount = 0;
  size_t ModelEventCount = 0;
  // The bytes a notification at each depth reads, until it records its event.
  std::vector<UINT8> RealReads[MAX_DEPTH + 1];
  std::vector<UINT8> ModelReads[MAX_DEPTH + 1];
  // CreateSku's name bytes.
  std::vector<UINT8> NameBytes;
  size_t CallsSeen = 0;              // of Module->NotifyCalls(), sorted so far
  std::vector<EFI_STATUS> EndOfPeiRuns; // the module's End of PEI callback runs so far
  size_t RunsCompared = 0;
  unsigned Depth = 0;
  unsigned ModelDepth = 0;
  unsigned Step = 0;
  const char *StepName = "entry";
};

// ---- Arguments --------------------------------------------------------------------------------

std::optional<EFI_GUID> Harness::PickGuid(ByteReader &In, bool AllowNull) {
  const uint8_t Choice = In.U8() % 10;
  if (Choice == 0) {
    if (AllowNull) {
      return std::nullopt;
    }
    return PALETTE[0];
  }
  if (Choice <= PALETTE_SIZE) {
    return PALETTE[Choice - 1];
  }
  EFI_GUID Guid = {};
  In.Read(&Guid, sizeof(Guid));
  return Guid;
}

const EFI_GUID *Harness::PlaceGuid(const std::optional<EFI_GUID> &Guid, GuardedRegion &Region) {
  if (!Guid) {
    return nullptr;
  }
  EFI_GUID *Place = reinterpret_cast<EFI_GUID *>(Region.Tail(sizeof(EFI_GUID)));
  std::memcpy(Place, &*Guid, sizeof(EFI_GUID));
  return Place;
}

// ---- Steps ------------------------------------------------------------------------------------

void Harness::Entry(ByteReader &In) {
  StepName = "entry";
  const uint8_t Faults = In.U8();
  const PeiService Real[] = {PeiService::AllocatePool, PeiService::InstallPpi,
                             PeiService::NotifyPpi};
  const Service Modelled[] = {Service::AllocatePool, Service::InstallPpi, Service::NotifyPpi};
  for (unsigned Index = 0; Index < 3; Index++) {
    if (((Faults >> (2 * Index)) & 3) == 1) {
      const EFI_STATUS Status = FAULT_STATUSES[In.U8() % 8];
      Emulator->InjectFault(Real[Index], 1, Status);
      Platform.InjectFault(Modelled[Index], 1, Status);
    }
  }
  const EFI_STATUS Got = Module->Entry(reinterpret_cast<EFI_PEI_FILE_HANDLE>(FILE_HANDLE),
                                       Emulator->ServicesPointer());
  const EFI_STATUS Expected = Model.Entry();
  Compare(Expected, Got, "entry status");
  Emulator->ClearFaults();
  Platform.ClearFaults();

  VOID *Interface = nullptr;
  const EFI_STATUS Located =
      Emulator->LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Interface);
  Compare(Platform.LocatePpi(kov::model::MODEL_DATABASE_PPI_GUID, 0, nullptr), Located,
          "LocatePpi of the database after entry");
  if (Located == EFI_SUCCESS) {
    This = static_cast<CONFIG_DATABASE_PPI *>(Interface);
    Compare(CONFIG_DATABASE_PPI_SIGNATURE, This->Signature, "PPI Signature");
    Compare(CONFIG_DATABASE_PPI_VERSION, This->Version, "PPI Version");
  }
}

void Harness::CreateSku(ByteReader &In) {
  StepName = "CreateSku";
  ArgumentSlots &Args = Slots(0);
  const UINT32 Value = In.U32();
  const std::optional<EFI_GUID> Guid = PickGuid(In, true);
  std::vector<UINT8> *Name = nullptr;
  if (In.U8() % 6 != 0) {
    const size_t Length = In.U8() % 41;
    const bool Terminated = Length < 15 || (In.U8() & 1) != 0;
    Name = &NameBytes;
    Name->assign(Length + (Terminated ? 1 : 0), 0);
    for (size_t Index = 0; Index < Length; Index++) {
      (*Name)[Index] = static_cast<UINT8>('A' + In.U8() % 60);
    }
    if (Length > 0 && In.U8() == 0) {
      (*Name)[In.U8() % Length] = 0; // an embedded NUL
    }
  }
  const EFI_GUID *GuidArgument = PlaceGuid(Guid, Args.SkuGuid);
  CHAR8 *NameArgument = nullptr;
  if (Name != nullptr) {
    NameArgument = reinterpret_cast<CHAR8 *>(Args.Name.Tail(Name->size()));
    if (!Name->empty()) {
      std::memcpy(NameArgument, Name->data(), Name->size());
    }
  }
  const EFI_STATUS Got = Module->CreateSku(This, Value, GuidArgument, NameArgument);
  const EFI_STATUS Expected = Model.CreateSku(Value, Guid ? &*Guid : nullptr, Name);
  Compare(Expected, Got, "CreateSku status");
}

void Harness::GetSkuInfo(ByteReader &In) {
  StepName = "GetSkuInfo";
  ArgumentSlots &Args = Slots(0);
  const uint8_t Mask = In.U8();
  const bool WantValue = (Mask & 3) != 0;
  const bool WantGuid = (Mask & 12) != 0;
  const bool WantName = (Mask & 48) != 0;
  const kov::model::SkuModel *Sku = Model.CurrentSku();
  const size_t NameRoom = (Sku ? Sku->Name.size() + 1 : kov::model::NAME_FIELD_BYTES) + In.U8() % 4;

  UINT32 *Value = reinterpret_cast<UINT32 *>(Args.Value.Tail(4));
  EFI_GUID *Guid = reinterpret_cast<EFI_GUID *>(Args.SkuGuid.Tail(16));
  CHAR8 *Name = reinterpret_cast<CHAR8 *>(Args.Name.Tail(NameRoom));
  std::memset(Value, CALLER_FILL, 4);
  std::memset(Guid, CALLER_FILL, 16);
  std::memset(Name, CALLER_FILL, NameRoom);
  const EFI_STATUS Got = Module->GetSkuInfo(This, WantValue ? Value : nullptr,
                                            WantGuid ? Guid : nullptr, WantName ? Name : nullptr);

  UINT32 ModelValue;
  EFI_GUID ModelGuid;
  std::memset(&ModelValue, CALLER_FILL, 4);
  std::memset(&ModelGuid, CALLER_FILL, 16);
  // The model's name buffer, kept between calls (a name holds at most 15 characters).
  static std::vector<UINT8> ModelName;
  ModelName.assign(NameRoom, CALLER_FILL);
  const EFI_STATUS Expected =
      Model.GetSkuInfo(WantValue ? &ModelValue : nullptr, WantGuid ? &ModelGuid : nullptr,
                       WantName ? &ModelName : nullptr);
  Compare(Expected, Got, "GetSkuInfo status");
  CompareBytes(reinterpret_cast<const UINT8 *>(&ModelValue), reinterpret_cast<UINT8 *>(Value), 4,
               "GetSkuInfo SkuValue");
  CompareBytes(reinterpret_cast<const UINT8 *>(&ModelGuid), reinterpret_cast<UINT8 *>(Guid), 16,
               "GetSkuInfo SkuGuid");
  CompareBytes(ModelName, reinterpret_cast<UINT8 *>(Name), "GetSkuInfo SkuName");
}

void Harness::AddData(ByteReader &In) {
  StepName = "AddData";
  ArgumentSlots &Args = Slots(0);
  const std::optional<EFI_GUID> Guid = PickGuid(In, true);
  const bool NullBuffer = In.U8() % 8 == 0;
  UINT32 Size = 0;
  switch (In.U8() % 8) {
  case 0: Size = 0; break;
  case 1: Size = 1 + In.U8() % 16; break;
  case 2: Size = 1 + In.U16() % 512; break;
  case 3: Size = 1 + In.U16() % 8192; break;
  case 4: Size = 0xFFEE + In.U8() % 6; break;  // around the largest pool block
  case 5: Size = 0xF000 + In.U16() % 0x1000; break; // near what one HOB can publish
  case 6: Size = In.U32(); break;
  default: Size = 1 + In.U8() % 64; break;
  }
  const UINT32 Seed = In.U8();
  // Blobs past BUFFER_ROOM cannot be stored (no pool block holds them): only their pointer is
  // passed, and nothing may read it.
  const size_t BlobSize = Size <= BUFFER_ROOM ? Size : 0;
  const UINT8 *Blob = PatternOf(static_cast<UINT8>(Seed));
  // The model first: the caller's buffer is filled only when the model stores the blob (it
  // reads the bytes only then), which spares the copy of up to 64 KiB for the many calls that
  // are refused. Whatever a refusal leaves in the buffer is never compared: a module that
  // stored a blob the model refused differs in its status and in every later GetData.
  static const UINT8 Unread = 0;
  const UINT8 *ModelBuffer = NullBuffer ? nullptr : BlobSize == 0 ? &Unread : Blob;
  const size_t CopiedBefore = Model.BlobsCopied();
  const EFI_STATUS Expected = Model.AddData(Guid ? &*Guid : nullptr, ModelBuffer, Size);
  UINT8 *Buffer = nullptr;
  if (!NullBuffer) {
    Buffer = Size <= BUFFER_ROOM ? Args.Buffer.Tail(Size) : Args.Buffer.Begin();
    if (Model.BlobsCopied() != CopiedBefore) {
      std::memcpy(Buffer, Blob, BlobSize);
    }
  }
  const EFI_GUID *GuidArgument = PlaceGuid(Guid, Args.Guid);
  const EFI_STATUS Got = Module->AddData(This, GuidArgument, Buffer, Size);
  Compare(Expected, Got, "AddData status");
}

void Harness::GetData(ByteReader &In) {
  StepName = "GetData";
  ArgumentSlots &Args = Slots(0);
  const std::optional<EFI_GUID> Guid = PickGuid(In, true);
  const uint8_t Nulls = In.U8();
  const bool NullBuffer = Nulls % 8 == 0;
  const bool NullSize = Nulls % 8 == 1;
  const std::optional<UINT32> Stored = Guid ? Model.FirstItemSize(*Guid) : std::nullopt;
  const UINT32 Exact = Stored ? *Stored : In.U8();
  UINT32 Room = 0;
  switch (In.U8() % 7) {
  case 0: Room = 0; break;
  case 1: Room = Exact; break;
  case 2: Room = Exact > 0 ? Exact - 1 : 0; break;
  case 3: Room = Exact + In.U8() % 16; break;
  case 4: Room = In.U32(); break;
  case 5: Room = In.U16(); break;
  default: Room = 1 + In.U8() % 32; break;
  }
  const size_t Space = Room < BUFFER_ROOM ? Room : BUFFER_ROOM;

  // The model first: what it writes (the blob at the start of the buffer, nothing else) sets
  // how much of the caller's buffer is mapped.
  std::vector<UINT8> &ModelBuffer = ModelScratch(Space);
  UINT32 ModelSize = Room;
  const EFI_STATUS Expected = Model.GetData(Guid ? &*Guid : nullptr,
                                            NullBuffer ? nullptr : &ModelBuffer,
                                            NullSize ? nullptr : &ModelSize);
  const size_t Written = Expected == EFI_SUCCESS ? ModelSize : 0;
  // The caller's buffer ends at a guard page, PAST_BLOB_CHECKED bytes of fill after what the
  // module may write: a stray write into them is a difference, and one further on (still
  // inside the room *Size claims) faults. Filling and comparing the whole room instead, up
  // to 64 KiB a call, was most of the time of a sequence under AddressSanitizer.
  const size_t Mapped = std::min(Space, Written + PAST_BLOB_CHECKED);
  UINT8 *Buffer = Args.Buffer.Tail(Mapped);
  std::memset(Buffer, CALLER_FILL, Mapped);
  UINT32 *Size = reinterpret_cast<UINT32 *>(Args.Size.Tail(4));
  *Size = Room;
  const EFI_GUID *GuidArgument = PlaceGuid(Guid, Args.Guid);
  const EFI_STATUS Got =
      Module->GetData(This, GuidArgument, NullBuffer ? nullptr : Buffer, NullSize ? nullptr : Size);
  Compare(Expected, Got, "GetData status");
  Compare(ModelSize, *Size, "GetData *Size");
  CompareBytes(ModelBuffer.data(), Buffer, Written, "GetData Buffer");
  CompareBytes(Fill(), Buffer + Written, Mapped - Written, "GetData Buffer past the blob");
  if (Written != 0) {
    std::memset(ModelBuffer.data(), CALLER_FILL, Written);
  }
}

void Harness::Migrate(ByteReader &In) {
  StepName = "Migrate";
  const INT64 Base = Emulator->TempRamBase();
  const INT64 Lowest = static_cast<INT64>(Emulator->WindowBase()) - Base;
  const INT64 Highest = static_cast<INT64>(Emulator->WindowBase()) + Emulator->WindowSize() -
                        Emulator->TempRamSize() - Base;
  INT64 Distance = 0;
  const uint8_t Kind = In.U8();
  const UINT32 Pick = In.U32();
  switch (Kind % 6) {
  case 0: Distance = 8 * static_cast<INT64>(1 + Pick % 64); break;
  case 1: Distance = -8 * static_cast<INT64>(1 + Pick % 64); break;
  case 2: Distance = Lowest + static_cast<INT64>(Pick % static_cast<UINT32>(Highest - Lowest + 1)); break;
  case 3: Distance = (Pick & 1) ? Highest : Lowest; break;
  case 4: Distance = 4096 * static_cast<INT64>(static_cast<INT8>(Pick)); break;
  default: Distance = (Pick & 1) ? Highest + 8 : 0; break; // refused: nothing moves
  }
  Distance &= ~static_cast<INT64>(7);
  const bool Fits = Distance != 0 && Distance >= Lowest && Distance <= Highest;
  const EFI_STATUS Got = Emulator->Migrate(Distance);
  Compare(Fits ? EFI_SUCCESS : EFI_INVALID_PARAMETER, Got, "Migrate status");
  if (Got == EFI_SUCCESS && This != nullptr) {
    // Where the PPI lies now: the Foundation converts its records by the same distance.
    This = reinterpret_cast<CONFIG_DATABASE_PPI *>(reinterpret_cast<UINTN>(This) +
                                                   static_cast<UINTN>(Distance));
  }
}

void Harness::SignalEndOfPei() {
  StepName = "SignalEndOfPei";
  const EFI_STATUS Got = Emulator->SignalEndOfPei();
  Compare(Platform.SignalEndOfPei(), Got, "SignalEndOfPei status");
}

void Harness::InjectFault(ByteReader &In) {
  StepName = "InjectFault";
  const unsigned Which = In.U8() % 5;
  const unsigned Nth = 1 + In.U8() % 4;
  const EFI_STATUS Status = FAULT_STATUSES[In.U8() % 8];
  Emulator->InjectFault(REAL_SERVICES[Which], Nth, Status);
  Platform.InjectFault(MODEL_SERVICES[Which], Nth, Status);
}

void Harness::SetPoolCapacity(ByteReader &In) {
  StepName = "SetPoolCapacity";
  UINT32 Capacity = 0xFFFFFFFFu;
  switch (In.U8() % 3) {
  case 0: break;
  case 1: Capacity = Platform.PoolBytesUsed() + In.U16(); break;
  default: Capacity = Platform.PoolBytesUsed() + In.U8(); break;
  }
  Emulator->SetPoolCapacity(Capacity);
  Platform.SetPoolCapacity(Capacity);
}

void Harness::AddConsumer(ByteReader &In) {
  StepName = "AddConsumer";
  if (ConsumerCount >= MAX_CONSUMERS) {
    return;
  }
  Consumer &Made = Consumers[ConsumerCount];
  Made.Owner = this;
  Made.Id = ConsumerCount;
  Made.Action = Consumer::ACTION::None;
  Made.ActionGuid = {};
  Made.ActionBlob.clear();
  Made.ActionValue = 0;
  Made.RealActed = false;
  Made.ModelActed = false;
  Made.Guid = *PickGuid(In, false);
  if (kov::model::SameGuid(Made.Guid, PALETTE[END_OF_PEI_SLOT])) {
    Made.Guid = PALETTE[0]; // End of PEI carries no database interface
  }
  Made.Room = In.U8() % 4 == 0 ? In.U16() % (BUFFER_ROOM + 1) : In.U8() % 64;
  switch (In.U8() % 4) {
  case 2:
    Made.Action = Consumer::ACTION::AddData;
    Made.ActionGuid = *PickGuid(In, false);
    {
      // Size first, then seed: the order the bytes have always been read in.
      const UINT32 BlobSize = 1 + In.U8() % 32;
      const UINT8 Seed = In.U8();
      CopyInto(Made.ActionBlob, PatternOf(Seed), BlobSize);
    }
    break;
  case 3:
    Made.Action = Consumer::ACTION::CreateSku;
    Made.ActionValue = In.U32();
    break;
  default: break;
  }
  Made.Record.Descriptor.Flags =
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Made.Record.Descriptor.Guid = &Made.Guid;
  Made.Record.Descriptor.Notify = Consumer::Callback;
  Made.Record.Owner = &Made;
  ConsumerCount++;

  const EFI_STATUS Got = Emulator->NotifyPpi(&Made.Record.Descriptor);
  const EFI_STATUS Expected = Platform.NotifyPpi(
      Made.Guid, [this, &Made](int Interface) { return ModelNotify(Made, Interface); });
  Compare(Expected, Got, "NotifyPpi of a consumer");
}

// ---- Notifications ----------------------------------------------------------------------------

EFI_STATUS EFIAPI Consumer::Callback(const EFI_PEI_SERVICES **PeiServices,
                                     const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  (void)PeiServices;
  Consumer &Who = *reinterpret_cast<const RECORD *>(Descriptor)->Owner;
  return Who.Owner->RealNotify(Who, static_cast<CONFIG_DATABASE_PPI *>(Ppi));
}

EFI_STATUS Harness::RealNotify(Consumer &Who, CONFIG_DATABASE_PPI *Ppi) {
  if (Ppi != This) {
    Mismatch("step %u (%s): consumer %u notified with interface %p, the database PPI is at %p",
             Step, StepName, Who.Id, static_cast<void *>(Ppi), static_cast<void *>(This));
  }
  Depth++;
  ArgumentSlots &Args = Slots(Depth);
  UINT8 *Buffer = Args.Buffer.Tail(Who.Room);
  std::memset(Buffer, CALLER_FILL, Who.Room);
  UINT32 *Size = reinterpret_cast<UINT32 *>(Args.Size.Tail(4));
  *Size = Who.Room;
  const EFI_STATUS ReadStatus = Module->GetData(Ppi, PlaceGuid(Who.Guid, Args.Guid), Buffer, Size);
  const UINT32 ReadSize = *Size;
  // Copied before the action, which passes its blob in the same buffer.
  std::vector<UINT8> &Read = RealReads[Depth];
  CopyInto(Read, Buffer, Who.Room);
  bool Acted = false;
  EFI_STATUS ActStatus = 0;
  if (Who.Action != Consumer::ACTION::None && !Who.RealActed) {
    Who.RealActed = true;
    Acted = true;
    if (Who.Action == Consumer::ACTION::AddData) {
      UINT8 *Blob = Args.Buffer.Tail(Who.ActionBlob.size());
      std::memcpy(Blob, Who.ActionBlob.data(), Who.ActionBlob.size());
      ActStatus = Module->AddData(Ppi, PlaceGuid(Who.ActionGuid, Args.Guid), Blob,
                                  static_cast<UINT32>(Who.ActionBlob.size()));
    } else {
      ActStatus = Module->CreateSku(Ppi, Who.ActionValue, nullptr, nullptr);
    }
  }
  // Recorded after the notifications the action ran: in the order they end, as before.
  CONSUMER_EVENT &Event = RecordEvent(RealEvents, RealEventCount, Read);
  Event.Consumer = Who.Id;
  Event.ReadStatus = ReadStatus;
  Event.ReadSize = ReadSize;
  Event.Acted = Acted;
  Event.ActStatus = ActStatus;
  Depth--;
  return EFI_SUCCESS;
}

EFI_STATUS Harness::ModelNotify(Consumer &Who, int Interface) {
  if (Interface != kov::model::DATABASE_INTERFACE) {
    Mismatch("model: consumer %u notified without the database interface", Who.Id);
  }
  if (++ModelDepth > MAX_DEPTH) {
    Mismatch("model: notifications nested deeper than %u", MAX_DEPTH);
  }
  std::vector<UINT8> &Read = ModelReads[ModelDepth];
  Read.assign(Who.Room, CALLER_FILL);
  UINT32 ReadSize = Who.Room;
  const EFI_STATUS ReadStatus = Model.GetData(&Who.Guid, &Read, &ReadSize);
  bool Acted = false;
  EFI_STATUS ActStatus = 0;
  if (Who.Action != Consumer::ACTION::None && !Who.ModelActed) {
    Who.ModelActed = true;
    Acted = true;
    if (Who.Action == Consumer::ACTION::AddData) {
      ActStatus = Model.AddData(&Who.ActionGuid, Who.ActionBlob.data(),
                                static_cast<UINT32>(Who.ActionBlob.size()));
    } else {
      ActStatus = Model.CreateSku(Who.ActionValue, nullptr, nullptr);
    }
  }
  CONSUMER_EVENT &Event = RecordEvent(ModelEvents, ModelEventCount, Read);
  Event.Consumer = Who.Id;
  Event.ReadStatus = ReadStatus;
  Event.ReadSize = ReadSize;
  Event.Acted = Acted;
  Event.ActStatus = ActStatus;
  ModelDepth--;
  return EFI_SUCCESS;
}

// ---- Checks -----------------------------------------------------------------------------------

void Harness::CheckState() {
  const unsigned *Counts = Emulator->CallCounts();
  for (unsigned Index = 0; Index < 5; Index++) {
    Compare(Platform.CallCount(MODEL_SERVICES[Index]),
            Counts[static_cast<unsigned>(REAL_SERVICES[Index])], SERVICE_NAMES[Index]);
  }
  Compare(Platform.PoolBytesUsed(), Emulator->PoolBytesUsed(), "pool bytes used");

  Compare(static_cast<UINT32>(ModelEventCount), static_cast<UINT32>(RealEventCount),
          "notifications run");
  for (size_t Index = 0; Index < RealEventCount; Index++) {
    const CONSUMER_EVENT &Want = ModelEvents[Index];
    const CONSUMER_EVENT &Got = RealEvents[Index];
    Compare(Want.Consumer, Got.Consumer, "notified consumer");
    Compare(Want.ReadStatus, Got.ReadStatus, "consumer's GetData status");
    Compare(Want.ReadSize, Got.ReadSize, "consumer's GetData *Size");
    CompareBytes(Want.ReadBuffer, Got.ReadBuffer.data(), "consumer's GetData Buffer");
    Compare(Want.Acted, Got.Acted, "consumer acted");
    Compare(Want.ActStatus, Got.ActStatus, "consumer's call from the notification");
  }
  RealEventCount = 0;
  ModelEventCount = 0;

  // The module's End of PEI callback: every run with its status. Callbacks recorded since
  // the last check are added to the runs found before (a step's callbacks have all returned
  // when the step ends).
  const std::vector<kov::test::NotifyCall> &Calls = Module->NotifyCalls();
  for (; CallsSeen < Calls.size(); CallsSeen++) {
    bool FromConsumer = false;
    for (unsigned Who = 0; Who < ConsumerCount; Who++) {
      FromConsumer =
          FromConsumer || Calls[CallsSeen].Descriptor == &Consumers[Who].Record.Descriptor;
    }
    if (!FromConsumer) {
      EndOfPeiRuns.push_back(Calls[CallsSeen].Status);
    }
  }
  const auto &Expected = Model.Publications();
  Compare(static_cast<UINT32>(Expected.size()), static_cast<UINT32>(EndOfPeiRuns.size()),
          "End of PEI callback runs");
  for (; RunsCompared < EndOfPeiRuns.size(); RunsCompared++) {
    Compare(Expected[RunsCompared].Status, EndOfPeiRuns[RunsCompared],
            "End of PEI callback status");
  }
}

void Harness::CheckHobList() {
  StepName = "final HOB list";
  // Read in place: the list lies in temporary RAM, which holds nothing past it.
  const UINT8 *List = static_cast<const UINT8 *>(Emulator->HobListStart());
  const size_t ListRoom = Emulator->TempRamSize();
  const auto &Hobs = Platform.Hobs();
  size_t Offset = 0;
  for (size_t Index = 0; Index < Hobs.size(); Index++) {
    const kov::model::ModelHob &Want = Hobs[Index];
    if (Offset + Want.Length + 8 > ListRoom) {
      Mismatch("HOB %zu (type 0x%X, length %u) runs past temporary RAM", Index, Want.Type,
               Want.Length);
    }
    const size_t Known = Want.DataKnown ? Want.Length : Want.KnownBytes;
    UINT8 Header[8];
    Want.HeaderBytes(Header);
    const UINT8 *Expected = Want.Bytes.empty() ? Header : Want.Bytes.data();
    if (Want.Bytes.size() < Known && !(Want.Bytes.empty() && Known == sizeof(Header))) {
      Mismatch("model: HOB %zu predicts %zu bytes but holds %zu", Index, Known,
               Want.Bytes.size());
    }
    if (std::memcmp(Expected, &List[Offset], Known) != 0) {
      for (size_t At = 0; At < Known; At++) {
        if (Expected[At] != List[Offset + At]) {
          Mismatch("HOB %zu (type 0x%X, length %u) byte %zu: model 0x%02X, module 0x%02X",
                   Index, Want.Type, Want.Length, At, Expected[At], List[Offset + At]);
        }
      }
    }
    // The bytes the model does not predict (the performance records' times) must still
    // agree between two runs of the same input.
    if (Want.Type == kov::model::HOB_TYPE_GUID_EXTENSION && Known < Want.Length) {
      ObserveBytes(&List[Offset + Known], Want.Length - Known);
    }
    Offset += Want.Length;
  }
  if (List[Offset] != 0xFF || List[Offset + 1] != 0xFF || List[Offset + 2] != 8) {
    Mismatch("the HOB list does not end after the %zu HOBs of the model", Hobs.size());
  }
  // Nothing but the services writes outside the HOB list: free memory still holds the poison.
  if (const std::optional<UINT32> Stray = Emulator->FirstStrayByte()) {
    Mismatch("byte 0x%08X outside the HOB list (which ends before 0x%08X) is not the poison",
             *Stray, Emulator->TempRamBase() + static_cast<UINT32>(Offset) + 8);
  }
}

void Harness::Run(ByteReader &In) {
  Entry(In);
  CheckState();
  for (Step = 1; Step <= MAX_STEPS && !In.Empty(); Step++) {
    const uint8_t Operation = In.U8() % 12;
    if (This == nullptr && Operation <= 5) {
      continue; // no database to call
    }
    switch (Operation) {
    case 0: CreateSku(In); break;
    case 1: GetSkuInfo(In); break;
    case 2:
    case 3: AddData(In); break;
    case 4:
    case 5: GetData(In); break;
    case 6: Migrate(In); break;
    case 7: SignalEndOfPei(); break;
    case 8:
    case 9: InjectFault(In); break;
    case 10: SetPoolCapacity(In); break;
    default: AddConsumer(In); break;
    }
    Out->Steps++;
    CheckState();
  }
  CheckHobList();
}

Harness &HarnessFor(const std::string &TargetName) {
  static std::vector<std::pair<std::string, std::unique_ptr<Harness>>> Made;
  for (auto &Entry : Made) {
    if (Entry.first == TargetName) {
      return *Entry.second;
    }
  }
  Made.emplace_back(TargetName, std::make_unique<Harness>(TargetName));
  return *Made.back().second;
}

} // namespace

void UseImageVolume(const std::string &Path) {
  ImageVolume() = Path;
}

void ReportSteps(const SequenceRun &Run) {
  // KOV_FUZZ_STEPS=1 prints how many operations each input ran (CorpusStats.sh sums them).
  static const bool PrintSteps = std::getenv("KOV_FUZZ_STEPS") != nullptr;
  static const bool PrintTime = std::getenv("KOV_FUZZ_TIME") != nullptr;
  if (PrintSteps) {
    std::fprintf(stderr, "sequence steps: %u\n", Run.Steps);
  }
  if (PrintTime) {
    std::fprintf(stderr, "sequence time: %llu ns\n",
                 static_cast<unsigned long long>(Run.Nanoseconds));
  }
}

SequenceRun RunSequence(const uint8_t *Data, size_t Size, const std::string &TargetName,
                        bool KeepLog) {
  const auto Start = std::chrono::steady_clock::now();
  SequenceRun Run;
  Harness &Bench = HarnessFor(TargetName);
  if (!Bench.Start(Run, KeepLog)) {
    return Run;
  }
  ByteReader In(Data, Size);
  Bench.Run(In);
  Run.Nanoseconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - Start)
                                              .count());
  return Run;
}

} // namespace kov::fuzz
