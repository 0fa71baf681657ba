// Where a volume's modules execute (RunAddress.h), derived from the images in it.
#include "tests/host/volume/VolumeTestSupport.h"

#include <gtest/gtest.h>

namespace kov::image::test {
namespace {

TEST(RunAddress, VolumeRunAddress_DerivedFromTheImageItself) {
  for (bool Te : {true, false}) {
    NestedImage Fixture;
    Fixture.PeiCoreIsTe = Te;
    Fixture.Build();
    const ImageVolume Pei = Volume(Fixture.Image, PEI_VOLUME);
    uint32_t Address = 0;
    std::string Source, Error;
    ASSERT_TRUE(
        VolumeRunAddress(Pei, static_cast<uint32_t>(Fixture.Image.size()), Address, Source, Error))
        << Error;
    EXPECT_EQ(Address, NestedImage::RUN_BASE) << (Te ? "TE" : "PE32") << ": " << Source;
    EXPECT_NE(Source.find("PEI core"), std::string::npos) << Source;
  }
  NestedImage Fixture;
  Fixture.Build();
  // A top-level volume without images runs where the flash maps it: the image ends at 4 GiB.
  const ImageVolume Sec = Volume(Fixture.Image, SEC_VOLUME);
  uint32_t Address = 0;
  std::string Source, Error;
  ASSERT_TRUE(
      VolumeRunAddress(Sec, static_cast<uint32_t>(Fixture.Image.size()), Address, Source, Error));
  EXPECT_EQ(Address,
            static_cast<uint32_t>(0x100000000ull - Fixture.Image.size() + Fixture.MainLength));
  // A nested volume without one cannot tell.
  ImageVolume Lost = Sec;
  Lost.TopLevel = false;
  EXPECT_FALSE(VolumeRunAddress(Lost, 0, Address, Source, Error));
  EXPECT_NE(Error.find("cannot tell where it runs"), std::string::npos) << Error;
}

} // namespace
} // namespace kov::image::test
