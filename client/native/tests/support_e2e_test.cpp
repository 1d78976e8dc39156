// Support mode, end to end: the real binary, launched with a bearer file, reaches the
// stand-in's relay at the broker's address. The managed endpoint is a second X display
// that the stand-in grabs and drives: its own pixels show in the client's window (raw,
// PNG and JPEG frames), the operator's pointer movement and clicks arrive as pointer
// payloads with the mapped coordinates and move and click on that display, typed keys
// reach it (the log names the pointer's payloads and has no line for any key), and
// Ctrl+Alt+Shift+D opens the support snapshot without reaching it.
// Relay closes, resets, refusals and faulty messages show in the window as the operator
// reads them: the overlay's status line and the support snapshot, read back with OCR.
// While the endpoint's screen is still and the operator's pointer rests over it, the
// client builds no frames and sends no pointer payloads, the support snapshot open or not
// (the frames counted from the client's "frames built" debug lines: frames_at_rest.hpp).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "client/core/support/tests/image_test_util.hpp"
#include "client/native/testing/demo_run.hpp"
#include "client/native/testing/frames_at_rest.hpp"
#include "client/native/testing/helper_process.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/pointer_sweep.hpp"
#include "client/native/testing/proc_status.hpp"
#include "client/native/testing/screen_text.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/sim_endpoint.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

// A 256x256 bitmap of four 128-pixel squares, set and clear crosswise: tiled on the
// endpoint's root window it makes a checkerboard whose squares survive scaling and JPEG.
std::string checker_xbm() {
  std::ostringstream out;
  out << "#define checker_width 256\n#define checker_height 256\nstatic unsigned char checker_bits[] = {\n";
  for (int y = 0; y < 256; ++y) {
    for (int bx = 0; bx < 32; ++bx) {
      const bool set = (bx < 16) != (y < 128);
      out << (set ? "0xff," : "0x00,");
    }
    out << "\n";
  }
  out << "};\n";
  return out.str();
}

constexpr Rgb kFg{0xc8, 0x1e, 0x32};
constexpr Rgb kBg{0x20, 0x50, 0xd0};
constexpr Rgb kGreen{0x30, 0xa0, 0x50};

struct Move {
  int x = -1, y = -1;
};
// The endpoint's pointer, from xdotool on its display.
std::optional<Move> endpoint_pointer(const std::string& display) {
  auto out = run_capture({"xdotool", "getmouselocation", "--shell"}, {{"DISPLAY", display}});
  std::smatch m;
  if (!out || !std::regex_search(*out, m, std::regex(R"(X=(\d+)\nY=(\d+))"))) return std::nullopt;
  return Move{std::stoi(m[1]), std::stoi(m[2])};
}

struct Pointer {
  std::string kind;
  int x = 0, y = 0, buttons = 0, button = -1;
};
// The pointer payloads the stand-in received, each checked against the exact envelope.
std::vector<Pointer> pointers(const std::vector<std::string>& texts, const std::string& route_tail) {
  std::vector<Pointer> out;
  const std::regex full(R"re(^\{"endpoint_id":"ep-gui","join_id":"join-[A-Za-z0-9_-]+","message":\{(?:"button":(\d),)?"buttons":(\d+),"kind":"(down|up|move)","type":"pointer","x":(\d+),"y":(\d+)\},)re" +
                        route_tail + "$");
  for (const auto& t : texts) {
    std::smatch m;
    if (t.find("\"type\":\"pointer\"") == std::string::npos) continue;
    if (!std::regex_match(t, m, full)) {
      ADD_FAILURE() << "pointer payload not as expected: " << t;
      continue;
    }
    out.push_back({m[3], std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), m[1].matched ? std::stoi(m[1]) : -1});
  }
  return out;
}

// The stand-in: broker and relay on one port, and behind the relay an endpoint that
// streams a display as `opts` says.
struct RelayStandIn {
  explicit RelayStandIn(const sim::SimEndpointOptions& opts) {
    auto service = std::make_unique<sim::SimSupportService>(opts);
    support = service.get();
    sim.add_service(std::move(service));
    sim.start();
  }
  sim::SimRelay& relay() const { return *support->relay(); }

  sim::WorkspaceSim sim{sim::SimConfig{}};
  sim::SimSupportService* support = nullptr;
};

// An endpoint display painted one plain colour (kGreen), streamed as PNG without a drawn
// pointer: a frame goes out only when the picture changes. None when it could not be
// painted.
std::optional<sim::SimEndpointOptions> plain_endpoint(const XvfbDisplay& endpoint) {
  if (!run_capture({"xsetroot", "-display", endpoint.name(), "-solid", "#30a050"})) return std::nullopt;
  sim::SimEndpointOptions opts;
  opts.display = endpoint.name();
  opts.codec = "png";
  opts.draw_pointer = false;
  return opts;
}

// The command line that launches the client in support mode for `endpoint_id` at
// `broker_url`, with its bearer file written into `dir`.
std::vector<std::string> support_launch(const TempDir& dir, const std::string& endpoint_id,
                                        const std::string& broker_url) {
  write_text(dir.sub("bearer"), "support-launch-bearer\n");
  return {"--qel-endpoint-id", endpoint_id, "--qel-bearer-file", dir.sub("bearer"), "--broker-url", broker_url};
}

class SupportE2E : public ::testing::TestWithParam<const char*> {};

