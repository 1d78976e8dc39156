/*
 * Gives a multiplex listener one more channel service. When a connection is welcomed, it returns a
 * chat greeting on channel 9 followed by the tone's frames on channel 8; after that, each frame
 * arriving on channel 9 gets a chat answer, and other channels get nothing.
 */
#include "server/workspace-sim/sim_greeting.hpp"

#include <memory>

#include "server/workspace-sim/sim_audio.hpp"
#include "server/workspace-sim/sim_chat.hpp"

namespace qm::sim {

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

class SimGreeting : public ChannelService {
 public:
  OutFrames on_welcome(std::uint64_t /*connection*/) override {
    OutFrames out;
    out.emplace_back(9, bytes_of(chat_message_from(recipients_.front().display_name, kGreetingText)));
    // 0.6 s of A4: 30 frames, well inside the client's 64-frame audio queue.
    for (const auto& frame : audio_frames(tone_pcm(440.0, 600, 6000))) out.emplace_back(8, bytes_of(frame));
    return out;
  }

  OutFrames on_frame(const MuxFrameRecord& frame) override {
    OutFrames out;
    if (frame.channel == 9) out.emplace_back(9, bytes_of(chat_answer(frame.payload, recipients_)));
    return out;
  }

 private:
  // Greeting and answers share this list; it must not be empty, because on_welcome() takes its
  // front().
  const std::vector<ChatRecipient> recipients_ = default_chat_recipients();
};

}  // namespace

void add_greeting(MuxServerOptions& options) { options.channel_services.push_back(std::make_shared<SimGreeting>()); }

}  // namespace qm::sim
