#include "kovdb/platform/emulated/Boot.h"

#include "firmware/board-loader/BoardLoader.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"
#include "kovdb/io/Io.h"
#include "kovdb/platform/emulated/BootModule.h"
#include "kovdb/report/Report.h"
#include "host/pei/Dispatcher.h"
#include "host/pei/PeiEmulator.h"
#include "firmware/include/BoardData.h"
#include "firmware/include/ConfigDatabase.h"
#include "firmware/reader/DatabaseHobReader.h"
#include "host/image/FfsFormat.h"
#include "host/image/FvFormat.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>

namespace kov::cli {

namespace {

using Json = nlohmann::json;
using kov::host::PeiEmulator;

// Temporary RAM of the emulated platform: room for the largest publishable database three
// times over (the board's copies, the module's copies and the HOB), and the HOB list.
constexpr UINT32 BOOT_TEMP_RAM_SIZE = 1024 * 1024;
// Room below and above temporary RAM that migration may move it into.
constexpr UINT32 BOOT_MIGRATION_ROOM = 8 * 1024 * 1024;
// The largest HOB the PEI Foundation creates: lengths are multiples of 8 in 16 bits.
constexpr UINT32 LARGEST_HOB_LENGTH = 0xFFF8;

std::string Signed(int64_t Value) {
  return (Value < 0 ? "-" : "+") + Hex(Value < 0
                                           ? static_cast<uint64_t>(0) - static_cast<uint64_t>(Value)
                                           : static_cast<uint64_t>(Value));
}

// What the consumer saw of one blob GUID it waited on.
struct ConsumerWait {
  // First member, so that the callback finds its wait from the descriptor it is given.
  EFI_PEI_NOTIFY_DESCRIPTOR Descriptor;
  EFI_GUID Guid;
  class BootRun *Run;
  size_t FirstBlob;      // the first blob stored under the GUID: what GetData must return
  unsigned Expected = 0; // blobs stored under the GUID: notifications to expect
  unsigned Notified = 0;
  bool PpiIsDatabase = false;           // the PPI delivered with the first notification
  EFI_STATUS ProbeStatus = EFI_SUCCESS; // GetData with *Size 0
  UINT32 ProbedSize = 0;
  EFI_STATUS ReadStatus = EFI_SUCCESS;
  UINT32 ReadSize = 0;
  bool Same = false;
  int InsideAddData = -1; // the blob whose AddData ran the first notification, or -1
};
static_assert(offsetof(ConsumerWait, Descriptor) == 0, "the descriptor leads");

struct BlobRecord {
  EFI_STATUS AddStatus = EFI_SUCCESS;
  bool Added = false;
  bool FirstOfGuid = false;
  bool CheckedAfterMove = false;
  EFI_STATUS AfterMoveStatus = EFI_SUCCESS;
  UINT32 AfterMoveSize = 0;
  bool AfterMoveSame = false;
};

struct SkuReadback {
  bool Done = false;
  EFI_STATUS Status = EFI_SUCCESS;
  UINT32 Value = 0;
  EFI_GUID Guid = {};
  std::string Name;
  bool Same = false;
};

EFI_STATUS EFIAPI ConsumerNotify(const EFI_PEI_SERVICES **PeiServices,
                                 const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi);

class BootRun {
public:
  BootRun(const BoardDescription &Board, const BootOptions &Options, const BootModuleMaker &Make)
      : Board(Board), Options(Options), Make(Make) {
    if (Options.Family != nullptr) {
      ExpectedSku = Options.Family->ChosenSku(Options.BoardId);
      ExpectNothing = !ExpectedSku && !Options.HostBoard;
    }
  }

  // Everything that can stop the run before the boot starts; false with Error set.
  bool Prepare(std::string *Error) {
    kov::host::PeiEmulatorConfig Config;
    Config.TempRamSize = BOOT_TEMP_RAM_SIZE;
    Config.MigrationRoom = BOOT_MIGRATION_ROOM;
    Emulator = std::make_unique<PeiEmulator>(Config);
    if (Options.Migrate) {
      int64_t Lowest = static_cast<int64_t>(Emulator->WindowBase()) - Emulator->TempRamBase();
      int64_t Highest = static_cast<int64_t>(Emulator->WindowBase()) + Emulator->WindowSize() -
                        Emulator->TempRamSize() - Emulator->TempRamBase();
      if (*Options.Migrate % 8 != 0) {
        *Error = "--migrate " + Signed(*Options.Migrate) +
                 ": not a multiple of 8 (HOBs are 8-byte aligned and must stay so); multiples " +
                 "of 8 from " + Signed(Lowest) + " to " + Signed(Highest) + " fit";
        return false;
      }
      if (*Options.Migrate < Lowest || *Options.Migrate > Highest) {
        *Error = "--migrate " + Signed(*Options.Migrate) + ": temporary RAM (" +
                 Hex(Emulator->TempRamSize()) + " bytes at " + Hex(Emulator->TempRamBase(), 8) +
                 ") would leave the emulated memory; distances from " + Signed(Lowest) + " to " +
                 Signed(Highest) + " fit";
        return false;
      }
    }
    PresentBoardId();
    Module = Make             ? Make(Error)
             : Options.Native ? MakeNativeModule()
                              : MakeImageModule(Options.ImagePath, Error);
    if (!Module || !Module->Attach(*Emulator, Error)) {
      return false;
    }
    Foundation = std::make_unique<kov::host::Dispatcher>(*Emulator);
    try {
      Module->PrepareDispatch(*Foundation);
    } catch (const std::exception &Failure) {
      *Error = Failure.what();
      return false;
    }
    return AddFfsVolume(Error);
  }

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
      Devices.SetPciConfig(static_cast<UINT8>(Identify.Address >> 16),
                           static_cast<UINT8>((Identify.Address >> 11) & 0x1F),
                           static_cast<UINT8>((Identify.Address >> 8) & 0x7),
                           static_cast<UINT8>(Identify.Address & 0xFF), Identify.Width, Raw);
      break;
    case IdSource::FwCfg: {
      const std::string Text = std::to_string(Options.BoardId);
      Devices.AddFwCfgFile(Identify.FwCfgFile, std::vector<UINT8>(Text.begin(), Text.end()));
      break;
    }
    }
  }