TEST_P(SupportE2E, TheEndpointShowsAndTakesPointerAndKeys) {
  const std::string codec = GetParam();
  const int tolerance = codec == std::string("jpeg") ? 40 : 6;
  TempDir dir;

  // The operator's display with a window manager; the endpoint's display with a
  // checkerboard of two colours that no shift or swap of channels can match.
  XvfbDisplay display;
  XvfbDisplay endpoint;
  ASSERT_TRUE(display.ok() && endpoint.ok());
  Openbox wm(display, dir.path());
  write_text(dir.sub("checker.xbm"), checker_xbm());
  ASSERT_TRUE(run_capture({"xsetroot", "-display", endpoint.name(), "-bitmap", dir.sub("checker.xbm"), "-fg",
                           "#c81e32", "-bg", "#2050d0"}));
  Proc xev({"xev", "-display", endpoint.name(), "-root", "-event", "keyboard"}, {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}},
           dir.sub("xev.txt"));

  // The stand-in: broker and relay on one port, the endpoint streaming that display.
  sim::SimEndpointOptions opts;
  opts.display = endpoint.name();
  opts.codec = codec;
  opts.jpeg_quality = 90;
  opts.draw_pointer = false;  // the pixels compared are the display's own
  opts.interval = std::chrono::milliseconds(30);
  const RelayStandIn stand_in(opts);
  sim::SimRelay& relay = stand_in.relay();

  const std::string root = dir.sub("client");
  write_v1_features_seen(root);
  ClientRun client(display, root, support_launch(dir, "ep-gui", stand_in.sim.http_url()));
  ASSERT_TRUE(client.started());
  auto w = client.wait_for_window();
  ASSERT_TRUE(w) << client.log_text();
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};
  run_capture({"xdotool", "mousemove", "--sync", std::to_string(w->x + w->width + 20), std::to_string(w->y + 5)},
              on_display);

  // The picture: wait for the checkerboard, then find the image's rectangle from the
  // first square's colour run along the window's middle row and column.
  std::optional<Screenshot> shot;
  std::vector<Span> rows, cols;
  ASSERT_TRUE(eventually([&] {
    shot = Screenshot::take(display);
    if (!shot) return false;
    rows = row_runs(*shot, *w, w->height / 2, kFg, tolerance);
    auto bg = row_runs(*shot, *w, w->height / 2, kBg, tolerance);
    return !rows.empty() && !bg.empty();
  })) << client.log_text();
  auto frame_shot = Screenshot::take(display, shot_path(std::string("support-") + codec));
  ASSERT_TRUE(frame_shot);
  auto own = Screenshot::take(endpoint, shot_path(std::string("support-endpoint-") + codec));
  ASSERT_TRUE(own);
  const double ew = own->width(), eh = own->height();

  // Image rectangle: the picture is scaled to fit and centred, so its extent follows
  // from the window and the endpoint's aspect.
  const double scale = std::min(w->width / ew, w->height / eh);
  const double img_w = ew * scale, img_h = eh * scale;
  const double left = (w->width - img_w) / 2, top = (w->height - img_h) / 2;
  // Every sampled point away from square edges and the overlay box shows the endpoint's
  // own pixel there.
  int compared = 0;
  for (int gy = 1; gy < 12; ++gy) {
    for (int gx = 1; gx < 12; ++gx) {
      const double wx = left + img_w * gx / 12.0, wy = top + img_h * gy / 12.0;
      const double ex = (wx - left) / scale, ey = (wy - top) / scale;
      if (std::fmod(ex, 128.0) < 8 || std::fmod(ex, 128.0) > 120 || std::fmod(ey, 128.0) < 8 || std::fmod(ey, 128.0) > 120) continue;
      if (wy < 90) continue;  // the overlay box
      const Rgb want = own->at(static_cast<int>(ex), static_cast<int>(ey));
      const Rgb got = frame_shot->at(w->x + static_cast<int>(wx), w->y + static_cast<int>(wy));
      EXPECT_TRUE(near(got, want, tolerance)) << "at " << wx << "," << wy << ": " << to_string(got) << " vs " << to_string(want);
      ++compared;
    }
  }
  EXPECT_GE(compared, 40);

  // A change of the endpoint's screen shows.
  ASSERT_TRUE(run_capture({"xsetroot", "-display", endpoint.name(), "-solid", "#30a050"}));
  ASSERT_TRUE(eventually([&] {
    auto s = Screenshot::take(display);
    return s && near(s->at(w->x + w->width / 2, w->y + w->height / 2), kGreen, tolerance);
  }));

  // Movement, then a click, at a point of the image: the payloads carry the frame pixel
  // under the pointer, and the endpoint's pointer goes there.
  auto remote = [&](double wx, double wy) {
    return Move{static_cast<int>(std::clamp((wx - left) / scale, 0.0, ew - 1)),
                static_cast<int>(std::clamp((wy - top) / scale, 0.0, eh - 1))};
  };
  const int px = static_cast<int>(left + img_w * 0.3), py = static_cast<int>(top + img_h * 0.6);
  run_capture({"xdotool", "mousemove", "--sync", std::to_string(w->x + px), std::to_string(w->y + py)}, on_display);
  const Move want = remote(px, py);
  const std::string route_tail = R"("operator_id":"[^"]+","session_id":"ses-[A-Za-z0-9_-]+"\})";
  auto near_move = [&](const Pointer& p, const Move& m) { return std::abs(p.x - m.x) <= 3 && std::abs(p.y - m.y) <= 3; };
  ASSERT_TRUE(eventually([&] {
    auto got = pointers(relay.received(), route_tail);
    return !got.empty() && got.back().kind == "move" && near_move(got.back(), want);
  })) << "no movement payload near " << want.x << "," << want.y;

  run_capture({"xdotool", "click", "1"}, on_display);
  std::vector<Pointer> got;
  ASSERT_TRUE(eventually([&] {
    got = pointers(relay.received(), route_tail);
    return got.size() >= 2 && got.back().kind == "up";
  }));
  const Pointer& down = got[got.size() - 2];
  const Pointer& up = got.back();
  EXPECT_EQ(down.kind, "down");
  EXPECT_EQ(down.button, 0);
  EXPECT_EQ(down.buttons, 1);
  EXPECT_EQ(up.button, 0);
  EXPECT_EQ(up.buttons, 0);
  EXPECT_TRUE(near_move(down, want)) << down.x << "," << down.y << " vs " << want.x << "," << want.y;
  EXPECT_EQ(down.x, up.x);
  EXPECT_EQ(down.y, up.y);
  // The endpoint's own pointer is where the payload said.
  ASSERT_TRUE(eventually([&] {
    auto at = endpoint_pointer(endpoint.name());
    return at && at->x == down.x && at->y == down.y;
  })) << "endpoint pointer not at " << down.x << "," << down.y;

  // The click gave the view keyboard focus: typed keys reach the endpoint's display.
  run_capture({"xdotool", "type", "--delay", "60", "--", "hi"}, on_display);
  ASSERT_TRUE(eventually([&] {
    const std::string log = read_text(dir.sub("xev.txt"));
    return log.find("(keysym 0x68, h)") != std::string::npos && log.find("(keysym 0x69, i)") != std::string::npos;
  })) << read_text(dir.sub("xev.txt"));
  // An editing key reaches it too. The log names the pointer's payloads but has no line
  // for any key: neither what was typed, nor how much, nor when.
  run_capture({"xdotool", "key", "Home"}, on_display);
  ASSERT_TRUE(eventually([&] { return read_text(dir.sub("xev.txt")).find("(keysym 0xff50, Home)") != std::string::npos; }))
      << read_text(dir.sub("xev.txt"));
  EXPECT_TRUE(client.wait_for_log("qel-support: queued pointer payload endpoint_id="));
  {
    const std::string log = client.log_text();
    for (const char* key_line : {"queued key payload", "sending native key", "KeyH", "KeyI", "key=\"h\""}) {
      EXPECT_EQ(log.find(key_line), std::string::npos) << key_line;
    }
  }

  // Ctrl+Alt+Shift+D opens the support snapshot over the view (a light window on the
  // green picture), and no D reaches the endpoint.
  const std::size_t before = relay.received().size();
  run_capture({"xdotool", "key", "ctrl+alt+shift+d"}, on_display);
  ASSERT_TRUE(eventually([&] {
    auto s = Screenshot::take(display, shot_path(std::string("support-snapshot-") + codec));
    return s && count_colour(*s, *w, w->width / 2 - 100, w->height / 2 - 40, w->width / 2 + 100, w->height / 2 + 40,
                             kPaper, 6) > 2000;
  }));
  const auto after = relay.received();
  for (std::size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i].find("KeyD"), std::string::npos) << after[i];

  // The token and the typed text stay out of the log.
  const std::string log = client.log_text();
  EXPECT_EQ(log.find("support-launch-bearer"), std::string::npos);
  EXPECT_EQ(log.find("token="), std::string::npos);
  EXPECT_EQ(log.find("cap-"), std::string::npos);
  EXPECT_NE(log.find("qel-support: sending native pointer"), std::string::npos);
  // The keys show only as counts for the route they went to, once their interval is over.
  EXPECT_TRUE(client.wait_for_log("qel-support: key activity endpoint_id=", std::chrono::seconds(60)));
  EXPECT_TRUE(client.close_and_wait());
}

