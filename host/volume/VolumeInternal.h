// Internal to host/volume/: what its units hand each other, outside the editor's face
// (host/volume/VolumeEditor.h): the tree of an image's volumes, files and sections that
// insertion edits and refits (read by ImageTree.cpp); the files given for insertion, as read
// and checked against the volume (Candidate.cpp); the refit above an edited volume
// (Refit.cpp). It stands on VolumeView.h alone: the public types of the units above it are
// only named here.
#ifndef KOV_HOST_VOLUME_VOLUME_INTERNAL_H
#define KOV_HOST_VOLUME_VOLUME_INTERNAL_H

#include "host/image/LzmaSection.h"
#include "host/volume/VolumeView.h"

#include <memory>

namespace kov::image {
struct ImageVolume;     // host/volume/ImageTree.h
struct ReadLimits;      // host/volume/ImageTree.h
struct RepackedSection; // host/volume/Refit.h
} // namespace kov::image

namespace kov::image::volume {

// ---- the tree of an image -----------------------------------------------------------------------

// "volume GUID", or "unnamed volume at At".
inline std::string VolumeLabel(const VolumeView &View, const std::string &At) {
  return View.HasName ? "volume " + GuidToString(View.Name) : "unnamed volume at " + At;
}

enum class NodeKind { VOLUME, FILE, SECTION };

// A volume, file or section of the image, located in the buffer that holds it (the image, or
// the unpacked stream of an LZMA section).
struct Node {
  NodeKind Kind = NodeKind::VOLUME;
  Bytes *Buffer = nullptr;
  uint32_t Offset = 0; // in Buffer
  uint32_t Size = 0;
  Node *Parent = nullptr;
  std::vector<std::unique_ptr<Node>> Children;
  std::string Where;
  VolumeView Volume;      // VOLUME
  FileView File;          // FILE (offsets relative to the parent volume)
  SectionView Section;    // SECTION (offsets in Buffer)
  uint32_t StreamEnd = 0; // SECTION: end of the stream the section belongs to
  bool Lzma = false;
  LzmaStreamHeader LzmaHeader;
  std::unique_ptr<Bytes> Unpacked;
  bool TopLevel = false;
};

// The volumes of an image as ReadFirmwareImage finds them, with the firmware-volume-image
// files and the volume image and LZMA sections that lead to the nested ones. Every node
// points into Image or into the unpacked stream of the LZMA section above it, so that the
// bytes of a node can be edited where they lie.
class ImageTree {
public:
  ImageTree(Bytes &Image, const ReadLimits &Limits) : Image(Image), Limits(Limits) {}

  // Reads the whole tree; false with the place and the reason, as ReadFirmwareImage.
  bool Read(std::string &Error);

  // Visits every volume node, depth first, in the order of the image.
  template <typename Visitor>
  void ForEachVolume(Visitor Visit) {
    for (auto &Root : Roots) {
      Walk(*Root, Visit);
    }
  }

  Bytes &Image;

private:
  template <typename Visitor>
  void Walk(Node &N, Visitor &Visit) {
    if (N.Kind == NodeKind::VOLUME) {
      Visit(N);
    }
    for (auto &Child : N.Children) {
      Walk(*Child, Visit);
    }
  }

  // Reads the volume at Offset in Buffer (Available bytes there) into N, below Parent, and the
  // firmware-volume-image files in it as its children.
  bool ReadVolume(Node &N, Bytes *Buffer, uint32_t Offset, uint64_t Available, Node *Parent,
                  const std::string &Path, uint32_t Depth, std::string &Error);
  // Reads the sections of interest of a stream [Start, End) in Buffer (4-byte aligned from
  // Base) as children of Owner.
  bool ReadStream(Node &Owner, Bytes *Buffer, uint32_t Base, uint32_t Start, uint32_t End,
                  const std::string &Path, uint32_t Depth, std::string &Error);