  // The board module of the board description: the board loader's FFS file with the board
  // data. The image boot builds it with the loader's TE image (kovdb board's file); the native
  // boot registers the native loader under the same name, in a file without an image.
  bool MakeBoardModule(std::vector<uint8_t> *File, std::string *Error) {
    const std::vector<uint8_t> Data =
        Options.Family != nullptr ? EncodeFamilyBoardData(*Options.Family) : EncodeBoardData(Board);
    if (Options.Native) {
      BoardModuleName = DefaultBoardModuleGuid(Data);
      std::vector<kov::image::FfsSection> Sections(3);
      Sections[0].Type = kov::image::EFI_SECTION_PEI_DEPEX;
      Sections[0].Data = BoardLoaderDepex();
      Sections[1].Type = kov::image::EFI_SECTION_RAW;
      Sections[1].Data = Data;
      Sections[2].Type = kov::image::EFI_SECTION_USER_INTERFACE;
      Sections[2].Data = kov::image::UserInterfaceString(BOARD_LOADER_UI_NAME);
      std::string Why;
      if (!kov::image::BuildFfsFile(BoardModuleName, kov::image::EFI_FV_FILETYPE_PEIM,
                                    kov::image::FFS_ATTRIB_CHECKSUM, Sections, *File, Why)) {
        *Error = "the board module cannot be built: " + Why;
        return false;
      }
      Foundation->RegisterNative(BoardModuleName, BoardLoaderPeimEntry);
      return true;
    }
    const std::string TePath = DefaultLoaderTePath(
        Options.Family != nullptr ? Options.Family->Identify.Source : IdSource::Fixed);
    std::vector<uint8_t> Te;
    std::string Why;
    if (!ReadInputFile(TePath, InputKind::FirmwareImage, &Te, &Why)) {
      *Error = "no board loader image: " + Printable(TePath) + ": " + Why +
               " (build it with 'make firmware', or play the board from kovdb with --host-board)";
      return false;
    }
    BoardModule Built;
    if (!BuildBoardModule(Data, Te, std::nullopt, Built, Why)) {
      *Error = Printable(TePath) + ": the board module cannot be built: " + Why;
      return false;
    }
    BoardModuleName = Built.Name;
    *File = std::move(Built.File);
    return true;
  }

  void Boot() {
    try {
      RegisterConsumer();
      Step = "the dispatch";
      BoardModuleRunning = !Options.HostBoard;
      Foundation->Dispatch();
      BoardModuleRunning = false;
      CheckDispatch();
      if (!EntryDone || EFI_ERROR(EntryStatus)) {
        return;
      }
      if (Options.HostBoard) {
        PlayBoard();
      } else {
        CheckBoardModule();
      }
      Migrate();
      Step = "End of PEI";
      EndOfPeiStatus = Emulator->SignalEndOfPei();
      EndOfPeiDone = true;
      AddCheck("End of PEI signalled", EndOfPeiStatus == EFI_SUCCESS, StatusName(EndOfPeiStatus));
    } catch (const std::exception &Fault) {
      FaultMessage = Fault.what();
      AddCheck("the boot runs to its end", false,
               "during " + Step + ": " + Printable(FaultMessage));
    }
  }

  void ReadBack() {
    HobList = Emulator->HobListBytes();
    HobBase = Emulator->TempRamBase();
    DecodeResult Decoded = DecodeHobList(HobList.data(), HobList.size(), HobBase);
    if (!Decoded.List) {
      DecodeError = Decoded.Error;
      AddCheck("the HOB list decodes", false, DecodeError);
    } else {
      List = std::move(Decoded.List);
    }
    ReaderStatus = FindDatabaseBlock(HobList.data(), HobList.size(), &View);
    CheckIdentity();
    CheckDatabase();
  }

  // The loader's identification HOB against the description: the source read, the ID
  // presented, the SKU that ID selects and why. Required in a family boot; in a plain
  // version-1 boot it is shown when the loader published one.
  void CheckIdentity() {
    if (List) {
      for (const DecodedIdentity &Entry : List->Identities) {
        Identities.push_back(Entry.Identity);
      }
    }
    if (Options.Family == nullptr || Options.HostBoard || !EntryDone || EFI_ERROR(EntryStatus)) {
      return;
    }
    Checks.push_back(IdentityCheck(*Options.Family, Options.BoardId, Identities));
  }

  bool Save(std::string *Error) {
    if (Options.SavePath.empty()) {
      return true;
    }
    std::string Problem;
    if (!WriteOutputFile(Options.SavePath, EncodeSavedHobList(HobList, HobBase), &Problem)) {
      *Error = Printable(Options.SavePath) + ": cannot save the HOB list: " + Problem;
      return false;
    }
    return true;
  }

  // The outcome for a summary line: the SKU chosen and why, and every failed check.
  void Summarize(BootSummary *Summary) const {
    if (Identities.size() == 1) {
      const BoardIdentity &Identity = Identities.front();
      Summary->Chosen = IdentityChosenText(Identity);
      Summary->Reason = BoardIdentityReasonName(Identity.Reason);
    } else {
      Summary->Chosen =
          Options.HostBoard && ExpectedSku ? Options.Family->SkuLabel(*ExpectedSku) : "-";
    }
    Summary->Failed = FailedChecks(Checks);
  }

  bool Passed() const { return AllPassed(Checks); }

  std::string Text() const;
  Json Document() const;
  std::string FamilyText() const;
  Json FamilyDocument() const;
  std::string DispatchText() const;
  Json DispatchJson() const;

