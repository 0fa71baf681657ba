// Runs of several boots: which IDs --all-skus and --every-id boot, the parts --shard makes
// (disjoint, together every boot once, of even sizes), the options' forms, the stems of the
// files --save-dir keeps, and the driver: boots side by side, lines in the plan's order, the
// exit code, the JUnit XML.
#include "kovdb/platform/BootPlan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace kov::kovdb {
namespace {

// A family of three SKUs: "A&B" holds 2 and 5-7, "C" holds 3, "" (no name: its value) holds
// 10; the fallback is the first.
FamilyDescription SmallFamily(bool Fallback = true) {
  FamilyDescription Family;
  Family.Path = "family.json";
  Family.Identify.Source = IdSource::FwCfg;
  Family.Identify.FwCfgFile = "opt/test/id";
  SkuDescription First;
  First.Name = "A&B";
  First.Value = 1;
  First.Ids = {{2, 2, "skus[0].ids[0]"}, {5, 7, "skus[0].ids[1]"}};
  SkuDescription Second;
  Second.Name = "C";
  Second.Value = 2;
  Second.Ids = {{3, 3, "skus[1].ids[0]"}};
  SkuDescription Third;
  Third.Value = 3;
  Third.Ids = {{10, 10, "skus[2].ids[0]"}};
  Family.Skus = {First, Second, Third};
  if (Fallback) {
    Family.Fallback = 0;
  }
  return Family;
}

TEST(BootPlan, Ids_AllSkusFirstOfEachRange_EveryIdEachOne_ThenTheUnclaimedOnce) {
  const FamilyDescription Family = SmallFamily();
  EXPECT_EQ(AllSkuIds(Family), (std::vector<uint32_t>{2, 5, 3, 10, 0}));
  EXPECT_EQ(EveryIdIds(Family, MAX_PLANNED_BOOTS), (std::vector<uint32_t>{2, 5, 6, 7, 3, 10, 0}));

  // A range of every 32-bit ID stops as soon as the limit is passed.
  FamilyDescription Huge = SmallFamily();
  Huge.Skus[0].Ids = {{0, 0xFFFFFFFFu, "skus[0].ids[0]"}};
  Huge.Skus.resize(1);
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(EveryIdIds(Huge, 100).size(), 101u);
  EXPECT_EQ(EveryIdCount(Huge), 1ull << 32);
  EXPECT_EQ(EveryIdCount(Family), 7u);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(1));
}

TEST(BootPlan, Shards_DisjointEvenAndTogetherEveryBootOnce) {
  for (size_t Count = 0; Count <= 12; ++Count) {
    std::vector<uint32_t> Ids(Count);
    for (size_t Index = 0; Index < Count; ++Index) {
      Ids[Index] = static_cast<uint32_t>(100 + Index);
    }
    for (uint32_t Parts = 1; Parts <= 5; ++Parts) {
      std::vector<uint32_t> Together;
      size_t Smallest = Count;
      size_t Largest = 0;
      for (uint32_t Part = 1; Part <= Parts; ++Part) {
        const std::vector<uint32_t> Shard = ShardIds(Ids, {Part, Parts});
        Together.insert(Together.end(), Shard.begin(), Shard.end());
        Smallest = std::min(Smallest, Shard.size());
        Largest = std::max(Largest, Shard.size());
      }
      std::sort(Together.begin(), Together.end());
      EXPECT_EQ(Together, Ids) << Count << " boots in " << Parts << " parts";
      EXPECT_LE(Largest - Smallest, 1u) << Count << " boots in " << Parts << " parts";
    }
  }
}

TEST(BootPlan, ShardAndJobs_FormsAcceptedAndRefused) {
  struct Case {
    const char *Text;
    bool Good;
    BootShard Shard;
  };
  for (const Case &Case :
       {Case{"1/1", true, {1, 1}}, Case{"2/4", true, {2, 4}}, Case{"4096/4096", true, {4096, 4096}},
        Case{"0/3", false, {}}, Case{"4/3", false, {}}, Case{"3", false, {}},
        Case{"1/0", false, {}}, Case{"a/b", false, {}}, Case{"-1/2", false, {}},
        Case{"1/4097", false, {}}, Case{" 1/2", false, {}}, Case{"1/2/3", false, {}},
        Case{"", false, {}}}) {
    BootShard Shard;
    std::string Error;
    EXPECT_EQ(ParseShard(Case.Text, Shard, Error), Case.Good) << Case.Text;
    if (Case.Good) {
      EXPECT_EQ(Shard.Part, Case.Shard.Part) << Case.Text;
      EXPECT_EQ(Shard.Parts, Case.Shard.Parts) << Case.Text;
    } else {
      EXPECT_NE(Error.find(std::string("--shard ") + Case.Text + ":"), std::string::npos) << Error;
    }
  }
  for (const char *Bad : {"0", "257", "x", "", "1.5", "-2"}) {
    unsigned Jobs = 0;
    std::string Error;
    EXPECT_FALSE(ParseJobs(Bad, Jobs, Error)) << Bad;
    EXPECT_NE(Error.find(std::string("-j ") + Bad + ":"), std::string::npos) << Error;
  }
  unsigned Jobs = 0;
  std::string Error;
  ASSERT_TRUE(ParseJobs("256", Jobs, Error));
  EXPECT_EQ(Jobs, 256u);
  EXPECT_GE(DefaultBootJobs(), 1u);
}

