// A session on a slow link, with a photo-like 1920x1080 desktop behind it (a real Xvnc
// through the stand-in's bridge, a token-bucket proxy in front of the multiplex port):
// - at 1 Mbit/s a still desktop gets at most two full pictures in the session's first
//   16 s, where an unthrottled link gets all seven (the first and six refresh nudges);
// - at 1 Mbit/s, with the middle of the desktop changing every second, the session lives
//   3 minutes although a Pong waits behind tens of seconds of pictures, and once the
//   path goes dead it ends within the silence limit with its cause.
#include <gtest/gtest.h>

#include <thread>

#include "client/core/base/log.hpp"
#include "client/native/app/tests/support/slow_link_session.hpp"

namespace qm::slowlink {
namespace {

using Clock = std::chrono::steady_clock;

bool have_peers() { return qm::testing::have_program("Xvnc") && qm::testing::have_program("convert"); }

TEST(SlowLinkDesktop, AStillDesktopGetsAtMostTwoFullPicturesInTheFirst16sAt1MbitAndAllSevenUnthrottled) {
  if (!have_peers()) GTEST_SKIP() << "Xvnc or ImageMagick is not installed";
  struct Case {
    const char* name;
    std::optional<std::uint64_t> rate_bps;
  };
  for (const Case& c : {Case{"unthrottled", std::nullopt}, Case{"1 Mbit/s", 1'000'000}}) {
    SCOPED_TRACE(c.name);
    SlowLinkSession s({c.rate_bps, 64 * 1024, false});
    ASSERT_TRUE(s.ready());
    ASSERT_EQ(s.start(), "");
    if (!c.rate_bps) {
      // The first request and the six nudges, each picture drawn before the next nudge.
      EXPECT_TRUE(simtest::eventually([&] { return s.full_requests() >= 7; }, 40s)) << s.full_requests();
      std::this_thread::sleep_until(s.published() + 20s);
      EXPECT_EQ(s.full_requests(), 7u);
      EXPECT_GE(s.frames(), 7u);
    } else {
      // The first picture takes about 40 s at this rate: no nudge may queue a copy behind it.
      std::this_thread::sleep_until(s.published() + 20s);
      EXPECT_LE(s.full_requests(), 2u);
      EXPECT_GE(s.full_requests(), 1u);
      EXPECT_GT(s.bytes_down(), 1'000'000u) << "the picture is on its way";
      EXPECT_EQ(s.ended(), std::nullopt);
      std::cout << "[ info ] full pictures asked for in the first 16 s at 1 Mbit/s: " << s.full_requests() << "\n";
    }
  }
}

TEST(SlowLinkDesktop, AChangingDesktopAt1MbitLivesThreeMinutesAndEndsWithinTheLimitOnceThePathDies) {
  if (!have_peers()) GTEST_SKIP() << "Xvnc or ImageMagick is not installed";
  log::capture_to_memory(true);
  SlowLinkSession s({1'000'000, 64 * 1024, false});
  ASSERT_TRUE(s.ready());
  std::vector<std::vector<std::uint8_t>> patches;
  for (unsigned seed = 10; seed < 14; ++seed) {
    patches.push_back(qm::testing::plasma_picture(640, 360, seed, s.work_dir()));
    ASSERT_FALSE(patches.back().empty());
  }
  qm::testing::ChangingDesktop changing(s.desktop_display(), kWidth, kHeight, std::move(patches), 640, 360);
  ASSERT_EQ(s.start(), "");

  // Three minutes, looked at every second: the session stays, and keeps drawing.
  const auto until = s.published() + 180s;
  std::uint64_t frames_at_half = 0;
  while (Clock::now() < until) {
    ASSERT_EQ(s.ended(), std::nullopt) << "ended after "
                                       << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s.published())
                                              .count()
                                       << " s";
    if (frames_at_half == 0 && Clock::now() > s.published() + 90s) frames_at_half = s.frames();
    std::this_thread::sleep_for(1s);
  }
  EXPECT_GE(changing.changes(), 150u);
  EXPECT_GT(frames_at_half, 0u) << "the first picture arrived within 90 s";
  EXPECT_GT(s.frames(), frames_at_half) << "changes kept arriving";
  EXPECT_FALSE(simtest::logged("multiplex link silent"));

  // The path dies: nothing more comes, and the session ends once the limit has passed.
  const auto died = Clock::now();
  s.proxy()->stall();
  ASSERT_TRUE(simtest::eventually([&] { return s.ended().has_value(); }, kSilenceLimit + kLoadMargin));
  const auto took = Clock::now() - died;
  EXPECT_EQ(s.ended()->message, stopped_answering_message());
  EXPECT_GE(took, kSilenceLimit - 1s);
  std::cout << "[ info ] ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the path died\n";
  log::capture_to_memory(false);
}

}  // namespace
}  // namespace qm::slowlink
