// kovdb's file input and output, and the text forms every report and message shares: the face
// of kovdb/io/, the lowest layer of kovdb. Other folders include this header only.
//   InputFile   reads a whole input file of a kind (regular files only, a size cap per kind)
//   FileKind    what a file is, told by its content, and the refusal of one of the wrong kind
//   OutputFile  writes an output file, and standard output checked at the end
//   TextFormat  GUIDs, integers, hex previews and dumps, times, printable text
//   SysfsTables the OS table among a running Linux system's ACPI table files
//   SysfsTpm    the TPM's event log and PCR 1 on a running Linux system, and PCR files
//   TpmEventLog the bounded reader of the TPM's crypto-agile event log
#ifndef KOV_KOVDB_IO_IO_H
#define KOV_KOVDB_IO_IO_H

#include "kovdb/io/FileKind.h"
#include "kovdb/io/InputFile.h"
#include "kovdb/io/OutputFile.h"
#include "kovdb/io/SysfsTables.h"
#include "kovdb/io/SysfsTpm.h"
#include "kovdb/io/TextFormat.h"
#include "kovdb/io/TpmEventLog.h"

#endif
