// A 48 MiB download on a slow link, over TLS, with a photo-like 1920x1080 desktop behind
// it (a real Xvnc through the stand-in's bridge, a token-bucket proxy in front of the
// multiplex port): at 1 Mbit/s the download takes minutes, each of its frames a second,
// and the Pongs wait behind them; the session lives 3 minutes with the download going on.
// Then the workspace only trickles (a byte every half second, never a frame): once what
// was on its way has come, the session ends within the silence limit with its cause, and
// names the download it cut off.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "client/core/base/log.hpp"
#include "client/native/app/tests/support/slow_link_session.hpp"

namespace qm::slowlink {
namespace {

using Clock = std::chrono::steady_clock;

TEST(SlowLinkDownload, ALargeDownloadAt1MbitLivesThreeMinutesAndATrickleThenEndsIt) {
  if (!qm::testing::have_program("Xvnc") || !qm::testing::have_program("convert")) {
    GTEST_SKIP() << "Xvnc or ImageMagick is not installed";
  }
  log::capture_to_memory(true);
  SlowLinkSession s({1'000'000, 64 * 1024, true});
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(s.start(), "");
  sim::SimDownload d;
  d.transfer_id = "big-1";
  d.filename = "survey.bin";
  d.content.resize(48u << 20);
  for (std::size_t i = 0; i < d.content.size(); ++i) d.content[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  ASSERT_TRUE(s.files().offer_download(std::move(d)));
  const auto acked = [&] { return s.files().downloads()["big-1"].acked.size(); };

  const auto until = s.published() + 180s;
  std::size_t acked_at_half = 0;
  while (Clock::now() < until) {
    ASSERT_EQ(s.ended(), std::nullopt) << "ended after "
                                       << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s.published())
                                              .count()
                                       << " s";
    if (acked_at_half == 0 && Clock::now() > s.published() + 90s) acked_at_half = acked();
    std::this_thread::sleep_for(1s);
  }
  // 64 KiB chunks: 768 in all, a few hundred of them through by now.
  EXPECT_GT(acked_at_half, 0u);
  EXPECT_GT(acked(), acked_at_half);
  EXPECT_LT(acked(), 768u) << "the download is still going on";
  EXPECT_FALSE(simtest::logged("multiplex link silent"));

  ASSERT_TRUE(s.mux().inject_fault(sim::LinkFault::Trickle));
  // What the stand-in had written already (its socket's buffer, the path) comes first, at
  // the link's rate, whole frames every one; the limit counts from the last of it. The
  // trickle itself passes two bytes a second, so a look that finds many more is the
  // backlog still draining. The buffers hold a few mebibytes, well under 180 s of it: past
  // that the stand-in is still sending.
  const auto faulted = Clock::now();
  auto drained = faulted;
  std::uint64_t seen = s.bytes_down();
  while (!s.ended() && Clock::now() - drained < kSilenceLimit + kLoadMargin && Clock::now() - faulted < 180s) {
    std::this_thread::sleep_for(50ms);
    const std::uint64_t now = s.bytes_down();
    if (now > seen + 256) drained = Clock::now();
    seen = now;
  }
  const auto took = Clock::now() - drained;
  const auto secs = [](auto d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
  ASSERT_TRUE(s.ended().has_value()) << "still up " << secs(Clock::now() - faulted) << " s after the trickle began, "
                                     << secs(took) << " s after the backlog came";
  std::cout << "[ info ] backlog drained "
            << std::chrono::duration_cast<std::chrono::milliseconds>(drained - faulted).count()
            << " ms after the trickle began; ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after that\n";
  EXPECT_LE(took, kSilenceLimit + kLoadMargin);
  EXPECT_GE(took, kSilenceLimit - 1s) << "the backlog's frames kept the session alive";
  const native::Ended ended = *s.ended();
  EXPECT_EQ(ended.message, stopped_answering_message());
  EXPECT_EQ(ended.interrupted, (InterruptedTransfers{{"survey.bin"}, 1}));
  EXPECT_TRUE(simtest::eventually([&] { return std::filesystem::is_empty(s.downloads()); })) << "a partial file was left";
  log::capture_to_memory(false);
}

}  // namespace
}  // namespace qm::slowlink
