// Texts in other scripts through the real client, on an Xvfb with a window manager, drawn
// on the CPU and with OpenGL: chat messages from the stand-in's desk and the names of
// files it offers for download, in Greek, Cyrillic, Chinese, Japanese, Korean and Hebrew,
// each show with glyphs of its own (not U+FFFD) and Hebrew in reading order, in the chat
// window and in the transfers drawer.
//
// What a line shows is told by its shapes: each text it might show is drawn by pango-view
// (an independent renderer, with its own font fallback and bidirectional ordering), and
// the most alike must be the text sent, ahead of every other sample, of the same text with
// each character drawn as U+FFFD, and of the Hebrew in the order it is stored. Then 3,500
// more ideographs make the font atlas grow (the painter's texture with it), and the samples
// sent again still show their glyphs, those from before the growth and after. The
// screenshots are left in <build>/Testing/gui-shots/ to look at.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "client/core/base/utf8.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/screen_text.hpp"
#include "client/native/testing/text_match.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_chat.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/sim_files.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Sample {
  std::string chat;
  std::string file;
};

const Sample kSamples[] = {
    {"\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 \u03ba\u03cc\u03c3\u03bc\u03b5",  // Greek
     "\u0391\u03bd\u03b1\u03c6\u03bf\u03c1\u03ac.txt"},
    {"\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440", "\u041e\u0442\u0447\u0451\u0442.txt"},  // Cyrillic
    {"\u4f60\u597d\u4e16\u754c", "\u62a5\u544a.txt"},                                                  // Chinese
    {"\u3053\u3093\u306b\u3061\u306f\u4e16\u754c", "\u5831\u544a\u66f8.txt"},                          // Japanese
    {"\uc548\ub155\ud558\uc138\uc694", "\ubcf4\uace0\uc11c.txt"},                                      // Korean
    {"\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd", "\u05d3\u05d5\u05d7.txt"},                    // Hebrew
};
constexpr std::size_t kHebrew = 5;
constexpr std::size_t kCount = std::size(kSamples);

// The bar colour of a finished transfer's row (ImGui's histogram colour).
constexpr Rgb kBarFill{230, 179, 0};

// What the fault drew: every character outside ASCII as U+FFFD.
std::string replaced(const std::string& s) {
  std::string out;
  for (char32_t c : utf8::decode_all(s)) append_utf8(out, c < 0x80 ? c : utf8::kReplacement);
  return out;
}

// Drawn left to right as stored, as if never ordered for reading.
std::string stored_order(const std::string& s) { return "\u202d" + s + "\u202c"; }

// The texts a strip may show, as pango-view draws them: each sample's (0 .. kCount - 1),
// then what faults would draw instead of each.
struct Candidates {
  std::vector<InkImage> images;
  std::string failure;
  Candidates(const std::function<std::string(const Sample&)>& text, const std::string& font, const TempDir& scratch) {
    std::vector<std::string> texts;
    for (const Sample& s : kSamples) texts.push_back(text(s));
    for (const Sample& s : kSamples) texts.push_back(replaced(text(s)));
    texts.push_back(stored_order(text(kSamples[kHebrew])));
    for (const std::string& t : texts) {
      auto ink = pango_ink(t, font, scratch);
      if (!ink) {
        failure = "pango-view could not draw " + t;
        return;
      }
      images.push_back(std::move(*ink));
    }
  }
};

// Which sample each strip shows (kCount and over: a fault's drawing), with the scores.
struct Reading {
  std::vector<TextMatch> matches;
  std::string describe() const {
    std::string s;
    for (const TextMatch& m : matches) {
      s += "best " + std::to_string(m.best) + " at " + std::to_string(m.score) + " (next " +
           std::to_string(m.runner_up) + ")\n";
    }
    return s;
  }
};

Reading read_strips(const std::string& shot, const std::vector<OcrRegion>& strips, const Candidates& c,
                    const TempDir& scratch) {
  Reading r;
  for (const OcrRegion& strip : strips) {
    const auto ink = screen_ink(shot, strip, scratch);
    r.matches.push_back(ink ? best_match(*ink, c.images) : TextMatch{});
  }
  return r;
}

