// Inserting FFS files into the volumes of a firmware image, with the PEI apriori file.
#include "host/volume/Insert.h"
#include "host/volume/RunAddress.h"
#include "host/volume/VolumeBuild.h"
#include "host/volume/VolumeBytes.h"
#include "host/volume/VolumeInternal.h"

#include <cstring>

namespace kov::image {

using namespace detail;
using namespace volume;

namespace {

// How messages name the Index-th file to insert: its name in Options.FileNames, else
// "FFS file #N" (N = Index + 1).
std::string FileLabel(const InsertOptions &Options, size_t Index) {
  return Index < Options.FileNames.size() ? Options.FileNames[Index]
                                          : "FFS file #" + std::to_string(Index + 1);
}

// Writes Data at Offset of the volume at Volume (bytes), filling the gap from GapStart with a
// pad file; the caller has checked that the gap is 0 or at least a pad file's header.
void PlaceWithPad(uint8_t *Volume, uint32_t GapStart, uint32_t Offset, const Bytes &Data,
                  uint8_t Erase) {
  if (Offset > GapStart) {
    const Bytes Pad = BuildPadFile(Offset - GapStart, Erase);
    std::memcpy(Volume + GapStart, Pad.data(), Pad.size());
  }
  std::memcpy(Volume + Offset, Data.data(), Data.size());
}

// Places files in one volume; the caller refits the layers above it.
class Inserter {
public:
  Inserter(Node &Target, bool Apriori, VolumeInsertion &Report)
      : Target(Target), Apriori(Apriori), Report(Report) {}

  bool Run(std::vector<Candidate> &Files, std::string &Error) {
    uint8_t *Volume = Target.Buffer->data() + Target.Offset;
    VolumeView &View = Target.Volume;
    const std::string &Label = Report.Volume;
    for (uint32_t I = View.FreeOffset; I < View.Length; ++I) {
      if (Volume[I] != View.Erase) {
        Error = Label + ": free space at " + Hex(I) + " holds a non-erase byte";
        return false;
      }
    }
    TakeTrailingPads();
    uint32_t Free = View.FreeOffset;
    if (Apriori && !GrowApriori(Files, Free, Error)) {
      return false;
    }
    for (Candidate &C : Files) {
      if (!Place(C, Free, Error)) {
        return false;
      }
    }
    Report.FreeAfter = View.Length - (Free < View.Length ? Free : View.Length);
    return true;
  }

private:
  // Pad files after the volume's last other file hold nothing and nothing follows them: they
  // become free space, where the files go (and where the apriori file grows when it is the
  // last file), and leave the view.
  void TakeTrailingPads() {
    VolumeView &View = Target.Volume;
    size_t Count = View.Files.size();
    while (Count > 0 && View.Files[Count - 1].Type == EFI_FV_FILETYPE_FFS_PAD) {
      --Count;
    }
    if (Count == View.Files.size()) {
      return;
    }
    const uint32_t Start = View.Files[Count].Offset;
    uint8_t *Volume = Target.Buffer->data() + Target.Offset;
    std::memset(Volume + Start, View.Erase, View.FreeOffset - Start);
    TrailingPads = View.FreeOffset - Start;
    Report.PadTaken += TrailingPads;
    View.Files.resize(Count);
    View.FreeOffset = Start;
  }

  // Finds the first offset at or after Free where C fits with its alignments, leaving either no
  // gap or room for a pad file.
  bool FindPlace(uint32_t Free, uint32_t Size, uint32_t HeaderSize, uint32_t DataAlign,
                 const Candidate *C, uint32_t &Offset) {
    const VolumeView &View = Target.Volume;
    const uint32_t Start = Align8(Free);
    for (uint64_t At = Start; At + Size <= View.Length; At += 8) {
      const uint64_t Gap = At - Start;
      if (Gap != 0 && Gap < FFS_FILE_HEADER_SIZE) {
        continue;
      }
      if ((At + HeaderSize) % DataAlign != 0) {
        continue;
      }
      bool Aligned = true;
      for (size_t T = 0; C != nullptr && T < C->TeSections.size() && Aligned; ++T) {
        const SectionView &Section = C->Sections[C->TeSections[T]];
        const uint32_t Base =
            C->Te[T].LoadBase(static_cast<uint32_t>(Report.RunAddress + At + Section.BodyOffset()));
        // Files move in steps of 8 bytes: a base that is not 8-byte aligned keeps its low bits
        // wherever the file goes, and has all the alignment it can get.
        Aligned = (Base & 7) != 0 || Base % C->TeAlignment == 0;
      }
      if (Aligned) {
        Offset = static_cast<uint32_t>(At);
        return true;
      }
    }
    return false;
  }

