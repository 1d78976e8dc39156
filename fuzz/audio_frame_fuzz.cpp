// Fuzzes the channel-8 audio frame reader and its checks: any bytes give a frame or an
// error text, never a crash; where the direct scan reads a frame, the general reader reads
// the same frame; an accepted frame is 48 kHz mono PCM whose declared length matches.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "client/core/audio/audio_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto direct = qm::audio::detail::read_audio_frame_direct(text)) {
    auto general = qm::audio::detail::read_audio_frame_general(text);
    if (!general.ok() || !(*general == *direct)) std::abort();
  }
  auto accepted = qm::audio::accept_audio_frame(bytes);
  if (accepted.ok()) {
    const auto& f = accepted.value();
    if (f.payload.empty() || f.payload.size() != f.payload_len || f.sample_rate != 48000 || f.channels != 1 ||
        f.codec != qm::audio::AudioCodec::PcmS16le) {
      std::abort();
    }
  } else if (accepted.error().empty()) {
    std::abort();
  }
  return 0;
}
