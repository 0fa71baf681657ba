// Board modules on the host: the board data writer against the layout written by hand, the
// host reader against the same malformed inputs the loader refuses, file names, the FFS file,
// and the file's board data run through the real loader and database in the emulator.
#include "kovdb/module/BoardModule.h"

#include "firmware/board-loader/BoardLoader.h"
#include "firmware/database/DatabaseEntry.h"
#include "firmware/include/BoardData.h"
#include "firmware/include/ConfigDatabase.h"
#include "firmware/reader/DatabaseHobReader.h"
#include "host/image/FfsFormat.h"
#include "host/image/FvFormat.h"
#include "host/pei/Dispatcher.h"
#include "host/pei/PeiEmulator.h"
#include "kovdb/io/TextFormat.h"
#include "tests/firmware/board-loader/BoardDataCases.h"
#include "tests/firmware/foundation/GuardedMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using kov::kovdb::BoardDescription;
using kov::kovdb::DecodedBoardData;
using kov::kovdb::GuidToString;
using kov::test::BoardBytes;

// Carries a hand-written layout over to the description the encoder takes, so both writers start
// from the same board. The GUID and name stay unset unless the layout's flags are on, because an
// absent GUID and a GUID of zeros are different boards.
BoardDescription DescriptionOf(const kov::test::TEST_BOARD &Layout) {
  BoardDescription Board;
  Board.SkuValue = Layout.SkuValue;
  if (Layout.HasGuid) {
    Board.SkuGuid = Layout.SkuGuid;
  }
  if (Layout.HasName) {
    Board.SkuName = Layout.SkuName;
  }
  for (const kov::test::TEST_BLOB &Blob : Layout.Blobs) {
    // The hand-built bytes come from the GUID and the blob's bytes alone, so the label and format
    // given here must not show up in the encoding.
    Board.Blobs.push_back({"blob", Blob.Guid, Blob.Bytes, "hex", "", {}, "", {}});
  }
  return Board;
}

// A failed load is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then gets an empty board instead of reading an empty optional, and the test
// still counts as failed.
BoardDescription Example(const std::string &Name) {
  kov::kovdb::BoardResult Result =
      kov::kovdb::LoadBoardDescription(std::string(KOV_SOURCE_DIR) + "/examples/" + Name);
  EXPECT_TRUE(Result.Board.has_value()) << Result.Error;
  return Result.Board.value_or(BoardDescription());
}

// The smallest TE image ParseTe accepts: the header and 8 bytes, no sections.
BoardBytes TinyTe() {
  BoardBytes Te(48, 0x90);
  // Clears the 40 header bytes and leaves the last 8 at 0x90. The section count in byte 4 is not
  // set again below, so it stays zero.
  std::memset(Te.data(), 0, 40);
  Te[0] = 'V';
  Te[1] = 'Z';
  Te[2] = 0x4C;
  Te[3] = 0x01;
  Te[5] = 11;
  Te[6] = 40;
  return Te;
}

// EFI_GUID is a plain C struct without operator==. Its fields leave no padding, so comparing all
// 16 bytes is exact.
bool Same(const EFI_GUID &A, const EFI_GUID &B) {
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0;
}

// Three boards take different ways through the writer: the full sample, a board given only a value
// and one blob, and a sample without blobs. 13 is no multiple of 4, so the padding after that blob
// is compared as well.
TEST(BoardDataTest, EncodeBoardData_Boards_EqualTheLayoutWrittenByHand) {
  kov::test::TEST_BOARD Bare;
  Bare.SkuValue = 7;
  Bare.Blobs.push_back({kov::test::CaseGuid(9), BoardBytes(13, 0xEE)});
  kov::test::TEST_BOARD Empty = kov::test::SampleBoard();
  Empty.Blobs.clear();
  for (const kov::test::TEST_BOARD &Layout : {kov::test::SampleBoard(), Bare, Empty}) {
    EXPECT_EQ(kov::kovdb::EncodeBoardData(DescriptionOf(Layout)),
              kov::test::BuildBoardData(Layout));
  }
}

