#pragma once
// SHA-256 of byte strings and of files, as lower-case hexadecimal text (64
// characters). The durable record knows a file's content by this hash.
// Stateless; every function may run on any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/util/error.hpp"

namespace util {

// Sha256Bytes is the hash of `bytes`.
std::string Sha256Bytes(std::string_view bytes);

// FileDigest describes one regular file as it was read: the hash of every
// byte read, their number, and the modification time that fstat reported on
// the same open file before the read (nanoseconds since the Unix epoch).
struct FileDigest {
  std::string Sha256;
  std::int64_t Size = 0;
  std::int64_t MtimeNs = 0;
};

// Sha256File reads the file at `path` from start to end and hashes it. The
// file is opened O_RDONLY|O_NONBLOCK|O_CLOEXEC, so a FIFO or a device never
// blocks the caller, and anything but a regular file is refused with
// "hash P: not a regular file". Other failures are the operating system's
// ("open P: No such file or directory"). A file that grows or shrinks while
// it is read is hashed as read: Size counts the bytes hashed.
Result<FileDigest> Sha256File(const std::string& path);

// Sha256Fd does the same for a file the caller opened, reading it from
// offset 0 (pread, so the file offset is left alone); `path` names it in
// errors. For a caller that must copy exactly the bytes it verified.
Result<FileDigest> Sha256Fd(int fd, const std::string& path);

}  // namespace util
