#pragma once
// UIAssets: the files of the web page (ui/ in the source tree), embedded into
// the executable at build time by cmake/EmbedUI.cmake. Read-only, built once,
// safe to read from any thread.

#include <string_view>
#include <vector>

namespace web {

struct UIAsset {
  std::string_view Name;  // the file's name in ui/, e.g. "index.html"
  std::string_view Body;  // its bytes
  std::string_view ETag;  // a strong entity tag from its SHA-256, quotes included
};

// UIAssets lists the page's files by name, in ascending order.
const std::vector<UIAsset>& UIAssets();

}  // namespace web
