// TE images: built from PE32, parsed, and rebased (base relocations) for execution in place.
#ifndef KOV_HOST_IMAGE_TE_FORMAT_H
#define KOV_HOST_IMAGE_TE_FORMAT_H

#include "host/image/Pe32Format.h"

namespace kov::image {

// ---- TE ----------------------------------------------------------------------------------

struct TeImage {
  uint16_t Machine = 0;
  uint8_t NumberOfSections = 0;
  uint8_t Subsystem = 0;
  uint16_t StrippedSize = 0;
  uint32_t AddressOfEntryPoint = 0;
  uint32_t BaseOfCode = 0;
  uint64_t ImageBase = 0;
  DataDirectory BaseRelocation;
  DataDirectory Debug;
  std::vector<SectionHeader> Sections;

  // TE file offset of the byte at Rva: Rva - StrippedSize + 40. Meaningful only for an RVA
  // inside a section (file and section alignment equal).
  uint32_t RvaToOffset(uint32_t Rva) const;
  // The address of RVA 0 when the TE header lies at TeHeaderAddress:
  // TeHeaderAddress + 40 - StrippedSize (32-bit wrap). A TE image rebased for execute in place
  // at TeHeaderAddress records exactly this as ImageBase.
  uint32_t LoadBase(uint32_t TeHeaderAddress) const;
  // The address of the entry point when the TE header lies at TeHeaderAddress.
  uint32_t EntryAddress(uint32_t TeHeaderAddress) const;
};

// Parses a TE image: the 40-byte header and the section headers after it, checking the
// signature, that StrippedSize >= 40, and that every section's data and the relocation data
// lie inside the buffer.
bool ParseTe(const uint8_t *Data, size_t Size, TeImage &Image, std::string &Error);
inline bool ParseTe(const Bytes &Data, TeImage &Image, std::string &Error) {
  return ParseTe(Data.data(), Data.size(), Image, Error);
}

// Converts a PE32 file to a TE image: a 40-byte TE header, the PE32 section headers unchanged,
// then the rest of the file from the first section's data on: the headers before the section
// table and any padding between the table and the first section are removed. StrippedSize is
// the first section's file offset minus the size of the section table, so that the byte at RVA
// r lies at r - StrippedSize + 40 with no gap after the table; ImageBase is the PE32 ImageBase.
// Refuses: a file that is not PE32, a machine other than i386, a subsystem or section count above
// 255, FileAlignment different from SectionAlignment (the image would not execute in place), a
// section whose raw data does not start at its RVA or overlaps the section table, a StrippedSize
// above 0xFFFF or below 40.
//
// With FoldRelocations, a base relocation section (.reloc, the last section, holding the
// relocation directory) whose RVA and file offset follow the section before it directly is
// folded into that section: the TE image has one section header less, the section before it
// grows to cover the relocation data (so a loader that copies sections copies the relocations
// too), and the relocation directory keeps its RVA.
struct TeBuildOptions {
  bool FoldRelocations = false;
};
bool BuildTe(const Bytes &Pe32, Bytes &Te, std::string &Error,
             const TeBuildOptions &Options = TeBuildOptions());

// ---- base relocations --------------------------------------------------------------------

struct RelocationSummary {
  uint32_t Blocks = 0;
  uint32_t HighLow = 0;  // 32-bit fix-ups applied
  uint32_t Absolute = 0; // padding entries skipped
};

// Rebases a TE image in place so it executes with its TE header at TeHeaderAddress: every
// IMAGE_REL_BASED_HIGHLOW fix-up gets NewBase - ImageBase added (32-bit wrap), where NewBase is
// LoadBase(TeHeaderAddress), and ImageBase becomes NewBase. ABSOLUTE entries are skipped; any
// other relocation type, a block with a bad size, or a fix-up outside the image's section data
// is refused, and then Te is left unchanged. Rebasing to the current base changes nothing;
// rebasing twice equals rebasing once to the second address.
bool RebaseTe(Bytes &Te, uint32_t TeHeaderAddress, std::string &Error,
              RelocationSummary *Summary = nullptr);

// The relocation walk itself, over an image in memory laid out by RVA (Image[Rva] is the byte
// at Rva, ImageSize bytes in all; Relocations points at the relocation directory's bytes).
// Adds Delta to each HIGHLOW target; same refusals as RebaseTe, in which case Image is left
// unchanged.
bool ApplyRelocations(uint8_t *Image, size_t ImageSize, const uint8_t *Relocations,
                      size_t RelocationsSize, uint32_t Delta, std::string &Error,
                      RelocationSummary *Summary = nullptr);

} // namespace kov::image

#endif
