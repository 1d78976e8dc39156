#include "client/native/audio/audio_playback.hpp"

#include "client/core/audio/audio_frame.hpp"
#include "client/core/audio/pcm_levels.hpp"
#include "client/core/base/env.hpp"
#include "client/core/base/log.hpp"
#include "client/native/platform/audio_player_linux.hpp"

namespace qm::native::audio {

namespace {

// Error texts are logged as they read, without quotes; control characters a peer may have
// put into them (an unknown codec name, say) are escaped so that a log line stays one line.
log::Display error_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u{";
      if (c >= 0x10) out += hex[c >> 4];
      out += hex[c & 0xF];
      out += '}';
    } else {
      out += static_cast<char>(c);
    }
  }
  return log::display(std::move(out));
}

// The workspace decides how many frames come and what they hold.
log::RateLimited frame_dropped(log::Level::Debug, kAudioTarget, "dropping audio frame");
log::RateLimited pcm_levels(log::Level::Info, kAudioTarget, "audio playback pcm levels");

}  // namespace

Result<std::unique_ptr<platform::AudioPlayer>, std::string> start_audio_player(platform::AudioPlayerLauncher& launcher) {
  auto paplay = launcher.start(platform::kPaplayCommand);
  if (paplay.ok()) return std::move(paplay.value());
  log::warn(kAudioTarget, "paplay unavailable; trying aplay fallback", {{"error", error_text(paplay.error())}});
  auto aplay = launcher.start(platform::kAplayCommand);
  if (aplay.ok()) return std::move(aplay.value());
  return Err{std::move(aplay.error())};
}

void stop_child_process(std::unique_ptr<platform::AudioPlayer>& player) {
  if (!player) return;
  player->stop();
  player.reset();
}

void audio_playback_loop(rt::Receiver<AudioPayload> queue, platform::AudioPlayerLauncher& launcher) {
  if (kill_switch_on("QUILLMARSH_AUDIO_DISABLE")) {
    log::info(kAudioTarget, "audio playback disabled by QUILLMARSH_AUDIO_DISABLE");
    while (queue.blocking_recv()) {
    }
    return;
  }

  std::unique_ptr<platform::AudioPlayer> player;
  if (auto started = start_audio_player(launcher); started.ok()) {
    player = std::move(started.value());
  } else {
    log::warn(kAudioTarget, "audio playback unavailable; dropping channel-8 frames", {{"error", error_text(started.error())}});
  }

  qm::audio::PcmLevels levels;
  while (auto payload = queue.blocking_recv()) {
    auto frame = qm::audio::accept_audio_frame(*payload);
    if (!frame.ok()) {
      frame_dropped({{"error", error_text(frame.error())}});
      continue;
    }
    const std::vector<std::uint8_t>& pcm = frame->payload;
    if (auto report = levels.add_frame(frame->payload_len, pcm)) {
      pcm_levels({{"frames", report->frames},
                  {"bytes", report->bytes},
                  {"peak", static_cast<int>(report->peak)},
                  {"nonzero_frames", report->nonzero_frames}});
    }
    if (player) {
      // A player that stops reading holds the loop only until the session ends.
      if (auto w = player->write_all(pcm, [&queue] { return queue.is_closed(); }); !w.ok()) {
        log::warn(kAudioTarget, "audio playback helper failed; disabling audio playback", {{"error", error_text(w.error())}});
        stop_child_process(player);
      }
    }
  }
  stop_child_process(player);
}

rt::JoinHandle<void> spawn_audio_playback(const rt::RuntimeHandle& runtime, rt::Receiver<AudioPayload> queue) {
  return spawn_audio_playback(runtime, std::move(queue), std::make_shared<platform::LinuxAudioPlayerLauncher>());
}

rt::JoinHandle<void> spawn_audio_playback(const rt::RuntimeHandle& runtime, rt::Receiver<AudioPayload> queue,
                                          std::shared_ptr<platform::AudioPlayerLauncher> launcher) {
  // A thread of its own for the session's life: never a slot of the shared pool, where
  // it could wait behind (or be starved by) jobs that hang.
  return rt::spawn_thread(
      runtime,
      [rx = std::move(queue), launcher = std::move(launcher)]() mutable { audio_playback_loop(std::move(rx), *launcher); },
      "audio_playback_loop");
}

}  // namespace qm::native::audio
