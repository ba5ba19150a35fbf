/*
 * Routes each HTTP request to its handler. serve splits the target into percent-decoded segments
 * with SplitPath and looks up the method and segments in the fixed route table with match. It
 * redirects a path that differs only by a trailing slash, refuses a disallowed Origin, then runs
 * the handler through recovered, which writes the request line and turns an exception into a
 * report and a 500. Router hands out serve; MayWait asks the same table whether a request reaches
 * one of three handlers.
 */
#include "app/web/routes.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include <chrono>
#include <exception>
#include <iostream>

#include "app/cfg/cfg.hpp"
#include "app/util/panic.hpp"
#include "app/web/failures.hpp"
#include "app/web/info.hpp"
#include "app/web/local_guard.hpp"
#include "app/web/request_log.hpp"
#include "app/web/task.hpp"
#include "app/web/ui.hpp"
#include "app/web/ws.hpp"

namespace web {
namespace {

namespace urls = boost::urls;

// ServeEvents writes the request line of "/ws" itself, when the connection
// has ended: status 200 whatever the outcome, the connection's lifetime as
// the time taken.
void ServeEvents(Context& c) {
  // start is taken before the handshake, so the logged time spans the connection's whole lifetime.
  const auto start = std::chrono::steady_clock::now();
  // The callback captures its own copy of the request and the peer address, because it runs when
  // the connection ends, after the Context is gone.
  ServeWebSocket(c.Req, c.Connection, [req = c.Req, peer = c.Connection.RemoteAddress(), start] {
    LogRequest(req, 200, peer, start);
  });
}

struct Route {
  http::verb Method;
  std::vector<std::string> Pattern;  // segments; ":name" is a parameter
  HandlerFunc Handle;
  const char* Name;
};

const std::vector<Route>& routes() {
  // match returns the first entry that fits, so order matters only where two patterns of one
  // method could fit the same segments. The empty pattern is the root "/", which SplitPath turns
  // into no segments.
  static const std::vector<Route> table{
      {http::verb::get, {"ws"}, ServeEvents, "web.WebSocketAPI"},
      {http::verb::get, {"info"}, Info, "web.Info"},
      {http::verb::post, {"include"}, Include, "web.Include"},
      {http::verb::post, {"remove"}, Remove, "web.Remove"},
      {http::verb::post, {"restore"}, Restore, "web.Restore"},
      {http::verb::post, {"compress"}, Compress, "web.Compress"},
      {http::verb::get, {"images"}, RegisterImages, "web.RegisterImages"},
      {http::verb::get, {"image", ":id", ":type"}, Image, "web.Image"},
      {http::verb::get, {"failures"}, Failures, "web.Failures"},
      {http::verb::get, {}, UIIndex, "web.UIIndex"},
      {http::verb::get, {"ui", ":file"}, UIFile, "web.UIFile"},
  };
  return table;
}

// match finds the route of `method` whose pattern fits `segments` and fills
// `params`; a parameter takes exactly one non-empty segment.
const Route* match(http::verb method, const std::vector<std::string>& segments,
                   std::map<std::string, std::string>* params) {
  // Example: GET /image/42/thumb fits {"image", ":id", ":type"} with id=42 and type=thumb; GET
  // /image/42 fails on the segment count.
  for (const Route& r : routes()) {
    if (r.Method != method || r.Pattern.size() != segments.size()) continue;
    std::map<std::string, std::string> found;
    bool fits = true;
    for (size_t i = 0; i < segments.size() && fits; ++i) {
      const std::string& p = r.Pattern[i];
      if (p[0] == ':') {
        fits = !segments[i].empty();
        found[p.substr(1)] = segments[i];
      } else {
        fits = p == segments[i];
      }
    }
    if (!fits) continue;
    // params is written only on a match, so a failed lookup leaves the caller's map untouched;
    // passing nullptr just tests whether a route exists.
    if (params) *params = std::move(found);
    return &r;
  }
  return nullptr;
}

void sendText(Request& req, Conn& conn, http::status status, const char* contentType, const std::string& body) {
  auto res = TextAnswer(req, status, contentType, body);
  conn.Answer(req, res);
}

void sendPlain(Request& req, Conn& conn, http::status status, const std::string& body) {
  sendText(req, conn, status, "text/plain; charset=utf-8", body);
}

// redirect sends the client to `target` less the slash that ends its path.
void redirectWithoutSlash(Request& req, Conn& conn) {
  // The caller guarantees the path ends in '/', which pop_back removes, and the query is kept:
  // "/info/?x=1" becomes "/info?x=1".
  const std::string_view target = req.target();
  const size_t query = target.find('?');
  std::string location(target.substr(0, query));
  location.pop_back();
  if (query != std::string_view::npos) location += target.substr(query);
  // GET gets 301; any other method gets 307, which asks the client to repeat the same method and
  // body.
  const bool get = req.method() == http::verb::get;
  http::response<http::string_body> res{get ? http::status::moved_permanently : http::status::temporary_redirect,
                                        req.version()};
  res.set(http::field::location, location);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  conn.Send(res);
}

// A null CFG counts as debug mode off.
bool debugMode() { return conf::CFG != nullptr && conf::CFG->Debug; }

// recovered runs the request logger and the handler inside the recovery
// layer: an abort is reported and answered 500 with an empty body, unless
// part of an answer is already out, in which case the connection is closed.
void recovered(Context& c, HandlerFunc handle, std::chrono::steady_clock::time_point start) {
  std::string aborted;
  try {
    handle(c);
    // A handler that throws gets no request line, only the recovery block below.
    if (handle != ServeEvents) LogRequest(c.Req, c.Connection, start, c.Errors);
    return;
  } catch (const util::Panic& p) {
    aborted = p.what();
  } catch (const std::exception& e) {
    aborted = e.what();
  }
  WriteRecoveryBlock(aborted);
  // Once part of the answer is out, a 500 status line can no longer be sent, so closing the
  // connection is the only signal left to the client.
  if (c.Connection.Sent()) {
    if (debugMode()) std::cerr << "[IMGP-debug] [WARNING] answer already started; status 500 not sent\n";
    c.Connection.Close();
    return;
  }
  http::response<http::empty_body> res{http::status::internal_server_error, c.Req.version()};
  res.keep_alive(c.Req.keep_alive());
  res.content_length(0);
  c.Connection.Send(res);
}

void guardOrigin(Context& c) {
  sendPlain(c.Req, c.Connection, http::status::forbidden, "403 Forbidden\n");
}

void notFound(Context& c) { NotFound(c.Req, c.Connection); }

void serve(Request& req, Conn& conn) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> segments;
  // A target that SplitPath rejects is answered 400 and the connection is closed, without a
  // request line.
  if (!SplitPath(req.target(), segments)) {
    sendPlain(req, conn, http::status::bad_request, "400 Bad Request\n");
    conn.Close();
    return;
  }
  Context c(req, conn);
  const Route* route = match(req.method(), segments, &c.Params);
  // Example: "/info/" splits into {"info", ""}; with no route for that, the trimmed {"info"}
  // matches and the client is redirected. "/" is not affected because it splits into no segments.
  if (!route && segments.size() > 1 && segments.back().empty()) {
    std::vector<std::string> trimmed(segments.begin(), segments.end() - 1);
    if (match(req.method(), trimmed, nullptr)) return redirectWithoutSlash(req, conn);
  }
  // The WebSocket handshake judges the Origin itself, with its own answers.
  const bool isWebSocket = route && route->Handle == ServeEvents;
  const auto origin = req.find(http::field::origin);
  // A request without an Origin header passes. The check runs before the 404 fallback, so an
  // unknown path with a refused Origin gets 403.
  if (!isWebSocket && origin != req.end() && !IsAllowedOrigin(origin->value())) {
    return recovered(c, guardOrigin, start);
  }
  recovered(c, route ? route->Handle : notFound, start);
}

}  // namespace

