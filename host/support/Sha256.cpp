#include "host/support/Sha256.h"

#include <cstring>

namespace kov::host {

namespace {

constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t INITIAL_HASH[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

uint32_t RotateRight(uint32_t Value, unsigned Bits) {
  return (Value >> Bits) | (Value << (32 - Bits));
}

// Folds one 64-byte block into State.
void Compress(uint32_t State[8], const uint8_t *Block) {
  uint32_t Schedule[64];
  for (unsigned Index = 0; Index < 16; ++Index) {
    Schedule[Index] = static_cast<uint32_t>(Block[4 * Index]) << 24 |
                      static_cast<uint32_t>(Block[4 * Index + 1]) << 16 |
                      static_cast<uint32_t>(Block[4 * Index + 2]) << 8 |
                      static_cast<uint32_t>(Block[4 * Index + 3]);
  }
  for (unsigned Index = 16; Index < 64; ++Index) {
    const uint32_t Early = Schedule[Index - 15];
    const uint32_t Late = Schedule[Index - 2];
    const uint32_t Sigma0 = RotateRight(Early, 7) ^ RotateRight(Early, 18) ^ (Early >> 3);
    const uint32_t Sigma1 = RotateRight(Late, 17) ^ RotateRight(Late, 19) ^ (Late >> 10);
    Schedule[Index] = Schedule[Index - 16] + Sigma0 + Schedule[Index - 7] + Sigma1;
  }
  uint32_t A = State[0], B = State[1], C = State[2], D = State[3];
  uint32_t E = State[4], F = State[5], G = State[6], H = State[7];
  for (unsigned Index = 0; Index < 64; ++Index) {
    const uint32_t Sum1 = RotateRight(E, 6) ^ RotateRight(E, 11) ^ RotateRight(E, 25);
    const uint32_t Choice = (E & F) ^ (~E & G);
    const uint32_t First = H + Sum1 + Choice + ROUND_CONSTANTS[Index] + Schedule[Index];
    const uint32_t Sum0 = RotateRight(A, 2) ^ RotateRight(A, 13) ^ RotateRight(A, 22);
    const uint32_t Majority = (A & B) ^ (A & C) ^ (B & C);
    const uint32_t Second = Sum0 + Majority;
    H = G;
    G = F;
    F = E;
    E = D + First;
    D = C;
    C = B;
    B = A;
    A = First + Second;
  }
  State[0] += A;
  State[1] += B;
  State[2] += C;
  State[3] += D;
  State[4] += E;
  State[5] += F;
  State[6] += G;
  State[7] += H;
}

} // namespace

Sha256Digest Sha256(const uint8_t *Data, size_t Size) {
  uint32_t State[8];
  std::memcpy(State, INITIAL_HASH, sizeof(State));
  size_t Whole = Size - Size % 64;
  for (size_t Offset = 0; Offset < Whole; Offset += 64) {
    Compress(State, Data + Offset);
  }
  // The tail, the 0x80 marker, zeros and the length in bits (big-endian): one block, or two
  // when fewer than 9 bytes are left after the tail.
  uint8_t Tail[128] = {};
  const size_t Left = Size - Whole;
  if (Left != 0) {
    std::memcpy(Tail, Data + Whole, Left);
  }
  Tail[Left] = 0x80;
  const size_t TailSize = Left + 9 <= 64 ? 64 : 128;
  const uint64_t Bits = static_cast<uint64_t>(Size) * 8;
  for (unsigned Byte = 0; Byte < 8; ++Byte) {
    Tail[TailSize - 1 - Byte] = static_cast<uint8_t>(Bits >> (8 * Byte));
  }
  for (size_t Offset = 0; Offset < TailSize; Offset += 64) {
    Compress(State, Tail + Offset);
  }
  Sha256Digest Digest;
  for (unsigned Word = 0; Word < 8; ++Word) {
    for (unsigned Byte = 0; Byte < 4; ++Byte) {
      Digest[4 * Word + Byte] = static_cast<uint8_t>(State[Word] >> (24 - 8 * Byte));
    }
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
