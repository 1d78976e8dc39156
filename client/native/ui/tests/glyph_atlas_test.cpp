// The atlas taking the glyphs its fonts lack, as the shell drives it between frames: a
// character shown comes from the embedded DejaVu or the machine's fonts (fontconfig: in
// the tests, the test run's own configuration, which names Debian's fonts-dejavu-core and
// fonts-wqy-microhei alone) and is then drawn with a glyph of its own; one no font has
// stays U+FFFD and is asked for once; a character past U+FFFF is drawn under its stand-in
// with its own glyph (from fonts-symbola, the one machine font that test names); the atlas
// grows a few rows at a time with every coordinate on its texel, and not past its bound.
// Emoji from a colour font (fonts-noto-color-emoji, named by that test alone) come in
// colour into a texture of their own, to which the painters route the triangles that
// draw them.

#include "client/native/ui/glyph_atlas.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "client/core/base/stand_ins.hpp"
#include "client/core/base/utf8.hpp"
#include "client/core/testing/eventually.hpp"
#include "client/native/testing/headless_imgui.hpp"
#include "client/native/testing/own_fonts.hpp"
#include "client/native/testing/temp_dir.hpp"
#include "client/native/ui/assets.hpp"
#include "client/native/ui/font_face.hpp"
#include "client/native/ui/fonts.hpp"
#include "client/native/ui/widgets.hpp"

namespace qm::native::ui {
namespace {

using test::FontTexels;

// Frames of `body`, with the glyphs wanted added between them as the shell adds them,
// until none is outstanding; the last frame's draw data is kept.
void frames_until_settled(FontTexels& texels, const std::function<void()>& body) {
  auto frame = [&] {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 700));
    ImGui::Begin("glyphs", nullptr, ImGuiWindowFlags_NoTitleBar);
    body();
    ImGui::End();
    ImGui::Render();
  };
  frame();
  ASSERT_TRUE(test::add_wanted_glyphs(texels));
  frame();
  EXPECT_EQ(texels.faults, std::vector<std::string>{});
}

std::u32string chars(std::string_view s) { return utf8::decode_all(s); }

// A colour glyph's rectangle in the colour texture, in texels: x0, y0, x1, y1.
std::array<int, 4> colour_rect(const FontTexels& texels, const ImFontGlyph& g) {
  return {static_cast<int>(std::lround((g.U0 - kColourGlyphU) * texels.colour_width)),
          static_cast<int>(std::lround(g.V0 * texels.colour_height)),
          static_cast<int>(std::lround((g.U1 - kColourGlyphU) * texels.colour_width)),
          static_cast<int>(std::lround(g.V1 * texels.colour_height))};
}

// The first texel two colour glyphs of the atlas's fonts share ("" if none does); counts them.
std::string colour_glyphs_overlap(const FontTexels& texels, int* count = nullptr) {
  std::vector<std::uint8_t> taken(static_cast<std::size_t>(texels.colour_width) * texels.colour_height);
  for (ImFont* f : ImGui::GetIO().Fonts->Fonts) {
    for (const ImFontGlyph& g : f->Glyphs) {
      if (!g.Visible || !g.Colored) continue;
      if (count) ++*count;
      const auto r = colour_rect(texels, g);
      for (int y = r[1]; y < r[3]; ++y) {
        for (int x = r[0]; x < r[2]; ++x) {
          std::uint8_t& t = taken[static_cast<std::size_t>(y) * texels.colour_width + x];
          if (t) return "glyph " + std::to_string(g.Codepoint) + " at " + std::to_string(x) + "," + std::to_string(y);
          t = 1;
        }
      }
    }
  }
  return "";
}

// What the glyphs below are measured against (how many fit, how wide an ideograph is)
// holds for these fonts: a machine with more (Zen Hei, Noto CJK) would have fontconfig
// choose another for the same characters.
TEST(TestFonts, AreTheOnesTheSetupInstallsAndNoOthers) {
  ASSERT_NE(std::getenv("FONTCONFIG_FILE"), nullptr) << "the tests' fontconfig configuration is set by ctest";
  FcConfig* config = FcInitLoadConfigAndFonts();
  ASSERT_NE(config, nullptr);
  FcPattern* any = FcPatternCreate();
  FcObjectSet* file_only = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* listed = FcFontList(config, any, file_only);
  std::set<std::string> files;
  for (int i = 0; listed && i < listed->nfont; ++i) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(listed->fonts[i], FC_FILE, 0, &file) == FcResultMatch) files.insert(reinterpret_cast<const char*>(file));
  }
  if (listed) FcFontSetDestroy(listed);
  FcObjectSetDestroy(file_only);
  FcPatternDestroy(any);
  FcConfigDestroy(config);
  const std::string dejavu = "/usr/share/fonts/truetype/dejavu/";
  EXPECT_EQ(files, (std::set<std::string>{dejavu + "DejaVuSans.ttf", dejavu + "DejaVuSans-Bold.ttf",
                                          dejavu + "DejaVuSansMono.ttf", dejavu + "DejaVuSansMono-Bold.ttf",
                                          dejavu + "DejaVuSerif.ttf", dejavu + "DejaVuSerif-Bold.ttf",
                                          "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"}));
}

