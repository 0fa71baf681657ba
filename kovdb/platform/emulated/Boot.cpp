/*
 * Boots the database module and a board on an emulated PEI Foundation and judges what was stored.
 * Setup builds the emulator, the module and the volume to dispatch. Boot registers consumers for
 * the board's blobs, dispatches, stores the board from the host when asked to, moves temporary RAM
 * if wanted and signals End of PEI. ReadBack then decodes the HOB list and compares it with the
 * board. Findings are recorded as checks, and Step names the work in progress in case a fault is
 * thrown. Boots of one family can share a built volume, guarded by its own lock.
 */
#include "kovdb/platform/emulated/Boot.h"

#include "firmware/board-loader/BoardLoader.h"
#include "firmware/include/BoardData.h"
#include "firmware/include/ConfigDatabase.h"
#include "firmware/reader/DatabaseHobReader.h"
#include "host/image/FfsFormat.h"
#include "host/image/FvFormat.h"
#include "host/pei/Dispatcher.h"
#include "host/pei/PeiEmulator.h"
#include "host/support/BuiltFiles.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/io/Io.h"
#include "kovdb/module/Module.h"
#include "kovdb/platform/BoardChecks.h"
#include "kovdb/platform/emulated/BootModule.h"
#include "kovdb/report/Report.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace kov::kovdb {

// A volume built once and copied by later boots of the same family. The fields after Lock are read
// and written with Lock held. Built is separate from Volume because an empty volume is a valid
// result. The first family to fill it keeps it: boots of another family build their own.
class SharedBootVolume {
public:
  std::mutex Lock;
  bool Built = false;
  const FamilyDescription *Family = nullptr; // the family whose boots built Volume
  std::vector<uint8_t> Volume;               // empty: the boots dispatch no volume of their own
  EFI_GUID BoardModuleName = {};
};

std::shared_ptr<SharedBootVolume> MakeSharedBootVolume() {
  return std::make_shared<SharedBootVolume>();
}

namespace {

using kov::host::PeiEmulator;

// Temporary RAM of the emulated platform: room for the largest publishable database three
// times over (the board's copies, the module's copies and the HOB), and the HOB list.
constexpr UINT32 BOOT_TEMP_RAM_SIZE = 1024 * 1024;
// Room below and above temporary RAM that migration may move it into.
constexpr UINT32 BOOT_MIGRATION_ROOM = 8 * 1024 * 1024;
// The largest HOB the PEI Foundation creates: lengths are multiples of 8 in 16 bits.
constexpr UINT32 LARGEST_HOB_LENGTH = 0xFFF8;

// The consumer's wait on one blob GUID: the descriptor NotifyPpi keeps, and where what the
// consumer saw goes (the results' Consumer entry Index).
struct ConsumerWait {
  // First member, so that the callback finds its wait from the descriptor it is given.
  EFI_PEI_NOTIFY_DESCRIPTOR Descriptor;
  // Descriptor.Guid points here, so a wait must stay at its address once registered.
  EFI_GUID Guid;
  class BootRun *Run;
  size_t Index;
};
// ConsumerNotify casts the descriptor's address to the wait's, which holds only at offset 0.
static_assert(offsetof(ConsumerWait, Descriptor) == 0, "the descriptor leads");

EFI_STATUS EFIAPI ConsumerNotify(const EFI_PEI_SERVICES **PeiServices,
                                 const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi);

// One emulated boot, used once. Board, Options and Make are held by reference and must outlive it.
// DatabasePpi links the later steps: it is set once the PPI has been located and cleared again
// when no SKU is expected, and while it is null Migrate does nothing.
class BootRun : public Platform {
public:
  BootRun(const BoardDescription &Board, const BootOptions &Options, const BootModuleMaker &Make)
      : Board(Board), Options(Options), Make(Make),
        Outcome(StartResults("kovdb boot", Board, Options)) {
    if (Options.Family != nullptr) {
      // Nothing is expected only when the loader itself has to choose. With --host-board the host
      // stores the board whatever the ID selects, and the SKU it plays is the one the description
      // gives for that ID.
      ExpectNothing = !Outcome.ExpectedSku && !Options.HostBoard;
      if (Options.HostBoard) {
        Outcome.PlayedSku = Outcome.ExpectedSku;
      }
    }
    Outcome.Emulated.emplace();
    Outcome.Emulated->Step = "the start";
    Outcome.Emulated->HostBoard = Options.HostBoard;
    Outcome.Emulated->Migrate = Options.Migrate;
  }