// What the operator reads: the overlay's status line (light on the dark box), which
// gives the last error when there is one and the status otherwise, and the support
// snapshot's "Relay" row with the status (dark on light, over the middle).
struct SupportReading {
  OcrPage overlay;
  OcrPage snapshot;
  std::string all() const { return "overlay:\n" + overlay.all() + "snapshot:\n" + snapshot.all(); }
};

// Ends holding upgrades at the stand-in's relay however the test leaves.
struct HoldGuard {
  sim::SimRelay& relay;
  ~HoldGuard() { relay.set_holding(false); }
};

// The operator's display with a window manager, and a managed endpoint whose screen is
// one plain colour (kGreen): frames go out only when it changes, so what a test sends
// stays on screen until the test changes the picture. The stand-in streams it as PNG.
struct PlainEndpoint {
  TempDir dir;
  XvfbDisplay display;
  XvfbDisplay endpoint;
  Openbox wm{display, dir.path()};
  std::unique_ptr<RelayStandIn> stand_in;
  std::string root = dir.sub("client");

  // False when the displays or the endpoint's picture did not come up.
  bool start() {
    if (!display.ok() || !endpoint.ok()) return false;
    auto opts = plain_endpoint(endpoint);
    if (!opts) return false;
    opts->interval = std::chrono::milliseconds(30);
    stand_in = std::make_unique<RelayStandIn>(*opts);
    write_v1_features_seen(root);
    return true;
  }
  sim::SimRelay& relay() const { return stand_in->relay(); }
  // The support client's arguments for endpoint `id`.
  std::vector<std::string> args(const std::string& id) const {
    return support_launch(dir, id, stand_in->sim.http_url());
  }
  // Moves the pointer off the window and waits until the endpoint's picture shows.
  bool shows_endpoint(const WindowRect& w) {
    run_capture({"xdotool", "mousemove", "--sync", std::to_string(w.x + w.width + 20), std::to_string(w.y + 5)},
                {{"DISPLAY", display.name()}});
    return eventually([&] {
      auto s = Screenshot::take(display);
      return s && near(s->at(w.x + w.width / 2, w.y + w.height * 3 / 4), kGreen, 6);
    });
  }
};