TEST(BoardDataTest, DecodeBoardData_EncodedExamples_GiveBackEveryMember) {
  for (const char *Name :
       {"default-board.json", "second-source-board.json", "minimal-board.json"}) {
    const BoardDescription Board = Example(Name);
    const BoardBytes Data = kov::kovdb::EncodeBoardData(Board);
    DecodedBoardData Decoded;
    std::string Error;
    ASSERT_TRUE(kov::kovdb::DecodeBoardData(Data.data(), Data.size(), Decoded, Error))
        << Name << ": " << Error;
    EXPECT_EQ(Decoded.Version, 1u);
    EXPECT_EQ(Decoded.TotalSize, Data.size());
    EXPECT_EQ(Decoded.SkuValue, Board.SkuValue) << Name;
    EXPECT_EQ(Decoded.SkuGuid.has_value(), Board.SkuGuid.has_value()) << Name;
    if (Board.SkuGuid) {
      EXPECT_TRUE(Same(*Decoded.SkuGuid, *Board.SkuGuid)) << Name;
    }
    EXPECT_EQ(Decoded.SkuName, Board.SkuName) << Name;
    // This check has to stop the test, because the loop below indexes Decoded.Blobs by the board's
    // count.
    ASSERT_EQ(Decoded.Blobs.size(), Board.Blobs.size()) << Name;
    for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
      EXPECT_TRUE(Same(Decoded.Blobs[Index].Guid, Board.Blobs[Index].Guid)) << Name << Index;
      EXPECT_EQ(Decoded.Blobs[Index].Bytes, Board.Blobs[Index].Bytes) << Name << Index;
      // Offset counts from the start of the board data and points at the blob's payload, past the
      // blob's own GUID and size.
      EXPECT_EQ(0, std::memcmp(&Data[Decoded.Blobs[Index].Offset], Board.Blobs[Index].Bytes.data(),
                               Board.Blobs[Index].Bytes.size()));
    }
  }
}

// The inputs the loader refuses (tests/firmware/board-loader), refused here too, each with the
// place named; each ends at a guard page, so a read past its end faults.
TEST(BoardDataTest, DecodeBoardData_MalformedAsTheLoaderSees_RefusedNamingTheOffset) {
  kov::test::GuardedPage Page;
  std::vector<std::pair<std::string, BoardBytes>> Inputs;
  // Each length is tried twice. A cut sample whose TotalSize still gives the old length can be
  // refused for that mismatch alone; with the field adjusted, the checks behind it have to find
  // the damage. The full length is left out below, because the uncut sample is valid.
  for (const bool AdjustTotal : {false, true}) {
    for (size_t Length = 0; Length < kov::test::SAMPLE_SIZE; Length++) {
      Inputs.push_back({"length " + std::to_string(Length) + (AdjustTotal ? " adjusted" : ""),
                        kov::test::TruncatedSample(Length, AdjustTotal)});
    }
  }
  for (const kov::test::BOARD_DATA_CORRUPTION &Corruption : kov::test::SampleCorruptions()) {
    BoardBytes Data = kov::test::BuildBoardData(kov::test::SampleBoard());
    Corruption.Apply(Data);
    Inputs.push_back({Corruption.Name, Data});
  }
  for (const auto &[Name, Data] : Inputs) {
    DecodedBoardData Decoded;
    std::string Error;
    // An empty vector may have a null data pointer and has nothing to copy, so the decoder gets
    // the address of the guard page itself, where reading even one byte faults. Other inputs are
    // copied so that their last byte lies right before that page.
    const UINT8 *Placed = Data.empty() ? Page.Fence() : Page.PlaceAtTail(Data.data(), Data.size());
    EXPECT_FALSE(kov::kovdb::DecodeBoardData(Placed, Data.size(), Decoded, Error)) << Name;
    // With start position 0, rfind can match only at the very beginning, so a result of 0 means
    // the message starts with the offset.
    EXPECT_EQ(Error.rfind("offset 0x", 0), 0u) << Name << ": " << Error;
  }

  // Whole messages for a few corruptions, with offsets counted in the board data. The header of
  // blob 0 starts at 56 and its GUID takes 16 bytes, so the size field is at 72, which is 0x48.
  // The sample is 132 bytes long, so bytes added behind the last blob start at 0x84.
  const struct {
    const char *Corruption;
    const char *Message;
  } Messages[] = {
      {"version 2", "offset 0x4: version 2 (this kovdb reads version 1)"},
      {"TotalSize 4 long", "offset 0x8: TotalSize 136 differs from the 132 bytes of the section"},
      {"byte after the name's NUL", "offset 0x2D: bytes after the SKU name's NUL are not zero"},
      {"blob 0 size 0", "offset 0x48: blob 0 of 3: size 0: a blob holds at least one byte"},
      {"blob 2 padding not zero", "offset 0x82: blob 2 of 3: its padding is not zero"},
      {"bytes after the last blob", "offset 0x84: 4 bytes after the last of 3 blobs"},
  };
  for (const auto &Expected : Messages) {
    // Rows find their corruption by name. Without this flag a renamed corruption would match
    // nothing, and its message would go unchecked while the test passes.
    bool Found = false;
    for (const kov::test::BOARD_DATA_CORRUPTION &Corruption : kov::test::SampleCorruptions()) {
      if (std::string(Corruption.Name) != Expected.Corruption) {
        continue;
      }
      Found = true;
      BoardBytes Data = kov::test::BuildBoardData(kov::test::SampleBoard());
      Corruption.Apply(Data);
      DecodedBoardData Decoded;
      std::string Error;
      kov::kovdb::DecodeBoardData(Data.data(), Data.size(), Decoded, Error);
      EXPECT_EQ(Error, Expected.Message);
    }
    EXPECT_TRUE(Found) << Expected.Corruption;
  }
}

