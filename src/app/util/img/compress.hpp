#pragma once
// The external compression tools, each run from the tool directory BinDir on
// one image file with its fixed command line. No shell is involved: the path
// reaches the tool as one argument, whatever characters it holds.
//
// Outcome of a run (only the error matters to the compression pipeline):
//  - start failure, non-zero exit ("exit status N") or death by a signal:
//    logs "[CMD] <tool path> : <stderr text>" on "img" at ERROR, no bytes;
//  - exit 0 with output on standard error: logs "[TOOL] Err <tool path> :
//    <stdout as [b1 b2 ...]>", returns the stderr bytes and an error whose
//    text is exactly those bytes;
//  - exit 0 and a silent standard error: the standard output, no error.
// Thread-safe: runs share nothing, so several workers run tools at once.

#include <cstdint>
#include <string>
#include <vector>

#include "app/util/error.hpp"

namespace img {

using Bytes = std::vector<std::uint8_t>;

// advpng -z -3 P
util::Result<Bytes> Advpng(const std::string& path);
// advdef -z -3 P
util::Result<Bytes> Advdef(const std::string& path);
// pngquant-mod P --output=P --quality=10-98 -f
util::Result<Bytes> Pngquant(const std::string& path);
// cjpeg-mod -optimize -quality 67 -sample 1x1 -quant-table 3 P; on success
// the tool's standard output is written over P.
util::Result<Bytes> Cjpeg(const std::string& path);
// gifsicle -O5 --lossy=30 -o P P; an exit-0 warning containing
// "too many colors" is not an error.
util::Result<Bytes> Gifsicle(const std::string& path);

}  // namespace img
