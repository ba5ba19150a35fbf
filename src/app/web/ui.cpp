/*
 * Serves the page files embedded in the executable. UIIndex and UIFile both lead to serveAsset,
 * which finds the asset by name in the sorted list, answers 304 when If-None-Match names the
 * asset's tag, and otherwise sends its bytes with a media type chosen from the name's extension.
 * setCommon gives both answers the same tag, cache and security headers. ETagMatches walks the
 * If-None-Match list entry by entry, with trim and opaque preparing each tag for comparison.
 */
#include "app/web/ui.hpp"

#include <algorithm>
#include <string>

#include "app/web/routes.hpp"
#include "app/web/ui_assets.hpp"

namespace web {
namespace {

const UIAsset* findAsset(std::string_view name) {
  const auto& assets = UIAssets();
  // The binary search needs UIAssets sorted ascending by name. lower_bound returns the first name
  // not less than `name`, so equality is still checked: asking for "app.css" when only "app.js"
  // exists lands on "app.js" and yields nullptr.
  const auto it = std::lower_bound(assets.begin(), assets.end(), name,
                                   [](const UIAsset& a, std::string_view n) { return a.Name < n; });
  return it != assets.end() && it->Name == name ? &*it : nullptr;
}

void setCommon(http::response<http::string_body>& res, const UIAsset& asset) {
  res.set(http::field::etag, asset.ETag);
  res.set(http::field::cache_control, "no-cache");
  res.set("Content-Security-Policy", kUIContentSecurityPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
}

void serveAsset(Context& c, std::string_view name) {
  const UIAsset* asset = findAsset(name);
  // A name not in the list gets the router's plain-text 404.
  if (!asset) return NotFound(c.Req, c.Connection);
  const auto ifNoneMatch = c.Req.find(http::field::if_none_match);
  // For example, If-None-Match `W/"b", "a"` against the ETag `"a"` matches on its second entry and
  // yields the 304.
  if (ifNoneMatch != c.Req.end() && ETagMatches(ifNoneMatch->value(), asset->ETag)) {
    http::response<http::string_body> res{http::status::not_modified, c.Req.version()};
    res.keep_alive(c.Req.keep_alive());
    setCommon(res, *asset);
    // No Content-Length: a 304 may only repeat the 200's, and has no body.
    return c.Connection.Answer(c.Req, res);
  }
  // The body is copied out of the embedded bytes into the response string on every 200.
  auto res = TextAnswer(c.Req, http::status::ok, UIContentType(name), std::string(asset->Body));
  setCommon(res, *asset);
  c.Connection.Answer(c.Req, res);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view opaque(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

}  // namespace

void UIIndex(Context& c) { serveAsset(c, "index.html"); }

void UIFile(Context& c) { serveAsset(c, c.Param("file")); }

// The first suffix that matches decides, so "app.min.js" is text/javascript, while a name with no
// listed extension, such as "LICENSE", falls through to application/octet-stream.
std::string_view UIContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".json", "application/json; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

bool ETagMatches(std::string_view ifNoneMatch, std::string_view etag) {
  // Each pass takes the text up to the next comma, or the rest when there is none, and trims
  // blanks. An empty entry, as in `"a",,"b"`, matches nothing and is skipped.
  while (!ifNoneMatch.empty()) {
    const size_t comma = ifNoneMatch.find(',');
    const std::string_view tag = trim(ifNoneMatch.substr(0, comma));
    // "*" matches any tag. Otherwise opaque drops a leading "W/" from both sides, so `W/"1"` and
    // `"1"` are equal.
    if (tag == "*" || (!tag.empty() && opaque(tag) == opaque(etag))) return true;
    if (comma == std::string_view::npos) break;
    ifNoneMatch.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace web
