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
// sent again still show their glyphs, those from before the growth and after. Beside it:
// right-to-left texts inside the client's own lines and fields, and Thai beside Latin at
// its size. The screenshots are left in <build>/Testing/gui-shots/ to look at.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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
#include "client/native/testing/x_tools.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_chat.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/sim_config.hpp"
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

// The marks that steer the order and draw nothing: the isolates that set a name apart
// from the client's words (FSI, PDI), and the left-to-right mark.
bool draws_nothing(char32_t c) { return c == 0x2068 || c == 0x2069 || c == 0x200E; }

// What the fault drew: every character outside ASCII as U+FFFD.
std::string replaced(const std::string& s) {
  std::string out;
  for (char32_t c : utf8::decode_all(s)) {
    if (!draws_nothing(c)) append_utf8(out, c < 0x80 ? c : utf8::kReplacement);
  }
  return out;
}

// Drawn left to right as stored, as if never ordered for reading.
std::string stored_order(const std::string& s) {
  std::string out = "\u202d";
  for (char32_t c : utf8::decode_all(s)) {
    if (!draws_nothing(c)) append_utf8(out, c);
  }
  return out + "\u202c";
}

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
  // The name is isolated: a right-to-left one leaves the arrow and the status in place.
  // pango takes a line's direction from its first strong letter even inside an isolate,
  // where the client skips isolates: the mark in front tells pango the line's.
  const Candidates rows([](const Sample& s) { return "\u200e\u2193 \u2068" + s.file + "\u2069 (downloaded)"; },
                        "DejaVu Sans 50px", scratch);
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

// Right-to-left texts inside the client's lines, beside pango-view's drawing of each: a
// field the user is not typing in, a sentence composed around a Hebrew name, chat lines
// whose message or sender is right to left, Arabic joined, the chat's message box the
// user left, and senders whose names carry directional controls. Each text pango draws
// in the direction it should read in (an embedding in a left-to-right line, which any
// Pango honours); the faults are the same texts as one paragraph in the direction of
// their first letter, in the order typed, or with the Arabic letters kept apart.
struct Strip {
  std::string name;
  std::function<std::optional<OcrRegion>(const OcrPage&)> where;
  std::size_t right;  // the candidate it must show
};

std::string ltr_line(const std::string& s) { return "\u200e" + s; }
std::string rtl_part(const std::string& s) { return "\u202b" + s + "\u202c"; }
// Each letter in its isolated form: a zero-width non-joiner between every two.
std::string unjoined(const std::string& s) {
  std::string out;
  for (char32_t c : utf8::decode_all(s)) {
    if (!out.empty() && c != ' ') out += "\u200c";
    append_utf8(out, c);
  }
  return out;
}

// Reads each strip of the screen until every one shows its right candidate, ahead of all
// the others; false when they did not within the limit.
bool strips_show(const XvfbDisplay& display, const WindowRect& w, const TempDir& scratch,
                 const std::vector<Strip>& strips, const std::vector<std::string>& texts, const std::string& name,
                 std::string& report, bool markup = false) {
  std::vector<InkImage> candidates;
  for (const std::string& t : texts) {
    auto ink = pango_ink(t, "DejaVu Sans 48px", scratch, markup);
    if (!ink) {
      report = "pango-view could not draw " + t;
      return false;
    }
    candidates.push_back(std::move(*ink));
  }
  OcrPage page;
  const std::string shot = scratch.sub("wait-for-text.png");
  const bool shown = wait_for_text(
      display, scratch, {w.x, w.y, w.width, w.height},
      [&](const OcrPage& p) {
        report.clear();
        bool all = true;
        for (const Strip& strip : strips) {
          const auto region = strip.where(p);
          const auto ink = region ? screen_ink(shot, *region, scratch) : std::nullopt;
          const TextMatch m = ink ? best_match(*ink, candidates) : TextMatch{};
          report += strip.name + ": best " + std::to_string(m.best) + " at " + std::to_string(m.score) + " (next " +
                    std::to_string(m.runner_up) + "), should be " + std::to_string(strip.right) + "\n";
          all = all && region && m.best == strip.right && m.score >= 0.5;
        }
        return all;
      },
      page, name, 90s);
  if (!shown) report += "OCR:\n" + page.all();
  return shown;
}

