// LZMA streams through liblzma.
#include "host/image/LzmaSection.h"
#include "host/image/ImageBytes.h"

#include <lzma.h>

namespace kov::image {

using namespace detail;

bool ReadLzmaHeader(const uint8_t *Data, size_t Size, LzmaStreamHeader &Header,
                    std::string &Error) {
  if (Size < LZMA_HEADER_SIZE) {
    Error = "LZMA stream of " + std::to_string(Size) + " bytes is shorter than its 13-byte header";
    return false;
  }
  Header.Properties = Data[0];
  Header.DictionarySize = Read32(Data + 1);
  Header.UncompressedSize = Read64(Data + 5);
  if (Header.Properties >= 9 * 5 * 5) {
    Error = "LZMA properties byte " + Hex(Header.Properties) + " is invalid";
    return false;
  }
  return true;
}

bool LzmaDecode(const uint8_t *Data, size_t Size, Bytes &Output, std::string &Error,
                uint64_t MaxOutput) {
  LzmaStreamHeader Header;
  if (!ReadLzmaHeader(Data, Size, Header, Error)) {
    return false;
  }
  if (Header.UncompressedSize == UINT64_MAX) {
    Error = "LZMA stream does not record its uncompressed size";
    return false;
  }
  if (Header.UncompressedSize > MaxOutput) {
    Error = "LZMA stream claims " + Hex(Header.UncompressedSize) +
            " uncompressed bytes, more than the limit " + Hex(MaxOutput);
    return false;
  }
  lzma_stream Stream = LZMA_STREAM_INIT;
  // The decoder's memory is its dictionary: allow what a dictionary as large as the output needs.
  if (lzma_alone_decoder(&Stream, 2 * MaxOutput + (2u << 20)) != LZMA_OK) {
    Error = "liblzma cannot start a decoder";
    return false;
  }
  Bytes Out(static_cast<size_t>(Header.UncompressedSize));
  Stream.next_in = Data;
  Stream.avail_in = Size;
  Stream.next_out = Out.data();
  Stream.avail_out = Out.size();
  lzma_ret Result = lzma_code(&Stream, LZMA_FINISH);
  const size_t Produced = Out.size() - Stream.avail_out;
  if (Result == LZMA_OK && Stream.avail_out == 0) {
    // All bytes the header promised are out; the stream must end here.
    uint8_t Extra = 0;
    Stream.next_out = &Extra;
    Stream.avail_out = 1;
    Result = lzma_code(&Stream, LZMA_FINISH);
    if (Result == LZMA_OK || Stream.avail_out == 0) {
      Result = LZMA_DATA_ERROR;
    }
  }
  const size_t Left = Stream.avail_in;
  lzma_end(&Stream);
  if (Result != LZMA_STREAM_END) {
    Error = Result == LZMA_BUF_ERROR || (Result == LZMA_OK && Produced < Out.size())
                ? "LZMA stream ends early: " + Hex(Produced) + " of " + Hex(Out.size()) +
                      " bytes decoded"
                : "LZMA stream does not decode (liblzma error " + std::to_string(Result) +
                      ") after " + Hex(Produced) + " of " + Hex(Out.size()) + " bytes";
    return false;
  }
  if (Left != 0) {
    Error = "LZMA stream is followed by " + std::to_string(Left) + " unused bytes";
    return false;
  }
  Output.swap(Out);
  return true;
}

bool LzmaEncode(const Bytes &Input, const LzmaStreamHeader &Like, uint32_t Preset, bool Extreme,
                Bytes &Output, std::string &Error) {
  lzma_options_lzma Options;
  if (lzma_lzma_preset(&Options, Preset | (Extreme ? LZMA_PRESET_EXTREME : 0)) != 0) {
    Error = "LZMA preset " + std::to_string(Preset) + " is not supported";
    return false;
  }
  const uint32_t Properties = Like.Properties;
  Options.lc = Properties % 9;
  Options.lp = (Properties / 9) % 5;
  Options.pb = Properties / 45;
  // A dictionary larger than the input finds nothing more; the header keeps the recorded one.
  // Never more than the header records, so that its decoder can follow every match.
  uint32_t Dictionary = LZMA_DICT_SIZE_MIN;
  while (Dictionary < Input.size() && Dictionary < Like.DictionarySize / 2) {
    Dictionary *= 2;
  }
  if (Dictionary < Like.DictionarySize && Dictionary < Input.size()) {
    Dictionary = Like.DictionarySize;
  }
  const uint32_t Recorded = Like.DictionarySize > Dictionary ? Like.DictionarySize : Dictionary;
  Options.dict_size = Dictionary;
  Options.ext_flags = 0; // no end marker: the header records the size
  lzma_set_ext_size(Options, Input.size());
  lzma_filter Filters[2] = {{LZMA_FILTER_LZMA1EXT, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream Stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&Stream, Filters) != LZMA_OK) {
    Error = "liblzma refuses the LZMA options (properties " + Hex(Properties) + ", dictionary " +
            Hex(Like.DictionarySize) + ")";
    return false;
  }
  Bytes Out(LZMA_HEADER_SIZE + Input.size() + Input.size() / 16 + 4096);
  Out[0] = static_cast<uint8_t>(Properties);
  Write32(&Out[1], Recorded);
  Write64(&Out[5], Input.size());
  Stream.next_in = Input.data();
  Stream.avail_in = Input.size();
  Stream.next_out = Out.data() + LZMA_HEADER_SIZE;
  Stream.avail_out = Out.size() - LZMA_HEADER_SIZE;
  lzma_ret Result = LZMA_OK;
  while (Result == LZMA_OK) {
    Result = lzma_code(&Stream, LZMA_FINISH);
    if (Result == LZMA_OK && Stream.avail_out == 0) {
      const size_t Used = Out.size();
      Out.resize(Used * 2);
      Stream.next_out = Out.data() + Used;
      Stream.avail_out = Out.size() - Used;
    }
  }
  const size_t Total = Out.size() - Stream.avail_out;
  lzma_end(&Stream);
  if (Result != LZMA_STREAM_END) {
    Error = "LZMA encoding failed (liblzma error " + std::to_string(Result) + ")";
    return false;
  }
  Out.resize(Total);
  Output.swap(Out);
  return true;
}

} // namespace kov::image
