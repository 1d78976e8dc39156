// The monitor list of xrandr as any bytes: never crashes, and every layout it gives
// holds the promises the session view relies on (at least one monitor, each at least
// 1 x 1, remote slices side by side from 0).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/native/platform/monitor_layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto layout = qm::native::parse_xrandr_monitors(text);
  if (!layout) return 0;
  if (layout->monitors.empty()) std::abort();
  std::uint32_t next_x = 0;
  for (const auto& m : layout->monitors) {
    if (m.width < 1 || m.height < 1 || m.remote_y != 0 || m.remote_x != next_x) std::abort();
    next_x += m.width;
  }
  if (layout->total_width != static_cast<float>(next_x)) std::abort();
  return 0;
}
