// The window tests' own X servers: tests start them in parallel, and each must get a
// display of its own (two tests on one display type into each other's windows).

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "client/native/testing/x11_harness.hpp"

namespace qm::native::test {
namespace {

TEST(XvfbDisplayHarness, DisplaysStartedTogetherAreNeverShared) {
  // Started from threads of one process a few milliseconds apart, as tests started
  // together start them. A server ends with the thread that started it, so each thread
  // keeps its own until the end.
  constexpr int kAtOnce = 8;
  std::vector<std::string> names(kAtOnce);
  std::atomic<int> started{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAtOnce; ++i) {
    threads.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(25 * i));
      XvfbDisplay display;
      names[i] = display.ok() ? display.name() : "";
      ++started;
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }
  ASSERT_TRUE(eventually([&] { return started == kAtOnce; }, std::chrono::seconds(120)));
  const std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kAtOnce)) << "two displays share a number";
  for (const auto& name : names) {
    EXPECT_FALSE(name.empty()) << "an Xvfb did not start";
    EXPECT_TRUE(run_capture({"xdpyinfo", "-display", name}).has_value()) << name;
  }
  done = true;
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace qm::native::test
