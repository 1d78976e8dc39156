// A click made without moving the pointer (press and release in one burst, as
// `xdotool click 1`, a touch screen's tap or a remote desktop tool gives it) shows what
// it did while the pointer stays still, in the real client on an Xvfb with a window
// manager: the pointer is put on the control first and the window left to settle, then
// the click comes alone and nothing else moves until the window shows the result. Dear
// ImGui takes the press and the release a frame apart, acts on the release, and draws
// what it changed on the frame after: the result of a click whose effect lands after
// its control was drawn (the two-factor screen's "Use a recovery code instead", the chat's
// "Send" with nothing typed) stayed off the window for as long as nothing moved.
//
// Each control that changes a screen in place is clicked so: "Remember this device" and
// the Screen drop-down of the sign-in form, the two-factor screen's links both ways, the
// transfers drawer's "Show audit" and "Hide audit", the chat's "Send" and its contact
// list (which raises the chat window over the command palette). The keyboard too: Tab
// into the two-factor code and typed digits, and Ctrl+Enter sending a chat message.
//
// The window is read back with OCR and pixel counts; screenshots are left in
// <build>/Testing/gui-shots/ to look at.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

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

using namespace std::chrono_literals;

// How long a click's result may take to show. The fault was a result never shown while
// the pointer stayed still: the limit is generous for a loaded machine, and nothing moves
// meanwhile.
constexpr auto kShownWithin = 10s;

// Pixels that differ between two screenshots inside `w`.
int pixels_changed(const Screenshot& a, const Screenshot& b, const WindowRect& w) {
  int n = 0;
  for (int y = w.y; y < w.y + w.height; ++y) {
    for (int x = w.x; x < w.x + w.width; ++x) n += a.at(x, y) == b.at(x, y) ? 0 : 1;
  }
  return n;
}

class StillClickE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    ASSERT_TRUE(wm_.ok());
    write_v1_features_seen(dir_.path());
  }

  OcrRegion whole() const { return {window_.x, window_.y, window_.width, window_.height}; }

  // Reads the window until `done` holds for what OCR finds (the pointer untouched).
  bool reads(const std::function<bool(const OcrPage&)>& done, const std::string& name,
             std::chrono::milliseconds limit = 60s) {
    return wait_for_text(display_, dir_, whole(), done, page_, name, limit);
  }
  bool shows(const std::string& needle, const std::string& name, std::chrono::milliseconds limit = 60s) {
    return reads(shows_text(needle), name, limit);
  }

  // Puts the pointer on the line OCR read last that holds `text`, waits until the window
  // stays the same for a while (whatever the pointer's arrival changed has been drawn),
  // then presses and releases the first button in one burst, without moving. The window
  // as it was just before the click is left in `before_`.
  bool click_still(const std::string& text) { return click_still(page_.line_with(text)); }
  bool click_still(const OcrBox* line) {
    if (!line) return false;
    move_pointer(display_, line->centre_x(), line->centre_y());
    std::optional<Screenshot> last;
    const bool settled = eventually([&] {
      auto now = Screenshot::take(display_);
      if (!now) return false;
      const bool same = last && pixels_changed(*last, *now, window_) == 0;
      last = std::move(now);
      if (!same) std::this_thread::sleep_for(300ms);
      return same;
    });
    if (!settled) return false;
    before_ = last;
    return run_capture({"xdotool", "click", "1"}, {{"DISPLAY", display_.name()}}).has_value();
  }

  // Keys in one burst each, as xdotool sends them.
  void keys(const std::string& keysym) { run_capture({"xdotool", "key", keysym}, {{"DISPLAY", display_.name()}}); }

  XvfbDisplay display_;
  TempDir dir_;
  Openbox wm_{display_, dir_.path()};
  WindowRect window_;
  OcrPage page_;
  std::optional<Screenshot> before_;
  OcrBox button_;  // a control found by its colour
};

