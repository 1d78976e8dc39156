#pragma once
// The traffic counters of a multiplexed session, apart from the link that counts them, so
// the diagnostics and the performance metrics read them without the link's headers.

#include <atomic>
#include <cstdint>

namespace qm::mux {

// The traffic counters of one session: only ever increased by atomic adds, read without
// locks. Byte counters count the payload plus the frame header.
struct MuxStats {
  std::atomic<std::uint64_t> vnc_in_bytes{0};             // channel 1 sent
  std::atomic<std::uint64_t> mux_local_to_mux_frames{0};  // channel 1 sent
  std::atomic<std::uint64_t> vnc_out_bytes{0};            // channel 1 received
  std::atomic<std::uint64_t> mux_to_local_frames{0};      // channel 1 received
  std::atomic<std::uint64_t> audio_bytes{0};              // channel 8 received
  std::atomic<std::uint64_t> audio_frames{0};
  std::atomic<std::uint64_t> audio_dropped{0};
  std::atomic<std::uint64_t> file_upload_bytes{0};  // channel 4 sent
  std::atomic<std::uint64_t> file_upload_frames{0};
  std::atomic<std::uint64_t> file_download_bytes{0};  // channel 4 received
  std::atomic<std::uint64_t> file_download_frames{0};
};

inline void add_count(std::atomic<std::uint64_t>& c, std::uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }

}  // namespace qm::mux
