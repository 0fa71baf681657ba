// A small, fully controlled PE32 image for the image-format and tool tests: the layout lld-link
// gives the module (DOS header, PE header, 16 data directories, .text, .rdata and .reloc with
// equal file and section alignment), with absolute addresses that the base relocations fix up.
#ifndef KOV_TESTS_HOST_IMAGE_PE_FIXTURE_H
#define KOV_TESTS_HOST_IMAGE_PE_FIXTURE_H

#include "host/image/ImageFormats.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kov::image::test {

inline void Put16(Bytes &Data, size_t Offset, uint32_t Value) {
  Data[Offset] = static_cast<uint8_t>(Value);
  Data[Offset + 1] = static_cast<uint8_t>(Value >> 8);
}
inline void Put32(Bytes &Data, size_t Offset, uint32_t Value) {
  Put16(Data, Offset, Value);
  Put16(Data, Offset + 2, Value >> 16);
}
inline uint32_t Get32(const Bytes &Data, size_t Offset) {
  return static_cast<uint32_t>(Data[Offset]) | (static_cast<uint32_t>(Data[Offset + 1]) << 8) |
         (static_cast<uint32_t>(Data[Offset + 2]) << 16) |
         (static_cast<uint32_t>(Data[Offset + 3]) << 24);
}
inline uint16_t Get16(const Bytes &Data, size_t Offset) {
  return static_cast<uint16_t>(Data[Offset] | (Data[Offset + 1] << 8));
}

struct PeFixture {
  // Layout constants of the fixture.
  static constexpr uint32_t PE_OFFSET = 0x40;
  static constexpr uint32_t SECTION_TABLE = PE_OFFSET + 24 + 224; // 0x138
  static constexpr uint32_t TEXT_RVA = 0x1C0;
  static constexpr uint32_t TEXT_SIZE = 0x40;
  static constexpr uint32_t RDATA_RVA = 0x200;
  static constexpr uint32_t RDATA_SIZE = 0x20;
  static constexpr uint32_t RELOC_RVA = 0x220;
  static constexpr uint32_t RELOC_SIZE = 0x20; // raw size (aligned); the directory is smaller
  static constexpr uint32_t IMAGE_BASE = 0x00400000;
  // The TE image made from the fixture strips everything before the section data but keeps the
  // three section headers right in front of it: the 16 bytes of padding after the PE32's
  // section table go too.
  static constexpr uint32_t TE_STRIPPED_SIZE = TEXT_RVA - 3 * 40;
  // The RVAs holding absolute addresses, and what they point at.
  static constexpr uint32_t FIXUP_TEXT_1 = TEXT_RVA + 0x11; // in "movl 0x..., %eax"
  static constexpr uint32_t FIXUP_TEXT_2 = TEXT_RVA + 0x17; // in "pushl $0x..."
  static constexpr uint32_t FIXUP_RDATA = RDATA_RVA + 0x04; // a pointer to code

  uint16_t Machine = IMAGE_FILE_MACHINE_I386;
  uint16_t Subsystem = IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  uint32_t FileAlignment = 0x20;
  uint32_t SectionAlignment = 0x20;
  uint32_t RdataCharacteristics = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ;
  // Relocation entries (type << 12 | page offset) of the single block of page RVA 0.
  std::vector<uint16_t> Relocations = {
      static_cast<uint16_t>(0x3000 | FIXUP_TEXT_1), static_cast<uint16_t>(0x3000 | FIXUP_TEXT_2),
      static_cast<uint16_t>(0x3000 | FIXUP_RDATA), 0x0000 /* ABSOLUTE padding */};

  uint32_t RelocDirectorySize() const { return 8 + 2 * static_cast<uint32_t>(Relocations.size()); }

