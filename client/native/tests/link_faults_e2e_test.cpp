// The session link failing under the real window: the client runs under Xvfb with a
// window manager and signs in through the form against the stand-in (its RFB desktop on
// channel 1, its file side on channel 4), which then misbehaves as a network does.
// Checked through the words on the ended screen (OCR), the log and the downloads folder:
// - a workspace that goes silent, or a link that only trickles (a byte every half second,
//   never a whole answer), ends the session once the silence limit has passed
//   (QUILLMARSH_LINK_SILENCE_MS makes it short here), and the screen says so;
// - a connection reset with a download in flight names the reset and the interrupted
//   download on the screen, counts it in the log, and leaves no partial file;
// - a client killed in the middle of a download leaves its partial file, and the next
//   start of the client removes it.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include "client/native/files/download_temp_name.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/screen_text.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/sim_files.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFileName = "quarterly figures.bin";

class LinkFaultsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    wm_ = std::make_unique<Openbox>(display_, dir_.path());
    write_v1_features_seen(root_);
    sim::MuxServerOptions o;
    o.welcome = sim::welcome_json({"file_download"});
    o.channel_services = {desktop_};
    files_->attach(o);
    stand_in_ = simtest::start_sim_with_mux(std::move(o));
    mux_ = stand_in_.mux;
  }

  // Signs in through the window; the session window once the session's desktop is up.
  std::optional<WindowRect> sign_in(ClientRun& client, std::size_t session_number) {
    OpenedWindow opened = client.open_at_sign_in();
    EXPECT_TRUE(opened.ok()) << opened.failure();
    if (!opened.ok()) return std::nullopt;
    const std::string failed = client.sign_in(opened, stand_in_.sim->http_url(), "demo", "demo-password");
    EXPECT_EQ(failed, "");
    if (!failed.empty()) return std::nullopt;
    const bool up = mux_->wait_until([&] { return desktop_->sessions() >= session_number; }, 60s);
    EXPECT_TRUE(up) << client.log_text();
    if (!up) return std::nullopt;
    return opened.window;
  }

  // Offers a 2 MiB download that stops after 4 of its 32 chunks, and waits until the
  // client has written them into its temporary file.
  bool download_in_flight(const std::string& id) {
    sim::SimDownload d;
    d.transfer_id = id;
    d.filename = kFileName;
    d.content.assign(2u << 20, 0x61);
    d.stall_after_chunks = 4;
    if (!files_->offer_download(std::move(d))) return false;
    return files_->wait_until([&] { return files_->downloads()[id].acked.size() == 4; }, 60s) &&
           temp_files() == 1;
  }

  std::size_t temp_files() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(downloads_, ec)) n += is_download_temp_name(e.path().filename().string());
    return n;
  }

  // Waits for the ended screen of a failure (the windowed size, "Disconnected") and for
  // OCR to read every one of `needles` in it; what was read, for a failure message.
  std::string ended_screen_shows(const std::string& window_id, const std::vector<std::string>& needles,
                                 const std::string& name, bool& seen) {
    const std::string shot_file = dir_.sub("shot.png");
    std::string read;
    int attempt = 0;
    seen = eventually(
        [&] {
          auto w = window_geometry(display_.name(), window_id);
          auto shot = Screenshot::take(display_, shot_file);
          if (!w || !shot || look_at(*shot, *w).kind != ScreenKind::EndedDisconnected) return false;
          static constexpr int kThresholds[] = {70, 80, 60};
          const OcrPage page = read_screen_text(shot_file, dir_, {w->x, w->y, w->width, w->height, kThresholds[attempt++ % 3]});
          read = page.all();
          // A long line wraps: the words are looked for across the lines.
          std::string text = read;
          std::replace(text.begin(), text.end(), '\n', ' ');
          text = squeeze(text);
          for (const auto& n : needles) {
            if (text.find(squeeze(n)) == std::string::npos) return false;
          }
          return true;
        },
        60s);
    run_capture({"cp", shot_file, shot_path(name)});
    return read;
  }

  // Every log file of the client's runs, one after the other.
  std::string all_logs() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ + "/state/Quillmarsh/logs", ec)) out += read_text(e.path().string());
    return out;
  }

  // Signs in with a 3-second silence limit, has the link fail with `fault`, and checks the
  // ended screen and the log name the workspace that stopped answering.
  void expect_stopped_answering(sim::LinkFault fault, const std::string& shot_name) {
    ClientRun client(display_, root_, {}, {{"QUILLMARSH_LINK_SILENCE_MS", "3000"}});
    auto w = sign_in(client, 1);
    ASSERT_TRUE(w);
    ASSERT_TRUE(mux_->inject_fault(fault));
    bool seen = false;
    const std::string read = ended_screen_shows(
        w->id, {"Disconnected", "Your workspace session has ended.", "the workspace stopped answering", "(no reply for 3 s)"},
        shot_name, seen);
    EXPECT_TRUE(seen) << "the ended screen read:\n" << read << client.log_text();
    EXPECT_TRUE(client.wait_for_log("cause=\"the workspace stopped answering (no reply for 3 s)\"")) << client.log_text();
    EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
  }

  XvfbDisplay display_;
  TempDir dir_;
  std::unique_ptr<Openbox> wm_;
  std::string root_ = dir_.sub("client");
  std::string downloads_ = root_ + "/home/Downloads";
  std::shared_ptr<sim::SimRfbDesktop> desktop_ = std::make_shared<sim::SimRfbDesktop>(800, 600);
  std::shared_ptr<sim::SimFiles> files_ = std::make_shared<sim::SimFiles>();
  simtest::SimWithMux stand_in_;
  sim::MuxServer* mux_ = nullptr;
};