TEST(BootPlan, FileStem_SkuLabelMadeSafeThenId) {
  const FamilyDescription Family = SmallFamily(false);
  EXPECT_EQ(BootFileStem(Family, 6), "A_B-id6");
  EXPECT_EQ(BootFileStem(Family, 3), "C-id3");
  EXPECT_EQ(BootFileStem(Family, 0), "none-id0");
  const std::string Value = BootFileStem(Family, 10);
  EXPECT_EQ(Value.substr(Value.size() - 5), "-id10") << Value;
  EXPECT_EQ(Value.find('/'), std::string::npos) << Value;
}

// Boots that end out of order, side by side: each line still comes in the plan's order, the
// summary counts them, a failed boot gives exit 1 and the JUnit XML has a case per boot, its
// failure escaped.
TEST(BootPlan, Run_SideBySide_LinesInPlanOrderExitCodeAndJunit) {
  const FamilyDescription Family = SmallFamily();
  const std::vector<uint32_t> Ids = EveryIdIds(Family, MAX_PLANNED_BOOTS);
  const std::filesystem::path Junit = std::filesystem::temp_directory_path() /
                                      ("kovdb-bootplan-" + std::to_string(::getpid()) + ".xml");
  BootPlanOptions Options;
  Options.Run.Platform = "qemu";
  Options.Run.Firmware = "ovmf-ia32 (test)";
  Options.Run.Jobs = 4;
  Options.JunitPath = Junit.string();
  std::atomic<int> Running{0};
  std::atomic<int> MostRunning{0};
  std::ostringstream Out;
  std::ostringstream Err;
  const int Code = RunBootPlan(
      Family, Ids, Options, Out, Err,
      [&](uint32_t Id) {
        const int Now = ++Running;
        int Seen = MostRunning;
        while (Now > Seen && !MostRunning.compare_exchange_weak(Seen, Now)) {
        }
        // A boot waits (up to two seconds, for a loaded machine) until another runs beside it;
        // a plan that ran them one by one never gets there. Earlier IDs then take longer: they
        // end after later ones.
        const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (MostRunning.load() < 2 && std::chrono::steady_clock::now() < Until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (12 - Id % 12)));
        --Running;
        BootSummary Summary;
        Summary.Id = Id;
        Summary.ExpectedSku = Family.ChosenSku(Id);
        Summary.Chosen = "C";
        Summary.ExitCode = Id == 3 ? 1 : 0;
        if (Id == 3) {
          Summary.Failed = {"a <check> & its \"detail\""};
        }
        return Summary;
      },
      nullptr);
  EXPECT_EQ(Code, 1);
  EXPECT_GT(MostRunning.load(), 1);
  EXPECT_LE(MostRunning.load(), 4);
  const std::string Text = Out.str();
  EXPECT_NE(Text.find("--all-skus on qemu, ovmf-ia32 (test), 4 side by side: 7 boots"),
            std::string::npos)
      << Text;
  size_t Last = 0;
  for (size_t Index = 0; Index < Ids.size(); ++Index) {
    const std::string Place = std::to_string(Index + 1) + "/7  " +
                              std::string(10 - std::to_string(Ids[Index]).size(), ' ') +
                              std::to_string(Ids[Index]);
    const size_t At = Text.find(Place);
    ASSERT_NE(At, std::string::npos) << Place << "\n" << Text;
    EXPECT_GT(At, Last) << Place;
    Last = At;
  }
  EXPECT_NE(Text.find("Summary: 6 of 7 boots passed"), std::string::npos) << Text;

  std::ifstream File(Junit);
  std::stringstream Xml;
  Xml << File.rdbuf();
  std::filesystem::remove(Junit);
  EXPECT_NE(Xml.str().find("<testsuites tests=\"7\" failures=\"1\" errors=\"0\""),
            std::string::npos)
      << Xml.str();
  EXPECT_NE(Xml.str().find("name=\"ID 6 (A&amp;B)\""), std::string::npos) << Xml.str();
  EXPECT_NE(Xml.str().find("<failure message=\"a &lt;check&gt; &amp; its &quot;detail&quot;\">"),
            std::string::npos)
      << Xml.str();
}

TEST(BootPlan, Run_ExitTwoOnlyWhenNoBootPassedAndOneCouldNotRun) {
  const FamilyDescription Family = SmallFamily();
  const std::vector<uint32_t> Ids = {2, 3};
  struct Case {
    std::vector<int> Codes;
    int Expected;
  };
  for (const Case &Case :
       {Case{{0, 0}, 0}, Case{{2, 2}, 2}, Case{{2, 1}, 2}, Case{{0, 2}, 1}, Case{{1, 1}, 1}}) {
    const std::vector<int> &Codes = Case.Codes;
    const int Expected = Case.Expected;
    BootPlanOptions Options;
    Options.Json = true;
    std::ostringstream Out;
    std::ostringstream Err;
    const int Code = RunBootPlan(
        Family, Ids, Options, Out, Err,
        [&](uint32_t Id) {
          BootSummary Summary;
          Summary.Id = Id;
          Summary.ExitCode = Codes[Id == 2 ? 0 : 1];
          return Summary;
        },
        nullptr);
    EXPECT_EQ(Code, Expected) << Codes[0] << " " << Codes[1];
    EXPECT_EQ(nlohmann::json::parse(Out.str())["platform"], "emulated");
  }
}

} // namespace
} // namespace kov::kovdb