  Bytes Build() const {
    Bytes P(RELOC_RVA + RELOC_SIZE, 0);
    P[0] = 'M';
    P[1] = 'Z';
    Put32(P, 0x3C, PE_OFFSET);
    Put32(P, PE_OFFSET, 0x00004550);
    const uint32_t Coff = PE_OFFSET + 4;
    Put16(P, Coff, Machine);
    Put16(P, Coff + 2, 3);
    Put16(P, Coff + 16, 224);
    Put16(P, Coff + 18, 0x0102);
    const uint32_t O = PE_OFFSET + 24;
    Put16(P, O, PE32_OPTIONAL_MAGIC);
    Put32(P, O + 4, TEXT_SIZE);
    Put32(P, O + 16, TEXT_RVA); // entry point
    Put32(P, O + 20, TEXT_RVA); // base of code
    Put32(P, O + 28, IMAGE_BASE);
    Put32(P, O + 32, SectionAlignment);
    Put32(P, O + 36, FileAlignment);
    Put32(P, O + 56, RELOC_RVA + RELOC_SIZE); // size of image
    Put32(P, O + 60, TEXT_RVA);               // size of headers
    Put16(P, O + 68, Subsystem);
    Put32(P, O + 92, 16);
    Put32(P, O + 96 + 8 * IMAGE_DIRECTORY_ENTRY_BASERELOC, RELOC_RVA);
    Put32(P, O + 100 + 8 * IMAGE_DIRECTORY_ENTRY_BASERELOC, RelocDirectorySize());
    struct SECTION {
      const char *Name;
      uint32_t Rva;
      uint32_t VirtualSize;
      uint32_t RawSize;
      uint32_t Characteristics;
    };
    const SECTION Sections[3] = {
        {".text", TEXT_RVA, TEXT_SIZE, TEXT_SIZE,
         IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ},
        {".rdata", RDATA_RVA, 0x10, RDATA_SIZE, RdataCharacteristics},
        {".reloc", RELOC_RVA, RelocDirectorySize(), RELOC_SIZE,
         IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_DISCARDABLE | IMAGE_SCN_MEM_READ},
    };
    for (uint32_t I = 0; I < 3; ++I) {
      const uint32_t H = SECTION_TABLE + 40 * I;
      std::memcpy(&P[H], Sections[I].Name, std::strlen(Sections[I].Name));
      Put32(P, H + 8, Sections[I].VirtualSize);
      Put32(P, H + 12, Sections[I].Rva);
      Put32(P, H + 16, Sections[I].RawSize);
      Put32(P, H + 20, Sections[I].Rva);
      Put32(P, H + 36, Sections[I].Characteristics);
    }
    // .text: pushl %ebp; movl %esp,%ebp; nops; movl ADDR,%eax (A1 imm32) at +0x10; pushl $ADDR
    // (68 imm32) at +0x16; popl %ecx; popl %ebp; ret; int3 padding.
    for (uint32_t I = 0; I < TEXT_SIZE; ++I) {
      P[TEXT_RVA + I] = 0xCC;
    }
    const uint8_t Code[] = {0x55, 0x89, 0xE5, 0x90, 0x90, 0x90, 0x90, 0x90,
                            0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    std::memcpy(&P[TEXT_RVA], Code, sizeof(Code));
    P[TEXT_RVA + 0x10] = 0xA1;
    Put32(P, FIXUP_TEXT_1, IMAGE_BASE + RDATA_RVA);
    P[TEXT_RVA + 0x15] = 0x90;
    P[TEXT_RVA + 0x16] = 0x68;
    Put32(P, FIXUP_TEXT_2, IMAGE_BASE + RDATA_RVA + 8);
    P[TEXT_RVA + 0x1B] = 0x59;
    P[TEXT_RVA + 0x1C] = 0x5D;
    P[TEXT_RVA + 0x1D] = 0xC3;
    // .rdata: a constant, a pointer to the code, more constants.
    Put32(P, RDATA_RVA, 0x11223344);
    Put32(P, FIXUP_RDATA, IMAGE_BASE + TEXT_RVA);
    Put32(P, RDATA_RVA + 8, 0x55667788);
    // .reloc: one block of page RVA 0.
    Put32(P, RELOC_RVA, 0);
    Put32(P, RELOC_RVA + 4, RelocDirectorySize());
    for (size_t I = 0; I < Relocations.size(); ++I) {
      Put16(P, RELOC_RVA + 8 + 2 * I, Relocations[I]);
    }
    return P;
  }

  // The TE image of Build(), as kov-pe2te makes it.
  Bytes BuildTe() const {
    Bytes Te;
    std::string Error;
    if (!kov::image::BuildTe(Build(), Te, Error)) {
      return Bytes();
    }
    return Te;
  }
};

// The TE offset of the byte at RVA in a TE image made from the fixture.
inline uint32_t TeOffsetOf(uint32_t Rva) {
  return Rva - PeFixture::TE_STRIPPED_SIZE + TE_HEADER_SIZE;
}

} // namespace kov::image::test

#endif