  // The order matters: the emulator's window is needed to judge --migrate, the module attaches to
  // the emulator, the dispatcher is made on it, and the module prepares its dispatch before the
  // board's volume is added, which puts that volume after the module's own.
  bool Setup(std::string &Error) override {
    kov::host::PeiEmulatorConfig Config;
    Config.TempRamSize = BOOT_TEMP_RAM_SIZE;
    Config.MigrationRoom = BOOT_MIGRATION_ROOM;
    Emulator = std::make_unique<PeiEmulator>(Config);
    if (Options.Migrate) {
      // The distances that keep temporary RAM inside the window. With a window of 0x9000 bytes at
      // 0x1000 and RAM of 0x1000 bytes at 0x5000, Lowest is -0x4000 and Highest 0x4000. The
      // arithmetic is signed and 64 bits wide, since the lower bound is negative when there is
      // room below.
      int64_t Lowest = static_cast<int64_t>(Emulator->WindowBase()) - Emulator->TempRamBase();
      int64_t Highest = static_cast<int64_t>(Emulator->WindowBase()) + Emulator->WindowSize() -
                        Emulator->TempRamSize() - Emulator->TempRamBase();
      // Works for negative distances as well: -12 % 8 is -4, not 0.
      if (*Options.Migrate % 8 != 0) {
        Error = "--migrate " + SignedHex(*Options.Migrate) +
                ": not a multiple of 8 (HOBs are 8-byte aligned and must stay so); multiples " +
                "of 8 from " + SignedHex(Lowest) + " to " + SignedHex(Highest) + " fit";
        return false;
      }
      if (*Options.Migrate < Lowest || *Options.Migrate > Highest) {
        Error = "--migrate " + SignedHex(*Options.Migrate) + ": temporary RAM (" +
                Hex(Emulator->TempRamSize()) + " bytes at " + Hex(Emulator->TempRamBase(), 8) +
                ") would leave the emulated memory; distances from " + SignedHex(Lowest) + " to " +
                SignedHex(Highest) + " fit";
        return false;
      }
    }
    Emulated().TempRamBase = Emulator->TempRamBase();
    Emulated().TempRamSize = Emulator->TempRamSize();
    Emulated().TscHz = Emulator->Clock().TscHz;
    // Done before any module runs, as the loader reads its ID source during the dispatch.
    PresentBoardId();
    // A caller's maker comes first, then the native build, then the image file. A null result
    // means failure.
    Module = Make             ? Make(Error)
             : Options.Native ? MakeNativeModule()
                              : MakeImageModule(Options.ImagePath, Error);
    if (!Module || !Module->Attach(*Emulator, Error)) {
      return false;
    }
    Foundation = std::make_unique<kov::host::Dispatcher>(*Emulator);
    // The try block in Boot does not cover Setup, so an exception is turned into a setup error
    // here.
    try {
      Module->PrepareDispatch(*Foundation);
    } catch (const std::exception &Failure) {
      Error = Failure.what();
      return false;
    }
    return AddFfsVolume(Error);
  }

  bool Run(std::string &) override {
    // Run always reports success: faults and failed steps become failed checks, so the driver goes
    // on to Check and still reports the boot.
    Boot();
    return true;
  }

  void Check() override { ReadBack(); }

  const BootResults &Results() const override { return Outcome; }

  // The platform's devices answer the family's identification with the board ID: the source
  // reads Identify.PresentedRaw(BoardId) (fw-cfg: the file holds the ID in decimal, as QEMU's
  // -fw_cfg name=...,string=ID gives it).
  void PresentBoardId() {
    if (Options.Family == nullptr) {
      return;
    }
    const IdentifyDescription &Identify = Options.Family->Identify;
    const UINT32 Raw = Identify.PresentedRaw(Options.BoardId);
    kov::host::PlatformDevices &Devices = Emulator->Devices();
    switch (Identify.Source) {
    case IdSource::Fixed:
      break;
    case IdSource::Io:
      Devices.SetIoPort(static_cast<UINT16>(Identify.Address), Identify.Width, Raw);
      break;
    case IdSource::Cmos:
      Devices.SetCmos(static_cast<UINT8>(Identify.Address), static_cast<UINT8>(Raw));
      break;
    case IdSource::Pci:
      // Address packs bus, device, function and register into bits 23-16, 15-11, 10-8 and 7-0:
      // 0x1FADC is bus 1, device 31, function 2, register 0xDC.
      Devices.SetPciConfig(static_cast<UINT8>(Identify.Address >> 16),
                           static_cast<UINT8>((Identify.Address >> 11) & 0x1F),
                           static_cast<UINT8>((Identify.Address >> 8) & 0x7),
                           static_cast<UINT8>(Identify.Address & 0xFF), Identify.Width, Raw);
      break;
    case IdSource::FwCfg: {
      // Uses the ID itself, not Raw: 12 becomes the two bytes '1' and '2', with no terminating
      // zero.
      const std::string Text = std::to_string(Options.BoardId);
      Devices.AddFwCfgFile(Identify.FwCfgFile, std::vector<UINT8>(Text.begin(), Text.end()));
      break;
    }
    }
  }

