// Byte-level helpers shared by the image format units: little-endian fields, bounds, GUIDs in
// their on-disk layout, checksums. Internal to host/image/ (not part of the formats' interface).
#ifndef KOV_HOST_IMAGE_IMAGE_BYTES_H
#define KOV_HOST_IMAGE_IMAGE_BYTES_H

#include "host/image/ImageCommon.h"
#include "host/support/HexText.h"

#include <cstdio>
#include <cstring>

namespace kov::image::detail {

inline uint16_t Read16(const uint8_t *P) {
  return static_cast<uint16_t>(P[0] | (P[1] << 8));
}
inline uint32_t Read24(const uint8_t *P) {
  return static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) |
         (static_cast<uint32_t>(P[2]) << 16);
}
inline uint32_t Read32(const uint8_t *P) {
  return static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) |
         (static_cast<uint32_t>(P[2]) << 16) | (static_cast<uint32_t>(P[3]) << 24);
}
inline uint64_t Read64(const uint8_t *P) {
  return static_cast<uint64_t>(Read32(P)) | (static_cast<uint64_t>(Read32(P + 4)) << 32);
}
inline void Write16(uint8_t *P, uint32_t V) {
  P[0] = static_cast<uint8_t>(V);
  P[1] = static_cast<uint8_t>(V >> 8);
}
inline void Write24(uint8_t *P, uint32_t V) {
  Write16(P, V);
  P[2] = static_cast<uint8_t>(V >> 16);
}
inline void Write32(uint8_t *P, uint32_t V) {
  Write16(P, V);
  Write16(P + 2, V >> 16);
}
inline void Write64(uint8_t *P, uint64_t V) {
  Write32(P, static_cast<uint32_t>(V));
  Write32(P + 4, static_cast<uint32_t>(V >> 32));
}

// True when [Offset, Offset + Length) lies within Size, without overflow.
inline bool InBounds(uint64_t Offset, uint64_t Length, uint64_t Size) {
  return Offset <= Size && Length <= Size - Offset;
}

inline uint32_t AlignUp(uint32_t Value, uint32_t Alignment) {
  return (Value + Alignment - 1) & ~(Alignment - 1);
}

using kov::support::Hex;

inline uint8_t Sum8(const uint8_t *Data, size_t Size) {
  uint32_t Sum = 0;
  for (size_t I = 0; I < Size; ++I) {
    Sum += Data[I];
  }
  return static_cast<uint8_t>(Sum);
}

inline void ReadGuid(const uint8_t *P, EFI_GUID &Guid) {
  Guid.Data1 = Read32(P);
  Guid.Data2 = Read16(P + 4);
  Guid.Data3 = Read16(P + 6);
  std::memcpy(Guid.Data4, P + 8, 8);
}

inline void WriteGuid(uint8_t *P, const EFI_GUID &Guid) {
  Write32(P, Guid.Data1);
  Write16(P + 4, Guid.Data2);
  Write16(P + 6, Guid.Data3);
  std::memcpy(P + 8, Guid.Data4, 8);
}

// The FFS header checksum covers the HeaderSize header bytes (24, or 32 for a large file)
// with State and IntegrityCheck.File taken as 0.
inline uint8_t FfsHeaderChecksumFor(const uint8_t *Header,
                                    uint32_t HeaderSize = FFS_FILE_HEADER_SIZE) {
  uint8_t Copy[FFS_FILE_HEADER2_SIZE];
  std::memcpy(Copy, Header, HeaderSize);
  Copy[16] = 0;
  Copy[17] = 0;
  Copy[23] = 0;
  return static_cast<uint8_t>(0x100 - Sum8(Copy, HeaderSize));
}

// What IntegrityCheck.File must be for the file at File (HeaderSize bytes of header, Size in
// all): with FFS_ATTRIB_CHECKSUM the value that makes the bytes after the header sum to 0,
// otherwise 0xAA.
inline uint8_t FfsFileChecksumFor(const uint8_t *File, uint32_t HeaderSize, uint32_t Size) {
  return (File[19] & FFS_ATTRIB_CHECKSUM) != 0
             ? static_cast<uint8_t>(0x100 - Sum8(File + HeaderSize, Size - HeaderSize))
             : FFS_FIXED_CHECKSUM;
}

// Recomputes both checksums of the file at File (HeaderSize bytes of header, Size in all).
inline void FixFileChecksums(uint8_t *File, uint32_t HeaderSize, uint32_t Size) {
  File[16] = FfsHeaderChecksumFor(File, HeaderSize);
  File[17] = FfsFileChecksumFor(File, HeaderSize, Size);
}

inline uint16_t FvHeaderSum(const uint8_t *Header, uint32_t Length) {
  uint32_t Sum = 0;
  for (uint32_t I = 0; I + 1 < Length; I += 2) {
    Sum += Read16(Header + I);
  }
  return static_cast<uint16_t>(Sum);
}

// Readable (capability and status), memory mapped, erase polarity 1.
inline constexpr uint32_t FV_ATTRIBUTES =
    0x00000002 | 0x00000004 | 0x00000400 | EFI_FVB2_ERASE_POLARITY;
inline constexpr uint32_t FV_HEADER_LENGTH = FV_HEADER_FIXED_SIZE + 16; // one entry + terminator

} // namespace kov::image::detail

#endif
