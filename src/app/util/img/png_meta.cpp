#include "app/util/img/png_meta.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include "app/util/strings.hpp"

namespace img {
namespace {

constexpr size_t kChunkOverhead = 12;  // length field, type and CRC

std::uint32_t readBE32(std::span<const std::uint8_t> b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
}

std::vector<std::uint8_t> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// walkChunks visits the chunks of a PNG file from offset 8 in file order and
// stops when `visit` returns true (the answer then is true), at the first
// chunk that does not fit, or at the end (false).
// The offset is an unsigned 32-bit number, as the chunk lengths are. Within
// an input below 4 GiB every chunk that fits moves it forward; a step that
// would wrap around (possible only beyond 4 GiB, where a length field can
// make Length() 0) ends the walk instead of visiting chunks again.
template <class Visit>
bool walkChunks(std::span<const std::uint8_t> bytes, Visit visit) {
  std::uint32_t offset = 8;
  while (std::uint64_t{offset} + 1 < bytes.size()) {
    auto chunk = ParsePNGChunk(bytes.subspan(offset));
    if (!chunk.Ok()) return false;
    if (visit(chunk.Value())) return true;
    const std::uint32_t next = offset + chunk.Value().Length();
    if (next <= offset) return false;
    offset = next;
  }
  return false;
}

}  // namespace

PNGChunk::field PNGChunk::ownField(std::vector<std::uint8_t> bytes) {
  auto own = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return {std::span<const std::uint8_t>(*own), own};
}

std::string PNGChunk::TypeName() const { return std::string(typ_.bytes.begin(), typ_.bytes.end()); }

std::uint32_t PNGChunk::Length() const { return static_cast<std::uint32_t>(data_.bytes.size() + kChunkOverhead); }

std::uint32_t PNGChunk::computeCRC() const {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, typ_.bytes.data(), typ_.bytes.size());
  crc = crc32_z(crc, data_.bytes.data(), data_.bytes.size());
  return static_cast<std::uint32_t>(crc);
}

bool PNGChunk::IsValid() const { return crc_.bytes.size() == 4 && computeCRC() == readBE32(crc_.bytes); }

std::string PNGChunk::String() const {
  return fmt::format("<{} {{{}}} {}>", TypeName(), data_.bytes.size(), util::ByteList(data_.bytes));
}

std::vector<std::uint8_t> PNGChunk::Bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(dataLength_.bytes.size() + typ_.bytes.size() + data_.bytes.size() + 4);
  out.insert(out.end(), dataLength_.bytes.begin(), dataLength_.bytes.end());
  out.insert(out.end(), typ_.bytes.begin(), typ_.bytes.end());
  out.insert(out.end(), data_.bytes.begin(), data_.bytes.end());
  if (dirty_) {
    const auto crc = be32(computeCRC());
    out.insert(out.end(), crc.begin(), crc.end());
  } else {
    out.insert(out.end(), crc_.bytes.begin(), crc_.bytes.end());
  }
  return out;
}

std::uint32_t PNGChunk::CRC() {
  if (dirty_) {
    RefreshCRC();
    dirty_ = false;
  }
  return crc_.bytes.size() == 4 ? readBE32(crc_.bytes) : 0;
}

void PNGChunk::RefreshCRC() { crc_ = ownField(be32(computeCRC())); }

util::Error PNGChunk::SetType(std::span<const std::uint8_t> typ) {
  if (typ.size() > 4) return util::Error::New("type too long");
  if (typ.size() < 4) return util::Error::New("type too short");
  typ_ = ownField({typ.begin(), typ.end()});
  dirty_ = true;
  return {};
}

void PNGChunk::SetData(std::span<const std::uint8_t> data) {
  data_ = ownField({data.begin(), data.end()});
  dataLength_ = ownField(be32(static_cast<std::uint32_t>(data.size())));
  dirty_ = true;
}

util::Result<PNGChunk> ParsePNGChunk(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kChunkOverhead) return util::Error::New("LEN ERROR");
  const std::uint32_t length = readBE32(bytes);
  if (length > bytes.size() - kChunkOverhead) return util::Error::New("LEN ERROR");
  PNGChunk c;
  c.dataLength_.bytes = bytes.subspan(0, 4);
  c.typ_.bytes = bytes.subspan(4, 4);
  c.data_.bytes = bytes.subspan(8, length);
  c.crc_.bytes = bytes.subspan(8 + length, 4);
  return c;
}

bool PNGExistColorProfile(std::span<const std::uint8_t> bytes) {
  return walkChunks(bytes, [](const PNGChunk& c) { return util::StringInSlice(c.TypeName(), {"sRGB", "gAMA", "iCCP"}); });
}

bool PNGIsAnimated(std::span<const std::uint8_t> bytes) {
  bool animated = false;
  walkChunks(bytes, [&](const PNGChunk& c) {
    const std::string type = c.TypeName();
    if (type == "acTL") animated = true;
    return animated || type == "IDAT";
  });
  return animated;
}

}  // namespace img