TEST_F(StillClickE2E, SignInFormAndTwoFactorScreenShowWhatAClickDid) {
  sim::SimConfig c;
  for (auto& u : sim::account_demo_users()) c.users.push_back(u);
  sim::WorkspaceSim sim(c);
  sim.start();
  ClientRun client(display_, dir_.path());
  OpenedWindow opened = client.open_at_sign_in();
  ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << read_text(dir_.sub("stderr.txt"));
  window_ = *opened.window;

  // "Remember this device": its box, left of the label, gets a check mark.
  ASSERT_TRUE(shows("Remember this device", "still-sign-in")) << page_.all();
  const OcrBox label = *page_.line_with("Remember this device");
  auto marks = [&](const Screenshot& s) {
    return count_colour(s, window_, label.x - window_.x - 30, label.y - window_.y - 6, label.x - window_.x - 2,
                        label.y - window_.y + label.height + 6, kInk, 40);
  };
  ASSERT_TRUE(click_still("Remember this device")) << "the window never settled";
  const int unchecked = marks(*before_);
  std::optional<Screenshot> shot;
  EXPECT_TRUE(eventually(
      [&] {
        shot = Screenshot::take(display_, shot_path("still-remember"));
        return shot && marks(*shot) > unchecked + 10;
      },
      kShownWithin))
      << "no check mark (" << shot_path("still-remember") << ")";

  // The Screen drop-down opens on a click, and a click on "All screens" chooses it.
  ASSERT_TRUE(shows("This screen", "still-screen-combo")) << page_.all();
  ASSERT_TRUE(click_still("This screen")) << "the window never settled";
  EXPECT_TRUE(shows("All screens", "still-screen-combo-open", kShownWithin)) << "the drop-down never showed";
  ASSERT_TRUE(click_still("All screens")) << "the window never settled";
  EXPECT_TRUE(reads([](const OcrPage& p) { return p.line_with("All screens") && !p.line_with("This screen"); },
                    "still-screen-combo-chosen", kShownWithin))
      << "\"All screens\" never showed as chosen:\n"
      << page_.all();

  // The two-factor screen: to the recovery code and back.
  const std::string signed_in = client.sign_in(opened, sim.http_url(), "totp-demo", "demo-password");
  ASSERT_TRUE(signed_in.empty()) << signed_in;
  ASSERT_TRUE(shows("Use a recovery code instead", "still-two-factor")) << page_.all();
  ASSERT_TRUE(click_still("Use a recovery code instead")) << "the window never settled";
  EXPECT_TRUE(reads([](const OcrPage& p) { return p.line_with("16-character") && p.line_with("authenticator app instead"); },
                    "still-two-factor-recovery", kShownWithin))
      << "the recovery-code mode never showed:\n"
      << page_.all();
  ASSERT_TRUE(click_still("authenticator app instead")) << "the window never settled";
  EXPECT_TRUE(reads([](const OcrPage& p) { return p.line_with("6-digit code") && p.line_with("recovery code instead"); },
                    "still-two-factor-back", kShownWithin))
      << "the 6-digit mode never came back:\n"
      << page_.all();

  // The keyboard: Tab into the code field, then digits.
  keys("Tab");
  client.type("314159");
  EXPECT_TRUE(shows("314159", "still-two-factor-typed", kShownWithin)) << page_.all();
  EXPECT_EQ(client.log_text().find("client panic"), std::string::npos);
}

