#pragma once
// Capture frames made as small as the view they are shown in: the size a frame is kept
// at, and a box filter (each output pixel the area-weighted mean of the source pixels it
// covers) that is fed the source a row at a time, so that a frame decoded row by row
// never exists at its full size.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::support {

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes() const { return std::uint64_t{width} * height * 4; }
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The size a frame of `frame` pixels is kept at for a view of `view` pixels: scaled to
// fit with its aspect kept, each side at least 1, never enlarged. A view with a side of
// 0 sets no bound.
PixelSize fitted_size(PixelSize frame, PixelSize view);

enum class ChannelOrder : std::uint8_t { Rgba, Bgra };

class BoxScaler {
 public:
  // Scales an image of `from` to `to` (no side of `to` 0 or larger than `from`'s) into
  // `out`, to.bytes() of RGBA rows top to bottom.
  BoxScaler(PixelSize from, PixelSize to, std::uint8_t* out);
  // The next source row: from.width pixels of 4 bytes in `order`. Rows past the last
  // are ignored.
  void push_row(const std::uint8_t* row, ChannelOrder order = ChannelOrder::Rgba);
  // Whether every source row has been pushed (and so every output row written).
  bool done() const { return next_row_ == from_.height; }

 private:
  void emit_row();

  PixelSize from_, to_;
  std::uint8_t* out_;
  // Source column x adds weight first_weight_[x] to output column first_column_[x] and
  // the rest of to_.width to the next one (weights in units of 1/from_.width of a column).
  std::vector<std::uint32_t> first_column_;
  std::vector<std::uint32_t> first_weight_;
  std::vector<std::uint32_t> row_sums_;       // one source row, scaled across
  std::vector<std::uint64_t> current_, next_;  // the output row being built and the one after
  std::uint32_t next_row_ = 0;
  std::uint32_t out_row_ = 0;
  double scale_ = 0;  // 1 / (from_.width * from_.height): the weights' total per output pixel
};

// A whole image at once: `src` holds from.height rows `stride` bytes apart.
void box_scale(const std::uint8_t* src, std::size_t stride, PixelSize from, ChannelOrder order, std::uint8_t* out,
               PixelSize to);

}  // namespace qm::support
