// What a large text from the workspace costs the real client while it is on the user's
// clipboard: the client on an Xvfb against the stand-in, which sends an 11 MiB text as a
// clipboard envelope and a 16 MiB one as an RFB cut text. Each reaches the clipboard whole
// (xclip reads it back), and the client holds it at most about twice over. Read from /proc,
// never timed; the figures are printed.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "client/native/testing/openbox.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

// A field of /proc/PID/status, in KiB.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts a new peak: VmHWM becomes the current VmRSS.
bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.close();
  return static_cast<bool>(out);
}

// A text of `bytes` that tells its parts apart: words with their offsets.
std::string marked_text(std::size_t bytes) {
  std::string s;
  s.reserve(bytes + 32);
  while (s.size() < bytes) s += "chunk" + std::to_string(s.size()) + " ";
  s.resize(bytes);
  return s;
}

// The RFB stream carries a cut text of any length; the multiplex frames it at 16 MiB.
bool send_rfb_bytes(sim::MuxServer& mux, const std::vector<std::uint8_t>& bytes) {
  constexpr std::size_t kFrame = 1u << 20;
  for (std::size_t at = 0; at < bytes.size(); at += kFrame) {
    const std::size_t n = std::min(kFrame, bytes.size() - at);
    if (!mux.send_frame(sim::kRfbChannel, std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + n)))) {
      return false;
    }
  }
  return true;
}

TEST(ClipboardMemoryE2E, ALargeTextFromTheWorkspaceIsHeldAtMostAboutTwiceOver) {
  ManagedDisplay bed;
  ASSERT_TRUE(bed.ok());
  const XvfbDisplay& display = bed.display;

  auto clip = std::make_shared<sim::SimClipboard>();
  auto desktop = std::make_shared<sim::SimRfbDesktop>(640, 480);
  sim::MuxServerOptions o;
  o.welcome = sim::welcome_json({"clipboard_copy_out", "clipboard_paste_in"});
  o.channel_services = {clip, desktop};
  const auto stand_in = simtest::start_sim_with_mux(std::move(o));
  sim::MuxServer* mux = stand_in.mux;

  ClientRun client(display, bed.dir.path());
  OpenedWindow opened;
  const std::string failed = client.open_and_sign_in(opened, stand_in.sim->http_url(), "demo", "demo-password");
  ASSERT_TRUE(failed.empty()) << failed;
  ASSERT_TRUE(mux->wait_until([&] { return desktop->sessions() == 1; }, std::chrono::seconds(60))) << client.log_text();
  const pid_t pid = client.pid();
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};
  auto on_clipboard = [&](const std::string& text) {
    return eventually(
        [&] {
          const auto got = run_capture({"xclip", "-selection", "clipboard", "-o"}, on_display);
          return got && got->size() == text.size() && *got == text;
        },
        std::chrono::seconds(90));
  };
  // A first small text, so that everything the clipboard path sets up once is in place.
  ASSERT_TRUE(mux->send_frame(sim::kClipboardChannel, sim::SimClipboard::text_envelope("warm up")));
  ASSERT_TRUE(on_clipboard("warm up")) << client.log_text();

  const long baseline = status_kib(pid, "VmRSS");

  struct Case {
    const char* name;
    std::size_t bytes;
    bool rfb;
  };
  for (const Case& c : {Case{"an 11 MiB envelope", 11u << 20, false}, Case{"a 16 MiB cut text", 16u << 20, true}}) {
    SCOPED_TRACE(c.name);
    const std::string text = marked_text(c.bytes);
    const long before = status_kib(pid, "VmRSS");
    ASSERT_TRUE(reset_peak(pid));
    if (c.rfb) {
      ASSERT_TRUE(send_rfb_bytes(*mux, sim::SimRfbDesktop::server_cut_text(text)));
    } else {
      ASSERT_TRUE(mux->send_frame(sim::kClipboardChannel, sim::SimClipboard::text_envelope(text)));
    }
    ASSERT_TRUE(on_clipboard(text)) << client.log_text();
    const long peak = status_kib(pid, "VmHWM");
    const long held = status_kib(pid, "VmRSS");
    const long text_kib = static_cast<long>(c.bytes / 1024);
    auto times = [&](long kib) { return static_cast<double>(kib) / static_cast<double>(text_kib); };
    std::cout << c.name << ": rss " << baseline / 1024.0 << " MiB without it, " << before / 1024.0
              << " MiB before it; peak " << peak / 1024.0 << " MiB (" << times(peak - before) << "x the text over before), held "
              << held / 1024.0 << " MiB (" << times(held - baseline) << "x the text over without it)\n";
    // One copy on the clipboard (shared by everything that reads it) and what the way in
    // leaves for later (the desktop stream's buffer keeps its size a while).
    EXPECT_LE(held - baseline, text_kib * 5 / 2) << "held more than about twice the text";
    EXPECT_LE(peak - before, text_kib * 4) << "a copy too many on the way in";
  }
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0)) << client.log_text();
}

}  // namespace
}  // namespace qm::native::test
