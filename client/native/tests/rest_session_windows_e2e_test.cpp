// What each of a session's windows costs while it stays open and nothing moves, in the
// real client on an Xvfb with a window manager, against the stand-in bridged to a real
// Xvnc desktop: with the pointer resting over the desktop, the client builds no more
// frames than what the window shows asks for (none for a still window, one a second for
// a figure that refreshes each second) and uses under 2% of a core, and PointerEvents
// reach the workspace on channel 1 no more often than frames are built (the view sends
// the pointer's place on each frame while it rests over the desktop). One session goes through the
// update notice, the command palette, chat, the transfers drawer, diagnostics, the zoom
// and display controls, "V1 features", the print prompt and a download's failure alert,
// then the ended screen. (The account setup window is in rest_screens_e2e_test.)
//
// The frames come from the client's "frames built" debug lines (frames_at_rest.hpp);
// what each window shows is read back with OCR, and the screenshots are left in
// <build>/Testing/gui-shots/ to look at.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>

#include "client/core/testing/xvnc.hpp"
#include "client/native/testing/frames_at_rest.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/rfb_client_messages.hpp"
#include "client/native/testing/screen_text.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_files.hpp"
#include "server/workspace-sim/sim_greeting.hpp"
#include "server/workspace-sim/sim_printing.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

using namespace std::chrono_literals;

// A figure read once a second: its change, and the frame after it that finds the picture
// settled.
constexpr double kFigureFrames = 2.0;

// What the workspace received on channel 1 in records [from, to) of what the stand-in
// recorded: PointerEvents, and those that repeat the one before them (the same place and
// buttons), which a client sends when it sends on every frame whether the pointer moved
// or not.
struct PointerEvents {
  std::size_t seen = 0, repeats = 0;
  bool readable = true;  // every connection's messages could be read
};
PointerEvents pointer_events(const std::vector<sim::MuxFrameRecord>& records, std::size_t from, std::size_t to) {
  std::map<std::uint64_t, RfbClientMessages> streams;
  PointerEvents out;
  for (std::size_t i = 0; i < records.size() && i < to; ++i) {
    const sim::MuxFrameRecord& r = records[i];
    if (r.channel != 1) continue;
    RfbClientMessages& s = streams[r.connection];
    const std::size_t before = s.pointers().size();
    out.readable = s.feed(r.payload) && out.readable;
    for (std::size_t k = before; i >= from && k < s.pointers().size(); ++k) {
      ++out.seen;
      out.repeats += k > 0 && s.pointers()[k] == s.pointers()[k - 1] ? 1 : 0;
    }
  }
  return out;
}

class RestSessionWindowsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    ASSERT_TRUE(wm_.ok());
    ASSERT_TRUE(xvnc_.ok());
    write_v1_features_seen(dir_.path());
    sim::MuxServerOptions o;
    o.welcome = sim::welcome_json({"chat", "file_upload", "file_download", "print"}, 1280, 1024);
    o.rfb_bridge = "127.0.0.1:" + std::to_string(xvnc_.port());
    sim::add_greeting(o);
    files_->attach(o);
    sim::SimConfig c;
    c.recommended_version = "9.9.9";  // the update notice over the session
    c.release_url = "https://downloads.quillmarsh.example/client";
    stand_in_ = simtest::start_sim_with_mux(std::move(o), std::move(c));
  }

  // Signs the demo user in through the window and waits for the session to fill the
  // display.
  std::string sign_in(ClientRun& client) {
    OpenedWindow opened = client.open_at_sign_in();
    if (!opened.ok()) return opened.failure() + "\n" + read_text(dir_.sub("stderr.txt"));
    std::string failed = client.sign_in(opened, stand_in_.sim->http_url(), "demo", "demo-password");
    if (!failed.empty()) return failed;
    if (!client.wait_for_log("RFB bounded scheduler active", 60s)) {
      return "no session: " + client.log_text();
    }
    window_ = opened.window;
    if (!eventually([&] {
          window_ = window_geometry(display_.name(), opened.window->id);
          return window_ && window_->width == 1280 && window_->height == 1024;
        })) {
      return "the session window did not take the screen";
    }
    return {};
  }

  // Waits until OCR reads `needle` in the window; the screenshot is kept as `name`.
  bool shows(const std::string& needle, const std::string& name) {
    return wait_for_text(display_, dir_, {window_->x, window_->y, window_->width, window_->height}, shows_text(needle),
                         page_, name);
  }
  // Waits until OCR reads `needle` in a text shown for a few seconds only. Pictures of the
  // window are taken until one differs from `at_rest`, and each that does is read at
  // every threshold: however slowly OCR reads on a loaded machine, the text cannot go by
  // between two pictures read. The last picture read is kept as `name`.
  bool shows_briefly(const std::string& needle, const Screenshot& at_rest, const std::string& name) {
    const std::string shot = shot_path(name);
    const OcrRegion whole{window_->x, window_->y, window_->width, window_->height};
    const auto differs = [&](const Screenshot& now) {
      for (int y = whole.y; y < whole.y + whole.height; ++y) {
        for (int x = whole.x; x < whole.x + whole.width; ++x) {
          if (!(now.at(x, y) == at_rest.at(x, y))) return true;
        }
      }
      return false;
    };
    return eventually(
        [&] {
          const auto now = Screenshot::take(display_, shot);
          if (!now || !differs(*now)) return false;
          for (const int threshold : {70, 80, 60}) {
            OcrRegion region = whole;
            region.threshold_percent = threshold;
            page_ = read_screen_text(shot, dir_, region);
            if (page_.line_with(needle)) return true;
          }
          return false;
        },
        60s);
  }
  // Waits until no line holds `needle`: read where OCR found it last (quicker), else in the
  // whole window.
  bool gone(const std::string& needle, const std::string& name) {
    OcrRegion region{window_->x, window_->y, window_->width, window_->height};
    if (const OcrBox* line = page_.line_with(needle)) {
      region.y = std::max(window_->y, line->y - 20);
      region.height = std::min(window_->y + window_->height, line->y + line->height + 20) - region.y;
    }
    return wait_for_text(display_, dir_, region,
                         [&](const OcrPage& p) { return p.failure.empty() && !p.line_with(needle); }, page_, name);
  }

  // Reads the window until OCR finds a word that holds `word` (OCR may read a capital
  // wrong, or miss a small button on one try), and clicks it.
  bool click_word(ClientRun& client, const std::string& word, const std::string& name) {
    auto lower = [](std::string t) {
      for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return t;
    };
    const OcrBox* found = nullptr;
    const bool seen = wait_for_text(
        display_, dir_, {window_->x, window_->y, window_->width, window_->height},
        [&](const OcrPage& p) {
          for (const OcrBox& b : p.words) {
            if (lower(b.text).find(lower(word)) != std::string::npos) found = &b;
          }
          return found != nullptr;
        },
        page_, name);
    if (!seen) return false;
    client.click(*window_, found->centre_x() - window_->x, found->centre_y() - window_->y);
    return true;
  }

  // Measures `what` at rest with the pointer over the desktop's lower left, and checks it.
  void expect_still(ClientRun& client, const std::string& what, double frames_per_second, int once = 0) {
    std::size_t rest_from = 0, rest_to = 0;
    RestProbe probe{display_,
                    client.pid(),
                    [&] { return client.log_text(); },
                    window_->x + 150,
                    window_->y + window_->height - 150,
                    [&] { rest_from = stand_in_.mux->received().size(); },
                    [&] { rest_to = stand_in_.mux->received().size(); }};
    const RestFigures f = frames_at_rest(probe);
    std::cout << what << ": " << f.describe() << "\n";
    EXPECT_TRUE(f.frames_within(frames_per_second, once)) << what << ": " << f.describe();
    EXPECT_LT(f.cpu_share(), 0.02) << what << ": " << f.describe();
    const auto received = stand_in_.mux->received();
    const PointerEvents sent = pointer_events(received, rest_from, rest_to);
    ASSERT_TRUE(sent.readable) << what << ": the client's RFB messages could not be read";
    // The nudges moved the pointer over the desktop: a reading that finds none is wrong.
    ASSERT_GT(pointer_events(received, 0, received.size()).seen, 0u) << what << ": no PointerEvent read at all";
    // One a frame at the most (the nudges' frames and those after them included), and
    // perhaps one from just before the span.
    EXPECT_LE(sent.seen, f.built + 1) << what << ": " << sent.seen << " PointerEvents (" << sent.repeats
                                          << " of them repeats) while " << f.describe();
  }

  XvfbDisplay display_;
  TempDir dir_;
  Openbox wm_{display_, dir_.path()};
  testing::Xvnc xvnc_{1280, 1024};
  std::shared_ptr<sim::SimFiles> files_ = std::make_shared<sim::SimFiles>();
  simtest::SimWithMux stand_in_;
  std::optional<WindowRect> window_;
  OcrPage page_;
};