// Vectors from Python's uuid.uuid5, an implementation of the same RFC 4122 algorithm.
TEST(BoardModuleNameTest, NameBasedGuid_KnownVectors_MatchUuid5) {
  // The DNS namespace from RFC 4122. EFI_GUID keeps its first three fields as integers while the
  // algorithm hashes them in big-endian order, so on a little-endian host NameBasedGuid has to
  // swap them or the vectors do not match.
  const EFI_GUID DNS = {
      0x6BA7B810, 0x9DAD, 0x11D1, {0x80, 0xB4, 0x00, 0xC0, 0x4F, 0xD4, 0x30, 0xC8}};
  const std::string A100(100, 'a');
  // In each expected string the third group starts with 5, the version, and the fourth with 8, 9,
  // A or B, the variant. The long name needs two blocks because 16 namespace bytes plus 100 name
  // bytes exceed the 64 of one block. With the empty name only the namespace is hashed.
  const struct {
    EFI_GUID Namespace;
    std::string Name;
    const char *Expected;
  } Cases[] = {
      {DNS, "python.org", "886313E1-3B8A-5372-9B90-0C9AEE199E5D"},
      {BOARD_LOADER_MODULE_GUID, "", "AD402D3D-6C75-5776-BD60-57680B5CCF93"},
      {BOARD_LOADER_MODULE_GUID, "KOVB", "BF521658-FB7B-5206-8580-C8C81F353592"},
      {BOARD_LOADER_MODULE_GUID, A100, "A8997B9C-4505-582C-A164-5F22D361BB86"}, // two SHA-1 blocks
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(
        GuidToString(kov::kovdb::NameBasedGuid(
            Case.Namespace, reinterpret_cast<const uint8_t *>(Case.Name.data()), Case.Name.size())),
        Case.Expected)
        << Case.Name;
  }
}

