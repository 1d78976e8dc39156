// A remote desktop that refuses the connection with a reason of a mebibyte, in the real
// client on an Xvfb: the ended screen shows the start of the reason and keeps "Back to
// login" in view (and it works), whether the reason runs on in words, in line breaks or
// in control characters,
// and the log line of the failed start-up stays a few KiB however long the reason was.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "client/core/base/text.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/screen_text.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_channel_service.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

// An RFB server on channel 1 that offers no security type: its version, then, once the
// client has sent its own, the count 0 and the reason.
class RefusingDesktop final : public sim::ChannelService {
 public:
  explicit RefusingDesktop(std::string reason) : reason_(std::move(reason)) {}

  sim::OutFrames on_welcome(std::uint64_t) override {
    const std::string version = "RFB 003.008\n";
    return {{1, std::vector<std::uint8_t>(version.begin(), version.end())}};
  }
  sim::OutFrames on_frame(const sim::MuxFrameRecord& frame) override {
    if (frame.channel != 1 || refused_) return {};
    refused_ = true;
    std::vector<std::uint8_t> out{0};
    const auto n = static_cast<std::uint32_t>(reason_.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), reason_.begin(), reason_.end());
    return {{1, std::move(out)}};
  }

 private:
  std::string reason_;
  bool refused_ = false;  // the listener's thread alone calls in
};

std::size_t longest_line(const std::string& text) {
  std::istringstream in(text);
  std::size_t longest = 0;
  for (std::string line; std::getline(in, line);) longest = std::max(longest, line.size());
  return longest;
}

struct Reason {
  const char* name;
  std::string text;
};

class RefusalE2E : public ::testing::TestWithParam<Reason> {};

TEST_P(RefusalE2E, AMebibyteReasonLeavesTheButtonInViewAndTheLogLineShort) {
  ManagedDisplay bed;
  ASSERT_TRUE(bed.ok());
  const XvfbDisplay& display = bed.display;
  const TempDir& dir = bed.dir;

  const std::string& reason = GetParam().text;
  sim::MuxServerOptions o;
  o.welcome = sim::welcome_json({});
  o.channel_services = {std::make_shared<RefusingDesktop>(reason)};
  const auto stand_in = simtest::start_sim_with_mux(std::move(o));

  ClientRun client(display, dir.path());
  OpenedWindow opened;
  const std::string failed = client.open_and_sign_in(opened, stand_in.sim->http_url(), "demo", "demo-password");
  ASSERT_TRUE(failed.empty()) << failed;
  auto& w = opened.window;
  ASSERT_TRUE(client.wait_for_log("session start-up failed", std::chrono::seconds(60))) << client.log_text();

  // The ended screen: "Disconnected", the reason's start, and the whole button.
  std::optional<Screenshot> shot;
  ScreenLook look;
  const std::string ended = shot_path(std::string("refusal-ended-") + GetParam().name);
  ASSERT_TRUE(wait_for_screen(display, *w, ScreenKind::EndedDisconnected, shot, look, std::chrono::seconds(60), ended))
      << to_string(look.kind) << "\n" << ended;
  ASSERT_GE(look.button_top, 0) << ended;
  EXPECT_GE(look.button.length, 150) << "the button is cut";
  EXPECT_LE(look.button_top + look.button_height, w->height - 40) << "the button is not in view";
  const OcrPage page = read_screen_text(ended, dir, {w->x, w->y, w->width, w->height, 70});
  EXPECT_TRUE(page.line_with("REASONWORD")) << page.all();
  // Between the heading and the button, the reason's few lines (of 17 pixels) and the
  // spaces around them, however its characters would break lines.
  const OcrBox* heading = page.line_with("Disconnected");
  ASSERT_TRUE(heading) << page.all();
  EXPECT_LE(w->y + look.button_top - (heading->y + heading->height), static_cast<int>(kShownTextMaxLines) * 18 + 40)
      << ended;
  const OcrPage button = read_screen_text(
      ended, dir, {w->x + look.button.start, w->y + look.button_top, look.button.length, look.button_height, 70, true});
  EXPECT_TRUE(button.line_with("Back to login")) << button.all();

  // The log keeps the start of the reason and its length, in a line of a few KiB.
  const std::string log = client.log_text();
  EXPECT_LT(longest_line(log), 16u * 1024) << "a log line carries the whole reason";
  EXPECT_NE(log.find("REASONWORD"), std::string::npos);
  EXPECT_NE(log.find("bytes in all)"), std::string::npos);

  // The button works.
  client.click(*w, look.button.start + look.button.length / 2, look.button_top + look.button_height / 2);
  const std::string back = shot_path(std::string("refusal-back-") + GetParam().name);
  ASSERT_TRUE(wait_for_screen(display, *w, ScreenKind::SignIn, shot, look, std::chrono::seconds(60), back)) << back;
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

std::string words() {
  std::string reason;
  while (reason.size() < (1u << 20)) reason += "the desktop refuses this connection REASONWORD ";
  reason.resize(1u << 20);
  return reason;
}

// Line breaks: 400 characters of them would be 400 lines.
std::string line_breaks() { return "the desktop refuses REASONWORD" + std::string((1u << 20) - 30, '\n'); }

// Control characters, none of which may begin a line: at a line each, the reason's first
// 400 characters would be some 50 lines.
std::string controls() {
  std::string reason = "the desktop refuses REASONWORD ";
  static constexpr char kUnit[] = "w\u00e9ird-\0-\r-\v-\f-\u2028-reason ";
  const std::string unit(kUnit, sizeof kUnit - 1);
  while (reason.size() + unit.size() <= (1u << 20)) reason += unit;
  return reason;
}

INSTANTIATE_TEST_SUITE_P(Reasons, RefusalE2E,
                         ::testing::Values(Reason{"words", words()}, Reason{"line_breaks", line_breaks()},
                                           Reason{"controls", controls()}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::native::test
