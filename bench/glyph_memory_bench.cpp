// What the glyphs of other scripts cost the client: the real binary on a private Xvfb
// with openbox, signed in to the stand-in (in this process), its unique memory (USS:
// private pages, clean and dirty) read from /proc once it has settled:
//   - idle in the session, against the 35 MiB goal;
//   - with the chat window open on Latin text only (the reference of what follows);
//   - after chat messages of a few hundred different Chinese, Japanese and Korean
//     characters, after as many again, and after 2,000 more (more than the rows the atlas
//     was built with hold, so that it doubles): the growth against the reference, whose
//     goal is at most a few (3) MiB for the first few hundred;
//   - then a client of its own with DejaVu and Noto Color Emoji alone (a fontconfig file
//     of the bench's own): idle, against the same 35 MiB goal; with the chat open on Latin
//     text (the reference); after 200 different emoji, drawn in colour: the growth against
//     the reference, whose goal is at most 16 MiB.
// The client draws on the CPU (the Xvfb default); "opengl" as the first argument asks for
// OpenGL instead.
//
//   QM_BINARY_DIR=build build/bench/glyph_memory_bench [cpu|opengl]

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "client/core/base/utf8.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/own_fonts.hpp"
#include "client/native/testing/temp_dir.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_chat.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace {

using namespace qm;
using namespace qm::native::test;
using namespace std::chrono_literals;

constexpr double kIdleGoalMiB = 35.0;
constexpr double kGrowthGoalMiB = 3.0;
constexpr double kEmojiGoalMiB = 16.0;

double uss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  double kib = 0;
  for (std::string key; in >> key;) {
    long value = 0;
    if (key == "Private_Clean:" || key == "Private_Dirty:") {
      in >> value;
      kib += static_cast<double>(value);
    }
  }
  return kib / 1024.0;
}

// USS once two readings a second apart agree within 64 KiB (at most 30 s), from 6 s on:
// the glyph finder lets the font files it read go 5 s after its last glyph.
double settled_uss(pid_t pid) {
  std::this_thread::sleep_for(6s);
  double last = uss_mib(pid);
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(1s);
    const double now = uss_mib(pid);
    if (std::abs(now - last) < 1.0 / 16) return now;
    last = now;
  }
  return last;
}

// `count` characters of `first` on, a message of 50 at a time.
void send_characters(sim::MuxServer& mux, char32_t first, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    append_utf8(text, first + static_cast<char32_t>(i));
    if ((i + 1) % 50 == 0 || i + 1 == count) {
      mux.send_frame(9, sim::chat_message_from("Desk", text));
      text.clear();
    }
  }
}

// The session idle, then with the chat window open on a line of Latin text (what the
// glyphs shown next are measured against), each printed; the second returned.
double idle_then_latin(ClientRun& client, sim::MuxServer& mux, const char* idle_label) {
  const pid_t pid = client.pid();
  const double idle = settled_uss(pid);
  mux.send_frame(9, sim::chat_message_from("Desk", "Good morning, the report is ready."));
  client.key("ctrl+alt+shift+c");
  const double latin = settled_uss(pid);
  std::printf("  %-33s %6.1f   goal %.0f: ratio %.2f\n", idle_label, idle, kIdleGoalMiB, idle / kIdleGoalMiB);
  std::printf("  chat open, Latin text             %6.1f   (reference)\n", latin);
  return latin;
}