TEST(BoardModuleNameTest, DefaultBoardModuleGuid_BoardsThatStoreOtherBytes_GetOtherNames) {
  const kov::test::TEST_BOARD Sample = kov::test::SampleBoard();
  // Board 0 stays the unchanged sample. The names go into a set, which drops duplicates, so seven
  // remain only if no two boards share one.
  std::vector<kov::test::TEST_BOARD> Boards(7, Sample);
  Boards[1].SkuValue ^= 1;
  std::swap(Boards[2].Blobs[0], Boards[2].Blobs[1]);
  Boards[3].Blobs[2].Bytes[5] ^= 0x80;
  Boards[4].SkuGuid = EFI_GUID{};                    // a zero GUID given ...
  // Boards 4 and 5 both have a zero GUID, so their names can differ only if the board data records
  // separately whether a GUID was given.
  Boards[5].HasGuid = false, Boards[5].SkuGuid = {}; // ... and none given
  Boards[6].Blobs.pop_back();
  std::set<std::string> Names;
  for (const kov::test::TEST_BOARD &Board : Boards) {
    Names.insert(
        GuidToString(kov::kovdb::DefaultBoardModuleGuid(kov::test::BuildBoardData(Board))));
  }
  EXPECT_EQ(Names.size(), Boards.size());
  EXPECT_EQ(GuidToString(kov::kovdb::DefaultBoardModuleGuid(kov::test::BuildBoardData(Sample))),
            GuidToString(kov::kovdb::DefaultBoardModuleGuid(kov::test::BuildBoardData(Sample))));
}

TEST(BoardModuleFileTest, BuildBoardModule_Board_PeimWithDepexTeRawUiAndMetadataSections) {
  const BoardDescription Board = Example("default-board.json");
  const BoardBytes Te = TinyTe();
  // The first round leaves the name to BuildBoardModule, which derives it from the board data; the
  // second passes a name, which must be used as it stands.
  for (const bool GivenName : {false, true}) {
    const EFI_GUID Given = kov::test::CaseGuid(0x77);
    kov::kovdb::BoardModule Module;
    std::string Error;
    ASSERT_TRUE(kov::kovdb::BuildBoardModule(
        Board, Te, GivenName ? std::optional<EFI_GUID>(Given) : std::nullopt, Module, Error))
        << Error;
    const BoardBytes Data = kov::kovdb::EncodeBoardData(Board);
    EXPECT_EQ(Module.BoardData, Data);
    EXPECT_TRUE(Same(Module.Name, GivenName ? Given : kov::kovdb::DefaultBoardModuleGuid(Data)));

    kov::image::FfsFile File;
    ASSERT_TRUE(kov::image::ParseFfsFile(Module.File, File, Error)) << Error;
    EXPECT_TRUE(Same(File.Name, Module.Name));
    EXPECT_EQ(File.Type, kov::image::EFI_FV_FILETYPE_PEIM);
    EXPECT_EQ(File.Size, Module.File.size());
    // The metadata follows in a section the loader does not read: labels and types.
    ASSERT_EQ(File.Sections.size(), 5u);
    EXPECT_EQ(File.Sections[4].Type, kov::image::EFI_SECTION_FREEFORM_SUBTYPE_GUID);
    EXPECT_EQ(File.Sections[4].Data,
              kov::kovdb::BoardMetadataSectionData(kov::kovdb::FamilyOfBoard(Board)));
    kov::kovdb::DecodedBoardModule Decoded;
    ASSERT_TRUE(kov::kovdb::DecodeBoardModule(Module.File, Decoded, Error)) << Error;
    ASSERT_TRUE(Decoded.Types.has_value()) << Decoded.TypesError;
    const kov::kovdb::DecodedBoardTypes &Types = *Decoded.Types;
    // The first index is the board and the second the blob. The metadata is written for a family,
    // here a family of one, so the board is 0. An empty type name stands for a blob without a
    // type.
    EXPECT_EQ(Types.Labels[0].front(), "gpio-table");
    EXPECT_EQ(Types.Names[0].front(), "GPIO_TABLE");
    EXPECT_EQ(Types.Names[0][2], "") << "board-name is raw bytes";
    EXPECT_EQ(File.Sections[0].Type, kov::image::EFI_SECTION_PEI_DEPEX);
    // Spelled out in full, so a change to the loader's expression fails here. One push opcode, a
    // 16-byte GUID and the closing opcode make 18 bytes.
    const BoardBytes Depex = {0x02, 0x33, 0x67, 0x17, 0xC1, 0x9F, 0x15, 0xD5, 0x42,
                              0xBC, 0xB9, 0x32, 0x06, 0x60, 0xB1, 0x73, 0x10, 0x08};
    EXPECT_EQ(File.Sections[0].Data, Depex);
    EXPECT_EQ(File.Sections[1].Type, kov::image::EFI_SECTION_TE);
    EXPECT_EQ(File.Sections[1].Data, Te);
    // TeOffset counts from the start of the file and points past the section's header.
    // BoardDataOffset below follows the same rule, and the loader test relies on it to find the
    // board data.
    EXPECT_EQ(File.Sections[1].DataOffset, Module.TeOffset);
    EXPECT_EQ(File.Sections[2].Type, kov::image::EFI_SECTION_RAW);
    EXPECT_EQ(File.Sections[2].Data, Data);
    EXPECT_EQ(File.Sections[2].DataOffset, Module.BoardDataOffset);
    EXPECT_EQ(File.Sections[3].Type, kov::image::EFI_SECTION_USER_INTERFACE);
    std::string Ui;
    EXPECT_TRUE(kov::image::DecodeUserInterfaceString(File.Sections[3].Data, Ui));
    EXPECT_EQ(Ui, "KovBoardLoaderPeim");
  }

  kov::kovdb::BoardModule Module;
  std::string Error;
  BoardBytes NotTe = TinyTe();
  // Breaks the VZ signature, so this is no TE image any more. The builder must refuse it, and its
  // message must say which input was wrong.
  NotTe[0] = 'M';
  EXPECT_FALSE(kov::kovdb::BuildBoardModule(Board, NotTe, std::nullopt, Module, Error));
  EXPECT_NE(Error.find("the loader's TE image"), std::string::npos) << Error;
}

