// The widgets that show texts from peers and users, laid out without a renderer and read
// back from what they draw: every text shows whole and as given.

#include "client/native/ui/widgets.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "client/core/base/text.hpp"
#include "client/native/testing/headless_imgui.hpp"
#include "client/native/ui/bidi.hpp"

namespace qm::native::ui {
namespace {

std::string drawn(const std::function<void()>& body) {
  for (int i = 0; i < 2; ++i) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 700));
    ImGui::Begin("widgets", nullptr, ImGuiWindowFlags_NoTitleBar);
    body();
    ImGui::End();
    ImGui::Render();
  }
  return test::drawn_text(false);
}

TEST(Widgets, TextsShowWhole) {
  test::HeadlessImGui gui;
  // A file name in a transfer's bar, a row of a list, a long wrapped line.
  EXPECT_EQ(drawn([] { progress_bar(0.25f, ImVec2(410, 0), "report##2.pdf 100% %s"); }), "report##2.pdf100%%s");
  EXPECT_EQ(drawn([] { selectable("##row", "Lab###x\nsupport", false); }), "Lab###xsupport");
  std::string line;
  for (int i = 0; i < 2000; ++i) line += "\u00e9 ";
  line += "%n%s end";
  std::string glyphs;
  for (int i = 0; i < 2000; ++i) glyphs += "\u00e9";
  const std::string wrapped = drawn([&] { wrapped_text(line, plain(12.0f)); });
  EXPECT_TRUE(wrapped == glyphs + "%n%send") << wrapped.size() << " bytes, ending " << wrapped.substr(wrapped.size() > 20 ? wrapped.size() - 20 : 0);
}

std::string times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Lines break at blanks, and inside a word too long for a line (between characters,
// never inside one); a line feed ends a line; the blanks a wrap lands on go.
TEST(Widgets, WrappedLinesBreakAtBlanksAndInsideWordsTooLongForALine) {
  test::HeadlessImGui gui;
  ImFont* f = font(kBodySize);
  auto width_of = [&](std::string_view t) { return text_size(t, plain(kBodySize)).x + 0.5f; };
  struct Case {
    std::string text;
    std::string fits;  // the widest text a line may take
    std::vector<std::string_view> lines;
  };
  const std::vector<Case> cases = {
      {"", "x", {""}},
      {"aaaa aaaa aaaa", "aaaa aaaa", {"aaaa aaaa", "aaaa"}},
      {"aaaa      aaaa", "aaaa", {"aaaa", "aaaa"}},
      {"xxxxxxxxxxxx", "xxxxx", {"xxxxx", "xxxxx", "xx"}},
      {times("\u00e9", 7), times("\u00e9", 2), {"\u00e9\u00e9", "\u00e9\u00e9", "\u00e9\u00e9", "\u00e9"}},
      {"a\nb", "xxxxx", {"a", "b"}},
      {"ab\n", "xxxxx", {"ab", ""}},
      {"\n\n", "xxxxx", {"", "", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrapped_lines(f, c.text, width_of(c.fits)), c.lines) << testing::PrintToString(c.text);
  }
  // Narrower than one character: each character takes a line of its own.
  EXPECT_EQ(wrapped_lines(f, "\u00e9\u00e9", 1.0f), (std::vector<std::string_view>{"\u00e9", "\u00e9"}));
}

// The x-extent of what the last frame drew in `colour`, in screen coordinates.
std::pair<float, float> extent_of(ImU32 colour) {
  float lo = 1e9f, hi = -1e9f;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      if (v.col != colour) continue;
      lo = std::min(lo, v.pos.x);
      hi = std::max(hi, v.pos.x);
    }
  }
  return {lo, hi};
}

// A text with no blank in it (a quoted body, an address) stays inside its column, all of
// it drawn, every line centred.
TEST(Widgets, CenteredTextKeepsAnUnbrokenTextInsideItsColumn) {
  test::HeadlessImGui gui;
  const std::string body = times("x", 600) + "END";
  float column_x = 0;
  const std::string drawn_body = drawn([&] {
    ImGui::SetCursorPosX(100.0f);
    Column col{100.0f, 300.0f};
    column_x = ImGui::GetWindowPos().x + col.x;
    centered_text(col, body, plain(kBodySize, kAlert));
  });
  EXPECT_EQ(drawn_body, body);
  const auto [lo, hi] = extent_of(kAlert);
  EXPECT_GE(lo, column_x - 1.0f);
  EXPECT_LE(hi, column_x + 300.0f + 1.0f);
}