TEST(SupportE2ERelay, ClosesResetsRefusalsAndFaultyMessagesShowInTheWindow) {
  using namespace std::chrono_literals;
  PlainEndpoint plain;
  ASSERT_TRUE(plain.start());
  TempDir& dir = plain.dir;
  XvfbDisplay& display = plain.display;
  sim::SimRelay& relay = plain.relay();
  HoldGuard hold_guard{relay};
  const std::string& root = plain.root;
  // An endpoint id far wider than the overlay's header has room for.
  std::string long_id = "ep-";
  for (int i = 0; i < 12; ++i) long_id += "wide-endpoint-";
  ClientRun client(display, root, plain.args(long_id), {{"SPDLOG_LEVEL", "info,quillmarsh=debug"}});
  ASSERT_TRUE(client.started());
  auto w = client.wait_for_window();
  ASSERT_TRUE(w) << client.log_text() << read_text(root + "/stderr.txt");
  ASSERT_TRUE(plain.shows_endpoint(*w)) << client.log_text();

  // The support snapshot stays open beside the overlay for the whole test.
  client.key("ctrl+alt+shift+d");
  ASSERT_TRUE(eventually([&] {
    auto s = Screenshot::take(display);
    return s && count_colour(*s, *w, w->width / 2 - 100, w->height / 2 - 40, w->width / 2 + 100, w->height / 2 + 40,
                             kPaper, 6) > 2000;
  }));

  const std::string shot_file = dir.sub("shot.png");
  SupportReading seen;
  int pass = 0;
  // Polls until what the window shows satisfies `done`; the last screenshot is kept
  // under `name` to look at.
  auto wait_for_reading = [&](const std::function<bool(const SupportReading&)>& done, const std::string& name) {
    const bool ok = eventually(
        [&] {
          if (!Screenshot::take(display, shot_file)) return false;
          static constexpr int kLight[] = {50, 60, 40};
          static constexpr int kDark[] = {70, 80, 60};
          const int box_w = std::max(std::min(w->width, 760) - 24, 120);
          seen.overlay = read_screen_text(shot_file, dir, {w->x + 12, w->y + 12, box_w, 56, kLight[pass % 3], true});
          seen.snapshot = read_screen_text(
              shot_file, dir,
              {w->x + std::max(0, w->width / 2 - 300), w->y + std::max(80, w->height / 2 - 240), std::min(600, w->width),
               std::min(480, w->height - 80), kDark[pass % 3], false});
          ++pass;
          return done(seen);
        },
        std::chrono::seconds(90));
    run_capture({"cp", shot_file, shot_path(name)});
    return ok;
  };
  auto relay_row = [](const SupportReading& r) { return r.snapshot.after("Relay").value_or(""); };
  // The snapshot's Endpoint row gives the start of the long id and ends in "..." inside
  // the window (OCR reads the three dots as two or three, or as one ellipsis).
  auto endpoint_elided = [](const SupportReading& r) {
    const std::string row = r.snapshot.after("Endpoint").value_or("");
    return row.starts_with("ep-wide-endpoint") && (row.ends_with("..") || row.ends_with("\u2026"));
  };

  ASSERT_TRUE(wait_for_reading(
      [&](const SupportReading& r) {
        return r.overlay.line_with("Receiving video:") && relay_row(r).starts_with(squeeze("Receiving video:")) &&
               endpoint_elided(r);
      },
      "support-relay-receiving"))
      << seen.all();

  // The header with the long id ends inside its box: no light text pixel right of the box.
  {
    auto s = Screenshot::take(display, shot_path("support-relay-long-header"));
    ASSERT_TRUE(s);
    const int box_right = 12 + std::max(std::min(w->width, 760) - 24, 120);
    EXPECT_EQ(count_colour(*s, *w, box_right + 1, 14, w->width, 66, Rgb{0xff, 0xff, 0xff}, 90), 0);
    EXPECT_TRUE(seen.overlay.line_with("Quillmarsh Qel")) << seen.all();
  }

  // Faulty messages: one that is no envelope, one whose payload does not validate, and a
  // frame of a codec the client cannot decode. The connection stays open, the status
  // keeps the last frame, and only the decode failure shows as the error, in the overlay
  // and in the snapshot's "Last error" row, which the window grows to show.
  const auto route = relay.current_route();
  ASSERT_TRUE(route);
  const std::string envelope = R"({"endpoint_id":")" + route->endpoint_id + R"(","session_id":")" + route->session_id +
                               R"(","join_id":")" + route->join_id + R"(","operator_id":")" + route->operator_id +
                               R"(","message":)";
  ASSERT_TRUE(relay.send_text("{not json"));
  ASSERT_TRUE(relay.send_text(envelope + R"({"type":"capture_frame","frame_id":7,"codec":"png","width":4,"height":4,"payload_len":5,"payload_b64":"AQID"}})"));
  ASSERT_TRUE(relay.send_frame("h264", 64, 48, 9, {1, 2, 3}));
  ASSERT_TRUE(wait_for_reading(
      [&](const SupportReading& r) {
        const std::string want = squeeze("Frame decode failed: unsupported frame codec: h264");
        return r.overlay.line_with(want) && relay_row(r).starts_with(squeeze("Receiving video:")) &&
               r.snapshot.after("Last error").value_or("").starts_with(squeeze("Frame decode failed"));
      },
      "support-relay-faulty"))
      << seen.all();
  EXPECT_TRUE(client.wait_for_log("qel-support: ignored invalid endpoint relay frame")) << client.log_text();
  EXPECT_TRUE(client.wait_for_log("qel-support: ignored unsupported endpoint relay message")) << client.log_text();
  EXPECT_EQ(relay.accepted(), 1);
  EXPECT_TRUE(relay.connected());
  // The same connection still carries frames: a change of the picture clears the error.
  ASSERT_TRUE(run_capture({"xsetroot", "-display", plain.endpoint.name(), "-solid", "#2050d0"}));
  ASSERT_TRUE(wait_for_reading(
      [&](const SupportReading& r) { return r.overlay.line_with("Receiving video:"); },
      "support-relay-recovered"))
      << seen.all();
  EXPECT_EQ(relay.accepted(), 1);

  // A close, then a reset: while the stand-in keeps the next attempt waiting, the window
  // says the relay is being reconnected and why; the attempt comes no sooner than the
  // pause after an open connection.
  struct Ending {
    const char* name;
    std::function<bool()> end;
    std::function<bool(const std::string&)> reason;
  };
  const Ending endings[] = {
      {"close", [&] { return relay.close_current(); },
       [](const std::string& e) { return e == squeeze("Endpoint relay closed"); }},
      {"reset", [&] { return relay.reset_current(); },
       [](const std::string& e) {
         return e.starts_with(squeeze("Endpoint relay read failed:")) || e == squeeze("Endpoint relay socket closed");
       }},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    const std::size_t attempts = relay.attempt_times().size();
    const int accepted = relay.accepted();
    relay.set_holding(true);
    const auto ended_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(ending.end());
    ASSERT_TRUE(wait_for_reading(
        [&](const SupportReading& r) {
          const auto o = r.overlay.line_with("Endpoint relay");
          return o && ending.reason(squeeze(o->text)) &&
                 relay_row(r) == squeeze("Reconnecting to endpoint relay");
        },
        std::string("support-relay-") + ending.name))
        << seen.all();
    ASSERT_TRUE(relay.wait_for([&](const sim::SimRelay& r) { return r.attempts_locked() > attempts; }));
    EXPECT_GE(relay.attempt_times()[attempts] - ended_at, 500ms);
    relay.set_holding(false);
    ASSERT_TRUE(relay.wait_for([&](const sim::SimRelay& r) { return r.accepted_locked() > accepted; }));
    ASSERT_TRUE(wait_for_reading(
        [&](const SupportReading& r) {
          return r.overlay.line_with("Receiving video:");
        },
        std::string("support-relay-back-after-") + ending.name))
        << seen.all();
  }
  EXPECT_TRUE(client.wait_for_log("qel-support: endpoint relay closed; reconnecting")) << client.log_text();

  // Refusals: the overlay gives the connect error, the snapshot the numbered attempts,
  // which rise; one attempt every 750 ms at the most.
  relay.set_refusing(true);
  const std::size_t refused_before = relay.refusal_times().size();
  ASSERT_TRUE(relay.close_current());
  std::optional<int> first_number;
  ASSERT_TRUE(wait_for_reading(
      [&](const SupportReading& r) {
        std::smatch m;
        const std::string status = relay_row(r);
        if (!std::regex_match(status, m, std::regex(R"(Reconnectingtoendpointrelay[(\[{]?(\d+)[)\]}]?)"))) return false;
        if (!r.overlay.line_with("Endpoint relay connection failed:")) return false;
        const int n = std::stoi(m[1]);
        if (!first_number) first_number = n;
        return n > *first_number;
      },
      "support-relay-refused"))
      << seen.all();
  EXPECT_GE(*first_number, 1);
  ASSERT_TRUE(relay.wait_for([&](const sim::SimRelay& r) { return r.refused_locked() >= static_cast<int>(refused_before) + 3; }));
  const auto times = relay.refusal_times();
  for (std::size_t i = refused_before + 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 750ms) << i;
  const std::string log = client.log_text();
  EXPECT_NE(log.find("qel-support: endpoint relay connect failed; retrying"), std::string::npos);
  EXPECT_EQ(seen.all().find("cap-"), std::string::npos);
  relay.set_refusing(false);
  ASSERT_TRUE(wait_for_reading(
      [&](const SupportReading& r) { return r.overlay.line_with("Receiving video:"); },
      "support-relay-back-after-refusals"))
      << seen.all();

  EXPECT_EQ(log.find("support-launch-bearer"), std::string::npos);
  EXPECT_EQ(log.find("token="), std::string::npos);
  EXPECT_TRUE(client.close_and_wait());
}

