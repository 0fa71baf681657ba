#include "kovdb/module/Insertion.h"

#include "kovdb/io/Io.h"

namespace kov::kovdb {

bool InsertModules(const std::vector<uint8_t> &Image,
                   const std::vector<std::vector<uint8_t>> &Files,
                   const std::vector<std::string> &Names, const kov::image::InsertOptions &Options,
                   std::vector<uint8_t> &Output, kov::image::InsertReport &Report,
                   std::string &Error) {
  kov::image::InsertOptions Named = Options;
  Named.FileNames.clear();
  for (const std::string &Name : Names) {
    Named.FileNames.push_back(Printable(Name));
  }
  return kov::image::InsertFiles(Image, Files, Named, Output, Report, Error);
}

} // namespace kov::kovdb
