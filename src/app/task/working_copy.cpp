/*
 * Makes and removes per-image working folders under CacheDir/work. Make makes that folder private,
 * creates a fresh subfolder with mkdtemp and copies the source into it; the destructor deletes the
 * subfolder and everything in it, and SweepLeftovers deletes every entry of CacheDir/work.
 */
#include "app/task/working_copy.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>

#include "app/util/files.hpp"
#include "app/util/path.hpp"

namespace task {

util::Result<std::unique_ptr<WorkingCopy>> WorkingCopy::Make(const std::string& cacheDir, const std::string& name,
                                                             int srcFd) {
  auto base = util::AnchorAtWorkingDir(util::JoinPath(cacheDir, "work"));
  if (!base.Ok()) return base.Err();
  if (util::Error err = util::MakePrivateDir(base.Value())) return err;
  std::string folder = base.Value() + "/XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return util::Error::Errno("mkdir", folder, errno);  // made 0700
  // An empty, "." or ".." name would name the folder or its parent rather than a file in it, so
  // such names become "image".
  const std::string fileName = name.empty() || name == "." || name == ".." ? std::string("image") : name;
  // From here on the folder is removed whatever happens.
  std::unique_ptr<WorkingCopy> copy(new WorkingCopy(folder, folder + "/" + fileName));
  // O_EXCL fails on a file already at that path; returning the error destroys copy, and with it
  // the folder.
  auto out = util::CopyFdToPrivateFile(srcFd, copy->file_, O_EXCL);
  if (!out.Ok()) return out.Err();
  return copy;
}

std::size_t WorkingCopy::SweepLeftovers(const std::string& cacheDir) {
  auto base = util::AnchorAtWorkingDir(util::JoinPath(cacheDir, "work"));
  if (!base.Ok()) return 0;
  std::error_code ec;
  std::size_t removed = 0;
  for (std::filesystem::directory_iterator it(base.Value(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rec;
    if (std::filesystem::remove_all(it->path(), rec) > 0 && !rec) ++removed;
  }
  return removed;
}

WorkingCopy::~WorkingCopy() {
  std::error_code ec;  // nothing to report to: a leftover stays private
  std::filesystem::remove_all(folder_, ec);
}

}  // namespace task
