// kovdb under bad input, run as users run it: every command given files that are not what it
// expects (directories, FIFOs, devices, files too large or unreadable), board descriptions
// that are almost right, outputs that cannot be written and distances that do not fit. Each
// must end within seconds with exit code 2 and a message naming the problem: never an abort,
// a hang, a signal or a sanitizer report.
#include "tests/kovdb/FileKindFixtures.h"
#include "tests/kovdb/KovdbRunner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <vector>

// Runs the kovdb program as a child process and judges it from outside: exit code, signal, stderr
// text and the files it leaves behind. The fixture fills a scratch folder with awkward files,
// small helpers build JSON texts around them, and tables of cases pair a command line with a piece
// of the message it must give. A run changes into the scratch folder first, so the tables name
// files relative to it, and its stderr.txt is overwritten by the next run. Checks that need built
// firmware or installed images are left out where those files are missing.
extern char **environ;

namespace {

using namespace kov::test;

// Runs start with a cd into the scratch folder, so this has to be a path that holds from any
// directory. It ends in a slash because file names are appended directly.
const std::string EXAMPLES = KOV_SOURCE_DIR "/examples/";
// Shared by the blobs and by the default that Family writes. The family-misspelt case depends on
// that: its blob has an unknown label but the GUID of defaults[0], and the message must point that
// out.
const std::string GUID = "1C5A4E60-2B7D-4F19-8E3A-0D6C5B4A3F10";

// Binary mode and the string's own length keep NUL bytes and line ends as they are. The temporary
// stream closes at the end of the statement, so the file is complete before a child process opens
// it.
void WriteText(const std::string &Path, const std::string &Text) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << Text;
}

// A board description around a blobs array (or a SKU of its own).
std::string Board(const std::string &Blobs, const std::string &Sku = R"({"value": 1})") {
  // The text is one line, and the columns in the expected messages are counted from it. What
  // stands before the SKU takes 47 characters, so {"value": 1e400} starts at column 48 and its
  // number at 1:58. Changing the spacing or the order of members here shifts those positions.
  return R"({"format": "kovdb-board", "version": 1, "sku": )" + Sku + R"(, "blobs": )" + Blobs +
         "}";
}

// A board family of one default ("a") around an identification and its SKUs.
std::string Family(const std::string &Identify, const std::string &Skus) {
  // Skus is pasted in without its own closing, so a caller can add members after the array: the
  // family-fallback case passes the array followed by a "fallback" member. Both arguments must be
  // valid JSON text by themselves in that place.
  return R"({"format": "kovdb-board", "version": 2, "identify": )" + Identify +
         R"(, "defaults": [{"label": "a", "guid": ")" + GUID + R"(", "hex": "01"}], "skus": )" +
         Skus + "}";
}

// The mask leaves four bits, so the largest ID this source can give is 15 (0xF). The
// family-unreachable case claims ID 16 for that reason.
const std::string CMOS = R"({"source": "cmos", "offset": "0x52", "mask": "0x0F"})";

std::string FileBlob(const std::string &File) {
  // An array of one blob whose bytes come from a file. File is pasted in unescaped, so a name with
  // a quote or a backslash would break the JSON.
  return R"([{"guid": ")" + GUID + R"(", "file": ")" + File + R"("}])";
}

// Runs kovdb with Arguments in Folder, stdout to StdoutPath, under a hard time limit: a hang
// shows as the kill signal, not as the test's timeout.
KovdbRun RunLimited(const ScratchFolder &Folder, const std::string &Arguments,
                    const std::string &StdoutPath) {
  // One fixed name for the captured stderr: a test that needs the text of an earlier run must take
  // it from that run's KovdbRun, not from the file.
  const std::string Err = Folder / "stderr.txt";
  // exec replaces the shell with timeout, so no shell stays between the caller and the process it
  // waits for. Arguments pass through the shell, which splits them at spaces and takes quotes
  // away; names with special characters need quoting by the caller. A relative StdoutPath would
  // land in the scratch folder, because the cd comes first.
  return RunShell("cd " + Folder.Path.string() + " && exec timeout -s KILL 60 " +
                      KOVDB_EXECUTABLE " " + Arguments + " >" + StdoutPath + " 2>" + Err,
                  Err);
}

// What no run may show, whatever its input.
void ExpectNoCrash(const KovdbRun &Run, const std::string &What) {
  // A death by signal is checked apart from the exit code, so a crash is reported as one and not
  // merely as a wrong code.
  EXPECT_EQ(Run.Signal, 0) << What << ": ended by signal " << Run.Signal << "\n" << Run.Err;
  // Texts that sanitizers and the C++ runtime print on stderr. The undefined behaviour sanitizer
  // can print "runtime error" and let the program go on to a normal exit, so the exit code and the
  // signal would not reveal it.
  for (const char *Sign : {"runtime error", "AddressSanitizer", "LeakSanitizer", "terminate called",
                           "internal error"}) {
    EXPECT_FALSE(Contains(Run.Err, Sign)) << What << ": " << Run.Err;
  }
}

// GoogleTest makes a new fixture object for each test and calls SetUp on it, so a test may add
// files to its folder or overwrite them without disturbing another. A fatal failure in SetUp keeps
// the test's body from running on a half-built folder.
class KovdbBadInput : public ::testing::Test {
protected:
  KovdbBadInput() : Folder("badinput") {}