// Every sample shown once, each strip the sample it was meant to be when `in_order`.
bool all_samples(const Reading& r, bool in_order) {
  if (r.matches.size() != kCount) return false;
  std::set<std::size_t> seen;
  for (std::size_t i = 0; i < kCount; ++i) {
    const std::size_t best = r.matches[i].best;
    if (best >= kCount || r.matches[i].score < 0.5 || (in_order && best != i)) return false;
    seen.insert(best);
  }
  return seen.size() == kCount;
}

// The chat's last kCount lines: a strip from each of the last "Desk:" OCR read, top to
// bottom.
std::vector<OcrRegion> chat_strips(const OcrPage& page) {
  std::vector<OcrRegion> out;
  for (const OcrBox& word : page.words) {
    if (word.text.rfind("Desk", 0) != 0) continue;
    out.push_back({word.x - 3, word.y - 4, 220, word.height + 8});
  }
  if (out.size() > kCount) out.erase(out.begin(), out.end() - kCount);
  return out;
}

// The drawer's finished rows: the inside of each bar of the finished colour.
std::vector<OcrRegion> bar_strips(const XvfbDisplay& display, const WindowRect& w, const std::string& shot) {
  std::vector<OcrRegion> out;
  const auto s = Screenshot::take(display, shot);
  if (!s) return out;
  std::optional<Span> bar;
  int top = 0;
  for (int y = w.height / 2; y < w.height; ++y) {
    // A row through the label is broken by its letters; the bar's first row is whole.
    const auto runs = row_runs(*s, w, y, kBarFill, 8);
    const bool in_bar = !runs.empty() && runs[0].length >= (bar ? 100 : 300);
    if (in_bar && !bar) {
      bar = runs[0];
      top = y;
    } else if (!in_bar && bar) {
      if (y - top >= 10) out.push_back({w.x + bar->start + 2, w.y + top + 1, bar->length - 4, y - top - 2});
      bar.reset();
    }
  }
  return out;
}

class TextScriptsE2E : public ::testing::TestWithParam<std::string> {};