// Endpoints with wide screens (two 2560-pixel monitors side by side, and a strip as wide
// as a frame may be): their frames are drawn, scaled into the window, whichever way the
// window is drawn.
class SupportWideFrames : public ::testing::TestWithParam<const char*> {};

TEST_P(SupportWideFrames, FramesUpTo16384PixelsWideAreDrawn) {
  PlainEndpoint plain;
  ASSERT_TRUE(plain.start());
  XvfbDisplay& display = plain.display;
  ClientRun client(display, plain.root, plain.args("ep-wide"), {{"QUILLMARSH_RENDERER", GetParam()}});
  ASSERT_TRUE(client.started());
  auto w = client.wait_for_window();
  ASSERT_TRUE(w) << client.log_text();
  ASSERT_TRUE(plain.shows_endpoint(*w)) << client.log_text();
  ASSERT_TRUE(client.wait_for_log(GetParam() == std::string("cpu") ? "GUI drawn on the CPU" : "GUI drawn with OpenGL"));

  const Rgb colours[] = {{0xd0, 0x20, 0xa0}, {0xe0, 0xb0, 0x10}};
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{5000, 500}, {16384, 64}};
  for (int i = 0; i < 2; ++i) {
    const auto [fw, fh] = sizes[i];
    const Rgb c = colours[i];
    std::vector<std::uint8_t> rgba(std::size_t{fw} * fh * 4);
    for (std::size_t p = 0; p < rgba.size(); p += 4) rgba[p] = c.r, rgba[p + 1] = c.g, rgba[p + 2] = c.b, rgba[p + 3] = 255;
    ASSERT_TRUE(plain.relay().send_frame("rgba", fw, fh, 100 + i, rgba));
    // Scaled to the window's width: a band across its middle (the strip, a line or two).
    const std::string name = "support-wide-" + std::string(GetParam()) + "-" + std::to_string(fw);
    EXPECT_TRUE(eventually([&] {
      auto s = Screenshot::take(display, shot_path(name));
      return s && count_colour(*s, *w, 0, w->height / 4, w->width, w->height * 3 / 4, c, 12) >= w->width * 3 / 4;
    })) << fw << "x" << fh << " not drawn: " << shot_path(name) << "\n" << client.log_text();
  }
  EXPECT_EQ(client.log_text().find("Frame too large"), std::string::npos);
  EXPECT_TRUE(client.close_and_wait());
}

INSTANTIATE_TEST_SUITE_P(Renderers, SupportWideFrames, ::testing::Values("cpu", "opengl"));

// The demo's support variant (scripts/demo --support runs this): the stand-in program
// with its relay on the broker's port and the demo's Xvnc desktop as the endpoint; the
// desktop's background shows in the window, and a click lands on that desktop.
TEST(SupportDemo, ShowsTheDemoDesktopAsTheEndpoint) {
  TempDir dir;
  XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  Openbox wm(display, dir.path());
  DemoRun demo(display, dir, {{"QM_DEMO_SUPPORT", "1"}});
  ASSERT_TRUE(demo.wait_ready()) << demo.output();
  const std::string desktop = demo.xvnc();

  std::optional<WindowRect> w = wait_for_client_window(display, std::chrono::seconds(120));
  ASSERT_TRUE(w) << demo.output();
  // The demo paints its desktop #2f5d50.
  const Rgb desk{0x2f, 0x5d, 0x50};
  ASSERT_TRUE(eventually([&] {
    auto s = Screenshot::take(display, shot_path("support-demo"));
    return s && count_colour(*s, *w, 0, w->height / 3, w->width, w->height * 2 / 3, desk, 24) > 2000;
  })) << demo.output();
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};
  run_capture({"xdotool", "mousemove", "--sync", std::to_string(w->x + w->width * 3 / 10),
               std::to_string(w->y + w->height * 11 / 20)},
              on_display);
  run_capture({"xdotool", "click", "1"}, on_display);
  // The desktop's pointer goes to the left part of its 1280x800 screen, away from where
  // it starts (the middle).
  EXPECT_TRUE(eventually([&] {
    auto at = endpoint_pointer(desktop);
    return at && at->x > 300 && at->x < 470;
  }));
}

