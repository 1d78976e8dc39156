// Fuzzes capture-frame decoding: the first byte picks the codec (and, in its high bits,
// the side of a square view to fit into, 0 for none), the next four the declared size,
// the rest are the frame bytes (PNG and JPEG headers included). Any input gives pixels
// whose length matches their kept size, no larger than the image or the view, or an
// error text.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/core/support/capture_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  static constexpr const char* kCodecs[] = {"png", "jpeg", "JPG", "rgba", "raw-bgra", "h264"};
  const char* codec = kCodecs[data[0] % 6];
  const std::uint32_t view = static_cast<std::uint32_t>(data[0] >> 3) * 3;
  const std::uint32_t w = 1u + (std::uint32_t{data[1]} | std::uint32_t{data[2]} << 8);
  const std::uint32_t h = 1u + (std::uint32_t{data[3]} | std::uint32_t{data[4]} << 8);
  // A lower side limit keeps each run's allocations small; the checks are the same.
  auto r = qm::support::decode_capture_frame_fitted({}, codec, w, h, std::span<const std::uint8_t>(data + 5, size - 5),
                                                    {view, view}, 2048);
  if (!r.ok()) return 0;
  if (r->rgba.size() != r->pixel_width * r->pixel_height * 4) std::abort();
  if (r->pixel_width > r->width || r->pixel_height > r->height || r->pixel_width == 0 || r->pixel_height == 0) std::abort();
  if (view != 0 && (r->pixel_width > view || r->pixel_height > view)) std::abort();
  return 0;
}
