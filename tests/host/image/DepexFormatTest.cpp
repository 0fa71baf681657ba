// PEI dependency expressions: every opcode and every malformed form as one table, the
// encoder and decoder round trip, and every truncation of a well-formed expression.
#include "host/image/DepexFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kov::image;

// The last eight bytes are 1 and not 0x11, so the text form ends in 0101-010101010101.
const EFI_GUID INSTALLED = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
const EFI_GUID ABSENT = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};

// Carries a GUID, so it takes 17 bytes once encoded: the opcode and 16 bytes of GUID. The offsets
// expected in the table below follow from this.
DepexOp Push(const EFI_GUID &Guid) {
  DepexOp Op;
  Op.Opcode = EFI_DEP_PUSH;
  Op.Guid = Guid;
  return Op;
}
// Leaves the GUID at its default, as only PUSH among the operations used here carries one.
DepexOp Op(uint8_t Opcode) {
  DepexOp Made;
  Made.Opcode = Opcode;
  return Made;
}
const DepexOp AND = Op(EFI_DEP_AND), OR = Op(EFI_DEP_OR), NOT = Op(EFI_DEP_NOT),
              TRUE_ = Op(EFI_DEP_TRUE), FALSE_ = Op(EFI_DEP_FALSE), END = Op(EFI_DEP_END);
// True and false only by way of IsInstalled: the evaluator has to ask the callback, while TRUE_
// and FALSE_ are constants of the expression itself.
const DepexOp YES = Push(INSTALLED), NO = Push(ABSENT);

bool IsInstalled(const EFI_GUID &Guid) {
  return GuidEqual(Guid, INSTALLED);
}

// One expression with its expected outcome. A malformed one must also have Holds false, so a
// caller that looks at Holds alone never takes a broken expression as satisfied.
struct DepexCase {
  const char *Name;
  Bytes Expression;
  bool WellFormed;
  bool Holds;
  const char *Error; // a part of the reason, for malformed ones
};

// Tail is appended as raw bytes, for input that the operations above do not describe.
// Encode({TRUE_}, {0x0A, EFI_DEP_END}) gives three bytes with the unknown opcode at offset 1, the
// offset its case expects.
Bytes Encode(const Depex &Program, const Bytes &Tail = {}) {
  Bytes Out = EncodeDepex(Program);
  Out.insert(Out.end(), Tail.begin(), Tail.end());
  return Out;
}

class DepexEvaluateTest : public ::testing::TestWithParam<DepexCase> {};

TEST_P(DepexEvaluateTest, Evaluate_Expression_ValueOrReason) {
  const DepexCase &Case = GetParam();
  const DepexResult Result = EvaluateDepex(Case.Expression, IsInstalled);
  // The decoder's reason is printed on a mismatch, which tells why an expression meant to be well
  // formed was refused.
  EXPECT_EQ(Result.WellFormed, Case.WellFormed) << Result.Error;
  EXPECT_EQ(Result.Holds, Case.Holds);
  // Error is looked at only for malformed cases; the well-formed rows carry no reason to compare.
  if (!Case.WellFormed) {
    EXPECT_NE(Result.Error.find(Case.Error), std::string::npos) << Result.Error;
  }
}

