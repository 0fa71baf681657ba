// The PEI dispatcher of the emulator: runs the PEIMs of the emulator's firmware volumes as a
// PEI Foundation does.
//
// Each pass visits the volumes in the order they were added and, in each, the PEIM files
// (type 0x06): first those the volume's PEI apriori file (a freeform file named
// 1B45CC0A-156A-428A-AF62-49864DA0E6E6 whose raw section is a list of file names) lists, in
// that order, then the others in volume order. Listed files are not dispatched unconditionally:
// their dependency expressions must hold like any other's. A file not yet dispatched whose
// dependency expression holds against the PPIs installed at that moment is dispatched at once, so
// files later in the same pass see what it installed. Passes repeat while one of them dispatched
// something. A file is dispatched at most once, whatever its entry point returns.
//
// Dependency expressions: a PEIM without a PEI depex section is taken as TRUE (dispatched in
// the first pass, in volume order). A malformed expression (host/image/DepexFormat.h) never holds:
// its file is never dispatched and the reason is kept.
//
// How a file runs: a file whose GUID was registered as a native module calls that function;
// otherwise its TE section runs through the image caller (the image runner), which must find
// it rebased for where it lies. Each entry point gets its own FileHandle (the address of its
// FFS file header) and the services pointer that lies below the IDT. Native modules and images
// are not mixed in one boot: with an image runner, that pointer names the guest's table.
#ifndef KOV_HOST_PEI_DISPATCHER_H
#define KOV_HOST_PEI_DISPATCHER_H

#include "host/pei/PeiEmulator.h"

#include <functional>
#include <string>
#include <vector>

namespace kov::host {

enum class DispatchKind { Native, Image };

// One dispatched file.
struct DispatchRecord {
  unsigned Order = 0; // 0 for the first file dispatched
  unsigned Pass = 0;  // 1 for the first pass
  EFI_GUID File = {};
  std::string UiName; // empty when the file has no user-interface section
  UINT32 FileHandle = 0;
  DispatchKind Kind = DispatchKind::Image;
  UINT32 EntryPoint = 0;          // of the image; the native function's address for a native module
  EFI_STATUS Status = EFI_SUCCESS; // what the entry point returned
  bool Returned = false;           // false when the entry point ended in a fault (an exception)
  std::string Depex; // the expression as text; "(none)" without a depex section
};

// A PEIM file that was not dispatched, and why.
struct UndispatchedFile {
  EFI_GUID File;
  std::string UiName;
  UINT32 FileHandle;
  std::string Reason;
};

class Dispatcher {
public:
  using ImageCaller = std::function<EFI_STATUS(UINT32 EntryPoint, EFI_PEI_FILE_HANDLE FileHandle,
                                               const EFI_PEI_SERVICES **PeiServices)>;

  explicit Dispatcher(PeiEmulator &Emulator);

  // The entry function of the native module whose FFS file is named File (a later
  // registration of the same GUID replaces the earlier one).
  void RegisterNative(const EFI_GUID &File, EFI_PEIM_ENTRY_POINT Entry);
  // How TE images are run (e.g. ImageRunner::CallEntry); without one, images are not run.
  void SetImageCaller(ImageCaller Caller);

  // Gives the emulator a volume so that its TE images execute in place: at the base the
  // volume's first TE image was rebased for, when the host can give it, else anywhere with
  // every TE image rebased to where it then lies (a TE section that does not parse is left
  // alone; its file is never run). Statuses as PeiEmulator::AddVolume.
  EFI_STATUS AddVolume(const std::vector<UINT8> &Volume, EFI_PEI_FV_HANDLE *Handle,
                       std::string &Error);

  // Runs passes until one dispatches nothing. May be called again (after more volumes or
  // PPIs appeared): files dispatched before are not run again. An exception of an entry point
  // (a guest fault) propagates after its record is kept (Returned false).
  void Dispatch();

  const std::vector<DispatchRecord> &Dispatched() const;
  // The PEIM files of every volume not dispatched, in volume order, with the reason: a
  // malformed expression (said first), no way to run the file, or an expression that does not
  // hold against the PPIs installed now (with its text).
  std::vector<UndispatchedFile> Undispatched() const;
  unsigned Passes() const; // passes run so far

private:
  struct Native {
    EFI_GUID File;
    EFI_PEIM_ENTRY_POINT Entry;
  };
  // What the dispatcher knows of one PEIM file.
  struct Candidate {
    const StoredFile *File;
    bool Done;
    std::string Reason; // why it cannot run (set once known)
  };

  bool Runnable(Candidate &File, std::string &Why) const;
  bool DepexHolds(const StoredFile &File, std::string &Why) const;
  void Run(Candidate &File, unsigned Pass);
  void Refresh();

  PeiEmulator &Emulator;
  std::vector<Native> Natives;
  ImageCaller Images;
  std::vector<Candidate> Files;
  size_t VolumesSeen = 0;
  std::vector<DispatchRecord> Records;
  unsigned PassCount = 0;
};

} // namespace kov::host

#endif
