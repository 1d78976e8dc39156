// Window modes: which mode a screen wants and the commands of each switch, in order.

#include <gtest/gtest.h>

#include "client/native/frame/window_mode.hpp"

namespace qm::native {
namespace {

std::vector<std::string> described(const std::vector<input::ViewportCommand>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds) out.push_back(input::describe(c));
  return out;
}

TEST(WindowMode, WantedByTheScreen) {
  ConnectedSession all;
  all.screen_mode = ScreenMode::AllScreens;
  EXPECT_EQ(wanted_window_mode(UiState(Login{})), WindowMode::Windowed);
  EXPECT_EQ(wanted_window_mode(UiState(QelEndpoint{})), WindowMode::Windowed) << "the endpoint view is no session";
  EXPECT_EQ(wanted_window_mode(UiState(ConnectedSession{})), WindowMode::ThisScreen);
  EXPECT_EQ(wanted_window_mode(UiState(std::move(all))), WindowMode::AllScreens);
}

TEST(WindowMode, CommandsOfEachSwitch) {
  using V = std::vector<std::string>;
  EXPECT_EQ(described(window_mode_commands(WindowMode::ThisScreen, std::nullopt)),
            (V{"Decorations(true)", "Resizable(true)", "Fullscreen(true)"}));
  EXPECT_EQ(described(window_mode_commands(WindowMode::AllScreens, std::nullopt)), V{"Fullscreen(true)"});
  EXPECT_EQ(described(window_mode_commands(WindowMode::AllScreens, MonitorBounds{-1920, 0, 3840, 1080})),
            (V{"Fullscreen(false)", "Maximized(false)", "Decorations(false)", "Resizable(false)",
               "OuterPosition([-1920.0 0.0])", "InnerSize([3840.0 1080.0])"}));
  EXPECT_EQ(described(window_mode_commands(WindowMode::Windowed, std::nullopt)),
            (V{"Fullscreen(false)", "Maximized(false)", "Decorations(true)", "Resizable(true)",
               "MinInnerSize([480.0 680.0])", "MaxInnerSize([inf inf])", "InnerSize([520.0 700.0])",
               "OuterPosition([80.0 80.0])"}));
}

}  // namespace
}  // namespace qm::native
