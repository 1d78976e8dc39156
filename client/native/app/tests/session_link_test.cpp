// The multiplexed session link against the stand-in's multiplex listener, over TCP and
// TLS: the start-up's dial, handshake and publication, the keep-alive, every channel in
// both directions, the audio drop counting, the session's end, what is left running
// afterwards, each way a dial can fail, and each way a running link can fail (silence, a
// trickle, reset, clean close, a cut frame) with a download in flight or without.
//
// The remote desktop is a stand-in viewer here (it holds its end of the RFB pipe and
// reads it until the end), so the link is tested without an RFB server.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "client/core/base/log.hpp"
#include "client/core/chat/chat.hpp"
#include "client/core/link/tests/support/loopback.hpp"
#include "client/core/runtime/timers.hpp"
#include "client/core/testing/rfb_bytes.hpp"
#include "client/core/testing/test_anchor.hpp"
#include "client/native/app/connected_session.hpp"
#include "client/native/app/session_startup.hpp"
#include "client/native/files/inbound_file_handler.hpp"
#include "client/native/session/session_view.hpp"
#include "client/native/testing/proc_status.hpp"
#include "client/native/testing/rfb_client_messages.hpp"
#include "client/native/testing/temp_dir.hpp"
#include "server/workspace-sim/tests/support/sim_coroutines.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/sim_files.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using native::ConnectedSession;
using native::UiState;
using native::test::live_threads;

std::size_t count_dir(const char* path) {
  std::size_t n = 0;
  if (DIR* d = opendir(path)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}
std::size_t open_fds() { return count_dir("/proc/self/fd"); }
// Nothing of a session is left open once it is over: no more descriptors than before it.
// (Fewer is no leak: what the process had open in passing when the count was taken, the
// sanitizer's symbolizer among it, may have closed since.)
bool no_fds_beyond(std::size_t baseline) { return open_fds() <= baseline; }
std::string fd_list() {
  std::string out;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (auto* e = readdir(d)) {
      char buf[256] = {};
      std::string p = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
      out += std::string(e->d_name) + "=" + (n > 0 ? std::string(buf, n) : "?") + " ";
    }
    closedir(d);
  }
  return out;
}
// Threads other than the runtime's pool and lanes for blocking work, whose threads come
// and go with their jobs (idle ones end after 10 s): what a session may leave running.
// The workers and the threads of their own that jobs get ("qm-rt-thread") count.
std::size_t threads_outside_the_pool() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      const bool pooled = name.rfind("qm-rt-", 0) == 0 && name != "qm-rt-worker" && name != "qm-rt-thread";
      n += !pooled;
    }
    closedir(d);
  }
  return n;
}

using simtest::eventually;

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::vector<std::uint8_t> bytes(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

using simtest::logged;


// What the session's consumers were handed, for the test to play them.
struct Consumers {
  std::mutex mutex;
  std::optional<rt::Receiver<PrinterFrame>> printer_in;
  std::optional<rt::Sender<PrinterFrame>> printer_out;
  std::optional<rt::Receiver<MuxPayload>> audio;
  std::optional<rt::Receiver<MuxPayload>> file_in;
  std::optional<native::ClipboardLinks> clipboard;
};

struct LinkFixture {
  explicit LinkFixture(sim::MuxServerOptions options = {}, sim::SimConfig config = {}) {
    auto s = simtest::start_sim_session(std::move(options), std::move(config));
    sim_ = std::move(s.sim);
    mux = s.mux;
    answer = s.answer;
    log::capture_to_memory(true);
    // The runtime opens its reactor's descriptors on first use; do that before any test
    // counts descriptors.
    (void)rt::spawn(runtime->handle(), rt::sleep_for(1ms)).blocking_join();
  }
  ~LinkFixture() {
    runtime.reset();
    log::capture_to_memory(false);
  }

  native::SessionConsumers consumers() {
    native::SessionConsumers c = native::default_session_consumers();
    c.run_rfb_session = real_desktop ? native::default_session_consumers().run_rfb_session : qm::simtest::stand_in_viewer;
    c.start_printer_task = [this](rt::RuntimeHandle, rt::Receiver<PrinterFrame> in, rt::Sender<PrinterFrame> out,
                                  std::shared_ptr<PrintBoard>) {
      std::lock_guard<std::mutex> lock(taken.mutex);
      taken.printer_in = std::move(in);
      taken.printer_out = std::move(out);
    };
    c.spawn_audio_playback = [this](rt::RuntimeHandle, rt::Receiver<MuxPayload> rx) {
      std::lock_guard<std::mutex> lock(taken.mutex);
      taken.audio = std::move(rx);
    };
    c.start_inbound_file_handler = [this](rt::RuntimeHandle, std::shared_ptr<SharedTransferBoard>, rt::Sender<MuxPayload>,
                                          Abilities, rt::Receiver<MuxPayload> in, native::InboundFileOptions) {
      std::lock_guard<std::mutex> lock(taken.mutex);
      taken.file_in = std::move(in);
    };
    c.start_clipboard_sync = [this](rt::RuntimeHandle, native::ClipboardLinks cl) {
      std::lock_guard<std::mutex> lock(taken.mutex);
      taken.clipboard = std::move(cl);
    };
    c.start_refresh_nudges = [](auto&&...) {};
    c.start_cap_refresh = [](auto&&...) {};
    c.persisted_downloads_dir = [] { return std::optional<std::string>(); };
    if (downloads) {
      // The client's own file handler, saving into the test's folder.
      c.start_inbound_file_handler = native::default_session_consumers().start_inbound_file_handler;
      c.persisted_downloads_dir = [d = *downloads] { return std::optional<std::string>(d); };
    }
    c.dial.timeout = dial_timeout;
    c.ping_interval_secs = ping_interval_secs;
    c.silence_limit = silence_limit;
    return c;
  }

  // Runs the start-up as the connect task would; its error text, or nothing.
  std::optional<std::string> start() {
    links = make_session_links("http://127.0.0.1", "bearer", answer);
    native::SessionStart s{runtime->handle(), answer, std::nullopt, std::nullopt, ui, links, false};
    auto h = rt::spawn(runtime->handle(), native::start_session(std::move(s), consumers()), "start_session");
    auto r = h.blocking_join();
    EXPECT_TRUE(r.finished());
    return r.value ? *r.value : std::optional<std::string>("start-up did not finish");
  }

  // As start(), with the client's own remote desktop, to which the test plays the RFB
  // server: `desktop` goes out on channel 1 as soon as the session is welcomed.
  std::optional<std::string> start_with_desktop(const std::vector<std::uint8_t>& desktop) {
    real_desktop = true;
    links = make_session_links("http://127.0.0.1", "bearer", answer);
    native::SessionStart s{runtime->handle(), answer, std::nullopt, std::nullopt, ui, links, false};
    auto h = rt::spawn(runtime->handle(), native::start_session(std::move(s), consumers()), "start_session");
    EXPECT_TRUE(mux->wait_until([&] { return mux->welcomed() >= 1; }, 15s));
    EXPECT_TRUE(mux->send_frame(1, desktop));
    auto r = h.blocking_join();
    EXPECT_TRUE(r.finished());
    return r.value ? *r.value : std::optional<std::string>("start-up did not finish");
  }

  // Leaves the session as the frame does: the user's disconnect (flags first, then
  // "user disconnect"), or a new connect request in its place.
  void leave(bool user_disconnect) {
    if (user_disconnect) {
      links->user_disconnected->store(true);
      links->stop_requested->store(true);
      native::replace_ui_state(ui, native::Ended{"user disconnect"});
    } else {
      native::replace_ui_state(ui, native::ConnectRequest{"http://127.0.0.1", "someone else"});
    }
  }

  // Runs `f` on the published session under the UiState lock.
  template <typename F>
  auto with_session(F f) {
    std::lock_guard<std::mutex> lock(ui->mutex);
    auto* s = std::get_if<ConnectedSession>(&ui->value);
    EXPECT_NE(s, nullptr);
    return f(*s);
  }
  bool shows_session() {
    std::lock_guard<std::mutex> lock(ui->mutex);
    return std::holds_alternative<ConnectedSession>(ui->value);
  }
  std::optional<native::Ended> ended() {
    std::lock_guard<std::mutex> lock(ui->mutex);
    if (const auto* e = std::get_if<native::Ended>(&ui->value)) return *e;
    return std::nullopt;
  }
  std::optional<std::string> ended_message() {
    auto e = ended();
    return e ? std::optional<std::string>(e->message) : std::nullopt;
  }

  std::unique_ptr<sim::WorkspaceSim> sim_;
  sim::MuxServer* mux = nullptr;
  broker::SessionResponseBody answer;
  std::chrono::milliseconds dial_timeout = mux::kDialTimeout;
  std::uint64_t ping_interval_secs = 2;
  std::chrono::milliseconds silence_limit = mux::kLinkSilenceLimit;
  std::optional<std::string> downloads;  // set: the client's own file handler saves here
  bool real_desktop = false;  // the client's RFB session instead of the stand-in viewer
  Consumers taken;
  native::UiStateHandle ui = native::make_ui_state(UiState(native::ConnectRequest{"http://127.0.0.1", "demo"}));
  std::shared_ptr<SessionLinks> links;
  std::optional<rt::Runtime> runtime{std::in_place};
};

sim::MuxServerOptions with_abilities(bool tls, std::vector<std::string> abilities) {
  sim::MuxServerOptions o;
  o.tls = tls;
  o.welcome = sim::welcome_json(abilities);
  return o;
}

class SessionLink : public ::testing::TestWithParam<bool> {};
std::string transport_name(const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Tcp"; }
INSTANTIATE_TEST_SUITE_P(TcpAndTls, SessionLink, ::testing::Values(false, true), transport_name);

TEST_P(SessionLink, PublishesTheWelcomedSessionWithItsSlots) {
  LinkFixture f(with_abilities(GetParam(), {"print", "file_upload", "chat", "audio", "clipboard_paste_in"}));
  ASSERT_EQ(f.start(), std::nullopt);

  EXPECT_EQ(f.mux->hellos(), std::vector<std::string>{R"({"type":"hello","sid":")" + f.answer.session_id + R"(","cap":")" +
                                                      f.answer.capability +
                                                      R"(","ver":1,"encoder_preference":"zrle","client_preferences":)"
                                                      R"({"header_mode":"visible","transfer_drawer_auto_open":true,)"
                                                      R"("transfer_drawer_auto_close_ms":1200,"popout_first":false,)"
                                                      R"("client_instruction":""}})"});
  f.with_session([&](ConnectedSession& s) {
    EXPECT_EQ(s.multiplex, f.mux->address());
    EXPECT_EQ(s.welcome.geometry, (std::pair<std::uint32_t, std::uint32_t>{1280, 800}));
    EXPECT_EQ(s.welcome.channels, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 8, 9}));
    EXPECT_TRUE(s.abilities.print && s.abilities.chat && s.abilities.audio && s.abilities.file_upload);
    EXPECT_EQ(s.abilities, s.welcome.abilities);
    EXPECT_FALSE(s.view.texture.has_value());
    EXPECT_EQ(s.view.zoom, 1.0f);
    EXPECT_EQ(s.view.display_mode, native::DisplayMode::SharpText);
    EXPECT_FALSE(s.reconnect_attempt.has_value());
    EXPECT_FALSE(s.update_notice_dismissed);
    EXPECT_EQ(s.links, f.links);
    ASSERT_NE(s.rfb, nullptr);
    EXPECT_EQ(s.rfb->server.width, 1280);
  });
  EXPECT_TRUE(f.links->print_link.has_value());
  EXPECT_TRUE(f.links->chat_link.has_value());
  ASSERT_TRUE(f.links->upload.has_value());
  {
    std::lock_guard<std::mutex> lock(f.taken.mutex);
    ASSERT_TRUE(f.taken.clipboard.has_value());
    // Paste-in with upload granted: the clipboard thread gets the upload context.
    EXPECT_TRUE(f.taken.clipboard->upload.has_value());
    EXPECT_FALSE(f.taken.clipboard->cut_text.has_value());
    EXPECT_TRUE(f.taken.audio.has_value());
  }
  const std::string warning = "multiplex session without TLS multiplex=\"" + f.mux->address() + "\"";
  EXPECT_EQ(logged(warning), !GetParam());
}

