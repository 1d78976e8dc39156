/*
 * Picks the size a frame is kept at and shrinks RGBA or BGRA rows to it as an area-weighted mean,
 * writing RGBA. The BoxScaler constructor works out the column weights once; each pushed row is
 * then summed across into row_sums_ and spread down over current_ and next_. When a source row
 * reaches the end of an output row, that row is divided out and written, and next_ takes its
 * place. Rows must come top to bottom, as position is known only from the count pushed.
 */
#include "client/core/support/frame_scale.hpp"

#include <algorithm>
#include <cmath>

namespace qm::support {

PixelSize fitted_size(PixelSize frame, PixelSize view) {
  if (view.width == 0 || view.height == 0 || frame.width == 0 || frame.height == 0) return frame;
  // The tighter side decides: 1001x777 in 500x500 gives s = 500/1001, so 777 becomes 388.
  const double s = std::min(double(view.width) / frame.width, double(view.height) / frame.height);
  if (s >= 1.0) return frame;
  auto side = [s](std::uint32_t n) {
    // A very thin frame would round to 0 on its short side, hence the floor of 1.
    return static_cast<std::uint32_t>(std::clamp<double>(std::lround(n * s), 1.0, double(n)));
  };
  return {side(frame.width), side(frame.height)};
}

// In whole numbers: source pixel i spans [i*to, (i+1)*to) and output pixel j spans
// [j*from, (j+1)*from) on a common axis, so every overlap (the weight) is exact. As
// to <= from, a source pixel overlaps one output pixel or two neighbours.
BoxScaler::BoxScaler(PixelSize from, PixelSize to, std::uint8_t* out)
    : from_(from),
      to_(to),
      out_(out),
      first_column_(from.width),
      first_weight_(from.width),
      row_sums_(std::size_t{to.width} * 4),
      current_(std::size_t{to.width} * 4),
      next_(std::size_t{to.width} * 4),
      scale_(1.0 / (double(from.width) * from.height)) {
  // For 3 columns into 2, the first weights are 2, 1, 2: the middle pixel gives 1 to column 0 and
  // the remaining 1 to column 1.
  for (std::uint32_t x = 0; x < from.width; ++x) {
    const std::uint64_t start = std::uint64_t{x} * to.width;
    const std::uint64_t column = start / from.width;
    const std::uint64_t boundary = (column + 1) * from.width;
    first_column_[x] = static_cast<std::uint32_t>(column);
    first_weight_[x] = static_cast<std::uint32_t>(std::min<std::uint64_t>(boundary - start, to.width));
  }
}

namespace {

// Adds one source row, weighted across, into `sums` (to_width * 4 values). Each sum
// stays below 255 * from_width <= 2^22.
template <ChannelOrder Order>
void scale_across(const std::uint8_t* row, std::uint32_t from_width, std::uint32_t to_width,
                  const std::uint32_t* first_column, const std::uint32_t* first_weight, std::uint32_t* sums) {
  constexpr int r = Order == ChannelOrder::Rgba ? 0 : 2;
  constexpr int b = 2 - r;
  for (std::uint32_t x = 0; x < from_width; ++x) {
    const std::uint8_t* p = row + std::size_t{x} * 4;
    std::uint32_t* s = sums + std::size_t{first_column[x]} * 4;
    const std::uint32_t w1 = first_weight[x];
    s[0] += p[r] * w1;
    s[1] += p[1] * w1;
    s[2] += p[b] * w1;
    s[3] += p[3] * w1;
    // The last source pixel ends exactly on the last boundary, so w2 is 0 there and nothing is
    // written past the end of `sums`.
    if (const std::uint32_t w2 = to_width - w1; w2 != 0) {
      s[4] += p[r] * w2;
      s[5] += p[1] * w2;
      s[6] += p[b] * w2;
      s[7] += p[3] * w2;
    }
  }
}

}  // namespace

void BoxScaler::push_row(const std::uint8_t* row, ChannelOrder order) {
  // A further row could lead emit_row to write beyond `out_`.
  if (done()) return;
  std::fill(row_sums_.begin(), row_sums_.end(), 0u);
  if (order == ChannelOrder::Rgba) {
    scale_across<ChannelOrder::Rgba>(row, from_.width, to_.width, first_column_.data(), first_weight_.data(),
                                     row_sums_.data());
  } else {
    scale_across<ChannelOrder::Bgra>(row, from_.width, to_.width, first_column_.data(), first_weight_.data(),
                                     row_sums_.data());
  }
  // Down: this row spans [y*to, (y+1)*to), output row j spans [j*from, (j+1)*from).
  const std::uint64_t start = std::uint64_t{next_row_} * to_.height;
  const std::uint64_t end = start + to_.height;
  const std::uint64_t boundary = std::uint64_t{out_row_ + 1} * from_.height;
  const std::uint64_t w1 = std::min(end, boundary) - start;
  const std::uint64_t w2 = to_.height - w1;
  // The products outgrow 32 bits on tall images, so these sums are 64-bit.
  for (std::size_t i = 0; i < row_sums_.size(); ++i) current_[i] += row_sums_[i] * w1;
  if (w2 != 0) {
    for (std::size_t i = 0; i < row_sums_.size(); ++i) next_[i] += row_sums_[i] * w2;
  }
  ++next_row_;
  // Since `to` is no taller than `from`, one source row completes at most one output row.
  if (end >= boundary) emit_row();
}

void BoxScaler::emit_row() {
  std::uint8_t* o = out_ + std::size_t{out_row_} * to_.width * 4;
  for (std::size_t i = 0; i < current_.size(); ++i) {
    // Adding 0.5 makes the truncating cast round to nearest.
    o[i] = static_cast<std::uint8_t>(std::min(255.0, double(current_[i]) * scale_ + 0.5));
  }
  // The share already spilled into next_ starts the following output row.
  current_.swap(next_);
  std::fill(next_.begin(), next_.end(), std::uint64_t{0});
  ++out_row_;
}

void box_scale(const std::uint8_t* src, std::size_t stride, PixelSize from, ChannelOrder order, std::uint8_t* out,
               PixelSize to) {
  BoxScaler scaler(from, to, out);
  for (std::uint32_t y = 0; y < from.height; ++y) scaler.push_row(src + y * stride, order);
}

}  // namespace qm::support
