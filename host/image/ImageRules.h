// The rules a firmware image of the module must obey, as checks over a parsed PE32 image,
// over the disassembly of its code, and over the symbol and section listings of the objects it
// is linked from. Each check returns the list of violations, each naming its offender; an empty
// list means the rule holds. The text inputs are the output of llvm-objdump and llvm-nm.
#ifndef KOV_HOST_IMAGE_IMAGE_RULES_H
#define KOV_HOST_IMAGE_IMAGE_RULES_H

#include "host/image/ImageFormats.h"

#include <string>
#include <vector>

namespace kov::image {

using Violations = std::vector<std::string>;

// Header and section rules: machine i386, subsystem EFI boot service driver, no import table
// (nor IAT or delay imports), no TLS directory, no load configuration (security cookie), base
// relocations kept, file alignment equal to section alignment, entry point in an executable
// section, and no section that is writable, holds uninitialised data, or is a TLS, import or
// constructor section (.CRT, .ctors, .init_array and their kin).
Violations CheckPeRules(const Pe32Image &Image);

// The rules of a UEFI application of ours: machine i386 with a PE32 header or x86-64 with a
// PE32+ one, subsystem EFI application, and the driver's other rules, except that writable and
// uninitialised data are allowed (an application runs from RAM the loader gave it) and the
// file and section alignments may differ (the loader lays the sections out; nothing executes
// in place).
Violations CheckApplicationRules(const Pe32Image &Image);

// The rules of a DXE driver of ours: the machines and header forms of an application, subsystem
// EFI boot service driver, and the module's rule of no writable or uninitialised data (the
// driver keeps no state between calls); the file and section alignments may differ, as for an
// application.
Violations CheckDxeDriverRules(const Pe32Image &Image);

// The reason an instruction line of `llvm-objdump -d --no-show-raw-insn` (AT&T syntax) is
// forbidden: it is an x87, MMX or SSE instruction, or names an x87/MMX/SSE/AVX register, or could
// not be decoded. Empty for an allowed instruction and for lines that are not instructions.
std::string ClassifyInstructionLine(const std::string &Line);

// Applies ClassifyInstructionLine to a whole disassembly listing; each violation names the
// address and the instruction. Instructions, when given, receives the number of instruction
// lines seen.
Violations CheckDisassembly(const std::string &Listing, size_t *Instructions = nullptr);

// ---- contents of executable sections, from the link's own map ------------------------------

// One input section of the link, as lld-link's /lldmap listing places it in the image.
struct LinkMapPiece {
  uint32_t Rva = 0;
  uint32_t Size = 0;
  std::string OutputSection;        // the image section it lies in (".text")
  std::string InputSection;         // its section in the object (".text", ".rdata", ...)
  std::string Object;               // the object (or archive member) it comes from
  std::vector<std::string> Symbols; // the symbols it defines, as the map names them
};

// An output section as the map lists it (for checking that the map describes the image).
struct LinkMapSection {
  uint32_t Rva = 0;
  uint32_t Size = 0;
  std::string Name;
};

// Parses an lld-link /lldmap listing ("Address Size Align Out In Symbol"): output sections,
// the input sections placed in each, and the symbols of each input section. False, with Error,
// for a line that none of these describes, or an input section or symbol before any section.
bool ParseLinkMap(const std::string &Text, std::vector<LinkMapSection> &Sections,
                  std::vector<LinkMapPiece> &Pieces, std::string &Error);

// What an input section holds, by its name: code (.text, .text$...), read-only constants
// (.rdata, .rdata$..., .rodata...), or anything else.
enum class PieceKind { Code, Constant, Other };
PieceKind ClassifyInputSection(const std::string &Name);

struct CodeRange {
  uint32_t Rva = 0;
  uint32_t Size = 0;
};

// Rules on what the executable sections of Image hold, read from the link map of the same link:
// the map's sections are the image's (same names, RVAs and sizes); every input section placed in
// an executable section is code or a read-only constant (never writable data, a constructor
// table or anything else); every byte of an executable section that no input section covers is
// the linker's code filler 0xCC; and the entry point lies in code, not in a constant. Code
// receives the runs of code (adjacent code pieces and the filler between them joined), which
// are what the disassembly rules apply to; constants are never decoded as instructions.
Violations CheckExecutableContents(const Pe32Image &Image, const Bytes &File,
                                   const std::vector<LinkMapSection> &Sections,
                                   const std::vector<LinkMapPiece> &Pieces,
                                   std::vector<CodeRange> &Code);

// The compiler helper that Symbol (a COFF symbol as llvm-nm prints it, i386 decoration
// included) names, described ("64-bit unsigned division", ...), or empty when it is none.
// MemoryHelper is set for memcpy, memset and memmove, which the module may define itself.
std::string DescribeCompilerHelper(const std::string &Symbol, bool *MemoryHelper = nullptr);

// Symbol rules over `llvm-nm -A` listings (one of undefined symbols, one of defined symbols,
// of the same objects and archives): no object may reference a compiler helper, except
// memcpy/memset/memmove when one of the objects defines it.
Violations CheckSymbolListings(const std::string &UndefinedListing,
                               const std::string &DefinedListing);

// Section rules over an `llvm-objdump -h` listing of objects and archives: no constructor or
// destructor section (.CRT$X*, .ctors, .dtors, .init_array, .fini_array), no TLS section, and no
// writable or uninitialised data (.data*, .bss*) of non-zero size. Each violation names the
// object and the section.
Violations CheckObjectSections(const std::string &Listing);

} // namespace kov::image

#endif
