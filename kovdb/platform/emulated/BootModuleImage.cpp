#include "host/driver/ImageModuleDriver.h"
#include "kovdb/io/Io.h"
#include "kovdb/platform/emulated/Boot.h"
#include "kovdb/platform/emulated/BootModule.h"

#include <filesystem>
#include <map>

namespace kov::kovdb {

namespace {

// The real TE image, executed by the image runner: every call crosses into the guest with the
// PI convention, and the consumer's host callback is run natively by the runner's invoker.
class ImageModule : public BootModule {
public:
  explicit ImageModule(const std::string &Path)
      : BootModule(std::make_unique<kov::driver::ImageModuleDriver>(Path)), Path(Path) {
    std::error_code Ignored;
    VolumeSize = std::filesystem::file_size(Path, Ignored);
  }

  void PrepareDispatch(kov::host::Dispatcher &Dispatcher) override {
    Own->PrepareDispatch(Dispatcher);
    kov::host::ImageRunner *Runner = Image().Runner();
    Dispatcher.SetImageCaller([this, Runner](UINT32 EntryPoint, EFI_PEI_FILE_HANDLE FileHandle,
                                             const EFI_PEI_SERVICES **PeiServices) {
      const EFI_STATUS Status = Runner->CallEntry(EntryPoint, FileHandle, PeiServices);
      Figures[EntryPoint] = Runner->LastCall();
      if (EntryPoint == Runner->EntryPoint()) {
        DatabaseEntry = Runner->LastCall();
        EntryMeasured = true;
      }
      return Status;
    });
  }

  std::optional<kov::host::GuestCallFigures> EntryFigures(UINT32 EntryPoint) const override {
    const auto Found = Figures.find(EntryPoint);
    if (Found == Figures.end()) {
      return std::nullopt;
    }
    return Found->second;
  }

  ModuleResults Describe() const override {
    const kov::host::ImageRunner &Runner = *Image().Runner();
    ModuleResults Module;
    Module.Image = true;
    Module.Path = Path;
    Module.VolumeSize = VolumeSize;
    Module.VolumeBase = Runner.VolumeBase();
    Module.FlashBase = Runner.FlashBase();
    Module.AtFlashAddress = Runner.AtFlashAddress();
    Module.ImageAddress = Runner.ImageAddress();
    Module.ImageSize = Runner.ImageSize();
    Module.EntryPoint = Runner.EntryPoint();
    if (EntryMeasured) {
      Module.Entry = DatabaseEntry;
    }
    return Module;
  }

protected:
  std::string AttachError(const std::string &What) const override {
    return Printable(Path) + ": the image does not load: " + Printable(What);
  }

private:
  const kov::driver::ImageModuleDriver &Image() const {
    return static_cast<const kov::driver::ImageModuleDriver &>(*Own);
  }

  std::string Path;
  uintmax_t VolumeSize = 0;
  kov::host::GuestCallFigures DatabaseEntry;
  bool EntryMeasured = false;
  std::map<UINT32, kov::host::GuestCallFigures> Figures; // of each entry point dispatched
};

} // namespace

std::unique_ptr<BootModule> MakeImageModule(const std::string &Path, std::string &Error) {
  std::string Volume = Path.empty() ? DefaultImagePath() : Path;
  std::error_code Ignored;
  if (!std::filesystem::exists(Volume, Ignored)) {
    Error = "no firmware volume at " + Printable(Volume) +
            (Path.empty() ? ": build it with 'make firmware', or give --image FILE (--native "
                            "boots the native build)"
                          : "");
    return nullptr;
  }
  // Read once here through the one file reader, so that a directory, FIFO, device or oversized
  // file is refused by name before the runner opens it.
  std::vector<uint8_t> Bytes;
  std::string Problem;
  if (!ReadInputFile(Volume, InputKind::FirmwareImage, Bytes, Problem)) {
    Error = Printable(Volume) + ": cannot read the firmware image: " + Problem;
    return nullptr;
  }
  return std::make_unique<ImageModule>(Volume);
}

} // namespace kov::kovdb