TEST(ShelfPacker, PlacesBoxesOnShelvesBelowTheTakenRows) {
  ShelfPacker p(100, 40);
  struct Step {
    int w, h;
    std::optional<ShelfPacker::Spot> at;
    int bottom;
  };
  const Step steps[] = {
      {30, 10, ShelfPacker::Spot{0, 40}, 50},    // a first shelf under the taken rows
      {30, 9, ShelfPacker::Spot{30, 40}, 50},    // shorter, on it
      {30, 6, ShelfPacker::Spot{0, 50}, 56},     // much shorter: a shelf of its own
      {50, 10, ShelfPacker::Spot{0, 56}, 66},    // the first shelf has room for 40 only
      {40, 10, ShelfPacker::Spot{60, 40}, 66},   // ... which this takes
      {30, 12, ShelfPacker::Spot{0, 66}, 78},    // taller than every shelf
      {101, 5, std::nullopt, 78},                // wider than the atlas
      {10, 30, std::nullopt, 78},                // past the bottom allowed
      {0, 5, std::nullopt, 78},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    const auto at = p.place(s.w, s.h, 100);
    ASSERT_EQ(at.has_value(), s.at.has_value());
    if (at) EXPECT_EQ(std::pair(at->x, at->y), std::pair(s.at->x, s.at->y));
    EXPECT_EQ(p.bottom(), s.bottom);
  }
}

TEST(GlyphAtlas, TallerAtlasKeepsEveryCoordinateOnItsTexel) {
  test::HeadlessImGui gui;
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  const int h = atlas.TexHeight;
  auto rows = [](float v, int height) { return v * static_cast<float>(height); };
  std::vector<float> before;
  for (const ImFont* f : atlas.Fonts) {
    for (const ImFontGlyph& g : f->Glyphs) before.insert(before.end(), {rows(g.V0, h), rows(g.V1, h)});
  }
  const float white = rows(atlas.TexUvWhitePixel.y, h);
  const float line = rows(atlas.TexUvLines[3].y, h);
  for (int taller : {h + 64, h + 3 * 64 + 16, 2 * h + 1000}) {
    set_atlas_height(atlas, taller);
    std::size_t i = 0;
    for (const ImFont* f : atlas.Fonts) {
      for (const ImFontGlyph& g : f->Glyphs) {
        ASSERT_NEAR(rows(g.V0, taller), before[i++], 1e-3f);
        ASSERT_NEAR(rows(g.V1, taller), before[i++], 1e-3f);
      }
    }
    EXPECT_NEAR(rows(atlas.TexUvWhitePixel.y, taller), white, 1e-3f);
    EXPECT_NEAR(rows(atlas.TexUvLines[3].y, taller), line, 1e-3f);
    EXPECT_FLOAT_EQ(atlas.TexUvScale.y, 1.0f / static_cast<float>(taller));
  }
}

