#pragma once
// PNG chunks: the reader behind the colour-profile test that picks the
// lossless recompressor, and the chunk record with its editing operations.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/util/error.hpp"

namespace img {

// PNGChunk is one chunk of a PNG file: a four-byte big-endian length field,
// a four-byte type, the data, and a four-byte big-endian CRC-32 (zlib's, the
// one PNG prescribes) over type and data.
//
// Ownership: a chunk made by ParsePNGChunk refers to the ranges of the bytes
// it was parsed from and copies nothing; those bytes must outlive the chunk
// and every copy of it, and no operation writes into them. SetType, SetData
// and RefreshCRC give the fields they change storage of the chunk's own,
// which copies of the chunk share (it is never changed in place, only
// replaced), so a copy stays valid on its own.
// Thread safety: const operations may run concurrently; a chunk must not be
// changed while another thread uses it.
class PNGChunk {
 public:
  // The empty chunk: every field empty, not dirty.
  PNGChunk() = default;

  // TypeName is the four type bytes as text.
  std::string TypeName() const;
  // Data is the chunk's data.
  std::span<const std::uint8_t> Data() const { return data_.bytes; }
  // IsDirty tells whether the type or the data changed since the stored CRC
  // was last brought up to date through CRC.
  bool IsDirty() const { return dirty_; }
  // Length is the size of the whole chunk in a file: data bytes plus 12,
  // in unsigned 32-bit arithmetic.
  std::uint32_t Length() const;
  // IsValid tells whether the CRC-32 over type and data equals the stored
  // CRC field, also for a dirty chunk. False when no CRC field is stored.
  bool IsValid() const;
  // String is "<TYPE {n} [b1 b2 ...]>" with n the number of data bytes:
  // <IEND {0} []> for an IEND chunk.
  std::string String() const;
  // Bytes is the chunk in its file layout: length field, type, data, CRC.
  // A dirty chunk gets a freshly computed CRC in this output only; the chunk
  // keeps its stored CRC and stays dirty.
  std::vector<std::uint8_t> Bytes() const;

  // CRC brings the stored CRC up to date if the chunk is dirty (then it is no
  // longer dirty) and returns the stored CRC field as a big-endian number;
  // 0 for a chunk that has no CRC field.
  std::uint32_t CRC();
  // RefreshCRC stores the CRC-32 over type and data as the CRC field; the
  // dirty flag stays as it is.
  void RefreshCRC();
  // SetType takes exactly four bytes of any value as the new type and makes
  // the chunk dirty. More bytes fail with "type too long", fewer with
  // "type too short"; the chunk is then unchanged.
  util::Error SetType(std::span<const std::uint8_t> typ);
  // SetData copies `data` as the chunk's data, stores its size as the length
  // field and makes the chunk dirty; the CRC field is not touched.
  void SetData(std::span<const std::uint8_t> data);

 private:
  friend util::Result<PNGChunk> ParsePNGChunk(std::span<const std::uint8_t> bytes);

  // field is a view, either into parsed bytes or into `own`.
  struct field {
    std::span<const std::uint8_t> bytes;
    std::shared_ptr<const std::vector<std::uint8_t>> own;
  };
  static field ownField(std::vector<std::uint8_t> bytes);
  std::uint32_t computeCRC() const;

  field dataLength_;
  field data_;
  field crc_;
  field typ_;
  bool dirty_ = false;
};

// ParsePNGChunk reads the chunk at the start of `bytes`, which must outlive
// it; bytes after the chunk are ignored, and neither type nor CRC is checked.
// Fewer than 12 bytes, or a length field larger than the bytes after the
// first 12, give the empty chunk and the error "LEN ERROR".
util::Result<PNGChunk> ParsePNGChunk(std::span<const std::uint8_t> bytes);

// PNGExistColorProfile walks the chunks of a whole PNG file from offset 8
// and tells whether one of them is "sRGB", "gAMA" or "iCCP" (exact case).
// Stops at the first match, at the first chunk that does not fit, or at the end.
// The signature is not examined, nor are CRCs.
bool PNGExistColorProfile(std::span<const std::uint8_t> bytes);

// PNGIsAnimated tells whether an "acTL" chunk comes before the first "IDAT"
// in the same walk: an animated PNG, whose extra frames only a recompressor
// that keeps every chunk preserves.
bool PNGIsAnimated(std::span<const std::uint8_t> bytes);

}  // namespace img
