// Tests of the image rules: each rule is broken one at a time on an image that obeys them all,
// and the instruction and listing classifiers are run over tables of real llvm-objdump and
// llvm-nm output lines.
#include "host/image/ImageRules.h"
#include "tests/host/image/PeFixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace kov::image {
namespace {

Pe32Image GoodImage() {
  Pe32Image Image;
  std::string Error;
  EXPECT_TRUE(ParsePe32(test::PeFixture().Build(), Image, Error)) << Error;
  return Image;
}

bool Mentions(const Violations &Found, const std::string &Text) {
  for (const std::string &Violation : Found) {
    if (Violation.find(Text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(CheckPeRules, ImageObeyingEveryRule_HasNoViolation) {
  EXPECT_EQ(CheckPeRules(GoodImage()), Violations());
}

TEST(CheckPeRules, EachRuleBroken_GivesExactlyOneViolationNamingTheOffender) {
  struct CASE {
    const char *What;
    std::function<void(Pe32Image &)> Break;
    const char *Expected;
  };
  const auto Directory = [](uint32_t Index) {
    return [Index](Pe32Image &Image) {
      Image.DataDirectories[Index].Rva = 0x300;
      Image.DataDirectories[Index].Size = 0x28;
    };
  };
  const CASE Cases[] = {
      {"machine", [](Pe32Image &I) { I.Machine = 0x8664; }, "not i386"},
      {"subsystem", [](Pe32Image &I) { I.Subsystem = 10; }, "subsystem 10"},
      {"import table", Directory(IMAGE_DIRECTORY_ENTRY_IMPORT), "import table"},
      {"IAT", Directory(IMAGE_DIRECTORY_ENTRY_IAT), "import address table"},
      {"delay imports", Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT), "delay-load"},
      {"TLS", Directory(IMAGE_DIRECTORY_ENTRY_TLS), "TLS directory"},
      {"load config", Directory(IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG), "security cookie"},
      {"relocations stripped", [](Pe32Image &I) { I.Characteristics |= 1; }, "stripped"},
      {"alignment", [](Pe32Image &I) { I.FileAlignment = 0x200; }, "file alignment"},
      {"writable", [](Pe32Image &I) { I.Sections[1].Characteristics |= IMAGE_SCN_MEM_WRITE; },
       "section .rdata is writable"},
      {"bss flag",
       [](Pe32Image &I) { I.Sections[1].Characteristics |= IMAGE_SCN_CNT_UNINITIALIZED_DATA; },
       "section .rdata holds uninitialised data"},
      {".bss name", [](Pe32Image &I) { I.Sections[1].Name = ".bss"; }, "section .bss holds"},
      {".CRT", [](Pe32Image &I) { I.Sections[1].Name = ".CRT"; }, "section .CRT is a constructor"},
      {".ctors", [](Pe32Image &I) { I.Sections[1].Name = ".ctors"; }, "constructor"},
      {".init_array", [](Pe32Image &I) { I.Sections[1].Name = ".init_array"; }, "constructor"},
      {".tls", [](Pe32Image &I) { I.Sections[1].Name = ".tls"; }, "thread-local"},
      {".idata", [](Pe32Image &I) { I.Sections[1].Name = ".idata"; }, "import data"},
      {"entry outside code", [](Pe32Image &I) { I.AddressOfEntryPoint = 0x204; }, "entry point"},
  };
  for (const CASE &Case : Cases) {
    Pe32Image Image = GoodImage();
    Case.Break(Image);
    const Violations Found = CheckPeRules(Image);
    ASSERT_EQ(Found.size(), 1u) << Case.What;
    EXPECT_NE(Found[0].find(Case.Expected), std::string::npos) << Case.What << ": " << Found[0];
  }
}

TEST(CheckApplicationRules, EachChange_AllowedOrNamed) {
  struct CASE {
    const char *What;
    std::function<void(Pe32Image &)> Change;
    const char *Expected; // empty: allowed
  };
  const CASE Cases[] = {
      {"as it is", [](Pe32Image &) {}, ""},
      {"writable data", [](Pe32Image &I) { I.Sections[1].Characteristics |= IMAGE_SCN_MEM_WRITE; },
       ""},
      {".bss", [](Pe32Image &I) { I.Sections[1].Name = ".bss"; }, ""},
      {"alignments differ", [](Pe32Image &I) { I.FileAlignment = 0x200; }, ""},
      {"X64 PE32+",
       [](Pe32Image &I) {
         I.Machine = IMAGE_FILE_MACHINE_X64;
         I.Magic = PE32_PLUS_OPTIONAL_MAGIC;
       },
       ""},
      {"X64 with a PE32 header", [](Pe32Image &I) { I.Machine = IMAGE_FILE_MACHINE_X64; },
       "neither i386 PE32"},
      {"i386 with a PE32+ header", [](Pe32Image &I) { I.Magic = PE32_PLUS_OPTIONAL_MAGIC; },
       "neither i386 PE32"},
      {"a driver", [](Pe32Image &I) { I.Subsystem = 11; }, "subsystem 11 is not EFI application"},
      {"imports", [](Pe32Image &I) { I.DataDirectories[IMAGE_DIRECTORY_ENTRY_IMPORT].Rva = 0x300; },
       "import table"},
      {"a constructor section", [](Pe32Image &I) { I.Sections[1].Name = ".ctors"; }, "constructor"},
  };
  for (const CASE &Case : Cases) {
    Pe32Image Image = GoodImage();
    Image.Subsystem = IMAGE_SUBSYSTEM_EFI_APPLICATION;
    Case.Change(Image);
    const Violations Found = CheckApplicationRules(Image);
    if (std::string(Case.Expected).empty()) {
      EXPECT_EQ(Found, Violations()) << Case.What;
    } else {
      ASSERT_EQ(Found.size(), 1u) << Case.What;
      EXPECT_NE(Found[0].find(Case.Expected), std::string::npos) << Case.What << ": " << Found[0];
    }
  }
}

TEST(CheckDxeDriverRules, EachChange_AllowedOrNamed) {
  struct CASE {
    const char *What;
    std::function<void(Pe32Image &)> Change;
    const char *Expected; // empty: allowed
  };
  const CASE Cases[] = {
      {"as it is", [](Pe32Image &) {}, ""},
      {"alignments differ", [](Pe32Image &I) { I.FileAlignment = 0x200; }, ""},
      {"X64 PE32+",
       [](Pe32Image &I) {
         I.Machine = IMAGE_FILE_MACHINE_X64;
         I.Magic = PE32_PLUS_OPTIONAL_MAGIC;
       },
       ""},
      {"X64 with a PE32 header", [](Pe32Image &I) { I.Machine = IMAGE_FILE_MACHINE_X64; },
       "neither i386 PE32"},
      {"an application", [](Pe32Image &I) { I.Subsystem = IMAGE_SUBSYSTEM_EFI_APPLICATION; },
       "subsystem 10 is not EFI boot service driver (11)"},
      {"writable data", [](Pe32Image &I) { I.Sections[1].Characteristics |= IMAGE_SCN_MEM_WRITE; },
       "is writable"},
      {".bss", [](Pe32Image &I) { I.Sections[1].Name = ".bss"; }, "uninitialised data"},
      {"imports", [](Pe32Image &I) { I.DataDirectories[IMAGE_DIRECTORY_ENTRY_IMPORT].Rva = 0x300; },
       "import table"},
  };
  for (const CASE &Case : Cases) {
    Pe32Image Image = GoodImage();
    Case.Change(Image);
    const Violations Found = CheckDxeDriverRules(Image);
    if (std::string(Case.Expected).empty()) {
      EXPECT_EQ(Found, Violations()) << Case.What;
    } else {
      ASSERT_EQ(Found.size(), 1u) << Case.What;
      EXPECT_NE(Found[0].find(Case.Expected), std::string::npos) << Case.What << ": " << Found[0];
    }
  }
}

TEST(ClassifyInstructionLine, IntegerAndSystemInstructionsAndNonInstructionLines_AreAllowed) {
  const char *const Allowed[] = {
      "",
      "KovConfigDatabasePeim.efi:\tfile format coff-i386",
      "Disassembly of section .text:",
      "00400220 <.text>:",
      "  400220:      \tpushl\t%edi",
      "  400231:      \tcmpl\t$65536, %edx            # imm = 0x10000",
      "  400261:      \tcmovel\t%esi, %edi",
      "  40028d:      \tcalll\t0x400220 <.text>",
      "  4002bc:      \trdtsc",
      "  4002bf:      \tinl\t%dx, %eax",
      "  4002c6:      \tpause",
      "  4002c9:      \tcli",
      "  4002cb:      \tsti",
      "  4002cd:      \tpushfl",
      "  4002d0:      \tsidtl\t(%eax)",
      "  4002e0:      \trep\t\tmovsb\t(%esi), %es:(%edi)",
      "  4002e2:      \tlock\t\tcmpxchgl\t%ecx, (%edx)",
      "  4002e8:      \tint3",
      "  4002f0:      \tmovl\t%esp, %ebp # the comment may say %xmm0 or fld",
  };
  for (const char *Line : Allowed) {
    EXPECT_EQ(ClassifyInstructionLine(Line), "") << Line;
  }
}

TEST(ClassifyInstructionLine, X87MmxSseAndUndecodable_AreForbidden) {
  struct CASE {
    const char *Line;
    const char *Expected;
  };
  const CASE Cases[] = {
      {"  400235:      \tfildll\t8(%esp)", "x87 instruction"},
      {"  400239:      \tfstpl\t24(%esp)", "x87 instruction"},
      {"  400247:      \tfnstcw\t4(%esp)", "x87 instruction"},
      {"  400250:      \tfxch\t%st(1)", "x87 register"},
      {"  400252:      \twait", "x87 instruction"},
      {"  400260:      \temms", "MMX/SSE instruction"},
      {"  400262:      \tmovq\t%mm0, (%eax)", "MMX register"},
      {"  400266:      \tmovd\t%eax, %mm1", "MMX register"},
      {"  400229:      \tmovss\t8(%ebp), %xmm0", "SSE register"},
      {"  40022e:      \tpxor\t%xmm1, %xmm1", "SSE register"},
      {"  400270:      \tvmovaps\t%ymm0, (%eax)", "AVX register"},
      {"  400274:      \tldmxcsr\t(%esp)", "MMX/SSE instruction"},
      {"  400278:      \tsfence", "MMX/SSE instruction"},
      {"  40027b:      \tmfence", "MMX/SSE instruction"},
      {"  40027e:      \tmovnti\t%eax, (%ecx)", "MMX/SSE instruction"},
      {"  400281:      \tprefetchnta\t(%eax)", "MMX/SSE instruction"},
      {"  400284:      \t<unknown>", "do not decode"},
      {"  400288:      \tlock\t\tfaddl\t(%eax)", "x87 instruction"},
  };
  for (const CASE &Case : Cases) {
    const std::string Reason = ClassifyInstructionLine(Case.Line);
    EXPECT_NE(Reason.find(Case.Expected), std::string::npos) << Case.Line << " -> " << Reason;
  }
}

TEST(CheckDisassembly, Listing_CountsInstructionsAndNamesEachOffenderByAddress) {
  const std::string Listing = "x.efi:\tfile format coff-i386\n\n"
                              "Disassembly of section .text:\n\n"
                              "00400220 <.text>:\n"
                              "  400220:      \tpushl\t%edi\n"
                              "  400221:      \tfldz\n"
                              "  400223:      \tretl\n"
                              "  400224:      \tmovaps\t%xmm0, %xmm1\n";
  size_t Instructions = 0;
  const Violations Found = CheckDisassembly(Listing, &Instructions);
  EXPECT_EQ(Instructions, 4u);
  ASSERT_EQ(Found.size(), 2u);
  EXPECT_NE(Found[0].find("0x400221"), std::string::npos) << Found[0];
  EXPECT_NE(Found[0].find("fldz"), std::string::npos) << Found[0];
  EXPECT_NE(Found[1].find("0x400224"), std::string::npos) << Found[1];
}

TEST(DescribeCompilerHelper, DecoratedAndUndecoratedNames_AreRecognised) {
  struct CASE {
    const char *Symbol;
    bool Helper;
    bool Memory;
  };
  const CASE Cases[] = {
      {"__aulldiv", true, false},
      {"__alldiv", true, false},
      {"__allrem", true, false},
      {"__aullrem", true, false},
      {"__alldvrm", true, false},
      {"__aulldvrm", true, false},
      {"__allmul", true, false},
      {"__allshl", true, false},
      {"__aullshr", true, false},
      {"___udivdi3", true, false},
      {"__chkstk", true, false},
      {"___chkstk", true, false},
      {"__alloca_probe", true, false},
      {"___security_cookie", true, false},
      {"@__security_check_cookie@4", true, false},
      {"__chkstk@0", true, false},
      {"__fltused", true, false},
      {"_memcpy", true, true},
      {"_memset", true, true},
      {"_memmove", true, true},
      {"_CopyBytes", false, false},
      {"?DivRem64@@YA_K_K0PA_K@Z", false, false},
  };
  for (const CASE &Case : Cases) {
    bool Memory = !Case.Memory;
    EXPECT_EQ(!DescribeCompilerHelper(Case.Symbol, &Memory).empty(), Case.Helper) << Case.Symbol;
    if (Case.Helper) {
      EXPECT_EQ(Memory, Case.Memory) << Case.Symbol;
    }
  }
}

TEST(CheckSymbolListings, HelperReferences_AreReportedOncePerObjectUnlessTheModuleDefinesThem) {
  const std::string Undefined =
      "libkov_perf.a:PerfLog.cpp.obj:          U __aulldiv\n"
      "libkov_perf.a:PerfLog.cpp.obj:          U __aulldiv\n"
      "libkov_perf.a:PerfLog.cpp.obj:          U _memcpy\n"
      "libkov_database.a:DataItem.cpp.obj:          U _memset\n"
      "libkov_database.a:DataItem.cpp.obj:          U ?CopyBytes@@YAPAXPAXPBXI@Z\n";
  const std::string DefinedNone = "libkov_foundation.a:MemoryPrimitives.cpp.obj: 00000000 T "
                                  "?CopyBytes@@YAPAXPAXPBXI@Z\n";
  Violations Found = CheckSymbolListings(Undefined, DefinedNone);
  ASSERT_EQ(Found.size(), 3u);
  EXPECT_TRUE(Mentions(Found, "libkov_perf.a:PerfLog.cpp.obj calls compiler helper __aulldiv"));
  EXPECT_TRUE(Mentions(Found, "_memcpy"));
  EXPECT_TRUE(Mentions(Found, "DataItem.cpp.obj calls compiler helper _memset"));
  const std::string DefinesMemcpy =
      DefinedNone + "libkov_foundation.a:MemoryPrimitives.cpp.obj: 00000040 T _memcpy\n";
  Found = CheckSymbolListings(Undefined, DefinesMemcpy);
  EXPECT_EQ(Found.size(), 2u);
  EXPECT_FALSE(Mentions(Found, "_memcpy"));
  // Defining a 64-bit helper does not make calling it acceptable.
  Found = CheckSymbolListings(Undefined, DefinedNone + "x.obj: 00000000 T __aulldiv\n");
  EXPECT_TRUE(Mentions(Found, "__aulldiv"));
}

TEST(CheckObjectSections, Listing_ReportsConstructorTlsAndNonEmptyWritableSectionsByObject) {
  const std::string Listing = "libkov_perf.a(PerfLog.cpp.obj):\tfile format coff-i386\n"
                              "\n"
                              "Sections:\n"
                              "Idx Name          Size     VMA      Type\n"
                              "  0 .text         000002b1 00000000 TEXT\n"
                              "  1 .data         00000000 00000000 DATA\n"
                              "  2 .bss          00000000 00000000 BSS\n"
                              "  3 .rdata        00000010 00000000 DATA\n"
                              "\n"
                              "libkov_database.a(DataItem.cpp.obj):\tfile format coff-i386\n"
                              "\n"
                              "Sections:\n"
                              "Idx Name          Size     VMA      Type\n"
                              "  0 .text         00000038 00000000 TEXT\n"
                              "  1 .data         00000004 00000000 DATA\n"
                              "  2 .bss          00000008 00000000 BSS\n"
                              "  3 .CRT$XCU      00000004 00000000 DATA\n"
                              "  4 .tls$         00000004 00000000 DATA\n";
  const Violations Found = CheckObjectSections(Listing);
  ASSERT_EQ(Found.size(), 4u);
  EXPECT_TRUE(Mentions(Found, "libkov_database.a(DataItem.cpp.obj): section .data holds 4 bytes"));
  EXPECT_TRUE(Mentions(Found, "section .bss holds 8 bytes"));
  EXPECT_TRUE(Mentions(Found, "section .CRT$XCU is a constructor"));
  EXPECT_TRUE(Mentions(Found, "section .tls$ is a thread-local"));
  EXPECT_FALSE(Mentions(Found, "PerfLog"));
}

// ---- executable sections holding constants, told apart by the link map --------------------

// An lld-link /lldmap listing as the firmware link writes it (constants merged into .text).
constexpr const char *LINK_MAP =
    "Address  Size     Align Out     In      Symbol\n"
    "00000100 00000030  4096 .text\n"
    "00000100 00000000     4         m.lto.obj:(.text)\n"
    "00000100 00000018     1         m.lto.obj:(.text)\n"
    "00000100 00000000     0                 _Entry\n"
    "0000011c 00000008     1         m.lto.obj:(.text)\n"
    "0000011c 00000000     0                 int __cdecl Helper(int)\n"
    "00000124 0000000c     4         m.lto.obj:(.rdata)\n"
    "00000124 00000000     0                 struct EFI_GUID const SOME_GUID\n"
    "00000130 00000008  4096 .reloc\n"
    "00000130 00000008     4         <internal>:(.reloc)\n";

struct MAPPED_IMAGE {
  Pe32Image Image;
  Bytes File;
  std::vector<LinkMapSection> Sections;
  std::vector<LinkMapPiece> Pieces;
};

// The image LINK_MAP describes: code at 0x100 (0x18 bytes), four filler bytes, code at 0x11C,
// then 12 bytes of constants that would decode as garbage.
MAPPED_IMAGE MappedImage() {
  MAPPED_IMAGE Mapped;
  Mapped.File.assign(0x138, 0);
  for (uint32_t Rva = 0x100; Rva < 0x124; ++Rva) {
    Mapped.File[Rva] = 0x90;
  }
  for (uint32_t Rva = 0x118; Rva < 0x11C; ++Rva) {
    Mapped.File[Rva] = 0xCC;
  }
  for (uint32_t Rva = 0x124; Rva < 0x130; ++Rva) {
    Mapped.File[Rva] = 0xDB;
  }
  SectionHeader Text;
  Text.Name = ".text";
  Text.VirtualAddress = Text.PointerToRawData = 0x100;
  Text.VirtualSize = Text.SizeOfRawData = 0x30;
  Text.Characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ;
  SectionHeader Reloc;
  Reloc.Name = ".reloc";
  Reloc.VirtualAddress = Reloc.PointerToRawData = 0x130;
  Reloc.VirtualSize = Reloc.SizeOfRawData = 8;
  Reloc.Characteristics = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ;
  Mapped.Image.Sections = {Text, Reloc};
  Mapped.Image.AddressOfEntryPoint = 0x100;
  std::string Error;
  EXPECT_TRUE(ParseLinkMap(LINK_MAP, Mapped.Sections, Mapped.Pieces, Error)) << Error;
  return Mapped;
}

TEST(ParseLinkMap, LldMap_GivesSectionsPiecesAndTheirSymbols) {
  std::vector<LinkMapSection> Sections;
  std::vector<LinkMapPiece> Pieces;
  std::string Error;
  ASSERT_TRUE(ParseLinkMap(LINK_MAP, Sections, Pieces, Error)) << Error;
  ASSERT_EQ(Sections.size(), 2u);
  EXPECT_EQ(Sections[0].Name, ".text");
  EXPECT_EQ(Sections[0].Rva, 0x100u);
  EXPECT_EQ(Sections[0].Size, 0x30u);
  EXPECT_EQ(Sections[1].Name, ".reloc");
  ASSERT_EQ(Pieces.size(), 5u);
  EXPECT_EQ(Pieces[3].Rva, 0x124u);
  EXPECT_EQ(Pieces[3].Size, 0xCu);
  EXPECT_EQ(Pieces[3].OutputSection, ".text");
  EXPECT_EQ(Pieces[3].InputSection, ".rdata");
  EXPECT_EQ(Pieces[3].Object, "m.lto.obj");
  EXPECT_EQ(Pieces[3].Symbols, std::vector<std::string>{"struct EFI_GUID const SOME_GUID"});
  EXPECT_EQ(Pieces[2].Symbols, std::vector<std::string>{"int __cdecl Helper(int)"});
  EXPECT_EQ(Pieces[4].OutputSection, ".reloc");

  const char *const Bad[] = {
      "00000100 00000030  4096 .text\nnot a map line\n",
      "00000100 00000018     1         m.lto.obj:(.text)\n",
      "00000100 00000030  4096 .text\n00000100 00000000     0                 _Entry\n",
  };
  for (const char *Text : Bad) {
    EXPECT_FALSE(ParseLinkMap(Text, Sections, Pieces, Error)) << Text;
    EXPECT_FALSE(Error.empty());
  }
}

TEST(ClassifyInputSection, Names_GiveCodeConstantOrOther) {
  EXPECT_EQ(ClassifyInputSection(".text"), PieceKind::Code);
  EXPECT_EQ(ClassifyInputSection(".text$mn"), PieceKind::Code);
  EXPECT_EQ(ClassifyInputSection(".rdata"), PieceKind::Constant);
  EXPECT_EQ(ClassifyInputSection(".rdata$r"), PieceKind::Constant);
  for (const char *Other : {".data", ".bss", ".CRT$XCU", ".tls$", ".textbss", ".reloc", ""}) {
    EXPECT_EQ(ClassifyInputSection(Other), PieceKind::Other) << Other;
  }
}

TEST(CheckExecutableContents, CodeAndConstantsAsMapped_GiveTheCodeRunsOnly) {
  const MAPPED_IMAGE Mapped = MappedImage();
  std::vector<CodeRange> Code;
  EXPECT_EQ(
      CheckExecutableContents(Mapped.Image, Mapped.File, Mapped.Sections, Mapped.Pieces, Code),
      Violations());
  // The filler between the two code pieces joins them; the constants are left out.
  ASSERT_EQ(Code.size(), 1u);
  EXPECT_EQ(Code[0].Rva, 0x100u);
  EXPECT_EQ(Code[0].Size, 0x24u);
}

TEST(CheckExecutableContents, EachRuleBroken_IsReportedNamingTheOffender) {
  struct CASE {
    const char *What;
    std::function<void(MAPPED_IMAGE &)> Break;
    const char *Expected;
  };
  const CASE Cases[] = {
      {"writable data merged into code",
       [](MAPPED_IMAGE &M) { M.Pieces[3].InputSection = ".data"; },
       "input section .data of m.lto.obj at RVA 0x124 is neither code nor a read-only constant"},
      {"constructor table merged into code",
       [](MAPPED_IMAGE &M) { M.Pieces[3].InputSection = ".CRT$XCU"; }, ".CRT$XCU"},
      {"filler that is not int3", [](MAPPED_IMAGE &M) { M.File[0x119] = 0x90; },
       "1 byte(s) at RVA 0x119 of section .text belong to no input section"},
      {"a piece the map does not list",
       [](MAPPED_IMAGE &M) { M.Pieces.erase(M.Pieces.begin() + 3); }, "12 byte(s) at RVA 0x124"},
      {"entry point in the constants", [](MAPPED_IMAGE &M) { M.Image.AddressOfEntryPoint = 0x128; },
       "entry point RVA 0x128 lies in no code"},
      {"entry point in the relocations",
       [](MAPPED_IMAGE &M) { M.Image.AddressOfEntryPoint = 0x131; }, "entry point RVA 0x131"},
      {"a map of another link", [](MAPPED_IMAGE &M) { M.Sections[0].Size = 0x34; },
       "the map is not of this link"},
      {"a section the map lacks", [](MAPPED_IMAGE &M) { M.Sections.pop_back(); },
       "does not list section .reloc"},
      {"a piece past its section", [](MAPPED_IMAGE &M) { M.Pieces[3].Size = 0x10; },
       "lies outside section .text"},
  };
  for (const CASE &Case : Cases) {
    MAPPED_IMAGE Mapped = MappedImage();
    Case.Break(Mapped);
    std::vector<CodeRange> Code;
    const Violations Found =
        CheckExecutableContents(Mapped.Image, Mapped.File, Mapped.Sections, Mapped.Pieces, Code);
    EXPECT_TRUE(Mentions(Found, Case.Expected))
        << Case.What << ": " << ::testing::PrintToString(Found);
  }
}

} // namespace
} // namespace kov::image
