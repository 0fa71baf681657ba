// kovdb's decoder on arbitrary bytes: as a bare HOB list, as a file (a saved HOB list when
// the magic matches, else a raw dump read from an offset). It must never read outside the
// bytes it is given (the list ends at a guard page) and never crash; when it decodes a list,
// its database findings must agree with an independent reading of the same bytes.
#include "kovdb/report/HobDecoder.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"
#include "tests/fuzz/HobReference.h"

#include <cstring>
#include <vector>

namespace kov::fuzz {
namespace {

constexpr size_t MAX_INPUT = 1 << 17;

void CheckAgainstReference(const kovdb::DecodeResult &Result, const uint8_t *List, size_t Size) {
  if (!Result.List.has_value()) {
    if (Result.Error.empty()) {
      Mismatch("decoder: no list and no error");
    }
    return;
  }
  const RefBlock Reference = FindBlock(List, Size);
  ExpectEqual(Reference.Status, Result.List->ReaderStatus, "decoder's reader status");
  if (Reference.Status != EFI_SUCCESS) {
    return;
  }
  if (Result.List->Databases.empty()) {
    Mismatch("decoder lists no database where the reader finds one");
  }
  const kovdb::DecodedDatabase &First = Result.List->Databases.front();
  ExpectEqual(Reference.HobOffset, First.HobOffset, "decoded database HOB offset");
  ExpectEqual(Reference.TotalSize, First.TotalSize, "decoded TotalSize");
  ExpectEqual(Reference.SkuValue, First.SkuValue, "decoded SkuValue");
  ExpectEqual(Reference.Items.size(), First.Items.size(), "decoded item count");
  if (Reference.SkuName != First.SkuName) {
    Mismatch("decoded SkuName");
  }
  for (size_t Index = 0; Index < Reference.Items.size(); Index++) {
    ExpectEqual(Reference.Items[Index].DataOffset, First.Items[Index].DataOffset,
                "decoded item DataOffset");
    ExpectEqual(Reference.Items[Index].DataSize, First.Items[Index].Data.size(),
                "decoded item size");
  }
}

} // namespace

int FuzzHobDecoder(const uint8_t *Data, size_t Size) {
  static GuardedRegion Region(MAX_INPUT);
  if (Size == 0 || Size > MAX_INPUT) {
    return 0;
  }
  const uint8_t Mode = Data[0];
  const uint8_t *Body = Data + 1;
  const size_t BodySize = Size - 1;
  uint8_t *List = Region.Tail(BodySize);
  std::memcpy(List, Body, BodySize);

  switch (Mode % 3) {
  case 0:
    CheckAgainstReference(kovdb::DecodeHobList(List, BodySize), List, BodySize);
    break;
  case 1: {
    const std::vector<uint8_t> File(Body, Body + BodySize);
    const kovdb::DecodeResult Result = kovdb::DecodeHobFile(File, std::nullopt);
    const bool Saved = BodySize >= 8 && std::memcmp(Body, kovdb::SAVED_HOB_LIST_MAGIC, 8) == 0;
    if (!Saved) {
      CheckAgainstReference(Result, List, BodySize);
    }
    break;
  }
  default: {
    // A dump: the list starts at an offset the input names, possibly past the end.
    const uint64_t Offset = Mode / 3;
    const std::vector<uint8_t> File(Body, Body + BodySize);
    kovdb::DecodeHobFile(File, Offset, 0x12345678u);
    break;
  }
  }
  return 0;
}

} // namespace kov::fuzz
