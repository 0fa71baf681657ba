/*
 * Reads a HOB list and the database block within it, giving the answers the tested reader is
 * compared with. FindBlock walks the whole list first, then hands the payload of the first
 * matching HOB to ValidateBlock, which also accepts a bare block. Results start out as failures
 * and turn to success only after the last check.
 */
#include "tests/fuzz/HobReference.h"

#include <cstring>

namespace kov::fuzz {
namespace {

constexpr EFI_STATUS CORRUPTED = EFI_ERROR_BIT | 10;
constexpr EFI_GUID DATABASE_GUID = {
    0xE4B2025B, 0xC7DB, 0x4E5D, {0xA6, 0x5E, 0x2B, 0x25, 0x7E, 0xB1, 0x05, 0x8E}};

uint32_t U32(const uint8_t *At) {
  // The top byte is widened before the shift, since 0x80 or more shifted by 24 would not fit an
  // int.
  return At[0] | (At[1] << 8) | (At[2] << 16) | (static_cast<uint32_t>(At[3]) << 24);
}
uint16_t U16(const uint8_t *At) { return static_cast<uint16_t>(At[0] | (At[1] << 8)); }

} // namespace

RefWalk WalkHobList(const uint8_t *List, size_t Size) {
  RefWalk Walk = {CORRUPTED, {}};
  uint64_t Offset = 0;
  while (Offset + 8 <= Size) {
    const uint16_t Type = U16(List + Offset);
    const uint16_t Length = U16(List + Offset + 2);
    // The end marker is accepted before the length checks, so its length is recorded but not
    // judged.
    if (Type == 0xFFFF) {
      Walk.Hobs.push_back({static_cast<size_t>(Offset), Type, Length});
      Walk.Status = EFI_SUCCESS;
      return Walk;
    }
    // A length of 0 would keep the walk in place forever. The minimum of 24 lets FindBlock read 16
    // GUID bytes at offset 8 and subtract 24 without wrapping.
    if (Length < 8 || (Type == 0x0004 && Length < 24) || Offset + Length > Size) {
      return Walk;
    }
    Walk.Hobs.push_back({static_cast<size_t>(Offset), Type, Length});
    Offset += Length;
  }
  return Walk;
}

RefBlock ValidateBlock(const uint8_t *Block, size_t Size) {
  RefBlock View;
  View.Status = CORRUPTED;
  View.BlockSize = static_cast<uint32_t>(Size);
  if (Size < 68) {
    return View;
  }
  if (U32(Block) != 0x48564F4B || std::memcmp(Block + 8, &DATABASE_GUID, 16) != 0) {
    return View;
  }
  if (U32(Block + 4) != 1) {
    View.Status = EFI_UNSUPPORTED;
    return View;
  }
  const uint64_t Total = U32(Block + 0x18);
  const uint64_t Count = U32(Block + 0x40);
  // In 64 bits 36 * Count cannot wrap; two items need a Total of at least 68 + 72 = 140.
  if (Total > Size || Count == 0 || 68 + 36 * Count > Total) {
    return View;
  }
  // SkuName is passed on below as a bare char pointer, so its NUL must lie within these 16 bytes.
  if (std::memchr(Block + 0x30, 0, 16) == nullptr) {
    return View;
  }
  const uint64_t DataStart = 68 + 36 * Count;
  for (uint64_t Index = 0; Index < Count; Index++) {
    const uint8_t *Descriptor = Block + 68 + 36 * Index;
    RefItem Item;
    Item.Signature = U32(Descriptor);
    Item.Version = U32(Descriptor + 4);
    std::memcpy(&Item.Guid, Descriptor + 8, 16);
    const uint32_t High = U32(Descriptor + 0x1C);
    Item.DataOffset = U32(Descriptor + 0x18);
    Item.DataSize = U32(Descriptor + 0x20);
    // The sum is 64-bit so that offset 0xFFFFFFF0 with size 0x20 does not wrap to 0x10 and pass.
    if (High != 0 || Item.DataOffset < DataStart || Item.DataSize == 0 ||
        static_cast<uint64_t>(Item.DataOffset) + Item.DataSize > Total) {
      // Items accepted before the bad one are dropped, so a refused block shows none.
      View.Items.clear();
      return View;
    }
    View.Items.push_back(Item);
  }
  View.Status = EFI_SUCCESS;
  View.TotalSize = static_cast<uint32_t>(Total);
  View.SkuValue = U32(Block + 0x1C);
  std::memcpy(&View.SkuGuid, Block + 0x20, 16);
  View.SkuName = reinterpret_cast<const char *>(Block + 0x30);
  return View;
}

RefBlock FindBlock(const uint8_t *List, size_t Size) {
  const RefWalk Walk = WalkHobList(List, Size);
  RefBlock None;
  if (Walk.Status != EFI_SUCCESS) {
    None.Status = CORRUPTED;
    return None;
  }
  // The first match decides, even if its block is refused; later ones are not tried.
  for (const RefHob &Hob : Walk.Hobs) {
    if (Hob.Type == 0x0004 && std::memcmp(List + Hob.Offset + 8, &DATABASE_GUID, 16) == 0) {
      RefBlock View = ValidateBlock(List + Hob.Offset + 24, Hob.Length - 24u);
      View.HobOffset = Hob.Offset;
      return View;
    }
  }
  None.Status = EFI_NOT_FOUND;
  return None;
}

} // namespace kov::fuzz