  void SetUp() override {
    std::filesystem::create_directories(Folder.Path / "folder");
    // Nothing holds the other end of this FIFO. A plain blocking open of it, for reading or for
    // writing, would wait forever, which the time limit of RunLimited turns into a failure. A
    // non-blocking open for writing fails with ENXIO, the "No such device or address" that the
    // save-fifo-no-reader case expects.
    ASSERT_EQ(::mkfifo((Folder / "fifo").c_str(), 0600), 0);
    // Sparse files: large to stat, nothing on the disk.
    for (auto [Name, Size] : {std::pair<const char *, off_t>{"gigabyte.bin", off_t(1) << 30},
                              {"blob-65408.bin", 65408},
                              {"dump-300m.bin", off_t(300) << 20},
                              {"image-65m.fv", off_t(65) << 20}}) {
      // The sizes return in decimal in the expected messages: 1 << 30 is 1073741824, 300 << 20 is
      // 314572800 and 65 << 20 is 68157440. 65408 is one byte more than a blob file may hold. A
      // size changed above has to be changed in the messages too.
      int File = ::open((Folder / Name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(File, 0);
      // Extending an empty file this way leaves a hole that reads as zeros, so the gigabyte costs
      // neither time nor disk space.
      ASSERT_EQ(::ftruncate(File, Size), 0);
      ::close(File);
    }
    // One HOB more than the decoder takes: 8-byte HOBs of an unknown type, then the end.
    std::string Hobs;
    // The <= is meant: indexes 0 to 262144 make 262145 HOBs. The one beyond the limit starts at
    // 262144 * 8 = 2097152 = 0x200000, the offset named in the dump-many-hobs message.
    for (int Index = 0; Index <= 262144; ++Index) {
      // Little-endian header: type 0x1234, length 8, then four reserved bytes. The explicit length
      // 8 is needed because the bytes include NULs, at which a plain C string would end.
      Hobs += std::string("\x34\x12\x08\x00\x00\x00\x00\x00", 8);
    }
    // Type 0xFFFF ends a HOB list. The file comes to 262145 * 8 + 8 = 2097168 bytes, far below the
    // 64 MiB a dump may hold, so it is the number of HOBs and not the size that gets it refused.
    WriteText(Folder / "many.hobs", Hobs + std::string("\xFF\xFF\x08\x00\x00\x00\x00\x00", 8));
    // The one valid board of the folder. Cases pass it beside a bad file so that the bad file is
    // the thing to complain about.
    WriteText(Folder / "good.json", Board(R"([{"guid": ")" + GUID + R"(", "hex": "01"}])"));
  }

  ScratchFolder Folder;
};

// Goes through one table: writes the case's board if it has one, runs the command, then looks at
// signal, exit code and message. The checks do not stop the test, so a failing case leaves the
// later ones to run.
TEST_F(KovdbBadInput, EveryCommand_BadInput_ExitTwoWithTheMessage) {
  struct Case {
    const char *Name;
    std::string Board; // written to NAME.json when not empty
    // Split by the shell. A case with a Board names it here as its own Name plus ".json", so the
    // two must be kept the same.
    std::string Arguments;
    // Searched for anywhere in stderr, so a case may give just the part that matters and leave out
    // the command's name or the end of the line.
    std::string Message;
  };
  // Positions in the messages are line:column, counted from 1. In duplicate-top the 14 inserted
  // characters put a first "version" at 1:2 and move the regular one from column 27 to 41. In
  // nul-then-junk the board is 73 characters long, so the NUL is at 1:74; the length 12 there
  // keeps the NUL and the 11 characters after it. In deep the 33rd bracket is the first beyond 32
  // levels.
  const Case Cases[] = {
      // Board descriptions that are almost right.
      {"overflow", Board("[]", R"({"value": 1e400})"), "boot --native overflow.json",
       "overflow.json:1:58: sku.value: number 1e400 is out of range"},
      {"overflow-in-values",
       Board(R"([{"guid": ")" + GUID + R"(", "values": [1, -1e999], "width": 8}])"),
       "boot --native overflow-in-values.json",
       "blobs[0].values[1]: number -1e999 is out of range"},
      {"integer-beyond-64", Board("[]", R"({"value": 18446744073709551616})"),
       "boot --native integer-beyond-64.json",
       "sku.value: value 18446744073709551616 is out of range: 32 bits hold 0 to 4294967295"},
      {"string-beyond-64", Board("[]", R"({"value": "0x1FFFFFFFFFFFFFFFF"})"),
       "boot --native string-beyond-64.json",
       "sku.value: value \"0x1FFFFFFFFFFFFFFFF\" is out of range"},
      {"width-max",
       Board(R"([{"guid": ")" + GUID + R"(", "values": [1], "width": 18446744073709551615}])"),
       "boot --native width-max.json",
       "blobs[0].width: width 18446744073709551615 is not one of 8, 16, 32, 64"},
      {"width-negative", Board(R"([{"guid": ")" + GUID + R"(", "values": [1], "width": -8}])"),
       "boot --native width-negative.json", "blobs[0].width: width -8 is not one of"},
      {"width-float", Board(R"([{"guid": ")" + GUID + R"(", "values": [1], "width": 8.0}])"),
       "boot --native width-float.json",
       "blobs[0].width: expected 8, 16, 32 or 64, got a fractional number 8.0"},
      {"exponent", Board("[]", R"({"value": 1e3})"), "boot --native exponent.json",
       "sku.value: expected an integer, got a number with an exponent 1e3"},
      {"duplicate-top", Board("[]").insert(1, R"("version": 1, )"),
       "boot --native duplicate-top.json",
       "duplicate-top.json:1:41: version: duplicate member \"version\" (first at 1:2)"},
      {"duplicate-blob",
       Board(R"([{"guid": ")" + GUID + R"(", "hex": "01"}, {"guid": ")" + GUID +
             R"(", "hex": "02",)"
             "\n"
             R"(  "hex": "03"}])"),
       "boot --native duplicate-blob.json",
       "duplicate-blob.json:2:3: blobs[1].hex: duplicate member \"hex\""},
      {"nul-then-junk", Board("[]") + std::string("\0{\"junk\": 1}", 12),
       "boot --native nul-then-junk.json", "nul-then-junk.json:1:74: a NUL byte"},
      {"junk-after", Board("[]") + "\n  {}", "boot --native junk-after.json",
       "junk-after.json:2:3: syntax error while parsing value - unexpected '{'; expected end of "
       "input"},
      {"bad-guid-escaped", Board(R"([{"guid": "\u001b[31m", "hex": "01"}])"),
       "boot --native bad-guid-escaped.json", "blobs[0].guid: \"\\\\u001b[31m\" is not a GUID"},
      {"deep", std::string(100, '[') + std::string(100, ']'), "boot --native deep.json",
       "deep.json:1:33: nested deeper than 32 levels"},
      {"many-values",
       Board(R"([{"guid": ")" + GUID + R"(", "width": 8, "values": [0)" +
             [] {
               // Built in a loop as the array is too long to write out. With the 0 already in the
               // text, 250000 more make 250001 values, one above the limit.
               std::string Zeros;
               for (int Index = 0; Index < 250000; ++Index) {
                 Zeros += ",0";
               }
               return Zeros;
             }() +
             "]}]"),
       "boot --native many-values.json", "more than 250000 values"},
      // Board families that are almost right: refused by every command that reads them,
      // with the member's path (both places for a conflict).
      {"family-claimed-twice",
       Family(CMOS, R"([{"value": 1, "ids": ["1-3"]}, {"value": 2, "ids": [3]}])"),
       "board family-claimed-twice.json -o out.ffs",
       "family-claimed-twice.json: skus[1].ids[0]: ID 3 is claimed here and at skus[0].ids[0]"},
      {"family-misspelt",
       Family(CMOS, R"([{"value": 1, "ids": [1], "blobs": [{"label": "aa", "guid": ")" + GUID +
                        R"(", "hex": "02"}]}])"),
       "boot --native family-misspelt.json --all-skus",
       "skus[0].blobs[0].label: label \"aa\" names no default, but the blob's GUID is that of "
       "defaults[0] (\"a\")"},
      {"family-fallback", Family(CMOS, R"([{"value": 1, "ids": [1]}], "fallback": "X")"),
       "dump family-fallback.json", "family-fallback.json: fallback: \"X\" is the name of no SKU"},
      {"family-unreachable", Family(CMOS, R"([{"value": 1, "ids": [16]}])"),
       "diff family-unreachable.json:1 good.json",
       "skus[0].ids[0]: ID 16 (16) is above 15 (0xF), the largest the identification can read"},
      {"family-port",
       Family(R"({"source": "io", "port": 65536, "width": 8})", R"([{"value": 1, "ids": [1]}])"),
       "boot --platform qemu family-port.json --all-skus",
       "family-port.json: identify.port: value 65536 is above 0xFFFF"},
      {"family-fw-cfg",
       Family(R"({"source": "fw-cfg", "file": "board-id"})", R"([{"value": 1, "ids": [1]}])"),
       "boot --native family-fw-cfg.json --board-id 1",
       "family-fw-cfg.json: identify.file: \"board-id\" is not under opt/"},
      // Blob files that are not regular files, or too large to be one blob.
      {"blob-folder", Board(FileBlob("folder")), "boot --native blob-folder.json",
       "blobs[0].file: cannot read 'folder': it is a directory, not a regular file"},
      {"blob-fifo", Board(FileBlob("fifo")), "boot --native blob-fifo.json",
       "it is a FIFO (named pipe), not a regular file"},
      {"blob-zero", Board(FileBlob("/dev/zero")), "boot --native blob-zero.json",
       "cannot read '/dev/zero': it is a character device, not a regular file"},
      {"blob-gigabyte", Board(FileBlob("gigabyte.bin")), "boot --native blob-gigabyte.json",
       "it holds 1073741824 bytes; a blob file holds at most 65407 bytes"},
      {"blob-one-too-many", Board(FileBlob("blob-65408.bin")),
       "boot --native blob-one-too-many.json",
       "it holds 65408 bytes; a blob file holds at most 65407 bytes"},
      {"blob-unreadable", Board(FileBlob("/proc/self/mem")), "boot --native blob-unreadable.json",
       "cannot read '/proc/self/mem': read error: Input/output error"},
      // Board descriptions that are not regular files.
      {"board-folder", "", "boot --native folder",
       "folder: cannot read the board description: it is a directory, not a regular file"},
      {"board-fifo", "", "boot --native fifo",
       "fifo: cannot read the board description: it is a FIFO"},
      {"board-device", "", "boot --native /dev/zero",
       "/dev/zero: cannot read the board description: it is a character device"},
      {"board-gigabyte", "", "boot --native gigabyte.bin",
       "gigabyte.bin: cannot read the board description: it holds 1073741824 bytes"},
      // Firmware images of the real platform that are not regular files: refused before QEMU.
      {"ovmf-device", "", "boot --platform qemu --ovmf /dev/zero",
       "/dev/zero: cannot read the firmware image: it is a character device"},
      {"ovmf-fifo", "", "boot --platform qemu --ovmf fifo",
       "fifo: cannot read the firmware image: it is a FIFO"},
      // Dumps and saved lists.
      {"dump-folder", "", "dump folder", "kovdb dump: folder: cannot read: it is a directory"},
      {"dump-fifo", "", "dump fifo", "kovdb dump: fifo: cannot read: it is a FIFO"},
      {"dump-zero", "", "dump /dev/zero",
       "kovdb dump: /dev/zero: cannot read: it is a character device"},
      {"dump-unreadable", "", "dump /proc/self/mem",
       "kovdb dump: /proc/self/mem: cannot read: read error: Input/output error"},
      {"dump-too-large", "", "dump dump-300m.bin",
       "cannot read: it holds 314572800 bytes; a HOB list or memory dump holds at most 64 MiB"},
      {"dump-many-hobs", "", "dump --json many.hobs",
       "many.hobs: the HOB list holds more than 262144 HOBs, database items and performance "
       "records (at the HOB at offset 0x200000)"},
      {"diff-fifo", "", "diff fifo good.json", "kovdb diff: fifo: cannot read: it is a FIFO"},
      {"diff-folder", "", "diff /dev/null folder",
       "kovdb diff: /dev/null: cannot read: it is a character device"},
      // Firmware images.
      {"image-folder", "", "boot --image folder good.json",
       "folder: cannot read the firmware image: it is a directory"},
      {"image-fifo", "", "boot --image fifo good.json",
       "fifo: cannot read the firmware image: it is a FIFO"},
      {"image-zero", "", "boot --image /dev/zero good.json",
       "/dev/zero: cannot read the firmware image: it is a character device"},
      {"image-too-large", "", "boot --image image-65m.fv good.json",
       "image-65m.fv: cannot read the firmware image: it holds 68157440 bytes; a firmware image "
       "holds at most 64 MiB"},
      // Board modules and firmware images to edit.
      {"board-of-folder", "", "board folder -o out.ffs",
       "kovdb board: folder: cannot read the board description: it is a directory"},
      {"board-loader-fifo", "", "board good.json --loader fifo -o out.ffs",
       "kovdb board: fifo: cannot read: it is a FIFO (named pipe), not a regular file"},
      {"board-loader-zero", "", "board good.json --loader /dev/zero -o out.ffs",
       "kovdb board: /dev/zero: cannot read: it is a character device"},
      {"insert-image-fifo", "", "insert fifo good.json -o out.fd",
       "kovdb insert: fifo: cannot read: it is a FIFO (named pipe), not a regular file"},
      {"insert-image-too-large", "", "insert image-65m.fv good.json -o out.fd",
       "kovdb insert: image-65m.fv: cannot read: it holds 68157440 bytes; a firmware image holds "
       "at most 64 MiB"},
      {"insert-ffs-folder", "", "insert good.json folder -o out.fd",
       "kovdb insert: folder: cannot read: it is a directory, not a regular file"},
      {"insert-ffs-unreadable", "", "insert good.json /proc/self/mem -o out.fd",
       "kovdb insert: /proc/self/mem: cannot read: read error: Input/output error"},
      {"boot-ffs-fifo", "", "boot --native --ffs fifo good.json",
       "kovdb boot: --ffs fifo: cannot read: it is a FIFO (named pipe), not a regular file"},
      {"boot-ffs-zero", "", "boot --native --ffs /dev/zero good.json",
       "kovdb boot: --ffs /dev/zero: cannot read: it is a character device"},
      // Outputs that cannot be written.
      {"save-nowhere", "", "boot --native --save folder/none/x.hobs good.json",
       "kovdb boot: folder/none/x.hobs: refused as the output: its folder 'folder/none' does "
       "not exist"},
      {"save-folder", "", "boot --native --save folder good.json",
       "kovdb boot: folder: refused as the output: it is a directory, not a file"},
      {"save-empty", "", "boot --native --save= good.json", "--save: the file name is empty"},
      {"save-full", "", "boot --native --save /dev/full good.json",
       "/dev/full: cannot save the HOB list: write error: No space left on device"},
      {"save-fifo-no-reader", "", "boot --native --save fifo good.json",
       "fifo: cannot save the HOB list: cannot create: No such device or address"},
      // Distances the emulator cannot honour.
      {"migrate-unaligned", "", "boot --native --migrate 0x100001 good.json",
       "--migrate +0x100001: not a multiple of 8 (HOBs are 8-byte aligned and must stay so); "
       "multiples of 8 from -"},
      {"migrate-unaligned-image", "", "boot --migrate -4 good.json",
       "--migrate -0x4: not a multiple of 8"},
      {"migrate-far", "", "boot --native --migrate -0x7FFFFFF8 good.json",
       "would leave the emulated memory; distances from -"},
  };
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Name);
    // Cases without a board work on what SetUp made, on good.json or on device and /proc paths, so
    // there is nothing to write.
    if (!Entry.Board.empty()) {
      WriteText(Folder / (std::string(Entry.Name) + ".json"), Entry.Board);
    }
    // Stdout goes to a file of its own, which keeps a report printed there from satisfying the
    // search for the message in stderr.
    KovdbRun Run = RunLimited(Folder, Entry.Arguments, Folder / "stdout.txt");
    ExpectNoCrash(Run, Entry.Name);
    EXPECT_EQ(Run.ExitCode, 2) << Entry.Name << ": " << Run.Err;
    EXPECT_TRUE(Contains(Run.Err, Entry.Message))
        << Entry.Name << "\nstderr:   " << Run.Err << "expected: " << Entry.Message;
  }
}

