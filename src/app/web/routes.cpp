#include "app/web/routes.hpp"

namespace web {

void NotFound(Request& req, Conn& conn) {
  http::response<http::string_body> res{http::status::not_found, req.version()};
  res.set(http::field::content_type, "text/plain");
  res.keep_alive(req.keep_alive());
  res.body() = "404 page not found";
  res.prepare_payload();
  conn.Send(res);
}

Handler Router() { return NotFound; }

}  // namespace web
