// Emoji in a chat line from the stand-in's desk, through the real client on an Xvfb with a
// window manager, with the emoji fonts each case names in a fontconfig file of its own
// (DejaVu Sans beside them, for the client and for pango-view):
//   - Noto Color Emoji, drawn on the CPU and with OpenGL: the emoji show in colour, as
//     tall for the line's length as pango-view draws them (a fault would show them grey,
//     as "�", or at the size of the font's bitmaps);
//   - Noto Color Emoji beside Symbola (which fontconfig puts first) or beside DejaVu's own
//     emoticons, with a face, thumbs up, a heart and a heart with U+FE0F: as many emoji in
//     colour as pango-view draws in colour (three: the heart alone is text), as tall;
//   - Symbola alone: drawn as now, from its outlines, in the text's own colour;
//   - no emoji font: each emoji is "�", and the client carries on.
// The screenshots are left in <build>/Testing/gui-shots/ to look at.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "client/core/base/utf8.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/own_fonts.hpp"
#include "client/native/testing/screen_text.hpp"
#include "client/native/testing/text_match.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_chat.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

using namespace std::chrono_literals;

const std::string kMessage = "\U0001F44D ok \U0001F44D";
// A face (DejaVu and Symbola have it), thumbs up (Symbola has it), a heart (text by
// default), a heart asked for as an emoji.
const std::string kHearts = "\U0001F600 \U0001F44D \u2764 \u2764\uFE0F";

// A picture's pixels, red, green, blue, as ImageMagick writes a binary PPM.
struct Rgb {
  int width = 0, height = 0;
  std::vector<unsigned char> bytes;
  const unsigned char* at(int x, int y) const { return &bytes[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

std::optional<Rgb> read_rgb(const std::string& image, const std::vector<std::string>& crop, const TempDir& scratch) {
  const std::string ppm = scratch.sub("colour.ppm");
  std::vector<std::string> argv{"convert", image};
  argv.insert(argv.end(), crop.begin(), crop.end());
  for (const char* a : {"-depth", "8"}) argv.emplace_back(a);
  argv.push_back("ppm:" + ppm);
  if (!run_capture(argv)) return std::nullopt;
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int max = 0;
  Rgb out;
  in >> magic >> out.width >> out.height >> max;
  in.get();
  if (magic != "P6" || max != 255 || out.width <= 0 || out.height <= 0) return std::nullopt;
  out.bytes.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  in.read(reinterpret_cast<char*>(out.bytes.data()), static_cast<std::streamsize>(out.bytes.size()));
  if (!in) return std::nullopt;
  return out;
}

// What a line shows in colour: how many pixels are coloured (one channel far from
// another: the GUI's own text and grounds are greys), the rows they span, and the columns
// anything other than the ground spans (the line's length).
struct Colours {
  int coloured = 0, colour_rows = 0, ink_columns = 0;
  int colour_runs = 0;  // runs of columns holding colour, apart by more than a column: emoji in colour
  double tall_for_length() const { return ink_columns > 0 ? static_cast<double>(colour_rows) / ink_columns : 0.0; }
};

Colours colours_of(const Rgb& p) {
  std::map<int, int> counts;
  auto key = [](const unsigned char* c) { return c[0] << 16 | c[1] << 8 | c[2]; };
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) ++counts[key(p.at(x, y))];
  }
  const int ground = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  const int gr = ground >> 16, gg = (ground >> 8) & 0xff, gb = ground & 0xff;
  Colours out;
  int y0 = p.height, y1 = -1, x0 = p.width, x1 = -1;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const unsigned char* c = p.at(x, y);
      const int far = std::max({std::abs(c[0] - gr), std::abs(c[1] - gg), std::abs(c[2] - gb)});
      if (far > 60) x0 = std::min(x0, x), x1 = std::max(x1, x);
      if (std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}) > 80) {
        ++out.coloured;
        y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
    }
  }
  out.colour_rows = y1 >= y0 ? y1 - y0 + 1 : 0;
  out.ink_columns = x1 >= x0 ? x1 - x0 + 1 : 0;
  int gap = 2;
  for (int x = 0; x < p.width; ++x) {
    bool any = false;
    for (int y = 0; y < p.height && !any; ++y) {
      const unsigned char* c = p.at(x, y);
      any = std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}) > 80;
    }
    if (any && gap >= 2) ++out.colour_runs;
    gap = any ? 0 : gap + 1;
  }
  return out;
}

enum class Expect { Colour, Monochrome, Replaced };