  bool Place(Candidate &C, uint32_t &Free, std::string &Error) {
    const VolumeView &View = Target.Volume;
    uint8_t *Volume = Target.Buffer->data() + Target.Offset;
    uint32_t Offset = 0;
    if (!FindPlace(Free, C.View.Size, C.View.HeaderSize, DataAlignment(C.View.Attributes), &C,
                   Offset)) {
      Error = "no room: " + Report.Volume + " has " +
              Hex(View.Length - (Free < View.Length ? Free : View.Length)) + " bytes free from " +
              Hex(Free) + " (volume length " + Hex(View.Length) +
              (TrailingPads != 0 ? ", the " + Hex(TrailingPads) +
                                       " bytes of the pad files that ended it included"
                                 : "") +
              "), file " +
              GuidToString(C.View.Name) + " needs " + Hex(C.View.Size) +
              " bytes with its alignment";
      return false;
    }
    InsertedFile Placed;
    Placed.Input = C.Input;
    Placed.Name = C.View.Name;
    Placed.Offset = Offset;
    Placed.Size = C.View.Size;
    Bytes Data = C.Data;
    for (size_t T = 0; T < C.TeSections.size(); ++T) {
      const SectionView &Section = C.Sections[C.TeSections[T]];
      const uint32_t Address = Report.RunAddress + Offset + Section.BodyOffset();
      Bytes Te(Data.begin() + Section.BodyOffset(), Data.begin() + Section.End());
      std::string Reason;
      if (!RebaseTe(Te, Address, Reason)) {
        Error = "file " + GuidToString(C.View.Name) + ": TE section at " + Hex(Section.Offset) +
                ": " + Reason;
        return false;
      }
      std::memcpy(&Data[Section.BodyOffset()], Te.data(), Te.size());
      Placed.TeHeaderAddresses.push_back(Address);
    }
    Data[23] = CompleteState(View.Erase);
    FixFileChecksums(Data.data(), C.View.HeaderSize, C.View.Size);
    PlaceWithPad(Volume, Align8(Free), Offset, Data, View.Erase);
    Free = Offset + C.View.Size;
    Report.Files.push_back(Placed);
    return true;
  }

