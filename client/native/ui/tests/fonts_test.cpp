// The fonts as the screens use them: every character of the client's own texts and of
// the embedded font's scripts is in the text sizes from the start, any other character is
// drawn as U+FFFD until its glyph comes (glyph_atlas_test), and the glyph tables stay
// small.

#include "client/native/ui/fonts.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include "client/native/testing/headless_imgui.hpp"

namespace qm::native::ui {
namespace {

TEST(Fonts, OwnTextsAreCoveredAndAnythingElseIsTheReplacementCharacter) {
  test::HeadlessImGui gui;
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  ASSERT_GT(atlas.Fonts.Size, 0);
  for (ImFont* font : atlas.Fonts) {
    SCOPED_TRACE(font->FontSize);
    // Up to "≥" (U+2265), not up to U+FFFD.
    EXPECT_LE(font->IndexLookup.Size, 0x2266);
    const ImFontGlyph* replacement = font->FindGlyph(IM_UNICODE_CODEPOINT_INVALID);
    ASSERT_NE(replacement, nullptr);
    for (ImWchar absent : {ImWchar{0x4E16}, ImWchar{0xAC00}, ImWchar{0xFF08}, ImWchar{0x2603}}) {
      EXPECT_EQ(font->FindGlyph(absent), replacement) << std::hex << absent;
      EXPECT_EQ(font->GetCharAdvance(absent), replacement->AdvanceX) << std::hex << absent;
    }
    if (font->FontSize >= 24.0f) {
      for (ImWchar c = 0x20; c < 0x7F; ++c) EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << c;
      continue;
    }
    // The text sizes: U+FFFD has its own glyph, not "?", and the client's texts are drawn
    // as they are written.
    EXPECT_NE(replacement, font->FindGlyph('?'));
    EXPECT_TRUE(replacement->Visible);
    for (ImWchar c : {0x00E9, 0x00FC, 0x00B5, 0x00B1, 0x00A9, 0x2014, 0x2026, 0x2022, 0x201C, 0x201D, 0x20AC, 0x2191,
                      0x2192, 0x2193, 0x2265}) {
      EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << std::hex << c;
    }
    // Greek, Cyrillic, Armenian, Hebrew, Arabic (and its digits), Georgian, a combining
    // accent.
    for (ImWchar c : {0x03A9, 0x03B1, 0x0416, 0x044F, 0x0531, 0x05D0, 0x05E9, 0x0628, 0x0661, 0x10D0, 0x0301}) {
      EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << std::hex << c;
    }
  }
}

}  // namespace
}  // namespace qm::native::ui