  // The consumer's callback, run when a PPI under one of the awaited GUIDs is installed.
  EFI_STATUS Notified(ConsumerWait &Wait, VOID *Ppi) {
    // Every AddData installs one PPI under its blob's GUID, and every blob GUID is awaited:
    // while the board module runs, the Nth notification comes from the Nth AddData.
    const int Seen = Notifications++;
    ++Wait.Notified;
    if (Wait.Notified > 1) {
      return EFI_SUCCESS;
    }
    Wait.InsideAddData = BoardModuleRunning ? Seen : AddingBlob;
    auto *Database = static_cast<CONFIG_DATABASE_PPI *>(Ppi);
    Wait.PpiIsDatabase =
        Database == InstalledDatabase() && Database->Signature == CONFIG_DATABASE_PPI_SIGNATURE;
    // The size protocol: ask with no room to learn the size, then read with exactly that room.
    UINT8 Probe = 0;
    UINT32 Size = 0;
    Wait.ProbeStatus = Module->Driver().GetData(Database, &Wait.Guid, &Probe, &Size);
    Wait.ProbedSize = Size;
    std::vector<UINT8> Buffer(Size == 0 ? 1 : Size, 0);
    Wait.ReadStatus = Module->Driver().GetData(Database, &Wait.Guid, Buffer.data(), &Size);
    Wait.ReadSize = Size;
    const std::vector<uint8_t> &Expected = Board.Blobs[Wait.FirstBlob].Bytes;
    Wait.Same = Wait.ReadStatus == EFI_SUCCESS && Size == Expected.size() &&
                std::memcmp(Buffer.data(), Expected.data(), Size) == 0;
    return EFI_SUCCESS;
  }

private:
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
    Checks.push_back(Check{Name, Passed, Detail});
  }

  // The board module (unless --host-board) and the FFS files of --ffs, in one more volume
  // after the module's, dispatched with it.
  bool AddFfsVolume(std::string *Error) {
    std::vector<std::vector<uint8_t>> Files;
    if (!Options.HostBoard) {
      Files.emplace_back();
      if (!MakeBoardModule(&Files.back(), Error)) {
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
      if (!ReadInputFile(Path, InputKind::FirmwareImage, &File, &Why)) {
        *Error = "--ffs " + Printable(Path) + ": cannot read: " + Why;
        return false;
      }
      if (!kov::image::ParseFfsFile(File, Parsed, Why) || Parsed.Size != File.size()) {
        *Error = "--ffs " + Printable(Path) + ": not one FFS file: " +
                 (Why.empty() ? StringPrintf("%zu bytes after the file", File.size() - Parsed.Size)
                              : Why);
        return false;
      }
      Files.push_back(std::move(File));
    }
    std::vector<uint8_t> Volume;
    std::string Why;
    if (!kov::image::BuildFv(Files, kov::image::FvLayout(), Volume, Why) ||
        EFI_ERROR(Foundation->AddVolume(Volume, nullptr, Why))) {
      *Error = "--ffs: the files do not make a volume: " + Why;
      return false;
    }
    return true;
  }

  // The dispatch as checks: the database module ran and succeeded, so did every other
  // module, and no PEIM of the volumes was left behind.
  void CheckDispatch() {
    for (const kov::host::DispatchRecord &Record : Foundation->Dispatched()) {
      const bool IsDatabase =
          GuidEqual(Record.File, kov::image::KOV_CONFIG_DATABASE_PEIM_FILE_GUID);
      if (IsDatabase && !EntryDone) {
        EntryDone = true;
        EntryStatus = Record.Status;
        AddCheck("entry point returns EFI_SUCCESS", EntryStatus == EFI_SUCCESS,
                 StatusName(EntryStatus));
      } else if (!IsDatabase && ExpectNothing && GuidEqual(Record.File, BoardModuleName)) {
        AddCheck("module " + ModuleName(Record.UiName, Record.File) +
                     " returns EFI_NOT_FOUND (no SKU holds board ID " +
                     std::to_string(Options.BoardId) + " and there is no fallback)",
                 Record.Status == EFI_NOT_FOUND, StatusName(Record.Status));
      } else if (!IsDatabase) {
        AddCheck("module " + ModuleName(Record.UiName, Record.File) + " returns EFI_SUCCESS",
                 Record.Status == EFI_SUCCESS, StatusName(Record.Status));
      }
    }
    if (!EntryDone) {
      AddCheck("the database module is dispatched", false, "it was not");
    }
    for (const kov::host::UndispatchedFile &File : Foundation->Undispatched()) {
      AddCheck("module " + ModuleName(File.UiName, File.File) + " is dispatched", false,
               File.Reason);
    }
  }

  static std::string ModuleName(const std::string &UiName, const EFI_GUID &File) {
    return UiName.empty() ? GuidToString(File) : Printable(UiName);
  }

  void RegisterConsumer() {
    Step = "the consumer's registration";
    Blobs.resize(Board.Blobs.size());
    std::map<std::array<uint8_t, sizeof(EFI_GUID)>, size_t> WaitOfGuid;
    for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
      const EFI_GUID &Guid = Board.Blobs[Index].Guid;
      std::array<uint8_t, sizeof(EFI_GUID)> Key;
      std::memcpy(Key.data(), &Guid, Key.size());
      const auto Known = WaitOfGuid.emplace(Key, Waits.size());
      const size_t Found = Known.first->second;
      if (Known.second) {
        auto Wait = std::make_unique<ConsumerWait>();
        Wait->Guid = Guid;
        Wait->Run = this;
        Wait->FirstBlob = Index;
        Wait->Descriptor.Flags =
            EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
        Wait->Descriptor.Guid = &Wait->Guid;
        Wait->Descriptor.Notify = ConsumerNotify;
        Waits.push_back(std::move(Wait));
        Blobs[Index].FirstOfGuid = true;
      }
      ++Waits[Found]->Expected;
    }
    for (const std::unique_ptr<ConsumerWait> &Wait : Waits) {
      EFI_STATUS Status = Emulator->NotifyPpi(&Wait->Descriptor);
      if (Status != EFI_SUCCESS) {
        AddCheck("the consumer waits on " + GuidToString(Wait->Guid), false, StatusName(Status));
      }
    }
  }

  void PlayBoard() {
    Step = "the board module";
    VOID *Located = nullptr;
    LocateStatus = Emulator->LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Located);
    AddCheck("the database PPI is installed", LocateStatus == EFI_SUCCESS,
             StatusName(LocateStatus));
    if (LocateStatus != EFI_SUCCESS) {
      return;
    }
    DatabasePpi = static_cast<CONFIG_DATABASE_PPI *>(Located);
    PpiBefore = static_cast<UINT32>(reinterpret_cast<UINTN>(Located));
    Step = "CreateSku";
    std::string Name = Board.SkuName.value_or("");
    CreateSkuStatus = Module->Driver().CreateSku(DatabasePpi, Board.SkuValue,
                                                 Board.SkuGuid ? &*Board.SkuGuid : nullptr,
                                                 Board.SkuName ? Name.c_str() : nullptr);
    AddCheck("CreateSku", CreateSkuStatus == EFI_SUCCESS, StatusName(CreateSkuStatus));
    if (CreateSkuStatus != EFI_SUCCESS) {
      return;
    }
    Step = "GetSkuInfo";
    ReadSku(&SkuBefore);
    AddCheck("GetSkuInfo reads the SKU back", SkuBefore.Same, SkuText(SkuBefore));
    for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
      const BoardBlob &Blob = Board.Blobs[Index];
      Step = "AddData of " + Printable(Blob.Label);
      AddingBlob = static_cast<int>(Index);
      Blobs[Index].AddStatus = Module->Driver().AddData(DatabasePpi, &Blob.Guid, Blob.Bytes.data(),
                                                        static_cast<UINT32>(Blob.Bytes.size()));
      AddingBlob = -1;
      Blobs[Index].Added = true;
      AddCheck("AddData of " + Printable(Blob.Label), Blobs[Index].AddStatus == EFI_SUCCESS,
               StatusName(Blobs[Index].AddStatus));
    }
    CheckConsumers();
  }

  // What the dispatched board module stored: the SKU read back through the PPI, and each
  // blob as the consumer saw it inside the module's AddData.
  void CheckBoardModule() {
    Step = "the board module's results";
    VOID *Located = nullptr;
    LocateStatus = Emulator->LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Located);
    AddCheck("the database PPI is installed", LocateStatus == EFI_SUCCESS,
             StatusName(LocateStatus));
    const kov::host::DispatchRecord *Record = nullptr;
    for (const kov::host::DispatchRecord &Candidate : Foundation->Dispatched()) {
      Record = GuidEqual(Candidate.File, BoardModuleName) ? &Candidate : Record;
    }
    if (LocateStatus != EFI_SUCCESS || Record == nullptr) {
      return;
    }
    BoardModuleStatus = Record->Status;
    DatabasePpi = static_cast<CONFIG_DATABASE_PPI *>(Located);
    PpiBefore = static_cast<UINT32>(reinterpret_cast<UINTN>(Located));
    CreateSkuStatus = EFI_ERROR(Record->Status) ? Record->Status : EFI_SUCCESS;
    for (BlobRecord &Blob : Blobs) {
      Blob.Added = !EFI_ERROR(Record->Status);
      Blob.AddStatus = Record->Status;
    }
    Step = "GetSkuInfo";
    if (ExpectNothing) {
      ReadSku(&SkuBefore);
      AddCheck("no SKU is stored", SkuBefore.Status != EFI_SUCCESS,
               "GetSkuInfo: " + SkuText(SkuBefore));
      DatabasePpi = nullptr;
      return;
    }
    ReadSku(&SkuBefore);
    AddCheck("GetSkuInfo reads the SKU the board module stored", SkuBefore.Same,
             SkuText(SkuBefore));
    CheckConsumers();
  }

  void CheckConsumers() {
    for (const std::unique_ptr<ConsumerWait> &Wait : Waits) {
      std::string Label = Printable(Board.Blobs[Wait->FirstBlob].Label);
      bool Right = Wait->Notified == Wait->Expected && Wait->PpiIsDatabase &&
                   Wait->InsideAddData == static_cast<int>(Wait->FirstBlob) &&
                   Wait->ProbeStatus == EFI_NOT_FOUND &&
                   Wait->ProbedSize == Board.Blobs[Wait->FirstBlob].Bytes.size() && Wait->Same;
      AddCheck("the consumer waiting on " + Label + " reads it", Right, ConsumerText(*Wait));
    }
  }

  void ReadSku(SkuReadback *Sku) {
    CHAR8 Name[SKU_NAME_SIZE + 1] = {};
    Sku->Done = true;
    Sku->Status = Module->Driver().GetSkuInfo(DatabasePpi, &Sku->Value, &Sku->Guid, Name);
    Sku->Name = Name;
    EFI_GUID Expected = Board.SkuGuid.value_or(EFI_GUID{});
    Sku->Same = Sku->Status == EFI_SUCCESS && Sku->Value == Board.SkuValue &&
                GuidEqual(Sku->Guid, Expected) && Sku->Name == Board.SkuName.value_or("");
  }

  void Migrate() {
    if (!Options.Migrate || DatabasePpi == nullptr) {
      return;
    }
    Step = "the migration";
    TempBefore = Emulator->TempRamBase();
    MigrateStatus = Emulator->Migrate(*Options.Migrate);
    Migrated = true;
    TempAfter = Emulator->TempRamBase();
    AddCheck("temporary RAM moves by " + Signed(*Options.Migrate), MigrateStatus == EFI_SUCCESS,
             StatusName(MigrateStatus));
    if (MigrateStatus != EFI_SUCCESS) {
      return;
    }
    VOID *Located = nullptr;
    EFI_STATUS Status = Emulator->LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Located);
    PpiAfter = static_cast<UINT32>(reinterpret_cast<UINTN>(Located));
    UINT32 Moved = PpiBefore + static_cast<UINT32>(*Options.Migrate);
    AddCheck(
        "the database PPI is found at its new place", Status == EFI_SUCCESS && PpiAfter == Moved,
        Status != EFI_SUCCESS ? StatusName(Status) : Hex(PpiBefore, 8) + " -> " + Hex(PpiAfter, 8));
    // A PPI found anywhere else is not called: what lies there is not the moved database.
    if (Status != EFI_SUCCESS || PpiAfter != Moved) {
      return;
    }
    DatabasePpi = static_cast<CONFIG_DATABASE_PPI *>(Located);
    Step = "GetSkuInfo after the migration";
    ReadSku(&SkuAfter);
    AddCheck("the SKU survives the migration", SkuAfter.Same, SkuText(SkuAfter));
    size_t Survivors = 0;
    size_t Checked = 0;
    for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
      if (!Blobs[Index].FirstOfGuid || !Blobs[Index].Added ||
          Blobs[Index].AddStatus != EFI_SUCCESS) {
        continue;
      }
      const std::vector<uint8_t> &Expected = Board.Blobs[Index].Bytes;
      Step = "GetData of " + Printable(Board.Blobs[Index].Label) + " after the migration";
      std::vector<UINT8> Buffer(Expected.size(), 0);
      UINT32 Size = static_cast<UINT32>(Buffer.size());
      BlobRecord &Record = Blobs[Index];
      Record.CheckedAfterMove = true;
      Record.AfterMoveStatus =
          Module->Driver().GetData(DatabasePpi, &Board.Blobs[Index].Guid, Buffer.data(), &Size);
      Record.AfterMoveSize = Size;
      Record.AfterMoveSame = Record.AfterMoveStatus == EFI_SUCCESS && Size == Expected.size() &&
                             std::memcmp(Buffer.data(), Expected.data(), Size) == 0;
      ++Checked;
      Survivors += Record.AfterMoveSame ? 1 : 0;
    }
    AddCheck("every blob survives the migration byte for byte", Survivors == Checked,
             StringPrintf("%zu of %zu blob GUIDs read back the same", Survivors, Checked));
  }

  // Compares the database HOB, as the validating reader delivers it, with the board.
  void CheckDatabase() {
    if (!EntryDone || EFI_ERROR(EntryStatus) || !EndOfPeiDone) {
      Verdict = "no verdict: the boot did not reach End of PEI";
      return;
    }
    size_t Stored = 0;
    for (const BlobRecord &Record : Blobs) {
      Stored += Record.Added ? 1 : 0;
    }
    if (Stored == 0 || CreateSkuStatus != EFI_SUCCESS) {
      bool None = ReaderStatus == EFI_NOT_FOUND;
      Verdict = None ? std::string(ExpectNothing ? "no database HOB, as expected when no SKU is "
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
      Verdict = ReaderStatus == EFI_NOT_FOUND
                    ? "no database HOB was published (EFI_NOT_FOUND)"
                    : "the database HOB does NOT validate (" + StatusName(ReaderStatus) + ")";
      uint64_t Block = PublishedBlockSize(Board);
      if (ReaderStatus == EFI_NOT_FOUND && ((Block + 24 + 7) & ~UINT64_C(7)) > LARGEST_HOB_LENGTH) {
        Verdict +=
            StringPrintf("; its HOB of %llu bytes, rounded up to a multiple of 8, exceeds the "
                         "largest HOB the PEI Foundation creates (0xFFF8)",
                         static_cast<unsigned long long>(Block + 24));
      }
      AddCheck("the database HOB is published and validates", false, Verdict);
      return;
    }
    std::vector<std::string> Problems;
    if (View.SkuValue != Board.SkuValue) {
      Problems.push_back("SKU value " + Hex(View.SkuValue, 8));
    }
    if (!GuidEqual(View.SkuGuid, Board.SkuGuid.value_or(EFI_GUID{}))) {
      Problems.push_back("SKU GUID " + GuidToString(View.SkuGuid));
    }
    if (std::string(View.SkuName) != Board.SkuName.value_or("")) {
      Problems.push_back("SKU name \"" + Printable(View.SkuName) + "\"");
    }
    if (View.ItemCount != Stored) {
      Problems.push_back(StringPrintf("%u items instead of %zu", View.ItemCount, Stored));
    }
    UINT32 Index = 0;
    for (size_t Blob = 0; Blob < Board.Blobs.size() && Index < View.ItemCount; ++Blob) {
      if (!Blobs[Blob].Added) {
        continue;
      }
      DATABASE_ITEM_VIEW Item;
      EFI_STATUS Status = GetDatabaseItem(&View, Index, &Item);
      const std::vector<uint8_t> &Expected = Board.Blobs[Blob].Bytes;
      if (Status != EFI_SUCCESS) {
        Problems.push_back(StringPrintf("item %u: ", Index) + StatusName(Status));
      } else if (!GuidEqual(Item.DataGuid, Board.Blobs[Blob].Guid) ||
                 Item.DataSize != Expected.size() ||
                 std::memcmp(Item.Data, Expected.data(), Expected.size()) != 0) {
        Problems.push_back(StringPrintf("item %u differs from ", Index) +
                           Printable(Board.Blobs[Blob].Label));
      }
      ++Index;
    }
    if (List && List->Databases.size() != 1) {
      Problems.push_back(StringPrintf("%zu database HOBs", List->Databases.size()));
    }
    if (Problems.empty()) {
      Verdict =
          StringPrintf("the database HOB validates (EFI_SUCCESS) and holds the SKU and all %u "
                       "blobs, in order, byte for byte",
                       View.ItemCount);
    } else {
      Verdict = "the database HOB validates but does NOT match the board:";
      for (const std::string &Problem : Problems) {
        Verdict += " " + Problem + ";";
      }
      Verdict.pop_back();
    }
    AddCheck("the database HOB holds the board", Problems.empty(), Verdict);
  }

  std::string SkuText(const SkuReadback &Sku) const {
    if (Sku.Status != EFI_SUCCESS) {
      return StatusName(Sku.Status);
    }
    return StringPrintf("value %s, GUID %s, name \"%s\"%s", Hex(Sku.Value, 8).c_str(),
                        GuidToString(Sku.Guid).c_str(), Printable(Sku.Name).c_str(),
                        Sku.Same ? "" : " (differs from the board)");
  }

  std::string ConsumerText(const ConsumerWait &Wait) const {
    if (Wait.Notified == 0) {
      return "never notified";
    }
    std::string Text =
        StringPrintf("notified %u time%s", Wait.Notified, Wait.Notified == 1 ? "" : "s");
    if (Wait.Notified != Wait.Expected) {
      Text += StringPrintf(" (expected %u)", Wait.Expected);
    }
    if (!Wait.PpiIsDatabase) {
      Text += ", the PPI is not the database PPI";
    }
    Text += StringPrintf("; size probe %s with %u bytes; read %s, %u bytes, %s",
                         StatusName(Wait.ProbeStatus).c_str(), Wait.ProbedSize,
                         StatusName(Wait.ReadStatus).c_str(), Wait.ReadSize,
                         Wait.Same ? "same as stored" : "DIFFERENT from what was stored");
    return Text;
  }

  const BoardDescription &Board;
  const BootOptions &Options;
  const BootModuleMaker &Make;
  std::unique_ptr<PeiEmulator> Emulator;
  std::unique_ptr<BootModule> Module;
  std::unique_ptr<kov::host::Dispatcher> Foundation;
  std::string Step = "the start";
  std::string FaultMessage;

  std::vector<std::unique_ptr<ConsumerWait>> Waits;
  std::vector<BlobRecord> Blobs;
  int AddingBlob = -1;             // the blob whose AddData is running (board played from the host)
  int Notifications = 0;           // consumer notifications so far
  bool BoardModuleRunning = false; // the dispatch that runs the board module is under way
  EFI_GUID BoardModuleName = {};
  std::optional<EFI_STATUS> BoardModuleStatus; // what its entry point returned

  // A family boot: the SKU the description says the board ID selects, and whether the loader
  // is to store nothing (no SKU holds the ID and there is no fallback).
  std::optional<size_t> ExpectedSku;
  bool ExpectNothing = false;

  bool EntryDone = false;
  EFI_STATUS EntryStatus = EFI_SUCCESS;
  EFI_STATUS LocateStatus = EFI_NOT_FOUND;
  CONFIG_DATABASE_PPI *DatabasePpi = nullptr;
  UINT32 PpiBefore = 0;
  UINT32 PpiAfter = 0;
  EFI_STATUS CreateSkuStatus = EFI_NOT_FOUND;
  SkuReadback SkuBefore;
  SkuReadback SkuAfter;

  bool Migrated = false;
  EFI_STATUS MigrateStatus = EFI_SUCCESS;
  UINT32 TempBefore = 0;
  UINT32 TempAfter = 0;

  bool EndOfPeiDone = false;
  EFI_STATUS EndOfPeiStatus = EFI_SUCCESS;

  std::vector<UINT8> HobList;
  UINT32 HobBase = 0;
  std::optional<DecodedHobList> List;
  std::string DecodeError;
  EFI_STATUS ReaderStatus = EFI_NOT_FOUND;
  DATABASE_BLOCK_VIEW View = {};
  std::string Verdict;

  std::vector<BoardIdentity> Identities; // the identification HOBs of the HOB list

  std::vector<Check> Checks;
};

