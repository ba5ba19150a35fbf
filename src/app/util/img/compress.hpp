#pragma once
// The external compression tools, each run from the tool directory BinDir on
// one image file with its fixed command line. No shell is involved: the path
// reaches the tool as one argument, whatever characters it holds. The tool
// runs in BinDir with standard input on /dev/null; a relative BinDir counts
// from the server's working directory.
//
// Outcome of a run (only the error matters to the compression pipeline):
//  - start failure ("fork/exec <tool path>: <reason>"), non-zero exit
//    ("exit status N") or death by a signal ("signal: killed"): logs
//    "[CMD] <tool path> : <stderr text>" on "img" at ERROR, no bytes;
//  - exit 0 with output on standard error: logs "[TOOL] Err <tool path> :
//    <stdout as [b1 b2 ...]>", returns the stderr bytes and an error whose
//    text is exactly those bytes;
//  - exit 0 and a silent standard error: the standard output, no error.
// The tool path in the log is util::JoinPath(BinDir, executable).
// Thread-safe: runs share nothing, so several workers run tools at once; no
// tool inherits a descriptor of the server beyond its standard streams.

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
// pngquant-mod P --output=P --quality=10-98 -f; the tool exits 99 ("exit
// status 99") when the quality range cannot be met and leaves P unchanged.
util::Result<Bytes> Pngquant(const std::string& path);
// cjpeg-mod -optimize -quality 67 -sample 1x1 -quant-table 3 P; on success
// the tool's standard output is written over P (created 0666 less the umask
// when missing, truncated keeping its permission bits otherwise) and the
// first failure of open, write or close is the error. An exit-0 run with an
// empty standard output fails with "cjpeg-mod wrote no image" and leaves P
// as it was.
util::Result<Bytes> Cjpeg(const std::string& path);
// gifsicle -O5 --lossy=30 -o P P; an exit-0 warning containing
// "too many colors" is not an error.
util::Result<Bytes> Gifsicle(const std::string& path);

}  // namespace img