// Chinese, Japanese and Korean from the machine's fonts, box drawing and a snowman from
// the embedded DejaVu beyond the atlas's ranges, in the body font and in bold.
TEST(GlyphAtlas, CharactersShownComeFromTheEmbeddedOrTheMachinesFonts) {
  test::HeadlessImGui gui;
  FontTexels texels(*ImGui::GetIO().Fonts);
  const std::string shown = "\u4e2d\u6587 \u3053\u3093\u306b\u3061\u306f \ud55c\uad6d\uc5b4 \u2554\u2557\u2603";
  ImFont* body = font(kBodySize);
  ImFont* bold = font(kBodySize, Weight::Bold);
  const float replacement = body->FallbackAdvanceX;
  for (char32_t c : chars(shown)) {
    if (c != ' ') ASSERT_EQ(body->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << std::hex << static_cast<unsigned>(c);
  }
  const std::uint64_t generation = glyph_generation();
  frames_until_settled(texels, [&] {
    text(shown, plain(kBodySize));
    text(shown, strong(kBodySize, kInk));
  });
  EXPECT_GT(glyph_generation(), generation);
  // Drawn with glyphs of their own, twice.
  std::string glyphs;
  for (char32_t c : chars(shown)) {
    if (c != ' ') append_utf8(glyphs, c);
  }
  EXPECT_EQ(test::drawn_text(), glyphs + glyphs);
  for (char32_t c : chars(shown)) {
    if (c == ' ') continue;
    SCOPED_TRACE(std::to_string(c));
    const ImFontGlyph* g = body->FindGlyphNoFallback(static_cast<ImWchar>(c));
    const ImFontGlyph* b = bold->FindGlyphNoFallback(static_cast<ImWchar>(c));
    ASSERT_TRUE(g && b);
    EXPECT_TRUE(g->Visible);
    EXPECT_GT(texels.ink(*g), 0);
    // About a line high, and an ideograph or syllable about as wide as high, unlike the
    // replacement character it was measured as before.
    EXPECT_GT(g->Y1 - g->Y0, body->FontSize * 0.4f);
    EXPECT_LT(g->Y1, body->FontSize + 2.0f);
    if (c >= 0x3000) EXPECT_GT(g->AdvanceX, body->FontSize * 0.7f);
    EXPECT_NE(g->AdvanceX, replacement);
    // A bold drawn from a regular face is emboldened.
    if (c >= 0x3000) EXPECT_GT(texels.ink(*b), texels.ink(*g) * 11 / 10);
  }
}

// A character from a machine font stands beside the text's own letters as tall as their
// fonts' ems make it, as text renderers draw them: Thai from Garuda, whose height from
// ascender to descender is 1.88 em where DejaVu's is 1.16, is not drawn smaller for it.
// The test names Garuda alone in a fontconfig file of its own.
TEST(GlyphAtlas, GlyphsFromMachineFontsAreSizedByTheirEm) {
  const std::string garuda = "/usr/share/fonts/truetype/tlwg/Garuda.ttf";
  ASSERT_TRUE(std::filesystem::exists(garuda)) << "needs Debian's fonts-thai-tlwg (scripts/install-deps)";
  const test::TempDir dir;
  std::filesystem::create_directories(dir.sub("fonts"));
  std::filesystem::create_symlink(garuda, dir.sub("fonts/Garuda.ttf"));
  const std::string conf = dir.write("fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + dir.sub("fonts") +
                                                       "</dir><cachedir>" + dir.sub("cache") +
                                                       "</cachedir></fontconfig>\n");
  ASSERT_EQ(::setenv("FONTCONFIG_FILE", conf.c_str(), 1), 0);
  test::HeadlessImGui gui;
  FontTexels texels(*ImGui::GetIO().Fonts);
  const std::u32string thai = U"\u0e01\u0e1b\u0e2e";  // ko kai, po pla (its stem above), ho nokhuk
  std::string shown;
  for (char32_t c : thai) append_utf8(shown, c);
  frames_until_settled(texels, [&] { text(shown + "x", plain(16.0f)); });

  // Each drawn here at 100 pixels an em: the height each letter has for the same em.
  FontLibrary library;
  const auto thai_face = FontFace::open(library, garuda, 0);
  const auto own = FontFace::open(library, font_regular_ttf(), 0);
  ASSERT_TRUE(thai_face && own);
  const auto x_em = own->render(U'x', {100.0f, 1, false, 100.0f});
  ASSERT_TRUE(x_em);
  const ImFont* f = font(16.0f);
  const ImFontGlyph* x = f->FindGlyphNoFallback('x');
  ASSERT_TRUE(x);
  for (char32_t c : thai) {
    SCOPED_TRACE(std::to_string(c));
    const auto c_em = thai_face->render(c, {100.0f, 1, false, 100.0f});
    const ImFontGlyph* g = f->FindGlyphNoFallback(static_cast<ImWchar>(c));
    ASSERT_TRUE(c_em && g);
    const float expected = static_cast<float>(c_em->height) / static_cast<float>(x_em->height);
    EXPECT_NEAR((g->Y1 - g->Y0) / (x->Y1 - x->Y0), expected, expected * 0.15f);
  }
}

TEST(GlyphAtlas, CharacterNoFontHasStaysReplacementAndIsAskedOnce) {
  test::HeadlessImGui gui;
  FontTexels texels(*ImGui::GetIO().Fonts);
  ImFont* body = font(kBodySize);
  const std::string shown = "a\u0378b\ue000c";  // unassigned in Greek; private use
  frames_until_settled(texels, [&] { text(shown, plain(kBodySize)); });
  EXPECT_EQ(body->FindGlyphNoFallback(0x0378), nullptr);
  EXPECT_EQ(body->FindGlyphNoFallback(0xE000), nullptr);
  std::string replaced = "a";
  append_utf8(replaced, body->FallbackGlyph->Codepoint);  // U+FFFD's glyph
  replaced += "b";
  append_utf8(replaced, body->FallbackGlyph->Codepoint);
  EXPECT_EQ(test::drawn_text(), replaced + "c");
  want_glyphs(body, shown);
  EXPECT_EQ(glyphs_outstanding(), 0u);
  EXPECT_EQ(texels.grows, 0);
}

// The machine's fonts as fontconfig is told for as long as it lives: `files` alone.
struct OnlyFont {
  explicit OnlyFont(const std::string& file) : OnlyFont(std::vector<std::string>{file}) {}
  explicit OnlyFont(const std::vector<std::string>& files) : own(test::write_own_fonts(dir, files)) {
    ::setenv("FONTCONFIG_FILE", own.config_file.c_str(), 1);
  }
  ~OnlyFont() { ::unsetenv("FONTCONFIG_FILE"); }
  OnlyFont(const OnlyFont&) = delete;
  OnlyFont& operator=(const OnlyFont&) = delete;
  test::TempDir dir;
  test::OwnFonts own;
};

// Emoji and other characters past U+FFFF, which the toolkit holds as stand-ins, are drawn
// with the glyphs of the characters themselves, each its own, from the one machine font
// this test names (Symbola); one that no font has stays U+FFFD.
TEST(GlyphAtlas, CharactersPastU_FFFFAreDrawnWithTheirOwnGlyphs) {
  const OnlyFont fonts(test::kSymbola);
  ASSERT_TRUE(fonts.own.missing.empty()) << fonts.own.missing << " is missing (scripts/install-deps installs it)";
  test::HeadlessImGui gui;
  FontTexels texels(*ImGui::GetIO().Fonts);
  ImFont* body = font(kBodySize);
  const std::string shown = "\U0001F44D ok \U0001F600 \U0010FFFD";
  frames_until_settled(texels, [&] { text(shown, plain(kBodySize)); });

  const char32_t thumbs = stand_ins::stand_in_for(U'\U0001F44D'), grin = stand_ins::stand_in_for(U'\U0001F600');
  std::string expected;
  for (char32_t c : {thumbs, char32_t{'o'}, char32_t{'k'}, grin, char32_t{body->FallbackGlyph->Codepoint}}) {
    append_utf8(expected, c);
  }
  EXPECT_EQ(test::drawn_text(), expected);
  const ImFontGlyph* t = body->FindGlyphNoFallback(static_cast<ImWchar>(thumbs));
  const ImFontGlyph* g = body->FindGlyphNoFallback(static_cast<ImWchar>(grin));
  ASSERT_TRUE(t && g);
  EXPECT_GT(t->Y1 - t->Y0, body->FontSize * 0.4f);
  EXPECT_GT(texels.ink(*t), 0);
  EXPECT_GT(texels.ink(*g), 0);
  EXPECT_NE(texels.ink(*t), texels.ink(*g)) << "each drawn with its own glyph";
  EXPECT_EQ(body->FindGlyphNoFallback(static_cast<ImWchar>(stand_ins::stand_in_for(U'\U0010FFFD'))), nullptr);

  // Lines break where such glyphs fill them, and hold the characters themselves: bold
  // mathematical capitals, far narrower than U+FFFD.
  const std::string capital = "\U0001D400";
  frames_until_settled(texels, [&] { text(capital, plain(kBodySize)); });
  const ImFontGlyph* a = body->FindGlyphNoFallback(static_cast<ImWchar>(stand_ins::stand_in_for(U'\U0001D400')));
  ASSERT_TRUE(a);
  ASSERT_LT(a->AdvanceX, body->FallbackAdvanceX * 0.8f);
  const std::string four = capital + capital + capital + capital, eight = four + four;
  const std::vector<std::string_view> lines = wrapped_lines(body, eight, text_size(four, plain(kBodySize)).x + 0.5f);
  EXPECT_EQ(lines, (std::vector<std::string_view>{four, four}));
}

// Once every stand-in is lent, the one that goes to another character is drawn with that
// character's glyph, a colour one from a colour font; the first character, back under
// another stand-in, has its own glyph again at once, from where its texture holds it, even
// after that texture grew.
TEST(GlyphAtlas, AStandInLentAgainIsDrawnWithItsNewCharactersGlyph) {
  const std::pair<std::string, bool> cases[] = {{test::kSymbola, false}, {test::kNotoColorEmoji, true}};
  char32_t unseen = 0x20000;  // characters no case drew before
  for (const auto& [file, colour] : cases) {
    SCOPED_TRACE(file);
    const OnlyFont fonts(file);
    ASSERT_TRUE(fonts.own.missing.empty()) << fonts.own.missing << " is missing (scripts/install-deps installs it)";
    test::HeadlessImGui gui;
    FontTexels texels(*ImGui::GetIO().Fonts);
    ImFont* body = font(kBodySize);
    auto drawn = [&](const std::string& shown) {
      stand_ins::frame_begins();
      frames_until_settled(texels, [&] { text(shown, plain(kBodySize)); });
      const std::u32string d = utf8::decode_all(test::drawn_text());
      return d.size() == 1 ? body->FindGlyphNoFallback(static_cast<ImWchar>(d[0])) : nullptr;
    };
    const ImFontGlyph* first = drawn("\U0001F44D");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Colored != 0, colour);
    const char32_t thumbs = first->Codepoint;
    const long thumbs_ink = texels.ink(*first);
    // Every other stand-in lent to a character of its own, later than thumbs's.
    stand_ins::frame_begins();
    for (std::size_t i = 0; i + 1 < stand_ins::kRoom; ++i) stand_ins::stand_in_for(unseen++);
    ASSERT_EQ(stand_ins::given(), stand_ins::kRoom);
    stand_ins::frame_begins();

    const ImFontGlyph* party = drawn("\U0001F389");  // one the client's own font lacks
    ASSERT_TRUE(party);
    EXPECT_EQ(party->Codepoint, thumbs) << "the stand-in used longest ago";
    EXPECT_EQ(party->Colored != 0, colour);
    EXPECT_GT(texels.ink(*party), 0);
    EXPECT_NE(texels.ink(*party), thumbs_ink) << "drawn with its own glyph";

    // Enough other emoji for the colour texture to grow while thumbs waits.
    const int colour_rows = texels.colour_height;
    std::string many;
    for (char32_t c = 0x1F400; c < 0x1F4C8; ++c) append_utf8(many, c);
    drawn(many);
    if (colour) EXPECT_GT(texels.colour_height, colour_rows);

    stand_ins::frame_begins();
    stand_ins::frame_begins();
    const ImFontGlyph* again = drawn("\U0001F44D");
    ASSERT_TRUE(again);
    EXPECT_NE(again->Codepoint, thumbs);
    EXPECT_EQ(again->Colored != 0, colour);
    EXPECT_EQ(texels.ink(*again), thumbs_ink);
    EXPECT_EQ(texels.faults, std::vector<std::string>{});
  }
}