TEST(BoardModuleFileTest, DecodeBoardModule_FilesThatAreNotBoardModules_RefusedWithTheReason) {
  const BoardDescription Board = Example("minimal-board.json");
  kov::kovdb::BoardModule Module;
  std::string Error;
  ASSERT_TRUE(kov::kovdb::BuildBoardModule(Board, TinyTe(), std::nullopt, Module, Error));
  kov::kovdb::DecodedBoardModule Decoded;
  ASSERT_TRUE(kov::kovdb::DecodeBoardModule(Module.File, Decoded, Error)) << Error;
  EXPECT_EQ(Decoded.Board.SkuValue, 1u);
  ASSERT_EQ(Decoded.Depex.size(), 2u);
  EXPECT_EQ(Decoded.Depex[1], "END");
  EXPECT_EQ(Decoded.UiName, std::optional<std::string>("KovBoardLoaderPeim"));
  EXPECT_TRUE(Decoded.Te.has_value());

  // A malformed expression is reported, not refused: the board is still shown.
  {
    // No TE section and no name section. The push opcode is followed by only 2 of the 16 bytes its
    // GUID needs.
    std::vector<kov::image::FfsSection> Sections(2);
    Sections[0].Type = kov::image::EFI_SECTION_PEI_DEPEX;
    Sections[0].Data = {kov::image::EFI_DEP_PUSH, 0x33, 0x67};
    Sections[1].Type = kov::image::EFI_SECTION_RAW;
    Sections[1].Data = Module.BoardData;
    BoardBytes File;
    ASSERT_TRUE(kov::image::BuildFfsFile(Module.Name, kov::image::EFI_FV_FILETYPE_PEIM, 0x40,
                                         Sections, File, Error));
    ASSERT_TRUE(kov::kovdb::DecodeBoardModule(File, Decoded, Error)) << Error;
    // Decoded still holds the first module's result, where Depex had two entries and Te was set.
    // These checks therefore also require that a decode clears what the last one left.
    EXPECT_TRUE(Decoded.Depex.empty());
    EXPECT_FALSE(Decoded.DepexError.empty());
    EXPECT_FALSE(Decoded.Te.has_value());
    EXPECT_EQ(Decoded.Board.Blobs.size(), 1u);
  }

  // A board module whose board data breaks a rule, with valid checksums.
  BoardBytes Data = Module.BoardData;
  // Sets the size of the first blob to 0. It sits at 72, which is the 0x48 in the message expected
  // below.
  kov::test::PutU32(Data, 56 + 16, 0);
  std::vector<kov::image::FfsSection> Sections(1);
  Sections[0].Type = kov::image::EFI_SECTION_RAW;
  Sections[0].Data = Data;
  BoardBytes Broken;
  // BuildFfsFile computes the checksums over the damaged data, so the refusal has to come from the
  // board data and not from the file's header.
  ASSERT_TRUE(kov::image::BuildFfsFile(Module.Name, kov::image::EFI_FV_FILETYPE_PEIM, 0x40,
                                       Sections, Broken, Error));
  Sections[0].Type = kov::image::EFI_SECTION_TE;
  Sections[0].Data = TinyTe();
  BoardBytes NoRaw;
  ASSERT_TRUE(kov::image::BuildFfsFile(Module.Name, kov::image::EFI_FV_FILETYPE_PEIM, 0x40,
                                       Sections, NoRaw, Error));
  BoardBytes Longer = Module.File;
  Longer.push_back(0xFF);
  BoardBytes Cut = Module.File;
  Cut.resize(Cut.size() - 1);
  // In the first row 0x1C is a place in the file: 24 bytes of FFS header and 4 bytes of section
  // header. The offset after it counts from the start of the board data.
  const struct {
    const char *Name;
    BoardBytes File;
    const char *Message;
  } Cases[] = {
      {"malformed board data", Broken,
       ": board data in the RAW section at 0x1C: offset 0x48: blob 0"},
      {"no RAW section", NoRaw, ": not a board module: it has no RAW section"},
      {"a byte after the file", Longer, ": 1 bytes after its end"},
      {"cut short", Cut, "truncated FFS file"},
  };
  for (const auto &Case : Cases) {
    // Recognition is separate from validation: a damaged or cut file must still be taken for an
    // FFS file, so that DecodeBoardModule gets to give the reason.
    EXPECT_TRUE(kov::kovdb::LooksLikeFfsFile(Case.File.data(), Case.File.size())) << Case.Name;
    EXPECT_FALSE(kov::kovdb::DecodeBoardModule(Case.File, Decoded, Error)) << Case.Name;
    EXPECT_NE(Error.find(Case.Message), std::string::npos) << Case.Name << ": " << Error;
  }

  // What kovdb dump reads otherwise never looks like an FFS file.
  const BoardBytes Saved = {'K', 'O', 'V', 'H', 'O', 'B', 'S', 0, 1, 0, 0, 0, 32, 0, 0, 0,
                            0,   0,   0,   0,   8,   0,   0,   0, 0, 0, 0, 0, 0,  0, 0, 0};
  BoardBytes Phit(64, 0);
  Phit[0] = 1;
  Phit[2] = 56;
  EXPECT_FALSE(kov::kovdb::LooksLikeFfsFile(Saved.data(), Saved.size()));
  EXPECT_FALSE(kov::kovdb::LooksLikeFfsFile(Phit.data(), Phit.size()));
}