TEST_F(StillClickE2E, DrawerAndChatShowWhatAClickDid) {
  // A desktop that never changes and no desk that answers: nothing but the test's input
  // builds a frame.
  auto desktop = std::make_shared<sim::SimRfbDesktop>(1024, 768);
  sim::MuxServerOptions o;
  o.welcome = sim::welcome_json({"chat", "file_upload", "file_download"});
  o.channel_services = {desktop};
  const auto stand_in = simtest::start_sim_with_mux(std::move(o));
  ClientRun client(display_, dir_.path());
  OpenedWindow opened = client.open_at_sign_in();
  ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << read_text(dir_.sub("stderr.txt"));
  const std::string signed_in = client.sign_in(opened, stand_in.sim->http_url(), "demo", "demo-password");
  ASSERT_TRUE(signed_in.empty()) << signed_in;
  ASSERT_TRUE(stand_in.mux->wait_until([&] { return desktop->sessions() == 1; }, 60s)) << client.log_text();
  ASSERT_TRUE(eventually([&] {
    auto g = window_geometry(display_.name(), opened.window->id);
    if (g) window_ = *g;
    return g && g->width == 1280 && g->height == 1024;
  })) << "the session window did not take the screen";

  // The transfers drawer's audit, shown and hidden. The drawer's text is light on its
  // deep fill; its "Show audit" button (dark on a tint) sits left of the idle line.
  keys("ctrl+alt+shift+f");
  const OcrRegion drawer{window_.x + window_.width - 800, window_.y + window_.height - 420, 800, 420, 70, true};
  ASSERT_TRUE(wait_for_text(display_, dir_, drawer, shows_text("Idle - choose"), page_, "still-drawer")) << page_.all();
  // Left of the idle line ("Idle - choose ..."), found from the word "choose" as OCR
  // read it last: the drawer grows upwards with the audit, and OCR may read the button's
  // label as part of the line.
  auto audit_button = [&]() -> const OcrBox* {
    const auto shot = Screenshot::take(display_);
    const auto word = std::find_if(page_.words.begin(), page_.words.end(), [](const OcrBox& b) { return b.text == "choose"; });
    if (!shot || word == page_.words.end()) return nullptr;
    const OcrBox choose = *word;
    // A row of the button above or below its label, where the tint runs unbroken.
    for (int y = choose.y - window_.y - 6; y < choose.y - window_.y + choose.height + 6; ++y) {
      for (const Span& run : row_runs(*shot, window_, y, kTint, 3)) {
        const int right = window_.x + run.start + run.length;
        if (right < choose.x - 20 && right > choose.x - 90 && run.length > 40) {
          button_ = {"audit", window_.x + run.start, choose.y, run.length, choose.height};
          return &button_;
        }
      }
    }
    return nullptr;
  };
  ASSERT_TRUE(click_still(audit_button())) << "no audit button left of the idle line";
  EXPECT_TRUE(wait_for_text(display_, dir_, drawer, shows_text("Transfer audit"), page_, "still-drawer-audit", kShownWithin))
      << page_.all();
  ASSERT_TRUE(click_still(audit_button())) << "no audit button left of the idle line";
  EXPECT_TRUE(wait_for_text(
      display_, dir_, drawer,
      [](const OcrPage& p) { return p.line_with("Idle - choose") && !p.line_with("Transfer audit"); }, page_,
      "still-drawer-no-audit", kShownWithin))
      << page_.all();
  keys("ctrl+alt+shift+f");

  // Chat: "Send" with nothing typed says so.
  keys("ctrl+alt+shift+c");
  // The chat window opens at the top right.
  const OcrRegion chat{window_.x + window_.width / 2, window_.y, window_.width / 2, window_.height / 2};
  ASSERT_TRUE(wait_for_text(display_, dir_, chat, shows_text("Send"), page_, "still-chat")) << page_.all();
  ASSERT_TRUE(click_still("Send")) << "the window never settled";
  // "message is empty" (OCR reads its small "is" badly).
  EXPECT_TRUE(wait_for_text(display_, dir_, chat, shows_text("empty"), page_, "still-chat-empty", kShownWithin))
      << page_.all();

  // The palette opens over the chat window; a click on the chat's contact list raises
  // the chat window over it.
  keys("ctrl+alt+shift+p");
  ASSERT_TRUE(reads([](const OcrPage& p) { return p.line_with("Workspace actions") && p.line_with("Contacts"); },
                    "still-palette-over-chat"))
      << page_.all();
  // The contact's row, left of the conversation's heading that names it too.
  const OcrBox* contact = nullptr;
  for (const OcrBox& l : page_.lines) {
    if (l.text.find("Support") != std::string::npos && (!contact || l.x < contact->x)) contact = &l;
  }
  ASSERT_TRUE(click_still(contact)) << page_.all();
  std::optional<Screenshot> shot;
  EXPECT_TRUE(eventually(
      [&] {
        shot = Screenshot::take(display_, shot_path("still-chat-raised"));
        return shot && pixels_changed(*before_, *shot, window_) > 1000;
      },
      kShownWithin))
      << "the chat window was not raised (" << shot_path("still-chat-raised") << ")";

  // The keyboard: a message typed and sent with Ctrl+Enter shows in the conversation.
  ASSERT_TRUE(wait_for_text(display_, dir_, chat, shows_text("Type a message"), page_, "still-chat-field"))
      << page_.all();
  const OcrBox* field = page_.line_with("Type a message");
  ASSERT_TRUE(field);
  client.click(window_, field->centre_x() - window_.x, field->centre_y() - window_.y);
  client.type("hello there");
  keys("ctrl+Return");
  EXPECT_TRUE(wait_for_text(display_, dir_, chat, shows_text("to Quillmarsh Support: hello"), page_, "still-chat-sent",
                            kShownWithin))
      << page_.all();
  EXPECT_EQ(client.log_text().find("client panic"), std::string::npos);
}

}  // namespace
}  // namespace qm::native::test