// A chat of a few hundred different ideographs takes rows the atlas has free; more than
// those hold make it twice as tall, once; a flood of them stops at the bound, the rest
// staying U+FFFD, and no two glyphs share a texel.
TEST(GlyphAtlas, GrowsByWhatIsShownAndStopsAtItsBound) {
  test::HeadlessImGui gui;
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  ImFont* f = font(12.0f);
  const int start = atlas.TexHeight;
  ASSERT_EQ(start & (start - 1), 0) << "a power of two";
  auto make_finder = [](std::function<void()> found) {
    return std::make_unique<GlyphFinder>(font_regular_ttf(), font_bold_ttf(), std::move(found));
  };
  GlyphAtlas glyphs(atlas, {{f, 12.0f, false, 2}}, 2 * start, make_finder, {});
  FontTexels texels(atlas);
  auto show = [&](char32_t first, int count) {
    std::string many;
    for (char32_t c = first; c < first + static_cast<char32_t>(count); ++c) append_utf8(many, c);
    glyphs.want(f, many);
    glyphs.ask();
    return qm::testing::eventually([&] {
      glyphs.add_found(texels);
      return glyphs.outstanding() == 0;
    }, std::chrono::seconds(60));
  };
  auto present = [&](char32_t first, int count) {
    int n = 0;
    for (char32_t c = first; c < first + static_cast<char32_t>(count); ++c) {
      n += f->FindGlyphNoFallback(static_cast<ImWchar>(c)) ? 1 : 0;
    }
    return n;
  };

  ASSERT_TRUE(show(0x4E00, 300));
  EXPECT_EQ(present(0x4E00, 300), 300);
  EXPECT_EQ(texels.grows, 0);
  ASSERT_TRUE(show(0x5000, 3000));
  EXPECT_EQ(present(0x5000, 3000), 3000);
  EXPECT_EQ(texels.grows, 1);
  EXPECT_EQ(atlas.TexHeight, 2 * start);
  ASSERT_TRUE(show(0x6000, 16000));
  EXPECT_EQ(atlas.TexHeight, 2 * start);
  const int flood = present(0x6000, 16000);
  EXPECT_GT(flood, 1000);
  EXPECT_LT(flood, 16000);
  EXPECT_EQ(texels.faults, std::vector<std::string>{});

  std::vector<std::uint8_t> taken(static_cast<std::size_t>(atlas.TexWidth) * static_cast<std::size_t>(atlas.TexHeight));
  for (const ImFontGlyph& g : f->Glyphs) {
    if (!g.Visible) continue;
    const int x0 = static_cast<int>(std::lround(g.U0 * atlas.TexWidth)), x1 = static_cast<int>(std::lround(g.U1 * atlas.TexWidth));
    const int y0 = static_cast<int>(std::lround(g.V0 * atlas.TexHeight)), y1 = static_cast<int>(std::lround(g.V1 * atlas.TexHeight));
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        std::uint8_t& t = taken[static_cast<std::size_t>(y) * static_cast<std::size_t>(atlas.TexWidth) + x];
        ASSERT_EQ(t, 0) << "glyph " << g.Codepoint << " at " << x << "," << y;
        t = 1;
      }
    }
  }
}

