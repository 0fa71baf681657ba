// Building small volumes, files and sections of our own: what an edit writes into an image
// (a grown apriori file, a pad file, a packed section) and what tests lay images out with.
// Sections and files of whole sections are built by host/image/FfsFormat.h (BuildSection,
// BuildFileFromSections).
#ifndef KOV_HOST_VOLUME_VOLUME_BUILD_H
#define KOV_HOST_VOLUME_VOLUME_BUILD_H

#include "host/volume/VolumeView.h"

namespace kov::image {

// The attributes of the volumes BuildNamedVolume makes: read enabled, read status, memory
// mapped, erase polarity 1, aligned to 64 KiB.
constexpr uint32_t NAMED_VOLUME_ATTRIBUTES = 0x00000C06 | 0x00100000;

// A GUID-defined section: the common header (extended-size form when the size needs it), then
// GuidHeader (the definition GUID, DataOffset, Attributes and any bytes kept up to the data),
// then Payload. DataOffset is rewritten to point just past GuidHeader.
Bytes BuildGuidDefinedSection(const Bytes &GuidHeader, const Bytes &Payload);
// A GUID-defined LZMA section holding the section stream Stream, compressed at Preset.
bool BuildLzmaSection(const Bytes &Stream, uint32_t Preset, Bytes &Section, std::string &Error);
// A pad file of Size bytes (at least 24) for a volume of erase byte Erase.
Bytes BuildPadFile(uint32_t Size, uint8_t Erase);
// A volume of Length bytes (a multiple of 8) named Name, of Attributes (erase polarity 1 is
// assumed), one block-map entry, with an extended header, and Files placed one after the
// other, each 8-byte aligned; its file system is FFS3 when Ffs3 is set, else FFS2.
bool BuildNamedVolume(const EFI_GUID &Name, uint32_t Length, const std::vector<Bytes> &Files,
                      Bytes &Volume, std::string &Error,
                      uint32_t Attributes = NAMED_VOLUME_ATTRIBUTES, bool Ffs3 = false);

} // namespace kov::image

#endif
