#include "app/web/task.hpp"

#include <fmt/format.h>

#include <iterator>
#include <memory>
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

std::string jsonableTaskImages(const std::vector<task::ImagePtr>& images) {
  // Written straight to text: a JSON tree of 10,000 entries would cost
  // several times the answer's size in memory for every request.
  std::string out = "[";
  out.reserve(64 + images.size() * 96);
  for (const auto& image : images) {
    if (out.size() > 1) out += ',';
    out += '{';
    if (image->IsCompressed()) fmt::format_to(std::back_inserter(out), "\"compressedSize\":{},", image->CompressedSize.load());
    out += "\"id\":";
    AppendJSONString(out, image->ID);
    fmt::format_to(std::back_inserter(out), ",\"originalSize\":{},\"path\":", image->OriginalSize.load());
    AppendJSONString(out, image->Path);
    out += '}';
  }
  out += ']';
  return out;
}

namespace {

void answerFiles(Context& c, const std::vector<task::ImagePtr>& images) {
  auto res = JSONTextAnswer(c.Req, "{\"files\":" + jsonableTaskImages(images) + "}");
  c.Connection.Send(res);
}

}  // namespace

void Include(Context& c) {
  auto list = DecodePathList(c.Req.body());
  util::PanicIf(list.Err());
  answerFiles(c, task::Manager->Include(list.Value().Paths));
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

void RegisterImages(Context& c) {
  // Front ends poll the list; with thousands of images, building it is most
  // of the answer's cost. It is built again only after something in it
  // changed: the generation is read before the images, so the text kept is
  // at least as new as the generation it is kept under.
  // The kept text is shared with the writes that send it, never copied.
  static std::mutex mu;
  static std::uint64_t keptGeneration = 0;
  static std::shared_ptr<const std::string> kept;
  const std::uint64_t generation = task::ListGeneration();
  std::shared_ptr<const std::string> text;
  {
    std::lock_guard lock(mu);
    if (kept && keptGeneration == generation) text = kept;
  }
  if (!text) {
    text = std::make_shared<const std::string>("{\"files\":" + jsonableTaskImages(task::Manager->Images()) + "}\n");
    std::lock_guard lock(mu);
    kept = text;
    keptGeneration = generation;
  }
  http::response<http::empty_body> res{http::status::ok, c.Req.version()};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.keep_alive(c.Req.keep_alive());
  res.content_length(text->size());
  if (!c.Connection.SendHeader(res) || c.Req.method() == http::verb::head) return;
  c.Connection.WriteShared(std::move(text));
}

namespace {

void serveImage(Context& c, task::TaskImage& image, const std::string& type) {
  if (type == "original") return ServeFile(c.Req, c.Connection, image.OriginalImagePath());
  if (type == "thumbnail") {
    auto thumbnail = image.ThumbnailImagePath();
    if (!thumbnail.Ok()) {
      const std::string original = image.OriginalImagePath();
      IMGP_WARNING(Log(), "{} {}", original, thumbnail.Err().Message());
      return ServeFile(c.Req, c.Connection, original);
    }
    return ServeFile(c.Req, c.Connection, thumbnail.Value());
  }
  if (type == "compressed") {
    const std::string compressed = image.CompressedImagePath();
    if (compressed.empty()) return c.AbortWithError(http::status::not_found, "image not compressed");
    return ServeFile(c.Req, c.Connection, compressed);
  }
  c.AbortWithError(http::status::not_found, "unknown image type");
}

}  // namespace

void Image(Context& c) {
  const std::string type = c.Param("type");
  // The lookup holds the manager's lock alone and releases it at once.
  const task::ImagePtr image = task::Manager->GetImage(c.Param("id"));
  if (!image) return c.AbortWithError(http::status::not_found, "image not found");

  // Taken and released on this (pool) thread. The whole answer is handed to
  // the client before the lock goes; a client that takes no bytes for the
  // write deadline is dropped, which bounds how long a restore waits here.
  std::lock_guard lock(*image);
  serveImage(c, *image, type);
  c.Connection.Flush();
}

}  // namespace web
