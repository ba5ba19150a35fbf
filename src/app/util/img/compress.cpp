#include "app/util/img/compress.hpp"

#include "app/util/files.hpp"
#include "app/util/img/exec.hpp"

namespace img {
namespace {

// toolArg names the image for a tool, which runs in the tool directory: a
// relative path is anchored at the server's working directory, so the tool
// works on the caller's file and not on one beside the tools.
std::string toolArg(const std::string& path) {
  auto anchored = util::AnchorAtWorkingDir(path);
  return anchored.Ok() ? std::move(anchored).Value() : path;
}

}  // namespace

util::Result<Bytes> Advpng(const std::string& path) { return execute("advpng", {"-z", "-3", toolArg(path)}); }

util::Result<Bytes> Advdef(const std::string& path) { return execute("advdef", {"-z", "-3", toolArg(path)}); }

util::Result<Bytes> Pngquant(const std::string& path) {
  const std::string p = toolArg(path);
  return execute("pngquant-mod", {p, "--output=" + p, "--quality=10-98", "-f"});
}

util::Result<Bytes> Cjpeg(const std::string& path) {
  auto r = execute("cjpeg-mod", {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3", toolArg(path)});
  if (!r.Ok()) return r;
  // An exit-0 run without output is no image; writing it would leave an
  // empty file that the pipeline would then take for a fine compression.
  if (r.Value().empty()) return {Bytes{}, util::Error::New("cjpeg-mod wrote no image")};
  util::Error written = util::WriteFile(path, r.Value());
  return {std::move(r).Value(), std::move(written)};
}

util::Result<Bytes> Gifsicle(const std::string& path) {
  const std::string p = toolArg(path);
  auto r = execute("gifsicle", {"-O5", "--lossy=30", "-o", p, p});
  if (r.Err().Contains("too many colors")) return std::move(r).Value();
  return r;
}

}  // namespace img
