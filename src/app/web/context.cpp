/*
 * Implements Context's parameter lookup and its two answers, both sent through the request's Conn.
 */
#include "app/web/context.hpp"

#include "app/web/json.hpp"

namespace web {

std::string Context::Param(const std::string& name) const {
  const auto it = Params.find(name);
  return it == Params.end() ? std::string() : it->second;
}

void Context::JSON(const nlohmann::json& value) {
  auto res = JSONAnswer(Req, value);
  Connection.Send(res);
}

void Context::AbortWithError(http::status status, std::string message) {
  Errors.push_back(std::move(message));
  http::response<http::empty_body> res{status, Req.version()};
  res.keep_alive(Req.keep_alive());
  // An explicit zero length lets a kept-alive connection find where this answer ends.
  res.content_length(0);
  Connection.Send(res);
}

}  // namespace web
