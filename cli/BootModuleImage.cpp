/*
 * Boots the module from a firmware volume on disk: the file is read whole and given to an image
 * runner, and the calls that follow are forwarded to that runner. Attach creates the runner, so it
 * has to succeed before Entry, the four operations, Describe or Document are used; they
 * dereference it without a check. Entry also keeps the figures of its own call, which both report
 * methods add once they exist. MakeImageModule only picks the path and tests that something is
 * there, so read and load problems surface in Attach.
 */
#include "cli/Boot.h"
#include "cli/BootModule.h"
#include "cli/InputFile.h"
#include "cli/TextFormat.h"
#include "host/ia32/ImageRunner.h"

#include <filesystem>

namespace kov::cli {

namespace {

// The real TE image, executed by the image runner: every call crosses into the guest with the
// PI convention, and the consumer's host callback is run natively by the runner's invoker.
class ImageModule : public BootModule {
public:
  explicit ImageModule(std::string Path) : Path(std::move(Path)) {}

  bool Attach(kov::host::PeiEmulator &Emulator, std::string *Error) override {
    std::vector<uint8_t> Volume;
    std::string Problem;
    if (!ReadInputFile(Path, InputKind::FirmwareImage, &Volume, &Problem)) {
      *Error = Printable(Path) + ": cannot read the firmware image: " + Problem;
      return false;
    }
    // Kept for the reports, since Volume is a local and ends with this method.
    VolumeSize = Volume.size();
    try {
      // The runner signals failure by throwing; the catch below turns that into false with a text,
      // as the interface asks.
      Runner = std::make_unique<kov::host::ImageRunner>(Emulator);
      Runner->LoadFirmwareVolume(Volume);
      Runner->InstallNotifyInvoker();
    } catch (const std::exception &Failure) {
      *Error = Printable(Path) + ": the image does not load: " + Printable(Failure.what());
      // Drops the half-prepared runner, so a failed Attach leaves none behind.
      Runner.reset();
      return false;
    }
    return true;
  }

  // The emulator argument is unused here because the runner was bound to it in Attach. The file
  // handle is passed as null, and the services pointer is the runner's guest one, not the
  // emulator's own as in the native module.
  EFI_STATUS Entry(kov::host::PeiEmulator &) override {
    EFI_STATUS Status = Runner->Entry(nullptr, Runner->GuestServicesPointer());
    // Taken before another call goes through the runner, so the figures are those of the entry
    // point.
    EntryFigures = Runner->LastCall();
    // Set for an error status too, but not when the call throws; the reports then leave the
    // figures out.
    EntryMeasured = true;
    return Status;
  }

  // The four operations pass their arguments on unchanged, This included, and return the runner's
  // status as it is. Nothing is checked at this level.
  EFI_STATUS CreateSku(CONFIG_DATABASE_PPI *This, UINT32 SkuValue, const EFI_GUID *SkuGuid,
                       const CHAR8 *SkuName) override {
    return Runner->CreateSku(This, SkuValue, SkuGuid, SkuName);
  }

  EFI_STATUS GetSkuInfo(CONFIG_DATABASE_PPI *This, UINT32 *SkuValue, EFI_GUID *SkuGuid,
                        CHAR8 *SkuName) override {
    return Runner->GetSkuInfo(This, SkuValue, SkuGuid, SkuName);
  }

  EFI_STATUS AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, const VOID *Buffer,
                     UINT32 Size) override {
    return Runner->AddData(This, Guid, Buffer, Size);
  }

  EFI_STATUS GetData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, VOID *Buffer,
                     UINT32 *Size) override {
    return Runner->GetData(This, Guid, Buffer, Size);
  }

  std::vector<std::string> Describe() const override {
    std::vector<std::string> Lines;
    Lines.push_back("image      " + Printable(Path) + " (firmware volume of " +
                    std::to_string(VolumeSize) + " bytes)");
    Lines.push_back("TE image   " + std::to_string(Runner->ImageSize()) + " bytes at " +
                    Hex(Runner->ImageAddress(), 8) + ", entry point " +
                    Hex(Runner->EntryPoint(), 8));
    std::string Place = "volume at " + Hex(Runner->VolumeBase(), 8);
    // The build address is printed separately only when the volume lies elsewhere; otherwise one
    // address says both.
    Place += Runner->AtFlashAddress()
                 ? ", the flash address it was built for: executes in place as built"
                 : " (built for " + Hex(Runner->FlashBase(), 8) +
                       ", which this host cannot give: rebased to execute in place here)";
    Lines.push_back(Place);
    if (EntryMeasured) {
      Lines.push_back("entry point: " + std::to_string(EntryFigures.Instructions) +
                      " instructions (" + std::to_string(EntryFigures.InstructionsInterruptsOff) +
                      " with interrupts off), " + std::to_string(EntryFigures.StackBytes) +
                      " bytes of stack");
    }
    return Lines;
  }

  nlohmann::json Document() const override {
    // Addresses are plain numbers here, where Describe prints them in hex. The path goes in
    // unescaped, since the JSON writer does the quoting.
    nlohmann::json Result = {{"kind", "image"},
                             {"path", Path},
                             {"volumeSize", VolumeSize},
                             {"volumeBase", Runner->VolumeBase()},
                             {"flashBase", Runner->FlashBase()},
                             {"atFlashAddress", Runner->AtFlashAddress()},
                             {"imageAddress", Runner->ImageAddress()},
                             {"imageSize", Runner->ImageSize()},
                             {"entryPoint", Runner->EntryPoint()}};
    if (EntryMeasured) {
      Result["entryFigures"] = {
          {"instructions", EntryFigures.Instructions},
          {"instructionsInterruptsOff", EntryFigures.InstructionsInterruptsOff},
          {"stackBytes", EntryFigures.StackBytes}};
    }
    return Result;
  }

private:
  std::string Path;
  uintmax_t VolumeSize = 0;
  // Empty until Attach has succeeded.
  std::unique_ptr<kov::host::ImageRunner> Runner;
  kov::host::GuestCallFigures EntryFigures;
  bool EntryMeasured = false;
};

} // namespace

std::unique_ptr<BootModule> MakeImageModule(const std::string &Path, std::string *Error) {
  std::string Volume = Path.empty() ? DefaultImagePath() : Path;
  std::error_code Ignored;
  // The error_code overload does not throw; a path that cannot be queried counts as absent. The
  // hint about building or --image is added only when the caller gave no path.
  if (!std::filesystem::exists(Volume, Ignored)) {
    *Error = "no firmware volume at " + Printable(Volume) +
             (Path.empty() ? ": build it with 'make firmware', or give --image FILE (--native "
                             "boots the native build)"
                           : "");
    return nullptr;
  }
  // Existence is all that was tested: a directory gets this far and is refused when Attach reads
  // it.
  return std::make_unique<ImageModule>(Volume);
}

} // namespace kov::cli
