// Image rules over PE32 headers, disassembly and object listings.
#include "host/image/ImageRules.h"

#include "host/support/HexText.h"

#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>

namespace kov::image {

using kov::support::Hex;

namespace {

bool StartsWith(const std::string &Text, const std::string &Prefix) {
  return Text.compare(0, Prefix.size(), Prefix) == 0;
}

std::string Trim(const std::string &Text) {
  size_t First = 0;
  size_t Last = Text.size();
  while (First < Last && std::isspace(static_cast<unsigned char>(Text[First]))) {
    ++First;
  }
  while (Last > First && std::isspace(static_cast<unsigned char>(Text[Last - 1]))) {
    --Last;
  }
  return Text.substr(First, Last - First);
}

std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> Result;
  std::istringstream In(Text);
  std::string Line;
  while (std::getline(In, Line)) {
    Result.push_back(Line);
  }
  return Result;
}

// The kind of constructor, TLS or import section a section name denotes, or empty.
std::string SpecialSectionKind(const std::string &Name) {
  if (StartsWith(Name, ".CRT")) {
    return "constructor/initialiser table";
  }
  if (StartsWith(Name, ".ctors") || StartsWith(Name, ".dtors") || StartsWith(Name, ".init_array") ||
      StartsWith(Name, ".fini_array")) {
    return "constructor/destructor table";
  }
  if (StartsWith(Name, ".tls")) {
    return "thread-local storage";
  }
  if (StartsWith(Name, ".idata")) {
    return "import data";
  }
  return std::string();
}

struct CompilerHelper {
  const char *Name; // undecorated
  const char *Meaning;
  bool Memory;
};

constexpr CompilerHelper HELPERS[] = {
    {"_alldiv", "64-bit signed division", false},
    {"_aulldiv", "64-bit unsigned division", false},
    {"_allrem", "64-bit signed remainder", false},
    {"_aullrem", "64-bit unsigned remainder", false},
    {"_alldvrm", "64-bit signed division with remainder", false},
    {"_aulldvrm", "64-bit unsigned division with remainder", false},
    {"_allmul", "64-bit multiplication", false},
    {"_allshl", "64-bit left shift", false},
    {"_allshr", "64-bit arithmetic right shift", false},
    {"_aullshr", "64-bit logical right shift", false},
    {"__divdi3", "64-bit signed division", false},
    {"__udivdi3", "64-bit unsigned division", false},
    {"__moddi3", "64-bit signed remainder", false},
    {"__umoddi3", "64-bit unsigned remainder", false},
    {"__udivmoddi4", "64-bit unsigned division with remainder", false},
    {"__muldi3", "64-bit multiplication", false},
    {"__ashldi3", "64-bit left shift", false},
    {"__ashrdi3", "64-bit arithmetic right shift", false},
    {"__lshrdi3", "64-bit logical right shift", false},
    {"_chkstk", "stack probe", false},
    {"__chkstk", "stack probe", false},
    {"_alloca_probe", "stack probe", false},
    {"_alloca_probe_8", "stack probe", false},
    {"_alloca_probe_16", "stack probe", false},
    {"__security_cookie", "security cookie", false},
    {"__security_check_cookie", "security cookie check", false},
    {"__security_init_cookie", "security cookie set-up", false},
    {"__GSHandlerCheck", "security cookie handler", false},
    {"__stack_chk_fail", "stack protector", false},
    {"__stack_chk_guard", "stack protector", false},
    {"_fltused", "floating point support", false},
    {"__fltused", "floating point support", false},
    {"memcpy", "memory copy inserted by the compiler", true},
    {"memset", "memory fill inserted by the compiler", true},
    {"memmove", "memory move inserted by the compiler", true},
};

// A listing line of `llvm-nm -A`: "archive:member: [value] T symbol" or "object: U symbol".
struct NmLine {
  std::string Object;
  char Type = 0;
  std::string Symbol;
};

bool ParseNmLine(const std::string &Line, NmLine &Parsed) {
  const size_t Colon = Line.rfind(": ");
  if (Colon == std::string::npos) {
    return false;
  }
  Parsed.Object = Line.substr(0, Colon);
  std::istringstream Rest(Line.substr(Colon + 2));
  std::vector<std::string> Fields;
  std::string Field;
  while (Rest >> Field) {
    Fields.push_back(Field);
  }
  if (Fields.size() < 2 || Fields[Fields.size() - 2].size() != 1) {
    return false;
  }
  Parsed.Type = Fields[Fields.size() - 2][0];
  Parsed.Symbol = Fields.back();
  return true;
}

} // namespace

