// SHA-256 of a byte string, the host side's one: a thin wrapper over the system's libcrypto
// (OpenSSL), for telling whether a firmware image is the one a platform's facts were taken on,
// keying the image cache and checking the measurement of the OS table.
#ifndef KOV_HOST_SUPPORT_SHA256_H
#define KOV_HOST_SUPPORT_SHA256_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kov::host {

using Sha256Digest = std::array<uint8_t, 32>;

// The digest of Size bytes at Data (Data may be null when Size is 0).
Sha256Digest Sha256(const uint8_t *Data, size_t Size);

// The digest of Bytes as 64 lowercase hex digits, as sha256sum prints it.
std::string Sha256Hex(const std::vector<uint8_t> &Bytes);

} // namespace kov::host

#endif