  // The board module of the board description: the board loader's FFS file with the board
  // data. The image boot builds it as kovdb board does (MakeBoardModule); the native boot
  // registers the native loader under the same name, in a file without an image.
  bool MakeBoardModuleFile(std::vector<uint8_t> &File, std::string &Error) {
    if (Options.Native) {
      const std::vector<uint8_t> Data = Options.Family != nullptr
                                            ? EncodeFamilyBoardData(*Options.Family)
                                            : EncodeBoardData(Board);
      // The name follows from the data and is recorded here because AddFfsVolume registers the
      // native entry point under it and CheckBoardModule finds the loader's dispatch record by it.
      Emulated().BoardModuleName = DefaultBoardModuleGuid(Data);
      kov::image::PeimFileParts Parts;
      Parts.Depex = BoardLoaderDepex();
      Parts.Raw = Data;
      Parts.UiName = BOARD_LOADER_UI_NAME;
      std::string Why;
      if (!kov::image::BuildPeimFile(Emulated().BoardModuleName, Parts, File, Why)) {
        Error = "the board module cannot be built: " + Why;
        return false;
      }
      return true;
    }
    // A plain board is wrapped in a family so that both cases share one builder. Single stays in
    // scope across the call that takes it by reference.
    const std::optional<FamilyDescription> Single =
        Options.Family != nullptr ? std::nullopt : std::optional(FamilyOfBoard(Board));
    BoardModule Built;
    if (!kov::kovdb::MakeBoardModule(
            Options.Family != nullptr ? *Options.Family : *Single,
            "build it with 'make firmware', or play the board from kovdb with "
            "--host-board",
            Built, Error)) {
      return false;
    }
    Emulated().BoardModuleName = Built.Name;
    File = std::move(Built.File);
    return true;
  }

  void Boot() {
    EmulatedResults &Emulated = this->Emulated();
    try {
      // Comes before the dispatch, because the loader's AddData calls happen during it and a
      // consumer added later would not see them as they are made.
      RegisterConsumer();
      Emulated.Step = "the dispatch";
      // Tells Notified how to place what it sees: by order of arrival while a dispatched loader
      // runs, by AddingBlob when the host plays the board.
      BoardModuleRunning = !Options.HostBoard;
      Foundation->Dispatch();
      BoardModuleRunning = false;
      CheckDispatch();
      // Without a working database module there is nothing to store into. EndOfPei stays unset,
      // which CheckDatabase reports as no verdict.
      if (!Emulated.Entry || EFI_ERROR(*Emulated.Entry)) {
        return;
      }
      if (Options.HostBoard) {
        PlayBoard();
      } else {
        CheckBoardModule();
      }
      // Done after the board is stored and before End of PEI, so the signal finds the database at
      // its new address.
      Migrate();
      Emulated.Step = "End of PEI";
      Emulated.EndOfPei = Emulator->SignalEndOfPei();
      AddCheck("End of PEI signalled", *Emulated.EndOfPei == EFI_SUCCESS,
               StatusName(*Emulated.EndOfPei));
    } catch (const std::exception &Fault) {
      Emulated.Fault = Fault.what();
      AddCheck("the boot runs to its end", false,
               "during " + Emulated.Step + ": " + Printable(Emulated.Fault));
    }
  }

  void ReadBack() {
    EmulatedResults &Emulated = this->Emulated();
    Emulated.Module = Module->Describe();
    Emulated.Passes = Foundation->Passes();
    Emulated.Volumes = Emulator->Volumes().size();
    for (const kov::host::DispatchRecord &Record : Foundation->Dispatched()) {
      Emulated.Dispatched.push_back({Record, Module->EntryFigures(Record.EntryPoint)});
    }
    Emulated.Undispatched = Foundation->Undispatched();
    Outcome.HasHobList = true;
    Outcome.HobList = Emulator->HobListBytes();
    // Read after a possible migration, so it is the address the HOB list has now.
    Outcome.HobBase = Emulator->TempRamBase();
    // Must come before CheckIdentity and CheckDatabase, which judge what it puts into Outcome and
    // View. Both still run when the list does not decode.
    ReadHobList(Outcome, View);
    if (!Outcome.List) {
      AddCheck("the HOB list decodes", false, Outcome.DecodeError);
    }
    CheckIdentity();
    CheckDatabase();
  }

  // The loader's identification HOB against the description: the source read, the ID
  // presented, the SKU that ID selects and why. Required in a family boot; in a plain
  // version-1 boot it is shown when the loader published one.
  void CheckIdentity() {
    if (Options.Family == nullptr || Options.HostBoard || !Emulated().Entry ||
        EFI_ERROR(*Emulated().Entry)) {
      return;
    }
    Outcome.Checks.push_back(IdentityCheck(*Options.Family, Options.BoardId, Outcome.Identities));
  }

