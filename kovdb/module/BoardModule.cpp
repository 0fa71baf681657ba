/*
 * Builds board modules, which are FFS files holding a loader's TE image, a depex, the board data
 * in a RAW section and optionally a section of labels and types, and decodes and prints them
 * again. The BuildBoardModule overloads lead from a board to a family to encoded bytes, and the
 * last one assembles the file. DecodeBoardModule goes the other way and reads the board data
 * before the labels and types, which are matched against its SKUs and blobs. Its result feeds the
 * text and JSON functions, which expect a decode that succeeded. Bad board data refuses the
 * module, while a bad depex, types section or TE image is only recorded in it.
 */
#include "kovdb/module/BoardModule.h"

#include "host/support/BuiltFiles.h"
#include "kovdb/boarddata/FamilyData.h"

#include "firmware/include/BoardData.h"
#include "firmware/include/ConfigDatabase.h"
#include "host/image/DepexFormat.h"
#include "kovdb/io/Io.h"

#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace kov::kovdb {

namespace {

// ---- SHA-1 (for name-based GUIDs) --------------------------------------------------------

uint32_t Rotate(uint32_t Value, int Bits) {
  // Bits must be from 1 to 31, since a shift by 32 is undefined; the calls here use 1, 5 and 30.
  return (Value << Bits) | (Value >> (32 - Bits));
}

// Hashes the whole message in one call: it pads a copy to a multiple of 64 bytes and then mixes
// one block at a time into H.
void Sha1(const std::vector<uint8_t> &Message, uint8_t Digest[20]) {
  uint32_t H[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::vector<uint8_t> Padded = Message;
  const uint64_t Bits = static_cast<uint64_t>(Message.size()) * 8;
  Padded.push_back(0x80);
  // Leaves exactly eight bytes of the last block for the length. A 3-byte message grows to 4, then
  // 56, then 64 bytes; a 60-byte one has no room left in its first block and grows to 120, then
  // 128.
  while (Padded.size() % 64 != 56) {
    Padded.push_back(0);
  }
  // The length counts bits of the unpadded message, which is why it was taken before padding, and
  // goes in high byte first.
  for (int Index = 7; Index >= 0; --Index) {
    Padded.push_back(static_cast<uint8_t>(Bits >> (8 * Index)));
  }
  for (size_t Block = 0; Block < Padded.size(); Block += 64) {
    uint32_t W[80];
    for (int T = 0; T < 16; ++T) {
      // Words are read high byte first, so ReadLe32 would not do here.
      const uint8_t *P = &Padded[Block + 4 * T];
      W[T] = (static_cast<uint32_t>(P[0]) << 24) | (static_cast<uint32_t>(P[1]) << 16) |
             (static_cast<uint32_t>(P[2]) << 8) | P[3];
    }
    for (int T = 16; T < 80; ++T) {
      W[T] = Rotate(W[T - 3] ^ W[T - 8] ^ W[T - 14] ^ W[T - 16], 1);
    }
    uint32_t A = H[0], B = H[1], C = H[2], D = H[3], E = H[4];
    for (int T = 0; T < 80; ++T) {
      uint32_t F, K;
      if (T < 20) {
        F = (B & C) | (~B & D);
        K = 0x5A827999;
      } else if (T < 40) {
        F = B ^ C ^ D;
        K = 0x6ED9EBA1;
      } else if (T < 60) {
        F = (B & C) | (B & D) | (C & D);
        K = 0x8F1BBCDC;
      } else {
        F = B ^ C ^ D;
        K = 0xCA62C1D6;
      }
      const uint32_t Next = Rotate(A, 5) + F + E + K + W[T];
      E = D;
      D = C;
      C = Rotate(B, 30);
      B = A;
      A = Next;
    }
    // Adding to H, rather than replacing it, carries the earlier blocks into the result; the sums
    // are meant to wrap at 32 bits.
    H[0] += A;
    H[1] += B;
    H[2] += C;
    H[3] += D;
    H[4] += E;
  }
  for (int Index = 0; Index < 5; ++Index) {
    for (int Byte = 0; Byte < 4; ++Byte) {
      // High byte first again: the shifts for each word are 24, 16, 8 and 0.
      Digest[4 * Index + Byte] = static_cast<uint8_t>(H[Index] >> (24 - 8 * Byte));
    }
  }
}

// ---- section names and depex ---------------------------------------------------------------

std::string SectionName(uint8_t Type) {
  switch (Type) {
  case kov::image::EFI_SECTION_PE32:
    return "PE32";
  case kov::image::EFI_SECTION_TE:
    return "TE";
  case kov::image::EFI_SECTION_VERSION:
    return "version";
  case kov::image::EFI_SECTION_USER_INTERFACE:
    return "UI";
  case kov::image::EFI_SECTION_RAW:
    return "RAW";
  case kov::image::EFI_SECTION_PEI_DEPEX:
    return "PEI depex";
  case kov::image::EFI_SECTION_FREEFORM_SUBTYPE_GUID:
    return "freeform";
  default:
    // A type without a name here is still listed, by its number.
    return "type " + Hex(Type, 2);
  }
}

std::string GuidWithName(const EFI_GUID &Guid) {
  std::string Name = WellKnownGuidName(Guid);
  return Name.empty() ? GuidToString(Guid) : GuidToString(Guid) + " (" + Name + ")";
}

} // namespace

// ---- board data ----------------------------------------------------------------------------

bool DecodeBoardData(const uint8_t *Data, size_t Size, DecodedBoardData &Board,
                     std::string &Error) {
  Board = DecodedBoardData();
  // Version 1 only; the family reader makes every check and reads it as a family of one SKU.
  if (Size >= 8 &&
      ReadLe32(Data + offsetof(BOARD_DATA_HEADER, Signature)) == BOARD_DATA_SIGNATURE &&
      ReadLe32(Data + offsetof(BOARD_DATA_HEADER, Version)) != BOARD_DATA_VERSION) {
    Error = "offset " + Hex(offsetof(BOARD_DATA_HEADER, Version)) + ": version " +
            std::to_string(ReadLe32(Data + offsetof(BOARD_DATA_HEADER, Version))) +
            " (this kovdb reads version " + std::to_string(BOARD_DATA_VERSION) + ")";
    return false;
  }
  BoardFamilyData Family;
  if (!DecodeBoardFamilyData(Data, Size, Family, Error)) {
    return false;
  }
  // Relies on the successful decode above having produced the one SKU of version 1.
  const FamilySku &Sku = Family.Skus.front();
  Board.Version = Family.Version;
  Board.TotalSize = Family.TotalSize;
  Board.SkuValue = Sku.Value;
  Board.SkuGuid = Sku.Guid;
  Board.SkuName = Sku.Name;
  // The blobs follow the header in storing order, each after its BOARD_DATA_BLOB and padded.
  size_t Offset = sizeof(BOARD_DATA_HEADER);
  for (const FamilyBlobRef &Ref : Sku.Blobs) {
    Offset += sizeof(BOARD_DATA_BLOB);
    DecodedBoardBlob Blob;
    Blob.Guid = Ref.Guid;
    // Points at the blob's bytes, past its BOARD_DATA_BLOB, and counts from the start of the board
    // data; the printing functions add the section's own offset.
    Blob.Offset = static_cast<uint32_t>(Offset);
    // There is no bounds test here because the family reader has already accepted these same
    // bytes.
    Blob.Bytes.assign(Data + Offset, Data + Offset + Ref.Size);
    Board.Blobs.push_back(std::move(Blob));
    // The padding has to be skipped as well, or the next blob would be read from too early a
    // place: after a 5-byte blob the next BOARD_DATA_BLOB starts 5 + BoardDataPadding(5) bytes on.
    Offset += Ref.Size + BoardDataPadding(Ref.Size);
  }
  return true;
}

// ---- file names ------------------------------------------------------------------------------

EFI_GUID NameBasedGuid(const EFI_GUID &Namespace, const uint8_t *Name, size_t Size) {
  // The namespace is hashed with its first three fields high byte first, unlike the little-endian
  // order ReadGuid expects: a Data1 of 0x12345678 goes in as 12 34 56 78. Changing this order
  // would change every derived GUID.
  std::vector<uint8_t> Message(16);
  for (int Index = 0; Index < 4; ++Index) {
    Message[Index] = static_cast<uint8_t>(Namespace.Data1 >> (24 - 8 * Index));
  }
  Message[4] = static_cast<uint8_t>(Namespace.Data2 >> 8);
  Message[5] = static_cast<uint8_t>(Namespace.Data2);
  Message[6] = static_cast<uint8_t>(Namespace.Data3 >> 8);
  Message[7] = static_cast<uint8_t>(Namespace.Data3);
  std::memcpy(&Message[8], Namespace.Data4, 8);
  Message.insert(Message.end(), Name, Name + Size);
  uint8_t Digest[20];
  Sha1(Message, Digest);
  // Only the marker bits are replaced: 0xAB in byte 6 becomes 0x5B, and 0xFF in byte 8 becomes
  // 0xBF. The last four bytes of the digest are not used.
  Digest[6] = static_cast<uint8_t>((Digest[6] & 0x0F) | 0x50); // version 5
  Digest[8] = static_cast<uint8_t>((Digest[8] & 0x3F) | 0x80); // the RFC 4122 variant
  EFI_GUID Guid;
  // Reads the digest back in the same high-byte-first order in which the namespace was laid out
  // above.
  Guid.Data1 = (static_cast<uint32_t>(Digest[0]) << 24) | (static_cast<uint32_t>(Digest[1]) << 16) |
               (static_cast<uint32_t>(Digest[2]) << 8) | Digest[3];
  Guid.Data2 = static_cast<uint16_t>((Digest[4] << 8) | Digest[5]);
  Guid.Data3 = static_cast<uint16_t>((Digest[6] << 8) | Digest[7]);
  std::memcpy(Guid.Data4, &Digest[8], 8);
  return Guid;
}

// The same board data always gives the same file name. The loader is not part of the hash, so
// modules that differ only in their loader share a GUID unless the caller supplies one.
EFI_GUID DefaultBoardModuleGuid(const std::vector<uint8_t> &BoardData) {
  return NameBasedGuid(BOARD_LOADER_MODULE_GUID, BoardData.data(), BoardData.size());
}

// ---- the FFS file ----------------------------------------------------------------------------

std::vector<uint8_t> BoardLoaderDepex() {
  // Makes the PEI dispatcher hold the loader back until the database PPI is installed.
  return kov::image::EncodeDepex(
      {{kov::image::EFI_DEP_PUSH, CONFIG_DATABASE_PPI_GUID}, {kov::image::EFI_DEP_END, {}}});
}

// Encodes the family and passes it on to the overload for encoded bytes. With StripMetadata the
// section data is empty, which that overload takes to mean no section. The default file GUID is
// the same either way, because it is derived from the board data alone.
bool BuildBoardModule(const FamilyDescription &Family, const std::vector<uint8_t> &LoaderTe,
                      const std::optional<EFI_GUID> &FileGuid, BoardModule &Module,
                      std::string &Error, bool StripMetadata) {
  return BuildBoardModule(EncodeFamilyBoardData(Family), LoaderTe, FileGuid, Module, Error,
                          StripMetadata ? std::vector<uint8_t>()
                                        : BoardMetadataSectionData(Family));
}

// Treats a single board as a family, so both kinds of description take the same path.
bool BuildBoardModule(const BoardDescription &Board, const std::vector<uint8_t> &LoaderTe,
                      const std::optional<EFI_GUID> &FileGuid, BoardModule &Module,
                      std::string &Error) {
  return BuildBoardModule(FamilyOfBoard(Board), LoaderTe, FileGuid, Module, Error);
}

// Assembles everything in a local Out and moves it to Module at the very end, so a failure leaves
// Module as it was.
bool BuildBoardModule(const std::vector<uint8_t> &BoardData, const std::vector<uint8_t> &LoaderTe,
                      const std::optional<EFI_GUID> &FileGuid, BoardModule &Module,
                      std::string &Error, const std::vector<uint8_t> &MetadataSection) {
  kov::image::TeImage Te;
  // The parse serves only as a check, so that a broken loader is refused before a file is built;
  // the file gets the bytes of LoaderTe as given.
  if (!kov::image::ParseTe(LoaderTe, Te, Error)) {
    Error = "the loader's TE image: " + Error;
    return false;
  }
  BoardModule Out;
  Out.BoardData = BoardData;
  Out.Name = FileGuid ? *FileGuid : DefaultBoardModuleGuid(Out.BoardData);
  kov::image::PeimFileParts Parts;
  Parts.Depex = BoardLoaderDepex();
  Parts.Te = LoaderTe;
  Parts.Raw = Out.BoardData;
  Parts.UiName = BOARD_LOADER_UI_NAME;
  if (!MetadataSection.empty()) {
    Parts.Trailing.push_back(
        {kov::image::EFI_SECTION_FREEFORM_SUBTYPE_GUID, MetadataSection, 0});
  }
  kov::image::PeimFileOffsets Offsets;
  if (!kov::image::BuildPeimFile(Out.Name, Parts, Out.File, Error, &Offsets)) {
    return false;
  }
  // Where the two sections' contents ended up in the finished file, as BuildPeimFile reports them.
  Out.TeOffset = Offsets.Te;
  Out.BoardDataOffset = Offsets.Raw;
  Module = std::move(Out);
  return true;
}

std::string LoaderTeFileName(IdSource Source) {
  // Indexed by the numeric value of IdSource, so the order must follow that enumeration: value 1
  // gives "KovBoardLoaderPeimIo.te". A value beyond the table falls back to the "Fixed" loader.
  static const char *const Suffixes[] = {"Fixed", "Io", "Cmos", "Pci", "FwCfg"};
  const uint32_t Index = static_cast<uint32_t>(Source);
  return std::string("KovBoardLoaderPeim") + (Index < 5 ? Suffixes[Index] : "Fixed") + ".te";
}

std::string DefaultLoaderTePath(IdSource Source) {
  return kov::support::FirmwareFile(LoaderTeFileName(Source));
}

// ---- decoding --------------------------------------------------------------------------------

bool LooksLikeFfsFile(const uint8_t *Data, size_t Size) {
  const FileKind Kind = RecogniseFile(Data, Size);
  // A board module is itself an FFS file, so either answer counts.
  return Kind == FileKind::BoardModule || Kind == FileKind::FfsFile;
}

namespace {

// The label, the type and the field lines of blob Blob of SKU Sku as the types section gives
// them; a typed blob whose bytes are no value of its type says so.
std::string TypedBlobText(const DecodedBoardTypes &Types, size_t Sku, size_t Blob,
                          const std::vector<uint8_t> &Bytes, const std::string &Indent) {
  // Labels and Names run parallel, by SKU and then by blob, and are indexed without a check: Types
  // must have an entry for this blob, as DecodeBoardTypesSection makes sure by comparing counts.
  std::string Text = Indent + "label \"" + Printable(Types.Labels[Sku][Blob]) + "\"";
  const std::string &Type = Types.Names[Sku][Blob];
  if (Type.empty()) {
    return Text + "\n";
  }
  std::optional<nlohmann::json> Value =
      DecodeTypedValue(Types.Types, Type, Bytes.data(), Bytes.size());
  if (!Value) {
    return Text + ", type " + Type + ": the bytes are no " + Type + " (" +
           std::to_string(ElementSize(Types.Types, Type)) + " bytes); shown as hex\n";
  }
  return Text + ", type " + Type + "\n" + TypedValueText(Types.Types, Type, *Value, Indent + "  ");
}

// Adds the label and, for a typed blob, "type" and "value" (null when the bytes are no value of
// the type) to a blob's entry. Described: the entry is a description's blob, whose "hex" a
// decodable value replaces.
void AddTypedBlobJson(const DecodedBoardTypes &Types, size_t Sku, size_t Blob,
                      const std::vector<uint8_t> &Bytes, nlohmann::json &Entry, bool Described) {
  Entry["label"] = Types.Labels[Sku][Blob];
  const std::string &Type = Types.Names[Sku][Blob];
  if (Type.empty()) {
    return;
  }
  std::optional<nlohmann::json> Value =
      DecodeTypedValue(Types.Types, Type, Bytes.data(), Bytes.size());
  // In a description the type is added only along with a decoded value. Bytes that do not decode
  // keep their "hex" and get no type, so the entry still carries the blob's contents.
  if (Described) {
    if (Value) {
      Entry.erase("hex");
      Entry["type"] = Type;
      Entry["value"] = *Value;
    }
    return;
  }
  // A report keeps whatever the entry already holds and names the type even when decoding fails;
  // the null value then shows the mismatch.
  Entry["type"] = Type;
  Entry["value"] = Value ? *Value : nlohmann::json(nullptr);
}

} // namespace

// Lays the section out as the 16 bytes of its GUID followed by compact JSON text without a
// terminator. Without types the result is empty. Labels and types are tied to blobs by position
// alone, so the SKUs and blobs must be in the board data's order.
std::vector<uint8_t> BoardTypesSectionData(const FamilyDescription &Family) {
  if (Family.Types.Empty()) {
    return {};
  }
  // The board data's SKU order: a family's is its description's.
  nlohmann::json Skus = nlohmann::json::array();
  for (const SkuDescription &Sku : Family.Skus) {
    nlohmann::json Blobs = nlohmann::json::array();
    for (const FamilyBlob &Entry : Sku.Blobs) {
      nlohmann::json Blob = {{"label", Entry.Blob.Label}};
      // A blob without a type gets no "type" key, which DecodeBoardTypesSection reads back as an
      // empty name.
      if (!Entry.Blob.Type.empty()) {
        Blob["type"] = Entry.Blob.Type;
      }
      Blobs.push_back(Blob);
    }
    Skus.push_back(Blobs);
  }
  nlohmann::json Document = {
      {"format", "kovdb-types"}, {"version", 1}, {"types", Family.Types.Source}, {"skus", Skus}};
  // The replace handler puts a substitute character in place of invalid UTF-8 in a label; the
  // library's default would throw.
  std::string Text = Document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::vector<uint8_t> Body(sizeof(EFI_GUID));
  // Copies the GUID as it lies in memory, which on a little-endian host is the order ReadGuid
  // expects.
  std::memcpy(Body.data(), &BOARD_TYPES_SECTION_GUID, sizeof(EFI_GUID));
  Body.insert(Body.end(), Text.begin(), Text.end());
  return Body;
}

// BlobCounts has one entry for each SKU, holding its number of blobs: {2, 1} requires "skus" to be
// two arrays of lengths 2 and 1. Labels and names are appended, so Types must come in empty, and
// after a failure it may be partly filled.
bool DecodeBoardTypesSection(const std::vector<uint8_t> &Body,
                             const std::vector<size_t> &BlobCounts, DecodedBoardTypes &Types,
                             std::string &Error) {
  // The size is tested first because ReadGuid reads 16 bytes without checking.
  if (Body.size() < sizeof(EFI_GUID) ||
      !GuidEqual(ReadGuid(Body.data()), BOARD_TYPES_SECTION_GUID)) {
    Error = "not a types section";
    return false;
  }
  nlohmann::json Document =
      nlohmann::json::parse(Body.begin() + sizeof(EFI_GUID), Body.end(), nullptr, false);
  if (Document.is_discarded() || !Document.is_object() ||
      Document.value("format", "") != "kovdb-types" || !Document.contains("version") ||
      Document["version"] != 1 || !Document.contains("types") || !Document.contains("skus") ||
      !Document["skus"].is_array()) {
    Error = "the types section is not a kovdb-types document of version 1";
    return false;
  }
  const nlohmann::json &Skus = Document["skus"];
  if (Skus.size() != BlobCounts.size()) {
    Error = "the types section names " + std::to_string(Skus.size()) + " SKUs, the board data " +
            "holds " + std::to_string(BlobCounts.size());
    return false;
  }
  // ReadBoardTypes reports a problem by throwing JsonError; it is turned into the Error text here
  // so that callers see a single way of failing. The types come first because each blob's type
  // name is looked up among them below.
  try {
    Types.Types = ReadBoardTypes(Document["types"], "types");
  } catch (const JsonError &Refused) {
    Error = "the types section: " + Refused.Place + ": " + Refused.Message;
    return false;
  }
  for (size_t Sku = 0; Sku < Skus.size(); ++Sku) {
    const std::string Place = "the types section: skus[" + std::to_string(Sku) + "]";
    // The counts must match exactly, as the printing functions later index labels by the board
    // data's blob numbers.
    if (!Skus[Sku].is_array() || Skus[Sku].size() != BlobCounts[Sku]) {
      Error = Place + " does not list the SKU's " + std::to_string(BlobCounts[Sku]) + " blobs";
      return false;
    }
    // Opens a new row for this SKU, which back() refers to in the loop below.
    Types.Labels.emplace_back();
    Types.Names.emplace_back();
    for (size_t Blob = 0; Blob < Skus[Sku].size(); ++Blob) {
      const nlohmann::json &Entry = Skus[Sku][Blob];
      // The order matters: a type is tested to be a string before it is fetched and looked up. A
      // missing type is allowed, an undeclared one is not.
      if (!Entry.is_object() || !Entry.contains("label") || !Entry["label"].is_string() ||
          (Entry.contains("type") &&
           (!Entry["type"].is_string() || !Types.Types.Find(Entry["type"].get<std::string>())))) {
        Error = Place + "[" + std::to_string(Blob) +
                "] is not {\"label\": ..., \"type\": a declared type}";
        return false;
      }
      Types.Labels.back().push_back(Entry["label"].get<std::string>());
      // Storing an empty name for an untyped blob keeps Names the same length as Labels.
      Types.Names.back().push_back(Entry.value("type", ""));
    }
  }
  return true;
}

// Returns false only when the file does not parse, has bytes after its end, lacks a RAW section or
// holds bad board data. Other problems go into DepexError, TypesError or TeError and leave the
// result true. Module is reset first and may be partly filled after a failure.
bool DecodeBoardModule(const std::vector<uint8_t> &Data, DecodedBoardModule &Module,
                       std::string &Error) {
  Module = DecodedBoardModule();
  if (!kov::image::ParseFfsFile(Data, Module.File, Error)) {
    return false;
  }
  const std::string Which = "FFS file " + GuidToString(Module.File.Name);
  // The file must fill the input exactly: 1000 bytes holding a file of size 992 are refused with
  // "8 bytes after its end".
  if (Module.File.Size != Data.size()) {
    Error = Which + ": " + std::to_string(Data.size() - Module.File.Size) +
            " bytes after its end (size " + std::to_string(Module.File.Size) + ")";
    return false;
  }
  const kov::image::FfsSection *Raw = Module.File.FindSection(kov::image::EFI_SECTION_RAW);
  if (Raw == nullptr) {
    Error = Which + ": not a board module: it has no RAW section";
    return false;
  }
  Module.BoardDataOffset = Raw->DataOffset;
  std::string BoardError;
  // Looks at the version before any decoding to choose the reader. Data under 8 bytes counts as
  // version 0 and goes to DecodeBoardData, which then supplies the error.
  const uint32_t Version = Raw->Data.size() >= 8 ? ReadLe32(Raw->Data.data() + 4) : 0;
  BoardFamilyData Family;
  if (Version == BOARD_DATA_VERSION_2 || Version == BOARD_DATA_VERSION_3) {
    if (!DecodeBoardFamilyData(Raw->Data.data(), Raw->Data.size(), Family, BoardError)) {
      Error =
          Which + ": board data in the RAW section at " + Hex(Raw->DataOffset) + ": " + BoardError;
      return false;
    }
    // Copied rather than moved, because the local Family is still needed below to match the labels
    // and types.
    Module.Family = Family;
    // For a family only the version and size of Board are filled in. The printing functions test
    // Module.Family first and take the SKUs and blobs from there.
    Module.Board.Version = Version;
    Module.Board.TotalSize = static_cast<uint32_t>(Raw->Data.size());
  } else if (!DecodeBoardData(Raw->Data.data(), Raw->Data.size(), Module.Board, BoardError) ||
             !DecodeBoardFamilyData(Raw->Data.data(), Raw->Data.size(), Family, BoardError)) {
    Error =
        Which + ": board data in the RAW section at " + Hex(Raw->DataOffset) + ": " + BoardError;
    return false;
  }
  if (const kov::image::FfsSection *Depex =
          Module.File.FindSection(kov::image::EFI_SECTION_PEI_DEPEX)) {
    kov::image::Depex Program;
    // A malformed depex leaves the list empty and sets DepexError; a missing one leaves both
    // empty. The text output tells the two apart that way.
    if (kov::image::DecodeDepex(Depex->Data, Program, Module.DepexError)) {
      for (const kov::image::DepexOp &Op : Program) {
        Module.Depex.push_back(Op.Opcode == kov::image::EFI_DEP_PUSH
                                   ? "PUSH " + GuidWithName(Op.Guid)
                                   : kov::image::DepexOpcodeName(Op.Opcode));
      }
    }
  }
  if (const kov::image::FfsSection *Ui =
          Module.File.FindSection(kov::image::EFI_SECTION_USER_INTERFACE)) {
    std::string Name;
    if (kov::image::DecodeUserInterfaceString(Ui->Data, Name)) {
      Module.UiName = Name;
    }
  }
  for (const kov::image::FfsSection &Section : Module.File.Sections) {
    // The first 16 bytes of a freeform section tell what it holds, so a shorter one cannot be
    // identified and is passed over, as is one with another GUID.
    if (Section.Type != kov::image::EFI_SECTION_FREEFORM_SUBTYPE_GUID ||
        Section.Data.size() < sizeof(EFI_GUID)) {
      continue;
    }
    const EFI_GUID Subtype = ReadGuid(Section.Data.data());
    if (GuidEqual(Subtype, BOARD_METADATA_SECTION_GUID)) {
      Module.MetadataSize = static_cast<uint32_t>(Section.Data.size());
      DecodedBoardMetadata Metadata;
      if (DecodeBoardMetadataSection(Section.Data, Family, Metadata, Module.TypesError)) {
        DecodedBoardTypes Types;
        // The metadata's types, labels and names are copied into the same form a types section
        // gives, so the printing functions need only one path. The copies must be made before
        // Metadata is moved away below.
        Types.Types = Metadata.Types;
        Types.Labels = Metadata.Labels;
        Types.Names = Metadata.Names;
        Module.Types = std::move(Types);
        Module.Metadata = std::move(Metadata);
      }
    } else if (GuidEqual(Subtype, BOARD_TYPES_SECTION_GUID)) {
      Module.MetadataSize = static_cast<uint32_t>(Section.Data.size());
      DecodedBoardTypes Types;
      std::vector<size_t> BlobCounts;
      // Version 1 data passes through here as well, with the single count of its one SKU.
      for (const FamilySku &Sku : Family.Skus) {
        BlobCounts.push_back(Sku.Blobs.size());
      }
      if (DecodeBoardTypesSection(Section.Data, BlobCounts, Types, Module.TypesError)) {
        Module.Types = std::move(Types);
      }
    }
  }
  if (const kov::image::FfsSection *Te = Module.File.FindSection(kov::image::EFI_SECTION_TE)) {
    Module.TeOffset = Te->DataOffset;
    Module.TeSize = static_cast<uint32_t>(Te->Data.size());
    kov::image::TeImage Image;
    // A loader that does not parse leaves Te empty and TeError set, and the board data can still
    // be shown.
    if (kov::image::ParseTe(Te->Data, Image, Module.TeError)) {
      Module.Te = Image;
    }
  }
  return true;
}

// Prints the file's own properties, then either the family's SKUs and blobs, returning early, or
// the single SKU of version 1 data. HexDumps chooses full dumps over short previews.
std::string BoardModuleText(const DecodedBoardModule &Module, const std::string &Path,
                            bool HexDumps) {
  std::ostringstream Out;
  const kov::image::FfsFile &File = Module.File;
  Out << "Board module " << Path << "\n";
  Out << "  File         " << GuidToString(File.Name) << ", type " << Hex(File.Type, 2)
      << (File.Type == kov::image::EFI_FV_FILETYPE_PEIM ? " (PEIM)" : "") << ", " << File.Size
      << " bytes, checksums valid\n";
  Out << "  Sections    ";
  for (const kov::image::FfsSection &Section : File.Sections) {
    // The last section is recognised by its address, to leave out the comma after it; this works
    // only because the loop variable is a reference into the vector and not a copy.
    Out << " " << SectionName(Section.Type) << " at " << Hex(Section.DataOffset) << " ("
        << Section.Data.size() << " bytes)" << (&Section == &File.Sections.back() ? "" : ",");
  }
  Out << "\n";
  Out << "  Depex        ";
  // Tested before the empty list, since a malformed depex leaves the list empty too and would
  // otherwise be shown as "none".
  if (!Module.DepexError.empty()) {
    Out << "malformed: " << Module.DepexError;
  } else if (Module.Depex.empty()) {
    Out << "none";
  } else {
    for (size_t Index = 0; Index < Module.Depex.size(); ++Index) {
      Out << (Index == 0 ? "" : " ") << Module.Depex[Index];
    }
  }
  Out << "\n";
  Out << "  UI name      " << (Module.UiName ? "\"" + Printable(*Module.UiName) + "\"" : "none")
      << "\n";
  Out << "  Loader       ";
  if (Module.Te) {
    Out << "TE image at " << Hex(Module.TeOffset) << ", " << Module.TeSize << " bytes, entry RVA "
        << Hex(Module.Te->AddressOfEntryPoint) << ", image base " << Hex(Module.Te->ImageBase, 8)
        << "\n";
  } else if (!Module.TeError.empty()) {
    Out << "TE section does not parse: " << Module.TeError << "\n";
  } else {
    Out << "no TE section\n";
  }
  if (Module.Family) {
    Out << FamilyDataText(*Module.Family, Module.BoardDataOffset, HexDumps);
    // Labels come as a list of their own after the family's text, numbered by SKU and blob; in the
    // version 1 output each one follows its blob.
    if (Module.Types) {
      Out << "\nBlobs by label (from the " << (Module.Metadata ? "metadata" : "types")
          << " section)\n";
      for (size_t Sku = 0; Sku < Module.Family->Skus.size(); ++Sku) {
        const std::vector<FamilyBlobRef> &Blobs = Module.Family->Skus[Sku].Blobs;
        for (size_t Blob = 0; Blob < Blobs.size(); ++Blob) {
          Out << "  SKU " << Sku << " blob " << Blob << ":\n"
              << TypedBlobText(*Module.Types, Sku, Blob,
                               FamilyBlobBytes(*Module.Family, Blobs[Blob]), "    ");
        }
      }
    }
    if (!Module.TypesError.empty()) {
      Out << "  Types        " << Printable(Module.TypesError) << "\n";
    }
    return Out.str();
  }
  const DecodedBoardData &Board = Module.Board;
  Out << "\nBoard data (version " << Board.Version << ", " << Board.TotalSize << " bytes at "
      << Hex(Module.BoardDataOffset) << ")\n";
  Out << "  SKU value    " << Hex(Board.SkuValue, 8) << "\n";
  Out << "  SKU GUID     " << (Board.SkuGuid ? GuidToString(*Board.SkuGuid) : "none (null)")
      << "\n";
  Out << "  SKU name     "
      << (Board.SkuName ? "\"" + Printable(*Board.SkuName) + "\"" : "none (null)") << "\n";
  Out << "  Blobs        " << Board.Blobs.size() << "\n";
  for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
    const DecodedBoardBlob &Blob = Board.Blobs[Index];
    // Adding the two offsets gives a place in the file: board data at 0x400 and a blob at 0x60
    // within it print as 0x460.
    Out << StringPrintf("    [%zu] %s  %6zu bytes at %s  ", Index, GuidToString(Blob.Guid).c_str(),
                        Blob.Bytes.size(), Hex(Module.BoardDataOffset + Blob.Offset).c_str());
    if (HexDumps) {
      // The dump counts from 0, the start of the blob, while the line above it gives the place in
      // the file.
      Out << "\n" << HexDump(Blob.Bytes.data(), Blob.Bytes.size(), 0, "        ");
    } else {
      Out << HexPreview(Blob.Bytes.data(), Blob.Bytes.size()) << "\n";
    }
    if (Module.Types) {
      // Version 1 data has a single SKU, hence the index 0.
      Out << TypedBlobText(*Module.Types, 0, Index, Blob.Bytes, "        ");
    }
  }
  if (!Module.TypesError.empty()) {
    Out << "  Types        " << Printable(Module.TypesError) << "\n";
  }
  return Out.str();
}

