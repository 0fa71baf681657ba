// Small firmware volumes built with the image tools, for the emulator's FFS services and its
// dispatcher.
#ifndef KOV_TESTS_HOST_PEI_TEST_VOLUMES_H
#define KOV_TESTS_HOST_PEI_TEST_VOLUMES_H

#include "host/image/FvFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kov::test {

// A GUID that differs from its neighbours in the first field: N = 1, 2, ...
inline EFI_GUID TestGuid(UINT32 N) {
  return {0x7E570000u + N,
          0x1111,
          0x4222,
          {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, static_cast<UINT8>(N)}};
}

inline image::FfsSection Section(UINT8 Type, const image::Bytes &Data) {
  image::FfsSection Made;
  Made.Type = Type;
  Made.Data = Data;
  return Made;
}

inline image::Bytes File(const EFI_GUID &Name, UINT8 Type,
                         const std::vector<image::FfsSection> &Sections) {
  image::Bytes Made;
  std::string Error;
  EXPECT_TRUE(image::BuildFfsFile(Name, Type, image::FFS_ATTRIB_CHECKSUM, Sections, Made, Error))
      << Error;
  return Made;
}

inline image::Bytes Volume(const std::vector<image::Bytes> &Files) {
  image::Bytes Made;
  std::string Error;
  EXPECT_TRUE(image::BuildFv(Files, image::FvLayout(), Made, Error)) << Error;
  return Made;
}

} // namespace kov::test

#endif