EFI_STATUS EFIAPI ConsumerNotify(const EFI_PEI_SERVICES **,
                                 const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  auto *Wait =
      reinterpret_cast<ConsumerWait *>(const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(Descriptor));
  return Wait->Run->Notified(*Wait, Ppi);
}

std::string BootRun::DispatchText() const {
  const std::vector<kov::host::DispatchRecord> &Records = Foundation->Dispatched();
  std::string Text = StringPrintf("Dispatch (%u pass%s over %zu volume%s)\n", Foundation->Passes(),
                                  Foundation->Passes() == 1 ? "" : "es", Emulator->Volumes().size(),
                                  Emulator->Volumes().size() == 1 ? "" : "s");
  Text += StringPrintf("  %2s  %4s  %-24s  %-36s  %-6s  %s\n", "#", "pass", "module", "file",
                       "runs", "status");
  for (const kov::host::DispatchRecord &Record : Records) {
    Text += StringPrintf(
        "  %2u  %4u  %-24s  %-36s  %-6s  %s\n", Record.Order, Record.Pass,
        Printable(Record.UiName.empty() ? "-" : Record.UiName).c_str(),
        GuidToString(Record.File).c_str(),
        Record.Kind == kov::host::DispatchKind::Image ? "image" : "native",
        (Record.Returned ? StatusName(Record.Status) : std::string("did not return")).c_str());
    const std::string Figures = Module->EntryFigures(Record.EntryPoint);
    if (!Figures.empty()) {
      Text.insert(Text.size() - 1, " (" + Figures + ")");
    }
  }
  for (const kov::host::UndispatchedFile &File : Foundation->Undispatched()) {
    Text += "  not dispatched: " + ModuleName(File.UiName, File.File) + " (" +
            GuidToString(File.File) + "): " + File.Reason + "\n";
  }
  return Text;
}

