// Audio and chat of a live session through the real link on loopback: the stand-in's
// multiplex listener sends channel-8 frames and channel-9 messages, the session start-up
// runs the client's own playback loop and chat receiver, and a stand-in player program
// first on PATH records what it is given.
//
// The remote desktop is a stand-in viewer (it reads its end of the RFB pipe until the
// end), so no RFB server is needed.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/core/base/log.hpp"
#include "client/native/chat/chat_send.hpp"
#include "client/native/app/connected_session.hpp"
#include "client/native/app/session_startup.hpp"
#include "client/core/testing/held_threads.hpp"
#include "client/native/testing/temp_dir.hpp"
#include "server/workspace-sim/tests/support/sim_coroutines.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_audio.hpp"
#include "server/workspace-sim/sim_chat.hpp"
#include "server/workspace-sim/sim_greeting.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using simtest::eventually;

// The capture keeps every line of the process; each test counts from its own start.
std::size_t log_mark = 0;
std::size_t count_lines(std::string_view needle) { return simtest::count_logged(needle, log_mark); }


// The stand-in with audio and chat granted, a PATH holding only the stand-in players the
// test writes, and the client's own consumers for audio and chat.
class SessionAudioChat : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "bin");
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Only the stand-in players are found, whatever players the machine has.
    ::setenv("PATH", (dir / "bin").string().c_str(), 1);
    ::unsetenv("QUILLMARSH_AUDIO_DISABLE");
    log::set_filter(*log::Filter::parse("debug"));
    log::capture_to_memory(true);
    log_mark = log::captured_lines().size();
  }
  void TearDown() override {
    runtime.reset();  // ends the link; the loop stops its player
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("QUILLMARSH_AUDIO_DISABLE");
    log::capture_to_memory(false);
  }

  // A player program that records its standard input into `dir/<name>.pcm`, after
  // waiting for `gate` to exist when one is named.
  void player(const std::string& name, const std::string& gate = "") {
    const fs::path p = dir / "bin" / name;
    std::string body = "#!/bin/sh\necho $$ > \"" + (dir / (name + ".pid")).string() + "\"\n";
    if (!gate.empty()) body += "while [ ! -e \"" + (dir / gate).string() + "\" ]; do /bin/sleep 0.05; done\n";
    body += "exec /bin/cat > \"" + (dir / (name + ".pcm")).string() + "\"\n";
    std::ofstream(p) << body;
    fs::permissions(p, fs::perms::owner_all);
  }

  void start(sim::MuxServerOptions options = {}) {
    options.welcome = sim::welcome_json({"audio", "chat"});
    auto session = simtest::start_sim_session(std::move(options));
    sim_ = std::move(session.sim);
    mux = session.mux;
    const broker::SessionResponseBody answer = session.answer;
    links = make_session_links("http://127.0.0.1", "bearer", answer);
    native::SessionConsumers c = native::default_session_consumers();
    c.run_rfb_session = simtest::stand_in_viewer;
    c.start_refresh_nudges = [](auto&&...) {};
    c.start_cap_refresh = [](auto&&...) {};
    c.persisted_downloads_dir = [] { return std::optional<std::string>(); };
    native::SessionStart s{runtime->handle(), answer, std::nullopt, std::nullopt, ui, links, false};
    auto r = rt::spawn(runtime->handle(), native::start_session(std::move(s), std::move(c))).blocking_join();
    ASSERT_TRUE(r.finished() && r.value && !*r.value);
  }

  std::string recorded(const std::string& name) { return native::test::read_file(dir / (name + ".pcm")); }

  std::shared_ptr<mux::MuxStats> stats() {
    std::lock_guard<std::mutex> lock(ui->mutex);
    auto* s = std::get_if<native::ConnectedSession>(&ui->value);
    return s ? s->mux_stats : nullptr;
  }

  native::test::TempDir tmp;
  fs::path dir = tmp.path();
  std::string old_path;
  std::unique_ptr<sim::WorkspaceSim> sim_;
  sim::MuxServer* mux = nullptr;
  std::shared_ptr<SessionLinks> links;
  native::UiStateHandle ui = native::make_ui_state(native::UiState(native::ConnectRequest{"http://127.0.0.1", "demo"}));
  std::optional<rt::Runtime> runtime{std::in_place};
};

