// The module's figures: instructions executed and the deepest stack of each operation of the
// real image (run by the image runner), the image's size, pool bytes per item, and the goals
// they are held to, each printed beside its goal.
//
//   kov_module_figures [--image FILE]   the image's figures (default: the firmware build's
//                                       volume), a table and the goals
//   kov_module_figures --native         the same operations on the native build, each between
//                                       callgrind client requests; run it under callgrind
//                                       (tests/bench/native-figures.sh prints that table)
//
// Exit status: 0 when every goal is met, 2 when one is missed, 1 when the figures could not be
// taken (no image, a guest fault).
#include "firmware/database/DatabaseEntry.h"
#include "firmware/include/ConfigDatabase.h"
#include "firmware/perflog/PerfLogFormat.h"
#include "host/ia32/ImageRunner.h"
#include "host/pei/PeiEmulator.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Defined in both branches, as 1 or 0, so the code below tests it with #if and the file builds
// whether or not the valgrind headers are installed.
#define KOV_HAVE_CALLGRIND 1
#else
#define KOV_HAVE_CALLGRIND 0
#endif

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

using kov::host::GuestCallFigures;
using kov::host::ImageRunner;
using kov::host::PeiEmulator;
using Bytes = std::vector<UINT8>;

// The goals the image is held to.
constexpr UINT32 MAX_TE_IMAGE_BYTES = 3200;
constexpr double MAX_INSTRUCTIONS_PER_BYTE = 0.3;     // copying and zeroing
// With 4096 bytes at the 0.3 limit above, copying alone may take about 1229 instructions, which
// leaves about 271 for the rest of the call.
constexpr double MAX_ADD_DATA_4K_INSTRUCTIONS = 1500; // AddData of a 4 KiB blob
constexpr double MAX_ENTRY_INSTRUCTIONS = 3000;       // outside the calibration waits
// Compared with a slope, not with a whole call: the fixed cost of GetData cancels out when the
// first item's cost is taken from the last one's.
constexpr double MAX_GET_DATA_PER_POSITION = 12;      // each further position of the search
constexpr UINT32 MAX_STACK_BYTES = 200;
// 1 MiB, handed to Migrate before the rebase is measured.
constexpr INT64 MIGRATION_DISTANCE = 0x100000;
// Two slopes agree when they differ by at most this many percent.
constexpr double LINEAR_TOLERANCE_PERCENT = 10.0;

// The index goes into the first field and again into the last two bytes, high byte first. Index
// 255 gives 0x5EED00FF and ends in 00 FF; index 256 would end in 01 00. Distinct indexes therefore
// give distinct GUIDs, which GetData needs to find the first and the last item separately.
EFI_GUID ItemGuid(UINT32 Index) {
  EFI_GUID Guid = {0x5EED0000u + Index, 0x1234, 0x4321, {0x80, 0, 0, 0, 0, 0, 0, 0}};
  Guid.Data4[7] = static_cast<UINT8>(Index);
  Guid.Data4[6] = static_cast<UINT8>(Index >> 8);
  return Guid;
}

constexpr EFI_GUID SKU_GUID = {
    0x5C0E5C0E, 0x0001, 0x4001, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

// The module in one of its two forms, with a way to measure one call.
class Module {
public:
  virtual ~Module() = default;
  virtual void Attach(PeiEmulator &Emulator) = 0;
  // Unbinds the module before its platform goes.
  virtual void Detach() {}
  virtual EFI_STATUS Entry(PeiEmulator &Emulator) = 0;
  virtual EFI_STATUS CreateSku(CONFIG_DATABASE_PPI *This, UINT32 Value, const EFI_GUID *Guid,
                               const CHAR8 *Name) = 0;
  virtual EFI_STATUS GetSkuInfo(CONFIG_DATABASE_PPI *This, UINT32 *Value) = 0;
  virtual EFI_STATUS AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid,
                             const Bytes &Blob) = 0;
  // The size of Buffer is the capacity given to the module, so the caller sizes it for the blob it
  // expects.
  virtual EFI_STATUS GetData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, Bytes &Buffer) = 0;
  // Around the one module call (or End of PEI signal) that an operation's figures describe.
  virtual void Begin() {}
  virtual GuestCallFigures End(const std::string &Name) = 0;
};

