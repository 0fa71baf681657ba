// Reports on board families: a family description's SKUs with their effective contents (kovdb
// dump BOARD.json), two SKUs of descriptions as databases for kovdb diff, and the boots of
// every SKU (kovdb boot --all-skus).
#ifndef KOV_KOVDB_REPORT_FAMILY_REPORT_H
#define KOV_KOVDB_REPORT_FAMILY_REPORT_H

#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"
#include "kovdb/report/HobDecoder.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

// The IDs of a SKU as written: "2, 4-7"; "none" when it has none.
std::string IdsText(const SkuDescription &Sku);

// Every SKU of the family: its record, its IDs, what it removes, and its effective blobs
// (index, label, GUID, size, where it comes from, a hex preview; HexDumps: in full).
std::string FamilyText(const FamilyDescription &Family, bool HexDumps);
nlohmann::json FamilyJson(const FamilyDescription &Family);

// The SKU a "BOARD.json:SKU" argument names: by name, else by value (decimal or 0x hex).
std::optional<size_t> FindSku(const FamilyDescription &Family, const std::string &Which);

// The database a SKU's board would publish, as the HOB decoder gives a published one: the SKU
// record (a missing GUID or name as zeros) and the items in storing order.
DecodedDatabase SkuDatabase(const FamilyDescription &Family, size_t Sku);

// What one boot of a family came to, for a summary line (kovdb boot --all-skus).
struct BootSummary {
  int ExitCode = 2;
  uint32_t Id = 0;
  std::optional<size_t> ExpectedSku; // what the description says the ID selects
  std::string Chosen;                // the SKU the identification HOB names, or "none"
  std::string Reason;                // why, as the HOB says
  std::vector<std::string> Failed;   // the checks that failed, with their details
  std::string Error;                 // the boot could not be run
  double Seconds = 0;
};

// What ran a run of several boots, for its heading and its JSON: the option that chose the
// boots ("--all-skus", "--every-id"), the platform ("emulated", "qemu") and what it booted
// (the firmware: "ovmf-ia32 (/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd)", the module's image),
// and the part of the family's boots it made (--shard K/N: Part K of Parts; 1 of 1 for all).
struct MultiBootRun {
  std::string Mode = "--all-skus";
  std::string Platform = "emulated";
  std::string Firmware;
  uint32_t Part = 1;
  uint32_t Parts = 1;
  size_t FamilyBoots = 0; // the boots of every part together
  unsigned Jobs = 1;      // boots run side by side
  // The wall times are reported (the real platform's); the emulated platform's report leaves
  // them out, so that it is the same on every run.
  bool Timed = false;
};

// The boots of every SKU as text, a line each: the heading before the first boot (Boots: how
// many this run makes), one boot's line (its place among them, Index of Boots, the ID, the SKU
// expected and chosen, the result and why, then each failed check), and the summary after the
// last.
std::string AllSkusHeadingText(const FamilyDescription &Family, const MultiBootRun &Run,
                               size_t Boots);
std::string AllSkusLineText(const FamilyDescription &Family, const BootSummary &Summary,
                            size_t Index, size_t Boots);
std::string AllSkusSummaryText(const MultiBootRun &Run, const std::vector<BootSummary> &Summaries,
                               double Seconds);
// The boots of every SKU as one JSON document.
nlohmann::json AllSkusJson(const FamilyDescription &Family, const MultiBootRun &Run,
                           const std::vector<BootSummary> &Summaries, double Seconds);
// The boots as JUnit XML, the form CI servers display: one test suite, one test case per boot
// (named by ID and SKU, its time, a failure with every failed check, or an error when the boot
// could not be run), properties naming the platform and the firmware.
std::string AllSkusJunit(const FamilyDescription &Family, const MultiBootRun &Run,
                         const std::vector<BootSummary> &Summaries, double Seconds);

} // namespace kov::kovdb

#endif