Json BootRun::DispatchJson() const {
  Json Modules = Json::array();
  for (const kov::host::DispatchRecord &Record : Foundation->Dispatched()) {
    Modules.push_back(
        {{"order", Record.Order},
         {"pass", Record.Pass},
         {"name", Record.UiName},
         {"file", GuidToString(Record.File)},
         {"fileHandle", Record.FileHandle},
         {"runs", Record.Kind == kov::host::DispatchKind::Image ? "image" : "native"},
         {"entryPoint", Record.EntryPoint},
         {"depex", Record.Depex},
         {"figures", Module->EntryFiguresJson(Record.EntryPoint)},
         {"status", Record.Returned ? Json(StatusName(Record.Status)) : Json(nullptr)}});
  }
  Json Left = Json::array();
  for (const kov::host::UndispatchedFile &File : Foundation->Undispatched()) {
    Left.push_back({{"name", File.UiName},
                    {"file", GuidToString(File.File)},
                    {"fileHandle", File.FileHandle},
                    {"reason", File.Reason}});
  }
  return {{"passes", Foundation->Passes()}, {"modules", Modules}, {"notDispatched", Left}};
}

// What the description says the board ID selects.
std::string BootRun::FamilyText() const {
  const FamilyDescription &Family = *Options.Family;
  std::string Text = "Board family (version " + std::to_string(Family.Version) + ", " +
                     std::to_string(Family.Skus.size()) +
                     (Family.Skus.size() == 1 ? " SKU" : " SKUs") + ")\n";
  Text += "  identification  " + IdentifyText(Family.Identify) + "\n";
  Text += "  board ID        " + std::to_string(Options.BoardId) + ", presented as raw value " +
          Hex(Family.Identify.PresentedRaw(Options.BoardId)) + "\n";
  const std::optional<size_t> Held = Family.SkuOfId(Options.BoardId);
  Text += "  expected SKU    " +
          (ExpectedSku ? Printable(Family.SkuLabel(*ExpectedSku)) + " (" +
                             (Held ? "its IDs hold " + std::to_string(Options.BoardId)
                                   : std::string("the fallback: no SKU holds the ID")) +
                             ")"
                       : std::string("none: no SKU holds the ID and there is no fallback, so "
                                     "nothing is stored")) +
          "\n";
  return Text;
}

