// Fuzz target: the request bodies of "/include", "/remove", "/restore" and
// "/compress", decoded into their lists and written back as JSON texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/web/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto ids = web::DecodeIDList(body);
  if (ids.Ok()) {
    std::string out;
    for (const auto& id : ids.Value().IDs) web::AppendJSONString(out, id);
    if (ids.Value().IDs.capacity() != ids.Value().IDs.size()) __builtin_trap();
  } else if (ids.Err().Message().empty()) {
    __builtin_trap();
  }
  const auto paths = web::DecodePathList(body);
  if (!paths.Ok() && paths.Err().Message().empty()) __builtin_trap();
  return 0;
}
