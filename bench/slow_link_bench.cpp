// How long a session lives on a slow link, beside TigerVNC's viewer on the same link.
//
// One photo-like 1920x1080 Xvnc desktop (ImageMagick's plasma fractal) per scenario,
// watched at the same time by the client (the real binary under its own Xvfb with
// openbox, signed in through its window, its link bridged by the stand-in service to the
// desktop) and by xtigervncviewer (straight to the desktop), each through its own
// token-bucket proxy that passes the workspace-to-viewer direction at the scenario's rate
// with its path buffer. Workloads: a still desktop; its middle (640x360) changing every
// second; a 48 MiB download offered to the client (xtigervncviewer, which has none,
// watches the still desktop meanwhile).
//
// Printed for each rate (256 kbit/s, 1 Mbit/s, 4 Mbit/s), path buffer (64 KiB, 4 MiB) and
// workload: how long each viewer's connection lived (from its opening to the first end's
// close, capped at 200 s), the ratio of the client's to xtigervncviewer's, the full
// (non-incremental) update requests each sent in its first 16 s (each asks for a full
// picture), and what ended the client's session.
//
// Reference: xtigervncviewer (TigerVNC), same desktop, same throttle, same run.
//
//   build/bench/slow_link_bench [--jobs N] [--cap SECONDS] [--only RATE,BUFFER,WORKLOAD]
//   build/bench/slow_link_bench --lag
//
// --lag measures only how far behind a changing desktop each viewer's picture is, at
// 4 Mbit/s with a 64 KiB path buffer, about a minute: a plain 1200x900 desktop (whole on
// a viewer's 1280x1024 screen at one to one) whose middle (640x360) changes every 0.5 s from
// 6 s after the client's session started (its first four refresh nudges are answered
// while it is still), with the count of changes as the colour of its bottom band. Each viewer's screen is read every 5 ms, and a change's lag
// is the time from its drawing on the desktop to the first look that shows its count.
// Printed: the client's median lag before its fifth nudge and from 2 s after its sixth for
// 10 s; xtigervncviewer's, on Tight and on ZRLE, from 1 s after the change began.
//
// The scenarios run --jobs at a time (default 3), each in a child process of this program
// (--only), so their desktops and clients never meet.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/core/testing/desktop_pictures.hpp"
#include "client/core/testing/throttle_proxy.hpp"
#include "client/core/testing/xvnc.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/rfb_client_messages.hpp"
#include "client/native/testing/temp_dir.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/vnc-multiplex/mux_frame.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_files.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace {

using namespace qm;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kWidth = 1920;
constexpr unsigned kHeight = 1080;
constexpr auto kFullWindow = 16s;
const char* const kReference = "xtigervncviewer (TigerVNC), same desktop, same throttle, same run";

struct Scenario {
  std::uint64_t rate_bps = 0;
  std::size_t buffer = 0;
  std::string workload;  // "still", "changing", "download"
};

std::string rate_text(std::uint64_t bps) {
  return bps >= 1'000'000 ? std::to_string(bps / 1'000'000) + " Mbit/s" : std::to_string(bps / 1000) + " kbit/s";
}
std::string buffer_text(std::size_t b) {
  return b >= (1u << 20) ? std::to_string(b >> 20) + " MiB" : std::to_string(b >> 10) + " KiB";
}
std::string workload_text(const std::string& w) {
  if (w == "still") return "still desktop";
  if (w == "changing") return "changing every 1 s";
  return "48 MiB download";
}

// Full update requests a viewer sent, with when; fed what it sent, as it passed.
class FullRequestClock {
 public:
  // `mux`: the bytes are multiplex frames, the RFB stream on channel 1.
  explicit FullRequestClock(bool mux) : mux_(mux) {}

