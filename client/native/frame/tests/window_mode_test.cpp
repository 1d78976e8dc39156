// Window modes: which mode a screen wants, the commands of each switch, in order, and
// when a switch is done.

#include <gtest/gtest.h>

#include <tuple>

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

input::ViewportInfo window(float x, float y, float w, float h, bool fullscreen) {
  input::ViewportInfo v;
  v.inner_rect = input::Rect{{x, y}, {x + w, y + h}};
  v.fullscreen = fullscreen;
  v.monitor_size = input::Vec2{1280, 1024};
  return v;
}

// Each case: a switch begun at time 0 with the window as `frames[0]` shows it, then one
// frame at each later time; the switch is done from frame `done_at` on (none: never).
TEST(WindowModeSwitch, DoneOnceTheWindowHasKeptTheModesShapeOrTheTimeRanOut) {
  struct Frame {
    double at;
    std::optional<input::ViewportInfo> window;
  };
  struct Case {
    const char* name;
    WindowMode mode;
    std::optional<MonitorBounds> layout;
    std::vector<Frame> frames;
    std::optional<std::size_t> done_at;
    bool shown = true;
  };
  const auto sign_in = window(80, 80, 520, 700, false);
  const auto full = window(0, 0, 1280, 1024, true);
  const auto old_size_in_full_screen = window(80, 80, 520, 700, true);
  const MonitorBounds two{-1920, 0, 3840, 1080};
  const std::vector<Case> cases = {
      {"full screen at once", WindowMode::ThisScreen, std::nullopt,
       {{0, sign_in}, {0.02, full}, {0.3, full}, {0.52, full}}, 3},
      // The window layer's own report of the full size, the old size again, then the
      // window manager's answer: half a second from the last change.
      {"full screen by way of the old size", WindowMode::ThisScreen, std::nullopt,
       {{0, sign_in}, {0.02, full}, {0.1, old_size_in_full_screen}, {0.17, full}, {0.6, full}, {0.67, full}}, 5},
      {"a window manager that keeps the window as it is", WindowMode::ThisScreen, std::nullopt,
       {{0, sign_in}, {1, sign_in}, {2.9, sign_in}, {3.0, sign_in}}, 3, false},
      {"full screen that is not the monitor's size", WindowMode::ThisScreen, std::nullopt,
       {{0, sign_in}, {0.1, window(0, 0, 1280, 1000, true)}, {2.0, window(0, 0, 1280, 1000, true)},
        {3.1, window(0, 0, 1280, 1000, true)}}, 3, false},
      {"all screens: the layout's place and size", WindowMode::AllScreens, two,
       {{0, sign_in}, {0.1, window(-1920, 0, 3840, 1080, false)}, {0.7, window(-1920, 0, 3840, 1080, false)}}, 2},
      {"all screens: full screen is not the layout", WindowMode::AllScreens, two,
       {{0, sign_in}, {0.1, window(-1920, 0, 3840, 1080, true)}, {0.7, window(-1920, 0, 3840, 1080, true)}},
       std::nullopt},
      {"all screens without a layout: full screen", WindowMode::AllScreens, std::nullopt,
       {{0, sign_in}, {0.1, full}, {0.7, full}}, 2},
      {"no window known: only the time limit", WindowMode::ThisScreen, std::nullopt,
       {{0, std::nullopt}, {2.0, std::nullopt}, {3.0, std::nullopt}}, 2, false},
      {"back to the window", WindowMode::Windowed, std::nullopt, {{0, full}, {0.1, sign_in}, {0.7, sign_in}}, 2},
  };
  for (const Case& c : cases) {
    WindowModeSwitch s;
    EXPECT_TRUE(s.done(&full, 0)) << c.name << ": no switch began";
    s.begin(c.mode, c.layout, 0);
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      const Frame& f = c.frames[i];
      const bool want = c.done_at && i >= *c.done_at;
      EXPECT_EQ(s.done(f.window ? &*f.window : nullptr, f.at), want) << c.name << ", frame " << i;
      EXPECT_EQ(s.look_again_in(f.at).has_value(), !want) << c.name << ", frame " << i;
    }
    if (c.done_at) EXPECT_EQ(s.shown(), c.shown) << c.name;
  }
}

TEST(WindowModeSwitch, LooksAgainWhenTheShapeHasBeenKeptLongEnoughOrAtTheLimit) {
  WindowModeSwitch s;
  s.begin(WindowMode::ThisScreen, std::nullopt, 10.0);
  const auto sign_in = window(80, 80, 520, 700, false);
  const auto full = window(0, 0, 1280, 1024, true);
  input::ViewportInfo minimised = sign_in;  // reports no rectangles
  minimised.inner_rect.reset();
  ASSERT_FALSE(s.done(&sign_in, 10.0));
  // Kept, but not the mode: when it may be asked again.
  EXPECT_NEAR(*s.look_again_in(10.0), kAskAgainSeconds, 1e-9);
  ASSERT_FALSE(s.done(&full, 10.2));
  EXPECT_NEAR(*s.look_again_in(10.3), 0.4, 1e-9);
  // Kept, not the mode, and nothing to ask again with: next at the limit.
  ASSERT_FALSE(s.done(&minimised, 11.0));
  ASSERT_FALSE(s.done(&minimised, 12.0));
  EXPECT_NEAR(*s.look_again_in(12.0), 1.0, 1e-9);
  EXPECT_TRUE(s.done(&minimised, 13.0));
  EXPECT_FALSE(s.look_again_in(13.0).has_value());
  // What the window does afterwards is no switch.
  EXPECT_TRUE(s.done(&full, 13.1));
}