  // Adds the files' names to the apriori file: grows it into the pad file after it (or the free
  // space, when it is the last file), or creates it in the free space when there is none.
  bool GrowApriori(const std::vector<Candidate> &Files, uint32_t &Free, std::string &Error) {
    VolumeView &View = Target.Volume;
    uint8_t *Volume = Target.Buffer->data() + Target.Offset;
    const std::string &Label = Report.Volume;
    size_t Index = View.Files.size();
    for (size_t I = 0; I < View.Files.size(); ++I) {
      if (View.Files[I].Live && GuidEqual(View.Files[I].Name, PEI_APRIORI_FILE_GUID)) {
        Index = I;
        break;
      }
    }
    Bytes Entries;
    for (const Candidate &C : Files) {
      Bytes Guid(16);
      WriteGuid(Guid.data(), C.View.Name);
      Entries.insert(Entries.end(), Guid.begin(), Guid.end());
    }
    if (Index == View.Files.size()) {
      const Bytes File = BuildFileFromSections(PEI_APRIORI_FILE_GUID, EFI_FV_FILETYPE_FREEFORM, 0,
                                               {BuildSection(EFI_SECTION_RAW, Entries)});
      uint32_t Offset = 0;
      if (!FindPlace(Free, static_cast<uint32_t>(File.size()), FFS_FILE_HEADER_SIZE, 8, nullptr,
                     Offset)) {
        Error = "no room: " + Label + " has no apriori file and no room for one";
        return false;
      }
      Bytes Placed = File;
      Placed[23] = CompleteState(View.Erase);
      FixFileChecksums(Placed.data(), FFS_FILE_HEADER_SIZE, static_cast<uint32_t>(Placed.size()));
      PlaceWithPad(Volume, Align8(Free), Offset, Placed, View.Erase);
      Free = Offset + static_cast<uint32_t>(Placed.size());
      Report.AprioriCreated = true;
      Report.AprioriEntries = static_cast<uint32_t>(Files.size());
      return true;
    }
    const FileView Apriori = View.Files[Index];
    const std::string Which = Label + ": apriori file at " + Hex(Apriori.Offset);
    std::vector<SectionView> Sections;
    std::string Reason;
    if (!ParseSectionStream(Volume, Apriori.Offset, Apriori.DataOffset(), Apriori.End(), Sections,
                            Reason)) {
      Error = Which + ": " + Reason;
      return false;
    }
    // The list is the first raw section (the one a Foundation reads); after it there may be
    // only the version section that filled the slot the last time the list grew.
    size_t ListIndex = Sections.size();
    for (size_t I = 0; I < Sections.size() && ListIndex == Sections.size(); ++I) {
      if (Sections[I].Type == EFI_SECTION_RAW) {
        ListIndex = I;
      }
    }
    if (ListIndex == Sections.size()) {
      Error = Which + ": it has no raw section of file names";
      return false;
    }
    for (size_t I = ListIndex + 1; I < Sections.size(); ++I) {
      if (Sections[I].Type != EFI_SECTION_VERSION) {
        Error = Which + ": a section of type " + Hex(Sections[I].Type) +
                " follows its list of file names";
        return false;
      }
    }
    const SectionView Raw = Sections[ListIndex];
    const uint32_t ListSize = Raw.Size - Raw.HeaderSize;
    if (ListSize % 16 != 0) {
      Error = Which + ": its list of " + std::to_string(ListSize) +
              " bytes is not a whole number of GUIDs";
      return false;
    }
    Bytes List(Volume + Raw.BodyOffset(), Volume + Raw.End());
    List.insert(List.end(), Entries.begin(), Entries.end());
    // Keep the header and the sections before the list as they are, then the grown list.
    const uint32_t HeaderSize = Apriori.HeaderSize;
    Bytes File(Volume + Apriori.Offset, Volume + Raw.Offset);
    const Bytes NewRaw = BuildSection(EFI_SECTION_RAW, List);
    File.insert(File.end(), NewRaw.begin(), NewRaw.end());
    // The room: over the pad files after it, up to the next file that is not a pad file, or
    // the free space.
    const FileRoom Room = RoomOf(View, Index);
    if (FitRoom(Room, File.size()) == RoomFit::SLIVER) {
      // Too little room left for a pad file: a version section (build 0, an empty string)
      // takes the rest of the slot, so no other file moves.
      const uint64_t NewEnd = static_cast<uint64_t>(Apriori.Offset) + File.size();
      Bytes Filler(static_cast<size_t>(Room.Limit - NewEnd) - FFS_SECTION_HEADER_SIZE, 0);
      const Bytes Version = BuildSection(EFI_SECTION_VERSION, Filler);
      File.insert(File.end(), Version.begin(), Version.end());
    }
    if (File.size() > (HeaderSize == FFS_FILE_HEADER_SIZE ? FFS_MAX_FILE_SIZE : 0xFFFFFFFFu)) {
      Error = Which + ": grows beyond the largest file size";
      return false;
    }
    if (HeaderSize == FFS_FILE_HEADER_SIZE) {
      Write24(&File[20], static_cast<uint32_t>(File.size()));
    } else {
      Write64(&File[24], File.size());
    }
    FixFileChecksums(File.data(), HeaderSize, static_cast<uint32_t>(File.size()));
    if (FitRoom(Room, File.size()) != RoomFit::FITS) {
      const uint32_t Pads = Room.PadEnd - Room.PadStart;
      Error = Which + ": growing it from " + Hex(Apriori.Size) + " to " + Hex(File.size()) +
              " bytes runs past " + Hex(Room.Limit) + " (" +
              (Room.Last ? "the volume's end" : "the next file") + ")" +
              (Pads != 0 ? ": its room is " + Hex(Room.Limit - Apriori.Offset) + " bytes, the " +
                               Hex(Pads) + " bytes of the pad files after it included"
                         : "") +
              "; other files are never moved";
      return false;
    }
    Report.PadTaken += WriteInRoom(Volume, View.Erase, Room, File);
    if (Room.Last) {
      Free = Align8(static_cast<uint64_t>(Apriori.Offset) + File.size());
    }
    Report.AprioriEntries = static_cast<uint32_t>(List.size() / 16);
    return true;
  }

