// The rules a firmware image of the module must obey, as checks over a parsed PE32 image,
// over the disassembly of its code, and over the symbol and section listings of the objects it
// is linked from. Each check returns the list of violations, each naming its offender; an empty
// list means the rule holds. The text inputs are the output of llvm-objdump and llvm-nm.
#ifndef KOV_TOOLS_IMAGE_RULES_H
#define KOV_TOOLS_IMAGE_RULES_H

#include "tools/ImageFormats.h"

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

// The reason an instruction line of `llvm-objdump -d --no-show-raw-insn` (AT&T syntax) is
// forbidden: it is an x87, MMX or SSE instruction, or names an x87/MMX/SSE/AVX register, or could
// not be decoded. Empty for an allowed instruction and for lines that are not instructions.
std::string ClassifyInstructionLine(const std::string &Line);

// Applies ClassifyInstructionLine to a whole disassembly listing; each violation names the
// address and the instruction. Instructions, when given, receives the number of instruction
// lines seen.
Violations CheckDisassembly(const std::string &Listing, size_t *Instructions = nullptr);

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