TEST_P(SessionLink, KillSwitchesTakeAudioAndPrintingAway) {
  setenv("QUILLMARSH_AUDIO_DISABLE", " Yes ", 1);
  setenv("QUILLMARSH_DISABLE_LOCAL_PRINTING", "1", 1);
  LinkFixture f(with_abilities(GetParam(), {"print", "audio"}));
  auto result = f.start();
  unsetenv("QUILLMARSH_AUDIO_DISABLE");
  unsetenv("QUILLMARSH_DISABLE_LOCAL_PRINTING");
  ASSERT_EQ(result, std::nullopt);
  f.with_session([](ConnectedSession& s) {
    EXPECT_FALSE(s.abilities.audio);
    EXPECT_TRUE(s.welcome.abilities.audio);
    EXPECT_TRUE(s.abilities.print);  // still granted: only no local printing runs
  });
  EXPECT_FALSE(f.links->print_link.has_value());
  EXPECT_FALSE(f.links->chat_link.has_value());
  std::lock_guard<std::mutex> lock(f.taken.mutex);
  EXPECT_FALSE(f.taken.audio.has_value());
  EXPECT_FALSE(f.taken.printer_in.has_value());
  EXPECT_TRUE(logged("audio disabled by QUILLMARSH_AUDIO_DISABLE kill switch"));
  EXPECT_TRUE(logged("local printing disabled by environment"));
}

TEST_P(SessionLink, PingsEveryTwoSecondsAndLogsTheRoundTrip) {
  LinkFixture f(with_abilities(GetParam(), {}));
  ASSERT_EQ(f.start(), std::nullopt);
  ASSERT_TRUE(f.mux->wait_until([&] { return f.mux->received_on(0).size() >= 2; }, 15s));
  const auto pings = f.mux->received_on(0);
  for (std::size_t i = 0; i < 2; ++i) {
    auto v = boost::json::parse(text_of(pings[i])).as_object();
    EXPECT_EQ(v.at("type").as_string(), "ping");
    EXPECT_EQ(v.at("n").to_number<std::uint64_t>(), i + 1);
    EXPECT_GT(v.at("ts_us").to_number<std::uint64_t>(), 1'600'000'000'000'000u);
    EXPECT_EQ(v.size(), 3u);
  }
  EXPECT_TRUE(eventually([] { return logged("INFO quillmarsh_client_core: RTT rtt_us="); }));
}

TEST_P(SessionLink, EveryChannelReachesItsConsumerAndQueuedPayloadsLeaveInOrder) {
  LinkFixture f(with_abilities(GetParam(), {"print", "file_upload", "file_download", "chat", "audio",
                                            "clipboard_copy_out", "clipboard_paste_in"}));
  ASSERT_EQ(f.start(), std::nullopt);
  auto stats = f.with_session([](ConnectedSession& s) { return s.mux_stats; });

  // Workspace to client.
  ASSERT_TRUE(f.mux->send_frame(2, "not a printer frame"));
  ASSERT_TRUE(f.mux->send_frame(2, R"({"op":"job-done","job_id":"j1"})"));
  ASSERT_TRUE(f.mux->send_frame(3, "clip-1"));
  ASSERT_TRUE(f.mux->send_frame(3, "clip-2"));
  ASSERT_TRUE(f.mux->send_frame(4, "file-1"));
  ASSERT_TRUE(f.mux->send_frame(6, std::string(100, 'x')));  // a channel the client does not use
  ASSERT_TRUE(f.mux->send_frame(8, "audio-1"));
  ASSERT_TRUE(f.mux->send_frame(0, R"({"type":"disconnect","reason":"ignored after the welcome"})"));
  ASSERT_TRUE(f.mux->send_frame(9, R"({"text":"hello there","from":"agent"})"));

  auto chat = f.links->chat_link.copy();
  ASSERT_TRUE(chat.has_value());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(chat->chat->mutex);
    return !chat->chat->state.entries.empty();
  }));
  {
    std::lock_guard<std::mutex> lock(chat->chat->mutex);
    EXPECT_EQ(chat->chat->state.entries, (std::vector<ChatEntry>{{"agent", "me", "hello there", true}}));
  }
  {
    std::lock_guard<std::mutex> lock(f.taken.mutex);
    auto printed = f.taken.printer_in->try_recv();
    ASSERT_TRUE(printed.ok());
    EXPECT_EQ(printed->op(), PrinterOp::JobDone);
    EXPECT_FALSE(f.taken.printer_in->try_recv().ok());
    EXPECT_EQ(text_of(f.taken.clipboard->inbound.try_recv().value()), "clip-1");
    EXPECT_EQ(text_of(f.taken.clipboard->inbound.try_recv().value()), "clip-2");
    EXPECT_EQ(text_of(f.taken.file_in->try_recv().value()), "file-1");
    EXPECT_EQ(text_of(f.taken.audio->try_recv().value()), "audio-1");
  }
  EXPECT_TRUE(logged("WARN quillmarsh_client_core: ignoring malformed printer frame error=\"printer parse: "));
  EXPECT_EQ(stats->file_download_bytes.load(), 6u + 6u);
  EXPECT_EQ(stats->file_download_frames.load(), 1u);
  EXPECT_EQ(stats->audio_bytes.load(), 7u + 6u);
  EXPECT_EQ(stats->audio_frames.load(), 1u);
  EXPECT_EQ(stats->audio_dropped.load(), 0u);
  EXPECT_TRUE(f.shows_session());  // the Disconnect after the welcome changed nothing

  // Client to workspace, through the queues the consumers were handed.
  auto upload = f.links->upload.copy();
  auto print = f.links->print_link.copy();
  ASSERT_TRUE(upload && print);
  {
    std::lock_guard<std::mutex> lock(f.taken.mutex);
    ASSERT_TRUE(f.taken.clipboard->outbound.try_send(bytes("c-out-1")).ok());
    ASSERT_TRUE(f.taken.clipboard->outbound.try_send(bytes("c-out-2")).ok());
  }
  ASSERT_TRUE(upload->file_outbound.try_send(bytes("f-out")).ok());
  ASSERT_TRUE(chat->outbound.try_send(bytes(R"({"text":"hi"})")).ok());
  auto job_error = parse_printer_frame(bytes(R"({"op":"job-error","job_id":"j1","message":"no paper"})"));
  ASSERT_TRUE(job_error.ok());
  ASSERT_TRUE(print->printer_outbound.try_send(std::move(job_error.value())).ok());

  ASSERT_TRUE(f.mux->wait_until([&] {
    return f.mux->received_on(3).size() == 2 && f.mux->received_on(4).size() == 1 && f.mux->received_on(9).size() == 1 &&
           f.mux->received_on(2).size() == 1;
  }, 10s));
  EXPECT_EQ(text_of(f.mux->received_on(3)[0]), "c-out-1");
  EXPECT_EQ(text_of(f.mux->received_on(3)[1]), "c-out-2");
  EXPECT_EQ(text_of(f.mux->received_on(4)[0]), "f-out");
  EXPECT_EQ(text_of(f.mux->received_on(9)[0]), R"({"text":"hi"})");
  EXPECT_EQ(text_of(f.mux->received_on(2)[0]), R"({"op":"job-error","job_id":"j1","message":"no paper"})");
  EXPECT_EQ(stats->file_upload_bytes.load(), 5u + 6u);
  EXPECT_EQ(stats->file_upload_frames.load(), 1u);
}

