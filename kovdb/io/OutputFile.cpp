#include "kovdb/io/OutputFile.h"

#include "host/support/Interrupt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace kov::kovdb {

namespace {

std::string SystemError(const char *What, int Number) {
  return std::string(What) + std::strerror(Number);
}

// The folder that holds Path ("." for a bare name) and the name in it.
void SplitPath(const std::string &Path, std::string &Folder, std::string &Name) {
  std::string::size_type Slash = Path.rfind('/');
  if (Slash == std::string::npos) {
    Folder = ".";
    Name = Path;
    return;
  }
  Folder = Slash == 0 ? "/" : Path.substr(0, Slash);
  Name = Path.substr(Slash + 1);
}

// Path with every symbolic link of its last component followed, so that the file a link names
// is the one replaced; a link that names nothing yet gives the name it would create. False
// with errno set (ELOOP) for a loop of links.
bool FollowLinks(const std::string &Path, std::string &Target) {
  std::string Current = Path;
  for (int Hop = 0; Hop < 40; ++Hop) {
    struct stat Status;
    if (::lstat(Current.c_str(), &Status) != 0 || !S_ISLNK(Status.st_mode)) {
      Target = Current;
      return true;
    }
    std::vector<char> Link(static_cast<size_t>(Status.st_size > 0 ? Status.st_size : 255) + 2);
    ssize_t Length = ::readlink(Current.c_str(), Link.data(), Link.size() - 1);
    if (Length < 0) {
      Target = Current;
      return true;
    }
    std::string Next(Link.data(), static_cast<size_t>(Length));
    if (!Next.empty() && Next[0] != '/') {
      std::string Folder;
      std::string Name;
      SplitPath(Current, Folder, Name);
      Next = Folder + "/" + Next;
    }
    Current = Next;
  }
  errno = ELOOP;
  return false;
}

// Writes all of Bytes to the descriptor File; false with errno set (EIO for a write of 0).
bool WriteAll(int File, const std::vector<uint8_t> &Bytes) {
  size_t Written = 0;
  while (Written < Bytes.size()) {
    ssize_t Count = ::write(File, Bytes.data() + Written, Bytes.size() - Written);
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count <= 0) {
      if (Count == 0) {
        errno = EIO;
      }
      return false;
    }
    Written += static_cast<size_t>(Count);
  }
  return true;
}

// A device or a FIFO: written in place, opened without blocking.
bool WriteInPlace(const std::string &Path, const std::vector<uint8_t> &Bytes, std::string &Error) {
  int File = ::open(Path.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (File < 0) {
    Error = SystemError("cannot create: ", errno);
    return false;
  }
  // Opened; from here on a pipe with a reader is written to as it drains.
  int Flags = ::fcntl(File, F_GETFL);
  if (Flags >= 0) {
    ::fcntl(File, F_SETFL, Flags & ~O_NONBLOCK);
  }
  if (!WriteAll(File, Bytes)) {
    Error = SystemError("write error: ", errno);
    ::close(File);
    return false;
  }
  if (::close(File) != 0) {
    Error = SystemError("write error: ", errno);
    return false;
  }
  return true;
}

} // namespace

