#pragma once
// Router: the HTTP API's routing table.

#include "app/web/http_server.hpp"

namespace web {

// Router returns the handler that serves the whole API.
Handler Router();

// NotFound answers 404 "404 page not found" (text/plain, no newline).
void NotFound(Request& req, Conn& conn);

}  // namespace web