// The draw commands that sample the atlas are split where a colour glyph's triangles
// are, those sampling the colour texture at the glyph's own coordinates; every other
// command, vertex and the order of what is drawn stay.
TEST(RouteColourGlyphs, SplitsFontCommandsAtColourGlyphsAndNothingElse) {
  test::HeadlessImGui gui;
  ImTextureID font_tex = reinterpret_cast<ImTextureID>(std::uintptr_t{1});
  ImTextureID colour_tex = reinterpret_cast<ImTextureID>(std::uintptr_t{2});
  ImTextureID image_tex = reinterpret_cast<ImTextureID>(std::uintptr_t{3});
  struct Quad {
    ImTextureID texture;
    float u;  // its left edge's
  };
  struct Row {
    std::string name;
    std::vector<Quad> quads;
    std::vector<std::pair<ImTextureID, unsigned>> commands;  // texture, indices
    std::vector<float> us;                                   // each quad's left u afterwards
  };
  const std::vector<Row> rows = {
      {"no colour glyph", {{font_tex, 0.1f}, {font_tex, 0.3f}}, {{font_tex, 12}}, {0.1f, 0.3f}},
      {"one between letters",
       {{font_tex, 0.1f}, {font_tex, kColourGlyphU + 0.25f}, {font_tex, 0.3f}},
       {{font_tex, 6}, {colour_tex, 6}, {font_tex, 6}},
       {0.1f, 0.25f, 0.3f}},
      {"two together, then an image whose coordinates repeat",
       {{font_tex, kColourGlyphU}, {font_tex, kColourGlyphU + 0.5f}, {image_tex, 2.5f}},
       {{colour_tex, 12}, {image_tex, 6}},
       {0.0f, 0.5f, 2.5f}},
  };
  for (const Row& row : rows) {
    ImDrawList list(ImGui::GetDrawListSharedData());
    list._ResetForNewFrame();
    list.PushClipRect(ImVec2(0, 0), ImVec2(100, 100));
    for (std::size_t i = 0; i < row.quads.size(); ++i) {
      const Quad& q = row.quads[i];
      if (list.CmdBuffer.back().TextureId != q.texture) {
        if (list.CmdBuffer.back().ElemCount > 0 || list._TextureIdStack.Size > 0) list.PopTextureID();
        list.PushTextureID(q.texture);
      }
      const float x = static_cast<float>(i) * 10.0f;
      list.PrimReserve(6, 4);
      list.PrimRectUV(ImVec2(x, 0), ImVec2(x + 8, 10), ImVec2(q.u, 0.1f), ImVec2(q.u + 0.05f, 0.2f), IM_COL32_WHITE);
    }
    ImDrawList* lists[] = {&list};
    ImDrawData data;
    data.Valid = true;
    data.CmdLists = lists;
    data.CmdListsCount = 1;
    route_colour_glyphs(data, font_tex, colour_tex);
    std::vector<std::pair<ImTextureID, unsigned>> commands;
    unsigned next = 0;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.ElemCount == 0) continue;
      EXPECT_EQ(cmd.IdxOffset, next) << row.name << ": in order, none left out";
      next = cmd.IdxOffset + cmd.ElemCount;
      commands.emplace_back(cmd.TextureId, cmd.ElemCount);
    }
    EXPECT_EQ(commands, row.commands) << row.name;
    std::vector<float> us;
    for (int v = 0; v < list.VtxBuffer.Size; v += 4) us.push_back(list.VtxBuffer[v].uv.x);
    ASSERT_EQ(us.size(), row.us.size()) << row.name;
    for (std::size_t i = 0; i < us.size(); ++i) EXPECT_NEAR(us[i], row.us[i], 1e-6) << row.name << " quad " << i;
  }
}

