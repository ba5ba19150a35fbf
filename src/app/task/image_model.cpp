#include "app/task/image_model.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/cfg/cfg.hpp"
#include "app/task/backup_store.hpp"
#include "app/task/file_identity_lock.hpp"
#include "app/util/files.hpp"
#include "app/util/img/compress.hpp"
#include "app/util/img/detect.hpp"
#include "app/util/img/png_meta.hpp"
#include "app/util/path.hpp"
#include "app/util/strings.hpp"

namespace task {
namespace {

// _uuid: the process-wide identifier counter; the first image is "1".
std::atomic<std::int64_t> _uuid{0};

}  // namespace

std::shared_ptr<TaskImage> TaskImage::NewTaskImage(const std::string& path, std::int64_t size) {
  const std::int64_t id = _uuid.fetch_add(1) + 1;
  return std::shared_ptr<TaskImage>(new TaskImage(std::to_string(id), path, size));
}

std::string TaskImage::backupPath() const {
  std::lock_guard lock(backupMu_);
  return backupPath_;
}

void TaskImage::setBackupPath(std::string path) {
  std::lock_guard lock(backupMu_);
  backupPath_ = std::move(path);
}

std::string TaskImage::OriginalImagePath() const { return IsCompressed() ? backupPath() : Path; }

std::string TaskImage::CompressedImagePath() const { return IsCompressed() ? Path : std::string(); }

util::Error TaskImage::backup() {
  const std::string dir = util::JoinPath(conf::CFG->CacheDir, "backup");
  if (util::Error err = util::MkdirAll(dir, 0777)) return err;
  const std::string file = util::JoinPath(dir, util::Base64URL(Path));
  // The name depends on the path alone: a backup left by an earlier run (or
  // by an image of this path that was removed) may hold the true original.
  if (backupPath().empty()) {
    if (util::Error err = KeepEarlierBackup(file, Path)) return err;
  }
  if (util::Error err = CopyFileDurably(Path, file)) return err;
  setBackupPath(file);
  return {};
}

util::Error TaskImage::unbackup() {
  const std::string from = backupPath();
  if (from.empty()) return util::Error::New("no backup");
  // Synced: a stop or a power cut right after must find the original in place.
  util::Error err = CopyFileDurably(from, Path);
  if (err.Ok()) restoreMode();
  return err;
}

void TaskImage::restoreMode() {
  if (originalMode_ != 0) ::chmod(Path.c_str(), originalMode_ & 07777);
}

void TaskImage::undo() {
  if (unbackup()) originalOnlyInBackup_ = true;
}

util::Error TaskImage::runPipeline(const std::string& format) {
  if (format == "jpg") return img::Cjpeg(Path).Err();
  if (format == "gif") return img::Gifsicle(Path).Err();
  // png: the colour-profile test looks at the bytes as they were before any
  // tool rewrote the file.
  auto original = util::ReadFile(Path);
  if (!original.Ok()) return original.Err();
  const auto& bytes = original.Value();
  if (img::PNGIsAnimated(bytes)) {
    // The quantiser and advpng drop the animation chunks and still report
    // success; advdef keeps every chunk.
    return img::Advdef(Path).Err();
  }
  const util::Error quant = img::Pngquant(Path).Err();
  if (quant && !quant.Contains("status 99")) return quant;
  return img::PNGExistColorProfile(bytes) ? img::Advdef(Path).Err() : img::Advpng(Path).Err();
}

util::Error TaskImage::Compress() {
  std::lock_guard lock(mu_);
  if (IsCompressed()) return util::Error::New("already compressed");
  FileIdentityLock fileLock(Path);

  if (originalOnlyInBackup_) {
    // Put the original back before anything else, so the backup is never
    // overwritten by what a failed run left in the file.
    if (util::Error err = unbackup()) {
      return util::Error::New("the original of " + Path + " is only in its backup and cannot be put back: " +
                              err.Message());
    }
    originalOnlyInBackup_ = false;
  }

  const std::string format = img::DetectFileFormat(Path);
  if (format != "png" && format != "jpg" && format != "gif") {
    return util::Error::New("not supported format: " + format);
  }
  struct stat st {};
  if (::stat(Path.c_str(), &st) == 0) originalMode_ = st.st_mode & 07777;

  if (util::Error err = backup()) return err;

  if (util::Error err = runPipeline(format)) {
    undo();
    return err;
  }
  if (::stat(Path.c_str(), &st) != 0) {
    util::Error err = util::Error::Errno("stat", Path, errno);
    undo();
    return err;
  }
  CompressedSize = st.st_size;
  if (st.st_size >= OriginalSize) {
    undo();
    return util::Error::New("COMPRESS_LARGER");
  }
  restoreMode();  // a tool may have replaced the file with one of its own mode
  isCompressed_ = true;
  return {};
}

util::Error TaskImage::Restore() {
  std::lock_guard lock(mu_);
  if (!IsCompressed() && !originalOnlyInBackup_) return util::Error::New("not compressed");
  FileIdentityLock fileLock(Path);
  if (util::Error err = unbackup()) return err;
  isCompressed_ = false;
  CompressedSize = 0;
  originalOnlyInBackup_ = false;
  return {};
}

}  // namespace task
