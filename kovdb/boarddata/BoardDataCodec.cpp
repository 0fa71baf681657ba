/*
 * Converts board data between its three binary layouts and one in-memory family of SKUs, ranges,
 * blob refs and a shared byte pool. Decoding checks the common 12-byte prefix, then hands over to
 * the decoder for that version, which stops at the first broken rule and reports its offset.
 * Encoding goes the other way and does no checking, so the family must already obey the decoder's
 * rules. In version 3 a SKU's blobs are derived from default items and deltas, and must be derived
 * again whenever those change. Adding a blob rebuilds the pool, so earlier offsets into it no
 * longer hold. The identification record is read separately.
 */
#include "kovdb/boarddata/BoardDataCodec.h"

#include "firmware/include/BoardData.h"
#include "firmware/reader/IdentificationHobReader.h"
#include "kovdb/io/TextFormat.h"

#include <cstring>
#include <map>

namespace kov::kovdb {

namespace {

// Copies at most Field - 1 bytes, so the field's last byte keeps the zero that Out was filled with
// and serves as the NUL. With a 16-byte field, a 20-character text stores 15 characters, while a
// 3-character text leaves 13 zero bytes, as the decoder demands. Out must already cover the whole
// field and be zero there.
void PutText(std::vector<uint8_t> &Out, size_t Offset, const std::string &Text, size_t Field) {
  std::memcpy(&Out[Offset], Text.data(), std::min(Text.size(), Field - 1));
}

// Returns true for Size 0, which the padding checks rely on when a blob needs no padding.
bool AllZero(const uint8_t *Data, size_t Size) {
  for (size_t Index = 0; Index < Size; ++Index) {
    if (Data[Index] != 0) {
      return false;
    }
  }
  return true;
}

// The SKU record's flags: which optional members it gives.
uint32_t SkuFlags(const FamilySku &Sku) {
  // The flags follow presence and not content: a name that is present but empty still sets its
  // flag, and so decodes back as an empty name instead of no name.
  return (Sku.Guid ? BOARD_DATA_FLAG_SKU_GUID : 0u) | (Sku.Name ? BOARD_DATA_FLAG_SKU_NAME : 0u);
}

// Writes the message, prefixed with its offset from the start of the data, into the caller's
// string and returns false, so a decoder can refuse with a single return statement. It holds a
// reference, so the string must outlive it; this is also why the const call operator can assign to
// Error.
struct Failure {
  std::string &Error;
  bool operator()(size_t Offset, const std::string &Message) const {
    Error = "offset " + Hex(Offset) + ": " + Message;
    return false;
  }
};

// The SKU record's flags, GUID and name (at offsets FlagsAt, GuidAt, NameAt of Data) checked as
// the loader does; Where prefixes the messages.
bool ReadSkuMembers(const uint8_t *Data, size_t FlagsAt, size_t GuidAt, size_t NameAt,
                    const std::string &Where, FamilySku &Sku, const Failure &Fail) {
  const uint32_t Flags = ReadLe32(Data + FlagsAt);
  if ((Flags & ~BOARD_DATA_KNOWN_FLAGS) != 0) {
    return Fail(FlagsAt, Where + "unknown flags " + Hex(Flags, 8));
  }
  // The flag alone decides whether a GUID is present, so an all-zero GUID with the flag set is
  // kept as a given GUID. Without the flag the field must be zero, or data would be dropped
  // silently.
  if ((Flags & BOARD_DATA_FLAG_SKU_GUID) != 0) {
    Sku.Guid = ReadGuid(Data + GuidAt);
  } else if (!AllZero(Data + GuidAt, sizeof(EFI_GUID))) {
    return Fail(GuidAt, Where + "a SKU GUID without the GUID flag");
  }
  const uint8_t *Name = Data + NameAt;
  // strnlen stops at the field's end, so a name without a NUL cannot lead the read into the next
  // field. A Length equal to the field size therefore means that no NUL was found.
  const size_t Length = strnlen(reinterpret_cast<const char *>(Name), BOARD_DATA_SKU_NAME_SIZE);
  if (Length == BOARD_DATA_SKU_NAME_SIZE) {
    return Fail(NameAt, Where + "the SKU name has no NUL in 16 bytes");
  }
  // The check starts at the NUL itself. For a 3-character name it covers the 13 bytes from index 3
  // to 15, and the offset reported is that of the NUL, not of the first non-zero byte.
  if (!AllZero(Name + Length, BOARD_DATA_SKU_NAME_SIZE - Length)) {
    return Fail(NameAt + Length, Where + "bytes after the SKU name's NUL are not zero");
  }
  if ((Flags & BOARD_DATA_FLAG_SKU_NAME) != 0) {
    Sku.Name = std::string(reinterpret_cast<const char *>(Name), Length);
  } else if (Length != 0) {
    return Fail(NameAt, Where + "a SKU name without the name flag");
  }
  return true;
}

// The identification at offset 48 (versions 2 and 3).
void WriteIdentify(std::vector<uint8_t> &Out, const IdentifyDescription &Identify) {
  // The version 2 offset is used for both versions, here and in DecodeIdentify, so the
  // identification must start at the same place in both layouts.
  const size_t Id = BOARD_DATA_V2_IDENTIFY_OFFSET;
  WriteLe32(Out, Id + offsetof(BOARD_DATA_IDENTIFY, Source),
            static_cast<uint32_t>(Identify.Source));
  WriteLe32(Out, Id + offsetof(BOARD_DATA_IDENTIFY, Width), Identify.Width);
  WriteLe32(Out, Id + offsetof(BOARD_DATA_IDENTIFY, Address), Identify.Address);
  WriteLe32(Out, Id + offsetof(BOARD_DATA_IDENTIFY, Mask), Identify.Mask);
  WriteLe32(Out, Id + offsetof(BOARD_DATA_IDENTIFY, Shift), Identify.Shift);
  PutText(Out, Id + offsetof(BOARD_DATA_IDENTIFY, FileName), Identify.FwCfgFile,
          BOARD_DATA_FILE_NAME_SIZE);
}

// A BOARD_DATA_SKU's flags, value, GUID and name at At.
void WriteSkuMembers(std::vector<uint8_t> &Out, size_t At, const FamilySku &Sku) {
  // The record's FirstRef and RefCount are left to the caller, since they count refs in version 2
  // and deltas in version 3. An absent GUID or name stays zero from the buffer's fill, which
  // ReadSkuMembers requires when the flag is clear.
  WriteLe32(Out, At + offsetof(BOARD_DATA_SKU, Flags), SkuFlags(Sku));
  WriteLe32(Out, At + offsetof(BOARD_DATA_SKU, SkuValue), Sku.Value);
  if (Sku.Guid) {
    WriteGuid(Out, At + offsetof(BOARD_DATA_SKU, SkuGuid), *Sku.Guid);
  }
  if (Sku.Name) {
    PutText(Out, At + offsetof(BOARD_DATA_SKU, SkuName), *Sku.Name, BOARD_DATA_SKU_NAME_SIZE);
  }
}

// Writes the ranges in the order given, into space the caller has already reserved. Nothing is
// sorted here, while DecodeSkusAndRanges refuses ranges that are not ascending and disjoint, so
// the family has to hold them in that order.
void WriteRanges(std::vector<uint8_t> &Out, size_t RangesAt,
                 const std::vector<FamilyRange> &Ranges) {
  for (size_t Index = 0; Index < Ranges.size(); ++Index) {
    const size_t At = RangesAt + sizeof(BOARD_DATA_RANGE) * Index;
    WriteLe32(Out, At + offsetof(BOARD_DATA_RANGE, Low), Ranges[Index].Low);
    WriteLe32(Out, At + offsetof(BOARD_DATA_RANGE, High), Ranges[Index].High);
    WriteLe32(Out, At + offsetof(BOARD_DATA_RANGE, Sku), Ranges[Index].Sku);
  }
}

// Combines two bytes with the low one first, whatever the host's byte order: 0x34, 0x12 gives
// 0x1234. The caller must have checked that both bytes exist.
uint16_t ReadLe16(const uint8_t *Data) {
  return static_cast<uint16_t>(Data[0] | (Data[1] << 8));
}

// Stores the low byte first, so 0x1234 becomes 0x34, 0x12. It overwrites and does not append, so
// Out must already reach Offset + 1.
void WriteLe16(std::vector<uint8_t> &Out, size_t Offset, uint16_t Value) {
  Out[Offset] = static_cast<uint8_t>(Value);
  Out[Offset + 1] = static_cast<uint8_t>(Value >> 8);
}

// Reads a header followed by a chain of blobs, each with its own header and padding, and presents
// it as a family with a single SKU. Blob bytes are appended to the pool in file order with their
// padding, and equal blobs are not merged.
bool DecodeVersion1(const uint8_t *Data, size_t Size, BoardFamilyData &Out, const Failure &Fail) {
  if (Size < sizeof(BOARD_DATA_HEADER)) {
    return Fail(0, std::to_string(Size) + " bytes, the version-1 header alone takes " +
                       std::to_string(sizeof(BOARD_DATA_HEADER)));
  }
  FamilySku Sku;
  Sku.Value = ReadLe32(Data + offsetof(BOARD_DATA_HEADER, SkuValue));
  if (!ReadSkuMembers(Data, offsetof(BOARD_DATA_HEADER, Flags),
                      offsetof(BOARD_DATA_HEADER, SkuGuid), offsetof(BOARD_DATA_HEADER, SkuName),
                      "", Sku, Fail)) {
    return false;
  }
  const uint32_t Count = ReadLe32(Data + offsetof(BOARD_DATA_HEADER, BlobCount));
  size_t Offset = sizeof(BOARD_DATA_HEADER);
  for (uint32_t Index = 0; Index < Count; ++Index) {
    const std::string Which = "blob " + std::to_string(Index) + " of " + std::to_string(Count);
    // Offset never exceeds Size: the header was checked first, and each round moves on only past
    // bytes shown to exist. The subtraction therefore cannot wrap.
    if (Size - Offset < sizeof(BOARD_DATA_BLOB)) {
      return Fail(Offset, Which + ": its header runs past the end (" +
                              std::to_string(Size - Offset) + " bytes left)");
    }
    const uint32_t BlobSize = ReadLe32(Data + Offset + offsetof(BOARD_DATA_BLOB, Size));
    const size_t Left = Size - Offset - sizeof(BOARD_DATA_BLOB);
    if (BlobSize == 0) {
      return Fail(Offset + offsetof(BOARD_DATA_BLOB, Size),
                  Which + ": size 0: a blob holds at least one byte");
    }
    const uint32_t Padding = BoardDataPadding(BlobSize);
    // The size and the padding are compared in two steps because their 32-bit sum could wrap for a
    // huge size. The second subtraction is reached only when BlobSize fits. With 10 bytes left, a
    // 9-byte blob with 3 bytes of padding passes the first test and fails the second, as 3 is
    // above 1.
    if (BlobSize > Left || Padding > Left - BlobSize) {
      return Fail(Offset + offsetof(BOARD_DATA_BLOB, Size),
                  Which + ": size " + std::to_string(BlobSize) + " and " + std::to_string(Padding) +
                      " bytes of padding run past the end (" + std::to_string(Left) +
                      " bytes left)");
    }
    const size_t Bytes = Offset + sizeof(BOARD_DATA_BLOB);
    if (!AllZero(Data + Bytes + BlobSize, Padding)) {
      return Fail(Bytes + BlobSize, Which + ": its padding is not zero");
    }
    FamilyBlobRef Blob;
    Blob.Guid = ReadGuid(Data + Offset + offsetof(BOARD_DATA_BLOB, Guid));
    // The offset has to be taken before the insert below, while the pool's size is still the place
    // where this blob will start. Padding is copied along with it, so the next blob starts after
    // the padding.
    Blob.Offset = static_cast<uint32_t>(Out.Pool.size());
    Blob.Size = BlobSize;
    Out.Pool.insert(Out.Pool.end(), Data + Bytes, Data + Bytes + BlobSize + Padding);
    Sku.Blobs.push_back(Blob);
    Offset = Bytes + BlobSize + Padding;
  }
  // The blobs must end exactly at the end of the data. With a count of 0, that means nothing may
  // follow the header.
  if (Offset != Size) {
    return Fail(Offset, std::to_string(Size - Offset) + " bytes after the last of " +
                            std::to_string(Count) + " blobs");
  }
  // Version 1 stores neither an identification nor ranges, so a default identification and one
  // range that maps ID 0 to SKU 0 give callers the same shape as the later versions.
  Out.Identify = IdentifyDescription();
  Out.Skus.push_back(std::move(Sku));
  Out.Ranges.push_back(FamilyRange{0, 0, 0});
  return true;
}

// Reads the fields, then checks them by the rules of their source. Identify is filled before the
// checks, so a refusal leaves it partly set; DecodeBoardFamilyData clears the whole result in that
// case. The caller must have made sure that the data covers the identification record.
bool DecodeIdentify(const uint8_t *Data, IdentifyDescription &Identify, const Failure &Fail) {
  const size_t At = BOARD_DATA_V2_IDENTIFY_OFFSET;
  const uint32_t SourceValue = ReadLe32(Data + At + offsetof(BOARD_DATA_IDENTIFY, Source));
  Identify.Source = static_cast<IdSource>(SourceValue);
  Identify.Width = ReadLe32(Data + At + offsetof(BOARD_DATA_IDENTIFY, Width));
  Identify.Address = ReadLe32(Data + At + offsetof(BOARD_DATA_IDENTIFY, Address));
  Identify.Mask = ReadLe32(Data + At + offsetof(BOARD_DATA_IDENTIFY, Mask));
  Identify.Shift = ReadLe32(Data + At + offsetof(BOARD_DATA_IDENTIFY, Shift));
  const size_t WidthAt = At + offsetof(BOARD_DATA_IDENTIFY, Width);
  const size_t AddressAt = At + offsetof(BOARD_DATA_IDENTIFY, Address);
  const size_t MaskAt = At + offsetof(BOARD_DATA_IDENTIFY, Mask);
  const size_t ShiftAt = At + offsetof(BOARD_DATA_IDENTIFY, Shift);
  const size_t NameAt = At + offsetof(BOARD_DATA_IDENTIFY, FileName);
  // Built before the source is known to be valid, which works because BoardIdentitySourceName
  // returns a text for unknown numbers too.
  const std::string Source = "identification " + BoardIdentitySourceName(SourceValue) + ": ";
  const uint32_t Width = Identify.Width;
  const bool AnyWidth = Width == 8 || Width == 16 || Width == 32;
  switch (SourceValue) {
  case BOARD_ID_SOURCE_FIXED:
  // Fixed and fw-cfg sources share the rules for width, mask and shift, but the address must be 0
  // only for fw-cfg. The full mask and zero shift make 0xFFFFFFFF the largest ID that
  // DecodeSkusAndRanges accepts for a range.
  case BOARD_ID_SOURCE_FW_CFG:
    if (Width != 0) {
      return Fail(WidthAt, Source + "width " + std::to_string(Width) + ", expected 0");
    }
    if (SourceValue == BOARD_ID_SOURCE_FW_CFG && Identify.Address != 0) {
      return Fail(AddressAt, Source + "address " + Hex(Identify.Address) + ", expected 0");
    }
    if (Identify.Mask != 0xFFFFFFFF) {
      return Fail(MaskAt, Source + "mask " + Hex(Identify.Mask, 8) + ", expected 0xFFFFFFFF");
    }
    if (Identify.Shift != 0) {
      return Fail(ShiftAt, Source + "shift " + std::to_string(Identify.Shift) + ", expected 0");
    }
    break;
  case BOARD_ID_SOURCE_IO:
  case BOARD_ID_SOURCE_CMOS:
  case BOARD_ID_SOURCE_PCI: {
    const bool Cmos = SourceValue == BOARD_ID_SOURCE_CMOS;
    if (Cmos ? Width != 8 : !AnyWidth) {
      return Fail(WidthAt, Source + "width " + std::to_string(Width) +
                               (Cmos ? ", expected 8" : ", expected 8, 16 or 32"));
    }
    const uint32_t Limit = SourceValue == BOARD_ID_SOURCE_IO     ? 0xFFFF
                           : SourceValue == BOARD_ID_SOURCE_CMOS ? 0xFF
                                                                 : 0xFFFFFF;
    if (Identify.Address > Limit) {
      return Fail(AddressAt, Source + "address " + Hex(Identify.Address) + " above " + Hex(Limit));
    }
    // Width / 8 is 1, 2 or 4 here, so subtracting 1 gives a mask of the low bits that must be
    // clear. Width 32 gives mask 3, so address 0x1F06 leaves 2 and is refused; width 8 gives mask
    // 0 and accepts every address.
    if (SourceValue == BOARD_ID_SOURCE_PCI && (Identify.Address & (Width / 8 - 1)) != 0) {
      return Fail(AddressAt, Source + "register offset " + Hex(Identify.Address & 0xFF, 2) +
                                 " is not a multiple of " + std::to_string(Width / 8));
    }
    if (Identify.Mask == 0) {
      return Fail(MaskAt, Source + "mask 0 selects no bit");
    }
    // DecodeSkusAndRanges shifts the 32-bit mask right by this value, and C++ leaves a shift by 32
    // or more undefined, so the limit must be enforced before that call.
    if (Identify.Shift >= 32) {
      return Fail(ShiftAt, Source + "shift " + std::to_string(Identify.Shift) + " is not below 32");
    }
    break;
  }
  default:
    return Fail(At + offsetof(BOARD_DATA_IDENTIFY, Source),
                "identification: unknown source " + std::to_string(SourceValue));
  }
  const uint8_t *Name = Data + NameAt;
  // For the other sources the name field must be entirely zero, and FwCfgFile keeps the value it
  // had.
  if (SourceValue != BOARD_ID_SOURCE_FW_CFG) {
    if (!AllZero(Name, BOARD_DATA_FILE_NAME_SIZE)) {
      return Fail(NameAt, Source + "a file name, which only fw-cfg takes");
    }
    return true;
  }
  const size_t Length = strnlen(reinterpret_cast<const char *>(Name), BOARD_DATA_FILE_NAME_SIZE);
  if (Length == BOARD_DATA_FILE_NAME_SIZE) {
    return Fail(NameAt, Source + "the file name has no NUL in 56 bytes");
  }
  if (!AllZero(Name + Length, BOARD_DATA_FILE_NAME_SIZE - Length)) {
    return Fail(NameAt + Length, Source + "bytes after the file name's NUL are not zero");
  }
  // The prefix takes 4 characters, so a length of 5 asks for at least one after it: "opt/a" is
  // accepted and "opt/" is not.
  if (Length < 5 || std::memcmp(Name, "opt/", 4) != 0) {
    return Fail(NameAt, Source + "the file name \"" +
                            std::string(reinterpret_cast<const char *>(Name), Length) +
                            "\" is not opt/ and a name");
  }
  Identify.FwCfgFile.assign(reinterpret_cast<const char *>(Name), Length);
  return true;
}

// The SKU records and ranges of version 2 or 3, from offset 124, checked as the loader does;
// each SKU's links (refs or deltas: Links names them, CountField their header count) follow
// the previous SKU's and end at LinkCount. SkuLinks gets each SKU's first link and count.
bool DecodeSkusAndRanges(const uint8_t *Data, uint32_t SkuCount, uint32_t RangeCount,
                         uint32_t LinkCount, const std::string &CountField,
                         const std::string &Links, BoardFamilyData &Out,
                         std::vector<std::pair<uint32_t, uint32_t>> &SkuLinks,
                         const Failure &Fail) {
  // The version 2 offset serves both versions, while DecodeVersion3 places its later tables from
  // BOARD_DATA_V3_SKUS_OFFSET, so the two constants must stay equal. No bounds are tested in this
  // function: the callers first match the counts against Size. They must also have decoded
  // Out.Identify, which the range limit below needs.
  const size_t SkusAt = BOARD_DATA_V2_SKUS_OFFSET;
  const size_t RangesAt = SkusAt + size_t{sizeof(BOARD_DATA_SKU)} * SkuCount;
  // CountField does double duty: it is printed in the message and it selects the header offset to
  // report. A spelling other than "RefCount" selects the version 3 field.
  const size_t CountAt = CountField == "RefCount" ? offsetof(BOARD_DATA_V2_HEADER, RefCount)
                                                  : offsetof(BOARD_DATA_V3_HEADER, DeltaCount);
  const uint32_t RefCount = LinkCount;
  uint32_t NextRef = 0;
  std::vector<std::pair<uint32_t, uint32_t>> &SkuRefs = SkuLinks;
  for (uint32_t Index = 0; Index < SkuCount; ++Index) {
    const size_t At = SkusAt + size_t{sizeof(BOARD_DATA_SKU)} * Index;
    const std::string Which = "SKU " + std::to_string(Index) + " of " + std::to_string(SkuCount);
    FamilySku Sku;
    Sku.Value = ReadLe32(Data + At + offsetof(BOARD_DATA_SKU, SkuValue));
    if (!ReadSkuMembers(Data, At + offsetof(BOARD_DATA_SKU, Flags),
                        At + offsetof(BOARD_DATA_SKU, SkuGuid),
                        At + offsetof(BOARD_DATA_SKU, SkuName), Which + ": ", Sku, Fail)) {
      return false;
    }
    const uint32_t First = ReadLe32(Data + At + offsetof(BOARD_DATA_SKU, FirstRef));
    const uint32_t Count = ReadLe32(Data + At + offsetof(BOARD_DATA_SKU, RefCount));
    // Links must be laid out SKU after SKU without gaps or sharing. Three SKUs with counts 2, 0
    // and 3 need first links 0, 2 and 2, and a header count of 5. A SKU without links still has to
    // carry the running number.
    if (First != NextRef) {
      return Fail(At + offsetof(BOARD_DATA_SKU, FirstRef),
                  Which + ": FirstRef " + std::to_string(First) + ", expected " +
                      std::to_string(NextRef));
    }
    // NextRef stays at or below RefCount because of this very test, so the subtraction cannot wrap
    // and the addition below cannot overflow. The message drops the last letter of Links to get
    // its singular, "refs" becoming "ref".
    if (Count > RefCount - NextRef) {
      return Fail(At + offsetof(BOARD_DATA_SKU, RefCount),
                  Which + ": " + std::to_string(Count) + " " + Links + " from " +
                      Links.substr(0, Links.size() - 1) + " " + std::to_string(First) +
                      " run past the " + std::to_string(RefCount) + " " + Links);
    }
    NextRef += Count;
    SkuRefs.emplace_back(First, Count);
    Out.Skus.push_back(std::move(Sku));
  }
  // Catches links left over after the last SKU, which would belong to none.
  if (NextRef != RefCount) {
    return Fail(CountAt, CountField + " " + std::to_string(RefCount) + ", the SKUs hold " +
                             std::to_string(NextRef));
  }

  // Shifting the mask gives the highest ID that masking and then shifting a raw value can produce:
  // mask 0xF0 with shift 4 gives 0xF. A range that reaches above it is refused.
  const uint32_t LargestId = Out.Identify.Mask >> Out.Identify.Shift;
  for (uint32_t Index = 0; Index < RangeCount; ++Index) {
    const size_t At = RangesAt + size_t{sizeof(BOARD_DATA_RANGE)} * Index;
    const std::string Which =
        "range " + std::to_string(Index) + " of " + std::to_string(RangeCount) + ": ";
    FamilyRange Range;
    Range.Low = ReadLe32(Data + At + offsetof(BOARD_DATA_RANGE, Low));
    Range.High = ReadLe32(Data + At + offsetof(BOARD_DATA_RANGE, High));
    Range.Sku = ReadLe32(Data + At + offsetof(BOARD_DATA_RANGE, Sku));
    if (Range.Low > Range.High) {
      return Fail(At, Which + "low " + Hex(Range.Low) + " above high " + Hex(Range.High));
    }
    if (Range.High > LargestId) {
      return Fail(At + offsetof(BOARD_DATA_RANGE, High),
                  Which + "high " + Hex(Range.High) + " above " + Hex(LargestId) +
                      ", the largest ID the identification gives");
    }
    // Since every accepted range lies above the one before it, comparing with the last one is
    // enough to rule out overlap with all earlier ones. After 0 to 3, a range from 3 is refused
    // and one from 4 accepted; gaps between ranges are allowed.
    if (Index > 0 && Range.Low <= Out.Ranges.back().High) {
      return Fail(At, Which + "low " + Hex(Range.Low) + " is not above the previous range's high " +
                          Hex(Out.Ranges.back().High));
    }
    if (Range.Sku >= SkuCount) {
      return Fail(At + offsetof(BOARD_DATA_RANGE, Sku),
                  Which + "SKU " + std::to_string(Range.Sku) + " of " + std::to_string(SkuCount));
    }
    Out.Ranges.push_back(Range);
  }
  return true;
}

// Checks in the order that makes later reads possible: the fixed part's size, the header fields,
// the exact total size, the identification, the SKUs and ranges, and last the refs against the
// pool. Moving the record reads ahead of the total size check would let them run past the data.
bool DecodeVersion2(const uint8_t *Data, size_t Size, BoardFamilyData &Out, const Failure &Fail) {
  auto Header = [Data](size_t Field) { return ReadLe32(Data + Field); };
  if (Size < sizeof(BOARD_DATA_V2_HEADER) + sizeof(BOARD_DATA_IDENTIFY)) {
    return Fail(0, std::to_string(Size) +
                       " bytes, the version-2 header and identification alone "
                       "take " +
                       std::to_string(BOARD_DATA_V2_SKUS_OFFSET));
  }
  if (Header(offsetof(BOARD_DATA_V2_HEADER, Flags)) != 0) {
    return Fail(offsetof(BOARD_DATA_V2_HEADER, Flags),
                "unknown flags " + Hex(Header(offsetof(BOARD_DATA_V2_HEADER, Flags)), 8));
  }
  if (Header(offsetof(BOARD_DATA_V2_HEADER, Reserved0)) != 0) {
    return Fail(offsetof(BOARD_DATA_V2_HEADER, Reserved0), "Reserved0 is not zero");
  }
  if (Header(offsetof(BOARD_DATA_V2_HEADER, Reserved1)) != 0) {
    return Fail(offsetof(BOARD_DATA_V2_HEADER, Reserved1), "Reserved1 is not zero");
  }
  const uint32_t SkuCount = Header(offsetof(BOARD_DATA_V2_HEADER, SkuCount));
  const uint32_t RangeCount = Header(offsetof(BOARD_DATA_V2_HEADER, RangeCount));
  const uint32_t RefCount = Header(offsetof(BOARD_DATA_V2_HEADER, RefCount));
  const uint32_t PoolCount = Header(offsetof(BOARD_DATA_V2_HEADER, PoolCount));
  const uint32_t Fallback = Header(offsetof(BOARD_DATA_V2_HEADER, FallbackSku));
  const uint32_t PoolSize = Header(offsetof(BOARD_DATA_V2_HEADER, PoolSize));
  if (SkuCount == 0) {
    return Fail(offsetof(BOARD_DATA_V2_HEADER, SkuCount), "SkuCount 0: a family has a SKU");
  }
  // The fallback is either the marker for none or a valid SKU index, so with 3 SKUs the indexes 0
  // to 2 pass.
  if (Fallback != BOARD_DATA_NO_FALLBACK && Fallback >= SkuCount) {
    return Fail(offsetof(BOARD_DATA_V2_HEADER, FallbackSku),
                "FallbackSku " + std::to_string(Fallback) + " of " + std::to_string(SkuCount) +
                    " SKUs");
  }
  if (PoolSize % 4 != 0) {
    return Fail(offsetof(BOARD_DATA_V2_HEADER, PoolSize),
                "PoolSize " + std::to_string(PoolSize) + " is not a multiple of 4");
  }
  // The sum is made in 64 bits because a 32-bit count times a record size can exceed 32 bits, and
  // a wrapped sum might match Size by chance. Demanding equality, not just enough room, both keeps
  // the table reads below in bounds and refuses trailing bytes.
  const uint64_t Expected = uint64_t{BOARD_DATA_V2_SKUS_OFFSET} +
                            uint64_t{sizeof(BOARD_DATA_SKU)} * SkuCount +
                            uint64_t{sizeof(BOARD_DATA_RANGE)} * RangeCount +
                            uint64_t{sizeof(BOARD_DATA_REF)} * RefCount + PoolSize;
  if (Expected != Size) {
    return Fail(offsetof(BOARD_DATA_V2_HEADER, SkuCount),
                std::to_string(SkuCount) + " SKUs, " + std::to_string(RangeCount) + " ranges, " +
                    std::to_string(RefCount) + " refs and a pool of " + std::to_string(PoolSize) +
                    " bytes take " + std::to_string(Expected) + " bytes, not the " +
                    std::to_string(Size) + " given");
  }
  // This must come before the SKUs and ranges, whose upper limit is derived from the decoded mask
  // and shift.
  if (!DecodeIdentify(Data, Out.Identify, Fail)) {
    return false;
  }

  const size_t SkusAt = BOARD_DATA_V2_SKUS_OFFSET;
  const size_t RangesAt = SkusAt + size_t{sizeof(BOARD_DATA_SKU)} * SkuCount;
  const size_t RefsAt = RangesAt + size_t{sizeof(BOARD_DATA_RANGE)} * RangeCount;
  const size_t PoolAt = RefsAt + size_t{sizeof(BOARD_DATA_REF)} * RefCount;
  std::vector<std::pair<uint32_t, uint32_t>> SkuRefs; // first, count
  if (!DecodeSkusAndRanges(Data, SkuCount, RangeCount, RefCount, "RefCount", "refs", Out, SkuRefs,
                           Fail)) {
    return false;
  }

  // The pool walk of firmware/include/BoardData.h.
  uint32_t End = 0;
  // End is the pool offset just after the entries met so far, and Entries is how many there are.
  // Take refs (0, 6 bytes), (0, 6 bytes) and (8, 4 bytes), the first with 2 bytes of padding. The
  // first starts an entry and moves End to 8, the second repeats it, and the third starts another
  // and moves End to 12.
  uint32_t Entries = 0;
  const uint8_t *Pool = Data + PoolAt;
  std::vector<FamilyBlobRef> Refs;
  for (uint32_t Index = 0; Index < RefCount; ++Index) {
    const size_t At = RefsAt + size_t{sizeof(BOARD_DATA_REF)} * Index;
    const std::string Which =
        "ref " + std::to_string(Index) + " of " + std::to_string(RefCount) + ": ";
    FamilyBlobRef Ref;
    Ref.Guid = ReadGuid(Data + At + offsetof(BOARD_DATA_REF, Guid));
    Ref.Offset = ReadLe32(Data + At + offsetof(BOARD_DATA_REF, Offset));
    Ref.Size = ReadLe32(Data + At + offsetof(BOARD_DATA_REF, Size));
    const size_t OffsetAt = At + offsetof(BOARD_DATA_REF, Offset);
    const size_t SizeAt = At + offsetof(BOARD_DATA_REF, Size);
    if (Ref.Size == 0) {
      return Fail(SizeAt, Which + "size 0: a blob holds at least one byte");
    }
    // Comparing with End sorts the refs into three cases: equal starts a new entry, below reuses
    // earlier bytes, and above would leave a gap and is refused. New entries must therefore appear
    // in the pool in the order in which the refs first name them.
    if (Ref.Offset == End) {
      const uint32_t Padding = BoardDataPadding(Ref.Size);
      // End is at most PoolSize on entry to each round, and the last subtraction is reached only
      // when Ref.Size fits. Comparing with what remains avoids adding values that could wrap.
      if (Ref.Size > PoolSize - End || Padding > PoolSize - End - Ref.Size) {
        return Fail(SizeAt, Which + "a new entry of " + std::to_string(Ref.Size) +
                                " bytes at pool offset " + Hex(End) + " runs past the pool's " +
                                std::to_string(PoolSize) + " bytes");
      }
      if (!AllZero(Pool + End + Ref.Size, Padding)) {
        return Fail(PoolAt + End + Ref.Size, Which + "the padding of its pool entry is not zero");
      }
      End += Ref.Size + Padding;
      Entries++;
    } else if (Ref.Offset < End) {
      // A repeat is checked for alignment and for staying within the bytes already covered. It
      // need not match the start or length of one earlier entry.
      if (Ref.Offset % 4 != 0) {
        return Fail(OffsetAt, Which + "pool offset " + Hex(Ref.Offset) +
                                  " repeats earlier bytes but is not a multiple of 4");
      }
      if (Ref.Size > End - Ref.Offset) {
        return Fail(SizeAt, Which + std::to_string(Ref.Size) + " bytes at pool offset " +
                                Hex(Ref.Offset) + " run past the " + std::to_string(End) +
                                " bytes of the entries before it");
      }
    } else {
      return Fail(OffsetAt, Which + "pool offset " + Hex(Ref.Offset) +
                                " is past the end of the entries before it (" + Hex(End) + ")");
    }
    Refs.push_back(Ref);
  }
  // Since End moves only when a ref starts an entry, equality here proves that the pool holds no
  // bytes outside the entries.
  if (End != PoolSize) {
    return Fail(offsetof(BOARD_DATA_V2_HEADER, PoolSize), "PoolSize " + std::to_string(PoolSize) +
                                                              ", the refs' entries take " +
                                                              std::to_string(End));
  }
  if (Entries != PoolCount) {
    return Fail(offsetof(BOARD_DATA_V2_HEADER, PoolCount),
                "PoolCount " + std::to_string(PoolCount) + ", the refs start " +
                    std::to_string(Entries) + " entries");
  }
  // Hands each SKU its slice of the refs. DecodeSkusAndRanges has shown that the slices are
  // contiguous and sum to RefCount, so the iterators stay within Refs.
  for (uint32_t Index = 0; Index < SkuCount; ++Index) {
    Out.Skus[Index].Blobs.assign(Refs.begin() + SkuRefs[Index].first,
                                 Refs.begin() + SkuRefs[Index].first + SkuRefs[Index].second);
  }
  Out.Pool.assign(Pool, Pool + PoolSize);
  if (Fallback != BOARD_DATA_NO_FALLBACK) {
    Out.Fallback = Fallback;
  }
  return true;
}


// Decodes the layout in which SKUs share a list of items. The first DefaultCount items are the
// defaults, and each SKU stores deltas that replace, remove or add items. As in version 2, the
// total size is matched before the tables are read; the blob refs of each SKU are worked out at
// the end.
bool DecodeVersion3(const uint8_t *Data, size_t Size, BoardFamilyData &Out, const Failure &Fail) {
  auto Header = [Data](size_t Field) { return ReadLe32(Data + Field); };
  if (Size < BOARD_DATA_V3_SKUS_OFFSET) {
    return Fail(0, std::to_string(Size) +
                       " bytes, the version-3 header and identification alone take " +
                       std::to_string(BOARD_DATA_V3_SKUS_OFFSET));
  }
  if (Header(offsetof(BOARD_DATA_V3_HEADER, Flags)) != 0) {
    return Fail(offsetof(BOARD_DATA_V3_HEADER, Flags),
                "unknown flags " + Hex(Header(offsetof(BOARD_DATA_V3_HEADER, Flags)), 8));
  }
  const uint32_t SkuCount = Header(offsetof(BOARD_DATA_V3_HEADER, SkuCount));
  const uint32_t RangeCount = Header(offsetof(BOARD_DATA_V3_HEADER, RangeCount));
  const uint32_t GuidCount = Header(offsetof(BOARD_DATA_V3_HEADER, GuidCount));
  const uint32_t ItemCount = Header(offsetof(BOARD_DATA_V3_HEADER, ItemCount));
  const uint32_t DefaultCount = Header(offsetof(BOARD_DATA_V3_HEADER, DefaultCount));
  const uint32_t DeltaCount = Header(offsetof(BOARD_DATA_V3_HEADER, DeltaCount));
  const uint32_t Fallback = Header(offsetof(BOARD_DATA_V3_HEADER, FallbackSku));
  const uint32_t PoolSize = Header(offsetof(BOARD_DATA_V3_HEADER, PoolSize));
  if (SkuCount == 0) {
    return Fail(offsetof(BOARD_DATA_V3_HEADER, SkuCount), "SkuCount 0: a family has a SKU");
  }
  if (Fallback != BOARD_DATA_NO_FALLBACK && Fallback >= SkuCount) {
    return Fail(offsetof(BOARD_DATA_V3_HEADER, FallbackSku),
                "FallbackSku " + std::to_string(Fallback) + " of " + std::to_string(SkuCount) +
                    " SKUs");
  }
  if (PoolSize % 4 != 0) {
    return Fail(offsetof(BOARD_DATA_V3_HEADER, PoolSize),
                "PoolSize " + std::to_string(PoolSize) + " is not a multiple of 4");
  }
  // Items name their GUID, and deltas name their default and item, by 16-bit numbers. DefaultCount
  // is missing from this list because the check below holds it to ItemCount, which is limited
  // here.
  for (const auto &[Field, Name] :
       {std::make_pair(offsetof(BOARD_DATA_V3_HEADER, SkuCount), "SkuCount"),
        std::make_pair(offsetof(BOARD_DATA_V3_HEADER, RangeCount), "RangeCount"),
        std::make_pair(offsetof(BOARD_DATA_V3_HEADER, GuidCount), "GuidCount"),
        std::make_pair(offsetof(BOARD_DATA_V3_HEADER, ItemCount), "ItemCount"),
        std::make_pair(offsetof(BOARD_DATA_V3_HEADER, DeltaCount), "DeltaCount")}) {
    if (Header(Field) > 0xFFFF) {
      return Fail(Field, std::string(Name) + " " + std::to_string(Header(Field)) +
                             " is above 65535");
    }
  }
  if (DefaultCount > ItemCount) {
    return Fail(offsetof(BOARD_DATA_V3_HEADER, DefaultCount),
                "DefaultCount " + std::to_string(DefaultCount) + " of " +
                    std::to_string(ItemCount) + " items");
  }
  const uint64_t Expected = uint64_t{BOARD_DATA_V3_SKUS_OFFSET} +
                            uint64_t{sizeof(BOARD_DATA_SKU)} * SkuCount +
                            uint64_t{sizeof(BOARD_DATA_RANGE)} * RangeCount +
                            uint64_t{sizeof(EFI_GUID)} * GuidCount +
                            uint64_t{sizeof(BOARD_DATA_ITEM)} * ItemCount +
                            uint64_t{sizeof(BOARD_DATA_DELTA)} * DeltaCount + PoolSize;
  // Equality bounds the reads of the tables and the pool that follow, so the loops below test
  // indexes and pool ranges but not the buffer's end.
  if (Expected != Size) {
    return Fail(offsetof(BOARD_DATA_V3_HEADER, SkuCount),
                std::to_string(SkuCount) + " SKUs, " + std::to_string(RangeCount) + " ranges, " +
                    std::to_string(GuidCount) + " GUIDs, " + std::to_string(ItemCount) +
                    " items, " + std::to_string(DeltaCount) + " deltas and a pool of " +
                    std::to_string(PoolSize) + " bytes take " + std::to_string(Expected) +
                    " bytes, not the " + std::to_string(Size) + " given");
  }
  if (!DecodeIdentify(Data, Out.Identify, Fail)) {
    return false;
  }
  std::vector<std::pair<uint32_t, uint32_t>> SkuDeltas; // first, count
  if (!DecodeSkusAndRanges(Data, SkuCount, RangeCount, DeltaCount, "DeltaCount", "deltas", Out,
                           SkuDeltas, Fail)) {
    return false;
  }
  const size_t GuidsAt = BOARD_DATA_V3_SKUS_OFFSET + size_t{sizeof(BOARD_DATA_SKU)} * SkuCount +
                         size_t{sizeof(BOARD_DATA_RANGE)} * RangeCount;
  const size_t ItemsAt = GuidsAt + size_t{sizeof(EFI_GUID)} * GuidCount;
  const size_t DeltasAt = ItemsAt + size_t{sizeof(BOARD_DATA_ITEM)} * ItemCount;
  const size_t PoolAt = DeltasAt + size_t{sizeof(BOARD_DATA_DELTA)} * DeltaCount;
  const uint8_t *Pool = Data + PoolAt;
  for (uint32_t Index = 0; Index < GuidCount; ++Index) {
    Out.Guids.push_back(ReadGuid(Data + GuidsAt + sizeof(EFI_GUID) * Index));
  }
  for (uint32_t Index = 0; Index < ItemCount; ++Index) {
    const size_t At = ItemsAt + size_t{sizeof(BOARD_DATA_ITEM)} * Index;
    const std::string Which =
        "item " + std::to_string(Index) + " of " + std::to_string(ItemCount) + ": ";
    FamilyItem Item;
    Item.Offset = ReadLe32(Data + At + offsetof(BOARD_DATA_ITEM, Offset));
    Item.Size = ReadLe16(Data + At + offsetof(BOARD_DATA_ITEM, Size));
    Item.Guid = ReadLe16(Data + At + offsetof(BOARD_DATA_ITEM, Guid));
    const size_t SizeAt = At + offsetof(BOARD_DATA_ITEM, Size);
    // ApplyFamilyDeltas later indexes Guids with this number without a test of its own, so it has
    // to be checked here.
    if (Item.Guid >= GuidCount) {
      return Fail(At + offsetof(BOARD_DATA_ITEM, Guid),
                  Which + "GUID " + std::to_string(Item.Guid) + " of " +
                      std::to_string(GuidCount));
    }
    if (Item.Size == 0) {
      return Fail(SizeAt, Which + "size 0: a blob holds at least one byte");
    }
    // An offset equal to PoolSize passes the first test, but 0 bytes then remain and the size is
    // at least 1, so the second refuses it. Testing the offset first keeps the subtraction from
    // wrapping. Unlike version 2 refs, items need not follow each other through the pool.
    if (Item.Offset > PoolSize || Item.Size > PoolSize - Item.Offset) {
      return Fail(SizeAt, Which + std::to_string(Item.Size) + " bytes at pool offset " +
                              Hex(Item.Offset) + " run past the pool's " +
                              std::to_string(PoolSize) + " bytes");
    }
    Out.Items.push_back(Item);
  }
  // Each SKU's deltas must list changes of defaults in strictly ascending order, then additions.
  // ApplyFamilyDeltas walks the defaults once beside this list and depends on that order. Changes
  // of defaults 1 and 3 followed by an addition pass; 3 followed by 1 does not.
  for (uint32_t Sku = 0; Sku < SkuCount; ++Sku) {
    // Next is the lowest default that the SKU's next change may name. It starts at 0, and a change
    // of default 3 raises it to 4, which rules out both a repeat and a step back.
    uint32_t Next = 0;
    bool Adding = false;
    for (uint32_t Index = 0; Index < SkuDeltas[Sku].second; ++Index) {
      const uint32_t Number = SkuDeltas[Sku].first + Index;
      const size_t At = DeltasAt + size_t{sizeof(BOARD_DATA_DELTA)} * Number;
      const std::string Which = "SKU " + std::to_string(Sku) + " delta " +
                                std::to_string(Index) + " (delta " + std::to_string(Number) +
                                " of " + std::to_string(DeltaCount) + "): ";
      FamilyDelta Delta;
      Delta.Default = ReadLe16(Data + At + offsetof(BOARD_DATA_DELTA, Default));
      Delta.Item = ReadLe16(Data + At + offsetof(BOARD_DATA_DELTA, Item));
      const size_t ItemAt = At + offsetof(BOARD_DATA_DELTA, Item);
      if (Delta.Default == BOARD_DATA_DELTA_ADD) {
        if (Delta.Item >= ItemCount) {
          return Fail(ItemAt, Which + "an addition of item " + std::to_string(Delta.Item) +
                                  " of " + std::to_string(ItemCount));
        }
        Adding = true;
      } else {
        if (Adding) {
          return Fail(At, Which + "a change of default " + std::to_string(Delta.Default) +
                              " after an addition");
        }
        if (Delta.Default >= DefaultCount) {
          return Fail(At, Which + "default " + std::to_string(Delta.Default) + " of " +
                              std::to_string(DefaultCount));
        }
        if (Delta.Default < Next) {
          // This branch implies that Next is above 0, so Next - 1 is the default that the previous
          // change named and does not wrap.
          return Fail(At, Which + "default " + std::to_string(Delta.Default) +
                              " is not above the SKU's previous change (" +
                              std::to_string(Next - 1) + ")");
        }
        // The removal marker is the one number outside the item list that is accepted here. For an
        // addition the branch above makes no such exception.
        if (Delta.Item >= ItemCount && Delta.Item != BOARD_DATA_DELTA_REMOVE) {
          return Fail(ItemAt, Which + "a replacement by item " + std::to_string(Delta.Item) +
                                  " of " + std::to_string(ItemCount));
        }
        Next = Delta.Default + 1u;
      }
      Out.Skus[Sku].Deltas.push_back(Delta);
    }
  }
  Out.DefaultCount = DefaultCount;
  Out.Pool.assign(Pool, Pool + PoolSize);
  if (Fallback != BOARD_DATA_NO_FALLBACK) {
    Out.Fallback = Fallback;
  }
  // Needs the GUIDs, items, deltas and DefaultCount in place, so it comes last. Without it the
  // SKUs would have deltas but empty Blobs, and readers of Blobs would see no content.
  ApplyFamilyDeltas(Out);
  return true;
}

// Works out the offset of each table from the family's sizes, reserves them zero-filled, appends
// the pool and then writes the fields in place. It writes Deltas and Items and does not look at
// the SKUs' Blobs, so a change made to Blobs alone is lost.
std::vector<uint8_t> EncodeVersion3(const BoardFamilyData &Family) {
  size_t DeltaCount = 0;
  for (const FamilySku &Sku : Family.Skus) {
    DeltaCount += Sku.Deltas.size();
  }
  const size_t RangesAt = BOARD_DATA_V3_SKUS_OFFSET + sizeof(BOARD_DATA_SKU) * Family.Skus.size();
  const size_t GuidsAt = RangesAt + sizeof(BOARD_DATA_RANGE) * Family.Ranges.size();
  const size_t ItemsAt = GuidsAt + sizeof(EFI_GUID) * Family.Guids.size();
  const size_t DeltasAt = ItemsAt + sizeof(BOARD_DATA_ITEM) * Family.Items.size();
  const size_t PoolAt = DeltasAt + sizeof(BOARD_DATA_DELTA) * DeltaCount;
  std::vector<uint8_t> Out(PoolAt, 0);
  Out.insert(Out.end(), Family.Pool.begin(), Family.Pool.end());
  WriteIdentify(Out, Family.Identify);
  // Counts deltas across the SKUs, so its value at the start of a SKU is that SKU's first delta.
  // SKUs with 2 and 1 deltas get first numbers 0 and 2, and the final 3 goes into the header.
  uint32_t NextDelta = 0;
  for (size_t Index = 0; Index < Family.Skus.size(); ++Index) {
    const FamilySku &Sku = Family.Skus[Index];
    const size_t At = BOARD_DATA_V3_SKUS_OFFSET + sizeof(BOARD_DATA_SKU) * Index;
    WriteSkuMembers(Out, At, Sku);
    WriteLe32(Out, At + offsetof(BOARD_DATA_SKU, FirstRef), NextDelta);
    WriteLe32(Out, At + offsetof(BOARD_DATA_SKU, RefCount),
              static_cast<uint32_t>(Sku.Deltas.size()));
    for (const FamilyDelta &Delta : Sku.Deltas) {
      const size_t Entry = DeltasAt + sizeof(BOARD_DATA_DELTA) * NextDelta;
      WriteLe16(Out, Entry + offsetof(BOARD_DATA_DELTA, Default), Delta.Default);
      WriteLe16(Out, Entry + offsetof(BOARD_DATA_DELTA, Item), Delta.Item);
      NextDelta++;
    }
  }
  WriteRanges(Out, RangesAt, Family.Ranges);
  for (size_t Index = 0; Index < Family.Guids.size(); ++Index) {
    WriteGuid(Out, GuidsAt + sizeof(EFI_GUID) * Index, Family.Guids[Index]);
  }
  for (size_t Index = 0; Index < Family.Items.size(); ++Index) {
    const size_t At = ItemsAt + sizeof(BOARD_DATA_ITEM) * Index;
    WriteLe32(Out, At + offsetof(BOARD_DATA_ITEM, Offset), Family.Items[Index].Offset);
    WriteLe16(Out, At + offsetof(BOARD_DATA_ITEM, Size),
              static_cast<uint16_t>(Family.Items[Index].Size));
    WriteLe16(Out, At + offsetof(BOARD_DATA_ITEM, Guid), Family.Items[Index].Guid);
  }
  // Flags is not written and stays zero from the fill, the one value that DecodeVersion3 accepts
  // for it.
  WriteLe32(Out, offsetof(BOARD_DATA_V3_HEADER, Signature), BOARD_DATA_SIGNATURE);
  WriteLe32(Out, offsetof(BOARD_DATA_V3_HEADER, Version), BOARD_DATA_VERSION_3);
  WriteLe32(Out, offsetof(BOARD_DATA_V3_HEADER, TotalSize), static_cast<uint32_t>(Out.size()));
  WriteLe32(Out, offsetof(BOARD_DATA_V3_HEADER, SkuCount),
            static_cast<uint32_t>(Family.Skus.size()));
  WriteLe32(Out, offsetof(BOARD_DATA_V3_HEADER, RangeCount),
            static_cast<uint32_t>(Family.Ranges.size()));
  WriteLe32(Out, offsetof(BOARD_DATA_V3_HEADER, GuidCount),
            static_cast<uint32_t>(Family.Guids.size()));
  WriteLe32(Out, offsetof(BOARD_DATA_V3_HEADER, ItemCount),
            static_cast<uint32_t>(Family.Items.size()));
  WriteLe32(Out, offsetof(BOARD_DATA_V3_HEADER, DefaultCount), Family.DefaultCount);
  WriteLe32(Out, offsetof(BOARD_DATA_V3_HEADER, DeltaCount), NextDelta);
  WriteLe32(Out, offsetof(BOARD_DATA_V3_HEADER, FallbackSku),
            Family.Fallback ? *Family.Fallback : BOARD_DATA_NO_FALLBACK);
  WriteLe32(Out, offsetof(BOARD_DATA_V3_HEADER, PoolSize),
            static_cast<uint32_t>(Family.Pool.size()));
  return Out;
}

} // namespace

// Returns a copy of the blob's bytes, or an empty vector when the ref does not lie within the
// pool. The offset is tested first so that the subtraction cannot wrap. The decoders refuse blobs
// of size 0, so for a decoded family an empty result does not stand for a real blob.
std::vector<uint8_t> FamilyBlobBytes(const BoardFamilyData &Family, const FamilyBlobRef &Blob) {
  if (Blob.Offset > Family.Pool.size() || Blob.Size > Family.Pool.size() - Blob.Offset) {
    return {};
  }
  return std::vector<uint8_t>(Family.Pool.begin() + Blob.Offset,
                              Family.Pool.begin() + Blob.Offset + Blob.Size);
}

// Rebuilds each SKU's Blobs from the defaults and its deltas by walking both in step. With 3
// defaults, a change of default 1 to item 4, a removal of default 2 and an addition of item 5 give
// items 0, 4 and 5. Indexes are not checked, so the family must obey the rules DecodeVersion3
// enforces. Blobs is cleared first, so calling this again gives the same result.
void ApplyFamilyDeltas(BoardFamilyData &Family) {
  auto RefOf = [&Family](uint32_t Item) {
    const FamilyItem &Entry = Family.Items[Item];
    return FamilyBlobRef{Family.Guids[Entry.Guid], Entry.Offset, Entry.Size};
  };
  for (FamilySku &Sku : Family.Skus) {
    Sku.Blobs.clear();
    size_t Next = 0;
    for (uint32_t Default = 0; Default < Family.DefaultCount; ++Default) {
      uint32_t Item = Default;
      // Looking at just the next delta is enough because changes ascend by default number. A
      // change out of order would not match here and would hold back the deltas after it until the
      // loop below, which treats what is left as additions.
      if (Next < Sku.Deltas.size() && Sku.Deltas[Next].Default == Default) {
        Item = Sku.Deltas[Next++].Item;
        if (Item == BOARD_DATA_DELTA_REMOVE) {
          continue;
        }
      }
      Sku.Blobs.push_back(RefOf(Item));
    }
    for (; Next < Sku.Deltas.size(); ++Next) {
      Sku.Blobs.push_back(RefOf(Sku.Deltas[Next].Item));
    }
  }
}

// Adds one blob to the SKU at SkuIndex, which must exist, and lays the pool out anew so that equal
// contents share one place. Version 3 records it as an addition delta to an item; the other
// versions append a ref to the SKU's Blobs. Pool offsets held by the caller from before the call
// may be stale afterwards.
void AddFamilyBlob(BoardFamilyData &Family, size_t SkuIndex, const EFI_GUID &Guid,
                   const std::vector<uint8_t> &Bytes) {
  if (Family.Version == BOARD_DATA_VERSION_3) {
    FamilyPoolBuilder Builder;
    // Each item's bytes are copied from the old pool before its Offset is overwritten with the new
    // place. Family.Pool itself must stay untouched until the move further down. The items have to
    // lie within the pool, as no check is made here.
    for (FamilyItem &Item : Family.Items) {
      Item.Offset = Builder.Place(std::vector<uint8_t>(
          Family.Pool.begin() + Item.Offset, Family.Pool.begin() + Item.Offset + Item.Size));
    }
    const uint32_t Offset = Builder.Place(Bytes);
    size_t GuidIndex = 0;
    // If the search finds nothing, GuidIndex equals the old length, which is the index the pushed
    // GUID gets. The item search below uses the same pattern.
    while (GuidIndex < Family.Guids.size() && !GuidEqual(Family.Guids[GuidIndex], Guid)) {
      ++GuidIndex;
    }
    if (GuidIndex == Family.Guids.size()) {
      Family.Guids.push_back(Guid);
    }
    size_t ItemIndex = 0;
    // Comparing offset and size stands in for comparing contents, because the builder gives equal
    // contents the same offset. An existing item, a default included, is reused when its GUID
    // matches too.
    while (ItemIndex < Family.Items.size() &&
           !(Family.Items[ItemIndex].Guid == GuidIndex &&
             Family.Items[ItemIndex].Offset == Offset &&
             Family.Items[ItemIndex].Size == Bytes.size())) {
      ++ItemIndex;
    }
    if (ItemIndex == Family.Items.size()) {
      // A new item goes at the end: the defaults are the first DefaultCount items and deltas refer
      // to items by number, so inserting earlier would change what they mean.
      Family.Items.push_back(FamilyItem{static_cast<uint16_t>(GuidIndex), Offset,
                                        static_cast<uint32_t>(Bytes.size())});
    }
    Family.Pool = std::move(Builder.Pool);
    // Appending keeps additions behind the changes of defaults, the order that the decoder and
    // ApplyFamilyDeltas need.
    Family.Skus[SkuIndex].Deltas.push_back(
        FamilyDelta{BOARD_DATA_DELTA_ADD, static_cast<uint16_t>(ItemIndex)});
    ApplyFamilyDeltas(Family);
    return;
  }
  // Every blob's bytes, the new one included, then the pool laid out from scratch.
  std::vector<std::vector<std::vector<uint8_t>>> Contents(Family.Skus.size());
  for (size_t Sku = 0; Sku < Family.Skus.size(); ++Sku) {
    for (const FamilyBlobRef &Blob : Family.Skus[Sku].Blobs) {
      Contents[Sku].push_back(FamilyBlobBytes(Family, Blob));
    }
  }
  // Offset and Size are not known yet; the layout loop below sets them. The ref and its bytes must
  // both be appended, or the indexes of Blobs and Contents would no longer match.
  FamilyBlobRef Added;
  Added.Guid = Guid;
  Family.Skus[SkuIndex].Blobs.push_back(Added);
  Contents[SkuIndex].push_back(Bytes);

  FamilyPoolBuilder Builder;
  // Placing blobs SKU by SKU in ref order makes each new entry start where the previous ones end.
  // The version 2 decoder's pool walk demands this, and the encoder counts entries by it.
  for (size_t Sku = 0; Sku < Family.Skus.size(); ++Sku) {
    for (size_t Index = 0; Index < Family.Skus[Sku].Blobs.size(); ++Index) {
      const std::vector<uint8_t> &Blob = Contents[Sku][Index];
      FamilyBlobRef &Ref = Family.Skus[Sku].Blobs[Index];
      Ref.Size = static_cast<uint32_t>(Blob.size());
      Ref.Offset = Builder.Place(Blob);
    }
  }
  Family.Pool = std::move(Builder.Pool);
}

// Returns the pool offset of these bytes, appending them with zero padding only if the same
// content has not been placed before. Placing 6 bytes that take 2 of padding gives 0, 4 different
// bytes then give 8, and the first 6 again give 0 without growing the pool.
uint32_t FamilyPoolBuilder::Place(const std::vector<uint8_t> &Bytes) {
  // The map is keyed by content, and emplace both looks up and inserts. The pool's size is read
  // before the bytes go in, so a new entry records its own start; for known content the stored
  // offset stays as it was.
  const auto Placed = Entries.emplace(Bytes, static_cast<uint32_t>(Pool.size()));
  if (Placed.second) {
    Pool.insert(Pool.end(), Bytes.begin(), Bytes.end());
    Pool.resize(Pool.size() + BoardDataPadding(static_cast<uint32_t>(Bytes.size())), 0);
  }
  return Placed.first->second;
}

// Writes the family in the layout its Version names; values other than 1 and 3 take the version 2
// path. Counts and TotalSize are worked out from the family and the buffer, so the TotalSize kept
// from an earlier decode is not used.
std::vector<uint8_t> EncodeBoardFamilyData(const BoardFamilyData &Family) {
  if (Family.Version == BOARD_DATA_VERSION) {
    // Version 1 has room for one SKU, so the first is written and the identification, ranges and
    // fallback are left out. A family without SKUs is written as a default one.
    const FamilySku Sku = Family.Skus.empty() ? FamilySku() : Family.Skus[0];
    std::vector<uint8_t> Out(sizeof(BOARD_DATA_HEADER), 0);
    WriteLe32(Out, offsetof(BOARD_DATA_HEADER, Signature), BOARD_DATA_SIGNATURE);
    WriteLe32(Out, offsetof(BOARD_DATA_HEADER, Version), BOARD_DATA_VERSION);
    WriteLe32(Out, offsetof(BOARD_DATA_HEADER, Flags), SkuFlags(Sku));
    WriteLe32(Out, offsetof(BOARD_DATA_HEADER, SkuValue), Sku.Value);
    if (Sku.Guid) {
      WriteGuid(Out, offsetof(BOARD_DATA_HEADER, SkuGuid), *Sku.Guid);
    }
    if (Sku.Name) {
      PutText(Out, offsetof(BOARD_DATA_HEADER, SkuName), *Sku.Name, BOARD_DATA_SKU_NAME_SIZE);
    }
    WriteLe32(Out, offsetof(BOARD_DATA_HEADER, BlobCount), static_cast<uint32_t>(Sku.Blobs.size()));
    for (const FamilyBlobRef &Blob : Sku.Blobs) {
      // The position is kept as an index, not a pointer, because the resize and insert below can
      // move the buffer.
      const size_t Entry = Out.size();
      const std::vector<uint8_t> Bytes = FamilyBlobBytes(Family, Blob);
      Out.resize(Entry + sizeof(BOARD_DATA_BLOB), 0);
      WriteGuid(Out, Entry + offsetof(BOARD_DATA_BLOB, Guid), Blob.Guid);
      // The size field is taken from the bytes fetched, not from Blob.Size, so it agrees with what
      // follows it even if the ref did not lie within the pool.
      WriteLe32(Out, Entry + offsetof(BOARD_DATA_BLOB, Size), static_cast<uint32_t>(Bytes.size()));
      Out.insert(Out.end(), Bytes.begin(), Bytes.end());
      Out.resize(Out.size() + BoardDataPadding(static_cast<uint32_t>(Bytes.size())), 0);
    }
    // The total is written last because it is known only once the blobs and their padding have
    // been appended.
    WriteLe32(Out, offsetof(BOARD_DATA_HEADER, TotalSize), static_cast<uint32_t>(Out.size()));
    return Out;
  }
  if (Family.Version == BOARD_DATA_VERSION_3) {
    return EncodeVersion3(Family);
  }

  size_t RefCount = 0;
  for (const FamilySku &Sku : Family.Skus) {
    RefCount += Sku.Blobs.size();
  }
  const size_t RangesAt = BOARD_DATA_V2_SKUS_OFFSET + sizeof(BOARD_DATA_SKU) * Family.Skus.size();
  const size_t RefsAt = RangesAt + sizeof(BOARD_DATA_RANGE) * Family.Ranges.size();
  const size_t PoolAt = RefsAt + sizeof(BOARD_DATA_REF) * RefCount;
  // The tables are reserved as zeros and the pool is appended unchanged, so the refs' offsets stay
  // valid as they are. Flags and the reserved header fields are not written later and keep the
  // zero that DecodeVersion2 requires.
  std::vector<uint8_t> Out(PoolAt, 0);
  Out.insert(Out.end(), Family.Pool.begin(), Family.Pool.end());

  WriteIdentify(Out, Family.Identify);

  uint32_t NextRef = 0;
  uint32_t End = 0;
  uint32_t Entries = 0;
  for (size_t Index = 0; Index < Family.Skus.size(); ++Index) {
    const FamilySku &Sku = Family.Skus[Index];
    const size_t At = BOARD_DATA_V2_SKUS_OFFSET + sizeof(BOARD_DATA_SKU) * Index;
    WriteSkuMembers(Out, At, Sku);
    WriteLe32(Out, At + offsetof(BOARD_DATA_SKU, FirstRef), NextRef);
    WriteLe32(Out, At + offsetof(BOARD_DATA_SKU, RefCount),
              static_cast<uint32_t>(Sku.Blobs.size()));
    for (const FamilyBlobRef &Blob : Sku.Blobs) {
      const size_t Ref = RefsAt + sizeof(BOARD_DATA_REF) * NextRef;
      WriteGuid(Out, Ref + offsetof(BOARD_DATA_REF, Guid), Blob.Guid);
      WriteLe32(Out, Ref + offsetof(BOARD_DATA_REF, Offset), Blob.Offset);
      WriteLe32(Out, Ref + offsetof(BOARD_DATA_REF, Size), Blob.Size);
      // Repeats the decoder's pool walk to get PoolCount: a ref that starts at End begins an
      // entry, and others are taken as repeats. The count is right only if the pool is laid out in
      // the order of the refs, as AddFamilyBlob leaves it.
      if (Blob.Offset == End) {
        End += Blob.Size + BoardDataPadding(Blob.Size);
        Entries++;
      }
      NextRef++;
    }
  }
  WriteRanges(Out, RangesAt, Family.Ranges);

  WriteLe32(Out, offsetof(BOARD_DATA_V2_HEADER, Signature), BOARD_DATA_SIGNATURE);
  WriteLe32(Out, offsetof(BOARD_DATA_V2_HEADER, Version), BOARD_DATA_VERSION_2);
  WriteLe32(Out, offsetof(BOARD_DATA_V2_HEADER, TotalSize), static_cast<uint32_t>(Out.size()));
  WriteLe32(Out, offsetof(BOARD_DATA_V2_HEADER, SkuCount),
            static_cast<uint32_t>(Family.Skus.size()));
  WriteLe32(Out, offsetof(BOARD_DATA_V2_HEADER, RangeCount),
            static_cast<uint32_t>(Family.Ranges.size()));
  WriteLe32(Out, offsetof(BOARD_DATA_V2_HEADER, RefCount), NextRef);
  WriteLe32(Out, offsetof(BOARD_DATA_V2_HEADER, PoolCount), Entries);
  WriteLe32(Out, offsetof(BOARD_DATA_V2_HEADER, FallbackSku),
            Family.Fallback ? *Family.Fallback : BOARD_DATA_NO_FALLBACK);
  WriteLe32(Out, offsetof(BOARD_DATA_V2_HEADER, PoolSize),
            static_cast<uint32_t>(Family.Pool.size()));
  return Out;
}

// Checks signature, version and total size, then lets the decoder for that version do the rest.
// Out is reset first, so nothing from an earlier decode remains, and Error is written only on
// refusal.
bool DecodeBoardFamilyData(const uint8_t *Data, size_t Size, BoardFamilyData &Out,
                           std::string &Error) {
  Out = BoardFamilyData();
  const Failure Fail{Error};
  // The 12 bytes are the signature, version and total size, three 4-byte fields at offsets 0, 4
  // and 8 that are read before the layout is known.
  if (Size < 12) {
    return Fail(0, std::to_string(Size) + " bytes: too short for board data");
  }
  const uint32_t Signature = ReadLe32(Data);
  if (Signature != BOARD_DATA_SIGNATURE) {
    return Fail(0, "signature " + Hex(Signature, 8) + " is not \"KOVB\"");
  }
  Out.Version = ReadLe32(Data + 4);
  if (Out.Version != BOARD_DATA_VERSION && Out.Version != BOARD_DATA_VERSION_2 &&
      Out.Version != BOARD_DATA_VERSION_3) {
    return Fail(4, "version " + std::to_string(Out.Version) +
                       " (this kovdb reads versions 1, 2 and 3)");
  }
  Out.TotalSize = ReadLe32(Data + 8);
  // Equality is required in both directions, so cut data and data with extra bytes are both
  // refused. The version decoders can then measure against Size alone.
  if (Out.TotalSize != Size) {
    return Fail(8, "TotalSize " + std::to_string(Out.TotalSize) + " differs from the " +
                       std::to_string(Size) + " bytes of the section");
  }
  const bool Accepted = Out.Version == BOARD_DATA_VERSION     ? DecodeVersion1(Data, Size, Out, Fail)
                        : Out.Version == BOARD_DATA_VERSION_2 ? DecodeVersion2(Data, Size, Out, Fail)
                                                              : DecodeVersion3(Data, Size, Out, Fail);
  // A decoder may have filled part of Out before refusing. Clearing it prevents use of half a
  // family, while the version is kept for callers that want to name it.
  if (!Accepted) {
    const uint32_t Version = Out.Version;
    Out = BoardFamilyData();
    Out.Version = Version;
  }
  return Accepted;
}

// Leaves the checking to ReadBoardIdentity and turns its status and fault offset into a message.
// Out is reset first and filled only after success, so a refusal leaves it at its defaults.
bool DecodeBoardIdentity(const uint8_t *Data, size_t Size, BoardIdentity &Out, std::string &Error) {
  Out = BoardIdentity();
  const Failure Fail{Error};
  BOARD_IDENTITY Read;
  UINTN Fault = 0;
  const EFI_STATUS Status = ReadBoardIdentity(Data, Size, &Read, &Fault);
  // Handled before the general failure because here the fault offset locates the version number,
  // which the message reads back from the data.
  if (Status == EFI_UNSUPPORTED) {
    return Fail(Fault, "version " + std::to_string(ReadLe32(Data + Fault)) +
                           " (this kovdb reads version 1)");
  }
  if (Status != EFI_SUCCESS) {
    // The fault offset tells which field was refused. An offset that matches none of the cases is
    // reported as a wrong size, at offset 0, without reading a field from data that may be too
    // short.
    switch (Fault) {
    case offsetof(BOARD_IDENTITY, Source):
      return Fail(Fault, "unknown source " + std::to_string(ReadLe32(Data + Fault)));
    case offsetof(BOARD_IDENTITY, Flags):
      return Fail(Fault, "unknown flags " + Hex(ReadLe32(Data + Fault), 8));
    case offsetof(BOARD_IDENTITY, Reason):
      return Fail(Fault, "unknown reason " + std::to_string(ReadLe32(Data + Fault)));
    case offsetof(BOARD_IDENTITY, SkuName):
      return Fail(Fault, "the SKU name is not NUL-terminated and zero-padded in 16 bytes");
    default:
      return Fail(0, std::to_string(Size) + " bytes, the identification takes " +
                         std::to_string(sizeof(BOARD_IDENTITY)));
    }
  }
  Out.Version = Read.Version;
  Out.Source = Read.Source;
  Out.Raw = Read.Raw;
  Out.Flags = Read.Flags;
  Out.Id = Read.Id;
  Out.SkuIndex = Read.SkuIndex;
  Out.SkuValue = Read.SkuValue;
  Out.SkuName = Read.SkuName;
  Out.Reason = Read.Reason;
  return true;
}

// Falls back to the number for a source without a name, such as "source 9", so messages can be
// built before the value has been checked.
std::string BoardIdentitySourceName(uint32_t Source) {
  const char *Name = IdentitySourceName(Source);
  return Name != nullptr ? Name : "source " + std::to_string(Source);
}

// Gives "reason" and the number when the lookup returns null, so the result can be printed without
// a null check.
std::string BoardIdentityReasonName(uint32_t Reason) {
  const char *Name = IdentityReasonName(Reason);
  return Name != nullptr ? Name : "reason " + std::to_string(Reason);
}

} // namespace kov::kovdb