// The strip of the line OCR read a word starting with `word` in (the `nth` such line from
// the bottom), from `left` (screen x; -1: from the word) on.
std::function<std::optional<OcrRegion>(const OcrPage&)> line_of(const std::string& word, int left, int width,
                                                                 std::size_t nth = 0) {
  return [=](const OcrPage& p) -> std::optional<OcrRegion> {
    std::vector<OcrBox> found;
    for (const OcrBox& b : p.words) {
      if (b.text.rfind(word, 0) == 0) found.push_back(b);
    }
    std::sort(found.begin(), found.end(), [](const OcrBox& a, const OcrBox& b) { return a.y > b.y; });
    if (found.size() <= nth) return std::nullopt;
    const OcrBox& b = found[nth];
    return OcrRegion{left >= 0 ? left : b.x - 3, b.y - 4, width, b.height + 8};
  };
}

// As line_of(), for the line of a word that holds `part` anywhere.
std::function<std::optional<OcrRegion>(const OcrPage&)> line_holding(const std::string& part, int left, int width,
                                                                     std::size_t nth) {
  return [=](const OcrPage& p) -> std::optional<OcrRegion> {
    std::vector<OcrBox> found;
    for (const OcrBox& b : p.words) {
      if (b.text.find(part) != std::string::npos) found.push_back(b);
    }
    std::sort(found.begin(), found.end(), [](const OcrBox& a, const OcrBox& b) { return a.y > b.y; });
    if (found.size() <= nth) return std::nullopt;
    return OcrRegion{left, found[nth].y - 4, width, found[nth].height + 8};
  };
}

