// What the sign-in screen and each account screen cost while they stay on the window and
// nothing moves, in the real client on an Xvfb with a window manager, against the
// stand-in's account users: with the pointer resting in the window, the client builds no
// more frames than what the screen shows asks for (none for a still screen, the blinks of
// a text cursor while a field is typed in) and uses under 2% of a core. Each account
// screen is reached by signing in as the stand-in's user for it (or "Forgot password?"),
// the account setup window by a user whose session asks for it.
//
// The frames come from the client's "frames built" debug lines (frames_at_rest.hpp);
// the screens are read back with OCR, and the screenshots are left in
// <build>/Testing/gui-shots/ to look at.

#include <gtest/gtest.h>

#include <iostream>

#include "client/native/testing/frames_at_rest.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/screen_text.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_account.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

// A blinking text cursor: it shows or hides about twice in 1.2 s, and each change is
// followed by a frame that finds the picture still.
constexpr double kCursorBlinkFrames = 4.0;

class RestScreensE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    ASSERT_TRUE(wm_.ok());
    sim::SimConfig c;
    for (auto& u : sim::account_demo_users()) c.users.push_back(u);
    // A session for the user who must finish their account's setup in it.
    sim::MuxServerOptions o;
    o.channel_services = {std::make_shared<sim::SimRfbDesktop>(1024, 768)};
    stand_in_ = simtest::start_sim_with_mux(std::move(o), std::move(c));
    sim_ = stand_in_.sim.get();
    write_v1_features_seen(dir_.path());
  }

  bool shows(const std::string& needle, const std::string& name) {
    return wait_for_text(display_, dir_, {window_.x, window_.y, window_.width, window_.height}, shows_text(needle),
                         page_, name);
  }

  // Clicks the middle of the line OCR read last that holds `text`.
  bool click_line(ClientRun& client, const std::string& text) {
    const OcrBox* line = page_.line_with(text);
    if (!line) return false;
    client.click(window_, line->centre_x() - window_.x, line->centre_y() - window_.y);
    return true;
  }

  void expect_still(ClientRun& client, const std::string& what, double frames_per_second) {
    const RestFigures f = frames_at_rest(
        {display_, client.pid(), [&] { return client.log_text(); }, window_.x + 20, window_.y + window_.height - 20});
    std::cout << what << ": " << f.describe() << "\n";
    EXPECT_TRUE(f.frames_within(frames_per_second)) << what << ": " << f.describe();
    EXPECT_LT(f.cpu_share(), 0.02) << what << ": " << f.describe();
  }

  XvfbDisplay display_;
  TempDir dir_;
  Openbox wm_{display_, dir_.path()};
  simtest::SimWithMux stand_in_;
  sim::WorkspaceSim* sim_ = nullptr;
  WindowRect window_;
  OcrPage page_;
};

TEST_F(RestScreensE2E, SignInAndAccountScreensBuildNoFramesWhileNothingMoves) {
  ClientRun client(display_, dir_.path(), {}, {{"SPDLOG_LEVEL", kFrameCountsLogLevel}});
  OpenedWindow opened = client.open_at_sign_in(shot_path("rest-sign-in"));
  ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << read_text(dir_.sub("stderr.txt"));
  window_ = *opened.window;
  expect_still(client, "sign-in", 0);

  // A field being typed in: only its cursor's blinks.
  const std::vector<int> fields = field_centres(*opened.shot, window_, 100, opened.look.button_top);
  ASSERT_GE(fields.size(), 3u);
  client.click(window_, window_.width / 2, fields[1]);
  client.type("someone");
  expect_still(client, "sign-in, a field typed in", kCursorBlinkFrames);

  // The password reset, from the sign-in form's "Forgot password?".
  ASSERT_TRUE(shows("Forgot password?", "rest-forgot")) << page_.all();
  ASSERT_TRUE(click_line(client, "Forgot password?")) << page_.all();
  ASSERT_TRUE(shows("Reset password", "rest-password-reset")) << page_.all();
  expect_still(client, "password reset", 0);
  EXPECT_EQ(client.log_text().find("client panic"), std::string::npos);
}

TEST_F(RestScreensE2E, TheConnectingSpinnerTurnsAtTheFramePeriodAndNoFaster) {
  // A broker that never answers keeps the connecting screen up: its spinner is the one
  // thing here that moves by itself, a turn every frame period (33 ms).
  SilentBroker broker;
  ClientRun client(display_, dir_.path(), {}, {{"SPDLOG_LEVEL", kFrameCountsLogLevel}});
  OpenedWindow opened = client.open_at_sign_in();
  ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << read_text(dir_.sub("stderr.txt"));
  window_ = *opened.window;
  ASSERT_TRUE(client.sign_in(opened, broker.url(), "demo", "demo-password").empty());
  ASSERT_TRUE(shows("Connecting to", "rest-connecting")) << page_.all();
  const RestFigures f = frames_at_rest(
      {display_, client.pid(), [&] { return client.log_text(); }, window_.x + 20, window_.y + window_.height - 20});
  std::cout << "connecting: " << f.describe() << "\n";
  EXPECT_TRUE(f.frames_within(1000.0 / 33.0)) << f.describe();
  EXPECT_GE(static_cast<double>(f.at_rest()), 15.0 * f.seconds) << "the spinner stood still: " << f.describe();
}

TEST_F(RestScreensE2E, AccountScreensBuildNoFramesWhileNothingMoves) {
  // Each account screen, signed in to as its user by a client of its own (a form left
  // behind keeps what was typed into it).
  struct Screen {
    const char* name;
    const char* user;
    const char* password;
    const char* shown;  // a line of text it shows
    bool session = false;  // shown over a session, which fills the display
  };
  const Screen screens[] = {
      {"two-factor", "totp-demo", "demo-password", "Two-factor required"},
      {"password change", "change-demo", "temporary-password", "Choose a new password"},
      {"recovery setup", "recovery-demo", "demo-password", "Set account recovery"},
      {"admin passkey", "admin-demo", "demo-password", "Admin passkey required"},
      {"admin passkey registration", "admin-new-demo", "demo-password", "registration"},
      {"account setup window", "setup-demo", "demo-password", "Quillmarsh account setup", true},
  };
  for (const Screen& s : screens) {
    SCOPED_TRACE(s.name);
    const std::string root = dir_.sub(s.user);
    write_v1_features_seen(root);
    ClientRun client(display_, root, {}, {{"SPDLOG_LEVEL", kFrameCountsLogLevel}});
    OpenedWindow opened = client.open_at_sign_in();
    ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << read_text(root + "/stderr.txt");
    window_ = *opened.window;
    const std::string signed_in = client.sign_in(opened, sim_->http_url(), s.user, s.password);
    ASSERT_TRUE(signed_in.empty()) << signed_in;
    if (s.session) {
      ASSERT_TRUE(eventually([&] {
        auto g = window_geometry(display_.name(), window_.id);
        if (g) window_ = *g;
        return g && g->width == 1280 && g->height == 1024;
      })) << "the session window did not take the screen";
    }
    ASSERT_TRUE(shows(s.shown, std::string("rest-") + s.name)) << page_.all();
    expect_still(client, s.name, 0);
    EXPECT_EQ(client.log_text().find("client panic"), std::string::npos);
  }
}

}  // namespace
}  // namespace qm::native::test