// Finds the highest base at which the list still fits below 4 GiB, then tries that base and the
// next one. A list of 0x200 bytes, for example, fits at 0xFFFFFE00, where it ends exactly at 4
// GiB, and is refused at 0xFFFFFE01.
TEST_F(KovdbBadInput, Dump_BaseWhereTheListWouldPassFourGiB_Refused) {
  // Must come first: the dumps below read the good.hobs saved here, and without it they would fail
  // with exit code 2 for another reason.
  ASSERT_EQ(RunLimited(Folder, "boot --native --save good.hobs good.json", "/dev/null").ExitCode,
            0);
  // The list's size, from the report of a dump that fits.
  ASSERT_EQ(RunLimited(Folder, "dump good.hobs", Folder / "dump.txt").ExitCode, 0);
  std::smatch Match;
  // The match keeps iterators into this string, so the report has to be a named variable that
  // lives as long as Match is used.
  std::string Report = ReadText(Folder / "dump.txt");
  // Fatal on purpose of what follows: without a match Match[1] would be empty, and std::stoull
  // throws on an empty string.
  ASSERT_TRUE(std::regex_search(Report, Match, std::regex("HOB list: [0-9]+ HOBs, ([0-9]+) bytes")))
      << Report;
  const uint64_t Size = std::stoull(Match[1]);
  char Highest[16];
  // Eight upper-case digits after 0x, the form in which the refusal prints the base; the text is
  // searched for in stderr below, so the format matters as well as the value.
  snprintf(Highest, sizeof(Highest), "0x%08llX", 0x100000000ull - Size);
  char OneMore[16];
  snprintf(OneMore, sizeof(OneMore), "0x%08llX", 0x100000000ull - Size + 1);
  // The bound is inclusive: a list whose last byte is the last byte of the 32-bit space is
  // accepted.
  EXPECT_EQ(RunLimited(Folder, std::string("dump --base ") + Highest + " good.hobs", "/dev/null")
                .ExitCode,
            0);
  KovdbRun Run =
      RunLimited(Folder, std::string("dump --base ") + OneMore + " good.hobs", "/dev/null");
  ExpectNoCrash(Run, "one byte higher");
  EXPECT_EQ(Run.ExitCode, 2);
  EXPECT_TRUE(Contains(Run.Err, std::string("would end past the 32-bit address space; the highest "
                                            "base it fits at is ") +
                                    Highest))
      << Run.Err;
  // The saved list's own base plus an offset may not wrap either.
  Run = RunLimited(Folder, "dump --offset 0xFFFFFFFFFF good.hobs", "/dev/null");
  // The offset 0xFFFFFFFFFF is 40 bits wide, so it does not fit a 32-bit address whatever base the
  // list was saved with. Kept to 32 bits it would become 0xFFFFFFFF and could pass for a plausible
  // one.
  ExpectNoCrash(Run, "offset");
  EXPECT_EQ(Run.ExitCode, 2) << Run.Err;
}

