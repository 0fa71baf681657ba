// How a board identifies itself: the identification a board description gives ("identify")
// and the board data stores (BOARD_DATA_IDENTIFY, firmware/include/BoardData.h), as one
// structure for the description reader, the board data codec and the platforms; its one-line
// text and its description form.
#ifndef KOV_KOVDB_DESCRIPTION_IDENTIFICATION_H
#define KOV_KOVDB_DESCRIPTION_IDENTIFICATION_H

#include "firmware/include/BoardData.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kov::kovdb {

// Where the board's ID is read from; the numbers are those of the board data.
enum class IdSource : uint32_t {
  Fixed = BOARD_ID_SOURCE_FIXED,
  Io = BOARD_ID_SOURCE_IO,
  Cmos = BOARD_ID_SOURCE_CMOS,
  Pci = BOARD_ID_SOURCE_PCI,
  FwCfg = BOARD_ID_SOURCE_FW_CFG,
};

// The longest fw_cfg file name: 55 characters and its NUL fill the 56 bytes of the name.
constexpr size_t FW_CFG_FILE_MAX_LENGTH = BOARD_DATA_FILE_NAME_SIZE - 1;

// "fixed", "io", "cmos", "pci", "fw-cfg" (the reader's IdentitySourceName); "unknown" for a
// value outside the enumeration.
const char *IdSourceName(IdSource Source);

// The source of a name IdSourceName gives, or none.
std::optional<IdSource> IdSourceOfName(const std::string &Name);

// The identification: the raw value read at the source, and the ID (Raw & Mask) >> Shift.
struct IdentifyDescription {
  IdSource Source = IdSource::Fixed;
  uint32_t Width = 0;   // io, pci: 8, 16 or 32; cmos: 8; fixed, fw-cfg: 0
  uint32_t Address = 0; // io: the port; cmos: the offset; pci: bus << 16 | device << 11 |
                        // function << 8 | offset; fixed: the ID; fw-cfg: 0
  uint32_t Mask = 0xFFFFFFFF;
  uint32_t Shift = 0;
  std::string FwCfgFile; // fw-cfg: "opt/..."; without the board data's zero padding

  // The largest ID the identification can produce: Mask >> Shift.
  uint32_t MaxId() const { return Mask >> Shift; }
  // The raw value a platform presents for Id (at most MaxId): io, cmos and pci read
  // Id << Shift with every bit of the width outside the mask set, as the other lines of a
  // strap register read (or an absent device's all ones), so that an ID read without the mask
  // comes out wrong; fw-cfg: Id; fixed: nothing is read, the ID is Address.
  uint32_t PresentedRaw(uint32_t Id) const {
    if (Source == IdSource::Fixed) {
      return Address;
    }
    if (Source == IdSource::FwCfg) {
      return Id;
    }
    const uint32_t WidthBits = Width >= 32 ? 0xFFFFFFFFu : (1u << Width) - 1;
    return (Id << Shift) | (WidthBits & ~Mask);
  }
};

// The identification in one line: "fw-cfg file opt/kov/board-id (its number is the ID)",
// "cmos offset 0x52, mask 0xF, shift 0 (IDs 0 to 15)".
std::string IdentifyText(const IdentifyDescription &Identify);

// The identification as the description writes it: {"source": "cmos", "offset": "0x52",
// "mask": "0xF", "shift": 0}.
nlohmann::json IdentifyJson(const IdentifyDescription &Identify);

} // namespace kov::kovdb

#endif
