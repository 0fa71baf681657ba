// Reading section streams, FFS files and volume headers where they lie (VolumeView.h), on
// streams and headers made byte by byte: accepted and refused at each edge, with the reason.
#include "tests/host/volume/VolumeTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace kov::image::test {
namespace {

Bytes Sec(uint8_t Type, uint32_t Body, bool Extended = false) {
  Bytes Made;
  const uint32_t Size = Body + (Extended ? 8 : 4);
  const uint32_t Field = Extended ? 0xFFFFFF : Size;
  Made = {static_cast<uint8_t>(Field), static_cast<uint8_t>(Field >> 8),
          static_cast<uint8_t>(Field >> 16), Type};
  if (Extended) {
    for (int Shift = 0; Shift < 32; Shift += 8) {
      Made.push_back(static_cast<uint8_t>(Size >> Shift));
    }
  }
  Made.resize(Size, 0x33);
  return Made;
}

// A GUID-defined section with Body bytes after its 4-byte header (at least 20: the definition
// GUID, DataOffset, Attributes).
Bytes GuidSec(uint32_t Body, uint16_t DataOffset, uint16_t Attributes = 0x0001) {
  Bytes Made = Sec(EFI_SECTION_GUID_DEFINED, Body);
  for (uint32_t I = 0; I < 16 && 4 + I < Made.size(); ++I) {
    Made[4 + I] = static_cast<uint8_t>(0xA0 + I);
  }
  if (Made.size() >= 24) {
    Made[20] = static_cast<uint8_t>(DataOffset);
    Made[21] = static_cast<uint8_t>(DataOffset >> 8);
    Made[22] = static_cast<uint8_t>(Attributes);
    Made[23] = static_cast<uint8_t>(Attributes >> 8);
  }
  return Made;
}

Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes Made;
  for (const Bytes &Part : Parts) {
    Made.insert(Made.end(), Part.begin(), Part.end());
  }
  return Made;
}