TEST_F(SessionAudioChat, ValidFramesArePlayedInOrderAndInvalidOnesDroppedWithTheirTexts) {
  player("paplay");
  start();
  const auto pcm = sim::tone_pcm(440.0, 200, 8000);
  const auto frames = sim::audio_frames(pcm);
  const auto invalid = sim::invalid_audio_frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(mux->send_frame(8, frames[i]));
    if (i < invalid.size()) ASSERT_TRUE(mux->send_frame(8, invalid[i].payload));
  }
  ASSERT_TRUE(eventually([&] { return recorded("paplay").size() >= pcm.size(); }));
  EXPECT_EQ(recorded("paplay"), std::string(pcm.begin(), pcm.end()));
  for (const auto& bad : invalid) {
    EXPECT_TRUE(eventually([&] { return count_lines("dropping audio frame error=" + bad.error) == 1; })) << bad.error;
  }
}

// Every thread of the shared blocking pool held by jobs that hang (as downloads into a
// dead folder hold them): a session to a multiplex given by host name is still dialled
// and welcomed, and its audio still plays.
TEST_F(SessionAudioChat, AHostNameIsDialledAndAudioPlaysWhileTheSharedPoolIsHeld) {
  player("paplay");
  qm::testing::HeldThreads pool;  // released before TearDown shuts the runtime down
  pool.hold_shared_pool(runtime->handle());
  sim::MuxServerOptions options;
  options.advertised_host = "localhost";
  const auto began = std::chrono::steady_clock::now();
  start(options);
  std::printf("session by host name welcomed with the shared pool held: %.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  EXPECT_EQ(mux->address().rfind("localhost:", 0), 0u);
  const auto pcm = sim::tone_pcm(440.0, 100, 8000);
  const auto audio_began = std::chrono::steady_clock::now();
  for (const auto& f : sim::audio_frames(pcm)) ASSERT_TRUE(mux->send_frame(8, f));
  ASSERT_TRUE(eventually([&] { return recorded("paplay").size() >= pcm.size(); }));
  std::printf("audio played with the shared pool held: %.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - audio_began).count());
  EXPECT_EQ(recorded("paplay"), std::string(pcm.begin(), pcm.end()));
}

TEST_F(SessionAudioChat, APlayerThatDiesIsReportedOnceAndTheSessionGoesOn) {
  player("paplay");
  start();
  const auto frames = sim::audio_frames(sim::tone_pcm(440.0, 40, 8000));
  ASSERT_TRUE(mux->send_frame(8, frames[0]));
  ASSERT_TRUE(eventually([&] { return recorded("paplay").size() == 1920; }));
  const pid_t pid = std::stoi(native::test::read_file(dir / "paplay.pid"));
  ::kill(pid, SIGKILL);
  // Dead (a zombie until the loop reaps it), so the pipe has no reader any more.
  ASSERT_TRUE(eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string a, b, state;
    stat >> a >> b >> state;
    return state == "Z" || state.empty();
  }));
  const std::size_t pongs = mux->pongs_sent();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(mux->send_frame(8, frames[1]));
  ASSERT_TRUE(eventually([] { return count_lines("audio playback helper failed; disabling audio playback") == 1; }))
      << [] {
           std::string all;
           const auto lines = log::captured_lines();
           for (std::size_t i = 0; i < lines.size(); ++i) {
             if (lines[i].find("audio") != std::string::npos) all += lines[i] + "\n";
           }
           return all;
         }();
  // Pings still flow and chat still arrives: the session is alive.
  EXPECT_TRUE(eventually([&] { return mux->pongs_sent() > pongs + 1; }));
  EXPECT_EQ(count_lines("audio playback helper failed; disabling audio playback"), 1u);
  EXPECT_EQ(count_lines("paplay unavailable"), 0u);  // never started again
}

