// When the next frame is due: at once for what ImGui still measures, a frame later while
// something is held or the picture moves, at the text cursor's next blink, and not at
// all for a still window.

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <functional>
#include <vector>

#include "client/native/frame/frame_damage.hpp"
#include "client/native/frame/frame_pacing.hpp"
#include "client/native/testing/headless_imgui.hpp"
#include "client/native/ui/next_frame.hpp"

namespace qm::native {
namespace {

using std::chrono::milliseconds;

TEST(FramePacing, AStillFrameAsksForNothingAndAnythingElseForAFrameWithin33Ms) {
  struct Case {
    FrameOutcome outcome;
    std::optional<milliseconds> next;
  };
  const Case cases[] = {
      {{false, false, std::nullopt}, std::nullopt},
      {{false, false, milliseconds(9750)}, milliseconds(9750)},
      {{true, false, std::nullopt}, milliseconds(33)},
      {{false, true, milliseconds(500)}, milliseconds(33)},
      {{true, false, milliseconds(0)}, milliseconds(0)},
  };
  for (const Case& c : cases) EXPECT_EQ(next_frame_after(c.outcome), c.next);

  ui::request_frame_after(milliseconds(500));
  ui::request_frame_after(milliseconds(20));
  ui::request_frame_after(milliseconds(-5));
  EXPECT_EQ(ui::take_frame_request(), milliseconds(0));
  EXPECT_EQ(ui::take_frame_request(), std::nullopt) << "taken once";
}

TEST(FramePacing, TheRefreshPeriodComesFromTheDisplayWithinSaneBounds) {
  EXPECT_EQ(refresh_period(0), std::chrono::microseconds(16666)) << "unknown: 60 Hz";
  EXPECT_EQ(refresh_period(60), std::chrono::microseconds(16666));
  EXPECT_EQ(refresh_period(144), std::chrono::microseconds(6944));
  EXPECT_EQ(refresh_period(5), std::chrono::microseconds(33333));
  EXPECT_EQ(refresh_period(1000), std::chrono::microseconds(4166));
}

// The loop of the shell, run on a clock of its own: frames are built when the pacer says,
// and each frame's outcome is what the test's window would give.
struct PacedFrame {
  bool picture_moved = false;
  std::optional<milliseconds> asked;
  bool input_waiting = false;
};

class PacedLoop {
 public:
  using Clock = FramePacer::Clock;
  using Frame = PacedFrame;
  static constexpr std::chrono::microseconds kRefresh{16666};

  // Wakes the loop at `at` for input or a wake-up, or for its own deadline; true when a
  // frame was built, with `frame` as its outcome.
  bool wake(Clock::time_point at, bool input, bool woken, const Frame& frame = Frame{}) {
    now = at;
    if (!pacer.build_now(at, input, woken)) return false;
    pacer.built(at, {pacer.carries_input(), frame.picture_moved, frame.asked}, frame.input_waiting, false);
    return true;
  }
  // Runs the deadlines due up to `until`, each frame given by `next`; how many ran.
  int run_until(Clock::time_point until, const std::function<Frame()>& next) {
    int frames = 0;
    while (pacer.wake_at() && *pacer.wake_at() <= until) frames += wake(*pacer.wake_at(), false, false, next());
    now = until;
    return frames;
  }

