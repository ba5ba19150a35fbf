#pragma once
// Context: one request on its way through the router's layers to a handler.
// It carries the path parameters of the matched route and the errors a
// handler records for the request log, and offers the answers handlers give.

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "app/web/conn.hpp"

namespace web {

class Context {
 public:
  Context(Request& req, Conn& conn) : Req(req), Connection(conn) {}

  Request& Req;
  Conn& Connection;
  // Path parameters by name (":id" is "id"), percent-decoded.
  std::map<std::string, std::string> Params;
  // Errors recorded on the request; the request log lists them.
  std::vector<std::string> Errors;

  // Param is the value of one path parameter, "" when the route has none.
  std::string Param(const std::string& name) const;

  // JSON answers 200 with `value` (see JSONAnswer).
  void JSON(const nlohmann::json& value);

  // AbortWithError records `message` for the request log and answers
  // `status` with an empty body and no Content-Type.
  void AbortWithError(http::status status, std::string message);
};

using HandlerFunc = void (*)(Context&);

}  // namespace web
