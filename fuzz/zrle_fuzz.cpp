// Feeds the ZRLE decoder rectangles of server-chosen sizes through one inflater. The
// first byte chooses whether the rest is a compressed payload as sent, or tile bytes
// that this target wraps into stored zlib blocks so the tile decoder sees them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/core/rfb/zrle.hpp"

namespace {

std::vector<std::uint8_t> stored(const std::uint8_t* data, std::size_t n, bool header) {
  std::vector<std::uint8_t> out;
  if (header) out = {0x78, 0x01};
  std::size_t pos = 0;
  do {
    const std::size_t len = n - pos < 65535 ? n - pos : 65535;
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(len));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(~len));
    out.push_back(static_cast<std::uint8_t>(~len >> 8));
    out.insert(out.end(), data + pos, data + pos + len);
    pos += len;
  } while (pos < n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool wrap = (data[0] & 1) != 0;
  data++;
  size--;
  qm::rfb::ZrleDecoder decoder;
  bool first = true;
  // Each rectangle: width, height (one byte each, up to 255), a 16-bit length, then
  // that many bytes.
  while (size >= 4) {
    const std::uint16_t w = data[0], h = data[1];
    std::size_t len = static_cast<std::size_t>(data[2]) << 8 | data[3];
    data += 4;
    size -= 4;
    if (len > size) len = size;
    qm::rfb::DecodedRect out;
    const auto payload = wrap ? stored(data, len, first) : std::vector<std::uint8_t>(data, data + len);
    first = false;
    auto err = decoder.decode(0, 0, w, h, payload, out);
    if (err) break;  // the stream cannot go on after an error
    if (out.pixels.size() != std::size_t{w} * h * 4) __builtin_trap();
    data += len;
    size -= len;
  }
  return 0;
}
