#include "server/workspace-sim/sim_greeting.hpp"

#include "server/workspace-sim/sim_audio.hpp"
#include "server/workspace-sim/sim_chat.hpp"

namespace qm::sim {

void add_greeting(MuxServerOptions& options) {
  const auto recipients = default_chat_recipients();
  options.after_welcome.emplace_back(9, chat_message_from(recipients.front().display_name, kGreetingText));
  // 0.6 s of A4: 30 frames, well inside the client's 64-frame audio queue.
  for (auto& frame : audio_frames(tone_pcm(440.0, 600, 6000))) options.after_welcome.emplace_back(8, std::move(frame));
  options.answer = [recipients](std::uint8_t channel, const std::vector<std::uint8_t>& payload) {
    std::vector<std::pair<std::uint8_t, std::string>> out;
    if (channel == 9) out.emplace_back(9, chat_answer(payload, recipients));
    return out;
  };
}

}  // namespace qm::sim
