/*
 * Writes backup files and keeps earlier ones, with explicit fsyncs so that each change is on disk
 * before the call returns. WriteBackup copies an open original, stamps the original's times and
 * fsyncs the file, and also its directory when the name is new. KeepEarlierBackup moves a
 * differing earlier backup to the first free numbered name without replacing any file. A
 * process-wide observer, set through SetSyncObserverForTest, is called with each path just before
 * it is flushed.
 */
#include "app/task/backup_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/util/files.hpp"
#include "app/util/path.hpp"

namespace task {
namespace {

std::function<void(const std::string&)>& syncObserver() {
  static std::function<void(const std::string&)> observer;
  return observer;
}

// Opens `path` only to fsync it; callers pass O_DIRECTORY to make a new or renamed entry durable.
util::Error syncPath(const std::string& path, int flags) {
  if (syncObserver()) syncObserver()(path);
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return util::Error::Errno("open", path, errno);
  const int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  const int e = errno;
  ::close(fd);
  return rc == 0 ? util::Error() : util::Error::Errno("fsync", path, e);
}

// sameContent compares a file with the open original `fb` (read from offset
// 0) byte for byte. A file that cannot be read counts as different, so the
// caller keeps it.
bool sameContent(const std::string& a, int fb) {
  // Sizes are compared first, then 64 KiB chunks. A 100000-byte file is read as 65536 and 34464
  // bytes, and the third read returns 0, which means equal. Short reads of `fb` are retried until
  // the chunk is full.
  auto opened = util::OpenRegular(a, O_RDONLY);
  if (!opened.Ok()) return false;
  const int fa = opened.Value().get();
  struct stat sa {}, sb {};
  if (::fstat(fa, &sa) != 0 || ::fstat(fb, &sb) != 0 || sa.st_size != sb.st_size) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t na = ::pread(fa, ba.data(), ba.size(), at);
    if (na < 0) return false;
    if (na == 0) return true;
    ssize_t got = 0;
    while (got < na) {
      const ssize_t n = ::pread(fb, bb.data() + got, static_cast<size_t>(na - got), at + got);
      if (n <= 0) return false;
      got += n;
    }
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
    at += na;
  }
}

}  // namespace

void SetSyncObserverForTest(std::function<void(const std::string&)> observer) {
  syncObserver() = std::move(observer);
}

util::Error WriteBackup(int srcFd, const std::string& dst, const struct stat& original) {
  // Checked before the copy, which makes the name exist either way; only a new name adds a
  // directory entry that needs syncing.
  const bool existed = ::access(dst.c_str(), F_OK) == 0;
  auto out = util::CopyFdToPrivateFile(srcFd, dst);
  if (!out.Ok()) return out.Err();
  // The backup carries the original's times, so a copy back by hand
  // (cp --preserve=timestamps) restores them too.
  const struct timespec times[2] = {original.st_atim, original.st_mtim};
  if (::futimens(out.Value().get(), times) != 0) return util::Error::Errno("utimes", dst, errno);
  if (syncObserver()) syncObserver()(dst);
  if (::fsync(out.Value().get()) != 0) return util::Error::Errno("fsync", dst, errno);
  if (!existed) return syncPath(util::DirName(dst), O_RDONLY | O_DIRECTORY);
  return {};
}

util::Error KeepEarlierBackup(const std::string& backupFile, int sourceFd) {
  struct stat st {};
  // lstat examines a link at the name itself; ENOENT means there is nothing to keep.
  if (::lstat(backupFile.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return util::Error::Errno("lstat", backupFile, errno);
  }
  // With equal content nothing is moved, and WriteBackup may overwrite it.
  if (sameContent(backupFile, sourceFd)) return {};
  // For example, if backupFile.1 exists, EEXIST moves on to backupFile.2.
  for (int n = 1;; ++n) {
    const std::string aside = backupFile + "." + std::to_string(n);
    if (::renameat2(AT_FDCWD, backupFile.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return syncPath(util::DirName(backupFile), O_RDONLY | O_DIRECTORY);
    }
    if (errno == EEXIST) continue;
    // EINVAL or ENOSYS means the file system or kernel lacks RENAME_NOREPLACE; any other error
    // stops the loop.
    if (errno != EINVAL && errno != ENOSYS) return util::Error::Errno("rename", backupFile, errno);
    // The file system cannot rename without replacing: a hard link fails
    // rather than replace as well.
    if (::link(backupFile.c_str(), aside.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return util::Error::Errno("link", backupFile, errno);
    }
    // After the link succeeds, removing the old name leaves the file only under `aside`.
    if (::unlink(backupFile.c_str()) != 0) return util::Error::Errno("unlink", backupFile, errno);
    return syncPath(util::DirName(backupFile), O_RDONLY | O_DIRECTORY);
  }
}

}  // namespace task
