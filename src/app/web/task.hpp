#pragma once
// The handlers of the image routes. They decode the body, call the task
// manager and shape the answer; compression results arrive later as events.
// A body that cannot be decoded aborts the request (the recovery layer
// answers 500).

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/task/image_model.hpp"
#include "app/web/context.hpp"

namespace web {

// jsonableTaskImages writes the JSON list of the image entries of `images`
// in their order: {"compressedSize" (only while compressed), "id",
// "originalSize", "path"}, keys in ascending order.
// Reads each image's fields without its lock, so it never waits for a
// compression in progress.
std::string jsonableTaskImages(const std::vector<task::ImagePtr>& images);

// POST /include {"paths":[...]} -> {"files":[entries of the newly registered]}
void Include(Context& c);
// POST /remove {"ids":[...]} -> {"success":true}
void Remove(Context& c);
// POST /restore {"ids":[...]} -> {"success":true}
void Restore(Context& c);
// POST /compress {"ids":[...]} -> {"ack":true}
void Compress(Context& c);
// GET /images -> {"files":[entries of every registered image]}
void RegisterImages(Context& c);
// GET /image/:id/:type with type "original", "compressed" or "thumbnail":
// the file's bytes. The image's lock is held for the whole answer, so a
// request for an image being compressed waits for the compression to end.
void Image(Context& c);

}  // namespace web
