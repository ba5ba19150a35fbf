#pragma once
// WorkingCopy: the private copy of an image that the tools work on, so the
// user's file is touched once, at the end, and only when it is still the file
// that was backed up.
//
// The copy lives in a folder of its own, CacheDir/work/XXXXXX (0700), under
// the image's own file name (0600), so a tool sees the same name and
// extension as the original. The folder and everything in it (a tool's
// leftovers too) are removed when the object goes away, on every way out.

#include <cstddef>
#include <memory>
#include <string>

#include "app/util/error.hpp"

namespace task {

class WorkingCopy {
 public:
  // Make copies the open regular file `srcFd` (read from offset 0) to
  // CacheDir/work/<fresh folder>/<name>. CacheDir/work is made private
  // (util::MakePrivateDir). Path() is absolute, as the tools need it.
  static util::Result<std::unique_ptr<WorkingCopy>> Make(const std::string& cacheDir, const std::string& name,
                                                         int srcFd);
  // SweepLeftovers removes what a run stopped by a crash or a kill left in
  // CacheDir/work: working copies only, never anything of the user's (a
  // link there is removed, not followed). Returns how many entries went.
  // Call it before any compression starts.
  static std::size_t SweepLeftovers(const std::string& cacheDir);

  ~WorkingCopy();
  WorkingCopy(const WorkingCopy&) = delete;
  WorkingCopy& operator=(const WorkingCopy&) = delete;

  const std::string& Path() const { return file_; }

 private:
  WorkingCopy(std::string folder, std::string file) : folder_(std::move(folder)), file_(std::move(file)) {}

  std::string folder_;
  std::string file_;
};

}  // namespace task