TEST_P(TextScriptsE2E, ChatAndDownloadNamesShowTheirOwnGlyphs) {
  const std::string renderer = GetParam();
  ManagedDisplay bed;
  ASSERT_TRUE(bed.ok());
  const XvfbDisplay& display = bed.display;
  const TempDir& dir = bed.dir;
  const TempDir scratch;

  // What the lines may show, drawn by pango at four times the client's sizes: the chat's
  // lines in the 12-pixel font, the rows' labels in the 12.5-pixel one.
  const Candidates chat_lines([](const Sample& s) { return "Desk: " + s.chat; }, "DejaVu Sans 48px", scratch);
  ASSERT_TRUE(chat_lines.failure.empty()) << chat_lines.failure;
  const Candidates rows([](const Sample& s) { return "\u2193 " + s.file + " (downloaded)"; }, "DejaVu Sans 50px",
                        scratch);
  ASSERT_TRUE(rows.failure.empty()) << rows.failure;

  auto desktop = std::make_shared<sim::SimRfbDesktop>(1024, 768);
  auto files = std::make_shared<sim::SimFiles>(sim::SimFileRules{});
  sim::MuxServerOptions o;
  o.welcome = sim::welcome_json({"chat", "file_download"});
  o.answer_pings = true;
  o.channel_services = {desktop};
  files->attach(o);
  const auto stand_in = simtest::start_sim_with_mux(std::move(o));
  sim::MuxServer* mux = stand_in.mux;

  ClientRun client(display, dir.path(), {}, {{"QUILLMARSH_RENDERER", renderer}});
  OpenedWindow opened;
  const std::string failed = client.open_and_sign_in(opened, stand_in.sim->http_url(), "demo", "demo-password");
  ASSERT_TRUE(failed.empty()) << failed;
  auto& w = opened.window;
  ASSERT_TRUE(client.wait_for_log(renderer == "opengl" ? "GUI drawn with OpenGL" : "GUI drawn on the CPU"))
      << client.log_text();
  ASSERT_TRUE(mux->wait_until([&] { return desktop->sessions() == 1; }, 60s)) << client.log_text();
  w = wait_for_full_screen(display, *w);
  ASSERT_TRUE(w) << "the session window did not cover the display";

  // The chat: one message in each script, then the window opened.
  for (const Sample& s : kSamples) ASSERT_TRUE(mux->send_frame(9, sim::chat_message_from("Desk", s.chat)));
  ASSERT_TRUE(client.wait_for_log("received chat message")) << client.log_text();
  client.key("ctrl+alt+shift+c");
  OcrPage page;
  const std::string shot = scratch.sub("wait-for-text.png");  // wait_for_text's latest screenshot
  // Whether the chat's last lines show the samples, in the order sent.
  auto chat_shows_samples = [&](const std::string& name, Reading& chat) {
    return wait_for_text(
        display, scratch, {w->x, w->y, w->width, w->height},
        [&](const OcrPage& p) {
          const auto strips = chat_strips(p);
          if (strips.size() != kCount) return false;
          chat = read_strips(shot, strips, chat_lines, scratch);
          return all_samples(chat, true);
        },
        page, name, 90s);
  };
  Reading chat;
  EXPECT_TRUE(chat_shows_samples("text-scripts-" + renderer + "-chat", chat))
      << "the chat lines read as:\n" << chat.describe() << "OCR:\n" << page.all();

  // The downloads, each named in one script, finished in the drawer.
  for (std::size_t i = 0; i < kCount; ++i) {
    sim::SimDownload d;
    d.transfer_id = "script-" + std::to_string(i);
    d.filename = kSamples[i].file;
    d.content = std::vector<std::uint8_t>(2000 + i, static_cast<std::uint8_t>('a' + i));
    ASSERT_TRUE(files->offer_download(std::move(d)));
  }
  for (const Sample& s : kSamples) {
    const fs::path saved = fs::path(dir.path()) / "home" / "Downloads" / s.file;
    ASSERT_TRUE(eventually([&] { return fs::exists(saved); }, 60s)) << saved << "\n" << client.log_text();
  }
  client.key("ctrl+alt+shift+c");  // the chat closed, so nothing covers the drawer
  client.key("ctrl+alt+shift+f");
  Reading drawer;
  const std::string drawer_shot = shot_path("text-scripts-" + renderer + "-drawer");
  const bool drawer_right = eventually(
      [&] {
        const auto strips = bar_strips(display, *w, drawer_shot);
        if (strips.size() != kCount) return false;
        drawer = read_strips(drawer_shot, strips, rows, scratch);
        return all_samples(drawer, false);
      },
      90s);
  EXPECT_TRUE(drawer_right) << "the drawer's rows read as:\n" << drawer.describe() << "(" << drawer_shot << ")";

  // More ideographs than the atlas has room for, then the samples again.
  client.key("ctrl+alt+shift+f");
  client.key("ctrl+alt+shift+c");
  std::string flood;
  for (char32_t c = 0x5000; c < 0x5000 + 3500; ++c) append_utf8(flood, c);
  ASSERT_TRUE(mux->send_frame(9, sim::chat_message_from("Flood", flood)));
  ASSERT_TRUE(client.wait_for_log("font atlas grown", 60s)) << client.log_text();
  for (const Sample& s : kSamples) ASSERT_TRUE(mux->send_frame(9, sim::chat_message_from("Desk", s.chat)));
  Reading grown;
  EXPECT_TRUE(chat_shows_samples("text-scripts-" + renderer + "-grown", grown))
      << "after the atlas grew, the chat lines read as:\n" << grown.describe() << "OCR:\n" << page.all();

  // Nothing of the texts or names went to the log.
  const std::string log = client.log_text();
  for (const Sample& s : kSamples) {
    EXPECT_EQ(log.find(s.chat), std::string::npos);
    EXPECT_EQ(log.find(s.file), std::string::npos);
  }
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0)) << client.log_text();
}

INSTANTIATE_TEST_SUITE_P(Renderers, TextScriptsE2E, ::testing::Values("cpu", "opengl"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qm::native::test
