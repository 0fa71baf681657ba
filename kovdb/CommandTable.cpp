// kovdb's command table and the help texts made from it.
#include "kovdb/CommandTable.h"

#include <algorithm>
#include <sstream>

namespace kov::kovdb {

namespace {

// Describes kovdb's command line as data and derives the lookups and help texts from it. MakeTable
// fills one entry per command with its texts, option groups, rules, handler and, for boot and
// dump, modes; CommandTable builds that list on first use and hands out the same one afterwards.
// FindCommand and FindOption search it, while CommandNames, MainHelp and CommandHelp format it, so
// a command added in MakeTable shows up in all of them. In, Excluding and Repeatable build an
// option's rules by value, which lets them be chained inside the table's initializers.
const CommandOption HELP_OPTION = {{"-h", "--help"}, "", "this text"};
// Shared by boot and dump, the two commands with a "report" axis. Its spelling has to stay equal
// to the "--json" in both mode lists, since that string is what ties the option to the "json"
// mode. verify and diff write out their own --json because their descriptions differ and they have
// no modes.
const CommandOption JSON_OPTION_REPORT = {{"--json"}, "", "the report as one JSON document"};

// The help's columns: option labels from the second, their descriptions wrapped at WIDTH.
constexpr size_t WIDTH = 94;
// The zero-based column where the summaries start in MainHelp. With the two-space margin and a gap
// of at least two spaces, a usage of up to 29 characters shares its line with the summary; from 30
// on the summary moves to the next line.
constexpr size_t USAGE_COLUMN = 33;

// kovdb boot's modes (and dump's, below). Every option of boot says where it does something: an
// option In({"qemu"}) is refused on the emulated platform, one In({"one-boot"}) with --all-skus; an
// option that cannot go with another says so with Excluding. The parser refuses what breaks a rule,
// naming the options as typed (kovdb/Commands.h, ParseArguments), so a handler never sees an option
// that would do nothing. A new option declares its rules here and needs no check of its own; a
// new way of booting several times joins the "several-boots" mode's Chosen.
const std::vector<ModeAxis> BOOT_MODES = {
    {"platform",
     {{"emulated", {"--platform=emulated"}, "on the emulated platform"},
      {"qemu", {"--platform=qemu"}, "with --platform qemu"}}},
    {"boots",
     {{"one-boot", {}, "in a single boot"},
      {"several-boots", {"--all-skus", "--every-id"}, "with --all-skus or --every-id"}}},
    {"report", {{"text", {}, "in the text report"}, {"json", {"--json"}, "with --json"}}},
    // Where a boot under QEMU stops (--phase is itself for QEMU only).
    {"phase",
     {{"app", {"--phase=app"}, "in the application phase"},
      {"pei", {"--phase=pei"}, "with --phase pei"},
      {"os", {"--phase=os"}, "with --phase os"}}},
};

// kovdb dump's modes: the text report or JSON (which always carries every item's bytes).
const std::vector<ModeAxis> DUMP_MODES = {
    {"report", {{"text", {}, "in the text report"}, {"json", {"--json"}, "with --json"}}},
};

// The order of the entries is the order in which MainHelp and CommandNames print them. Values are
// positional: name, usage, summary, description, groups, exit codes, handler, modes. The first
// four are all text, so swapping two of them still compiles and only shows in the output.
// Descriptions and exit codes are printed verbatim, so their line breaks count and each ends in a
// newline. Option descriptions are rewrapped instead: where their literals are split does not
// matter, but each piece needs its trailing space or two words run together.
std::vector<CommandEntry> MakeTable() {
  std::vector<CommandEntry> Table;

  // Modes named together in one In must all hold: --jobs has In({"qemu", "several-boots"}), so it
  // needs --platform qemu and also --all-skus or --every-id. The names must match those in
  // BOOT_MODES exactly. Each exclusion is written on one option of the pair only, for example
  // --every-id names --all-skus but not the other way round. CommandHelp does not print the rules,
  // so the descriptions repeat them in words ("qemu:", "with --all-skus or --every-id"); change
  // both together.
  Table.push_back(
      {"boot",
       "kovdb boot [BOARD] [options]",
       "boot the module with a board description and report",
       R"(Boots the real IA-32 image of the module on the emulated PEI Foundation with the board
described in BOARD (default: examples/default-board.json). The PEI Foundation dispatches the
modules of two firmware volumes: the database's, and one holding the board module made from
BOARD (the board loader with the board's data, as 'kovdb board' builds it), each when its
dependency expression holds, in volume order, until nothing more can run. The board module
stores the SKU and the blobs; a consumer waits on each blob's GUID and reads it back with
GetData. Then temporary RAM moves to permanent memory, every blob is checked after the move,
End of PEI is signalled and the database HOB validated. The report lists the modules
dispatched, in order, with their statuses.
)",
       {{"Options",
         {{{"--image"},
           "FILE",
           "the firmware volume holding the module (default: "
           "build/firmware/KovConfigDatabase.fv); qemu: a firmware image that holds our modules "
           "already (as --keep DIR leaves DIR/image.fd), booted as it is, nothing inserted, "
           "against the family its board module carries (no BOARD then)",
           Excluding({"--native"})},
          {{"--native"},
           "",
           "run the native build of the module instead of the image (debugging)",
           In({"emulated"})},
          {{"--host-board"},
           "",
           "kovdb plays the board module itself (CreateSku, AddData for each blob) instead of "
           "dispatching one",
           In({"emulated"})},
          {{"--ffs"},
           "FILE",
           "one more FFS file to dispatch, in the board module's volume (may be repeated; a PEIM "
           "that is not dispatched fails a check)",
           In({"emulated"}).Repeatable()},
          {{"--migrate"},
           "DIST",
           "move temporary RAM by DIST bytes, up or down, a multiple of 8 (e.g. 0x100000, "
           "-0x80000); 'none' for no migration (default: 0x100000)",
           In({"emulated"})},
          {{"--save"},
           "FILE",
           "write the HOB list after End of PEI to FILE (for kovdb dump and diff)",
           In({"one-boot"})},
          {{"--hex"}, "", "full hex dumps of the published items", In({"one-boot", "text"})},
          JSON_OPTION_REPORT,
          HELP_OPTION}},
        {"Board families (a version-2 board description; a version-1 one is a family of one SKU, "
         "ID 0)",
         {{{"--board-id"},
           "N",
           "the platform presents board ID N to the family's identification (io, cmos, pci: the "
           "source reads N << shift, the bits outside the mask set; fw-cfg: the file holds N); "
           "the loader must store the SKU whose IDs hold N, else the fallback, else nothing "
           "(EFI_NOT_FOUND). Default: the first ID of the first SKU",
           In({"one-boot"})},
          {{"--all-skus"},
           "",
           "boot once per ID range of every SKU (its first ID) and once with an ID no SKU holds "
           "(when there is one); one line per boot and a summary; exit 0 only when every boot "
           "passed"},
          {{"--every-id"},
           "",
           "as --all-skus, but boot every ID of every range (at most 4096 boots a run), then the "
           "ID no SKU holds once",
           Excluding({"--all-skus"})},
          {{"--shard"},
           "K/N",
           "with --all-skus or --every-id: boot only the K-th of N disjoint parts of the boots "
           "(every N-th from the K-th), so that N machines together boot each once",
           In({"several-boots"})},
          {{"--save-dir"},
           "DIR",
           "with --all-skus or --every-id: keep each boot's saved HOB list in DIR as "
           "SKU-idN.hobs (qemu: also its logs, SKU-idN.debug.log, .serial.log, .qemu.log)",
           In({"several-boots"})},
          {{"--junit"},
           "FILE",
           "with --all-skus or --every-id: write the boots as JUnit XML to FILE, one test case "
           "per boot",
           In({"several-boots"})},
          {{"-j", "--jobs"},
           "N",
           "qemu, with --all-skus or --every-id: boot N at a time side by side (default: the "
           "machine's cores)",
           In({"qemu", "several-boots"})}}},
        {"The real platform (Debian's OVMF under QEMU; see docs/real-platform.md)",
         {{{"--platform"},
           "P",
           "'emulated' (default) or 'qemu': put the database, a board module made from BOARD "
           "(kovdb board), the platform probe and the PM timer shim into the OVMF code image "
           "(kovdb insert --apriori), boot it under QEMU, check what the probe reports at End of "
           "PEI, then what our UEFI application (KovDbDump.efi, the boot program of a FAT disk) "
           "reads from the HOB list in the later phase"},
          {{"--firmware"},
           "F",
           "qemu: 'ovmf-ia32' (default: OVMF32_CODE_4M.secboot.fd, qemu-system-i386) or "
           "'ovmf-x64' (OVMF_CODE_4M.fd: PEI in IA-32, DXE in X64, qemu-system-x86_64)",
           In({"qemu"})},
          {{"--phase"},
           "P",
           "qemu: 'app' (default: stop at the application's last line), 'pei' (stop at the "
           "probe's report at End of PEI; no disk, no application) or 'os' (our DXE driver in "
           "the DXE volume, then Linux with an initramfs kovdb builds, which runs kovdb dump --os "
           "--json; its checks: the driver ran, the table the OS reads carries the database HOB of "
           "End of PEI byte for byte, the board's items and the identification; "
           "qemu-system-x86_64 for both builds)",
           In({"qemu"})},
          {{"--kernel"},
           "FILE",
           "qemu, --phase os: the Linux kernel (default: the one scripts/install-deps.sh unpacks "
           "from Debian's linux-image-amd64 into build/linux/boot/; installed: the newest "
           "/boot/vmlinuz-*)",
           In({"qemu", "os"})},
          {{"--tpm"},
           "",
           "qemu, --phase os: give the machine a TPM 2.0 (swtpm, started for the boot and stopped "
           "after it): our DXE driver measures the OS table into PCR 1, the initramfs runs kovdb "
           "verify --os --json after the dump; its checks: verified, and the measured digest is "
           "the SHA-256 of the table's data rebuilt from End of PEI's HOBs",
           In({"qemu", "os"})},
          {{"--no-board"},
           "",
           "qemu: an image without the board module: nothing is published, and the checks expect "
           "exactly that (no BOARD then)",
           In({"qemu"}).Excluding({"--board-id", "--all-skus", "--every-id"})},
          {{"--timer"},
           "T",
           "qemu: 'live' (default, with the shim) or 'dead' (no shim: timestamps 0)",
           In({"qemu"})},
          {{"--keep"},
           "DIR",
           "qemu: build the image and keep it and the logs in DIR",
           In({"qemu", "one-boot"})},
          {{"--no-cache"},
           "",
           "qemu: build the firmware image even when the image cache holds one made from the "
           "same inputs, and keep nothing there (the cache: $XDG_CACHE_HOME/kovdb or "
           "~/.cache/kovdb; $KOVDB_CACHE_DIR overrides it, $KOVDB_CACHE_MAX_MB bounds it, "
           "default 256)",
           In({"qemu"}).Excluding({"--image"})},
          {{"--timeout"},
           "S",
           "qemu: give up after S seconds without the last line awaited (default 90)",
           In({"qemu"})},
          {{"--ovmf"},
           "FILE",
           "qemu: the OVMF code image (default: the firmware's; an image with the sha256 of the "
           "X64 build boots as ovmf-x64 unless --firmware says otherwise)",
           In({"qemu"})}}}},
       R"(Exit codes: 0 every check passed, 1 a check failed (qemu: or the boot did not reach the
last line awaited), 2 bad usage or input, or output that cannot be written.
)",
       RunBootCommand,
       BOOT_MODES});