// Four ways for a write to fail: a full device for stdout, a full device for -o, a file-size limit
// and a pipe without a reader. The last two would by default kill the process with a signal, so
// there the test also checks that it exited normally.
TEST_F(KovdbBadInput, Output_CannotBeWritten_ExitTwoWithTheReason) {
  // A full disk.
  for (const char *Arguments :
       {"boot --native good.json", "boot --native --json good.json", "--help", "help dump"}) {
    // Opening /dev/full succeeds and writing to it fails with ENOSPC, so the error can be noticed
    // only at the write or the flush. Help texts are in the list because they go to stdout too.
    KovdbRun Run = RunLimited(Folder, Arguments, "/dev/full");
    ExpectNoCrash(Run, Arguments);
    EXPECT_EQ(Run.ExitCode, 2) << Arguments;
    EXPECT_TRUE(Contains(Run.Err, "cannot write the output: No space left on device"))
        << Arguments << ": " << Run.Err;
  }
  // The files kovdb board and kovdb insert write, when the inputs to make them are built.
  const std::string Firmware = KOV_SOURCE_DIR "/build/firmware/";
  const std::string Ovmf = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
  // Without these files the block is passed over silently and the test goes on, since the parts
  // after it need neither firmware nor OVMF.
  if (std::filesystem::exists(Firmware + "KovBoardLoaderPeimFixed.te") &&
      std::filesystem::exists(Firmware + "KovConfigDatabasePeim.ffs") &&
      std::filesystem::exists(Ovmf)) {
    for (const std::string &Arguments :
         {std::string("board good.json -o /dev/full"),
          "insert " + Ovmf + " " + Firmware + "KovConfigDatabasePeim.ffs -o /dev/full"}) {
      KovdbRun Run = RunLimited(Folder, Arguments, "/dev/null");
      ExpectNoCrash(Run, Arguments);
      EXPECT_EQ(Run.ExitCode, 2) << Arguments;
      EXPECT_TRUE(Contains(Run.Err, "/dev/full: write error: No space left on device"))
          << Arguments << ": " << Run.Err;
    }
    // A writer that deletes its partial output after an error, or renames a new file over it,
    // would remove the device node itself when run as root. This catches that.
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
  }
  // A file-size limit below the saved list: EFBIG, not death by SIGXFSZ, and the list saved
  // before left as it was, no temporary file beside it.
  WriteText(Folder / "limited.hobs", "the list saved before");
  // Counted after limited.hobs is written and after the runs above have created stderr.txt, so the
  // limited run should add no name. If this part ran first, the new stderr.txt would raise the
  // count by one and look like a leftover temporary file.
  const size_t Names = std::distance(std::filesystem::directory_iterator(Folder.Path),
                                     std::filesystem::directory_iterator());
  // The limit holds for this shell and passes through exec to kovdb, not to the test. It is one
  // block, and it applies to stderr.txt as well, so the message has to fit in that too. exec
  // matters for the check below: a shell left in between would turn a death by signal into an
  // ordinary exit code.
  std::string Limited = "cd " + Folder.Path.string() +
                        " && ulimit -f 1 && exec " KOVDB_EXECUTABLE
                        " boot --native --save limited.hobs good.json >/dev/null 2>stderr.txt";
  int Status = std::system(Limited.c_str());
  // std::system returns a wait status, not an exit code; WEXITSTATUS means something only once
  // WIFEXITED holds.
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 2);
  EXPECT_TRUE(Contains(ReadText(Folder / "stderr.txt"),
                       "limited.hobs: cannot save the HOB list: write error: File too large"))
      << ReadText(Folder / "stderr.txt");
  EXPECT_EQ(ReadText(Folder / "limited.hobs"), "the list saved before");
  // Same number of names as before, so neither a temporary file nor a partial list was left in the
  // folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Folder.Path),
                          std::filesystem::directory_iterator()),
            static_cast<std::ptrdiff_t>(Names));
  // A pipe whose reader has gone before the first write: EPIPE, not death by SIGPIPE.
  int Pipe[2];
  // The read end is closed before the child starts, so its first write meets a pipe without a
  // reader each time. A shell pipeline such as "kovdb | true" would leave that to timing.
  ASSERT_EQ(::pipe(Pipe), 0);
  ::close(Pipe[0]);
  const std::string Err = Folder / "stderr.txt";
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  // O_TRUNC drops the message of the run before, which would otherwise still be there to be
  // searched.
  posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, Err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // argv takes pointers to non-const characters, which data() of a non-const string gives. The
  // string must stay alive until posix_spawn has returned.
  std::string Board = Folder / "good.json";
  std::vector<char *> Argv = {const_cast<char *>(KOVDB_EXECUTABLE), const_cast<char *>("boot"),
                              const_cast<char *>("--native"), Board.data(), nullptr};
  pid_t Child = 0;
  // posix_spawn returns the error number itself and does not report through errno, so 0 is the
  // success to compare with. The child gets the test's own environment.
  ASSERT_EQ(posix_spawn(&Child, KOVDB_EXECUTABLE, &Actions, nullptr, Argv.data(), environ), 0);
  ::close(Pipe[1]);
  Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  posix_spawn_file_actions_destroy(&Actions);
  // WTERMSIG is evaluated only when the assertion fails, which is when the child did not exit by
  // itself.
  ASSERT_TRUE(WIFEXITED(Status)) << "ended by signal " << WTERMSIG(Status);
  EXPECT_EQ(WEXITSTATUS(Status), 2);
  EXPECT_TRUE(Contains(ReadText(Err), "kovdb boot: cannot write the output: Broken pipe"))
      << ReadText(Err);
}