TEST_P(SessionLink, AFullAudioQueueDropsAndCountsWithoutHoldingTheLink) {
  LinkFixture f(with_abilities(GetParam(), {"audio", "chat"}));
  ASSERT_EQ(f.start(), std::nullopt);
  auto stats = f.with_session([](ConnectedSession& s) { return s.mux_stats; });
  // Nobody plays the audio: the queue holds 64, the rest are dropped.
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(f.mux->send_frame(8, "a" + std::to_string(i)));
  ASSERT_TRUE(f.mux->send_frame(9, R"({"text":"after the audio"})"));
  auto chat = f.links->chat_link.copy();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(chat->chat->mutex);
    return !chat->chat->state.entries.empty();
  }));
  EXPECT_EQ(stats->audio_frames.load(), 70u);
  EXPECT_EQ(stats->audio_dropped.load(), 6u);
  std::lock_guard<std::mutex> lock(f.taken.mutex);
  EXPECT_EQ(f.taken.audio->size(), 64u);
  EXPECT_EQ(text_of(f.taken.audio->try_recv().value()), "a0");
}

TEST_P(SessionLink, TheServerDroppingTheLinkEndsTheSessionAndLeavesNothingRunning) {
  LinkFixture f(with_abilities(GetParam(), {"chat"}));
  const std::size_t fds = open_fds();
  ASSERT_EQ(f.start(), std::nullopt);
  const std::uint64_t drops = native::session_drops.load();
  ASSERT_TRUE(f.mux->wait_until([&] { return f.mux->received_on(0).size() >= 1; }, 10s));
  f.mux->drop_links();

  ASSERT_TRUE(eventually([&] { return f.ended_message().has_value(); }));
  // Over TCP an end between frames is the workspace's plain close. Over TLS the connection
  // went without the TLS closure: a truncated stream, which the screen names.
  const std::string plain_end(native::kSessionEndedMessage);
  const std::string truncated = "multiplex: I/O: stream truncated";
  EXPECT_EQ(f.ended_message(), GetParam() ? join_chain({plain_end, truncated}) : plain_end);
  EXPECT_EQ(native::session_drops.load(), drops + 1);
  EXPECT_TRUE(logged("INFO quillmarsh: RFB shovel exited unexpectedly session_drops=" + std::to_string(drops + 1) +
                     (GetParam() ? " cause=" + log::debug_quote(truncated) : "")));
  // The ended screen goes up first; the session it replaced is let go just after.
  EXPECT_TRUE(eventually([&] { return !f.links->clipboard_sync_active->load(); }));
  EXPECT_TRUE(eventually([&] { return f.runtime->handle().live_tasks() == 0; }));
  EXPECT_TRUE(eventually([&] { return no_fds_beyond(fds); })) << fd_list() << " baseline " << fds;
}

// The two ways a user leaves a session (LinkFixture::leave).
struct LeavingCase {
  const char* name;
  bool user_disconnect;
};
constexpr LeavingCase kLeavings[] = {{"user disconnect", true}, {"a new connect request", false}};

TEST_P(SessionLink, LeavingTheSessionEndsItForRealWhateverReplacedIt) {
  for (const LeavingCase c : kLeavings) {
    SCOPED_TRACE(c.name);
    LinkFixture f(with_abilities(GetParam(), {"chat", "audio", "print", "file_download", "clipboard_copy_out"}));
    const std::size_t fds = open_fds();
    ASSERT_EQ(f.start(), std::nullopt);
    {
      // The consumers end with their queues, as the real ones do.
      std::lock_guard<std::mutex> lock(f.taken.mutex);
      f.taken.printer_in.reset();
      f.taken.printer_out.reset();
      f.taken.audio.reset();
      f.taken.file_in.reset();
      f.taken.clipboard.reset();
    }
    const std::uint64_t drops = native::session_drops.load();
    f.leave(c.user_disconnect);
    EXPECT_TRUE(f.links->user_disconnected->load());
    EXPECT_TRUE(f.links->stop_requested->load());
    EXPECT_FALSE(f.links->clipboard_sync_active->load());
    EXPECT_TRUE(f.mux->wait_until([&] { return f.mux->live_connections() == 0; }, 10s));
    EXPECT_TRUE(eventually([&] { return f.runtime->handle().live_tasks() == 0; }));
    EXPECT_TRUE(eventually([&] { return no_fds_beyond(fds); }));
    // The end watcher saw the user's departure: nothing counted, the screen kept.
    EXPECT_EQ(native::session_drops.load(), drops);
    std::lock_guard<std::mutex> lock(f.ui->mutex);
    if (c.user_disconnect) {
      EXPECT_EQ(std::get<native::Ended>(f.ui->value).message, "user disconnect");
    } else {
      EXPECT_EQ(std::get<native::ConnectRequest>(f.ui->value).username, "someone else");
    }
  }
}

std::vector<std::uint8_t> desktop_handshake(std::uint16_t width, std::uint16_t height);

// Keys held as the session ends, whatever ends it, go up in the workspace before the link
// is shut: the releases are written before the connection goes.
TEST_P(SessionLink, TheKeysHeldAtTheEndGoUpBeforeTheLinkIsShut) {
  for (const LeavingCase c : kLeavings) {
    SCOPED_TRACE(c.name);
    LinkFixture f(with_abilities(GetParam(), {}));
    ASSERT_EQ(f.start_with_desktop(desktop_handshake(64, 64)), std::nullopt);
    const auto keys = [&] {
      native::test::RfbClientMessages m;
      for (const auto& payload : f.mux->received_on(1)) m.feed(payload);
      std::vector<std::string> out;
      for (const native::test::RfbKeyEvent& k : m.keys()) {
        out.push_back(std::to_string(k.keysym) + (k.down ? " down" : " up"));
      }
      return out;
    };
    // Ctrl, Alt and Shift held, and K with them, as the view sends them.
    f.with_session([](ConnectedSession& s) {
      input::Modifiers all;
      all.ctrl = all.command = all.alt = all.shift = true;
      input::ev::KeyEv k;
      k.key = input::Key::K;
      k.pressed = true;
      k.modifiers = all;
      const std::vector<input::InputEvent> events{k};
      native::KeyboardFrame frame;
      frame.events = &events;
      frame.modifiers = all;
      frame.focused = true;
      (void)native::keyboard_step(*s.rfb, s.view, frame);
    });
    const std::string ctrl = std::to_string(0xFFE3), shift = std::to_string(0xFFE1), alt = std::to_string(0xFFE9),
                      k = std::to_string(0x6B);
    const std::vector<std::string> held{ctrl + " down", shift + " down", alt + " down", k + " down"};
    ASSERT_TRUE(eventually([&] { return keys() == held; })) << ::testing::PrintToString(keys());

    f.leave(c.user_disconnect);
    EXPECT_TRUE(f.mux->wait_until([&] { return f.mux->live_connections() == 0; }, 10s));
    std::vector<std::string> released = held;
    released.insert(released.end(), {k + " up", alt + " up", shift + " up", ctrl + " up"});
    EXPECT_EQ(keys(), released);
  }
}