// ---- the file's board data through the loader and the database -----------------------------

VOID *ServedSection = nullptr;

// Takes the place of the PEI service. It ignores the file handle and returns whatever
// ServedSection points to, so the test must set that pointer before it runs the loader. A plain
// function pointer carries no state, which is why the section is passed at namespace scope.
EFI_STATUS EFIAPI ServeSection(const EFI_PEI_SERVICES **, UINT8 SectionType, EFI_PEI_FILE_HANDLE,
                               VOID **Data) {
  if (SectionType != BOARD_DATA_SECTION_TYPE) {
    return EFI_NOT_FOUND;
  }
  *Data = ServedSection;
  return EFI_SUCCESS;
}

TEST(BoardModuleLoaderTest, BoardModuleOfEachExample_LoaderStoresWhatTheDescriptionSays) {
  for (const char *Name :
       {"default-board.json", "second-source-board.json", "minimal-board.json"}) {
    const BoardDescription Board = Example(Name);
    kov::kovdb::BoardModule Module;
    std::string Error;
    ASSERT_TRUE(kov::kovdb::BuildBoardModule(Board, TinyTe(), std::nullopt, Module, Error));

    kov::host::PeiEmulator Emulator;
    Emulator.Activate();
    Emulator.ServicesTable()->FfsFindSectionData = &ServeSection;
    // Points into Module.File and copies nothing, so Module must stay unchanged while the loader
    // runs. Going through BoardDataOffset also tests that offset.
    ServedSection = Module.File.data() + Module.BoardDataOffset;
    // The entry points are called directly, so no dependency expression sets the order. The
    // database has to start first, because the loader stores the board in it.
    ASSERT_EQ(ConfigDatabasePeimEntry(nullptr, Emulator.ServicesPointer()), EFI_SUCCESS);
    ASSERT_EQ(BoardLoaderPeimEntry(Module.File.data(), nullptr), EFI_SUCCESS) << Name;
    ASSERT_EQ(Emulator.SignalEndOfPei(), EFI_SUCCESS);

    const std::vector<UINT8> List = Emulator.HobListBytes();
    DATABASE_BLOCK_VIEW View;
    ASSERT_EQ(FindDatabaseBlock(List.data(), List.size(), &View), EFI_SUCCESS) << Name;
    EXPECT_EQ(View.SkuValue, Board.SkuValue) << Name;
    // The view has no absent GUID or name: a board without them must read back as a GUID of zeros
    // and an empty string.
    EXPECT_TRUE(Same(View.SkuGuid, Board.SkuGuid.value_or(EFI_GUID{}))) << Name;
    EXPECT_EQ(std::string(View.SkuName), Board.SkuName.value_or("")) << Name;
    ASSERT_EQ(View.ItemCount, Board.Blobs.size()) << Name;
    for (UINT32 Index = 0; Index < View.ItemCount; ++Index) {
      DATABASE_ITEM_VIEW Item;
      ASSERT_EQ(GetDatabaseItem(&View, Index, &Item), EFI_SUCCESS);
      EXPECT_TRUE(Same(Item.DataGuid, Board.Blobs[Index].Guid)) << Name << Index;
      EXPECT_EQ(BoardBytes(Item.Data, Item.Data + Item.DataSize), Board.Blobs[Index].Bytes)
          << Name << Index;
    }
    // Module ends with this round, so the pointer into its file must not stay behind.
    ServedSection = nullptr;
  }
}