Json BootRun::FamilyDocument() const {
  const FamilyDescription &Family = *Options.Family;
  return {{"version", Family.Version},
          {"identify", IdentifyJson(Family.Identify)},
          {"boardId", Options.BoardId},
          {"raw", Family.Identify.PresentedRaw(Options.BoardId)},
          {"expectedSku", ExpectedSku ? Json(*ExpectedSku) : Json(nullptr)},
          {"expectedSkuName", ExpectedSku ? Json(Family.SkuLabel(*ExpectedSku)) : Json(nullptr)},
          {"fallback", !Family.SkuOfId(Options.BoardId) && ExpectedSku.has_value()}};
}

std::string BootRun::Text() const {
  std::string Text = "kovdb boot " + Printable(Board.Path) + "\n";
  if (!Board.Description.empty()) {
    Text += "  " + Printable(Board.Description) + "\n";
  }
  if (Options.Family != nullptr) {
    Text += "\n" + FamilyText();
  }
  Text += "\nModule\n";
  for (const std::string &Line : Module->Describe()) {
    Text += "  " + Line + "\n";
  }
  Text += StringPrintf(
      "Platform\n  temporary RAM %s bytes at %s; TSC %llu Hz; PM timer at port 0x508\n",
      Hex(Emulator->TempRamSize()).c_str(), Hex(TempBefore ? TempBefore : HobBase, 8).c_str(),
      static_cast<unsigned long long>(Emulator->Clock().TscHz));
  Text += "\n" + DispatchText();
  Text += "\nEntry point: " + (EntryDone ? StatusName(EntryStatus) : std::string("not run")) + "\n";

  Text += "\nBoard module\n";
  if (!Options.HostBoard) {
    Text += "  " + std::string(BOARD_LOADER_UI_NAME) + " (file " + GuidToString(BoardModuleName) +
            "), dispatched from its volume: " +
            (BoardModuleStatus ? StatusName(*BoardModuleStatus) : std::string("not run")) + "\n";
  } else {
    Text += "  played by kovdb from the host (--host-board)\n";
  }
  for (const BoardIdentity &Identity : Identities) {
    Text += "  identification HOB: " + IdentityText(Identity) + "\n";
  }
  if (LocateStatus == EFI_SUCCESS) {
    Text += "  database PPI at " + Hex(PpiBefore, 8) + "\n";
  }
  Text += StringPrintf(
      "  CreateSku(value %s, GUID %s, name %s)%s: %s\n", Hex(Board.SkuValue, 8).c_str(),
      Board.SkuGuid ? GuidToString(*Board.SkuGuid).c_str() : "null",
      Board.SkuName ? ("\"" + Printable(*Board.SkuName) + "\"").c_str() : "null",
      Options.HostBoard ? "" : " by the module", StatusName(CreateSkuStatus).c_str());
  if (SkuBefore.Done) {
    Text += "  GetSkuInfo: " + SkuText(SkuBefore) + "\n";
  }
  Text += StringPrintf("  %3s  %-16s  %-36s  %6s  %-22s  %s\n", "#", "label", "GUID", "size",
                       "AddData", "bytes");
  for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
    const BoardBlob &Blob = Board.Blobs[Index];
    Text += StringPrintf(
        "  %3zu  %-16s  %-36s  %6zu  %-22s  %s\n", Index, Printable(Blob.Label).c_str(),
        GuidToString(Blob.Guid).c_str(), Blob.Bytes.size(),
        Blobs[Index].Added ? StatusName(Blobs[Index].AddStatus).c_str() : "not stored",
        HexPreview(Blob.Bytes.data(), Blob.Bytes.size(), 8).c_str());
  }
  Text += "\nConsumer (NotifyPpi on each blob GUID, then GetData: size probe, then read)\n";
  for (const std::unique_ptr<ConsumerWait> &Wait : Waits) {
    Text += "  " + Printable(Board.Blobs[Wait->FirstBlob].Label) + ": " + ConsumerText(*Wait);
    if (Wait->InsideAddData >= 0) {
      Text += StringPrintf(" (inside AddData of blob %d)", Wait->InsideAddData);
    } else if (Wait->Notified != 0) {
      Text += " (outside any AddData)";
    }
    Text += "\n";
  }

  Text += "\nMigration\n";
  if (!Options.Migrate) {
    Text += "  none (--migrate none)\n";
  } else if (!Migrated) {
    Text += "  not reached\n";
  } else {
    Text += "  temporary RAM " + Hex(TempBefore, 8) + " -> " + Hex(TempAfter, 8) + " (" +
            Signed(*Options.Migrate) + "): " + StatusName(MigrateStatus) + "\n";
    if (PpiAfter != 0) {
      Text += "  database PPI " + Hex(PpiBefore, 8) + " -> " + Hex(PpiAfter, 8) + "\n";
    }
    if (SkuAfter.Done) {
      Text += "  GetSkuInfo: " + SkuText(SkuAfter) + "\n";
    }
    for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
      const BlobRecord &Record = Blobs[Index];
      if (Record.CheckedAfterMove) {
        Text += StringPrintf(
            "  GetData %-16s %s, %u bytes, %s\n", Printable(Board.Blobs[Index].Label).c_str(),
            StatusName(Record.AfterMoveStatus).c_str(), Record.AfterMoveSize,
            Record.AfterMoveSame ? "same as stored" : "DIFFERENT from what was stored");
      }
    }
  }
  Text +=
      "\nEnd of PEI: " + (EndOfPeiDone ? StatusName(EndOfPeiStatus) : std::string("not reached")) +
      "\n";
  if (!FaultMessage.empty()) {
    Text += "\nThe boot stopped during " + Step + ": " + Printable(FaultMessage) + "\n";
  }

  ReportOptions Report;
  Report.HexDumps = Options.HexDumps;
  // The items are shown by label and field as the board description gives them.
  const std::optional<FamilyDescription> Single =
      Options.Family != nullptr ? std::nullopt : std::optional(FamilyOfBoard(Board));
  Text +=
      BootHobListText(List ? &*List : nullptr, DecodeError, Report, Options.SavePath,
                      HobList.size() + 32, Options.Family != nullptr ? Options.Family : &*Single);
  Text += BootChecksText(Checks, Verdict, Passed());
  return Text;
}

