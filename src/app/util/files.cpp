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
namespace {

// Fd closes its descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// copyBytes moves everything from `in` to `out`, in the kernel where it can
// (copy_file_range can even share blocks on file systems that support it),
// and with a plain read/write loop where it cannot.
Error copyBytes(int in, int out, std::string_view src, std::string_view dst) {
  bool kernelCopy = true;
  while (kernelCopy) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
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
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("read", src, errno);
    }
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

Error walk(const std::string& path, const FileInfo& info, ImageFileSet& out) {
  if (!info.IsDir()) {
    if (IsImageExtension(path)) out[path] = info;
    return {};
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Error::Errno("open", path, errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) return Error::Errno("readdirent", path, readErr);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string child = JoinPath(path, name);
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) return Error::Errno("lstat", child, errno);
    if (Error err = walk(child, FileInfo{st.st_size, st.st_mode}, out)) return err;
  }
  return {};
}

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
  Fd in(::open(srcPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Error::Errno("open", src, errno);

  const std::string dir = DirName(dst);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (Error err = MkdirAll(dir, 0777)) return err;
  }
  Fd out(::open(dstPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
  if (out.get() < 0) return Error::Errno("open", dst, errno);
  return copyBytes(in.get(), out.get(), src, dst);
}

bool IsImageExtension(std::string_view path) {
  std::string ext(Extension(path));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif";
}

ImageFileSet GrepImages(const std::vector<std::string>& paths) {
  ImageFileSet out;
  for (const auto& root : paths) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) continue;
    // A failure ends this root's walk; what was found so far stays.
    (void)walk(root, FileInfo{st.st_size, st.st_mode}, out);
  }
  return out;
}

Error WriteFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::Errno("open", path, errno);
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

Result<std::string> AnchorAtWorkingDir(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return Error::Errno("getcwd", path, errno);
  return std::string(cwd.get()) + "/" + path;
}

Result<std::vector<std::uint8_t>> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Errno("open", path, errno);
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Error::Errno("read", path, e);
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace util
