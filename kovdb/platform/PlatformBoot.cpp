/*
 * Drives one boot through setup, run and check, saves its HOB list, and then either prints a
 * report or fills a summary for a run of several boots. RunPlatformBoot works through the Platform
 * interface alone and turns the stage at which a boot stopped into the exit code. The other
 * functions prepare what a boot starts from: its results record, its board and options, and the
 * board module.
 */
#include "kovdb/platform/PlatformBoot.h"

#include "kovdb/boarddata/Codec.h"
#include "kovdb/io/Io.h"
#include "kovdb/report/Report.h"

#include <chrono>
#include <ostream>

namespace kov::kovdb {

double SecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

namespace {

bool SaveHobList(const BootResults &Results, std::string &Error) {
  if (Results.SavePath.empty()) {
    return true;
  }
  if (!Results.HasHobList) {
    Error = Printable(Results.SavePath) + ": no HOB list to save (the probe did not report one)";
    return false;
  }
  std::string Problem;
  if (!WriteOutputFile(Results.SavePath, EncodeSavedHobList(Results.HobList, Results.HobBase),
                       Problem)) {
    Error = Printable(Results.SavePath) + ": cannot save the HOB list: " + Problem;
    return false;
  }
  return true;
}

// The outcome for a summary line: the SKU chosen and why, and every failed check.
void Summarize(const BootResults &Results, BootSummary &Summary) {
  // With exactly one identity, the loader's own report can be quoted. With none, or several, the
  // line falls back to the SKU the host played, and to "-" when there was none; Reason is then
  // left as it was.
  if (Results.Identities.size() == 1) {
    const BoardIdentity &Identity = Results.Identities.front();
    Summary.Chosen = IdentityChosenText(Identity);
    Summary.Reason = BoardIdentityReasonName(Identity.Reason);
  } else {
    Summary.Chosen = Results.PlayedSku && Results.Family != nullptr
                         ? Results.Family->SkuLabel(*Results.PlayedSku)
                         : "-";
  }
  Summary.Failed = FailedChecks(Results.Checks);
}

} // namespace

int RunPlatformBoot(Platform &Boot, const PlatformOptions &Options, std::ostream &Out,
                    std::ostream &Err, BootSummary *Summary) {
  const auto Start = std::chrono::steady_clock::now();
  // Each return that has a Summary goes through Finish, which stamps the code and the time, so
  // boots that stop early are timed too.
  auto Finish = [&](int Code) {
    if (Summary != nullptr) {
      Summary->ExitCode = Code;
      Summary->Seconds = SecondsSince(Start);
    }
    return Code;
  };
  std::string Error;
  if (!Boot.Setup(Error)) {
    if (Summary != nullptr) {
      Summary->Error = Error;
      return Finish(2);
    }
    Err << Boot.Results().Command << ": " << Error << "\n";
    return 2;
  }
  std::string Failure;
  if (!Boot.Run(Failure)) {
    if (Summary != nullptr) {
      Summary->Error = Failure;
      return Finish(1);
    }
    Err << Failure;
    return 1;
  }
  Boot.Check();
  const BootResults &Results = Boot.Results();
  // Saved before the verdict is looked at, so the HOB list of a boot that failed its checks is
  // kept too. A failed save returns 2 and no report is printed.
  if (!SaveHobList(Results, Error)) {
    if (Summary != nullptr) {
      Summary->Error = Error;
      return Finish(2);
    }
    Err << "kovdb boot: " << Error << "\n";
    return 2;
  }
  const int Code = Results.Passed() ? 0 : 1;
  if (Summary != nullptr) {
    Summarize(Results, *Summary);
  } else if (Options.Json) {
    Out << BootReportJson(Results).dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
        << "\n";
  } else {
    ReportOptions Report;
    Report.HexDumps = Options.HexDumps;
    Out << BootReportText(Results, Report);
  }
  return Finish(Code);
}

BootResults StartResults(const std::string &Command, const BoardDescription &Board,
                         const PlatformOptions &Options) {
  BootResults Results;
  Results.Command = Command;
  // Board and family are kept as pointers, so both must outlive the results.
  Results.Board = &Board;
  Results.Family = Options.Family;
  Results.BoardId = Options.BoardId;
  Results.SavePath = Options.SavePath;
  if (Options.Family != nullptr) {
    Results.ExpectedSku = Options.Family->ChosenSku(Options.BoardId);
  }
  return Results;
}

bool MakeBoardModule(const FamilyDescription &Family, const std::string &Hint, BoardModule &Module,
                     std::string &Error) {
  const std::string LoaderPath = DefaultLoaderTePath(Family.Identify.Source);
  std::vector<uint8_t> LoaderTe;
  std::string Problem;
  if (!ReadInputFile(LoaderPath, InputKind::FirmwareImage, LoaderTe, Problem)) {
    Error = "no board loader image: " + Printable(LoaderPath) + ": " + Problem + " (" + Hint + ")";
    return false;
  }
  if (!BuildBoardModule(Family, LoaderTe, std::nullopt, Module, Problem)) {
    Error = Printable(LoaderPath) + ": the board module cannot be built: " + Problem;
    return false;
  }
  return true;
}

BoardDescription FamilyBoot(const FamilyDescription &Family, uint32_t BoardId,
                            PlatformOptions &Options, BootSummary *Summary) {
  Options.Family = &Family;
  Options.BoardId = BoardId;
  // Filled before the boot starts, so a boot that fails in setup is still listed with its ID and
  // expected SKU.
  if (Summary != nullptr) {
    Summary->Id = BoardId;
    Summary->ExpectedSku = Family.ChosenSku(BoardId);
  }
  return Family.BoardOfId(BoardId);
}

} // namespace kov::kovdb