Json BootRun::Document() const {
  Json Result;
  Result["board"] = BoardJson(Board);
  if (Options.Family != nullptr) {
    Result["family"] = FamilyDocument();
  }
  Json IdentityDocuments = Json::array();
  for (const BoardIdentity &Identity : Identities) {
    IdentityDocuments.push_back(IdentityJson(Identity));
  }
  Result["identification"] = IdentityDocuments;
  Result["module"] = Module->Document();
  Result["boardModule"] =
      Options.HostBoard ? Json{{"playedBy", "host"}}
                        : Json{{"playedBy", "module"},
                               {"file", GuidToString(BoardModuleName)},
                               {"name", BOARD_LOADER_UI_NAME},
                               {"status", BoardModuleStatus ? Json(StatusName(*BoardModuleStatus))
                                                            : Json(nullptr)}};
  Result["platform"] = {{"tempRamBase", TempBefore ? TempBefore : HobBase},
                        {"tempRamSize", Emulator->TempRamSize()},
                        {"tscHz", Emulator->Clock().TscHz}};
  Result["dispatch"] = DispatchJson();
  Result["entry"] = EntryDone ? Json{{"status", StatusName(EntryStatus)}} : Json(nullptr);
  Json Sku = {{"createSku", StatusName(CreateSkuStatus)}};
  if (LocateStatus == EFI_SUCCESS) {
    Sku["ppi"] = PpiBefore;
  }
  if (SkuBefore.Done) {
    Sku["readBack"] = {{"status", StatusName(SkuBefore.Status)},
                       {"value", SkuBefore.Value},
                       {"guid", GuidToString(SkuBefore.Guid)},
                       {"name", Printable(SkuBefore.Name)},
                       {"same", SkuBefore.Same}};
  }
  Result["sku"] = Sku;
  Json BlobArray = Json::array();
  for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
    const BoardBlob &Blob = Board.Blobs[Index];
    const BlobRecord &Record = Blobs[Index];
    Json Entry = {{"index", Index},
                  {"label", Blob.Label},
                  {"guid", GuidToString(Blob.Guid)},
                  {"size", Blob.Bytes.size()},
                  {"source", Blob.Source},
                  {"addData", Record.Added ? Json(StatusName(Record.AddStatus)) : Json(nullptr)}};
    if (Record.CheckedAfterMove) {
      Entry["afterMigration"] = {{"status", StatusName(Record.AfterMoveStatus)},
                                 {"size", Record.AfterMoveSize},
                                 {"same", Record.AfterMoveSame}};
    }
    BlobArray.push_back(Entry);
  }
  Result["blobs"] = BlobArray;
  Json Consumer = Json::array();
  for (const std::unique_ptr<ConsumerWait> &Wait : Waits) {
    Consumer.push_back(
        {{"guid", GuidToString(Wait->Guid)},
         {"blob", Wait->FirstBlob},
         {"notified", Wait->Notified},
         {"expected", Wait->Expected},
         {"insideAddDataOf", Wait->InsideAddData < 0 ? Json(nullptr) : Json(Wait->InsideAddData)},
         {"ppiIsDatabase", Wait->PpiIsDatabase},
         {"probeStatus", StatusName(Wait->ProbeStatus)},
         {"probedSize", Wait->ProbedSize},
         {"readStatus", StatusName(Wait->ReadStatus)},
         {"readSize", Wait->ReadSize},
         {"same", Wait->Same}});
  }
  Result["consumer"] = Consumer;
  if (!Options.Migrate) {
    Result["migration"] = nullptr;
  } else {
    Json Migration = {{"distance", *Options.Migrate}, {"done", Migrated}};
    if (Migrated) {
      Migration["status"] = StatusName(MigrateStatus);
      Migration["tempRamBefore"] = TempBefore;
      Migration["tempRamAfter"] = TempAfter;
      Migration["ppiBefore"] = PpiBefore;
      Migration["ppiAfter"] = PpiAfter;
      if (SkuAfter.Done) {
        Migration["skuSame"] = SkuAfter.Same;
      }
    }
    Result["migration"] = Migration;
  }
  Result["endOfPei"] = EndOfPeiDone ? Json{{"status", StatusName(EndOfPeiStatus)}} : Json(nullptr);
  Result["fault"] =
      FaultMessage.empty() ? Json(nullptr) : Json{{"step", Step}, {"message", FaultMessage}};
  const std::optional<FamilyDescription> Single =
      Options.Family != nullptr ? std::nullopt : std::optional(FamilyOfBoard(Board));
  AddBootHobListJson(Result, List ? &*List : nullptr, DecodeError, ReaderStatus, Options.SavePath,
                     Options.Family != nullptr ? Options.Family : &*Single);
  AddBootChecksJson(Result, Checks, Verdict, Passed());
  return Result;
}

