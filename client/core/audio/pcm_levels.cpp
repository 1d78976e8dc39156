/*
 * Measures how loud each frame is and adds it to running totals. Frames and bytes count on across
 * reports, while the peak and the non-zero count start again after each one.
 */
#include "client/core/audio/pcm_levels.hpp"

#include <algorithm>
#include <limits>

namespace qm::audio {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with max - b because a + b could already have wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::int16_t frame_peak(std::span<const std::uint8_t> pcm) {
  int peak = 0;
  const std::size_t n = pcm.size() & ~std::size_t{1};
  for (std::size_t i = 0; i < n; i += 2) {
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[i] | (pcm[i + 1] << 8)));
    // Negated as an int, because 32768 does not fit in 16 bits; the clamp at the end brings it to
    // 32767.
    const int a = s < 0 ? -static_cast<int>(s) : s;
    peak = std::max(peak, a);
  }
  return static_cast<std::int16_t>(std::min(peak, 32767));
}

std::optional<PcmLevels::Report> PcmLevels::add_frame(std::uint64_t payload_len, std::span<const std::uint8_t> pcm) {
  frames = saturating_add(frames, 1);
  bytes = saturating_add(bytes, payload_len);
  const std::int16_t p = frame_peak(pcm);
  if (p > 0) nonzero_frames = saturating_add(nonzero_frames, 1);
  peak = std::max(peak, p);
  if (frames % kLevelReportEvery != 0) return std::nullopt;
  Report r{frames, bytes, peak, nonzero_frames};
  peak = 0;
  nonzero_frames = 0;
  return r;
}

}  // namespace qm::audio
