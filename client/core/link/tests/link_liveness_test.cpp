// The link's liveness deadline on a real loopback connection: without an answer the
// stream is shut down once the limit has passed, and time the reader is held up by its
// own consumers does not count.
#include "client/core/link/link_liveness.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>
#include <thread>
#include <tuple>

#include "client/core/link/tests/support/loopback.hpp"
#include "client/core/testing/eventually.hpp"

namespace qm::mux {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

struct Loopback {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<MuxStream> stream;
  tcp::socket peer{io};
  std::thread runner;

  Loopback() {
    std::tie(stream, peer) = test::loopback_stream(io);
    runner = std::thread([this] { io.run(); });
  }
  ~Loopback() {
    work.reset();
    io.stop();
    runner.join();
  }
};

TEST(LinkLiveness, WithoutAnAnswerTheDeadlineShutsTheStreamDown) {
  Loopback l;
  auto liveness = LinkLiveness::watch(l.stream, 200ms);
  EXPECT_EQ(liveness->limit(), 200ms);
  EXPECT_TRUE(eventually([&] { return liveness->expired(); }));
  EXPECT_TRUE(l.stream->is_shut_down());
}

// What the workspace sends keeps the deadline away, fed well inside the limit for longer
// than the limit: a whole frame, or 16 KiB more of one in any pieces. Bytes that fall
// short of that do not, however often they come.
TEST(LinkLiveness, FramesAndSixteenKibOfProgressMoveTheDeadlineAndLessDoesNot) {
  struct Case {
    const char* name;
    std::function<void(LinkLiveness&)> step;
    bool lives;
  };
  constexpr std::size_t k = LinkLiveness::kProgressBytes;
  const std::vector<Case> cases = {
      {"a whole frame", [](LinkLiveness& l) { l.frame_received(); }, true},
      {"16 KiB of a frame at once", [](LinkLiveness& l) { l.bytes_received(k); }, true},
      {"16 KiB in four reads", [](LinkLiveness& l) { for (int i = 0; i < 4; ++i) l.bytes_received(k / 4); }, true},
      {"a byte", [](LinkLiveness& l) { l.bytes_received(1); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback l;
    auto liveness = LinkLiveness::watch(l.stream, 2s);
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until && !liveness->expired()) {
      c.step(*liveness);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(liveness->expired(), !c.lives);
    // Once nothing more comes, the limit runs out.
    EXPECT_TRUE(eventually([&] { return liveness->expired(); }));
  }
}

// The limit is long enough that the test thread reaches hold() before it passes even on
// a loaded machine; the hold then lasts longer than the limit.
TEST(LinkLiveness, TimeTheReaderIsHeldUpDoesNotCount) {
  Loopback l;
  auto liveness = LinkLiveness::watch(l.stream, 2s);
  liveness->hold();
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(liveness->expired());
  EXPECT_FALSE(l.stream->is_shut_down());
  // What was left of the limit when the hold began still runs out.
  liveness->resume();
  EXPECT_TRUE(eventually([&] { return liveness->expired(); }));
  EXPECT_TRUE(l.stream->is_shut_down());
}

TEST(LinkLiveness, AStreamShutDownOtherwiseIsNotTakenForSilence) {
  Loopback l;
  auto liveness = LinkLiveness::watch(l.stream, 100ms);
  l.stream->shutdown();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(liveness->expired());
}

}  // namespace
}  // namespace qm::mux
