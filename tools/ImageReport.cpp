// kov-imagereport: prints the size figures of the firmware image: the files of the chain, each
// section, and the largest contributors to the code and constants (from the linker map).
#include "host/image/ImageFormats.h"
#include "host/image/ImageRules.h"
#include "host/support/Subprocess.h"
#include "host/support/ToolSupport.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

using namespace kov::image;
using namespace kov::support;

// Prints sizes taken from a module's PE32 and TE files and, given a linker map, works out how many
// bytes each symbol takes and adds them up by object. One list of LinkedSymbol passes through main
// and is refined step by step: ParseMap gives positions, the distance to the next symbol gives a
// first size, the lld map may replace that size and add the kind, and the archive listing may
// replace the object. The distances need the list sorted by address, so the sort by size comes
// last. Optional inputs that cannot be read are remembered in Unread until Finish chooses the exit
// status.
static const char USAGE[] =
    "usage: kov-imagereport --dir DIR [--module NAME] [--map FILE [--lldmap FILE]\n"
    "                       [--archives LIST] [--nm PATH]] [--goal BYTES] [--top N | --all]\n"
    "                       [--skip-missing]\n"
    "Prints the sizes of DIR/NAME.efi, .te and .ffs (NAME: default KovConfigDatabasePeim; .ffs\n"
    "only when it exists) and, for the database, DIR/KovConfigDatabase.fv,\n"
    "of each section of the TE image, and of the TE overhead; compares the TE image with the size\n"
    "goal (default 3200 bytes); with the lld-link map FILE, lists the objects and the functions\n"
    "or constants that contribute most (top N, default 8; --all lists every one). With the lld\n"
    "map (/lldmap) of the same link, each size is the exact size of its input section and each\n"
    "entry says whether it is code or a constant; without it, sizes are the distances between\n"
    "symbols (padding included).\n"
    "LIST names the archives the image was linked from, one per line: their symbol tables (read\n"
    "with llvm-nm) attribute each symbol to its source unit when the link was optimised as one.\n"
    "The exit status is 0 when the files can be read and the TE image is within its goal, 1\n"
    "when it is over the goal (every figure is printed first), 2 on bad usage or when a file\n"
    "cannot be read (a map, lld map or archive list that cannot be read: after every other\n"
    "figure, whatever the goal says); with --skip-missing, a missing image gives status 77\n"
    "(skipped).\n";

