#include "host/support/Sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace kov::host {

Sha256Digest Sha256(const uint8_t *Data, size_t Size) {
  static const uint8_t NOTHING = 0;
  Sha256Digest Digest{};
  unsigned int Written = 0;
  // EVP_Digest fails only when the library cannot allocate its context: no digest can be
  // given then, and a wrong one would be believed.
  if (EVP_Digest(Size == 0 ? &NOTHING : Data, Size, Digest.data(), &Written, EVP_sha256(),
                 nullptr) != 1 ||
      Written != Digest.size()) {
    std::abort();
  }
  return Digest;
}

std::string Sha256Hex(const std::vector<uint8_t> &Bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  const Sha256Digest Digest = Sha256(Bytes.data(), Bytes.size());
  std::string Text;
  for (uint8_t Byte : Digest) {
    Text += DIGITS[Byte >> 4];
    Text += DIGITS[Byte & 0xF];
  }
  return Text;
}

} // namespace kov::host