// An output that is one of the command's inputs, under any name, or whose folder is missing:
// refused before any work (so before the image is even read: "image" here is a board
// description, which insert would refuse to read), and every input left as it was.
TEST_F(KovdbBadInput, Output_IsAnInputOrHasNoFolder_RefusedBeforeAnyWork) {
  WriteText(Folder / "blob.bin", "blob bytes");
  // Makes blob.bin an input that the command line does not show: it is named inside the board.
  // Writing the output over it has to be refused just as for the board itself.
  WriteText(Folder / "blob.json", Board(FileBlob("blob.bin")));
  // The link's target is relative and is resolved from the folder that holds the link, so it leads
  // to good.json there.
  ASSERT_EQ(::symlink("good.json", (Folder / "soft.json").c_str()), 0);
  // A hard link is a second name of the same file and there is no path to resolve, so comparing
  // path texts, even resolved ones, would not show that hard.json is good.json.
  ASSERT_EQ(::link((Folder / "good.json").c_str(), (Folder / "hard.json").c_str()), 0);
  const std::string Absolute = Folder / "good.json";
  struct Case {
    const char *Name;
    std::string Arguments;
    std::string Message;
  };
  // The messages name the output as it was typed and the input by the name the command knows it
  // under: "-o ./folder/../good.json" is refused as ./folder/../good.json, being the input
  // good.json.
  const Case Cases[] = {
      {"board-onto-itself", "board good.json -o good.json",
       "kovdb board: good.json: refused as the output: it is the input good.json"},
      {"board-onto-itself-dotted", "board good.json -o ./folder/../good.json",
       "kovdb board: ./folder/../good.json: refused as the output: it is the input good.json"},
      {"board-onto-its-blob", "board blob.json -o blob.bin",
       "blob.bin: refused as the output: it is the input blob.bin"},
      {"board-onto-its-loader", "board good.json --loader blob.bin -o blob.bin",
       "kovdb board: blob.bin: refused as the output: it is the input blob.bin"},
      {"board-no-folder", "board good.json -o none/b.ffs",
       "kovdb board: none/b.ffs: refused as the output: its folder 'none' does not exist"},
      {"insert-onto-image-absolute", "insert good.json blob.bin -o " + Absolute,
       "kovdb insert: " + Absolute + ": refused as the output: it is the input good.json"},
      {"insert-onto-image-hard-link", "insert good.json blob.bin -o hard.json",
       "kovdb insert: hard.json: refused as the output: it is the input good.json"},
      {"insert-onto-file-soft-link", "insert blob.bin good.json -o soft.json",
       "kovdb insert: soft.json: refused as the output: it is the input good.json"},
      {"insert-no-folder", "insert good.json blob.bin -o none/out.fd",
       "kovdb insert: none/out.fd: refused as the output: its folder 'none' does not exist"},
      {"header-onto-its-board-by-link", "header good.json -o soft.json",
       "kovdb header: soft.json: refused as the output: it is the input good.json"},
      {"header-onto-its-blob", "header blob.json -o blob.bin",
       "kovdb header: blob.bin: refused as the output: it is the input blob.bin"},
      {"save-onto-board", "boot --native --save soft.json good.json",
       "kovdb boot: soft.json: refused as the output: it is the input good.json"},
      {"save-onto-blob", "boot --native --save blob.bin blob.json",
       "blob.bin: refused as the output: it is the input blob.bin"},
      {"save-onto-ffs", "boot --native --ffs blob.bin --save blob.bin good.json",
       "kovdb boot: blob.bin: refused as the output: it is the input blob.bin"},
  };
  const std::string Good = ReadText(Folder / "good.json");
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Name);
    KovdbRun Run = RunLimited(Folder, Entry.Arguments, Folder / "stdout.txt");
    ExpectNoCrash(Run, Entry.Name);
    EXPECT_EQ(Run.ExitCode, 2) << Run.Err;
    EXPECT_TRUE(Contains(Run.Err, Entry.Message))
        << "\nstderr:   " << Run.Err << "expected: " << Entry.Message;
    // Covers the links as well: a write through soft.json, or in place through hard.json, would
    // change these same bytes.
    EXPECT_EQ(ReadText(Folder / "good.json"), Good);
    EXPECT_EQ(ReadText(Folder / "blob.bin"), "blob bytes");
    // A missing output folder must be refused, not created.
    EXPECT_FALSE(std::filesystem::exists(Folder.Path / "none"));
  }
}

