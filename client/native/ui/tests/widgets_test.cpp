// The widgets that show texts from peers and users, laid out without a renderer and read
// back from what they draw: every text shows whole and as given.

#include "client/native/ui/widgets.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "client/native/testing/headless_imgui.hpp"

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

}  // namespace
}  // namespace qm::native::ui
