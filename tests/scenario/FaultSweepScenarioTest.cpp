// Fault injection over a whole boot: entry, CreateSku, three AddData (one after a memory
// migration), GetData and End of PEI. A clean run counts the service calls of every step;
// then every one of those calls is made to fail (and, separately, to return a warning) in a
// run of its own, and the statuses and the final state are compared with what the module's
// failure rows say. A service call that no row accounts for fails the sweep, so every
// allocation and every service call on every path is reached.
#include "tests/support/ScenarioFixture.h"

#include <cstring>

#include <array>
#include <map>
#include <set>

namespace kov::test {
namespace {

using kov::host::PeiService;
using kov::host::PeiServiceName;

enum class Step {
  Entry,
  CreateSku,
  AddFirst,
  AddSecond,
  GetData,
  Migrate,
  AddThird,
  EndOfPei,
  Count
};

const char *StepName(Step Which) {
  static const char *const Names[] = {"Entry",   "CreateSku", "AddFirst", "AddSecond",
                                      "GetData", "Migrate",   "AddThird", "EndOfPei"};
  return Names[static_cast<int>(Which)];
}

constexpr int SERVICE_COUNT = static_cast<int>(PeiService::Count);
constexpr int STEP_COUNT = static_cast<int>(Step::Count);
using CallCounts = std::array<std::array<unsigned, SERVICE_COUNT>, STEP_COUNT>;

struct Fault {
  Step At;
  PeiService Service;
  unsigned Nth;
  EFI_STATUS Status;
};

// What a run shows from outside.
struct Outcome {
  EFI_STATUS Entry = EFI_SUCCESS;
  bool Booted = true;     // the database PPI could be located
  bool Registered = true; // the End of PEI notification is registered
  EFI_STATUS CreateSku = EFI_SUCCESS;
  std::array<EFI_STATUS, 3> Add = {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS};
  EFI_STATUS Get = EFI_SUCCESS;
  std::vector<EFI_STATUS> Callback = {EFI_SUCCESS};
  std::set<int> Stored = {0, 1, 2};    // blobs GetData finds at the end
  std::set<int> Announced = {0, 1, 2}; // blobs with a PPI under their GUID
  std::vector<int> Published = {0, 1, 2};
  std::vector<UINT16> Perf = {0x40, 0x41};