  // --hex is limited to the text report because the JSON one carries every item's bytes anyway.
  // --os takes the table from the running system, where an offset into a file or a base address
  // has no meaning, hence its exclusions; --board stays usable with it, as labels and types apply
  // to that database too.
  Table.push_back(
      {"dump",
       "kovdb dump FILE [options]",
       "decode a saved HOB list, memory dump, board module or OS table",
       R"(Decodes a HOB list saved by 'kovdb boot --save', or a raw HOB list or memory dump: every HOB's
type and length, the database HOB (SKU and items) and the performance records. A board module
made by 'kovdb board' (an FFS file) is recognised: its sections, dependency expression, loader
image and the board it carries (SKU and blobs) are printed, and its board data checked as the
loader checks it (--offset and --base do not apply). A board description (a JSON document)
is read as kovdb board reads it and each SKU's effective contents are printed: its IDs, and
each blob it stores, in storing order, with where it comes from (a default kept, a default
replaced by the SKU, or the SKU's addition). Typed blobs are shown by field; a board module
carries its types, and --board gives a HOB list's items the labels and types of a board
description (the SKU whose value the database records; an item that SKU does not store, the
first blob under its GUID). A blob without a type stays hex. An ACPI table file is decoded when
it is the OS table (the "UEFI" data table with the database's identifier, which our DXE driver
publishes): its header, the identification and the database it carries, as for a HOB list;
any other table is refused, naming its signature (and a UEFI table's identifier). With --os the
table is read from the running system instead (/sys/firmware/acpi/tables/UEFI*, readable by root
only); a system whose firmware publishes none is refused.
)",
       {{"Options",
         {{{"--offset"},
           "N",
           "the HOB list starts N bytes into FILE (a memory dump); for a saved list, N bytes into "
           "its HOB list"},
          {{"--base"},
           "ADDR",
           "the address the first HOB had (absolute addresses in the report); a saved list "
           "records its own"},
          {{"--board"},
           "BOARD.json",
           "a HOB list's items by label and field, as BOARD.json describes them"},
          {{"--os"},
           "",
           "read the database from the running Linux system: the OS table our DXE driver "
           "publishes, found among /sys/firmware/acpi/tables/UEFI* (root only; no FILE)",
           Excluding({"--offset", "--base"})},
          {{"--hex"}, "", "full hex dumps of the items", In({"text"})},
          JSON_OPTION_REPORT,
          HELP_OPTION}}},
       R"(Exit codes: 0 decoded, 1 the reader disagrees with the decoder, 2 bad usage or malformed input.
)",
       RunDumpCommand,
       DUMP_MODES});

