// The one way kovdb writes: files it is asked to write (-o, --save), and its standard output.
//
// An output never destroys: a regular file (or a name not yet taken) is written to a temporary
// file in the target's folder, flushed to the disk, and renamed over the target only when it is
// complete; a failed write removes the temporary and leaves any earlier file as it was. A
// symbolic link is followed, so the file it names is replaced and the link stays. An existing
// target that is not a regular file (a character device such as /dev/null, a FIFO) is written
// in place. Before any work, CheckOutputPath refuses an output that is one of the inputs or
// whose folder does not exist.
//
// A write that fails (a full disk, a closed pipe, a path that cannot be created) is a message,
// never a silent success: kovdb exits 2 then. SIGPIPE is ignored, so a reader that goes away
// shows as a write error (EPIPE) instead of killing the program.
#ifndef KOV_KOVDB_IO_OUTPUT_FILE_H
#define KOV_KOVDB_IO_OUTPUT_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace kov::kovdb {

// True when Path can be an output of a command that reads Inputs, checked before any work.
// False with Error set when:
//   - Path is empty ("the file name is empty"),
//   - Path names the same file as an input, compared by device and inode after following
//     symbolic links (so dir/./x.fd, an absolute path, a symbolic or a hard link are caught):
//     "it is the input IN (an output never replaces an input)",
//   - Path is a directory ("it is a directory"),
//   - Path is a file the user may not write ("it cannot be written: Permission denied"),
//   - the folder that would hold it does not exist or is not a folder ("its folder 'dir' does
//     not exist"), or cannot be written ("cannot write in its folder 'dir': Permission denied").
// Inputs that do not exist are skipped (their own read reports them). Error does not name
// Path.
bool CheckOutputPath(const std::string &Path, const std::vector<std::string> &Inputs,
                     std::string &Error);

// Writes Bytes to the file at Path, as the header comment says: through a temporary file and a
// rename for a regular file or a new name, in place for a device or a FIFO (opened without
// blocking, so a FIFO without a reader is refused at once instead of stalling). A file the
// user may not write is refused, as an open for writing would refuse it. A replaced
// file keeps its permission bits; a new one gets 0666 less the umask. False with Error set
// ("cannot create: Permission denied", "write error: No space left on device") on failure;
// the target is then left as it was and no temporary file remains. Error does not name the
// path.
bool WriteOutputFile(const std::string &Path, const std::vector<uint8_t> &Bytes,
                     std::string &Error);

// Makes writes to a closed pipe fail with EPIPE instead of raising SIGPIPE (and writes past a
// file-size limit with EFBIG instead of raising SIGXFSZ), and puts a buffer
// behind std::cout that keeps the reason of the first write that fails. Called once at the
// start of the program, before anything is printed.
void PrepareStandardOutput();

// Flushes the standard output (std::cout and stdout). False with Error set ("No space left on
// device", "Broken pipe") when anything written to it was lost.
bool FinishStandardOutput(std::string &Error);

} // namespace kov::kovdb

#endif