  // The consumer's callback, run when a PPI under one of the awaited GUIDs is installed.
  EFI_STATUS Notified(ConsumerWait &Wait, VOID *Ppi) {
    // Every AddData installs one PPI under its blob's GUID, and every blob GUID is awaited:
    // while the board module runs, the Nth notification comes from the Nth AddData.
    const int Seen = Notifications++;
    ConsumerResults &Consumer = Emulated().Consumer[Wait.Index];
    ++Consumer.Notified;
    // Blobs may share a GUID. Later notifications are only counted; the read below is judged
    // against the first blob under it.
    if (Consumer.Notified > 1) {
      return EFI_SUCCESS;
    }
    // For blobs under GUIDs A, B, A the notifications are 0, 1 and 2: A's consumer records 0 and
    // B's 1, each equal to its FirstBlob, as CheckConsumers demands.
    Consumer.InsideAddData = BoardModuleRunning ? Seen : AddingBlob;
    auto *Database = static_cast<CONFIG_DATABASE_PPI *>(Ppi);
    // The address is compared first, so the signature is read only from the PPI the emulator has
    // on record.
    Consumer.PpiIsDatabase =
        Database == InstalledDatabase() && Database->Signature == CONFIG_DATABASE_PPI_SIGNATURE;
    // The size protocol: ask with no room to learn the size, then read with exactly that room.
    UINT8 Probe = 0;
    // CheckConsumers expects the first call to answer EFI_NOT_FOUND with Size raised to the blob's
    // length, say 300; the second call then offers exactly 300 bytes.
    UINT32 Size = 0;
    SizedRead &Read = Consumer.Read;
    Read.ProbeStatus = Module->Driver().GetData(Database, &Wait.Guid, &Probe, &Size);
    Read.ProbedSize = Size;
    std::vector<UINT8> Buffer(Size == 0 ? 1 : Size, 0);
    Read.ReadStatus = Module->Driver().GetData(Database, &Wait.Guid, Buffer.data(), &Size);
    Read.ReadSize = Size;
    const std::vector<uint8_t> &Expected = Board.Blobs[Consumer.FirstBlob].Bytes;
    // The sizes are matched before memcmp, which would otherwise read past the shorter of the two.
    Read.Same = Read.ReadStatus == EFI_SUCCESS && Size == Expected.size() &&
                std::memcmp(Buffer.data(), Expected.data(), Size) == 0;
    // Success even after a bad read: the findings are in Consumer, and CheckConsumers judges them
    // once the blobs are stored.
    return EFI_SUCCESS;
  }

private:
  EmulatedResults &Emulated() { return *Outcome.Emulated; }

  // The first PPI installed under CONFIG_DATABASE_PPI_GUID, from the emulator's records (no
  // service call, so nothing is counted), or null.
  CONFIG_DATABASE_PPI *InstalledDatabase() const {
    for (const kov::host::InstalledPpi &Record : Emulator->Ppis()) {
      if (GuidEqual(*Record.Descriptor->Guid, CONFIG_DATABASE_PPI_GUID)) {
        return static_cast<CONFIG_DATABASE_PPI *>(Record.Descriptor->Ppi);
      }
    }
    return nullptr;
  }

  void AddCheck(const std::string &Name, bool Passed, const std::string &Detail) {
    Outcome.Checks.push_back(kov::kovdb::Check{Name, Passed, Detail});
  }

  // The board module (unless --host-board) and the FFS files of --ffs, in one more volume
  // after the module's, dispatched with it: the run's shared volume when it holds one for this
  // family, else built here (and shared when the run shares one). The native boot registers
  // the native loader under the board module's name.
  bool AddFfsVolume(std::string &Error) {
    std::vector<uint8_t> Volume;
    // Only family boots share, since the stored volume is recognised by the family's address. The
    // family object must therefore stay in place while the volume is shared.
    SharedBootVolume *Shared = Options.Family != nullptr ? Options.SharedVolume.get() : nullptr;
    bool Reused = false;
    if (Shared != nullptr) {
      // Held for the copy alone, not for the build. Boots that start together may thus each build
      // a volume; the first to finish stores its own and the others just use theirs.
      std::lock_guard<std::mutex> Guard(Shared->Lock);
      if (Shared->Built && Shared->Family == Options.Family) {
        Volume = Shared->Volume;
        // BuildFfsVolume, which sets the name, is skipped here, so the name must come with the
        // volume.
        Emulated().BoardModuleName = Shared->BoardModuleName;
        Reused = true;
      }
    }
    if (!Reused) {
      if (!BuildFfsVolume(Volume, Error)) {
        return false;
      }
      if (Shared != nullptr) {
        std::lock_guard<std::mutex> Guard(Shared->Lock);
        // Tested again under the lock, as another boot may have stored its volume meanwhile. One
        // already there is not replaced.
        if (!Shared->Built) {
          Shared->Built = true;
          Shared->Family = Options.Family;
          Shared->Volume = Volume;
          Shared->BoardModuleName = Emulated().BoardModuleName;
        }
      }
    }
    // The registration belongs to this run's dispatcher, so a reused volume needs it as much as a
    // new one.
    if (Options.Native && !Options.HostBoard) {
      Foundation->RegisterNative(Emulated().BoardModuleName, BoardLoaderPeimEntry);
    }
    std::string Why;
    if (!Volume.empty() && EFI_ERROR(Foundation->AddVolume(Volume, nullptr, Why))) {
      Error = "--ffs: the files do not make a volume: " + Why;
      return false;
    }
    return true;
  }

