// A log folder that stops taking data while a session runs: the real client under Xvfb
// with a window manager, signed in to the stand-in, its log folder a FUSE folder whose
// writes can be made to hang. SDL logs each window event (SDL_EVENT_LOGGING=2) on the GUI
// thread, so the test's pointer motion floods the log while it hangs. Checked:
// - the window goes on answering: the motion reaches the workspace as pointer events;
// - the link keeps its session past the silence limit (made short here);
// - once the folder answers again, the log tells how many lines it dropped, and every
//   line in it is whole;
// - a client closed while its log hangs ends its main thread all the same.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>

#include "client/native/testing/openbox.hpp"
#include "client/native/testing/rfb_client_messages.hpp"
#include "client/native/testing/proc_status.hpp"
#include "client/native/testing/stalling_folder.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

// Last: its macros (None, Bool, Status) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qm::native::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDropped = " lines were dropped while the log file did not take them";

struct Released {
  StallingFolder& folder;
  ~Released() { folder.release_writes(); }
};

class LogFolderHangE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    wm_ = std::make_unique<Openbox>(display_, dir_.path());
    write_v1_features_seen(root_);
    sim::MuxServerOptions o;
    o.welcome = sim::welcome_json({}, 1280, 1024);
    o.channel_services = {desktop_};
    stand_in_ = simtest::start_sim_with_mux(std::move(o));
    mux_ = stand_in_.mux;
  }

  // The last pointer event the workspace received.
  std::optional<RfbPointerEvent> last_pointer() const {
    RfbClientMessages sent;
    for (const sim::MuxFrameRecord& r : mux_->received()) {
      if (r.channel == 1) sent.feed(r.payload);
    }
    if (sent.pointers().empty()) return std::nullopt;
    return sent.pointers().back();
  }

  // Moves the pointer to (x, y) on the screen and waits until the workspace has it there.
  bool pointer_reaches(int x, int y, const std::string& why) {
    move_pointer(display_, x, y);
    return reached(x, y, why);
  }
  bool reached(int x, int y, const std::string& why) {
    const bool seen = eventually(
        [&] {
          const auto p = last_pointer();
          return p && p->x == x && p->y == y;
        },
        30s);
    EXPECT_TRUE(seen) << why << ": the workspace's last pointer event is not at " << x << "," << y;
    return seen;
  }

  XvfbDisplay display_;
  TempDir dir_;
  std::unique_ptr<Openbox> wm_;
  std::string root_ = dir_.sub("client");
  std::shared_ptr<sim::SimRfbDesktop> desktop_ = std::make_shared<sim::SimRfbDesktop>(1280, 1024);
  simtest::SimWithMux stand_in_;
  sim::MuxServer* mux_ = nullptr;
};

TEST_F(LogFolderHangE2E, TheWindowAndTheSessionGoOnAndTheLogCountsWhatItDropped) {
  const std::string logs = root_ + "/state/Quillmarsh/logs";
  fs::create_directories(logs);
  StallingFolder folder(logs);
  ASSERT_TRUE(folder.mounted()) << folder.error();
  ClientRun client(display_, root_, {},
                   {{"QUILLMARSH_LINK_SILENCE_MS", "3000"}, {"SPDLOG_LEVEL", "info"}, {"SDL_EVENT_LOGGING", "2"}});
  // Whatever fails, the writes go on before the client is ended: a process held in the
  // kernel by a hung write ends only once it is let go.
  const Released released{folder};
  OpenedWindow opened = client.open_at_sign_in();
  ASSERT_TRUE(opened.ok()) << opened.failure();
  ASSERT_EQ(client.sign_in(opened, stand_in_.sim->http_url(), "demo", "demo-password"), "");
  ASSERT_TRUE(mux_->wait_until([&] { return desktop_->sessions() >= 1; }, 60s)) << client.log_text();
  ASSERT_TRUE(wait_for_full_screen(display_, *opened.window)) << "the session window did not cover the display";
  ASSERT_TRUE(pointer_reaches(400, 300, "before the hang"));

  folder.stall_writes();
  ASSERT_TRUE(pointer_reaches(410, 300, "as the log begins to hang"));
  ASSERT_TRUE(folder.wait_until([](const auto& s) { return s.waiting >= 1; }, 20s)) << "the log never wrote";
  const std::size_t pongs = mux_->pongs_sent();

  // Far more motion than the log's buffer holds lines for, each logged by the GUI thread.
  {
    Display* d = XOpenDisplay(display_.name().c_str());
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 4000; ++i) XTestFakeMotionEvent(d, -1, 500 + (i % 2), 500, CurrentTime);
    XTestFakeMotionEvent(d, -1, 640, 512, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
  }
  EXPECT_TRUE(reached(640, 512, "while the log hangs"));
  // The link keeps its session for longer than the silence limit.
  EXPECT_TRUE(mux_->wait_until([&] { return mux_->pongs_sent() >= pongs + 3; }, 30s));
  EXPECT_EQ(folder.writes_waiting(), 1u) << "the log stopped hanging before its time";
  EXPECT_TRUE(pointer_reaches(420, 300, "after the silence limit"));

  folder.release_writes();
  ASSERT_TRUE(client.wait_for_log(kDropped, 30s)) << client.log_text().substr(0, 4000);
  const std::string log = client.log_text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(std::string("WARN quillmarsh: log: (\\d+)") + kDropped)));
  EXPECT_GT(std::stoul(m[1]), 1000u) << "the flood's lines were not counted";
  const std::regex whole(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [^ ]+: .*)");
  std::istringstream lines(log);
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) EXPECT_TRUE(std::regex_match(line, whole)) << line;
  EXPECT_TRUE(log.ends_with("\n"));
  EXPECT_GT(n, 10u);
  EXPECT_EQ(log.find("multiplex link silent"), std::string::npos) << log;
  EXPECT_TRUE(pointer_reaches(430, 300, "after the log came back"));
  EXPECT_TRUE(client.running());

  // Closed while its log hangs: the main thread ends after its short wait for the log.
  folder.stall_writes();
  ASSERT_TRUE(pointer_reaches(440, 300, "as the log hangs again"));
  ASSERT_TRUE(folder.wait_until([](const auto& s) { return s.waiting >= 1; }, 20s));
  ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return process_state(client.pid()) == 'Z'; }, 30s))
      << "the client's main thread is still running: state " << process_state(client.pid());
  folder.release_writes();  // the kernel lets the writer go only now
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

}  // namespace
}  // namespace qm::native::test
