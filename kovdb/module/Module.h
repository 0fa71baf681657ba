// Board modules: the face of kovdb/module/. Uses kovdb/boarddata/, kovdb/description/ and
// kovdb/io/.
//   BoardModule  board data and the board module's FFS file: built from a description, and
//                decoded again for kovdb dump
//   Insertion    our modules put into a firmware image (kovdb insert, the QEMU boot)
#ifndef KOV_KOVDB_MODULE_MODULE_H
#define KOV_KOVDB_MODULE_MODULE_H

#include "kovdb/module/BoardModule.h"
#include "kovdb/module/Insertion.h"

#endif
