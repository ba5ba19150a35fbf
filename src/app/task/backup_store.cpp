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

util::Error syncPath(const std::string& path, int flags) {
  if (syncObserver()) syncObserver()(path);
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return util::Error::Errno("open", path, errno);
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  return rc == 0 ? util::Error() : util::Error::Errno("fsync", path, e);
}

// sameContent compares two files byte for byte. A file that cannot be read
// counts as different, so the caller keeps it.
bool sameContent(const std::string& a, const std::string& b) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  struct stat sa {}, sb {};
  if (same) same = ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && sa.st_size == sb.st_size;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (same) {
    const ssize_t na = ::read(fa, ba.data(), ba.size());
    if (na < 0) {
      same = false;
      break;
    }
    if (na == 0) break;
    ssize_t got = 0;
    while (got < na) {
      const ssize_t n = ::read(fb, bb.data() + got, static_cast<size_t>(na - got));
      if (n <= 0) break;
      got += n;
    }
    same = got == na && std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) == 0;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

}  // namespace

void SetSyncObserverForTest(std::function<void(const std::string&)> observer) {
  syncObserver() = std::move(observer);
}

util::Error CopyFileDurably(const std::string& src, const std::string& dst) {
  const bool existed = ::access(dst.c_str(), F_OK) == 0;
  if (util::Error err = util::CopyFile(src, dst)) return err;
  if (util::Error err = syncPath(dst, O_RDONLY)) return err;
  if (!existed) return syncPath(util::DirName(dst), O_RDONLY | O_DIRECTORY);
  return {};
}

util::Error KeepEarlierBackup(const std::string& backupFile, const std::string& source) {
  struct stat st {};
  if (::lstat(backupFile.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return util::Error::Errno("lstat", backupFile, errno);
  }
  if (sameContent(backupFile, source)) return {};
  for (int n = 1;; ++n) {
    const std::string aside = backupFile + "." + std::to_string(n);
    if (::renameat2(AT_FDCWD, backupFile.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return syncPath(util::DirName(backupFile), O_RDONLY | O_DIRECTORY);
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return util::Error::Errno("rename", backupFile, errno);
    // The file system cannot rename without replacing: a hard link fails
    // rather than replace as well.
    if (::link(backupFile.c_str(), aside.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return util::Error::Errno("link", backupFile, errno);
    }
    if (::unlink(backupFile.c_str()) != 0) return util::Error::Errno("unlink", backupFile, errno);
    return syncPath(util::DirName(backupFile), O_RDONLY | O_DIRECTORY);
  }
}

}  // namespace task
