// The endpoint screen's support snapshot: the relay's status, latest frame and last error
// as the diagnostics window shows them, and the window's shape as rows come and go.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "client/native/frame/client_app.hpp"
#include "client/native/screens/screens.hpp"
#include "client/native/support/endpoint_relay.hpp"
#include "client/native/testing/headless_imgui.hpp"
#include "client/native/ui/widgets.hpp"

namespace qm::native {
namespace {

TEST(SupportSnapshot, FollowsTheRelayState) {
  QelEndpoint e;
  e.endpoint_id = "ep-1";
  e.session_id = "ses-1";
  e.join_id = "join-1";
  e.relay = make_endpoint_relay_state();

  SupportSnapshot before = support_snapshot(e);
  EXPECT_EQ(before.endpoint_id, "ep-1");
  EXPECT_EQ(before.session_id, "ses-1");
  EXPECT_EQ(before.join_id, "join-1");
  EXPECT_EQ(before.relay_status, "Connecting to endpoint relay");
  EXPECT_FALSE(before.latest_frame);  // "waiting"
  EXPECT_FALSE(before.last_error);

  // The declared size shows in the status; the frame line gives the stored image's.
  record_frame(*e.relay, 1920, 1080, 42, support::DecodedFrame{std::vector<std::uint8_t>(16 * 9 * 4, 7), 16, 9, 16, 9});
  record_frame_failed(*e.relay, "png decode: bad");
  SupportSnapshot after = support_snapshot(e);
  EXPECT_EQ(after.relay_status, "Receiving video: 1920x1080 frame 42");
  EXPECT_EQ(after.latest_frame, std::optional<std::string>("42 (16x9)"));
  EXPECT_EQ(after.last_error, std::optional<std::string>("Frame decode failed: png decode: bad"));
}

// The snapshot window after enough frames for an auto-sized window to settle.
ImGuiWindow* show_settled(const SupportSnapshot& s) {
  bool open = true;
  for (int i = 0; i < 4; ++i) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(100, 100), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(520, 0), ImGuiCond_FirstUseEver);
    show_support_snapshot_window(open, s);
    ImGui::Render();
  }
  return ImGui::FindWindowByName("Quillmarsh diagnostics");
}

// The window fits its rows whenever they change: a "Last error" row that appears after
// the window opened is not hidden under a scrollbar, the window shrinks when it goes,
// and an id far wider than a row does not widen the window.
TEST(SupportSnapshot, WindowFitsItsRowsAsTheyComeAndGo) {
  test::HeadlessImGui gui;
  SupportSnapshot s{"ep-1", "ses-1", "join-1", "Receiving video: 1920x1080 frame 42", std::string("42 (1920x1080)"), {}};
  ImGuiWindow* w = show_settled(s);
  ASSERT_TRUE(w);
  const ImVec2 without_error = w->Size;
  EXPECT_EQ(w->ScrollMax.y, 0.0f);

  s.last_error = "Frame decode failed: unsupported frame codec: h264";
  w = show_settled(s);
  EXPECT_GT(w->Size.y, without_error.y);
  EXPECT_EQ(w->ScrollMax.y, 0.0f);
  EXPECT_FALSE(w->ScrollbarY);
  EXPECT_EQ(w->Size.x, without_error.x);

  s.last_error.reset();
  w = show_settled(s);
  EXPECT_EQ(w->Size.y, without_error.y);

  // 171 characters: the row ends in "..." at the row's width; neither the window nor its
  // contents grow, and every other row keeps its text.
  std::string long_id = "ep-";
  for (int i = 0; i < 12; ++i) long_id += "wide-endpoint-";
  ASSERT_EQ(long_id.size(), 171u);
  s.endpoint_id = long_id;
  s.last_error = "Endpoint relay read failed: " + std::string(300, 'x');
  w = show_settled(s);
  EXPECT_EQ(w->Size.x, without_error.x);
  EXPECT_EQ(w->ScrollMax.x, 0.0f);
  EXPECT_EQ(w->ScrollMax.y, 0.0f);
  EXPECT_LE(w->ContentSize.x, w->Size.x);
}

// The cut keeps whole characters, ends in "...", and fits the width it was given.
TEST(SupportSnapshot, ElisionFitsTheWidth) {
  test::HeadlessImGui gui;
  const ui::TextStyle style = ui::plain(12.0f);
  const std::string fits = "ep-1";
  EXPECT_EQ(ui::elide_to_width(fits, style, 400.0f), fits);
  const std::string wide = std::string(120, 'w') + "\u00e9\u00e9\u00e9";  // ends in two-byte characters
  for (float width : {30.0f, 100.0f, 333.0f}) {
    const std::string cut = ui::elide_to_width(wide, style, width);
    ASSERT_TRUE(cut.ends_with("...")) << width;
    EXPECT_LE(ui::text_size(cut, style).x, width);
    EXPECT_TRUE(wide.starts_with(cut.substr(0, cut.size() - 3)));
  }
  // Past the last "w": the cut may not split a two-byte character.
  const std::string accents = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  for (float width : {20.0f, 25.0f, 31.0f, 37.0f}) {
    const std::string cut = ui::elide_to_width(accents, style, width);
    EXPECT_EQ((cut.size() - 3) % 2, 0u) << width << ": " << cut;
  }
  EXPECT_EQ(ui::elide_to_width(wide, style, 1.0f), "");  // not even "..." fits
}

}  // namespace
}  // namespace qm::native
