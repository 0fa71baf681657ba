// PEI dependency expressions: the body of an EFI_SECTION_PEI_DEPEX section, a postfix program
// over GUIDs of PPIs that a PEI Foundation evaluates before it dispatches a PEIM.
//
// Opcodes of a PEI expression: PUSH (followed by a 16-byte GUID: true when a PPI of that GUID
// is installed), AND, OR, NOT, TRUE, FALSE and END, which must be the last byte and leave
// exactly one value. BEFORE, AFTER and SOR belong to other phases and are refused here.
#ifndef KOV_HOST_IMAGE_DEPEX_FORMAT_H
#define KOV_HOST_IMAGE_DEPEX_FORMAT_H

#include "host/image/ImageCommon.h"

#include <functional>

namespace kov::image {

constexpr uint8_t EFI_DEP_BEFORE = 0x00;
constexpr uint8_t EFI_DEP_AFTER = 0x01;
constexpr uint8_t EFI_DEP_SOR = 0x09;

struct DepexOp {
  uint8_t Opcode = EFI_DEP_END;
  EFI_GUID Guid = {}; // PUSH only
};
using Depex = std::vector<DepexOp>;

// One byte per opcode, a PUSH followed by its GUID in the on-disk layout. Nothing is checked:
// a malformed program encodes as given (tests build bad expressions with it).
Bytes EncodeDepex(const Depex &Program);

// Decodes an expression: every opcode one of the seven, every PUSH's GUID complete, END
// present and the last byte. False, naming the offset, otherwise. Says nothing of the stack.
bool DecodeDepex(const uint8_t *Data, size_t Size, Depex &Program, std::string &Error);
inline bool DecodeDepex(const Bytes &Data, Depex &Program, std::string &Error) {
  return DecodeDepex(Data.data(), Data.size(), Program, Error);
}

// What an evaluation found: a malformed expression has no value and never holds.
struct DepexResult {
  bool WellFormed = false;
  bool Holds = false;
  std::string Error; // why it is malformed
};

// Evaluates an expression with Installed telling whether a PPI of a GUID is installed
// (called once for every PUSH, in order). Malformed: it does not decode (DecodeDepex), an
// operator finds fewer values than it takes, or END leaves other than exactly one value.
DepexResult EvaluateDepex(const uint8_t *Data, size_t Size,
                          const std::function<bool(const EFI_GUID &)> &Installed);
inline DepexResult EvaluateDepex(const Bytes &Data,
                                 const std::function<bool(const EFI_GUID &)> &Installed) {
  return EvaluateDepex(Data.data(), Data.size(), Installed);
}

// "PUSH C1176733-159F-42D5-BCB9-320660B17310 END", for reports.
std::string DepexToString(const Depex &Program);

// The name of an opcode ("PUSH", ..., "SOR"), or "0xNN" for an unknown one.
std::string DepexOpcodeName(uint8_t Opcode);

} // namespace kov::image

#endif
