// What a large desktop costs stays with its session: the real client on an Xvfb with a
// window manager, against the stand-in with an 8192 x 8192 desktop (256 MiB of pixels in
// memory the X server shares). When the desktop shrinks to nothing, and when the session
// ends, the pixels and the shared-memory segments go, and the client's resident memory
// returns to what it was on the sign-in screen. Read from /proc, never timed.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/core/testing/rfb_bytes.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/proc_status.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

constexpr std::uint16_t kSide = 8192;
constexpr long kDesktopKib = long{kSide} * kSide * 4 / 1024;

// The client's resident memory, in KiB.
long rss_kib(pid_t pid) { return proc_status_kib(pid, "VmRSS:"); }

// What the client has of System V shared memory mapped, in KiB.
long sysv_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  long kib = 0;
  while (std::getline(in, line)) {
    if (line.find("/SYSV") == std::string::npos) continue;
    unsigned long from = 0, to = 0;
    char dash = 0;
    std::istringstream(line) >> std::hex >> from >> dash >> to;
    kib += static_cast<long>((to - from) / 1024);
  }
  return kib;
}

TEST(SessionMemoryE2E, ALargeDesktopsMemoryGoesWhenItShrinksAndWhenItsSessionEnds) {
  ManagedDisplay managed;
  ASSERT_TRUE(managed.ok());
  const XvfbDisplay& display = managed.display;
  const TempDir& dir = managed.dir;

  auto desktop = std::make_shared<sim::SimRfbDesktop>(kSide, kSide);
  sim::MuxServerOptions o;
  o.channel_services = {desktop};
  const auto stand_in = simtest::start_sim_with_mux(std::move(o));
  sim::MuxServer* mux = stand_in.mux;

  ClientRun client(display, dir.path());
  OpenedWindow opened = client.open_at_sign_in();
  ASSERT_TRUE(opened.ok()) << opened.failure();
  const pid_t pid = client.pid();
  const long signin_rss = rss_kib(pid);
  ASSERT_GT(signin_rss, 0);

  const std::string signed_in = client.sign_in(opened, stand_in.sim->http_url(), "demo", "demo-password");
  ASSERT_TRUE(signed_in.empty()) << signed_in;
  ASSERT_TRUE(mux->wait_until([&] { return desktop->sessions() == 1; }, std::chrono::seconds(60))) << client.log_text();
  // The framebuffer moves into memory the X server reads, and is written whole on its way.
  ASSERT_TRUE(eventually([&] { return sysv_kib(pid) >= kDesktopKib && rss_kib(pid) >= signin_rss + kDesktopKib / 2; },
                         std::chrono::seconds(60)))
      << "rss " << rss_kib(pid) << " KiB, shared " << sysv_kib(pid) << " KiB\n" << client.log_text();

  auto desktop_size = [&](std::uint16_t w, std::uint16_t h) {
    using namespace rfb::testing;
    return mux->send_frame(1, update_header(1) + rect_header(0, 0, w, h, -223));
  };
  // Back to the sign-in screen's level, give or take what a session holds besides.
  auto given_back = [&] {
    return eventually([&] { return sysv_kib(pid) < kDesktopKib / 8 && rss_kib(pid) < signin_rss + kDesktopKib / 4; },
                      std::chrono::seconds(60));
  };

  // A desktop of nothing keeps nothing of the old one. Sent once the desktop has told its
  // own size, which it does in answer to the first request after the client announces
  // that it takes sizes: told later, it would size the framebuffer back.
  ASSERT_TRUE(client.wait_for_log("RFB server takes desktop sizes", std::chrono::seconds(60))) << client.log_text();
  ASSERT_TRUE(desktop_size(0, 0));
  EXPECT_TRUE(given_back()) << "after 0x0: rss " << rss_kib(pid) << " KiB (sign-in " << signin_rss << "), shared "
                            << sysv_kib(pid) << " KiB";

  // Large again, then the session ends: its memory goes with it.
  ASSERT_TRUE(desktop_size(kSide, kSide));
  ASSERT_TRUE(eventually([&] { return sysv_kib(pid) >= kDesktopKib; }, std::chrono::seconds(60)))
      << "shared " << sysv_kib(pid) << " KiB";
  mux->drop_links();
  ASSERT_TRUE(eventually([&] {
    const auto g = window_geometry(display.name(), opened.window->id);
    const auto shot = Screenshot::take(display, shot_path("session-memory-ended"));
    const ScreenKind kind = g && shot ? look_at(*shot, *g).kind : ScreenKind::Unknown;
    return kind == ScreenKind::EndedSignedOut || kind == ScreenKind::EndedDisconnected;
  })) << "no ended screen: " << shot_path("session-memory-ended") << "\n" << client.log_text();
  EXPECT_TRUE(given_back()) << "after the end: rss " << rss_kib(pid) << " KiB (sign-in " << signin_rss << "), shared "
                            << sysv_kib(pid) << " KiB";
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

}  // namespace
}  // namespace qm::native::test