std::size_t pointer_payloads(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const auto& t : texts) n += t.find("\"type\":\"pointer\"") != std::string::npos ? 1 : 0;
  return n;
}

TEST(SupportE2ERest, TheEndpointScreenBuildsNoFramesWhileNothingMoves) {
  PlainEndpoint plain;
  ASSERT_TRUE(plain.start());
  TempDir& dir = plain.dir;
  XvfbDisplay& display = plain.display;
  sim::SimRelay& relay = plain.relay();
  const std::string& root = plain.root;
  ClientRun client(display, root, plain.args("ep-rest"), {{"SPDLOG_LEVEL", kFrameCountsLogLevel}});
  ASSERT_TRUE(client.started());
  auto w = client.wait_for_window();
  ASSERT_TRUE(w) << client.log_text() << read_text(root + "/stderr.txt");
  ASSERT_TRUE(eventually([&] {
    w = window_geometry(display.name(), w->id);
    auto s = Screenshot::take(display, shot_path("support-rest"));
    return w && s && near(s->at(w->x + w->width / 2, w->y + w->height * 3 / 4), kGreen, 6);
  })) << client.log_text();

  // The pointer rests over the picture, below the overlay.
  auto expect_still = [&](const std::string& what) {
    std::size_t pointers_before = 0, pointers_after = 0;
    const RestFigures f = frames_at_rest({display, client.pid(), [&] { return client.log_text(); },
                                          w->x + w->width / 3, w->y + w->height * 3 / 4,
                                          [&] { pointers_before = pointer_payloads(relay.received()); },
                                          [&] { pointers_after = pointer_payloads(relay.received()); }});
    std::cout << what << ": " << f.describe() << "\n";
    EXPECT_TRUE(f.frames_within(0)) << what << ": " << f.describe();
    EXPECT_LT(f.cpu_share(), 0.02) << what << ": " << f.describe();
    // The nudge just before the rest may still be on its way.
    EXPECT_LE(pointers_after - pointers_before, 1u) << what << ": pointer payloads kept going while nothing moved";
  };
  expect_still("endpoint screen");

  // The snapshot opens in the middle of the window, over the picture.
  client.key("ctrl+alt+shift+d");
  OcrPage page;
  ASSERT_TRUE(wait_for_text(display, dir, {w->x, w->y + w->height / 4, w->width, w->height / 2},
                            shows_text("Latest frame"), page, "support-rest-snapshot"))
      << page.all();
  expect_still("support snapshot");
  EXPECT_EQ(client.log_text().find("client panic"), std::string::npos);
}

// A frame of `side` x `side` pixels in one colour, as PNG.
std::vector<std::uint8_t> plain_png(std::uint32_t side, Rgb c) {
  std::vector<std::uint8_t> rgba(std::size_t{side} * side * 4);
  for (std::size_t p = 0; p < rgba.size(); p += 4) rgba[p] = c.r, rgba[p + 1] = c.g, rgba[p + 2] = c.b, rgba[p + 3] = 255;
  return support::testing::encode_png(rgba, side, side);
}

// A support client showing a plain endpoint, its window found and the picture shown.
class SupportE2ELargeFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plain.start());
    client = std::make_unique<ClientRun>(plain.display, plain.root, plain.args("ep-gui"));
    ASSERT_TRUE(client->started());
    window = client->wait_for_window();
    ASSERT_TRUE(window) << client->log_text();
    ASSERT_TRUE(plain.shows_endpoint(*window)) << client->log_text();
  }

  PlainEndpoint plain;
  std::unique_ptr<ClientRun> client;
  std::optional<WindowRect> window;
};