// Runs the real image under an ImageRunner that lives from Attach to Detach. A new runner loads
// the volume again for each platform, so no image state passes from one group of measurements to
// the next.
class ImageModule : public Module {
public:
  explicit ImageModule(std::string Path) : VolumePath(std::move(Path)) {}
  void Attach(PeiEmulator &Emulator) override {
    Runner = std::make_unique<ImageRunner>(Emulator);
    Runner->LoadFirmwareVolumeFile(VolumePath);
    // The publication is measured through the emulator's End of PEI signal and not through a call
    // on the runner, so the notification has to reach the guest by this invoker.
    Runner->InstallNotifyInvoker();
    TeImageBytes = Runner->ImageSize();
    // Attach runs once per platform; the text of the first load is kept and describes the image in
    // the report.
    if (Description.empty()) {
      char Text[160];
      std::snprintf(Text, sizeof(Text), "TE image of %u bytes at 0x%08X (%s)", Runner->ImageSize(),
                    Runner->ImageAddress(),
                    Runner->AtFlashAddress() ? "its flash address"
                                             : "rebased: the host cannot give its flash address");
      Description = Text;
    }
  }
  // The runner was built on the platform's emulator, so it has to go while that emulator still
  // exists.
  void Detach() override { Runner.reset(); }
  EFI_STATUS Entry(PeiEmulator &Emulator) override {
    return Runner->Entry(nullptr, Emulator.ServicesPointer());
  }
  EFI_STATUS CreateSku(CONFIG_DATABASE_PPI *This, UINT32 Value, const EFI_GUID *Guid,
                       const CHAR8 *Name) override {
    return Runner->CreateSku(This, Value, Guid, Name);
  }
  EFI_STATUS GetSkuInfo(CONFIG_DATABASE_PPI *This, UINT32 *Value) override {
    return Runner->GetSkuInfo(This, Value, nullptr, nullptr);
  }
  EFI_STATUS AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, const Bytes &Blob) override {
    return Runner->AddData(This, Guid, Blob.data(), static_cast<UINT32>(Blob.size()));
  }
  EFI_STATUS GetData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, Bytes &Buffer) override {
    // The call takes the size by address; whatever it leaves there is dropped, since only the cost
    // and the status matter here.
    UINT32 Size = static_cast<UINT32>(Buffer.size());
    return Runner->GetData(This, Guid, Buffer.data(), &Size);
  }
  // The runner keeps the figures of its last guest call, so the measured operation must be the
  // latest one when this is read. The name is not needed, because Measure stores it with the row.
  GuestCallFigures End(const std::string &) override { return Runner->LastCall(); }
  std::string Description;
  UINT32 TeImageBytes = 0;

private:
  std::string VolumePath;
  std::unique_ptr<ImageRunner> Runner;
};

// Calls the same module code compiled for the host: the entry point directly, the rest through the
// PPI's function pointers. It keeps no state and so needs nothing from Attach.
class NativeModule : public Module {
public:
  void Attach(PeiEmulator &) override {}
  EFI_STATUS Entry(PeiEmulator &Emulator) override {
    return ConfigDatabasePeimEntry(nullptr, Emulator.ServicesPointer());
  }
  EFI_STATUS CreateSku(CONFIG_DATABASE_PPI *This, UINT32 Value, const EFI_GUID *Guid,
                       const CHAR8 *Name) override {
    return This->CreateSku(This, Value, Guid, Name);
  }
  EFI_STATUS GetSkuInfo(CONFIG_DATABASE_PPI *This, UINT32 *Value) override {
    return This->GetSkuInfo(This, Value, nullptr, nullptr);
  }
  EFI_STATUS AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, const Bytes &Blob) override {
    return This->AddData(This, Guid, Blob.data(), static_cast<UINT32>(Blob.size()));
  }
  EFI_STATUS GetData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, Bytes &Buffer) override {
    UINT32 Size = static_cast<UINT32>(Buffer.size());
    return This->GetData(This, Guid, Buffer.data(), &Size);
  }
