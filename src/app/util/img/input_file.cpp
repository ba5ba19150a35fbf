/*
 * Buffers reads from one descriptor. fill shifts the unread bytes to the front and appends one
 * read's worth, Peek repeats fill until n bytes are ready, and ReadSome serves bytes from the
 * buffer or, when the buffer is empty and the request is at least a buffer long, reads straight
 * into the caller's memory. ReadFull repeats ReadSome. Read failures are kept as an errno for
 * LastError and are never thrown.
 */
#include "app/util/img/input_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "app/util/files.hpp"

namespace img {

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buf_(std::move(other.buf_)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)),
      lastErrno_(std::exchange(other.lastErrno_, 0)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buf_ = std::move(other.buf_);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
    lastErrno_ = std::exchange(other.lastErrno_, 0);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

util::Result<InputFile> InputFile::Open(const std::string& path) {
  InputFile f;
  // Never blocks on a FIFO or device, never follows a link at the last
  // element, and reads regular files only.
  auto fd = util::OpenRegular(path, O_RDONLY);
  if (!fd.Ok()) return fd.Err();
  f.fd_ = fd.Value().release();
  f.path_ = path;
  f.buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
  return f;
}

util::Error InputFile::LastError() const {
  if (lastErrno_ == 0) return {};
  return util::Error::Errno("read", path_, lastErrno_);
}

bool InputFile::fill() noexcept {
  if (fd_ < 0) return false;
  // Moving the unread tail to the front leaves the most room for the next read, so Peek can gather
  // up to kBufferSize bytes.
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < kBufferSize) {
    const ssize_t n = ::read(fd_, buf_.get() + end_, kBufferSize - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      // Returns after one successful read even when it is short; Peek's loop calls fill again
      // until it has enough.
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // A result of zero is the end of the file and leaves lastErrno_ as it was, so callers tell the
    // end of the file from a failure by whether lastErrno_ is set.
    if (n < 0) lastErrno_ = errno;
    return false;
  }
  return true;
}

std::span<const std::uint8_t> InputFile::Peek(std::size_t n) noexcept {
  n = std::min(n, kBufferSize);
  while (end_ - begin_ < n && fill()) {
  }
  return {buf_.get() + begin_, std::min(n, end_ - begin_)};
}

std::ptrdiff_t InputFile::ReadSome(std::uint8_t* dest, std::size_t capacity) noexcept {
  if (capacity == 0) return 0;
  if (begin_ == end_) {
    // A large request bypasses the buffer; a small one refills it.
    if (capacity >= kBufferSize && fd_ >= 0) {
      for (;;) {
        const ssize_t n = ::read(fd_, dest, capacity);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        lastErrno_ = errno;
        return -1;
      }
    }
    // When the refill yields nothing, the result is -1 if a read error has been recorded and 0
    // otherwise, for the end of the file.
    if (!fill()) return lastErrno_ != 0 ? -1 : 0;
  }
  const std::size_t n = std::min(capacity, end_ - begin_);
  std::memcpy(dest, buf_.get() + begin_, n);
  begin_ += n;
  return static_cast<std::ptrdiff_t>(n);
}

bool InputFile::ReadFull(std::uint8_t* dest, std::size_t length) noexcept {
  while (length > 0) {
    const std::ptrdiff_t n = ReadSome(dest, length);
    if (n <= 0) return false;
    dest += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace img
