// TaskImage::ThumbnailImagePath: the image's thumbnail, made once from its
// original and cached in CacheDir/thumbnail (0700, files 0600) under the
// same name as its backup.

#include "app/cfg/cfg.hpp"
#include "app/task/image_model.hpp"
#include "app/util/file_names.hpp"
#include "app/util/files.hpp"
#include "app/util/img/png_encode.hpp"
#include "app/util/img/thumbnail.hpp"
#include "app/util/path.hpp"
#include "app/util/strings.hpp"

namespace task {

util::Result<std::string> TaskImage::ThumbnailImagePath() {
  if (!thumbnailPath_.empty()) return thumbnailPath_;
  // The thumbnail always shows the original: while the file at Path holds a
  // compressed result (or a failed run's leftovers), the original is the backup.
  const std::string source = IsCompressed() || originalOnlyInBackup_ ? backupPath() : Path;
  auto image = img::MakeThumbnail(source);
  if (!image.Ok()) return image.Err();
  auto png = img::PNGImageToBytes(image.Value());
  if (!png.Ok()) return png.Err();

  const std::string dir = util::JoinPath(conf::CFG->CacheDir, "thumbnail");
  if (util::Error err = util::MakePrivateDir(dir)) return err;
  std::string file = util::JoinPath(dir, util::CacheFileName(Path));
  if (util::Error err = util::WritePrivateFile(file, png.Value())) return util::Result<std::string>(std::move(file), err);
  thumbnailPath_ = file;
  return file;
}

}  // namespace task
