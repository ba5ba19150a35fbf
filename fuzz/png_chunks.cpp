// Fuzz target: the PNG chunk walk behind the choice of recompressor, and the
// chunk record's parsing and rendering.

#include <cstddef>
#include <cstdint>
#include <span>

#include "app/util/img/png_meta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)img::PNGExistColorProfile(bytes);
  (void)img::PNGIsAnimated(bytes);
  auto chunk = img::ParsePNGChunk(bytes);
  if (chunk.Ok()) {
    img::PNGChunk c = chunk.Value();
    (void)c.String();
    (void)c.IsValid();
    const auto whole = c.Bytes();
    if (whole.size() != std::size_t{c.Length()}) __builtin_trap();
    (void)c.CRC();
  }
  return 0;
}
