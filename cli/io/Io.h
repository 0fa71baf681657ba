// kovdb's file input and output, and the text forms every report and message shares: the face
// of cli/io/, the lowest layer of kovdb. Other folders include this header only.
//   InputFile   reads a whole input file of a kind (regular files only, a size cap per kind)
//   OutputFile  writes an output file, and standard output checked at the end
//   TextFormat  GUIDs, integers, hex previews and dumps, times, printable text
#ifndef KOV_CLI_IO_IO_H
#define KOV_CLI_IO_IO_H

#include "cli/io/InputFile.h"
#include "cli/io/OutputFile.h"
#include "cli/io/TextFormat.h"

#endif