TEST_F(SessionAudioChat, AplayWhenPaplayIsMissing) {
  player("aplay");
  start();
  const auto frames = sim::audio_frames(sim::tone_pcm(220.0, 20, 4000));
  ASSERT_TRUE(mux->send_frame(8, frames[0]));
  ASSERT_TRUE(eventually([&] { return recorded("aplay").size() == 1920; })) << [] {
    std::string all;
    for (auto& l : log::captured_lines()) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(count_lines("paplay unavailable; trying aplay fallback error=No such file or directory (os error 2)"), 1u);
}

TEST_F(SessionAudioChat, KillSwitchStartsNoPlayer) {
  player("paplay");
  ::setenv("QUILLMARSH_AUDIO_DISABLE", " true ", 1);
  start();
  const auto frames = sim::audio_frames(sim::tone_pcm(220.0, 20, 4000));
  ASSERT_TRUE(mux->send_frame(8, frames[0]));
  ASSERT_TRUE(mux->send_frame(9, sim::chat_message_from("Ann", "after the audio")));
  // The chat line shows the frame before it went through the link; no player ever started.
  auto chat = links->chat_link.copy();
  ASSERT_TRUE(chat);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(chat->chat->mutex);
    return !chat->chat->state.entries.empty();
  }));
  EXPECT_FALSE(fs::exists(dir / "paplay.pid"));
  EXPECT_EQ(count_lines("audio disabled by QUILLMARSH_AUDIO_DISABLE kill switch"), 1u);
}

TEST_F(SessionAudioChat, FloodingAudioDropsFramesWhileTheLinkKeepsFlowing) {
  player("paplay", "go");  // reads nothing until the test says so
  start();
  auto s = stats();
  ASSERT_TRUE(s);
  const std::string frame = sim::audio_frames(sim::tone_pcm(440.0, 20, 8000))[0];
  const std::size_t pongs = mux->pongs_sent();
  for (int i = 0; i < 2000 && s->audio_dropped.load() == 0; ++i) {
    ASSERT_TRUE(mux->send_frame(8, frame));
    if (i % 50 == 49) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(eventually([&] { return s->audio_dropped.load() > 0; }));
  ASSERT_TRUE(mux->send_frame(9, sim::chat_message_from("Ann", "still here")));
  auto chat = links->chat_link.copy();
  ASSERT_TRUE(chat);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(chat->chat->mutex);
    return !chat->chat->state.entries.empty() && chat->chat->state.entries.back().text == "still here";
  }));
  EXPECT_TRUE(eventually([&] { return mux->pongs_sent() > pongs + 1; }));
  std::ofstream(dir / "go") << "";
}

TEST_F(SessionAudioChat, ChatBothWaysThroughTheStandIn) {
  sim::MuxServerOptions options;
  sim::add_greeting(options);
  player("paplay");
  start(std::move(options));
  auto chat = links->chat_link.copy();
  ASSERT_TRUE(chat);
  // The greeting arrives, and the tone after it is played.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(chat->chat->mutex);
    return !chat->chat->state.entries.empty();
  }));
  {
    std::lock_guard<std::mutex> lock(chat->chat->mutex);
    EXPECT_EQ(chat->chat->state.entries[0], (ChatEntry{"Quillmarsh Support", "me", sim::kGreetingText, true}));
  }
  EXPECT_TRUE(eventually([&] { return recorded("paplay").size() == 600u * 48 * 2; }));

  {
    std::lock_guard<std::mutex> lock(chat->chat->mutex);
    chat->chat->state.typed_text = "  the printer is jammed ";
  }
  send_chat_message(*chat->chat, chat->outbound, 1765929600123);
  ASSERT_TRUE(mux->wait_until([&] { return !mux->received_on(9).empty(); }, 20s));
  const auto sent = mux->received_on(9)[0];
  EXPECT_EQ(std::string(sent.begin(), sent.end()),
            R"({"type":"chat_message","client_message_id":"native-1765929600123","text":"the printer is jammed",)"
            R"("to":"support@quillmarsh.example","to_display":"Quillmarsh Support","route":"support",)"
            R"("sender_role":"client","audit_required":true})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(chat->chat->mutex);
    return chat->chat->state.entries.size() == 3;
  }));
  std::lock_guard<std::mutex> lock(chat->chat->mutex);
  EXPECT_EQ(chat->chat->state.entries[1], (ChatEntry{"me", "Quillmarsh Support", "the printer is jammed", false}));
  EXPECT_EQ(chat->chat->state.entries[2].from, "Quillmarsh Support");
  EXPECT_EQ(chat->chat->state.entries[2].text, "Thanks, we have your message.");
}

}  // namespace
}  // namespace qm
