/*
 * Turns the raw bytes of a HOB list into a DecodedHobList, or into one error text. DecodeHobFile
 * strips the header of a saved file, if there is one, and hands the rest to DecodeHobList, which
 * runs Walk over the HOBs. Walk bounds a HOB first and then passes it to the decoder for its type
 * or GUID; those decoders rely on that bound and check only what lies inside their HOB. A failed
 * check throws Malformed through all of them, so a result holds a complete list or an error, not a
 * partial list. EncodeSavedHobList writes the header that DecodeHobFile reads, so the two must
 * change together.
 */
#include "kovdb/report/HobDecoder.h"

#include "firmware/include/BoardData.h"
#include "firmware/include/ConfigDatabase.h"
#include "firmware/perflog/PerfLogFormat.h"
#include "firmware/reader/DatabaseHobReader.h"
#include "kovdb/io/Io.h"

#include <cstring>

namespace kov::kovdb {

namespace {

// Thrown by the checks below; DecodeHobList turns it into DecodeResult::Error.
struct Malformed {
  std::string Message;
};

// Since this never returns, the code after a check may rely on the condition that was tested.
// DecodeHobList holds the one handler for Malformed, so a decoder called from elsewhere would need
// a handler of its own.
[[noreturn]] void Fail(const std::string &Message) {
  throw Malformed{Message};
}

std::string At(uint64_t Offset) {
  return "offset " + Hex(Offset);
}

// The 8-byte generic header plus the 16-byte GUID, 24 bytes: where the data of a GUID-extension
// HOB begins.
constexpr uint32_t GUID_HOB_HEADER_SIZE = sizeof(EFI_HOB_GUID_TYPE);

// Walk has already established that Info.Length bytes are readable at Hob; this adds that they
// cover the PHIT's fixed layout. Fields are read by byte offset instead of through a struct
// pointer, so neither the alignment of the input nor the host's byte order matters.
void DecodePhit(const uint8_t *Hob, const DecodedHob &Info, DecodedHobList *List) {
  if (Info.Length < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    Fail("handoff HOB (PHIT) at " + At(Info.Offset) + " is " + std::to_string(Info.Length) +
         " bytes long, shorter than the 56 bytes of its layout");
  }
  DecodedPhit Phit;
  Phit.Version = ReadLe32(Hob + 8);
  Phit.BootMode = ReadLe32(Hob + 12);
  Phit.MemoryTop = ReadLe64(Hob + 16);
  Phit.MemoryBottom = ReadLe64(Hob + 24);
  Phit.FreeMemoryTop = ReadLe64(Hob + 32);
  Phit.FreeMemoryBottom = ReadLe64(Hob + 40);
  Phit.EndOfHobList = ReadLe64(Hob + 48);
  // The first PHIT wins. A second handoff HOB must still be long enough, but its values are
  // dropped.
  if (!List->Phit) {
    List->Phit = Phit;
  }
}

// Checks run from the outside in: the fixed header, then TotalSize against the HOB, then the
// descriptor table against TotalSize, then each item's data against both. Each step uses only
// numbers that the steps before it have bounded, so the order matters.
void DecodeDatabase(const uint8_t *Hob, const DecodedHob &Info, DecodedHobList *List) {
  const uint8_t *Block = Hob + GUID_HOB_HEADER_SIZE;
  // This cannot wrap below zero, because Walk refuses a GUID-extension HOB shorter than its own
  // header.
  uint32_t BlockSize = Info.Length - GUID_HOB_HEADER_SIZE;
  std::string Where = "database HOB at " + At(Info.Offset) + ": ";
  if (BlockSize < sizeof(DATABASE_HOB_HEADER)) {
    Fail(Where + "its data is " + std::to_string(BlockSize) +
         " bytes, shorter than the 68-byte header");
  }
  DecodedDatabase Database;
  Database.HobOffset = Info.Offset;
  Database.BlockSize = BlockSize;
  uint32_t Signature = ReadLe32(Block + offsetof(DATABASE_HOB_HEADER, Signature));
  if (Signature != DATABASE_HOB_SIGNATURE) {
    Fail(Where + "signature " + Hex(Signature, 8) + " is not \"KOVH\"");
  }
  EFI_GUID HobGuid = ReadGuid(Block + offsetof(DATABASE_HOB_HEADER, HobGuid));
  if (!GuidEqual(HobGuid, DATABASE_HOB_GUID)) {
    Fail(Where + "HobGuid " + GuidToString(HobGuid) + " is not the database HOB GUID");
  }
  Database.Version = ReadLe32(Block + offsetof(DATABASE_HOB_HEADER, Version));
  if (Database.Version != DATABASE_HOB_VERSION) {
    Fail(Where + "version " + std::to_string(Database.Version) +
         " is not supported (this kovdb reads version 1)");
  }
  Database.TotalSize = ReadLe32(Block + offsetof(DATABASE_HOB_HEADER, TotalSize));
  Database.SkuValue = ReadLe32(Block + offsetof(DATABASE_HOB_HEADER, SkuValue));
  Database.SkuGuid = ReadGuid(Block + offsetof(DATABASE_HOB_HEADER, SkuGuid));
  const uint8_t *Name = Block + offsetof(DATABASE_HOB_HEADER, SkuName);
  // The search is limited to the field, so a name without a NUL is refused instead of being read
  // on into the fields behind it. The longest name accepted is therefore 15 characters.
  const void *Nul = std::memchr(Name, 0, SKU_NAME_SIZE);
  if (Nul == nullptr) {
    Fail(Where + "SkuName has no NUL within its 16 bytes");
  }
  Database.SkuName.assign(reinterpret_cast<const char *>(Name),
                          static_cast<const uint8_t *>(Nul) - Name);
  uint32_t ItemCount = ReadLe32(Block + offsetof(DATABASE_HOB_HEADER, ItemCount));
  // TotalSize may be smaller than the HOB's data, which leaves room for padding at the end of the
  // HOB, but not larger. From here on TotalSize is the limit for descriptors and item data.
  if (Database.TotalSize > BlockSize) {
    Fail(Where + "TotalSize " + std::to_string(Database.TotalSize) + " exceeds the HOB's " +
         std::to_string(BlockSize) + " data bytes");
  }
  if (ItemCount == 0) {
    Fail(Where + "ItemCount is 0 (a published database holds at least one item)");
  }
  // Computed in 64 bits because ItemCount comes straight from the input: in 32 bits a huge count
  // could wrap to a small product, pass the check below and send the loop far past the block.
  uint64_t DescriptorsEnd =
      sizeof(DATABASE_HOB_HEADER) + static_cast<uint64_t>(ItemCount) * sizeof(DATABASE_HOB_ITEM);
  if (DescriptorsEnd > Database.TotalSize) {
    Fail(Where + "ItemCount " + std::to_string(ItemCount) + " needs " +
         std::to_string(DescriptorsEnd) + " bytes of header and descriptors, TotalSize is " +
         std::to_string(Database.TotalSize));
  }
  for (uint32_t Index = 0; Index < ItemCount; ++Index) {
    const uint8_t *Descriptor =
        Block + sizeof(DATABASE_HOB_HEADER) + Index * sizeof(DATABASE_HOB_ITEM);
    DecodedItem Item;
    Item.Index = Index;
    Item.Signature = ReadLe32(Descriptor + offsetof(DATABASE_HOB_ITEM, Signature));
    Item.Version = ReadLe32(Descriptor + offsetof(DATABASE_HOB_ITEM, Version));
    Item.Guid = ReadGuid(Descriptor + offsetof(DATABASE_HOB_ITEM, DataGuid));
    uint64_t DataOffset = ReadLe64(Descriptor + offsetof(DATABASE_HOB_ITEM, DataOffset));
    uint32_t DataSize = ReadLe32(Descriptor + offsetof(DATABASE_HOB_ITEM, DataSize));
    std::string ItemWhere = Where + "item " + std::to_string(Index) + ": ";
    // Refusing a high half also keeps the sum further down from wrapping. An offset of
    // 0xFFFFFFFFFFFFFFF0 with a DataSize of 0x20 would otherwise add up to 0x10 and appear to fit
    // in TotalSize.
    if (DataOffset >> 32 != 0) {
      Fail(ItemWhere + "DataOffset " + Hex(DataOffset) + " has a high half that is not 0");
    }
    if (DataSize == 0) {
      Fail(ItemWhere + "DataSize is 0");
    }
    // Data may start exactly at DescriptorsEnd, the first byte after the table, but not earlier,
    // where it would alias the header or a descriptor.
    if (DataOffset < DescriptorsEnd) {
      Fail(ItemWhere + "DataOffset " + Hex(DataOffset) + " lies inside the header and " +
           "descriptors (they end at " + Hex(DescriptorsEnd) + ")");
    }
    // An end equal to TotalSize is accepted: with a TotalSize of 200, an item at offset 180 may
    // hold 20 bytes but not 21.
    if (DataOffset + DataSize > Database.TotalSize) {
      Fail(ItemWhere + "DataOffset " + Hex(DataOffset) + " + DataSize " + std::to_string(DataSize) +
           " runs past TotalSize " + std::to_string(Database.TotalSize));
    }
    Item.DataOffset = static_cast<uint32_t>(DataOffset);
    // The bytes are copied, so the decoded database stays valid after the input buffer is gone.
    Item.Data.assign(Block + DataOffset, Block + DataOffset + DataSize);
    Database.Items.push_back(std::move(Item));
  }
  // Reached only when all items passed. Walk reads List->Databases.back() right after the call and
  // counts on this push having happened.
  List->Databases.push_back(std::move(Database));
}

// Reads the log header and then steps through the packed records, each of which gives its own
// length. UsedBytes, not the size of the HOB, says where the records end, so unused room behind
// them is not looked at.
void DecodePerfLog(const uint8_t *Hob, const DecodedHob &Info, DecodedHobList *List) {
  const uint8_t *Data = Hob + GUID_HOB_HEADER_SIZE;
  uint32_t DataSize = Info.Length - GUID_HOB_HEADER_SIZE;
  std::string Where = "performance log HOB at " + At(Info.Offset) + ": ";
  if (DataSize < sizeof(PERF_LOG_HEADER)) {
    Fail(Where + "its data is " + std::to_string(DataSize) +
         " bytes, shorter than the 12-byte log header");
  }
  DecodedPerfLog Log;
  Log.HobOffset = Info.Offset;
  Log.UsedBytes = ReadLe32(Data + offsetof(PERF_LOG_HEADER, UsedBytes));
  Log.LoadImageStarts = ReadLe32(Data + offsetof(PERF_LOG_HEADER, LoadImageStarts));
  Log.IsFull = ReadLe32(Data + offsetof(PERF_LOG_HEADER, IsFull));
  // The header check above keeps this subtraction from wrapping. Room is what UsedBytes is
  // measured against before any record is touched.
  uint32_t Room = DataSize - static_cast<uint32_t>(sizeof(PERF_LOG_HEADER));
  if (Log.UsedBytes > Room) {
    Fail(Where + "UsedBytes " + std::to_string(Log.UsedBytes) + " exceeds the " +
         std::to_string(Room) + " record bytes the HOB holds");
  }
  const uint8_t *Records = Data + sizeof(PERF_LOG_HEADER);
  uint32_t Position = 0;
  // Position grows by at least 34 on each pass and a record may not run past UsedBytes, so the
  // loop ends with Position exactly at UsedBytes.
  while (Position < Log.UsedBytes) {
    std::string RecordWhere = Where + "record at " + Hex(Position) + ": ";
    uint32_t Left = Log.UsedBytes - Position;
    // The common fields are read before the record's own Length can be judged, so all 34 bytes of
    // them must be present first.
    if (Left < sizeof(PERF_RECORD_COMMON)) {
      Fail(RecordWhere + "only " + std::to_string(Left) +
           " bytes are left of UsedBytes, less than the 34 every record begins with");
    }
    const uint8_t *Record = Records + Position;
    DecodedPerfRecord Decoded;
    Decoded.HobOffset = Info.Offset;
    Decoded.RecordOffset = Position;
    Decoded.Type = ReadLe16(Record + offsetof(PERF_RECORD_COMMON, Type));
    Decoded.Length = Record[offsetof(PERF_RECORD_COMMON, Length)];
    Decoded.Revision = Record[offsetof(PERF_RECORD_COMMON, Revision)];
    Decoded.ProgressId = ReadLe16(Record + offsetof(PERF_RECORD_COMMON, ProgressId));
    Decoded.Timestamp = ReadLe64(Record + offsetof(PERF_RECORD_COMMON, Timestamp));
    Decoded.Guid = ReadGuid(Record + offsetof(PERF_RECORD_COMMON, Guid));
    // This lower bound is also what makes the loop advance: a record with Length 0 would be
    // decoded again and again at the same position.
    if (Decoded.Length < sizeof(PERF_RECORD_COMMON)) {
      Fail(RecordWhere + "Length " + std::to_string(Decoded.Length) + " is less than 34");
    }
    if (Decoded.Length > Left) {
      Fail(RecordWhere + "Length " + std::to_string(Decoded.Length) + " runs past UsedBytes " +
           std::to_string(Log.UsedBytes));
    }
    // The common part is already bounded; what a kind adds to it may be read only after its Length
    // has been matched here. A GUID+qword record, for example, needs 34 + 8 = 42 bytes before
    // Qword is read.
    switch (Decoded.Type) {
    case PERF_GUID_EVENT_TYPE:
      if (Decoded.Length != sizeof(PERF_GUID_EVENT_RECORD)) {
        Fail(RecordWhere + "a GUID record has Length 34, not " + std::to_string(Decoded.Length));
      }
      break;
    case PERF_GUID_QWORD_EVENT_TYPE:
      if (Decoded.Length != sizeof(PERF_GUID_QWORD_EVENT_RECORD)) {
        Fail(RecordWhere + "a GUID+qword record has Length 42, not " +
             std::to_string(Decoded.Length));
      }
      Decoded.HasQword = true;
      Decoded.Qword = ReadLe64(Record + offsetof(PERF_GUID_QWORD_EVENT_RECORD, Qword));
      break;
    case PERF_STRING_EVENT_TYPE: {
      // At least one string byte and at most 24 of them: 34 + 1 = 35 up to 34 + 24 = 58. A Length
      // of exactly 34 leaves no string at all and is refused.
      if (Decoded.Length > sizeof(PERF_STRING_EVENT_RECORD) ||
          Decoded.Length == sizeof(PERF_RECORD_COMMON)) {
        Fail(RecordWhere + "a string record has Length 35 to 58, not " +
             std::to_string(Decoded.Length));
      }
      const uint8_t *String = Record + offsetof(PERF_STRING_EVENT_RECORD, String);
      size_t Room = Decoded.Length - sizeof(PERF_RECORD_COMMON);
      const void *End = std::memchr(String, 0, Room);
      // The NUL is optional: a string that fills its record is taken whole. With Length 40 there
      // are 6 string bytes, so "PEI" followed by a NUL gives 3 characters, while six characters
      // without a NUL give all 6.
      size_t Count = End == nullptr ? Room : static_cast<const uint8_t *>(End) - String;
      Decoded.HasString = true;
      Decoded.String.assign(reinterpret_cast<const char *>(String), Count);
      break;
    }
    default:
      // Another writer's record kind: the common part is all that is decoded.
      break;
    }
    Log.Records.push_back(std::move(Decoded));
    // Decoded has been moved from by now, so the length is taken from the stored record.
    Position += Log.Records.back().Length;
  }
  List->PerfLogs.push_back(std::move(Log));
}

// Steps from HOB to HOB by HobLength until the end marker, which must be present. Offset stays at
// or below Size, and Size fits in 32 bits because DecodeHobList cuts it, so the 64-bit sums here
// cannot wrap and the casts of Offset to 32 bits lose nothing.
DecodedHobList Walk(const uint8_t *Data, size_t Size, std::optional<uint32_t> BaseAddress) {
  DecodedHobList List;
  List.HasBaseAddress = BaseAddress.has_value();
  List.BaseAddress = BaseAddress.value_or(0);
  // Tested before Data is touched, since DecodeHobList lets a null pointer with size 0 through to
  // here.
  if (Size == 0) {
    Fail("there are no bytes to decode: the HOB list is empty");
  }
  uint64_t Offset = 0;
  size_t Entries = 0;
  for (;;) {
    if (Offset + sizeof(EFI_HOB_GENERIC_HEADER) > Size) {
      // Two different faults in the input: a list that stops cleanly between HOBs lacks its end
      // marker, while one with 1 to 7 bytes left was cut in the middle of a header.
      if (Offset == Size) {
        Fail("the HOB list ends at " + At(Offset) + " without an end-of-list HOB");
      }
      Fail("the HOB list is truncated: the HOB header at " + At(Offset) + " needs 8 bytes, " +
           "only " + std::to_string(Size - Offset) + " remain");
    }
    const uint8_t *Hob = Data + Offset;
    DecodedHob Info;
    Info.Offset = static_cast<uint32_t>(Offset);
    Info.Type = ReadLe16(Hob);
    Info.Length = ReadLe16(Hob + 2);
    // The marker is recognised before its length is tested, so a wrong HobLength in it does no
    // harm: it counts as 8 bytes whatever it says. ListSize includes those 8 bytes, and the marker
    // is the last element of Hobs, which the reports rely on.
    if (Info.Type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      List.Hobs.push_back(Info);
      List.ListSize = static_cast<uint32_t>(Offset + sizeof(EFI_HOB_GENERIC_HEADER));
      List.TrailingBytes = Size - List.ListSize;
      break;
    }
    uint32_t Least = Info.Type == EFI_HOB_TYPE_GUID_EXTENSION ? GUID_HOB_HEADER_SIZE
                                                              : sizeof(EFI_HOB_GENERIC_HEADER);
    // Besides protecting the GUID read and the subtractions in the decoders, this guarantees
    // progress: a HobLength of 0 would keep Offset where it is forever.
    if (Info.Length < Least) {
      Fail(HobTypeName(Info.Type) + " HOB at " + At(Offset) + " has HobLength " +
           std::to_string(Info.Length) + ", less than the " + std::to_string(Least) +
           " bytes of its header");
    }
    // Once this holds, the whole HOB lies inside the input, and the decoders called below need no
    // knowledge of Size.
    if (Offset + Info.Length > Size) {
      Fail("the HOB list is truncated: " + HobTypeName(Info.Type) + " HOB at " + At(Offset) +
           " has HobLength " + std::to_string(Info.Length) + " but only " +
           std::to_string(Size - Offset) + " bytes remain");
    }
    if (Info.Type == EFI_HOB_TYPE_GUID_EXTENSION) {
      Info.HasName = true;
      Info.Name = ReadGuid(Hob + 8);
    }
    List.Hobs.push_back(Info);
    ++Entries;
    // The decoders are chosen by type or GUID, not by position. A HOB matching none of these is
    // kept in Hobs with its type, length and name, and is not an error.
    if (Info.Type == EFI_HOB_TYPE_HANDOFF) {
      DecodePhit(Hob, Info, &List);
    } else if (Info.HasName && GuidEqual(Info.Name, DATABASE_HOB_GUID)) {
      DecodeDatabase(Hob, Info, &List);
      Entries += List.Databases.back().Items.size();
    } else if (Info.HasName && GuidEqual(Info.Name, PERF_LOG_HOB_GUID)) {
      DecodePerfLog(Hob, Info, &List);
      Entries += List.PerfLogs.back().Records.size();
    } else if (Info.HasName && GuidEqual(Info.Name, BOARD_IDENTITY_HOB_GUID)) {
      DecodedIdentity Identity;
      Identity.HobOffset = Info.Offset;
      std::string Problem;
      if (!DecodeBoardIdentity(Hob + GUID_HOB_HEADER_SIZE, Info.Length - GUID_HOB_HEADER_SIZE,
                               Identity.Identity, Problem)) {
        Fail("identification HOB at " + At(Info.Offset) + ": data " + Problem);
      }
      List.Identities.push_back(std::move(Identity));
    }
    // Tested once per HOB, after its contents were added. The overshoot stays small, since
    // HobLength has 16 bits: the largest log holds (65535 - 24 - 12) / 34, or 1926 records.
    if (Entries > MAX_DECODED_ENTRIES) {
      Fail("the HOB list holds more than " + std::to_string(MAX_DECODED_ENTRIES) +
           " HOBs, database items and performance records (at the HOB at " + At(Offset) +
           "); no platform's list holds so many, and kovdb decodes no more");
    }
    Offset += Info.Length;
  }
  // Every address the report shows (base + offset) must be a 32-bit address.
  if (List.HasBaseAddress &&
      static_cast<uint64_t>(List.BaseAddress) + List.ListSize - 1 > UINT32_MAX) {
    Fail("a HOB list of " + std::to_string(List.ListSize) + " bytes at " +
         Hex(List.BaseAddress, 8) + " would end past the 32-bit address space; the highest " +
         "base it fits at is " + Hex(static_cast<uint64_t>(UINT32_MAX) - List.ListSize + 1, 8));
  }
  DATABASE_BLOCK_VIEW View;
  // A second opinion from the firmware's own reader, given ListSize and not Size so that it does
  // not see trailing bytes. Its status is only recorded, never turned into a decoding error, and
  // the view it fills in is not used.
  List.ReaderStatus = FindDatabaseBlock(Data, List.ListSize, &View);
  return List;
}

} // namespace

// The header starts out zeroed, which also sets its reserved bytes 24 to 31. Numbers are stored
// low byte first regardless of the host, matching ReadLe32 in DecodeHobFile: a base of 0x3F000000
// becomes 00 00 00 3F at offset 16.
std::vector<uint8_t> EncodeSavedHobList(const std::vector<uint8_t> &List, uint32_t BaseAddress) {
  std::vector<uint8_t> File(SAVED_HOB_LIST_HEADER_SIZE, 0);
  std::memcpy(File.data(), SAVED_HOB_LIST_MAGIC, sizeof(SAVED_HOB_LIST_MAGIC));
  auto Put32 = [&File](size_t Offset, uint32_t Value) {
    for (unsigned Byte = 0; Byte < 4; ++Byte) {
      File[Offset + Byte] = static_cast<uint8_t>(Value >> (8 * Byte));
    }
  };
  Put32(8, SAVED_HOB_LIST_VERSION);
  Put32(12, SAVED_HOB_LIST_HEADER_SIZE);
  Put32(16, BaseAddress);
  Put32(20, static_cast<uint32_t>(List.size()));
  File.insert(File.end(), List.begin(), List.end());
  return File;
}

// The boundary between the throwing decoders and their callers. When Walk throws, the list it was
// building is discarded and Result.List stays empty. Other exceptions, such as a failed
// allocation, pass through.
DecodeResult DecodeHobList(const uint8_t *Data, size_t Size, std::optional<uint32_t> BaseAddress) {
  DecodeResult Result;
  if (Data == nullptr && Size != 0) {
    Result.Error = "no bytes to decode";
    return Result;
  }
  // Offsets are reported and stored in 32 bits; a longer input is cut to 4 GiB - 1, which no
  // HOB list (of 16-bit HOB lengths in a 32-bit address space) reaches anyway.
  if (Size > UINT32_MAX) {
    Size = UINT32_MAX;
  }
  try {
    Result.List = Walk(Data, Size, BaseAddress);
  } catch (const Malformed &Error) {
    Result.Error = Error.Message;
  }
  return Result;
}

DecodeResult DecodeHobFile(const std::vector<uint8_t> &File, std::optional<uint64_t> Offset,
                           std::optional<uint32_t> BaseAddress) {
  DecodeResult Result;
  const uint8_t *List = File.data();
  size_t ListSize = File.size();
  // The size test comes first so that memcmp does not read past a file shorter than the magic;
  // such a file is treated as a raw list.
  bool Saved = File.size() >= sizeof(SAVED_HOB_LIST_MAGIC) &&
               std::memcmp(File.data(), SAVED_HOB_LIST_MAGIC, sizeof(SAVED_HOB_LIST_MAGIC)) == 0;
  if (Saved) {
    if (File.size() < SAVED_HOB_LIST_HEADER_SIZE) {
      Result.Error = "saved HOB list is truncated: its header takes 32 bytes, the file has " +
                     std::to_string(File.size());
      return Result;
    }
    uint32_t Version = ReadLe32(File.data() + 8);
    uint32_t HeaderSize = ReadLe32(File.data() + 12);
    uint32_t SavedBase = ReadLe32(File.data() + 16);
    uint32_t SavedSize = ReadLe32(File.data() + 20);
    if (Version != SAVED_HOB_LIST_VERSION) {
      Result.Error = "saved HOB list of format version " + std::to_string(Version) +
                     " is not supported (this kovdb reads version 1)";
      return Result;
    }
    // A header longer than 32 bytes is accepted and skipped by its stated size. The upper limit
    // keeps the subtraction in the next check from wrapping.
    if (HeaderSize < SAVED_HOB_LIST_HEADER_SIZE || HeaderSize > File.size()) {
      Result.Error = "saved HOB list header size " + std::to_string(HeaderSize) +
                     " is wrong for a file of " + std::to_string(File.size()) + " bytes";
      return Result;
    }
    if (SavedSize > File.size() - HeaderSize) {
      Result.Error = "saved HOB list is truncated: its header announces " +
                     std::to_string(SavedSize) + " bytes of HOB list, the file holds " +
                     std::to_string(File.size() - HeaderSize);
      return Result;
    }
    List = File.data() + HeaderSize;
    // Bytes in the file behind the announced list are cut off here, so they do not show up as
    // trailing bytes.
    ListSize = SavedSize;
    // A base given by the caller already means the address of the first decoded HOB, so the offset
    // is not added to it. The saved base belongs to the start of the list and has to move along:
    // 0x3F000000 with offset 0x38 gives 0x3F000038. An offset so large that this 64-bit sum wraps
    // is still refused by the Skip check below.
    if (!BaseAddress) {
      uint64_t First = static_cast<uint64_t>(SavedBase) + Offset.value_or(0);
      if (First > UINT32_MAX) {
        Result.Error = "the saved base address " + Hex(SavedBase, 8) + " plus the offset " +
                       Hex(Offset.value_or(0)) + " lies past the 32-bit address space";
        return Result;
      }
      BaseAddress = static_cast<uint32_t>(First);
    }
  }
  uint64_t Skip = Offset.value_or(0);
  // An offset equal to ListSize passes and leaves no bytes; Walk then reports the list as empty.
  if (Skip > ListSize) {
    Result.Error = "offset " + Hex(Skip) + " lies beyond the " + std::to_string(ListSize) +
                   " bytes of " + (Saved ? "the saved HOB list" : "the file");
    return Result;
  }
  return DecodeHobList(List + Skip, ListSize - Skip, BaseAddress);
}

std::string HobTypeName(uint16_t Type) {
  switch (Type) {
  case EFI_HOB_TYPE_HANDOFF:
    return "handoff (PHIT)";
  case EFI_HOB_TYPE_MEMORY_ALLOCATION:
    return "memory allocation";
  case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR:
    return "resource descriptor";
  case EFI_HOB_TYPE_GUID_EXTENSION:
    return "GUID extension";
  case EFI_HOB_TYPE_FV:
    return "firmware volume";
  case EFI_HOB_TYPE_CPU:
    return "CPU";
  case EFI_HOB_TYPE_MEMORY_POOL:
    return "memory pool";
  case EFI_HOB_TYPE_FV2:
    return "firmware volume 2";
  case EFI_HOB_TYPE_UNUSED:
    return "unused";
  case EFI_HOB_TYPE_END_OF_HOB_LIST:
    return "end of HOB list";
  default:
    return "type " + Hex(Type, 4);
  }
}

std::string PerfRecordTypeName(uint16_t Type) {
  switch (Type) {
  case PERF_GUID_EVENT_TYPE:
    return "GUID";
  case PERF_STRING_EVENT_TYPE:
    return "string";
  case PERF_GUID_QWORD_EVENT_TYPE:
    return "GUID+qword";
  default:
    return "type " + Hex(Type, 4);
  }
}

std::string StatusName(EFI_STATUS Status) {
  switch (Status) {
  case EFI_SUCCESS:
    return "EFI_SUCCESS";
  case EFI_LOAD_ERROR:
    return "EFI_LOAD_ERROR";
  case EFI_INVALID_PARAMETER:
    return "EFI_INVALID_PARAMETER";
  case EFI_UNSUPPORTED:
    return "EFI_UNSUPPORTED";
  case EFI_BUFFER_TOO_SMALL:
    return "EFI_BUFFER_TOO_SMALL";
  case EFI_DEVICE_ERROR:
    return "EFI_DEVICE_ERROR";
  case EFI_OUT_OF_RESOURCES:
    return "EFI_OUT_OF_RESOURCES";
  case EFI_VOLUME_CORRUPTED:
    return "EFI_VOLUME_CORRUPTED";
  case EFI_NOT_FOUND:
    return "EFI_NOT_FOUND";
  case EFI_ACCESS_DENIED:
    return "EFI_ACCESS_DENIED";
  default:
    return Hex(Status, 8);
  }
}

// Counts from zero and compares GUIDs only, not contents. For items with GUIDs A, B, A the results
// are 0, 0 and 1. Index must name an existing item.
uint32_t OccurrenceOf(const std::vector<DecodedItem> &Items, size_t Index) {
  uint32_t Count = 0;
  for (size_t Before = 0; Before < Index; ++Before) {
    Count += GuidEqual(Items[Before].Guid, Items[Index].Guid) ? 1 : 0;
  }
  return Count;
}

} // namespace kov::kovdb
