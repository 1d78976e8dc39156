#pragma once
// Runs one broker call to its end from a test, on a runtime of its own.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "client/core/base/result.hpp"
#include "client/core/broker/broker_error.hpp"
#include "server/workspace-sim/tests/support/sim_coroutines.hpp"

namespace qm::broker::test {

// The result travels in an optional, since a future needs a value it can construct empty.
// (A coroutine's parameters live in its frame; a lambda's captures would not.)
template <typename T, typename F>
boost::asio::awaitable<std::optional<Result<T, BrokerError>>> wrapped(F f) {
  Result<T, BrokerError> r = co_await f();
  co_return std::optional<Result<T, BrokerError>>(std::move(r));
}

template <typename T, typename F>
Result<T, BrokerError> call(F f) {
  auto out = simtest::run_coro<std::optional<Result<T, BrokerError>>>([f]() { return wrapped<T>(f); });
  return std::move(*out);
}

}  // namespace qm::broker::test
