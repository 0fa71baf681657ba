/*
 * Chooses the boots of a family and runs them. The ID listers, ParseShard and ShardIds settle
 * which IDs are booted; RunBootPlan hands each ID to the Boot callback, on worker threads when
 * more than one job is in use, and files each summary under its place in the list. Workers and the
 * calling thread share those arrays under one mutex. The calling thread alone writes the report,
 * so it keeps plan order whatever order the boots end in.
 */
#include "kovdb/platform/BootPlan.h"

#include "kovdb/io/Io.h"
#include "kovdb/platform/PlatformBoot.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

namespace kov::kovdb {

namespace {

// A whole decimal number of at most nine digits, nothing else.
std::optional<uint32_t> Decimal(const std::string &Text) {
  // Nine digits reach at most 999999999, which fits 32 bits, so the sum below cannot overflow; a
  // tenth digit could pass 4294967295.
  if (Text.empty() || Text.size() > 9) {
    return std::nullopt;
  }
  uint32_t Value = 0;
  for (const char Char : Text) {
    if (Char < '0' || Char > '9') {
      return std::nullopt;
    }
    Value = Value * 10 + static_cast<uint32_t>(Char - '0');
  }
  return Value;
}

} // namespace

std::vector<uint32_t> AllSkuIds(const FamilyDescription &Family) {
  std::vector<uint32_t> Ids;
  for (const SkuDescription &Sku : Family.Skus) {
    for (const IdRange &Range : Sku.Ids) {
      Ids.push_back(Range.Low);
    }
  }
  if (std::optional<uint32_t> Unclaimed = Family.UnclaimedId()) {
    Ids.push_back(*Unclaimed);
  }
  return Ids;
}

std::vector<uint32_t> EveryIdIds(const FamilyDescription &Family, size_t Limit) {
  std::vector<uint32_t> Ids;
  for (const SkuDescription &Sku : Family.Skus) {
    for (const IdRange &Range : Sku.Ids) {
      // The counter is 64 bits wide because a range may end at 0xFFFFFFFF: a 32-bit counter would
      // wrap to 0 there and the loop would not end.
      for (uint64_t Id = Range.Low; Id <= Range.High; ++Id) {
        // Tested before the push, so the early return carries Limit + 1 IDs: with a Limit of 4096
        // the caller gets 4097 and can tell the plan is too long.
        if (Ids.size() > Limit) {
          return Ids;
        }
        Ids.push_back(static_cast<uint32_t>(Id));
      }
    }
  }
  if (std::optional<uint32_t> Unclaimed = Family.UnclaimedId()) {
    Ids.push_back(*Unclaimed);
  }
  return Ids;
}

uint64_t EveryIdCount(const FamilyDescription &Family) {
  uint64_t Count = Family.UnclaimedId() ? 1 : 0;
  for (const SkuDescription &Sku : Family.Skus) {
    for (const IdRange &Range : Sku.Ids) {
      // Widened before the arithmetic: the range 0 to 0xFFFFFFFF counts 4294967296, which 32 bits
      // would turn into 0.
      Count += static_cast<uint64_t>(Range.High) - Range.Low + 1;
    }
  }
  return Count;
}

bool ParseShard(const std::string &Text, BootShard &Shard, std::string &Error) {
  const size_t Slash = Text.find('/');
  const std::optional<uint32_t> Part =
      Slash == std::string::npos ? std::nullopt : Decimal(Text.substr(0, Slash));
  const std::optional<uint32_t> Parts =
      Slash == std::string::npos ? std::nullopt : Decimal(Text.substr(Slash + 1));
  // The empty cases come first, as the later tests read the values. A second slash needs no test
  // of its own: "2/4/8" leaves "4/8" for Decimal, which refuses the slash.
  if (!Part || !Parts || *Parts == 0 || *Part == 0 || *Part > *Parts ||
      *Parts > MAX_PLANNED_BOOTS) {
    Error = "--shard " + Printable(Text) + ": expected K/N, the K-th of N parts (1 <= K <= N <= " +
            std::to_string(MAX_PLANNED_BOOTS) + "), like 2/4";
    return false;
  }
  Shard = {*Part, *Parts};
  return true;
}

std::vector<uint32_t> ShardIds(const std::vector<uint32_t> &Ids, const BootShard &Shard) {
  std::vector<uint32_t> Part;
  // Shard 2/4 of ten IDs takes indexes 1, 5 and 9. Part and Parts must be at least 1, as
  // ParseShard ensures: with Parts at 0 the index would not advance.
  for (size_t Index = Shard.Part - 1; Index < Ids.size(); Index += Shard.Parts) {
    Part.push_back(Ids[Index]);
  }
  return Part;
}

bool ParseJobs(const std::string &Text, unsigned &Jobs, std::string &Error,
               const std::string &Spelling) {
  const std::optional<uint32_t> Count = Decimal(Text);
  if (!Count || *Count == 0 || *Count > MAX_BOOT_JOBS) {
    Error = Spelling + " " + Printable(Text) + ": expected a number of boots side by side from 1 to " +
            std::to_string(MAX_BOOT_JOBS);
    return false;
  }
  Jobs = *Count;
  return true;
}

unsigned DefaultBootJobs() {
  const unsigned Cores = std::thread::hardware_concurrency();
  return Cores == 0 ? 1 : Cores > MAX_BOOT_JOBS ? MAX_BOOT_JOBS : Cores;
}

std::string BootFileStem(const FamilyDescription &Family, uint32_t Id) {
  const std::optional<size_t> Sku = Family.ChosenSku(Id);
  std::string Stem = Sku ? Family.SkuLabel(*Sku) : std::string("none");
  for (char &Char : Stem) {
    const bool Kept = (Char >= 'a' && Char <= 'z') || (Char >= 'A' && Char <= 'Z') ||
                      (Char >= '0' && Char <= '9') || Char == '-' || Char == '_' || Char == '.';
    Char = Kept ? Char : '_';
  }
  // Keeps the name from starting with a dot: a label ".." gives "_..-id8" for ID 8.
  if (Stem.empty() || Stem[0] == '.') {
    Stem.insert(Stem.begin(), '_');
  }
  return Stem + "-id" + std::to_string(Id);
}

int RunBootPlan(const FamilyDescription &Family, const std::vector<uint32_t> &Ids,
                const BootPlanOptions &Options, std::ostream &Out, std::ostream &Err,
                const std::function<BootSummary(uint32_t Id)> &Boot,
                const std::function<void(const std::string &Line, double Seconds)> &Progress) {
  const auto Start = std::chrono::steady_clock::now();
  const size_t Count = Ids.size();
  // Between 1 and the number of boots, so no idle worker is started: 8 jobs for 3 boots become 3.
  // The copy in Run carries this figure into the heading and the reports.
  const unsigned Jobs = static_cast<unsigned>(
      std::min<size_t>(Options.Run.Jobs == 0 ? 1 : Options.Run.Jobs, Count == 0 ? 1 : Count));
  MultiBootRun Run = Options.Run;
  Run.Jobs = Jobs;
  if (!Options.Json) {
    Out << AllSkusHeadingText(Family, Run, Count) << std::flush;
  }
  std::vector<BootSummary> Summaries(Count);
  // A vector of bool packs its elements into shared words, so even workers at different indexes
  // must hold Lock to write them.
  std::vector<bool> Ended(Count, false);
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<bool> Running(Count, false);
  std::atomic<size_t> Next{0};
  const auto Work = [&] {
    for (size_t Index = Next++; Index < Count; Index = Next++) {
      {
        std::lock_guard<std::mutex> Guard(Lock);
        Running[Index] = true;
      }
      BootSummary Summary = Boot(Ids[Index]);
      std::lock_guard<std::mutex> Guard(Lock);
      Summaries[Index] = std::move(Summary);
      Ended[Index] = true;
      Running[Index] = false;
      Changed.notify_all();
    }
  };
  std::vector<std::thread> Workers;
  if (Jobs > 1) {
    for (unsigned Worker = 0; Worker < Jobs; ++Worker) {
      Workers.emplace_back(Work);
    }
  }
  size_t Printed = 0;
  size_t EndedCount = 0;
  size_t Passed = 0;
  bool Unusable = false;
  const auto PrintEnded = [&] {
    // Stops at the first boot still running: if boots 1 and 3 have ended, 1 is printed and 3 waits
    // for 2. Passed and Unusable are counted here too, so they are complete once Printed reaches
    // Count. While workers run, the caller must hold Lock.
    while (Printed < Count && Ended[Printed]) {
      const BootSummary &Summary = Summaries[Printed];
      Passed += Summary.ExitCode == 0 ? 1 : 0;
      Unusable = Unusable || Summary.ExitCode == 2;
      if (!Options.Json) {
        Out << AllSkusLineText(Family, Summary, Printed, Count) << std::flush;
      }
      ++Printed;
    }
  };
  if (Jobs > 1) {
    std::unique_lock<std::mutex> Guard(Lock);
    while (Printed < Count) {
      EndedCount = 0;
      for (const bool Done : Ended) {
        EndedCount += Done ? 1 : 0;
      }
      if (Progress) {
        // The boots running, by their place and ID: "3/9 (ID 8), 4/9 (ID 9)", the first few.
        std::string Which;
        size_t Listed = 0;
        size_t Others = 0;
        for (size_t Index = 0; Index < Count; ++Index) {
          if (!Running[Index]) {
            continue;
          }
          if (Listed == 4) {
            ++Others;
            continue;
          }
          Which += StringPrintf("%s%zu/%zu (ID %u)", Listed == 0 ? "" : ", ", Index + 1, Count,
                                Ids[Index]);
          ++Listed;
        }
        if (Others != 0) {
          Which += StringPrintf(" and %zu more", Others);
        }
        Progress(StringPrintf("%zu of %zu boots ended; running %s", EndedCount, Count,
                              !Which.empty()    ? Which.c_str()
                              : EndedCount == 0 ? "none yet"
                                                : "none"),
                 SecondsSince(Start));
      }
      PrintEnded();
      if (Printed < Count) {
        // Releases Lock while waiting, so workers can record their results. The timeout refreshes
        // Progress even when no boot ends, and a wake-up without cause does no harm, as each round
        // reads the state afresh.
        Changed.wait_for(Guard, std::chrono::milliseconds(200));
      }
    }
    Guard.unlock();
    // The workers use this function's locals by reference, so they must finish before it returns.
    for (std::thread &Worker : Workers) {
      Worker.join();
    }
  } else {
    for (size_t Index = 0; Index < Count; ++Index) {
      if (Progress) {
        Progress(StringPrintf("boot %zu of %zu (ID %u)", Index + 1, Count, Ids[Index]),
                 SecondsSince(Start));
      }
      Summaries[Index] = Boot(Ids[Index]);
      Ended[Index] = true;
      PrintEnded();
    }
  }
  if (Progress) {
    Progress("", SecondsSince(Start));
  }
  const double Seconds = SecondsSince(Start);
  if (Options.Json) {
    // Bytes that are not valid UTF-8 are replaced; the library's default would throw here, after
    // the boots have run.
    Out << AllSkusJson(Family, Run, Summaries, Seconds)
               .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
        << "\n";
  } else {
    Out << AllSkusSummaryText(Run, Summaries, Seconds);
  }
  if (!Options.JunitPath.empty()) {
    const std::string Xml = AllSkusJunit(Family, Run, Summaries, Seconds);
    std::string Problem;
    if (!WriteOutputFile(Options.JunitPath, std::vector<uint8_t>(Xml.begin(), Xml.end()),
                         Problem)) {
      Err << "kovdb boot: --junit " << Printable(Options.JunitPath) << ": " << Problem << "\n";
      return 2;
    }
  }
  // Of nine boots, nine passed give 0, eight passed give 1, and none passed gives 2 if one of them
  // ended with code 2, else 1. An empty list, such as a shard beyond the last ID, gives 0.
  return Passed == Count ? 0 : Unusable && Passed == 0 ? 2 : 1;
}

} // namespace kov::kovdb