#if KOV_HAVE_CALLGRIND
  void Begin() override {
    // Drops everything counted so far, such as the set-up of the platform and earlier unmeasured
    // calls, so that the next dump holds this operation only.
    CALLGRIND_ZERO_STATS;
  }
  GuestCallFigures End(const std::string &Name) override {
    // The name goes into the dump as its label, which ties the dump to the operation. The counts
    // exist only there; the returned figures are empty.
    CALLGRIND_DUMP_STATS_AT(Name.c_str());
    return {};
  }
#else
  // In a build without the header NativeFigures returns before it measures anything, so empty
  // figures never reach a table.
  GuestCallFigures End(const std::string &) override {
    return {};
  }
#endif
};

// Name is also the key that Find looks up, so it must stay unique across all measurements. In a
// native run Figures holds no counts.
struct Row {
  std::string Name;
  GuestCallFigures Figures;
};

// Carries a failed call or an unknown figure name up to main, which turns it into exit status 1.
class Failure : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Anything but EFI_SUCCESS ends the whole run, since the cost of a failed operation would be a
// meaningless figure. A status of 0x80000009 from AddData gives the text "AddData returned
// 0x80000009".
void Expect(EFI_STATUS Status, const std::string &What) {
  if (Status != EFI_SUCCESS) {
    char Text[32];
    std::snprintf(Text, sizeof(Text), " returned 0x%08X", Status);
    throw Failure(What + Text);
  }
}

// One fresh platform with the module bound to it (and unbound before the platform goes).
struct Platform {
  // Emulator is a member and so is fully built before this body attaches the module to it.
  explicit Platform(Module &Bound) : Target(Bound) { Target.Attach(Emulator); }
  // The body of a destructor runs before the members are destroyed, so the module lets go of
  // Emulator while it is still alive.
  ~Platform() { Target.Detach(); }
  // A copy would detach the same module a second time and hold an emulator the module was never
  // attached to.
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  Module &Target;
  PeiEmulator Emulator;
  CONFIG_DATABASE_PPI *Ppi = nullptr;

  // Must run after the entry point, which installs the PPI, and again after a migration, because
  // the pointer kept in Ppi then refers to the old place.
  CONFIG_DATABASE_PPI *Locate() {
    VOID *Interface = nullptr;
    Expect(Emulator.LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Interface), "LocatePpi");
    Ppi = static_cast<CONFIG_DATABASE_PPI *>(Interface);
    return Ppi;
  }
};

// Runs the operations in a fixed order and collects one row for each. Each group builds its own
// Platform, so pool use, HOBs and items of one group do not affect the next.
class Figures {
public:
  explicit Figures(Module &Target) : Target(Target) {}

  std::vector<Row> Rows;
  UINT32 PoolBytesPerItem = 0;

  void TakeAll() {
    EntryAndFirstCalls();
    EntryWithOpenLog();
    // Three item counts give two slopes, from 1 to 16 and from 16 to 256, and comparing them shows
    // whether a cost grows linearly.
    for (UINT32 Count : {1u, 16u, 256u}) {
      Items(Count, 16);
    }
    // The same count with larger blobs: against the run of 16 items of 16 bytes, only the blob
    // bytes differ, which gives the publication's cost per byte.
    Items(16, 256);
  }

  // The names are spelled out again in ImageFigures, so a renamed measurement ends the run here
  // instead of reading as zero. The reference points into Rows and is good only until another row
  // is added.
  const GuestCallFigures &Find(const std::string &Name) const {
    for (const Row &Each : Rows) {
      if (Each.Name == Name) {
        return Each.Figures;
      }
    }
    throw Failure("no figure named " + Name);
  }

private:
  Module &Target;

