// The firmware images a boot on the real platform builds, kept so that a boot of unchanged
// inputs starts QEMU at once instead of recompressing the PEI volume: each image under the
// SHA-256 of everything it is made from (kovdb's version, the OVMF code image, every file
// inserted and how), in the user's cache folder, bounded in size (the least recently used go
// first). Safe under concurrent runs and threads: an image is written under a temporary name and
// renamed into place, and one builder at a time holds a key's lock file, so the others wait and
// take its image; within a run a key is built once even without a folder (--no-cache).
#ifndef KOV_KOVDB_PLATFORM_QEMU_IMAGE_CACHE_H
#define KOV_KOVDB_PLATFORM_QEMU_IMAGE_CACHE_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kov::kovdb {

// The bound on the folder's images when KOVDB_CACHE_MAX_MB does not set one: about seventy
// images of the 4 MiB OVMF builds.
constexpr uint64_t IMAGE_CACHE_DEFAULT_MAX_BYTES = 256ull << 20;

// The cache folder: $KOVDB_CACHE_DIR when set (tests), else $XDG_CACHE_HOME/kovdb, else
// $HOME/.cache/kovdb; empty when none of them is set.
std::filesystem::path DefaultImageCacheDirectory();
// The bound: $KOVDB_CACHE_MAX_MB mebibytes when it is a whole number, else the default.
uint64_t DefaultImageCacheMaxBytes();

// The key of an image made from Parts, in order: 64 hex digits, the SHA-256 of each part's
// label, size and SHA-256.
std::string
ImageCacheKey(const std::vector<std::pair<std::string, const std::vector<uint8_t> *>> &Parts);

class ImageCache {
public:
  // Images in Directory, at most MaxBytes of them (one image is always kept, whatever its
  // size); an empty Directory keeps them in memory for this object's life only.
  ImageCache(std::filesystem::path Directory, uint64_t MaxBytes);

  // The image of Key in Image: the one kept, else what Build makes (false with Error: nothing
  // is kept), which is then kept. Hit says which. A folder that cannot be used (not writable,
  // full) is no error: the image is built and the reason given in Note.
  using Builder = std::function<bool(std::vector<uint8_t> &Image, std::string &Error)>;
  bool Get(const std::string &Key, const Builder &Build, std::vector<uint8_t> &Image, bool &Hit,
           std::string &Note, std::string &Error);

  const std::filesystem::path &Directory() const { return Folder; }

private:
  struct Entry {
    std::mutex Lock;
    std::vector<uint8_t> Image; // empty until built or read
  };
  bool ReadKept(const std::string &Key, std::vector<uint8_t> &Image);
  bool Keep(const std::string &Key, const std::vector<uint8_t> &Image, std::string &Note);
  void Bound(const std::string &Kept);

  std::filesystem::path Folder;
  uint64_t MaxBytes;
  std::mutex Lock;
  std::map<std::string, std::shared_ptr<Entry>> Entries;
};

} // namespace kov::kovdb

#endif