// A switch whose window keeps `stuck` through the whole switch, looked at every 50 ms: it
// is asked again kMaxAsksAgain times, then ends without the mode shown.
void expect_asked_again_at_most_as_often_as_allowed(WindowMode mode, const std::optional<MonitorBounds>& layout,
                                                    const input::ViewportInfo& stuck) {
  WindowModeSwitch s;
  s.begin(mode, layout, 0);
  int tries = 0;
  for (double t = 0; t < kModeSwitchLimitSeconds; t += 0.05) {
    ASSERT_FALSE(s.done(&stuck, t));
    tries += s.ask_again(t).empty() ? 0 : 1;
  }
  EXPECT_EQ(tries, kMaxAsksAgain);
  EXPECT_TRUE(s.done(&stuck, kModeSwitchLimitSeconds));
  EXPECT_FALSE(s.shown());
}

// Openbox places a window that has just lost its decorations by its old frame: off by the
// frame's extents, or where the frame was. The window is placed again each time it has
// kept such a place for a while, a bounded number of times, until it sits where the
// layout says.
TEST(WindowModeSwitch, AllScreensPlacesTheWindowAgainUntilItSitsWhereTheLayoutSays) {
  const MonitorBounds screen{0, 0, 1600, 1000};
  const auto by_the_extents = window(-1, -20, 1600, 1000, false);
  const auto where_the_frame_was = window(79, 60, 1600, 1000, false);
  const auto placed = window(0, 0, 1600, 1000, false);
  const auto commands = window_mode_commands(WindowMode::AllScreens, screen);

  WindowModeSwitch s;
  s.begin(WindowMode::AllScreens, screen, 0);
  ASSERT_FALSE(s.done(&by_the_extents, 0.05));
  EXPECT_TRUE(s.ask_again(0.05).empty()) << "not kept long enough yet";
  EXPECT_NEAR(*s.look_again_in(0.05), kAskAgainSeconds, 1e-9);
  ASSERT_FALSE(s.done(&by_the_extents, 0.3));
  EXPECT_EQ(described(s.ask_again(0.3)), described(commands));
  EXPECT_EQ(s.asked_again(), 1);
  // The next try waits for the window to keep a shape again.
  ASSERT_FALSE(s.done(&where_the_frame_was, 0.35));
  EXPECT_TRUE(s.ask_again(0.35).empty());
  ASSERT_FALSE(s.done(&where_the_frame_was, 0.6));
  EXPECT_EQ(described(s.ask_again(0.6)), described(commands));
  ASSERT_FALSE(s.done(&placed, 0.65));
  EXPECT_TRUE(s.ask_again(0.65).empty());
  EXPECT_TRUE(s.ask_again(1.0).empty()) << "it sits where the layout says";
  EXPECT_TRUE(s.done(&placed, 1.2));
  EXPECT_TRUE(s.shown());
  EXPECT_EQ(s.asked_again(), 2);

  // Bounded: a window that never moves is placed again kMaxAsksAgain times.
  expect_asked_again_at_most_as_often_as_allowed(WindowMode::AllScreens, screen, by_the_extents);
}

// A window manager that let the request go by leaves the window at the sign-in size, out
// of full screen (or, as SDL reports it at first, at the screen's size but not held in
// full screen): the mode's commands are sent again once it has kept that shape a while,
// until the window shows the mode; a window in the mode is never asked again.
TEST(WindowModeSwitch, FullScreenIsAskedForAgainUntilTheWindowManagerHoldsIt) {
  const auto sign_in = window(80, 80, 520, 700, false);
  const auto full_size_not_held = window(0, 0, 1280, 1024, false);
  const auto full = window(0, 0, 1280, 1024, true);
  for (const auto& [name, mode, left_as] :
       {std::tuple{"this screen, left at the sign-in size", WindowMode::ThisScreen, sign_in},
        std::tuple{"this screen, the size SDL reports at once", WindowMode::ThisScreen, full_size_not_held},
        std::tuple{"all screens without a layout", WindowMode::AllScreens, sign_in}}) {
    WindowModeSwitch s;
    s.begin(mode, std::nullopt, 0);
    ASSERT_FALSE(s.done(&left_as, 0.02)) << name;
    EXPECT_TRUE(s.ask_again(0.02).empty()) << name << ": not kept long enough yet";
    EXPECT_NEAR(*s.look_again_in(0.02), kAskAgainSeconds, 1e-9) << name;
    ASSERT_FALSE(s.done(&left_as, 0.3)) << name;
    EXPECT_EQ(described(s.ask_again(0.3)), described(window_mode_commands(mode, std::nullopt))) << name;
    EXPECT_TRUE(s.ask_again(0.35).empty()) << name << ": the next try waits for the shape to be kept again";
    ASSERT_FALSE(s.done(&full, 0.4)) << name;
    EXPECT_TRUE(s.ask_again(1.0).empty()) << name << ": the window shows the mode";
    EXPECT_TRUE(s.done(&full, 1.0)) << name;
    EXPECT_TRUE(s.shown()) << name;
    EXPECT_EQ(s.asked_again(), 1) << name;
  }

  // Bounded: a window manager that never grants it is asked kMaxAsksAgain times more.
  expect_asked_again_at_most_as_often_as_allowed(WindowMode::ThisScreen, std::nullopt, sign_in);
}

}  // namespace
}  // namespace qm::native
