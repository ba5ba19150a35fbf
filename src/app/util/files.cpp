#include "app/util/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "app/util/path.hpp"

namespace util {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// copyBytes moves everything from `in`, read from offset 0, to the end of
// `out`: in the kernel where it can (copy_file_range can even share blocks on
// file systems that support it), with a plain pread/write loop where it cannot.
Error copyBytes(int in, int out, std::string_view src, std::string_view dst) {
  off_t inOff = 0;
  bool kernelCopy = true;
  while (kernelCopy) {
    const ssize_t n = ::copy_file_range(in, &inOff, out, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) {
      kernelCopy = false;  // fall through to the portable loop
    } else {
      return Error::Errno("copy", dst, errno);
    }
  }
  std::vector<char> buf(1 << 17);
  for (;;) {
    const ssize_t n = ::pread(in, buf.data(), buf.size(), inOff);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("read", src, errno);
    }
    inOff += n;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error::Errno("write", dst, errno);
      }
      off += w;
    }
  }
}

const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "not a regular file";
}

// walker collects the images under one root. Folders are opened without
// blocking and, below the root, without following a link; each folder's
// descriptor is closed before its subfolders are walked, so the depth of a
// tree never costs more than one descriptor.
struct walker {
  ImageFileSet& out;
  const Logger& log;

  void skipped(const std::string& path, mode_t mode) const {
    if (log) IMGP_DEBUG(log, "skip {}: {}", path, kindOf(mode));
  }
  void unreadable(const Error& err) const {
    if (log) IMGP_WARNING(log, "skip unreadable folder: {}", err);
  }

  // folder walks the open folder `fd` (owned) named `path`.
  void folder(const std::string& path, UniqueFd fd) {
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return unreadable(Error::Errno("open", path, errno));
    fd.release();
    std::vector<std::pair<std::string, struct stat>> children;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since it was listed: nothing to take in.
        if (errno != ENOENT && log) {
          IMGP_WARNING(log, "skip {}", Error::Errno("lstat", JoinPath(path, name), errno));
        }
        errno = 0;
        continue;
      }
      children.emplace_back(std::string(name), st);
      errno = 0;
    }
    const int readErr = errno;
    ::closedir(dir);
    if (readErr != 0) return unreadable(Error::Errno("readdirent", path, readErr));
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, st] : children) {
      std::string child = JoinPath(path, name);
      if (S_ISDIR(st.st_mode)) {
        UniqueFd sub(::open(child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (sub.get() < 0) {
          unreadable(Error::Errno("open", child, errno));
          continue;
        }
        folder(child, std::move(sub));
      } else if (S_ISREG(st.st_mode)) {
        if (IsImageExtension(child)) out[child] = FileInfo{st.st_size, st.st_mode};
      } else {
        skipped(child, st.st_mode);
      }
    }
  }

  void root(const std::string& path) {
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) return;
    struct stat st = lst;
    // A root is what the caller chose: a link there is followed.
    if (S_ISLNK(lst.st_mode) && ::stat(path.c_str(), &st) != 0) return skipped(path, lst.st_mode);
    if (S_ISDIR(st.st_mode)) {
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
      if (fd.get() < 0) return unreadable(Error::Errno("open", path, errno));
      return folder(path, std::move(fd));
    }
    if (!S_ISREG(st.st_mode)) return skipped(path, st.st_mode);
    if (!S_ISLNK(lst.st_mode)) {
      if (IsImageExtension(path)) out[path] = FileInfo{st.st_size, st.st_mode};
      return;
    }
    // A link to a file enters as the file it names, so the pipeline and the
    // image route work on that file and the link stays a link.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return skipped(path, lst.st_mode);
    const std::string target(resolved.get());
    if (IsImageExtension(target)) {
      out[target] = FileInfo{st.st_size, st.st_mode};
    } else {
      skipped(path, lst.st_mode);
    }
  }
};

}  // namespace

Error MkdirAll(std::string_view path, mode_t perm) {
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Errno("mkdir", p, ENOTDIR);
  }
  // Make the parent first, skipping trailing slashes and the last element.
  size_t i = p.size();
  while (i > 0 && p[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && p[j - 1] != '/') --j;
  if (j > 1) {
    if (Error err = MkdirAll(std::string_view(p).substr(0, j - 1), perm)) return err;
  }
  if (::mkdir(p.c_str(), perm) != 0) {
    const int e = errno;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::Errno("mkdir", p, e);
  }
  return {};
}

