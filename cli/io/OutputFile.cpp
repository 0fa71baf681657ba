#include "cli/io/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace kov::cli {

bool WriteOutputFile(const std::string &Path, const std::vector<uint8_t> &Bytes,
                     std::string *Error) {
  int File =
      ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (File < 0) {
    *Error = std::string("cannot create: ") + std::strerror(errno);
    return false;
  }
  // Opened; from here on a pipe with a reader is written to as it drains.
  int Flags = ::fcntl(File, F_GETFL);
  if (Flags >= 0) {
    ::fcntl(File, F_SETFL, Flags & ~O_NONBLOCK);
  }
  size_t Written = 0;
  while (Written < Bytes.size()) {
    ssize_t Count = ::write(File, Bytes.data() + Written, Bytes.size() - Written);
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count <= 0) {
      *Error = std::string("write error: ") + std::strerror(Count < 0 ? errno : EIO);
      // A regular file keeps none of a write that failed, so that no one reads half of it.
      struct stat Status;
      if (::fstat(File, &Status) == 0 && S_ISREG(Status.st_mode)) {
        (void)::ftruncate(File, 0);
      }
      ::close(File);
      return false;
    }
    Written += static_cast<size_t>(Count);
  }
  if (::close(File) != 0) {
    *Error = std::string("write error: ") + std::strerror(errno);
    return false;
  }
  return true;
}

namespace {

// The buffer behind std::cout: writes go to descriptor 1 with write(2), and the first failure's
// reason is kept, so that a report lost to a full disk or a closed pipe says why.
class StandardOutputBuffer : public std::streambuf {
public:
  StandardOutputBuffer() { setp(Buffer, Buffer + sizeof(Buffer)); }

  int FirstError = 0;

protected:
  int_type overflow(int_type Character) override {
    if (!Drain()) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(Character, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(Character);
      pbump(1);
    }
    return traits_type::not_eof(Character);
  }

  int sync() override { return Drain() ? 0 : -1; }

private:
  bool Drain() {
    const char *Next = pbase();
    while (Next < pptr() && FirstError == 0) {
      ssize_t Count = ::write(STDOUT_FILENO, Next, static_cast<size_t>(pptr() - Next));
      if (Count < 0 && errno == EINTR) {
        continue;
      }
      if (Count <= 0) {
        FirstError = Count < 0 ? errno : EIO;
        break;
      }
      Next += Count;
    }
    setp(Buffer, Buffer + sizeof(Buffer));
    return FirstError == 0;
  }

  char Buffer[64 * 1024];
};

StandardOutputBuffer *InstalledBuffer = nullptr;

} // namespace

void PrepareStandardOutput() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN); // a file-size limit: EFBIG instead
  // Never destroyed: std::cout is flushed at exit after every static object is gone.
  if (InstalledBuffer == nullptr) {
    InstalledBuffer = new StandardOutputBuffer;
  }
  std::cout.rdbuf(InstalledBuffer);
}

bool FinishStandardOutput(std::string *Error) {
  std::cout.flush();
  int Reason = InstalledBuffer != nullptr ? InstalledBuffer->FirstError : 0;
  if (std::fflush(stdout) != 0 && Reason == 0) {
    Reason = errno;
  }
  if (!std::cout.good() || std::ferror(stdout) != 0 || Reason != 0) {
    *Error = Reason != 0 ? std::strerror(Reason) : "write error";
    return false;
  }
  return true;
}

} // namespace kov::cli
