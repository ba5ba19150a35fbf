#pragma once
// How the system names files: the canonical path that identifies a file
// however it is spelt, and the name under which a path's backup and
// thumbnail are kept in the cache directory.

#include <cstddef>
#include <string>
#include <string_view>

#include "app/util/error.hpp"

namespace util {

// kNameMax is the longest file name, in bytes, that the cache directory is
// assumed to take (NAME_MAX of Linux file systems).
inline constexpr std::size_t kNameMax = 255;

// CanonicalPath is the absolute path of the file at `path` with every
// symbolic link resolved and every ".", ".." and doubled "/" gone
// (realpath(3)), so "a//b.png", "./a/b.png" and "x/../a/b.png" give one text.
// A relative path is taken from the working directory. The file must exist:
// otherwise "realpath P: No such file or directory". Touches the disk; may run
// on any thread.
Result<std::string> CanonicalPath(const std::string& path);

// CacheFileName is the name of the backup and thumbnail files of `path`:
// Base64URL(path) whenever that fits in kNameMax bytes (so every name that
// earlier versions gave stays as it was), otherwise "sha256-" followed by the
// 64 hex digits of the SHA-256 of the path text. A padded base64 name always
// has a length that is a multiple of 4 and the hashed name is 71 long, so
// the two kinds can never name the same file. Pure: depends on the text only.
std::string CacheFileName(std::string_view path);

}  // namespace util