  void feed(std::span<const std::uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!mux_) {
      rfb(bytes);
      return;
    }
    while (!bytes.empty()) {
      const auto status = frames_.feed(bytes);
      if (status == mux::MuxFrameReader::Status::Error) return;  // not the client's stream: nothing counts
      if (status != mux::MuxFrameReader::Status::Frame) continue;
      const mux::MuxFrame f = frames_.take_frame();
      if (f.channel == mux::channel::kRfb) rfb(f.payload);
    }
  }

  // When each was sent, in order.
  std::vector<Clock::time_point> times() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return at_;
  }

  // Those sent within `window` after `from`.
  std::size_t within(Clock::time_point from, Clock::duration window) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(at_.begin(), at_.end(), [&](auto t) { return t - from <= window; }));
  }

 private:
  void rfb(std::span<const std::uint8_t> bytes) {
    const std::size_t before = messages_.full_requests().size();
    messages_.feed(bytes);
    for (std::size_t i = before; i < messages_.full_requests().size(); ++i) at_.push_back(Clock::now());
  }

  bool mux_;
  mutable std::mutex mutex_;
  mux::MuxFrameReader frames_;
  native::test::RfbClientMessages messages_;
  std::vector<Clock::time_point> at_;
};

struct Lived {
  double seconds = -1;  // -1: never connected
  std::size_t full = 0;
};

Lived lived(const testing::ThrottleProxy& proxy, const FullRequestClock& clock, std::chrono::seconds cap) {
  const auto seen = proxy.connections();
  if (seen.empty()) return {};
  const auto& c = seen.front();
  const auto end = c.closed.value_or(Clock::now());
  return {std::min(std::chrono::duration<double>(end - c.opened).count(), static_cast<double>(cap.count())),
          clock.within(c.opened, kFullWindow)};
}

bool done(const testing::ThrottleProxy& proxy, std::chrono::seconds cap) {
  const auto seen = proxy.connections();
  return !seen.empty() && (seen.front().closed || Clock::now() - seen.front().opened >= cap);
}

// What ended the client's session, from its log: the drop's cause, or the plain end.
std::string end_cause(const std::string& log) {
  const auto drop = log.find("RFB shovel exited unexpectedly");
  if (drop == std::string::npos) return "-";
  const auto line_end = log.find('\n', drop);
  const std::string line = log.substr(drop, line_end == std::string::npos ? std::string::npos : line_end - drop);
  const auto cause = line.find("cause=\"");
  if (cause == std::string::npos) return "the workspace closed it";
  const auto close = line.find('"', cause + 7);
  return line.substr(cause + 7, close == std::string::npos ? std::string::npos : close - cause - 7);
}

// The client under its own Xvfb with openbox.
struct OurClient {
  explicit OurClient(const native::test::TempDir& dir) : wm(display, dir.path()), root(dir.sub("client")) {
    native::test::write_v1_features_seen(root);
    run.emplace(display, root);
  }
  // Signs in through its window; says why not on standard error.
  bool sign_in(const std::string& url) {
    native::test::OpenedWindow opened;
    const std::string failed = run->open_and_sign_in(opened, url, "demo", "demo-password");
    if (!failed.empty()) std::cerr << "slow_link_bench: sign-in failed: " << failed << "\n";
    return failed.empty();
  }

  native::test::XvfbDisplay display;
  native::test::Openbox wm;
  std::string root;
  std::optional<native::test::ClientRun> run;
};

