#include "app/util/img/compress.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/util/img/exec.hpp"

namespace img {
namespace {

// writeOver puts `bytes` into the file at `path`: created 0666 (less the
// umask) when missing, truncated and keeping its permission bits otherwise.
// A write that makes no progress counts as failed ("short write"); partial
// writes are continued, since a regular file may take fewer bytes per call.
util::Error writeOver(const std::string& path, const Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return util::Error::Errno("open", path, errno);
  util::Error failure;
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = util::Error::Errno("write", path, errno);
      break;
    }
    if (n == 0) {
      failure = util::Error::New("write " + path + ": short write");
      break;
    }
    done += static_cast<size_t>(n);
  }
  // close is called once whatever happens; EINTR from it must not be retried
  // on Linux, where the descriptor is gone either way.
  if (::close(fd) != 0 && !failure && errno != EINTR) failure = util::Error::Errno("close", path, errno);
  return failure;
}

}  // namespace

util::Result<Bytes> Advpng(const std::string& path) { return execute("advpng", {"-z", "-3", path}); }

util::Result<Bytes> Advdef(const std::string& path) { return execute("advdef", {"-z", "-3", path}); }

util::Result<Bytes> Pngquant(const std::string& path) {
  return execute("pngquant-mod", {path, "--output=" + path, "--quality=10-98", "-f"});
}

util::Result<Bytes> Cjpeg(const std::string& path) {
  auto r = execute("cjpeg-mod", {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3", path});
  if (!r.Ok()) return r;
  // An exit-0 run without output is no image; writing it would leave an
  // empty file that the pipeline would then take for a fine compression.
  if (r.Value().empty()) return {Bytes{}, util::Error::New("cjpeg-mod wrote no image")};
  util::Error written = writeOver(path, r.Value());
  return {std::move(r).Value(), std::move(written)};
}

util::Result<Bytes> Gifsicle(const std::string& path) {
  auto r = execute("gifsicle", {"-O5", "--lossy=30", "-o", path, path});
  if (r.Err().Contains("too many colors")) return std::move(r).Value();
  return r;
}

}  // namespace img