// Keys such as "ui" and "loader" are always present and null when there is nothing to show, while
// the error keys appear only when there is an error to report.
nlohmann::json BoardModuleJson(const DecodedBoardModule &Module, const std::string &Path) {
  using nlohmann::json;
  const kov::image::FfsFile &File = Module.File;
  json Sections = json::array();
  for (const kov::image::FfsSection &Section : File.Sections) {
    Sections.push_back({{"type", Section.Type},
                        {"name", SectionName(Section.Type)},
                        {"offset", Section.DataOffset},
                        {"size", Section.Data.size()}});
  }
  json Document = {{"file", Path},
                   {"kind", "board module"},
                   {"name", GuidToString(File.Name)},
                   {"type", File.Type},
                   {"size", File.Size},
                   {"sections", Sections},
                   {"depex", Module.Depex},
                   {"ui", Module.UiName ? json(*Module.UiName) : json(nullptr)}};
  if (!Module.DepexError.empty()) {
    Document["depexError"] = Module.DepexError;
  }
  if (Module.Te) {
    Document["loader"] = {{"offset", Module.TeOffset},
                          {"size", Module.TeSize},
                          {"entryRva", Module.Te->AddressOfEntryPoint},
                          {"imageBase", Module.Te->ImageBase}};
  } else {
    Document["loader"] = nullptr;
    if (!Module.TeError.empty()) {
      Document["loaderError"] = Module.TeError;
    }
  }
  if (Module.Types && !Module.Types->Types.Empty()) {
    Document["types"] = Module.Types->Types.Source;
  } else if (!Module.TypesError.empty()) {
    Document["typesError"] = Module.TypesError;
  }
  // A decoded types or metadata section is at least 16 bytes long because of its GUID, so a size
  // of 0 means that there is none.
  Document["metadata"] = Module.MetadataSize == 0
                             ? nlohmann::json(nullptr)
                             : nlohmann::json({{"size", Module.MetadataSize},
                                               {"version", Module.Metadata ? 2 : 1}});
  if (Module.Family) {
    Document["board"] = FamilyDataJson(*Module.Family, Module.BoardDataOffset);
    // The condition skips the loop when there are no types. The entries are reached by number, so
    // the "skus" and "blobs" arrays must be in the order of Module.Family.
    for (size_t Sku = 0; Module.Types && Sku < Module.Family->Skus.size(); ++Sku) {
      const std::vector<FamilyBlobRef> &Blobs = Module.Family->Skus[Sku].Blobs;
      for (size_t Blob = 0; Blob < Blobs.size(); ++Blob) {
        AddTypedBlobJson(*Module.Types, Sku, Blob, FamilyBlobBytes(*Module.Family, Blobs[Blob]),
                         Document["board"]["skus"][Sku]["blobs"][Blob], false);
      }
    }
    return Document;
  }
  const DecodedBoardData &Board = Module.Board;
  json Blobs = json::array();
  for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
    const DecodedBoardBlob &Blob = Board.Blobs[Index];
    Blobs.push_back({{"index", Index},
                     {"guid", GuidToString(Blob.Guid)},
                     {"size", Blob.Bytes.size()},
                     {"offset", Module.BoardDataOffset + Blob.Offset},
                     {"hex", HexString(Blob.Bytes.data(), Blob.Bytes.size())}});
    // Adds to the entry just pushed, which back() returns by reference.
    if (Module.Types) {
      AddTypedBlobJson(*Module.Types, 0, Index, Blob.Bytes, Blobs.back(), false);
    }
  }
  Document["board"] = {
      {"version", Board.Version},
      {"offset", Module.BoardDataOffset},
      {"size", Board.TotalSize},
      {"sku",
       {{"value", Board.SkuValue},
        {"guid", Board.SkuGuid ? json(GuidToString(*Board.SkuGuid)) : json(nullptr)},
        {"name", Board.SkuName ? json(*Board.SkuName) : json(nullptr)}}},
      {"blobs", Blobs}};
  return Document;
}

