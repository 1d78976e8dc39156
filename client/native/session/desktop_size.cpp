/*
 * Works out the size wanted for this call, from the monitor layout or from the panel, and holds it
 * first against the framebuffer and then against `last`. A request comes back only when both
 * comparisons leave something to ask. `last` belongs to the caller and is the only state carried
 * between calls, so it must be kept from frame to frame.
 */
#include "client/native/session/desktop_size.hpp"

#include <algorithm>
#include <cmath>


namespace qm::native {

namespace {

constexpr double kMinWidth = 640, kMaxWidth = 7680, kMinHeight = 360, kMaxHeight = 4320;
constexpr std::int64_t kCloseness = 8;

bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

// Clamped into 1..65535, rounded to the nearest whole pixel.
std::uint16_t layout_extent(float v) {
  const double r = std::round(static_cast<double>(v));
  // The negated test also catches NaN, which must not reach the cast.
  if (!(r >= 1.0)) return 1;
  return static_cast<std::uint16_t>(std::min(r, 65535.0));
}

// A panel extent in physical pixels: at least `lo`; above `hi` it is `hi`, below it
// whole and even.
std::uint16_t panel_extent(double pixels, double lo, double hi) {
  double v = std::max(std::round(pixels), lo);
  if (v > hi) return static_cast<std::uint16_t>(hi);
  const auto whole = static_cast<std::uint32_t>(std::min(v, 65535.0));
  // 1001.4 rounds to 1001 and becomes 1000. Both lower limits are even, so clearing the low bit
  // cannot go below them.
  return static_cast<std::uint16_t>(whole & ~1u);
}

bool close_to(std::uint32_t fb, std::uint16_t wanted) {
  // Signed 64-bit values let the difference go negative without wrapping: 1912 against 1920 is
  // close, 1911 is not.
  return std::llabs(static_cast<std::int64_t>(fb) - static_cast<std::int64_t>(wanted)) <= kCloseness;
}

}  // namespace

std::optional<DesktopSizeRequest> desktop_size_step(std::optional<SizeRequest>& last, const DesktopSizeInputs& in) {
  if (!in.server_takes_sizes) return std::nullopt;
  DesktopSizeRequest want;
  const bool monitors = in.screen_mode == ScreenMode::AllScreens && in.layout != nullptr;
  if (monitors) {
    want.width = layout_extent(in.layout->total_width);
    want.height = layout_extent(in.layout->max_height);
    std::uint32_t id = 0;
    for (const LayoutMonitor& m : in.layout->monitors) {
      want.screens.push_back({id++, m.remote_x, m.remote_y, m.width, m.height, 0});
    }
  } else {
    if (!finite_positive(in.available.x) || !finite_positive(in.available.y) || !finite_positive(in.pixels_per_point)) {
      // `last` stays as it was, so the next usable frame still decides.
      return std::nullopt;
    }
    want.width = panel_extent(static_cast<double>(in.available.x) * in.pixels_per_point, kMinWidth, kMaxWidth);
    want.height = panel_extent(static_cast<double>(in.available.y) * in.pixels_per_point, kMinHeight, kMaxHeight);
  }

  const bool close = close_to(in.fb_width, want.width) && close_to(in.fb_height, want.height);
  const SizeRequest wanted{want.width, want.height};
  // With monitors the first decision always sends, so the workspace learns the screens.
  if (close && (!monitors || last.has_value())) {
    last = wanted;
    return std::nullopt;
  }
  // The same size is not asked for twice in a row, even if the framebuffer still has another one.
  if (last && *last == wanted) return std::nullopt;
  last = wanted;
  return want;
}

}  // namespace qm::native