  // The volume of AddFfsVolume, built from the board and the files; empty when it holds no
  // file. False with Error when a file cannot be read or built, or the files make no volume.
  bool BuildFfsVolume(std::vector<uint8_t> &Volume, std::string &Error) {
    std::vector<std::vector<uint8_t>> Files;
    if (!Options.HostBoard) {
      Files.emplace_back();
      if (!MakeBoardModuleFile(Files.back(), Error)) {
        return false;
      }
    }
    if (Files.empty() && Options.FfsFiles.empty()) {
      return true;
    }
    for (const std::string &Path : Options.FfsFiles) {
      std::vector<uint8_t> File;
      kov::image::FfsFile Parsed;
      std::string Why;
      if (!ReadInputFile(Path, InputKind::FirmwareImage, File, Why)) {
        Error = "--ffs " + Printable(Path) + ": cannot read: " + Why;
        return false;
      }
      // The file must end where the input ends. An input of 1000 bytes holding a file of 960 is
      // refused with "40 bytes after the file"; an empty Why marks that case, where the parse gave
      // no reason of its own.
      if (!kov::image::ParseFfsFile(File, Parsed, Why) || Parsed.Size != File.size()) {
        Error = "--ffs " + Printable(Path) + ": not one FFS file: " +
                (Why.empty() ? StringPrintf("%zu bytes after the file", File.size() - Parsed.Size)
                             : Why);
        return false;
      }
      Files.push_back(std::move(File));
    }
    std::string Why;
    if (!kov::image::BuildFv(Files, kov::image::FvLayout(), Volume, Why)) {
      Error = "--ffs: the files do not make a volume: " + Why;
      return false;
    }
    return true;
  }

  // The dispatch as checks: the database module ran and succeeded, so did every other
  // module, and no PEIM of the volumes was left behind.
  void CheckDispatch() {
    EmulatedResults &Emulated = this->Emulated();
    for (const kov::host::DispatchRecord &Record : Foundation->Dispatched()) {
      const bool IsDatabase =
          GuidEqual(Record.File, kov::image::KOV_CONFIG_DATABASE_PEIM_FILE_GUID);
      // Only the first record of the database module sets Entry, on which Boot and the later
      // checks depend.
      if (IsDatabase && !Emulated.Entry) {
        Emulated.Entry = Record.Status;
        AddCheck("entry point returns EFI_SUCCESS", Record.Status == EFI_SUCCESS,
                 StatusName(Record.Status));
      } else if (!IsDatabase && ExpectNothing && GuidEqual(Record.File, Emulated.BoardModuleName)) {
        // For this one module success would be the error: it must report that no SKU was found,
        // while the other modules still have to succeed.
        AddCheck("module " + ModuleFileName(Record.UiName, Record.File) +
                     " returns EFI_NOT_FOUND (no SKU holds board ID " +
                     std::to_string(Options.BoardId) + " and there is no fallback)",
                 Record.Status == EFI_NOT_FOUND, StatusName(Record.Status));
      } else if (!IsDatabase) {
        AddCheck("module " + ModuleFileName(Record.UiName, Record.File) + " returns EFI_SUCCESS",
                 Record.Status == EFI_SUCCESS, StatusName(Record.Status));
      }
    }
    if (!Emulated.Entry) {
      AddCheck("the database module is dispatched", false, "it was not");
    }
    for (const kov::host::UndispatchedFile &File : Foundation->Undispatched()) {
      AddCheck("module " + ModuleFileName(File.UiName, File.File) + " is dispatched", false,
               File.Reason);
    }
  }

  void RegisterConsumer() {
    EmulatedResults &Emulated = this->Emulated();
    Emulated.Step = "the consumer's registration";
    Emulated.Blobs.resize(Board.Blobs.size());
    // Keyed by the GUID's bytes, since EFI_GUID has no ordering a map could use.
    std::map<std::array<uint8_t, sizeof(EFI_GUID)>, size_t> WaitOfGuid;
    for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
      const EFI_GUID &Guid = Board.Blobs[Index].Guid;
      std::array<uint8_t, sizeof(EFI_GUID)> Key;
      std::memcpy(Key.data(), &Guid, Key.size());
      // An existing key keeps its index. For GUIDs A, B, A the waits are 0 and 1; the third blob
      // finds 0 again, so Consumer[0].Expected ends at 2 and only the first two blobs are marked
      // FirstOfGuid.
      const auto Known = WaitOfGuid.emplace(Key, Waits.size());
      const size_t Found = Known.first->second;
      if (Known.second) {
        // Allocated one by one: the emulator is given the descriptor's address, and the descriptor
        // points into the wait, so growth of the vector must not move it.
        auto Wait = std::make_unique<ConsumerWait>();
        Wait->Guid = Guid;
        Wait->Run = this;
        Wait->Index = Emulated.Consumer.size();
        Wait->Descriptor.Flags =
            EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
        Wait->Descriptor.Guid = &Wait->Guid;
        Wait->Descriptor.Notify = ConsumerNotify;
        Waits.push_back(std::move(Wait));
        ConsumerResults Consumer;
        Consumer.Guid = Guid;
        Consumer.FirstBlob = Index;
        Emulated.Consumer.push_back(Consumer);
        Emulated.Blobs[Index].FirstOfGuid = true;
      }
      ++Emulated.Consumer[Found].Expected;
    }
    for (const std::unique_ptr<ConsumerWait> &Wait : Waits) {
      EFI_STATUS Status = Emulator->NotifyPpi(&Wait->Descriptor);
      if (Status != EFI_SUCCESS) {
        AddCheck("the consumer waits on " + GuidToString(Wait->Guid), false, StatusName(Status));
      }
    }
  }