// A session of the real binary on a display of its own, signed in to a stand-in in this
// process with chat granted; `measure` runs once the window covers the display. False
// when there was no session.
bool in_session(const std::string& renderer, const std::map<std::string, std::string>& env,
                const std::function<void(ClientRun&, sim::MuxServer&, const XvfbDisplay&)>& measure) {
  ManagedDisplay bed;
  if (!bed.ok()) {
    std::fprintf(stderr, "no Xvfb with openbox\n");
    return false;
  }
  const simtest::ChatDesk desk = simtest::start_chat_desk();
  const auto& desktop = desk.desktop;
  const auto& stand_in = desk.stand_in;
  std::map<std::string, std::string> all = env;
  all["QUILLMARSH_RENDERER"] = renderer;
  ClientRun client(bed.display, bed.dir.path(), {}, all);
  OpenedWindow opened;
  const std::string failed = client.open_and_sign_in(opened, stand_in.sim->http_url(), "demo", "demo-password");
  if (!failed.empty() || !stand_in.mux->wait_until([&] { return desktop->sessions() == 1; }, 60s) ||
      !wait_for_full_screen(bed.display, *opened.window)) {
    std::fprintf(stderr, "no session: %s\n", failed.c_str());
    return false;
  }
  measure(client, *stand_in.mux, bed.display);
  const bool ran = client.running();
  if (!ran) std::fprintf(stderr, "the client ended\n");
  client.close_and_wait();
  return ran;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string renderer = argc > 1 ? argv[1] : "cpu";
  std::printf("glyph memory (%s painter), USS in MiB\n", renderer.c_str());
  const bool scripts = in_session(renderer, {}, [&](ClientRun& client, sim::MuxServer& mux, const XvfbDisplay& display) {
    const pid_t pid = client.pid();
    const double latin = idle_then_latin(client, mux, "idle session");

    // Ideographs, kana and Hangul syllables: 300 different characters, then 300 more.
    send_characters(mux, 0x4E00, 150);
    send_characters(mux, 0x3041, 50);
    send_characters(mux, 0xAC00, 100);
    const double first = settled_uss(pid);
    send_characters(mux, 0x4F00, 200);
    send_characters(mux, 0xB000, 100);
    const double second = settled_uss(pid);
    send_characters(mux, 0x5000, 2000);
    const double flood = settled_uss(pid);
    const std::string shot = shot_path("glyph-memory-bench-" + renderer);
    Screenshot::take(display, shot);

    std::printf("  + 300 CJK and Hangul characters   %6.1f   %+.2f; goal +%.0f: ratio %.2f\n", first, first - latin,
                kGrowthGoalMiB, (first - latin) / kGrowthGoalMiB);
    std::printf("  + 300 more                        %6.1f   %+.2f over the reference\n", second, second - latin);
    std::printf("  + 2,000 more                      %6.1f   %+.2f over the reference\n", flood, flood - latin);
    // The atlas's growth, as the client logs it.
    const std::string log = client.log_text();
    const std::size_t grown = log.rfind("font atlas grown");
    const std::size_t rows = grown == std::string::npos ? grown : log.find("rows=", grown);
    if (rows != std::string::npos) {
      std::printf("  font atlas: %s rows at the end\n",
                  log.substr(rows + 5, log.find_first_of(" \n", rows) - rows - 5).c_str());
    }
    std::printf("  (the window as measured: %s)\n", shot.c_str());
  });

  // Emoji in colour, from the font most desktops have.
  const TempDir fonts;
  const OwnFonts own = write_own_fonts(fonts, {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", kNotoColorEmoji});
  if (!own.missing.empty()) {
    std::fprintf(stderr, "%s is missing (scripts/install-deps installs it)\n", own.missing.c_str());
    return 1;
  }
  const std::map<std::string, std::string> env{{"FONTCONFIG_FILE", own.config_file}};
  const bool emoji = in_session(renderer, env, [&](ClientRun& client, sim::MuxServer& mux, const XvfbDisplay& display) {
    const double latin = idle_then_latin(client, mux, "with Noto Color Emoji: idle");
    send_characters(mux, 0x1F400, 200);  // animals, faces, hands, objects: 200 different emoji
    const double shown = settled_uss(client.pid());
    const std::string shot = shot_path("glyph-memory-bench-emoji-" + renderer);
    Screenshot::take(display, shot);
    std::printf("  + 200 emoji in colour             %6.1f   %+.2f; goal +%.0f: ratio %.2f\n", shown, shown - latin,
                kEmojiGoalMiB, (shown - latin) / kEmojiGoalMiB);
    std::printf("  (the window as measured: %s)\n", shot.c_str());
  });
  return scripts && emoji ? 0 : 1;
}
