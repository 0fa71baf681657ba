// What the volume editor's tests share: the small nested image (NestedImageFixture.h), its
// volumes read back, an insertion with the tests' options, and FFS file headers made byte by
// byte.
#ifndef KOV_TESTS_HOST_VOLUME_VOLUME_TEST_SUPPORT_H
#define KOV_TESTS_HOST_VOLUME_VOLUME_TEST_SUPPORT_H

#include "tests/host/volume/NestedImageFixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace kov::image::test {

inline std::vector<ImageVolume> ReadAll(const Bytes &Image) {
  std::vector<ImageVolume> Volumes;
  std::string Error;
  EXPECT_TRUE(ReadFirmwareImage(Image, Volumes, Error)) << Error;
  return Volumes;
}

// The volume named Name. Without one the test stops here (gtest reports the exception), so
// that no caller goes on with an empty volume.
inline ImageVolume Volume(const Bytes &Image, const EFI_GUID &Name) {
  for (ImageVolume &V : ReadAll(Image)) {
    if (V.View.HasName && GuidEqual(V.View.Name, Name)) {
      return V;
    }
  }
  throw std::runtime_error("no volume " + GuidToString(Name) + " in the image");
}

struct Inserted {
  bool Ok = false;
  Bytes Output;
  InsertReport Report;
  std::string Error;
};

inline Inserted Insert(const Bytes &Image, const std::vector<Bytes> &Files, bool Apriori = false,
                       std::optional<EFI_GUID> Target = std::nullopt) {
  InsertOptions Options;
  Options.Apriori = Apriori;
  Options.Volume = Target;
  Options.LzmaPreset = 0;
  Inserted Result;
  Result.Output = {0xEE}; // must stay untouched on refusal
  Result.Ok = InsertFiles(Image, Files, Options, Result.Output, Result.Report, Result.Error);
  return Result;
}

// An FFS file header with its checksums right: Size bytes in all (the header's size field,
// or the extended size of a large file), State as stored in a volume of erase byte 0xFF.
inline Bytes FileHeader(uint32_t Size, uint8_t Attributes, uint8_t State = 0xF8,
                        bool Large = false) {
  Bytes Made(Large ? 32 : 24, 0);
  for (int I = 0; I < 16; ++I) {
    Made[I] = static_cast<uint8_t>(0x10 + I);
  }
  Made[18] = EFI_FV_FILETYPE_FREEFORM;
  Made[19] = static_cast<uint8_t>(Attributes | (Large ? FFS_ATTRIB_LARGE_FILE : 0));
  const uint32_t Field = Large ? 0 : Size;
  Made[20] = static_cast<uint8_t>(Field);
  Made[21] = static_cast<uint8_t>(Field >> 8);
  Made[22] = static_cast<uint8_t>(Field >> 16);
  if (Large) {
    for (int Shift = 0; Shift < 32; Shift += 8) {
      Made[24 + Shift / 8] = static_cast<uint8_t>(Size >> Shift);
    }
  }
  if (Size > Made.size()) {
    Made.resize(Size, 0x42);
  }
  uint8_t Sum = 0;
  for (size_t I = 0; I < (Large ? 32u : 24u); ++I) {
    Sum = static_cast<uint8_t>(Sum + Made[I]);
  }
  Made[16] = static_cast<uint8_t>(0x100 - Sum);
  uint8_t Data = 0;
  for (size_t I = Large ? 32 : 24; I < Made.size(); ++I) {
    Data = static_cast<uint8_t>(Data + Made[I]);
  }
  Made[17] = (Attributes & FFS_ATTRIB_CHECKSUM) != 0 ? static_cast<uint8_t>(0x100 - Data)
                                                     : FFS_FIXED_CHECKSUM;
  Made[23] = State;
  return Made;
}

} // namespace kov::image::test

#endif