  Node &Target;
  bool Apriori;
  VolumeInsertion &Report;
  uint32_t TrailingPads = 0; // bytes of the pad files that ended the volume, now free space
};

// The files that go into one volume, and what was done there.
struct Group {
  Node *Target = nullptr;
  std::vector<Candidate> Files;
  VolumeInsertion Report;
  bool Apriori = false;
};

// The one volume of the tree holding a live file of CoreType, or the one named Name; false with
// the reason when there is none, or more than one.
bool FindTarget(ImageTree &Tree, const std::optional<EFI_GUID> &Name, uint8_t CoreType,
                const std::string &Wanted, Node *&Target, std::string &Error) {
  std::vector<Node *> Matches;
  Tree.ForEachVolume([&](Node &N) {
    if (Name) {
      if (N.Volume.HasName && GuidEqual(N.Volume.Name, *Name)) {
        Matches.push_back(&N);
      }
      return;
    }
    for (const FileView &File : N.Volume.Files) {
      if (File.Live && File.Type == CoreType) {
        Matches.push_back(&N);
        return;
      }
    }
  });
  if (Matches.empty()) {
    Error = "volume not found: the image holds no " + Wanted;
    return false;
  }
  if (Matches.size() > 1) {
    Error = "the image holds " + std::to_string(Matches.size()) + " of " + Wanted + " (" +
            Matches[0]->Where + "; " + Matches[1]->Where + "): name one with --volume";
    return false;
  }
  Target = Matches[0];
  return true;
}

// Checks the group's files against its volume and places them there.
bool PlaceGroup(Group &G, uint32_t ImageSize, std::string &Error) {
  Node &Target = *G.Target;
  VolumeInsertion &Report = G.Report;
  const ImageVolume Description = DescribeVolume(Target);
  Report.Volume = Description.Label;
  Report.Where = Target.Where;
  Report.VolumeLength = Target.Volume.Length;
  Report.FreeBefore = Target.Volume.Length - Target.Volume.FreeOffset;
  for (const Candidate &C : G.Files) {
    if (Target.Volume.FindLiveFile(C.View.Name) != nullptr) {
      Error = Report.Volume + " (" + Hex(Target.Volume.Length) + " bytes, " +
              Hex(Report.FreeBefore) + " free) already holds a file " + GuidToString(C.View.Name);
      return false;
    }
  }
  if (!FitVolumeRules(Target.Buffer->data() + Target.Offset, Target.Volume, G.Files, Report.Volume,
                      Error)) {
    return false;
  }
  // The run address matters only to TE images, which are rebased for it.
  bool NeedsRunAddress = false;
  for (const Candidate &C : G.Files) {
    NeedsRunAddress = NeedsRunAddress || !C.TeSections.empty();
  }
  std::string Reason;
  Report.HasRunAddress =
      VolumeRunAddress(Description, ImageSize, Report.RunAddress, Report.RunAddressSource, Reason);
  if (!Report.HasRunAddress && NeedsRunAddress) {
    Error = Reason + "; a TE image cannot be rebased for it";
    return false;
  }
  Inserter Insert(Target, G.Apriori, Report);
  return Insert.Run(G.Files, Error);
}

// The nearest LZMA section above N, or null: below it nothing changes size when a volume is
// edited in place, so one refit from there up serves every volume under it.
const Node *NearestLzma(const Node &N) {
  for (const Node *Up = N.Parent; Up != nullptr; Up = Up->Parent) {
    if (Up->Kind == NodeKind::SECTION && Up->Lzma) {
      return Up;
    }
  }
  return nullptr;
}

// Fixes the checksums of the files between the edited volume N and Stop (not included).
void FixChecksumsUpTo(const Node &N, const Node *Stop) {
  for (const Node *Up = N.Parent; Up != nullptr && Up != Stop; Up = Up->Parent) {
    if (Up->Kind == NodeKind::FILE) {
      FixFileChecksums(Up->Buffer->data() + Up->Offset, Up->File.HeaderSize, Up->File.Size);
    }
  }
}

// Refits above every edited volume: once from the first when they share their nearest LZMA
// section, each on its own when none is under one. Volumes under two different LZMA sections
// (or one under a section and one not) are refused: the first refit would move what the second
// one's view of the tree still places where it was.
bool RefitGroups(std::vector<Group> &Groups, uint32_t LzmaPreset,
                 std::vector<RepackedSection> &Repacked, std::string &Error) {
  const Node *Shared = NearestLzma(*Groups[0].Target);
  for (const Group &G : Groups) {
    if (NearestLzma(*G.Target) != Shared) {
      Error = Groups[0].Report.Volume + " and " + G.Report.Volume +
              " lie under different compressed sections: insert into each in its own run "
              "(--volume)";
      return false;
    }
  }
  if (Shared == nullptr) {
    for (Group &G : Groups) {
      if (!RefitUpwards(*G.Target, LzmaPreset, Repacked, Error)) {
        return false;
      }
    }
    return true;
  }
  for (size_t I = 1; I < Groups.size(); ++I) {
    FixChecksumsUpTo(*Groups[I].Target, Shared);
  }
  return RefitUpwards(*Groups[0].Target, LzmaPreset, Repacked, Error);
}

} // namespace

bool InsertFiles(const Bytes &Image, const std::vector<Bytes> &Files, const InsertOptions &Options,
                 Bytes &Output, InsertReport &Report, std::string &Error) {
  Report = InsertReport();
  if (Files.empty()) {
    Error = "no FFS file to insert";
    return false;
  }
  std::vector<Candidate> Candidates(Files.size());
  for (size_t I = 0; I < Files.size(); ++I) {
    if (!ReadCandidate(Files[I], FileLabel(Options, I), Candidates[I], Error)) {
      return false;
    }
    Candidates[I].Input = I;
    for (size_t J = 0; J < I; ++J) {
      if (GuidEqual(Candidates[J].View.Name, Candidates[I].View.Name)) {
        const std::string Numbers =
            "FFS files #" + std::to_string(J + 1) + " and #" + std::to_string(I + 1);
        Error = (I < Options.FileNames.size() ? FileLabel(Options, J) + " and " +
                                                    FileLabel(Options, I) + " (" + Numbers + ")"
                                              : Numbers) +
                " are both named " + GuidToString(Candidates[I].View.Name);
        return false;
      }
    }
  }
  Bytes Work = Image;
  ImageTree Tree(Work, Options.Limits);
  if (!Tree.Read(Error)) {
    return false;
  }
  // PEI modules (and anything else) first, then the DXE drivers; one group with --volume.
  std::vector<Group> Groups;
  Group Pei;
  Group Dxe;
  for (Candidate &C : Candidates) {
    const bool Driver = !Options.Volume && C.View.Type == EFI_FV_FILETYPE_DRIVER;
    (Driver ? Dxe : Pei).Files.push_back(std::move(C));
  }
  if (!Pei.Files.empty()) {
    const std::string Wanted = Options.Volume ? "volume " + GuidToString(*Options.Volume)
                                              : "a volume holding a PEI core (file type 0x04)";
    if (!FindTarget(Tree, Options.Volume, EFI_FV_FILETYPE_PEI_CORE, Wanted, Pei.Target, Error)) {
      return false;
    }
    Pei.Apriori = Options.Apriori;
    Groups.push_back(std::move(Pei));
  }
  if (!Dxe.Files.empty()) {
    if (!FindTarget(Tree, std::nullopt, EFI_FV_FILETYPE_DXE_CORE,
                    "a volume holding a DXE core (file type 0x05), for the DXE drivers", Dxe.Target,
                    Error)) {
      return false;
    }
    Groups.push_back(std::move(Dxe));
  }
  for (Group &G : Groups) {
    if (!PlaceGroup(G, static_cast<uint32_t>(Image.size()), Error)) {
      return false;
    }
  }
  if (!RefitGroups(Groups, Options.LzmaPreset, Report.Repacked, Error)) {
    return false;
  }
  static_cast<VolumeInsertion &>(Report) = Groups[0].Report;
  for (size_t I = 1; I < Groups.size(); ++I) {
    Report.Others.push_back(Groups[I].Report);
  }
  if (Work.size() != Image.size()) {
    Error = "internal error: the image changed size";
    return false;
  }
  Output.swap(Work);
  return true;
}

bool DxePhaseMachines(const Bytes &Image, std::vector<uint16_t> &Machines, std::string &Error,
                      const ReadLimits &Limits) {
  Bytes Work = Image;
  ImageTree Tree(Work, Limits);
  Node *Target = nullptr;
  if (!Tree.Read(Error) ||
      !FindTarget(Tree, std::nullopt, EFI_FV_FILETYPE_DXE_CORE,
                  "a volume holding a DXE core (file type 0x05)", Target, Error)) {
    return false;
  }
  Machines = VolumeCodeMachines(Target->Buffer->data() + Target->Offset, Target->Volume);
  return true;
}

} // namespace kov::image
