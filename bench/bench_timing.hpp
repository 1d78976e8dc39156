#pragma once
// The timing loop every benchmark shares: the best rate over a few rounds, so a round
// that a busy machine slowed down does not count against the code.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace qm::bench {

// Best MB/s over `rounds` runs of `body`, each going over `bytes` of input.
template <class Body>
double best_mb_per_s(std::size_t bytes, int rounds, Body&& body) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, static_cast<double>(bytes) / secs / 1e6);
  }
  return best;
}

}  // namespace qm::bench