// One scenario; prints its row ("ROW" and tab-separated fields) on standard output.
int run_one(const Scenario& sc, std::chrono::seconds cap) {
  native::test::TempDir dir;
  testing::Xvnc xvnc(kWidth, kHeight, {"-AlwaysShared", "-AcceptSetDesktopSize=0"});
  if (!xvnc.ok()) {
    std::cerr << "slow_link_bench: Xvnc did not start\n";
    return 1;
  }
  {
    testing::RootPainter painter(xvnc.display());
    const auto photo = testing::plasma_picture(kWidth, kHeight, 1, dir.path());
    if (!painter.ok() || photo.empty()) {
      std::cerr << "slow_link_bench: no photo on the desktop (ImageMagick, X)\n";
      return 1;
    }
    painter.put(photo, kWidth, kHeight, 0, 0);
  }
  std::optional<testing::ChangingDesktop> changing;
  if (sc.workload == "changing") {
    std::vector<std::vector<std::uint8_t>> patches;
    for (unsigned seed = 10; seed < 14; ++seed) patches.push_back(testing::plasma_picture(640, 360, seed, dir.path()));
    changing.emplace(xvnc.display(), kWidth, kHeight, std::move(patches), 640, 360);
  }

  auto files = std::make_shared<sim::SimFiles>();
  sim::MuxServerOptions o;
  o.welcome = sim::welcome_json({"file_download"}, kWidth, kHeight);
  o.rfb_bridge = "127.0.0.1:" + std::to_string(xvnc.port());
  files->attach(o);
  simtest::SimWithMux stand_in = simtest::start_sim_with_mux(std::move(o));

  FullRequestClock ours_clock(true);
  FullRequestClock viewer_clock(false);
  testing::ThrottleProxy ours_path({"127.0.0.1:" + std::to_string(stand_in.mux->port()), sc.rate_bps, sc.buffer,
                                    [&](std::uint64_t, std::span<const std::uint8_t> b) { ours_clock.feed(b); }});
  testing::ThrottleProxy viewer_path({"127.0.0.1:" + std::to_string(xvnc.port()), sc.rate_bps, sc.buffer,
                                      [&](std::uint64_t, std::span<const std::uint8_t> b) { viewer_clock.feed(b); }});
  stand_in.sim->broker().set_mux_address(ours_path.address(), false);

  native::test::XvfbDisplay viewer_display;
  OurClient ours_client(dir);
  if (!ours_client.sign_in(stand_in.sim->http_url())) return 1;
  native::test::ClientRun& client = *ours_client.run;
  const pid_t viewer = testing::spawn_background(
      {"xtigervncviewer", "-Shared=1", "-SecurityTypes", "None", "-AcceptClipboard=0", "-SendClipboard=0",
       "-RemoteResize=0", "127.0.0.1::" + std::to_string(viewer_path.port())},
      viewer_display.name(), dir.sub("vncviewer.txt"));
  if (sc.workload == "download") {
    if (stand_in.mux->wait_until([&] { return stand_in.mux->welcomed() >= 1; }, 60s)) {
      sim::SimDownload d;
      d.transfer_id = "bench-1";
      d.filename = "survey.bin";
      d.content.resize(48u << 20);
      for (std::size_t i = 0; i < d.content.size(); ++i) d.content[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
      files->offer_download(std::move(d));
    }
  }

  const auto give_up = Clock::now() + cap + 60s;
  while (Clock::now() < give_up && !(done(ours_path, cap) && done(viewer_path, cap))) std::this_thread::sleep_for(1s);
  const Lived ours = lived(ours_path, ours_clock, cap);
  const Lived ref = lived(viewer_path, viewer_clock, cap);
  std::string cause = end_cause(client.log_text());
  if (ours.seconds >= static_cast<double>(cap.count())) cause = "-";
  std::cout << "ROW\t" << sc.rate_bps << "\t" << sc.buffer << "\t" << sc.workload << "\t" << ours.seconds << "\t"
            << ours.full << "\t" << ref.seconds << "\t" << ref.full << "\t" << cause << "\n"
            << std::flush;
  testing::stop_process(viewer);
  client.kill_now();
  return 0;
}

// ---------------------------------------------------------------------------------
// --lag

// The lags seen on one screen: when each was seen, and how long after its drawing.
struct LagSeen {
  Clock::time_point seen;
  double ms = 0;
};

double median_ms(const std::vector<LagSeen>& all, Clock::time_point from, Clock::time_point to, std::size_t& n) {
  std::vector<double> l;
  for (const LagSeen& s : all) {
    if (s.seen >= from && s.seen < to) l.push_back(s.ms);
  }
  n = l.size();
  if (l.empty()) return 0;
  std::sort(l.begin(), l.end());
  return l[l.size() / 2];
}

int run_lag() {
  // After the fourth nudge (5.45 s) has been answered on the still desktop.
  constexpr auto kChangesFrom = 6s;
  constexpr std::uint64_t kRate = 4'000'000;
  constexpr std::size_t kBuffer = 64 << 10;
  constexpr unsigned kLagWidth = 1200, kLagHeight = 900;
  native::test::TempDir dir;
  testing::Xvnc xvnc(kLagWidth, kLagHeight, {"-AlwaysShared", "-AcceptSetDesktopSize=0"});
  if (!xvnc.ok()) {
    std::cerr << "slow_link_bench: Xvnc did not start\n";
    return 1;
  }
  std::vector<std::vector<std::uint8_t>> patches;
  {
    testing::RootPainter painter(xvnc.display());
    painter.put(testing::magenta_picture(kLagWidth, kLagHeight), kLagWidth, kLagHeight, 0, 0);
    for (unsigned seed = 20; seed < 24; ++seed) patches.push_back(testing::plasma_picture(640, 360, seed, dir.path()));
    if (!painter.ok() || patches.back().empty()) {
      std::cerr << "slow_link_bench: no pictures on the desktop (ImageMagick, X)\n";
      return 1;
    }
  }

  sim::MuxServerOptions o;
  o.welcome = sim::welcome_json({}, kLagWidth, kLagHeight);
  o.rfb_bridge = "127.0.0.1:" + std::to_string(xvnc.port());
  simtest::SimWithMux stand_in = simtest::start_sim_with_mux(std::move(o));
  FullRequestClock ours_clock(true);
  testing::ThrottleProxy ours_path({"127.0.0.1:" + std::to_string(stand_in.mux->port()), kRate, kBuffer,
                                    [&](std::uint64_t, std::span<const std::uint8_t> b) { ours_clock.feed(b); }});
  stand_in.sim->broker().set_mux_address(ours_path.address(), false);
  struct Viewer {
    const char* encoding;
    std::unique_ptr<testing::ThrottleProxy> path;
    std::unique_ptr<native::test::XvfbDisplay> display;
    pid_t pid = -1;
  };
  std::vector<Viewer> viewers;
  for (const char* encoding : {"Tight", "ZRLE"}) {
    Viewer v{encoding, std::make_unique<testing::ThrottleProxy>(testing::ThrottleOptions{
                           "127.0.0.1:" + std::to_string(xvnc.port()), kRate, kBuffer, {}}),
             std::make_unique<native::test::XvfbDisplay>()};
    viewers.push_back(std::move(v));
  }

  OurClient ours_client(dir);
  if (!ours_client.sign_in(stand_in.sim->http_url())) return 1;
  native::test::ClientRun& client = *ours_client.run;
  for (Viewer& v : viewers) {
    v.pid = testing::spawn_background(
        {"xtigervncviewer", "-Shared=1", "-SecurityTypes", "None", "-AcceptClipboard=0", "-SendClipboard=0",
         "-RemoteResize=0", "-AutoSelect=0", std::string("-PreferredEncoding=") + v.encoding,
         "127.0.0.1::" + std::to_string(v.path->port())},
        v.display->name(), dir.sub(std::string("vncviewer-") + v.encoding + ".txt"));
  }
  // The client's session starts with its first full request.
  const auto first = Clock::now() + 60s;
  while (ours_clock.times().empty() && Clock::now() < first) std::this_thread::sleep_for(10ms);
  if (ours_clock.times().empty()) {
    std::cerr << "slow_link_bench: the client's session did not start\n";
    return 1;
  }
  const Clock::time_point t0 = ours_clock.times().front();
  std::this_thread::sleep_until(t0 + kChangesFrom);
  testing::ChangingDesktop changing(xvnc.display(), kLagWidth, kLagHeight, std::move(patches), 640, 360, 500ms, true);
  const auto changes_from = Clock::now();

  struct Screen {
    std::unique_ptr<testing::CounterReader> reader;
    std::uint64_t last = 0;
    std::vector<LagSeen> lags;
  };
  std::vector<Screen> screens;
  screens.push_back({std::make_unique<testing::CounterReader>(ours_client.display.name())});
  for (const Viewer& v : viewers) screens.push_back({std::make_unique<testing::CounterReader>(v.display->name())});
  const auto end = t0 + 15950ms + 12s;
  while (Clock::now() < end) {
    for (Screen& sc : screens) {
      const auto count = sc.reader->count();
      const auto seen = Clock::now();
      const std::uint64_t drawn = changing.changes();
      if (!count || drawn < *count) continue;
      const std::uint64_t n = drawn - ((drawn - *count) % 512);
      if (n == 0 || n == sc.last) continue;
      sc.last = n;
      if (const auto at = changing.drawn_at(n)) {
        sc.lags.push_back({seen, std::chrono::duration<double, std::milli>(seen - *at).count()});
      }
    }
    std::this_thread::sleep_for(5ms);
  }

  // The fifth nudge falls 9.45 s after the start, the sixth 15.95 s.
  const auto settled = changes_from + 1s;
  std::size_t n_before = 0, n_after = 0;
  const double before = median_ms(screens[0].lags, settled, t0 + 9450ms, n_before);
  const double after = median_ms(screens[0].lags, t0 + 15950ms + 2s, t0 + 15950ms + 12s, n_after);
  std::printf("picture lag behind a desktop changing every 0.5 s at %s, %s path buffer; median (changes seen); "
              "reference: %s\n",
              rate_text(kRate).c_str(), buffer_text(kBuffer).c_str(), kReference);
  std::printf("  ours, before the fifth nudge (the first answered while it changes)  %7.0f ms (%zu)\n", before,
              n_before);
  std::printf("  ours, from 2 s after the sixth nudge for 10 s                       %7.0f ms (%zu)   ratio %.2f to before\n", after,
              n_after, before > 0 ? after / before : 0.0);
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    std::size_t n = 0;
    const double ref = median_ms(screens[i + 1].lags, settled, end, n);
    std::printf("  xtigervncviewer, %-5s, from 1 s after the change began              %7.0f ms (%zu)   ours after / this %.2f\n",
                viewers[i].encoding, ref, n, ref > 0 ? after / ref : 0.0);
  }
  std::printf("  full requests of ours in the first 16 s: %zu (the first and the nudges)\n",
              ours_clock.within(t0, kFullWindow));
  for (Viewer& v : viewers) testing::stop_process(v.pid);
  client.kill_now();
  return 0;
}

