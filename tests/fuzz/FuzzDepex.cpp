// PEI dependency expressions on arbitrary bytes: the tools' evaluator (host/image/DepexFormat.h),
// given the expression just before a guard page, against a reference written here that walks
// the raw bytes in one loop. They must agree on whether the expression is well formed and on
// its value, for PPIs installed as the first input byte says; a well-formed expression decodes
// and encodes back byte for byte, and its text names one opcode per instruction.
#include "host/image/DepexFormat.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"

#include <cstring>
#include <vector>

namespace kov::fuzz {
namespace {

constexpr size_t MAX_EXPRESSION = 4096;

// Whether a PPI of Guid is installed: bit (the GUID's last byte mod 8) of Installed.
bool IsInstalled(uint8_t Installed, const EFI_GUID &Guid) {
  return ((Installed >> (Guid.Data4[7] & 7)) & 1) != 0;
}

struct ExpectedResult {
  bool WellFormed;
  bool Holds;
  size_t Instructions;
};

ExpectedResult Reference(const uint8_t *Data, size_t Size, uint8_t Installed) {
  std::vector<bool> Stack;
  size_t Instructions = 0;
  for (size_t At = 0; At < Size; Instructions++) {
    const uint8_t Op = Data[At];
    if (Op == 0x02) { // PUSH
      if (Size - At < 17) {
        return {false, false, 0};
      }
      Stack.push_back(((Installed >> (Data[At + 16] & 7)) & 1) != 0);
      At += 17;
    } else if (Op == 0x03 || Op == 0x04) { // AND, OR
      if (Stack.size() < 2) {
        return {false, false, 0};
      }
      const bool B = Stack.back();
      Stack.pop_back();
      Stack.back() = Op == 0x03 ? (Stack.back() && B) : (Stack.back() || B);
      At++;
    } else if (Op == 0x05) { // NOT
      if (Stack.empty()) {
        return {false, false, 0};
      }
      Stack.back() = !Stack.back();
      At++;
    } else if (Op == 0x06 || Op == 0x07) { // TRUE, FALSE
      Stack.push_back(Op == 0x06);
      At++;
    } else if (Op == 0x08) { // END
      if (At + 1 != Size || Stack.size() != 1) {
        return {false, false, 0};
      }
      return {true, Stack.back(), Instructions + 1};
    } else {
      return {false, false, 0};
    }
  }
  return {false, false, 0};
}

} // namespace

int FuzzDepex(const uint8_t *Data, size_t Size) {
  static GuardedRegion Region(MAX_EXPRESSION);
  if (Size < 1 || Size - 1 > MAX_EXPRESSION) {
    return 0;
  }
  const uint8_t Installed = Data[0];
  const size_t Length = Size - 1;
  uint8_t *Expression = Region.Tail(Length);
  std::memcpy(Expression, Data + 1, Length);

  unsigned Asked = 0;
  const image::DepexResult Got =
      image::EvaluateDepex(Expression, Length, [&](const EFI_GUID &Guid) {
        Asked++;
        return IsInstalled(Installed, Guid);
      });
  const ExpectedResult Expected = Reference(Expression, Length, Installed);
  ExpectEqual(Expected.WellFormed, Got.WellFormed, "well formed");
  ExpectEqual(Expected.Holds, Got.Holds, "value");
  if (!Got.WellFormed) {
    if (Got.Error.empty()) {
      Mismatch("a malformed expression without a reason");
    }
    return 0;
  }
  image::Depex Program;
  std::string Error;
  if (!image::DecodeDepex(Expression, Length, Program, Error)) {
    Mismatch("a well-formed expression does not decode: %s", Error.c_str());
  }
  ExpectEqual(Expected.Instructions, Program.size(), "instructions");
  size_t Pushes = 0;
  size_t Words = 0;
  for (const image::DepexOp &Op : Program) {
    Pushes += Op.Opcode == image::EFI_DEP_PUSH ? 1 : 0;
  }
  ExpectEqual(Pushes, Asked, "PUSHes asked");
  const image::Bytes Encoded = image::EncodeDepex(Program);
  ExpectEqual(Length, Encoded.size(), "encoded size");
  ExpectBytes(Expression, Encoded.data(), Length, "encoded bytes");
  const std::string Text = image::DepexToString(Program);
  for (size_t At = 0; At < Text.size(); At++) {
    Words += (At == 0 || Text[At - 1] == ' ') && Text[At] != ' ' ? 1 : 0;
  }
  ExpectEqual(Program.size() + Pushes, Words, "words of the text");
  return 0;
}

} // namespace kov::fuzz
