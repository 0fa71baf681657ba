// Files told apart by content: each kind recognised from its smallest form, near misses left
// unknown (so the command's own reader judges them), and the refusal words what the file is
// and what takes it.
#include "kovdb/io/FileKind.h"
#include "tests/kovdb/FileKindFixtures.h"

#include <gtest/gtest.h>

namespace {

using namespace kov::kovdb;
using namespace kov::test;

// Runs RecogniseFile over a table of in-memory files and compares the kind it returns, then checks
// the exact wording of FileKindRefusal and FileKindHint. Near misses are made from the fixtures:
// With takes its vector by value and returns a copy with one byte replaced, so such a case differs
// from a recognised file in that byte alone. With repairs no checksum, so a case that changes an
// FFS header and still wants it valid passes the result through FfsChecksummed.
KindBytes With(KindBytes Bytes, size_t At, uint8_t Value) {
  Bytes[At] = Value;
  return Bytes;
}

TEST(FileKind, Recognise_EachKindAndItsNearMisses) {
  // The length field keeps saying 62 while the file grows to 63 bytes. For SSDT that mismatch
  // makes the file unknown; the table signed "UEFI" below has the same mismatch and must still be
  // an ACPI table.
  KindBytes LongerAcpi = AcpiFixture("SSDT");
  LongerAcpi.push_back(0);
  KindBytes LongerOsTable = AcpiFixture();
  LongerOsTable.push_back(0);
  // The sections start at 24, 32 and 40, so cutting at 40 drops exactly the name section. The
  // header and its checksum stay intact, which is why an FFS file is still expected, though no
  // longer a board module.
  KindBytes Truncated = BoardModuleFixture();
  Truncated.resize(40);
  struct CASE {
    const char *Name;
    KindBytes Bytes;
    FileKind Expected;
  };
  // Several rows guard one check each. A leading '{' must not win over a valid FFS header, and
  // byte 23 lies outside the header checksum, so 0xFC there tests the file state alone. Setting
  // byte 0x3D to 0xFF turns e_lfanew from 0x80 into 0xFF80, far past the 0x100 bytes of the file.
  const CASE Cases[] = {
      {"description", Text("{\"format\": \"kovdb-board\"}"), FileKind::BoardDescription},
      {"description after a BOM and blank lines", Text("\xEF\xBB\xBF\r\n\t {}"),
       FileKind::BoardDescription},
      {"JSON array", Text("[1, 2]"), FileKind::Unknown},
      {"board module", BoardModuleFixture(), FileKind::BoardModule},
      {"board module, other board data", BoardModuleFixture(KindBytes(300, 0x7B)),
       FileKind::BoardModule},
      {"board module cut short before its name", Truncated, FileKind::FfsFile},
      {"board module whose name GUID starts with '{'",
       FfsChecksummed(With(BoardModuleFixture(), 0, '{')), FileKind::BoardModule},
      {"another PEIM", FfsFixture(0x06, {{0x15, Ucs2("KovConfigDatabasePeim")}}),
       FileKind::FfsFile},
      {"the loader's name on a freeform file",
       FfsFixture(0x02, {{0x15, Ucs2("KovBoardLoaderPeim")}}), FileKind::FfsFile},
      {"FFS with a bad checksum", With(BoardModuleFixture(), 5, 0x00), FileKind::Unknown},
      {"FFS not complete", With(BoardModuleFixture(), 23, 0xFC), FileKind::Unknown},
      {"saved HOB list", SavedHobListFixture(), FileKind::SavedHobList},
      {"HOB list", HobListFixture(), FileKind::HobList},
      {"HOB list whose first HOB is no PHIT", With(HobListFixture(), 0, 0x04), FileKind::Unknown},
      {"firmware volume", VolumeFixture(), FileKind::FirmwareImage},
      {"TE image", TeFixture(), FileKind::TeImage},
      {"TE image of another machine", With(TeFixture(), 2, 0x64), FileKind::Unknown},
      {"PE image", PeFixture(), FileKind::PeImage},
      {"MZ without PE", With(PeFixture(), 0x80, 'X'), FileKind::Unknown},
      {"MZ whose e_lfanew leaves the file", With(PeFixture(), 0x3D, 0xFF), FileKind::Unknown},
      {"ACPI table", AcpiFixture(), FileKind::AcpiTable},
      {"ACPI table of another signature", AcpiFixture("SSDT"), FileKind::AcpiTable},
      {"ACPI header whose length is not the file's", LongerAcpi, FileKind::Unknown},
      {"our OS table whose length is not the file's", LongerOsTable, FileKind::AcpiTable},
      {"ACPI signature in lower case", AcpiFixture("ssdt"), FileKind::Unknown},
      {"ACPI signature not printable", With(AcpiFixture(), 1, 0x01), FileKind::Unknown},
      {"empty", {}, FileKind::Unknown},
      {"zeros", KindBytes(4096, 0), FileKind::Unknown},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(RecogniseFile(Case.Bytes.data(), Case.Bytes.size()), Case.Expected) << Case.Name;
  }
}

TEST(FileKind, Refusal_NamesTheKindAndWhatTakesIt) {
  EXPECT_EQ(
      FileKindRefusal(FileKind::BoardDescription, "a saved HOB list", "diff", "", "good.json"),
      "not a saved HOB list: it is a board description: name a SKU as good.json:SKU");
  EXPECT_EQ(FileKindRefusal(FileKind::BoardModule, "a board description", "boot", "", "w.ffs"),
            "not a board description: it is a board module (FFS file): dispatch it with kovdb "
            "boot --ffs w.ffs");
  // The same kind gets different advice from the refusal for diff above: the hint depends on the
  // command and option as well as on the kind.
  EXPECT_EQ(FileKindRefusal(FileKind::BoardDescription, "an FFS file", "boot", "--ffs", "b.json"),
            "not an FFS file: it is a board description: make its board module first: kovdb "
            "board b.json -o BOARD.ffs");
  EXPECT_EQ(FileKindHint(FileKind::AcpiTable, "diff", "", "t.aml"),
            "decode it with kovdb dump t.aml");
}

} // namespace
