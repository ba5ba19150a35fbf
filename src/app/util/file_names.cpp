/*
 * Turns a path into the canonical text that names its file, which must exist, and into the cache
 * file name, which depends on the text alone.
 */
#include "app/util/file_names.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "app/util/sha256.hpp"
#include "app/util/strings.hpp"

namespace util {

Result<std::string> CanonicalPath(const std::string& path) {
  // An empty path fails as a missing file without calling realpath.
  if (path.empty()) return Error::Errno("realpath", path, ENOENT);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return Error::Errno("realpath", path, errno);
  return std::string(resolved.get());
}

std::string CacheFileName(std::string_view path) {
  std::string name = Base64URL(path);
  if (name.size() <= kNameMax) return name;
  return "sha256-" + Sha256Bytes(path);
}

}  // namespace util
