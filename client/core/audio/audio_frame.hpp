#pragma once
// The channel-8 payload: one JSON `AudioFrame`, sent by the workspace only. A payload is
// played when it passes three steps in this order:
//
//   auto frame = read_audio_frame(bytes);      // JSON, object or array form
//   check_audio_frame(*frame);                 // structural checks, AudioFrameError
//   check_playable(*frame);                    // 16-bit LE PCM, 48000 Hz, one channel
//
// Each failure has a text the playback loop logs before it drops the frame.
//
// A 20 ms frame carries about two thousand numbers, so reading the payload array through
// the general value tree would cost a node per byte. read_audio_frame therefore first
// tries a direct scan of the shapes workspaces send; anything it is not certain about
// (escapes, a codec written as a map, a number with a fraction, a fault of any kind) goes
// to the general table-driven reader, which gives the result and every error text. The
// two agree on every input they both accept; the fuzz target checks that.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/json/json_error.hpp"
#include "client/core/json/json_record.hpp"
#include "client/core/base/result.hpp"

namespace qm::audio {

enum class AudioCodec : std::uint8_t { Opus, PcmS16le };

struct AudioFrame {
  std::uint64_t seq = 0;  // required, never used
  AudioCodec codec = AudioCodec::Opus;
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  std::uint32_t samples_per_channel = 0;  // required, never used
  std::uint64_t payload_len = 0;          // as declared by the sender
  std::vector<std::uint8_t> payload;
  friend bool operator==(const AudioFrame&, const AudioFrame&) = default;
};

constexpr auto json_enum(json::For<AudioCodec>) { return json::enumeration<AudioCodec>("opus", "pcm_s16le"); }

constexpr auto json_record(json::For<AudioFrame>) {
  using F = AudioFrame;
  return json::record<F>("AudioFrame", json::field<&F::seq>("seq"), json::field<&F::codec>("codec"),
                         json::field<&F::sample_rate>("sample_rate"), json::field<&F::channels>("channels"),
                         json::field<&F::samples_per_channel>("samples_per_channel"),
                         json::field<&F::payload_len>("payload_len"), json::field<&F::payload>("payload"));
}

// The codec's JSON name ("opus", "pcm_s16le").
std::string_view codec_name(AudioCodec codec);

// The largest payload a frame may carry: 16 MiB.
inline constexpr std::size_t kMaxAudioPayload = 16777216;

// The accepted playback format.
inline constexpr std::uint32_t kPlaybackRate = 48000;
inline constexpr std::uint8_t kPlaybackChannels = 1;

enum class AudioFrameErrorKind : std::uint8_t { PayloadEmpty, PayloadTooLarge, SampleRateZero, ChannelsZero, LengthMismatch };

struct AudioFrameError {
  AudioFrameErrorKind kind = AudioFrameErrorKind::PayloadEmpty;
  std::uint64_t declared = 0;  // length mismatch: payload_len
  std::size_t actual = 0;      // too large, length mismatch: the payload's length
  std::string text() const;
  friend bool operator==(const AudioFrameError&, const AudioFrameError&) = default;
};

// Reads one payload (UTF-8 JSON). The error's text() is the JSON reader's message, with
// " at line L column C" when the position is known.
Result<AudioFrame, json::Error> read_audio_frame(std::span<const std::uint8_t> payload);

// The structural checks, in order: empty, too large, sample rate zero, channels zero,
// declared length differs from the payload's.
Result<void, AudioFrameError> check_audio_frame(const AudioFrame& frame);

// Only after check_audio_frame passed: the refusal text for anything but 48 kHz mono
// 16-bit little-endian PCM.
Result<void, std::string> check_playable(const AudioFrame& frame);

// All three steps: the accepted frame, or the text of the first failure.
Result<AudioFrame, std::string> accept_audio_frame(std::span<const std::uint8_t> payload);

namespace detail {

// The direct scan alone: a frame, or nothing when the general reader must decide.
std::optional<AudioFrame> read_audio_frame_direct(std::string_view text);
// The general reader alone.
Result<AudioFrame, json::Error> read_audio_frame_general(std::string_view text);

}  // namespace detail

}  // namespace qm::audio
