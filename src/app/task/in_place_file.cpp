/*
 * Rewrites an image file inside its existing inode. Open or Create yields an InPlaceFile holding a
 * write descriptor and the fstat taken then, and Replace writes the new bytes through that
 * descriptor. A process-wide test hook can fail any Replace before it writes.
 */
#include "app/task/in_place_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/util/path.hpp"

namespace task {
namespace {

// A function-local static, empty until SetReplaceHookForTest sets it; every Replace reads it.
std::function<int(const std::string&)>& replaceHook() {
  static std::function<int(const std::string&)> hook;
  return hook;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// Size and both times are compared because an in-place write keeps device and inode. The change
// time also moves on chmod or chown.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) &&
         sameTime(a.st_ctim, b.st_ctim);
}

void SetReplaceHookForTest(std::function<int(const std::string&)> hook) { replaceHook() = std::move(hook); }

util::Result<InPlaceFile> InPlaceFile::Open(const std::string& path) {
  InPlaceFile f;
  auto fd = util::OpenRegular(path, O_WRONLY, &f.st_);
  if (!fd.Ok()) return fd.Err();
  f.fd_ = std::move(fd).Value();
  f.path_ = path;
  return f;
}

util::Result<InPlaceFile> InPlaceFile::Create(const std::string& path, const struct stat& meta) {
  InPlaceFile f;
  // O_EXCL fails when the name exists, and 0600 keeps the file closed to others until fchmod sets
  // the recorded bits.
  auto fd = util::OpenRegular(path, O_WRONLY | O_CREAT | O_EXCL, &f.st_, 0600);
  if (!fd.Ok()) return fd.Err();
  f.fd_ = std::move(fd).Value();
  f.path_ = path;
  // Owner first: changing it may clear set-id bits, which the mode then sets.
  if (::fchown(f.fd_.get(), meta.st_uid, meta.st_gid) != 0 && errno != EPERM) {
    return util::Error::Errno("chown", path, errno);
  }
  if (::fchmod(f.fd_.get(), meta.st_mode & 07777) != 0) return util::Error::Errno("chmod", path, errno);
  // st_ is read again so that Replace compares against the final owner and mode.
  if (::fstat(f.fd_.get(), &f.st_) != 0) return util::Error::Errno("stat", path, errno);
  // The new name must survive a power cut as well as the bytes.
  util::UniqueFd dir(::open(util::DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: if the directory cannot be opened, the sync is skipped and Create still succeeds.
  if (dir.get() >= 0) ::fsync(dir.get());
  return f;
}

util::Error InPlaceFile::Replace(std::span<const std::uint8_t> bytes, const struct timespec times[2]) {
  if (replaceHook()) {
    // A non-zero result fails the call before any byte of `bytes` is written.
    if (const int e = replaceHook()(path_)) return util::Error::Errno("write", path_, e);
  }
  const int fd = fd_.get();
  for (size_t done = 0; done < bytes.size();) {
    // Each call writes the remainder at offset `done`, so a short write resumes where it stopped.
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Error::Errno("write", path_, errno);
    if (n == 0) return util::Error::New("write " + path_ + ": short write");
    done += static_cast<size_t>(n);
  }
  // The cut comes after the write. For example, a 100-byte original replaced by 60 bytes ends at
  // 60 bytes.
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return util::Error::Errno("truncate", path_, errno);
  // A writer without CAP_FSETID makes the kernel drop set-user-ID and
  // set-group-ID bits; the file keeps the bits it had.
  struct stat now {};
  // st_ holds the bits seen at Open or Create.
  if (::fstat(fd, &now) == 0 && (now.st_mode & 07777) != (st_.st_mode & 07777)) {
    if (::fchmod(fd, st_.st_mode & 07777) != 0) return util::Error::Errno("chmod", path_, errno);
  }
  if (::futimens(fd, times) != 0) return util::Error::Errno("utimes", path_, errno);
  if (::fsync(fd) != 0) return util::Error::Errno("fsync", path_, errno);
  return {};
}

}  // namespace task