// An endpoint whose screen is 8192x8192 in one colour sends five frames, one a second: a
// PNG of a few hundred KB each that decodes to 256 MiB, within the frame limits. The
// client keeps what it shows at its view's size (it used to keep three full copies,
// 823 MB), so its memory stays under 150 MB at its peak; it decodes and scales them off
// the GUI thread, so while they arrive the window takes the moving pointer as ever and
// no gap between the pointer payloads it sends exceeds 100 ms (one frame stalled it for
// 349 ms); and a click maps to the endpoint's own pixels, not the kept frame's.
TEST_F(SupportE2ELargeFrames, FramesOfAHugeScreenCostTheViewsSizeAndNeverStallThePointer) {
  using namespace std::chrono_literals;
  XvfbDisplay& display = plain.display;
  sim::SimRelay& relay = plain.relay();
  ClientRun& client = *this->client;
  const std::optional<WindowRect>& w = window;

  constexpr std::uint32_t kSide = 8192;
  const Rgb colours[] = {{0xd0, 0x20, 0xa0}, {0xe0, 0xb0, 0x10}};
  const std::vector<std::vector<std::uint8_t>> pngs = {plain_png(kSide, colours[0]), plain_png(kSide, colours[1])};
  const long hwm_before = proc_status_kib(client.pid(), "VmHWM:");
  const long rss_before = proc_status_kib(client.pid(), "VmRSS:");

  // The pointer moves across the middle of the picture while the frames arrive.
  auto sweep = std::make_unique<PointerSweep>(display.name(), w->x + w->width * 3 / 10, w->x + w->width * 7 / 10,
                                              w->y + w->height * 6 / 10);
  ASSERT_TRUE(eventually([&] { return pointer_payloads(relay.received()) >= 5; })) << "the pointer sends nothing";
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(1s);  // the endpoint's pace
    ASSERT_TRUE(relay.send_frame("png", kSide, kSide, 200 + i, pngs[i % 2]));
  }
  const Rgb last = colours[4 % 2];
  EXPECT_TRUE(eventually([&] {
    auto shot = Screenshot::take(display, shot_path("support-large-frames"));
    return shot && near(shot->at(w->x + w->width / 2, w->y + w->height * 3 / 4), last, 6);
  })) << "the last frame does not show\n" << client.log_text();
  std::this_thread::sleep_for(300ms);  // the pointer keeps moving over the frame just shown
  const auto ended = std::chrono::steady_clock::now();
  sweep->stop();

  // Gaps between pointer payloads while the frames arrived. A gap that the sweep itself
  // left (its thread held up past 50 ms on a loaded machine) is not the client's.
  const auto texts = relay.received();
  const auto arrived = relay.received_times();
  std::vector<std::chrono::steady_clock::time_point> payloads;
  for (std::size_t i = 0; i < texts.size() && i < arrived.size(); ++i) {
    if (texts[i].find("\"type\":\"pointer\"") != std::string::npos && arrived[i] >= began && arrived[i] <= ended) {
      payloads.push_back(arrived[i]);
    }
  }
  ASSERT_GE(payloads.size(), 20u);
  auto widest = std::chrono::steady_clock::duration::zero();
  int excused = 0;
  for (std::size_t i = 1; i < payloads.size(); ++i) {
    const auto gap = payloads[i] - payloads[i - 1];
    if (gap <= 100ms) {
      widest = std::max(widest, gap);
      continue;
    }
    // The sweep moved the pointer at least once a 50 ms until well before the payload.
    const auto idle = sweep->widest_pause(payloads[i - 1], payloads[i] - 67ms);
    if (idle > 50ms) {
      ++excused;
      continue;
    }
    widest = std::max(widest, gap);
    ADD_FAILURE() << "no pointer payload for " << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                  << " ms while the pointer moved, " << std::chrono::duration_cast<std::chrono::milliseconds>(payloads[i - 1] - began).count()
                  << " ms after the first frame";
  }
  EXPECT_LE(excused, 3) << "the sweep was held up too often to tell";

  const long hwm_after = proc_status_kib(client.pid(), "VmHWM:");
  const long rss_after = proc_status_kib(client.pid(), "VmRSS:");
  std::cout << "five 8192x8192 frames: RSS " << rss_before / 1024 << " MiB before, " << rss_after / 1024
            << " MiB after, peak " << hwm_after / 1024 << " MiB (peak before " << hwm_before / 1024
            << " MiB); widest pointer gap " << std::chrono::duration_cast<std::chrono::milliseconds>(widest).count()
            << " ms over " << payloads.size() << " payloads (" << excused << " gaps left by the sweep)\n";
  EXPECT_GT(hwm_after, 0);
  EXPECT_LT(hwm_after, 150 * 1000) << "peak resident memory, KiB";

  // A click three quarters across the picture lands three quarters across the
  // endpoint's 8192 pixels: the pointer maps with the frame's size, not the kept one.
  const std::size_t before_click = relay.received().size();
  const int img_side = std::min(w->width, w->height);
  const int cx = (w->width - img_side) / 2 + img_side * 3 / 4, cy = (w->height - img_side) / 2 + img_side / 2;
  move_pointer(display, w->x + cx, w->y + cy);
  run_capture({"xdotool", "click", "1"}, {{"DISPLAY", display.name()}});
  const std::string route_tail = R"("operator_id":"[^"]+","session_id":"ses-[A-Za-z0-9_-]+"\})";
  std::vector<Pointer> got;
  ASSERT_TRUE(eventually([&] {
    const auto all = relay.received();
    got = pointers(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before_click), all.end()), route_tail);
    return !got.empty() && got.back().kind == "up";
  }));
  const Pointer& up = got.back();
  const double want_x = kSide * 0.75, want_y = kSide * 0.5;
  const double per_window_pixel = double(kSide) / img_side;
  EXPECT_NEAR(up.x, want_x, 2 * per_window_pixel + 2) << up.x << "," << up.y;
  EXPECT_NEAR(up.y, want_y, 2 * per_window_pixel + 2) << up.x << "," << up.y;
  EXPECT_TRUE(client.close_and_wait());
}

// An endpoint sends 4096x4096 frames at 30 a second, far faster than the client decodes
// them (a few a second), then stops. Only the newest frame at hand is decoded and older
// ones are dropped undecoded, so the picture the operator clicks on is the endpoint's
// last within a second of its sending (each frame decoded in turn, it was 28 s behind).
TEST_F(SupportE2ELargeFrames, TheNewestFrameShowsWhenFramesComeFasterThanTheyDecode) {
  using namespace std::chrono_literals;
  XvfbDisplay& display = plain.display;
  sim::SimRelay& relay = plain.relay();
  ClientRun& client = *this->client;
  const std::optional<WindowRect>& w = window;

  constexpr std::uint32_t kSide = 4096;
  constexpr int kFrames = 90;
  const Rgb streamed[] = {{0xd0, 0x20, 0xa0}, {0xe0, 0xb0, 0x10}};
  const Rgb last{0x10, 0x40, 0xe0};
  const std::vector<std::vector<std::uint8_t>> pngs = {plain_png(kSide, streamed[0]), plain_png(kSide, streamed[1]),
                                                        plain_png(kSide, last)};
  // How long after its sending a frame shows, one frame of that colour at the point
  // looked at; none when it never showed.
  auto shows_after = [&](std::chrono::steady_clock::time_point sent, Rgb c) -> std::optional<std::chrono::milliseconds> {
    while (std::chrono::steady_clock::now() - sent < 60s) {
      auto shot = Screenshot::take(display);
      if (shot && near(shot->at(w->x + w->width / 2, w->y + w->height * 3 / 4), c, 6)) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
      }
    }
    return std::nullopt;
  };
  // What one frame alone takes to show on this machine now, at its slowest of three: the
  // view may be that far behind for the frame it was decoding when the last came, and
  // again for the last.
  std::chrono::milliseconds one_frame{0};
  for (int i = 0; i < 3; ++i) {
    const Rgb c = i == 1 ? streamed[1] : streamed[0];
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(relay.send_frame("png", kSide, kSide, 200 + i, pngs[i == 1 ? 1 : 0]));
    const auto took = shows_after(sent, c);
    ASSERT_TRUE(took) << "a single frame never showed\n" << client.log_text();
    one_frame = std::max(one_frame, *took);
  }
  const long hwm_before = proc_status_kib(client.pid(), "VmHWM:");
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    std::this_thread::sleep_until(began + i * 33ms);
    ASSERT_TRUE(relay.send_frame("png", kSide, kSide, 300 + i, pngs[i + 1 == kFrames ? 2 : i % 2]));
  }
  const auto last_sent = std::chrono::steady_clock::now();
  const auto sent_for = last_sent - began;
  const auto shown = shows_after(last_sent, last);
  ASSERT_TRUE(shown) << "the last frame never showed\n" << client.log_text();
  const auto behind = *shown;

  const long hwm_after = proc_status_kib(client.pid(), "VmHWM:");
  std::cout << kFrames << " frames of " << kSide << "x" << kSide << " sent in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(sent_for).count() << " ms: the last showed "
            << behind.count() << " ms after it was sent (one frame alone: " << one_frame.count() << " ms); peak RSS "
            << hwm_after / 1024 << " MiB (before " << hwm_before / 1024 << " MiB)\n";
  EXPECT_LE(behind, std::max<std::chrono::milliseconds>(1000ms, 2 * one_frame + 300ms)) << "the view fell behind the endpoint";
  EXPECT_LT(hwm_after, 150 * 1000) << "peak resident memory, KiB";
  EXPECT_TRUE(client.close_and_wait());
}

