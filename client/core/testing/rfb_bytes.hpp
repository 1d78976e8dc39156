#pragma once
// Byte builders for RFB and ZRLE test vectors: big-endian fields, server messages,
// zlib streams made by hand (stored blocks) or by zlib with a sync flush per rectangle,
// the way RFB servers produce them.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::rfb::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes& operator+=(Bytes& a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes u8(std::uint8_t v) { return {v}; }
inline Bytes u16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
inline Bytes u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
inline Bytes s32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

// FramebufferUpdate header with n rectangles.
inline Bytes update_header(std::uint16_t n) { return u8(0) + u8(0) + u16(n); }
inline Bytes rect_header(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::int32_t enc) {
  return u16(x) + u16(y) + u16(w) + u16(h) + s32(enc);
}
// A Raw rectangle whose pixels are all (b, g, r, 0).
inline Bytes raw_rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint8_t b,
                      std::uint8_t g, std::uint8_t r) {
  Bytes out = rect_header(x, y, w, h, 0);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) out += Bytes{b, g, r, 0};
  return out;
}
inline Bytes zrle_rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, const Bytes& payload) {
  return rect_header(x, y, w, h, 16) + u32(static_cast<std::uint32_t>(payload.size())) + payload;
}
// An ExtendedDesktopSize rectangle: `reason` and `status` in x and y, the size, and
// `screens` screen records side by side along x, each `width` / `screens` wide.
inline Bytes extended_size(std::uint16_t reason, std::uint16_t status, std::uint16_t width, std::uint16_t height,
                           std::uint8_t screens) {
  Bytes out = rect_header(reason, status, width, height, -308) + u8(screens) + Bytes{0, 0, 0};
  const std::uint16_t each = screens == 0 ? 0 : static_cast<std::uint16_t>(width / screens);
  for (std::uint32_t i = 0; i < screens; ++i) {
    out += u32(i) + u16(static_cast<std::uint16_t>(i * each)) + u16(0) + u16(each) + u16(height) + u32(0);
  }
  return out;
}
inline Bytes cut_text_msg(const Bytes& latin1) {
  return u8(3) + Bytes{0, 0, 0} + u32(static_cast<std::uint32_t>(latin1.size())) + latin1;
}

// A zlib stream written by hand: the 2-byte header (first payload only), then the data
// as non-final stored blocks, which is what a sync flush at level 0 produces.
inline Bytes stored_zlib(const Bytes& data, bool with_header) {
  Bytes out;
  if (with_header) out = {0x78, 0x01};
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min<std::size_t>(data.size() - pos, 65535);
    out.push_back(0x00);
    out.push_back(static_cast<std::uint8_t>(n));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(~n));
    out.push_back(static_cast<std::uint8_t>(~n >> 8));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
               data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < data.size());
  return out;
}

// One deflate stream for a whole connection; each chunk ends with a sync flush.
class SyncDeflater {
 public:
  explicit SyncDeflater(int level = 6) {
    if (deflateInit(&z_, level) != Z_OK) throw std::runtime_error("deflateInit");
  }
  ~SyncDeflater() { deflateEnd(&z_); }
  SyncDeflater(const SyncDeflater&) = delete;
  SyncDeflater& operator=(const SyncDeflater&) = delete;

  Bytes chunk(const Bytes& data) {
    Bytes out(deflateBound(&z_, static_cast<uLong>(data.size())) + 64);
    z_.next_in = const_cast<Bytef*>(data.data());
    z_.avail_in = static_cast<uInt>(data.size());
    std::size_t produced = 0;
    for (;;) {
      z_.next_out = out.data() + produced;
      z_.avail_out = static_cast<uInt>(out.size() - produced);
      if (deflate(&z_, Z_SYNC_FLUSH) == Z_STREAM_ERROR) throw std::runtime_error("deflate");
      produced = out.size() - z_.avail_out;
      if (z_.avail_in == 0 && z_.avail_out != 0) break;
      out.resize(out.size() * 2);
    }
    out.resize(produced);
    return out;
  }

 private:
  z_stream z_{};
};

}  // namespace qm::rfb::testing