  // --os and the three file options are two ways to name the same inputs, so --os excludes them
  // all. That --event-log and --pcr go together is said only in their descriptions; the entry
  // declares no rule for it. No modes are passed, since no option here depends on one.
  Table.push_back(
      {"verify",
       "kovdb verify --os | --table FILE [--event-log FILE --pcr FILE] [options]",
       "check the OS table against the TPM's measurement of it",
       R"(Checks that the configuration this board booted with is the one its firmware measured.
The DXE driver measures the OS table's data (the bytes after its data offset) into PCR 1 of
the TPM with an event of ours (PCR 1, EV_PLATFORM_CONFIG_FLAGS, KVEV data naming the table);
kovdb verify reads the table, the firmware's event log (the crypto-agile TPM 2.0 log, parsed
with every size checked) and the TPM's PCR 1 of the SHA-256 bank, replays every PCR 1 event of
the log's SHA-256 bank from 32 zero bytes against the TPM's PCR 1, finds the event of ours and
compares its SHA-256 digest with the SHA-256 of the table's data. The result is one of:
verified, not-measured (the table's measured flag is clear), no-tpm, replay-differs (the log
does not match the TPM), no-event (no event of ours in the log), digest-differs (the table was
changed after it was measured). With --os the files are the running system's:
/sys/firmware/acpi/tables/UEFI*, /sys/kernel/security/tpm0/binary_bios_measurements (securityfs
mounted) and /sys/class/tpm/tpm0/pcr-sha256/1 (root only); --table, --event-log and --pcr
verify copies of them off the board.
)",
       {{"Options",
         {{{"--os"},
           "",
           "verify the running Linux system: its OS table, event log and PCR 1 (root only)",
           Excluding({"--table", "--event-log", "--pcr"})},
          {{"--table"}, "FILE", "the OS table file (a copy of /sys/firmware/acpi/tables/UEFI)"},
          {{"--event-log"},
           "FILE",
           "the event log (a copy of binary_bios_measurements); with --pcr; without both, the "
           "table is verified as on a system with no TPM"},
          {{"--pcr"},
           "FILE",
           "PCR 1 of the SHA-256 bank as 64 hex digits (a copy of pcr-sha256/1, or the digits "
           "after 0x that tpm2_pcrread sha256:1 prints); with --event-log"},
          {{"--json"}, "", "the result as one JSON document"},
          HELP_OPTION}}},
       R"(Exit codes: 0 verified, 1 any other result (the reason printed), 2 bad usage, or a table,
event log or PCR file that is missing, truncated, oversized or lies about its lengths.
)",
       RunVerifyCommand});

  // The description relies on being printed verbatim: the aligned list of signs and the indented
  // fan-curve line would collapse into running text if they went through Wrap, which reduces all
  // whitespace to single spaces. --board covers only the sides that are HOB lists, because a
  // BOARD.json:SKU side brings its own types.
  Table.push_back(
      {"diff",
       "kovdb diff A B [options]",
       "compare the databases of two saved HOB lists",
       R"(Compares the first database HOB of two saved HOB lists item by item. A side may instead
name a SKU of a board description, BOARD.json:SKU (the SKU's name, or its value such as
0xA3): what that SKU stores, in storing order, stands for its database. So two SKUs of a
family, or a SKU and a saved HOB list of a boot, compare alike. Items are matched by
GUID and by occurrence (the second item under a GUID with the second), and listed as
  =  unchanged    ~  changed    +  added (only in B)    -  removed (only in A)
  >  unchanged but moved to another position
with their positions in A and B. Items a board description gives are named by their labels,
and a changed typed blob lists the fields that differ,
  fan-curve.Points[2].Duty: 60 -> 70
(a blob without a type, or whose bytes are no value of its type, gives its first differing
byte). A SKU side takes its description's types; a HOB list side those of --board, else those
of the other side's description.
)",
       {{"Options",
         {{{"--board"}, "BOARD.json", "the labels and types of the HOB lists' items"},
          {{"--json"}, "", "the comparison as one JSON document"},
          HELP_OPTION}}},
       R"(Exit codes: 0 identical, 1 different, 2 bad usage or input.
)",
       RunDiffCommand});

  // The entry has no rule that makes -o mandatory; only the usage line shows it, by leaving -o
  // outside the brackets. The short spelling comes first and the long one last, an order that
  // OptionKey depends on.
  Table.push_back(
      {"board",
       "kovdb board BOARD -o FILE [options]",
       "build a board module (FFS file) from a board description",
       R"(Builds the board module for the board described in BOARD (the format kovdb boot reads, with
the same checks): one FFS file of type PEIM holding the board loader's TE image, the board's
SKU and blobs (a version-2 description: the family's identification, SKUs, ID ranges and
blobs, bytes-equal blobs stored once) as board data in a RAW section, the dependency expression
PUSH CONFIG_DATABASE_PPI_GUID END and the user-interface name KovBoardLoaderPeim. Dispatched
after the database, the loader stores the board with CreateSku and AddData. The TE image is
not rebased: whoever places the file in a volume rebases it to where it lands.
)",
       {{"Options",
         {{{"-o", "--output"}, "FILE", "the FFS file to write"},
          {{"--guid"},
           "GUID",
           "the file's name (default: derived from the board data, so that boards that store "
           "different bytes get different names)"},
          {{"--loader"},
           "TE",
           "the loader's TE image (default: the image for the board's identification source, "
           "build/firmware/KovBoardLoaderPeim<Source>.te with Source Fixed, Io, Cmos, Pci or "
           "FwCfg; a version-1 board's is Fixed)"},
          {{"--strip-metadata"},
           "",
           "leave out the metadata section (labels, types, the family's structure and the "
           "description text, which kovdb dump gives back), for boards whose flash is tight"},
          HELP_OPTION}}},
       R"(Exit codes: 0 written, 2 bad usage or input, or an output that is an input (the description,
