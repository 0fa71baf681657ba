#include "kovdb/module/Insertion.h"

#include "kovdb/io/Io.h"

#include <cctype>
#include <regex>

namespace kov::kovdb {

bool InsertModules(const std::vector<uint8_t> &Image,
                   const std::vector<std::vector<uint8_t>> &Files,
                   const std::vector<std::string> &Names, const kov::image::InsertOptions &Options,
                   std::vector<uint8_t> &Output, kov::image::InsertReport &Report,
                   std::string &Error) {
  if (kov::image::InsertFiles(Image, Files, Options, Output, Report, Error)) {
    return true;
  }
  const std::regex Pair("FFS files #([0-9]+) and #([0-9]+)");
  std::smatch Found;
  if (std::regex_search(Error, Found, Pair)) {
    const size_t First = std::stoul(Found[1].str());
    const size_t Second = std::stoul(Found[2].str());
    if (First >= 1 && Second <= Names.size()) {
      Error.replace(static_cast<size_t>(Found.position(0)), static_cast<size_t>(Found.length(0)),
                    Printable(Names[First - 1]) + " and " + Printable(Names[Second - 1]) + " (" +
                        Found[0].str() + ")");
    }
  }
  for (size_t Index = 0; Index < Names.size(); ++Index) {
    const std::string Tag = "FFS file #" + std::to_string(Index + 1);
    std::string::size_type At = Error.find(Tag);
    if (At != std::string::npos &&
        (At + Tag.size() == Error.size() ||
         !std::isdigit(static_cast<unsigned char>(Error[At + Tag.size()])))) {
      Error.replace(At, Tag.size(), Printable(Names[Index]));
    }
  }
  return false;
}

} // namespace kov::kovdb
