#pragma once
// InputFile: an image file opened for reading, with a read buffer in front of
// it so that the decoders' many small reads cost few system calls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "app/util/error.hpp"

namespace img {

// InputFile owns one read-only descriptor, closed when the object goes away
// (on every way out of a decoder). Movable, not copyable; one thread at a
// time. Reads never throw: the decoders call them from C callbacks.
class InputFile {
 public:
  InputFile() = default;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Open opens the regular file `path` for reading as util::OpenRegular
  // does (no blocking, no link followed); on failure the operating system's
  // error ("open P: No such file or directory") or "open P: not a regular file".
  static util::Result<InputFile> Open(const std::string& path);

  // Peek returns up to n (at most kBufferSize) bytes from the current
  // position without consuming them; fewer only at the end of the file or
  // after a read error.
  std::span<const std::uint8_t> Peek(std::size_t n) noexcept;

  // ReadSome copies between 1 and `capacity` bytes into `dest` and returns
  // their number; 0 at the end of the file, -1 on a read error (see
  // LastError).
  std::ptrdiff_t ReadSome(std::uint8_t* dest, std::size_t capacity) noexcept;

  // ReadFull copies exactly `length` bytes into `dest`; false when the file
  // ends first or a read fails.
  bool ReadFull(std::uint8_t* dest, std::size_t length) noexcept;

  // LastError is the read error seen last ("read P: Input/output error"), or
  // no error.
  util::Error LastError() const;
  const std::string& Path() const noexcept { return path_; }

  static constexpr std::size_t kBufferSize = 64 * 1024;

 private:
  // fill reads more bytes into the buffer after what it holds; false at the
  // end of the file or on an error.
  bool fill() noexcept;

  int fd_ = -1;
  std::string path_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t begin_ = 0;  // first unread byte in buf_
  std::size_t end_ = 0;    // one past the last valid byte in buf_
  int lastErrno_ = 0;
};

}  // namespace img