// Past what one text call can draw, a text is cut rather than taking the window down:
// no draw command passes what a renderer can address.
TEST(Widgets, ATextPastWhatOneCallCanDrawIsCut) {
  test::HeadlessImGui gui;
  const std::string mib = times("\u00e9", 1 << 19);
  drawn([&] {
    text(mib, plain(12.0f));
    wrapped_text(mib, plain(12.0f));
    selectable("##row", mib, false);
    progress_bar(0.5f, ImVec2(400, 0), mib);
    link("##link", mib, plain(12.0f));
    filled_button("##button", mib, plain(12.0f), ImVec2(10, 10), kDeep);
  });
  EXPECT_LE(test::largest_command_vertices(), 65536u);
  EXPECT_EQ(drawable(mib), times("\u00e9", static_cast<int>(kMaxDrawnChars)));
  EXPECT_EQ(drawable("short"), "short");
}

// Right-to-left text is drawn in reading order (the glyphs are read back left to right,
// blanks drawing nothing): a line reversed, a wrapped paragraph broken first and each of
// its lines ordered, labels of buttons, links and rows alike. The stored text is kept.
TEST(Widgets, RightToLeftTextsAreDrawnInReadingOrder) {
  test::HeadlessImGui gui;
  const std::string peace = "\u05e9\u05dc\u05d5\u05dd";     // שלום
  const std::string world = "\u05e2\u05d5\u05dc\u05dd";     // עולם
  const std::string peace_drawn = "\u05dd\u05d5\u05dc\u05e9";
  const std::string world_drawn = "\u05dd\u05dc\u05d5\u05e2";
  const std::string both = peace + " " + world;
  EXPECT_EQ(drawn([&] { text(both, plain(12.0f)); }), world_drawn + peace_drawn);
  EXPECT_EQ(drawn([&] { text("Dana: " + both, plain(12.0f)); }), "Dana:" + world_drawn + peace_drawn);
  // Too narrow for both words: the first word is the first line.
  EXPECT_EQ(drawn([&] {
              ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + text_size(peace, plain(12.0f)).x + 4.0f);
              text(both, plain(12.0f));
              ImGui::PopTextWrapPos();
            }),
            peace_drawn + world_drawn);
  EXPECT_EQ(drawn([&] { filled_button("##b", both, plain(12.0f), ImVec2(0, 0), kTint); }), world_drawn + peace_drawn);
  EXPECT_EQ(drawn([&] { link("##l", peace, plain(12.0f)); }), peace_drawn);
  EXPECT_EQ(drawn([&] { selectable("##s", peace + "\n" + world, false); }), peace_drawn + world_drawn);
  EXPECT_EQ(both, peace + " " + world);
}

// A refusal reason of any bytes shows in the screen's few lines: control characters
// (NUL, CR, VT, FF, the line separator) are one mark each or nothing, and begin no line.
TEST(Widgets, ControlCharactersBeginNoLine) {
  test::HeadlessImGui gui;
  const float line = font(kBodySize)->FontSize;
  for (const std::string& control : {std::string(1, '\0'), std::string("\r"), std::string("\v"), std::string("\f"),
                                    std::string("\u2028")}) {
    SCOPED_TRACE(testing::PrintToString(control));
    const std::string reason = shown_text(times("w\u00e9ird-" + control + "-reason ", 60000));
    float height = 0, centred_height = 0;
    drawn([&] {
      const float top = ImGui::GetCursorPosY();
      wrapped_text(reason, plain(kBodySize));
      height = ImGui::GetCursorPosY() - top;
      const float centred_top = ImGui::GetCursorPosY();
      centered_text(Column{0.0f, 500.0f}, reason, plain(kBodySize));
      centred_height = ImGui::GetCursorPosY() - centred_top;
    });
    EXPECT_LE(height, static_cast<float>(kShownTextMaxLines) * (line + ImGui::GetStyle().ItemSpacing.y));
    EXPECT_LE(centred_height, static_cast<float>(kShownTextMaxLines) * (line + ImGui::GetStyle().ItemSpacing.y));
    // A short text with the control in it is one line, the control one mark (the font's
    // replacement glyph) or, a carriage return, nothing.
    const std::string mark = control == "\r" ? "" : "\x7f";
    std::string marked;
    EXPECT_EQ(wrapped_lines(font(kBodySize), visible_controls("a" + control + "b", marked), 500.0f).size(), 1u);
    EXPECT_EQ(drawn([&] { text("a" + control + "b", plain(kBodySize)); }), "a" + mark + "b");
  }
}

