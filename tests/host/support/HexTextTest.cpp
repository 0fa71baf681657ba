// Numbers as hex text: "0x", upper case, at least the digits asked for; and hex digit values.
#include "host/support/HexText.h"

#include <gtest/gtest.h>

namespace kov::support {
namespace {

TEST(HexText, Hex_ValueAndDigits_PrefixedUpperCaseAtLeastThoseDigits) {
  struct Case {
    uint64_t Value;
    int Digits;
    const char *Text;
  };
  // Digits is a minimum, never a limit: 0x1F with 8 gets six leading zeros, while 0x123456789 with
  // 8 keeps all nine digits. Zero with no minimum still prints one digit.
  const Case Cases[] = {
      {0, 0, "0x0"},
      {0x1F, 0, "0x1F"},
      {0xABCDEF, 0, "0xABCDEF"},
      {0x1F, 8, "0x0000001F"},
      {0xFFFFFFFF, 8, "0xFFFFFFFF"},
      {0x123456789, 8, "0x123456789"},
      {0xFFFFFFFFFFFFFFFF, 0, "0xFFFFFFFFFFFFFFFF"},
      {0x5, 2, "0x05"},
  };
  for (const Case &Entry : Cases) {
    EXPECT_EQ(Hex(Entry.Value, Entry.Digits), Entry.Text);
  }
}

TEST(HexText, HexDigitValue_EveryCharacter_DigitsOfEitherCaseElseMinusOne) {
  const std::string Digits = "0123456789abcdef";
  // Counts in an int because a signed char cannot reach 128, which would leave the loop without an
  // end. Negative codes cover characters outside ASCII.
  for (int Code = -128; Code < 128; ++Code) {
    const char Character = static_cast<char>(Code);
    const char Lower = (Character >= 'A' && Character <= 'F') ? Character - 'A' + 'a' : Character;
    const size_t Found = Digits.find(Lower);
    // The position in Digits is the digit's value, so 'B' becomes 'b' and gives 11.
    const int Expected = Found == std::string::npos ? -1 : static_cast<int>(Found);
    EXPECT_EQ(HexDigitValue(Character), Expected) << "code " << Code;
  }
}

} // namespace
} // namespace kov::support