// The folder of the running executable, or "" when it cannot be told.
std::filesystem::path ExecutableFolder() {
  std::error_code Error;
  std::filesystem::path Self = std::filesystem::read_symlink("/proc/self/exe", Error);
  return Error ? std::filesystem::path() : Self.parent_path();
}

// The first of Candidates that exists, else the last one (named in the message that follows).
std::string FirstExisting(const std::vector<std::filesystem::path> &Candidates) {
  std::error_code Error;
  for (const std::filesystem::path &Candidate : Candidates) {
    if (!Candidate.empty() && std::filesystem::exists(Candidate, Error)) {
      return Candidate.lexically_normal().string();
    }
  }
  return Candidates.back().lexically_normal().string();
}

} // namespace

std::string DefaultImagePath() {
  // The executable lives in build/<preset>/cli/, the image in build/firmware/.
  std::filesystem::path Folder = ExecutableFolder();
  return FirstExisting(
      {Folder.empty() ? Folder : Folder / "../../firmware/KovConfigDatabase.fv",
       std::filesystem::path(KOV_SOURCE_DIR) / "build/firmware/KovConfigDatabase.fv"});
}

std::string DefaultBoardPath() {
  std::filesystem::path Folder = ExecutableFolder();
  return FirstExisting({Folder.empty() ? Folder : Folder / "../../../examples/default-board.json",
                        std::filesystem::path(KOV_SOURCE_DIR) / "examples/default-board.json"});
}

namespace {

int RunOne(const BootModuleMaker &Make, const BoardDescription &Board, const BootOptions &Options,
           std::ostream &Out, std::ostream &Err, BootSummary *Summary) {
  const auto Start = std::chrono::steady_clock::now();
  BootRun Run(Board, Options, Make);
  std::string Error;
  if (!Run.Prepare(&Error)) {
    if (Summary != nullptr) {
      Summary->Error = Error;
      Summary->ExitCode = 2;
      return 2;
    }
    Err << "kovdb boot: " << Error << "\n";
    return 2;
  }
  Run.Boot();
  Run.ReadBack();
  if (!Run.Save(&Error)) {
    Err << "kovdb boot: " << Error << "\n";
    return 2;
  }
  const int ExitCode = Run.Passed() ? 0 : 1;
  if (Summary != nullptr) {
    Run.Summarize(Summary);
    Summary->ExitCode = ExitCode;
    Summary->Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  } else if (Options.Json) {
    Out << Run.Document().dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  } else {
    Out << Run.Text();
  }
  return ExitCode;
}

} // namespace

int RunBoot(const BoardDescription &Board, const BootOptions &Options, std::ostream &Out,
            std::ostream &Err) {
  return RunOne(nullptr, Board, Options, Out, Err, nullptr);
}

int RunBootWith(const BootModuleMaker &Make, const BoardDescription &Board,
                const BootOptions &Options, std::ostream &Out, std::ostream &Err) {
  return RunOne(Make, Board, Options, Out, Err, nullptr);
}

int RunFamilyBoot(const FamilyDescription &Family, uint32_t BoardId, const BootOptions &Options,
                  std::ostream &Out, std::ostream &Err, BootSummary *Summary) {
  BootOptions FamilyOptions = Options;
  FamilyOptions.Family = &Family;
  FamilyOptions.BoardId = BoardId;
  if (Summary != nullptr) {
    Summary->Id = BoardId;
    Summary->ExpectedSku = Family.ChosenSku(BoardId);
  }
  return RunOne(nullptr, Family.BoardOfId(BoardId), FamilyOptions, Out, Err, Summary);
}

} // namespace kov::cli