  bool operator==(const Outcome &Other) const {
    return Entry == Other.Entry && Booted == Other.Booted && Registered == Other.Registered &&
           CreateSku == Other.CreateSku && Add == Other.Add && Get == Other.Get &&
           Callback == Other.Callback && Stored == Other.Stored && Announced == Other.Announced &&
           Published == Other.Published && Perf == Other.Perf;
  }
};

std::ostream &operator<<(std::ostream &Stream, const Outcome &Value) {
  auto Set = [&Stream](const char *Name, const auto &Items) {
    Stream << " " << Name << "={";
    for (const auto &Item : Items) {
      Stream << Item << ",";
    }
    Stream << "}";
  };
  Stream << "entry=" << StatusText(Value.Entry) << " booted=" << Value.Booted
         << " registered=" << Value.Registered << " createsku=" << StatusText(Value.CreateSku);
  for (const EFI_STATUS Status : Value.Add) {
    Stream << " add=" << StatusText(Status);
  }
  Stream << " get=" << StatusText(Value.Get);
  for (const EFI_STATUS Status : Value.Callback) {
    Stream << " callback=" << StatusText(Status);
  }
  Set("stored", Value.Stored);
  Set("announced", Value.Announced);
  Set("published", Value.Published);
  Set("perf", Value.Perf);
  return Stream;
}

int AddIndex(Step At) {
  return At == Step::AddFirst ? 0 : At == Step::AddSecond ? 1 : At == Step::AddThird ? 2 : -1;
}

// A call the entry's performance records make: the entry itself calls only LocatePpi,
// AllocatePool, InstallPpi and NotifyPpi.
bool IsPerfCall(const Fault &F) {
  return F.At == Step::Entry &&
         (F.Service == PeiService::GetHobList || F.Service == PeiService::CreateHob);
}

// The outcome the failure rows give for one failing call, or false when no row covers it.
bool ExpectedAfterError(const Fault &F, Outcome *Expected) {
  Outcome Out;
  const int Add = AddIndex(F.At);
  if (F.At == Step::Entry && F.Service == PeiService::AllocatePool && F.Nth == 1) {
    Out = {};
    Out.Entry = EFI_OUT_OF_RESOURCES;
    Out.Booted = Out.Registered = false;
    Out.Stored = Out.Announced = {};
    Out.Published = {};
    Out.Callback = {};
    Out.Perf = {0x40};
  } else if (F.At == Step::Entry && F.Service == PeiService::InstallPpi && F.Nth == 1) {
    Out.Entry = F.Status;
    Out.Booted = Out.Registered = false;
    Out.Stored = Out.Announced = {};
    Out.Published = {};
    Out.Callback = {};
    Out.Perf = {0x40};
  } else if (F.At == Step::Entry && F.Service == PeiService::NotifyPpi && F.Nth == 1) {
    Out.Entry = F.Status;
    Out.Registered = false;
    Out.Callback = {};
    Out.Published = {};
  } else if (F.At == Step::Entry && F.Service == PeiService::LocatePpi && F.Nth == 1) {
    // The search for a database installed already: a failing search counts as none found,
    // and the database is installed as usual.
  } else if (IsPerfCall(F)) {
    // The performance records' own calls: a record may be lost (the caller compares the
    // records apart), the entry and the database are not.
  } else if (F.At == Step::CreateSku && F.Service == PeiService::AllocatePool && F.Nth == 1) {
    Out.CreateSku = EFI_OUT_OF_RESOURCES;
    Out.Add = {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER};
    Out.Get = EFI_NOT_FOUND;
    Out.Stored = Out.Announced = {};
    Out.Published = {};
  } else if (Add >= 0 && F.Service == PeiService::AllocatePool && (F.Nth == 1 || F.Nth == 2)) {
    Out.Add[Add] = EFI_OUT_OF_RESOURCES;
    Out.Stored.erase(Add);
    Out.Announced.erase(Add);
    Out.Published.erase(Out.Published.begin() + Add);
    Out.Get = Add == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
  } else if (Add >= 0 && F.Service == PeiService::AllocatePool && F.Nth == 3) {
    Out.Add[Add] = EFI_OUT_OF_RESOURCES;
    Out.Announced.erase(Add);
  } else if (Add >= 0 && F.Service == PeiService::InstallPpi && F.Nth == 1) {
    Out.Add[Add] = F.Status;
    Out.Announced.erase(Add);
  } else if (F.At == Step::EndOfPei && F.Service == PeiService::LocatePpi && F.Nth == 1) {
    Out.Callback = {F.Status};
    Out.Published = {};
  } else if (F.At == Step::EndOfPei && F.Service == PeiService::CreateHob && F.Nth == 1) {
    Out.Callback = {EFI_OUT_OF_RESOURCES};
    Out.Published = {};
  } else {
    return false;
  }
  *Expected = Out;
  return true;
}

// The outcome of one call returning a warning: the call did its work, and only the statuses
// that the module passes on unchanged show it.
Outcome ExpectedAfterWarning(const Fault &F) {
  Outcome Out;
  const int Add = AddIndex(F.At);
  if (F.At == Step::Entry && F.Service == PeiService::NotifyPpi) {
    Out.Entry = F.Status;
  } else if (Add >= 0 && F.Service == PeiService::InstallPpi) {
    Out.Add[Add] = F.Status;
  } else if (F.At == Step::EndOfPei && F.Service == PeiService::LocatePpi) {
    // Anything but EFI_SUCCESS from LocatePpi ends the callback.
    Out.Callback = {F.Status};
    Out.Published = {};
  }
  return Out;
}

class FaultSweepScenario : public ScenarioFixture {
protected:
  const EFI_GUID Guids[3] = {TestGuid(301), TestGuid(302), TestGuid(303)};
  const Bytes Blobs[3] = {Pattern(7, 1), Pattern(64, 2), Pattern(5, 3)};