// Sections start 4-byte aligned from the file's start, each inside the stream; an error
// names the offset (from the file's start) and the end.
TEST(VolumeView, ParseSectionStream_Bounds_AcceptedAndRefusedAtTheEdge) {
  struct Case {
    const char *Name;
    Bytes Stream;
    uint32_t Base;
    std::vector<std::pair<uint32_t, uint32_t>> Sections; // offset, size; empty: refused
    std::string Error;
  } Cases[] = {
      {"padding up to the end", Cat({Sec(0x19, 1), Bytes(3, 0)}), 0, {{0, 5}}, ""},
      {"an empty section ending the stream",
       Cat({Sec(0x19, 4), Sec(0x19, 0)}),
       0,
       {{0, 8}, {8, 4}},
       ""},
      {"alignment from the file's start",
       Cat({Bytes(1, 0), Sec(0x19, 1), Bytes(3, 0), Sec(0x15, 0)}),
       1,
       {{1, 5}, {9, 4}},
       ""},
      {"an extended header and nothing more", Sec(0x19, 0, true), 0, {{0, 8}}, ""},
      {"a header cut off",
       Cat({Sec(0x19, 0), Bytes{0x04, 0x00}}),
       0,
       {},
       "section header at 0x4 is cut off by the end at 0x6"},
      {"an extended header cut off",
       Bytes{0xFF, 0xFF, 0xFF, 0x19, 0x08, 0x00, 0x00},
       0,
       {},
       "extended section header at 0x0 is cut off"},
      {"a size below the header", Bytes{0x03, 0x00, 0x00, 0x19}, 0, {}, "size 0x3 runs past"},
      {"a size past the end", Cat({Sec(0x19, 4)}), 0, {}, ""},
      {"a GUID-defined header and nothing more", GuidSec(20, 24), 0, {{0, 24}}, ""},
      {"a GUID-defined section too short", GuidSec(19, 23), 0, {}, "too short for its header"},
      {"DataOffset inside the GUID header",
       GuidSec(24, 23),
       0,
       {},
       "DataOffset 0x17 lies outside the section (size 0x1C)"},
      {"DataOffset past the section", GuidSec(20, 25), 0, {}, "DataOffset 0x19 lies outside"},
  };
  // "a size past the end": the section claims one byte more than the stream holds.
  Cases[7].Stream[0] = 9;
  Cases[7].Error = "size 0x9 runs past the end at 0x8";
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Name);
    std::vector<SectionView> Sections = {SectionView()};
    std::string Error;
    const bool Parsed =
        ParseSectionStream(Entry.Stream.data(), Entry.Base, Entry.Base,
                           static_cast<uint32_t>(Entry.Stream.size()), Sections, Error);
    ASSERT_EQ(Parsed, !Entry.Sections.empty()) << Error;
    if (!Parsed) {
      EXPECT_NE(Error.find(Entry.Error), std::string::npos) << Error;
      continue;
    }
    ASSERT_EQ(Sections.size(), Entry.Sections.size());
    for (size_t I = 0; I < Sections.size(); ++I) {
      EXPECT_EQ(Sections[I].Offset, Entry.Sections[I].first);
      EXPECT_EQ(Sections[I].Size, Entry.Sections[I].second);
    }
  }
  // What a GUID-defined section's header says is read into its view.
  std::vector<SectionView> Sections;
  std::string Error;
  const Bytes Guided = GuidSec(24, 28, 0x0002);
  ASSERT_TRUE(ParseSectionStream(Guided.data(), 0, 0, 28, Sections, Error)) << Error;
  ASSERT_EQ(Sections.size(), 1u);
  EXPECT_EQ(Sections[0].DataOffset, 28);
  EXPECT_EQ(Sections[0].GuidAttributes, 0x0002);
  EXPECT_EQ(Sections[0].Definition.Data1, 0xA3A2A1A0u);
  EXPECT_EQ(Sections[0].HeaderSize, 4u);
}

