// Glyphs drawn from font files: placed, sized and oversampled as the atlas's own glyphs
// of the same font, so that a character added later sits beside them; and a broken font
// file gives no glyph or a glyph within bounds, never a crash.

#include "client/native/ui/font_face.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <vector>

#include "client/native/testing/headless_imgui.hpp"
#include "client/native/ui/assets.hpp"
#include "client/native/ui/fonts.hpp"

namespace qm::native::ui {
namespace {

// The atlas's own glyphs of Greek, Cyrillic, Hebrew and Latin letters, against the same
// letters drawn here from the same font at the same size.
TEST(FontFace, GlyphsMatchTheAtlasOwn) {
  test::HeadlessImGui gui;
  FontLibrary library;
  for (const bool bold : {false, true}) {
    auto face = FontFace::open(library, bold ? font_bold_ttf() : font_regular_ttf(), 0);
    ASSERT_TRUE(face);
    for (const float size : {kBodySize, 16.0f, 38.0f}) {
      if (!bold && size > 20.0f) continue;
      const ImFont* f = font(size, bold ? Weight::Bold : Weight::Regular);
      ASSERT_EQ(f->FontSize, size);
      const int oversample = size >= 24.0f ? 1 : 2;
      const float top = std::floor(f->Ascent + 0.5f);
      for (const char32_t c : {U'A', U'g', U'\u03a9', U'\u0416', U'\u05e9', U'\u00e9'}) {
        if (size > 20.0f && c > 0xFF) continue;
        SCOPED_TRACE(std::to_string(size) + (bold ? " bold " : " ") + std::to_string(c));
        const ImFontGlyph* own = f->FindGlyphNoFallback(static_cast<ImWchar>(c));
        ASSERT_NE(own, nullptr);
        const auto g = face->render(c, {size, oversample, false});
        ASSERT_TRUE(g);
        EXPECT_NEAR(g->advance, own->AdvanceX, 0.01f);
        EXPECT_NEAR(g->x0, own->X0, 0.51f);
        EXPECT_NEAR(g->x1, own->X1, 0.51f);
        EXPECT_NEAR(g->y0 + top, own->Y0, 1.01f);
        EXPECT_NEAR(g->y1 + top, own->Y1, 1.01f);
        const float atlas_width = (own->U1 - own->U0) * static_cast<float>(ImGui::GetIO().Fonts->TexWidth);
        EXPECT_NEAR(static_cast<float>(g->width), atlas_width, 1.01f);
        EXPECT_EQ(g->alpha.size(), static_cast<std::size_t>(g->width) * static_cast<std::size_t>(g->height));
      }
    }
  }
  // A blank advances and draws nothing; a character the font lacks is none.
  auto face = FontFace::open(library, font_regular_ttf(), 0);
  const auto blank = face->render(U' ', {kBodySize, 2, false});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->width, 0);
  EXPECT_GT(blank->advance, 2.0f);
  EXPECT_FALSE(face->render(U'\u4e2d', {kBodySize, 2, false}));
  EXPECT_FALSE(face->has(U'\u4e2d'));
  EXPECT_FALSE(face->render(U'A', {0.0f, 2, false}));
  EXPECT_FALSE(face->render(U'A', {kBodySize, 9, false}));
}

// The font cut short at many places, with bytes overwritten, or not a font at all.
TEST(FontFace, BrokenFontFilesGiveNoGlyphOrOneWithinBounds) {
  FontLibrary library;
  const auto whole = font_regular_ttf();
  std::vector<std::vector<std::uint8_t>> broken;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{12}, std::size_t{200}, std::size_t{4096}}) {
    broken.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
  }
  for (int part = 1; part < 16; ++part) {
    broken.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * part / 16));
  }
  for (std::size_t stride : {std::size_t{97}, std::size_t{1009}, std::size_t{7919}}) {
    std::vector<std::uint8_t> spoiled(whole.begin(), whole.end());
    for (std::size_t i = 0; i < spoiled.size(); i += stride) spoiled[i] = static_cast<std::uint8_t>(spoiled[i] ^ 0xA5);
    broken.push_back(std::move(spoiled));
  }
  broken.emplace_back(5000, std::uint8_t{0xFF});
  int opened = 0;
  for (const auto& bytes : broken) {
    SCOPED_TRACE(bytes.size());
    auto face = FontFace::open(library, bytes, 0);
    if (!face) continue;
    ++opened;
    for (char32_t c : {U'A', U'\u0416', U'\u2603', U'\u05e9'}) {
      for (float size : {12.0f, 38.0f}) {
        const auto g = face->render(c, {size, 2, true});
        if (!g) continue;
        EXPECT_EQ(g->alpha.size(), static_cast<std::size_t>(g->width) * static_cast<std::size_t>(g->height));
        EXPECT_LE(g->height, static_cast<int>(size * 8.0f) + 8);
        EXPECT_LE(g->width, static_cast<int>(size * 16.0f) + 17);
        EXPECT_TRUE(std::isfinite(g->advance) && g->advance >= 0.0f && g->advance <= size * 8.0f);
      }
    }
  }
  EXPECT_GT(opened, 0);  // some damage leaves a readable font, and that is drawn safely too
  EXPECT_FALSE(FontFace::open(library, std::string("/nonexistent/font.ttf"), 0));
  EXPECT_FALSE(FontFace::open(library, whole, 7));
}

}  // namespace
}  // namespace qm::native::ui
