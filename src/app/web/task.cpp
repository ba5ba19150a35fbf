#include "app/web/task.hpp"

#include <mutex>

#include "app/task/task_manager.hpp"
#include "app/util/panic.hpp"
#include "app/web/file_server.hpp"
#include "app/web/json.hpp"
#include "app/web/log.hpp"

namespace web {
namespace {

IDList decodeIDs(Context& c) {
  auto list = DecodeIDList(c.Req.body());
  util::PanicIf(list.Err());
  return std::move(list).Value();
}

}  // namespace

nlohmann::json jsonableTaskImages(const std::vector<task::ImagePtr>& images) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& image : images) {
    nlohmann::json entry{{"id", image->ID}, {"path", image->Path}, {"originalSize", image->OriginalSize}};
    if (image->IsCompressed()) entry["compressedSize"] = image->CompressedSize.load();
    out.push_back(std::move(entry));
  }
  return out;
}

void Include(Context& c) {
  auto list = DecodePathList(c.Req.body());
  util::PanicIf(list.Err());
  c.JSON({{"files", jsonableTaskImages(task::Manager->Include(list.Value().Paths))}});
}

void Remove(Context& c) {
  task::Manager->Remove(decodeIDs(c).IDs);
  c.JSON({{"success", true}});
}

void Restore(Context& c) {
  task::Manager->Restore(decodeIDs(c).IDs);
  c.JSON({{"success", true}});
}

void Compress(Context& c) {
  task::Manager->Compress(decodeIDs(c).IDs);
  c.JSON({{"ack", true}});
}

void RegisterImages(Context& c) { c.JSON({{"files", jsonableTaskImages(task::Manager->Images())}}); }

void Image(Context& c) {
  const std::string type = c.Param("type");
  // The lookup holds the manager's lock alone and releases it at once.
  const task::ImagePtr image = task::Manager->GetImage(c.Param("id"));
  if (!image) return c.AbortWithError(http::status::not_found, "image not found");

  std::lock_guard lock(*image);
  if (type == "original") return ServeFile(c.Req, c.Connection, image->OriginalImagePath());
  if (type == "thumbnail") {
    auto thumbnail = image->ThumbnailImagePath();
    if (!thumbnail.Ok()) {
      const std::string original = image->OriginalImagePath();
      IMGP_WARNING(Log(), "{} {}", original, thumbnail.Err().Message());
      return ServeFile(c.Req, c.Connection, original);
    }
    return ServeFile(c.Req, c.Connection, thumbnail.Value());
  }
  if (type == "compressed") {
    const std::string compressed = image->CompressedImagePath();
    if (compressed.empty()) return c.AbortWithError(http::status::not_found, "image not compressed");
    return ServeFile(c.Req, c.Connection, compressed);
  }
  c.AbortWithError(http::status::not_found, "unknown image type");
}

}  // namespace web
