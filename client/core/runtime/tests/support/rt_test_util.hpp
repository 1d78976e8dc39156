#pragma once
// Helpers shared by the runtime tests: run a coroutine to completion from the test
// thread (a generous bound turns a hang into a failure), and wait for a condition.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "client/core/runtime/runtime.hpp"
#include "client/core/testing/eventually.hpp"

namespace qm::rt::testing {

inline constexpr auto kHangGuard = std::chrono::seconds(30);

// Spawns `body` and waits for it from the test thread.
template <typename T>
JoinResult<T> run(const RuntimeHandle& rt, asio::awaitable<T> body) {
  auto h = spawn(rt, std::move(body), "test");
  auto r = h.blocking_join_for(kHangGuard);
  if (!r) {
    ADD_FAILURE() << "task did not end";
    h.abort();
    return h.blocking_join();
  }
  return std::move(*r);
}

template <typename F>
auto run_fn(const RuntimeHandle& rt, F f) {
  auto h = spawn(rt, std::move(f), "test");
  auto r = h.blocking_join_for(kHangGuard);
  if (!r) {
    ADD_FAILURE() << "task did not end";
    h.abort();
    return h.blocking_join();
  }
  return std::move(*r);
}

// Waits for a condition (the shared test support's bound against hangs).
using qm::testing::eventually;

}  // namespace qm::rt::testing
