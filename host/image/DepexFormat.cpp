// PEI dependency expressions.
#include "host/image/DepexFormat.h"

#include "host/image/ImageBytes.h"

namespace kov::image {

using namespace detail;

namespace {

constexpr size_t GUID_SIZE = 16;

} // namespace

std::string DepexOpcodeName(uint8_t Opcode) {
  switch (Opcode) {
  case EFI_DEP_BEFORE:
    return "BEFORE";
  case EFI_DEP_AFTER:
    return "AFTER";
  case EFI_DEP_PUSH:
    return "PUSH";
  case EFI_DEP_AND:
    return "AND";
  case EFI_DEP_OR:
    return "OR";
  case EFI_DEP_NOT:
    return "NOT";
  case EFI_DEP_TRUE:
    return "TRUE";
  case EFI_DEP_FALSE:
    return "FALSE";
  case EFI_DEP_END:
    return "END";
  case EFI_DEP_SOR:
    return "SOR";
  default:
    return Hex(Opcode);
  }
}

Bytes EncodeDepex(const Depex &Program) {
  Bytes Out;
  for (const DepexOp &Op : Program) {
    Out.push_back(Op.Opcode);
    if (Op.Opcode == EFI_DEP_PUSH) {
      uint8_t Guid[GUID_SIZE];
      WriteGuid(Guid, Op.Guid);
      Out.insert(Out.end(), Guid, Guid + GUID_SIZE);
    }
  }
  return Out;
}

bool DecodeDepex(const uint8_t *Data, size_t Size, Depex &Program, std::string &Error) {
  Program.clear();
  size_t Offset = 0;
  while (Offset < Size) {
    DepexOp Op;
    Op.Opcode = Data[Offset];
    const std::string Where = " at offset " + std::to_string(Offset);
    switch (Op.Opcode) {
    case EFI_DEP_PUSH:
      if (Size - Offset - 1 < GUID_SIZE) {
        Error = "PUSH" + Where + ": its GUID is cut off (" + std::to_string(Size - Offset - 1) +
                " of 16 bytes)";
        return false;
      }
      ReadGuid(Data + Offset + 1, Op.Guid);
      Offset += 1 + GUID_SIZE;
      break;
    case EFI_DEP_AND:
    case EFI_DEP_OR:
    case EFI_DEP_NOT:
    case EFI_DEP_TRUE:
    case EFI_DEP_FALSE:
      Offset++;
      break;
    case EFI_DEP_END:
      Program.push_back(Op);
      if (Offset + 1 != Size) {
        Error =
            "END" + Where + " is followed by " + std::to_string(Size - Offset - 1) + " more bytes";
        return false;
      }
      return true;
    case EFI_DEP_BEFORE:
    case EFI_DEP_AFTER:
    case EFI_DEP_SOR:
      Error = DepexOpcodeName(Op.Opcode) + Where + " has no place in a PEI dependency expression";
      return false;
    default:
      Error = "unknown opcode " + Hex(Op.Opcode) + Where;
      return false;
    }
    Program.push_back(Op);
  }
  Error =
      Size == 0 ? "empty expression (no END)" : "no END after " + std::to_string(Size) + " bytes";
  return false;
}

DepexResult EvaluateDepex(const uint8_t *Data, size_t Size,
                          const std::function<bool(const EFI_GUID &)> &Installed) {
  DepexResult Result;
  Depex Program;
  if (!DecodeDepex(Data, Size, Program, Result.Error)) {
    return Result;
  }
  std::vector<bool> Stack;
  size_t Offset = 0;
  for (const DepexOp &Op : Program) {
    const size_t Needs = Op.Opcode == EFI_DEP_AND || Op.Opcode == EFI_DEP_OR ? 2
                         : Op.Opcode == EFI_DEP_NOT                          ? 1
                                                                             : 0;
    if (Stack.size() < Needs) {
      Result.Error = DepexOpcodeName(Op.Opcode) + " at offset " + std::to_string(Offset) +
                     " needs " + std::to_string(Needs) + " values, the stack holds " +
                     std::to_string(Stack.size());
      return Result;
    }
    switch (Op.Opcode) {
    case EFI_DEP_PUSH:
      Stack.push_back(Installed(Op.Guid));
      break;
    case EFI_DEP_AND:
    case EFI_DEP_OR: {
      const bool Right = Stack.back();
      Stack.pop_back();
      const bool Left = Stack.back();
      Stack.back() = Op.Opcode == EFI_DEP_AND ? Left && Right : Left || Right;
      break;
    }
    case EFI_DEP_NOT:
      Stack.back() = !Stack.back();
      break;
    case EFI_DEP_TRUE:
    case EFI_DEP_FALSE:
      Stack.push_back(Op.Opcode == EFI_DEP_TRUE);
      break;
    case EFI_DEP_END:
      if (Stack.size() != 1) {
        Result.Error = "END at offset " + std::to_string(Offset) + " leaves " +
                       std::to_string(Stack.size()) + " values (exactly one expected)";
        return Result;
      }
      Result.WellFormed = true;
      Result.Holds = Stack.back();
      return Result;
    }
    Offset += Op.Opcode == EFI_DEP_PUSH ? 1 + GUID_SIZE : 1;
  }
  Result.Error = "no END"; // DecodeDepex guarantees an END; kept for safety
  return Result;
}

std::string DepexToString(const Depex &Program) {
  std::string Text;
  for (const DepexOp &Op : Program) {
    if (!Text.empty()) {
      Text += ' ';
    }
    Text += DepexOpcodeName(Op.Opcode);
    if (Op.Opcode == EFI_DEP_PUSH) {
      Text += ' ' + GuidToString(Op.Guid);
    }
  }
  return Text;
}

} // namespace kov::image