a blob file, the loader) or has no folder: nothing is written then, and a file already at FILE
is left as it was.
)",
       RunBoardCommand});

  // The usage line is 30 characters or less only in part of the table; here "-o, --output FILE" is
  // the longest label with 17 characters, so CommandHelp starts the descriptions at column 2 + 17
  // + 2 = 21.
  Table.push_back(
      {"header",
       "kovdb header BOARD -o FILE.h",
       "write the C header of a board description for consumers",
       R"(Writes the C header of the board described in BOARD, for the code that reads its blobs: a
GUID constant per blob label (FAN_CURVE_GUID, FAN_CURVE_GUID_VALUE), each SKU's value, GUID
and the IDs that select it, every declared structure as a packed typedef with an offset
comment on each field, the enumerations' values and the flags' masks and shifts as
constants, and a compile-time check of every field's offset and every structure's size. It
compiles as C11 and C++17, standing alone or after firmware/foundation/PiTypes.h, and gives the same
layouts on every compiler and target. The text depends on the description alone.
)",
       {{"Options", {{{"-o", "--output"}, "FILE", "the header to write"}, HELP_OPTION}}},
       R"(Exit codes: 0 written, 2 bad usage or input (nothing written then; an output that is an
input under any name, or whose folder is missing, is refused before any work).
)",
       RunHeaderCommand});

  // The options group stays although it holds nothing but HELP_OPTION: FindOption recognises -h
  // and --help only where a command lists them, and CommandHelp prints only listed options. With
  // the 10 characters of "-h, --help" as the longest label, its descriptions start at column 14.
  Table.push_back(
      {"validate",
       "kovdb validate BOARD",
       "check a board description as kovdb board does, write nothing",
       R"(Checks the board description BOARD as kovdb board does (the document, every member, the
types and typed values, the board data it gives) and writes nothing. Prints a line naming
the board when it is valid, and the reason on standard error when it is not.
)",
       {{"Options", {HELP_OPTION}}},
       R"(Exit codes: 0 valid, 2 invalid (or bad usage).
)",
       RunValidateCommand});

  // The usage is 53 characters long, well past what fits before USAGE_COLUMN, so MainHelp puts
  // this summary on a line of its own. As with board, the need for -o is stated in text and not by
  // a rule.
  Table.push_back(
      {"insert",
       "kovdb insert IMAGE.fd FILE.ffs... -o OUT.fd [options]",
       "add FFS files to the firmware volumes of a firmware image",
       R"(Adds FFS files to the firmware volumes inside the firmware image IMAGE.fd and writes the
result to OUT.fd (the same size). The volume is found by its name GUID, or by default as the
one volume that holds a DXE core for DXE drivers (file type 0x07) and the one that holds a PEI
core for every other file, also inside firmware-volume-image and LZMA sections. Each file
goes into the volume's free space with the alignment its sections need, without moving any
file already there; each TE image is rebased to the address at which it executes (read from
the image: for a volume unpacked to RAM, from where its PEI core is linked to run). Every
enclosing section is then recompressed and every length and checksum fixed.
)",
       {{"Options",
         {{{"-o", "--output"},
           "FILE",
           "where to write the new image (required; never IMAGE or a FILE.ffs, under any name)"},
          {{"--volume"}, "GUID", "the volume's name GUID, for every file"},
          {{"--apriori"},
           "",
           "also list the files that go into the PEI volume in its apriori file, to be "
           "dispatched first"},
          {{"--preset"},
           "N",
           "LZMA preset 0..9 for recompressed sections (default 6; each section keeps its own "
           "dictionary size and properties)"},
          HELP_OPTION}}},
       R"(Exit codes: 0 written, 2 bad usage or input, or refused (an output that is an input or has
no folder, a file that is not an FFS file or fails its checks, an image for another processor
than the volume's, an alignment above the volume's, a large file in an FFS2 volume, a file
already in the volume, volume not found, volumes under two different compressed sections, no
room, a payload that no longer fits): nothing is
written then, and a file already at OUT.fd is left as it was.
)",
       RunInsertCommand});
  return Table;
}

