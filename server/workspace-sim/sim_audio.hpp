#pragma once
// The stand-in's channel 8: audio frames as a workspace sends them (a tone, 48 kHz mono
// signed 16-bit little-endian, in 20 ms frames) and frames that a client must refuse,
// each with the text the client logs for it. Written with Boost.JSON, apart from the
// client's own reader.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qm::sim {

// A sine tone: `millis` of samples at 48 kHz, peak `amplitude`.
std::vector<std::uint8_t> tone_pcm(double freq_hz, std::uint32_t millis, std::int16_t amplitude);

// One AudioFrame payload (object form).
std::string audio_frame_json(std::uint64_t seq, std::span<const std::uint8_t> pcm, const std::string& codec = "pcm_s16le",
                             std::uint32_t sample_rate = 48000, std::uint32_t channels = 1);

// `pcm` cut into 20 ms frames (1920 bytes; the last may be shorter), numbered from `first_seq`.
std::vector<std::string> audio_frames(std::span<const std::uint8_t> pcm, std::uint64_t first_seq = 1);

struct InvalidAudioFrame {
  std::string payload;
  std::string error;  // what the client logs when it drops the frame
};

// Frames a client reads or checks and then drops: bad JSON, an unknown codec, a length
// that does not match, an unsupported format, Opus.
std::vector<InvalidAudioFrame> invalid_audio_frames();

}  // namespace qm::sim