Error CopyFile(std::string_view src, std::string_view dst) {
  const std::string srcPath(src), dstPath(dst);
  auto in = OpenRegular(srcPath, O_RDONLY);
  if (!in.Ok()) return in.Err();

  const std::string dir = DirName(dst);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (Error err = MkdirAll(dir, 0777)) return err;
  }
  UniqueFd out(::open(dstPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
  if (out.get() < 0) return Error::Errno("open", dst, errno);
  return copyBytes(in.Value().get(), out.get(), src, dst);
}

Result<UniqueFd> OpenRegular(const std::string& path, int flags, struct stat* st, mode_t createMode) {
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, createMode));
  if (fd.get() < 0 && errno == EPERM && (flags & O_NOATIME) != 0) {
    // O_NOATIME is for the file's owner (or a process with CAP_FOWNER).
    fd = UniqueFd(::open(path.c_str(), (flags & ~O_NOATIME) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, createMode));
  }
  if (fd.get() < 0) {
    const int e = errno;
    struct stat lst {};
    // ELOOP for a link, EISDIR for a folder, ENXIO for a FIFO without a
    // reader opened for writing: what stands there is not a regular file.
    if ((e == ELOOP || e == EISDIR || e == ENXIO) && ::lstat(path.c_str(), &lst) == 0 && !S_ISREG(lst.st_mode)) {
      return Error::New("open " + path + ": not a regular file");
    }
    return Error::Errno("open", path, e);
  }
  struct stat own {};
  if (st == nullptr) st = &own;
  if (::fstat(fd.get(), st) != 0) return Error::Errno("stat", path, errno);
  if (!S_ISREG(st->st_mode)) return Error::New("open " + path + ": not a regular file");
  return fd;
}

Error MakePrivateDir(const std::string& path) {
  const std::string parent = DirName(path);
  if (Error err = MkdirAll(parent, 0777)) return err;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error::Errno("mkdir", path, errno);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return Error::New("cache folder " + path + " is not the server's own");
      }
      return Error::Errno("mkdir", path, ENOTDIR);
    }
    return Error::Errno("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::Errno("stat", path, errno);
  if (st.st_uid != ::geteuid()) return Error::New("cache folder " + path + " is not the server's own");
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return Error::Errno("chmod", path, errno);
  return {};
}

Result<UniqueFd> CopyFdToPrivateFile(int srcFd, const std::string& dst, int extraFlags) {
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | extraFlags, 0600));
  if (out.get() < 0) return Error::Errno("open", dst, errno);
  // An existing file (from an older version) may have been made 0644.
  if (::fchmod(out.get(), 0600) != 0) return Error::Errno("chmod", dst, errno);
  if (Error err = copyBytes(srcFd, out.get(), "original", dst)) return err;
  return out;
}

bool IsImageExtension(std::string_view path) {
  std::string ext(Extension(path));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif";
}

ImageFileSet GrepImages(const std::vector<std::string>& paths, const Logger& log) {
  ImageFileSet out;
  walker w{out, log};
  for (const auto& root : paths) w.root(root);
  return out;
}

namespace {

Error writeAll(int fd, const std::string& path, std::span<const std::uint8_t> bytes) {
  Error failure;
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = Error::Errno("write", path, errno);
      break;
    }
    if (n == 0) {
      failure = Error::New("write " + path + ": short write");
      break;
    }
    done += static_cast<size_t>(n);
  }
  // close is called once whatever happens; EINTR from it must not be retried
  // on Linux, where the descriptor is gone either way.
  if (::close(fd) != 0 && !failure && errno != EINTR) failure = Error::Errno("close", path, errno);
  return failure;
}

}  // namespace

Error WriteFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::Errno("open", path, errno);
  return writeAll(fd, path, bytes);
}

Error WritePrivateFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Errno("open", path, errno);
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return Error::Errno("chmod", path, e);
  }
  return writeAll(fd, path, bytes);
}

Result<std::string> AnchorAtWorkingDir(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return Error::Errno("getcwd", path, errno);
  return std::string(cwd.get()) + "/" + path;
}

Result<std::vector<std::uint8_t>> ReadFile(const std::string& path) {
  struct stat st {};
  auto opened = OpenRegular(path, O_RDONLY, &st);
  if (!opened.Ok()) return opened.Err();
  const int fd = opened.Value().get();
  std::vector<std::uint8_t> bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("read", path, errno);
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

}  // namespace util