  // Begin and End sit directly around the operation, and the row is stored after End, so the
  // growth of Rows is not counted in a native run. If the operation throws, no row is added.
  template <typename Call>
  GuestCallFigures Measure(const std::string &Name, Call Operation) {
    Target.Begin();
    Operation();
    const GuestCallFigures Taken = Target.End(Name);
    Rows.push_back({Name, Taken});
    return Taken;
  }

  // Brings the module up without measuring it, for groups whose figures start after the entry
  // point.
  void Boot(Platform &Where) {
    Expect(Target.Entry(Where.Emulator), "the entry point");
    Where.Locate();
  }

  void EntryAndFirstCalls() {
    Platform Where(Target);
    // Boot is not used here because the entry point itself is the operation to measure; this
    // platform has no log yet, so the cost includes creating and zeroing one.
    Measure("entry point", [&] { Expect(Target.Entry(Where.Emulator), "the entry point"); });
    Where.Locate();
    Measure("CreateSku",
            [&] { Expect(Target.CreateSku(Where.Ppi, 1, &SKU_GUID, "figures"), "CreateSku"); });
    // The two blobs differ by 4080 bytes, the span that later turns the difference in cost into a
    // cost per copied byte.
    const Bytes Small(16, 0x5A);
    const Bytes Large(4096, 0xA5);
    const EFI_GUID SmallGuid = ItemGuid(1);
    const EFI_GUID LargeGuid = ItemGuid(2);
    Measure("AddData 16 B",
            [&] { Expect(Target.AddData(Where.Ppi, &SmallGuid, Small), "AddData"); });
    Measure("AddData 4 KiB",
            [&] { Expect(Target.AddData(Where.Ppi, &LargeGuid, Large), "AddData"); });
  }

  // The entry point on a platform whose HOB list already holds a performance log with room:
  // both records go there, so no log is created and zeroed.
  void EntryWithOpenLog() {
    Platform Where(Target);
    VOID *Hob = nullptr;
    // The HOB has to exist before the entry point runs, since that is when the module looks for a
    // log. Its length covers the GUID header and the log data behind it.
    Expect(Where.Emulator.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION,
                                    sizeof(EFI_HOB_GUID_TYPE) + PERF_LOG_DATA_SIZE, &Hob),
           "CreateHob");
    EFI_HOB_GUID_TYPE *Log = static_cast<EFI_HOB_GUID_TYPE *>(Hob);
    Log->Name = PERF_LOG_HOB_GUID;
    // The log data starts right behind the header; it is cleared so that the module finds an empty
    // log and not leftover memory.
    std::memset(Log + 1, 0, PERF_LOG_DATA_SIZE);
    Measure("entry point, open log",
            [&] { Expect(Target.Entry(Where.Emulator), "the entry point"); });
  }

  // Count items of Size bytes: GetData of the first and the last, a rebase after a migration
  // (GetSkuInfo, which rebases first, against a GetSkuInfo with nothing to rebase), and the
  // publication at End of PEI.
  void Items(UINT32 Count, UINT32 Size) {
    Platform Where(Target);
    Boot(Where);
    Expect(Target.CreateSku(Where.Ppi, Count, &SKU_GUID, "figures"), "CreateSku");
    // Read after CreateSku, so that the pool taken for the SKU is not charged to the items.
    const UINT32 PoolBefore = Where.Emulator.PoolBytesUsed();
    for (UINT32 Index = 0; Index < Count; Index++) {
      const EFI_GUID Guid = ItemGuid(Index);
      // The blob is a temporary that ends with this statement, which works because AddData copies
      // it into pool.
      Expect(Target.AddData(Where.Ppi, &Guid, Bytes(Size, static_cast<UINT8>(Index))), "AddData");
    }
    // One run supplies the pool figure. With 256 items a small fixed remainder hardly counts, and
    // the integer division drops any fraction.
    if (Count == 256 && Size == 16) {
      PoolBytesPerItem = (Where.Emulator.PoolBytesUsed() - PoolBefore) / Count;
    }
    // Yields " of 16" for 16-byte blobs and " of 16 x 256 B" for larger ones, so the two runs with
    // 16 items keep separate names.
    const std::string Of =
        " of " + std::to_string(Count) + (Size == 16 ? "" : " x " + std::to_string(Size) + " B");
    // The larger blobs serve only the publication's cost per byte, so the search and the rebase
    // are measured with 16-byte blobs alone.
    if (Size == 16) {
      Bytes Buffer(Size);
      const EFI_GUID First = ItemGuid(0);
      // With a count of 1 this is the same item as First, and both searches stop at the same
      // position.
      const EFI_GUID Last = ItemGuid(Count - 1);
      Measure("GetData first" + Of,
              [&] { Expect(Target.GetData(Where.Ppi, &First, Buffer), "GetData"); });
      Measure("GetData last" + Of,
              [&] { Expect(Target.GetData(Where.Ppi, &Last, Buffer), "GetData"); });
      UINT32 Value = 0;
      // The baseline without a rebase; it has to come before the migration.
      Measure("GetSkuInfo" + Of,
              [&] { Expect(Target.GetSkuInfo(Where.Ppi, &Value), "GetSkuInfo"); });
      Expect(Where.Emulator.Migrate(MIGRATION_DISTANCE), "Migrate");
      Where.Locate();
      // This must be the first module call after the migration. An earlier one would do the rebase
      // outside the measurement, and the difference from the baseline would vanish.
      Measure("GetSkuInfo with rebase" + Of,
              [&] { Expect(Target.GetSkuInfo(Where.Ppi, &Value), "GetSkuInfo"); });
    }
    Measure("publication" + Of, [&] { Expect(Where.Emulator.SignalEndOfPei(), "SignalEndOfPei"); });
  }
};