namespace {

// ParseMap fills the position, the names and Address; Size stays 0 and Kind empty until main works
// them out. An empty Kind later means that no lld map piece starts at the symbol, and the section
// name is shown in its place.
struct LinkedSymbol {
  uint32_t Section;
  uint32_t Offset;
  std::string Name;
  std::string Object;
  uint32_t Size = 0;
  uint64_t Address = 0;   // as the map gives it: RVA + preferred base
  std::string Kind;       // "code" or "constant", from the lld map
};

// A readable name for a decorated COFF symbol.
std::string ReadableName(const std::string &Symbol) {
  // String literals must be caught before the general '?' case, which would cut their decorated
  // name to something meaningless.
  if (Symbol.compare(0, 4, "??_C") == 0) {
    return "(string literal)";
  }
  if (!Symbol.empty() && Symbol[0] == '?') {
    // Keeps what lies between the leading '?' and the first '@': in "?Add@@YAXXZ" the '@' is at
    // index 4, so three characters, "Add", remain. Without an '@' the rest of the symbol is kept.
    const size_t End = Symbol.find('@');
    return Symbol.substr(1, End == std::string::npos ? std::string::npos : End - 1);
  }
  if (!Symbol.empty() && Symbol[0] == '_') {
    return Symbol.substr(1);
  }
  return Symbol;
}

// The object name without the archive path: "path/libkov_perf.a(PerfLog.cpp.o)" or
// "libkov_perf.a:PerfLog.cpp.o" become "PerfLog.cpp.o".
std::string ShortObject(const std::string &Object) {
  // The colon form is reduced first, then the parenthesised member, then any directory. A name
  // already short passes through unchanged, so applying this again to an owner from SymbolOwners
  // does no harm.
  std::string Name = Object;
  const size_t Colon = Name.rfind(':');
  if (Colon != std::string::npos) {
    Name = Name.substr(Colon + 1);
  }
  const size_t Paren = Name.find('(');
  if (Paren != std::string::npos && Name.back() == ')') {
    Name = Name.substr(Paren + 1, Name.size() - Paren - 2);
  }
  const size_t Slash = Name.rfind('/');
  return Slash == std::string::npos ? Name : Name.substr(Slash + 1);
}

// Parses the section table and the symbols of an lld-link /map file.
void ParseMap(const std::string &Text,
              std::map<uint32_t, std::pair<std::string, uint32_t>> &Sections,
              std::vector<LinkedSymbol> &Symbols) {
  std::istringstream In(Text);
  std::string Line;
  while (std::getline(In, Line)) {
    std::istringstream Fields(Line);
    std::string Where;
    // A useful row starts with exactly 13 characters, four hex digits, a colon and eight hex
    // digits, as in "0001:000004dc". Titles, blank lines and other text fail this test or the
    // number parsing below and are skipped.
    if (!(Fields >> Where) || Where.size() != 13 || Where[4] != ':') {
      continue;
    }
    uint32_t Section = 0;
    uint32_t Offset = 0;
    if (!ParseU32("0x" + Where.substr(0, 4), Section) ||
        !ParseU32("0x" + Where.substr(5), Offset)) {
      continue;
    }
    std::string Second;
    std::string Third;
    std::string Fourth;
    Fields >> Second >> Third;
    // A section row is told from a symbol row by a third field starting with '.' and a second
    // field ending in 'H'. The 'H' is cut off before parsing, so "0000121bH" gives a length of
    // 0x121b, or 4635 bytes.
    if (!Third.empty() && Third[0] == '.' && Second.back() == 'H') {
      // " 0001:00000000 0000121bH .text   CODE"
      uint32_t Length = 0;
      if (ParseU32("0x" + Second.substr(0, Second.size() - 1), Length)) {
        Sections[Section] = {Third, Length};
      }
      continue;
    }
    // A symbol row needs all four fields; one without an object is dropped, so its bytes fall to
    // the symbol before it when sizes are taken as distances.
    if (Second.empty() || !(Fields >> Fourth)) {
      continue;
    }
    // " 0001:000004dc  Name  Rva+Base  Object" (the object may be missing for linker symbols)
    LinkedSymbol Symbol;
    Symbol.Section = Section;
    Symbol.Offset = Offset;
    Symbol.Name = Second;
    Symbol.Object = Fourth;
    Symbol.Address = std::strtoull(Third.c_str(), nullptr, 16);
    Symbols.push_back(Symbol);
  }
}

// Maps each symbol defined in the archives listed in ListPath to its object (source unit).
// False, with Error, when the list cannot be read; a list that llvm-nm cannot read gives no
// owners (the objects of the map stay).
bool SymbolOwners(const std::string &ListPath, const std::string &Nm,
                  std::map<std::string, std::string> &Owners, std::string &Error) {
  Bytes List;
  if (!ReadFileBytes(ListPath, List, Error)) {
    return false;
  }
  std::istringstream Paths(std::string(List.begin(), List.end()));
  std::string Path;
  std::vector<std::string> Command = {Nm, "-A", "--defined-only"};
  bool Any = false;
  while (std::getline(Paths, Path)) {
    if (!Path.empty()) {
      Command.push_back(Path);
      Any = true;
    }
  }
  // Without any path, nm would be run with no input and fall back to its default file, so an empty
  // list ends here with no owners.
  if (!Any) {
    return true;
  }
  // A failing nm is tolerated below, so its messages are discarded to keep them from looking like
  // errors of the report.
  ProgramOptions Quiet;
  Quiet.Errors = StandardError::Discarded;
  const ProgramRun Listing = RunProgram(Command, Quiet);
  if (Listing.Status != 0) {
    return true;
  }
  std::istringstream Lines(Listing.Output);
  std::string Line;
  while (std::getline(Lines, Line)) {
    // The text before the last ": " names the archive and member, and the text after the last
    // space is the symbol. "libkov_perf.a:PerfLog.cpp.o: 00000000 T _Add" maps "_Add" to
    // "PerfLog.cpp.o". The symbol stays decorated because main looks it up by the name in the map.
    // If several members define it, the last line wins.
    const size_t Colon = Line.rfind(": ");
    const size_t Space = Line.rfind(' ');
    if (Colon != std::string::npos && Space != std::string::npos && Space > Colon) {
      Owners[Line.substr(Space + 1)] = ShortObject(Line.substr(0, Colon));
    }
  }
  return true;
}

// Reads the whole file to learn its size and gives -1 when that fails, so main also uses it to
// test whether a file is there. An empty file gives 0 and counts as present.
long FileSize(const std::string &Path) {
  Bytes Data;
  std::string Error;
  return ReadFileBytes(Path, Data, Error) ? static_cast<long>(Data.size()) : -1;
}

} // namespace

