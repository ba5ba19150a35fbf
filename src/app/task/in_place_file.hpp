#pragma once
// InPlaceFile: an image file that is rewritten where it stands. The new bytes
// go into the existing inode, so the file keeps its inode, owner, group,
// permission bits and hard links, and a link that names it keeps naming it.
//
// One thread at a time; the caller holds the image's lock and its
// FileIdentityLock.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "app/util/error.hpp"
#include "app/util/files.hpp"

namespace task {

// SameFile tells whether two examinations saw the same, unchanged file: same
// device and inode, size, modification and change time.
bool SameFile(const struct stat& a, const struct stat& b);

class InPlaceFile {
 public:
  InPlaceFile() = default;

  // Open opens the existing regular file at `path` for writing without
  // truncating it, following no symbolic link and never blocking
  // (O_WRONLY | O_NOFOLLOW | O_NONBLOCK). Stat() is what fstat saw then.
  static util::Result<InPlaceFile> Open(const std::string& path);

  // Create makes a new file at `path` (it must not exist) with the owner,
  // group and permission bits of `meta`. Setting the owner needs the right to
  // do so; without it the file belongs to the server's user.
  static util::Result<InPlaceFile> Create(const std::string& path, const struct stat& meta);

  const struct stat& Stat() const { return st_; }

  // Replace makes the file hold exactly `bytes`: written from offset 0 in as
  // few calls as the kernel allows, cut to their length, permission bits put
  // back if writing cleared set-id bits, access and modification times set to
  // `times` (UTIME_OMIT keeps one), and flushed to disk. On an error the file
  // may be partly written; the caller puts the original back.
  util::Error Replace(std::span<const std::uint8_t> bytes, const struct timespec times[2]);

 private:
  util::UniqueFd fd_;
  std::string path_;
  struct stat st_ {};
};

// SetReplaceHookForTest installs a hook called at the start of every
// Replace with the file's path; a non-zero errno it returns makes that
// Replace fail with it (the hook may change the file first, as a failing
// write would). nullptr removes it.
void SetReplaceHookForTest(std::function<int(const std::string& path)> hook);

}  // namespace task