// An FFS file that cannot go into the volume is refused naming its path (escaped as every
// report escapes text), before anything is recompressed, and a file already at -o is kept.
TEST_F(KovdbBadInput, Insert_FileThatCannotGoIn_RefusedNamingItAndOutputKept) {
  const std::string Ffs = KOV_SOURCE_DIR "/build/firmware/KovConfigDatabasePeim.ffs";
  const std::string Ovmf = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
  const std::string Aarch64 = "/usr/share/AAVMF/AAVMF_CODE.fd";
  // The AArch64 image is not asked for here; the one case that uses it is skipped in the loop when
  // it is missing.
  if (!std::filesystem::exists(Ffs) || !std::filesystem::exists(Ovmf)) {
    GTEST_SKIP() << "needs the firmware build (make firmware) and package ovmf-ia32";
  }
  std::string BadSum = ReadText(Ffs);
  // Flipping one bit of the last byte, which lies in the file's data, leaves the header intact.
  // The file is still recognised and named by its GUID, and just its data checksum no longer
  // agrees.
  BadSum.back() = static_cast<char>(BadSum.back() ^ 0x01);
  // The name holds a raw ESC byte. The hex escape ends at the s, which is no hex digit; a letter
  // from a to f there would be taken into the escape.
  WriteText(Folder / "bad\x1bsum.ffs", BadSum);
  WriteText(Folder / "noise.ffs", std::string(3000, '\x5a'));
  // The same module under a second path: two files with one GUID, which may not both go into a
  // volume.
  WriteText(Folder / "copy\x1b.ffs", ReadText(Ffs));
  // The GUID of the built module, as the messages print it after a path. It is fixed text, so it
  // has to follow the module if its GUID changes.
  const std::string Name = " (2C181BE1-8BAC-4433-873C-E5074CB5A723): ";
  struct Case {
    std::string Arguments;
    std::string Message;
  };
  const Case Cases[] = {
      {"insert " + Ovmf + " 'bad\x1bsum.ffs' -o out.fd",
       "kovdb insert: " + Ovmf + ": bad\\x1bsum.ffs" + Name + "bad data checksum: stored 0x"},
      {"insert " + Ovmf + " noise.ffs -o out.fd",
       "kovdb insert: " + Ovmf + ": noise.ffs is not an FFS file"},
      {"insert " + Ovmf + " " + Ffs + " 'copy\x1b.ffs' -o out.fd",
       "kovdb insert: " + Ovmf + ": " + Ffs +
           " and copy\\x1b.ffs (FFS files #1 and #2) are both named "
           "2C181BE1-8BAC-4433-873C-E5074CB5A723"},
      {"insert " + Aarch64 + " " + Ffs + " -o out.fd",
       Ffs + Name +
           "its TE image (section at 0x20) is for IA-32 (0x14C), but unnamed volume at "
           "0x1000 runs AArch64 (0xAA64) code"},
  };
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Arguments);
    if (Entry.Arguments.find(Aarch64) != std::string::npos && !std::filesystem::exists(Aarch64)) {
      continue; // package qemu-efi-aarch64
    }
    // Written anew for each case, so the comparison at the end shows what this run did and not an
    // earlier one.
    WriteText(Folder / "out.fd", "kept");
    KovdbRun Run = RunLimited(Folder, Entry.Arguments, Folder / "stdout.txt");
    ExpectNoCrash(Run, Entry.Arguments);
    EXPECT_EQ(Run.ExitCode, 2) << Run.Err;
    EXPECT_TRUE(Contains(Run.Err, Entry.Message))
        << "\nstderr:   " << Run.Err << "expected: " << Entry.Message;
    // The message check finds the escaped form; this one makes sure the raw ESC byte does not
    // appear somewhere else in the same output.
    EXPECT_EQ(Run.Err.find('\x1b'), std::string::npos) << Run.Err;
    EXPECT_EQ(ReadText(Folder / "stdout.txt"), "");
    EXPECT_EQ(ReadText(Folder / "out.fd"), "kept");
  }
}

