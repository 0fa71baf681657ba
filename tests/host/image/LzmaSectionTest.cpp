// LZMA streams: what we encode decodes to the input with the header's size and no end marker;
// a stream that is cut, corrupted, lies about its size or carries extra bytes is refused.
#include "host/image/LzmaSection.h"

#include <gtest/gtest.h>

#include <functional>

#include <lzma.h>

namespace kov::image {
namespace {

Bytes Sample(size_t Size) {
  Bytes Data(Size);
  for (size_t I = 0; I < Size; ++I) {
    Data[I] = static_cast<uint8_t>((I * 7) ^ (I >> 5)); // compressible, not trivial
  }
  return Data;
}

LzmaStreamHeader Classic() {
  LzmaStreamHeader Header;
  Header.Properties = 0x5D;
  Header.DictionarySize = 1u << 24;
  return Header;
}

Bytes Encode(const Bytes &Input, uint32_t Preset = 0) {
  Bytes Out;
  std::string Error;
  EXPECT_TRUE(LzmaEncode(Input, Classic(), Preset, false, Out, Error)) << Error;
  return Out;
}

TEST(LzmaSection, Encode_RoundTrip_RecordsSizeAndPropertiesWithoutEndMarker) {
  for (size_t Size : {size_t(0), size_t(1), size_t(4096), size_t(100000)}) {
    const Bytes Input = Sample(Size);
    const Bytes Stream = Encode(Input);
    LzmaStreamHeader Header;
    std::string Error;
    ASSERT_TRUE(ReadLzmaHeader(Stream.data(), Stream.size(), Header, Error)) << Error;
    EXPECT_EQ(Header.Properties, 0x5D);
    EXPECT_EQ(Header.DictionarySize, 1u << 24);
    EXPECT_EQ(Header.UncompressedSize, Size);
    Bytes Output;
    ASSERT_TRUE(LzmaDecode(Stream.data(), Stream.size(), Output, Error)) << Error;
    EXPECT_EQ(Output, Input) << Size;

    // A strict raw decoder that refuses an end marker accepts the payload: there is none.
    lzma_options_lzma Options;
    lzma_lzma_preset(&Options, 0);
    Options.lc = 3;
    Options.lp = 0;
    Options.pb = 2;
    Options.dict_size = 1u << 24;
    Options.ext_flags = 0;
    lzma_set_ext_size(Options, Size);
    lzma_filter Filters[2] = {{LZMA_FILTER_LZMA1EXT, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes Raw(Size + 1);
    size_t InPos = LZMA_HEADER_SIZE;
    size_t OutPos = 0;
    EXPECT_EQ(lzma_raw_buffer_decode(Filters, nullptr, Stream.data(), &InPos, Stream.size(),
                                     Raw.data(), &OutPos, Raw.size()),
              LZMA_OK);
    EXPECT_EQ(OutPos, Size);
    EXPECT_EQ(InPos, Stream.size());
  }
}

TEST(LzmaSection, Decode_MalformedStreams_AreRefusedWithAReason) {
  const Bytes Good = Encode(Sample(20000));
  struct CASE {
    const char *Name;
    std::function<void(Bytes &)> Mutate;
    const char *Expected;
  };
  const CASE Cases[] = {
      {"header cut", [](Bytes &S) { S.resize(12); }, "shorter than its 13-byte header"},
      {"bad properties", [](Bytes &S) { S[0] = 225; }, "properties byte"},
      {"unknown size", [](Bytes &S) { std::fill(S.begin() + 5, S.begin() + 13, 0xFF); },
       "does not record its uncompressed size"},
      {"size beyond the limit", [](Bytes &S) { S[12] = 0x01; }, "more than the limit"},
      {"stream cut in half", [](Bytes &S) { S.resize(S.size() / 2); }, "ends early"},
      {"last byte cut", [](Bytes &S) { S.pop_back(); }, ""},
      {"size claims more", [](Bytes &S) { S[5] = static_cast<uint8_t>(S[5] + 1); }, ""},
      {"size claims less", [](Bytes &S) { S[5] = static_cast<uint8_t>(S[5] - 1); }, ""},
      {"garbage after the stream", [](Bytes &S) { S.push_back(0); }, "unused bytes"},
      {"corrupted payload",
       [](Bytes &S) {
         for (size_t I = 20; I < 60; ++I)
           S[I] ^= 0xA5;
       },
       ""},
  };
  for (const CASE &Case : Cases) {
    Bytes Stream = Good;
    Case.Mutate(Stream);
    Bytes Output;
    std::string Error;
    EXPECT_FALSE(LzmaDecode(Stream.data(), Stream.size(), Output, Error)) << Case.Name;
    EXPECT_NE(Error.find(Case.Expected), std::string::npos) << Case.Name << ": " << Error;
    EXPECT_FALSE(Error.empty()) << Case.Name;
  }
}

TEST(LzmaSection, Encode_DictionaryNeverExceedsTheRecordedOne) {
  // A recorded dictionary that is no power of two, smaller than the input: every match the
  // encoder uses must lie within it, or a decoder sized from the header fails.
  Bytes Input(200000);
  uint32_t State = 1;
  for (uint8_t &Byte : Input) {
    State = State * 1103515245u + 12345u;
    Byte = static_cast<uint8_t>(State >> 16);
  }
  Input.insert(Input.end(), Input.begin(), Input.begin() + 100000); // a match 200000 back
  LzmaStreamHeader Like = Classic();
  Like.DictionarySize = 150000;
  Bytes Stream;
  std::string Error;
  ASSERT_TRUE(LzmaEncode(Input, Like, 6, false, Stream, Error)) << Error;
  LzmaStreamHeader Header;
  ASSERT_TRUE(ReadLzmaHeader(Stream.data(), Stream.size(), Header, Error));
  EXPECT_EQ(Header.DictionarySize, 150000u);
  Bytes Output;
  ASSERT_TRUE(LzmaDecode(Stream.data(), Stream.size(), Output, Error)) << Error;
  EXPECT_EQ(Output, Input);
}

} // namespace
} // namespace kov::image