// A field shows Hebrew and Arabic in reading order until it takes the caret, then in the
// order typed, where the caret moves; what it holds never changes.
TEST(Widgets, AFieldWithoutTheCaretShowsItsTextInReadingOrder) {
  test::HeadlessImGui gui;
  test::FontTexels texels(*ImGui::GetIO().Fonts);
  const std::string typed = "\u05e9\u05dc\u05d5\u05dd 12 \u0644\u0627";
  std::string value = typed;
  const std::string reading = "\ufefb12\u05dd\u05d5\u05dc\u05e9";  // the lam-alef joined
  const std::string typed_drawn = "\u05e9\u05dc\u05d5\u05dd12\u0644\u0627";
  auto field = [&] { text_field("##field", value, 300.0f, false); };
  drawn(field);
  ASSERT_TRUE(test::add_wanted_glyphs(texels));
  EXPECT_EQ(drawn(field), reading);
  // Focused: it takes the caret a frame or two later.
  auto focused = [&] {
    if (ImGui::GetActiveID() == 0) ImGui::SetKeyboardFocusHere();
    field();
  };
  drawn(focused);
  EXPECT_EQ(drawn(focused), typed_drawn);
  EXPECT_EQ(value, typed);
  // A masked field draws no character of it at all.
  std::string secret = typed;
  EXPECT_EQ(drawn([&] { text_field("##secret", secret, 300.0f, true); }).find("\u05e9"), std::string::npos);
}

// The message box likewise, each paragraph a line in reading order of its own; its text is
// drawn in the box's own child window, which covers whatever the window around it draws.
TEST(Widgets, AMultiLineBoxWithoutTheCaretShowsEachLineInReadingOrder) {
  test::HeadlessImGui gui;
  test::FontTexels texels(*ImGui::GetIO().Fonts);
  const std::string typed = "\u05e9\u05dc\u05d5\u05dd 12 \u0644\u0627\n\u05d0\u05d1 34";
  std::string value = typed;
  auto box = [&] { text_box("##box", value, ImVec2(300.0f, 80.0f)); };
  // What the box's child window drew in the last frame.
  auto in_box = [&] {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (w->ParentWindow != nullptr && w->ChildId == w->ParentWindow->GetID("##box")) {
        return test::drawn_text(*w->DrawList, false);
      }
    }
    return std::string("no box");
  };
  drawn(box);
  ASSERT_TRUE(test::add_wanted_glyphs(texels));
  const std::string reading = "\ufefb12\u05dd\u05d5\u05dc\u05e934\u05d1\u05d0";
  EXPECT_EQ(drawn(box), reading);
  EXPECT_EQ(in_box(), reading);
  auto focused = [&] {
    if (ImGui::GetActiveID() == 0) ImGui::SetKeyboardFocusHere();
    box();
  };
  drawn(focused);
  EXPECT_EQ(drawn(focused), "\u05e9\u05dc\u05d5\u05dd12\u0644\u0627\u05d0\u05d134");
  EXPECT_EQ(value, typed);
  // A box in the order typed draws nothing over itself.
  std::string latin = "plain\ntext";
  EXPECT_EQ(drawn([&] { text_box("##latin", latin, ImVec2(300.0f, 80.0f)); }), "plaintext");
}

}  // namespace
}  // namespace qm::native::ui
