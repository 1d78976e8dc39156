// The GUI thread's sleep between frames, on a private Xvfb: a wake from another thread and
// an event from the X server each end it long before its time is up, wakes made before
// the sleep are not lost and a burst of them costs one, and an empty wait keeps nothing
// queued. Each sleep here is 60 s long, so "ended early" cannot pass by timing luck.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "client/native/frame/frame_waiter.hpp"
#include "client/native/testing/x11_harness.hpp"

namespace qm::native {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLongSleepMs = 60000;

class FrameWaiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << "no Xvfb";
    ::setenv("DISPLAY", display_.name().c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window_ = SDL_CreateWindow("frame waiter", 0, 0, 200, 200, SDL_WINDOW_SHOWN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    waiter_ = std::make_unique<FrameWaiter>(window_);
    ASSERT_TRUE(waiter_->polls_connection()) << "the X11 wait is the one under test";
    drain();
  }
  void TearDown() override {
    waiter_.reset();
    if (window_) SDL_DestroyWindow(window_);
    SDL_Quit();
  }

  // Empties SDL's queue (the window's own start-up events); returns what it held.
  std::vector<Uint32> drain() {
    std::vector<Uint32> types;
    SDL_Event e;
    while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) types.push_back(e.type);
    return types;
  }

  test::XvfbDisplay display_;
  SDL_Window* window_ = nullptr;
  std::unique_ptr<FrameWaiter> waiter_;
};

TEST_F(FrameWaiterTest, AWakeFromAnotherThreadEndsTheSleepAtOnce) {
  const auto started = Clock::now();
  std::thread other([this] { waiter_->wake(); });
  // Whether the wake lands before the sleep or during it, a wait reports it; a late event
  // of the window's own start-up may end an earlier one.
  bool woke = false;
  while (!woke && Clock::now() - started < std::chrono::seconds(30)) {
    woke = waiter_->wait(kLongSleepMs);
    drain();
  }
  other.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
}

TEST_F(FrameWaiterTest, WakesBeforeTheSleepAreKeptAndABurstCostsOne) {
  for (int i = 0; i < 50; ++i) waiter_->wake();
  // Reported by the next wait without sleeping, however much is queued.
  const auto started = Clock::now();
  EXPECT_TRUE(waiter_->wait(kLongSleepMs));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
  // Nothing of the burst is left over: short waits now end without a wake.
  EXPECT_FALSE(waiter_->wait(50));
  EXPECT_FALSE(waiter_->wait(50));
}

TEST_F(FrameWaiterTest, AnXEventEndsTheSleepAndIsQueuedForTheFrame) {
  const std::string display = display_.name();
  std::thread other([display] {
    // Another X client moves the pointer into the window: the server sends the window
    // its motion over our connection.
    test::run_capture({"xdotool", "mousemove", "--sync", "100", "100"}, {{"DISPLAY", display}});
    test::run_capture({"xdotool", "mousemove", "--sync", "120", "110"}, {{"DISPLAY", display}});
  });
  bool saw_motion = false;
  const auto started = Clock::now();
  while (!saw_motion && Clock::now() - started < std::chrono::seconds(30)) {
    EXPECT_FALSE(waiter_->wait(kLongSleepMs)) << "no wake was asked for";
    for (Uint32 type : drain()) saw_motion = saw_motion || type == SDL_MOUSEMOTION;
  }
  other.join();
  EXPECT_TRUE(saw_motion);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
}  // namespace qm::native
