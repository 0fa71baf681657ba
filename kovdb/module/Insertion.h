// Modules put into a firmware image as kovdb insert puts them: host/volume's InsertFiles, with
// the files named in its messages by the names their caller knows them by.
#ifndef KOV_KOVDB_MODULE_INSERTION_H
#define KOV_KOVDB_MODULE_INSERTION_H

#include "host/volume/VolumeEditor.h"

#include <string>
#include <vector>

namespace kov::kovdb {

// Inserts Files (whole FFS files) into Image with Options, as InsertFiles does: Output and
// Report receive the new image and what was done. False with Error when InsertFiles refuses,
// its messages naming each file by Names (Names[0] is the first file's), escaped with
// Printable, a pair of files by both names and their positions ("a.ffs and b.ffs (FFS files #1
// and #2)"). Names holds one name per file.
bool InsertModules(const std::vector<uint8_t> &Image,
                   const std::vector<std::vector<uint8_t>> &Files,
                   const std::vector<std::string> &Names, const kov::image::InsertOptions &Options,
                   std::vector<uint8_t> &Output, kov::image::InsertReport &Report,
                   std::string &Error);

} // namespace kov::kovdb

#endif
