// The async mutex: exclusion, strict FIFO grants, and cancellation that never loses the
// permit.

#include "client/core/runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <vector>

#include "client/core/runtime/runtime.hpp"
#include "client/core/runtime/tests/support/rt_test_util.hpp"
#include "client/core/runtime/timers.hpp"

namespace qm::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(AsyncMutex, GrantsInRequestOrderAndTryLockCannotOvertake) {
  Runtime rt;
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<JoinHandle<void>> lockers;
  for (int i = 0; i < 5; ++i) {
    lockers.push_back(spawn(rt.handle(), [&, i]() -> Task<void> {
      auto g = co_await m.lock();
      {
        std::lock_guard<std::mutex> lk(order_mu);
        order.push_back(i);
      }
      co_await sleep_for(1ms);  // hold across a suspension
    }));
    const std::size_t parked = static_cast<std::size_t>(i + 1);
    EXPECT_TRUE(eventually([&] { return m.waiting() == parked; }));
  }
  held->unlock();
  EXPECT_FALSE(m.try_lock().has_value());  // the permit went straight to the first in line
  for (auto& l : lockers) EXPECT_TRUE(l.blocking_join().finished());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndThePermitMovesOn) {
  Runtime rt;
  AsyncMutex m;
  auto held = m.try_lock();
  auto first = spawn(rt.handle(), [&]() -> Task<void> { auto g = co_await m.lock(); });
  EXPECT_TRUE(eventually([&] { return m.waiting() == 1; }));
  auto second = spawn(rt.handle(), [&]() -> Task<int> {
    auto g = co_await m.lock();
    co_return 2;
  });
  EXPECT_TRUE(eventually([&] { return m.waiting() == 2; }));
  first.abort();
  EXPECT_TRUE(first.blocking_join().cancelled());
  EXPECT_EQ(m.waiting(), 1u);
  held.reset();
  EXPECT_EQ(second.blocking_join().value, 2);
  EXPECT_FALSE(m.is_locked());
}

// Many tasks lock, hold across suspensions and get aborted at random points. Nobody is
// ever inside together, and at the end the permit is free: none was lost to a
// cancellation that raced with a grant.
TEST(AsyncMutex, ExclusionHoldsUnderRandomCancellation) {
  Runtime rt;
  AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> entries{0};
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 16; ++i) {
      tasks.push_back(spawn(rt.handle(), [&]() -> Task<void> {
        for (int k = 0; k < 5; ++k) {
          auto g = co_await m.lock();
          if (inside.fetch_add(1) != 0) overlaps++;
          entries++;
          // Leaves before the guard releases, also when the sleep is cancelled.
          struct Leave {
            std::atomic<int>& n;
            ~Leave() { n.fetch_sub(1); }
          } leave{inside};
          co_await sleep_for(std::chrono::microseconds(100));
        }
      }));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    for (auto& t : tasks) {
      if (rng() % 2) t.abort();
    }
    for (auto& t : tasks) t.blocking_join();
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(entries.load(), 0);
  EXPECT_EQ(m.waiting(), 0u);
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock().has_value());
}

}  // namespace
}  // namespace qm::rt
