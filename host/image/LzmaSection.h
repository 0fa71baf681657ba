// LZMA-compressed GUID-defined sections: the classic LZMA stream (a 13-byte header: the
// properties byte, the 32-bit dictionary size and the 64-bit uncompressed size, then the
// compressed data), decoded and encoded with liblzma.
#ifndef KOV_HOST_IMAGE_LZMA_SECTION_H
#define KOV_HOST_IMAGE_LZMA_SECTION_H

#include "host/image/ImageCommon.h"

namespace kov::image {

// EE4E5898-3914-4259-9D6E-DC7BD79403CF: the section definition GUID of LZMA compression.
constexpr EFI_GUID LZMA_CUSTOM_DECOMPRESS_GUID = {
    0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};

constexpr uint32_t LZMA_HEADER_SIZE = 13;

// The header of a classic LZMA stream.
struct LzmaStreamHeader {
  uint8_t Properties = 0; // (pb * 5 + lp) * 9 + lc
  uint32_t DictionarySize = 0;
  uint64_t UncompressedSize = 0; // UINT64_MAX: unknown (the stream ends with an end marker)
};

// Reads the 13-byte header; false when the stream is shorter or its properties byte is not a
// valid lc/lp/pb combination.
bool ReadLzmaHeader(const uint8_t *Data, size_t Size, LzmaStreamHeader &Header, std::string &Error);

// Decodes a whole classic LZMA stream (lzma_alone_decoder) into Output. Refuses a stream whose
// header does not name its uncompressed size, whose size exceeds MaxOutput, that does not
// decode, that ends early or that is followed by bytes it does not use.
bool LzmaDecode(const uint8_t *Data, size_t Size, Bytes &Output, std::string &Error,
                uint64_t MaxOutput = 256u << 20);

// Encodes Input as a classic LZMA stream with the given header's properties and dictionary
// size, the uncompressed size recorded in the header and no end marker (as firmware decoders,
// which size their output from the header, expect). Preset is liblzma's level 0..9, Extreme
// adds its slower extreme search; the properties and dictionary of Like override the preset's.
bool LzmaEncode(const Bytes &Input, const LzmaStreamHeader &Like, uint32_t Preset, bool Extreme,
                Bytes &Output, std::string &Error);

} // namespace kov::image

#endif