bool CheckOutputPath(const std::string &Path, const std::vector<std::string> &Inputs,
                     std::string &Error) {
  if (Path.empty()) {
    Error = "the file name is empty";
    return false;
  }
  struct stat Status;
  if (::stat(Path.c_str(), &Status) == 0) {
    if (S_ISDIR(Status.st_mode)) {
      Error = "it is a directory, not a file";
      return false;
    }
    for (const std::string &Input : Inputs) {
      struct stat InputStatus;
      if (::stat(Input.c_str(), &InputStatus) == 0 && InputStatus.st_dev == Status.st_dev &&
          InputStatus.st_ino == Status.st_ino) {
        Error = "it is the input " + Input + " (an output never replaces an input)";
        return false;
      }
    }
    if (!S_ISREG(Status.st_mode)) {
      return true; // a device or a FIFO, written in place
    }
    if (::access(Path.c_str(), W_OK) != 0) {
      Error = SystemError("it cannot be written: ", errno);
      return false;
    }
  } else if (errno != ENOENT) {
    Error = SystemError("cannot create: ", errno);
    return false;
  }
  std::string Target;
  if (!FollowLinks(Path, Target)) {
    Error = SystemError("cannot create: ", errno);
    return false;
  }
  std::string Folder;
  std::string Name;
  SplitPath(Target, Folder, Name);
  if (Name.empty()) {
    Error = "it names a folder, not a file";
    return false;
  }
  struct stat FolderStatus;
  if (::stat(Folder.c_str(), &FolderStatus) != 0 || !S_ISDIR(FolderStatus.st_mode)) {
    Error = "its folder '" + Folder + "' does not exist";
    return false;
  }
  if (::access(Folder.c_str(), W_OK | X_OK) != 0) {
    Error = "cannot write in its folder '" + Folder + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

bool WriteOutputFile(const std::string &Path, const std::vector<uint8_t> &Bytes,
                     std::string &Error) {
  std::string Target;
  if (!FollowLinks(Path, Target)) {
    Error = SystemError("cannot create: ", errno);
    return false;
  }
  struct stat Status;
  const bool Exists = ::stat(Target.c_str(), &Status) == 0;
  if (Exists && S_ISDIR(Status.st_mode)) {
    Error = SystemError("cannot create: ", EISDIR);
    return false;
  }
  if (Exists && !S_ISREG(Status.st_mode)) {
    return WriteInPlace(Target, Bytes, Error);
  }
  // The rename needs only the folder: a file the user may not write is refused as an open
  // for writing would refuse it, not replaced.
  if (Exists && ::access(Target.c_str(), W_OK) != 0) {
    Error = SystemError("cannot create: ", errno);
    return false;
  }
  std::string Folder;
  std::string Name;
  SplitPath(Target, Folder, Name);
  // A name of at most 255 bytes, whatever the target's.
  std::string Temporary = Folder + "/." + Name.substr(0, 200) + ".kovdb-XXXXXX";
  std::unique_lock<std::recursive_mutex> Hold = kov::support::HoldCleanup();
  int File = ::mkostemp(Temporary.data(), O_CLOEXEC);
  if (File < 0) {
    Error = SystemError("cannot create: ", errno);
    return false;
  }
  // An interrupt before the rename removes it, and the target stays as it was.
  kov::support::RegisterTemporaryPath(Temporary);
  Hold.unlock();
  mode_t Mode;
  if (Exists) {
    Mode = Status.st_mode & 07777;
    if (Status.st_uid != ::geteuid() || Status.st_gid != ::getegid()) {
      (void)::fchown(File, Status.st_uid, Status.st_gid);
    }
  } else {
    const mode_t Mask = ::umask(0);
    ::umask(Mask);
    Mode = 0666 & ~Mask;
  }
  std::string Failure;
  if (::fchmod(File, Mode) != 0) {
    Failure = SystemError("cannot create: ", errno);
  } else if (!WriteAll(File, Bytes) || ::fsync(File) != 0) {
    Failure = SystemError("write error: ", errno);
  }
  if (::close(File) != 0 && Failure.empty()) {
    Failure = SystemError("write error: ", errno);
  }
  // The rename and the end of the registration happen together, or not at all when an
  // interrupt's cleanup has begun (which then removes the temporary file).
  Hold.lock();
  if (Failure.empty() && ::rename(Temporary.c_str(), Target.c_str()) != 0) {
    Failure = SystemError("cannot replace the file: ", errno);
  }
  if (!Failure.empty()) {
    ::unlink(Temporary.c_str());
  }
  kov::support::UnregisterTemporaryPath(Temporary);
  Hold.unlock();
  if (!Failure.empty()) {
    Error = Failure;
    return false;
  }
  // The rename itself reaches the disk with the folder.
  int FolderFile = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FolderFile >= 0) {
    (void)::fsync(FolderFile);
    ::close(FolderFile);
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

bool FinishStandardOutput(std::string &Error) {
  std::cout.flush();
  int Reason = InstalledBuffer != nullptr ? InstalledBuffer->FirstError : 0;
  if (std::fflush(stdout) != 0 && Reason == 0) {
    Reason = errno;
  }
  if (!std::cout.good() || std::ferror(stdout) != 0 || Reason != 0) {
    Error = Reason != 0 ? std::strerror(Reason) : "write error";
    return false;
  }
  return true;
}

} // namespace kov::kovdb
