// The reports kovdb prints: the face of kovdb/report/. Uses kovdb/module/, kovdb/boarddata/,
// kovdb/description/ and kovdb/io/.
//   HobDecoder     saved HOB lists and memory dumps decoded
//   HobListReport  kovdb dump and kovdb diff, and the sections the boot report shares with them
//   DatabaseDiff   the differences of two databases
//   TypedItems     items shown by label and field through the board description's types
//   BootReport     the results of a boot, whatever platform ran, and its text and JSON reports
//   FamilyReport   the boots of every SKU of a family, and their summary
//   OsTableReport  the OS table file decoded (kovdb dump of a table, kovdb dump --os)
//   OsVerification kovdb verify: the OS table against the TPM's event log and PCR 1
//   OsPhaseReport  what Linux printed in the OS phase of a boot under QEMU
#ifndef KOV_KOVDB_REPORT_REPORT_H
#define KOV_KOVDB_REPORT_REPORT_H

#include "kovdb/report/BootReport.h"
#include "kovdb/report/DatabaseDiff.h"
#include "kovdb/report/FamilyReport.h"
#include "kovdb/report/HobDecoder.h"
#include "kovdb/report/HobListReport.h"
#include "kovdb/report/OsPhaseReport.h"
#include "kovdb/report/OsTableReport.h"
#include "kovdb/report/OsVerification.h"
#include "kovdb/report/TypedItems.h"

#endif