  // One boot from a fresh platform, with Armed made to happen at its step; Counts, when
  // given, receives the service calls each step made.
  Outcome Run(const Fault *Armed, CallCounts *Counts) {
    Restart();
    Outcome Out;
    Out.Callback.clear();
    std::array<unsigned, SERVICE_COUNT> Mark = {};
    auto Begin = [&](Step At) {
      for (int Service = 0; Service < SERVICE_COUNT; Service++) {
        Mark[Service] = Emulator().CallCount(static_cast<PeiService>(Service));
      }
      if (Armed != nullptr && Armed->At == At) {
        Emulator().InjectFault(Armed->Service, Armed->Nth, Armed->Status);
      }
    };
    auto End = [&](Step At) {
      for (int Service = 0; Service < SERVICE_COUNT && Counts != nullptr; Service++) {
        (*Counts)[static_cast<int>(At)][Service] =
            Emulator().CallCount(static_cast<PeiService>(Service)) - Mark[Service];
      }
      Emulator().ClearFaults();
    };

    Begin(Step::Entry);
    Out.Entry = DispatchEntry();
    End(Step::Entry);
    Out.Booted = LocateDatabase() != nullptr;
    Out.Registered = !Emulator().Notifies().empty();
    Out.Perf = ModulePerfRecords();
    if (!Out.Booted) {
      Out.Stored = Out.Announced = {};
      Out.Published = {};
      return Out;
    }

    const EFI_GUID SkuGuid = TestGuid(300);
    Begin(Step::CreateSku);
    Out.CreateSku = CreateSku(300, &SkuGuid, "sweep");
    End(Step::CreateSku);

    const Step Adds[3] = {Step::AddFirst, Step::AddSecond, Step::AddThird};
    for (int Index = 0; Index < 3; Index++) {
      if (Index == 2) {
        Begin(Step::Migrate);
        EXPECT_EQ(Emulator().Migrate(4096), EFI_SUCCESS);
        End(Step::Migrate);
        LocateDatabase();
      }
      Begin(Adds[Index]);
      Out.Add[Index] = AddData(Guids[Index], Blobs[Index]);
      End(Adds[Index]);
      if (Index == 1) {
        Begin(Step::GetData);
        Out.Get = GetData(Guids[0], 7).Status;
        End(Step::GetData);
      }
    }

    Begin(Step::EndOfPei);
    EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);
    End(Step::EndOfPei);
    for (const NotifyCall &Call : ModuleCallbacks()) {
      Out.Callback.push_back(Call.Status);
    }

    Out.Stored.clear();
    Out.Announced.clear();
    for (int Index = 0; Index < 3; Index++) {
      const GetDataResult Got = GetData(Guids[Index], 64);
      if (Got.Status == EFI_SUCCESS) {
        EXPECT_EQ(Bytes(Got.Buffer.begin(), Got.Buffer.begin() + Got.Size), Blobs[Index]);
        Out.Stored.insert(Index);
      }
      if (!LocateAll(Guids[Index]).empty()) {
        Out.Announced.insert(Index);
      }
    }
    Out.Published.clear();
    const std::vector<PublishedDatabase> Hobs = DatabaseHobs();
    EXPECT_LE(Hobs.size(), 1u);
    if (!Hobs.empty()) {
      for (const PublishedItem &Item : Hobs[0].Items) {
        for (int Index = 0; Index < 3; Index++) {
          if (Item.DataGuid == Guids[Index]) {
            EXPECT_EQ(Item.Data, Blobs[Index]);
            Out.Published.push_back(Index);
          }
        }
      }
    }
    return Out;
  }

