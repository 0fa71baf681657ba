// The one way kovdb writes: files it is asked to write (--save), and its standard output.
//
// A write that fails (a full disk, a closed pipe, a path that cannot be created) is a message,
// never a silent success: kovdb exits 2 then. SIGPIPE is ignored, so a reader that goes away
// shows as a write error (EPIPE) instead of killing the program.
#ifndef KOV_CLI_OUTPUT_FILE_H
#define KOV_CLI_OUTPUT_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace kov::cli {

// Writes Bytes to the file at Path, created or truncated. The file is opened without blocking,
// so a FIFO without a reader is refused at once instead of stalling. False with Error set
// ("cannot create: Permission denied", "write error: No space left on device") on failure;
// a regular file is then left empty. Error does not name the path.
bool WriteOutputFile(const std::string &Path, const std::vector<uint8_t> &Bytes,
                     std::string *Error);

// Makes writes to a closed pipe fail with EPIPE instead of raising SIGPIPE (and writes past a
// file-size limit with EFBIG instead of raising SIGXFSZ), and puts a buffer
// behind std::cout that keeps the reason of the first write that fails. Called once at the
// start of the program, before anything is printed.
void PrepareStandardOutput();

// Flushes the standard output (std::cout and stdout). False with Error set ("No space left on
// device", "Broken pipe") when anything written to it was lost.
bool FinishStandardOutput(std::string *Error);

} // namespace kov::cli

#endif