// A file is read within the bytes given, its header form, sizes, state and both checksums
// checked; a file whose data is not valid is read but does not count.
TEST(VolumeView, ParseFileView_HeadersAtTheEdge_ReadOrRefused) {
  struct Case {
    const char *Name;
    Bytes File;
    size_t Available;
    uint8_t Erase;
    std::string Error; // empty: read
    uint32_t HeaderSize;
    bool Live;
  } Cases[] = {
      {"a header and nothing more", FileHeader(24, 0), 24, 0xFF, "", 24, true},
      {"a header cut off", FileHeader(24, 0), 23, 0xFF, "file header cut off: 23 bytes", 0, false},
      {"a large header and nothing more", FileHeader(32, 0, 0xF8, true), 32, 0xFF, "", 32, true},
      {"a large header cut off", FileHeader(32, 0, 0xF8, true), 31, 0xFF,
       "large-file header cut off", 0, false},
      {"a size below the header", FileHeader(23, 0), 24, 0xFF, "size 0x17 is below its header size",
       0, false},
      {"a large size below the large header", FileHeader(31, 0, 0xF8, true), 32, 0xFF,
       "size 0x1F is below its header size", 0, false},
      {"a size past the bytes left", FileHeader(40, FFS_ATTRIB_CHECKSUM), 39, 0xFF,
       "size 0x28 runs past the end (0x27 bytes left)", 0, false},
      {"a checksummed file, every byte there", FileHeader(40, FFS_ATTRIB_CHECKSUM), 40, 0xFF, "",
       24, true},
      {"no valid header bit", FileHeader(24, 0, 0xFA), 24, 0xFF, "has no valid header", 0, false},
      {"the header invalid bit", FileHeader(24, 0, 0xD8), 24, 0xFF, "has no valid header", 0,
       false},
      {"data not valid yet", FileHeader(24, 0, 0xFC), 24, 0xFF, "", 24, false},
      {"erase polarity 0", FileHeader(24, 0, 0x07), 24, 0x00, "", 24, true},
      {"erase polarity 0, data not valid", FileHeader(24, 0, 0x03), 24, 0x00, "", 24, false},
      {"data not valid, its checksum not checked",
       [] {
         Bytes File = FileHeader(40, FFS_ATTRIB_CHECKSUM, 0xFC);
         File[39] ^= 1;
         return File;
       }(),
       40, 0xFF, "", 24, false},
  };
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Name);
    // A view holding another file's fields: each is replaced, the offset (the caller's) too.
    FileView File;
    File.Live = !Entry.Live;
    File.Offset = 0x1000;
    File.Attributes = 0x5A;
    File.State = 0x5A;
    std::string Error;
    const bool Read = ParseFileView(Entry.File.data(), Entry.Available, Entry.Erase, File, Error);
    ASSERT_EQ(Read, Entry.Error.empty()) << Error;
    if (!Read) {
      EXPECT_NE(Error.find(Entry.Error), std::string::npos) << Error;
      if (Entry.Available >= 24) {
        EXPECT_NE(Error.find("file 13121110-"), std::string::npos) << Error;
      }
      continue;
    }
    EXPECT_EQ(File.HeaderSize, Entry.HeaderSize);
    EXPECT_EQ(File.Size, Entry.File.size());
    EXPECT_EQ(File.Live, Entry.Live);
    EXPECT_EQ(File.Type, EFI_FV_FILETYPE_FREEFORM);
    EXPECT_EQ(File.Offset, 0u);
    EXPECT_EQ(File.Attributes, Entry.File[19]);
    EXPECT_EQ(File.State, Entry.File[23]);
  }
  // Checksums: each one off by one is refused, naming the one expected.
  const struct {
    const char *Name;
    Bytes File;
    size_t At;
    std::string Error;
  } Sums[] = {
      {"the header checksum", FileHeader(40, FFS_ATTRIB_CHECKSUM), 16, "bad header checksum"},
      {"the data checksum", FileHeader(40, FFS_ATTRIB_CHECKSUM), 17, "bad data checksum"},
      {"the fixed data checksum", FileHeader(40, 0), 17, "without the checksum attribute"},
      {"a data byte", FileHeader(40, FFS_ATTRIB_CHECKSUM), 39, "bad data checksum"},
  };
  for (const auto &Entry : Sums) {
    SCOPED_TRACE(Entry.Name);
    Bytes Broken = Entry.File;
    ++Broken[Entry.At];
    FileView File;
    std::string Error;
    EXPECT_FALSE(ParseFileView(Broken.data(), Broken.size(), 0xFF, File, Error));
    EXPECT_NE(Error.find(Entry.Error), std::string::npos) << Error;
  }
}

// The volume header's checksum made right again for its HeaderLength.
void FixHeaderSum(Bytes &Volume) {
  const uint16_t Length = static_cast<uint16_t>(Volume[48] | (Volume[49] << 8));
  Put16(Volume, 50, 0);
  uint16_t Sum = 0;
  for (uint32_t At = 0; At + 1 < Length && At + 1 < Volume.size(); At += 2) {
    Sum = static_cast<uint16_t>(Sum + (Volume[At] | (Volume[At + 1] << 8)));
  }
  Put16(Volume, 50, static_cast<uint16_t>(0x10000 - Sum));
}