// Text wrapped into lines of at most Width characters, every line after the first indented by
// Indent spaces.
std::string Wrap(const std::string &Text, size_t Indent, size_t Width) {
  // Extraction splits at any whitespace, so line breaks and repeated spaces in Text vanish, and an
  // empty Text gives an empty result.
  std::istringstream Words(Text);
  std::string Word;
  std::string Result;
  // Counts the characters on the current line after the indent. The first line gets no indent here
  // because the caller has already written the label and its padding up to that column.
  size_t Column = 0;
  while (Words >> Word) {
    // The 1 is the space before the word. With Indent 21 and Width 94 a line has room for 73
    // characters: at Column 70 a two-letter word still fits (21 + 70 + 1 + 2 = 94), a three-letter
    // one gives 95 and starts a new line. The test for Column 0 keeps a word that is too long for
    // any line from causing an empty line before it; words are not split. Adding on the left,
    // instead of subtracting Indent from Width, avoids unsigned wrap-around when Indent is the
    // larger.
    if (Column != 0 && Indent + Column + 1 + Word.size() > Width) {
      Result += "\n" + std::string(Indent, ' ');
      Column = 0;
    }
    if (Column != 0) {
      Result += ' ';
      ++Column;
    }
    Result += Word;
    Column += Word.size();
  }
  return Result;
}