// Files of every kind given to every command where another kind belongs: each is refused
// naming what it is and what takes it, exit 2, nothing written (an output already there kept).
TEST_F(KovdbBadInput, EveryCommand_FileOfTheWrongKind_RefusedNamingItsKind) {
  // The fixtures give the bytes of a kind without needing a firmware build, so this test has no
  // skip. The file names matter: the expected refusals repeat them, some inside the command they
  // suggest.
  const std::pair<const char *, KindBytes> Files[] = {
      {"module.ffs", BoardModuleFixture()},  {"peim.ffs", FfsFixture(0x06, {{0x19, {1, 2}}})},
      {"saved.hobs", SavedHobListFixture()}, {"bare.hobs", HobListFixture()},
      {"volume.fv", VolumeFixture()},        {"loader.te", TeFixture()},
      {"loader.efi", PeFixture()},           {"table.aml", AcpiFixture()}};
  for (const auto &[Name, Bytes] : Files) {
    // Built from the iterator range, since the bytes may hold NULs.
    WriteText(Folder / Name, std::string(Bytes.begin(), Bytes.end()));
  }
  struct CASE {
    std::string Arguments;
    std::string Refusal; // after "kovdb COMMAND: "
  };
  // The common middle of the refusals of commands that expect a board; a case adds the file name
  // before it and the kind found after it.
  const std::string Description = "not a board description: it is ";
  const CASE Cases[] = {
      {"boot module.ffs", "module.ffs: " + Description +
                              "a board module (FFS file): dispatch it with kovdb boot "
                              "--ffs module.ffs"},
      {"boot --native saved.hobs", "saved.hobs: " + Description + "a saved HOB list: decode it"},
      {"boot --native volume.fv",
       "volume.fv: " + Description + "a firmware image: give it as --image volume.fv"},
      {"boot --native --ffs good.json",
       "good.json: not an FFS file: it is a board description: make its board module first: "
       "kovdb board good.json -o BOARD.ffs"},
      {"boot --native --ffs volume.fv", "volume.fv: not an FFS file: it is a firmware image"},
      {"boot --image module.ffs", "module.ffs: not a firmware volume: it is a board module"},
      {"boot --platform qemu --ovmf good.json",
       "good.json: not a firmware image: it is a board description"},
      {"diff good.json saved.hobs",
       "good.json: not a saved HOB list: it is a board description: name a SKU as good.json:SKU"},
      {"diff module.ffs saved.hobs",
       "module.ffs: not a saved HOB list: it is a board module (FFS file): decode it with kovdb "
       "dump module.ffs"},
      {"diff loader.te bare.hobs", "loader.te: not a saved HOB list: it is a TE image"},
      {"diff --board module.ffs saved.hobs saved.hobs", "--board: module.ffs: " + Description},
      {"board module.ffs -o out.ffs", "module.ffs: " + Description + "a board module"},
      {"board table.aml -o out.ffs",
       "table.aml: " + Description + "an ACPI table: decode it with kovdb dump table.aml"},
      {"board good.json --loader loader.efi -o out.ffs",
       "loader.efi: not a TE image: it is a PE image: kovdb board takes the loader as a TE image"},
      {"board good.json --loader module.ffs -o out.ffs",
       "module.ffs: not a TE image: it is a board module"},
      {"header bare.hobs -o out.h", "bare.hobs: " + Description + "a HOB list"},
      {"header loader.te -o out.h",
       "loader.te: " + Description +
           "a TE image: kovdb board takes the loader's TE image as --loader loader.te"},
      {"validate volume.fv", "volume.fv: " + Description + "a firmware image"},
      {"insert good.json module.ffs -o out.fd",
       "good.json: not a firmware image: it is a board description: make its board module first"},
      {"insert module.ffs peim.ffs -o out.fd",
       "module.ffs: not a firmware image: it is a board module (FFS file): give it after the "
       "image: kovdb insert IMAGE module.ffs -o OUT"},
      {"insert volume.fv saved.hobs -o out.fd",
       "saved.hobs: not an FFS file: it is a saved HOB list"},
      {"insert volume.fv loader.te -o out.fd", "loader.te: not an FFS file: it is a TE image"},
      {"dump loader.te", "loader.te: a TE image: kovdb dump decodes board modules, HOB lists"},
      {"dump loader.efi", "loader.efi: a PE image"},
      {"dump peim.ffs", "peim.ffs: an FFS file, but no board module"},
      {"dump volume.fv", "volume.fv: not a HOB list: it is a firmware image"},
      {"dump --board module.ffs saved.hobs", "--board: module.ffs: " + Description},
      {"dump good.json --offset 0",
       "--offset applies to a HOB list or memory dump; good.json is a board description"},
      {"dump module.ffs --base 0x1000",
       "--base applies to a HOB list or memory dump; module.ffs is a board module"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Arguments);
    // The three names cover the outputs used in the table, so the loop need not know which one a
    // case writes, or whether it has -o at all.
    for (const char *Output : {"out.ffs", "out.h", "out.fd"}) {
      WriteText(Folder / Output, "kept");
    }
    const KovdbRun Run = RunLimited(Folder, Case.Arguments, Folder / "stdout.txt");
    ExpectNoCrash(Run, Case.Arguments);
    EXPECT_EQ(Run.ExitCode, 2) << Run.Err;
    // The first word of the arguments: "boot --native saved.hobs" gives "boot", and the message
    // must then hold "kovdb boot: saved.hobs: " and so on. Joining it to the refusal also checks
    // that nothing stands between the two.
    const std::string Command = Case.Arguments.substr(0, Case.Arguments.find(' '));
    EXPECT_TRUE(Contains(Run.Err, "kovdb " + Command + ": " + Case.Refusal))
        << "\nstderr:   " << Run.Err << "expected: " << Case.Refusal;
    EXPECT_EQ(ReadText(Folder / "stdout.txt"), "");
    for (const char *Output : {"out.ffs", "out.h", "out.fd"}) {
      EXPECT_EQ(ReadText(Folder / Output), "kept") << Output;
    }
  }
}

