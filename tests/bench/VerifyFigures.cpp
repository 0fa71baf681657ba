// Figures of kovdb verify on full event logs: the measured boot built from each recorded log
// (tests/kovdb/MeasuredBoot.h), its reader alone, the whole verification in the process (the
// reader, the replay of PCR 1, the digest of the table's data), and the program run as users
// run it (kovdb verify --table --event-log --pcr: its start, three files, the report).
//   kov_verify_figures KOVDB
#include "kovdb/report/OsVerification.h"
#include "tests/kovdb/MeasuredBoot.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace kov::kovdb;
using namespace kov::test::tpm;

namespace {

double Since(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// The median of Runs calls of Work, in seconds.
template <typename WORK> double Median(int Runs, WORK Work) {
  std::vector<double> Times;
  for (int Run = 0; Run < Runs; ++Run) {
    const auto Start = std::chrono::steady_clock::now();
    Work();
    Times.push_back(Since(Start));
  }
  std::sort(Times.begin(), Times.end());
  return Times[Times.size() / 2];
}

} // namespace

int main(int Argc, char **Argv) {
  const std::string Kovdb = Argc > 1 ? Argv[1] : "";
  const std::filesystem::path Work =
      std::filesystem::temp_directory_path() / ("kov-verify-figures-" + std::to_string(getpid()));
  std::filesystem::create_directories(Work);
  int Status = 0;
  std::printf("kovdb verify on a full event log (median of the runs):\n");
  for (const char *Build : {"ovmf-x64", "ovmf-ia32"}) {
    const Fixture Made = Measured(Build);
    TpmEventLog Log;
    std::string Error;
    const double Parse = Median(2000, [&] { ParseTpmEventLog(Made.Log.data(), Made.Log.size(), Log, Error); });
    const TpmEvidence Evidence{"log", "pcr", Made.Log, Made.Pcr};
    OsVerification Verification;
    bool Verified = false;
    const double Whole = Median(2000, [&] {
      Verified = VerifyOsTable("UEFI", Made.Table, Evidence, false, Verification, Error) &&
                 Verification.Result == VerifyResult::Verified;
    });
    std::printf("  %-9s log %zu bytes, %zu events (%zu of PCR 1 replayed): read %.1f us, "
                "verified in the process %.1f us%s\n",
                Build, Made.Log.size(), Verification.EventCount, Verification.ReplayedEvents,
                Parse * 1e6, Whole * 1e6, Verified ? "" : " (NOT VERIFIED)");
    Status |= Verified ? 0 : 1;
    if (!Kovdb.empty()) {
      WriteBytes((Work / "UEFI").string(), Made.Table);
      WriteBytes((Work / "log").string(), Made.Log);
      WriteBytes((Work / "pcr").string(), Made.Pcr);
      const std::string Command = Kovdb + " verify --table " + (Work / "UEFI").string() +
                                  " --event-log " + (Work / "log").string() + " --pcr " +
                                  (Work / "pcr").string() + " --json >/dev/null";
      int Exit = 0;
      const double Program = Median(21, [&] { Exit = std::system(Command.c_str()); });
      std::printf("  %-9s the program, kovdb verify --json: %.1f ms%s\n", Build, Program * 1e3,
                  Exit == 0 ? "" : " (exit not 0)");
      Status |= Exit == 0 ? 0 : 1;
    }
  }
  std::filesystem::remove_all(Work);
  return Status;
}
