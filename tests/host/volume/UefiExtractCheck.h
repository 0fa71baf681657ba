// UEFIExtract (uefitool-cli), a reader of firmware images written apart from ours, run on the
// bytes of an image a test made: whether it read them, and what it complained of meanwhile.
#ifndef KOV_TESTS_HOST_VOLUME_UEFI_EXTRACT_CHECK_H
#define KOV_TESTS_HOST_VOLUME_UEFI_EXTRACT_CHECK_H

#include "host/image/ImageCommon.h"
#include "host/support/Subprocess.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kov::image::test {

struct UefiExtractRun {
  bool Ran = false;       // it ran and wrote its report
  std::string Complaints; // what it printed while parsing (nothing for an image it reads clean)
  std::string Report;     // its report: one line per volume, file and section
};

inline UefiExtractRun RunUefiExtract(const Bytes &Image) {
  namespace fs = std::filesystem;
  UefiExtractRun Run;
  if (!support::ProgramFound("UEFIExtract")) {
    Run.Complaints = "UEFIExtract is not installed (package uefitool-cli)";
    return Run;
  }
  std::string Pattern = (fs::temp_directory_path() / "kov-uefiextract-XXXXXX").string();
  if (mkdtemp(Pattern.data()) == nullptr) {
    Run.Complaints = "no scratch folder";
    return Run;
  }
  const fs::path Work = Pattern;
  std::ofstream(Work / "image.fd", std::ios::binary)
      .write(reinterpret_cast<const char *>(Image.data()),
             static_cast<std::streamsize>(Image.size()));
  // It writes its report beside the image it reads.
  support::ProgramOptions Options;
  Options.Errors = support::StandardError::Captured;
  const support::ProgramRun Ran =
      support::RunProgram({"UEFIExtract", (Work / "image.fd").string(), "report"}, Options);
  Run.Complaints = Ran.Output;
  // An image of a few volumes made by a test has no reset vector, which UEFIExtract notes.
  const std::string NoTopFile =
      "parse: not a single Volume Top File is found, the image may be corrupted\n";
  const size_t At = Run.Complaints.find(NoTopFile);
  if (At != std::string::npos) {
    Run.Complaints.erase(At, NoTopFile.size());
  }
  std::ifstream Report(Work / "image.fd.report.txt");
  std::ostringstream Text;
  Text << Report.rdbuf();
  Run.Report = Text.str();
  Run.Ran = Ran.End == support::ProgramRun::Exited && Ran.Status == 0 && !Run.Report.empty();
  std::error_code Ignored;
  fs::remove_all(Work, Ignored);
  return Run;
}

} // namespace kov::image::test

#endif