  void PlayBoard() {
    EmulatedResults &Emulated = this->Emulated();
    Emulated.Step = "the board module";
    VOID *Located = nullptr;
    Emulated.LocateStatus = Emulator->LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Located);
    AddCheck("the database PPI is installed", Emulated.LocateStatus == EFI_SUCCESS,
             StatusName(Emulated.LocateStatus));
    if (Emulated.LocateStatus != EFI_SUCCESS) {
      return;
    }
    DatabasePpi = static_cast<CONFIG_DATABASE_PPI *>(Located);
    // Kept for Migrate, which works out from it where the PPI should be afterwards.
    Emulated.PpiBefore = static_cast<UINT32>(reinterpret_cast<UINTN>(Located));
    Emulated.Step = "CreateSku";
    // A named copy, so that the pointer from c_str() is valid during the call. A board without a
    // name passes null, not an empty string.
    std::string Name = Board.SkuName.value_or("");
    Emulated.CreateSkuStatus = Module->Driver().CreateSku(DatabasePpi, Board.SkuValue,
                                                          Board.SkuGuid ? &*Board.SkuGuid : nullptr,
                                                          Board.SkuName ? Name.c_str() : nullptr);
    AddCheck("CreateSku", Emulated.CreateSkuStatus == EFI_SUCCESS,
             StatusName(Emulated.CreateSkuStatus));
    // Blobs are not added without a SKU. CheckDatabase sees the status and then expects no
    // database HOB.
    if (Emulated.CreateSkuStatus != EFI_SUCCESS) {
      return;
    }
    Emulated.Step = "GetSkuInfo";
    ReadSku(Emulated.SkuBefore);
    AddCheck("GetSkuInfo reads the SKU back", Emulated.SkuBefore.Same,
             SkuReadText(Emulated.SkuBefore));
    for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
      const BoardBlob &Blob = Board.Blobs[Index];
      StoredBlob &Stored = Emulated.Blobs[Index];
      Emulated.Step = "AddData of " + Printable(Blob.Label);
      // Notified runs inside the AddData call and reads this to learn which blob caused it. It
      // goes back to -1 afterwards, so that a notification at another time matches no blob.
      AddingBlob = static_cast<int>(Index);
      Stored.AddStatus = Module->Driver().AddData(DatabasePpi, &Blob.Guid, Blob.Bytes.data(),
                                                  static_cast<UINT32>(Blob.Bytes.size()));
      AddingBlob = -1;
      Stored.Added = true;
      AddCheck("AddData of " + Printable(Blob.Label), Stored.AddStatus == EFI_SUCCESS,
               StatusName(Stored.AddStatus));
    }
    CheckConsumers();
  }

  // What the dispatched board module stored: the SKU read back through the PPI, and each
  // blob as the consumer saw it inside the module's AddData.
  void CheckBoardModule() {
    EmulatedResults &Emulated = this->Emulated();
    Emulated.Step = "the board module's results";
    VOID *Located = nullptr;
    Emulated.LocateStatus = Emulator->LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Located);
    AddCheck("the database PPI is installed", Emulated.LocateStatus == EFI_SUCCESS,
             StatusName(Emulated.LocateStatus));
    const kov::host::DispatchRecord *Record = nullptr;
    for (const kov::host::DispatchRecord &Candidate : Foundation->Dispatched()) {
      Record = GuidEqual(Candidate.File, Emulated.BoardModuleName) ? &Candidate : Record;
    }
    if (Emulated.LocateStatus != EFI_SUCCESS || Record == nullptr) {
      return;
    }
    Emulated.BoardModuleStatus = Record->Status;
    DatabasePpi = static_cast<CONFIG_DATABASE_PPI *>(Located);
    Emulated.PpiBefore = static_cast<UINT32>(reinterpret_cast<UINTN>(Located));
    // The loader made the CreateSku and AddData calls itself, so its status stands in for theirs.
    // When no SKU is expected, its EFI_NOT_FOUND lands here and leads CheckDatabase to expect no
    // HOB.
    Emulated.CreateSkuStatus = EFI_ERROR(Record->Status) ? Record->Status : EFI_SUCCESS;
    for (StoredBlob &Blob : Emulated.Blobs) {
      Blob.Added = !EFI_ERROR(Record->Status);
      Blob.AddStatus = Record->Status;
    }
    Emulated.Step = "GetSkuInfo";
    if (ExpectNothing) {
      ReadSku(Emulated.SkuBefore);
      AddCheck("no SKU is stored", Emulated.SkuBefore.Status != EFI_SUCCESS,
               "GetSkuInfo: " + SkuReadText(Emulated.SkuBefore));
      // Cleared to keep Migrate from looking for a SKU and blobs that were not to be stored.
      DatabasePpi = nullptr;
      return;
    }
    ReadSku(Emulated.SkuBefore);
    AddCheck("GetSkuInfo reads the SKU the board module stored", Emulated.SkuBefore.Same,
             SkuReadText(Emulated.SkuBefore));
    CheckConsumers();
  }

  void CheckConsumers() {
    for (const ConsumerResults &Consumer : Emulated().Consumer) {
      std::string Label = Printable(Board.Blobs[Consumer.FirstBlob].Label);
      bool Right = Consumer.Notified == Consumer.Expected && Consumer.PpiIsDatabase &&
                   Consumer.InsideAddData == static_cast<int>(Consumer.FirstBlob) &&
                   Consumer.Read.ProbeStatus == EFI_NOT_FOUND &&
                   Consumer.Read.ProbedSize == Board.Blobs[Consumer.FirstBlob].Bytes.size() &&
                   Consumer.Read.Same;
      AddCheck("the consumer waiting on " + Label + " reads it", Right, ConsumerText(Consumer));
    }
  }

  void ReadSku(SkuRead &Sku) {
    // One byte more than SKU_NAME_SIZE, all zero, so a name that fills the whole size is still
    // terminated.
    CHAR8 Name[SKU_NAME_SIZE + 1] = {};
    Sku.Done = true;
    Sku.Status = Module->Driver().GetSkuInfo(DatabasePpi, &Sku.Value, &Sku.Guid, Name);
    Sku.Name = Name;
    // A board without a GUID or a name must read back as a zero GUID and an empty name.
    EFI_GUID Expected = Board.SkuGuid.value_or(EFI_GUID{});
    Sku.Same = Sku.Status == EFI_SUCCESS && Sku.Value == Board.SkuValue &&
               GuidEqual(Sku.Guid, Expected) && Sku.Name == Board.SkuName.value_or("");
  }

  void Migrate() {
    EmulatedResults &Emulated = this->Emulated();
    if (!Options.Migrate || DatabasePpi == nullptr) {
      return;
    }
    Emulated.Step = "the migration";
    Emulated.TempBefore = Emulator->TempRamBase();
    Emulated.MigrateStatus = Emulator->Migrate(*Options.Migrate);
    Emulated.Migrated = true;
    Emulated.TempAfter = Emulator->TempRamBase();
    AddCheck("temporary RAM moves by " + SignedHex(*Options.Migrate),
             Emulated.MigrateStatus == EFI_SUCCESS, StatusName(Emulated.MigrateStatus));
    if (Emulated.MigrateStatus != EFI_SUCCESS) {
      return;
    }
    VOID *Located = nullptr;
    EFI_STATUS Status = Emulator->LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Located);
    Emulated.PpiAfter = static_cast<UINT32>(reinterpret_cast<UINTN>(Located));
    // Unsigned addition wraps as needed for a negative distance: 0x00900000 moved by -0x1000 adds
    // 0xFFFFF000 and gives 0x008FF000.
    UINT32 Moved = Emulated.PpiBefore + static_cast<UINT32>(*Options.Migrate);
    AddCheck("the database PPI is found at its new place",
             Status == EFI_SUCCESS && Emulated.PpiAfter == Moved,
             Status != EFI_SUCCESS
                 ? StatusName(Status)
                 : Hex(Emulated.PpiBefore, 8) + " -> " + Hex(Emulated.PpiAfter, 8));
    // A PPI found anywhere else is not called: what lies there is not the moved database.
    if (Status != EFI_SUCCESS || Emulated.PpiAfter != Moved) {
      return;
    }
    DatabasePpi = static_cast<CONFIG_DATABASE_PPI *>(Located);
    Emulated.Step = "GetSkuInfo after the migration";
    ReadSku(Emulated.SkuAfter);
    AddCheck("the SKU survives the migration", Emulated.SkuAfter.Same,
             SkuReadText(Emulated.SkuAfter));
    size_t Survivors = 0;
    size_t Checked = 0;
    for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
      StoredBlob &Stored = Emulated.Blobs[Index];
      // Data is looked up by GUID alone, and the first blob under a GUID is the one expected back.
      // Blobs that were not stored have nothing to survive.
      if (!Stored.FirstOfGuid || !Stored.Added || Stored.AddStatus != EFI_SUCCESS) {
        continue;
      }
      const std::vector<uint8_t> &Expected = Board.Blobs[Index].Bytes;
      Emulated.Step = "GetData of " + Printable(Board.Blobs[Index].Label) + " after the migration";
      std::vector<UINT8> Buffer(Expected.size(), 0);
      UINT32 Size = static_cast<UINT32>(Buffer.size());
      Stored.CheckedAfterMove = true;
      Stored.AfterMoveStatus =
          Module->Driver().GetData(DatabasePpi, &Board.Blobs[Index].Guid, Buffer.data(), &Size);
      Stored.AfterMoveSize = Size;
      Stored.AfterMoveSame = Stored.AfterMoveStatus == EFI_SUCCESS && Size == Expected.size() &&
                             std::memcmp(Buffer.data(), Expected.data(), Size) == 0;
      ++Checked;
      Survivors += Stored.AfterMoveSame ? 1 : 0;
    }
    AddCheck("every blob survives the migration byte for byte", Survivors == Checked,
             StringPrintf("%zu of %zu blob GUIDs read back the same", Survivors, Checked));
  }

  // Compares the database HOB, as the validating reader delivers it, with the board.
  void CheckDatabase() {
    const EmulatedResults &Emulated = this->Emulated();
    // No check is added: whatever stopped the boot early has already added a failed one.
    if (!Emulated.Entry || EFI_ERROR(*Emulated.Entry) || !Emulated.EndOfPei) {
      Outcome.Verdict = "no verdict: the boot did not reach End of PEI";
      return;
    }
    size_t Stored = 0;
    for (const StoredBlob &Blob : Emulated.Blobs) {
      Stored += Blob.Added ? 1 : 0;
    }
    const EFI_STATUS ReaderStatus = Outcome.ReaderStatus;
    if (Stored == 0 || Emulated.CreateSkuStatus != EFI_SUCCESS) {
      bool None = ReaderStatus == EFI_NOT_FOUND;
      Outcome.Verdict =
          None ? std::string(ExpectNothing ? "no database HOB, as expected when no SKU is "
                                             "chosen (EFI_NOT_FOUND)"
                                           : "no database HOB, as expected for a board "
                                             "without blobs (EFI_NOT_FOUND)")
               : "a database HOB where none was expected (" + StatusName(ReaderStatus) + ")";
      AddCheck(ExpectNothing ? "nothing is published without a SKU"
                             : "nothing is published without blobs",
               None, StatusName(ReaderStatus));
      return;
    }
    if (ReaderStatus != EFI_SUCCESS) {
      std::string &Verdict = Outcome.Verdict;
      Verdict = ReaderStatus == EFI_NOT_FOUND
                    ? "no database HOB was published (EFI_NOT_FOUND)"
                    : "the database HOB does NOT validate (" + StatusName(ReaderStatus) + ")";
      uint64_t Block = PublishedBlockSize(Board);
      // The limit is 65528. A block of 65504 bytes gives 65528 and fits; one of 65505 gives 65529,
      // rounded up to 65536, and the verdict then names the size as the cause.
      if (ReaderStatus == EFI_NOT_FOUND && ((Block + 24 + 7) & ~UINT64_C(7)) > LARGEST_HOB_LENGTH) {
        Verdict +=
            StringPrintf("; its HOB of %llu bytes, rounded up to a multiple of 8, exceeds the "
                         "largest HOB the PEI Foundation creates (0xFFF8)",
                         static_cast<unsigned long long>(Block + 24));
      }
      AddCheck("the database HOB is published and validates", false, Verdict);
      return;
    }
    CheckBoardHeld(Outcome, View);
  }

  const BoardDescription &Board;
  const BootOptions &Options;
  const BootModuleMaker &Make;
  // Declared ahead of Module and Foundation, which are tied to it, so that it is destroyed after
  // them.
  std::unique_ptr<PeiEmulator> Emulator;
  std::unique_ptr<BootModule> Module;
  std::unique_ptr<kov::host::Dispatcher> Foundation;
  BootResults Outcome;

  std::vector<std::unique_ptr<ConsumerWait>> Waits;
  int AddingBlob = -1;             // the blob whose AddData is running (board played from the host)
  int Notifications = 0;           // consumer notifications so far
  bool BoardModuleRunning = false; // the dispatch that runs the board module is under way
  // A family boot whose ID no SKU holds, without a fallback: the loader is to store nothing.
  bool ExpectNothing = false;
  CONFIG_DATABASE_PPI *DatabasePpi = nullptr; // where the database is called now
  DATABASE_BLOCK_VIEW View = {};
};