TEST_F(LinkFaultsE2E, ASilentWorkspaceEndsTheSessionAndTheScreenSaysSo) {
  expect_stopped_answering(sim::LinkFault::Silent, "link-silent-ended");
}

// The client itself stopped (SIGSTOP) for longer than the limit on a healthy link: once
// it goes on, it takes what came meanwhile before it judges the workspace, and the
// session goes on.
TEST_F(LinkFaultsE2E, AClientStoppedPastTheSilenceLimitKeepsItsHealthySession) {
  ClientRun client(display_, root_, {}, {{"QUILLMARSH_LINK_SILENCE_MS", "3000"}});
  auto w = sign_in(client, 1);
  ASSERT_TRUE(w);
  ASSERT_TRUE(client.wait_for_log("RTT rtt_us="));
  auto answers = [&] {
    const std::string log = client.log_text();
    std::size_t n = 0;
    for (std::size_t at = log.find("RTT rtt_us="); at != std::string::npos; at = log.find("RTT rtt_us=", at + 1)) ++n;
    return n;
  };
  ASSERT_EQ(::kill(client.pid(), SIGSTOP), 0);
  // The stop is the fault here: half as long again as the limit.
  std::this_thread::sleep_for(4500ms);
  const std::size_t before = answers();
  ASSERT_EQ(::kill(client.pid(), SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return answers() >= before + 2; }, 30s)) << client.log_text();
  const std::string log = client.log_text();
  EXPECT_EQ(log.find("multiplex link silent"), std::string::npos) << log;
  // A dropped session says so (the perf metrics lines carry the count too, at 0).
  EXPECT_EQ(log.find("RFB shovel exited unexpectedly"), std::string::npos) << log;
  EXPECT_TRUE(client.running());
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

// Bytes keep coming, but no Pong: the session ends all the same.
TEST_F(LinkFaultsE2E, ATricklingLinkEndsTheSessionAndTheScreenSaysSo) {
  expect_stopped_answering(sim::LinkFault::Trickle, "link-trickle-ended");
}

TEST_F(LinkFaultsE2E, AResetWithADownloadInFlightNamesBothAndLeavesNoPartialFile) {
  ClientRun client(display_, root_);
  auto w = sign_in(client, 1);
  ASSERT_TRUE(w);
  ASSERT_TRUE(download_in_flight("reset-1")) << client.log_text();
  ASSERT_TRUE(mux_->inject_fault(sim::LinkFault::Reset));
  bool seen = false;
  const std::string read =
      ended_screen_shows(w->id, {"Disconnected", "Connection reset by peer", "1 transfer was interrupted:", kFileName},
                         "link-reset-ended", seen);
  EXPECT_TRUE(seen) << "the ended screen read:\n" << read << client.log_text();
  EXPECT_TRUE(eventually([&] { return temp_files() == 0; })) << "a partial download was left behind";
  const std::string log = client.log_text();
  EXPECT_NE(log.find("cause=\"multiplex: I/O: Connection reset by peer (os error 104)\" interrupted_transfers=1"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("quarterly"), std::string::npos) << "a file name reached the log";
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

TEST_F(LinkFaultsE2E, AClientKilledMidDownloadHasItsPartialFileRemovedAtTheNextStart) {
  {
    ClientRun client(display_, root_);
    ASSERT_TRUE(sign_in(client, 1));
    ASSERT_TRUE(download_in_flight("crash-1")) << client.log_text();
    client.kill_now();
  }
  ASSERT_EQ(temp_files(), 1u) << "the killed client's partial download";
  // The next start sweeps it before anyone signs in.
  ClientRun client(display_, root_);
  EXPECT_TRUE(eventually([&] { return all_logs().find("removed leftover partial downloads count=1") != std::string::npos; },
                         60s))
      << all_logs();
  EXPECT_EQ(temp_files(), 0u);
  ASSERT_TRUE(client.open_at_sign_in().ok());
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

}  // namespace
}  // namespace qm::native::test
