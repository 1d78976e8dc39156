// A session on a slow link, with a photo-like 1920x1080 desktop behind it (a real Xvnc
// through the stand-in's bridge, a token-bucket proxy in front of the multiplex port):
// - at 1 Mbit/s a still desktop gets at most two full pictures in the session's first
//   16 s, where an unthrottled link gets all seven (the first and six refresh nudges);
// - at 1 Mbit/s, with the middle of the desktop changing every second, the session lives
//   3 minutes although a Pong waits behind tens of seconds of pictures, and once the
//   path goes dead it ends within the silence limit with its cause;
// - at 4 Mbit/s, with a desktop changing every 0.5 s from the first second, the picture is
//   no further behind after the six refresh nudges than in a session whose nudges were all
//   answered before its desktop began to change.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <tuple>

#include "client/core/base/log.hpp"
#include "client/native/app/tests/support/slow_link_session.hpp"
#include "client/native/session/refresh_nudges.hpp"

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

// How far behind the desktop the client's picture is: the change counter in its bottom band,
// read from the client's framebuffer as it arrives, against when that change was drawn.
class LagWatch {
 public:
  LagWatch(const rfb::RfbSessionHandle& rfb, const qm::testing::ChangingDesktop& desktop)
      : rfb_(rfb), desktop_(desktop) {}

  // Looks every 5 ms until `done` holds or `limit` has passed; false then.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      look();
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Looks for the measurement's window `d`.
  void during(std::chrono::milliseconds d) {
    const auto end = Clock::now() + d;
    (void)until([&] { return Clock::now() >= end; }, d + 1s);
  }

  // The median of the lags seen since the last call, in ms, and how many there were.
  std::pair<double, std::size_t> take_median() {
    std::vector<double> l = std::exchange(lags_ms_, {});
    if (l.empty()) return {0, 0};
    std::sort(l.begin(), l.end());
    return {l[l.size() / 2], l.size()};
  }

 private:
  void look() {
    std::array<std::uint8_t, 4> px{};
    {
      std::lock_guard<std::mutex> lk(rfb_.framebuffer->mutex);
      const rfb::Framebuffer& fb = rfb_.framebuffer->fb;
      if (fb.width != kWidth || fb.height != kHeight) return;
      const std::size_t row = kHeight - qm::testing::ChangingDesktop::kCounterBand / 2;
      std::copy_n(fb.pixels().data() + (row * kWidth + kWidth / 2) * 4, 4, px.begin());
    }
    const auto seen = Clock::now();
    const auto count = qm::testing::counter_of_colour(px[2], px[1], px[0]);  // blue, green, red in memory
    if (!count) return;
    // The latest change with that count (it repeats after 512).
    const std::uint64_t drawn = desktop_.changes();
    if (drawn < *count) return;
    const std::uint64_t n = drawn - ((drawn - *count) % 512);
    if (n == last_ || n == 0) return;
    last_ = n;
    if (const auto at = desktop_.drawn_at(n)) {
      lags_ms_.push_back(std::chrono::duration<double, std::milli>(seen - *at).count());
    }
  }

  const rfb::RfbSessionHandle& rfb_;
  const qm::testing::ChangingDesktop& desktop_;
  std::uint64_t last_ = 0;
  std::vector<double> lags_ms_;
};

// One session's lag once all six nudges are answered: its desktop changes every 0.5 s from
// the first second, or only from then on (`changing_first`).
struct LagRun {
  std::string failed;  // empty when measured
  double median_ms = 0;
  std::size_t changes = 0;
  std::size_t full_requests = 0;
};

constexpr unsigned kPatchWidth = 640, kPatchHeight = 360;

LagRun lag_after_the_nudges(bool changing_first) {
  LagRun run;
  // A plain desktop: its full pictures cost little, so every nudge goes out at its time.
  SlowLinkSession s({4'000'000, 64 * 1024, false, false});
  if (!s.ready()) return {"the desktop did not start"};
  std::vector<std::vector<std::uint8_t>> patches;
  for (unsigned seed = 20; seed < 24; ++seed) {
    patches.push_back(qm::testing::plasma_picture(kPatchWidth, kPatchHeight, seed, s.work_dir()));
    if (patches.back().empty()) return {"no patch pictures"};
  }
  if (auto why = s.start(); !why.empty()) return {why};
  const auto& stats = *s.rfb()->stats;
  // The session's first full request and the six nudges', each answered; or, where the
  // nudges waited so long that some went out as one or were dropped, the nudges' time over
  // and the last one answered.
  const auto all_answered = [&] {
    const bool over = s.full_requests() >= 7 || Clock::now() > s.published() + native::kRefreshNudgeWindow;
    return over && stats.full_pictures_awaited.load() == 0;
  };
  std::optional<qm::testing::ChangingDesktop> changing;
  const auto change = [&] {
    changing.emplace(s.desktop_display(), kWidth, kHeight, std::move(patches), kPatchWidth, kPatchHeight, 500ms, true);
  };
  if (changing_first) {
    std::this_thread::sleep_until(s.published() + 1s);
    change();
  }
  if (!simtest::eventually(all_answered, 60s)) return {"the nudges were not all answered"};
  if (!changing) change();
  LagWatch watch(*s.rfb(), *changing);
  // Settled, then fifteen seconds.
  watch.during(changing_first ? 1s : 3s);
  (void)watch.take_median();
  watch.during(15s);
  std::tie(run.median_ms, run.changes) = watch.take_median();
  run.full_requests = s.full_requests();
  if (s.ended()) run.failed = "the session ended: " + s.ended()->message;
  return run;
}

// Nudges answered while the desktop changes against nudges answered while it is still,
// which leave the scheduler's own number of requests outstanding whatever it does with
// their answers (a server answers the requests it holds with one update): the two sessions
// run side by side.
TEST(SlowLinkDesktop, RefreshNudgesAnsweredWhileTheDesktopChangesAt4MbitLeaveNoStandingLag) {
  if (!have_peers()) GTEST_SKIP() << "Xvnc or ImageMagick is not installed";
  auto still = std::async(std::launch::async, [] { return lag_after_the_nudges(false); });
  const LagRun changing = lag_after_the_nudges(true);
  const LagRun before = still.get();
  ASSERT_EQ(changing.failed, "");
  ASSERT_EQ(before.failed, "");
  std::cout << "[ info ] picture lag at 4 Mbit/s, median: " << before.median_ms << " ms over " << before.changes
            << " changes without nudges answered while changing, " << changing.median_ms << " ms over "
            << changing.changes << " after six answered while changing\n";
  ASSERT_GE(before.changes, 8u);
  ASSERT_GE(changing.changes, 8u);
  EXPECT_EQ(changing.full_requests, 7u);
  EXPECT_EQ(before.full_requests, 7u);
  EXPECT_LE(changing.median_ms, 1.3 * before.median_ms);
}

}  // namespace
}  // namespace qm::slowlink