TEST(TextDirectionE2E, RightToLeftTextsReadInTheirOwnDirectionInsideTheClientsLines) {
  ManagedDisplay bed;
  ASSERT_TRUE(bed.ok());
  const XvfbDisplay& display = bed.display;
  const TempDir scratch;
  const std::string dana = "\u05d3\u05e0\u05d4";
  const std::string shalom = "\u05e9\u05dc\u05d5\u05dd";
  const std::string marhaba = "\u0645\u0631\u062d\u0628\u0627";
  const std::string salam = "\u0633\u0644\u0627\u0645 \u0639\u0644\u064a\u0643\u0645";

  // A user named in Hebrew, who must change the temporary password: the name typed in the
  // username field, the field left for the password's, and the sentence about the name.
  {
    const TempDir dir;
    write_v1_features_seen(dir.path());
    sim::SimConfig config;
    config.users.push_back(sim::SimUser{dana, "temporary-password", sim::SignInStage::PasswordChange});
    const auto stand_in = simtest::start_sim(std::move(config));
    ClientRun client(display, dir.path(), {}, {{"QUILLMARSH_RENDERER", "cpu"}});
    OpenedWindow opened = client.open_at_sign_in();
    ASSERT_TRUE(opened.ok()) << opened.failure();
    const WindowRect& w = *opened.window;
    const auto fields = field_centres(*opened.shot, w, 100, opened.look.button_top);
    ASSERT_GE(fields.size(), 3u);
    // Clicks the field at row `y` and waits until it has the caret (its active outline).
    auto take_field = [&](int y) {
      client.click(w, w.width / 2, y);
      return eventually(
          [&] {
            const auto shot = Screenshot::take(display);
            return shot && count_colour(*shot, w, 0, y - 20, w.width, y + 20, kDeep, 2) > 600;
          },
          30s);
    };
    ASSERT_TRUE(client.replace_field_text(w, w.width / 2, fields[0]));
    client.type(stand_in->http_url());
    // The name pasted: xdotool cannot type Hebrew into every keymap.
    ASSERT_TRUE(qm::test::xclip_put(display.name(), dir.write("name.txt", dana), "UTF8_STRING"));
    ASSERT_TRUE(take_field(fields[1]));
    client.key("ctrl+v");
    ASSERT_TRUE(take_field(fields[2]));
    client.type("temporary-password");
    const int column = w.x + w.width / 2 - 190;
    const std::vector<Strip> field = {
        {"username field", [&](const OcrPage&) { return OcrRegion{column + 4, w.y + fields[1] - 9, 372, 18}; }, 0}};
    std::string report;
    EXPECT_TRUE(strips_show(display, w, scratch, field, {dana, "\u202d" + dana + "\u202c"}, "text-direction-field",
                            report))
        << report;
    client.click(w, opened.look.button.start + opened.look.button.length / 2,
                 opened.look.button_top + opened.look.button_height / 2);
    // The sentence's line up to "change": the name on its left, as pango draws it.
    const std::vector<Strip> sentence = {{"sentence", [&](const OcrPage& p) -> std::optional<OcrRegion> {
                                            for (const OcrBox& b : p.words) {
                                              if (b.text == "change") {
                                                return OcrRegion{column, b.y - 4, b.x + b.width - column + 2,
                                                                 b.height + 8};
                                              }
                                            }
                                            return std::nullopt;
                                          },
                                          0}};
    EXPECT_TRUE(strips_show(display, w, scratch, sentence,
                            {ltr_line(rtl_part(dana) + " must change"), "\u202d" + dana + "\u202c must change",
                             rtl_part(dana + " must change")},
                            "text-direction-sentence", report))
        << report;
    EXPECT_EQ(client.close_and_wait(), std::optional<int>(0)) << client.log_text();
  }

  // Chat lines: an Arabic message with digits and Latin, a Hebrew sender's Latin message,
  // a Hebrew one ending in "!", and Arabic words to be joined.
  const TempDir& dir = bed.dir;
  const simtest::ChatDesk desk = simtest::start_chat_desk();
  const auto& desktop = desk.desktop;
  const auto& stand_in = desk.stand_in;
  sim::MuxServer* mux = stand_in.mux;
  ClientRun client(display, dir.path(), {}, {{"QUILLMARSH_RENDERER", "cpu"}});
  OpenedWindow opened;
  const std::string failed = client.open_and_sign_in(opened, stand_in.sim->http_url(), "demo", "demo-password");
  ASSERT_TRUE(failed.empty()) << failed;
  ASSERT_TRUE(mux->wait_until([&] { return desktop->sessions() == 1; }, 60s)) << client.log_text();
  auto w = wait_for_full_screen(display, *opened.window);
  ASSERT_TRUE(w) << "the session window did not cover the display";
  const std::pair<std::string, std::string> messages[] = {
      {"Ar", marhaba + " 123 world"}, {dana, "hello 12"}, {"Desk", shalom + "!"}, {"Desk", salam}};
  for (const auto& [from, text] : messages) ASSERT_TRUE(mux->send_frame(9, sim::chat_message_from(from, text)));
  ASSERT_TRUE(client.wait_for_log("received chat message")) << client.log_text();
  client.key("ctrl+alt+shift+c");
  const std::vector<std::string> texts = {
      ltr_line("Ar: " + rtl_part(marhaba + " 123 world")),   // 0
      ltr_line(rtl_part(dana) + ": hello 12"),                // 1
      ltr_line("Desk: " + rtl_part(shalom + "!")),            // 2
      ltr_line("Desk: " + rtl_part(salam)),                   // 3
      "Ar: " + marhaba + " 123 world",                        // 4..: the faults
      ltr_line("Ar: " + rtl_part(unjoined(marhaba) + " 123 world")),
      dana + ": hello 12",
      "Desk: " + shalom + "!",
      ltr_line("Desk: " + rtl_part(unjoined(salam))),
      ltr_line(rtl_part(shalom + " note")),  // 9: the message box left unfocused
      "\u202d" + shalom + " note\u202c",     // 10: it in the order typed
  };
  // Every line starts at the conversation's left edge, where the "Desk" lines' first
  // word does.
  int left = -1;
  OcrPage page;
  ASSERT_TRUE(wait_for_text(
      display, scratch, {w->x, w->y, w->width, w->height},
      [&](const OcrPage& p) {
        for (const OcrBox& b : p.words) {
          if (b.text.rfind("Desk", 0) == 0) left = b.x - 3;
        }
        return left >= 0 && p.line_with("Type a message");
      },
      page, "text-direction-chat-open", 90s))
      << page.all();
  // A right-to-left message typed (pasted) in the message box, not sent, and the box left
  // for the conversation above it.
  const OcrBox* box = page.line_with("Type a message");
  ASSERT_TRUE(box);
  ASSERT_TRUE(qm::test::xclip_put(display.name(), dir.write("message.txt", shalom + " note"), "UTF8_STRING"));
  client.click(*w, box->centre_x() - w->x, box->centre_y() - w->y);
  client.key("ctrl+v");
  client.click(*w, box->centre_x() - w->x, box->y - w->y - 40);
  const std::vector<Strip> lines = {{"arabic message", line_of("Ar", left, 260), 0},
                                    {"hebrew sender", line_of("hello", left, 260), 1},
                                    {"hebrew with !", line_of("Desk", left, 260, 1), 2},
                                    {"joined arabic", line_of("Desk", left, 260, 0), 3},
                                    {"message box", line_of("note", left - 3, 260), 9}};
  std::string report;
  EXPECT_TRUE(strips_show(display, *w, scratch, lines, texts, "text-direction-chat", report)) << report;

  // Senders whose names carry directional controls: a PDI closing the name's isolate and an
  // override after it, an override over the name, a PDI and an Arabic letter mark. Each
  // line reads as pango draws "Eve: hello world"; the faults are what the controls made
  // of it: the client's words turned, the name turned, the line right to left.
  for (const char* from : {"Eve\u2069\u202e", "\u202eEve", "Eve\u2069\u061c"}) {
    ASSERT_TRUE(mux->send_frame(9, sim::chat_message_from(from, "hello world")));
  }
  const std::vector<Strip> eves = {{"PDI and override", line_holding("hello", left, 260, 2), 0},
                                   {"override over the name", line_holding("hello", left, 260, 1), 0},
                                   {"PDI and Arabic letter mark", line_holding("hello", left, 260, 0), 0}};
  EXPECT_TRUE(strips_show(display, *w, scratch, eves,
                          {"Eve: hello world", "Evehello world :", "evE: hello world", "hello world :Eve"},
                          "text-direction-peer-controls", report))
      << report;
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0)) << client.log_text();
}

}  // namespace
}  // namespace qm::native::test