namespace {

// The rules drivers and applications share; writable and uninitialised data only when
// AllowData.
void CheckCommonPeRules(const Pe32Image &Image, bool AllowData, Violations &Found) {
  struct DirectoryRule {
    uint32_t Index;
    const char *What;
  };
  const DirectoryRule Forbidden[] = {
      {IMAGE_DIRECTORY_ENTRY_IMPORT, "import table"},
      {IMAGE_DIRECTORY_ENTRY_IAT, "import address table"},
      {IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT, "delay-load import table"},
      {IMAGE_DIRECTORY_ENTRY_TLS, "TLS directory"},
      {IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG, "load configuration (security cookie)"},
  };
  for (const DirectoryRule &Rule : Forbidden) {
    const DataDirectory Entry = Image.Directory(Rule.Index);
    if (Entry.Size != 0 || Entry.Rva != 0) {
      Found.push_back(std::string("image has a ") + Rule.What + " at RVA " + Hex(Entry.Rva));
    }
  }
  if ((Image.Characteristics & 0x0001) != 0) {
    Found.push_back("base relocations are stripped (IMAGE_FILE_RELOCS_STRIPPED)");
  }
  bool EntryInCode = false;
  for (const SectionHeader &Section : Image.Sections) {
    const std::string Which = "section " + Section.Name;
    if (!AllowData && (Section.Characteristics & IMAGE_SCN_MEM_WRITE) != 0) {
      Found.push_back(Which + " is writable");
    }
    if (!AllowData && ((Section.Characteristics & IMAGE_SCN_CNT_UNINITIALIZED_DATA) != 0 ||
                       StartsWith(Section.Name, ".bss"))) {
      Found.push_back(Which + " holds uninitialised data");
    }
    const std::string Kind = SpecialSectionKind(Section.Name);
    if (!Kind.empty()) {
      Found.push_back(Which + " is a " + Kind + " section");
    }
    const uint32_t Extent =
        Section.VirtualSize > Section.SizeOfRawData ? Section.VirtualSize : Section.SizeOfRawData;
    if ((Section.Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0 &&
        Image.AddressOfEntryPoint >= Section.VirtualAddress &&
        Image.AddressOfEntryPoint - Section.VirtualAddress < Extent) {
      EntryInCode = true;
    }
  }
  if (!EntryInCode) {
    Found.push_back("entry point RVA " + Hex(Image.AddressOfEntryPoint) +
                    " is not in an executable section");
  }
}

} // namespace

Violations CheckPeRules(const Pe32Image &Image) {
  Violations Found;
  if (Image.Machine != IMAGE_FILE_MACHINE_I386) {
    Found.push_back("machine " + Hex(Image.Machine) + " is not i386 (0x14C)");
  }
  if (Image.Subsystem != IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) {
    Found.push_back("subsystem " + std::to_string(Image.Subsystem) +
                    " is not EFI boot service driver (11)");
  }
  if (Image.FileAlignment != Image.SectionAlignment) {
    Found.push_back("file alignment " + Hex(Image.FileAlignment) +
                    " differs from section alignment " + Hex(Image.SectionAlignment));
  }
  CheckCommonPeRules(Image, false, Found);
  return Found;
}

namespace {

// The machines and header forms of the later phases' images: i386 with a PE32 header or x86-64
// with a PE32+ one.
void CheckLaterPhaseMachine(const Pe32Image &Image, Violations &Found) {
  const bool Ia32 = Image.Machine == IMAGE_FILE_MACHINE_I386 && Image.Magic == PE32_OPTIONAL_MAGIC;
  const bool X64 =
      Image.Machine == IMAGE_FILE_MACHINE_X64 && Image.Magic == PE32_PLUS_OPTIONAL_MAGIC;
  if (!Ia32 && !X64) {
    Found.push_back("machine " + Hex(Image.Machine) + " with optional header magic " +
                    Hex(Image.Magic) + " is neither i386 PE32 (0x14C, 0x10B) nor x86-64 PE32+ " +
                    "(0x8664, 0x20B)");
  }
}

} // namespace

Violations CheckApplicationRules(const Pe32Image &Image) {
  Violations Found;
  CheckLaterPhaseMachine(Image, Found);
  if (Image.Subsystem != IMAGE_SUBSYSTEM_EFI_APPLICATION) {
    Found.push_back("subsystem " + std::to_string(Image.Subsystem) +
                    " is not EFI application (10)");
  }
  CheckCommonPeRules(Image, true, Found);
  return Found;
}

Violations CheckDxeDriverRules(const Pe32Image &Image) {
  Violations Found;
  CheckLaterPhaseMachine(Image, Found);
  if (Image.Subsystem != IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) {
    Found.push_back("subsystem " + std::to_string(Image.Subsystem) +
                    " is not EFI boot service driver (11)");
  }
  CheckCommonPeRules(Image, false, Found);
  return Found;
}

namespace {

// Splits an instruction line of the listing into its address and its text (comment removed).
// False for lines that are not instructions (headers, labels, blank lines).
bool SplitInstructionLine(const std::string &Line, std::string &Address, std::string &Text) {
  // "  401000:      \tmovl\t%eax, %ebx"; labels ("00401000 <.text>:") have no colon after the
  // address and are skipped.
  const size_t Colon = Line.find(':');
  if (Colon == std::string::npos) {
    return false;
  }
  Address = Trim(Line.substr(0, Colon));
  if (Address.empty() || Address.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  Text = Trim(Line.substr(Colon + 1));
  const size_t Comment = Text.find('#');
  if (Comment != std::string::npos) {
    Text = Trim(Text.substr(0, Comment));
  }
  return !Text.empty();
}

} // namespace

std::string ClassifyInstructionLine(const std::string &Line) {
  std::string Address;
  std::string Text;
  if (!SplitInstructionLine(Line, Address, Text)) {
    return std::string();
  }
  if (Text.find("<unknown>") != std::string::npos || Text.find("(bad)") != std::string::npos) {
    return "bytes that do not decode as an instruction";
  }
  std::istringstream Words(Text);
  std::string Mnemonic;
  Words >> Mnemonic;
  // Prefixes print as their own word ("lock", "rep", "data16").
  while (Mnemonic == "lock" || Mnemonic == "rep" || Mnemonic == "repe" || Mnemonic == "repne" ||
         Mnemonic == "repz" || Mnemonic == "repnz" || Mnemonic == "data16" ||
         Mnemonic == "addr16") {
    if (!(Words >> Mnemonic)) {
      return std::string();
    }
  }
  std::string Operands;
  std::getline(Words, Operands);
  const char *const Registers[][2] = {
      {"%st", "x87 register"},  {"%mm", "MMX register"},      {"%xmm", "SSE register"},
      {"%ymm", "AVX register"}, {"%zmm", "AVX-512 register"},
  };
  for (const auto &Register : Registers) {
    if (Operands.find(Register[0]) != std::string::npos) {
      return std::string(Register[1]) + " in \"" + Text + "\"";
    }
  }
  if (Mnemonic[0] == 'f' || Mnemonic == "wait") {
    return "x87 instruction \"" + Text + "\"";
  }
  const char *const MmxSse[] = {"emms",   "ldmxcsr",  "stmxcsr", "sfence", "lfence", "mfence",
                                "movnti", "prefetch", "maskmov", "movntq", "clflush"};
  for (const char *Name : MmxSse) {
    if (StartsWith(Mnemonic, Name)) {
      return "MMX/SSE instruction \"" + Text + "\"";
    }
  }
  return std::string();
}

Violations CheckDisassembly(const std::string &Listing, size_t *Instructions) {
  Violations Found;
  size_t Count = 0;
  for (const std::string &Line : Lines(Listing)) {
    std::string Address;
    std::string Text;
    if (!SplitInstructionLine(Line, Address, Text)) {
      continue;
    }
    ++Count;
    const std::string Reason = ClassifyInstructionLine(Line);
    if (!Reason.empty()) {
      Found.push_back("at 0x" + Address + ": " + Reason);
    }
  }
  if (Instructions != nullptr) {
    *Instructions = Count;
  }
  return Found;
}

bool ParseLinkMap(const std::string &Text, std::vector<LinkMapSection> &Sections,
                  std::vector<LinkMapPiece> &Pieces, std::string &Error) {
  Sections.clear();
  Pieces.clear();
  size_t Number = 0;
  for (const std::string &Line : Lines(Text)) {
    ++Number;
    // "000001e8 00000098     1         obj:(.text)": address, size, alignment, then the name,
    // indented by its level (output section, input section, symbol).
    std::istringstream Fields(Line);
    std::string Address;
    std::string Size;
    std::string Align;
    if (!(Fields >> Address >> Size >> Align) || Address.size() != 8 ||
        Address.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      if (Trim(Line).empty() || StartsWith(Trim(Line), "Address")) {
        continue;
      }
      Error = "link map line " + std::to_string(Number) + " is not an lld-link map entry";
      return false;
    }
    std::string Rest;
    std::getline(Fields, Rest);
    const std::string Name = Trim(Rest);
    const size_t Indent = Rest.find_first_not_of(' ');
    const uint32_t Rva = static_cast<uint32_t>(std::strtoul(Address.c_str(), nullptr, 16));
    const uint32_t Length = static_cast<uint32_t>(std::strtoul(Size.c_str(), nullptr, 16));
    if (Name.empty()) {
      Error = "link map line " + std::to_string(Number) + " names nothing";
      return false;
    }
    if (Indent <= 1) {
      Sections.push_back({Rva, Length, Name});
      continue;
    }
    if (Sections.empty()) {
      Error = "link map line " + std::to_string(Number) + " comes before any output section";
      return false;
    }
    const size_t Open = Name.rfind(":(");
    if (Open != std::string::npos && Name.back() == ')' && Indent <= 9) {
      LinkMapPiece Piece;
      Piece.Rva = Rva;
      Piece.Size = Length;
      Piece.OutputSection = Sections.back().Name;
      Piece.Object = Name.substr(0, Open);
      Piece.InputSection = Name.substr(Open + 2, Name.size() - Open - 3);
      Pieces.push_back(Piece);
      continue;
    }
    if (Pieces.empty() || Pieces.back().OutputSection != Sections.back().Name) {
      Error = "link map line " + std::to_string(Number) + ": symbol outside any input section";
      return false;
    }
    Pieces.back().Symbols.push_back(Name);
  }
  return true;
}

PieceKind ClassifyInputSection(const std::string &Name) {
  if (Name == ".text" || StartsWith(Name, ".text$")) {
    return PieceKind::Code;
  }
  if (Name == ".rdata" || StartsWith(Name, ".rdata$") || StartsWith(Name, ".rodata")) {
    return PieceKind::Constant;
  }
  return PieceKind::Other;
}

Violations CheckExecutableContents(const Pe32Image &Image, const Bytes &File,
                                   const std::vector<LinkMapSection> &Sections,
                                   const std::vector<LinkMapPiece> &Pieces,
                                   std::vector<CodeRange> &Code) {
  Violations Found;
  Code.clear();
  for (const SectionHeader &Section : Image.Sections) {
    const LinkMapSection *Mapped = nullptr;
    for (const LinkMapSection &Candidate : Sections) {
      if (Candidate.Name == Section.Name) {
        Mapped = &Candidate;
        break;
      }
    }
    if (Mapped == nullptr) {
      Found.push_back("the link map does not list section " + Section.Name +
                      ": the map is not of this link");
      continue;
    }
    if (Mapped->Rva != Section.VirtualAddress || Mapped->Size != Section.VirtualSize) {
      Found.push_back("the link map places section " + Section.Name + " at RVA " +
                      Hex(Mapped->Rva) + " with " + std::to_string(Mapped->Size) +
                      " bytes, the image at " + Hex(Section.VirtualAddress) + " with " +
                      std::to_string(Section.VirtualSize) + ": the map is not of this link");
      continue;
    }
    if ((Section.Characteristics & IMAGE_SCN_MEM_EXECUTE) == 0) {
      continue;
    }
    const uint32_t Start = Section.VirtualAddress;
    const uint32_t End = Start + Section.VirtualSize;
    // Each byte: 0 uncovered, 1 code, 2 anything else a piece holds (never decoded).
    std::vector<uint8_t> Kind(Section.VirtualSize, 0);
    for (const LinkMapPiece &Piece : Pieces) {
      if (Piece.OutputSection != Section.Name || Piece.Size == 0) {
        continue;
      }
      const std::string Which = "input section " + Piece.InputSection + " of " + Piece.Object +
                                " at RVA " + Hex(Piece.Rva);
      if (Piece.Rva < Start || Piece.Rva > End || Piece.Size > End - Piece.Rva) {
        Found.push_back(Which + " lies outside section " + Section.Name);
        continue;
      }
      const PieceKind What = ClassifyInputSection(Piece.InputSection);
      if (What == PieceKind::Other) {
        Found.push_back(Which +
                        " is neither code nor a read-only constant, in executable section " +
                        Section.Name);
      }
      for (uint32_t Rva = Piece.Rva; Rva < Piece.Rva + Piece.Size; ++Rva) {
        Kind[Rva - Start] = What == PieceKind::Code ? 1 : 2;
      }
    }
    const auto Stray = [&](uint32_t Offset) {
      const uint32_t FileOffset = Section.PointerToRawData + Offset;
      return Kind[Offset] == 0 && !(Offset < Section.SizeOfRawData && FileOffset < File.size() &&
                                    File[FileOffset] == 0xCC);
    };
    for (uint32_t Offset = 0; Offset < Section.VirtualSize; ++Offset) {
      if (!Stray(Offset)) {
        continue;
      }
      uint32_t Last = Offset;
      while (Last + 1 < Section.VirtualSize && Stray(Last + 1)) {
        ++Last;
      }
      Found.push_back(std::to_string(Last - Offset + 1) + " byte(s) at RVA " + Hex(Start + Offset) +
                      " of section " + Section.Name +
                      " belong to no input section of the link map and are not code filler");
      Offset = Last;
    }
    // Runs of code; filler between two code pieces belongs to the run.
    for (uint32_t Offset = 0; Offset < Section.VirtualSize;) {
      if (Kind[Offset] != 1) {
        ++Offset;
        continue;
      }
      uint32_t Last = Offset;
      for (uint32_t Next = Offset + 1; Next < Section.VirtualSize && Kind[Next] != 2; ++Next) {
        if (Kind[Next] == 1) {
          Last = Next;
        }
      }
      Code.push_back({Start + Offset, Last - Offset + 1});
      Offset = Last + 1;
    }
  }
  bool EntryInCode = false;
  for (const CodeRange &Range : Code) {
    EntryInCode = EntryInCode || (Image.AddressOfEntryPoint >= Range.Rva &&
                                  Image.AddressOfEntryPoint - Range.Rva < Range.Size);
  }
  if (!EntryInCode) {
    Found.push_back("entry point RVA " + Hex(Image.AddressOfEntryPoint) +
                    " lies in no code input section of the link map");
  }
  return Found;
}

std::string DescribeCompilerHelper(const std::string &Symbol, bool *MemoryHelper) {
  // i386 COFF decorates C names: "_name" (cdecl), "_name@N" (stdcall), "@name@N" (fastcall).
  std::string Undecorated = Symbol;
  if (StartsWith(Undecorated, "_") || StartsWith(Undecorated, "@")) {
    Undecorated = Undecorated.substr(1);
    const size_t At = Undecorated.rfind('@');
    if (At != std::string::npos && At + 1 < Undecorated.size() &&
        Undecorated.find_first_not_of("0123456789", At + 1) == std::string::npos) {
      Undecorated = Undecorated.substr(0, At);
    }
  }
  for (const CompilerHelper &Helper : HELPERS) {
    if (Undecorated == Helper.Name) {
      if (MemoryHelper != nullptr) {
        *MemoryHelper = Helper.Memory;
      }
      return Helper.Meaning;
    }
  }
  if (MemoryHelper != nullptr) {
    *MemoryHelper = false;
  }
  return std::string();
}

Violations CheckSymbolListings(const std::string &UndefinedListing,
                               const std::string &DefinedListing) {
  std::set<std::string> Defined;
  for (const std::string &Line : Lines(DefinedListing)) {
    NmLine Parsed;
    if (ParseNmLine(Line, Parsed) && Parsed.Type != 'U' && Parsed.Type != 'w' &&
        Parsed.Type != 'a') {
      Defined.insert(Parsed.Symbol);
    }
  }
  Violations Found;
  std::set<std::string> Reported;
  for (const std::string &Line : Lines(UndefinedListing)) {
    NmLine Parsed;
    if (!ParseNmLine(Line, Parsed) || (Parsed.Type != 'U' && Parsed.Type != 'w')) {
      continue;
    }
    bool Memory = false;
    const std::string Meaning = DescribeCompilerHelper(Parsed.Symbol, &Memory);
    if (Meaning.empty() || (Memory && Defined.count(Parsed.Symbol) != 0)) {
      continue;
    }
    const std::string Message =
        Parsed.Object + " calls compiler helper " + Parsed.Symbol + " (" + Meaning + ")";
    if (Reported.insert(Message).second) {
      Found.push_back(Message);
    }
  }
  return Found;
}

Violations CheckObjectSections(const std::string &Listing) {
  Violations Found;
  std::string Object;
  for (const std::string &Line : Lines(Listing)) {
    const size_t Format = Line.find(":\tfile format");
    if (Format != std::string::npos) {
      Object = Line.substr(0, Format);
      continue;
    }
    // "  1 .data         00000004 00000000 DATA"
    std::istringstream Fields(Line);
    std::string Index;
    std::string Name;
    std::string Size;
    if (!(Fields >> Index >> Name >> Size) ||
        Index.find_first_not_of("0123456789") != std::string::npos ||
        Size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      continue;
    }
    const unsigned long Bytes = std::strtoul(Size.c_str(), nullptr, 16);
    const std::string Which = Object + ": section " + Name;
    const std::string Kind = SpecialSectionKind(Name);
    if (!Kind.empty()) {
      Found.push_back(Which + " is a " + Kind + " section");
    } else if (Bytes != 0 && (StartsWith(Name, ".data") || StartsWith(Name, ".bss"))) {
      Found.push_back(Which + " holds " + std::to_string(Bytes) + " bytes of writable data");
    }
  }
  return Found;
}

} // namespace kov::image