TEST_F(KovdbBadInput, Report_ControlCharactersOfTheBoard_EscapedOnEveryLine) {
  WriteText(
      Folder / "controls.json",
      Board(R"([{"label": "a\u001b[31mred\nline\u0007", "guid": ")" + GUID + R"(", "hex": "01"}])")
          .insert(1, R"("description": "tab\there\r\u001b]0;title\u0007", )"));
  KovdbRun Run = RunLimited(Folder, "boot --native controls.json", Folder / "stdout.txt");
  ExpectNoCrash(Run, "controls");
  // Unlike its neighbours this run has to succeed: control characters are allowed in a board, and
  // it is the report that must escape them.
  EXPECT_EQ(Run.ExitCode, 0) << Run.Err;
  std::string Out = ReadText(Folder / "stdout.txt");
  size_t Line = 1;
  // Unsigned, because bytes of 0x80 and above would be negative in a signed char and so count as
  // below 0x20.
  for (unsigned char Character : Out) {
    Line += Character == '\n' ? 1 : 0;
    EXPECT_FALSE(Character < 0x20 && Character != '\n')
        << "raw control character " << int(Character) << " on line " << Line;
    // Stops at the first raw character; a report full of them would otherwise give one failure for
    // each.
    if (Character < 0x20 && Character != '\n') {
      break;
    }
  }
  // The same escape wherever the label appears: the blob table, the consumer, the checks.
  EXPECT_GE(std::count(Out.begin(), Out.end(), '\n'), 10);
  size_t Escaped = 0;
  // The backslashes are doubled, so this looks for the printed characters \x1b, \x0a and \x07, not
  // for the control bytes. Searching on from At + 1 finds the next occurrence.
  for (size_t At = Out.find("a\\x1b[31mred\\x0aline\\x07"); At != std::string::npos;
       At = Out.find("a\\x1b[31mred\\x0aline\\x07", At + 1)) {
    ++Escaped;
  }
  EXPECT_GE(Escaped, 3u) << Out;
  EXPECT_TRUE(Contains(Out, "tab\\x09here\\x0d\\x1b]0;title\\x07")) << Out;
}

// The sanitizer build runs this too: every example and the edge distances boot clean on the
// native build and, when the firmware is built, on the image.
TEST_F(KovdbBadInput, Boot_EdgeDistances_BootAtTheEdgesRefusedOneStepBeyond) {
  // The range the refusal names.
  KovdbRun Probe = RunLimited(Folder, "boot --native --migrate 0x40000000 good.json", "/dev/null");
  // 0x40000000 is a multiple of 8, so it is refused for its size and not for its alignment. The
  // refusal is wanted for the range it names, which spares the test a copy of the emulator's
  // layout.
  ASSERT_EQ(Probe.ExitCode, 2);
  std::smatch Match;
  // Match points into Probe.Err and is read again at the end of the loop below, so Probe must not
  // be reassigned before that.
  ASSERT_TRUE(std::regex_search(
      Probe.Err, Match, std::regex("distances from (-0x[0-9A-F]+) to \\+(0x[0-9A-F]+) fit")))
      << Probe.Err;
  // The captured text has its minus sign in front, which substr(1) cuts off before the hex
  // conversion: "-0x100" becomes 0x100 = 256 and then -256. The plus sign of the upper end is
  // outside its group, so that one converts directly.
  const int64_t Lowest = -static_cast<int64_t>(std::stoull(Match[1].str().substr(1), nullptr, 16));
  const int64_t Highest = static_cast<int64_t>(std::stoull(Match[2], nullptr, 16));
  // The steps below build on this: from ends that are multiples of 8, a further 8 leaves the range
  // while staying aligned, and 4 or 1 inwards stays in range but is unaligned.
  ASSERT_EQ(Lowest % 8, 0);
  ASSERT_EQ(Highest % 8, 0);
  const bool Image = std::filesystem::exists(KOV_SOURCE_DIR "/build/firmware/KovConfigDatabase.fv");
  std::vector<std::string> Modules = {"--native"};
  if (Image) {
    Modules.push_back("--image " KOV_SOURCE_DIR "/build/firmware/KovConfigDatabase.fv");
  }
  for (const std::string &Module : Modules) {
    for (const char *Example :
         {"default-board.json", "second-source-board.json", "minimal-board.json"}) {
      // Both ends of the range, and the shortest aligned move in either direction.
      for (int64_t Distance : {Lowest, Highest, int64_t(8), int64_t(-8)}) {
        std::string Arguments =
            "boot " + Module + " --migrate " + std::to_string(Distance) + " " + EXAMPLES + Example;
        KovdbRun Run = RunLimited(Folder, Arguments, "/dev/null");
        ExpectNoCrash(Run, Arguments);
        EXPECT_EQ(Run.ExitCode, 0) << Arguments << "\n" << Run.Err;
      }
    }
    // The first two fail for their size, the last two for their alignment.
    for (int64_t Distance : {Lowest - 8, Highest + 8, Lowest + 4, Highest - 1}) {
      std::string Arguments = "boot " + Module + " --migrate " + std::to_string(Distance) + " " +
                              EXAMPLES + "default-board.json";
      KovdbRun Run = RunLimited(Folder, Arguments, "/dev/null");
      ExpectNoCrash(Run, Arguments);
      EXPECT_EQ(Run.ExitCode, 2) << Arguments;
      // The unaligned distances must name the range too. It was read from a native run, so the
      // image has to report the same one.
      EXPECT_TRUE(Contains(Run.Err, "from " + Match[1].str() + " to +" + Match[2].str() + " fit"))
          << Run.Err;
    }
  }
  // Placed last so that the native runs have been checked by then; the skip just makes the missing
  // half visible in the results.
  if (!Image) {
    GTEST_SKIP() << "no image in build/firmware: booted the native build only";
  }
}

} // namespace
