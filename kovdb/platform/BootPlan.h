// The runs of several boots of a family, on either platform: which boots (every SKU, or every
// ID), which part of them (--shard K/N, so that a CI matrix spreads a family over machines and
// the parts together boot each once), how many side by side (-j N), and the one driver that
// runs them, prints a line per boot in plan order and the summary (or one JSON document), and
// writes the JUnit XML and the files of each boot that are kept.
#ifndef KOV_KOVDB_PLATFORM_BOOT_PLAN_H
#define KOV_KOVDB_PLATFORM_BOOT_PLAN_H

#include "kovdb/description/Description.h"
#include "kovdb/report/FamilyReport.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace kov::kovdb {

// The most boots one run makes: a family whose plan is longer is refused (split it with
// --shard).
constexpr size_t MAX_PLANNED_BOOTS = 4096;
// The most boots side by side (-j).
constexpr unsigned MAX_BOOT_JOBS = 256;

// The IDs kovdb boot --all-skus boots: the first ID of every range of every SKU, in SKU order,
// then the lowest ID no SKU holds (the fallback's boot, or the boot that stores nothing).
std::vector<uint32_t> AllSkuIds(const FamilyDescription &Family);
// The IDs kovdb boot --every-id boots: every ID of every range of every SKU, in SKU order,
// then the lowest ID no SKU holds. Stops (returning more than Limit IDs) once it has more than
// Limit, so that a range of four billion IDs costs nothing to refuse.
std::vector<uint32_t> EveryIdIds(const FamilyDescription &Family, size_t Limit);
// How many boots --every-id makes of Family, counted without listing them.
uint64_t EveryIdCount(const FamilyDescription &Family);

// --shard K/N: the K-th of N parts, 1 <= K <= N <= MAX_PLANNED_BOOTS.
struct BootShard {
  uint32_t Part = 1;
  uint32_t Parts = 1;
};
// Reads "K/N" (decimal); false with Error ("expected K/N ...") otherwise.
bool ParseShard(const std::string &Text, BootShard &Shard, std::string &Error);
// The part's IDs: every Parts-th of Ids from the (Part-1)-th, so the parts are disjoint, of
// sizes that differ by one at most, and together hold every ID once.
std::vector<uint32_t> ShardIds(const std::vector<uint32_t> &Ids, const BootShard &Shard);

// "-j N": N from 1 to MAX_BOOT_JOBS; false with Error otherwise, naming the option as Spelling.
bool ParseJobs(const std::string &Text, unsigned &Jobs, std::string &Error,
               const std::string &Spelling = "-j");
// The boots side by side when -j is not given: the machine's cores.
unsigned DefaultBootJobs();

// The stem of a boot's kept files (--save-dir): the SKU the description says the ID selects
// (its label, or "none"), with every character but letters, digits, '-', '_' and '.' as '_',
// then "-id" and the ID: "KovEvb-A3-id8".
std::string BootFileStem(const FamilyDescription &Family, uint32_t Id);

struct BootPlanOptions {
  bool Json = false;
  MultiBootRun Run;      // what the heading and the JSON say ran; Run.Jobs boots side by side
  std::string JunitPath; // write the JUnit XML here; empty: nowhere
};

// Runs Boot for every ID of Ids, Options.Run.Jobs at a time (each call on a thread of its own
// when more than one; Boot must then be safe to call concurrently), and prints on Out the
// heading, a line per boot in the order of Ids as soon as it and those before it have ended,
// and the summary (Json: one document at the end). Progress, when given, is called on the
// calling thread with a line saying which boots run and how many have ended, and with "" when
// the last has. Returns 0 when every boot passed, 2 when none did and one could not be run (or
// the JUnit file cannot be written), else 1.
int RunBootPlan(const FamilyDescription &Family, const std::vector<uint32_t> &Ids,
                const BootPlanOptions &Options, std::ostream &Out, std::ostream &Err,
                const std::function<BootSummary(uint32_t Id)> &Boot,
                const std::function<void(const std::string &Line, double Seconds)> &Progress);

} // namespace kov::kovdb

#endif