// "-o, --output FILE"
std::string OptionLabel(const CommandOption &Option) {
  // CommandHelp calls this twice per option, once to measure and once to print, so the text must
  // depend on the option alone or the columns no longer line up.
  std::string Label;
  for (const std::string &Spelling : Option.Spellings) {
    Label += (Label.empty() ? "" : ", ") + Spelling;
  }
  // An option without an argument gets no trailing space, which would otherwise count towards the
  // label's width.
  return Option.Argument.empty() ? Label : Label + " " + Option.Argument;
}

} // namespace

// Works on a copy and leaves the object it is called on unchanged, so the returned value has to be
// used. That is what allows In({"emulated"}).Repeatable() on a temporary: the result carries the
// modes and the repeat flag together.
OptionRules OptionRules::Repeatable() const {
  OptionRules Rules = *this;
  Rules.MayRepeat = true;
  return Rules;
}

OptionRules OptionRules::Excluding(std::vector<std::string> Options) const {
  OptionRules Rules = *this;
  // Appends to the exclusions already there, so chained calls add up and the modes set by In are
  // kept: In({"qemu"}).Excluding({"--image"}) holds both rules. Duplicates are not removed.
  Rules.Excludes.insert(Rules.Excludes.end(), Options.begin(), Options.end());
  return Rules;
}