  const ReadLimits &Limits;

public:
  std::vector<std::unique_ptr<Node>> Roots;
};

// The description of a volume node, its bytes copied.
ImageVolume DescribeVolume(const Node &N);

// ---- the files to insert ---------------------------------------------------------------------

// An executable image (TE, PE32 or PE32+) directly in a file's sections.
struct ExecutableImage {
  uint32_t SectionOffset = 0; // of the section, in the file (the outermost one, when nested)
  uint8_t SectionType = 0;
  uint16_t Machine = 0;
  bool Nested = false; // inside an encapsulation section
};

// One input file, parsed.
struct Candidate {
  size_t Input = 0; // its position among the files given, from 0
  Bytes Data;
  std::string Label; // "FFS file #2", or the name the caller gave the file
  std::string Which; // Label and the file's GUID: "FFS file #2 (GUID)"
  FileView View;
  std::vector<SectionView> Sections; // offsets relative to the file
  std::vector<uint32_t> TeSections;  // indexes into Sections
  std::vector<TeImage> Te;
  std::vector<ExecutableImage> Images;
  uint32_t TeAlignment = 1; // the alignment each TE image base wants
};

// Reads Data, the input file at Index (counted from 0), as an FFS file on its own: the bytes
// are an FFS file (not another format), its header checksum, size and state are right (complete
// for either erase polarity), its data checksum, it is not a pad file, and its sections, TE
// images and the executable images in its encapsulation sections read. False with the reason,
// naming the file by Label ("FFS file #2", or the caller's name for it) and its GUID.
bool ReadCandidate(const Bytes &Data, const std::string &Label, Candidate &C, std::string &Error);

// The rules a file must meet to be placed in the volume View (bytes at Volume, named Label) at
// all: its header form is one the volume's file system allows (a large-file header on a file
// that fits the small one is rewritten to it, in Candidates), its data alignment is one the
// volume keeps, and each of its executable images is for the processor the volume's code runs
// on. False with the rule broken.
bool FitVolumeRules(const uint8_t *Volume, const VolumeView &View,
                    std::vector<Candidate> &Candidates, const std::string &Label,
                    std::string &Error);

// The processors the volume's code runs on: its PEI core's machine, else those of its other
// images (each once; none when it holds no image).
std::vector<uint16_t> VolumeCodeMachines(const uint8_t *Volume, const VolumeView &View);

// ---- the room of a file ---------------------------------------------------------------------

// Where a file of a volume may grow without moving another file: over the pad files after it
// (type 0xF0, whatever their state: a pad file holds nothing) up to the next file that is not
// a pad file, or, when only pad files follow it, up to the volume's end (its free space).
struct FileRoom {
  uint32_t Offset = 0;   // the file's
  uint32_t Limit = 0;    // where the room ends: the next file's offset, or the volume's length
  bool Last = false;     // only pad files after it: the room ends at the volume's end
  uint32_t PadStart = 0; // where the pad files after it start (the file's 8-byte aligned end)
  uint32_t PadEnd = 0;   // where they end (Limit, or the free space's start when Last)
};

// The room of the file at Index of View.
FileRoom RoomOf(const VolumeView &View, size_t Index);

// How NewSize bytes at the room's offset fit it.
enum class RoomFit {
  FITS,   // up to its end, leaving nothing, a pad file's room (24 bytes or more) or free space
  PAST,   // runs past its end
  SLIVER, // leaves 8 or 16 bytes before the next file: too few for a pad file's header
};
RoomFit FitRoom(const FileRoom &Room, uint64_t NewSize);

// Writes NewFile, the new bytes of the file the room is for, at its offset in the volume at
// Volume (erase byte Erase), where FitRoom said FITS: the file's old bytes and the pad files in
// the room are cleared, and what is left of the room up to the next file becomes one pad file
// (several of at most 0xFFFFFF bytes where it is larger; none when nothing is left), or free
// space when the room is the last. Returns the bytes of
// pad files that now hold the file or free space (0 when it took none).
uint32_t WriteInRoom(uint8_t *Volume, uint8_t Erase, const FileRoom &Room, const Bytes &NewFile);

// ---- the refit ----------------------------------------------------------------------------------

// Fixes everything from the edited volume Edited (its length unchanged) up to the image: the
// checksums of each enclosing file, each enclosing LZMA section packed again at LzmaPreset
// (its own properties and dictionary kept) and listed in Repacked, innermost first, and each
// file that holds a section of a new size rewritten in place with its new size (a large-file
// header when it needs one), no other file moved. False, naming the layer, when a section that
// changes size is not the last of its stream or file, or a file no longer fits where it was.
bool RefitUpwards(Node &Edited, uint32_t LzmaPreset, std::vector<RepackedSection> &Repacked,
                  std::string &Error);

} // namespace kov::image::volume

#endif