// A link that takes nothing more is shut all the same 500 ms after the session's end was
// asked for, and the process's end waits for that. Timed from the end asked for to the
// workspace reading the end of its connection: never before the bound, and after it by
// no more than a loaded machine takes to run a timer that is due. That is under 60 ms
// with twice as many busy threads as cores, sanitizers on; the margin, a second, is one
// that only a longer bound, or none, exceeds.
TEST(SessionEnd, ALinkThatNeverDrainsIsShutAfterTheBound) {
  constexpr auto kBound = 500ms;
  constexpr auto kSchedulingMargin = 1s;
  rt::Runtime runtime;
  auto [viewer, link] = rt::make_duplex_pipe(rt::executor_of(runtime.handle()));
  auto link_end = std::make_shared<rt::DuplexPipeEnd>(std::move(link));
  asio::io_context io;
  auto [stream, workspace] = mux::test::loopback_stream(io);
  // A runner that never ends, as one whose link no longer writes.
  rt::JoinHandle<void> runner = rt::spawn(runtime.handle(), rt::sleep_for(1h), "runner");
  auto links = make_session_links("http://127.0.0.1", "bearer", {});
  const auto asked = std::chrono::steady_clock::now();
  {
    native::SessionEndGuard guard(links, mux::MuxLinkCloser(stream, link_end),
                                  native::make_link_drain(runtime.handle(), runner));
    guard.end(true);
    EXPECT_TRUE(links->user_disconnected->load());
  }
  pollfd pfd{workspace.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10'000), 1) << "not shut within 10 s";
  const auto shut_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  char byte = 0;
  EXPECT_EQ(::recv(workspace.native_handle(), &byte, 1, 0), 0);  // the end of the stream, not a reset
  EXPECT_GE(shut_after, kBound);
  EXPECT_LE(shut_after, kBound + kSchedulingMargin);
  EXPECT_TRUE(native::wait_for_session_ends(60s));
  EXPECT_FALSE(link_end->is_open());
  EXPECT_FALSE(runner.is_finished());
  runner.abort();
}

TEST_P(SessionLink, StoppingTheClientLeavesNoThreadTaskOrSocket) {
  LinkFixture f(with_abilities(GetParam(), {"chat", "audio"}));
  const std::size_t fds = open_fds();
  const std::size_t threads = live_threads();
  ASSERT_EQ(f.start(), std::nullopt);
  f.runtime->shutdown();
  EXPECT_EQ(f.runtime->handle().live_tasks(), 0u);
  EXPECT_TRUE(eventually([&] { return no_fds_beyond(fds); }));
  // The runtime's own threads are gone; what is left is the stand-in's.
  EXPECT_TRUE(eventually([&] { return live_threads() <= threads - rt::Runtime::kWorkerThreads; }));
  EXPECT_TRUE(f.mux->wait_until([&] { return f.mux->live_connections() == 0; }, 10s));
}

struct DialCase {
  const char* name;
  std::function<void(sim::MuxServerOptions&)> server;
  std::function<void(LinkFixture&)> client;
  std::string expected;  // the whole text, or its beginning when `prefix`
  bool prefix = false;
  std::string cause;     // what the system said of a failed dial: in the log line, not the text
};

TEST(SessionLinkDial, EachFailureEndsTheStartUpWithItsText) {
  const std::string welcome = sim::welcome_json();
  std::vector<DialCase> cases = {
      {"refused session", [](auto& o) { o.credentials = std::make_pair("other", "other"); }, {},
       "multiplex: auth: server refused: invalid session id or capability"},
      {"first frame on channel 1", [&](auto& o) { o.before_welcome = {{1, welcome}}; }, {},
       "multiplex: protocol: first frame from server was on channel 1, expected control"},
      {"welcome without geometry", [](auto& o) { o.welcome = R"({"type":"welcome","channels":[0]})"; }, {},
       "multiplex: protocol: welcome JSON: missing field `geometry`"},
      {"end inside a header", [](auto& o) { o.reply_bytes = std::string("\x01\x00\x00", 3); }, {},
       "multiplex: multiplex: I/O: EOF in header"},
      {"end inside a payload", [](auto& o) { o.reply_bytes = std::string("\x01\x00\x00\x00\x00\x0a" "abcd", 10); }, {},
       "multiplex: multiplex: I/O: early eof"},
      {"version 2", [](auto& o) { o.reply_bytes = std::string("\x02\x00\xff\xff\xff\xff", 6); }, {},
       "multiplex: multiplex: frame: unsupported protocol version: 2"},
      {"payload over 16 MiB", [](auto& o) { o.reply_bytes = std::string("\x01\x00\x01\x00\x00\x01", 6); }, {},
       "multiplex: multiplex: frame: payload too large: 16777217 > 16777216"},
      {"closed before the welcome", [](auto& o) { o.reply_bytes = std::string(); }, {},
       "multiplex: protocol: multiplex closed before welcome"},
      {"silent server", [](auto& o) { o.answer_hello = false; },
       [](LinkFixture& f) { f.dial_timeout = 300ms; },
       "multiplex: I/O: no session welcome within 300 ms (dial, TLS handshake and welcome)"},
      {"nothing listening", {},
       [](LinkFixture& f) {
         f.answer.multiplex = "127.0.0.1:1";
       },
       "multiplex: dial multiplex 127.0.0.1:1", false, "Connection refused (os error 111)"},
      {"no port", {}, [](LinkFixture& f) { f.answer.multiplex = "localhost"; }, "multiplex: dial multiplex localhost", false,
       "invalid socket address"},
      {"port out of range", {}, [](LinkFixture& f) { f.answer.multiplex = "127.0.0.1:65536"; },
       "multiplex: dial multiplex 127.0.0.1:65536", false, "invalid port value"},
      {"certificate from an unknown CA",
       [](auto& o) {
         o.tls = true;
         o.pki = sim::make_test_pki();
       },
       {}, "multiplex: I/O: TLS handshake failed: certificate verify failed: ", true},
      {"certificate for another host",
       [](auto& o) {
         o.tls = true;
         o.pki = sim::make_test_pki({"elsewhere.example"});
       },
       [](LinkFixture& f) { testing::set_test_anchor_pem(f.mux->ca_cert_pem()); },
       "multiplex: I/O: TLS handshake failed: certificate verify failed: hostname mismatch"},
      {"bracketed address with TLS",
       [](auto& o) {
         o.tls = true;
         o.bind_address = "::1";
         o.advertised_host = "::1";
       },
       {}, "multiplex: protocol: invalid SNI host [: invalid dns name"},
      {"TLS asked of a plain server", {}, [](LinkFixture& f) { f.answer.multiplex_tls = true; f.answer.multiplex = "localhost:" + std::to_string(f.mux->port()); },
       "multiplex: I/O: TLS handshake failed: ", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::MuxServerOptions o;
    if (c.server) c.server(o);
    LinkFixture f(o);
    if (c.client) c.client(f);
    auto err = f.start();
    ASSERT_TRUE(err.has_value());
    if (c.prefix) {
      EXPECT_EQ(err->substr(0, c.expected.size()), c.expected) << *err;
    } else {
      EXPECT_EQ(*err, c.expected);
    }
    std::string line = "ERROR quillmarsh: session start-up failed error=" + log::debug_quote(*err);
    if (!c.cause.empty()) line += " cause=" + log::debug_quote(c.cause);
    EXPECT_TRUE(logged(line)) << line;
    EXPECT_FALSE(f.shows_session());
    EXPECT_TRUE(f.mux->wait_until([&] { return f.mux->live_connections() == 0; }, 10s));
  }
}

TEST(SessionLinkDial, FramesBeforeTheWelcomeOtherThanDisconnectAreSkipped) {
  sim::MuxServerOptions o;
  o.before_welcome = {{0, R"({"type":"ping","n":1,"ts_us":2})"}, {0, R"({"type":"pong","n":1,"ts_us":2})"}};
  o.welcome = R"({"type":"welcome","geometry":[640,480],"channels":[0,1],"ice_servers":[{"urls":["stun:x"]}]})";
  LinkFixture f(o);
  ASSERT_EQ(f.start(), std::nullopt);
  f.with_session([](ConnectedSession& s) { EXPECT_EQ(s.welcome.geometry, (std::pair<std::uint32_t, std::uint32_t>{640, 480})); });
}

TEST(SessionLinkDial, AFailedRemoteDesktopHandshakePublishesNothingAndEndsTheLink) {
  LinkFixture f;
  auto c = f.consumers();
  f.links = make_session_links("http://127.0.0.1", "bearer", f.answer);
  c.run_rfb_session = [](rt::RuntimeHandle, rt::DuplexPipeEnd) -> rt::Task<Result<rfb::RfbSessionStart, rfb::RfbSessionError>> {
    co_return Err(rfb::RfbSessionError::protocol("not an RFB server"));
  };
  native::SessionStart s{f.runtime->handle(), f.answer, std::nullopt, std::nullopt, f.ui, f.links, false};
  auto r = rt::spawn(f.runtime->handle(), native::start_session(std::move(s), c)).blocking_join();
  ASSERT_TRUE(r.finished());
  EXPECT_EQ(*r.value, std::optional<std::string>("RFB: protocol: not an RFB server"));
  EXPECT_TRUE(logged("ERROR quillmarsh: session start-up failed error=\"RFB: protocol: not an RFB server\""));
  EXPECT_FALSE(f.shows_session());
  EXPECT_TRUE(f.mux->wait_until([&] { return f.mux->live_connections() == 0; }, 10s));
  EXPECT_TRUE(eventually([&] { return f.runtime->handle().live_tasks() == 0; }));
}

// ---- the remote desktop and the link failing in the middle of a session ---------------

// What an RFB server sends up to and including its ServerInit (security None, 32 bpp).
std::vector<std::uint8_t> desktop_handshake(std::uint16_t width, std::uint16_t height) {
  using namespace rfb::testing;  // NOLINT
  return text("RFB 003.008\n") + Bytes{1, 1} + u32(0) + u16(width) + u16(height) +
         Bytes{32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0} + u32(4) + text("desk");
}

// Over TCP: the transport plays no part in how the desktop fails, and a TLS dial leaves
// an idle resolver thread behind for ten seconds, which the thread count would wait out.
TEST(SessionLinkDesktop, AFailingRemoteDesktopEndsTheSessionWithItsCauseAndLeavesNothingRunning) {
  using namespace rfb::testing;  // NOLINT
  SyncDeflater deflater;
  const Bytes bomb = deflater.chunk(Bytes(1u << 20, 0));  // 1 MiB of zeros for one pixel
  struct Case {
    const char* name;
    Bytes bytes;        // sent by the workspace's desktop once the session runs
    std::string error;  // the reader's error
  };
  const std::vector<Case> cases = {
      {"rectangle outside the framebuffer", update_header(1) + raw_rect(60, 0, 5, 1, 0, 0, 0),
       "protocol: rectangle 5x1 at 60,0 outside the 64x64 framebuffer"},
      {"zrle length over the cap", update_header(1) + rect_header(0, 0, 1, 1, 16) + u32((64u << 20) + 1),
       "protocol: zrle payload length 67108865 exceeds 64 MiB cap"},
      {"inflate bomb", update_header(1) + zrle_rect(0, 0, 1, 1, bomb),
       "protocol: zrle: inflated data exceeds 12736 bytes for a 1x1 rectangle"},
      {"cursor over the cap", update_header(1) + rect_header(0, 0, 257, 1, -239),
       "protocol: cursor 257x1 exceeds 256x256 cap"},
      {"desktop size over the cap", update_header(1) + rect_header(0, 0, 16385, 100, -223),
       "protocol: framebuffer 16385x100 exceeds 16384x16384 cap"},
      {"over-long cut text", u8(3) + Bytes{0, 0, 0} + u32((16u << 20) + 1),
       "protocol: ServerCutText length 16777217 exceeds 16 MiB cap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkFixture f(with_abilities(false, {"chat"}));
    const std::size_t fds = open_fds();
    const std::size_t threads = live_threads();
    const std::uint64_t drops = native::session_drops.load();
    ASSERT_EQ(f.start_with_desktop(desktop_handshake(64, 64)), std::nullopt);
    ASSERT_TRUE(f.shows_session());

    ASSERT_TRUE(f.mux->send_frame(1, c.bytes));
    const std::string cause = "RFB: " + c.error;
    ASSERT_TRUE(eventually([&] { return f.ended_message().has_value(); }));
    EXPECT_EQ(*f.ended_message(), "Your workspace session has ended. \u2014 " + cause);
    EXPECT_TRUE(logged("WARN quillmarsh: remote desktop stream failed; ending the session error=" +
                       log::debug_quote(cause)));
    EXPECT_TRUE(logged("INFO quillmarsh: RFB shovel exited unexpectedly session_drops=" + std::to_string(drops + 1) +
                       " cause=" + log::debug_quote(cause)));
    EXPECT_EQ(native::session_drops.load(), drops + 1);
    // The link, its pings, the desktop's writer and every other task are gone.
    EXPECT_TRUE(f.mux->wait_until([&] { return f.mux->live_connections() == 0; }, 10s));
    EXPECT_TRUE(eventually([&] { return f.runtime->handle().live_tasks() == 0; }))
        << ::testing::PrintToString(f.runtime->handle().live_task_names());
    EXPECT_TRUE(eventually([&] { return no_fds_beyond(fds); })) << fd_list() << " baseline " << fds;
    EXPECT_TRUE(eventually([&] { return live_threads() == threads; }));
  }
}

// A workspace desktop that says it takes SetDesktopSize (the first request after the
// announcement gets the size it has, alone: no resize) and answers each with an
// ExtendedDesktopSize rectangle: the session goes on; a request done resizes the
// framebuffer to the size the server reports (not always the one asked for) and brings a
// full update of it, a refused one changes nothing, and a change the server makes of its
// own accord counts too; each reply is in the debug log.
TEST(SessionLinkDesktop, SizeRepliesResizeTheDesktopOnlyAsTheServerReports) {
  using namespace rfb::testing;  // NOLINT
  using Size = sim::SimRfbDesktop::Size;
  log::set_filter(*log::Filter::parse("debug"));
  auto desktop = std::make_shared<sim::SimRfbDesktop>(1024, 768);
  desktop->answer_desktop_sizes({{3, std::nullopt}, {0, std::nullopt}, {0, Size{1600, 1000}}});
  sim::MuxServerOptions o = with_abilities(false, {});
  o.channel_services = {desktop};
  LinkFixture f(std::move(o));
  f.real_desktop = true;
  ASSERT_EQ(f.start(), std::nullopt);
  const auto rfb = f.with_session([](ConnectedSession& s) { return s.rfb; });
  ASSERT_NE(rfb, nullptr);
  const auto fb_size = [&] {
    std::lock_guard<std::mutex> lock(rfb->framebuffer->mutex);
    return Size{static_cast<std::uint16_t>(rfb->framebuffer->fb.width),
                static_cast<std::uint16_t>(rfb->framebuffer->fb.height)};
  };
  const auto reply_logged = [](const std::string& fields) {
    return eventually([&] { return logged("DEBUG quillmarsh_client_core::rfb_session: RFB desktop size reply " + fields); });
  };
  const auto full_update_of = [&](Size size) {
    return f.mux->wait_until([&] { return std::ranges::count(desktop->full_update_requests(), size) > 0; }, 15s);
  };

  ASSERT_TRUE(reply_logged("reason=0 status=0 width=1024 height=768 screens=1"));
  EXPECT_TRUE(eventually([&] { return rfb->takes_desktop_size(); }));

  // Refused (an invalid screen layout): the desktop keeps its size.
  rfb->send_desktop_size(1280, 1024, {});
  ASSERT_TRUE(reply_logged("reason=1 status=3 width=1024 height=768 screens=1"));
  EXPECT_EQ(fb_size(), (Size{1024, 768}));

  // Done as asked, then done at the size the server chose.
  rfb->send_desktop_size(1280, 1024, {});
  ASSERT_TRUE(reply_logged("reason=1 status=0 width=1280 height=1024 screens=1"));
  EXPECT_TRUE(full_update_of({1280, 1024}));
  EXPECT_EQ(fb_size(), (Size{1280, 1024}));
  rfb->send_desktop_size(1601, 1001, {});
  ASSERT_TRUE(reply_logged("reason=1 status=0 width=1600 height=1000 screens=1"));
  EXPECT_TRUE(full_update_of({1600, 1000}));
  EXPECT_EQ(fb_size(), (Size{1600, 1000}));

  // The server's own change (reason 0).
  ASSERT_TRUE(f.mux->send_frame(1, update_header(1) + extended_size(0, 0, 800, 600, 2)));
  ASSERT_TRUE(reply_logged("reason=0 status=0 width=800 height=600 screens=2"));
  EXPECT_TRUE(full_update_of({800, 600}));
  EXPECT_EQ(fb_size(), (Size{800, 600}));

  EXPECT_EQ(desktop->desktop_size_requests(), (std::vector<Size>{{1280, 1024}, {1280, 1024}, {1601, 1001}}));
  EXPECT_EQ(desktop->full_update_requests(), (std::vector<Size>{{1024, 768}, {1280, 1024}, {1600, 1000}, {800, 600}}));
  EXPECT_TRUE(f.shows_session());
  EXPECT_FALSE(logged("RFB pump exited"));
  log::set_filter(log::Filter::builtin());
}

TEST_P(SessionLink, ADesktopOverTheSizeCapFailsTheStartUpOnScreenAndInTheLog) {
  LinkFixture f(with_abilities(GetParam(), {}));
  const std::size_t fds = open_fds();
  const std::string expected = "RFB: protocol: framebuffer 20000x10 exceeds 16384x16384 cap";
  EXPECT_EQ(f.start_with_desktop(desktop_handshake(20000, 10)), expected);
  EXPECT_TRUE(logged("ERROR quillmarsh: session start-up failed error=" + log::debug_quote(expected)));
  EXPECT_FALSE(f.shows_session());
  EXPECT_TRUE(f.mux->wait_until([&] { return f.mux->live_connections() == 0; }, 10s));
  // The failed start-up leaves no task of its link behind, and no connection open.
  EXPECT_TRUE(eventually([&] { return f.runtime->handle().live_tasks() == 0; }))
      << ::testing::PrintToString(f.runtime->handle().live_task_names());
  EXPECT_TRUE(eventually([&] { return no_fds_beyond(fds); })) << fd_list() << " baseline " << fds;
}

TEST_P(SessionLink, ABrokenFrameEndsTheSessionAndTheLogSaysWhy) {
  LinkFixture f(with_abilities(GetParam(), {"chat"}));
  const std::size_t fds = open_fds();
  ASSERT_EQ(f.start(), std::nullopt);
  ASSERT_TRUE(f.mux->send_raw(std::string_view("\x01\x00\x01\x00\x00\x01", 6)));  // 16 MiB + 1
  ASSERT_TRUE(eventually([&] { return f.ended_message().has_value(); }));
  // The screen says why (not the plain end a user's sign-out shows).
  EXPECT_EQ(f.ended_message(), join_chain({std::string(native::kSessionEndedMessage),
                                           "multiplex: frame: payload too large: 16777217 > 16777216"}));
  EXPECT_TRUE(logged("WARN quillmarsh_client_core: multiplex link failed "
                     "error=\"frame: payload too large: 16777217 > 16777216\""));
  EXPECT_TRUE(eventually([&] { return f.runtime->handle().live_tasks() == 0; }));
  EXPECT_TRUE(eventually([&] { return no_fds_beyond(fds); })) << fd_list() << " baseline " << fds;
}

// ---- the link failing as a real network does ------------------------------------------

std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// The client's end of the session socket (its peer is the stand-in's listener), or -1.
int client_socket_to(std::uint16_t port) {
  int found = -1;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (auto* e = readdir(d)) {
      const int fd = std::atoi(e->d_name);
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET) continue;
      if (ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port) == port) found = fd;
    }
    closedir(d);
  }
  return found;
}