// Starts a rule set from the defaults with only the modes filled in; further rules are chained on
// the result. The strings are mode names such as "qemu" or "one-boot", not option spellings, which
// belong in Excluding.
OptionRules In(std::vector<std::string> Modes) {
  OptionRules Rules;
  Rules.Modes = std::move(Modes);
  return Rules;
}

// For an option whose first rule is an exclusion, valid in whatever mode. The call goes to the
// member function on a fresh OptionRules, not back to this function, so there is no recursion; the
// strings are spellings with their dashes, such as "--native".
OptionRules Excluding(std::vector<std::string> Options) {
  return OptionRules().Excluding(std::move(Options));
}

// The same pattern as the free Excluding: default rules, with the member function setting the flag
// on a copy.
OptionRules Repeatable() {
  return OptionRules().Repeatable();
}

const std::vector<CommandEntry> &CommandTable() {
  // Built once, on the first call, and the language makes that initialization thread-safe. The
  // list is const and never grows afterwards, so pointers and references into it hold until static
  // objects are destroyed. MakeTable copies HELP_OPTION, BOOT_MODES and other namespace-scope
  // objects, which must be constructed by then: do not call this from the initializer of a global
  // in another source file.
  static const std::vector<CommandEntry> Table = MakeTable();
  return Table;
}

// Compares the whole name, with case, and returns a pointer into the static table that the caller
// does not own. nullptr means no such command, which includes "help" and "--version": MainHelp
// lists those two, but they have no entry.
const CommandEntry *FindCommand(const std::string &Name) {
  for (const CommandEntry &Command : CommandTable()) {
    if (Command.Name == Name) {
      return &Command;
    }
  }
  return nullptr;
}

