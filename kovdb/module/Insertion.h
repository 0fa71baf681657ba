// Modules put into a firmware image as kovdb insert puts them: host/volume's InsertFiles, with
// the files named in its messages by the names their caller knows them by.
#ifndef KOV_KOVDB_MODULE_INSERTION_H
#define KOV_KOVDB_MODULE_INSERTION_H

#include "host/volume/VolumeEditor.h"

#include <string>
#include <vector>

namespace kov::kovdb {

// Inserts Files (whole FFS files) into Image with Options, as InsertFiles does: Output and
// Report receive the new image and what was done. False with Error when InsertFiles refuses;
// where its message names files by position ("FFS file #2", "FFS files #1 and #3"), they are
// named by Names (Names[0] is file #1), escaped with Printable, the pair keeping its positions
// in parentheses. Names holds one name per file.
bool InsertModules(const std::vector<uint8_t> &Image,
                   const std::vector<std::vector<uint8_t>> &Files,
                   const std::vector<std::string> &Names, const kov::image::InsertOptions &Options,
                   std::vector<uint8_t> &Output, kov::image::InsertReport &Report,
                   std::string &Error);

} // namespace kov::kovdb

#endif
