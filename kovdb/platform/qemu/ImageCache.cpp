/*
 * Keeps built firmware images by key, in a folder shared between runs or, failing that, in memory.
 * A request takes the map's mutex briefly to find its key's entry, then the entry's mutex, then
 * the key's lock file, and looks for a kept image at each stage before it builds one. A new image
 * is written to the folder, after which the oldest ones are deleted until the total fits the
 * bound. A file's modification time serves as its time of last use, so reading an image also
 * renews it.
 */
#include "kovdb/platform/qemu/ImageCache.h"

#include "host/support/Sha256.h"
#include "kovdb/io/OutputFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kov::kovdb {

namespace {

namespace fs = std::filesystem;

std::string Environment(const char *Name) {
  const char *Value = std::getenv(Name);
  return Value == nullptr ? std::string() : std::string(Value);
}

// An exclusive lock on a file, held until the object goes; none when the file cannot be
// opened (then nothing waits for anything: at worst an image is built twice).
class FileLock {
public:
  explicit FileLock(const fs::path &Path)
      : Descriptor(open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // A signal can interrupt the wait for the lock, so that case tries again instead of going on
    // without it.
    if (Descriptor >= 0) {
      while (flock(Descriptor, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (Descriptor >= 0) {
      close(Descriptor); // releases the lock
    }
  }
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;

private:
  int Descriptor;
};

} // namespace

fs::path DefaultImageCacheDirectory() {
  // A variable set to nothing counts as unset and the next one is tried. An empty result at the
  // end makes ImageCache work in memory.
  if (const std::string Given = Environment("KOVDB_CACHE_DIR"); !Given.empty()) {
    return Given;
  }
  if (const std::string Xdg = Environment("XDG_CACHE_HOME"); !Xdg.empty()) {
    return fs::path(Xdg) / "kovdb";
  }
  if (const std::string Home = Environment("HOME"); !Home.empty()) {
    return fs::path(Home) / ".cache" / "kovdb";
  }
  return {};
}

uint64_t DefaultImageCacheMaxBytes() {
  const std::string Text = Environment("KOVDB_CACHE_MAX_MB");
  // Digits alone are accepted, so a sign, a space or a unit gives the default. Six digits at most
  // keep stoull and the shift within 64 bits: "512" gives 512 << 20 = 536870912 bytes. "0" is
  // accepted too, and then Bound leaves just the image last written.
  if (Text.empty() || Text.size() > 6 ||
      Text.find_first_not_of("0123456789") != std::string::npos) {
    return IMAGE_CACHE_DEFAULT_MAX_BYTES;
  }
  return std::stoull(Text) << 20;
}

std::string
ImageCacheKey(const std::vector<std::pair<std::string, const std::vector<uint8_t> *>> &Parts) {
  // Each part adds one line with its label, size and digest, so the same bytes under another
  // label, or in another order, give another key.
  std::vector<uint8_t> Summary;
  for (const auto &[Label, Bytes] : Parts) {
    const std::string Line =
        Label + " " + std::to_string(Bytes->size()) + " " + kov::host::Sha256Hex(*Bytes) + "\n";
    Summary.insert(Summary.end(), Line.begin(), Line.end());
  }
  return kov::host::Sha256Hex(Summary);
}

ImageCache::ImageCache(fs::path Directory, uint64_t MaxBytes)
    : Folder(std::move(Directory)), MaxBytes(MaxBytes) {}

bool ImageCache::ReadKept(const std::string &Key, std::vector<uint8_t> &Image) {
  const fs::path Path = Folder / (Key + ".fd");
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    return false;
  }
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(File)),
                             std::istreambuf_iterator<char>());
  // An empty file counts as a miss, so the image is built again and written over it.
  if (Bytes.empty() || File.bad()) {
    return false;
  }
  std::error_code Ignored;
  // Bound sorts by this time, so without the update a much used image would be deleted by its age
  // since writing. Failing to set it does not spoil the hit.
  fs::last_write_time(Path, fs::file_time_type::clock::now(), Ignored); // recently used
  Image = std::move(Bytes);
  return true;
}

