#pragma once
// Format detection by file signature: the content decides how an image is
// compressed, never its name.

#include <cstdint>
#include <span>
#include <string>

namespace img {

// DetectFileFormat reads the first four bytes of the file at `path` with a
// positional read and returns "png", "jpg", "gif", "bmp", or "" when no
// signature matches or fewer than four bytes could be read. A file that
// cannot be opened (util::OpenRegular: no blocking, no link followed; a file
// that is not regular gives "" silently)
// logs "!!!DetectFormat <error>" on "img" at ERROR and gives "".
// Thread-safe: each call opens its own descriptor.
std::string DetectFileFormat(const std::string& path);

// DetectBytesFormat matches a header against the signatures in order:
// 89 50 4E 47 "png", FF D8 "jpg", "GIF8" "gif", "BM" "bmp"; "" otherwise and
// always for fewer than four bytes.
std::string DetectBytesFormat(std::span<const std::uint8_t> header);

}  // namespace img