int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

TEST_P(SessionLink, TheSessionSocketHasTcpKeepalive) {
  LinkFixture f(with_abilities(GetParam(), {}));
  ASSERT_EQ(f.start(), std::nullopt);
  const int fd = client_socket_to(f.mux->port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), mux::kKeepaliveIdleSecs);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), mux::kKeepaliveIntervalSecs);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), mux::kKeepaliveProbes);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), mux::kUserTimeoutMs);
}

TEST(SessionLinkSilence, TheLimitComesFromTheEnvironmentWithinBounds) {
  EXPECT_EQ(native::link_silence_limit(std::nullopt), mux::kLinkSilenceLimit);
  EXPECT_EQ(native::link_silence_limit("2500"), 2500ms);
  EXPECT_EQ(native::link_silence_limit("100"), 100ms);
  EXPECT_EQ(native::link_silence_limit("600000"), 600000ms);
  for (const char* bad : {"", "99", "600001", "15s", " 200", "-1", "1e3"}) {
    EXPECT_EQ(native::link_silence_limit(std::string(bad)), mux::kLinkSilenceLimit) << bad;
  }
}

// Each way a network fails mid-session, with and without a download in flight: the ended
// screen and the drop's log line say why (a clean close keeps the plain end, unless it
// cut a download off: a sign-out it was not), the
// download is reported as cut off (its name on screen, only a count in the log) and its
// partial file is gone, and the session's tasks, descriptors and threads are gone too.
TEST_P(SessionLink, EachLinkFaultEndsTheSessionWithItsCauseAndLeavesNothingBehind) {
  const bool tls = GetParam();
  struct Case {
    const char* name;
    sim::LinkFault fault;
    std::string cause;  // after the ended message; empty: the plain end
    std::string cause_with_download = {};  // when it differs with a download in flight
  };
  const std::vector<Case> cases = {
      {"silent workspace", sim::LinkFault::Silent, "the workspace stopped answering (no reply for 3 s)"},
      // A byte every half second, far inside the limit, and never a whole Pong.
      {"trickling link", sim::LinkFault::Trickle, "the workspace stopped answering (no reply for 3 s)"},
      {"reset", sim::LinkFault::Reset, "multiplex: I/O: Connection reset by peer (os error 104)"},
      {"clean close", sim::LinkFault::Fin, "", std::string(native::kWorkspaceClosedCause)},
      {"cut mid-frame", sim::LinkFault::Abort,
       tls ? "multiplex: I/O: stream truncated" : "multiplex: I/O: early eof"},
  };
  const std::string file_name = "quarterly report.bin";
  for (const Case& c : cases) {
    for (const bool download : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (download ? ", download in flight" : ""));
      native::test::TempDir downloads;
      auto files = std::make_shared<sim::SimFiles>();
      sim::MuxServerOptions o = with_abilities(tls, {"file_download"});
      files->attach(o);
      LinkFixture f(o);
      f.downloads = downloads.path();
      // A short limit, with pings often enough that a live workspace never comes near it.
      f.ping_interval_secs = 1;
      f.silence_limit = 3s;
      const std::size_t fds = open_fds();
      const std::size_t threads = threads_outside_the_pool();
      const std::uint64_t drops = native::session_drops.load();
      ASSERT_EQ(f.start(), std::nullopt);

      if (download) {
        sim::SimDownload d;
        d.transfer_id = "t-1";
        d.filename = file_name;
        d.content.assign(1u << 20, 0x42);
        d.stall_after_chunks = 4;
        ASSERT_TRUE(files->offer_download(std::move(d)));
        ASSERT_TRUE(files->wait_until([&] { return files->downloads()["t-1"].acked.size() == 4; }, 20s));
        const auto entries = dir_entries(downloads.path());
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(native::is_download_temp_name(entries[0])) << entries[0];
        // A running client's file is not a leftover.
        EXPECT_EQ(native::sweep_download_leftovers(downloads.path()), 0u);
      }
      ASSERT_TRUE(f.mux->inject_fault(c.fault));

      ASSERT_TRUE(eventually([&] { return f.ended().has_value(); }));
      const native::Ended ended = *f.ended();
      const std::string plain_end(native::kSessionEndedMessage);
      const std::string cause = download && !c.cause_with_download.empty() ? c.cause_with_download : c.cause;
      EXPECT_EQ(ended.message, cause.empty() ? plain_end : join_chain({plain_end, cause}));
      EXPECT_EQ(ended.interrupted, (download ? InterruptedTransfers{{file_name}, 1} : InterruptedTransfers{}));
      std::string line = "INFO quillmarsh: RFB shovel exited unexpectedly session_drops=" + std::to_string(drops + 1);
      if (!cause.empty()) line += " cause=" + log::debug_quote(cause);
      if (download) line += " interrupted_transfers=1";
      EXPECT_EQ(simtest::count_logged(line), 1u) << line;
      EXPECT_EQ(simtest::count_logged("interrupted_transfers"), download ? 1u : 0u);
      EXPECT_FALSE(logged("quarterly")) << "a file name reached the log";
      if (download) {
        auto upload = f.links->upload.copy();
        std::lock_guard<std::mutex> lock(upload->board->mutex);
        const TransferRecord* r = find_transfer(upload->board->board.transfers, "t-1");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->status.state, TransferState::Failed);
        EXPECT_EQ(r->status.failure, "The connection closed before the transfer finished.");
        EXPECT_TRUE(r->status.interrupted);
      }
      // No partial file, and nothing of the session left running.
      EXPECT_TRUE(eventually([&] { return dir_entries(downloads.path()).empty(); }));
      EXPECT_TRUE(f.mux->wait_until([&] { return f.mux->live_connections() == 0; }, 10s));
      EXPECT_TRUE(eventually([&] { return f.runtime->handle().live_tasks() == 0; }))
          << ::testing::PrintToString(f.runtime->handle().live_task_names());
      EXPECT_TRUE(eventually([&] { return no_fds_beyond(fds); })) << fd_list() << " baseline " << fds;
      EXPECT_TRUE(eventually([&] { return threads_outside_the_pool() == threads; }))
          << threads_outside_the_pool() << " threads, " << threads << " before";
    }
  }
}