TEST_F(RestSessionWindowsE2E, NoWindowBuildsFramesOrSendsPointerEventsWhileNothingMoves) {
  ClientRun client(display_, dir_.path(), {}, {{"SPDLOG_LEVEL", kFrameCountsLogLevel}});
  const std::string signed_in = sign_in(client);
  ASSERT_TRUE(signed_in.empty()) << signed_in;

  // The update notice, then the session alone once it is dismissed.
  ASSERT_TRUE(shows("is available", "rest-update-notice")) << page_.all();
  expect_still(client, "update notice", 0);
  ASSERT_TRUE(click_word(client, "Dismiss", "rest-update-notice")) << page_.all();
  ASSERT_TRUE(gone("is available", "rest-session")) << page_.all();
  expect_still(client, "session", 0);

  // The windows a shortcut opens and closes. Diagnostics shows figures that move by
  // themselves (a frame's age), read once a second.
  struct Window {
    const char* name;
    const char* key;
    const char* shown;  // a line of text it shows
    double frames_per_second;
  };
  const Window windows[] = {
      {"command palette", "ctrl+alt+shift+p", "Workspace actions", 0},
      {"chat", "ctrl+alt+shift+c", "Quillmarsh chat", 0},
      {"transfers drawer", "ctrl+alt+shift+f", "File transfers", 0},
      {"diagnostics", "ctrl+alt+shift+d", "Mux remote", kFigureFrames},
      {"zoom and display controls", "ctrl+alt+shift+z", "Mode:", 0},
      {"V1 features", "ctrl+alt+shift+v", "V1 features", 0},
  };
  for (const Window& w : windows) {
    SCOPED_TRACE(w.name);
    const std::string shot = std::string("rest-") + w.name;
    client.key(w.key);
    ASSERT_TRUE(shows(w.shown, shot)) << page_.all();
    expect_still(client, w.name, w.frames_per_second);
    client.key(w.key);
    ASSERT_TRUE(gone(w.shown, shot + "-closed")) << page_.all();
  }

  // A print job from the workspace: its prompt, until cancelled.
  sim::SimPrintJob job;
  job.document = sim::sim_test_pdf();
  ASSERT_TRUE(sim::send_print_job(*stand_in_.mux, job));
  ASSERT_TRUE(shows("Print job received", "rest-print-prompt")) << page_.all();
  expect_still(client, "print prompt", 0);
  ASSERT_TRUE(click_word(client, "Cancel", "rest-print-prompt")) << page_.all();
  ASSERT_TRUE(gone("Print job received", "rest-print-cancelled")) << page_.all();

  // A download whose digest does not match: the failure shows over the session for a few
  // seconds, and goes by itself (a frame when it is due, and the one after).
  const std::optional<Screenshot> at_rest = Screenshot::take(display_);
  ASSERT_TRUE(at_rest);
  sim::SimDownload bad;
  bad.transfer_id = "rest-bad-digest";
  bad.filename = "notes.txt";
  bad.content = {'n', 'o', 't', 'e', 's', '\n'};
  bad.sha256 = std::string(64, '0');
  ASSERT_TRUE(files_->offer_download(std::move(bad)));
  ASSERT_TRUE(shows_briefly("Download failed", *at_rest, "rest-session-alert")) << page_.all();
  expect_still(client, "session alert", 0, 2);

  // Disconnected: the ended screen, in the sign-in window's size.
  client.key("ctrl+alt+shift+q");
  const std::string id = window_->id;
  ASSERT_TRUE(eventually([&] {
    window_ = window_geometry(display_.name(), id);
    return window_ && window_->width < 1280;
  })) << "the window kept the session's size";
  ASSERT_TRUE(shows("Signed out", "rest-ended")) << page_.all();
  expect_still(client, "ended screen", 0);

  EXPECT_EQ(client.log_text().find("client panic"), std::string::npos);
}

}  // namespace
}  // namespace qm::native::test
