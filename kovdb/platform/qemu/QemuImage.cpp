#include "kovdb/platform/qemu/QemuImage.h"

#include "firmware/probe/PlatformProbe.h"
#include "firmware/probe/PmTimerShim.h"
#include "host/image/FfsFormat.h"
#include "host/support/Subprocess.h"
#include "kovdb/io/Io.h"
#include "kovdb/module/Insertion.h"
#include "kovdb/module/Module.h"
#include "kovdb/platform/PlatformBoot.h"
#include "kovdb/platform/qemu/QemuProcess.h"

namespace kov::kovdb {

namespace {

namespace fs = std::filesystem;

// The FAT disk holding the application: 2 MiB, the smallest size mkfs.fat and the firmware's
// FAT driver handle without a second thought.
constexpr const char *DISK_KIB = "2048";

bool WriteModule(const fs::path &Out, const std::vector<uint8_t> &File, std::string &Error) {
  std::string Problem;
  if (!WriteOutputFile(Out.string(), File, Problem)) {
    Error = Printable(Out.string()) + ": " + Problem;
    return false;
  }
  return true;
}

// A PEIM file of ours: depex, TE, optional RAW section, UI name; written to Out as well.
bool BuildModuleFile(const EFI_GUID &Name, const fs::path &TePath, const kov::image::Bytes &Depex,
                     const kov::image::Bytes *Raw, const std::string &UiName, const fs::path &Out,
                     kov::image::Bytes &File, std::string &Error) {
  kov::image::Bytes Te;
  std::string Problem;
  if (!kov::image::ReadFileBytes(TePath.string(), Te, Problem)) {
    Error = Problem;
    return false;
  }
  kov::image::PeimFileParts Parts;
  Parts.Depex = Depex;
  Parts.Te = Te;
  if (Raw != nullptr) {
    Parts.Raw = *Raw;
  }
  Parts.UiName = UiName;
  if (!kov::image::BuildPeimFile(Name, Parts, File, Problem)) {
    Error = Printable(Out.string()) + ": " + Problem;
    return false;
  }
  return WriteModule(Out, File, Error);
}

// The FAT disk with the application as the removable-media boot program.
bool BuildDisk(const QemuImageInputs &Inputs, const std::function<void()> &Waiting,
               std::string &Error) {
  const std::string Disk = (Inputs.Work / "disk.img").string();
  std::error_code Ignored;
  fs::remove(Inputs.Work / "disk.img", Ignored);
  const std::vector<std::vector<std::string>> Steps = {
      {"mkfs.fat", "-C", Disk, DISK_KIB},
      {"mmd", "-i", Disk, "::/EFI", "::/EFI/BOOT"},
      {"mcopy", "-i", Disk, (Inputs.Firmware / Inputs.Application).string(), Inputs.BootFile}};
  kov::support::ProgramOptions Logged;
  Logged.OutputFile = Inputs.Work / "disk.log";
  Logged.Waiting = [&](double) { Waiting(); };
  for (const std::vector<std::string> &Step : Steps) {
    const int Status = kov::support::RunProgram(Step, Logged).Status;
    if (Status != 0) {
      Error = Step[0] + " failed (exit " + std::to_string(Status) + ")" +
              (Status == 127 ? " (install dosfstools and mtools: scripts/install-deps.sh)" : "") +
              ":\n" + Tail(ReadText(Inputs.Work / "disk.log"), LOG_TAIL_LINES);
      return false;
    }
  }
  return true;
}

} // namespace

std::string DxeDriverFor(const std::vector<uint8_t> &Image) {
  std::vector<uint16_t> Machines;
  std::string Ignored;
  if (!kov::image::DxePhaseMachines(Image, Machines, Ignored) || Machines.size() != 1) {
    return std::string();
  }
  return Machines[0] == kov::image::IMAGE_FILE_MACHINE_I386  ? DRIVER_FFS
         : Machines[0] == kov::image::IMAGE_FILE_MACHINE_X64 ? DRIVER_X64_FFS
                                                             : std::string();
}

bool BuildQemuImage(const QemuImageInputs &Inputs, const std::function<void()> &Waiting,
                    std::string &Error) {
  const fs::path &Work = Inputs.Work;
  // Apriori order: the shim moves the timer before the database calibrates at its entry;
  // the probe registers its first End of PEI callback before the database registers its
  // own; the board needs the database.
  std::vector<kov::image::Bytes> Files(3);
  std::vector<std::string> Names = {(Work / "shim.ffs").string(), (Work / "probe.ffs").string(),
                                    (Inputs.Firmware / DATABASE_FFS).string()};
  // With the timer dead the shim only observes: it reports that port 0x508 reads a timer
  // that never moves, so the report shows the dead timer rather than assuming it. Keeping its
  // file also keeps the image's layout the same in both boots.
  kov::image::Bytes Mode = {Inputs.TimerLive ? PM_TIMER_SHIM_MOVE : PM_TIMER_SHIM_OBSERVE};
  if (Inputs.CmosByte) {
    Mode.push_back(Inputs.CmosByte->first);
    Mode.push_back(Inputs.CmosByte->second);
  }
  if (!BuildModuleFile(PM_TIMER_SHIM_FILE_GUID, Inputs.Firmware / SHIM_TE,
                       kov::image::PeiDepexTrue(), &Mode, "KovPmTimerShim", Names[0], Files[0],
                       Error)) {
    return false;
  }
  // The probe's RAW section: the GUID count, the blob count, the GUIDs.
  kov::image::Bytes Raw;
  const std::vector<EFI_GUID> &Guids = Inputs.ProbeGuids;
  for (uint32_t Count : {static_cast<uint32_t>(Guids.size()), Inputs.BlobCount}) {
    for (unsigned Byte = 0; Byte < 4; ++Byte) {
      Raw.push_back(static_cast<uint8_t>(Count >> (8 * Byte)));
    }
  }
  for (const EFI_GUID &Guid : Guids) {
    const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(&Guid);
    Raw.insert(Raw.end(), Bytes, Bytes + sizeof(EFI_GUID));
  }
  if (!BuildModuleFile(PLATFORM_PROBE_FILE_GUID, Inputs.Firmware / PROBE_TE,
                       kov::image::PeiDepexTrue(), &Raw, "KovPlatformProbe", Names[1], Files[1],
                       Error)) {
    return false;
  }
  std::string Problem;
  if (!ReadInputFile(Names[2], InputKind::FirmwareImage, Files[2], Problem)) {
    Error = Printable(Names[2]) + ": cannot read: " + Problem;
    return false;
  }
  if (Inputs.BoardModule != nullptr) {
    Names.push_back((Work / "board.ffs").string());
    Files.emplace_back();
    BoardModule Module;
    if (!MakeBoardModule(*Inputs.BoardModule, "build the firmware first: make firmware", Module,
                         Error) ||
        !WriteModule(Names.back(), Module.File, Error)) {
      return false;
    }
    Files.back() = std::move(Module.File);
  }
  // The tests' modules of other vendors go first: they run before anything of ours.
  for (size_t Index = 0; Index < Inputs.FirstModules.size(); ++Index) {
    const QemuTestModule &Module = Inputs.FirstModules[Index];
    const std::string Name = (Work / ("test-" + std::to_string(Index) + ".ffs")).string();
    kov::image::Bytes File;
    if (!BuildModuleFile(Module.Name, Inputs.Firmware / Module.Te, kov::image::PeiDepexTrue(),
                         Module.Raw.empty() ? nullptr : &Module.Raw, Module.UiName, Name, File,
                         Error)) {
      return false;
    }
    Files.insert(Files.begin() + static_cast<long>(Index), std::move(File));
    Names.insert(Names.begin() + static_cast<long>(Index), Name);
  }
  if (!Inputs.Driver.empty()) {
    Names.push_back((Inputs.Firmware / Inputs.Driver).string());
    Files.emplace_back();
    if (!ReadInputFile(Names.back(), InputKind::FirmwareImage, Files.back(), Problem)) {
      Error = Printable(Names.back()) + ": cannot read: " + Problem;
      return false;
    }
  }
  kov::image::InsertOptions Options;
  Options.Apriori = true;
  kov::image::Bytes Image;
  kov::image::InsertReport Report;
  if (!InsertModules(Inputs.CodeImage, Files, Names, Options, Image, Report, Problem)) {
    Error = Printable(Inputs.CodeImagePath) + ": our modules cannot be inserted: " + Problem;
    return false;
  }
  if (!WriteModule(Work / "image.fd", Image, Error)) {
    return false;
  }
  if (!Inputs.Application.empty() && !BuildDisk(Inputs, Waiting, Error)) {
    return false;
  }
  std::error_code Copy;
  fs::copy_file(Inputs.VarsImage, Work / "vars.fd", fs::copy_options::overwrite_existing, Copy);
  if (!Copy) {
    fs::permissions(Work / "vars.fd", fs::perms::owner_write, fs::perm_options::add, Copy);
  }
  if (Copy) {
    Error = Printable((Work / "vars.fd").string()) + ": " + Copy.message();
    return false;
  }
  return true;
}

} // namespace kov::kovdb