// True only for requests that resolve to Restore, Include or Image; a target that will not split,
// or one with no route, gives false.
bool MayWait(const Request& req) {
  std::vector<std::string> segments;
  if (!SplitPath(req.target(), segments)) return false;
  const Route* route = match(req.method(), segments, nullptr);
  return route && (route->Handle == Restore || route->Handle == Include || route->Handle == Image);
}

void NotFound(Request& req, Conn& conn) {
  sendText(req, conn, http::status::not_found, "text/plain", "404 page not found");
}

// Each segment is decoded after splitting on '/', so "/a%2Fb" gives the single segment "a/b". A
// bad percent escape fails the whole target, and "/info/" gives a trailing empty segment.
bool SplitPath(std::string_view target, std::vector<std::string>& segments) {
  segments.clear();
  const auto parsed = urls::parse_origin_form(target);
  if (!parsed.has_value()) return false;
  const std::string_view path = parsed->encoded_path();
  if (path.empty() || path[0] != '/') return false;
  size_t at = 1;
  for (;;) {
    const size_t slash = path.find('/', at);
    const std::string_view raw = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    const auto pct = urls::make_pct_string_view(raw);
    if (!pct.has_value()) return false;
    segments.push_back(pct->decode());
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (segments.size() == 1 && segments[0].empty()) segments.clear();  // "/"
  return true;
}

Handler Router() {
  // In debug mode, each Router call prints the whole route table, one line per route with its
  // method and pattern.
  if (debugMode()) {
    std::cerr << "[IMGP-debug] running in debug mode\n";
    for (const Route& r : routes()) {
      std::string path;
      for (const auto& s : r.Pattern) path += "/" + s;
      std::cerr << fmt::format("[IMGP-debug] {:<6} {:<25} --> {}\n", std::string(http::to_string(r.Method)), path,
                               r.Name);
    }
  }
  return serve;
}

}  // namespace web