EFI_STATUS EFIAPI ConsumerNotify(const EFI_PEI_SERVICES **,
                                 const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  auto *Wait =
      reinterpret_cast<ConsumerWait *>(const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(Descriptor));
  return Wait->Run->Notified(*Wait, Ppi);
}

int RunOne(const BootModuleMaker &Make, const BoardDescription &Board, const BootOptions &Options,
           std::ostream &Out, std::ostream &Err, BootSummary *Summary) {
  BootRun Run(Board, Options, Make);
  return RunPlatformBoot(Run, Options, Out, Err, Summary);
}

} // namespace

std::string DefaultImagePath() {
  return kov::support::FirmwareFile("KovConfigDatabase.fv");
}

std::string DefaultBoardPath() {
  return kov::support::SourceFile("examples/default-board.json");
}

int RunBoot(const BoardDescription &Board, const BootOptions &Options, std::ostream &Out,
            std::ostream &Err) {
  // The null maker becomes a temporary that lives until RunOne returns, long enough for the
  // reference BootRun keeps. Being empty, it leaves Setup to choose the native or the image
  // module.
  return RunOne(nullptr, Board, Options, Out, Err, nullptr);
}

int RunBootWith(const BootModuleMaker &Make, const BoardDescription &Board,
                const BootOptions &Options, std::ostream &Out, std::ostream &Err) {
  return RunOne(Make, Board, Options, Out, Err, nullptr);
}

int RunFamilyBoot(const FamilyDescription &Family, uint32_t BoardId, const BootOptions &Options,
                  std::ostream &Out, std::ostream &Err, BootSummary *Summary) {
  // A copy, since FamilyBoot writes the family and the ID into it: boots given the same Options
  // side by side do not disturb each other.
  BootOptions FamilyOptions = Options;
  // Has to live until the run is over, as the results point at it.
  const BoardDescription Board = FamilyBoot(Family, BoardId, FamilyOptions, Summary);
  return RunOne(nullptr, Board, FamilyOptions, Out, Err, Summary);
}

} // namespace kov::kovdb