// A volume's header is read within the bytes given: signature, file system, length, header
// length, checksum, block map and extended header, each refused with its reason; the files
// follow the extended header, 8-byte aligned, up to the free space.
TEST(VolumeView, ParseVolumeView_Headers_ReadOrRefusedWithTheReason) {
  const EFI_GUID Name = {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  Bytes Good;
  std::string Error;
  ASSERT_TRUE(BuildNamedVolume(Name, 0x400, {FileHeader(40, FFS_ATTRIB_CHECKSUM)}, Good, Error))
      << Error;
  ASSERT_EQ(Good[48], 72); // the fixed header and a block map of one entry and its end
  const struct {
    const char *Name;
    std::function<void(Bytes &)> Change;
    size_t Available;  // 0: all of it
    std::string Error; // empty: read
  } Cases[] = {
      {"the bytes given end inside the fixed header", [](Bytes &) {}, 55,
       "volume header cut off: 55 bytes"},
      {"the fixed header and no more", [](Bytes &) {}, 56, "volume length 0x400 runs past the end"},
      {"no signature", [](Bytes &V) { V[40] = 'x'; }, 0, "signature missing"},
      {"another file system",
       [](Bytes &V) {
         V[16] ^= 1;
         FixHeaderSum(V);
       },
       0, "is neither FFS2 nor FFS3"},
      {"a length past the bytes given", [](Bytes &) {}, 0x3FF,
       "volume length 0x400 runs past the end (0x3FF bytes left)"},
      {"a length of exactly the bytes given", [](Bytes &) {}, 0x400, ""},
      {"a length beyond 4 GiB",
       [](Bytes &V) {
         V[36] = 1;
         FixHeaderSum(V);
       },
       0, "runs past the end"},
      {"a header length with room for one block entry but not its end",
       [](Bytes &V) {
         Put16(V, 48, 64);
         FixHeaderSum(V);
       },
       0, "volume block map has no terminating entry"},
      {"a header length below the fixed header and one block entry",
       [](Bytes &V) {
         Put16(V, 48, 62);
         FixHeaderSum(V);
       },
       0, "volume header length 0x3E is invalid"},
      {"an odd header length",
       [](Bytes &V) {
         Put16(V, 48, 73);
         FixHeaderSum(V);
       },
       0, "volume header length 0x49 is invalid"},
      {"a header length past the volume",
       [](Bytes &V) {
         Put32(V, 32, 0x40);
         Put16(V, 48, 72);
         FixHeaderSum(V);
       },
       0, "volume header length 0x48 is invalid (volume length 0x40)"},
      {"a bad header checksum", [](Bytes &V) { Put16(V, 50, 0x1234); }, 0,
       "bad volume header checksum 0x1234"},
      {"a block map without its end",
       [](Bytes &V) {
         Put32(V, 64, 1);
         FixHeaderSum(V);
       },
       0, "volume block map has no terminating entry"},
      {"a block map that does not cover the volume",
       [](Bytes &V) {
         Put32(V, 56, static_cast<uint32_t>(V[56] | (V[57] << 8)) - 1);
         FixHeaderSum(V);
       },
       0, "volume block map covers 0x3F8 bytes, not its length 0x400"},
      {"an extended header inside the header",
       [](Bytes &V) {
         Put16(V, 52, 70);
         FixHeaderSum(V);
       },
       0, "volume extended header at 0x46 lies outside the volume"},
      {"an extended header past the volume",
       [](Bytes &V) {
         Put16(V, 52, 0x3F0);
         FixHeaderSum(V);
       },
       0, "volume extended header at 0x3F0 lies outside the volume"},
      {"an extended header size below its fields", [](Bytes &V) { Put32(V, 72 + 16, 19); }, 0,
       "volume extended header size 0x13 runs past the volume's end"},
      {"an extended header size past the volume",
       [](Bytes &V) { Put32(V, 72 + 16, 0x400 - 72 + 1); }, 0,
       "volume extended header size 0x3B9 runs past the volume's end"},
  };
  for (const auto &Entry : Cases) {
    SCOPED_TRACE(Entry.Name);
    Bytes Volume = Good;
    Entry.Change(Volume);
    VolumeView View;
    View.Files.resize(3);
    std::string Why;
    const bool Read = ParseVolumeView(Volume.data(),
                                      Entry.Available ? Entry.Available : Volume.size(), View, Why);
    ASSERT_EQ(Read, Entry.Error.empty()) << Why;
    if (!Read) {
      EXPECT_NE(Why.find(Entry.Error), std::string::npos) << Why;
    } else {
      EXPECT_EQ(View.Files.size(), 1u);
    }
  }
  VolumeView View;
  ASSERT_TRUE(ParseVolumeView(Good.data(), Good.size(), View, Error)) << Error;
  EXPECT_EQ(View.Length, 0x400u);
  EXPECT_EQ(View.HeaderLength, 72);
  EXPECT_EQ(View.ExtHeaderOffset, 72);
  EXPECT_TRUE(View.HasName);
  EXPECT_TRUE(GuidEqual(View.Name, Name));
  EXPECT_EQ(View.Erase, 0xFF);
  EXPECT_EQ(View.FirstFileOffset, 96u); // the extended header (72 + 20), 8-byte aligned
  ASSERT_EQ(View.Files.size(), 1u);
  EXPECT_EQ(View.Files[0].Offset, 96u);
  EXPECT_EQ(View.FreeOffset, 136u);
  // Without an extended header the files start after the header; a volume filled to its end
  // has no free space.
  Bytes Unnamed = Good;
  Put16(Unnamed, 52, 0);
  FixHeaderSum(Unnamed);
  Bytes Filler = FileHeader(0x400 - 72, 0);
  std::copy(Filler.begin(), Filler.end(), Unnamed.begin() + 72);
  ASSERT_TRUE(ParseVolumeView(Unnamed.data(), Unnamed.size(), View, Error)) << Error;
  EXPECT_FALSE(View.HasName);
  EXPECT_EQ(View.ExtHeaderOffset, 0);
  EXPECT_EQ(View.FirstFileOffset, 72u);
  ASSERT_EQ(View.Files.size(), 1u);
  EXPECT_EQ(View.FreeOffset, 0x400u);
  // The last file a bare header that ends the volume.
  Bytes Shorter = FileHeader(0x400 - 72 - 24, 0);
  Bytes Last = FileHeader(24, 0);
  std::copy(Shorter.begin(), Shorter.end(), Unnamed.begin() + 72);
  std::copy(Last.begin(), Last.end(), Unnamed.end() - 24);
  ASSERT_TRUE(ParseVolumeView(Unnamed.data(), Unnamed.size(), View, Error)) << Error;
  ASSERT_EQ(View.Files.size(), 2u);
  EXPECT_EQ(View.Files[1].Offset, 0x400u - 24);
  // A volume that is its header alone: no file, no free space.
  Bytes Bare(Good.begin(), Good.begin() + 72);
  Put32(Bare, 32, 72);
  Put32(Bare, 56, 1);
  Put32(Bare, 60, 72);
  Put16(Bare, 52, 0);
  FixHeaderSum(Bare);
  ASSERT_TRUE(ParseVolumeView(Bare.data(), Bare.size(), View, Error)) << Error;
  EXPECT_TRUE(View.Files.empty());
  EXPECT_EQ(View.FreeOffset, 72u);
  // Erase polarity 0: free space is zeros, and a file's state bits are inverted.
  Bytes Zeroed = Good;
  Zeroed[45] = static_cast<uint8_t>(Zeroed[45] & ~(EFI_FVB2_ERASE_POLARITY >> 8));
  std::fill(Zeroed.begin() + 136, Zeroed.end(), 0);
  Zeroed[96 + 23] = 0x07;
  FixHeaderSum(Zeroed);
  ASSERT_TRUE(ParseVolumeView(Zeroed.data(), Zeroed.size(), View, Error)) << Error;
  EXPECT_EQ(View.Erase, 0x00);
  ASSERT_EQ(View.Files.size(), 1u);
  EXPECT_TRUE(View.Files[0].Live);
  EXPECT_EQ(View.FreeOffset, 136u);
}

} // namespace
} // namespace kov::image::test
