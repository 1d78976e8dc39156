/*
 * Generates a sine tone as PCM bytes, cuts PCM into numbered JSON frames, and builds a set of bad
 * frames paired with the error text expected for each. Both the good and the bad frames go through
 * audio_frame_json, so apart from the plain non-JSON text a bad frame differs from a good one only
 * in what its entry changes.
 */
#include "server/workspace-sim/sim_audio.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>

namespace qm::sim {

namespace bjson = boost::json;

std::vector<std::uint8_t> tone_pcm(double freq_hz, std::uint32_t millis, std::int16_t amplitude) {
  // 48 kHz is 48 samples per millisecond, so 20 ms gives 960 samples and, at two bytes each, 1920
  // bytes.
  const std::size_t samples = static_cast<std::size_t>(millis) * 48;
  std::vector<std::uint8_t> pcm;
  pcm.reserve(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    const double v = amplitude * std::sin(2.0 * M_PI * freq_hz * static_cast<double>(i) / 48000.0);
    // Going through the signed type first keeps the two's complement bits of negative samples: -2
    // becomes 0xFFFE, stored as FE then FF, low byte first.
    const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v)));
    pcm.push_back(static_cast<std::uint8_t>(s & 0xFF));
    pcm.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  return pcm;
}

std::string audio_frame_json(std::uint64_t seq, std::span<const std::uint8_t> pcm, const std::string& codec,
                             std::uint32_t sample_rate, std::uint32_t channels) {
  bjson::array payload;
  payload.reserve(pcm.size());
  for (std::uint8_t b : pcm) payload.emplace_back(b);
  bjson::object f;
  f["seq"] = seq;
  f["codec"] = codec;
  f["sample_rate"] = sample_rate;
  f["channels"] = channels;
  // Two bytes make one sample, so 1920 mono bytes give 960. The max keeps a channel count of 0
  // from dividing by zero.
  f["samples_per_channel"] = pcm.size() / 2 / std::max<std::uint32_t>(channels, 1);
  f["payload_len"] = pcm.size();
  f["payload"] = std::move(payload);
  return bjson::serialize(f);
}

std::vector<std::string> audio_frames(std::span<const std::uint8_t> pcm, std::uint64_t first_seq) {
  constexpr std::size_t kFrameBytes = 1920;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < pcm.size(); at += kFrameBytes) {
    // The min shortens the last frame: 2000 bytes become frames of 1920 and 80. Empty input yields
    // no frames.
    out.push_back(audio_frame_json(first_seq++, pcm.subspan(at, std::min(kFrameBytes, pcm.size() - at))));
  }
  return out;
}

std::vector<InvalidAudioFrame> invalid_audio_frames() {
  const std::vector<std::uint8_t> two = {1, 2};
  std::string mismatch = audio_frame_json(1, two);
  // This text must match the serialised form exactly, with no space after the colon. If it were
  // not found, replace would get npos as its position and throw.
  const std::string declared = R"("payload_len":2)";
  mismatch.replace(mismatch.find(declared), declared.size(), R"("payload_len":4)");
  return {
      {"not json", "expected ident at line 1 column 2"},
      {audio_frame_json(2, two, "aac"), "unknown variant `aac`, expected `opus` or `pcm_s16le`"},
      {mismatch, "audio frame payload_len 4 does not match actual 2"},
      {audio_frame_json(3, two, "pcm_s16le", 44100, 2), "unsupported audio format: 44100 Hz, 2 channel(s)"},
      {audio_frame_json(4, two, "opus"), "unsupported audio codec opus"},
      {audio_frame_json(5, {}), "audio frame payload is empty"},
  };
}

}  // namespace qm::sim
