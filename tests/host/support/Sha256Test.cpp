// SHA-256 against the FIPS 180-4 example messages and the lengths where the padding takes a
// second block.
#include "host/support/Sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kov::host {
namespace {

std::vector<uint8_t> Bytes(const std::string &Text) {
  return std::vector<uint8_t>(Text.begin(), Text.end());
}

TEST(Sha256, KnownMessages_GiveTheirDigests) {
  struct CASE {
    const char *Name;
    std::string Message;
    const char *Digest;
  };
  const CASE Cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"56 bytes, two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // 55 bytes leave exactly room for the marker and the length; 64 and 119 end on and
      // just before a block boundary.
      {"55 a", std::string(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"64 a", std::string(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"119 a", std::string(119, 'a'),
       "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Sha256Hex(Bytes(Case.Message)), Case.Digest);
  }
}

// The digest's bytes are in the order the hex text shows them; no data needs no buffer.
TEST(Sha256, Digest_BytesInTextOrder) {
  const Sha256Digest Digest = Sha256(reinterpret_cast<const uint8_t *>("abc"), 3);
  EXPECT_EQ(Digest[0], 0xBA);
  EXPECT_EQ(Digest[31], 0xAD);
  EXPECT_EQ(Sha256(nullptr, 0)[0], 0xE3);
}

} // namespace
} // namespace kov::host
