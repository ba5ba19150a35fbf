#pragma once
// The web page: GET "/" answers the page (index.html) and GET "/ui/:file"
// its other files, all embedded into the executable (ui_assets.hpp).
//
// Every answer carries a strong ETag (from the content) and "Cache-Control:
// no-cache", so the browser revalidates each time and a new build is picked
// up at once, while an unchanged file costs a 304 with no body
// (If-None-Match, weak comparison, "*" included). The media type comes from
// the name (text/html, text/css, text/javascript, image/svg+xml, ...). A
// Content-Security-Policy lets the page load and connect to its own origin
// only (no inline script, no framing) and X-Content-Type-Options: nosniff
// stops guessing. An unknown file gets the router's 404 "404 page not found".

#include <string_view>

#include "app/web/context.hpp"

namespace web {

// The policy sent with every file of the page.
inline constexpr std::string_view kUIContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// UIIndex serves GET "/".
void UIIndex(Context& c);

// UIFile serves GET "/ui/:file".
void UIFile(Context& c);

// UIContentType is the media type of a page file by its name's extension;
// "application/octet-stream" for an unknown one.
std::string_view UIContentType(std::string_view name);

// ETagMatches tells whether an If-None-Match value names `etag` (a list of
// entity tags, weak ones compared by their opaque part, or "*").
bool ETagMatches(std::string_view ifNoneMatch, std::string_view etag);

}  // namespace web