// Taking the difference of two measurements cancels the fixed cost they share. Costs of 100 and
// 250 over a span of 15 give 10 per step.
double Slope(double Low, double High, double Span) {
  return (High - Low) / Span;
}

// The difference is held against the larger value: 10 and 11 agree (100 <= 110), 10 and 12 do not
// (200 > 120). A larger value of 0 also passes, so the goals below require a positive slope as
// well.
bool Agree(double A, double B) {
  const double Larger = A > B ? A : B;
  const double Difference = A > B ? A - B : B - A;
  return Larger == 0 || Difference * 100.0 <= LINEAR_TOLERANCE_PERCENT * Larger;
}

// Takes all measurements before printing, so a failure leaves no half-printed table. Returns 0 or
// 2; failures leave as exceptions.
int ImageFigures(const std::string &Path) {
  ImageModule Image(Path);
  Figures Taken(Image);
  Taken.TakeAll();

  std::printf("image: %s, %s\n", Path.c_str(), Image.Description.c_str());
  std::printf("\n%-34s %14s %14s %8s\n", "operation (image)", "instructions", "interrupts off",
              "stack");
  UINT32 DeepestStack = 0;
  std::string DeepestName;
  for (const Row &Each : Taken.Rows) {
    std::printf("%-34s %14llu %14llu %8u\n", Each.Name.c_str(),
                static_cast<unsigned long long>(Each.Figures.Instructions),
                static_cast<unsigned long long>(Each.Figures.InstructionsInterruptsOff),
                Each.Figures.StackBytes);
    // A strict comparison, so among operations of equal depth the first one measured is named.
    if (Each.Figures.StackBytes > DeepestStack) {
      DeepestStack = Each.Figures.StackBytes;
      DeepestName = Each.Name;
    }
  }
  // The calibration waits run with interrupts off, so subtracting the instructions executed in
  // that state leaves the cost of the entry point without them.
  const GuestCallFigures &Entry = Taken.Find("entry point");
  std::printf("\nentry point outside the calibration waits: %llu instructions "
              "(the waits, run with interrupts off: %llu)\n",
              static_cast<unsigned long long>(Entry.Instructions - Entry.InstructionsInterruptsOff),
              static_cast<unsigned long long>(Entry.InstructionsInterruptsOff));
  std::printf("pool bytes per item (16-byte blobs, 256 items): %u, of which %u beyond the blob\n",
              Taken.PoolBytesPerItem, Taken.PoolBytesPerItem - 16);

  auto I = [&](const std::string &Name) {
    return static_cast<double>(Taken.Find(Name).Instructions);
  };
  bool Met = true;
  // Prints every goal even after a miss, and one miss is enough to make Met false for good.
  auto Goal = [&](bool Holds, const char *Text) {
    std::printf("  %-6s %s\n", Holds ? "met" : "MISSED", Text);
    Met = Met && Holds;
  };
  // From the first to the last of 16 items there are 15 further positions, and of 256 items there
  // are 255.
  const double Get16 = Slope(I("GetData first of 16"), I("GetData last of 16"), 15);
  const double Get256 = Slope(I("GetData first of 256"), I("GetData last of 256"), 255);
  // The same call with and without a rebase, so the difference is the rebase alone. The slopes
  // below then remove the part that does not depend on the item count.
  const double Rebase1 = I("GetSkuInfo with rebase of 1") - I("GetSkuInfo of 1");
  const double Rebase16 = I("GetSkuInfo with rebase of 16") - I("GetSkuInfo of 16");
  const double Rebase256 = I("GetSkuInfo with rebase of 256") - I("GetSkuInfo of 256");
  const double RebaseLow = Slope(Rebase1, Rebase16, 15);
  const double RebaseHigh = Slope(Rebase16, Rebase256, 240);
  const double PublishLow = Slope(I("publication of 1"), I("publication of 16"), 15);
  const double PublishHigh = Slope(I("publication of 16"), I("publication of 256"), 240);
  // Sixteen blobs grow from 16 to 256 bytes each, which is 16 * 240 = 3840 more bytes for the same
  // number of items.
  const double PublishPerByte =
      Slope(I("publication of 16"), I("publication of 16 x 256 B"), 16.0 * 240);
  // AddData copies the blob into pool: the two sizes differ only in that copy.
  const double CopyPerByte = Slope(I("AddData 16 B"), I("AddData 4 KiB"), 4096 - 16);
  // A new log is created and zeroed (PERF_LOG_DATA_SIZE bytes) only when none has room; the
  // difference also holds the log's creation, so the figure is an upper bound.
  const double ZeroPerByte =
      Slope(I("entry point, open log"), I("entry point"), PERF_LOG_DATA_SIZE);
  const double EntryOutsideWaits =
      static_cast<double>(Entry.Instructions - Entry.InstructionsInterruptsOff);

  std::printf("\nper item: GetData %.1f (16 items) / %.1f (256 items) instructions per position; "
              "rebase %.1f / %.1f; publication %.1f / %.1f, plus %.2f per blob byte\n",
              Get16, Get256, RebaseLow, RebaseHigh, PublishLow, PublishHigh, PublishPerByte);
  std::printf("rebase alone: %.0f (1 item), %.0f (16), %.0f (256) instructions\n", Rebase1,
              Rebase16, Rebase256);
  std::printf("per byte: copy %.3f ((AddData 4 KiB - AddData 16 B) / 4080), zero %.3f ((entry "
              "point creating its log - entry point with an open log) / %u, the log's creation "
              "included)\n\ngoals:\n",
              CopyPerByte, ZeroPerByte, PERF_LOG_DATA_SIZE);
  // One buffer serves all goals, because Goal prints the text before the next snprintf overwrites
  // it.
  char Text[160];
  std::snprintf(Text, sizeof(Text), "TE image: %u bytes (goal <= %u bytes)", Image.TeImageBytes,
                MAX_TE_IMAGE_BYTES);
  Goal(Image.TeImageBytes <= MAX_TE_IMAGE_BYTES, Text);
  std::snprintf(Text, sizeof(Text),
                "copy and zero, per byte: %.3f / %.3f instructions (goal <= %.1f)", CopyPerByte,
                ZeroPerByte, MAX_INSTRUCTIONS_PER_BYTE);
  Goal(CopyPerByte <= MAX_INSTRUCTIONS_PER_BYTE && ZeroPerByte <= MAX_INSTRUCTIONS_PER_BYTE, Text);
  std::snprintf(Text, sizeof(Text), "AddData of 4 KiB: %.0f instructions (goal <= %.0f)",
                I("AddData 4 KiB"), MAX_ADD_DATA_4K_INSTRUCTIONS);
  Goal(I("AddData 4 KiB") <= MAX_ADD_DATA_4K_INSTRUCTIONS, Text);
  std::snprintf(Text, sizeof(Text),
                "entry point outside the calibration waits: %.0f instructions (goal <= %.0f)",
                EntryOutsideWaits, MAX_ENTRY_INSTRUCTIONS);
  Goal(EntryOutsideWaits <= MAX_ENTRY_INSTRUCTIONS, Text);
  std::snprintf(Text, sizeof(Text),
                "GetData per further position: %.1f / %.1f instructions at 16 / 256 items "
                "(goal <= %.0f)",
                Get16, Get256, MAX_GET_DATA_PER_POSITION);
  Goal(Get16 <= MAX_GET_DATA_PER_POSITION && Get256 <= MAX_GET_DATA_PER_POSITION, Text);
  std::snprintf(Text, sizeof(Text), "deepest stack of any entry: %u bytes, %s (goal <= %u bytes)",
                DeepestStack, DeepestName.c_str(), MAX_STACK_BYTES);
  Goal(DeepestStack <= MAX_STACK_BYTES, Text);
  // A positive slope is required because equal costs, or a search that meets the last item first,
  // would not show a cost that grows with the position.
  Goal(Agree(Get16, Get256) && Get16 > 0, "GetData linear in the position found");
  Goal(Agree(RebaseLow, RebaseHigh) && RebaseLow > 0, "rebase linear in items");
  // The cost per byte may be 0 but not negative; a negative value would mean that larger blobs
  // were cheaper to publish.
  Goal(Agree(PublishLow, PublishHigh) && PublishLow > 0 && PublishPerByte >= 0,
       "publication linear in items plus bytes");
  return Met ? 0 : 2;
}