// The stand-in's own plan: the fault falls due once its bytes have gone out after the
// Welcome, so what was sent before it still arrives.
TEST_P(SessionLink, APlannedFaultFallsDueOnceItsBytesHaveGoneOut) {
  sim::MuxServerOptions o = with_abilities(GetParam(), {"chat"});
  o.answer_pings = false;
  const std::string message = R"({"text":"last words"})";
  o.fault = sim::LinkFaultPlan{sim::LinkFault::Fin, message.size() + 6};
  LinkFixture f(o);
  ASSERT_EQ(f.start(), std::nullopt);
  ASSERT_TRUE(f.mux->send_frame(9, message));
  ASSERT_TRUE(eventually([&] { return f.ended().has_value(); }));
  EXPECT_EQ(f.ended_message(), std::string(native::kSessionEndedMessage));
  auto chat = f.links->chat_link.copy();
  std::lock_guard<std::mutex> lock(chat->chat->mutex);
  ASSERT_EQ(chat->chat->state.entries.size(), 1u);
  EXPECT_EQ(chat->chat->state.entries[0].text, "last words");
}

// ---- the runner on its own, over a dialled connection ---------------------------------

struct EndCause {
  std::mutex mutex;
  std::optional<std::string> cause;
  mux::LinkEnded callback() {
    return [this](std::optional<std::string> why) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!cause) cause = why.value_or("closed");
    };
  }
  std::optional<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return cause;
  }
};

