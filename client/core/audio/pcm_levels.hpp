#pragma once
// The playback loop's level counters: what it reports every 100 accepted frames so a log
// shows whether sound is arriving and how loud it is, without any sample reaching it.

#include <cstdint>
#include <optional>
#include <span>

namespace qm::audio {

// The largest absolute sample of 16-bit little-endian PCM, with -32768 counted as 32767.
// A one-byte payload has peak 0; an odd last byte is ignored.
std::int16_t frame_peak(std::span<const std::uint8_t> pcm);

struct PcmLevels {
  std::uint64_t frames = 0;          // accepted frames since the loop started (saturating)
  std::uint64_t bytes = 0;           // their declared payload lengths (saturating)
  std::int16_t peak = 0;             // highest frame peak since the last report
  std::uint64_t nonzero_frames = 0;  // frames since the last report whose peak is above 0

  // What one report holds.
  struct Report {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    std::int16_t peak = 0;
    std::uint64_t nonzero_frames = 0;
    friend bool operator==(const Report&, const Report&) = default;
  };

  // Counts one accepted frame. Every 100th frame gives the report and starts the peak and
  // the non-zero count again, whether or not the report is written anywhere.
  std::optional<Report> add_frame(std::uint64_t payload_len, std::span<const std::uint8_t> pcm);
};

inline constexpr std::uint64_t kLevelReportEvery = 100;

}  // namespace qm::audio
