#pragma once
// The ZRLE decoder (RFB encoding 16). ZRLE keeps one zlib stream for the whole
// connection, so one decoder lives per remote-desktop session and its inflater is
// never reset. Inflating uses ISA-L's igzip in zlib mode; the server sync-flushes the
// stream after every rectangle, so each payload inflates to exactly that rectangle's
// tiles.
//
// With the client's pixel format every compressed pixel is three bytes (blue, green,
// red); decoded pixels are the framebuffer's four bytes: blue, green, red, 255.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "client/core/base/result.hpp"
#include "client/core/rfb/framebuffer.hpp"
#include "client/core/rfb/rfb.hpp"

namespace qm::rfb {

// Free space kept in the inflate buffer before each inflater call: one raw tile of
// 64 x 64 pixels at 3 bytes each, plus slack.
inline constexpr std::size_t kZrleInflateSlack = 12352;
inline constexpr std::size_t kInitialInflateBytes = 65536;
inline constexpr std::size_t kKeptInflateBytes = 1u << 20;
// Rectangles in a row that needed no more than kKeptInflateBytes before a larger buffer
// is given back.
inline constexpr unsigned kSmallRectsBeforeRelease = 64;

// The most bytes a w x h rectangle's tiles can legitimately take after inflating.
// Per tile of n pixels: the subencoding byte, then the larger of plain RLE with runs
// of one (4 bytes a pixel) and palette RLE with a full palette (381 bytes, then at most
// 2 bytes a pixel).
std::uint64_t zrle_max_inflated(std::uint16_t width, std::uint16_t height);

class ZrleDecoder {
 public:
  ZrleDecoder();
  ~ZrleDecoder();
  ZrleDecoder(ZrleDecoder&&) noexcept;
  ZrleDecoder& operator=(ZrleDecoder&&) noexcept;
  ZrleDecoder(const ZrleDecoder&) = delete;
  ZrleDecoder& operator=(const ZrleDecoder&) = delete;

  // Decodes one rectangle into `out`, reusing its pixel storage. On failure `out`
  // holds garbage and the decoder cannot go on: the zlib stream cannot be
  // resynchronised.
  std::optional<RfbSessionError> decode(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height,
                                        std::span<const std::uint8_t> payload, DecodedRect& out);

  // The two halves of decode(), for a caller that draws into memory of its own (the
  // framebuffer): inflate() reads the payload and writes no pixel; draw_tiles() then
  // writes the rectangle's tiles at `out`, rows `stride` bytes apart. With
  // `whole_tiles_only`, a tile that fails part-way leaves its pixels untouched, so `out`
  // holds only whole, correctly decoded tiles after an error.
  std::optional<RfbSessionError> inflate(std::uint16_t width, std::uint16_t height,
                                         std::span<const std::uint8_t> payload);
  std::optional<RfbSessionError> draw_tiles(std::uint16_t width, std::uint16_t height, std::uint8_t* out,
                                            std::size_t stride, bool whole_tiles_only);

  // Bytes inflated but not yet consumed by tiles (normally 0 between rectangles).
  std::size_t pending_inflated() const { return tail_ - head_; }
  // Bytes held for inflating: back to 64 KiB once 64 rectangles in a row needed at most
  // 1 MiB, so one huge rectangle does not pin its size for the rest of the session while
  // a run of large ones reuses one buffer.
  std::size_t inflate_capacity() const { return inflated_.capacity(); }

 private:
  std::optional<RfbSessionError> inflate_payload(std::span<const std::uint8_t> payload, std::uint64_t limit,
                                                 std::uint16_t width, std::uint16_t height);

  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
  PixelBytes inflated_;
  std::size_t head_ = 0;  // first unconsumed byte
  std::size_t tail_ = 0;  // end of inflated data
  unsigned small_rects_ = 0;
};

Result<DecodedRect, RfbSessionError> decode_zrle_rect(ZrleDecoder& decoder, std::uint16_t x, std::uint16_t y,
                                                      std::uint16_t width, std::uint16_t height,
                                                      std::span<const std::uint8_t> payload);

}  // namespace qm::rfb