struct RunnerFixture {
  RunnerFixture() {
    sim::MuxServerOptions o;
    o.credentials = std::make_pair("sid", "cap");
    server = std::make_unique<sim::MuxServer>(o);
    server->start();
    log::capture_to_memory(true);
    (void)rt::spawn(runtime.handle(), rt::sleep_for(1ms)).blocking_join();
  }
  ~RunnerFixture() { log::capture_to_memory(false); }

  // Dials the stand-in and starts the runner with `in` (stream, pipe and stats filled in).
  rt::JoinHandle<void> run(mux::MuxSessionInputs in) {
    auto dialed = rt::spawn(runtime.handle(), mux::dial_session(runtime.handle(), {server->address(), "sid", "cap", false}))
                      .blocking_join();
    EXPECT_TRUE(dialed.finished() && dialed.value && dialed.value->ok());
    in.stream = std::move(dialed.value->value().stream);
    auto [link_end, viewer_end] = rt::make_duplex_pipe(rt::executor_of(runtime.handle()), mux::kRfbPipeCapacity);
    in.rfb_pipe = std::make_shared<rt::DuplexPipeEnd>(std::move(link_end));
    viewer = std::make_shared<rt::DuplexPipeEnd>(std::move(viewer_end));
    in.stats = stats;
    return rt::spawn(runtime.handle(), mux::run_multiplex_session(runtime.handle(), std::move(in)));
  }

  // Inputs whose keep-alive pings every second and ends the link after `limit` of
  // silence; why the link ended is kept in `ended`.
  mux::MuxSessionInputs watched(std::chrono::milliseconds limit) {
    mux::MuxSessionInputs in;
    in.ping_interval_secs = 1;
    in.silence_limit = limit;
    in.on_link_ended = ended.callback();
    return in;
  }

  // Once the keep-alive has had an answer: one chat frame more than the consumer's queue
  // holds, so that the reader, the queue full, waits for room.
  void hold_up_the_reader(const rt::Receiver<MuxPayload>& chat_in_rx) {
    ASSERT_TRUE(eventually([] { return logged("RTT rtt_us="); }));
    for (std::size_t i = 0; i <= mux::kPayloadQueueCapacity; ++i) {
      ASSERT_TRUE(server->send_frame(9, "chat-" + std::to_string(i)));
    }
    ASSERT_TRUE(eventually([&] { return chat_in_rx.size() == mux::kPayloadQueueCapacity; }));
  }

  // Gives `in` a chat link; the payloads it hands on are the returned queue's.
  rt::Receiver<MuxPayload>& chat_into(mux::MuxSessionInputs& in) {
    auto out = rt::make_channel<MuxPayload>(mux::kPayloadQueueCapacity);
    auto inbound = rt::make_channel<MuxPayload>(mux::kPayloadQueueCapacity);
    chat_out.emplace(std::move(out.first));
    chat_in.emplace(std::move(inbound.second));
    in.chat = mux::PayloadLink{std::move(out.second), std::move(inbound.first)};
    return *chat_in;
  }

  std::unique_ptr<sim::MuxServer> server;
  std::shared_ptr<mux::MuxStats> stats = std::make_shared<mux::MuxStats>();
  std::shared_ptr<rt::DuplexPipeEnd> viewer;
  std::optional<rt::Sender<MuxPayload>> chat_out;
  std::optional<rt::Receiver<MuxPayload>> chat_in;
  // Before the runtime: it outlives the runner's last call of its callback.
  EndCause ended;
  rt::Runtime runtime;
};