// Holds nothing to a goal: the counts are in the callgrind dumps, so 0 only means that every
// operation ran.
int NativeFigures() {
#if KOV_HAVE_CALLGRIND
  // Outside valgrind the client requests do nothing, so the run would seem to succeed and leave no
  // dumps.
  if (!RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "--native counts instructions under callgrind: run "
                         "tests/bench/native-figures.sh\n");
    return 1;
  }
  NativeModule Native;
  Figures Taken(Native);
  Taken.TakeAll();
  std::printf("native operations measured: %zu (one callgrind dump each)\n", Taken.Rows.size());
  return 0;
#else
  std::fprintf(stderr, "built without valgrind/callgrind.h: --native is not available\n");
  return 1;
#endif
}

} // namespace

int main(int Count, char **Arguments) {
  std::string Path = kov::host::DefaultFirmwareVolumePath();
  bool Native = false;
  for (int Index = 1; Index < Count; Index++) {
    const std::string Argument = Arguments[Index];
    if (Argument == "--native") {
      // Takes precedence over --image in any order; the path is then not used.
      Native = true;
    } else if (Argument == "--image" && Index + 1 < Count) {
      Path = Arguments[++Index];
    } else {
      std::fprintf(stderr, "usage: %s [--image FILE | --native]\n", Arguments[0]);
      return 1;
    }
  }
  try {
    // A failed call, an unknown name or another standard exception becomes status 1 here, which
    // keeps 2 for goals that were measured and missed.
    return Native ? NativeFigures() : ImageFigures(Path);
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "figures not taken: %s\n", Error.what());
    return 1;
  }
}
