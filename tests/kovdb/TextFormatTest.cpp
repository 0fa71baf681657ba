// GUID and integer text, and the number forms the reports print.
#include "kovdb/io/TextFormat.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace kov::kovdb;

TEST(TextFormat, ParseGuid_RegistryForms_GiveTheFields) {
  struct Case {
    const char *Text;
    bool Valid;
  };
  // Each valid row spells the same GUID, since the loop holds one set of expected fields for them;
  // a valid row with another GUID would fail there.
  const Case Cases[] = {
      {"C1176733-159F-42D5-BCB9-320660B17310", true},
      {"c1176733-159f-42d5-bcb9-320660b17310", true},
      {"{C1176733-159F-42D5-BCB9-320660B17310}", true},
      {"C1176733-159F-42D5-BCB9-320660B1731", false},   // one digit short
      {"C1176733-159F-42D5-BCB9-320660B173100", false}, // one digit long
      {"C1176733_159F-42D5-BCB9-320660B17310", false},  // wrong separator
      {"C1176733-159F-42D5BCB9-320660B17310-", false},  // separator moved
      {"G1176733-159F-42D5-BCB9-320660B17310", false},  // not a hex digit
      {"C1176733-159F-42D5-BCB9-320660B1731Z", false},
      {"{C1176733-159F-42D5-BCB9-320660B17310", false},
      {"", false},
  };
  for (const Case &Entry : Cases) {
    std::optional<EFI_GUID> Guid = ParseGuid(Entry.Text);
    EXPECT_EQ(Guid.has_value(), Entry.Valid) << Entry.Text;
    // EXPECT_EQ does not end the test, so this guard keeps a refused text from being read through
    // an empty optional.
    if (Guid) {
      EXPECT_EQ(Guid->Data1, 0xC1176733u);
      EXPECT_EQ(Guid->Data2, 0x159Fu);
      EXPECT_EQ(Guid->Data3, 0x42D5u);
      // The first three fields compare as integers, but Data4 is bytes in text order: the group
      // BCB9, then 320660B17310.
      const UINT8 Data4[8] = {0xBC, 0xB9, 0x32, 0x06, 0x60, 0xB1, 0x73, 0x10};
      EXPECT_EQ(std::memcmp(Guid->Data4, Data4, 8), 0);
      // The lower-case and braced rows must come back in this one form too: upper case, no braces.
      EXPECT_EQ(GuidToString(*Guid), "C1176733-159F-42D5-BCB9-320660B17310");
    }
  }
}

TEST(TextFormat, ParseInteger_DecimalHexAndSign_GiveValueOrNothing) {
  struct Case {
    const char *Text;
    bool AllowNegative;
    std::optional<uint64_t> Value;
  };
  // A negative value comes back as its 64-bit two's complement, so "-1" with the sign allowed
  // equals UINT64_MAX, the same result as "18446744073709551615". One more than that, or a 65-bit
  // hex number, gives nothing instead of wrapping.
  const Case Cases[] = {
      {"0", false, 0},
      {"42", false, 42},
      {"0x2A", false, 42},
      {"0X2a", false, 42},
      {"0xFFFF_FFFF", false, 0xFFFFFFFFu},
      {"18446744073709551615", false, UINT64_MAX},
      {"18446744073709551616", false, std::nullopt},
      {"0x1FFFFFFFFFFFFFFFF", false, std::nullopt},
      {"-1", false, std::nullopt},
      {"-1", true, UINT64_MAX},
      {"-0x80", true, static_cast<uint64_t>(-128)},
      {"0x", false, std::nullopt},
      {"", false, std::nullopt},
      {"12a", false, std::nullopt},
      {" 1", false, std::nullopt},
  };
  for (const Case &Entry : Cases) {
    // Compared as optionals, so a refused text never passes for the value 0.
    EXPECT_EQ(ParseInteger(Entry.Text, Entry.AllowNegative), Entry.Value) << Entry.Text;
  }
}

TEST(TextFormat, Microseconds_Nanoseconds_ThreeDecimals) {
  EXPECT_EQ(Microseconds(0), "0.000");
  EXPECT_EQ(Microseconds(999), "0.999");
  // 101531 ns is 101 whole microseconds and 531 thousandths.
  EXPECT_EQ(Microseconds(101531), "101.531");
  EXPECT_EQ(MicrosecondsDelta(1500), "+1.500");
  EXPECT_EQ(MicrosecondsDelta(-500), "-0.500");
  // The magnitude of INT64_MIN, 2^63, does not fit in int64_t, so negating the value as signed
  // would overflow.
  EXPECT_EQ(MicrosecondsDelta(INT64_MIN), "-9223372036854775.808");
}

TEST(TextFormat, HexPreview_LongerThanLimit_EndsWithEllipsis) {
  const uint8_t Bytes[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  EXPECT_EQ(HexPreview(Bytes, 5, 16), "de ad be ef 01");
  // The limit counts bytes, not characters: four of the five are shown, then the ellipsis.
  EXPECT_EQ(HexPreview(Bytes, 5, 4), "de ad be ef ...");
  EXPECT_EQ(HexPreview(Bytes, 0, 4), "");
}

TEST(TextFormat, Printable_ControlAndHighBytes_Escaped) {
  // The explicit length 6 keeps the bytes after the embedded NUL, where a plain C string would end
  // at "ab". The backslash is doubled, which tells a real one from the start of an escape.
  EXPECT_EQ(Printable(std::string("ab\0\x7f\xff\\", 6)), "ab\\x00\\x7f\\xff\\\\");
}

// The bytes HexString writes read back; any text HexString could not have written reads as none.
TEST(TextFormat, BytesOfHexString_ReadsWhatHexStringWrites) {
  const std::vector<uint8_t> Bytes = {0x00, 0x0A, 0x7F, 0xFF};
  EXPECT_EQ(BytesOfHexString(HexString(Bytes.data(), Bytes.size())), Bytes);
  EXPECT_EQ(BytesOfHexString("0A7fFF"), (std::vector<uint8_t>{0x0A, 0x7F, 0xFF}));
  // Empty text is a valid string of no bytes, unlike the refused texts below, which give no value.
  EXPECT_EQ(BytesOfHexString(""), std::vector<uint8_t>{});
  // "0g" and "0x00" have an even length, so a check of the length alone would let them through.
  for (const char *Bad : {"0", "abc", "0g", "0x00", " 00", "00 "}) {
    EXPECT_FALSE(BytesOfHexString(Bad).has_value()) << Bad;
  }
}

} // namespace
