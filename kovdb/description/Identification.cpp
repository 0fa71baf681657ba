#include "kovdb/description/Identification.h"

#include "firmware/reader/IdentificationHobReader.h"
#include "kovdb/io/Io.h"

namespace kov::kovdb {

const char *IdSourceName(IdSource Source) {
  const char *Name = IdentitySourceName(static_cast<uint32_t>(Source));
  return Name != nullptr ? Name : "unknown";
}

std::optional<IdSource> IdSourceOfName(const std::string &Name) {
  for (uint32_t Source = 0; Source < BOARD_ID_SOURCE_COUNT; ++Source) {
    if (Name == IdentitySourceName(Source)) {
      return static_cast<IdSource>(Source);
    }
  }
  return std::nullopt;
}

std::string IdentifyText(const IdentifyDescription &Identify) {
  const std::string Bits =
      StringPrintf(", mask %s, shift %u (IDs 0 to %u)", Hex(Identify.Mask).c_str(), Identify.Shift,
                   Identify.MaxId());
  switch (Identify.Source) {
  case IdSource::Fixed:
    return "fixed: ID " + std::to_string(Identify.Address);
  case IdSource::Io:
    return StringPrintf("io port %s, %u bits", Hex(Identify.Address, 4).c_str(), Identify.Width) +
           Bits;
  case IdSource::Cmos:
    return "cmos offset " + Hex(Identify.Address, 2) + Bits;
  case IdSource::Pci:
    return StringPrintf("pci %02X:%02X.%u offset %s, %u bits", Identify.Address >> 16,
                        (Identify.Address >> 11) & 0x1F, (Identify.Address >> 8) & 0x7,
                        Hex(Identify.Address & 0xFF, 2).c_str(), Identify.Width) +
           Bits;
  case IdSource::FwCfg:
    return "fw-cfg file " + Printable(Identify.FwCfgFile) + " (its number is the ID)";
  }
  return "unknown";
}

nlohmann::json IdentifyJson(const IdentifyDescription &Identify) {
  nlohmann::json Document = {{"source", IdSourceName(Identify.Source)}};
  switch (Identify.Source) {
  case IdSource::Fixed:
    Document["id"] = Identify.Address;
    break;
  case IdSource::Io:
    Document["port"] = Hex(Identify.Address);
    Document["width"] = Identify.Width;
    break;
  case IdSource::Cmos:
    Document["offset"] = Hex(Identify.Address);
    break;
  case IdSource::Pci:
    Document["bus"] = Identify.Address >> 16;
    Document["device"] = (Identify.Address >> 11) & 0x1F;
    Document["function"] = (Identify.Address >> 8) & 0x7;
    Document["offset"] = Hex(Identify.Address & 0xFF);
    Document["width"] = Identify.Width;
    break;
  case IdSource::FwCfg:
    Document["file"] = Identify.FwCfgFile;
    break;
  }
  if (Identify.Source != IdSource::Fixed && Identify.Source != IdSource::FwCfg) {
    Document["mask"] = Hex(Identify.Mask);
    Document["shift"] = Identify.Shift;
  }
  return Document;
}

} // namespace kov::kovdb