// Emoji from a colour font, at the body size and a title's: glyphs of their own in the
// colour texture, coloured, sized by the em as the text's letters are, drawn untinted;
// the letters beside them stay in the atlas as they were. Enough of them to make the
// colour texture grow keep their texels, and no two share any.
TEST(GlyphAtlas, EmojiFromAColourFontComeInColourIntoTheirOwnTexture) {
  const OnlyFont fonts(test::kNotoColorEmoji);
  ASSERT_TRUE(fonts.own.missing.empty()) << fonts.own.missing << " is missing (scripts/install-deps installs it)";
  test::HeadlessImGui gui;
  FontTexels texels(*ImGui::GetIO().Fonts);
  const std::string thumbs = "\U0001F44D";
  const TextStyle title{38.0f, Weight::Bold, kInk, false};
  frames_until_settled(texels, [&] {
    text(thumbs + " ok", plain(kBodySize));
    text(thumbs, title);
  });

  const ImWchar stand_in = static_cast<ImWchar>(stand_ins::stand_in_for(U'\U0001F44D'));
  auto rect_of = [&](const ImFontGlyph& g) { return colour_rect(texels, g); };
  // The glyph's texels, and how many of them are coloured (not grey).
  auto texels_of = [&](const ImFontGlyph& g, int* coloured) {
    const auto r = rect_of(g);
    std::vector<std::uint8_t> out;
    *coloured = 0;
    for (int y = r[1]; y < r[3]; ++y) {
      for (int x = r[0]; x < r[2]; ++x) {
        const std::uint8_t* t = &texels.colour[(static_cast<std::size_t>(y) * texels.colour_width + x) * 4];
        out.insert(out.end(), t, t + 4);
        if (t[3] > 128 && std::max({t[0], t[1], t[2]}) - std::min({t[0], t[1], t[2]}) > 80) ++*coloured;
      }
    }
    return out;
  };
  std::vector<std::uint8_t> before;
  for (ImFont* f : {font(kBodySize), font(38.0f, Weight::Bold)}) {
    SCOPED_TRACE(f->FontSize);
    const ImFontGlyph* g = f->FindGlyphNoFallback(stand_in);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->Colored);
    EXPECT_TRUE(is_colour_glyph_u(g->U0));
    ASSERT_GT(texels.colour_height, 0);
    const auto r = rect_of(*g);
    EXPECT_TRUE(r[0] >= 0 && r[2] <= texels.colour_width && r[3] <= texels.colour_height && r[0] < r[2] && r[1] < r[3]);
    // Noto's emoji stand 1.17 em tall; DejaVu is 1.16 em from ascender to descender.
    const float em = f->FontSize / 1.164f;
    EXPECT_NEAR(g->Y1 - g->Y0, 1.17f * em, 0.15f * em);
    EXPECT_NEAR(r[3] - r[1], g->Y1 - g->Y0, 0.5f) << "one texel a pixel";
    int coloured = 0;
    const auto t = texels_of(*g, &coloured);
    EXPECT_GT(coloured, (r[2] - r[0]) * (r[3] - r[1]) / 4);
    if (before.empty()) before = t;
    const ImFontGlyph* o = f->FindGlyphNoFallback('o');
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->Colored);
    EXPECT_LT(o->U1, 1.0f);
  }

  std::string many;
  for (char32_t c = 0x1F400; c < 0x1F4C8; ++c) append_utf8(many, c);  // 200, most of them emoji
  const int rows = texels.colour_height;
  frames_until_settled(texels, [&] { text(many, plain(kBodySize)); });
  EXPECT_GT(texels.colour_height, rows) << "the colour texture grew";
  int coloured = 0;
  EXPECT_EQ(texels_of(*font(kBodySize)->FindGlyphNoFallback(stand_in), &coloured), before);
  int colour_glyphs = 0;
  EXPECT_EQ(colour_glyphs_overlap(texels, &colour_glyphs), "");
  EXPECT_GT(colour_glyphs, 150);
}

