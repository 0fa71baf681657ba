// GUIDs as text and their comparison: the registry form read in either case (and within
// braces), written upper case, and equality that sees every field.
#include "host/support/GuidText.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kov::support {
namespace {

// 2C181BE1-8BAC-4433-873C-E5074CB5A723
constexpr EFI_GUID NAMED = {
    0x2C181BE1, 0x8BAC, 0x4433, {0x87, 0x3C, 0xE5, 0x07, 0x4C, 0xB5, 0xA7, 0x23}};

TEST(GuidText, ParseAndFormat_RoundTrip_AndRejectsMalformed) {
  for (const char *Good :
       {"2c181be1-8bac-4433-873c-e5074cb5a723", "2C181BE1-8BAC-4433-873C-E5074CB5A723",
        "{2C181BE1-8BAC-4433-873C-E5074CB5A723}"}) {
    const std::optional<EFI_GUID> Guid = ParseGuid(Good);
    // Must stop the test on failure, since the next lines dereference the optional.
    ASSERT_TRUE(Guid) << Good;
    EXPECT_TRUE(GuidEqual(*Guid, NAMED)) << Good;
    // The output has one form, upper case without braces, whichever way the input was written.
    EXPECT_EQ(GuidToString(*Guid), "2C181BE1-8BAC-4433-873C-E5074CB5A723");
  }
  // In turn: empty, one digit short, one too many, a wrong separator, a character that is no hex
  // digit, and a brace missing on either side.
  for (const char *Bad :
       {"", "2C181BE1-8BAC-4433-873C-E5074CB5A72", "2C181BE1-8BAC-4433-873C-E5074CB5A7233",
        "2C181BE1+8BAC-4433-873C-E5074CB5A723", "2C181BE1-8BAC-4433-873C-E5074CB5A72G",
        "{2C181BE1-8BAC-4433-873C-E5074CB5A723", "2C181BE1-8BAC-4433-873C-E5074CB5A723}"}) {
    EXPECT_FALSE(ParseGuid(Bad)) << Bad;
  }
}

TEST(GuidText, GuidEqual_DifferInAnyOneByte_False) {
  EXPECT_TRUE(GuidEqual(NAMED, NAMED));
  for (size_t Position = 0; Position < sizeof(EFI_GUID); ++Position) {
    EFI_GUID Other = NAMED;
    // The 16 bytes hold the fields without gaps, so each position falls in a field: 0 to 3 in
    // Data1, 4 and 5 in Data2, 6 and 7 in Data3, the rest in Data4.
    reinterpret_cast<UINT8 *>(&Other)[Position] ^= 0x01;
    EXPECT_FALSE(GuidEqual(NAMED, Other)) << "byte " << Position;
    EXPECT_FALSE(GuidEqual(Other, NAMED)) << "byte " << Position;
  }
}

} // namespace
} // namespace kov::support
