// The boot report renders what either platform found with the same code: every text that
// comes from outside (the description's path and text, labels, the paths a platform names) is
// escaped alike, whichever platform ran.
#include "kovdb/report/BootReport.h"
#include "kovdb/report/Report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kov::kovdb::BootResults;

TEST(BootReport, TextsFromOutside_EscapedOnEveryPlatform) {
  kov::kovdb::BoardDescription Board;
  Board.Path = "boards/\x01odd\xff.json";
  Board.Description = "line one\nline two \x1b[31m";
  kov::kovdb::BoardBlob Blob;
  Blob.Label = "blob\x03";
  Blob.Guid = {0x1C5A4E60, 0x2B7D, 0x4F19, {0x8E, 0x3A, 0x0D, 0x6C, 0x5B, 0x4A, 0x3F, 0x10}};
  Blob.Bytes = {1, 2, 3};
  Board.Blobs.push_back(Blob);

  BootResults OnEmulator;
  OnEmulator.Command = "kovdb boot";
  OnEmulator.Emulated.emplace();
  OnEmulator.Emulated->Blobs.resize(1);

  BootResults OnQemu;
  OnQemu.Command = "kovdb boot --platform qemu";
  OnQemu.Qemu.emplace();
  OnQemu.Qemu->CodeImage = "images/\x02"
                           "code.fd";
  OnQemu.Qemu->KeptIn = "keep\x7f";
  OnQemu.Qemu->Before.Present = true;
  OnQemu.Qemu->Before.Blobs.push_back({Blob.Guid, Blob.Label, {}});

  struct CASE {
    const char *Name;
    BootResults &Results;
    std::vector<std::string> Shown; // whole lines, or parts of one
  } Cases[] = {
      {"emulated",
       OnEmulator,
       {"kovdb boot boards/\\x01odd\\xff.json\n", "\n  line one\\x0aline two \\x1b[31m\n",
        "    0  blob\\x03  "}},
      {"qemu",
       OnQemu,
       {"kovdb boot --platform qemu boards/\\x01odd\\xff.json\n",
        "\n  line one\\x0aline two \\x1b[31m\n", "OVMF code image images/\\x02code.fd\n",
        "  image and logs kept in keep\\x7f\n", "\n  blob\\x03         size probe"}},
  };
  for (CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Case.Results.Board = &Board;
    const std::string Text = kov::kovdb::BootReportText(Case.Results, kov::kovdb::ReportOptions());
    for (const std::string &Shown : Case.Shown) {
      EXPECT_NE(Text.find(Shown), std::string::npos) << Shown << " not in\n" << Text;
    }
    for (char Raw : {'\x01', '\x02', '\x03', '\x1b', '\x7f', '\xff'}) {
      EXPECT_EQ(Text.find(Raw), std::string::npos) << static_cast<int>(Raw);
    }
  }
}

} // namespace