// Where the machine has a colour emoji font, an emoji drawn as one (by default, or with
// U+FE0F after it) comes from it in colour, as pango-view draws it, whichever fonts have
// it too or come first in fontconfig's order (Symbola; the built-in DejaVu's emoticons);
// a heart alone, text by default, and a face with U+FE0E stay text. Without a colour font
// every emoji is drawn as before, from the first font that has it.
TEST(GlyphAtlas, EmojiComeFromTheColourEmojiFontWhereTheyAreDrawnAsEmoji) {
  struct Case {
    std::string name;
    std::vector<std::string> fonts;
    bool colour_font;
  };
  const Case cases[] = {
      {"Symbola and Noto Color Emoji", {test::kSymbola, test::kNotoColorEmoji}, true},
      {"DejaVu and Noto Color Emoji", {test::kDejaVuSans, test::kNotoColorEmoji}, true},
      {"Symbola alone", {test::kSymbola}, false},
  };
  struct Shown {
    std::string text;
    bool as_emoji;
  };
  const Shown shown[] = {
      {"\U0001F600", true},        // grinning face: DejaVu and Symbola have it too
      {"\U0001F44D", true},        // thumbs up: Symbola has it, DejaVu not
      {"\u2615", true},            // hot beverage, within 16 bits, emoji by default
      {"\u2764", false},           // heart: text by default
      {"\u2764\uFE0F", true},      // ... asked for as an emoji
      {"\U0001F600\uFE0E", false},  // the face asked for as text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OnlyFont fonts(c.fonts);
    ASSERT_TRUE(fonts.own.missing.empty()) << fonts.own.missing << " is missing (scripts/install-deps installs it)";
    test::HeadlessImGui gui;
    FontTexels texels(*ImGui::GetIO().Fonts);
    ImFont* body = font(kBodySize);
    std::string line;
    for (const Shown& s : shown) line += s.text + " ";
    frames_until_settled(texels, [&] { text(line, plain(kBodySize)); });
    for (const Shown& s : shown) {
      SCOPED_TRACE(s.text);
      const std::u32string toolkit = utf8::decode_all(stand_ins::to_toolkit(s.text));
      const ImFontGlyph* g = body->FindGlyphNoFallback(static_cast<ImWchar>(toolkit.at(0)));
      ASSERT_TRUE(g);
      EXPECT_EQ(g->Colored != 0, s.as_emoji && c.colour_font);
      EXPECT_GT(texels.ink(*g), 0);
      EXPECT_GT(g->Y1 - g->Y0, body->FontSize * 0.4f);
    }
    const std::u32string hearts = utf8::decode_all(stand_ins::to_toolkit("\u2764 \u2764\uFE0F"));
    EXPECT_NE(hearts[0], hearts[2]) << "the two hearts are two glyphs";
  }
}