// The first word a link's end was told with ("closed" for none).
TEST(SessionRunner, TheRfbBridgeCarriesBothDirections) {
  RunnerFixture f;
  auto runner = f.run({});
  // Viewer to workspace: one write of 40,000 bytes leaves as read-sized frames.
  std::vector<std::uint8_t> data(40000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto writer = rt::spawn(f.runtime.handle(), [&]() -> rt::Task<void> {
    co_await asio::async_write(*f.viewer, asio::buffer(data), asio::use_awaitable);
  });
  auto total = [&] {
    std::size_t n = 0;
    for (const auto& p : f.server->received_on(1)) n += p.size();
    return n;
  };
  ASSERT_TRUE(f.server->wait_until([&] { return total() == data.size(); }, 10s));
  const auto frames = f.server->received_on(1);
  EXPECT_GE(frames.size(), 2u);
  std::vector<std::uint8_t> joined;
  for (const auto& p : frames) {
    EXPECT_LE(p.size(), mux::kRfbBridgeChunk);
    joined.insert(joined.end(), p.begin(), p.end());
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(f.stats->vnc_in_bytes.load(), data.size() + 6 * frames.size());
  EXPECT_EQ(f.stats->mux_local_to_mux_frames.load(), frames.size());

  // Workspace to viewer: channel-1 payloads in order, an empty one counted but not written.
  ASSERT_TRUE(f.server->send_frame(1, "abc"));
  ASSERT_TRUE(f.server->send_frame(1, ""));
  ASSERT_TRUE(f.server->send_frame(1, "def"));
  std::array<std::uint8_t, 6> got{};
  auto read = rt::spawn(f.runtime.handle(), [&]() -> rt::Task<void> {
    co_await asio::async_read(*f.viewer, asio::buffer(got), asio::use_awaitable);
  }).blocking_join();
  EXPECT_TRUE(read.finished());
  EXPECT_EQ(std::string(got.begin(), got.end()), "abcdef");
  EXPECT_TRUE(eventually([&] { return f.stats->mux_to_local_frames.load() == 3; }));
  EXPECT_EQ(f.stats->vnc_out_bytes.load(), 3u + 6 + 0 + 6 + 3 + 6);
  EXPECT_TRUE(writer.blocking_join().finished());
}

TEST(SessionRunner, AConsumerThatStopsTakingHoldsUpTheWholeLink) {
  RunnerFixture f;
  auto chat_out = rt::make_channel<MuxPayload>(mux::kPayloadQueueCapacity);
  auto chat_in = rt::make_channel<MuxPayload>(mux::kPayloadQueueCapacity);
  auto clip_out = rt::make_channel<MuxPayload>(mux::kPayloadQueueCapacity);
  auto clip_in = rt::make_channel<MuxPayload>(mux::kPayloadQueueCapacity);
  rt::Receiver<MuxPayload>& chat_in_rx = chat_in.second;
  rt::Receiver<MuxPayload>& clip_in_rx = clip_in.second;
  mux::MuxSessionInputs in;
  in.chat = mux::PayloadLink{std::move(chat_out.second), std::move(chat_in.first)};
  in.clipboard = mux::PayloadLink{std::move(clip_out.second), std::move(clip_in.first)};
  auto runner = f.run(std::move(in));
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(f.server->send_frame(9, "chat-" + std::to_string(i)));
  ASSERT_TRUE(f.server->send_frame(3, "clip"));
  ASSERT_TRUE(eventually([&] { return chat_in_rx.size() == 32; }));
  // The 33rd chat payload waits for room, and the clipboard payload behind it waits too.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(clip_in_rx.size(), 0u);
  EXPECT_EQ(text_of(chat_in_rx.try_recv().value()), "chat-0");
  EXPECT_TRUE(eventually([&] { return clip_in_rx.size() == 1; }));
  EXPECT_EQ(chat_in_rx.size(), 32u);
}

// The Pongs wait unread in the socket while the reader waits for room: no silence of the
// workspace, for up to a limit's more time.
TEST(SessionRunner, AConsumerHoldingUpTheLinkPastTheSilenceLimitDoesNotEndIt) {
  RunnerFixture f;
  // As in the fault table: pings often enough that a live workspace never comes near it.
  mux::MuxSessionInputs in = f.watched(3s);
  rt::Receiver<MuxPayload>& chat_in_rx = f.chat_into(in);
  auto runner = f.run(std::move(in));
  ASSERT_NO_FATAL_FAILURE(f.hold_up_the_reader(chat_in_rx));
  std::this_thread::sleep_for(4500ms);
  EXPECT_FALSE(runner.is_finished());
  while (chat_in_rx.try_recv().ok()) {
  }
  // The answers that waited are read, and later ones too: the link goes on.
  const std::size_t answered = simtest::count_logged("RTT rtt_us=");
  EXPECT_TRUE(eventually([&] { return simtest::count_logged("RTT rtt_us=") >= answered + 3; }));
  EXPECT_FALSE(runner.is_finished());
  EXPECT_FALSE(logged("multiplex link silent"));
}

// A consumer that never takes again holds the reader for ever: beyond a limit's time the
// hold counts as silence, and the link ends as a silent one does.
TEST(SessionRunner, AConsumerThatNeverTakesAgainEndsTheLinkAsSilenceDoes) {
  RunnerFixture f;
  mux::MuxSessionInputs in = f.watched(1s);
  rt::Receiver<MuxPayload>& chat_in_rx = f.chat_into(in);
  auto runner = f.run(std::move(in));
  ASSERT_NO_FATAL_FAILURE(f.hold_up_the_reader(chat_in_rx));
  EXPECT_TRUE(runner.blocking_join_for(20s).has_value());
  EXPECT_EQ(f.ended.get(), std::optional<std::string>("the workspace stopped answering (no reply for 1 s)"));
}

// A client frozen past the limit (every thread of its runtime stopped, as in a stopped
// process or on a starved machine) on a healthy link: the workspace's frame sent meanwhile
// waits in the socket, and the watch lets the reader take it before judging, whichever of
// the two runs first once the client goes on.
TEST(SessionRunner, AClientFrozenPastTheSilenceLimitKeepsAHealthyLink) {
  RunnerFixture f;
  mux::MuxSessionInputs in = f.watched(2s);
  rt::Receiver<MuxPayload>& chat_in_rx = f.chat_into(in);
  auto runner = f.run(std::move(in));
  ASSERT_TRUE(eventually([] { return logged("RTT rtt_us="); }));
  // Both workers stop together, for longer than the limit.
  std::latch stopped(3);
  auto freeze = [&]() -> rt::Task<void> {
    stopped.arrive_and_wait();
    std::this_thread::sleep_for(3500ms);
    co_return;
  };
  auto a = rt::spawn(f.runtime.handle(), freeze());
  auto b = rt::spawn(f.runtime.handle(), freeze());
  stopped.arrive_and_wait();
  ASSERT_TRUE(f.server->send_frame(9, "while frozen"));
  ASSERT_TRUE(a.blocking_join().finished());
  ASSERT_TRUE(b.blocking_join().finished());
  ASSERT_TRUE(eventually([&] { return chat_in_rx.size() == 1; }));
  EXPECT_EQ(text_of(chat_in_rx.try_recv().value()), "while frozen");
  // The keep-alive goes on and its answers are read.
  const std::size_t answered = simtest::count_logged("RTT rtt_us=");
  EXPECT_TRUE(eventually([&] { return simtest::count_logged("RTT rtt_us=") >= answered + 2; }));
  EXPECT_FALSE(runner.is_finished());
  EXPECT_EQ(f.ended.get(), std::nullopt);
  EXPECT_FALSE(logged("multiplex link silent"));
}

// A workspace that answers no Ping but keeps sending shows it is there: whole frames, or
// one large frame arriving steadily (16 KiB at a time), keep the link up well past the
// limit; a trickle of bytes that never makes a frame ends it at the limit.
TEST(SessionRunner, FramesOrSteadyProgressKeepTheLinkUpWithoutPongsAndATrickleDoesNot) {
  struct Case {
    const char* name;
    std::string opening;  // sent once, raw
    std::function<void(sim::MuxServer&)> step;
    bool lives;
  };
  // A frame on a channel the client does not use, declared 4 MiB long: it never ends here.
  const std::string large_header{'\x01', '\x06', '\x00', '\x40', '\x00', '\x00'};
  const std::vector<Case> cases = {
      {"a whole frame now and then", "", [](sim::MuxServer& s) { s.send_frame(6, "tick"); }, true},
      {"a large frame, 16 KiB at a time", large_header,
       [](sim::MuxServer& s) { s.send_raw(std::string(mux::LinkLiveness::kProgressBytes, 'x')); }, true},
      {"a trickle of bytes", large_header, [](sim::MuxServer& s) { s.send_raw("x"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerFixture f;
    sim::MuxServerOptions o;
    o.credentials = std::make_pair("sid", "cap");
    o.answer_pings = false;
    f.server = std::make_unique<sim::MuxServer>(o);
    f.server->start();
    mux::MuxSessionInputs in = f.watched(2s);
    auto runner = f.run(std::move(in));
    ASSERT_TRUE(f.server->wait_until([&] { return f.server->welcomed() == 1; }, 10s));
    if (!c.opening.empty()) ASSERT_TRUE(f.server->send_raw(c.opening));
    // Two and a half limits' time, a step every 300 ms.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until && !runner.is_finished()) {
      c.step(*f.server);
      std::this_thread::sleep_for(300ms);
    }
    if (c.lives) {
      EXPECT_FALSE(runner.is_finished());
      EXPECT_FALSE(logged("multiplex link silent"));
    } else {
      EXPECT_TRUE(runner.blocking_join_for(10s).has_value());
      EXPECT_EQ(f.ended.get(), std::optional<std::string>("the workspace stopped answering (no reply for 2 s)"));
    }
  }
}

TEST(SessionRunner, TheViewerClosingItsEndEndsTheRunnerAndStopsOnlyTheSenders) {
  RunnerFixture f;
  auto clip_out = rt::make_channel<MuxPayload>(mux::kPayloadQueueCapacity);
  auto clip_in = rt::make_channel<MuxPayload>(mux::kPayloadQueueCapacity);
  const rt::Sender<MuxPayload>& clip_out_tx = clip_out.first;
  mux::MuxSessionInputs in;
  in.clipboard = mux::PayloadLink{std::move(clip_out.second), std::move(clip_in.first)};
  auto runner = f.run(std::move(in));
  ASSERT_TRUE(f.server->wait_until([&] { return f.server->received_on(0).size() >= 1; }, 10s));
  f.viewer->close();
  EXPECT_TRUE(runner.blocking_join().finished());
  // The clipboard sender was cancelled: its queue is closed to its producers.
  EXPECT_TRUE(eventually([&] { return clip_out_tx.is_closed(); }));
  // The keep-alive was not: the socket still carries pings.
  const std::size_t pings = f.server->received_on(0).size();
  EXPECT_TRUE(f.server->wait_until([&] { return f.server->received_on(0).size() > pings; }, 10s));
  EXPECT_EQ(f.server->live_connections(), 1u);
}


TEST(SessionRunner, TheStandInBridgesChannelOneToAnRfbServer) {
  // A stand-in RFB server: reads what the viewer sent, answers, then hangs up.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string heard;
  std::thread rfb_server([&] {
    asio::ip::tcp::socket s = acceptor.accept();
    std::array<char, 5> buf{};
    asio::read(s, asio::buffer(buf));
    heard.assign(buf.begin(), buf.end());
    asio::write(s, asio::buffer(std::string_view("world")));
  });

  sim::MuxServerOptions o;
  o.credentials = std::make_pair("sid", "cap");
  o.rfb_bridge = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  RunnerFixture f;
  f.server = std::make_unique<sim::MuxServer>(o);
  f.server->start();
  auto runner = f.run({});
  auto exchange = rt::spawn(f.runtime.handle(), [&]() -> rt::Task<std::string> {
    co_await asio::async_write(*f.viewer, asio::buffer(std::string_view("hello")), asio::use_awaitable);
    std::array<char, 5> got{};
    co_await asio::async_read(*f.viewer, asio::buffer(got), asio::use_awaitable);
    co_return std::string(got.begin(), got.end());
  }).blocking_join();
  rfb_server.join();
  ASSERT_TRUE(exchange.finished());
  EXPECT_EQ(*exchange.value, "world");
  EXPECT_EQ(heard, "hello");
  // The RFB server hung up: the stand-in ends the session, and the link notices.
  EXPECT_TRUE(runner.blocking_join_for(10s).has_value());
}

}  // namespace
}  // namespace qm
