#include "kovdb/platform/emulated/Boot.h"
#include "kovdb/platform/emulated/BootModule.h"
#include "kovdb/io/Io.h"
#include "host/driver/ImageModuleDriver.h"

#include <filesystem>

namespace kov::cli {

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

  std::string EntryFigures(UINT32 EntryPoint) const override {
    const auto Found = Figures.find(EntryPoint);
    if (Found == Figures.end()) {
      return {};
    }
    return std::to_string(Found->second.Instructions) + " instructions, " +
           std::to_string(Found->second.StackBytes) + " bytes of stack";
  }

  nlohmann::json EntryFiguresJson(UINT32 EntryPoint) const override {
    const auto Found = Figures.find(EntryPoint);
    if (Found == Figures.end()) {
      return nullptr;
    }
    return {{"instructions", Found->second.Instructions},
            {"instructionsInterruptsOff", Found->second.InstructionsInterruptsOff},
            {"stackBytes", Found->second.StackBytes}};
  }

  std::vector<std::string> Describe() const override {
    const kov::host::ImageRunner &Runner = *Image().Runner();
    std::vector<std::string> Lines;
    Lines.push_back("image      " + Printable(Path) + " (firmware volume of " +
                    std::to_string(VolumeSize) + " bytes)");
    Lines.push_back("TE image   " + std::to_string(Runner.ImageSize()) + " bytes at " +
                    Hex(Runner.ImageAddress(), 8) + ", entry point " + Hex(Runner.EntryPoint(), 8));
    std::string Place = "volume at " + Hex(Runner.VolumeBase(), 8);
    Place += Runner.AtFlashAddress()
                 ? ", the flash address it was built for: executes in place as built"
                 : " (built for " + Hex(Runner.FlashBase(), 8) +
                       ", which this host cannot give: rebased to execute in place here)";
    Lines.push_back(Place);
    if (EntryMeasured) {
      Lines.push_back("entry point: " + std::to_string(DatabaseEntry.Instructions) +
                      " instructions (" + std::to_string(DatabaseEntry.InstructionsInterruptsOff) +
                      " with interrupts off), " + std::to_string(DatabaseEntry.StackBytes) +
                      " bytes of stack");
    }
    return Lines;
  }

  nlohmann::json Document() const override {
    const kov::host::ImageRunner &Runner = *Image().Runner();
    nlohmann::json Result = {{"kind", "image"},
                             {"path", Path},
                             {"volumeSize", VolumeSize},
                             {"volumeBase", Runner.VolumeBase()},
                             {"flashBase", Runner.FlashBase()},
                             {"atFlashAddress", Runner.AtFlashAddress()},
                             {"imageAddress", Runner.ImageAddress()},
                             {"imageSize", Runner.ImageSize()},
                             {"entryPoint", Runner.EntryPoint()}};
    if (EntryMeasured) {
      Result["entryFigures"] = {
          {"instructions", DatabaseEntry.Instructions},
          {"instructionsInterruptsOff", DatabaseEntry.InstructionsInterruptsOff},
          {"stackBytes", DatabaseEntry.StackBytes}};
    }
    return Result;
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

std::unique_ptr<BootModule> MakeImageModule(const std::string &Path, std::string *Error) {
  std::string Volume = Path.empty() ? DefaultImagePath() : Path;
  std::error_code Ignored;
  if (!std::filesystem::exists(Volume, Ignored)) {
    *Error = "no firmware volume at " + Printable(Volume) +
             (Path.empty() ? ": build it with 'make firmware', or give --image FILE (--native "
                             "boots the native build)"
                           : "");
    return nullptr;
  }
  // Read once here through the one file reader, so that a directory, FIFO, device or oversized
  // file is refused by name before the runner opens it.
  std::vector<uint8_t> Bytes;
  std::string Problem;
  if (!ReadInputFile(Volume, InputKind::FirmwareImage, &Bytes, &Problem)) {
    *Error = Printable(Volume) + ": cannot read the firmware image: " + Problem;
    return nullptr;
  }
  return std::make_unique<ImageModule>(Volume);
}

} // namespace kov::cli
