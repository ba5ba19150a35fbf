// Fuzz target: the Range header and the HTTP dates of the file answers. The
// ranges found must lie inside the file.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "app/web/file_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)web::ParseHTTPDate(text);
  for (const std::int64_t fileSize : {std::int64_t{0}, std::int64_t{1}, std::int64_t{1000},
                                      std::numeric_limits<std::int64_t>::max()}) {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    const auto outcome = web::ParseRangeHeader(text, fileSize, ranges);
    if (outcome == web::RangeOutcome::kRanges && ranges.empty()) __builtin_trap();
    for (const auto& [start, length] : ranges) {
      if (start < 0 || length < 1 || start >= fileSize || length > fileSize - start) __builtin_trap();
    }
  }
  return 0;
}