// A still endpoint's frame, kept at a small view's size, is decoded again when the
// window grows: it shows exactly as the same frame decoded at the grown size (it used to
// stay the small copy blown up, its stripes blurred, until the endpoint sent again).
TEST_F(SupportE2ELargeFrames, AStillFrameIsSharpAfterTheWindowGrows) {
  XvfbDisplay& display = plain.display;
  sim::SimRelay& relay = plain.relay();
  ClientRun& client = *this->client;
  const std::optional<WindowRect>& w = window;
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};

  // Black and white stripes 16 pixels wide, on a frame wider than either window.
  constexpr std::uint32_t kW = 2400, kH = 1800;
  std::vector<std::uint8_t> rgba(std::size_t{kW} * kH * 4, 255);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      if ((x / 16) % 2 == 0) std::fill_n(&rgba[(std::size_t{y} * kW + x) * 4], 3, std::uint8_t{0});
    }
  }
  const auto stripes = support::testing::encode_png(rgba, kW, kH);
  const auto green = plain_png(64, kGreen);

  auto resize = [&](int width, int height) {
    run_capture({"xdotool", "windowsize", "--sync", w->id, std::to_string(width), std::to_string(height)}, on_display);
    return eventually([&] {
      auto g = window_geometry(display.name(), w->id);
      return g && g->width == width && g->height == height;
    });
  };
  // The window's middle row, once the stripes show and it stays the same.
  auto settled_row = [&]() -> std::optional<std::vector<Rgb>> {
    std::optional<std::vector<Rgb>> row;
    const bool ok = eventually([&] {
      auto g = window_geometry(display.name(), w->id);
      auto shot = Screenshot::take(display);
      if (!g || !shot) return false;
      std::vector<Rgb> now;
      for (int x = g->x; x < g->x + g->width; ++x) now.push_back(shot->at(x, g->y + g->height / 2));
      const auto count = [&](Rgb c) { return std::count_if(now.begin(), now.end(), [c](Rgb p) { return near(p, c, 16); }); };
      const bool striped = count({0, 0, 0}) > g->width / 8 && count({255, 255, 255}) > g->width / 8;
      const bool same = row && *row == now;
      row = std::move(now);
      return striped && same;
    });
    return ok ? row : std::nullopt;
  };
  auto mid_grey = [](const std::vector<Rgb>& row) {
    return std::count_if(row.begin(), row.end(), [](Rgb c) { return c.r > 48 && c.r < 208; });
  };
  auto differing = [](const std::vector<Rgb>& a, const std::vector<Rgb>& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) n += !near(a[i], b[i], 12);
    return n + (a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
  };
  constexpr int kBigW = 1200, kBigH = 900, kSmallW = 520, kSmallH = 700;  // the support window as it opens

  // The reference: the frame decoded for the large window.
  ASSERT_TRUE(resize(kBigW, kBigH));
  ASSERT_TRUE(relay.send_frame("png", kW, kH, 1, stripes));
  const auto reference = settled_row();
  ASSERT_TRUE(reference) << "the stripes never settled in the large window\n" << client.log_text();
  // The same frame sent again while the window is small: kept at the small view's size.
  ASSERT_TRUE(resize(kSmallW, kSmallH));
  ASSERT_TRUE(relay.send_frame("png", 64, 64, 2, green));
  ASSERT_TRUE(eventually([&] {
    auto g = window_geometry(display.name(), w->id);
    auto shot = Screenshot::take(display, shot_path("support-grow-plain"));
    return g && shot && near(shot->at(g->x + g->width / 2, g->y + g->height * 3 / 4), kGreen, 6);
  })) << "the plain frame never showed\n" << client.log_text();
  ASSERT_TRUE(relay.send_frame("png", kW, kH, 3, stripes));
  ASSERT_TRUE(settled_row()) << "the stripes never settled in the small window\n" << client.log_text();

  // The window grows again; the endpoint sends nothing more.
  ASSERT_TRUE(resize(kBigW, kBigH));
  std::vector<Rgb> grown;
  const bool sharp = eventually([&] {
    auto g = window_geometry(display.name(), w->id);
    auto shot = Screenshot::take(display);
    if (!g || g->width != kBigW || !shot) return false;
    grown.clear();
    for (int x = g->x; x < g->x + g->width; ++x) grown.push_back(shot->at(x, g->y + g->height / 2));
    return differing(grown, *reference) <= reference->size() / 100;
  });
  std::cout << "stripes after the window grew: " << mid_grey(grown) << " mid-grey pixels on the middle row, "
            << differing(grown, *reference) << " differing from the frame decoded at that size (" << mid_grey(*reference)
            << " mid-grey there)\n";
  EXPECT_TRUE(sharp) << "the frame kept for the small window was shown blown up\n" << client.log_text();
  EXPECT_TRUE(client.close_and_wait());
}

INSTANTIATE_TEST_SUITE_P(Codecs, SupportE2E, ::testing::Values("jpeg", "png", "raw-rgba"),
                         [](const auto& info) { return std::string(info.param == std::string("raw-rgba") ? "raw" : info.param); });

}  // namespace
}  // namespace qm::native::test
