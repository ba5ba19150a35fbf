#pragma once
// Router: the HTTP API's route table with its two layers.
//
//   GET  /ws                WebSocket event channel
//   GET  /info              {"ack":true}
//   POST /include           {"paths":[...]} -> {"files":[...]}
//   POST /remove            {"ids":[...]}   -> {"success":true}
//   POST /restore           {"ids":[...]}   -> {"success":true}
//   POST /compress          {"ids":[...]}   -> {"ack":true}
//   GET  /images            {"files":[...]}
//   GET  /image/:id/:type   the original, compressed or thumbnail file
//   GET  /failures          {"failures":{id: code}}, last failure per image
//   GET  /                  the web page
//   GET  /ui/:file          the web page's files
//
// Around every handler, from the outside in: the recovery layer (an abort
// becomes a logged "Panic recovery" block and a 500 with an empty body) and
// the request logger (one line per request that ends without an abort).
// A path that matches a route but for a trailing slash is redirected to the
// path without it (301 for GET, 307 otherwise) before the layers run; any
// other unknown path or method gets 404 "404 page not found". A request that
// carries an Origin header that is neither a loopback web origin nor a local
// file gets 403, so web pages cannot drive the API from a browser.

#include <string_view>
#include <vector>

#include "app/web/context.hpp"
#include "app/web/http_server.hpp"

namespace web {

// Router returns the handler that serves the whole API.
Handler Router();

// MayWait tells the routes whose handlers may block: "/restore" (waits for
// compressions), "/include" (walks folders) and "/image/:id/:type" (waits
// for the image's lock, makes thumbnails, streams files). The others answer
// at once, on the connection's I/O thread.
bool MayWait(const Request& req);

// NotFound answers 404 "404 page not found" (text/plain, no newline).
void NotFound(Request& req, Conn& conn);

// SplitPath splits the path of a request target into its percent-decoded
// segments ("/image/%2Fa.png/original" -> "image", "/a.png", "original";
// "/images/" -> "images", ""). False when the target is not a valid
// origin-form path.
bool SplitPath(std::string_view target, std::vector<std::string>& segments);

}  // namespace web