// Goes through the groups in table order and matches any spelling exactly, so "-j" and "--jobs"
// give the same option, while "--platform=qemu" matches nothing until the value is split off. The
// first match wins, so a spelling used twice in one command would hide the later option. The
// pointer refers into Command and lives no longer than it does; nullptr means the command has no
// such option.
const CommandOption *FindOption(const CommandEntry &Command, const std::string &Spelling) {
  for (const OptionGroup &Group : Command.Groups) {
    for (const CommandOption &Option : Group.Options) {
      if (std::find(Option.Spellings.begin(), Option.Spellings.end(), Spelling) !=
          Option.Spellings.end()) {
        return &Option;
      }
    }
  }
  return nullptr;
}

std::string OptionKey(const CommandOption &Option) {
  // Drops the two dashes of the last spelling: {"-o", "--output"} gives "output", whichever of the
  // two was typed. Each option therefore needs at least one spelling and must list its long one
  // last; with "-o" last the key would be empty.
  return Option.Spellings.back().substr(2);
}

std::string CommandNames() {
  std::string Names;
  for (const CommandEntry &Command : CommandTable()) {
    // The separator goes before every name but the first, so the list neither starts nor ends with
    // a comma: "boot, dump, verify" and so on, in table order.
    Names += (Names.empty() ? "" : ", ") + Command.Name;
  }
  return Names;
}

std::string MainHelp() {
  std::string Text = "kovdb - the board configuration database PEIM, booted and inspected off "
                     "the board\n\nUsage:\n";
  // Appends one usage line to Text, which it captures by reference. An empty summary ends the line
  // directly, without padding, as for --version.
  const auto Line = [&Text](const std::string &Usage, const std::string &Summary) {
    Text += "  " + Usage;
    if (Summary.empty()) {
      Text += "\n";
      return;
    }
    // The 2 is the margin written above. "kovdb help [COMMAND]" has 20 characters, so Used is 22
    // and 11 spaces lead to column 33. "kovdb board BOARD -o FILE [options]" has 35, so Used is 37
    // and the summary goes to the next line, indented by 33. The comparison also guards the
    // subtraction: with Used above USAGE_COLUMN the unsigned difference would wrap to a huge
    // count.
    const size_t Used = 2 + Usage.size();
    Text += Used + 1 < USAGE_COLUMN ? std::string(USAGE_COLUMN - Used, ' ')
                                    : "\n" + std::string(USAGE_COLUMN, ' ');
    Text += Summary + "\n";
  };
  for (const CommandEntry &Command : CommandTable()) {
    Line(Command.Usage, Command.Summary);
  }
  // These two forms are not table entries, so they are added by hand after the loop.
  Line("kovdb help [COMMAND]", "this text, or a command's");
  Line("kovdb --version", "");
  Text += R"(
Run 'kovdb COMMAND --help' for a command's options. Exit codes: 0 success, 1 a check
failed (diff: the databases differ), 2 bad usage or input, or output that cannot be written.
)";
  return Text;
}

std::string CommandHelp(const CommandEntry &Command) {
  // One column serves all groups, so descriptions line up across the whole help: two spaces of
  // margin, the longest label, two spaces of gap. For boot the longest labels, such as "--migrate
  // DIST", have 14 characters, which gives column 18.
  size_t Column = 0;
  for (const OptionGroup &Group : Command.Groups) {
    for (const CommandOption &Option : Group.Options) {
      Column = std::max(Column, 2 + OptionLabel(Option).size() + 2);
    }
  }
  // The description already ends in a newline, so the newline put before each heading below yields
  // one blank line.
  std::string Text = "Usage: " + Command.Usage + "\n\n" + Command.Description;
  for (const OptionGroup &Group : Command.Groups) {
    Text += "\n" + Group.Heading + ":\n";
    for (const CommandOption &Option : Group.Options) {
      const std::string Label = OptionLabel(Option);
      // Pads the label up to Column. The pass above made Column at least the label's size plus 4,
      // so the subtraction cannot go below 2. With Column 21, "-h, --help" gets 9 spaces and "-o,
      // --output FILE" gets 2. Wrap receives the same Column as its indent, which puts
      // continuation lines under the start of the description.
      Text += "  " + Label + std::string(Column - 2 - Label.size(), ' ') +
              Wrap(Option.Description, Column, WIDTH) + "\n";
    }
  }
  // The exit codes bring their own final newline, so none is added after them.
  return Text + "\n" + Command.ExitCodes;
}

} // namespace kov::kovdb
