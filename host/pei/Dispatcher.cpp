#include "host/pei/Dispatcher.h"

#include "host/image/DepexFormat.h"
#include "host/image/FvFormat.h"

#include <cstring>

namespace kov::host {
namespace {

// Emulated addresses are addresses of this process, so a 32-bit value becomes a usable pointer by
// a cast alone.
template <typename T>
T *PointerTo(UINT32 Address) {
  return reinterpret_cast<T *>(static_cast<UINTN>(Address));
}

const StoredFile::LeafSection *FindSection(const StoredFile &File, UINT8 Type) {
  for (const StoredFile::LeafSection &Section : File.Sections) {
    if (Section.Type == Type) {
      return &Section;
    }
  }
  return nullptr;
}

image::Bytes SectionBytes(const StoredFile::LeafSection &Section) {
  const UINT8 *Data = PointerTo<const UINT8>(Section.Data);
  return image::Bytes(Data, Data + Section.Size);
}

std::string UiNameOf(const StoredFile &File) {
  const StoredFile::LeafSection *Ui = FindSection(File, image::EFI_SECTION_USER_INTERFACE);
  std::string Name;
  if (Ui == nullptr || !image::DecodeUserInterfaceString(SectionBytes(*Ui), Name)) {
    return {};
  }
  return Name;
}

std::string DepexTextOf(const StoredFile &File) {
  const StoredFile::LeafSection *Depex = FindSection(File, image::EFI_SECTION_PEI_DEPEX);
  if (Depex == nullptr) {
    return "(none)";
  }
  image::Depex Program;
  std::string Error;
  if (!image::DecodeDepex(SectionBytes(*Depex), Program, Error)) {
    return "(malformed)";
  }
  return image::DepexToString(Program);
}

} // namespace

Dispatcher::Dispatcher(PeiEmulator &Owner) : Emulator(Owner) {}

// Replacing in place keeps each GUID at most once in Natives, so Runnable, which stops at the
// first match, and Run, which takes the last, agree on the entry.
void Dispatcher::RegisterNative(const EFI_GUID &File, EFI_PEIM_ENTRY_POINT Entry) {
  for (Native &Known : Natives) {
    if (image::GuidEqual(Known.File, File)) {
      Known.Entry = Entry;
      return;
    }
  }
  Natives.push_back({File, Entry});
}

void Dispatcher::SetImageCaller(ImageCaller Caller) {
  Images = std::move(Caller);
}

EFI_STATUS Dispatcher::AddVolume(const std::vector<UINT8> &Volume, EFI_PEI_FV_HANDLE *Handle,
                                 std::string &Error) {
  image::FirmwareVolume Parsed;
  if (!image::ParseFv(Volume, Parsed, Error)) {
    return EFI_VOLUME_CORRUPTED;
  }
  std::vector<EFI_GUID> Images;
  UINT32 Preferred = 0;
  for (const image::FvFileEntry &Entry : Parsed.Files) {
    if (Entry.File.FindSection(image::EFI_SECTION_TE) == nullptr) {
      continue;
    }
    // A TE image that does not parse is left as it is: its file is reported, never run.
    image::TeLocation Location;
    std::string Ignored;
    if (!image::FindTeInFv(Volume, Entry.File.Name, Location, Ignored)) {
      continue;
    }
    if (Images.empty()) {
      const UINT32 Base = image::RebasedFvBase(Location);
      Preferred = (Base % support::HOST_PAGE_SIZE) == 0 ? Base : 0;
    }
    Images.push_back(Entry.File.Name);
  }
  return Emulator.AddVolume(
      Volume, Preferred,
      [Images](std::vector<UINT8> &Bytes, UINT32 Base, std::string &Why) {
        for (const EFI_GUID &Name : Images) {
          if (!image::RebaseTeInFv(Bytes, Base, Name, Why)) {
            return false;
          }
        }
        return true;
      },
      Handle, Error);
}

// The PEIMs of each new volume join the list: first those its apriori file names, in that
// order (each once; names of no PEIM of the volume are passed over, as is a last name cut
// short), then the others in volume order.
void Dispatcher::Refresh() {
  const std::vector<InstalledVolume> Volumes = Emulator.Volumes();
  for (; VolumesSeen < Volumes.size(); VolumesSeen++) {
    EFI_PEI_FV_HANDLE Handle = PointerTo<VOID>(Volumes[VolumesSeen].Base);
    const std::vector<StoredFile> &Stored = Emulator.VolumeFiles().Files(Handle);
    std::vector<const StoredFile *> Peims;
    const StoredFile::LeafSection *Apriori = nullptr;
    for (const StoredFile &File : Stored) {
      if (File.Type == image::EFI_FV_FILETYPE_PEIM) {
        Peims.push_back(&File);
      } else if (File.Type == image::EFI_FV_FILETYPE_FREEFORM && Apriori == nullptr &&
                 image::GuidEqual(File.Name, image::PEI_APRIORI_FILE_GUID)) {
        Apriori = FindSection(File, image::EFI_SECTION_RAW);
      }
    }
    std::vector<const StoredFile *> Ordered;
    for (UINT32 Offset = 0; Apriori != nullptr && Apriori->Size - Offset >= sizeof(EFI_GUID);
         Offset += sizeof(EFI_GUID)) {
      EFI_GUID Name;
      std::memcpy(&Name, PointerTo<const UINT8>(Apriori->Data + Offset), sizeof(Name));
      for (const StoredFile *&File : Peims) {
        if (File != nullptr && image::GuidEqual(File->Name, Name)) {
          Ordered.push_back(File);
          File = nullptr;
        }
      }
    }
    for (const StoredFile *File : Peims) {
      if (File != nullptr) {
        Ordered.push_back(File);
      }
    }
    for (const StoredFile *File : Ordered) {
      Files.push_back({File, false, {}});
    }
  }
}

bool Dispatcher::DepexHolds(const StoredFile &File, std::string &Why) const {
  const StoredFile::LeafSection *Depex = FindSection(File, image::EFI_SECTION_PEI_DEPEX);
  if (Depex == nullptr) {
    return true;
  }
  const image::DepexResult Result = image::EvaluateDepex(
      PointerTo<const UINT8>(Depex->Data), Depex->Size, [this](const EFI_GUID &Guid) {
        for (const InstalledPpi &Record : Emulator.Ppis()) {
          if (std::memcmp(Record.Descriptor->Guid, &Guid, sizeof(EFI_GUID)) == 0) {
            return true;
          }
        }
        return false;
      });
  if (!Result.WellFormed) {
    Why = "malformed dependency expression: " + Result.Error;
  } else if (!Result.Holds) {
    Why = "dependency expression never held: " + DepexTextOf(File);
  }
  return Result.WellFormed && Result.Holds;
}

// Whether the file has a way to run (a native registration, or a TE image rebased for where
// it lies and a caller for images); Why says why not.
bool Dispatcher::Runnable(Candidate &File, std::string &Why) const {
  for (const Native &Known : Natives) {
    if (image::GuidEqual(Known.File, File.File->Name)) {
      return true;
    }
  }
  const StoredFile::LeafSection *Te = FindSection(*File.File, image::EFI_SECTION_TE);
  if (Te == nullptr) {
    Why = "no native module registered for it and no TE image in it";
    return false;
  }
  if (!Images) {
    Why = "a TE image, and no image runner to run it";
    return false;
  }
  image::TeImage Header;
  std::string Error;
  if (!image::ParseTe(PointerTo<const UINT8>(Te->Data), Te->Size, Header, Error)) {
    Why = "its TE image does not parse: " + Error;
    return false;
  }
  if (Header.LoadBase(Te->Data) != static_cast<UINT32>(Header.ImageBase)) {
    Why = "its TE image is not rebased for where it lies";
    return false;
  }
  return true;
}

void Dispatcher::Run(Candidate &File, unsigned Pass) {
  const StoredFile &Stored = *File.File;
  File.Done = true;
  DispatchRecord Record;
  Record.Order = static_cast<unsigned>(Records.size());
  Record.Pass = Pass;
  Record.File = Stored.Name;
  Record.UiName = UiNameOf(Stored);
  Record.FileHandle = Stored.Header;
  Record.Depex = DepexTextOf(Stored);
  EFI_PEIM_ENTRY_POINT NativeEntry = nullptr;
  for (const Native &Known : Natives) {
    if (image::GuidEqual(Known.File, Stored.Name)) {
      NativeEntry = Known.Entry;
    }
  }
  if (NativeEntry != nullptr) {
    Record.Kind = DispatchKind::Native;
    Record.EntryPoint = static_cast<UINT32>(reinterpret_cast<UINTN>(NativeEntry));
  } else {
    const StoredFile::LeafSection *Te = FindSection(Stored, image::EFI_SECTION_TE);
    image::TeImage Header;
    std::string Error;
    image::ParseTe(PointerTo<const UINT8>(Te->Data), Te->Size, Header, Error);
    Record.EntryPoint = Header.EntryAddress(Te->Data);
  }
  Records.push_back(Record);
  const size_t Index = Records.size() - 1;
  EFI_PEI_FILE_HANDLE Handle = PointerTo<VOID>(Stored.Header);
  const EFI_PEI_SERVICES **Services = Emulator.ServicesPointer();
  const EFI_STATUS Status = NativeEntry != nullptr
                                ? NativeEntry(Handle, Services)
                                : Images(Records[Index].EntryPoint, Handle, Services);
  Records[Index].Status = Status;
  Records[Index].Returned = true;
}

// Ends because every pass but the last marks at least one file done. If A needs a PPI that B
// installs and A comes first, pass 1 runs B, pass 2 runs A and pass 3 finds nothing, so PassCount
// grows by 3.
void Dispatcher::Dispatch() {
  for (;;) {
    Refresh();
    const unsigned Pass = ++PassCount;
    bool Progress = false;
    // Read by index: a volume added by an entry point is picked up in the next pass.
    for (size_t Index = 0; Index < Files.size(); Index++) {
      Candidate &File = Files[Index];
      if (File.Done || !File.Reason.empty()) {
        continue;
      }
      // A malformed expression is the first thing said of a file; then whether it can run.
      std::string Why;
      const bool Holds = DepexHolds(*File.File, Why);
      // A starts-with test on the text DepexHolds writes; the two wordings must change together,
      // or a malformed file would be treated as one still waiting.
      if (!Holds && Why.rfind("malformed", 0) == 0) {
        File.Reason = Why;
        continue;
      }
      // Checked even while the expression is false, so a file that cannot run gets that reason,
      // which overwrites the dependency text in Why.
      if (!Runnable(File, Why)) {
        File.Reason = Why;
        continue;
      }
      // Reason stays empty here, which is what lets the next pass try the file again.
      if (!Holds) {
        continue;
      }
      Run(File, Pass);
      Progress = true;
    }
    if (!Progress) {
      return;
    }
  }
}

const std::vector<DispatchRecord> &Dispatcher::Dispatched() const {
  return Records;
}

std::vector<UndispatchedFile> Dispatcher::Undispatched() const {
  std::vector<UndispatchedFile> List;
  for (const Candidate &File : Files) {
    if (File.Done) {
      continue;
    }
    std::string Reason = File.Reason;
    if (Reason.empty()) {
      // Only the text matters here. It stays empty when the expression holds by now, for instance
      // because a PPI was installed after the last pass.
      DepexHolds(*File.File, Reason);
      if (Reason.empty()) {
        Reason = "dependency expression holds now, but did not while the dispatch ran";
      }
    }
    List.push_back({File.File->Name, UiNameOf(*File.File), File.File->Header, Reason});
  }
  return List;
}

unsigned Dispatcher::Passes() const {
  return PassCount;
}

} // namespace kov::host
