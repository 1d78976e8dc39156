#pragma once
// The session's audio playback: one loop per session on a blocking-pool thread takes the
// channel-8 payloads from the audio queue, reads and checks each as an AudioFrame, and
// writes the accepted PCM to an external player's standard input (paplay, else aplay).
// What it cannot play it drops; it never ends the session or tells the user anything.
// Everything it reports goes to the log under "quillmarsh::audio_playback".
//
//   spawn_audio_playback(runtime, std::move(audio_rx));   // the handle may be dropped
//
// The loop ends when the queue is closed and drained (the session link's frame reader
// has ended); a running player is terminated and reaped first.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/core/base/result.hpp"
#include "client/core/runtime/channel_ends.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/native/platform/audio_player.hpp"

namespace qm::native::audio {

using AudioPayload = std::vector<std::uint8_t>;

inline constexpr std::string_view kAudioTarget = "quillmarsh::audio_playback";

// paplay, else aplay (logging the fall-back); the error text of the last attempt when
// neither starts.
Result<std::unique_ptr<platform::AudioPlayer>, std::string> start_audio_player(platform::AudioPlayerLauncher& launcher);

// Stops the player, if any, and leaves `player` empty.
void stop_child_process(std::unique_ptr<platform::AudioPlayer>& player);

// The loop itself; blocks its thread until the queue is closed and drained.
void audio_playback_loop(rt::Receiver<AudioPayload> queue, platform::AudioPlayerLauncher& launcher);

// Hands the loop to the runtime's blocking pool with the system's players.
rt::JoinHandle<void> spawn_audio_playback(const rt::RuntimeHandle& runtime, rt::Receiver<AudioPayload> queue);
// The same with another launcher (tests).
rt::JoinHandle<void> spawn_audio_playback(const rt::RuntimeHandle& runtime, rt::Receiver<AudioPayload> queue,
                                          std::shared_ptr<platform::AudioPlayerLauncher> launcher);

}  // namespace qm::native::audio