bool ImageCache::Keep(const std::string &Key, const std::vector<uint8_t> &Image,
                      std::string &Note) {
  // The output writer goes through a temporary file of its own and a rename, so a run that
  // reads the key meanwhile sees the whole image or none, and an interrupt removes the
  // temporary file.
  std::string Problem;
  if (!WriteOutputFile((Folder / (Key + ".fd")).string(), Image, Problem)) {
    Note = "the image cache " + Folder.string() + " cannot be written (" + Problem +
           "): the image is not kept";
    return false;
  }
  // The folder is measured after the write, so the new image is part of the total.
  Bound(Key);
  return true;
}

void ImageCache::Bound(const std::string &Kept) {
  struct Image {
    fs::path Path;
    uint64_t Size;
    fs::file_time_type Used;
  };
  std::vector<Image> Images;
  uint64_t Total = 0;
  std::error_code Problem;
  const fs::file_time_type Now = fs::file_time_type::clock::now();
  // A folder that cannot be listed gives an empty loop, and nothing is deleted.
  for (const fs::directory_entry &File : fs::directory_iterator(Folder, Problem)) {
    std::error_code Ignored;
    // A temporary image an hour old was left by a run that was killed while writing it.
    const std::string Name = File.path().filename().string();
    // A younger temporary file is left alone, as another run may still be writing it.
    if ((File.path().extension() == ".tmp" || Name.find(".fd.kovdb-") != std::string::npos) &&
        Now - File.last_write_time(Ignored) > std::chrono::hours(1)) {
      fs::remove(File.path(), Ignored);
      continue;
    }
    if (File.path().extension() != ".fd" || !File.is_regular_file(Ignored)) {
      continue;
    }
    const uint64_t Size = File.file_size(Ignored);
    Images.push_back({File.path(), Size, File.last_write_time(Ignored)});
    Total += Size;
  }
  std::sort(Images.begin(), Images.end(),
            [](const Image &A, const Image &B) { return A.Used < B.Used; });
  // Oldest first, until the rest fits: with a bound of 10 and images of 4, 4 and 4, the total of
  // 12 drops to 8 after one deletion.
  for (const Image &Oldest : Images) {
    if (Total <= MaxBytes) {
      break;
    }
    // The image just written stays even when it alone exceeds the bound.
    if (Oldest.Path.stem() == Kept) {
      continue;
    }
    std::error_code Ignored;
    fs::remove(Oldest.Path, Ignored);
    fs::remove(fs::path(Oldest.Path).replace_extension(".lock"), Ignored);
    Total -= Oldest.Size;
  }
}

bool ImageCache::Get(const std::string &Key, const Builder &Build, std::vector<uint8_t> &Image,
                     bool &Hit, std::string &Note, std::string &Error) {
  // The map's mutex covers the lookup alone, so builds of different keys can run side by side,
  // while a second thread asking for the same key waits at the entry's mutex below.
  std::shared_ptr<Entry> Held;
  {
    std::lock_guard<std::mutex> Guard(Lock);
    std::shared_ptr<Entry> &Slot = Entries[Key];
    if (!Slot) {
      Slot = std::make_shared<Entry>();
    }
    Held = Slot;
  }
  std::lock_guard<std::mutex> Guard(Held->Lock);
  Hit = false;
  // The entry holds an image when there was no usable folder or the write to it failed; otherwise
  // the folder is read each time, which also renews the file's time.
  if (!Held->Image.empty()) {
    Image = Held->Image;
    Hit = true;
    return true;
  }
  bool UseFolder = !Folder.empty();
  if (UseFolder) {
    std::error_code Problem;
    fs::create_directories(Folder, Problem);
    if (Problem) {
      Note = "the image cache " + Folder.string() + " cannot be made: " + Problem.message() +
             " (the image is built and not kept)";
      UseFolder = false;
    }
  }
  if (!UseFolder) {
    // A failed build leaves the entry empty, so the next request for the key tries again.
    if (!Build(Image, Error)) {
      return false;
    }
    Held->Image = Image;
    return true;
  }
  FileLock Building(Folder / (Key + ".lock"));
  // The folder is read after the lock is taken, since the run that held it may just have written
  // this very image.
  if (ReadKept(Key, Image)) {
    Hit = true;
    return true;
  }
  if (!Build(Image, Error)) {
    return false;
  }
  if (!Keep(Key, Image, Note)) {
    Held->Image = Image; // the other boots of this run still take it
  }
  return true;
}

} // namespace kov::kovdb