// The board module and the database in one volume, the board module first: the dispatcher
// finds the loader's expression false in the first pass, dispatches the database, then the
// loader in the second pass, which finds its board data through the emulator's
// FfsFindSectionData over the file's real bytes. A board module whose board data is malformed
// is dispatched too, returns EFI_VOLUME_CORRUPTED and stores nothing.
TEST(BoardModuleLoaderTest, Dispatch_BoardModuleBeforeDatabase_DatabaseFirstThenBoardPublished) {
  const BoardDescription Board = Example("default-board.json");
  for (const bool Malformed : {false, true}) {
    kov::kovdb::BoardModule Module;
    std::string Error;
    ASSERT_TRUE(kov::kovdb::BuildBoardModule(Board, TinyTe(), std::nullopt, Module, Error));
    if (Malformed) {
      // The first blob's size grows by 4: the walk then runs past the end. Rebuilt with valid
      // checksums.
      BoardBytes Data = Module.BoardData;
      kov::test::PutU32(Data, 56 + 16, kov::test::GetU32(Data, 56 + 16) + 4);
      // The rebuilt file keeps the real expression, so it waits for the database just as the sound
      // module does. It needs no TE section, since a registered host function runs for it. Only
      // Module.File is replaced: Module.BoardDataOffset and Module.TeOffset no longer describe it.
      std::vector<kov::image::FfsSection> Sections = {
          {kov::image::EFI_SECTION_PEI_DEPEX, kov::kovdb::BoardLoaderDepex(), 0},
          {kov::image::EFI_SECTION_RAW, Data, 0}};
      ASSERT_TRUE(kov::image::BuildFfsFile(Module.Name, kov::image::EFI_FV_FILETYPE_PEIM, 0x40,
                                           Sections, Module.File, Error));
    }
    BoardBytes DatabaseFile;
    ASSERT_TRUE(kov::image::BuildPeimFile(kov::image::KOV_CONFIG_DATABASE_PEIM_FILE_GUID, TinyTe(),
                                          "KovConfigDatabasePeim", DatabaseFile, Error));
    BoardBytes Volume;
    // The order of this list is the order in the volume. With the database first, one pass could
    // be enough and the wait would not be tested.
    ASSERT_TRUE(
        kov::image::BuildFv({Module.File, DatabaseFile}, kov::image::FvLayout(), Volume, Error))
        << Error;

    kov::host::PeiEmulator Emulator;
    Emulator.Activate();
    kov::host::Dispatcher Foundation(Emulator);
    Foundation.RegisterNative(kov::image::KOV_CONFIG_DATABASE_PEIM_FILE_GUID,
                              &ConfigDatabasePeimEntry);
    // The malformed file was rebuilt under the same name, so this registration matches in both
    // rounds. It has to come before Dispatch.
    Foundation.RegisterNative(Module.Name, &BoardLoaderPeimEntry);
    ASSERT_EQ(Foundation.AddVolume(Volume, nullptr, Error), EFI_SUCCESS) << Error;
    Foundation.Dispatch();

    const std::vector<kov::host::DispatchRecord> &Records = Foundation.Dispatched();
    // Two records in either round: a loader that fails is recorded once and not tried again.
    ASSERT_EQ(Records.size(), 2u) << Malformed;
    EXPECT_TRUE(Same(Records[0].File, kov::image::KOV_CONFIG_DATABASE_PEIM_FILE_GUID));
    EXPECT_EQ(Records[0].Pass, 1u);
    EXPECT_TRUE(Same(Records[1].File, Module.Name));
    // Pass 2 shows that the loader waited. If its expression were ignored, it would run in pass 1,
    // ahead of the database.
    EXPECT_EQ(Records[1].Pass, 2u);
    EXPECT_EQ(Records[1].Status, Malformed ? EFI_VOLUME_CORRUPTED : EFI_SUCCESS);
    ASSERT_EQ(Emulator.SignalEndOfPei(), EFI_SUCCESS);

    const std::vector<UINT8> List = Emulator.HobListBytes();
    DATABASE_BLOCK_VIEW View;
    const EFI_STATUS Found = FindDatabaseBlock(List.data(), List.size(), &View);
    if (Malformed) {
      EXPECT_EQ(Found, EFI_NOT_FOUND) << "nothing stored, nothing published";
      continue;
    }
    ASSERT_EQ(Found, EFI_SUCCESS);
    EXPECT_EQ(View.SkuValue, Board.SkuValue);
    ASSERT_EQ(View.ItemCount, Board.Blobs.size());
    for (UINT32 Index = 0; Index < View.ItemCount; ++Index) {
      DATABASE_ITEM_VIEW Item;
      ASSERT_EQ(GetDatabaseItem(&View, Index, &Item), EFI_SUCCESS);
      EXPECT_TRUE(Same(Item.DataGuid, Board.Blobs[Index].Guid)) << Index;
      EXPECT_EQ(BoardBytes(Item.Data, Item.Data + Item.DataSize), Board.Blobs[Index].Bytes);
    }
  }
}

} // namespace