// With the colour texture at its bound (made small here), emoji no frame drew in the last
// two give their room to new ones, which come in colour; emoji still drawn keep theirs and
// their texels, and those let go come back in colour when drawn again.
TEST(GlyphAtlas, AFullColourTextureGivesTheRoomOfEmojiNoFrameDrawsToNewOnes) {
  const OnlyFont fonts(test::kNotoColorEmoji);
  ASSERT_TRUE(fonts.own.missing.empty()) << fonts.own.missing << " is missing (scripts/install-deps installs it)";
  test::HeadlessImGui gui;
  FontTexels texels(*ImGui::GetIO().Fonts);
  texels.max = 32;  // two rows of emoji at the body size
  ImFont* body = font(kBodySize);
  auto run = [](char32_t first, int count) {
    std::string s;
    for (char32_t c = first; c < first + static_cast<char32_t>(count); ++c) append_utf8(s, c);
    return s;
  };
  // The colour glyphs `s` is drawn with.
  auto coloured = [&](const std::string& s) {
    std::vector<const ImFontGlyph*> out;
    for (char32_t c : utf8::decode_all(stand_ins::to_toolkit(s))) {
      if (const ImFontGlyph* g = body->FindGlyphNoFallback(static_cast<ImWchar>(c)); g && g->Colored) out.push_back(g);
    }
    return out;
  };
  const std::string faces = run(0x1F600, 40), animals = run(0x1F40C, 40);
  frames_until_settled(texels, [&] { text(faces, plain(kBodySize)); });
  ASSERT_EQ(coloured(faces).size(), 40u);
  EXPECT_EQ(texels.colour_height, 32);
  std::vector<long> inks;
  for (const ImFontGlyph* g : coloured(faces)) inks.push_back(texels.ink(*g));

  // Both drawn: the faces keep their room, and only some animals find any.
  frames_until_settled(texels, [&] {
    text(faces, plain(kBodySize));
    text(animals, plain(kBodySize));
  });
  const std::size_t beside = coloured(animals).size();
  EXPECT_LT(beside, 40u);
  std::vector<long> still;
  for (const ImFontGlyph* g : coloured(faces)) still.push_back(texels.ink(*g));
  EXPECT_EQ(still, inks) << "the faces drawn keep their texels";

  // The animals alone, frame after frame: the faces give up their room.
  auto settle_on = [&](const std::string& s) {
    for (int frame = 0; frame < 12 && coloured(s).size() < 40u; ++frame) {
      frames_until_settled(texels, [&] { text(s, plain(kBodySize)); });
    }
    return coloured(s).size();
  };
  EXPECT_EQ(settle_on(animals), 40u);
  EXPECT_LT(coloured(faces).size(), 40u - beside + 1);
  EXPECT_EQ(settle_on(faces), 40u) << "the faces come back when drawn again";
  EXPECT_EQ(texels.colour_height, 32);
  EXPECT_EQ(colour_glyphs_overlap(texels), "");
  EXPECT_EQ(texels.faults, std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::native::ui