struct Case {
  std::string name;
  std::string renderer;
  std::vector<std::string> fonts;
  Expect expect;
  std::string message = kMessage;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ColourEmojiE2E : public ::testing::TestWithParam<Case> {};

TEST_P(ColourEmojiE2E, ChatLineShowsEmojiAsItsFontsAllow) {
  const Case& c = GetParam();
  const TempDir scratch;
  const OwnFonts own = write_own_fonts(scratch, c.fonts);
  ASSERT_TRUE(own.missing.empty()) << own.missing << " is missing (scripts/install-deps installs it)";
  ASSERT_EQ(::setenv("FONTCONFIG_FILE", own.config_file.c_str(), 1), 0);  // for pango-view

  ManagedDisplay bed;
  ASSERT_TRUE(bed.ok());
  const simtest::ChatDesk desk = simtest::start_chat_desk();
  const auto& desktop = desk.desktop;
  const auto& stand_in = desk.stand_in;
  ClientRun client(bed.display, bed.dir.path(), {},
                   {{"QUILLMARSH_RENDERER", c.renderer}, {"FONTCONFIG_FILE", own.config_file}});
  OpenedWindow opened;
  const std::string failed = client.open_and_sign_in(opened, stand_in.sim->http_url(), "demo", "demo-password");
  ASSERT_TRUE(failed.empty()) << failed;
  ASSERT_TRUE(stand_in.mux->wait_until([&] { return desktop->sessions() == 1; }, 60s)) << client.log_text();
  const auto w = wait_for_full_screen(bed.display, *opened.window);
  ASSERT_TRUE(w) << "the session window did not cover the display";
  const std::string line = "Desk: " + c.message;
  ASSERT_TRUE(stand_in.mux->send_frame(9, sim::chat_message_from("Desk", c.message)));
  ASSERT_TRUE(client.wait_for_log("received chat message")) << client.log_text();
  client.key("ctrl+alt+shift+c");

  // pango-view's drawing of the line, in colour where its font has colour.
  const std::string pango_png = scratch.sub("pango-colour.png");
  ASSERT_TRUE(run_capture({"pango-view", "--no-display", "--output=" + pango_png, "--font=DejaVu Sans 48px", "--dpi=96",
                           "--margin=8", "--background=white", "--foreground=black", "--text=" + line}));
  const auto pango_rgb = read_rgb(pango_png, {}, scratch);
  ASSERT_TRUE(pango_rgb);
  const Colours pango = colours_of(*pango_rgb);
  std::vector<InkImage> candidates;  // for the "�" case: the line as "�", or with nothing for the emoji
  for (const std::string& t : {std::string("Desk: \uFFFD ok \uFFFD"), std::string("Desk:  ok ")}) {
    auto ink = pango_ink(t, "DejaVu Sans 48px", scratch);
    ASSERT_TRUE(ink);
    candidates.push_back(std::move(*ink));
  }

  const std::string shot = scratch.sub("wait-for-text.png");
  Colours shown;
  TextMatch match;
  std::string report;
  OcrPage page;
  const bool seen = wait_for_text(
      bed.display, scratch, {w->x, w->y, w->width, w->height},
      [&](const OcrPage& p) {
        const OcrBox* desk = nullptr;
        for (const OcrBox& word : p.words) {
          if (word.text.rfind("Desk", 0) == 0) desk = &word;
        }
        if (!desk) return false;
        const OcrRegion strip{desk->x - 3, desk->y - 6, 160, desk->height + 12};
        const auto rgb = read_rgb(shot, {"-crop", std::to_string(strip.width) + "x" + std::to_string(strip.height) + "+" +
                                                      std::to_string(strip.x) + "+" + std::to_string(strip.y),
                                         "+repage"},
                                  scratch);
        if (!rgb) return false;
        shown = colours_of(*rgb);
        report = "coloured pixels " + std::to_string(shown.coloured) + " in " + std::to_string(shown.colour_runs) +
                 " emoji, " + std::to_string(shown.colour_rows) + " rows for " + std::to_string(shown.ink_columns) +
                 " columns; pango " + std::to_string(pango.colour_runs) + " emoji, " +
                 std::to_string(pango.colour_rows) + " rows for " + std::to_string(pango.ink_columns);
        switch (c.expect) {
          case Expect::Colour: {
            const double ratio = shown.tall_for_length() / pango.tall_for_length();
            report += "; as tall as pango's times " + std::to_string(ratio);
            return shown.coloured >= 40 && shown.colour_runs == pango.colour_runs && ratio > 0.75 && ratio < 1.33;
          }
          case Expect::Monochrome:
            return shown.coloured == 0 && shown.ink_columns > 0 && page.line_with("ok");
          case Expect::Replaced: {
            const auto ink = screen_ink(shot, strip, scratch);
            if (!ink) return false;
            match = best_match(*ink, candidates);
            report += "; reads as candidate " + std::to_string(match.best) + " at " + std::to_string(match.score);
            return shown.coloured == 0 && match.best == 0 && match.score >= 0.5;
          }
        }
        return false;
      },
      page, "colour-emoji-" + c.name, 90s);
  EXPECT_TRUE(seen) << report << "\nOCR:\n" << page.all();
  std::cout << c.name << ": " << report << "\n";
  if (c.expect == Expect::Colour) EXPECT_GT(pango.coloured, 0) << "pango-view drew no colour: is the font a colour one?";
  if (c.message == kHearts) EXPECT_EQ(pango.colour_runs, 3) << "pango-view draws all but the heart alone in colour";
  EXPECT_TRUE(client.running()) << client.log_text();
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0)) << client.log_text();
}

INSTANTIATE_TEST_SUITE_P(
    Fonts, ColourEmojiE2E,
    ::testing::Values(Case{"colour_cpu", "cpu", {kDejaVuSans, kNotoColorEmoji}, Expect::Colour},
                      Case{"colour_opengl", "opengl", {kDejaVuSans, kNotoColorEmoji}, Expect::Colour},
                      Case{"symbola_and_colour_cpu", "cpu", {kDejaVuSans, kSymbola, kNotoColorEmoji}, Expect::Colour,
                           kHearts},
                      Case{"symbola_and_colour_opengl", "opengl", {kDejaVuSans, kSymbola, kNotoColorEmoji},
                           Expect::Colour, kHearts},
                      Case{"dejavu_and_colour_cpu", "cpu", {kDejaVuSans, kNotoColorEmoji}, Expect::Colour, kHearts},
                      Case{"symbola_cpu", "cpu", {kDejaVuSans, kSymbola}, Expect::Monochrome},
                      Case{"none_cpu", "cpu", {kDejaVuSans}, Expect::Replaced}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::native::test