// Turns a decoded module back into a board or family description, with the full report attached as
// "boardModule". The metadata is used when there is any; otherwise the description is made from
// the board data, with labels and types added where a types section gave them.
nlohmann::json BoardModuleDescriptionJson(const DecodedBoardModule &Module,
                                          const std::string &Path) {
  using nlohmann::json;
  if (Module.Metadata) {
    BoardFamilyData Family;
    std::string Ignored;
    if (Module.Family) {
      Family = *Module.Family;
    } else {
      // Version 1: read again as the family of its one SKU, as the metadata was matched.
      const kov::image::FfsSection *Raw = Module.File.FindSection(kov::image::EFI_SECTION_RAW);
      // The error is ignored and Raw is not tested because DecodeBoardModule has already found
      // this section and decoded the same bytes as a family.
      DecodeBoardFamilyData(Raw->Data.data(), Raw->Data.size(), Family, Ignored);
    }
    json Document = BoardMetadataDescription(*Module.Metadata, Family);
    Document["boardModule"] = BoardModuleJson(Module, Path);
    return Document;
  }
  if (Module.Family) {
    json Document = FamilyDataDescription(*Module.Family);
    for (size_t Sku = 0; Module.Types && Sku < Module.Family->Skus.size(); ++Sku) {
      const std::vector<FamilyBlobRef> &Blobs = Module.Family->Skus[Sku].Blobs;
      for (size_t Blob = 0; Blob < Blobs.size(); ++Blob) {
        // The last argument marks these entries as a description's, so a decoded value takes the
        // place of the hex digits.
        AddTypedBlobJson(*Module.Types, Sku, Blob, FamilyBlobBytes(*Module.Family, Blobs[Blob]),
                         Document["skus"][Sku]["blobs"][Blob], true);
      }
    }
    // The blobs above may name types by now, so their declarations have to go into the same
    // document.
    if (Module.Types && !Module.Types->Types.Empty()) {
      Document["types"] = Module.Types->Types.Source;
    }
    Document["boardModule"] = BoardModuleJson(Module, Path);
    return Document;
  }
  const DecodedBoardData &Board = Module.Board;
  json Sku = {{"value", Hex(Board.SkuValue, 8)}};
  // An absent GUID or name is left out here, whereas BoardModuleJson writes null for it.
  if (Board.SkuGuid) {
    Sku["guid"] = GuidToString(*Board.SkuGuid);
  }
  if (Board.SkuName) {
    Sku["name"] = *Board.SkuName;
  }
  json Blobs = json::array();
  for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
    const DecodedBoardBlob &Blob = Board.Blobs[Index];
    Blobs.push_back({{"guid", GuidToString(Blob.Guid)},
                     {"hex", HexString(Blob.Bytes.data(), Blob.Bytes.size())}});
    // Runs after the entry has received its "hex", which a decoded value then replaces.
    if (Module.Types) {
      AddTypedBlobJson(*Module.Types, 0, Index, Blob.Bytes, Blobs.back(), true);
    }
  }
  json Document = {{"format", BOARD_FORMAT_NAME},
                   {"version", 1},
                   {"sku", Sku},
                   {"blobs", Blobs},
                   {"boardModule", BoardModuleJson(Module, Path)}};
  if (Module.Types && !Module.Types->Types.Empty()) {
    Document["types"] = Module.Types->Types.Source;
  }
  return Document;
}

} // namespace kov::kovdb