std::vector<Scenario> all_scenarios() {
  std::vector<Scenario> out;
  for (std::uint64_t rate : {256'000ull, 1'000'000ull, 4'000'000ull}) {
    for (std::size_t buffer : {std::size_t{64} << 10, std::size_t{4} << 20}) {
      for (const char* w : {"still", "changing", "download"}) out.push_back({rate, buffer, w});
    }
  }
  return out;
}

std::optional<Scenario> parse_scenario(const std::string& s) {
  std::istringstream in(s);
  std::string rate, buffer, workload;
  if (!std::getline(in, rate, ',') || !std::getline(in, buffer, ',') || !std::getline(in, workload)) return std::nullopt;
  if (workload != "still" && workload != "changing" && workload != "download") return std::nullopt;
  return Scenario{std::stoull(rate), static_cast<std::size_t>(std::stoull(buffer)), workload};
}

std::string self_path() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  unsigned jobs = 3;
  std::chrono::seconds cap = 200s;
  std::optional<Scenario> only;
  bool lag = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--jobs" && i + 1 < argc) {
      jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--cap" && i + 1 < argc) {
      cap = std::chrono::seconds(std::max(20, std::atoi(argv[++i])));
    } else if (a == "--lag") {
      lag = true;
    } else if (a == "--only" && i + 1 < argc) {
      only = parse_scenario(argv[++i]);
      if (!only) {
        std::cerr << "slow_link_bench: --only takes RATE,BUFFER,WORKLOAD (still, changing or download)\n";
        return 2;
      }
    } else {
      std::cerr << "usage: slow_link_bench [--jobs N] [--cap SECONDS] [--only RATE,BUFFER,WORKLOAD] | --lag\n";
      return 2;
    }
  }
  for (const char* tool : {"Xvnc", "Xvfb", "openbox", "xdotool", "convert", "xtigervncviewer"}) {
    if (!testing::have_program(tool)) {
      std::cerr << "slow_link_bench: " << tool << " is not installed (scripts/install-deps)\n";
      return 1;
    }
  }
  const std::string self = self_path();
  // The client binary sits in the same build folder.
  if (!std::getenv("QM_BINARY_DIR")) {
    ::setenv("QM_BINARY_DIR", std::filesystem::path(self).parent_path().parent_path().c_str(), 1);
  }
  if (lag) return run_lag();
  if (only) return run_one(*only, cap);

  const std::vector<Scenario> scenarios = all_scenarios();
  std::map<std::size_t, std::vector<std::string>> rows;
  std::mutex rows_mutex;
  std::size_t next = 0;
  std::vector<std::thread> workers;
  for (unsigned j = 0; j < jobs; ++j) {
    workers.emplace_back([&] {
      for (;;) {
        std::size_t k = 0;
        {
          std::lock_guard<std::mutex> lock(rows_mutex);
          if (next == scenarios.size()) return;
          k = next++;
        }
        const Scenario& sc = scenarios[k];
        const std::string arg = std::to_string(sc.rate_bps) + "," + std::to_string(sc.buffer) + "," + sc.workload;
        const auto out = native::test::run_capture({self, "--cap", std::to_string(cap.count()), "--only", arg});
        std::vector<std::string> fields;
        if (out) {
          const auto at = out->find("ROW\t");
          const std::string row = at == std::string::npos ? std::string() : out->substr(at, out->find('\n', at) - at);
          std::istringstream line(row);
          for (std::string f; std::getline(line, f, '\t');) fields.push_back(f);
        }
        std::lock_guard<std::mutex> lock(rows_mutex);
        rows[k] = fields;
        std::cerr << "slow_link_bench: " << rate_text(sc.rate_bps) << ", " << buffer_text(sc.buffer) << ", "
                  << workload_text(sc.workload) << (fields.size() >= 9 ? ": done" : ": failed") << "\n";
      }
    });
  }
  for (auto& w : workers) w.join();

  std::printf("session lifetime on a slow link (cap %lld s) and full pictures asked for in the first 16 s; "
              "photo-like 1920x1080 desktop; reference: %s\n",
              static_cast<long long>(cap.count()), kReference);
  std::printf("%-11s %-7s %-19s %9s %14s %7s %26s  %s\n", "rate", "buffer", "workload", "ours (s)", "vncviewer (s)",
              "ratio", "full requests in 16 s", "our session ended by");
  for (std::size_t k = 0; k < scenarios.size(); ++k) {
    const Scenario& sc = scenarios[k];
    const auto& f = rows[k];
    if (f.size() < 9) {
      std::printf("%-11s %-7s %-19s %9s\n", rate_text(sc.rate_bps).c_str(), buffer_text(sc.buffer).c_str(),
                  workload_text(sc.workload).c_str(), "(run failed)");
      continue;
    }
    const double ours = std::stod(f[4]);
    const double ref = std::stod(f[6]);
    const std::string full = "ours " + f[5] + ", vncviewer " + f[7];
    std::printf("%-11s %-7s %-19s %9.1f %14.1f %7.3f %26s  %s\n", rate_text(sc.rate_bps).c_str(),
                buffer_text(sc.buffer).c_str(), workload_text(sc.workload).c_str(), ours, ref,
                ref > 0 ? ours / ref : 0.0, full.c_str(), f[8].c_str());
  }
  return 0;
}
