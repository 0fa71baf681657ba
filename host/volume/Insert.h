// Inserting FFS files into one volume of a firmware image: placed in its free space, their
// TE images rebased to where they execute, optionally listed in the PEI apriori file, and
// every layer above the volume refitted.
#ifndef KOV_HOST_VOLUME_INSERT_H
#define KOV_HOST_VOLUME_INSERT_H

#include "host/volume/ImageTree.h"
#include "host/volume/Refit.h"

#include <optional>

namespace kov::image {

struct InsertOptions {
  std::optional<EFI_GUID> Volume; // default: the one volume holding a PEI core
  bool Apriori = false;
  // liblzma's preset for recompressed sections; the section's own properties and dictionary
  // are kept (with them, presets 6 to 9 give the same stream; extreme gives no smaller one).
  uint32_t LzmaPreset = 6;
  ReadLimits Limits;
  // The names the messages give the files to insert, in order (as their caller knows them, a
  // path say, already fit to print); a file without one is "FFS file #N".
  std::vector<std::string> FileNames;
};

struct InsertedFile {
  EFI_GUID Name = {};
  uint32_t Offset = 0; // in the volume
  uint32_t Size = 0;
  std::vector<uint32_t> TeHeaderAddresses; // where each TE image executes
};

struct InsertReport {
  std::string Volume; // label
  std::string Where;
  bool HasRunAddress = false; // known (needed only when a file holds a TE image)
  uint32_t RunAddress = 0;
  std::string RunAddressSource;
  uint32_t VolumeLength = 0;
  uint32_t FreeBefore = 0;
  uint32_t FreeAfter = 0;
  std::vector<InsertedFile> Files;
  bool AprioriCreated = false;
  uint32_t AprioriEntries = 0;
  std::vector<RepackedSection> Repacked;
};

// Adds Files (whole FFS files) to one volume of Image and writes the result to Output (the
// same size as Image). Refuses, naming the volume and the sizes, and leaving Output untouched:
// an image that does not read, a volume not found (or, by default, not exactly one volume
// holding a PEI core), a file that is not an FFS file or does not pass the checks the
// volume's own files pass (a bad checksum names the stored and the computed value), a file
// whose name the volume already holds, an executable image (TE, PE32, PE32+) for another
// processor than the volume's (its PEI core's, else that of its other images), a file whose
// data alignment exceeds the volume's, a file too large for the 24-byte header in an FFS2
// volume (a large-file header on a file that fits the small one is rewritten to it), no room
// in the volume, an apriori file that cannot grow, a compressed payload or a file that no
// longer fits where it was.
bool InsertFiles(const Bytes &Image, const std::vector<Bytes> &Files, const InsertOptions &Options,
                 Bytes &Output, InsertReport &Report, std::string &Error);

} // namespace kov::image

#endif