namespace qm::native::test {
namespace {

// Thai from the machine's Garuda beside Latin in a chat line stands as tall as pango-view
// draws it: each font sized by its em, where Garuda is 1.88 em from ascender to descender
// and DejaVu 1.16. The fault, Thai sized by that height (62% as tall), is pango's line
// with the Thai in a span of that size. The test names DejaVu and Garuda alone in a
// fontconfig file of its own, for the client and for pango-view.
TEST(TextSizesE2E, ThaiStandsBesideLatinAsTallAsPangoDrawsIt) {
  const std::string garuda = "/usr/share/fonts/truetype/tlwg/Garuda.ttf";
  ASSERT_TRUE(fs::exists(garuda)) << "needs Debian's fonts-thai-tlwg (scripts/install-deps)";
  const TempDir fonts;
  fs::create_directories(fonts.sub("fonts"));
  fs::create_symlink(garuda, fonts.sub("fonts/Garuda.ttf"));
  fs::create_symlink("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", fonts.sub("fonts/DejaVuSans.ttf"));
  const std::string conf = fonts.write("fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + fonts.sub("fonts") +
                                                         "</dir><cachedir>" + fonts.sub("cache") +
                                                         "</cachedir></fontconfig>\n");
  ASSERT_EQ(::setenv("FONTCONFIG_FILE", conf.c_str(), 1), 0);  // for pango-view

  ManagedDisplay bed;
  ASSERT_TRUE(bed.ok());
  const TempDir scratch;
  const simtest::ChatDesk desk = simtest::start_chat_desk();
  const auto& desktop = desk.desktop;
  const auto& stand_in = desk.stand_in;
  ClientRun client(bed.display, bed.dir.path(), {}, {{"QUILLMARSH_RENDERER", "cpu"}, {"FONTCONFIG_FILE", conf}});
  OpenedWindow opened;
  const std::string failed = client.open_and_sign_in(opened, stand_in.sim->http_url(), "demo", "demo-password");
  ASSERT_TRUE(failed.empty()) << failed;
  ASSERT_TRUE(stand_in.mux->wait_until([&] { return desktop->sessions() == 1; }, 60s)) << client.log_text();
  const auto w = wait_for_full_screen(bed.display, *opened.window);
  ASSERT_TRUE(w) << "the session window did not cover the display";
  const std::string thai = "\u0e17\u0e14\u0e2a\u0e2d\u0e1a";  // consonants alone: no mark to place
  ASSERT_TRUE(stand_in.mux->send_frame(9, sim::chat_message_from("Desk", thai)));
  ASSERT_TRUE(client.wait_for_log("received chat message")) << client.log_text();
  client.key("ctrl+alt+shift+c");
  std::string report;
  EXPECT_TRUE(strips_show(bed.display, *w, scratch, {{"thai", line_of("Desk", -1, 200), 0}},
                          {"Desk: " + thai, "Desk: <span size=\"62%\">" + thai + "</span>"}, "text-sizes-thai", report,
                          true))
      << report;
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0)) << client.log_text();
}

}  // namespace
}  // namespace qm::native::test