  // Every call the clean run made, as faults with Status.
  std::vector<Fault> EveryCall(const CallCounts &Counts, EFI_STATUS Status) const {
    std::vector<Fault> Faults;
    for (int At = 0; At < STEP_COUNT; At++) {
      for (int Service = 0; Service < SERVICE_COUNT; Service++) {
        for (unsigned Nth = 1; Nth <= Counts[At][Service]; Nth++) {
          const Step Which = static_cast<Step>(At);
          const PeiService Called = static_cast<PeiService>(Service);
          // The End of PEI signal is the platform's own InstallPpi, not the module's.
          if (Which == Step::EndOfPei && Called == PeiService::InstallPpi) {
            continue;
          }
          Faults.push_back({Which, Called, Nth, Status});
        }
      }
    }
    return Faults;
  }

  std::string Describe(const Fault &F) const {
    return std::string(StepName(F.At)) + ": " + PeiServiceName(F.Service) + " call " +
           std::to_string(F.Nth) + " returns " + StatusText(F.Status);
  }
};

TEST_P(FaultSweepScenario, CleanBoot_MakesOnlyTheCallsItsStepsNeed) {
  CallCounts Counts = {};
  const Outcome Clean = Run(nullptr, &Counts);
  EXPECT_EQ(Clean, Outcome());
  auto Calls = [&Counts](Step At, PeiService Service) {
    return Counts[static_cast<int>(At)][static_cast<int>(Service)];
  };
  EXPECT_EQ(Calls(Step::Entry, PeiService::AllocatePool), 1u);
  EXPECT_EQ(Calls(Step::Entry, PeiService::InstallPpi), 1u);
  EXPECT_EQ(Calls(Step::Entry, PeiService::NotifyPpi), 1u);
  EXPECT_EQ(Calls(Step::Entry, PeiService::LocatePpi), 1u) << "one search, which finds nothing";
  for (const Step Add : {Step::AddFirst, Step::AddSecond, Step::AddThird}) {
    EXPECT_EQ(Calls(Add, PeiService::AllocatePool), 3u) << StepName(Add);
    EXPECT_EQ(Calls(Add, PeiService::InstallPpi), 1u) << StepName(Add);
  }
  EXPECT_EQ(Calls(Step::CreateSku, PeiService::AllocatePool), 1u);
  EXPECT_EQ(Calls(Step::EndOfPei, PeiService::LocatePpi), 1u);
  EXPECT_EQ(Calls(Step::EndOfPei, PeiService::CreateHob), 1u);
  for (int Service = 0; Service < SERVICE_COUNT; Service++) {
    EXPECT_EQ(Counts[static_cast<int>(Step::GetData)][Service], 0u) << "GetData calls nothing";
    EXPECT_EQ(Counts[static_cast<int>(Step::Migrate)][Service], 0u) << "a move is not a call";
  }
}

TEST_P(FaultSweepScenario, EveryServiceCall_FailingWithAnError_GivesItsRowsOutcome) {
  CallCounts Counts = {};
  Run(nullptr, &Counts);
  for (const EFI_STATUS Error : {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES}) {
    for (const Fault &F : EveryCall(Counts, Error)) {
      SCOPED_TRACE(Describe(F));
      Outcome Expected;
      if (!ExpectedAfterError(F, &Expected)) {
        ADD_FAILURE() << "a service call that no failure row accounts for";
        continue;
      }
      const Outcome Actual = Run(&F, nullptr);
      if (IsPerfCall(F)) {
        Expected.Perf = Actual.Perf;
      }
      EXPECT_EQ(Actual, Expected);
    }
  }
}

TEST_P(FaultSweepScenario, EveryServiceCall_ReturningAWarning_DoesItsWork) {
  CallCounts Counts = {};
  Run(nullptr, &Counts);
  for (const Fault &F : EveryCall(Counts, EFI_WARN_BUFFER_TOO_SMALL)) {
    SCOPED_TRACE(Describe(F));
    EXPECT_EQ(Run(&F, nullptr), ExpectedAfterWarning(F));
  }
}

KOV_INSTANTIATE_FOR_EVERY_TARGET(FaultSweepScenario);

} // namespace
} // namespace kov::test
