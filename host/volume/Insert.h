// Inserting FFS files into the volumes of a firmware image: PEI modules into the PEI volume and
// DXE drivers into the DXE volume (or every file into one volume named), placed in free space,
// their TE images rebased to where they execute, PEI modules optionally listed in the PEI
// apriori file, and every layer above the volumes refitted once.
#ifndef KOV_HOST_VOLUME_INSERT_H
#define KOV_HOST_VOLUME_INSERT_H

#include "host/volume/ImageTree.h"
#include "host/volume/Refit.h"

#include <optional>

namespace kov::image {

struct InsertOptions {
  // Every file into this volume. Default: a DXE driver (file type 0x07) into the one volume
  // holding a DXE core (file type 0x05), every other file into the one holding a PEI core.
  std::optional<EFI_GUID> Volume;
  bool Apriori = false; // list the files that go into the PEI volume in its apriori file
  // liblzma's preset for recompressed sections; the section's own properties and dictionary
  // are kept (with them, presets 6 to 9 give the same stream; extreme gives no smaller one).
  uint32_t LzmaPreset = 6;
  ReadLimits Limits;
  // The names the messages give the files to insert, in order (as their caller knows them, a
  // path say, already fit to print); a file without one is "FFS file #N".
  std::vector<std::string> FileNames;
};

struct InsertedFile {
  size_t Input = 0; // its position among the files given, from 0
  EFI_GUID Name = {};
  uint32_t Offset = 0; // in the volume
  uint32_t Size = 0;
  std::vector<uint32_t> TeHeaderAddresses; // where each TE image executes
};

// What was done in one volume.
struct VolumeInsertion {
  std::string Volume; // label
  std::string Where;
  bool HasRunAddress = false; // known (needed only when a file holds a TE image)
  uint32_t RunAddress = 0;
  std::string RunAddressSource;
  uint32_t VolumeLength = 0;
  uint32_t FreeBefore = 0;
  uint32_t FreeAfter = 0;
  // Bytes of pad files that became the grown apriori file or free space: the pad files after
  // the apriori file that it grew into (what is left of them is a pad file again), and those
  // after the volume's last other file (free space for the files placed). FreeBefore is the
  // free space as read, without them.
  uint32_t PadTaken = 0;
  std::vector<InsertedFile> Files;
  bool AprioriCreated = false;
  uint32_t AprioriEntries = 0;
};

// The first volume that received files (the PEI volume when any file went there), the others
// in Others (the DXE volume), and the sections packed again above them all.
struct InsertReport : VolumeInsertion {
  std::vector<VolumeInsertion> Others;
  std::vector<RepackedSection> Repacked;
};

// Adds Files (whole FFS files) to the volumes of Image chosen as InsertOptions::Volume says and
// writes the result to Output (the same size as Image). Refuses, naming the volume and the
// sizes, and leaving Output untouched: an image that does not read, a volume not found (or, by
// default, not exactly one volume holding a PEI core for the files that go there, or a DXE core
// for the DXE drivers), volumes to edit under two different compressed sections (insert into
// each in its own run), a file that is not an FFS file or does not pass the checks the
// volume's own files pass (a bad checksum names the stored and the computed value), a file
// whose name the volume already holds, an executable image (TE, PE32, PE32+) for another
// processor than the volume's (its PEI core's, else that of its other images: the DXE phase's
// for a DXE driver), a file whose
// data alignment exceeds the volume's, a file too large for the 24-byte header in an FFS2
// volume (a large-file header on a file that fits the small one is rewritten to it), no room
// in the volume, an apriori file that cannot grow, a compressed payload or a file that no
// longer fits where it was.
bool InsertFiles(const Bytes &Image, const std::vector<Bytes> &Files, const InsertOptions &Options,
                 Bytes &Output, InsertReport &Report, std::string &Error);

// The processors of Image's DXE phase: the machines of the images in the one volume holding a
// DXE core (file type 0x05), each once, in Machines. False with the reason when the image does
// not read, or holds no such volume or more than one.
bool DxePhaseMachines(const Bytes &Image, std::vector<uint16_t> &Machines, std::string &Error,
                      const ReadLimits &Limits = ReadLimits());

} // namespace kov::image

#endif