// Offsets count encoded bytes, not operations. In TwoValuesLeft the PUSH takes bytes 0 to 16, TRUE
// is at 17 and END at 18; in AndUnderflow the AND follows one PUSH and so is at 17. TruncatedGuid
// has 12 bytes after its opcode where 16 are needed. An expression must leave exactly one value at
// END, so both none and two are errors.
INSTANTIATE_TEST_SUITE_P(
    Expressions, DepexEvaluateTest,
    ::testing::Values(
        // Every opcode and its truth table.
        DepexCase{"True", Encode({TRUE_, END}), true, true, ""},
        DepexCase{"False", Encode({FALSE_, END}), true, false, ""},
        DepexCase{"PushInstalled", Encode({YES, END}), true, true, ""},
        DepexCase{"PushAbsent", Encode({NO, END}), true, false, ""},
        DepexCase{"AndTrueTrue", Encode({YES, TRUE_, AND, END}), true, true, ""},
        DepexCase{"AndTrueFalse", Encode({YES, NO, AND, END}), true, false, ""},
        DepexCase{"AndFalseTrue", Encode({NO, YES, AND, END}), true, false, ""},
        DepexCase{"AndFalseFalse", Encode({NO, FALSE_, AND, END}), true, false, ""},
        DepexCase{"OrTrueFalse", Encode({YES, NO, OR, END}), true, true, ""},
        DepexCase{"OrFalseTrue", Encode({NO, YES, OR, END}), true, true, ""},
        DepexCase{"OrFalseFalse", Encode({NO, FALSE_, OR, END}), true, false, ""},
        DepexCase{"OrTrueTrue", Encode({TRUE_, YES, OR, END}), true, true, ""},
        DepexCase{"NotTrue", Encode({YES, NOT, END}), true, false, ""},
        DepexCase{"NotFalse", Encode({NO, NOT, END}), true, true, ""},
        // Postfix order: (YES AND NOT NO) OR FALSE; and a deeper stack.
        DepexCase{"Nested", Encode({YES, NO, NOT, AND, FALSE_, OR, END}), true, true, ""},
        DepexCase{"DeepStack", Encode({NO, NO, NO, YES, OR, OR, OR, END}), true, true, ""},
        DepexCase{"NotNotAbsent", Encode({NO, NOT, NOT, END}), true, false, ""},
        // Malformed: never holds, whatever is installed.
        DepexCase{"Empty", Bytes{}, false, false, "empty expression"},
        DepexCase{"MissingEnd", Encode({TRUE_}), false, false, "no END"},
        DepexCase{"MissingEndAfterPush", Encode({YES}), false, false, "no END"},
        DepexCase{"BytesAfterEnd", Encode({TRUE_, END, TRUE_}), false, false,
                  "END at offset 1 is followed by 1 more bytes"},
        DepexCase{"EndAlone", Encode({END}), false, false, "END at offset 0 leaves 0 values"},
        DepexCase{"TwoValuesLeft", Encode({YES, TRUE_, END}), false, false,
                  "END at offset 18 leaves 2 values"},
        DepexCase{"AndUnderflow", Encode({YES, AND, END}), false, false,
                  "AND at offset 17 needs 2 values, the stack holds 1"},
        DepexCase{"OrUnderflow", Encode({OR, END}), false, false, "OR at offset 0 needs 2"},
        DepexCase{"NotUnderflow", Encode({NOT, TRUE_, END}), false, false,
                  "NOT at offset 0 needs 1 values, the stack holds 0"},
        DepexCase{"UnknownOpcode", Encode({TRUE_}, {0x0A, EFI_DEP_END}), false, false,
                  "unknown opcode 0xA at offset 1"},
        DepexCase{"HighOpcode", Encode({}, {0xFF, EFI_DEP_END}), false, false,
                  "unknown opcode 0xFF at offset 0"},
        DepexCase{"Before", Encode({}, {EFI_DEP_BEFORE}), false, false, "BEFORE at offset 0"},
        DepexCase{"After", Encode({TRUE_}, {EFI_DEP_AFTER, EFI_DEP_END}), false, false,
                  "AFTER at offset 1 has no place"},
        DepexCase{"Sor", Encode({}, {EFI_DEP_SOR, EFI_DEP_TRUE, EFI_DEP_END}), false, false,
                  "SOR at offset 0"},
        DepexCase{"TruncatedGuid", Bytes{EFI_DEP_PUSH, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, false,
                  false, "PUSH at offset 0: its GUID is cut off (12 of 16 bytes)"},
        // An END byte inside a GUID is GUID data, not the end.
        DepexCase{"EndByteInsideGuid",
                  Encode({Push({0x08080808, 0x0808, 0x0808, {8, 8, 8, 8, 8, 8, 8, 8}}), END}), true,
                  false, ""}),
    [](const ::testing::TestParamInfo<DepexCase> &Info) { return Info.param.Name; });

// Every PUSH asks once, in order, even when the value is already decided.
TEST(DepexFormatTest, Evaluate_EveryPush_AskedOnceInOrder) {
  std::vector<UINT32> Asked;
  const Bytes Expression = Encode({NO, YES, AND, YES, OR, END});
  // NO AND YES is false, and OR with the second YES makes it true. The order of the questions is
  // ABSENT, INSTALLED, INSTALLED: the second PUSH of the same GUID asks again, so no answer is
  // remembered.
  const DepexResult Result = EvaluateDepex(Expression, [&](const EFI_GUID &Guid) {
    Asked.push_back(Guid.Data1);
    return IsInstalled(Guid);
  });
  EXPECT_TRUE(Result.Holds);
  EXPECT_EQ(Asked, (std::vector<UINT32>{0x22222222, 0x11111111, 0x11111111}));
}

TEST(DepexFormatTest, EncodeDecode_RoundTrip_TextNamesEveryOpcode) {
  const Depex Program = {YES, NO, AND, TRUE_, OR, NOT, FALSE_, OR, END};
  const Bytes Encoded = EncodeDepex(Program);
  // Two PUSH operations of 17 bytes and seven operations of one byte: 41 in all.
  EXPECT_EQ(Encoded.size(), 2 * 17 + 7u);
  EXPECT_EQ(Encoded[0], EFI_DEP_PUSH);
  EXPECT_EQ(Encoded[1], 0x11); // the GUID in its on-disk layout
  Depex Decoded;
  std::string Error;
  ASSERT_TRUE(DecodeDepex(Encoded, Decoded, Error)) << Error;
  // An ASSERT, since the loop below indexes Decoded with the length of Program.
  ASSERT_EQ(Decoded.size(), Program.size());
  for (size_t Index = 0; Index < Program.size(); Index++) {
    EXPECT_EQ(Decoded[Index].Opcode, Program[Index].Opcode);
    // Compared for every operation, so those without a GUID must come back from the decoder with
    // the same default GUID that Op left in them.
    EXPECT_TRUE(GuidEqual(Decoded[Index].Guid, Program[Index].Guid));
  }
  EXPECT_EQ(DepexToString(Decoded), "PUSH 11111111-1111-1111-0101-010101010101 PUSH "
                                    "22222222-2222-2222-0202-020202020202 AND TRUE OR NOT FALSE "
                                    "OR END");
}

// Every proper prefix of a well-formed expression is malformed.
TEST(DepexFormatTest, Evaluate_EveryTruncation_Malformed) {
  // 39 bytes, with the two GUIDs at offsets 1 to 16 and 20 to 35, so the cuts fall both between
  // operations and inside a GUID.
  const Bytes Expression = Encode({YES, TRUE_, AND, NO, NOT, OR, END});
  // The whole expression has to be well formed first; otherwise the loop could pass for a reason
  // unrelated to the cut.
  ASSERT_TRUE(EvaluateDepex(Expression, IsInstalled).WellFormed);
  // Starts at the empty expression and stops one byte short of the full length. The only END is
  // the last byte, so no prefix contains it, even where the values on the stack would already be
  // complete.
  for (size_t Length = 0; Length < Expression.size(); Length++) {
    const Bytes Prefix(Expression.begin(), Expression.begin() + static_cast<ptrdiff_t>(Length));
    const DepexResult Result = EvaluateDepex(Prefix, IsInstalled);
    EXPECT_FALSE(Result.WellFormed) << Length;
    EXPECT_FALSE(Result.Holds) << Length;
  }
}

} // namespace