  FramePacer pacer{kRefresh};
  Clock::time_point now = Clock::time_point{} + std::chrono::seconds(100);
};

TEST(FramePacing, AClickWhoseEffectLandsAfterItsFrameIsDrawnOnTheNextOnes) {
  PacedLoop loop;
  loop.run_until(loop.now, [] { return PacedLoop::Frame{}; });  // the first frame
  ASSERT_FALSE(loop.pacer.wake_at()) << "a still window sleeps";

  // Press and release in one burst: the press's frame holds the release back ...
  auto t = loop.now + milliseconds(500);
  ASSERT_TRUE(loop.wake(t, true, false, {false, std::nullopt, true}));
  ASSERT_EQ(loop.pacer.wake_at(), t) << "held-back input runs at once";
  // ... whose frame draws the same picture: the click acts at its end.
  ASSERT_TRUE(loop.wake(t + milliseconds(1), false, false, {false, std::nullopt, false}));
  ASSERT_TRUE(loop.pacer.wake_at()) << "a frame that replayed input is followed by another";
  // That one shows what the click did; one more draws the same, and the loop sleeps.
  std::vector<bool> moved = {true, false};
  std::size_t i = 0;
  EXPECT_EQ(loop.run_until(t + std::chrono::seconds(5), [&] { return PacedLoop::Frame{moved.at(i++), std::nullopt, false}; }), 2);
  EXPECT_FALSE(loop.pacer.wake_at());
  EXPECT_EQ(loop.pacer.counts().input, 2u);
}

TEST(FramePacing, NothingButInputBuildsFramesFasterThanTheDisplayRefreshes) {
  const auto second = std::chrono::seconds(1);
  const auto most = second / PacedLoop::kRefresh + 1;

  // A window that asks for a frame "now" on every frame.
  PacedLoop asking;
  asking.wake(asking.now, true, false);
  EXPECT_LE(asking.run_until(asking.now + second, [] { return PacedLoop::Frame{false, milliseconds(0), false}; }), most + 1)
      << "a refresh's worth of credit kept besides";
  EXPECT_GE(asking.pacer.counts().total, static_cast<std::uint64_t>(most - 2)) << "and it still gets every refresh";

  // Another thread waking the loop every millisecond: a wake-up too early is kept for the
  // next refresh, never lost.
  PacedLoop woken;
  const auto start = woken.now;
  int frames = 0;
  for (auto t = start; t < start + second; t += milliseconds(1)) {
    frames += woken.run_until(t, [] { return PacedLoop::Frame{}; });
    frames += woken.wake(t, false, true);
  }
  frames += woken.run_until(start + second + milliseconds(100), [] { return PacedLoop::Frame{}; });
  EXPECT_LE(frames, most + 4);
  EXPECT_GE(frames, most - 2);

  // Input goes at once, even right after a frame, and uses no credit: wake-ups between
  // keys run at once, two in a row, and the next waits for a refresh's worth.
  PacedLoop typing;
  for (int k = 0; k < 10; ++k) {
    EXPECT_TRUE(typing.wake(typing.now + milliseconds(1), true, false)) << "key " << k;
  }
  const auto last = typing.now;
  EXPECT_TRUE(typing.wake(last + milliseconds(2), false, true));
  EXPECT_TRUE(typing.wake(last + milliseconds(3), false, true));
  EXPECT_FALSE(typing.wake(last + milliseconds(4), false, true));
  ASSERT_TRUE(typing.pacer.wake_at());
  EXPECT_GE(*typing.pacer.wake_at(), last + milliseconds(2) + PacedLoop::kRefresh - milliseconds(1));
  EXPECT_LE(*typing.pacer.wake_at(), last + milliseconds(3) + PacedLoop::kRefresh);
  EXPECT_EQ(typing.run_until(last + second, [] { return PacedLoop::Frame{}; }), 2) << "the wake-up and its follow-up";
}

// One frame of `draw` after `seconds`.
void step(float seconds, const std::function<void()>& draw) {
  ImGui::GetIO().DeltaTime = seconds;
  ImGui::NewFrame();
  draw();
  ImGui::Render();
}

TEST(FramePacing, ImGuiAsksWhileAWindowIsMeasuredOrAButtonHeldAndNotOnceSettled) {
  test::HeadlessImGui gui(ImVec2(800, 600));
  auto window = [] {
    ImGui::Begin("fits its content");  // no size: measured over the first frames
    ImGui::TextUnformatted("some text");
    ImGui::End();
  };
  step(0.016f, window);
  EXPECT_EQ(imgui_frame_request(), milliseconds(0));
  for (int i = 0; i < 4; ++i) step(0.016f, window);
  EXPECT_EQ(imgui_frame_request(), std::nullopt);

  ImGui::GetIO().MouseDown[0] = true;
  step(0.016f, window);
  EXPECT_EQ(imgui_frame_request(), milliseconds(33));
  ImGui::GetIO().MouseDown[0] = false;
  step(0.016f, window);
  EXPECT_EQ(imgui_frame_request(), std::nullopt);
}

// The blink deadline is where the cursor really changes: the picture stays the same up to
// it and differs at it.
TEST(FramePacing, TheTextCursorsNextBlinkIsWhereThePictureChanges) {
  test::HeadlessImGui gui(ImVec2(800, 600));
  char text[32] = "abc";
  auto field = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 200));
    ImGui::Begin("form");
    ImGui::InputText("##field", text, sizeof text);
    ImGui::End();
  };
  step(0.016f, field);
  // A click in the field, as a user would.
  ImGui::GetIO().MousePos = ImVec2(60, 40);
  step(0.016f, field);
  ImGui::GetIO().MouseDown[0] = true;
  step(0.016f, field);
  ImGui::GetIO().MouseDown[0] = false;
  for (int i = 0; i < 3; ++i) step(0.016f, field);
  ASSERT_TRUE(ImGui::IsAnyItemActive()) << "the field did not take the keyboard";

  for (int blink = 0; blink < 3; ++blink) {
    const auto next = imgui_frame_request();
    ASSERT_TRUE(next.has_value());
    ASSERT_GT(next->count(), 5);
    ASSERT_LE(next->count(), 1201);
    const DrawnFrame before = DrawnFrame::capture(*ImGui::GetDrawData());
    // Just before the deadline nothing has changed ...
    const float early = static_cast<float>(next->count() - 5) / 1000.0f;
    step(early, field);
    EXPECT_TRUE(frame_damage(before, DrawnFrame::capture(*ImGui::GetDrawData()), {}).empty()) << "blink " << blink;
    // ... and at it the cursor is shown or gone.
    step(0.005f, field);
    EXPECT_FALSE(frame_damage(before, DrawnFrame::capture(*ImGui::GetDrawData()), {}).empty()) << "blink " << blink;
  }
}

}  // namespace
}  // namespace qm::native