int main(int Argc, char **Argv) {
  ToolArgs Args("kov-imagereport", USAGE, Argc, Argv);
  if (Args.HelpRequested()) {
    return 0;
  }
  std::string Dir;
  std::string MapPath;
  std::string Text;
  uint32_t Goal = 3200;
  uint32_t Top = 8;
  const bool HaveDir = Args.TakeValue("--dir", Dir);
  const bool SkipMissing = Args.TakeFlag("--skip-missing");
  std::string ArchiveList;
  std::string Nm = "llvm-nm";
  std::string Module = "KovConfigDatabasePeim";
  Args.TakeValue("--module", Module);
  std::string LldMapPath;
  const bool All = Args.TakeFlag("--all");
  Args.TakeValue("--map", MapPath);
  Args.TakeValue("--lldmap", LldMapPath);
  Args.TakeValue("--archives", ArchiveList);
  Args.TakeValue("--nm", Nm);
  // Goal and Top keep their defaults when the option is absent; Text is only a scratch buffer that
  // both options share.
  if (Args.TakeValue("--goal", Text) && !ParseU32(Text, Goal)) {
    return Args.UsageError("--goal \"" + Text + "\" is not a number");
  }
  if (Args.TakeValue("--top", Text) && !ParseU32(Text, Top)) {
    return Args.UsageError("--top \"" + Text + "\" is not a number");
  }
  std::vector<std::string> Rest;
  if (!Args.Positionals(Rest) || Args.HasUsageError()) {
    return Args.PendingUsage();
  }
  if (!HaveDir || !Rest.empty()) {
    return Args.UsageError("expected --dir DIR");
  }
  const std::string Pe = Dir + "/" + Module + ".efi";
  const std::string TePath = Dir + "/" + Module + ".te";
  const std::string Ffs = Dir + "/" + Module + ".ffs";
  // Only the default module has a volume; for others the empty path switches its line off.
  const std::string FvPath =
      Module == "KovConfigDatabasePeim" ? Dir + "/KovConfigDatabase.fv" : std::string();
  Bytes PeData;
  Bytes TeData;
  std::string Error;
  // This test must come before the files are read, because a missing file would otherwise end in
  // Args.Fail instead of status 77. One of the two missing is enough to skip.
  if (SkipMissing && (FileSize(Pe) < 0 || FileSize(TePath) < 0)) {
    std::printf("SKIP: %s has no firmware image: build it first (make firmware)\n", Dir.c_str());
    return 77;
  }
  Pe32Image Image;
  TeImage Te;
  if (!ReadFileBytes(Pe, PeData, Error) || !ParsePe32(PeData, Image, Error) ||
      !ReadFileBytes(TePath, TeData, Error) || !ParseTe(TeData, Te, Error)) {
    return Args.Fail(Error);
  }
  std::printf("Firmware image figures (%s)\n", Dir.c_str());
  std::printf("  %-28s %6ld bytes\n", (Module + ".efi").c_str(), FileSize(Pe));
  // The size is deterministic: a TE image over its goal fails, after every figure is printed.
  // A file named on the command line that cannot be read fails as bad input instead, also
  // after every figure that could be taken, so the two failures keep their own statuses.
  const int Status = TeData.size() <= Goal ? 0 : EXIT_CHECK_FAILED;
  std::string Unread;
  // Captures by reference, so it sees what later steps store in Unread. When the image is over its
  // goal and an input was unreadable, the FAIL line is still printed but the status of Args.Fail
  // wins.
  const auto Finish = [&]() {
    if (Status != 0) {
      std::printf("FAIL: %s.te is %zu bytes, over its goal of %u\n", Module.c_str(), TeData.size(),
                  Goal);
    }
    if (!Unread.empty()) {
      return Args.Fail(Unread);
    }
    return Status;
  };
  // The subtraction is done in signed longs because an image over its goal would wrap in unsigned
  // arithmetic. With a goal of 3200, 3100 bytes print "within by 100" and 3300 print "OVER by
  // 100".
  std::printf("  %-28s %6zu bytes  (goal %u: %s by %ld)\n", (Module + ".te").c_str(), TeData.size(),
              Goal, Status == 0 ? "within" : "OVER",
              std::labs(static_cast<long>(Goal) - static_cast<long>(TeData.size())));
  if (FileSize(Ffs) >= 0) {
    std::printf("  %-28s %6ld bytes\n", (Module + ".ffs").c_str(), FileSize(Ffs));
  }
  if (!FvPath.empty()) {
    std::printf("  %-28s %6ld bytes\n", "KovConfigDatabase.fv", FileSize(FvPath));
  }
  std::printf("TE sections (virtual size / bytes in the TE image):\n");
  uint32_t SectionBytes = 0;
  for (const SectionHeader &Section : Te.Sections) {
    std::printf("  %-8s %6u / %6u\n", Section.Name.c_str(), Section.VirtualSize,
                Section.SizeOfRawData);
    SectionBytes += Section.SizeOfRawData;
  }
  if (Te.Sections.size() < Image.Sections.size()) {
    std::printf("  (the PE32's %zu sections: its .reloc is folded into the section before it)\n",
                Image.Sections.size());
  }
  // The gap is the padding between the section table and the first section's data. With three
  // sections the table ends at 40 + 120 = 160; a first RVA of 576 and a StrippedSize of 448 give
  // offset 576 - 448 + 40 = 168, so the gap is 8. With no sections both values are equal and the
  // gap is 0.
  const uint32_t TableEnd = TE_HEADER_SIZE + 40u * Te.NumberOfSections;
  const uint32_t FirstData =
      Te.Sections.empty() ? TableEnd : Te.RvaToOffset(Te.Sections.front().VirtualAddress);
  std::printf("TE overhead: header 40, section table %u, gap before the first section %u\n",
              40u * Te.NumberOfSections, FirstData > TableEnd ? FirstData - TableEnd : 0u);
  std::printf("  (sections hold %u of the %zu TE bytes; StrippedSize %u)\n", SectionBytes,
              TeData.size(), Te.StrippedSize);
  if (MapPath.empty()) {
    return Finish();
  }
  Bytes MapData;
  // The figures printed so far do not depend on the map, so a failure here is stored for Finish
  // and not returned at once.
  if (!ReadFileBytes(MapPath, MapData, Error)) {
    std::printf("(no linker map at %s: contributors not listed)\n", MapPath.c_str());
    Unread = "linker map: " + Error;
    return Finish();
  }
  std::map<uint32_t, std::pair<std::string, uint32_t>> MapSections;
  std::vector<LinkedSymbol> Symbols;
  ParseMap(std::string(MapData.begin(), MapData.end()), MapSections, Symbols);
  // The size loop below takes each symbol's end from its neighbour, which is right only if the
  // symbols of a section stand together in rising offset order.
  std::sort(Symbols.begin(), Symbols.end(), [](const LinkedSymbol &A, const LinkedSymbol &B) {
    return A.Section != B.Section ? A.Section < B.Section : A.Offset < B.Offset;
  });
  // A symbol at 0x4dc followed by one at 0x510 gets 0x34, or 52 bytes; the last in a section runs
  // to the section's length. Of several symbols at one offset only the last gets the bytes, so
  // nothing is counted twice. A section the map did not list has length 0, which gives its last
  // symbol size 0.
  for (size_t I = 0; I < Symbols.size(); ++I) {
    const bool LastInSection =
        I + 1 == Symbols.size() || Symbols[I + 1].Section != Symbols[I].Section;
    const uint32_t End =
        LastInSection ? MapSections[Symbols[I].Section].second : Symbols[I + 1].Offset;
    Symbols[I].Size = End > Symbols[I].Offset ? End - Symbols[I].Offset : 0;
  }
  if (!LldMapPath.empty()) {
    Bytes LldMapData;
    std::vector<LinkMapSection> LinkSections;
    std::vector<LinkMapPiece> Pieces;
    if (!ReadFileBytes(LldMapPath, LldMapData, Error) ||
        !ParseLinkMap(std::string(LldMapData.begin(), LldMapData.end()), LinkSections, Pieces,
                      Error)) {
      std::printf("(lld map %s not read: %s; sizes are distances between symbols)\n",
                  LldMapPath.c_str(), Error.c_str());
      Unread = "lld map: " + Error;
    } else {
      // The values point into Pieces, which must stay unchanged while this index is in use. Empty
      // pieces are left out because one could share its RVA with a real piece and take its place.
      std::map<uint32_t, const LinkMapPiece *> ByRva;
      for (const LinkMapPiece &Piece : Pieces) {
        if (Piece.Size != 0) {
          ByRva[Piece.Rva] = &Piece;
        }
      }
      for (LinkedSymbol &Symbol : Symbols) {
        // Address includes the preferred base, so subtracting ImageBase gives the RVA: 0x100014dc
        // with base 0x10000000 becomes 0x14dc. Only a symbol at the very start of a piece matches;
        // others keep the distance as their size and an empty Kind.
        const auto Found = ByRva.find(static_cast<uint32_t>(Symbol.Address - Image.ImageBase));
        if (Found != ByRva.end()) {
          Symbol.Size = Found->second->Size;
          const PieceKind Kind = ClassifyInputSection(Found->second->InputSection);
          Symbol.Kind = Kind == PieceKind::Code ? "code" : Kind == PieceKind::Constant ? "constant"
                                                                                      : "other";
        }
      }
    }
  }
  if (!ArchiveList.empty()) {
    std::map<std::string, std::string> Owners;
    if (!SymbolOwners(ArchiveList, Nm, Owners, Error)) {
      std::printf("(archive list %s not read: %s)\n", ArchiveList.c_str(), Error.c_str());
      Unread = "archive list: " + Error;
    }
    // Symbols the archives do not define keep the object from the map. If the list could not be
    // read, Owners is empty and this loop changes nothing.
    for (LinkedSymbol &Symbol : Symbols) {
      const auto Owner = Owners.find(Symbol.Name);
      if (Owner != Owners.end()) {
        Symbol.Object = Owner->second;
      }
    }
  }
  std::map<std::string, uint32_t> ByObject;
  for (const LinkedSymbol &Symbol : Symbols) {
    // The kind is part of the key, so one object can have separate rows for code and constants,
    // such as "PerfLog.cpp.o (code)". Without a kind the section name takes its place.
    const std::string What = Symbol.Kind.empty() ? MapSections[Symbol.Section].first : Symbol.Kind;
    ByObject[ShortObject(Symbol.Object) + " (" + What + ")"] += Symbol.Size;
  }
  // Size comes first in each pair so that the plain pair comparison, run over reverse iterators,
  // puts the largest first; equal sizes are ordered by name, descending.
  std::vector<std::pair<uint32_t, std::string>> Objects;
  for (const auto &Entry : ByObject) {
    Objects.emplace_back(Entry.second, Entry.first);
  }
  std::sort(Objects.rbegin(), Objects.rend());
  std::printf("Largest contributors by object (bytes%s):\n",
              LldMapPath.empty() ? ", padding included" : "");
  for (size_t I = 0; I < Objects.size() && I < Top; ++I) {
    std::printf("  %6u  %s\n", Objects[I].first, Objects[I].second.c_str());
  }
  // This sort gives up the address order, so nothing that compares neighbouring symbols may follow
  // it. The order among equal sizes is unspecified.
  std::sort(Symbols.begin(), Symbols.end(),
            [](const LinkedSymbol &A, const LinkedSymbol &B) { return A.Size > B.Size; });
  std::printf(All ? "Every function and constant:\n" : "Largest functions and constants:\n");
  for (size_t I = 0; I < Symbols.size() && (All || I < Top); ++I) {
    std::printf("  %6u  %-32s %-8s %s\n", Symbols[I].Size, ReadableName(Symbols[I].Name).c_str(),
                Symbols[I].Kind.c_str(), ShortObject(Symbols[I].Object).c_str());
  }
  return Finish();
}
